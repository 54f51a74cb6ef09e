/*
 * Measures two float triples through pointDistance, with -1 as the answer when either is null.
 */
#include "distance.h"

#include "environment.h"
#include "quorvel.h"
#include "record.h"

using namespace quorvel;

namespace {

QUORVEL_OPAQUE float distanceOf(const float* p, const float* q) {
    if (!p || !q) return -1.0f; /* never follow a null point */
    float a[3], b[3];
    memcpy(a, p, sizeof a);
    memcpy(b, q, sizeof b);
    // Equal infinities on one axis subtract to NaN, which leaves as definedNaN's one NaN.
    return definedNaN(pointDistance(a, b));
}

} // namespace

float fΔΔ求两点对角线长(const float* p, const float* q) {
    DefinedEnvironment environment;
    return distanceOf(p, q);
}
