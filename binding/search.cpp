/*
** The k-d tree of the nearest search and its queries.
**
** Why the tree never passes over a vertex that belongs in a slot.
**
** Write fl for rounding to float and dl for rounding to double.  The
** distance of guest point p and main vertex c is
**     F(S) = fl(sqrt(S)),  S = dl(dl(dx² + dy²) + dz²),  dx = fl(px - cx), ...
** (the squares are exact), and its rank key is (F(S), or 1e-5 when F(S)
** is 0, then the vertex index).  Every step of F and S is a rounding of a
** monotone operation, so:
**
** 1. F is non-decreasing in S.  For a float u > 0, u² is exact in double
**    (48 significant bits at most), its root is exactly u, so S >= u²
**    gives F(S) >= u.  With u the float just above the worst kept distance
**    w, a candidate with S >= u² has F(S) > w and S > 0 (so no zero
**    substitute): it ranks behind the worst kept one and can be dropped
**    without taking its root.  A candidate with S < u² is ranked with its
**    exact F(S); a tie with w is then decided by index, exactly.  Until K
**    vertices are kept, the worst is the radius itself, kept as (100000,
**    index -1): nothing at 100000 or beyond ranks before it.
**
** 2. For a box [lo, hi] and the point k = clamp(p, lo, hi), every vertex c
**    in the box has |fl(p - c)| >= |fl(p - k)| on every axis: k lies
**    between p and c, so the real difference p - c lies on the same side
**    of 0 as p - k and at least as far from it, and fl keeps that order (it
**    is monotone and odd).  The squares of the larger magnitudes are
**    larger, and dl of a sum is non-decreasing in each term, so S(p, c) >=
**    S(p, k).  The bound of a box is therefore squaredSum(p, k), the very
**    function of the distance applied to k, with the same roundings; a box
**    whose bound is >= u² holds nothing that ranks before the worst kept
**    vertex (point 1).  On one axis alone: every vertex on the far side of
**    a split lies beyond that side's edge e, so S >= fl(p - e)² there (the
**    other squares only add, and dl of a sum of terms >= 0 is at least each
**    term).
**
** 3. The worst kept distance only ever improves, and a first worst can be
**    taken from any K distinct vertices (measured from this very point), so
**    what was dropped against an earlier worst ranks behind the final one
**    too.  What the search keeps is then the first K qualifying vertices
**    of all of them, in whatever order it visits vertices.
**
** 4. A first look at a leaf is taken in float arithmetic, with the same
**    float differences: S' = fl(fl(fl(dx dx) + fl(dy dy)) + fl(dz dz)).
**    Each product and sum rounds up by a factor of at most 1 + 2^-24 (a sum
**    of two floats that lands among the subnormals is exact, a product
**    there is off by 2^-150 at most), so S' <= (1 + 2^-24)³ (dx² + dy² + dz²)
**    + 3 × 2^-150, while S >= (1 - 2^-53)² (dx² + dy² + dz²).  Hence S <
**    drop gives S' < drop (1 + 2^-22) + 2^-148, and a vertex whose S' is at
**    or above drop (1 + 2^-20) + 2^-140, rounded up to a float, cannot pass
**    S < drop; only the others are measured in double.  An S' that
**    overflows to infinity stands for squares of 2^127 and more, far
**    beyond any drop (never above the square of the float past the
**    radius).  Flushing subnormal results or operands to zero, should the
**    host ask for it, only makes S' smaller.
**
** Values that are not finite need no case of their own in the tree: a
** vertex with such a coordinate has an infinite or NaN S from every point
** and is never stored, and a guest point with one has an infinite or NaN
** S from every vertex, so its slots stay empty.  Float overflow of a
** difference rounds to infinity, which is monotone as well.
*/
#include "search.h"

#include <emmintrin.h>
#include <xmmintrin.h>
#include <math.h>
#include <string.h>

#include "distance.h"
#include "scratch.h"

namespace quorvel {
namespace {

/* Vertices of a leaf.  Every leaf but the last holds exactly this many and
** the last is padded with points at infinity, so that a leaf is always
** scanned as one block of fixed length, which the compiler vectorizes. */
constexpr int32_t kLeafSize = 16;
static_assert(kLeafSize <= 32, "a leaf's candidates are kept as the bits of 32");

/* Splits halve the leaves, so no path is longer than the 31 halvings of a
** 32-bit count, plus one. */
constexpr int kMaxDepth = 64;

/* How many guest points ahead the search fetches their memory. */
constexpr int32_t kAhead = 8;

/* The most candidates kept as a sorted list (below). */
constexpr int32_t kSortedKept = 32;

bool finiteFloat(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

bool finitePoint(const float* p) { return finiteFloat(p[0]) && finiteFloat(p[1]) && finiteFloat(p[2]); }

const float* pointAt(const float* xyz, int32_t i) { return xyz + 3 * static_cast<size_t>(i); }

/* ---- building the tree --------------------------------------------------- */

void swapPoints(IndexPoint* a, IndexPoint* b) {
    IndexPoint t = *a;
    *a = *b;
    *b = t;
}

void siftPointDown(IndexPoint* p, int32_t size, int32_t at, int axis) {
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= size) return;
        if (child + 1 < size && p[child + 1].xyz[axis] > p[child].xyz[axis]) ++child;
        if (!(p[child].xyz[axis] > p[at].xyz[axis])) return;
        swapPoints(p + at, p + child);
        at = child;
    }
}

/* The fallback of selectNth when its pivots keep coming out badly. */
void sortPoints(IndexPoint* p, int32_t size, int axis) {
    for (int32_t at = size / 2; at-- > 0;) siftPointDown(p, size, at, axis);
    for (int32_t end = size - 1; end > 0; --end) {
        swapPoints(p, p + end);
        siftPointDown(p, end, 0, axis);
    }
}

void insertionSortPoints(IndexPoint* p, int32_t size, int axis) {
    for (int32_t i = 1; i < size; ++i) {
        IndexPoint t = p[i];
        int32_t j = i;
        for (; j > 0 && p[j - 1].xyz[axis] > t.xyz[axis]; --j) p[j] = p[j - 1];
        p[j] = t;
    }
}

int floorLog2(int32_t v) {
    int r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

/* Moves the points of p[lo..hi] whose key on `axis` lies below the pivot
** (or at it, with orAt) to the front, without a branch on the keys, and
** returns where the rest begin. */
int32_t partitionBelow(IndexPoint* p, int32_t lo, int32_t hi, int axis, float pivot, bool orAt) {
    int32_t j = lo;
    for (int32_t k = lo; k <= hi; ++k) {
        IndexPoint t = p[k];
        float v = t.xyz[axis];
        int below = orAt ? v <= pivot : v < pivot;
        p[k] = p[j];
        p[j] = t;
        j += below;
    }
    return j;
}

/* Rearranges p[lo..hi] so that no key on `axis` before p[nth] exceeds it
** and none after it is below it.  The pivot of a large range is the wanted
** rank of a sample around it (Floyd and Rivest), so that little is left on
** the wrong side; each step splits the range three ways, below, at and
** above the pivot, so that runs of equal keys end a step instead of
** slowing it.  After more steps than any input should need, the range is
** heap sorted, so that nothing takes quadratic time. */
void selectRange(IndexPoint* p, int32_t lo, int32_t hi, int32_t nth, int axis, int tries) {
    while (hi - lo > 16) {
        if (tries-- == 0) {
            sortPoints(p + lo, hi - lo + 1, axis);
            return;
        }
        int32_t n = hi - lo + 1;
        if (n > 600) {
            double i = nth - lo + 1;
            double z = log(static_cast<double>(n));
            double sample = 0.5 * exp(2.0 * z / 3.0);
            double spread = 0.5 * sqrt(z * sample * (n - sample) / n) * (i < n / 2.0 ? -1.0 : 1.0);
            double from = nth - i * sample / n + spread;
            double to = nth + (n - i) * sample / n + spread;
            selectRange(p, from > lo ? static_cast<int32_t>(from) : lo, to < hi ? static_cast<int32_t>(to) : hi,
                        nth, axis, tries);
        } else {
            int32_t mid = lo + (hi - lo) / 2;
            if (p[mid].xyz[axis] < p[lo].xyz[axis]) swapPoints(p + mid, p + lo);
            if (p[hi].xyz[axis] < p[lo].xyz[axis]) swapPoints(p + hi, p + lo);
            if (p[hi].xyz[axis] < p[mid].xyz[axis]) swapPoints(p + hi, p + mid);
            swapPoints(p + mid, p + nth);
        }
        float pivot = p[nth].xyz[axis];
        int32_t at = partitionBelow(p, lo, hi, axis, pivot, false);
        if (nth < at) {
            hi = at - 1;
            continue;
        }
        int32_t above = partitionBelow(p, at, hi, axis, pivot, true);
        if (nth < above) return;
        lo = above;
    }
    insertionSortPoints(p + lo, hi - lo + 1, axis);
}

void selectNth(IndexPoint* p, int32_t size, int32_t nth, int axis) {
    selectRange(p, 0, size - 1, nth, axis, 2 * floorLog2(size) + 8);
}

/* The tight box of count vertices (count > 0). */
void boundsOf(const IndexPoint* p, int32_t count, float* lo, float* hi) {
    for (int a = 0; a < 3; ++a) {
        float low = p[0].xyz[a], high = low;
        for (int32_t i = 1; i < count; ++i) {
            float v = p[i].xyz[a];
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
        lo[a] = low;
        hi[a] = high;
    }
}

/* The tight box of an inner node: the union of its children's. */
void innerBounds(IndexNode* node, const IndexNode* lower, const IndexNode* upper) {
    for (int a = 0; a < 3; ++a) {
        node->lo[a] = lower->lo[a] < upper->lo[a] ? lower->lo[a] : upper->lo[a];
        node->hi[a] = lower->hi[a] > upper->hi[a] ? lower->hi[a] : upper->hi[a];
    }
}

/* A region of space that holds a node's vertices: the box of all of them
** cut by the splits above.  Splitting across its widest side keeps the
** boxes of a tree close to cubes. */
struct Cell {
    float lo[3];
    float hi[3];
};

int widestAxis(const Cell& cell) {
    int axis = 0;
    double widest = -1.0;
    for (int a = 0; a < 3; ++a) {
        double extent = static_cast<double>(cell.hi[a]) - cell.lo[a];
        if (extent > widest) {
            widest = extent;
            axis = a;
        }
    }
    return axis;
}

struct Builder {
    IndexPoint* points;
    IndexNode* nodes;
    int32_t used;
};

/* Splits at a median that keeps every leaf but the last full: the lower
** part gets a whole number of leaves, half of them rounded up.  Boxes are
** made on the way back up. */
void buildNode(Builder& b, int32_t at, int32_t first, int32_t count, const Cell& cell) {
    IndexNode* node = b.nodes + at;
    if (count <= kLeafSize) {
        boundsOf(b.points + first, count, node->lo, node->hi);
        node->first = first;
        node->count = count;
        return;
    }
    int32_t leaves = (count + kLeafSize - 1) / kLeafSize;
    int32_t lower = (leaves + 1) / 2 * kLeafSize;
    int axis = widestAxis(cell);
    selectNth(b.points + first, count, lower, axis);
    float split = b.points[first + lower].xyz[axis];
    int32_t child = b.used;
    b.used += 2;
    node->first = child;
    node->count = -1 - axis;
    Cell below = cell, above = cell;
    below.hi[axis] = split;
    above.lo[axis] = split;
    buildNode(b, child, first, lower, below);
    buildNode(b, child + 1, first + lower, count - lower, above);
    innerBounds(node, b.nodes + child, b.nodes + child + 1);
    node->lowerTop = b.nodes[child].hi[axis];
    node->upperBottom = b.nodes[child + 1].lo[axis];
}

void buildTree(NearestSearch& s, const float* main, int32_t n) {
    int32_t count = 0;
    for (int32_t v = 0; v < n; ++v) {
        const float* p = pointAt(main, v);
        if (!finitePoint(p)) continue;
        IndexPoint& q = s.work[count++];
        memcpy(q.xyz, p, sizeof q.xyz);
        q.vertex = v;
    }
    s.count = count;
    if (count == 0) return;
    Cell all;
    boundsOf(s.work, count, all.lo, all.hi);
    Builder b{s.work, s.nodes, 1};
    buildNode(b, 0, 0, count, all);
    for (int32_t i = 0; i < count; ++i) {
        s.x[i] = s.work[i].xyz[0];
        s.y[i] = s.work[i].xyz[1];
        s.z[i] = s.work[i].xyz[2];
        s.vertex[i] = s.work[i].vertex;
    }
    for (int32_t i = count; i % kLeafSize; ++i) {
        s.x[i] = s.y[i] = s.z[i] = HUGE_VALF;
        s.vertex[i] = kEmptyIndex;
    }
}

/* ---- the kept candidates -------------------------------------------------
** A candidate's rank is one number: the bits of its distance (a positive
** float, whose bits order as its values do) above its vertex index.  The
** kept ones are a sorted list, best first, up to kSortedKept of them,
** which is cheapest for the usual few slots; more form a heap with the
** worst at its root, so that a large K costs log K per candidate. */

constexpr uint64_t rankOf(float distance, int32_t vertex) {
    return static_cast<uint64_t>(__builtin_bit_cast(uint32_t, distance)) << 32 | static_cast<uint32_t>(vertex);
}
float distanceOf(uint64_t rank) { return __builtin_bit_cast(float, static_cast<uint32_t>(rank >> 32)); }
int32_t vertexOf(uint64_t rank) { return static_cast<int32_t>(static_cast<uint32_t>(rank)); }

/* Stands for "nothing yet": behind every vertex that qualifies, and its
** distance is the radius, the first worst of every search. */
constexpr uint64_t kNoRank = rankOf(kSearchRadius, -1);

struct Kept {
    Candidate* list;
    int32_t size;
    bool sorted; /* a sorted list, else a heap */
};

void siftDown(Candidate* h, int32_t size, int32_t at) {
    Candidate item = h[at];
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= size) break;
        if (child + 1 < size && h[child + 1].rank > h[child].rank) ++child;
        if (!(h[child].rank > item.rank)) break;
        h[at] = h[child];
        at = child;
    }
    h[at] = item;
}

/* Sorts a heap into rank order, best first. */
void sortHeap(Candidate* h, int32_t size) {
    for (int32_t end = size - 1; end > 0; --end) {
        Candidate t = h[0];
        h[0] = h[end];
        h[end] = t;
        siftDown(h, end, 0);
    }
}

uint64_t worstRank(const Kept& k) { return k.sorted ? k.list[k.size - 1].rank : k.list[0].rank; }

/* Moves c into a sorted list whose place `at` is free, keeping the order. */
void sortInto(Candidate* list, int32_t at, const Candidate& c) {
    for (; at > 0 && list[at - 1].rank > c.rank; --at) list[at] = list[at - 1];
    list[at] = c;
}

/* Takes c in place of the worst kept candidate, which c ranks before.  A
** seeded list may hold c already (the same vertex, so the same rank),
** where c's place in the order is; then nothing changes. */
void replaceWorst(Kept& k, const Candidate& c) {
    if (!k.sorted) {
        k.list[0] = c;
        siftDown(k.list, k.size, 0);
        return;
    }
    int32_t at = k.size - 1;
    while (at > 0 && k.list[at - 1].rank > c.rank) --at;
    if (at > 0 && k.list[at - 1].rank == c.rank) return;
    sortInto(k.list, k.size - 1, c);
}

/* Re-sorts a list of another point's candidates (distinct vertices) by
** their distances from this one, so that a search starts from a close
** worst distance instead of the radius (point 3).  The tree offers them
** again; replaceWorst knows them then.  Returns how many qualify: those
** lead the list, the rest is garbage. */
int32_t seedKept(const NearestSearch& s, const float* point, Candidate* list, int32_t size) {
    int32_t seeded = 0;
    for (int32_t j = 0; j < size && list[j].rank != kNoRank; ++j) {
        int32_t at = list[j].place; /* taken before place `seeded` <= j is written */
        float c[3] = {s.x[at], s.y[at], s.z[at]};
        float d = pointDistance(point, c);
        if (d == 0.0f) d = kZeroDistance;
        if (!(d < kSearchRadius)) continue; /* NaN neither */
        sortInto(list, seeded++, Candidate{rankOf(d, s.vertex[at]), at});
    }
    return seeded;
}

/* ---- bounds -------------------------------------------------------------- */

/* Squared sums at or above this give a distance that ranks behind one of
** `distance` (a positive float); point 1. */
double dropBound(float distance) {
    uint32_t bits = __builtin_bit_cast(uint32_t, distance) + 1;
    double u = __builtin_bit_cast(float, bits);
    return u * u;
}

/* The point in the lanes of a register, the fourth lane 0. */
__m128 pointLanes(const float* point) { return _mm_setr_ps(point[0], point[1], point[2], 0.0f); }

/* The bound of point 2 for a box of vertices: squaredSum(point, k) for k
** the point clamped to the box, the same operations in the same order,
** one lane per axis (the fourth lane, which reads the node's counts, is
** cleared first). */
__attribute__((always_inline)) inline double boxBound(__m128 point, const IndexNode& node) {
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    __m128 lo = _mm_and_ps(_mm_loadu_ps(node.lo), xyz);
    __m128 hi = _mm_and_ps(_mm_loadu_ps(node.hi), xyz);
    __m128 d = _mm_sub_ps(point, _mm_min_ps(_mm_max_ps(point, lo), hi));
    __m128d xy = _mm_cvtps_pd(d);
    xy = _mm_mul_pd(xy, xy);
    __m128d z = _mm_cvtss_sd(_mm_setzero_pd(), _mm_movehl_ps(d, d));
    __m128d sum = _mm_add_sd(xy, _mm_unpackhi_pd(xy, xy));
    return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_mul_sd(z, z)));
}

/* ---- one point ----------------------------------------------------------- */

/* The vertices of a leaf that can come nearer than drop, as bits: a first
** look in float arithmetic, four vertices at a time (point 4). */
uint32_t leafNear(const NearestSearch& s, int32_t first, const float* point, float limit) {
    __m128 px = _mm_set1_ps(point[0]), py = _mm_set1_ps(point[1]), pz = _mm_set1_ps(point[2]);
    __m128 below = _mm_set1_ps(limit);
    uint32_t near = 0;
    for (int i = 0; i < kLeafSize; i += 4) {
        __m128 dx = _mm_sub_ps(px, _mm_loadu_ps(s.x + first + i));
        __m128 dy = _mm_sub_ps(py, _mm_loadu_ps(s.y + first + i));
        __m128 dz = _mm_sub_ps(pz, _mm_loadu_ps(s.z + first + i));
        __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        near |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(sum, below))) << i;
    }
    return near;
}

/* The float limit of point 4 for a drop bound. */
float floatLimit(double drop) {
    double t = drop * (1.0 + 0x1p-20) + 0x1p-140;
    float f = static_cast<float>(t);
    if (static_cast<double>(f) < t) f = __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, f) + 1);
    return f;
}

/* Offers the vertices of one leaf; returns the new drop bound. */
double scanLeaf(const NearestSearch& s, const IndexNode& leaf, const float* point, Kept& kept, double drop) {
    uint32_t near = leafNear(s, leaf.first, point, floatLimit(drop));
    while (near) {
        int32_t at = leaf.first + __builtin_ctz(near);
        near &= near - 1;
        float c[3] = {s.x[at], s.y[at], s.z[at]};
        double sum = squaredSum(point, c);
        if (!(sum < drop)) continue;
        float d = distanceOfSquaredSum(sum);
        if (d == 0.0f) d = kZeroDistance;
        Candidate candidate{rankOf(d, s.vertex[at]), at};
        if (!(d < kSearchRadius) || !(candidate.rank < worstRank(kept))) continue;
        replaceWorst(kept, candidate);
        drop = dropBound(distanceOf(worstRank(kept)));
    }
    return drop;
}

/* Depth first, the point's side of every split first.  Down to the first
** leaf no bound is worth taking: those boxes are the point's own.  After
** it, every subtree is tested before it is entered. */
void searchTree(const NearestSearch& s, const float* point, Kept& kept) {
    double drop = dropBound(distanceOf(worstRank(kept)));
    const __m128 lanes = pointLanes(point);
    if (!(boxBound(lanes, s.nodes[0]) < drop)) return;
    int32_t stack[kMaxDepth];
    int top = 0;
    int32_t at = 0;
    bool descending = true;
    for (;;) {
        const IndexNode& node = s.nodes[at];
        if (descending || boxBound(lanes, node) < drop) {
            if (node.count < 0) {
                int axis = -1 - node.count;
                float below = point[axis] - node.lowerTop, above = node.upperBottom - point[axis];
                int up = below > above;
                /* The far side's edge on this axis alone may rule it out
                ** (point 2 on one axis; the other squares only add). */
                double edge = up ? below : above;
                stack[top] = node.first + 1 - up;
                top += edge * edge < drop;
                at = node.first + up;
                continue;
            }
            drop = scanLeaf(s, node, point, kept, drop);
            descending = false;
        }
        if (top == 0) return;
        at = stack[--top];
    }
}

/* One point: list holds `size` candidates of an earlier point when warm is
** set, and receives this point's, sorted. */
void searchPoint(const NearestSearch& s, const float* point, Candidate* list, int32_t size, bool warm) {
    Kept kept{list, size, size <= kSortedKept};
    int32_t seeded = warm && kept.sorted ? seedKept(s, point, list, size) : 0;
    for (int32_t j = seeded; j < size; ++j) list[j] = Candidate{kNoRank, 0};
    searchTree(s, point, kept);
    if (!kept.sorted) sortHeap(list, size);
}

void writeSlots(const Candidate* list, int32_t size, int32_t K, int32_t* slotIndex, float* slotDistance) {
    for (int32_t j = 0; j < K; ++j) {
        bool found = j < size && list[j].rank != kNoRank;
        slotIndex[j] = found ? vertexOf(list[j].rank) : kEmptyIndex;
        slotDistance[j] = found ? distanceOf(list[j].rank) : kEmptyDistance;
    }
}

/* ---- the order of the guest points --------------------------------------- */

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

/* The guest points along a Morton curve through their bounding box, so
** that each point is searched right after one close to it: the tree's
** nodes are then at hand, and the point before gives a good first worst.
** Returns keys whose low halves are the point indices in that order. */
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
    return sortKeys(s.keys, s.keys + m, m);
}

int32_t slotsOf(int32_t K, int32_t n) {
    int32_t c = K < n ? K : n;
    return c > 0 ? c : 0;
}

} // namespace

/* A tree over count vertices has ceil(count / kLeafSize) leaves and one
** inner node fewer; the vertex places run to the end of the last leaf. */
bool allocNearestSearch(NearestSearch& s, int32_t n, int32_t m, int32_t K) {
    int32_t leaves = (n > 0 ? n : 0) / kLeafSize + 1;
    s.work = static_cast<IndexPoint*>(allocTable(n, 1, sizeof(IndexPoint)));
    s.x = static_cast<float*>(allocTable(leaves, kLeafSize, sizeof(float)));
    s.y = static_cast<float*>(allocTable(leaves, kLeafSize, sizeof(float)));
    s.z = static_cast<float*>(allocTable(leaves, kLeafSize, sizeof(float)));
    s.vertex = static_cast<int32_t*>(allocTable(leaves, kLeafSize, sizeof(int32_t)));
    s.nodes = static_cast<IndexNode*>(allocTable(leaves, 2, sizeof(IndexNode)));
    s.keys = static_cast<uint64_t*>(allocTable(m, 2, sizeof(uint64_t)));
    s.kept = static_cast<Candidate*>(allocTable(slotsOf(K, n), 1, sizeof(Candidate)));
    s.count = 0;
    return s.work && s.x && s.y && s.z && s.vertex && s.nodes && s.keys && s.kept;
}

void releaseNearestSearch(NearestSearch& s) {
    s.work = static_cast<IndexPoint*>(freeTable(s.work));
    s.x = static_cast<float*>(freeTable(s.x));
    s.y = static_cast<float*>(freeTable(s.y));
    s.z = static_cast<float*>(freeTable(s.z));
    s.vertex = static_cast<int32_t*>(freeTable(s.vertex));
    s.nodes = static_cast<IndexNode*>(freeTable(s.nodes));
    s.keys = static_cast<uint64_t*>(freeTable(s.keys));
    s.kept = static_cast<Candidate*>(freeTable(s.kept));
}

void findAllNearest(NearestSearch& s, const float* main, int32_t n, const float* guest, int32_t m, int32_t K,
                    int32_t* const* slotIndex, float* const* slotDistance) {
    buildTree(s, main, n);
    int32_t size = slotsOf(K, s.count);
    const uint64_t* order = orderPoints(s, guest, m);
    for (int32_t q = 0; q < m; ++q) {
        /* The points' own order is not the search's: fetch ahead, the row
        ** addresses first, then the point and its rows. */
        if (q + 2 * kAhead < m) {
            int32_t later = static_cast<int32_t>(order[q + 2 * kAhead] & 0xffffffffu);
            __builtin_prefetch(slotIndex + later);
            __builtin_prefetch(slotDistance + later);
        }
        if (q + kAhead < m) {
            int32_t later = static_cast<int32_t>(order[q + kAhead] & 0xffffffffu);
            __builtin_prefetch(pointAt(guest, later));
            __builtin_prefetch(slotIndex[later], 1);
            __builtin_prefetch(slotDistance[later], 1);
        }
        int32_t i = static_cast<int32_t>(order[q] & 0xffffffffu);
        if (size > 0) searchPoint(s, pointAt(guest, i), s.kept, size, q > 0);
        writeSlots(s.kept, size, K, slotIndex[i], slotDistance[i]);
    }
}

} // namespace quorvel
