"""What docs/binding-record.md says the host makes of Python values, checked
against what the host made."""

import json

import pytest


@pytest.fixture(scope="module")
def made(host, library, tmp_path_factory):
    out = tmp_path_factory.mktemp("properties") / "made.json"
    host("properties.py", out, env={"QUORVEL_LIBRARY": str(library)})
    return json.loads(out.read_text())


@pytest.mark.parametrize("value, kind, length", [
    ("dict", "IDPropertyGroup", None),
    ("float", "float", 0),                          # a single value keeps no count
    ("int", "int", 0),
    ("floats_one_float", "IDPropertyArray:d", 3),   # at least one float: doubles
    ("ints", "IDPropertyArray:i", 2),               # all ints: an int array
    ("numpy_float32", "IDPropertyArray:f", 6),      # 4-byte floats, one flat array
    ("numpy_float64", "IDPropertyArray:d", 4),
    ("array_double", "IDPropertyArray:d", 2),
    ("list_of_lists", "list", 2),                   # an array of records
    ("numpy_tolist", "list", 2),
    ("tuples", "list", 2),                          # a tuple is taken as a list
    ("product", "list", 2),
])
def test_each_python_value_becomes_the_property_the_docs_say(made, value, kind, length):
    assert made[value]["kind"] == kind
    if length is not None:
        assert made[value]["len"] == length


def test_a_list_of_lists_converts_each_element_by_the_same_rules(made):
    assert made["list_of_lists"]["elements"] == ["IDPropertyArray:d", "IDPropertyArray:i"]
    assert made["numpy_tolist"]["elements"] == ["IDPropertyArray:d"] * 2
    assert made["tuples"]["elements"] == ["IDPropertyArray:d"] * 2


def test_a_list_held_many_times_becomes_a_record_in_each_place(made):
    assert made["product_after_one_write"] == [[[5.0, 0.0], [0.0, 0.0], [0.0, 0.0]],
                                               [[0.0, 0.0], [0.0, 0.0], [0.0, 0.0]]]


def test_a_string_buffer_is_its_utf8_bytes_and_one_zero(made):
    assert made["str"]["kind"] == "str"
    assert made["str"]["len"] == made["str"]["utf8_bytes"] + 1


def test_an_int_out_of_range_raises_overflow_error(made):
    assert made["int_out_of_range"] == "OverflowError"


def test_names_keep_to_63_bytes(made, release):
    # 63 bytes are kept; more are refused, but for 2.83, which cuts 64 to 63
    # without a word (so obj[key] then misses)
    cut = [63] if release == "2.83" else "KeyError"
    assert made["names"] == {"63": [63], "64": cut, "65": "KeyError"}


def test_assigning_again_replaces_the_whole_property(made):
    assert made["assigned_again"] == ["third"]
