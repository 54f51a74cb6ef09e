"""tools/package-addon.py on a build tree of stand-in deliverables (files that
carry only a profile record, written here byte by byte): the zip's layout,
the same zip from the same inputs, and refusals that write nothing."""

import struct
import subprocess
import sys
import zipfile

import pytest

from helpers import SOURCE_ROOT

SCRIPT = SOURCE_ROOT / "tools" / "package-addon.py"

# preset -> (file, width, profile)
PRESETS = {
    "linux-x64": ("libquorvel64.so", 64, "default"),
    "linux-x86": ("libquorvel32.so", 32, "default"),
    "windows-x64": ("quorvel64.dll", 64, "default"),
    "windows-x86": ("quorvel32.dll", 32, "default"),
    "linux-x64-host283": ("libquorvel64.so", 64, "2.83"),
    "linux-x86-host283": ("libquorvel32.so", 32, "2.83"),
    "windows-x64-host283": ("quorvel64.dll", 64, "2.83"),
    "windows-x86-host283": ("quorvel32.dll", 32, "2.83"),
}


def profile_record(bits, name):
    """Format 1 of the profile record: magic, version, width, name, 19 offsets."""
    return (b"quorvel:profile\0" + struct.pack("<II16sI", 1, bits, name.encode(), 19)
            + struct.pack("<19I", *range(19)))


def build_tree(tmp_path, presets=PRESETS, swap=None):
    build = tmp_path / "build"
    for preset, (name, bits, profile) in presets.items():
        if swap and preset == swap[0]:
            bits, profile = swap[1], swap[2]
        (build / preset).mkdir(parents=True)
        (build / preset / name).write_bytes(b"\x7fELF" + bytes(60) + profile_record(bits, profile) + preset.encode())
    return build


def package(build, out, *extra):
    return subprocess.run([sys.executable, str(SCRIPT), "--build", str(build), "--out", str(out), *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def test_one_addon_folder_with_the_package_and_a_folder_per_profile(tmp_path):
    build = build_tree(tmp_path)
    out = tmp_path / "dist" / "addon.zip"
    done = package(build, out)
    assert done.returncode == 0, done.stderr.decode()
    with zipfile.ZipFile(str(out)) as z:
        names = z.namelist()
        for preset, (name, _bits, profile) in PRESETS.items():
            member = "quorvel_addon/quorvel/%s/%s" % (profile, name)
            assert z.read(member) == (build / preset / name).read_bytes()
    package_files = sorted(p.name for p in (SOURCE_ROOT / "python" / "quorvel").glob("*.py"))
    assert sorted(n.split("/")[-1] for n in names if n.startswith("quorvel_addon/quorvel/")
                  and n.count("/") == 2) == package_files
    assert "quorvel_addon/__init__.py" in names
    assert {n.split("/")[0] for n in names} == {"quorvel_addon"}
    assert not [n for n in names if "__pycache__" in n]
    # the same inputs, the same zip
    again = tmp_path / "again.zip"
    assert package(build, again).returncode == 0
    assert again.read_bytes() == out.read_bytes()


@pytest.mark.parametrize("change, status, says", [
    ("missing", 1, "not built: windows-x86-host283"),
    ("swapped", 1, "the preset linux-x86 builds 32-bit files of 'default'"),
    ("option", 2, "unknown or incomplete option '--bogus'"),
    ("no-build", 1, "no build tree at"),
])
def test_refusals_name_what_is_wrong_and_write_nothing(tmp_path, change, status, says):
    presets = dict(PRESETS)
    if change == "missing":
        del presets["windows-x86-host283"]
    build = build_tree(tmp_path, presets, swap=("linux-x86", 32, "2.83") if change == "swapped" else None)
    extra = ["--bogus"] if change == "option" else []
    if change == "no-build":
        build = tmp_path / "nowhere"
    out = tmp_path / "dist" / "addon.zip"
    done = package(build, out, *extra)
    err = done.stderr.decode()
    assert done.returncode == status
    assert says in err and len(err.strip().splitlines()) == 1, err
    assert not out.exists()
    assert not (out.parent.exists() and list(out.parent.iterdir()))


def test_allow_missing_leaves_out_what_is_not_built_and_says_so(tmp_path):
    presets = {p: v for p, v in PRESETS.items() if p.startswith("linux-")}
    out = tmp_path / "addon.zip"
    done = package(build_tree(tmp_path, presets), out, "--allow-missing")
    assert done.returncode == 0
    for preset in PRESETS:
        assert (("left out %s" % preset) in done.stderr.decode()) == (preset not in presets)
    with zipfile.ZipFile(str(out)) as z:
        assert len([n for n in z.namelist() if n.endswith((".so", ".dll"))]) == 4
