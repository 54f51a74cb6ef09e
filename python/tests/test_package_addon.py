"""tools/package-addon.py on a build tree of stand-in deliverables (files that
carry only a profile record, written here byte by byte) and a list of host
profiles of the test's own: the add-on zip's layout, the extension package
of each platform with its manifest, the same zip from the same inputs, and
refusals that write nothing."""

import os
import stat
import struct
import subprocess
import sys
import tomllib
import zipfile

import pytest

from helpers import SOURCE_ROOT

SCRIPT = SOURCE_ROOT / "tools" / "package-addon.py"

LIST = """\
# profile  table    linux   windows  release  positions
default    -        64,32   64,32    -        mvert
2.83       host283  64,32   64,32    2.83     mvert
4.3        host43   64      64       4.3      customdata
5.2        host52   64      -        5.2      attributes
"""

# The presets that list means, written out by hand: preset -> (file, width, profile)
PRESETS = {
    "linux-x64": ("libquorvel64.so", 64, "default"),
    "linux-x86": ("libquorvel32.so", 32, "default"),
    "windows-x64": ("quorvel64.dll", 64, "default"),
    "windows-x86": ("quorvel32.dll", 32, "default"),
    "linux-x64-host283": ("libquorvel64.so", 64, "2.83"),
    "linux-x86-host283": ("libquorvel32.so", 32, "2.83"),
    "windows-x64-host283": ("quorvel64.dll", 64, "2.83"),
    "windows-x86-host283": ("quorvel32.dll", 32, "2.83"),
    "linux-x64-host43": ("libquorvel64.so", 64, "4.3"),
    "windows-x64-host43": ("quorvel64.dll", 64, "4.3"),
    "linux-x64-host52": ("libquorvel64.so", 64, "5.2"),
}

# What each extension package carries: the platform's files of the profiles of 4.2 and later
EXTENSIONS = {
    "linux-x64": ["linux-x64-host43", "linux-x64-host52"],
    "windows-x64": ["windows-x64-host43"],
}


# The fields of a profile record whose positions are an array of vertex records
FIELDS = ("ID.name", "ID.name size", "ID.properties", "Object.data", "Mesh.key", "Mesh.totvert", "Key.block",
          "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "IDProperty.next", "IDProperty.name",
          "IDProperty.data.pointer", "IDProperty.data.group", "IDProperty.data.val", "IDProperty.len",
          "IDProperty array stride", "position stride", "position co", "Mesh.mvert")


def profile_record(bits, name):
    """Format 2 of the profile record: magic, version, width, profile, release, positions, layer,
    then named entries (any values: the script reads only the name and the width)."""
    release = b"" if name == "default" else name.encode()
    entries = list(enumerate(FIELDS))
    head = b"quorvel:profile\0" + struct.pack("<II16s16s16s16sI", 2, bits, name.encode(), release, b"mvert", b"",
                                              len(entries))
    return head + b"".join(struct.pack("<32si", f.encode(), v) for v, f in entries)


def build_tree(tmp_path, presets=PRESETS, swap=None):
    build = tmp_path / "build"
    for preset, (name, bits, profile) in presets.items():
        if swap and preset == swap[0]:
            bits, profile = swap[1], swap[2]
        (build / preset).mkdir(parents=True)
        (build / preset / name).write_bytes(b"\x7fELF" + bytes(60) + profile_record(bits, profile) + preset.encode())
    return build


def package(tmp_path, build, out, *extra, listing=LIST, umask=None):
    profiles = tmp_path / "list.txt"
    if not profiles.exists():
        profiles.write_text(listing)
    return subprocess.run([sys.executable, str(SCRIPT), "--build", str(build), "--out", str(out),
                           "--profiles", str(profiles), *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          preexec_fn=None if umask is None else (lambda: os.umask(umask)))


def package_files():
    return sorted(p.name for p in (SOURCE_ROOT / "python" / "quorvel").glob("*.py"))


def addon_files():
    return sorted(p.name for p in (SOURCE_ROOT / "addon" / "quorvel_addon").glob("*.py"))


def test_one_addon_folder_with_the_package_and_a_folder_per_profile(tmp_path):
    build = build_tree(tmp_path)
    out = tmp_path / "dist" / "addon.zip"
    done = package(tmp_path, build, out)
    assert done.returncode == 0, done.stderr.decode()
    with zipfile.ZipFile(str(out)) as z:
        names = z.namelist()
        libraries = {n: z.read(n) for n in names if n.endswith((".so", ".dll"))}
    assert libraries == {"quorvel_addon/quorvel/%s/%s" % (profile, name): (build / preset / name).read_bytes()
                         for preset, (name, _bits, profile) in PRESETS.items()}
    assert sorted(n.split("/")[-1] for n in names if n.startswith("quorvel_addon/quorvel/")
                  and n.count("/") == 2) == package_files()
    assert sorted(n.split("/")[1] for n in names if n.count("/") == 1) == addon_files()
    assert {n.split("/")[0] for n in names} == {"quorvel_addon"}
    assert not [n for n in names if "__pycache__" in n or n.endswith(".toml")]
    # the same inputs, the same zip
    again = tmp_path / "again.zip"
    assert package(tmp_path, build, again).returncode == 0
    assert again.read_bytes() == out.read_bytes()


@pytest.mark.parametrize("platform", sorted(EXTENSIONS))
def test_an_extension_package_per_platform_with_only_its_files(tmp_path, platform):
    build = build_tree(tmp_path)
    out = tmp_path / ("quorvel_addon-%s.zip" % platform)
    done = package(tmp_path, build, out, "--extension", platform)
    assert done.returncode == 0, done.stderr.decode()
    with zipfile.ZipFile(str(out)) as z:
        names = z.namelist()
        libraries = {n: z.read(n) for n in names if n.endswith((".so", ".dll"))}
        manifest = tomllib.loads(z.read("blender_manifest.toml").decode("utf-8"))
    assert libraries == {"quorvel/%s/%s" % (PRESETS[p][2], PRESETS[p][0]): (build / p / PRESETS[p][0]).read_bytes()
                         for p in EXTENSIONS[platform]}
    # the add-on at the top, the package in it
    assert sorted(n for n in names if "/" not in n) == sorted(addon_files() + ["blender_manifest.toml"])
    assert sorted(n[len("quorvel/"):] for n in names if n.count("/") == 1) == package_files()
    assert manifest["platforms"] == [platform]
    assert manifest["id"] == "quorvel_addon" and manifest["type"] == "add-on"
    assert manifest["blender_version_min"] == "4.2.0"
    assert "files" in manifest["permissions"]
    # the host refuses a tagline over 64 characters (measured in Blender 4.3's validator)
    assert len(manifest["tagline"]) <= 64
    again = tmp_path / "again.zip"
    assert package(tmp_path, build, again, "--extension", platform).returncode == 0
    assert again.read_bytes() == out.read_bytes()


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o002, 0o664), (0o077, 0o600)])
@pytest.mark.parametrize("extension", [None, "linux-x64"])
def test_the_zip_has_the_permissions_of_a_file_the_user_makes(tmp_path, extension, umask, mode):
    out = tmp_path / "dist" / "addon.zip"
    done = package(tmp_path, build_tree(tmp_path), out, *(["--extension", extension] if extension else []),
                   umask=umask)
    assert done.returncode == 0, done.stderr.decode()
    # what the same user gets from any program that makes a file under that umask
    made = tmp_path / "made"
    subprocess.run(["sh", "-c", "umask %03o && : > %s" % (umask, made)], check=True)
    assert stat.S_IMODE(out.stat().st_mode) == stat.S_IMODE(made.stat().st_mode) == mode


@pytest.mark.parametrize("change, status, says", [
    ("missing", 1, "not built: windows-x86-host283"),
    ("swapped", 1, "the preset linux-x86 builds 32-bit files of 'default'"),
    ("extension-swapped", 1, "the preset linux-x64-host52 builds 64-bit files of '5.2'"),
    ("extension-missing", 1, "not built: windows-x64-host43"),
    ("no-platform", 1, "no extension package for the platform 'linux-x86'"),
    ("bad-list", 1, "a profile line has six columns"),
    ("no-list", 1, "cannot read the list of host profiles"),
    ("option", 2, "unknown or incomplete option '--bogus'"),
    ("no-build", 1, "no build tree at"),
])
def test_refusals_name_what_is_wrong_and_write_nothing(tmp_path, change, status, says):
    presets = dict(PRESETS)
    if change == "missing":
        del presets["windows-x86-host283"]
    if change == "extension-missing":
        del presets["windows-x64-host43"]
    swap = {"swapped": ("linux-x86", 32, "2.83"), "extension-swapped": ("linux-x64-host52", 64, "4.3")}.get(change)
    build = build_tree(tmp_path, presets, swap=swap)
    extra = {"option": ["--bogus"], "extension-swapped": ["--extension", "linux-x64"],
             "extension-missing": ["--extension", "windows-x64"], "no-platform": ["--extension", "linux-x86"]}
    if change == "no-build":
        build = tmp_path / "nowhere"
    listing = LIST + "6.0  host60  64\n" if change == "bad-list" else LIST
    if change == "no-list":
        (tmp_path / "list.txt").mkdir()
    out = tmp_path / "dist" / "addon.zip"
    done = package(tmp_path, build, out, *extra.get(change, []), listing=listing)
    err = done.stderr.decode()
    assert done.returncode == status
    assert says in err and len(err.strip().splitlines()) == 1, err
    assert not out.exists()
    assert not (out.parent.exists() and list(out.parent.iterdir()))


@pytest.mark.parametrize("extension", [None, "linux-x64"])
def test_allow_missing_leaves_out_what_is_not_built_and_says_so(tmp_path, extension):
    presets = {p: v for p, v in PRESETS.items() if p.startswith("linux-") and not p.endswith("host52")}
    wanted = EXTENSIONS[extension] if extension else list(PRESETS)
    out = tmp_path / "addon.zip"
    done = package(tmp_path, build_tree(tmp_path, presets), out, "--allow-missing",
                   *(["--extension", extension] if extension else []))
    assert done.returncode == 0, done.stderr.decode()
    said = {line.split("left out ")[1].split()[0] for line in done.stderr.decode().splitlines()}
    assert said == {p for p in wanted if p not in presets}
    with zipfile.ZipFile(str(out)) as z:
        assert len([n for n in z.namelist() if n.endswith((".so", ".dll"))]) == len([p for p in wanted
                                                                                     if p in presets])
