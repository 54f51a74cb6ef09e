/*
 * Counts the heap calls made during a run, fails the chosen one and keeps an unordered table of
 * the blocks still live with their requested sizes. Each allocating function asks refuse() first,
 * then calls the real one, then hands the result to remember(); forget() takes a block out again.
 * run() clears the books, arms them around fn and reads the tally off them.
 */
#include "heap_ledger.h"

#include <errno.h>

namespace heap::ledger {
namespace {

constexpr int kMaxLive = 1 << 14;

struct Books {
    bool armed;
    long seen, failAt;
    void* live[kMaxLive];
    size_t liveSize[kMaxLive];
    int liveCount;
    bool overflow;
    size_t liveBytes, peakBytes;
};
Books books;

bool refuse() {
    ++books.seen;
    // The count is raised first, so the first call is number 1 and a failAt of 0 matches none.
    if (books.seen != books.failAt) return false;
    errno = ENOMEM;
    return true;
}

void remember(void* block, size_t size) {
    if (!block) return;
    // With the table full a block goes unrecorded, missing from outstanding and peakBytes alike;
    // overflow tells the caller so.
    if (books.liveCount == kMaxLive) {
        books.overflow = true;
        return;
    }
    books.liveSize[books.liveCount] = size;
    books.live[books.liveCount++] = block;
    books.liveBytes += size;
    if (books.liveBytes > books.peakBytes) books.peakBytes = books.liveBytes;
}

} // namespace

bool armed() { return books.armed; }

void* allocate(MallocFn real, size_t size) {
    if (refuse()) return nullptr;
    void* block = real(size);
    remember(block, size);
    return block;
}

void* allocateZeroed(CallocFn real, size_t count, size_t size) {
    if (refuse()) return nullptr;
    void* block = real(count, size);
    remember(block, count * size);
    return block;
}

void* reallocate(ReallocFn real, void* block, size_t size) {
    if (refuse()) return nullptr;
    void* moved = real(block, size);
    // Null for a nonzero size is a failed resize that leaves the old block live, so its entry
    // stays.
    if (moved || size == 0) forget(block);
    remember(moved, size);
    return moved;
}

void forget(void* block) {
    if (!block || !books.armed) return;
    for (int i = 0; i < books.liveCount; ++i)
        if (books.live[i] == block) {
            books.liveBytes -= books.liveSize[i];
            --books.liveCount;
            // The last entry fills the hole: with three live, forgetting entry 0 moves entry 2
            // there.
            books.live[i] = books.live[books.liveCount];
            books.liveSize[i] = books.liveSize[books.liveCount];
            return;
        }
}

void release(FreeFn real, void* block) {
    forget(block);
    real(block);
}

Tally run(long failAt, const std::function<void()>& fn) {
    books.seen = 0;
    books.failAt = failAt;
    books.liveCount = 0;
    books.overflow = false;
    books.liveBytes = books.peakBytes = 0;
    books.armed = true;
    fn();
    books.armed = false;
    Tally t;
    t.allocations = books.seen;
    t.outstanding = books.liveCount;
    t.overflow = books.overflow;
    t.peakBytes = books.peakBytes;
    return t;
}

} // namespace heap::ledger
