"""Arguments the exports cannot take are refused before the call, never truncated."""

import ctypes

import pytest

from helpers import capture, gbk, quorvel

BIG = 1 << quorvel.POINTER_BITS
OB = "ob"  # stands for a real object address in the cases below


@pytest.fixture
def ob(scene):
    """An object on which every export would print or change something if it were called."""
    mesh = scene.mesh("MEa", [(0, 0, 0), (1, 2, 3)])
    scene.add_key_block(mesh, [(0, 0, 0), (1, 2, 3)])
    ob = scene.object("OBa", mesh)
    scene.put(ob, scene.int_prop("iO", 5), scene.int_prop("oS", 0))
    return ob


REFUSED = [
    # 32-bit integers: a truncated 2**32 would be key 0, which exists.
    ("key_position", (0, 0, OB, 2 ** 32), ValueError),
    ("key_position", (2 ** 31, 0, OB, 0), ValueError),
    ("key_position", (0, -(2 ** 31) - 1, OB, 0), ValueError),
    ("key_position", (0, 0, OB, 1.0), TypeError),
    ("key_position", (0, 0, OB, True), TypeError),
    ("key_position", (0, 0, OB, "0"), TypeError),
    ("key_position", (0, 0, OB, None), TypeError),
    ("print_key_block", (OB, ctypes.c_int32(0)), TypeError),
    ("apply_weights", (OB, 0, OB, 0, 2 ** 40), ValueError),
    ("bind_weights", (OB, OB, -(2 ** 31) - 1), ValueError),
    # addresses
    ("mesh_changed", (-1,), ValueError),
    ("mesh_changed", (BIG,), ValueError),
    ("mesh_changed", (BIG + 1,), ValueError),
    ("mesh_changed", (1.5,), TypeError),
    ("mesh_changed", ("OBa",), TypeError),
    ("mesh_changed", (True,), TypeError),
    ("mesh_changed", (b"\0" * 8,), TypeError),
    ("mesh_changed", (ctypes.c_int(5),), TypeError),
    ("reset_count", (object(),), TypeError),
    ("apply_weights", (OB, 0, -5, 0, 1), ValueError),
    ("bind_weights", (OB, 2.0, 1), TypeError),
    # points
    ("distance", ((0, 0), (0, 0, 0)), ValueError),
    ("distance", ((0, 0, 0), (0, 0, 0, 0)), ValueError),
    ("distance", ("abc", (0, 0, 0)), TypeError),
    ("distance", ((0, "a", 0), (0, 0, 0)), TypeError),
    ("distance", ((True, 0, 0), (0, 0, 0)), TypeError),
    ("distance", (None, (0, 0, 0)), ValueError),
    ("distance", ((0, 0, 0), 0), ValueError),
    ("distance", ((0, 0, 0), -8), ValueError),
    ("distance", ((ctypes.c_double * 3)(), (0, 0, 0)), TypeError),
    ("distance", ((ctypes.c_float * 2)(), (0, 0, 0)), ValueError),
    ("distance", (1.5, (0, 0, 0)), TypeError),
    ("write_key_position", (OB, 0, (1, 2), 0), ValueError),
    ("write_key_position", (OB, 0, None, 0), ValueError),
    ("write_key_position", (OB, 0, {1: 2}, 0), ValueError),
]


@pytest.mark.parametrize("method, args, error", REFUSED,
                         ids=["%s-%d" % (case[0], n) for n, case in enumerate(REFUSED)])
def test_refused_before_the_call(lib, scene, ob, method, args, error):
    args = tuple(ob if a is OB else a for a in args)
    before = scene.snapshot()
    with pytest.raises(error) as err:
        capture(getattr(lib, method), *args)
    assert method in str(err.value)
    _, out = capture(quorvel.flush)
    assert out == b"", "nothing may have been printed"
    assert scene.snapshot() == before


def test_the_limits_of_the_32_bit_range_are_taken(lib, ob):
    lo, hi = -(2 ** 31), 2 ** 31 - 1
    assert capture(lib.key_position, lo, hi, ob, hi) == (-1.0, gbk("kNoKeyBlock"))
    assert capture(lib.key_position, hi, lo, ob, lo) == (-1.0, gbk("kNoKeyBlock"))


def test_an_object_address_in_every_form(lib, ob):
    forms = [ob, ctypes.c_void_p(ob), ctypes.cast(ob, ctypes.POINTER(ctypes.c_char))]
    assert [lib.vertex_count(f) for f in forms] == [2, 2, 2]


@pytest.mark.parametrize("form", [None, 0, ctypes.c_void_p(), ctypes.POINTER(ctypes.c_int)()])
def test_the_null_address_in_every_form(lib, form):
    title = gbk("kChangeTestTitle")
    assert capture(lib.mesh_changed, form) == (False, title + gbk("kNoRecordedCount"))


def test_the_widest_address_is_an_address():
    assert quorvel._address("f", "ob", BIG - 1) == BIG - 1
    with pytest.raises(ValueError, match="%d-bit address" % quorvel.POINTER_BITS):
        quorvel._address("f", "ob", BIG)
