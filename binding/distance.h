/*
** The one distance of the system: the export and the nearest search both
** use it, so that a search compares exactly the floats the export returns.
**
** It comes in two halves so that the search can decide on the squared sum
** alone whether a candidate can matter, and take the root only when it
** can; pointDistance is the two halves in a row, nothing else.
*/
#ifndef QUORVEL_DISTANCE_H
#define QUORVEL_DISTANCE_H

#include <math.h>

namespace quorvel {

/* The differences p - q rounded to float, each widened to double and
** squared, the squares added x first.  A float widened to double has a
** 24-bit significand, so its square is exact in double: d * d is the very
** value a power function returns for d raised to 2.0, on every platform. */
inline double squaredSum(const float* p, const float* q) {
    float dx = p[0] - q[0];
    float dy = p[1] - q[1];
    float dz = p[2] - q[2];
    double sx = dx, sy = dy, sz = dz;
    return (sx * sx + sy * sy) + sz * sz;
}

/* The root of a squared sum, in double, rounded to float once. */
inline float distanceOfSquaredSum(double sum) { return static_cast<float>(sqrt(sum)); }

/* Euclidean distance of two float triples. */
inline float pointDistance(const float* p, const float* q) { return distanceOfSquaredSum(squaredSum(p, q)); }

} // namespace quorvel

#endif
