/*
** The k-d tree of the nearest search, built once per binding over the main
** vertices with finite coordinates: median splits across the widest side
** of each cell, a whole number of full leaves below every split, tight
** boxes, a wide node per inner node, and the leaves turned around into
** lanes for the queries of search.cpp.
*/
#include <math.h>
#include <string.h>

#include "config.h"
#include "search_parts.h"

namespace quorvel {
namespace {
void swapPoints(IndexPoint* a, IndexPoint* b) {
    IndexPoint t = *a;
    *a = *b;
    *b = t;
}

/* The order of a split: by the coordinate on `axis`, equal ones by the
** next axis and then the one after.  Without the second and third keys,
** the points that share the split coordinate (a whole plane of a grid
** mesh) would fall to either side at random, and both children's boxes
** would span that plane; with them, each side takes a contiguous part. */
bool splitsBefore(const IndexPoint& a, const IndexPoint& b, int axis) {
    for (int k = 0; k < 3; ++k) {
        int at = (axis + k) % 3;
        if (a.xyz[at] != b.xyz[at]) return a.xyz[at] < b.xyz[at];
    }
    return false;
}

void siftPointDown(IndexPoint* p, int32_t size, int32_t at, int axis) {
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= size) return;
        if (child + 1 < size && splitsBefore(p[child], p[child + 1], axis)) ++child;
        if (!splitsBefore(p[at], p[child], axis)) return;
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
        for (; j > 0 && splitsBefore(t, p[j - 1], axis); --j) p[j] = p[j - 1];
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

/* Rearranges p[lo..hi] so that no point before p[nth] comes after it in
** the order of splitsBefore and none after it comes before it.  The pivot
** of a large range is the wanted rank of a sample around it (Floyd and
** Rivest), so that little is left on the wrong side; each step splits the
** range three ways, below, at and above the pivot, so that runs of equal
** keys end a step instead of slowing it (and a run that holds nth is then
** taken on by the next key, `keys` counting those left).  After more steps
** than any input should need, the range is heap sorted, so that nothing
** takes quadratic time. */
void selectRange(IndexPoint* p, int32_t lo, int32_t hi, int32_t nth, int axis, int keys, int tries) {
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
                        nth, axis, keys, tries);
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
        if (nth < above) {
            /* nth among the points at the pivot: these are ordered by the
            ** next axes, which splitsBefore takes in turn (after the third,
            ** the points are the same place and any order will do) */
            if (--keys == 0 || above - at < 2) return;
            lo = at;
            hi = above - 1;
            axis = (axis + 1) % 3;
            continue;
        }
        lo = above;
    }
    insertionSortPoints(p + lo, hi - lo + 1, axis);
}

void selectNth(IndexPoint* p, int32_t size, int32_t nth, int axis) {
    selectRange(p, 0, size - 1, nth, axis, 3, 2 * floorLog2(size) + 8);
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

} // namespace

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

} // namespace quorvel
