/*
** The order in which the nearest search takes the guest points: along a
** Morton curve through their bounding box, sorted by radix.
*/
#include <string.h>

#include "config.h"
#include "search_parts.h"

namespace quorvel {
namespace {

constexpr int kCellBits = 10; /* per axis: a grid of 2^30 cells */
constexpr uint32_t kCellMax = (1u << kCellBits) - 1;

/* The 10 bits of v spread to every third bit. */
uint32_t spreadBits(uint32_t v) {
    v = (v | v << 16) & 0x030000FFu;
    v = (v | v << 8) & 0x0300F00Fu;
    v = (v | v << 4) & 0x030C30C3u;
    v = (v | v << 2) & 0x09249249u;
    return v;
}

uint32_t cellOf(float v, double lo, double scale) {
    double t = (static_cast<double>(v) - lo) * scale;
    if (!(t >= 0.0)) return 0; /* also NaN */
    if (t >= kCellMax) return kCellMax;
    return static_cast<uint32_t>(t);
}

/* Stable sort of keys by bits 32 .. 32 + 3 * kCellBits - 1, kCellBits at a
** time; returns the block that ends up holding them. */
uint64_t* sortKeys(uint64_t* keys, uint64_t* spare, int32_t m) {
    constexpr uint32_t kBuckets = 1u << kCellBits;
    for (int d = 0; d < 3; ++d) {
        uint32_t count[kBuckets];
        memset(count, 0, sizeof count);
        int shift = 32 + kCellBits * d;
        for (int32_t i = 0; i < m; ++i) ++count[(keys[i] >> shift) & (kBuckets - 1)];
        uint32_t sum = 0;
        for (uint32_t b = 0; b < kBuckets; ++b) {
            uint32_t c = count[b];
            count[b] = sum;
            sum += c;
        }
        for (int32_t i = 0; i < m; ++i) spare[count[(keys[i] >> shift) & (kBuckets - 1)]++] = keys[i];
        uint64_t* t = keys;
        keys = spare;
        spare = t;
    }
    return keys;
}

} // namespace

/* The guest points along a Morton curve through their bounding box, so
** that each point is searched right after one close to it: the tree's
** nodes are then at hand, and the point before gives a good first worst.
** Returns keys whose low halves are the point indices in that order, and
** copies the points themselves in that order, so that the search reads
** them one after another. */
const uint64_t* orderPoints(const NearestSearch& s, const float* guest, int32_t m) {
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false;
    for (int32_t i = 0; i < m; ++i) {
        const float* p = pointAt(guest, i);
        if (!finitePoint(p)) continue;
        for (int a = 0; a < 3; ++a) {
            if (!any || p[a] < lo[a]) lo[a] = p[a];
            if (!any || p[a] > hi[a]) hi[a] = p[a];
        }
        any = true;
    }
    double scale[3];
    for (int a = 0; a < 3; ++a) {
        double extent = static_cast<double>(hi[a]) - lo[a];
        scale[a] = extent > 0.0 ? (kCellMax + 1) / extent : 0.0;
    }
    for (int32_t i = 0; i < m; ++i) {
        const float* p = pointAt(guest, i);
        uint32_t code = 0;
        for (int a = 0; a < 3; ++a) code |= spreadBits(cellOf(p[a], lo[a], scale[a])) << a;
        s.keys[i] = static_cast<uint64_t>(code) << 32 | static_cast<uint32_t>(i);
    }
    const uint64_t* order = sortKeys(s.keys, s.keys + m, m);
    for (int32_t q = 0; q < m; ++q) {
        if (q + kAhead < m) QUORVEL_PREFETCH(pointAt(guest, static_cast<int32_t>(order[q + kAhead] & 0xffffffffu)));
        memcpy(s.points + 3 * static_cast<size_t>(q), pointAt(guest, static_cast<int32_t>(order[q] & 0xffffffffu)),
               3 * sizeof(float));
    }
    return order;
}

} // namespace quorvel
