"""The record builder, on host objects in plain Python (fakehost): the tree it
installs, what it refuses before writing anything, that no half record is
left when the host refuses a value, and when a record is stale.

Expected values are the meshes' coordinates rounded to 32-bit floats here,
by struct; the host's own conversions are checked in tests/realhost.
"""

import pytest

from fakehost import IDArray, Object, f32
from helpers import quorvel

record = quorvel.record

MAIN = [(0.1 * i, 0.2 * i * i, -0.3) for i in range(7)]
GUEST = [(0.05 + 0.1 * i, 0.1, 0.7) for i in range(5)]


def pair(main_address=0x7000_0000, guest_address=0x7100_0000):
    return (Object("body", MAIN, address=main_address), Object("shirt", GUEST, address=guest_address))


def doubles(values):
    return IDArray("d", values)


def test_install_puts_the_documented_tree_on_both_objects():
    body, shirt = pair()
    record.install(body, shirt, 3)
    assert body["f_oA"].keys() == {"fVerts", "fWeight"}
    assert body["f_oA"]["fVerts"] == [doubles([f32(c) for c in co]) for co in MAIN]
    assert body["f_oA"]["fWeight"] == {"1": 0.0}
    assert shirt["f_oS"]["fVerts"] == [doubles([f32(c) for c in co]) for co in GUEST]
    assert shirt["f_oS"]["fWeight"] == [[doubles([0.0, 0.0])] * 3] * len(GUEST)
    assert (body["iO"], shirt["iO"]) == (len(MAIN), len(GUEST))
    assert body["sO"] == " " * 11
    assert body.data["Mesh"] == {"rest": body["f_oA"]["fVerts"], "sActive": "rest"}
    assert (shirt["oA"], body["oS"]) == (0x7000_0000, 0x7100_0000)


@pytest.mark.parametrize("bits, address, stored", [
    (64, 0x7FFF_F000, 0x7FFF_F000),
    (64, 0x8000_0000, None),          # no 32-bit int holds it: the key is left out
    (32, 0x8000_0000, -2 ** 31),      # the same 32 bits, read signed
    (32, 0xFFFF_F000, -4096),
])
def test_partner_addresses_follow_the_width_rule(monkeypatch, bits, address, stored):
    monkeypatch.setattr(record, "POINTER_BITS", bits)
    body, shirt = pair(main_address=address)
    shirt["oA"] = 5  # stale: replaced, or removed
    record.install(body, shirt, 2)
    assert shirt.get("oA") == stored


def test_without_a_saved_set_the_meshes_sets_are_left_alone():
    body, shirt = pair()
    body.data["Mesh"] = {"mine": [[1.0, 2.0, 3.0]], "sActive": "mine"}
    record.install(body, shirt, 2, saved_set=None)
    assert body.data["Mesh"]["sActive"] == "mine"


def test_numpy_when_asked_for_and_missing_is_refused(monkeypatch):
    monkeypatch.setattr(record, "_numpy", None)
    body, shirt = pair()
    with pytest.raises(record.RecordError, match="numpy"):
        record.install(body, shirt, 2, use_numpy=True)
    assert body.writes == shirt.writes == []


def test_numpy_and_the_standard_library_make_the_same_values():
    numpy = pytest.importorskip("numpy")
    assert numpy
    body, _shirt = pair()
    with_numpy = record.vertex_positions(body, use_numpy=True)
    without = record.vertex_positions(body, use_numpy=False)
    assert [list(p) for p in without] == with_numpy


def _edit_mode(body, shirt):
    shirt.mode = "EDIT"
    shirt.data.is_editmode = True


def _not_mesh(body, shirt):
    shirt.type, shirt.data = "EMPTY", None


def _no_vertices(body, shirt):
    body.data.vertices.flat = body.data.vertices.flat[:0]


@pytest.mark.parametrize("spoil, k, says", [
    (None, 0, "K = 0 is outside 1 to 64"),
    (None, 65, "K = 65 is outside 1 to 64"),
    (None, 4.0, "K must be a whole number from 1 to 64, not float"),
    (None, True, "not bool"),
    (_edit_mode, 4, "guest object 'shirt' is in edit mode"),
    (_not_mesh, 4, "guest object 'shirt' is no mesh object"),
    (_no_vertices, 4, "main object 'body' has no vertices"),
    ("same", 4, "'body' is both the main and the guest object"),
])
def test_bad_input_is_refused_by_name_before_anything_is_written(spoil, k, says):
    body, shirt = pair()
    if spoil == "same":
        shirt = body
    elif spoil is not None:
        spoil(body, shirt)
    with pytest.raises(record.RecordError) as err:
        record.install(body, shirt, k)
    assert says in str(err.value) and "\n" not in str(err.value)
    assert body.writes == shirt.writes == []
    assert body.data is None or body.data.writes == []


@pytest.mark.parametrize("name, says", [
    ("", "non-empty"),
    ("sActive", "'sActive'"),
    ("n" * 64, "longer than 63 bytes"),
    (7, "non-empty str"),
])
def test_a_saved_set_name_the_record_cannot_hold_is_refused(name, says):
    body, shirt = pair()
    with pytest.raises(record.RecordError, match=says):
        record.install(body, shirt, 2, saved_set=name)
    assert body.writes == shirt.writes == []


@pytest.mark.parametrize("refused_on", ["guest f_oS", "guest iO", "mesh Mesh"])
def test_a_value_the_host_refuses_leaves_no_record_at_all(refused_on):
    body, shirt = pair()
    record.install(body, shirt, 2)  # an earlier record, now to be replaced
    where, key = refused_on.split()
    {"guest": shirt, "mesh": body.data}[where].refuse.add(key)
    with pytest.raises(MemoryError):
        record.install(body, shirt, 3)
    for obj, keys in ((body, record.MAIN_KEYS), (shirt, record.GUEST_KEYS)):
        assert not [key for key in keys if key in obj], obj.name
    assert "Mesh" not in body.data


class Lib:
    """mesh_changed() as the library answers it: the recorded count against the mesh's."""

    def __init__(self, *objects):
        self.objects = {obj.as_pointer(): obj for obj in objects}
        self.asked = []

    def mesh_changed(self, address):
        obj = self.objects[address]
        self.asked.append(obj.name)
        return "iO" in obj and obj["iO"] != len(obj.data.vertices)


def _count_changed(body, shirt):
    shirt["iO"] = len(GUEST) + 1


def _moved(body, shirt):
    body.data.vertices.flat[4] += 0.25


def _other_k(body, shirt):
    shirt["f_oS"] = {"fVerts": [list(co) for co in GUEST], "fWeight": [[[0.0, 0.0]] * 5] * len(GUEST)}


def _no_group(body, shirt):
    del body["f_oA"]


def _other_partner(body, shirt):
    shirt["oA"] = 12345


@pytest.mark.parametrize("spoil, says", [
    (None, None),
    (_no_group, "'body' has no f_oA"),
    (_count_changed, "the vertex count of 'shirt' changed"),
    (_other_k, "not one of 2 slots a vertex"),
    (_other_partner, "'shirt' does not name 'body' as its partner"),
    (_moved, "the vertices of 'body' moved"),
])
def test_a_record_is_made_again_only_when_it_no_longer_serves(spoil, says):
    body, shirt = pair()
    record.install(body, shirt, 2)
    if spoil is not None:
        spoil(body, shirt)
    body.writes.clear()
    shirt.writes.clear()
    lib = Lib(body, shirt)
    why = record.reinstall_if_changed(lib, body, shirt, 2)
    if says is None:
        assert why is None and body.writes == shirt.writes == []
        assert lib.asked == ["body", "shirt"]
    else:
        assert says in why
        assert "f_oA" in body.writes and "f_oS" in shirt.writes
        assert record.stale(lib, body, shirt, 2) is None


def test_the_influence_table_is_one_row_of_k_slots_per_vertex():
    table = record.influence_table(3, 4)
    assert table == [[[0.0, 0.0]] * 4] * 3
    assert all(type(v) is float for row in table for slot in row for v in slot)


def test_positions_makes_floats_of_any_three_numbers():
    assert record.positions([(1, 2, 3), [0.5, 1, 2]]) == [[1.0, 2.0, 3.0], [0.5, 1.0, 2.0]]
    assert all(type(c) is float for p in record.positions([(1, 2, 3)]) for c in p)
