/*
** The heap probe's books, kept the same way whichever route brings the
** watched library's heap calls here (heap_probe.cpp on Linux,
** heap_probe_win.cpp on Windows): which call is refused, and which blocks
** taken while armed are still live.  Each allocating function stands in for
** the C runtime's own, given as `real`.
**
** Plain data and plain functions only: on Linux they run inside malloc
** itself, before and after every constructor and destructor of the process.
*/
#pragma once

#include <stddef.h>

#include <functional>

#include "heap_probe.h"

namespace heap::ledger {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

/* While run() is inside its fn. */
bool armed();

/* A heap call of the watched library while armed: counted, refused with
** ENOMEM if it is the chosen one, otherwise passed on and its block
** remembered. */
void* allocate(MallocFn real, size_t size);
void* allocateZeroed(CallocFn real, size_t count, size_t size);
void* reallocate(ReallocFn real, void* block, size_t size);

/* A block that is no longer live, whoever frees it. */
void forget(void* block);
void release(FreeFn real, void* block);

/* Runs fn armed, counting from zero; the caller has checked that a library
** is watched. */
Tally run(long failAt, const std::function<void()>& fn);

} // namespace heap::ledger
