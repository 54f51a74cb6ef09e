/*
** Random point sets for the search and binding tests: x y z per point, one
** float after another, as the position tables hold them.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <vector>

namespace qt {

using Points = std::vector<float>;
using Rng = std::mt19937;

inline float uniform(Rng& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

/* count points uniform in the cube [-half, half]³. */
inline Points inBox(Rng& rng, int32_t count, float half) {
    Points p(3 * static_cast<size_t>(count));
    for (float& c : p) c = uniform(rng, -half, half);
    return p;
}

} // namespace qt
