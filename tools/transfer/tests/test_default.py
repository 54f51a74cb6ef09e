"""The built-in example, run the way the README's first command runs it: the
guest must follow the main mesh where the main mesh moved and stay exactly
where it did not, against an inverse-distance reference computed here from
the same input files."""

import math

import pytest

from objtools import Obj, listing, run

K = 4
# Relative gap between the K-th and the next nearest main vertex below which
# the library's float distances may rank them the other way round.
TIE = 1e-6
EPS = 2.0 ** -24


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("default")
    result = run([], cwd)
    assert result.returncode == 0, result.stderr.decode()
    return cwd, result


def nearest(point, mains):
    px, py, pz = point
    return sorted(
        (math.sqrt((px - x) ** 2 + (py - y) ** 2 + (pz - z) ** 2), v) for v, (x, y, z) in enumerate(mains)
    )[: K + 1]


def test_default_writes_inputs_outputs_log_and_preview(example):
    cwd, result = example
    out = cwd / "quorvel-default"
    assert listing(out) == sorted(
        ["body.obj", "body.bulge.obj", "shirt.obj", "shirt.bulge.obj", "shirt.svg"]
    )
    text = result.stdout.decode()
    for name in ("shirt.bulge.obj", "shirt.svg"):
        assert "quorvel-default/" + name in text
    assert (out / "shirt.svg").read_bytes().lstrip().startswith(b"<svg")


def test_default_report_goes_to_the_log_not_the_terminal(example, tmp_path):
    cwd, _ = example
    result = run(["--log", str(tmp_path / "shirt.log"), "--out", str(tmp_path) + "/"], tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    bind_line = "in客索in主索=".encode("gbk")
    log = (tmp_path / "shirt.log").read_bytes()
    guest = Obj(cwd / "quorvel-default" / "shirt.obj")
    assert log.count(bind_line) == len(guest.vertices) * K
    assert bind_line not in result.stdout and bind_line not in result.stderr


def test_default_guest_keeps_every_line_but_the_positions(example):
    cwd, _ = example
    rest = Obj(cwd / "quorvel-default" / "shirt.obj")
    moved = Obj(cwd / "quorvel-default" / "shirt.bulge.obj")
    assert len(moved.lines) == len(rest.lines)
    assert moved.vertex_lines == rest.vertex_lines
    for i, (a, b) in enumerate(zip(rest.lines, moved.lines)):
        if i not in rest.vertex_lines:
            assert a == b


def test_default_guest_follows_the_main_mesh(example):
    cwd, _ = example
    d = cwd / "quorvel-default"
    main, shape, guest, out = (Obj(d / n).vertices for n in ("body.obj", "body.bulge.obj", "shirt.obj", "shirt.bulge.obj"))
    assert len(main) == len(shape) and len(guest) == len(out)
    push = [tuple(s[a] - m[a] for a in range(3)) for m, s in zip(main, shape)]
    push_max = max(math.sqrt(sum(c * c for c in p)) for p in push)
    scale = max(abs(c) for v in main + guest for c in v) + push_max
    tol = 16 * K * EPS * scale

    still = followed = 0
    for g, (rest, now) in enumerate(zip(guest, out)):
        ranked = nearest(rest, main)
        moved = tuple(now[a] - rest[a] for a in range(3))
        candidates = ranked[:K]
        ambiguous = ranked[K][0] - ranked[K - 1][0] <= TIE * ranked[K - 1][0]
        if ambiguous:
            candidates = ranked
        if all(push[v] == (0.0, 0.0, 0.0) for _, v in candidates):
            assert now == rest, "guest vertex %d moved though its main vertices did not" % g
            still += 1
            continue
        if ambiguous:
            bound = max(math.sqrt(sum(c * c for c in push[v])) for _, v in candidates)
            assert math.sqrt(sum(c * c for c in moved)) <= bound + tol, g
            continue
        inverse = [1.0 / max(dist, 1e-5) for dist, _ in candidates]
        total = sum(inverse)
        expect = [sum(w / total * push[v][a] for w, (_, v) in zip(inverse, candidates)) for a in range(3)]
        for a in range(3):
            assert abs(moved[a] - expect[a]) <= tol, (g, a, moved, expect)
        if math.sqrt(sum(c * c for c in moved)) > 0.5 * push_max:
            followed += 1
    # The example shows both halves of the job: a region that follows the
    # bulge nearly all the way, and a larger one that stays put.
    assert followed >= 10
    assert still >= len(guest) // 2
