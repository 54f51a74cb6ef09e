"""The docs' examples, as written, inside the host on meshes its operators
make; every influence, every guest shape key and every byte of the report
equal, bit for bit, the same scene bound and applied through the stand-in
records of the same profile."""

import os
import struct
import subprocess

import pytest

from conftest import read_scene

SCENES = ["shirt", "few", "far"]


@pytest.fixture(scope="module")
def job(host, library, tmp_path_factory):
    out = tmp_path_factory.mktemp("job")
    host("job.py", out, env={"QUORVEL_LIBRARY": str(library)})
    return out


def replayed(scene, tmp_path):
    result = tmp_path / "replayed"
    done = subprocess.run([os.environ["QUORVEL_REPLAY"], str(scene), str(result)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    return result.read_bytes(), done.stdout


def header(scene):
    """K, guest vertices and transfers of a scene file."""
    k, _main, guest, transfers = read_scene(scene)
    return k, len(guest), len(transfers)


@pytest.mark.parametrize("name", SCENES)
def test_the_host_gives_what_the_stand_in_gives(job, name, tmp_path):
    host_result = (job / (name + ".host")).read_bytes()
    report = (job / (name + ".report")).read_bytes()
    result, replay_report = replayed(job / (name + ".scene"), tmp_path)
    k, m, transfers = header(job / (name + ".scene"))
    assert len(host_result) == transfers * (16 * m * k + 12 * m)
    assert host_result == result
    assert report == replay_report
    assert report, "the library printed nothing in the host"


def slots(job, name):
    k, m, _ = header(job / (name + ".scene"))
    data = (job / (name + ".host")).read_bytes()
    return [struct.unpack_from("<dd", data, 16 * (i * k + j)) for i in range(m) for j in range(k)], k


def test_a_main_mesh_of_fewer_than_k_vertices_leaves_the_other_slots_empty(job):
    found, k = slots(job, "few")
    assert k == 8
    for s in range(0, len(found), k):
        row = found[s:s + k]
        assert sorted(int(i) for i, _w in row[:4]) == [0, 1, 2, 3]
        assert row[4:] == [(-1.0, 0.0)] * 4


def test_a_guest_out_of_reach_is_bound_to_nothing_and_stays_at_rest(job):
    found, _k = slots(job, "far")
    assert set(found) == {(-1.0, 0.0)}
    k, _main, guest, _transfers = read_scene(job / "far.scene")
    key = (job / "far.host").read_bytes()[16 * len(guest) * k:]
    assert key == struct.pack("<%df" % (3 * len(guest)), *(c for p in guest for c in p))
