"""A brute-force model of the library's arithmetic, in 32-bit float steps
(struct rounds each operation), for expected values that never come from
the library itself: the tests inside the host (tests/realhost/test_exports.py)
hold the library's results there to it, where the C++ reference model does
not run.
"""

import math

from helpers import f32


def ref_distance(p, q):
    d = [f32(f32(a) - f32(b)) for a, b in zip(p, q)]
    return f32(math.sqrt((d[0] ** 2.0 + d[1] ** 2.0) + d[2] ** 2.0))


RADIUS = f32(100000.0)
ZERO_DISTANCE = f32(1e-5)


def ref_bind(main, guest, k):
    """For each guest vertex, K (main index, distance) pairs, nearest first, ties to the lower index."""
    bound = []
    for g in guest:
        slots = []
        for _ in range(k):
            best, pick = RADIUS, None
            for idx, m in enumerate(main):
                d = ref_distance(g, m)
                if d == 0.0:
                    d = ZERO_DISTANCE
                if best > d and idx not in [s[0] for s in slots]:
                    best, pick = d, idx
            assert pick is not None, "scenario must fill every slot"
            slots.append((pick, best))
        bound.append(slots)
    return bound


def ref_weights(distances):
    total_distance = 0.0
    for d in distances:
        total_distance = f32(total_distance + d)
    inverses, total = [], 0.0
    for d in distances:
        t = f32(1.0 / f32(d / total_distance))
        inverses.append(t)
        total = f32(total + t)
    return [f32(t / total) for t in inverses]


def ref_apply(guest_rest, main_rest, main_key, bound, weights):
    result = []
    for i, rest in enumerate(guest_rest):
        v = [f32(c) for c in rest]
        for (idx, _), w in zip(bound[i], weights[i]):
            for a in range(3):
                t = f32(f32(main_key[idx][a]) - f32(main_rest[idx][a]))
                v[a] = f32(v[a] + f32(t * w))
        result.append(v)
    return result
