"""The summary read back from a record and a shape key (fakehost objects): the
counts and distances against the same figures worked out here from the
table the test wrote, both with the host's arrays (read by the buffer
protocol) and with plain lists; a record of the wrong shape is refused by
name.  Against the real library and host: tests/realhost/test_addon.py."""

import math

import pytest

from fakehost import IDArray, KeyBlock, Object, ShapeKeys, f32
from helpers import quorvel

summary = quorvel.summary
RecordError = quorvel.record.RecordError

MAIN = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 2.0, 0.0), (3.0, 1.0, 0.5)]
GUEST = [(0.1, 0.1, 0.1), (0.9, 0.2, 0.0), (5.0, 5.0, 5.0)]
# row per guest vertex, K = 3: [main index, weight]; the last vertex bound to nothing
TABLE = [[[0.0, 0.5], [1.0, 0.3], [2.0, 0.2]],
         [[1.0, 0.9], [3.0, 0.1], [-1.0, 0.0]],
         [[-1.0, 0.0], [-1.0, 0.0], [-1.0, 0.0]]]


def bound_pair(arrays=True, table=TABLE, main=MAIN):
    wrap = (lambda v: IDArray("d", v)) if arrays else list
    body = Object("body", MAIN)
    shirt = Object("shirt", GUEST)
    body.props["f_oA"] = {"fVerts": [wrap(list(co)) for co in main]}
    shirt.props["f_oS"] = {"fVerts": [wrap(list(co)) for co in GUEST],
                           "fWeight": [[wrap(list(s)) for s in row] for row in table]}
    return body, shirt


@pytest.mark.parametrize("arrays", [True, False], ids=["host arrays", "lists"])
@pytest.mark.parametrize("use_numpy", [None, False], ids=["numpy if present", "no numpy"])
def test_binding_counts_slots_and_the_farthest_influence(arrays, use_numpy):
    body, shirt = bound_pair(arrays)
    got = summary.binding(body, shirt, use_numpy=use_numpy)
    distances = {(i, int(s[0])): math.dist(GUEST[i], MAIN[int(s[0])])
                 for i, row in enumerate(TABLE) for s in row if s[0] >= 0}
    farthest = max(distances, key=distances.get)
    assert (got.vertices, got.k, got.slots, got.filled, got.empty, got.unbound) == (3, 3, 9, 5, 4, (2,))
    assert got.farthest_at == farthest
    assert got.farthest == pytest.approx(distances[farthest], rel=1e-15)
    line = got.line()
    assert "'shirt' bound to 'body', K = 3: 3 guest vertices, 5 slots filled, 4 empty, " \
           "1 vertices without influence" in line and "\n" not in line


def test_a_table_wider_than_k_is_read_to_k_slots():
    body, shirt = bound_pair()
    got = summary.binding(body, shirt, k=1)
    assert (got.filled, got.empty, got.unbound) == (2, 1, (2,))


def test_nothing_bound_says_so():
    body, shirt = bound_pair(table=[[[-1.0, 0.0]] * 2] * 3)
    got = summary.binding(body, shirt)
    assert (got.filled, got.unbound, got.farthest_at) == (0, (0, 1, 2), None)
    assert "no influence at all" in got.line()


@pytest.mark.parametrize("spoil, says", [
    (lambda b, s: s.props.pop("f_oS"), "'shirt' has no f_oS/fWeight"),
    (lambda b, s: b.props.pop("f_oA"), "'body' has no f_oA/fVerts"),
    (lambda b, s: s.props["f_oS"]["fWeight"][1].pop(), "2 slots in row 1, not 3"),
    (lambda b, s: s.props["f_oS"]["fWeight"].pop(), "2 rows for 3 guest vertices"),
    (lambda b, s: s.props["f_oS"]["fWeight"][0].__setitem__(1, IDArray("d", [4.0, 1.0])),
     "slot 1 of guest vertex 0 of 'shirt' names main vertex 4.0"),
    (lambda b, s: s.props["f_oS"]["fWeight"][0].__setitem__(1, IDArray("d", [1.5, 1.0])), "main vertex 1.5"),
    (lambda b, s: s.props["f_oS"]["fWeight"][0].__setitem__(1, IDArray("i", [1, 1])), "not 2 doubles"),
    (lambda b, s: s.props["f_oS"].__setitem__("fWeight", IDArray("d", [0.0] * 9)), "not a list of rows"),
])
def test_a_record_of_the_wrong_shape_is_refused_by_name(spoil, says):
    body, shirt = bound_pair()
    spoil(body, shirt)
    with pytest.raises(RecordError, match=says.replace("(", r"\(").replace(".", r"\.")):
        summary.binding(body, shirt, k=3)


def keyed(shifts):
    """The bound pair, the guest with a key "Smile": each vertex at rest plus its shift."""
    body, shirt = bound_pair()
    shaped = [tuple(f32(c + d) for c, d in zip(co, shift)) for co, shift in zip(GUEST, shifts)]
    shirt.data.shape_keys = ShapeKeys([("Basis", GUEST), ("Smile", shaped)])
    return shirt, shaped


@pytest.mark.parametrize("use_numpy", [None, False], ids=["numpy if present", "no numpy"])
def test_transfer_counts_the_vertices_whose_bits_moved_and_how_far(use_numpy):
    shifts = [(0.0, 0.0, 0.0), (0.5, 0.0, 0.0), (0.0, -0.25, 1.0)]
    shirt, shaped = keyed(shifts)
    rest = [tuple(f32(c) for c in co) for co in GUEST]
    far = [math.dist(shaped[i], rest[i]) for i in (1, 2)]
    for key in ("Smile", 1):
        got = summary.transfer(shirt, key, use_numpy=use_numpy)
        assert (got.key, got.vertices, got.moved) == ("Smile", 3, 2)
        assert got.largest == pytest.approx(max(far), rel=1e-15)
        assert got.mean == pytest.approx(sum(far) / 2, rel=1e-15)
    assert "2 of 3 guest vertices moved" in got.line()


def test_a_negative_zero_is_a_move_in_bits():
    # 0.0 and -0.0 are equal numbers but not equal bits: something wrote the key
    shirt, _ = keyed([(0.0, 0.0, 0.0)] * 3)
    assert summary.transfer(shirt, "Smile").moved == 0
    signed = [GUEST[0], (GUEST[1][0], GUEST[1][1], -0.0), GUEST[2]]
    shirt.data.shape_keys.key_blocks[1] = KeyBlock("Smile", signed)
    got = summary.transfer(shirt, "Smile")
    assert (got.moved, got.largest) == (1, 0.0)


@pytest.mark.parametrize("key, error, says", [
    ("Frown", RecordError, "'shirt' has no shape key 'Frown'"),
    (5, RecordError, "'shirt' has no shape key 5"),
    (1.0, TypeError, "name or index"),
])
def test_a_key_the_guest_lacks_is_refused_by_name(key, error, says):
    shirt, _ = keyed([(0.0, 0.0, 0.0)] * 3)
    with pytest.raises(error, match=says):
        summary.transfer(shirt, key)
