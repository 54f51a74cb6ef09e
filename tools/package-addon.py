#!/usr/bin/env python3
"""Makes the add-on's installable zip, after the presets have been built.

The zip holds one top-level folder, the add-on (addon/quorvel_addon), with
the Python package inside it (python/quorvel) and, in the package, the
deliverable of every plain preset in a folder per host profile:

    quorvel_addon/__init__.py, ...
    quorvel_addon/quorvel/__init__.py, ...
    quorvel_addon/quorvel/default/libquorvel64.so, libquorvel32.so, quorvel64.dll, quorvel32.dll
    quorvel_addon/quorvel/2.83/libquorvel64.so, ...

The profile folder is named by each file's own profile record, which must
be the one its preset builds.  Inside the host, the package loads the file
of the running host's width and profile (its host guard).

Usage: tools/package-addon.py [--build DIR] [--out ZIP] [--allow-missing]

  --build DIR      the build tree holding a folder per preset (default: build)
  --out ZIP        the zip to write (default: DIR/quorvel_addon.zip)
  --allow-missing  leave out the presets that have not been built (each named)
                   instead of refusing

The zip is written under a temporary name beside ZIP and renamed into place
when it is whole; on any refusal nothing is written.  Exit status 1 for a
refusal, 2 for a wrong option.
"""

import os
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
from quorvel import library_filename  # noqa: E402
from quorvel.profile import ProfileError, read_profile  # noqa: E402

ADDON = ROOT / "addon" / "quorvel_addon"
PACKAGE = ROOT / "python" / "quorvel"
TOP = ADDON.name

# preset -> (platform, width, profile)
PRESETS = {
    "linux-x64": ("linux", 64, "default"),
    "linux-x86": ("linux", 32, "default"),
    "windows-x64": ("win32", 64, "default"),
    "windows-x86": ("win32", 32, "default"),
    "linux-x64-host283": ("linux", 64, "2.83"),
    "linux-x86-host283": ("linux", 32, "2.83"),
    "windows-x64-host283": ("win32", 64, "2.83"),
    "windows-x86-host283": ("win32", 32, "2.83"),
}

# A fixed time for every entry: the same inputs make the same zip.
STAMP = (2020, 1, 1, 0, 0, 0)


class Refusal(Exception):
    pass


def python_files(folder):
    return sorted(p for p in folder.rglob("*.py") if "__pycache__" not in p.parts)


def deliverables(build, allow_missing):
    """(zip name, path) of each preset's file, and the presets left out."""
    found, missing = [], []
    for preset, (platform, bits, profile) in PRESETS.items():
        name = library_filename(platform, bits)
        path = build / preset / name
        if not path.is_file():
            missing.append(preset)
            continue
        try:
            got = read_profile(path)
        except (OSError, ProfileError) as e:
            raise Refusal("%s: %s" % (path, e))
        if (got.name, got.bits) != (profile, bits):
            raise Refusal("%s is a %d-bit file of the profile %r, but the preset %s builds %d-bit files of %r"
                          % (path, got.bits, got.name, preset, bits, profile))
        found.append(("%s/quorvel/%s/%s" % (TOP, profile, name), path))
    if missing and not allow_missing:
        raise Refusal("not built: %s (in %s); build them first, or pass --allow-missing"
                      % (", ".join(missing), build))
    if not found:
        raise Refusal("no deliverable built in %s" % build)
    return found, missing


def entries(build, allow_missing):
    files = [("%s/%s" % (TOP, p.relative_to(ADDON).as_posix()), p) for p in python_files(ADDON)]
    if any(name == "%s/quorvel" % TOP or name.startswith("%s/quorvel/" % TOP) for name, _ in files):
        raise Refusal("%s holds a quorvel folder of its own; the package comes from %s" % (ADDON, PACKAGE))
    files += [("%s/quorvel/%s" % (TOP, p.relative_to(PACKAGE).as_posix()), p) for p in python_files(PACKAGE)]
    libraries, missing = deliverables(build, allow_missing)
    return files + libraries, missing


def write_zip(out, members):
    out.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + out.name + ".", dir=str(out.parent))
    os.close(fd)
    try:
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
            for name, path in members:
                info = zipfile.ZipInfo(name, STAMP)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = (0o755 if name.endswith((".so", ".dll")) else 0o644) << 16
                z.writestr(info, path.read_bytes())
        os.replace(tmp, str(out))
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    build, out, allow_missing = ROOT / "build", None, False
    args = list(argv)
    while args:
        a = args.pop(0)
        if a in ("--build", "--out") and args:
            value = Path(args.pop(0))
            if a == "--build":
                build = value
            else:
                out = value
        elif a == "--allow-missing":
            allow_missing = True
        elif a in ("-h", "--help"):
            print(__doc__.split("\n\n", 1)[1].strip())
            return 0
        else:
            print("package-addon: unknown or incomplete option %r (see --help)" % a, file=sys.stderr)
            return 2
    out = build / "quorvel_addon.zip" if out is None else out
    try:
        if not build.is_dir():
            raise Refusal("no build tree at %s: build the presets first" % build)
        if out.is_dir():
            raise Refusal("%s is a folder; --out names the zip to write" % out)
        members, missing = entries(build, allow_missing)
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
