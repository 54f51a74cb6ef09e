#include "positions.h"

#include "quorvel.h"

namespace quorvel {
namespace {

void fetchPosition(void* ob, int32_t v, float* xyz) {
    for (int32_t a = 0; a < 3; ++a) xyz[a] = fΔΔ根据索引返回网点位置(v, a, ob);
}

} // namespace

void fillPositionTable(void* ob, int32_t count, float* xyz) {
    for (int32_t v = 0; v < count; ++v) fetchPosition(ob, v, xyz + 3 * static_cast<size_t>(v));
}

void fillMainPoints(void* ob, int32_t count, IndexPoint* points) {
    for (int32_t v = 0; v < count; ++v) fetchPosition(ob, v, points[v].xyz);
}

} // namespace quorvel
