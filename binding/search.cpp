/*
** The nearest search's candidates, bounds and queries, over the tree of
** search_tree.cpp and in the order of search_order.cpp.
**
** Why the search never passes over a vertex that belongs in a slot.
**
** Premises.  Every float operation rounds once to float and every double
** operation once to double, in the order written: no excess precision
** (FLT_EVAL_METHOD 0, SSE2 arithmetic in both widths), no contraction into
** fused multiply-adds, no fast-math; core/config.h refuses a build without
** them.  An SSE2 lane rounds exactly as the scalar operation does.  The
** search runs in the environment the export sets (core/environment.h):
** round to nearest, subnormals neither flushed (FTZ) nor read as zero
** (DAZ).  Of the rounding the points below use only that it is monotone
** and keeps 0, and the margin of point 4 covers steps that err by a whole
** unit, so they would hold in a directed mode too; but not under DAZ (see
** point 4), and a directed mode would change the distances themselves.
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
**    vertices are kept, the worst stands at the radius: the rank (100000,
**    index 0), and a candidate is taken only when it ranks strictly before
**    the worst, so nothing at 100000 or beyond is ever taken.
**
** 2. For a box [lo, hi] and the point k = clamp(p, lo, hi), every vertex c
**    in the box has |fl(p - c)| >= |fl(p - k)| on every axis: k lies
**    between p and c, so the real difference p - c lies on the same side
**    of 0 as p - k and at least as far from it, and fl keeps that order and
**    that side (it is monotone and fl(0) = 0).  The squares of the larger
**    magnitudes are larger, and dl of a sum is non-decreasing in each
**    term, so S(p, c) >= S(p, k): a box with S(p, k) >= u² holds nothing
**    that ranks before the worst kept vertex (point 1).  The search tests
**    a box by point 4's first look at k, which is enough: S'(p, k) at or
**    above the limit gives S(p, k) >= u².  The four boxes of a wide node
**    are tested four lanes at a time by exactly these float operations,
**    lane by lane.  A lane without a box holds lo = +inf, hi = -inf, whose
**    k is -inf from every point: its S' is infinite (NaN for a point at
**    -inf), and it is never entered.
**
** 3. The worst kept distance only ever improves, so what was dropped
**    against an earlier worst ranks behind the final one too.  What the
**    search keeps is then the first K qualifying vertices of all of them,
**    in whatever order it visits vertices, as long as it offers each
**    vertex once.  The first bound may be taken from any K distinct
**    vertices, measured from this very point: the first K ranks of all
**    vertices are at or before the worst of those K, so a bound one rank
**    past it (the next vertex index at the same distance) passes over
**    nothing that belongs in a slot, and at least K vertices, those K
**    among them, rank before it.  The search takes the K candidates of
**    the point before as such vertices when all of them qualify from
**    here, and otherwise starts from the radius; the tree then offers
**    them again like every other vertex.
**
** 4. A first look at a vertex, or at the k of a box, is taken in float
**    arithmetic, with the same float differences:
**    S' = fl(fl(fl(dx dx) + fl(dy dy)) + fl(dz dz)).
**    With T = dx² + dy² + dz² exactly, each product and sum of S' errs
**    upwards by a factor of at most 1 + 2^-23 (1 + 2^-24 when rounding to
**    nearest; a sum of two floats that lands among the subnormals is
**    exact, a product there is off by 2^-149 at most), so
**    S' <= (1 + 2^-23)³ T + 2^-147, while S >= (1 - 2^-52)² T.  Hence
**    S < u² gives S' < u² (1 + 2^-21) + 2^-147, and a vertex whose S' is
**    at or above u² (1 + 2^-20) + 2^-140, rounded up to a float, cannot
**    pass S < u²; only the others are measured in double.  An S' that
**    overflows to infinity stands for squares of 2^127 and more, far
**    beyond any u² (never above the square of the float past the radius).
**    The limit itself is subnormal once u² is below about 2^-126 (a
**    worst kept distance below about 1e-19): read as an operand under
**    DAZ it would be 0, and every vertex whose S' is 0 would fail S' < 0
**    and be passed over however near; flushing S' to zero (FTZ) would
**    only make it smaller.  This is why the environment has neither.
**
** 5. A guest point whose three coordinates are, bit for bit, those of the
**    point before has the very same S, F and rank key for every vertex
**    (each is a function of the bits of p and c alone), so its slots are
**    the first K of the same ranking: the candidates the point before left
**    sorted in the list.  They are written again without a search.  The
**    order (search_order.cpp) puts equal points next to each other, so
**    every repeat of a point but the first costs no search; a grid mesh
**    with guest vertices on it (or a garment made from the body) has many.
**
** Values that are not finite need no case of their own in the tree: a
** vertex with such a coordinate has an infinite or NaN S from every point
** and is never stored, and a guest point with one has an infinite or NaN
** S from every vertex, so its slots stay empty.  Float overflow of a
** difference rounds to infinity, which is monotone as well.
**
** The argument's symbols in the code:
**     p, c    `point`, and a place of the leaves (a lane of laneRanks)
**     S       squaredSum(p, c): the double `sum` lanes of laneRanks
**     F(S)    distanceOfSquaredSum(S), what pointDistance gives (the
**             `root` lanes of laneRanks)
**     rank    rankOf(distance, vertex): the rank key as one number
**     w       the worst kept distance, distanceOf(Kept::bound); at first
**             the radius, kNoRank
**     u²      dropBound(w)
**     k       p clamped to a box: the max/min lanes of boxNear and wideNear
**     S'      the float sums of leafNear, boxNear and wideNear
**     limit   u² (1 + 2^-20) + 2^-140 rounded up: floatLimit(dropBound(w)),
**             limitOf(Kept::bound)
**     seed    a candidate of the point before, whose worst gives the
**             first bound (seedBound)
**
** The sanitizer and fuzz builds check the invariants the argument leans on
** as the search runs (QUORVEL_INVARIANT): the kept list's order and the
** stack bound.
*/
#include "config.h"
#include "distance.h"
#include "scratch.h"
#include "search_parts.h"

namespace quorvel {

/* A candidate of one guest point: its rank (distance and vertex) and its
** place in tree order. */
struct Candidate {
    uint64_t rank;
    int32_t place;
};
static_assert(sizeof(Candidate) == kCandidateBytes, "scratch.h sizes the candidates' table");

namespace {

/* A search's stack holds at most three subtrees a wide node (two levels)
** along its path, and one more. */
constexpr int kStackSize = 3 * (kMaxDepth / 2) + 1;

/* The most candidates kept as a sorted list (below). */
constexpr int32_t kSortedKept = 32;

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

/* ---- the kept candidates -------------------------------------------------
** A candidate's rank is one number: the bits of its distance (a positive
** float, whose bits order as its values do) above its vertex index.  The
** kept ones are a sorted list, best first, up to kSortedKept of them,
** which is cheapest for the usual few slots; more form a heap with the
** worst at its root, so that a large K costs log K per candidate. */

constexpr uint64_t rankOf(float distance, int32_t vertex) {
    return static_cast<uint64_t>(QUORVEL_BIT_CAST(uint32_t, distance)) << 32 | static_cast<uint32_t>(vertex);
}
float distanceOf(uint64_t rank) { return QUORVEL_BIT_CAST(float, static_cast<uint32_t>(rank >> 32)); }
int32_t vertexOf(uint64_t rank) { return static_cast<int32_t>(static_cast<uint32_t>(rank)); }

/* The first rank beyond the radius: a vertex ranks before it exactly when
** its distance is below 100000 (a distance of 100000 ranks at or after it
** whatever its index), and it is the first bound of an unseeded search. */
constexpr uint64_t kNoRank = rankOf(kSearchRadius, 0);

/* The candidates of one point.  A candidate is taken when it ranks before
** `bound`: the worst kept one once all slots are held (a heap is full
** from the start, of the first bound), before that the first bound. */
struct Kept {
    Candidate* list;
    int32_t size;
    int32_t held;
    uint64_t bound;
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

/* Moves c into a sorted list whose place `at` is free, keeping the order.
** Where c goes depends on its rank alone, which no branch predictor can
** foresee, so every place above the free one is looked at and moved up or
** left by a selection, not a branch; the list is short (kSortedKept). */
void sortInto(Candidate* list, int32_t at, const Candidate& c) {
    int32_t to = at;
    for (int32_t i = at; i > 0; --i) {
        const uint64_t rank = list[i - 1].rank;
        const int32_t place = list[i - 1].place;
        const bool up = rank > c.rank;
        list[i].rank = up ? rank : list[i].rank;
        list[i].place = up ? place : list[i].place;
        to -= up;
    }
    list[to] = c;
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

/* The bound a point's search starts from: one rank past the worst of the
** point before's candidates (distinct vertices) measured from this point,
** when all `size` of them qualify from here, else the radius (point 3).
** The seeds are not kept here: the tree offers them again with the rest. */
uint64_t seedBound(const NearestSearch& s, const float* point, const Candidate* list, int32_t size,
                   int32_t earlier) {
    if (earlier < size) return kNoRank;
    uint64_t worst = 0;
    for (int32_t j = 0; j < size; ++j) {
        float c[3];
        placePoint(s, list[j].place, c);
        float d = pointDistance(point, c);
        if (d == 0.0f) d = kZeroDistance;
        uint64_t rank = rankOf(d, vertexOf(list[j].rank));
        worst = rank > worst ? rank : worst;
    }
    return worst < kNoRank ? worst + 1 : kNoRank;
}

/* ---- bounds -------------------------------------------------------------- */

/* Squared sums at or above this give a distance that ranks behind one of
** `distance` (a positive float); point 1. */
double dropBound(float distance) {
    uint32_t bits = QUORVEL_BIT_CAST(uint32_t, distance) + 1;
    double u = QUORVEL_BIT_CAST(float, bits);
    return u * u;
}

/* The point in the lanes of a register, the fourth lane 0. */
__m128 pointLanes(const float* point) { return _mm_setr_ps(point[0], point[1], point[2], 0.0f); }

/* The first look of point 4 at a box of vertices: S' of the point and
** the point clamped to the box (point 2's k), one lane per axis, the
** float squares added x + y, then z, as leafNear adds them. */
QUORVEL_ALWAYS_INLINE float boxNear(__m128 point, const IndexNode& node) {
    __m128 lo = _mm_loadu_ps(node.lo), hi = _mm_loadu_ps(node.hi);
    __m128 d = _mm_sub_ps(point, _mm_min_ps(_mm_max_ps(point, lo), hi));
    __m128 squares = _mm_mul_ps(d, d);
    __m128 xy = _mm_add_ss(squares, _mm_shuffle_ps(squares, squares, 1));
    return _mm_cvtss_f32(_mm_add_ss(xy, _mm_movehl_ps(squares, squares)));
}

/* ---- one point ----------------------------------------------------------- */

/* The vertices of a leaf whose S' is below the limit, as bits: a first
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
        near |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(sum, below))) << i;
    }
    return near;
}

/* The float limit of point 4 for a drop bound. */
float floatLimit(double drop) {
    double t = drop * (1.0 + 0x1p-20) + 0x1p-140;
    float f = static_cast<float>(t);
    /* one float up where f fell below t: a selection, not a branch */
    uint32_t up = static_cast<double>(f) < t;
    return QUORVEL_BIT_CAST(float, QUORVEL_BIT_CAST(uint32_t, f) + up);
}

/* The limit of the first looks for the kept candidates' bound. */
float limitOf(uint64_t bound) { return floatLimit(dropBound(distanceOf(bound))); }

/* The ranks of four vertices of a leaf, from i on, into rank: their
** squared sums, roots and ranks exactly as squaredSum, distanceOfSquaredSum
** and rankOf take them, a lane a vertex (the float differences, widened,
** squared and added x, y, z in double, the root in double rounded to
** float once, 0 standing for kZeroDistance). */
QUORVEL_ALWAYS_INLINE void laneRanks(const LeafBlock& leaf, int i, const __m128* point, uint64_t* rank) {
    __m128 dx = _mm_sub_ps(point[0], _mm_loadu_ps(leaf.x + i));
    __m128 dy = _mm_sub_ps(point[1], _mm_loadu_ps(leaf.y + i));
    __m128 dz = _mm_sub_ps(point[2], _mm_loadu_ps(leaf.z + i));
    __m128 root[2];
    for (int half = 0; half < 2; ++half) {
        __m128d x = _mm_cvtps_pd(dx), y = _mm_cvtps_pd(dy), z = _mm_cvtps_pd(dz);
        __m128d sum = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)), _mm_mul_pd(z, z));
        root[half] = _mm_cvtpd_ps(_mm_sqrt_pd(sum));
        dx = _mm_movehl_ps(dx, dx);
        dy = _mm_movehl_ps(dy, dy);
        dz = _mm_movehl_ps(dz, dz);
    }
    __m128 d = _mm_movelh_ps(root[0], root[1]);
    __m128 zero = _mm_cmpeq_ps(d, _mm_setzero_ps());
    d = _mm_or_ps(_mm_andnot_ps(zero, d), _mm_and_ps(zero, _mm_set1_ps(kZeroDistance)));
    __m128i vertex = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaf.vertex + i));
    __m128i bits = _mm_castps_si128(d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rank), _mm_unpacklo_epi32(vertex, bits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rank + 2), _mm_unpackhi_epi32(vertex, bits));
}

/* Offers the vertices of one leaf; returns the new limit.  The ranks
** of the vertices the first look lets through are taken four at a time,
** and a vertex is kept when its rank is before the bound: one whose
** squared sum is at or above u² ranks behind it (point 1), so no test of
** the sum is needed. */
float scanLeaf(const NearestSearch& s, int32_t first, const __m128* lanes, const float* point, Kept& kept,
               float limit) {
    const LeafBlock& leaf = leavesOf(s)[static_cast<uint32_t>(first) / kLeafSize];
    uint32_t near = leafNear(leaf, point, limit);
    if (!near) return limit;
    uint64_t rank[kLeafSize];
    for (int i = 0; i < kLeafSize; i += 4)
        if (near >> i & 0xfu) laneRanks(leaf, i, lanes, rank + i);
    const uint64_t before = kept.bound;
    while (near) {
        int32_t i = QUORVEL_LOWEST_BIT(near);
        near &= near - 1;
        if (rank[i] < kept.bound) keep(kept, Candidate{rank[i], first + i});
    }
    return kept.bound == before ? limit : limitOf(kept.bound);
}

/* The first look of boxNear at the four boxes of a wide node, a lane a
** box, into bound; returns the lanes whose S' is below the limit, as
** bits. */
QUORVEL_ALWAYS_INLINE uint32_t wideNear(const __m128* point, const WideNode& node, float limit, float* bound) {
    __m128 squares[3];
    for (int a = 0; a < 3; ++a) {
        __m128 lo = _mm_loadu_ps(node.lo[a]), hi = _mm_loadu_ps(node.hi[a]);
        __m128 d = _mm_sub_ps(point[a], _mm_min_ps(_mm_max_ps(point[a], lo), hi));
        squares[a] = _mm_mul_ps(d, d);
    }
    __m128 sum = _mm_add_ps(_mm_add_ps(squares[0], squares[1]), squares[2]);
    _mm_storeu_ps(bound, sum);
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(sum, _mm_set1_ps(limit))));
}

/* A subtree waiting to be searched, with the bound its box had. */
struct Pending {
    float bound;
    int32_t child;
};

/* Depth first, each node's children nearest first; a child is tested when
** its node is, and again, against what the search has found meanwhile,
** when its turn comes. */
void searchTree(const NearestSearch& s, const float* point, Kept& kept) {
    float limit = limitOf(kept.bound);
    const __m128 lanes[3] = {_mm_set1_ps(point[0]), _mm_set1_ps(point[1]), _mm_set1_ps(point[2])};
    Pending stack[kStackSize];
    int top = 0;
    stack[top++] = Pending{boxNear(pointLanes(point), s.nodes[0]), childCode(s.nodes[0])};
    while (top > 0) {
        Pending next = stack[--top];
        if (!(next.bound < limit)) continue;
        if (next.child < 0) {
            limit = scanLeaf(s, -1 - next.child, lanes, point, kept, limit);
            continue;
        }
        const WideNode& node = s.wide[next.child];
        float bound[4];
        /* Farthest first onto the stack, so that the nearest comes off
        ** first; what cannot hold anything is not put on at all. */
        int base = top;
        for (uint32_t near = wideNear(lanes, node, limit, bound); near; near &= near - 1) {
            int l = QUORVEL_LOWEST_BIT(near);
            Pending p{bound[l], node.child[l]};
            QUORVEL_INVARIANT(top < kStackSize);
            int at = top++;
            for (; at > base && stack[at - 1].bound < p.bound; --at) stack[at] = stack[at - 1];
            stack[at] = p;
        }
    }
}

#if defined(QUORVEL_CHECKED)
/* A point's list as it leaves the search: `found` candidates in strictly
** rising rank (so distinct vertices), then kNoRank. */
bool keptInOrder(const Candidate* list, int32_t size, int32_t found) {
    for (int32_t j = 0; j < size; ++j) {
        if (j < found && !(list[j].rank < kNoRank && (j == 0 || list[j - 1].rank < list[j].rank))) return false;
        if (j >= found && list[j].rank != kNoRank) return false;
    }
    return true;
}

#endif

/* One point: list holds `earlier` candidates of the point before, and
** receives this point's, sorted, behind them kNoRank for slots that found
** nothing.  Returns how many it found. */
int32_t searchPoint(const NearestSearch& s, const float* point, Candidate* list, int32_t size,
                    int32_t earlier) {
    const uint64_t bound = seedBound(s, point, list, size, earlier);
    Kept kept{list, size, 0, bound, size <= kSortedKept};
    if (!kept.sorted) {
        /* a heap full from the start: size places at the bound, each
        ** taken by a vertex before it, of which there are at least size */
        for (int32_t j = 0; j < size; ++j) list[j] = Candidate{bound, 0};
        kept.held = size;
    }
    searchTree(s, point, kept);
    if (!kept.sorted) sortHeap(list, size);
    for (int32_t j = kept.held; j < size; ++j) list[j] = Candidate{kNoRank, 0};
    int32_t found = kept.held;
    while (found > 0 && list[found - 1].rank == kNoRank) --found;
    QUORVEL_INVARIANT(keptInOrder(list, size, found));
    return found;
}

/* One point's row of the slot tables from its sorted candidates. */
void writeSlots(const Candidate* kept, int32_t size, int32_t K, int32_t* slotIndex, float* slotDistance) {
    for (int32_t j = 0; j < K; ++j) {
        bool found = j < size && kept[j].rank != kNoRank;
        slotIndex[j] = found ? vertexOf(kept[j].rank) : kEmptyIndex;
        slotDistance[j] = found ? distanceOf(kept[j].rank) : kEmptyDistance;
    }
}

} // namespace

/* The tables' shapes are scratch.h's, which sizes the whole binding. */
bool allocNearestSearch(NearestSearch& s, int32_t n, int32_t m, int32_t K) {
    s.vertices = allocScratch(Scratch::kLeaves, n, m, K);
    s.nodes = static_cast<IndexNode*>(allocScratch(Scratch::kTreeNodes, n, m, K));
    s.wide = static_cast<WideNode*>(allocScratch(Scratch::kWideNodes, n, m, K));
    s.keys = static_cast<uint64_t*>(allocScratch(Scratch::kOrderKeys, n, m, K));
    s.points = static_cast<float*>(allocScratch(Scratch::kOrderedPoints, n, m, K));
    s.kept = static_cast<Candidate*>(allocScratch(Scratch::kCandidates, n, m, K));
    s.count = 0;
    return s.vertices && s.nodes && s.wide && s.keys && s.points && s.kept;
}

void releaseNearestSearch(NearestSearch& s) {
    s.vertices = freeTable(s.vertices);
    s.nodes = static_cast<IndexNode*>(freeTable(s.nodes));
    s.wide = static_cast<WideNode*>(freeTable(s.wide));
    s.keys = static_cast<uint64_t*>(freeTable(s.keys));
    s.points = static_cast<float*>(freeTable(s.points));
    s.kept = static_cast<Candidate*>(freeTable(s.kept));
}

void findAllNearest(NearestSearch& s, int32_t n, const float* guest, int32_t m, int32_t K,
                    int32_t* slotIndex, float* slotDistance) {
    buildTree(s, n);
    int32_t size = candidateSlots(K, s.count);
    const uint64_t* order = orderPoints(s, guest, m);
    /* A point's slots go straight to its own row, which lies anywhere in
    ** the tables: the row kAhead points on is asked for meanwhile. */
    int32_t earlier = 0;
    for (int32_t q = 0; q < m; ++q) {
        if (q + kAhead < m) {
            size_t later = static_cast<size_t>(order[q + kAhead] & 0xffffffffu) * K;
            QUORVEL_PREFETCH_TO_WRITE(slotIndex + later);
            QUORVEL_PREFETCH_TO_WRITE(slotDistance + later);
        }
        /* a point the same bits as the one before has its slots (point 5) */
        const float* point = pointAt(s.points, q);
        if (size > 0 && !(q > 0 && memcmp(point, pointAt(s.points, q - 1), 3 * sizeof(float)) == 0))
            earlier = searchPoint(s, point, s.kept, size, earlier);
        size_t row = static_cast<size_t>(order[q] & 0xffffffffu) * K;
        writeSlots(s.kept, size, K, slotIndex + row, slotDistance + row);
    }
}

} // namespace quorvel
