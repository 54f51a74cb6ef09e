"""Inside the host, a file is used only when its layout is the host's: a file
of this release loads; one of the default profile, and one whose record was
altered to wrong offsets, are refused with one clear error before anything of
them is loaded or called, also where the check has to wait for the first
call; the check leaves no data behind; and of several profiles' files side
by side, load() takes the one that fits."""

import json
import os
import shutil
import struct
from pathlib import Path

import pytest

from quorvel import profile

ROOT = Path(__file__).resolve().parents[2]


def default_file(library, tmp_path):
    """The default profile's file of this width: the plain preset's when
    built, else a copy of this one without its profile record (which is
    what a file of the default profile without a record is)."""
    built = Path(os.environ.get("QUORVEL_DEFAULT_FILE", ""))
    if built.is_file():
        return built
    data = library.read_bytes()
    path = tmp_path / "default" / library.name
    path.parent.mkdir()
    path.write_bytes(data.replace(profile.MAGIC, b"\0" * len(profile.MAGIC)))
    return path


def altered_file(library, tmp_path):
    data = bytearray(library.read_bytes())
    at = data.index(profile.MAGIC) + 44 + 4 * profile.FIELDS.index("Mesh.totvert")
    struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] + 8)
    path = tmp_path / "altered" / library.name
    path.parent.mkdir()
    path.write_bytes(bytes(data))
    return path


@pytest.fixture(scope="module")
def facts(host, library, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("guard")
    out = tmp / "guard.json"
    host("guard.py", out, library, default_file(library, tmp), altered_file(library, tmp),
         env={"QUORVEL_LIBRARY": ""})
    return json.loads(out.read_text())


def test_a_file_of_this_release_loads_and_runs(facts):
    good = facts["good"]
    assert (good.get("refused"), good["count"], good["profile"], good["mapped"]) == (None, 8, "2.83", True)
    assert good["deferred_load"] == "waiting"
    assert good["deferred_count"] == 8


@pytest.mark.parametrize("name, says", [
    ("default", ["'default'", "Blender 2.83.5", "ID.properties"]),
    ("altered", ["'2.83'", "Blender 2.83.5", "Mesh.totvert (offset"]),
])
def test_a_file_of_another_layout_is_refused_before_it_is_loaded(facts, name, says):
    got = facts[name]
    assert "count" not in got
    for text in says:
        assert text in got["refused"]
    assert "\n" not in got["refused"]
    assert not got["mapped"], "the refused file was loaded into the host"
    assert got["deferred_load"] == "waiting"
    assert "deferred_count" not in got
    for text in says:
        assert text in got["deferred_refused"]


def test_the_check_leaves_no_data_behind(facts):
    before, after = facts["datablocks"]
    assert before == after
    assert facts["probe_left"] == []


def test_load_takes_the_file_of_this_release_among_several(host, library, tmp_path):
    parent = tmp_path / "addon"
    package = parent / "quorvel"
    shutil.copytree(ROOT / "python" / "quorvel", package)
    for folder, source in (("default", default_file(library, tmp_path)), ("2.83", library)):
        (package / folder).mkdir()
        shutil.copy(source, package / folder / library.name)
    out = tmp_path / "picked.json"
    host("sidebyside.py", out, parent, env={"QUORVEL_LIBRARY": ""})
    picked = json.loads(out.read_text())
    assert picked["package"].startswith(str(package))
    assert (picked["path"], picked["profile"], picked["count"]) == (str(package / "2.83" / library.name), "2.83", 0)
