#!/usr/bin/env python3
"""Makes the add-on's installable zips, after the presets have been built.

The add-on zip (Blender 2.80 and later, installed as a legacy add-on) holds
one top-level folder, the add-on (addon/quorvel_addon), with the Python
package inside it (python/quorvel) and, in the package, the deliverable of
every plain preset in a folder per host profile:

    quorvel_addon/__init__.py, ...
    quorvel_addon/quorvel/__init__.py, ...
    quorvel_addon/quorvel/default/libquorvel64.so, libquorvel32.so, quorvel64.dll, quorvel32.dll
    quorvel_addon/quorvel/2.83/libquorvel64.so, ...
    quorvel_addon/quorvel/4.3/libquorvel64.so, quorvel64.dll

The presets are those of core/profiles/list.txt: each profile's Linux and
Windows widths (linux-x64[-TABLE], linux-x86[-TABLE], windows-x64[-TABLE],
...; the default profile's have no suffix).

An extension package (--extension PLATFORM, Blender 4.2 and later) is the
same add-on at the zip's top level with a blender_manifest.toml that names
the one platform, and of the deliverables only that platform's files of the
profiles whose release is 4.2 or later (the only ones such a host can run):

    blender_manifest.toml, __init__.py, ...
    quorvel/__init__.py, ...
    quorvel/4.3/libquorvel64.so
    quorvel/5.2/libquorvel64.so

Each file goes to the folder its own profile record names, which must be
the profile its preset builds.  Inside the host, the package loads the file
of the running host's width and profile (its host guard).

Usage: tools/package-addon.py [--build DIR] [--out ZIP] [--allow-missing]
                              [--extension PLATFORM] [--profiles LIST]

  --build DIR           the build tree holding a folder per preset (default: build)
  --out ZIP             the zip to write (default: DIR/quorvel_addon.zip, or
                        DIR/quorvel_addon-PLATFORM.zip with --extension)
  --allow-missing       leave out the presets that have not been built (each
                        named) instead of refusing
  --extension PLATFORM  the extension package for PLATFORM (linux-x64, windows-x64)
  --profiles LIST       the list of host profiles (default: core/profiles/list.txt)

The zip is written under a temporary name beside ZIP and renamed into place
when it is whole, with the permissions of any file the user makes (0644
under umask 022); on any refusal nothing is written.  The same inputs make
the same zip, byte for byte.  Exit status 1 for a refusal, 2 for a wrong
option.
"""

import ast
import os
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tools"))
from quorvel import library_filename  # noqa: E402
from quorvel.profile import ProfileError, read_profile  # noqa: E402
import profiles  # noqa: E402  (tools/profiles.py: the list's reader)

ADDON = ROOT / "addon" / "quorvel_addon"
PACKAGE = ROOT / "python" / "quorvel"
TOP = ADDON.name
MANIFEST = "blender_manifest.toml"

# The first release that installs extensions; an extension package carries
# the files of the profiles of this release and later.
EXTENSION_RELEASE = (4, 2)

# A fixed time for every entry: the same inputs make the same zip.
STAMP = (2020, 1, 1, 0, 0, 0)

PLATFORM = {"linux": "linux", "windows": "win32"}  # a preset's system -> library_filename()'s platform


class Refusal(Exception):
    pass


def preset_table(list_path):
    """preset -> (platform, width, profile name, release) of every plain preset of the list."""
    try:
        found = profiles.presets(list_path)
    except OSError as e:
        raise Refusal("cannot read the list of host profiles %s: %s" % (list_path, e.strerror or e))
    except (ValueError, KeyError, UnicodeDecodeError) as e:
        raise Refusal("%s is not a list of host profiles: %s" % (list_path, e))
    if not found:
        raise Refusal("%s lists no host profile" % list_path)
    return {name: (PLATFORM[system], bits, p.name, p.release) for name, p, system, bits in found}


def release_number(release):
    try:
        return tuple(int(part) for part in release.split("."))
    except ValueError:
        raise Refusal("the host release %r of the list of host profiles is not a number such as 4.3" % release)


def extension_platform(preset):
    """The extension platform name of a preset's files (linux-x64), or None for a width that Blender
    4.2 and later does not come in."""
    system, width = preset.split("-")[:2]
    return "%s-%s" % (system, width) if width == "x64" else None


def extension_presets(table, platform):
    """The presets whose files an extension package for platform carries."""
    chosen = {preset: facts for preset, facts in table.items()
              if extension_platform(preset) == platform and facts[3]
              and release_number(facts[3]) >= EXTENSION_RELEASE}
    if not chosen:
        offered = sorted({extension_platform(p) for p, f in table.items()
                          if extension_platform(p) and f[3] and release_number(f[3]) >= EXTENSION_RELEASE})
        raise Refusal("no extension package for the platform %r: the host profiles of Blender %s and later "
                      "have files for %s" % (platform, ".".join(map(str, EXTENSION_RELEASE)),
                                              ", ".join(offered) or "no platform"))
    return chosen


def python_files(folder):
    return sorted(p for p in folder.rglob("*.py") if "__pycache__" not in p.parts)


def deliverables(build, table, allow_missing, prefix):
    """(zip name, path) of each preset's file, and the presets left out."""
    found, missing = [], []
    for preset, (platform, bits, profile, _release) in table.items():
        name = library_filename(platform, bits)
        path = build / preset / name
        if not path.is_file():
            missing.append(preset)
            continue
        try:
            got = read_profile(path)
        except ProfileError as e:  # names the file
            raise Refusal(str(e))
        except OSError as e:
            raise Refusal("cannot read %s: %s" % (path, e.strerror or e))
        if (got.name, got.bits) != (profile, bits):
            raise Refusal("%s is a %d-bit file of the profile %r, but the preset %s builds %d-bit files of %r"
                          % (path, got.bits, got.name, preset, bits, profile))
        found.append(("%squorvel/%s/%s" % (prefix, profile, name), path))
    if missing and not allow_missing:
        raise Refusal("not built: %s (in %s); build them first, or pass --allow-missing"
                      % (", ".join(missing), build))
    if not found:
        raise Refusal("no deliverable built in %s" % build)
    return found, missing


def bl_info():
    """The add-on's bl_info, read from its source (bpy is not at hand here)."""
    source = ADDON / "__init__.py"
    for node in ast.parse(source.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "bl_info" for t in node.targets):
            return ast.literal_eval(node.value)
    raise Refusal("%s has no bl_info" % source)


def toml_text(value):
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def manifest(platform):
    """The extension's manifest.  Blender checks the platform at install time and refuses the package
    on any other; the files permission is for the report's log, which the add-on writes in the host's
    configuration folder (never in its own)."""
    info = bl_info()
    lines = [
        ("schema_version", toml_text("1.0.0")),
        ("id", toml_text(TOP)),
        ("version", toml_text(".".join(str(n) for n in info["version"]))),
        ("name", toml_text(info["name"])),
        ("tagline", toml_text("Shape keys of a main mesh carried over to a bound mesh")),
        ("maintainer", toml_text(info["author"])),
        ("type", toml_text("add-on")),
        ("tags", "[%s]" % toml_text(info["category"])),
        ("blender_version_min", toml_text("%d.%d.0" % EXTENSION_RELEASE)),
        ("license", "[%s]" % toml_text("SPDX:GPL-3.0-or-later")),
        ("platforms", "[%s]" % toml_text(platform)),
    ]
    text = "".join("%s = %s\n" % pair for pair in lines)
    text += "\n[permissions]\nfiles = %s\n" % toml_text("Writes the library's report of each job to a log file")
    return text.encode("utf-8")


def entries(build, table, allow_missing, platform):
    """(zip name, path or bytes) of every member, and the presets left out."""
    prefix = "" if platform else TOP + "/"
    files = [(prefix + p.relative_to(ADDON).as_posix(), p) for p in python_files(ADDON)]
    if any(name == prefix + "quorvel" or name.startswith(prefix + "quorvel/") for name, _ in files):
        raise Refusal("%s holds a quorvel folder of its own; the package comes from %s" % (ADDON, PACKAGE))
    if (ADDON / MANIFEST).exists():
        raise Refusal("%s holds a %s of its own; this script writes the manifest" % (ADDON, MANIFEST))
    files += [("%squorvel/%s" % (prefix, p.relative_to(PACKAGE).as_posix()), p) for p in python_files(PACKAGE)]
    if platform:
        table = extension_presets(table, platform)
        files.insert(0, (MANIFEST, manifest(platform)))
    libraries, missing = deliverables(build, table, allow_missing, prefix)
    return files + libraries, missing


def _umask():
    mask = os.umask(0o077)  # the only way to read it; set back at once
    os.umask(mask)
    return mask


def write_zip(out, members):
    out.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + out.name + ".", dir=str(out.parent))
    os.close(fd)
    try:
        # mkstemp makes its file for its owner alone; the zip is a file like any the user makes,
        # which others (a packager, the host run by another account) may read
        os.chmod(tmp, 0o666 & ~_umask())
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
            for name, source in members:
                info = zipfile.ZipInfo(name, STAMP)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = (0o755 if name.endswith((".so", ".dll")) else 0o644) << 16
                z.writestr(info, source if isinstance(source, bytes) else source.read_bytes())
        os.replace(tmp, str(out))
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    build, out, allow_missing, platform = ROOT / "build", None, False, None
    list_path = profiles.LIST
    args = list(argv)
    while args:
        a = args.pop(0)
        if a in ("--build", "--out", "--profiles") and args:
            value = Path(args.pop(0))
            if a == "--build":
                build = value
            elif a == "--out":
                out = value
            else:
                list_path = value
        elif a == "--extension" and args:
            platform = args.pop(0)
        elif a == "--allow-missing":
            allow_missing = True
        elif a in ("-h", "--help"):
            print(__doc__.split("\n\n", 1)[1].strip())
            return 0
        else:
            print("package-addon: unknown or incomplete option %r (see --help)" % a, file=sys.stderr)
            return 2
    if out is None:
        out = build / ("quorvel_addon-%s.zip" % platform if platform else "quorvel_addon.zip")
    try:
        table = preset_table(list_path)
        if not build.is_dir():
            raise Refusal("no build tree at %s: build the presets first" % build)
        if out.is_dir():
            raise Refusal("%s is a folder; --out names the zip to write" % out)
        members, missing = entries(build, table, allow_missing, platform)
        write_zip(out, members)
    except Refusal as e:
        print("package-addon: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("package-addon: cannot write %s: %s" % (out, e.strerror or e), file=sys.stderr)
        return 1
    for preset in missing:
        print("package-addon: left out %s (not built)" % preset, file=sys.stderr)
    libraries = [name for name, _ in members if name.endswith((".so", ".dll"))]
    print("%s: %d files, of them %d deliverables" % (out, len(members), len(libraries)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
