"""The add-on in the host, as a user installs it: in every release the zip
that tools/package-addon.py makes, as a legacy add-on through the host's own
install operator; from Blender 4.2 on also the extension package of the
host's platform (--extension), installed from disk, after the package of
another platform, which the host refuses.  Its three buttons run headless
on scenes the host's operators make.  Every influence and every guest shape
key equals, bit for bit, the same scene replayed on the stand-in records
(one binding, then each transfer, as the add-on does it); the library's
report is all in the log and none of it on the console; the line each
button shows in the status line says what the record and the keys hold
(counted here from them); every refusal names the object and what is wrong,
and leaves the scene as it was, before the library is even loaded."""

import json
import math
import os
import re
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import read_scene
from helpers import gbk
from quorvel.profile import read_profile

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import profiles  # noqa: E402  (tools/profiles.py: the list of host profiles)

SCENES = ["shirt", "few", "far"]
STEPS = ["bind", "key", "all", "again"]
EXTENSION_RELEASE = (4, 2)  # the first release that installs extensions
ADDON_FILES = ["__init__.py", "jobs.py", "ui.py", "quorvel/__init__.py", "quorvel/record.py", "quorvel/report.py",
               "quorvel/summary.py", "quorvel/hostcheck.py", "quorvel/profile.py"]


def release_number(release):
    return tuple(int(part) for part in release.split("."))


def ways(host_name):
    """How the users of the host's release install the add-on."""
    release = host_name.rsplit("-", 1)[0]
    extensions = bool(release) and release_number(release) >= EXTENSION_RELEASE
    return ["zip", "extension"] if extensions else ["zip"]


def pytest_generate_tests(metafunc):
    if "way" in metafunc.fixturenames:
        metafunc.parametrize("way", ways(os.environ.get("QUORVEL_REALHOST_HOST", "")), scope="module")


def platform_of(arch):
    return {"amd64": "linux-x64"}[arch]


def package(build, out, *extra):
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "package-addon.py"), "--build", str(build),
                           "--out", str(out), "--allow-missing", *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    return out


def other_platform(package_zip, out):
    """The same extension package for 64-bit Windows, without the Linux files."""
    with zipfile.ZipFile(str(package_zip)) as z, zipfile.ZipFile(str(out), "w") as other:
        for info in z.infolist():
            data = z.read(info)
            if info.filename.endswith(".so"):
                continue
            if info.filename == "blender_manifest.toml":
                data = re.sub(rb'platforms = \[.*\]', b'platforms = ["windows-x64"]', data)
                assert b"windows-x64" in data
            other.writestr(info, data)
    return out


@pytest.fixture(scope="module")
def addon_zip(library, way, arch, tmp_path_factory):
    out = tmp_path_factory.mktemp("zip")
    build = library.parent.parent
    if way == "extension":
        return package(build, out / "quorvel_addon-ext.zip", "--extension", platform_of(arch))
    return package(build, out / "quorvel_addon.zip")


@pytest.fixture(scope="module")
def run(host, way, addon_zip, tmp_path_factory):
    out = tmp_path_factory.mktemp("addon")
    folder = tmp_path_factory.mktemp("installed")
    extra = [other_platform(addon_zip, addon_zip.parent / "other.zip")] if way == "extension" else []
    # the package's own files, as a user's add-on has them: no QUORVEL_LIBRARY
    stdout, _err, _rc = host("addon.py", out, addon_zip, folder, way, *extra, env={"QUORVEL_LIBRARY": ""})
    return out, folder, stdout, json.loads((out / "facts.json").read_text())


def built(build, system, bits):
    """{(profile, release, file name): path} of every plain preset of a system (and width, unless None)
    that this checkout built."""
    found = {}
    for preset, p, preset_system, preset_bits in profiles.presets():
        name = ("libquorvel%d.so" if system == "linux" else "quorvel%d.dll") % preset_bits
        path = build / preset / name
        if preset_system == system and (bits is None or preset_bits == bits) and path.is_file():
            found[(p.name, p.release, name)] = path
    return found


def test_the_zip_holds_the_addon_the_package_and_this_hosts_file(addon_zip, way, library):
    profile = read_profile(library).name
    build = library.parent.parent
    with zipfile.ZipFile(str(addon_zip)) as z:
        names = z.namelist()
        top = "quorvel_addon/" if way == "zip" else ""
        assert {top + name for name in ADDON_FILES} <= set(names)
        assert z.read("%squorvel/%s/%s" % (top, profile, library.name)) == library.read_bytes()
        libraries = {n: z.read(n) for n in names if n.endswith((".so", ".dll"))}
    if way == "zip":
        assert {n.split("/")[0] for n in names} == {"quorvel_addon"}
        assert "quorvel_addon/blender_manifest.toml" not in names
        # every plain preset this checkout has built, in the folder of its profile
        wanted = {**built(build, "linux", None), **built(build, "windows", None)}
    else:
        assert "blender_manifest.toml" in names
        # only the files of this platform that a release with extensions can run
        wanted = {key: path for key, path in built(build, "linux", 64).items()
                  if key[1] and release_number(key[1]) >= EXTENSION_RELEASE}
    assert libraries == {"%squorvel/%s/%s" % (top, p, name): path.read_bytes() for (p, _r, name), path in wanted.items()}


def test_installed_and_enabled_the_way_the_release_installs_it(run, way, library, release, addon_zip):
    _out, folder, _stdout, facts = run
    assert facts["release"] == release
    assert facts["enabled"] == [True, True]
    if way == "extension":
        # the package of another platform: refused, nothing of it installed
        assert facts["other_platform"] == {"files": [], "enabled": [False, False], "loaded": False}
        assert facts["install"] == ["FINISHED"]
        # the host's own validator takes the package as it is
        status, said = facts["validate"]
        assert status == 0 and "Success parsing TOML" in said, said
        module, installed = "bl_ext.user_default.quorvel_addon", folder / "quorvel_addon"
    else:
        # (from 4.2 on, Install from Disk hands the zip to the legacy installer, which enables it, and
        # then says CANCELLED, having no extension package left to install: the state tells)
        if release_number(release) < EXTENSION_RELEASE:
            assert facts["install"] == ["FINISHED"] and facts["enable"] == ["FINISHED"]
        module, installed = "quorvel_addon", folder / "addons" / "quorvel_addon"
    assert facts["module"] == module
    assert facts["module_file"] == str(installed / "__init__.py")
    # the host put there what the zip holds, and the add-on wrote nothing into its own folder
    with zipfile.ZipFile(str(addon_zip)) as z:
        top = "quorvel_addon/" if way == "zip" else ""
        assert facts["installed_files"] == sorted(n[len(top):] for n in z.namelist() if not n.endswith("/"))
    assert facts["files_after"] == facts["installed_files"]
    # the package's guard took the file of this host's profile out of the add-on's own folder
    profile = read_profile(library).name
    assert facts["library"] == {"path": str(installed / "quorvel" / profile / library.name), "profile": profile}
    assert facts["disable"] == ["FINISHED"] and facts["panel_gone"]


def test_the_panel_shows_the_settings_the_buttons_and_the_logs_path(run):
    out, _folder, _stdout, facts = run
    got = facts["panel"]
    assert got["poll"] is True
    assert got["shown"] == [
        ["prop", "main"], ["prop", "k"], ["prop", "space"], ["operator", "object.quorvel_bind", ""],
        ["operator", "object.quorvel_transfer_key", "Transfer shape key %r" % got["active_key"]],
        ["operator", "object.quorvel_transfer_all", ""], ["operator", "object.quorvel_remove_binding", ""],
        ["label", "Report: " + str(out / "logs" / "quorvel-report.log")]]


def test_the_log_goes_to_the_hosts_configuration_folder_when_no_folder_is_chosen(run):
    got, expected = run[3]["default_report_folder"]
    assert got == expected


def replayed(scene, tmp_path):
    result = tmp_path / (scene.name + ".replayed")
    done = subprocess.run([os.environ["QUORVEL_REPLAY"], "--once", str(scene), str(result)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    return result.read_bytes(), done.stdout


def mesh_changed_lines(facts, name):
    """What mesh_changed() prints for the main, then the guest, when the record is in place."""
    main, guest = facts["jobs"][name]["vertices"]
    return b"".join(gbk("kChangeTestTitle") + gbk("kChangeTestValues", n, n) for n in (main, guest))


@pytest.mark.parametrize("name", SCENES)
@pytest.mark.parametrize("step", STEPS)
def test_each_button_gives_what_the_stand_in_gives(run, name, step, tmp_path):
    out, _folder, _stdout, facts = run
    assert facts["jobs"][name][step]["result"] == ["FINISHED"]
    result, report = replayed(out / ("%s.%s.scene" % (name, step)), tmp_path)
    assert (out / ("%s.%s.host" % (name, step))).read_bytes() == result
    # the first job makes the record; later ones check it through mesh_changed() first
    expected = report if step == "bind" else mesh_changed_lines(facts, name) + report
    assert (out / ("%s.%s.log" % (name, step))).read_bytes() == expected


def test_the_report_is_in_the_log_and_none_of_it_on_the_console(run):
    out, _folder, stdout, _facts = run
    for log in sorted(out.glob("*.log")):
        lines = {line for line in log.read_bytes().splitlines(keepends=True) if line.strip()}
        assert lines
        leaked = [line for line in lines if line in stdout]
        assert not leaked, (log.name, leaked[:3])


# ---- the status line against the record ------------------------------------------

def scene_data(path):
    """K, main and guest rest positions of a scene file."""
    return read_scene(path)[:3]


def status_lines(stdout, release):
    """The buttons' status lines, in order.  Headless, Blender 2.83 prints each
    report of an operator called from Python twice on standard output, 3.4
    and later once."""
    lines = [line for line in stdout.decode("utf-8", "replace").splitlines()
             if line.startswith("Info: ") and " bound to " in line]
    if release_number(release) < (3, 4):
        assert lines[0::2] == lines[1::2]
        return lines[0::2]
    return lines


def test_the_status_line_counts_what_the_record_holds(run, release):
    out, _folder, stdout, facts = run
    lines = iter(status_lines(stdout, release))
    for name in SCENES:
        for step in STEPS:
            line = next(lines)
            k, main, guest = scene_data(out / ("%s.%s.scene" % (name, step)))
            table = (out / ("%s.%s.host" % (name, step))).read_bytes()
            slots = [struct.unpack_from("<dd", table, 16 * s) for s in range(len(guest) * k)]
            filled = sum(1 for index, _w in slots if index >= 0)
            unbound = sum(1 for i in range(len(guest)) if all(slots[i * k + j][0] < 0 for j in range(k)))
            said = "%d guest vertices, %d slots filled, %d empty, %d vertices without influence" % (
                len(guest), filled, len(slots) - filled, unbound)
            assert said in line, line
            distances = {(i, int(slots[i * k + j][0])): math.dist(guest[i], main[int(slots[i * k + j][0])])
                         for i in range(len(guest)) for j in range(k) if slots[i * k + j][0] >= 0}
            if not distances:
                assert "no influence at all" in line
                continue
            m = re.search(r"farthest influence (\S+) \(guest vertex (\d+) to main vertex (\d+)\)", line)
            farthest = max(distances.values())
            assert float(m.group(1)) == pytest.approx(farthest, rel=1e-5)
            assert distances[(int(m.group(2)), int(m.group(3)))] == pytest.approx(farthest, rel=1e-12)
    # then only the undo test's Bind and Transfer all
    assert len(list(lines)) == 2


def moved(scene, host, transfers):
    """(moved, largest) of each transferred key against the guest's rest positions, bit for bit."""
    k, _main, guest = scene_data(scene)
    data = host.read_bytes()
    at = 16 * len(guest) * k
    rest = struct.pack("<%df" % (3 * len(guest)), *(c for p in guest for c in p))
    found = []
    for _ in range(transfers):
        key = data[at:at + 12 * len(guest)]
        at += 12 * len(guest)
        shifted = [i for i in range(len(guest)) if key[12 * i:12 * i + 12] != rest[12 * i:12 * i + 12]]
        to = struct.unpack("<%df" % (3 * len(guest)), key)
        found.append((len(shifted), max((math.dist(to[3 * i:3 * i + 3], guest[i]) for i in shifted), default=0.0)))
    return found


def test_the_status_line_says_how_many_guest_vertices_moved_and_how_far(run, release):
    out, _folder, stdout, facts = run
    lines = iter(status_lines(stdout, release))
    for name in SCENES:
        for step in STEPS:
            line = next(lines)
            if step == "bind":
                continue
            main_keys = [key[0] for key in facts["jobs"][name]["main_keys"][1:]]
            count = len(main_keys) if step == "all" else 1
            found = moved(out / ("%s.%s.scene" % (name, step)), out / ("%s.%s.host" % (name, step)), count)
            vertices = facts["jobs"][name]["vertices"][1]
            if count == 1:
                m = re.search(r"(\d+) of (\d+) guest vertices moved, by up to (\S+) ", line)
                assert (int(m.group(1)), int(m.group(2))) == (found[0][0], vertices), line
                assert float(m.group(3)) == pytest.approx(found[0][1], rel=1e-5, abs=1e-12)
            else:
                m = re.search(r"(\d+) shape keys transferred, (\d+) to (\d+) of (\d+) guest vertices moved, "
                              r"by up to (\S+)", line)
                counts = [c for c, _d in found]
                assert [int(m.group(i)) for i in range(1, 5)] == [count, min(counts), max(counts), vertices]
                assert float(m.group(5).rstrip(";")) == pytest.approx(max(d for _c, d in found), rel=1e-5)
    far = facts["jobs"]["far"]
    assert all(far[step]["result"] == ["FINISHED"] for step in STEPS)


# ---- the guest's keys and the viewport -------------------------------------------------

def test_the_guest_keys_are_made_or_set_with_the_main_keys_value_range_and_relative_key(run):
    _out, _folder, _stdout, facts = run
    shirt = facts["jobs"]["shirt"]
    main_keys = {key[0]: key for key in shirt["main_keys"]}
    # "Transfer shape key" made the basis (named as the main's) and the active key only
    assert [key[0] for key in shirt["key"]["keys"]] == ["Basis", "Frown"]
    assert [key[0] for key in shirt["all"]["keys"]] == ["Basis", "Frown", "Smile", "Wide"]
    for key in shirt["all"]["keys"][1:]:
        assert key == main_keys[key[0]]
    # a key the guest had (its value 0.5) takes the main key's settings
    few = facts["jobs"]["few"]
    assert few["all"]["keys"][1] == dict((key[0], key) for key in few["main_keys"])["Lift"]


def test_the_viewport_shows_the_new_shapes_at_once(run):
    _out, _folder, _stdout, facts = run
    for name in ("shirt", "few"):
        for step in ("key", "all", "again"):
            assert facts["jobs"][name][step]["shown_off_by"] < 1e-5, (name, step)
        # "again": the main key moved and the guest's key existed, so only the
        # library wrote into it; the host shows it all the same
        for step in ("key", "again"):
            assert facts["jobs"][name][step]["shown_changed"], (name, step)


def test_each_button_is_one_step_of_the_hosts_undo(run):
    got = run[3]["undo"]
    assert got["each_changed"] == [True, True]
    # the record's lists kept aside after each press, out of the undo steps
    assert got["kept"] == [["body", "shirt"], ["body", "shirt"]]
    # undo after Transfer all: the state after Bind; again: the scene before either
    assert got["undone"] == [True, True]


# ---- refusals -------------------------------------------------------------------------

@pytest.mark.parametrize("case, says", [
    ("not_mesh", ["'empty'", "no mesh object"]),
    ("main_not_mesh", ["'empty'", "main", "no mesh object"]),
    ("no_main", ["'shirt'", "no main object"]),
    ("same", ["'shirt'", "both the main and the guest"]),
    ("k_0", ["'shirt'", "K = 0", "1 to 64"]),
    ("k_65", ["'shirt'", "K = 65", "1 to 64"]),
    ("main_no_vertices", ["'hollow'", "no vertices"]),
    ("guest_no_vertices", ["'hollow'", "no vertices"]),
    ("main_no_keys_key", ["'body'", "no shape keys"]),
    ("main_no_keys_all", ["'body'", "no shape keys"]),
    ("main_active_basis", ["'body'", "basis"]),
    ("main_only_basis", ["'body'", "no shape key but its basis"]),
    ("guest_edit_mode", ["'shirt'", "edit mode"]),
    ("main_edit_mode", ["'body'", "edit mode"]),
    ("guest_basis_named_like_the_key", ["'shirt'", "'Smile'", "basis"]),
])
def test_bad_input_is_refused_in_one_line_and_changes_nothing(run, case, says):
    got = run[3]["refusals"][case]
    assert got["result"] is None
    error = got["error"]
    assert error.startswith("Error: ") and "\n" not in error.rstrip("\n")
    for text in says:
        assert text in error, error
    assert got["unchanged"], case


def test_refusals_come_before_the_library_is_loaded(run):
    refusals = run[3]["refusals"]
    assert refusals["library_mapped"] == []
    assert refusals["log_written"] is False
