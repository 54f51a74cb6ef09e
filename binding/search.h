/*
** Nearest search of weight binding: for every guest point, slot by slot,
** the nearest main vertex that no earlier slot holds.
**
** The ranking is exact and fixed: distances are the floats of
** pointDistance, a distance of exactly 0 counts as 1e-5, only vertices
** strictly nearer than 100000 qualify, and among equal distances the lower
** index wins.  A slot that finds no vertex is empty: index -1, distance -1.
** So the slots of a point hold, in order, the first K qualifying vertices
** by (distance, index); nothing else decides.
**
** The search finds them with a k-d tree over the main positions, built
** once per binding, and takes the guest points in an order of its own,
** each close to the one before, whatever order the mesh lists them in.
** One binding costs about m log n distances instead of m × K × n.  The
** tree only decides which vertices need looking at; why it never passes
** over one that belongs in a slot is argued in search.cpp.
**
** Three files: search_tree.cpp builds the tree, search_order.cpp puts the
** guest points in their order, search.cpp holds the candidates, the
** bounds and the queries; search_parts.h is where they meet.
**
** Everything works in blocks taken beforehand by allocNearestSearch and
** touches no host record.
*/
#ifndef QUORVEL_SEARCH_H
#define QUORVEL_SEARCH_H

#include <stddef.h>
#include <stdint.h>

namespace quorvel {

constexpr float kSearchRadius = 100000.0f;
constexpr float kZeroDistance = 1e-5f; /* stands in for a distance of 0 */
constexpr int32_t kEmptyIndex = -1;
constexpr float kEmptyDistance = -1.0f;

/* A main vertex as the caller hands it over and the tree is built. */
struct IndexPoint {
    float xyz[3];
    int32_t vertex;
};

/* The tree's records and a candidate (search_parts.h, search.cpp). */
struct IndexNode;
struct WideNode;
struct Candidate;

struct NearestSearch {
    /* the tree */
    void* vertices;    /* the main vertices: IndexPoints in vertex order as
                       ** the caller fills them, LeafBlocks in tree order
                       ** once the tree is built */
    IndexNode* nodes;  /* the tree as built, two children a node */
    WideNode* wide;    /* per inner node, its grandchildren */
    int32_t count;     /* vertices held: those with three finite coordinates */
    /* the queries */
    uint64_t* keys;    /* 2 × m: the order of the guest points */
    float* points;     /* m × 3: the guest points in that order */
    Candidate* kept;   /* the candidates of one guest point */
};

/* Room for a search of m guest points among n main vertices with K slots
** each, in blocks of scratch.h; false when a block is refused.  Release
** accepts what a failed allocation left. */
bool allocNearestSearch(NearestSearch& s, int32_t n, int32_t m, int32_t K);
void releaseNearestSearch(NearestSearch& s);

/* Where the caller puts the n main vertices before findAllNearest, one
** IndexPoint a vertex in vertex order (its vertex field is the search's):
** the tree is built in this very block, so that the main positions are
** held once. */
inline IndexPoint* mainPoints(NearestSearch& s) { return static_cast<IndexPoint*>(s.vertices); }

/* Fills the flat slot tables, m rows of K one after another (row i, for
** guest point i, at i × K), for the m guest points at guest (3 floats a
** point) against the n main vertices of mainPoints, exactly as the
** exhaustive search does.  A main vertex with a coordinate that is not finite can
** never be chosen (its distance is infinite or NaN from every point), nor
** can any vertex for a guest point with one; the search leaves them out. */
void findAllNearest(NearestSearch& s, int32_t n, const float* guest, int32_t m, int32_t K,
                    int32_t* slotIndex, float* slotDistance);

} // namespace quorvel

#endif
