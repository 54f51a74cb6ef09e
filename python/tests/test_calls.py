"""The module's wrappers called on stand-in host records: the argument forms they take, the Python
values they give back, and the order in which they pass arguments on.  What the library does with
them is decided by the C++ suites and their reference model; only what the wrappers themselves add
is checked here, each expected value computed here (positions rounded with struct, the messages
encoded by Python's GBK codec).
"""

import ctypes

import pytest

from helpers import capture, f32, gbk

# ---- distance -------------------------------------------------------------------

def test_distance_takes_a_point_in_every_address_form(lib, scene):
    arr = (ctypes.c_float * 3)(3, 4, 12)
    forms = [
        arr,
        ctypes.addressof(arr),
        ctypes.c_void_p(ctypes.addressof(arr)),
        ctypes.cast(arr, ctypes.POINTER(ctypes.c_float)),
        ctypes.pointer(arr),
        scene.floats([3, 4, 12]),            # host memory, a bare int
        [3.0, 4.0, 12.0],
    ]
    for form in forms:
        assert lib.distance((0, 0, 0), form) == 13.0, form
        assert lib.distance(form, (0, 0, 0)) == 13.0, form


# ---- vertex count and vertex reader --------------------------------------------

def test_vertex_count(lib, scene):
    assert lib.vertex_count(scene.mesh_object("a", [(0, 0, 0), (1, 1, 1), (2, 2, 2)])) == 3
    assert lib.vertex_count(scene.mesh_object("empty", [])) == 0


def test_vertex_reader_returns_every_coordinate_as_stored(lib, scene):
    positions = [(0.1, 0.2, 0.3), (-1.5, 2.5e7, 1e-3)]
    ob = scene.mesh_object("a", positions)
    before = scene.snapshot()
    for v, p in enumerate(positions):
        for a in range(3):
            got, out = capture(lib.vertex_position, v, a, ob)
            assert (got, out) == (f32(p[a]), b""), (v, a)
    assert scene.snapshot() == before


# ---- shape keys -----------------------------------------------------------------

@pytest.fixture
def keyed(scene):
    """An object whose mesh has two key blocks of two vertices."""
    mesh = scene.mesh("MEk", [(0, 0, 0), (1, 1, 1)])
    blocks = [scene.add_key_block(mesh, [(0.5, 1.5, 2.5), (3.5, 4.5, 5.5)]),
              scene.add_key_block(mesh, [(0.1, -0.2, 0.3), (-4.0, 1e-6, 7.25)])]
    return scene.object("OBk", mesh), blocks


def test_key_reader_reads_the_block_at_the_key_index(lib, scene, keyed):
    ob, blocks = keyed
    for key, kb in enumerate(blocks):
        data = scene.key_block_data(kb)
        for v in range(2):
            for a in range(3):
                got, out = capture(lib.key_position, v, a, ob, key)
                assert (got, out) == (data[3 * v + a], b"")
    assert scene.key_block_data(blocks[1])[0] == f32(0.1)


def test_key_reader_on_the_null_object(lib):
    assert capture(lib.key_position, 0, 0, None, 0) == (-1.0, gbk("kNoKeyBlock"))


@pytest.mark.parametrize("form", ["sequence", "array", "address"])
def test_position_writer_changes_exactly_three_floats(lib, scene, keyed, form):
    ob, blocks = keyed
    xyz = (0.1, -0.7, 1e30)
    arr = (ctypes.c_float * 3)(*xyz)
    arg = {"sequence": xyz, "array": arr, "address": ctypes.addressof(arr)}[form]
    before = [scene.key_block_data(kb) for kb in blocks]
    _, out = capture(lib.write_key_position, ob, 1, arg, 1)
    assert out == b""
    assert scene.key_block_data(blocks[0]) == before[0]
    assert scene.key_block_data(blocks[1]) == before[1][:3] + [f32(c) for c in xyz]
    assert [lib.key_position(1, a, ob, 1) for a in range(3)] == [f32(c) for c in xyz]


def test_saved_set_is_copied_into_the_key_block_as_floats(lib, scene):
    saved = [(0.1, 0.2, 0.3), (-1.0 / 3.0, 2.0 / 3.0, 1e-8)]
    mesh = scene.mesh("MEs", [(0, 0, 0), (0, 0, 0)])
    kb = scene.add_key_block(mesh, [(9, 9, 9), (9, 9, 9), (8, 8, 8)])
    scene.put(mesh, scene.group("Mesh", scene.string_prop("sActive", "pose", 16),
                                scene.position_list("pose", saved)))
    ob = scene.object("OBs", mesh)
    assert capture(lib.apply_saved_set, ob, 0) == (None, gbk("kActiveSetName", "pose"))
    assert scene.key_block_data(kb) == [f32(c) for p in saved for c in p] + [8.0] * 3


# ---- bookkeeping ----------------------------------------------------------------

@pytest.mark.parametrize("oA, oS, expected", [
    (123, 456, 123),
    (None, 456, 456),
    (-2, None, -2),          # sign-extended: a signed result, not 2**64 - 2
    (-(2 ** 31), None, -(2 ** 31)),
])
def test_partner(lib, scene, oA, oS, expected):
    ob = scene.mesh_object("p", [])
    scene.put(ob, *[scene.int_prop(k, v) for k, v in (("oA", oA), ("oS", oS)) if v is not None])
    assert capture(lib.partner, ob) == (expected, b"")


def test_change_test_and_count_reset(lib, scene):
    ob = scene.mesh_object("c", [(0, 0, 0)] * 8)
    io = scene.int_prop("iO", 8)
    scene.put(ob, io)
    title = gbk("kChangeTestTitle")
    assert capture(lib.mesh_changed, ob) == (False, title + gbk("kChangeTestValues", 8, 8))
    assert lib.functions["mesh_changed"](ob) == 0

    _, out = capture(lib.reset_count, ob)
    assert out == gbk("kResetTitle") + gbk("kResetValue", 8) + gbk("kResetValue", -1)
    assert scene.prop_int(io) == -1
    assert capture(lib.mesh_changed, ob) == (True, title + gbk("kChangeTestValues", -1, 8))
    assert lib.functions["mesh_changed"](ob) == 1, "the truth value is the byte 1"


def test_count_recorder_writes_the_count_text(lib, scene):
    buffer, text = 4, b"250\0"
    ob = scene.mesh_object("r", [(0, 0, 0)] * 250)
    so = scene.string_prop("sO", "", buffer)
    scene.put(ob, scene.group("f_oA", scene.group("fWeight", scene.double_prop("1", 2.5))), so)
    _, out = capture(lib.record_count, ob)
    assert scene.string_bytes(so) == text
    assert out == (gbk("kProbeName", "1") + gbk("kProbeValue", 2.5) + gbk("kProbeText", "(null)")
                   + gbk("kCountText", text[:-1].decode()))


# ---- printers -------------------------------------------------------------------

def test_partner_name_and_address_of_a_recorded_object(lib, scene):
    try:
        shirt = scene.low_object("OBshirt", scene.mesh("MEshirt", []))
    except RuntimeError as e:
        pytest.skip(str(e))
    value = scene.address_value(shirt)
    body = scene.mesh_object("body", [])
    scene.put(body, scene.int_prop("oS", value))
    assert capture(lib.partner, body) == (shirt, b"")
    _, out = capture(lib.print_partner_name, body)
    assert out == gbk("kPartnerFound") + gbk("kPartnerValue", value) + gbk("kPartnerName", "OBshirt")


# ---- the main job: binding, then application ------------------------------------

def test_binding_then_application_take_their_objects_in_their_own_orders(lib, scene):
    """K = 1: each guest vertex is bound to its nearest main vertex with weight 1 and moves by exactly
    that vertex's displacement.  Binding takes the main object first, application the guest first."""
    main = [(0, 0, 0), (10, 0, 0), (0, 10, 0), (10, 10, 0)]
    shift = [(0.1, 0.2, -0.3), (1.5, 0, 0), (0, -2.25, 0.7), (0.3, 0.3, 0.3)]
    guest = [(1, 0.5, 0), (0.5, 9, 0.25), (9.7, 9.9, -0.3)]
    nearest = [0, 2, 3]
    main_key = [tuple(m[a] + s[a] for a in range(3)) for m, s in zip(main, shift)]

    body_mesh = scene.mesh("MEbody", main)
    scene.add_key_block(body_mesh, main)
    scene.add_key_block(body_mesh, main_key)
    body = scene.object("OBbody", body_mesh)
    scene.put(body, scene.group("f_oA", scene.position_list("fVerts", main)))
    shirt_mesh = scene.mesh("MEshirt", guest)
    scene.add_key_block(shirt_mesh, guest)
    target = scene.add_key_block(shirt_mesh, [(0, 0, 0)] * len(guest))
    shirt = scene.object("OBshirt", shirt_mesh)
    table = scene.influence_table(len(guest), 1, -7.0)
    scene.put(shirt, scene.group("f_oS", scene.position_list("fVerts", guest), table))

    _, report = capture(lib.bind_weights, body, shirt, 1)
    assert report.count(gbk("kBindVertexEnd")) >= len(guest)
    assert [scene.values(scene.element(scene.element(table, i), 0)) for i in range(len(guest))] == \
        [[float(idx), 1.0] for idx in nearest]

    _, out = capture(lib.apply_weights, shirt, 1, body, 1, 1)
    assert out.startswith(gbk("kApplyNames", "OBshirt", "OBbody") + gbk("kApplyMainName", "OBbody"))
    assert scene.key_block_data(target) == [
        f32(f32(guest[i][a]) + f32(f32(main_key[idx][a]) - f32(main[idx][a])))
        for i, idx in enumerate(nearest) for a in range(3)]
