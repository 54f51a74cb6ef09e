"""The add-on's Transfer all button inside the real host, timed against the same
job written by hand: the host's own mathutils.kdtree (find_n) for the nearest
vertices, inverse-distance weights with numpy, each key applied with
foreach_get/foreach_set (bench/realhost/job_bench.py's peer, over every key).

Each round makes a main mesh of SIZE random points in a cube with three
shape keys and a guest of 0.9 of it, both with the same transform, and
presses Transfer all three times as the button does (the operator, then the
host's undo step), with the add-on's default preferences: no report, the
binding record kept between presses.  The first press makes the record; the
second and third reuse it.  The hand-written job runs in the same round on
the same meshes.  Resident memory is read after each press (and once the
host's allocator has given back what it holds free).

  tools/blender-host.sh run 2.83-amd64 bench/realhost/addon_bench.py [SIZE] [--rounds R] [--k K]

(with QUORVEL_LIBRARY naming the file of the host's profile, e.g.
build/linux-x64-host283/libquorvel64.so).  SIZE defaults to 1000000, R to
3, K to 8.  Prints each round's figures, then the medians: the presses and
the hand-written job in seconds, each press over the hand-written job, and
of the first and the repeat press the share of its parts (the status line,
jobs.line() as a whole; the record check; the library's calls).
"""

import ctypes
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

import addon_utils
import bpy
import numpy

CHECKOUT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
import handwritten  # noqa: E402
from handwritten import coords  # noqa: E402

KEYS = 3


def install_addon(folder):
    """The add-on as the zip lays it out (the package inside it), enabled from folder."""
    target = folder / "quorvel_addon"
    shutil.copytree(str(CHECKOUT / "addon" / "quorvel_addon"), str(target),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(str(CHECKOUT / "python" / "quorvel"), str(target / "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    sys.path.insert(0, str(folder))
    return addon_utils.enable("quorvel_addon", default_set=True)


def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


_libc = ctypes.CDLL(None)


def settled_mb():
    """Resident memory once the C heap has given back its free pages."""
    try:
        _libc.malloc_trim(0)
    except AttributeError:
        pass
    return resident_mb()


def mesh_object(name, points, keys):
    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(len(points))
    mesh.vertices.foreach_set("co", points.ravel())
    ob = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(ob)
    ob.shape_key_add(name="Basis")
    for i, shaped in enumerate(keys):
        kb = ob.shape_key_add(name="Key%d" % (i + 1), from_mix=False)
        kb.data.foreach_set("co", shaped.ravel())
    return ob


def hand_written(main, guest, k):
    """The job written by hand (handwritten.py), every key of the main applied to the guest's key
    of its name."""
    index, weight = handwritten.bind(main, guest, k)
    rest = coords(main.data.vertices, len(main.data.vertices))
    guest_rest = coords(guest.data.vertices, len(guest.data.vertices))
    blocks, guest_blocks = main.data.shape_keys.key_blocks, guest.data.shape_keys.key_blocks
    for kb in blocks[1:]:
        handwritten.apply(rest, kb, guest_rest, guest_blocks[kb.name], index, weight)


class Parts:
    """Time spent in the add-on's parts during a press, by wrapping them."""

    def __init__(self, jobs):
        self.t = {"summary": 0.0, "record": 0.0, "library": 0.0}
        self._wrap(jobs, "line", "summary")  # the status line: all it reads and reckons
        self._wrap(jobs.record, "reinstall_if_changed", "record")
        lib = jobs.library()
        self._wrap(lib, "bind_weights", "library")
        self._wrap(lib, "apply_weights", "library")

    def _wrap(self, holder, name, part):
        fn = getattr(holder, name)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.t[part] += time.perf_counter() - start
        setattr(holder, name, timed)

    def take(self):
        got, self.t = self.t, {part: 0.0 for part in self.t}
        return got


def press():
    start = time.perf_counter()
    result = bpy.ops.object.quorvel_transfer_all("EXEC_DEFAULT", True)  # as a button: then its undo step
    took = time.perf_counter() - start
    if result != {"FINISHED"}:
        raise RuntimeError("Transfer all: %s" % result)
    return took


def one_round(n, k, rng, parts):
    for ob in list(bpy.data.objects):
        bpy.data.objects.remove(ob)
    for mesh in list(bpy.data.meshes):
        bpy.data.meshes.remove(mesh)
    main_points = rng.uniform(-1.0, 1.0, (n, 3)).astype(numpy.float32)
    keys = [(main_points * numpy.float32(1.0 + 0.05 * (i + 1))).astype(numpy.float32) for i in range(KEYS)]
    main = mesh_object("body", main_points, keys)
    guest = mesh_object("shirt", rng.uniform(-1.0, 1.0, (int(0.9 * n), 3)).astype(numpy.float32), [])
    guest.quorvel.main = main
    guest.quorvel.k = k
    for ob in bpy.data.objects:
        ob.select_set(ob == guest)
    bpy.context.view_layer.objects.active = guest
    bpy.ops.ed.undo_push(message="bench: scene made")
    t = {"before_mb": settled_mb()}
    parts.take()
    t["first"] = press()
    t.update({"first_" + part: v for part, v in parts.take().items()})
    t["first_mb"], t["first_settled_mb"] = resident_mb(), settled_mb()
    parts.take()
    t["repeat"] = press()
    t.update({"repeat_" + part: v for part, v in parts.take().items()})
    t["third"] = press()
    t["third_mb"], t["third_settled_mb"] = resident_mb(), settled_mb()
    start = time.perf_counter()
    hand_written(main, guest, k)
    t["hand"] = time.perf_counter() - start
    return t


def main():
    rounds, k, sizes = handwritten.arguments([1000000])
    n = sizes[0]
    folder = Path(tempfile.mkdtemp(prefix="quorvel-bench-"))
    install_addon(folder)
    from quorvel_addon import jobs
    for ob in list(bpy.data.objects):  # the factory scene's, so that the library's host check runs here
        bpy.data.objects.remove(ob)
    parts = Parts(jobs)
    rng = numpy.random.default_rng(1)
    print("host %s, %d-bit, %s, main %d / guest %d vertices, %d keys, K = %d, %d rounds"
          % (bpy.app.version_string, struct.calcsize("P") * 8, os.path.basename(jobs.library().path),
             n, int(0.9 * n), KEYS, k, rounds))
    shares = ["%s %s%%" % (which, part) for which in ("first", "repeat") for part in ("summary", "record", "library")]
    columns = ["first", "repeat", "third", "hand", "first/hand", "repeat/hand"] + shares + \
        ["first_mb", "third_mb", "third/first", "settled third/first"]
    print(" ".join("%15s" % c for c in ["round"] + columns))
    rows = []
    for r in range(rounds):
        t = one_round(n, k, rng, parts)
        t["first/hand"] = t["first"] / t["hand"]
        t["repeat/hand"] = t["repeat"] / t["hand"]
        for which in ("first", "repeat"):
            for part in ("summary", "record", "library"):
                t["%s %s%%" % (which, part)] = 100.0 * t[which + "_" + part] / t[which]
        t["third/first"] = t["third_mb"] / t["first_mb"]
        t["settled third/first"] = t["third_settled_mb"] / t["first_settled_mb"]
        rows.append(t)
        print(" ".join(["%15d" % r] + ["%15.3f" % t[c] for c in columns]))
        sys.stdout.flush()
    print(" ".join(["%15s" % "median"] + ["%15.3f" % statistics.median(t[c] for t in rows) for c in columns]))
    sys.stdout.flush()
    shutil.rmtree(str(folder), ignore_errors=True)


main()
