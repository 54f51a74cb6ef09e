"""Every one of the fifteen exports, called once or more through the Python
module inside the host, on a scene of the host's making with the binding
record the docs' example builds.  Writes, as JSON to the path after "--",
each call's result and printed bytes, and the host-side facts (positions,
names, property values read back through the host's API) to check them by.
"""

import struct
import sys
from pathlib import Path

import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402
import binding_record  # noqa: E402
import quorvel  # noqa: E402
from helpers import capture  # noqa: E402


def main():
    out = inhost.arguments()[0]
    inhost.empty_scene()
    body = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "body", subdivisions=2, radius=1.0)
    inhost.add_keys(body, [("Smile", lambda p: (p[0] * 1.5, p[1], p[2] + 0.25))])
    shirt = inhost.made_by(bpy.ops.mesh.primitive_cube_add, "shirt", size=2.4)
    inhost.add_keys(shirt, [("Smile", lambda p: p)])
    k = 4
    binding_record.install(body, shirt, k)
    body["f_oA"]["test"] = [[1.5, -2.0, 0.1], [3.25]]

    body_keys = [list(inhost.floats(kb.data)) for kb in body.data.shape_keys.key_blocks]
    shirt_keys = [list(inhost.floats(kb.data)) for kb in shirt.data.shape_keys.key_blocks]
    q = quorvel.load()
    b, s = body.as_pointer(), shirt.as_pointer()
    calls = {}

    def call(label, fn, *args):
        result, printed = capture(fn, *args)
        calls[label] = {"result": result, "printed": printed.hex()}

    call("mesh_changed", q.mesh_changed, b)
    call("vertex_count", q.vertex_count, b)
    call("vertex_position", q.vertex_position, 5, 2, b)
    call("key_position", q.key_position, 5, 0, b, 1)
    call("key_position_missing", q.key_position, 0, 0, b, 7)
    call("distance", q.distance, tuple(body.data.vertices[3].co), tuple(shirt.data.vertices[6].co))
    call("partner_of_guest", q.partner, s)
    call("print_partner_name", q.print_partner_name, b)
    call("print_key_block", q.print_key_block, s, 1)
    call("print_test_list", q.print_test_list, b)
    call("record_count", q.record_count, b)
    call("bind_weights", q.bind_weights, b, s, k)
    weights = shirt["f_oS"].to_dict()["fWeight"]
    call("apply_weights", q.apply_weights, s, 1, b, 1, k)
    shirt_key = inhost.floats(shirt.data.shape_keys.key_blocks[1].data)
    call("write_key_position", q.write_key_position, s, 2, (0.1, -0.7, 1e30), 1)
    call("apply_saved_set", q.apply_saved_set, b, 1)
    call("reset_count", q.reset_count, b)
    call("mesh_changed_after_reset", q.mesh_changed, b)

    facts = {
        "bits": inhost.BITS,
        "body_address": b, "shirt_address": s,
        "body_name": "OB" + body.name, "shirt_name": "OB" + shirt.name,
        "body_rest": list(inhost.floats(body.data.vertices)),
        "body_keys": body_keys,
        "shirt_rest": list(inhost.floats(shirt.data.vertices)),
        "shirt_keys": shirt_keys,
        "body_vertices": len(body.data.vertices),
        "k": k,
        "weights": weights,
        "shirt_key_after_apply": list(shirt_key),
        "shirt_key_after_write": list(inhost.floats(shirt.data.shape_keys.key_blocks[1].data)),
        "body_key_after_saved_set": list(inhost.floats(body.data.shape_keys.key_blocks[1].data)),
        "test_after": body["f_oA"].to_dict()["test"],
        "sO_after": body["sO"],
        "iO_after": body["iO"],
        "oA_on_guest": shirt.get("oA"), "oS_on_body": body.get("oS"),
        "called": sorted(calls),
    }
    inhost.write_json(out, {"calls": calls, "facts": facts})


main()
