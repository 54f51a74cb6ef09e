"""The add-on author's kit in the host: the record builder with and without
numpy, the report sent to a file, the summary with and without numpy.

  kit.py -- OUT

Writes OUT/facts.json and OUT/report.log; prints marker lines on the
process's standard output around the report's block.
"""

import ctypes
import sys
from pathlib import Path

import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402
import quorvel  # noqa: E402
from quorvel import record, summary  # noqa: E402


def tree(obj, key):
    value = obj[key]
    return value.to_dict() if hasattr(value, "to_dict") else value


def builder(main, guest, k):
    """The record built both ways: equal trees, the meshes' own floats, the shapes read."""
    made = {}
    for use_numpy in (True, False):
        record.install(main, guest, k, use_numpy=use_numpy)
        made[use_numpy] = {"main": {key: tree(main, key) for key in ("f_oA", "iO", "sO")},
                           "guest": {key: tree(guest, key) for key in ("f_oS", "iO")},
                           "mesh": tree(main.data, "Mesh")}
    facts = {"same_both_ways": made[True] == made[False]}
    for name, ob, group in (("main", main, "f_oA"), ("guest", guest, "f_oS")):
        floats = list(inhost.floats(ob.data.vertices))
        facts[name + "_rest_is_the_mesh"] = \
            [c for p in made[False][name][group]["fVerts"] for c in p] == floats
        facts[name + "_rest_kinds"] = sorted({"%s%d" % (v.typecode, len(v)) for v in ob[group]["fVerts"]})
    table = guest["f_oS"]["fWeight"]
    facts["table"] = [len(table), sorted({len(row) for row in table}),
                      sorted({(s.typecode, tuple(s.to_list())) for row in table for s in row})]
    facts["mesh_sets"] = sorted(main.data["Mesh"].keys())
    facts["small"] = [main["iO"], guest["iO"], main["sO"]]
    return facts


def report(q, ob, log):
    """A report in its block: the library, Python, and the C runtime's own output of the process."""
    libc = ctypes.CDLL(None)
    libc.puts.argtypes = (ctypes.c_char_p,)
    print("kit: before")
    sys.stdout.flush()
    with quorvel.report_to(log):
        q.print_key_block(ob.as_pointer(), 1)
        print("kit: python inside")
        libc.puts(b"kit: C inside")
        q.reset_count(ob.as_pointer())
    print("kit: after")
    sys.stdout.flush()
    q.reset_count(ob.as_pointer())  # after the block: on the console again
    quorvel.flush()


def summaries(q, main, guest, k):
    record.install(main, guest, k)
    with quorvel.report_to(None):
        q.bind_weights(main.as_pointer(), guest.as_pointer(), k)
        q.apply_weights(guest.as_pointer(), 1, main.as_pointer(), 1, k)
    got = {}
    for use_numpy in (True, False):
        b = summary.binding(main, guest, use_numpy=use_numpy)
        t = summary.transfer(guest, 1, use_numpy=use_numpy)
        got[use_numpy] = [list(b[:7]), b.farthest, list(b.farthest_at), list(t[:4]), t.largest, t.mean]
    return got


def main():
    out = Path(inhost.arguments()[0])
    inhost.empty_scene()
    body = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0)
    inhost.add_keys(body, [("Smile", lambda p: (p[0] * 1.2, p[1], p[2] + 0.1))])
    shirt = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "shirt", subdivisions=3, radius=1.2)
    inhost.add_keys(shirt, [("Smile", lambda p: p)])
    q = quorvel.load()
    facts = {"smile": list(inhost.floats(body.data.shape_keys.key_blocks[1].data))}
    report(q, body, out / "report.log")  # before the record: no recorded count to reset
    facts["builder"] = builder(body, shirt, 5)
    facts["summaries"] = summaries(q, body, shirt, 5)
    facts["vertices"] = [len(body.data.vertices), len(shirt.data.vertices)]
    inhost.write_json(out / "facts.json", facts)


main()
