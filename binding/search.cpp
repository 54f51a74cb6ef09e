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
**    vertex (point 1).  The four boxes of a wide node are bounded four
**    lanes at a time by exactly these operations, lane by lane: the clamp
**    and the difference in float, then widened, squared and added x, y, z
**    in double.  A lane without a box holds lo = +inf, hi = -inf, whose k
**    is -inf from every point: its bound is infinite (NaN for a point at
**    -inf), and it is never entered.
**
** 3. The worst kept distance only ever improves, and a first worst can be
**    taken from any K distinct vertices (measured from this very point), so
**    what was dropped against an earlier worst ranks behind the final one
**    too.  What the search keeps is then the first K qualifying vertices
**    of all of them, in whatever order it visits vertices, as long as it
**    offers each vertex once.  It starts from the candidates of the point
**    before, measured again from this one, and marks their places (the
**    sign bit of the vertex index, cleared again when the point is done);
**    the leaf scans pass over marked places, so a vertex is offered
**    either as such a seed or by the tree, never both.
**    A seed that does not qualify from here is dropped; the tree would
**    drop it too.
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

/* Every leaf but the last holds exactly kLeafSize vertices and the last
** is padded with points at infinity, so that a leaf is always scanned as
** one block of fixed length. */
static_assert(kLeafSize <= 32, "a leaf's candidates are kept as the bits of 32");

/* Splits halve the leaves, so no path is longer than the 31 halvings of a
** 32-bit count, plus one.  A search's stack holds at most three subtrees
** a wide node (two levels) along its path, and one more. */
constexpr int kMaxDepth = 64;
constexpr int kStackSize = 2 * kMaxDepth;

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
}

/* How a wide node names a child: the number of the child's own wide node,
** or -1 - (the first place of a leaf).  An inner node's children were
** made as a pair at first, an odd place of its own, so that (first - 1) / 2
** numbers the inner nodes 0, 1, 2, ... */
int32_t childCode(const IndexNode& node) { return node.count >= 0 ? -1 - node.first : (node.first - 1) / 2; }

/* Puts the box of `from` into lane `lane` of a wide node. */
void setLane(WideNode& w, int lane, const IndexNode& from) {
    for (int a = 0; a < 3; ++a) {
        w.lo[a][lane] = from.lo[a];
        w.hi[a][lane] = from.hi[a];
    }
    w.child[lane] = childCode(from);
}

/* The wide node of an inner node: its grandchildren, or a child itself
** where that is a leaf; lanes left over hold empty boxes. */
void widen(const IndexNode* nodes, int32_t at, WideNode& w) {
    int lane = 0;
    for (int32_t c = 0; c < 2; ++c) {
        const IndexNode& child = nodes[nodes[at].first + c];
        if (child.count >= 0) {
            setLane(w, lane++, child);
            continue;
        }
        setLane(w, lane++, nodes[child.first]);
        setLane(w, lane++, nodes[child.first + 1]);
    }
    for (; lane < 4; ++lane) {
        for (int a = 0; a < 3; ++a) {
            w.lo[a][lane] = HUGE_VALF;
            w.hi[a][lane] = -HUGE_VALF;
        }
        w.child[lane] = -1;
    }
}

/* Turns the IndexPoints of every leaf around into a LeafBlock in the same
** bytes; the last leaf's missing places become padding. */
void turnLeaves(IndexPoint* points, int32_t count) {
    for (int32_t first = 0; first < count; first += kLeafSize) {
        IndexPoint leaf[kLeafSize];
        int32_t held = count - first < kLeafSize ? count - first : kLeafSize;
        memcpy(leaf, points + first, static_cast<size_t>(held) * sizeof(IndexPoint));
        LeafBlock block;
        for (int32_t i = 0; i < kLeafSize; ++i) {
            bool real = i < held;
            block.x[i] = real ? leaf[i].xyz[0] : HUGE_VALF;
            block.y[i] = real ? leaf[i].xyz[1] : HUGE_VALF;
            block.z[i] = real ? leaf[i].xyz[2] : HUGE_VALF;
            block.vertex[i] = real ? leaf[i].vertex : kEmptyIndex;
        }
        memcpy(points + first, &block, sizeof block);
    }
}

/* Builds the tree in the caller's block of n IndexPoints: those with three
** finite coordinates are moved to the front, numbered by their vertex. */
void buildTree(NearestSearch& s, int32_t n) {
    IndexPoint* points = mainPoints(s);
    int32_t count = 0;
    for (int32_t v = 0; v < n; ++v) {
        if (!finitePoint(points[v].xyz)) continue;
        IndexPoint& q = points[count++];
        memmove(q.xyz, points[v].xyz, sizeof q.xyz);
        q.vertex = v;
    }
    s.count = count;
    if (count == 0) return;
    Cell all;
    boundsOf(points, count, all.lo, all.hi);
    Builder b{points, s.nodes, 1};
    buildNode(b, 0, 0, count, all);
    for (int32_t at = 0; at < b.used; ++at)
        if (s.nodes[at].count < 0) widen(s.nodes, at, s.wide[childCode(s.nodes[at])]);
    turnLeaves(points, count);
}

/* The leaves, once the tree is built. */
const LeafBlock* leavesOf(const NearestSearch& s) { return static_cast<const LeafBlock*>(s.vertices); }

/* The vertex at a place in tree order. */
void placePoint(const NearestSearch& s, int32_t at, float* c) {
    uint32_t place = static_cast<uint32_t>(at);
    const LeafBlock& leaf = leavesOf(s)[place / kLeafSize];
    uint32_t i = place % kLeafSize;
    c[0] = leaf.x[i];
    c[1] = leaf.y[i];
    c[2] = leaf.z[i];
}

int32_t& placeVertex(NearestSearch& s, int32_t at) {
    uint32_t place = static_cast<uint32_t>(at);
    return static_cast<LeafBlock*>(s.vertices)[place / kLeafSize].vertex[place % kLeafSize];
}

constexpr int32_t kMarked = INT32_MIN; /* the sign bit of a vertex index */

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

/* The first rank beyond the radius: a vertex ranks before it exactly when
** its distance is below 100000 (a distance of 100000 ranks after it
** whatever its index), and it is the first bound of an unseeded search. */
constexpr uint64_t kNoRank = rankOf(kSearchRadius, 0);

/* The candidates of one point.  A candidate is taken when it ranks before
** `bound`: the worst kept one once all slots are held (a heap is full
** from the start, of kNoRank), before that the bound a seed gave. */
struct Kept {
    Candidate* list;
    int32_t size;
    int32_t held;
    uint64_t bound;
    int32_t marked; /* places marked for this point, in NearestSearch.seeded */
    bool sorted;   /* a sorted list, else a heap */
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

/* Moves c into a sorted list whose place `at` is free, keeping the order. */
void sortInto(Candidate* list, int32_t at, const Candidate& c) {
    for (; at > 0 && list[at - 1].rank > c.rank; --at) list[at] = list[at - 1];
    list[at] = c;
}

/* Takes c, which ranks before the bound.  The tree offers every vertex
** once, so c is not held yet. */
void keep(Kept& k, const Candidate& c) {
    if (!k.sorted) {
        k.list[0] = c;
        siftDown(k.list, k.size, 0);
        k.bound = k.list[0].rank;
        return;
    }
    if (k.held < k.size) {
        sortInto(k.list, k.held++, c);
        if (k.held == k.size) k.bound = k.list[k.size - 1].rank;
        return;
    }
    sortInto(k.list, k.size - 1, c);
    k.bound = k.list[k.size - 1].rank;
}

/* Re-sorts another point's candidates (distinct vertices) by their
** distances from this one, so that the search starts from a close worst
** distance instead of the radius (point 3), and marks their places, so
** that the tree does not offer them again.  Those that do not qualify from
** here are dropped (the tree would drop them too). */
void seedKept(NearestSearch& s, const float* point, Kept& k, int32_t earlier) {
    for (int32_t j = 0; j < earlier; ++j) {
        int32_t at = k.list[j].place; /* read before place k.held <= j is written */
        int32_t& vertex = placeVertex(s, at);
        uint32_t index = static_cast<uint32_t>(vertex);
        vertex = static_cast<int32_t>(index | static_cast<uint32_t>(kMarked));
        s.seeded[k.marked++] = at;
        float c[3];
        placePoint(s, at, c);
        float d = pointDistance(point, c);
        if (d == 0.0f) d = kZeroDistance;
        uint64_t rank = rankOf(d, static_cast<int32_t>(index));
        if (rank < kNoRank) sortInto(k.list, k.held++, Candidate{rank, at});
    }
    if (k.held == k.size) k.bound = k.list[k.size - 1].rank;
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
uint32_t leafNear(const LeafBlock& leaf, const float* point, float limit) {
    __m128 px = _mm_set1_ps(point[0]), py = _mm_set1_ps(point[1]), pz = _mm_set1_ps(point[2]);
    __m128 below = _mm_set1_ps(limit);
    uint32_t near = 0;
    for (int i = 0; i < kLeafSize; i += 4) {
        __m128 dx = _mm_sub_ps(px, _mm_loadu_ps(leaf.x + i));
        __m128 dy = _mm_sub_ps(py, _mm_loadu_ps(leaf.y + i));
        __m128 dz = _mm_sub_ps(pz, _mm_loadu_ps(leaf.z + i));
        __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        /* a marked place has the sign bit of its vertex set */
        __m128 marked = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leaf.vertex + i)));
        uint32_t take = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(sum, below)) & ~_mm_movemask_ps(marked));
        near |= take << i;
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
double scanLeaf(const NearestSearch& s, int32_t first, const float* point, Kept& kept, double drop) {
    const LeafBlock& leaf = leavesOf(s)[static_cast<uint32_t>(first) / kLeafSize];
    uint32_t near = leafNear(leaf, point, floatLimit(drop));
    while (near) {
        int32_t i = __builtin_ctz(near);
        near &= near - 1;
        float c[3] = {leaf.x[i], leaf.y[i], leaf.z[i]};
        double sum = squaredSum(point, c);
        if (!(sum < drop)) continue;
        float d = distanceOfSquaredSum(sum);
        if (d == 0.0f) d = kZeroDistance;
        Candidate candidate{rankOf(d, leaf.vertex[i]), first + i};
        if (!(candidate.rank < kept.bound)) continue;
        keep(kept, candidate);
        drop = dropBound(distanceOf(kept.bound));
    }
    return drop;
}

/* The bounds of point 2 for the four boxes of a wide node, in the very
** operations of boxBound, a lane a box, into bound; returns the lanes
** whose bound is below drop, as bits. */
__attribute__((always_inline)) inline uint32_t wideNear(const __m128* point, const WideNode& node, double drop,
                                                        double* bound) {
    __m128 d[3];
    for (int a = 0; a < 3; ++a) {
        __m128 lo = _mm_loadu_ps(node.lo[a]), hi = _mm_loadu_ps(node.hi[a]);
        d[a] = _mm_sub_ps(point[a], _mm_min_ps(_mm_max_ps(point[a], lo), hi));
    }
    const __m128d below = _mm_set1_pd(drop);
    uint32_t near = 0;
    for (int half = 0; half < 2; ++half) {
        __m128d x = _mm_cvtps_pd(d[0]), y = _mm_cvtps_pd(d[1]), z = _mm_cvtps_pd(d[2]);
        __m128d sum = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)), _mm_mul_pd(z, z));
        _mm_storeu_pd(bound + 2 * half, sum);
        near |= static_cast<uint32_t>(_mm_movemask_pd(_mm_cmplt_pd(sum, below))) << (2 * half);
        for (int a = 0; a < 3; ++a) d[a] = _mm_movehl_ps(d[a], d[a]);
    }
    return near;
}

/* A subtree waiting to be searched, with the bound its box had. */
struct Pending {
    double bound;
    int32_t child;
};

/* Depth first, each node's children nearest first; a child is tested when
** its node is, and again, against what the search has found meanwhile,
** when its turn comes. */
void searchTree(const NearestSearch& s, const float* point, Kept& kept) {
    double drop = dropBound(distanceOf(kept.bound));
    const __m128 lanes[3] = {_mm_set1_ps(point[0]), _mm_set1_ps(point[1]), _mm_set1_ps(point[2])};
    if (!(boxBound(pointLanes(point), s.nodes[0]) < drop)) return;
    Pending stack[kStackSize];
    int top = 0;
    stack[top++] = Pending{0.0, childCode(s.nodes[0])};
    while (top > 0) {
        Pending next = stack[--top];
        if (!(next.bound < drop)) continue;
        if (next.child < 0) {
            drop = scanLeaf(s, -1 - next.child, point, kept, drop);
            continue;
        }
        const WideNode& node = s.wide[next.child];
        double bound[4];
        /* Farthest first onto the stack, so that the nearest comes off
        ** first; what cannot hold anything is not put on at all. */
        int base = top;
        for (uint32_t near = wideNear(lanes, node, drop, bound); near; near &= near - 1) {
            int l = __builtin_ctz(near);
            Pending p{bound[l], node.child[l]};
            int at = top++;
            for (; at > base && stack[at - 1].bound < p.bound; --at) stack[at] = stack[at - 1];
            stack[at] = p;
        }
    }
}

/* One point: list holds `earlier` candidates of the point before, and
** receives this point's, sorted, behind them kNoRank for slots that found
** nothing.  Returns how many it found. */
int32_t searchPoint(NearestSearch& s, const float* point, Candidate* list, int32_t size,
                    int32_t earlier) {
    Kept kept{list, size, 0, kNoRank, 0, size <= kSortedKept};
    if (!kept.sorted) {
        for (int32_t j = 0; j < size; ++j) list[j] = Candidate{kNoRank, 0};
        kept.held = size;
    } else {
        seedKept(s, point, kept, earlier);
    }
    searchTree(s, point, kept);
    for (int32_t j = 0; j < kept.marked; ++j) placeVertex(s, s.seeded[j]) &= ~kMarked;
    if (!kept.sorted) sortHeap(list, size);
    for (int32_t j = kept.held; j < size; ++j) list[j] = Candidate{kNoRank, 0};
    int32_t found = kept.held;
    while (found > 0 && list[found - 1].rank == kNoRank) --found;
    return found;
}

void writeSlots(const uint64_t* ranks, int32_t size, int32_t K, int32_t* slotIndex, float* slotDistance) {
    for (int32_t j = 0; j < K; ++j) {
        bool found = j < size && ranks[j] != kNoRank;
        slotIndex[j] = found ? vertexOf(ranks[j]) : kEmptyIndex;
        slotDistance[j] = found ? distanceOf(ranks[j]) : kEmptyDistance;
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
        if (q + kAhead < m) __builtin_prefetch(pointAt(guest, static_cast<int32_t>(order[q + kAhead] & 0xffffffffu)));
        memcpy(s.points + 3 * static_cast<size_t>(q), pointAt(guest, static_cast<int32_t>(order[q] & 0xffffffffu)),
               3 * sizeof(float));
    }
    return order;
}

int32_t slotsOf(int32_t K, int32_t n) {
    int32_t c = K < n ? K : n;
    return c > 0 ? c : 0;
}

/* The slots of every point go out in the points' own order, which is not
** the search's: a pass of its own, after the search, so that the stores to
** rows scattered over the tables meet no work that waits for them. */
void scatterSlots(const NearestSearch& s, const uint64_t* order, int32_t m, int32_t size, int32_t K,
                  int32_t* slotIndex, float* slotDistance) {
    for (int32_t q = 0; q < m; ++q) {
        if (q + kAhead < m) {
            size_t later = static_cast<size_t>(order[q + kAhead] & 0xffffffffu) * K;
            __builtin_prefetch(slotIndex + later, 1);
            __builtin_prefetch(slotDistance + later, 1);
        }
        size_t row = static_cast<size_t>(order[q] & 0xffffffffu) * K;
        writeSlots(s.found + static_cast<size_t>(q) * size, size, K, slotIndex + row, slotDistance + row);
    }
}

} // namespace

/* A tree over count vertices has ceil(count / kLeafSize) leaves and one
** inner node fewer; the vertex places run to the end of the last leaf. */
bool allocNearestSearch(NearestSearch& s, int32_t n, int32_t m, int32_t K) {
    int32_t leaves = (n > 0 ? n : 0) / kLeafSize + 1;
    s.vertices = allocTable(leaves, kLeafSize, sizeof(IndexPoint));
    s.nodes = static_cast<IndexNode*>(allocTable(leaves, 2, sizeof(IndexNode)));
    s.wide = static_cast<WideNode*>(allocTable(leaves, 1, sizeof(WideNode)));
    s.keys = static_cast<uint64_t*>(allocTable(m, 2, sizeof(uint64_t)));
    s.points = static_cast<float*>(allocTable(m, 3, sizeof(float)));
    s.found = static_cast<uint64_t*>(allocTable(m, slotsOf(K, n), sizeof(uint64_t)));
    s.kept = static_cast<Candidate*>(allocTable(slotsOf(K, n), 1, sizeof(Candidate)));
    s.seeded = static_cast<int32_t*>(allocTable(slotsOf(K, n), 1, sizeof(int32_t)));
    s.count = 0;
    return s.vertices && s.nodes && s.wide && s.keys && s.points && s.found && s.kept && s.seeded;
}

void releaseNearestSearch(NearestSearch& s) {
    s.vertices = freeTable(s.vertices);
    s.nodes = static_cast<IndexNode*>(freeTable(s.nodes));
    s.wide = static_cast<WideNode*>(freeTable(s.wide));
    s.keys = static_cast<uint64_t*>(freeTable(s.keys));
    s.points = static_cast<float*>(freeTable(s.points));
    s.found = static_cast<uint64_t*>(freeTable(s.found));
    s.kept = static_cast<Candidate*>(freeTable(s.kept));
    s.seeded = static_cast<int32_t*>(freeTable(s.seeded));
}

void findAllNearest(NearestSearch& s, int32_t n, const float* guest, int32_t m, int32_t K,
                    int32_t* slotIndex, float* slotDistance) {
    buildTree(s, n);
    int32_t size = slotsOf(K, s.count);
    const uint64_t* order = orderPoints(s, guest, m);
    int32_t earlier = 0;
    for (int32_t q = 0; q < m && size > 0; ++q) {
        earlier = searchPoint(s, pointAt(s.points, q), s.kept, size, earlier);
        uint64_t* found = s.found + static_cast<size_t>(q) * size;
        for (int32_t j = 0; j < size; ++j) found[j] = s.kept[j].rank;
    }
    scatterSlots(s, order, m, size, K, slotIndex, slotDistance);
}

} // namespace quorvel
