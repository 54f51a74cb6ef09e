"""The add-on's whole job inside the real host, timed: building the binding
record the way docs/examples/binding_record.py builds it, binding, applying
one shape key; against what an add-on author writes without the library:
the host's own mathutils.kdtree (find_n) for the nearest vertices, the
weights with numpy, application with foreach_get/foreach_set.

  tools/blender-host.sh run amd64 bench/realhost/job_bench.py [SIZE]... [--rounds R] [--k K]

SIZE is the main mesh's vertex count (default 100000 and 1000000); the
guest has 0.9 of it.  Both are random points in a cube, the main key moves
every vertex.  The library's report goes to /dev/null.  Prints one row per
size with the median of R rounds (default 3) of each step, in seconds.
"""

import os
import statistics
import struct
import sys
import time
from pathlib import Path

import bpy
import numpy
from mathutils import kdtree

CHECKOUT = Path(__file__).resolve().parents[2]
for folder in (CHECKOUT / "python", CHECKOUT / "docs" / "examples"):
    sys.path.insert(0, str(folder))
import binding_record  # noqa: E402
import quorvel  # noqa: E402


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


def coords(seq, count):
    flat = numpy.empty(3 * count, dtype=numpy.float32)
    seq.foreach_get("co", flat)
    return flat.reshape(count, 3)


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


def peer_bind(main, guest, k):
    """Nearest main vertices by the host's k-d tree, inverse-distance weights with numpy."""
    n, m = len(main.data.vertices), len(guest.data.vertices)
    rest = coords(main.data.vertices, n)
    tree = kdtree.KDTree(n)
    for i, co in enumerate(rest.tolist()):
        tree.insert(co, i)
    tree.balance()
    index = numpy.full((m, k), -1, dtype=numpy.int64)
    distance = numpy.zeros((m, k))
    for i, co in enumerate(coords(guest.data.vertices, m).tolist()):
        for j, (_co, idx, dist) in enumerate(tree.find_n(co, k)):
            index[i, j] = idx
            distance[i, j] = dist
    inverse = 1.0 / numpy.maximum(distance, 1e-5)
    return index, inverse / inverse.sum(axis=1, keepdims=True)


def peer_apply(main, guest, index, weight):
    n, m = len(main.data.vertices), len(guest.data.vertices)
    move = coords(main.data.shape_keys.key_blocks[1].data, n) - coords(main.data.vertices, n)
    result = coords(guest.data.vertices, m) + (weight[:, :, None] * move[index]).sum(axis=1)
    guest.data.shape_keys.key_blocks[1].data.foreach_set("co", result.astype(numpy.float32).ravel())


def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return time.perf_counter() - start, value


def one_round(n, k, rng, q):
    main_points = rng.uniform(-1.0, 1.0, (n, 3)).astype(numpy.float32)
    moved = (main_points * numpy.float32(1.1)).astype(numpy.float32)
    guest_points = rng.uniform(-1.0, 1.0, (int(0.9 * n), 3)).astype(numpy.float32)
    main = mesh_object("qvbench_main", main_points, moved)
    guest = mesh_object("qvbench_guest", guest_points)
    t = {}
    t["record"], _ = timed(binding_record.install, main, guest, k)
    m_ptr, g_ptr = main.as_pointer(), guest.as_pointer()
    t["bind"], _ = timed(to_null, q.bind_weights, m_ptr, g_ptr, k)
    t["apply"], _ = timed(to_null, q.apply_weights, g_ptr, 1, m_ptr, 1, k)
    t["peer_bind"], (index, weight) = timed(peer_bind, main, guest, k)
    t["peer_apply"], _ = timed(peer_apply, main, guest, index, weight)
    for ob in (main, guest):
        mesh = ob.data
        ob.shape_key_clear()
        bpy.data.objects.remove(ob)
        bpy.data.meshes.remove(mesh)
    return t


def main():
    args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    rounds, k, sizes = 3, 8, []
    while args:
        a = args.pop(0)
        if a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--k":
            k = int(args.pop(0))
        else:
            sizes.append(int(a))
    sizes = sizes or [100000, 1000000]
    q = quorvel.load()
    rng = numpy.random.default_rng(1)
    print("host %s, %d-bit, %s, K = %d, medians of %d rounds, seconds"
          % (bpy.app.version_string, struct.calcsize("P") * 8, os.path.basename(q.path), k, rounds))
    steps = ["record", "bind", "apply", "peer_bind", "peer_apply"]
    print("%10s %10s " % ("main", "guest") + " ".join("%10s" % s for s in steps)
          + "   job/peer")
    for n in sizes:
        runs = [one_round(n, k, rng, q) for _ in range(rounds)]
        med = {s: statistics.median(r[s] for r in runs) for s in steps}
        job = med["record"] + med["bind"] + med["apply"]
        peer = med["peer_bind"] + med["peer_apply"]
        print("%10d %10d " % (n, int(0.9 * n)) + " ".join("%10.3f" % med[s] for s in steps)
              + "   %8.2f" % (job / peer))
        sys.stdout.flush()


main()
