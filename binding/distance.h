/*
** The one distance of the system: the export and the nearest search both
** use it, so that a search compares exactly the floats the export returns.
*/
#ifndef QUORVEL_DISTANCE_H
#define QUORVEL_DISTANCE_H

#include <math.h>

namespace quorvel {

/* Euclidean distance of two float triples.  The differences are rounded to
** float; their squares, the sum (x first) and the root are formed in double
** and the root is rounded to float once.  A float widened to double has a
** 24-bit significand, so its square is exact in double: d * d is the very
** value a power function returns for d raised to 2.0, on every platform. */
inline float pointDistance(const float* p, const float* q) {
    float dx = p[0] - q[0];
    float dy = p[1] - q[1];
    float dz = p[2] - q[2];
    double sx = dx, sy = dy, sz = dz;
    return static_cast<float>(sqrt((sx * sx + sy * sy) + sz * sz));
}

} // namespace quorvel

#endif
