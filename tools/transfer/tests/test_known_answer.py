"""Small hand-made meshes whose answer is known.  With K = 1 every guest
vertex follows its nearest main vertex with weight 1, so it moves by exactly
the float difference of that vertex's shape and rest positions; a guest
vertex whose main vertex stays put does not move at all."""

import pytest

from objtools import Obj, f32, listing, obj_text, run, write

MAIN = [(0.0, 0.0, 0.0), (10.0, 0.0, 0.0), (0.0, 10.0, 0.0), (0.0, 0.0, 10.0)]
FACES = [(0, 1, 2), (0, 2, 3), (0, 3, 1), (1, 3, 2)]
# Each guest vertex lies nearest to the main vertex of the same number.
GUEST = [(0.25, 0.25, 0.25), (9.75, 0.5, 0.125), (0.5, 9.5, -0.5), (-0.25, 0.0, 10.5)]

CASES = [
    # name, main vertex, shape position as written in the shape file
    ("binary-fractions", 1, ("10.5", "-0.25", "2")),
    ("decimal-fractions", 2, ("0.1", "10.2", "0.3")),
    ("far-from-origin", 3, ("1e-3", "-7.25e-4", "10.0001")),
]


def shape_text(vertex, position):
    lines = ["v %r %r %r\n" % v for v in MAIN]
    lines[vertex] = "v %s %s %s\n" % position
    return "".join(lines)


def expected(vertex, position):
    """Float arithmetic as the host's data holds it: rest + (shape - rest)."""
    out = []
    for g, rest in enumerate(GUEST):
        if g != vertex:
            out.append(tuple(f32(c) for c in rest))
            continue
        shifted = []
        for a in range(3):
            step = f32(f32(float(position[a])) - f32(MAIN[vertex][a]))
            shifted.append(f32(f32(rest[a]) + step))
        out.append(tuple(shifted))
    return out


def transfer(tmp_path, out, k="1", vertex=1, position=("10.5", "-0.25", "2"), guest_text=None):
    """The tool on MAIN, its shape with `vertex` moved to `position` (by
    default by binary fractions alone), and the guest: GUEST unless its text
    is given.  k None leaves -k out."""
    main = write(tmp_path / "main.obj", obj_text(MAIN, FACES))
    shape = write(tmp_path / "main.moved.obj", shape_text(vertex, position))
    guest = write(tmp_path / "guest.obj", obj_text(GUEST) if guest_text is None else guest_text)
    args = ["--main", main, "--main-shape", shape, "--guest", guest, "--out", out]
    if k is not None:
        args += ["-k", k]
    return run(args, tmp_path)


@pytest.mark.parametrize("name,vertex,position", CASES, ids=[c[0] for c in CASES])
def test_known_answer_k1_moves_the_bound_vertex_by_the_vector(tmp_path, name, vertex, position):
    out = tmp_path / "out.obj"
    result = transfer(tmp_path, str(out), vertex=vertex, position=position)
    assert result.returncode == 0, result.stderr.decode()
    assert Obj(out).vertices == expected(vertex, position)
    assert "0 empty" in result.stdout.decode()


def test_known_answer_binary_vector_is_exact_in_decimal_too(tmp_path):
    # 9.75 + 0.5, 0.5 - 0.25, 0.125 + 2: every number is a binary fraction,
    # so the guest's new position is the plain decimal sum.
    result = transfer(tmp_path, "out.obj")
    assert result.returncode == 0, result.stderr.decode()
    assert Obj(tmp_path / "out.obj").vertices[1] == (10.25, 0.25, 2.125)


def test_known_answer_guest_text_is_carried_over(tmp_path):
    # Comments, groups, texture coordinates, normals, faces with every index
    # form, vertex colours and CRLF line ends all survive; only the numbers of
    # the moved vertex change, and its colour stays on its line.
    guest_text = (
        "# a guest with everything an OBJ may carry\r\n"
        "mtllib guest.mtl\r\n"
        "o guest\r\n"
        "v 0.25 0.25 0.25 0.1 0.2 0.3\r\n"
        "v\t9.75  0.5 0.125 0.9 0.8 0.7\r\n"
        "v 0.5 9.5 -0.5 0.5 0.5 0.5\r\n"
        "v -0.25 0.0 10.5 1 1 1\r\n"
        "vt 0 0\r\nvt 1 0\r\nvt 0 1\r\n"
        "vn 0 0 1\r\n"
        "g front\r\nusemtl cloth\r\ns 1\r\n"
        "f 1/1/1 2/2/1 3/3/1\r\n"
        "f 1//1 3//1 4//1\r\n"
        "f 2 3 4\r\n"
    )
    result = transfer(tmp_path, "out.obj", guest_text=guest_text)
    assert result.returncode == 0, result.stderr.decode()
    got = (tmp_path / "out.obj").read_bytes()
    assert got == guest_text.replace("v\t9.75  0.5 0.125", "v\t10.25  0.25 2.125").encode()


def test_known_answer_several_shapes_bind_once(tmp_path):
    main = write(tmp_path / "main.obj", obj_text(MAIN, FACES))
    guest = write(tmp_path / "guest.obj", obj_text(GUEST))
    args = ["--main", main, "--guest", guest, "--out", "out.obj", "-k", "1", "--log", "out.log"]
    for name, vertex, position in CASES:
        args += ["--main-shape", write(tmp_path / ("main.%s.obj" % name), shape_text(vertex, position))]
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    for name, vertex, position in CASES:
        assert Obj(tmp_path / ("out.%s.obj" % name)).vertices == expected(vertex, position), name
    log = (tmp_path / "out.log").read_bytes()
    assert log.count("in客索in主索=".encode("gbk")) == len(GUEST)
    assert log.count(b"# apply: shape ") == len(CASES)
    assert (tmp_path / "out.svg").exists()


def test_known_answer_clashing_shape_names_are_numbered(tmp_path):
    # Both shapes are called "moved" (main.moved.obj, in two folders): the
    # outputs are numbered in the order of the options instead.
    main = write(tmp_path / "main.obj", obj_text(MAIN, FACES))
    guest = write(tmp_path / "guest.obj", obj_text(GUEST))
    args = ["--main", main, "--guest", guest, "--out", "out.obj", "-k", "1", "--no-svg"]
    for folder, (name, vertex, position) in zip(["a", "b"], CASES):
        (tmp_path / folder).mkdir()
        args += ["--main-shape", write(tmp_path / folder / "main.moved.obj", shape_text(vertex, position))]
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert listing(tmp_path) == ["a", "b", "guest.obj", "main.obj", "out.shape1.obj", "out.shape2.obj"]
    for n, (name, vertex, position) in enumerate(CASES[:2], 1):
        assert Obj(tmp_path / ("out.shape%d.obj" % n)).vertices == expected(vertex, position), name


def test_known_answer_directory_output_names(tmp_path):
    (tmp_path / "results").mkdir()
    result = transfer(tmp_path, "results/", k=None)
    assert result.returncode == 0, result.stderr.decode()
    # the library's report only when asked for
    assert listing(tmp_path / "results") == ["guest.moved.obj", "guest.svg"]


def test_known_answer_empty_slots_are_counted(tmp_path):
    # Four main vertices cannot fill eight slots: four of each guest
    # vertex's slots stay empty (index -1) and the others still apply.
    result = transfer(tmp_path, "out.obj", k="8")
    assert result.returncode == 0, result.stderr.decode()
    assert "%d empty" % (4 * len(GUEST)) in result.stdout.decode()
