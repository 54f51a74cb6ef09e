#!/usr/bin/env python3
"""The host profiles of core/profiles/list.txt, for the scripts and tests.

  tools/profiles.py presets          the plain build presets of every profile,
                                     one a line: the default profile's first
  tools/profiles.py host PRESET      the real host that runs PRESET's tests
                                     (e.g. 4.3-amd64), or nothing
  tools/profiles.py check            exit 1, naming each difference, unless
                                     CMakePresets.json has a preset for every
                                     file of every profile and none other
  tools/profiles.py write-presets    rewrites the profile presets of
                                     CMakePresets.json from the list

Importable too: profiles() gives the list's lines as Profile tuples.
"""

import collections
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIST = ROOT / "core" / "profiles" / "list.txt"
PRESETS = ROOT / "CMakePresets.json"

Profile = collections.namedtuple("Profile", "name table linux windows release positions")
ARCH = {64: "amd64", 32: "i386"}
WIDTH = {64: "x64", 32: "x86"}


def _widths(text):
    return () if text == "-" else tuple(int(w) for w in text.split(","))


def profiles(path=LIST):
    found = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) != 6:
            raise ValueError("%s:%d: a profile line has six columns" % (path, number))
        name, table, linux, windows, release, positions = line
        found.append(Profile(name, "" if table == "-" else table, _widths(linux), _widths(windows),
                             "" if release == "-" else release, positions))
    return found


def suffix(profile):
    return "-" + profile.table if profile.table else ""


def presets(path=LIST):
    """(preset, profile, system, bits) of every plain preset."""
    out = []
    for p in profiles(path):
        for system, widths in (("linux", p.linux), ("windows", p.windows)):
            for bits in widths:
                out.append(("%s-%s%s" % (system, WIDTH[bits], suffix(p)), p, system, bits))
    return out


def host_of(preset, path=LIST):
    for name, p, system, bits in presets(path):
        if name == preset and system == "linux" and p.release:
            return "%s-%s" % (p.release, ARCH[bits])
    return ""


def _wanted_presets():
    """The configure presets the profiles other than the default one need."""
    wanted = []
    for name, p, system, bits in presets():
        if not p.table:
            continue
        base = "%s-%s" % (system, WIDTH[bits])
        what = {"linux": {64: "quorvel64 for x86-64 Linux", 32: "quorvel32 for 32-bit x86 Linux"},
                "windows": {64: "quorvel64.dll for 64-bit Windows", 32: "quorvel32.dll for 32-bit x86 Windows"}}
        wanted.append({"name": name, "inherits": base,
                       "displayName": "%s, Blender %s record layout" % (what[system][bits], p.release or p.name),
                       "cacheVariables": {"QUORVEL_HOST_PROFILE": p.name}})
    return wanted


def _is_profile_preset(preset):
    return "QUORVEL_HOST_PROFILE" in preset.get("cacheVariables", {})


def check():
    data = json.loads(PRESETS.read_text())
    have = {p["name"]: p for p in data["configurePresets"] if _is_profile_preset(p)}
    problems = []
    wanted = {p["name"]: p for p in _wanted_presets()}
    for name, p in wanted.items():
        if name not in have:
            problems.append("CMakePresets.json: no configure preset %s" % name)
        elif have[name]["cacheVariables"]["QUORVEL_HOST_PROFILE"] != p["cacheVariables"]["QUORVEL_HOST_PROFILE"] \
                or have[name].get("inherits") != p["inherits"]:
            problems.append("CMakePresets.json: the preset %s is not the profile %s's"
                            % (name, p["cacheVariables"]["QUORVEL_HOST_PROFILE"]))
    problems += ["CMakePresets.json: the preset %s belongs to no profile's file" % n for n in have if n not in wanted]
    plain = {name for name, _p, _s, _b in presets()}
    for kind in ("buildPresets", "testPresets"):
        names = {p["name"] for p in data.get(kind, [])}
        problems += ["CMakePresets.json: no %s entry %s" % (kind[:-7], n) for n in sorted(plain - names)]
    return problems


def write_presets():
    data = json.loads(PRESETS.read_text())
    configure = [p for p in data["configurePresets"] if not _is_profile_preset(p)]
    # after the plain presets they inherit from, before the sanitizer ones
    at = max(i for i, p in enumerate(configure) if p["name"].startswith("windows-")) + 1
    data["configurePresets"] = configure[:at] + _wanted_presets() + configure[at:]
    plain = [name for name, _p, _s, _b in presets()]
    for kind, extra in (("buildPresets", {}), ("testPresets", {"output": {"outputOnFailure": True}})):
        entries = data.get(kind, [])
        names = {p["name"] for p in entries}
        for name in plain:
            if name not in names:
                entries.append(dict({"name": name, "configurePreset": name}, **extra))
        data[kind] = entries
    PRESETS.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n")


def main(argv):
    if argv[1:2] == ["presets"] and len(argv) == 2:
        for name, _p, _s, _b in presets():
            print(name)
    elif argv[1:2] == ["host"] and len(argv) == 3:
        host = host_of(argv[2])
        if host:
            print(host)
    elif argv[1:2] == ["check"] and len(argv) == 2:
        problems = check()
        for line in problems:
            print(line, file=sys.stderr)
        return 1 if problems else 0
    elif argv[1:2] == ["write-presets"] and len(argv) == 2:
        write_presets()
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
