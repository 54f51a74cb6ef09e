/*
** Scratch tables of weight binding: rows × columns elements in one heap
** block, row after row, so that element (r, c) is element r × columns + c.
** Each release returns null, which the owner stores back into the
** variable that held the block.
**
** An allocation gives null exactly when the heap refuses it or it would
** be larger than a ptrdiff_t can index, and the byte count is checked
** before anything is asked of the heap; a count of zero or less still
** gives a valid address of an empty block, so a null result always means
** failure.
**
** Every block a binding takes is named here, with its shape for a binding
** of n main and m guest vertices with K slots (scratchTable).  The
** allocations take their shapes from scratchTable and the byte counts from
** tableBytes, and so does bindingScratchBytes, which says what a binding
** will ask of the heap before it is called: the two cannot disagree.  The
** element sizes are those of the types the blocks hold, and the files that
** define the types hold them to these (static_assert).  Nothing here needs
** those types, so that a program that only wants the figure includes this
** header alone.
*/
#ifndef QUORVEL_SCRATCH_H
#define QUORVEL_SCRATCH_H

#include <stddef.h>
#include <stdint.h>

namespace quorvel {

/* ---- one table ------------------------------------------------------------ */

struct TableShape {
    int32_t rows;
    int32_t columns;
    size_t size; /* bytes an element */
};

/* What tableBytes gives for a table that cannot be had, and what
** bindingScratchBytes gives when any of its tables cannot. */
constexpr uint64_t kScratchTooLarge = UINT64_MAX;

/* The bytes allocTable asks of the heap for a table: rows × columns × size,
** at least 1 (a count of zero or less is an empty table); kScratchTooLarge
** when that is more than a ptrdiff_t of this build can index, which
** allocTable refuses without asking.  Rows and columns below 2^31 each
** keep their product below 2^62, so only the size can overflow it. */
constexpr uint64_t tableBytes(TableShape t) {
    const uint64_t r = t.rows > 0 ? static_cast<uint64_t>(t.rows) : 0;
    const uint64_t c = t.columns > 0 ? static_cast<uint64_t>(t.columns) : 0;
    const uint64_t count = r * c;
    if (t.size && count > static_cast<uint64_t>(PTRDIFF_MAX) / t.size) return kScratchTooLarge;
    const uint64_t bytes = count * t.size;
    return bytes ? bytes : 1;
}

void* allocTable(TableShape t);
void* freeTable(void* block);

/* ---- a binding's tables ----------------------------------------------------- */

enum class Scratch : int {
    kGuestPositions, /* m × 3 floats, as the guest lists them */
    kLeaves,         /* the main vertices in the search tree's leaves */
    kTreeNodes,      /* the tree's boxes, two a leaf */
    kWideNodes,      /* a box of four grandchildren per inner node */
    kOrderKeys,      /* 2 × m keys: the search order and its radix spare */
    kOrderedPoints,  /* m × 3 floats in search order */
    kCandidates,     /* one guest point's candidates */
    kSlotIndex,      /* m × K vertex indices */
    kSlotValue,      /* m × K floats: distances, then weights */
    kCount
};

/* Vertices a leaf of the search tree (kLeafSize), and the bytes of a leaf
** place (IndexPoint), a box (IndexNode), a wide node (WideNode) and a
** candidate (Candidate: a uint64_t and an int32_t, padded to the
** uint64_t's alignment within a record of this build). */
constexpr int32_t kScratchLeafSize = 16;
constexpr size_t kLeafPlaceBytes = 16;
constexpr size_t kTreeNodeBytes = 32;
constexpr size_t kWideNodeBytes = 112;
constexpr size_t kCandidateBytes =
    (sizeof(uint64_t) + sizeof(int32_t) + alignof(uint64_t) - 1) / alignof(uint64_t) * alignof(uint64_t);

/* The candidates the search keeps for a guest point: min(K, n), none for
** counts below one.  The search takes its lists at this length. */
constexpr int32_t candidateSlots(int32_t K, int32_t n) {
    const int32_t c = K < n ? K : n;
    return c > 0 ? c : 0;
}

/* The shape of one of a binding's tables.  Without guest vertices nothing
** is searched, and a huge K must not make a binding of nothing run out of
** memory, so the search's per-point tables then hold nothing; else they
** hold candidateSlots(K, n).  A tree over n vertices has n / kLeafSize + 1
** leaves at most (ceil(count / kLeafSize) of them hold vertices, one inner
** node fewer). */
constexpr TableShape scratchTable(Scratch block, int32_t n, int32_t m, int32_t K) {
    const int32_t leaves = (n > 0 ? n : 0) / kScratchLeafSize + 1;
    const int32_t perPoint = m > 0 ? candidateSlots(K, n) : 0;
    switch (block) {
    case Scratch::kGuestPositions: return TableShape{m, 3, sizeof(float)};
    case Scratch::kLeaves: return TableShape{leaves, kScratchLeafSize, kLeafPlaceBytes};
    case Scratch::kTreeNodes: return TableShape{leaves, 2, kTreeNodeBytes};
    case Scratch::kWideNodes: return TableShape{leaves, 1, kWideNodeBytes};
    case Scratch::kOrderKeys: return TableShape{m, 2, sizeof(uint64_t)};
    case Scratch::kOrderedPoints: return TableShape{m, 3, sizeof(float)};
    case Scratch::kCandidates: return TableShape{perPoint, 1, kCandidateBytes};
    case Scratch::kSlotIndex: return TableShape{m, K, sizeof(int32_t)};
    case Scratch::kSlotValue: return TableShape{m, K, sizeof(float)};
    default: return TableShape{0, 0, 0};
    }
}

inline void* allocScratch(Scratch block, int32_t n, int32_t m, int32_t K) {
    return allocTable(scratchTable(block, n, m, K));
}

/* The bytes a binding of n main and m guest vertices with K slots asks of
** the heap, every table of it held at once from start to end (counts below
** zero count as zero, as the binding takes them); kScratchTooLarge when
** one of its tables cannot be had in this build or the sum would not fit
** in 64 bits.  The heap's own bookkeeping per block comes on top. */
constexpr uint64_t bindingScratchBytes(int32_t n, int32_t m, int32_t K) {
    uint64_t sum = 0;
    for (int b = 0; b < static_cast<int>(Scratch::kCount); ++b) {
        const uint64_t bytes = tableBytes(scratchTable(static_cast<Scratch>(b), n, m, K));
        if (bytes == kScratchTooLarge || sum > kScratchTooLarge - 1 - bytes) return kScratchTooLarge;
        sum += bytes;
    }
    return sum;
}

} // namespace quorvel

#endif
