"""The add-on's whole job inside the real host, timed: building the binding
record with the package's builder (quorvel.record.install, as
docs/examples/binding_record.py does), binding, applying one shape key;
against what an add-on author writes without the library: the host's own
mathutils.kdtree (find_n) for the nearest vertices, the weights with numpy,
application with foreach_get/foreach_set.

The builder is also timed against its floor: handing the same record to the
host (obj[key] = value for every key) from nested lists of floats built
beforehand, untimed ("handover"); "builder" is install() end to end with
numpy, "builder_nonp" without it.  The three start from objects without a
record and take turns from round to round.

  tools/blender-host.sh run amd64 bench/realhost/job_bench.py [SIZE]... [--rounds R] [--k K]

SIZE is the main mesh's vertex count (default 100000 and 1000000); the
guest has 0.9 of it.  Both are random points in a cube, the main key moves
every vertex.  The library's report goes to /dev/null.  Prints one row per
size with the median of R rounds (default 3) of each step, in seconds.
"""

import gc
import os
import statistics
import struct
import sys
import time
from pathlib import Path

import bpy
import numpy

CHECKOUT = Path(__file__).resolve().parents[2]
for folder in (CHECKOUT / "python", CHECKOUT / "docs" / "examples", Path(__file__).resolve().parent):
    sys.path.insert(0, str(folder))
import binding_record  # noqa: E402
import handwritten  # noqa: E402
import quorvel  # noqa: E402
from handwritten import coords  # noqa: E402
from quorvel import record, summary  # noqa: E402


def mesh_object(name, points, shifted=None):
    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(len(points))
    mesh.vertices.foreach_set("co", points.ravel())
    ob = bpy.data.objects.new(name, mesh)
    ob.shape_key_add(name="Basis")
    kb = ob.shape_key_add(name="Key", from_mix=False)
    if shifted is not None:
        kb.data.foreach_set("co", shifted.ravel())
    return ob


def to_null(fn, *args):
    """Runs fn with the process's standard output on /dev/null."""
    quorvel.flush()
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        fn(*args)
        quorvel.flush()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def peer_apply(main, guest, index, weight):
    n, m = len(main.data.vertices), len(guest.data.vertices)
    handwritten.apply(coords(main.data.vertices, n), main.data.shape_keys.key_blocks[1],
                      coords(guest.data.vertices, m), guest.data.shape_keys.key_blocks[1], index, weight)


def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return time.perf_counter() - start, value


def handover_values(main, guest, k):
    """The record as nested lists of floats, as a hand-written builder ends up with it."""
    main_rest = coords(main.data.vertices, len(main.data.vertices)).tolist()
    guest_rest = coords(guest.data.vertices, len(guest.data.vertices)).tolist()
    values = [
        (main, "f_oA", {"fVerts": main_rest, "fWeight": {"1": 0.0}}),
        (guest, "f_oS", {"fVerts": guest_rest, "fWeight": [[[0.0, 0.0]] * k] * len(guest_rest)}),
        (main, "iO", len(main_rest)),
        (guest, "iO", len(guest_rest)),
        (main, "sO", " " * 11),
        (main.data, "Mesh", {"rest": main_rest, "sActive": "rest"}),
    ]
    for holder, key, partner in ((guest, "oA", main), (main, "oS", guest)):
        value = record.partner_value(partner.as_pointer())
        if value is not None:
            values.append((holder, key, value))
    return values


def hand_over(values):
    for holder, key, value in values:
        holder[key] = value


def record_steps(main, guest, k, turn):
    """handover, builder, builder_nonp, each from objects without a record, in an order per turn."""
    def handover():
        with record._collector_paused():  # building them is not what is timed
            values = handover_values(main, guest, k)
        took, _ = timed(hand_over, values)
        del values
        return took

    steps = [("handover", handover),
             ("builder", lambda: timed(record.install, main, guest, k, "rest", True)[0]),
             ("builder_nonp", lambda: timed(record.install, main, guest, k, "rest", False)[0])]
    steps = steps[turn % 3:] + steps[:turn % 3]
    t = {}
    for name, step in steps:
        record.remove(main, guest)
        gc.collect()
        t[name] = step()
    return t


def one_round(n, k, rng, q, turn):
    main_points = rng.uniform(-1.0, 1.0, (n, 3)).astype(numpy.float32)
    moved = (main_points * numpy.float32(1.1)).astype(numpy.float32)
    guest_points = rng.uniform(-1.0, 1.0, (int(0.9 * n), 3)).astype(numpy.float32)
    main = mesh_object("qvbench_main", main_points, moved)
    guest = mesh_object("qvbench_guest", guest_points)
    t = record_steps(main, guest, k, turn)
    record.remove(main, guest)
    gc.collect()
    t["record"], _ = timed(binding_record.install, main, guest, k)
    m_ptr, g_ptr = main.as_pointer(), guest.as_pointer()
    t["bind"], _ = timed(to_null, q.bind_weights, m_ptr, g_ptr, k)
    t["apply"], _ = timed(to_null, q.apply_weights, g_ptr, 1, m_ptr, 1, k)
    t["summary"], _ = timed(lambda: (summary.binding(main, guest, k), summary.transfer(guest, 1)))
    t["peer_bind"], (index, weight) = timed(handwritten.bind, main, guest, k)
    t["peer_apply"], _ = timed(peer_apply, main, guest, index, weight)
    for ob in (main, guest):
        mesh = ob.data
        ob.shape_key_clear()
        bpy.data.objects.remove(ob)
        bpy.data.meshes.remove(mesh)
    return t


def main():
    rounds, k, sizes = handwritten.arguments([100000, 1000000])
    q = quorvel.load()
    rng = numpy.random.default_rng(1)
    print("host %s, %d-bit, %s, K = %d, medians of %d rounds, seconds"
          % (bpy.app.version_string, struct.calcsize("P") * 8, os.path.basename(q.path), k, rounds))
    builders = ["handover", "builder", "builder_nonp"]
    steps = ["record", "bind", "apply", "peer_bind", "peer_apply", "summary"]
    print("%10s %10s " % ("main", "guest") + " ".join("%12s" % s for s in builders)
          + "  numpy/hand  nonp/hand")
    rows = []
    for n in sizes:
        runs = [one_round(n, k, rng, q, turn) for turn in range(rounds)]
        med = {s: statistics.median(r[s] for r in runs) for s in builders + steps}
        rows.append((n, med))
        print("%10d %10d " % (n, int(0.9 * n)) + " ".join("%12.3f" % med[s] for s in builders)
              + "  %10.2f %10.2f" % (med["builder"] / med["handover"], med["builder_nonp"] / med["handover"]))
        sys.stdout.flush()
    print()
    print("%10s %10s " % ("main", "guest") + " ".join("%10s" % s for s in steps) + "   job/peer")
    for n, med in rows:
        job = med["record"] + med["bind"] + med["apply"]
        peer = med["peer_bind"] + med["peer_apply"]
        print("%10d %10d " % (n, int(0.9 * n)) + " ".join("%10.3f" % med[s] for s in steps)
              + "   %8.2f" % (job / peer))
    sys.stdout.flush()


main()
