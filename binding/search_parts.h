/*
** Where the three files of the nearest search meet: the tree as
** search_tree.cpp builds it and search.cpp walks it, and the order of the
** guest points that search_order.cpp makes.  Nothing here is seen outside
** the search.
*/
#ifndef QUORVEL_SEARCH_PARTS_H
#define QUORVEL_SEARCH_PARTS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "scratch.h"
#include "search.h"

namespace quorvel {

/* ---- the tree ------------------------------------------------------------ */

/* Every leaf but the last holds exactly kLeafSize vertices and the last is
** padded, so that a leaf is always scanned as one block of fixed length. */
constexpr int32_t kLeafSize = 16;
static_assert(kLeafSize <= 32, "a leaf's candidates are kept as the bits of 32");
static_assert(kLeafSize == kScratchLeafSize && sizeof(IndexPoint) == kLeafPlaceBytes,
              "scratch.h sizes the leaves");

/* The most levels of nodes on a path from the root.  Fewer than 2^31
** vertices fill at most 2^27 leaves, and a split gives each side half of
** its leaves (the lower side the odd one), so a path meets at most 27
** splits: 28 levels, within 32. */
constexpr int kMaxDepth = 32;
static_assert((int64_t{1} << (kMaxDepth - 1)) * kLeafSize >= INT32_MAX, "a path of the largest tree fits");

/* The vertices of one leaf as the search reads them, one lane an axis,
** held in the very block the tree was built in (a leaf's IndexPoints,
** turned around in place).  The padding of the last leaf lies at
** infinity, with vertex -1: no first look ever lets it through. */
struct LeafBlock {
    float x[kLeafSize];
    float y[kLeafSize];
    float z[kLeafSize];
    int32_t vertex[kLeafSize];
};
static_assert(sizeof(LeafBlock) == kLeafSize * sizeof(IndexPoint), "a leaf is turned around in place");

/* A box of the tree: the tight bounds of the vertices below it.  An inner
** node has count -1 - (its split axis) and its children at first and
** first + 1, the lower coordinates first; a leaf holds the vertices at
** places first .. first + count - 1. */
struct IndexNode {
    float lo[3];
    int32_t first;
    float hi[3];
    int32_t count;
};
static_assert(sizeof(IndexNode) == kTreeNodeBytes, "scratch.h sizes the tree's boxes");

/* The grandchildren of an inner node, two levels of the tree at once
** (a child that is a leaf stands for itself), with their boxes one lane a
** subtree, so that one pass of four lanes tests them all.  A lane without
** a subtree has an empty box (lo +inf, hi -inf), far from every point. */
struct WideNode {
    float lo[3][4];
    float hi[3][4];
    int32_t child[4];
};
static_assert(sizeof(WideNode) == kWideNodeBytes, "scratch.h sizes the wide nodes");

/* How a wide node names a child: the number of the child's own wide node,
** or -1 - (the first place of a leaf).  An inner node's children were
** made as a pair at first, an odd place of its own, so that (first - 1) / 2
** numbers the inner nodes 0, 1, 2, ... */
inline int32_t childCode(const IndexNode& node) { return node.count >= 0 ? -1 - node.first : (node.first - 1) / 2; }

/* Builds the tree in the caller's block of n IndexPoints (mainPoints):
** those with three finite coordinates are moved to the front, numbered by
** their vertex, and s.count says how many there are.  Then s.nodes holds
** the tree, node 0 its root, s.wide a wide node per inner node, and the
** block the leaves as LeafBlocks. */
void buildTree(NearestSearch& s, int32_t n);

/* ---- the guest points ------------------------------------------------------ */

/* How many guest points ahead the search fetches their memory. */
constexpr int32_t kAhead = 8;

inline bool finiteFloat(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}
inline bool finitePoint(const float* p) { return finiteFloat(p[0]) && finiteFloat(p[1]) && finiteFloat(p[2]); }

inline const float* pointAt(const float* xyz, int32_t i) { return xyz + 3 * static_cast<size_t>(i); }

/* The guest points in the order of the search, into s.points; the result
** holds m keys whose low halves are the points' indices in that order. */
const uint64_t* orderPoints(const NearestSearch& s, const float* guest, int32_t m);

} // namespace quorvel

#endif
