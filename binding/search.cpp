#include "search.h"

#include "distance.h"

namespace quorvel {
namespace {

bool alreadyChosen(const int32_t* chosen, int32_t K, int32_t k) {
    bool found = false;
    for (int32_t e = 0; e < K; ++e) found |= chosen[e] == k;
    return found;
}

} // namespace

void findNearestSlots(const float* point, float* const* mainPositions, int32_t n, int32_t K,
                      int32_t* chosen, int32_t* slotIndex, float* slotDistance) {
    for (int32_t j = 0; j < K; ++j) chosen[j] = kEmptyIndex;
    for (int32_t j = 0; j < K; ++j) {
        float best = kSearchRadius;
        slotIndex[j] = kEmptyIndex;
        slotDistance[j] = kEmptyDistance;
        for (int32_t k = 0; k < n; ++k) {
            float d = pointDistance(point, mainPositions[k]);
            if (d == 0.0f) d = kZeroDistance;
            if (!(best > d) || alreadyChosen(chosen, K, k)) continue; /* NaN never passes */
            chosen[j] = k;
            slotIndex[j] = k;
            best = d;
            slotDistance[j] = d;
        }
    }
}

} // namespace quorvel
