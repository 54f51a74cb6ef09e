"""The kit in the host: the record builder makes the same record with numpy and
without, of the meshes' own floats, in the shapes the library reads; the
report's block sends the library's report (and the process's other C-level
output) to its file and keeps Python's on the console; the summary gives the
same figures with numpy and without."""

import json

import pytest

from helpers import gbk


@pytest.fixture(scope="module")
def kit(host, library, tmp_path_factory):
    out = tmp_path_factory.mktemp("kit")
    stdout, _err, _rc = host("kit.py", out, env={"QUORVEL_LIBRARY": str(library)})
    return out, stdout, json.loads((out / "facts.json").read_text())


def test_the_builder_makes_one_record_with_numpy_and_without(kit):
    _out, _stdout, facts = kit
    got = facts["builder"]
    n, m = facts["vertices"]
    assert got["same_both_ways"]
    assert got["main_rest_is_the_mesh"] and got["guest_rest_is_the_mesh"]
    assert got["main_rest_kinds"] == got["guest_rest_kinds"] == ["d3"]
    assert got["table"] == [m, [5], [["d", [0.0, 0.0]]]]
    assert got["mesh_sets"] == ["rest", "sActive"]
    assert got["small"] == [n, m, " " * 11]


def test_the_report_goes_to_its_file_and_python_stays_on_the_console(kit):
    out, stdout, facts = kit
    key = b"".join(gbk("kKeyFloat", c) for c in facts["smile"])
    reset = gbk("kResetTitle") + gbk("kNoRecordedCount")
    # the library's report and the process's own C-level line, in the order written
    assert (out / "report.log").read_bytes() == key + b"kit: C inside\n" + reset
    before, inside, after = (stdout.index(b"kit: %s\n" % s) for s in (b"before", b"python inside", b"after"))
    assert before < inside < after
    assert key not in stdout and b"kit: C inside" not in stdout
    # after the block the library's output is on the console again
    assert stdout.index(reset, after) > after


def test_the_summary_gives_the_same_figures_with_numpy_and_without(kit):
    _out, _stdout, facts = kit
    with_numpy, without = facts["summaries"]["true"], facts["summaries"]["false"]
    n, m = facts["vertices"]
    counts, farthest, at, transfer, largest, mean = with_numpy
    assert counts[3:6] == [m, 5 * m, 0] and counts == without[0] and at == without[2]
    assert farthest == pytest.approx(without[1], rel=1e-12)
    assert transfer == without[3] and transfer[2] == m
    assert (largest, mean) == pytest.approx((without[4], without[5]), rel=1e-12)
