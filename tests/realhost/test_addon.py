"""The add-on in the host, as a user installs it: the zip that
tools/package-addon.py makes, installed and enabled through the host's own
preferences operators; its three buttons run headless on scenes the host's
operators make.  Every influence and every guest shape key equals, bit for
bit, the same scene replayed on the stand-in records (one binding, then each
transfer, as the add-on does it); the library's report is all in the log and
none of it on the console; the line each button shows in the status line
says what the record and the keys hold (counted here from them); every
refusal names the object and what is wrong, and leaves the scene as it was,
before the library is even loaded."""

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

ROOT = Path(__file__).resolve().parents[2]
SCENES = ["shirt", "few", "far"]
STEPS = ["bind", "key", "all", "again"]


@pytest.fixture(scope="module")
def addon_zip(library, tmp_path_factory):
    out = tmp_path_factory.mktemp("zip") / "quorvel_addon.zip"
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "package-addon.py"), "--build",
                           str(library.parent.parent), "--out", str(out), "--allow-missing"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    return out


@pytest.fixture(scope="module")
def run(host, addon_zip, tmp_path_factory):
    out = tmp_path_factory.mktemp("addon")
    scripts = tmp_path_factory.mktemp("scripts")
    # the package's own files, as a user's add-on has them: no QUORVEL_LIBRARY
    stdout, _err, _rc = host("addon.py", out, addon_zip, scripts, env={"QUORVEL_LIBRARY": ""})
    return out, scripts, stdout, json.loads((out / "facts.json").read_text())


def test_the_zip_holds_the_addon_the_package_and_this_hosts_file(addon_zip, library):
    with zipfile.ZipFile(str(addon_zip)) as z:
        names = z.namelist()
        assert {n.split("/")[0] for n in names} == {"quorvel_addon"}
        for name in ("__init__.py", "jobs.py", "ui.py", "quorvel/__init__.py", "quorvel/record.py",
                     "quorvel/report.py", "quorvel/summary.py", "quorvel/hostcheck.py"):
            assert "quorvel_addon/" + name in names
        assert z.read("quorvel_addon/quorvel/2.83/" + library.name) == library.read_bytes()
        # every plain preset this checkout has built, in the folder of its profile
        build = library.parent.parent
        built = {}
        for system, pattern in (("linux", "libquorvel%d.so"), ("windows", "quorvel%d.dll")):
            for width, bits in (("x64", 64), ("x86", 32)):
                for suffix, profile in (("", "default"), ("-host283", "2.83")):
                    path = build / ("%s-%s%s" % (system, width, suffix)) / (pattern % bits)
                    if path.is_file():
                        built["quorvel_addon/quorvel/%s/%s" % (profile, path.name)] = path.read_bytes()
        assert {n: z.read(n) for n in names if n.endswith((".so", ".dll"))} == built


def test_installed_and_enabled_through_the_hosts_preferences(run, library):
    _out, scripts, _stdout, facts = run
    assert facts["install"] == ["FINISHED"] and facts["enable"] == ["FINISHED"]
    assert facts["enabled"] == [True, True]
    assert facts["module_file"] == str(scripts / "addons" / "quorvel_addon" / "__init__.py")
    # the package's guard took the file of this host's profile out of the add-on's own folder
    assert facts["library"] == {"path": str(scripts / "addons" / "quorvel_addon" / "quorvel" / "2.83" / library.name),
                                "profile": "2.83"}
    assert facts["disable"] == ["FINISHED"] and facts["panel_gone"]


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
    out, _scripts, _stdout, facts = run
    assert facts["jobs"][name][step]["result"] == ["FINISHED"]
    result, report = replayed(out / ("%s.%s.scene" % (name, step)), tmp_path)
    assert (out / ("%s.%s.host" % (name, step))).read_bytes() == result
    # the first job makes the record; later ones check it through mesh_changed() first
    expected = report if step == "bind" else mesh_changed_lines(facts, name) + report
    assert (out / ("%s.%s.log" % (name, step))).read_bytes() == expected


def test_the_report_is_in_the_log_and_none_of_it_on_the_console(run):
    out, _scripts, stdout, _facts = run
    for log in sorted(out.glob("*.log")):
        lines = {line for line in log.read_bytes().splitlines(keepends=True) if line.strip()}
        assert lines
        leaked = [line for line in lines if line in stdout]
        assert not leaked, (log.name, leaked[:3])


# ---- the status line against the record ------------------------------------------

def scene_data(path):
    """K, main and guest rest positions of a scene file."""
    return read_scene(path)[:3]


def status_lines(stdout):
    """The buttons' status lines, in order.  Headless, the host prints each
    report of an operator called from Python twice on standard output."""
    lines = [line for line in stdout.decode("utf-8", "replace").splitlines()
             if line.startswith("Info: ") and " bound to " in line]
    assert lines[0::2] == lines[1::2]
    return lines[0::2]


def test_the_status_line_counts_what_the_record_holds(run):
    out, _scripts, stdout, facts = run
    lines = iter(status_lines(stdout))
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


def test_the_status_line_says_how_many_guest_vertices_moved_and_how_far(run):
    out, _scripts, stdout, facts = run
    lines = iter(status_lines(stdout))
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

def test_missing_guest_keys_are_made_with_the_main_keys_value_range_and_relative_key(run):
    _out, _scripts, _stdout, facts = run
    shirt = facts["jobs"]["shirt"]
    main_keys = {key[0]: key for key in shirt["main_keys"]}
    # "Transfer shape key" made the basis (named as the main's) and the active key only
    assert [key[0] for key in shirt["key"]["keys"]] == ["Basis", "Frown"]
    assert [key[0] for key in shirt["all"]["keys"]] == ["Basis", "Frown", "Smile", "Wide"]
    for key in shirt["all"]["keys"][1:]:
        assert key == main_keys[key[0]]
    # a key the guest had keeps its own settings
    few = facts["jobs"]["few"]
    assert few["all"]["keys"][1][:4] == ["Lift", 0.5, 0.0, 1.0]


def test_the_viewport_shows_the_new_shapes_at_once(run):
    _out, _scripts, _stdout, facts = run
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
