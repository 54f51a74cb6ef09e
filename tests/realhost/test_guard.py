"""Inside the host, a file is used only when its layout is the host's: the
file of this release loads; the files of every other profile of this width,
and copies of this release's file whose record was altered, are refused with
one line that names the running release, the file's profile and each field
that differs, before anything of them is loaded or called, also where the
check has to wait for the first call; the check leaves no data behind; and
of several profiles' files side by side, load() takes this release's.

CTest sets QUORVEL_OTHER_FILES: the other profiles' files of this width,
colon-separated."""

import json
import os
import shutil
import struct
from pathlib import Path

import pytest

from quorvel import profile

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def others(library):
    named = os.environ.get("QUORVEL_OTHER_FILES", "")
    paths = [Path(p) for p in named.split(":") if p]
    if not paths:
        pytest.fail("QUORVEL_OTHER_FILES names no files: run these tests through CTest")
    missing = [str(p) for p in paths if not p.is_file()]
    if missing:
        pytest.fail("QUORVEL_OTHER_FILES names files that are not there: %s" % ", ".join(missing))
    return paths


def altered(library, tmp, field, value):
    """A copy of library whose profile record gives field the value."""
    data = bytearray(library.read_bytes())
    at = data.index(profile.MAGIC)
    version = struct.unpack_from("<I", data, at + 16)[0]
    if version == 1:
        struct.pack_into("<I", data, at + 44 + 4 * profile.FORMAT1_FIELDS.index(field), value)
    else:
        count = struct.unpack_from("<I", data, at + 88)[0]
        entries = [at + 92 + 36 * i for i in range(count)]
        entry = next(e for e in entries if data[e:e + 32].rstrip(b"\0") == field.encode())
        struct.pack_into("<i", data, entry + 32, value)
    path = tmp / ("altered-" + field.replace(" ", "_")) / library.name
    path.parent.mkdir()
    path.write_bytes(bytes(data))
    return path


def alterations(own):
    """(field, value): Key.block at Blender 2.83's offset (where 4.3 keeps Key.refkey, which also
    leads to the first key block), or at the default's where 2.83's is this release's; the int
    property's value one word on; the positions' address one word on, on the profile's path."""
    key_block = 216 if own.offsets["Key.block"] != 216 else 176
    positions = {"mvert": "Mesh.mvert", "customdata": "CustomDataLayer.data", "attributes": "Attribute.data"}
    return [("Key.block", key_block), ("IDProperty.data.val", own.offsets["IDProperty.data.val"] + 8),
            (positions[own.positions], own.offsets[positions[own.positions]] + 8)]


def folder_per_profile(tmp, name, files):
    top = tmp / name
    for path in files:
        folder = top / profile.read_profile(path).name
        folder.mkdir(parents=True)
        shutil.copy(path, folder / path.name)
    return top


@pytest.fixture(scope="module")
def facts(host, library, others, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("guard")
    own = profile.read_profile(library)
    changed = {field: altered(library, tmp, field, value) for field, value in alterations(own)}
    every = folder_per_profile(tmp, "every", [library] + others)
    rest = folder_per_profile(tmp, "others", others)
    out = tmp / "guard.json"
    # The host sees the checkout; a temporary folder elsewhere is bound in as well.
    outside = ROOT not in tmp.resolve().parents
    binds = ":".join(p for p in (os.environ.get("QUORVEL_HOST_BIND"), str(tmp) if outside else None) if p)
    host("guard.py", out, library, every, rest, *others, *changed.values(),
         env={"QUORVEL_LIBRARY": "", "QUORVEL_HOST_BIND": binds})
    got = json.loads(out.read_text())
    got["changed"] = {field: str(path) for field, path in changed.items()}
    got["every"], got["rest"] = str(every), str(rest)
    return got


def named_fields(message):
    """The fields a refusal names as differing, and those it names as not checked."""
    faults, unchecked = set(), set()
    for item in message.split(": ", 1)[1].split("; "):
        if item.startswith("not checked, as the fields above lead to them: "):
            unchecked.update(item.split(": ", 1)[1].split(". Nothing")[0].split(", "))
        elif " (offset " in item or " (value " in item:
            faults.add(item.split(" (", 1)[0])
    return faults, unchecked


def test_the_file_of_this_release_loads_and_runs(facts, library, release):
    good = facts["files"][str(library)]
    assert facts["host"].startswith("Blender %s." % release)
    assert (good.get("refused"), good["count"], good["mapped"]) == (None, 8, True)
    assert good["profile"] == profile.read_profile(library).name
    assert good["deferred_load"] == "waiting"
    assert good["deferred_count"] == 8


def refused_in_one_line(got, host, name):
    assert "count" not in got and "deferred_count" not in got
    assert not got["mapped"], "the refused file was loaded into the host"
    assert got["deferred_load"] == "waiting"
    for text in (got["refused"], got["deferred_refused"]):
        assert "\n" not in text
        assert host in text and "%r" % name in text


def test_every_other_profiles_file_is_refused_naming_each_field_that_differs(facts, library, others):
    own = profile.read_profile(library)
    for path in others:
        theirs = profile.read_profile(path)
        got = facts["files"][str(path)]
        refused_in_one_line(got, facts["host"], theirs.name)
        faults, unchecked = named_fields(got["refused"])
        shared = set(own.offsets) & set(theirs.offsets)
        differing = {f for f in shared if own.offsets[f] != theirs.offsets[f]}
        assert differing <= faults | unchecked, (path, differing - faults - unchecked, got["refused"])
        # A field the host still keeps where the file says is not blamed, unless reached through
        # another path to the positions.
        theirs_only = set(profile.PATH_FIELDS[theirs.positions]) - set(profile.PATH_FIELDS[own.positions])
        assert not (faults - differing - theirs_only), (path, faults - differing - theirs_only)
        if theirs.positions != own.positions:
            assert faults & theirs_only, (path, got["refused"])


def test_a_copy_with_one_offset_altered_is_refused_naming_that_field_alone(facts, library):
    name = profile.read_profile(library).name
    for field, path in facts["changed"].items():
        got = facts["files"][path]
        refused_in_one_line(got, facts["host"], name)
        assert named_fields(got["refused"]) == ({field}, set()), got["refused"]


def test_the_check_leaves_no_data_behind(facts):
    before, after = facts["datablocks"]
    assert before == after
    assert facts["probe_left"] == []


def test_load_takes_the_file_of_this_release_among_every_profiles(facts, library):
    got = facts["chosen"]["every"]
    name = profile.read_profile(library).name
    assert (got.get("refused"), got["path"], got["count"]) == (None, str(Path(facts["every"]) / name / library.name), 8)


def test_without_this_releases_file_load_names_the_release_and_the_profiles_found(facts, others):
    got = facts["chosen"]["others"]["refused"]
    assert "\n" not in got and facts["host"] in got
    for path in others:
        found = got.split("profiles found: ", 1)[1].split("): [1] ", 1)[0]
        assert "%s (%d-bit" % (profile.read_profile(path).name, profile.read_profile(path).bits) in found
