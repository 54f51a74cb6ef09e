/*
** A heap that can refuse.  While a probe runs, every allocation made by
** code of the watched library is counted and remembered until it is freed,
** and the chosen one is refused as an exhausted heap would refuse it.
**
** Linux with glibc (heap_probe.cpp): the executable that links this
** defines malloc, calloc, realloc and free itself (over glibc's __libc_*
** entry points), so that the deliverable, loaded later with dlopen, binds
** its heap calls to them.  Windows (heap_probe_win.cpp): watch() points
** the DLL's imports of msvcrt.dll's heap functions at the probe.  Both
** keep the same books (heap_ledger.cpp).
*/
#pragma once

#include <stddef.h>

#include <functional>

namespace heap {

struct Tally {
    long allocations = 0; /* made by the watched library, refused ones included */
    long outstanding = 0; /* of those, not freed when fn returned */
    bool overflow = false; /* more live blocks than the probe can remember */
    size_t peakBytes = 0;  /* the most bytes the library held at once, as requested */
};

/* Watches the loaded object that holds `address` (any of its symbols). */
void watch(const void* address);

/* Runs fn with the probe armed.  Allocation number failAt (1 for the
** first) of the watched library gives null; 0 refuses none. */
Tally run(long failAt, const std::function<void()>& fn);

} // namespace heap
