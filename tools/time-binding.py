#!/usr/bin/env python3
"""Times one weight binding on stand-in records, through the Python module.

Usage: tools/time-binding.py N M K [BUILD]   (BUILD defaults to build/linux-x64)

N main vertices on a square grid, M guest vertices on a grid offset from it,
K influences.  The binding report goes to standard output, so redirect it to
where the host's output would go (a file, /dev/null); the time, measured from
the call to the flushed end of the report, goes to standard error.  N = 1
leaves the search next to nothing and so times the report alone.
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "python" / "tests")]

import quorvel  # noqa: E402
import standin  # noqa: E402


def grid(count, dx, dy, z):
    side = max(1, int(count ** 0.5))
    return [(float(i % side) + dx, float(i // side) + dy, z) for i in range(count)]


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    n, m, k = (int(a) for a in argv[:3])
    build = Path(argv[3]) if len(argv) == 4 else ROOT / "build" / "linux-x64"
    q = quorvel.load(build / quorvel.library_filename())
    scene = standin.Scene(standin.load_host(build / "host" / "libquorvel_host_c.so"))
    body = scene.mesh_object("body", grid(n, 0.0, 0.0, 0.0))
    shirt = scene.mesh_object("shirt", grid(m, 0.3, 0.4, 0.5))
    q.flush()
    start = time.perf_counter()
    q.bind_weights(body, shirt, k)
    q.flush()
    sys.stderr.write("bind_weights  N=%d M=%d K=%d: %.3f s\n" % (n, m, k, time.perf_counter() - start))
    scene.close()


if __name__ == "__main__":
    main(sys.argv[1:])
