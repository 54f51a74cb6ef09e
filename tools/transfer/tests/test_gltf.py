"""glTF mains and guests.  What the tool writes as morph targets is checked
bit for bit against the same vertex lists carried through OBJ files (the
tool's other road, whose arithmetic the OBJ tests pin down), and the rest of
the guest's file against the file it read."""

import copy
import json
import os
import shutil
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from gltftools import UBYTE, Builder, Gltf, add, bits, same_but_targets, sub
from objtools import TOOL, Obj, cylinder, f32, interrupt_at, listing, obj_text, run, staged, write

MAIN, MAIN_FACES = cylinder(8, 5, radius=1.0, height=2.0)
BULGE, _ = cylinder(8, 5, radius=1.0, height=2.0, bulge=0.3)
GUEST, GUEST_FACES = cylinder(7, 4, radius=1.1, height=1.6, phase=0.37)
MAIN = [tuple(f32(c) for c in v) for v in MAIN]
GUEST = [tuple(f32(c) for c in v) for v in GUEST]
# Two shapes of the main: the bulge, and a lift of four vertices (sparse in the file).
DELTAS = [[sub(b, m) for b, m in zip(BULGE, MAIN)],
          [(0.0, 0.0, 0.0)] * len(MAIN)]
for v in (3, 4, 11, 20):
    DELTAS[1][v] = (f32(0.125), f32(0.25 + v / 64), f32(-0.0625))
NAMES = ["bulge", "lift"]
K = "3"


def triangles(quads):
    return [i for a, b, c, d in quads for i in (a, b, c, a, c, d)]


def primitive(b, vertices, faces, targets=(), sparse=False, interleaved=False):
    prim = {"attributes": {}, "mode": 4}
    if interleaved:
        pos, nor = b.interleaved(vertices, [(0.0, 0.0, 1.0)] * len(vertices))
        prim["attributes"] = {"POSITION": pos, "NORMAL": nor}
    else:
        prim["attributes"]["POSITION"] = b.positions(vertices)
    if faces:
        prim["indices"] = b.accessor(triangles(faces), type="SCALAR", ctype=5123)
    ts = []
    for d in targets:
        if sparse:
            ts.append({"POSITION": b.sparse(len(vertices), {i: v for i, v in enumerate(d) if v != (0.0, 0.0, 0.0)})})
        else:
            ts.append({"POSITION": b.accessor(d, minmax=True)})
    if ts:
        prim["targets"] = ts
    return prim


def mesh_file(path, vertices, faces, targets=(), names=None, node=None, split=None, buffer="bin", sparse=False,
              interleaved=False, extra=None):
    """One mesh (in two primitives when split says where, the second one of
    them sharing the first's positions when split is "shared"), one node."""
    b = Builder()
    if split == "shared":
        first = primitive(b, vertices, faces[:len(faces) // 2], targets, sparse, interleaved)
        second = copy.deepcopy(first)
        second["indices"] = b.accessor(triangles(faces[len(faces) // 2:]), type="SCALAR", ctype=5123)
        prims = [first, second]
    elif split:
        prims = [primitive(b, vertices[:split], [], [d[:split] for d in targets], sparse, interleaved),
                 primitive(b, vertices[split:], [], [d[split:] for d in targets], sparse, interleaved)]
    else:
        prims = [primitive(b, vertices, faces, targets, sparse, interleaved)]
    mesh = {"name": "Body" if targets else "Shirt", "primitives": prims}
    if names:
        mesh["extras"] = {"targetNames": names}
    b.add("meshes", mesh)
    b.add("nodes", dict(node or {}, mesh=0, name="placed"))
    b.doc["scenes"] = [{"nodes": [0]}]
    b.doc["scene"] = 0
    if extra:
        extra(b)
    return b.save(path, buffer=buffer)


def through_obj(tmp_path, main, shapes, guest, k=K):
    """The guest's positions in every shape, carried by the tool through OBJ files."""
    d = tmp_path / "obj"
    d.mkdir(exist_ok=True)
    args = ["--main", write(d / "main.obj", obj_text(main)), "--guest", write(d / "guest.obj", obj_text(guest)),
            "--out", str(d) + "/", "-k", k, "--no-log", "--no-svg"]
    for i, shape in enumerate(shapes):
        args += ["--main-shape", write(d / ("main.s%d.obj" % i), obj_text(shape))]
    done = run(args, tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    return [Obj(d / ("guest.s%d.obj" % i)).vertices for i in range(len(shapes))]


def expected_deltas(tmp_path, main=MAIN, deltas=DELTAS, guest=GUEST):
    shapes = [[add(v, dv) for v, dv in zip(main, d)] for d in deltas]
    return [[sub(o, g) for o, g in zip(out, guest)] for out in through_obj(tmp_path, main, shapes, guest)]


def transfer(tmp_path, main, guest, out, *more):
    done = run(["--main", str(main), "--guest", str(guest), "--out", str(out), "-k", K, *more], tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    return done


CASES = [
    # name, main file, guest file, output, what the files hold
    ("glb-to-glb", "body.glb", "shirt.glb", "out.glb", {}),
    ("gltf-to-gltf-elsewhere", "body.gltf", "shirt.gltf", "elsewhere/out.gltf", {}),
    ("data-uris-to-glb", "body.gltf", "shirt.gltf", "out.glb", {"buffer": "data"}),
    ("glb-to-gltf", "body.glb", "shirt.glb", "out.gltf", {}),
    ("gltf-to-glb", "body.glb", "shirt.gltf", "out.glb", {}),
    ("primitives-sharing-positions", "body.glb", "shirt.glb", "out.glb", {"split": "shared"}),
    ("primitives-of-their-own", "body.glb", "shirt.glb", "out.glb", {"split": 16}),
    ("interleaved-views", "body.glb", "shirt.glb", "out.glb", {"interleaved": True}),
    ("sparse-targets", "body.gltf", "shirt.glb", "out.glb", {"sparse": True}),
]


@pytest.mark.parametrize("name,main,guest,out,how", CASES, ids=[c[0] for c in CASES])
def test_targets_equal_the_obj_road_bit_for_bit(tmp_path, name, main, guest, out, how):
    buffer = how.get("buffer", "bin")
    split = how.get("split")
    main = mesh_file(tmp_path / main, MAIN, MAIN_FACES, DELTAS, NAMES, buffer=buffer, sparse=how.get("sparse", False),
                     split=split if split != 16 else 24, interleaved=how.get("interleaved", False))
    guest = mesh_file(tmp_path / guest, GUEST, GUEST_FACES, buffer=buffer, split=split,
                      interleaved=how.get("interleaved", False))
    (tmp_path / "elsewhere").mkdir()
    transfer(tmp_path, main, guest, tmp_path / out)
    result, before = Gltf(tmp_path / out), Gltf(guest)
    assert result.names() == NAMES
    for t, want in enumerate(expected_deltas(tmp_path)):
        assert bits(result.target(t)) == bits(want)
    assert result.vertices() == before.vertices()
    same_but_targets(before, result)
    # The format's min and max of each new target accessor: its values', exactly.
    for prim in result.doc["meshes"][0]["primitives"]:
        for target in prim["targets"]:
            acc = result.doc["accessors"][target["POSITION"]]
            values = result.raw(target["POSITION"])
            assert acc["min"] == [min(v[i] for v in values) for i in range(3)]
            assert acc["max"] == [max(v[i] for v in values) for i in range(3)]


def test_a_glb_keeps_its_binary_chunk_and_appends(tmp_path):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES)
    guest = mesh_file(tmp_path / "shirt.glb", GUEST, GUEST_FACES)
    transfer(tmp_path, main, guest, tmp_path / "out.glb", "--no-svg")
    before, after = Gltf(guest), Gltf(tmp_path / "out.glb")
    assert after.chunk.startswith(before.chunk)
    assert after.doc["buffers"][0]["byteLength"] == len(after.chunk)
    assert [v["byteOffset"] % 4 for v in after.doc["bufferViews"]] == [0] * len(after.doc["bufferViews"])


def one_pixel_png():
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0\xff\xff\xff")) + chunk(b"IEND", b""))


def test_a_gltf_gets_a_new_buffer_and_its_old_one_is_left_alone(tmp_path):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES)
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "tex").mkdir()
    (tmp_path / "out").mkdir()

    def image(b):
        b.add("images", {"uri": "tex/skin%20one.png"})

    (tmp_path / "in" / "tex" / "skin one.png").write_bytes(one_pixel_png())

    guest = mesh_file(tmp_path / "in" / "shirt.gltf", GUEST, GUEST_FACES, extra=image)
    old = (tmp_path / "in" / "shirt.bin").read_bytes()
    transfer(tmp_path, main, guest, tmp_path / "out" / "shirt.gltf", "--no-svg", "--no-log")
    assert (tmp_path / "in" / "shirt.bin").read_bytes() == old
    assert sorted(os.listdir(tmp_path / "out")) == ["shirt.bin", "shirt.gltf"]
    after = json.loads((tmp_path / "out" / "shirt.gltf").read_text())
    assert [b.get("uri") for b in after["buffers"]] == ["../in/shirt.bin", "shirt.bin"]
    assert after["images"] == [{"uri": "../in/tex/skin%20one.png"}]


def test_fields_no_reader_knows_are_carried_as_written(tmp_path):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES)
    guest = mesh_file(tmp_path / "shirt.gltf", GUEST, GUEST_FACES)
    text = Path(guest).read_text()
    odd = '"x-unknown" :  {"n": 1.50e0, "s": "\\u00e9", "list": [ 1,2 ,3 ]}'
    Path(guest).write_text(text.replace('"generator":', odd + ', "generator":', 1))
    transfer(tmp_path, main, guest, tmp_path / "out.gltf", "--no-svg", "--no-log")
    out = (tmp_path / "out.gltf").read_text()
    assert odd in out
    # Every member that does not change is the guest's text, byte for byte.
    doc = json.loads(text)
    for key in ("nodes", "scenes", "scene"):
        assert '"%s": %s' % (key, json.dumps(doc[key])) in out
    for key, value in doc["meshes"][0]["primitives"][0].items():
        if key != "targets":
            assert '"%s": %s' % (key, json.dumps(value)) in out


def animated_guest(path, interpolation):
    """A guest with targets of its own ("bulge", unnamed), weights on the
    mesh and the node, and an animation of them."""
    own = [[(f32(0.01 * i), 0.0, 0.0) for i in range(len(GUEST))], [(0.0, f32(0.02), 0.0)] * len(GUEST)]

    def animate(b):
        b.doc["meshes"][0]["weights"] = [0.5, 0.25]
        b.doc["meshes"][0]["extras"] = {"targetNames": ["bulge", ""], "note": "kept"}
        b.doc["nodes"][0]["weights"] = [0.75, 0.125]
        times = [0.0, 1.0, 2.0]
        per = 3 if interpolation == "CUBICSPLINE" else 1
        values = [0.1 * (n + 1) for n in range(len(times) * per * 2)]
        b.doc["animations"] = [{"name": "wave", "channels": [{"sampler": 0, "target": {"node": 0, "path": "weights"}}],
                                "samplers": [{"input": b.accessor(times, type="SCALAR", minmax=True),
                                              "output": b.accessor(values, type="SCALAR"),
                                              "interpolation": interpolation}]}]
        b.doc["materials"] = [{"name": "cloth", "extensions": {"KHR_materials_unlit": {}}}]
        b.doc["extensionsUsed"] = ["KHR_materials_unlit"]

    return mesh_file(path, GUEST, GUEST_FACES, own, extra=animate), own


@pytest.mark.parametrize("interpolation", ["LINEAR", "CUBICSPLINE"])
@pytest.mark.parametrize("replace", [False, True], ids=["kept", "replace-targets"])
def test_what_counts_targets_grows_with_them(tmp_path, interpolation, replace):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES)
    guest, own = animated_guest(tmp_path / "shirt.glb", interpolation)
    transfer(tmp_path, main, guest, tmp_path / "out.glb", "--no-svg", *(["--replace-targets"] if replace else []))
    before, after = Gltf(guest), Gltf(tmp_path / "out.glb")
    want = expected_deltas(tmp_path)
    m = after.doc["meshes"][0]
    old_values = [v[0] for v in before.raw(before.doc["animations"][0]["samplers"][0]["output"])]
    new_values = [v[0] for v in after.raw(after.doc["animations"][0]["samplers"][0]["output"])]
    sets = len(old_values) // 2
    if replace:
        order = [None, None]  # the guest's own targets: gone
        assert after.names() == NAMES
        targets = want
    else:
        # "bulge" replaced in its place, the unnamed one kept, "lift" added
        order = [0, 1, None]
        assert after.names() == ["bulge", "target_1", "lift"]
        assert m["extras"]["note"] == "kept"
        targets = [want[0], own[1], want[1]]
        assert after.doc["meshes"][0]["primitives"][0]["targets"][1] == before.doc["meshes"][0]["primitives"][0]["targets"][1]
    for t, deltas in enumerate(targets):
        assert bits(after.target(t)) == bits(deltas)
    old = {"mesh": before.doc["meshes"][0]["weights"], "node": before.doc["nodes"][0]["weights"]}
    assert m["weights"] == [old["mesh"][i] if i is not None else 0 for i in order]
    assert after.doc["nodes"][0]["weights"] == [old["node"][i] if i is not None else 0 for i in order]
    assert new_values == [old_values[2 * s + i] if i is not None else 0.0 for s in range(sets) for i in order]
    same_but_targets(before, after)


SMALL = [[(0.0, f32(0.01), 0.0)] * len(GUEST), [(f32(0.02), 0.0, 0.0)] * len(GUEST)]


def accessor_named(name):
    def change(b):
        b.doc["accessors"][b.doc["meshes"][0]["primitives"][0]["targets"][0]["POSITION"]]["name"] = name
    return change


# name, main's target names, guest's own targets' names (None: no names at
# all), a change of the guest, the names written (None: refused, with this
# text in the one line)
NAMING = [
    ("guest-unnamed", NAMES, None, None, ["target_0", "target_1", "bulge", "lift"]),
    ("guest-unnamed-accessor-named", NAMES, None, accessor_named("Arms Up"), ["Arms Up", "target_1", "bulge", "lift"]),
    ("guest-half-named", NAMES, ["", "Belly"], None, ["target_0", "Belly", "bulge", "lift"]),
    ("made-name-taken", ["target_0", "lift"], None, None, ["target_0.1", "target_1", "target_0", "lift"]),
    ("main-names-twice", ["X", "X"], [], None, ["shape1", "shape2"]),
    ("main-unnamed", None, [], None, ["shape1", "shape2"]),
    ("guest-names-twice", NAMES, ["A", "A"], None, "/meshes/0/extras/targetNames/1 is 'A', the name of target 0 too"),
]


@pytest.mark.parametrize("name,main_names,guest_names,change,want", NAMING, ids=[c[0] for c in NAMING])
def test_every_target_written_has_a_name_of_its_own(tmp_path, name, main_names, guest_names, change, want):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, main_names)
    own = SMALL if guest_names != [] else []
    guest = mesh_file(tmp_path / "shirt.glb", GUEST, GUEST_FACES, own, guest_names, extra=change)
    args = ["--main", main, "--guest", guest, "--out", str(tmp_path / "out.glb"), "--no-svg"]
    if want is None or isinstance(want, str):
        before = listing(tmp_path)
        done = run(args, tmp_path)
        err = done.stderr.decode()
        assert done.returncode == 1 and err.count("\n") == 1 and want in err and guest in err, err
        assert listing(tmp_path) == before
        return
    transfer(tmp_path, main, guest, tmp_path / "out.glb", "--no-svg")
    out = Gltf(tmp_path / "out.glb")
    assert out.names() == want
    n = len(want) - 2
    for t in range(n):
        assert bits(out.target(t)) == bits(SMALL[t])


def node(translation=None, scale=None, matrix=None, skin=None):
    n = {}
    if matrix:
        n["matrix"] = matrix
    if translation:
        n["translation"] = translation
    if scale:
        n["scale"] = scale
    if skin is not None:
        n["skin"] = skin
    return n


# A quarter turn about y, then a scale of 2 and a shift: every number of it
# exact in binary, so the world positions and the way back are exact too.
TURN = [0, 0, -2, 0, 0, 2, 0, 0, 2, 0, 0, 0, 8, -4, 2, 1]


def placed(vertices, m):
    return [tuple(f32(m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r]) for r in range(3)) for x, y, z in vertices]


def test_meshes_are_bound_where_their_nodes_place_them(tmp_path):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES, node=node(matrix=TURN))
    guest = mesh_file(tmp_path / "shirt.glb", GUEST, GUEST_FACES, node=node(translation=[8, -4, 2], scale=[2, 2, 2]))
    transfer(tmp_path, main, guest, tmp_path / "out.glb", "--no-svg")
    result = Gltf(tmp_path / "out.glb")
    # The OBJ road on the placed meshes; the deltas taken back by the
    # guest's scale of 2, which is exact.
    guest_world = placed(GUEST, [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 8, -4, 2, 1])
    shapes = [placed([add(v, dv) for v, dv in zip(MAIN, d)], TURN) for d in DELTAS]
    outs = through_obj(tmp_path, placed(MAIN, TURN), shapes, guest_world)
    for t, out in enumerate(outs):
        want = [tuple(f32(c / 2) for c in sub(o, g)) for o, g in zip(out, guest_world)]
        assert bits(result.target(t)) == bits(want)


@pytest.mark.parametrize("how", ["--mesh-space", "skinned"])
def test_meshes_bound_as_stored(tmp_path, how):
    skinned = how == "skinned"

    def skin(b):
        if skinned:
            b.doc["nodes"].append({"name": "joint"})
            b.doc["skins"] = [{"joints": [1]}]
            b.doc["scenes"][0]["nodes"].append(1)
            attributes = b.doc["meshes"][0]["primitives"][0]["attributes"]
            attributes["JOINTS_0"] = b.accessor([(0, 0, 0, 0)] * len(GUEST), type="VEC4", ctype=UBYTE)
            attributes["WEIGHTS_0"] = b.accessor([(1.0, 0.0, 0.0, 0.0)] * len(GUEST), type="VEC4")

    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES,
                     node=node(matrix=TURN) if not skinned else None)
    guest = mesh_file(tmp_path / "shirt.glb", GUEST, GUEST_FACES,
                      node=node(translation=[8, -4, 2], skin=0 if skinned else None), extra=skin)
    transfer(tmp_path, main, guest, tmp_path / "out.glb", "--no-svg", *([how] if not skinned else []))
    result = Gltf(tmp_path / "out.glb")
    for t, want in enumerate(expected_deltas(tmp_path)):
        assert bits(result.target(t)) == bits(want)


def test_a_gltf_main_with_an_obj_guest_writes_obj_files_as_obj_shapes_would(tmp_path):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, ["smile", None])
    guest = write(tmp_path / "shirt.obj", obj_text(GUEST, GUEST_FACES))
    (tmp_path / "out").mkdir()
    transfer(tmp_path, main, guest, str(tmp_path / "out") + "/", "--no-svg", "--no-log")
    assert sorted(os.listdir(tmp_path / "out")) == ["shirt.shape2.obj", "shirt.smile.obj"]
    outs = through_obj(tmp_path, MAIN, [[add(v, dv) for v, dv in zip(MAIN, d)] for d in DELTAS], GUEST)
    assert Obj(tmp_path / "out" / "shirt.smile.obj").vertices == outs[0]
    assert Obj(tmp_path / "out" / "shirt.shape2.obj").vertices == outs[1]
    # and each of them is the guest's text with only moved v lines changed
    assert Obj(tmp_path / "out" / "shirt.smile.obj").lines[-1] == Obj(guest).lines[-1]


def test_obj_shapes_become_the_targets_of_a_gltf_guest(tmp_path):
    shapes = [[add(v, dv) for v, dv in zip(MAIN, d)] for d in DELTAS]
    args = ["--main", write(tmp_path / "body.obj", obj_text(MAIN, MAIN_FACES))]
    for name, shape in zip(NAMES, shapes):
        args += ["--main-shape", write(tmp_path / ("body.%s.obj" % name), obj_text(shape))]
    guest = mesh_file(tmp_path / "shirt.glb", GUEST, GUEST_FACES)
    done = run(args + ["--guest", guest, "--out", str(tmp_path / "out.glb"), "-k", K], tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    result = Gltf(tmp_path / "out.glb")
    assert result.names() == NAMES
    for t, want in enumerate(expected_deltas(tmp_path)):
        assert bits(result.target(t)) == bits(want)


SAMPLE = Path("/usr/share/assimp/models/glTF2/glTF-Sample-Models/AnimatedMorphCube-glTF")


def test_the_khronos_animated_morph_cube_as_a_main(tmp_path):
    if not SAMPLE.is_dir():
        pytest.fail("the Khronos sample AnimatedMorphCube is missing: install Debian's assimp-testmodels "
                    "(tools/install-deps.sh)")
    for f in SAMPLE.iterdir():
        shutil.copy(f, tmp_path / f.name)
    cube = Gltf(tmp_path / "AnimatedMorphCube.gltf")
    n = cube.doc["nodes"][0]
    # The cube's node turns and scales it; the guest is the cube as placed,
    # a little larger, with a node of its own that places it as stored.
    x, y, z, w = n["rotation"]
    s = n["scale"][0]
    rot = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
           [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
           [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]

    def world(v):
        return tuple(sum(rot[r][c] * s * v[c] for c in range(3)) for r in range(3))

    rest = cube.vertices()
    guest_vertices = [tuple(f32(1.05 * c) for c in world(v)) for v in rest]
    guest = mesh_file(tmp_path / "garment.glb", guest_vertices, [])
    transfer(tmp_path, tmp_path / "AnimatedMorphCube.gltf", guest, tmp_path / "out.glb", "--no-svg")
    result = Gltf(tmp_path / "out.glb")
    assert result.names() == ["shape1", "shape2"]
    # The same vertex lists, placed, through OBJ: world positions as the
    # tool places them, within a float's rounding of Python's.
    shapes = [[world(add(v, d)) for v, d in zip(rest, cube.target(t))] for t in range(2)]
    outs = through_obj(tmp_path, [world(v) for v in rest], shapes, guest_vertices)
    for t, out in enumerate(outs):
        want = sub_all(out, guest_vertices)
        got = result.target(t)
        top = max(abs(c) for v in want for c in v)
        assert top > 0.01
        for g, e in zip(got, want):
            assert all(abs(a - b) <= 1e-6 * top for a, b in zip(g, e))
    same_but_targets(Gltf(guest), result)


def sub_all(a, b):
    return [sub(x, y) for x, y in zip(a, b)]


def test_the_summary_names_the_meshes_and_the_targets(tmp_path):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES)
    guest, _own = animated_guest(tmp_path / "shirt.glb", "LINEAR")
    out = transfer(tmp_path, main, guest, tmp_path / "out.glb", "--no-svg").stdout.decode()
    assert "'Body' (mesh 0), 2 morph targets" in out
    assert "targets   3 in %s: 1 new, 1 replaced, 1 kept, 0 dropped" % (tmp_path / "out.glb") in out
    assert "body.glb target 1 ('lift')" in out


# ---- interrupted: the staged .gltf and its new buffer go, earlier outputs stay

SIDE = 450  # 202 500 vertices each
EARLIER = b"from an earlier run\n"
LATER = ["guest.out.gltf", "guest.out.bin", "guest.log", "guest.svg"]


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    d = tmp_path_factory.mktemp("big")
    v, f = cylinder(SIDE, SIDE)
    bumps = [cylinder(SIDE, SIDE, bulge=0.05 * (s + 1))[0] for s in range(6)]
    b = Builder()
    pos = b.accessor([tuple(f32(c) for c in p) for p in v], minmax=True)
    targets = [{"POSITION": b.accessor([tuple(f32(f32(q) - f32(p)) for p, q in zip(a, c)) for a, c in zip(v, bump)],
                                       minmax=True)} for bump in bumps]
    b.add("meshes", {"primitives": [{"attributes": {"POSITION": pos}, "targets": targets}]})
    b.add("nodes", {"mesh": 0})
    b.save(d / "main.glb")
    g, gf = cylinder(SIDE, SIDE, radius=1.05, height=1.5, phase=0.37)
    b = Builder()
    b.add("meshes", {"primitives": [{"attributes": {"POSITION": b.positions(g)},
                                     "indices": b.accessor(triangles(gf[:2000]), type="SCALAR", ctype=5125)}]})
    b.add("nodes", {"mesh": 0})
    b.save(d / "guest.gltf")
    return d


GLTF_POINTS = {
    "all-staged": lambda out: all(staged(out, n, LATER) is not None for n in LATER),
    "binding": lambda out: (staged(out, "guest.log", LATER) or 0) >= 1 << 20,
    "writing": lambda out: (staged(out, "guest.out.bin", LATER) or 0) > 0,
}


@pytest.mark.parametrize("point", list(GLTF_POINTS))
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=["SIGINT", "SIGTERM", "SIGKILL"])
def test_an_interrupted_gltf_run_leaves_nothing(big, tmp_path, sig, point):
    out = tmp_path / "out"
    out.mkdir()
    for name in LATER:
        (out / name).write_bytes(EARLIER)
    proc = subprocess.Popen([TOOL, "--main", str(big / "main.glb"), "--guest", str(big / "guest.gltf"), "-k", "8",
                             "--out", str(out) + "/", "--log", str(out / "guest.log")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    interrupt_at(proc, lambda: GLTF_POINTS[point](out), sig)
    assert proc.returncode == -sig, proc.stderr.read()
    assert sorted(os.listdir(out)) == sorted(LATER)
    for name in LATER:
        assert (out / name).read_bytes() == EARLIER, name


# ---- run again on its own output: the same file

@pytest.mark.parametrize("kind", [".glb", ".gltf"])
@pytest.mark.parametrize("own", ["no-targets", "animated"])
def test_a_run_on_its_own_output_gives_it_again(tmp_path, kind, own):
    main = mesh_file(tmp_path / "body.glb", MAIN, MAIN_FACES, DELTAS, NAMES)
    if own == "animated":
        guest, _ = animated_guest(tmp_path / ("shirt" + kind), "LINEAR")
    else:
        guest = mesh_file(tmp_path / ("shirt" + kind), GUEST, GUEST_FACES)
    outs = [tmp_path / ("out%d%s" % (n, kind)) for n in (1, 2, 3)]
    transfer(tmp_path, main, guest, outs[0], "--no-svg")
    transfer(tmp_path, main, outs[0], outs[1], "--no-svg")
    transfer(tmp_path, main, outs[1], outs[2], "--no-svg")
    first = outs[0].read_bytes()
    if kind == ".glb":
        assert outs[1].read_bytes() == first and outs[2].read_bytes() == first
    else:
        # Only the name of its own new buffer differs.
        for n in (1, 2):
            assert outs[n].read_bytes().replace(b"out%d.bin" % (n + 1), b"out1.bin") == first
            assert (tmp_path / ("out%d.bin" % (n + 1))).read_bytes() == (tmp_path / "out1.bin").read_bytes()
    after = Gltf(outs[2])
    for t, want in enumerate(expected_deltas(tmp_path)):
        # the main's targets are the last ones, or replace the guest's in place
        at = after.names().index(NAMES[t])
        assert bits(after.target(at)) == bits(want)
