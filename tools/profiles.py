#!/usr/bin/env python3
"""The host profiles of core/profiles/list.txt, for the scripts and tests,
and the build presets that follow from them.

  tools/profiles.py presets          the plain build presets of every profile,
                                     one a line: the default profile's first
  tools/profiles.py host PRESET      the real host that runs PRESET's tests
                                     (e.g. 4.3-amd64), or nothing
  tools/profiles.py suite [PRESET...]
                                     the trees tools/run-tests.sh builds, one
                                     a line: preset, system (linux, windows)
                                     and real host ("-" for none); without
                                     presets, every plain preset, then the
                                     sanitizer and fuzz ones
  tools/profiles.py check            exit 1, naming each difference, unless
                                     CMakePresets.json is what write-presets
                                     writes
  tools/profiles.py write-presets    writes CMakePresets.json from the list:
                                     a plain preset for every file of every
                                     profile, its library-only twin (-lib),
                                     the tool's, the sanitizer and fuzz ones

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


def _widths(text, where):
    if text == "-":
        return ()
    widths = text.split(",")
    if any(w not in ("32", "64") for w in widths) or len(set(widths)) != len(widths):
        raise ValueError("%s: %r is no list of address widths (64,32, 64, 32 or -)" % (where, text))
    return tuple(int(w) for w in widths)


def profiles(path=LIST):
    found = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) != 6:
            raise ValueError("%s:%d: a profile line has six columns" % (path, number))
        name, table, linux, windows, release, positions = line
        where = "%s:%d" % (path, number)
        found.append(Profile(name, "" if table == "-" else table, _widths(linux, where), _widths(windows, where),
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


# The platforms a profile may have files for: (system, bits) -> how its
# plain presets build them.
PLATFORMS = {
    ("linux", 64): {"what": "quorvel64 for x86-64 Linux"},
    ("linux", 32): {"what": "quorvel32 for 32-bit x86 Linux", "toolchain": "toolchain-linux-x86.cmake",
                    "cache": {"QUORVEL_TOOLS": "OFF"}},
    ("windows", 64): {"what": "quorvel64.dll for 64-bit Windows (MinGW-w64 cross build, tests under Wine)",
                      "toolchain": "toolchain-windows-x64.cmake", "cache": {"QUORVEL_TOOLS": "OFF"}},
    ("windows", 32): {"what": "quorvel32.dll for 32-bit x86 Windows (MinGW-w64 cross build, tests under Wine)",
                      "toolchain": "toolchain-windows-x86.cmake", "cache": {"QUORVEL_TOOLS": "OFF"}},
}

# The suite's trees besides the plain presets: the Linux suites under
# AddressSanitizer and UBSan, and the fuzz targets (a short run each, label
# "fuzz").  (preset, system, what it inherits besides its kind, its own fields)
CHECKED = [
    ("linux-x64-asan", "linux", "sanitize", "linux-x64",
     {"displayName": "quorvel64, quorvel-transfer and their tests under AddressSanitizer and UBSan",
      "cacheVariables": {"QUORVEL_TOOLS": "ON"}}),
    ("linux-x86-asan", "linux", "sanitize", "linux-x86",
     {"displayName": "quorvel32 and its tests under AddressSanitizer and UBSan"}),
    ("linux-x64-fuzz", "linux", "fuzz", "base",
     {"displayName": "libFuzzer targets, 64-bit host layout (clang)",
      "cacheVariables": {"CMAKE_C_COMPILER": "clang-14", "CMAKE_CXX_COMPILER": "clang++-14"}}),
    ("linux-x86-fuzz", "linux", "fuzz", "base",
     {"displayName": "libFuzzer targets, 32-bit host layout (clang)",
      "toolchainFile": "${sourceDir}/cmake/toolchain-linux-x86-clang.cmake"}),
]
LIBRARY_ONLY = "-lib"


def _platform_preset(system, bits):
    return "platform-%s-%s" % (system, WIDTH[bits])


def _generated():
    """(CMakePresets.json as it follows from the list, {configure preset: system})."""
    configure = [
        {"name": "base", "hidden": True, "binaryDir": "${sourceDir}/build/${presetName}",
         "cacheVariables": {"CMAKE_BUILD_TYPE": "Release"}},
    ]
    for (system, bits), platform in PLATFORMS.items():
        preset = {"name": _platform_preset(system, bits), "hidden": True, "inherits": "base"}
        if "toolchain" in platform:
            preset["toolchainFile"] = "${sourceDir}/cmake/" + platform["toolchain"]
        if "cache" in platform:
            preset["cacheVariables"] = dict(platform["cache"])
        configure.append(preset)
    configure += [
        # the deliverable alone: a compiler and CMake, no test, tool or
        # benchmark packages
        {"name": "library-only", "hidden": True,
         "cacheVariables": {"QUORVEL_TESTS": "OFF", "QUORVEL_TOOLS": "OFF", "QUORVEL_BENCH": "OFF"}},
        {"name": "sanitize", "hidden": True,
         "cacheVariables": {"CMAKE_BUILD_TYPE": "RelWithDebInfo", "QUORVEL_SANITIZE": "ON", "QUORVEL_TOOLS": "OFF"}},
        {"name": "fuzz", "hidden": True,
         "cacheVariables": {"CMAKE_BUILD_TYPE": "RelWithDebInfo", "QUORVEL_FUZZ": "ON", "QUORVEL_TESTS": "OFF",
                            "QUORVEL_TOOLS": "OFF", "QUORVEL_BENCH": "OFF"}},
    ]
    systems, tested = {}, []
    plain = []
    for name, p, system, bits in presets():
        what = PLATFORMS[(system, bits)]["what"]
        if p.table:
            what = "%s, Blender %s record layout" % (what.split(" (")[0], p.release or p.name)
        plain.append({"name": name, "inherits": _platform_preset(system, bits), "displayName": what,
                      "cacheVariables": {"QUORVEL_HOST_PROFILE": p.name}})
        systems[name] = system
        tested.append(name)
    configure += plain
    configure.append({"name": "linux-x64-tool", "inherits": "linux-x64",
                      "displayName": "quorvel64 and quorvel-transfer alone, no test suites (tools/run-default.sh)",
                      "cacheVariables": {"QUORVEL_TESTS": "OFF", "QUORVEL_BENCH": "OFF"}})
    systems["linux-x64-tool"] = "linux"
    for preset in plain:
        name = preset["name"] + LIBRARY_ONLY
        # beside each other under build/lib, one folder per plain preset, as
        # tools/package-addon.py --build build/lib expects them
        configure.append({"name": name, "inherits": ["library-only", preset["name"]],
                          "displayName": preset["displayName"].split(" (")[0] + ", the deliverable alone",
                          "binaryDir": "${sourceDir}/build/lib/" + preset["name"]})
        systems[name] = systems[preset["name"]]
    for name, system, kind, parent, fields in CHECKED:
        configure.append(dict({"name": name, "inherits": [kind, parent]}, **fields))
        systems[name] = system
        tested.append(name)
    visible = [p["name"] for p in configure if not p.get("hidden")]
    data = {
        "version": 3,
        "cmakeMinimumRequired": {"major": 3, "minor": 21, "patch": 0},
        "configurePresets": configure,
        "buildPresets": [{"name": name, "configurePreset": name} for name in visible],
        "testPresets": [{"name": "test", "hidden": True, "output": {"outputOnFailure": True},
                         "execution": {"noTestsAction": "error"}}]
                       + [{"name": name, "inherits": "test", "configurePreset": name} for name in tested],
    }
    return data, systems


def _text(data):
    return json.dumps(data, indent=2, ensure_ascii=False) + "\n"


def check():
    """Every difference between CMakePresets.json and what write-presets makes of the list."""
    try:
        data = json.loads(PRESETS.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        return ["%s: cannot be read as JSON (%s)" % (PRESETS, e)]
    wanted, _systems = _generated()
    problems = []
    for kind in ("configurePresets", "buildPresets", "testPresets"):
        have = data.get(kind) if isinstance(data, dict) else None
        if not isinstance(have, list):
            problems.append("CMakePresets.json: no list of %s" % kind)
            continue
        have = {p.get("name"): p for p in have if isinstance(p, dict)}
        want = {p["name"]: p for p in wanted[kind]}
        for name, p in want.items():
            if name not in have:
                problems.append("CMakePresets.json: no %s %s" % (kind[:-1], name))
            elif have[name] != p:
                problems.append("CMakePresets.json: the %s %s is not what the list makes of it" % (kind[:-1], name))
        problems += ["CMakePresets.json: the %s %s follows from nothing in the list" % (kind[:-1], name)
                     for name in have if name not in want]
    if not problems and PRESETS.read_text(encoding="utf-8") != _text(wanted):
        problems.append("CMakePresets.json: not as tools/profiles.py write-presets writes it")
    return problems


def write_presets():
    PRESETS.write_text(_text(_generated()[0]), encoding="utf-8")


def suite(chosen=()):
    """(preset, system, real host or "") of each tree the suite builds and runs: the chosen presets,
    else the plain presets of every profile, then the sanitizer and fuzz presets."""
    data, systems = _generated()
    if not chosen:
        chosen = [p["name"] for p in data["testPresets"] if not p.get("hidden")]
    out = []
    for name in chosen:
        if name not in systems:
            raise ValueError("no preset %r in CMakePresets.json (tools/profiles.py names them)" % name)
        out.append((name, systems[name], host_of(name)))
    return out


def main(argv):
    try:
        return _command(argv)
    except (OSError, ValueError) as e:
        print("profiles.py: %s" % e, file=sys.stderr)
        return 1


def _command(argv):
    if argv[1:2] == ["presets"] and len(argv) == 2:
        for name, _p, _s, _b in presets():
            print(name)
    elif argv[1:2] == ["host"] and len(argv) == 3:
        host = host_of(argv[2])
        if host:
            print(host)
    elif argv[1:2] == ["suite"]:
        for name, system, host in suite(argv[2:]):
            print(name, system, host or "-")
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
