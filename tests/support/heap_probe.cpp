#include "heap_probe.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>

#include <stdexcept>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

constexpr int kMaxLive = 1 << 14;

/* Plain data only: the heap functions run before and after every
** constructor and destructor of the process. */
struct Probe {
    bool armed;
    uintptr_t lo, hi; /* the watched object's loaded segments */
    long seen, failAt;
    void* live[kMaxLive];
    int liveCount;
    bool overflow;
};
Probe probe;

bool watched(const void* caller) {
    uintptr_t c = reinterpret_cast<uintptr_t>(caller);
    return probe.armed && c >= probe.lo && c < probe.hi;
}

bool refuse() {
    ++probe.seen;
    return probe.seen == probe.failAt;
}

void remember(void* block) {
    if (!block) return;
    if (probe.liveCount == kMaxLive) {
        probe.overflow = true;
        return;
    }
    probe.live[probe.liveCount++] = block;
}

void forget(void* block) {
    if (!block || !probe.armed) return;
    for (int i = 0; i < probe.liveCount; ++i)
        if (probe.live[i] == block) {
            probe.live[i] = probe.live[--probe.liveCount];
            return;
        }
}

struct Range {
    uintptr_t target, lo, hi;
};

/* The loaded object whose segments hold the target address. */
int findSegments(struct dl_phdr_info* info, size_t, void* data) {
    Range* r = static_cast<Range*>(data);
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
        if (start < lo) lo = start;
        if (end > hi) hi = end;
    }
    if (r->target < lo || r->target >= hi) return 0;
    r->lo = lo;
    r->hi = hi;
    return 1;
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    if (!watched(__builtin_return_address(0))) return __libc_malloc(size);
    if (refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_malloc(size);
    remember(block);
    return block;
}

void* calloc(size_t count, size_t size) {
    if (!watched(__builtin_return_address(0))) return __libc_calloc(count, size);
    if (refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __libc_calloc(count, size);
    remember(block);
    return block;
}

void* realloc(void* block, size_t size) {
    if (!watched(__builtin_return_address(0))) {
        void* moved = __libc_realloc(block, size);
        if (moved != block || size == 0) forget(block);
        return moved;
    }
    if (refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* moved = __libc_realloc(block, size);
    if (moved || size == 0) forget(block);
    remember(moved);
    return moved;
}

void free(void* block) {
    forget(block);
    __libc_free(block);
}

} // extern "C"

namespace heap {

void watch(const void* address) {
    Range r{reinterpret_cast<uintptr_t>(address), 0, 0};
    if (address) dl_iterate_phdr(findSegments, &r);
    if (!r.hi) throw std::runtime_error("no segments found for the watched object");
    probe.lo = r.lo;
    probe.hi = r.hi;
}

Tally run(long failAt, const std::function<void()>& fn) {
    if (!probe.hi) throw std::logic_error("heap::watch first");
    probe.seen = 0;
    probe.failAt = failAt;
    probe.liveCount = 0;
    probe.overflow = false;
    probe.armed = true;
    fn();
    probe.armed = false;
    Tally t;
    t.allocations = probe.seen;
    t.outstanding = probe.liveCount;
    t.overflow = probe.overflow;
    return t;
}

} // namespace heap
