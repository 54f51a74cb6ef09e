"""How the host turns Python values into custom properties, as
docs/binding-record.md tells add-on authors: each claim tried in the host,
what the host made reported as JSON to the path after "--".

Property types are read through the host's API (the type of what comes
back, an array's typecode); buffer lengths and element counts through the
record itself, at the offsets of the library file's profile (which the
layout test holds to the host).
"""

import array
import struct
import sys
from pathlib import Path

import bpy
import numpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402
import quorvel  # noqa: E402
from quorvel import hostcheck  # noqa: E402


def member(reader, offsets, ob, name):
    """The address of ob's custom property name, walking its group."""
    group = reader.pointer(ob.as_pointer() + offsets["ID.properties"])
    prop = reader.pointer(group + offsets["IDProperty.data.group"])
    want = name.encode() + b"\0"
    while prop:
        if reader.bytes(prop + offsets["IDProperty.name"], len(want)) == want:
            return prop
        prop = reader.pointer(prop + offsets["IDProperty.next"])
    return None


def kind(value):
    code = getattr(value, "typecode", None)
    return type(value).__name__ + (":" + code if code else "")


def main():
    out = inhost.arguments()[0]
    profile = quorvel.read_profile(quorvel.find_library())
    reader = hostcheck._Reader(profile.bits)
    ob = bpy.data.objects.new("props", None)
    facts = {}

    values = {
        "dict": {"a": 1.5},
        "float": 2.5,
        "int": 7,
        "str": "héllo",
        "floats_one_float": [1, 2.5, 3],
        "ints": [0, 0],
        "list_of_lists": [[0.5, 1.5, 2.5], [1, 2]],
        "numpy_float32": numpy.arange(6, dtype=numpy.float32).reshape(2, 3),
        "numpy_float64": numpy.arange(4, dtype=numpy.float64),
        "numpy_tolist": numpy.arange(6, dtype=numpy.float64).reshape(2, 3).tolist(),
        "array_double": array.array("d", [0.25, 0.5]),
        "tuples": [(0.5, 1.5, 2.5), (1.0, 2.0, 3.0)],
        "product": [[[0.0, 0.0]] * 3] * 2,
    }
    for name, value in values.items():
        ob[name] = value
        back = ob[name]
        facts[name] = {"kind": kind(back), "len": reader.int32(member(reader, profile.offsets, ob, name)
                                                               + profile.offsets["IDProperty.len"])}
        if isinstance(back, list):
            facts[name]["elements"] = [kind(e) for e in back]
    facts["str"]["utf8_bytes"] = len("héllo".encode("utf-8"))

    try:
        ob["too_big"] = 2 ** 31
        facts["int_out_of_range"] = "stored"
    except OverflowError:
        facts["int_out_of_range"] = "OverflowError"

    names = {}
    for length in (63, 64, 65):
        key = "n" * length
        try:
            ob[key] = 1
            names[str(length)] = sorted(len(k) for k in ob.keys() if k.startswith("nnn"))
        except KeyError:
            names[str(length)] = "KeyError"
        for k in [k for k in ob.keys() if k.startswith("nnn")]:
            del ob[k]
    facts["names"] = names

    # one inner list held six times: six records of their own
    ob["product"][0][0][0] = 5.0
    facts["product_after_one_write"] = [[s.to_list() for s in row] for row in ob["product"]]

    ob["again"] = {"first": 1.0, "second": 2.0}
    ob["again"] = {"third": 3.0}
    facts["assigned_again"] = sorted(ob["again"].keys())

    bpy.data.objects.remove(ob)
    inhost.write_json(out, facts)


main()
