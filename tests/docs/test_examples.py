"""The documentation's examples, run: the binding record built as the docs
build it binds on the first call, and the ctypes bindings reach every export.

Expected values come from a brute-force nearest search and the weight and
displacement formulas evaluated here in double precision, never from the
library's own output.
"""

import ctypes
import math
import struct

import pytest

import quorvel
from conftest import load_example
from helpers import MESSAGES, capture
from host_objects import FakeObject, ShapeError, to_property

record = load_example("binding_record")
first_call = load_example("first_call")
plain = load_example("plain_ctypes")
kit = load_example("kit")

# A main mesh of 5 x 4 vertices, slightly irregular so that no two distances
# from a guest vertex are equal, and a guest of 6 vertices floating above it.
MAIN = [(x + 0.013 * y * y, y + 0.007 * x * x, 0.002 * x * y) for y in range(4) for x in range(5)]
GUEST = [(0.4, 0.3, 0.25), (1.7, 0.8, 0.3), (2.2, 2.1, 0.2), (3.6, 1.4, 0.35),
         (0.9, 2.6, 0.3), (3.1, 2.9, 0.15)]


def smile(p):
    """The main object's second shape: a bulge that differs per vertex."""
    x, y, z = p
    return (x + 0.05 * y, y, z + 0.1 * x * x + 0.2 * y)


def nearest(point, k):
    """The k nearest main vertices of point, nearer first, ties by index."""
    ranked = sorted(range(len(MAIN)), key=lambda v: (math.dist(point, MAIN[v]), v))
    return ranked[:k]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def make_pair(scene):
    body = FakeObject(scene, "body", MAIN, keys=[("Basis", MAIN), ("Smile", [smile(p) for p in MAIN])],
                      low=True)
    shirt = FakeObject(scene, "shirt", GUEST, keys=[("Basis", GUEST), ("Smile", GUEST)], low=True)
    return body, shirt


def test_record_as_the_docs_build_it_has_the_shapes_the_library_reads(scene):
    body, shirt = make_pair(scene)
    record.install(body, shirt)

    # fWeight: one list per guest vertex, K slots each, two doubles per slot.
    weights = shirt.prop("f_oS/fWeight")
    assert scene.c.qh_prop_len(weights) == len(GUEST)
    for i in range(len(GUEST)):
        entry = scene.element(weights, i)
        assert scene.c.qh_prop_len(entry) == record.K
        for j in range(record.K):
            assert scene.values(scene.element(entry, j)) == [0.0, 0.0]
    # The count text has room for the widest 32-bit count.
    assert len(scene.string_bytes(body.prop("sO"))) == len(str(-2**31)) + 1


def test_tree_spells_out_what_install_puts_on_the_objects(scene):
    body, shirt = make_pair(scene)
    record.install(body, shirt)
    rounded = ([tuple(f32(c) for c in p) for p in MAIN], [tuple(f32(c) for c in p) for p in GUEST])
    tree = record.tree(*rounded)

    def plain(value):
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)) or hasattr(value, "to_list"):
            return [plain(v) for v in value]
        return value

    for holder, where in ((body, "main object"), (shirt, "guest object"), (body.data, "main mesh")):
        for key, value in tree[where].items():
            assert plain(holder[key]) == plain(value), (where, key)


def test_the_worked_example_binds_and_follows_on_the_first_call(scene):
    body, shirt = make_pair(scene)
    record.install(body, shirt)

    _, out = capture(first_call.follow, body, shirt, "Smile")
    text = out.decode("gbk")

    for failure in ("kNoInfluenceTable", "kApplyNoKeyBlock", "kApplyNoRecord", "kApplyNoElement",
                    "kBindOutOfMemory"):
        assert MESSAGES[failure] not in text
    # One report line per influence, every slot filled.
    assert text.count("i绑定点数=") == len(GUEST) * record.K
    assert "in客索in主索= -1" not in text

    q = quorvel.load()
    for i, point in enumerate(GUEST):
        near = nearest(point, record.K)
        inverse = [1.0 / math.dist(point, MAIN[v]) for v in near]
        for j, v in enumerate(near):
            influence = _influence(scene, shirt, i, j)
            assert influence[0] == float(v)
            assert influence[1] == pytest.approx(inverse[j] / sum(inverse), rel=1e-5)
        # The guest's Smile key: rest position + the weighted main displacements.
        expected = [point[a] + sum(inverse[j] / sum(inverse) * (smile(MAIN[v])[a] - MAIN[v][a])
                                   for j, v in enumerate(near)) for a in range(3)]
        got = [q.key_position(i, a, shirt.as_pointer(), 1) for a in range(3)]
        assert got == pytest.approx(expected, abs=1e-5)


def _influence(scene, shirt, i, j):
    weights = shirt.prop("f_oS/fWeight")
    assert i < scene.c.qh_prop_len(weights)
    entry = scene.element(weights, i)
    assert j < scene.c.qh_prop_len(entry)
    return scene.values(scene.element(entry, j))


def test_the_small_values_of_the_record_serve_the_bookkeeping_exports(scene):
    body, shirt = make_pair(scene)
    record.install(body, shirt)
    q = quorvel.load()
    main, guest = body.as_pointer(), shirt.as_pointer()

    assert q.partner(guest) == main and q.partner(main) == guest
    for ob in (main, guest):
        changed, _ = capture(q.mesh_changed, ob)
        assert changed is False
    _, out = capture(q.record_count, main)  # the probe sits under the main's f_oA
    assert MESSAGES["kNoProbe"] not in out.decode("gbk")
    assert scene.string_bytes(body.prop("sO")) == str(len(MAIN)).encode() + b"\0" + b" " * 8 + b"\0"
    # The saved set "rest" on the mesh datablock replaces the main's Smile key.
    _, out = capture(q.apply_saved_set, main, 1)
    assert [q.key_position(v, a, main, 1) for v in range(len(MAIN)) for a in range(3)] == \
        [f32(c) for p in MAIN for c in p]


@pytest.mark.parametrize("value", [
    [[0, 0], [0, 0]],          # ints: an int array
    {"fWeight": [[[0, 0]]]},   # the same, nested
    [0.0, [0.0]],              # numbers and lists mixed: refused by the host
    [True, False],             # booleans: a boolean array
])
def test_values_the_docs_warn_against_do_not_become_the_shapes_read(scene, value):
    with pytest.raises(ShapeError):
        to_property(scene, "f_oS", value)


@pytest.mark.parametrize("bits, address, value", [
    (64, 0x1000, 0x1000),
    (64, 2**31 - 1, 2**31 - 1),
    (64, 2**31, None),               # 64-bit: above 2 GiB no int property can hold it
    (64, 0x7F00_0000_1000, None),
    (32, 0x7FFF_FFFF, 0x7FFF_FFFF),
    (32, 0x8000_0000, -2**31),       # 32-bit: every address, read back as the same 32 bits
    (32, 0xFFFF_F000, -4096),
])
def test_partner_value_stands_for_the_address_or_for_none(bits, address, value):
    assert record.partner_value(address, bits) == value


def test_an_object_above_2_gib_gets_no_partner_address(scene):
    body = FakeObject(scene, "body", MAIN)
    shirt = FakeObject(scene, "shirt", GUEST)
    record.record_partners(body, shirt)
    for holder, key, partner in ((shirt, "oA", body), (body, "oS", shirt)):
        assert (key in holder) == (partner.as_pointer() < 2**31)


def test_plain_ctypes_binds_every_export_with_the_module_s_types(library_path, scene):
    exports = plain.bind(library_path)
    assert list(exports) == list(quorvel.EXPORT_NAMES.values())
    assert plain.deliverable_name() == quorvel.library_filename()

    for pyname, export in quorvel.EXPORT_NAMES.items():
        (mine_res, mine_args), (mod_res, mod_args) = plain.SIGNATURES[export], quorvel.SIGNATURES[pyname]
        assert _shape(mine_res) == _shape(mod_res), export
        assert [_shape(t) for t in mine_args] == [_shape(t) for t in mod_args], export

    assert exports["fΔΔ求两点对角线长"](plain.point(0, 0, 0), plain.point(3, 4, 0)) == 5.0
    ob = FakeObject(scene, "cube", MAIN).as_pointer()
    assert exports["iΔΔ返回网点数"](ob) == len(MAIN)
    assert exports["fΔΔ根据索引返回网点位置"](7, 1, ob) == f32(MAIN[7][1])


def _shape(t):
    """What the call convention sees of a ctypes type: float or not, and its size."""
    if t is None:
        return None
    floating = t in (ctypes.c_float, ctypes.c_double)
    return floating, ctypes.sizeof(t)


def test_the_kit_transfers_with_the_report_in_a_file_and_says_how_it_went(scene, tmp_path):
    body, shirt = make_pair(scene)
    log = tmp_path / "report.log"
    (bound, moved), console = capture(kit.transfer, body, shirt, "Smile", log)
    assert console == b""
    text = log.read_bytes().decode("gbk")
    assert text.count("i绑定点数=") == len(GUEST) * 4
    for failure in ("kNoInfluenceTable", "kApplyNoKeyBlock", "kApplyNoRecord", "kApplyNoElement"):
        assert MESSAGES[failure] not in text

    rest = [[f32(c) for c in p] for p in GUEST]
    main = [[f32(c) for c in p] for p in MAIN]
    distances = {(i, v): math.dist(rest[i], main[v]) for i, point in enumerate(GUEST) for v in nearest(point, 4)}
    (far_i, far_v), far = max(distances.items(), key=lambda item: item[1])
    assert bound == ("'shirt' bound to 'body', K = 4: %d guest vertices, %d slots filled, 0 empty, "
                     "0 vertices without influence, farthest influence %.6g (guest vertex %d to main vertex %d)"
                     % (len(GUEST), 4 * len(GUEST), far, far_i, far_v))
    q = quorvel.load()
    shaped = [[q.key_position(i, a, shirt.as_pointer(), 1) for a in range(3)] for i in range(len(GUEST))]
    shifted = [i for i in range(len(GUEST)) if struct.pack("<3f", *shaped[i]) != struct.pack("<3f", *rest[i])]
    assert moved.startswith("'shirt', shape key 'Smile': %d of %d guest vertices moved, by up to %.6g"
                            % (len(shifted), len(GUEST), max(math.dist(shaped[i], rest[i]) for i in shifted)))
