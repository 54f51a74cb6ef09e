/*
** Nearest search of weight binding: for one guest point, slot by slot, the
** nearest main vertex that no earlier slot holds.
**
** The ranking is exact and fixed: distances are the floats of
** pointDistance, a distance of exactly 0 counts as 1e-5, only vertices
** strictly nearer than 100000 qualify, and among equal distances the lower
** index wins.  A slot that finds no vertex is empty: index -1, distance -1.
*/
#ifndef QUORVEL_SEARCH_H
#define QUORVEL_SEARCH_H

#include <stdint.h>

namespace quorvel {

constexpr float kSearchRadius = 100000.0f;
constexpr float kZeroDistance = 1e-5f; /* stands in for a distance of 0 */
constexpr int32_t kEmptyIndex = -1;
constexpr float kEmptyDistance = -1.0f;

/* Fills slotIndex[0..K-1] and slotDistance[0..K-1] for `point` against the
** n rows of mainPositions.  chosen is scratch of K ints. */
void findNearestSlots(const float* point, float* const* mainPositions, int32_t n, int32_t K,
                      int32_t* chosen, int32_t* slotIndex, float* slotDistance);

} // namespace quorvel

#endif
