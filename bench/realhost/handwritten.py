"""What both in-host benchmarks time the library against, and what they
share: the job as an add-on author writes it without the library (the
host's own mathutils.kdtree, one find_n per guest vertex; inverse-distance
weights with numpy; application with foreach_get/foreach_set), and the
benchmarks' arguments."""

import sys

import numpy
from mathutils import kdtree


def arguments(default_sizes):
    """(rounds, k, sizes) from the script's arguments after "--": [SIZE]... [--rounds R] [--k K]."""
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
    return rounds, k, sizes or list(default_sizes)


def coords(seq, count):
    """The positions of a vertex or key-block collection, (count, 3) float32."""
    flat = numpy.empty(3 * count, dtype=numpy.float32)
    seq.foreach_get("co", flat)
    return flat.reshape(count, 3)


def bind(main, guest, k):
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


def apply(main_rest, main_key, guest_rest, guest_key, index, weight):
    """The guest key: its rest moved by the weighted moves of its main vertices from rest to key."""
    move = coords(main_key.data, len(main_rest)) - main_rest
    result = guest_rest + (weight[:, :, None] * move[index]).sum(axis=1)
    guest_key.data.foreach_set("co", result.astype(numpy.float32).ravel())
