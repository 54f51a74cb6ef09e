/*
 * Stands in for the process's malloc, calloc, realloc and free, and sends an allocating call to
 * the ledger when its return address lies in the watched object and a run is armed; other
 * allocating calls go straight to glibc. Frees pass through the ledger whoever makes them, since
 * other code may free a block the library took. watch() finds the object's address range and has
 * to come before run().
 */
#include "heap_probe.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <link.h>
#include <stddef.h>
#include <stdint.h>

#include <stdexcept>

#include "heap_ledger.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

/* The watched object's loaded segments; plain data, as in the ledger. */
struct Watched {
    // Half-open, from lo up to but not including hi; hi is 0 until watch() succeeds, which run()
    // checks.
    uintptr_t lo, hi;
};
Watched watchedObject;

bool watched(const void* caller) {
    uintptr_t c = reinterpret_cast<uintptr_t>(caller);
    return heap::ledger::armed() && c >= watchedObject.lo && c < watchedObject.hi;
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
        // p_vaddr is relative to the load address, and p_memsz also covers zero-filled data that
        // the file does not hold.
        uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
        if (start < lo) lo = start;
        if (end > hi) hi = end;
    }
    // Returning 0 lets dl_iterate_phdr go on to the next object; 1 ends the walk.
    if (r->target < lo || r->target >= hi) return 0;
    r->lo = lo;
    r->hi = hi;
    return 1;
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    // The return address is read in the wrapper itself, because one call deeper it would point
    // into this file instead of the caller.
    if (!watched(__builtin_return_address(0))) return __libc_malloc(size);
    return heap::ledger::allocate(__libc_malloc, size);
}

void* calloc(size_t count, size_t size) {
    if (!watched(__builtin_return_address(0))) return __libc_calloc(count, size);
    return heap::ledger::allocateZeroed(__libc_calloc, count, size);
}

void* realloc(void* block, size_t size) {
    if (!watched(__builtin_return_address(0))) {
        void* moved = __libc_realloc(block, size);
        if (moved != block || size == 0) heap::ledger::forget(block);
        return moved;
    }
    return heap::ledger::reallocate(__libc_realloc, block, size);
}

void free(void* block) { heap::ledger::release(__libc_free, block); }

} // extern "C"

namespace heap {

void watch(const void* address) {
    Range r{reinterpret_cast<uintptr_t>(address), 0, 0};
    if (address) dl_iterate_phdr(findSegments, &r);
    // hi is still 0 when the address was null or no loaded object spans it.
    if (!r.hi) throw std::runtime_error("no segments found for the watched object");
    watchedObject.lo = r.lo;
    watchedObject.hi = r.hi;
}

Tally run(long failAt, const std::function<void()>& fn) {
    if (!watchedObject.hi) throw std::logic_error("heap::watch first");
    return ledger::run(failAt, fn);
}

} // namespace heap
