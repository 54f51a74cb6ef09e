"""What a run says about itself.  Guest vertices with no influence at all
and a shape that moves no guest vertex get a warning, and --strict makes
them errors that leave nothing behind; the "moved" count is the number of
`v` lines rewritten, a vertex counting as moved when any bit of its position
changed; a summary that cannot be written fails the run."""

import struct
import subprocess

import pytest

from objtools import Obj, f32, listing, obj_text, run, write

MAIN = [(0.0, 0.0, 0.0), (10.0, 0.0, 0.0), (0.0, 10.0, 0.0), (0.0, 0.0, 10.0)]
FACES = [(0, 1, 2), (0, 2, 3), (0, 3, 1), (1, 3, 2)]
MOVED = [(0.0, 0.0, 0.0), (10.5, -0.25, 2.0), (0.0, 10.0, 0.0), (0.0, 0.0, 10.0)]  # vertex 1 moves
GUEST = [(0.25, 0.25, 0.25), (9.75, 0.5, 0.125), (0.5, 9.5, -0.5)]
FAR = (200000.0, 0.0, 0.0)  # beyond the library's reach of 100 000


def scene(d, guest, shape):
    write(d / "main.obj", obj_text(MAIN, FACES))
    write(d / "main.moved.obj", obj_text(shape))
    write(d / "guest.obj", obj_text(guest))
    return ["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", "guest.obj", "-k", "1", "--out", "out.obj"]


# name, guest, shape, what the warning must say
WARNING_CASES = [
    ("no-influence", [GUEST[0], FAR, GUEST[1], FAR], MOVED,
     ["guest.obj", "2 of 4 guest vertices have no influence", "vertex 2", "line 2"]),
    ("shape-at-rest", GUEST, MAIN, ["main.moved.obj", "no guest vertex moved", "at rest"]),
    ("moved-main-vertex-out-of-the-guest-s-way", [GUEST[0], GUEST[2]], MOVED,
     ["main.moved.obj", "no guest vertex moved", "none of the 1 main vertices"]),
]


@pytest.mark.parametrize("name,guest,shape,says", WARNING_CASES, ids=[c[0] for c in WARNING_CASES])
def test_findings_warnings_and_strict(tmp_path, name, guest, shape, says):
    args = scene(tmp_path, guest, shape)
    before = listing(tmp_path)
    result = run(args, tmp_path)
    message = result.stderr.decode()
    assert result.returncode == 0, message
    assert message.startswith("quorvel-transfer: warning: ") and message.count("\n") == 1, message
    for text in says:
        assert text in message, (text, message)
    assert listing(tmp_path) == sorted(before + ["out.obj", "out.svg"])

    for out in ("out.obj", "out.svg"):
        (tmp_path / out).unlink()
    result = run(args + ["--strict"], tmp_path)
    message = result.stderr.decode()
    assert result.returncode == 1, message
    assert message.count("\n") == 1 and "warning" not in message and "--strict" in message, message
    for text in says:
        assert text in message, (text, message)
    assert listing(tmp_path) == before


def test_findings_moved_is_every_changed_bit_and_every_rewritten_line(tmp_path):
    # A guest vertex at x = -0 beside a main vertex that stays put comes out
    # at +0 (-0 + 0 is +0): it moved by no distance, but its bits changed, so
    # it is counted and its line rewritten.
    guest = [(0.25, 0.25, 0.25), (9.75, 0.5, 0.125), (-0.0, 9.5, -0.5)]
    args = scene(tmp_path, guest, MOVED)
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    # K = 1, weight 1: each guest vertex is rest + (shape - rest) of its main
    # vertex, in float arithmetic.
    expect = []
    for g, m, s in zip(guest, MAIN[:3], MOVED[:3]):
        expect.append(tuple(f32(f32(g[a]) + f32(f32(s[a]) - f32(m[a]))) for a in range(3)))
    changed = sum(struct.pack("<3f", *e) != struct.pack("<3f", *g) for e, g in zip(expect, guest))
    assert changed == 2
    rest, out = Obj(tmp_path / "guest.obj"), Obj(tmp_path / "out.obj")
    rewritten = sum(rest.lines[i] != out.lines[i] for i in rest.vertex_lines)
    assert rewritten == changed
    assert ("guest moved %d of 3 vertices" % changed) in result.stdout.decode()
    assert [struct.pack("<3f", *v) for v in out.vertices] == [struct.pack("<3f", *e) for e in expect]


def test_findings_summary_that_cannot_be_written_fails_the_run(tmp_path):
    args = scene(tmp_path, GUEST, MOVED)
    before = listing(tmp_path)
    with open("/dev/full", "wb") as full:
        result = run(args, tmp_path, stdout=full, stderr=subprocess.PIPE)
    message = result.stderr.decode()
    assert result.returncode == 1, message
    assert message.count("\n") == 1 and "standard output" in message, message
    assert listing(tmp_path) == before
