/*
** How much memory this process may have: the least of the memory the
** system has available (with what the process already holds), the limit
** of its control group (v2 memory.max, v1 memory.limit_in_bytes, the
** tightest up the tree) and its address-space limit (ulimit -v, less what
** is mapped but not resident).  A run that needs more is refused before it
** allocates, with the figure, rather than dying halfway of an allocation
** that fails or of the kernel's out-of-memory killer.
*/
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace transfer {

struct MemoryRoom {
    uint64_t bytes = UINT64_MAX;
    std::string limit; /* what sets it, for the message */
};

MemoryRoom memoryRoom();

/* What the process holds now (resident). */
uint64_t residentBytes();

/* Failure naming `what` ("FILE: accessor 3 of 268435455 elements") when
** `bytes` more than the process holds now would not fit in its room;
** `before` runs first (a descriptor to close, say). */
void checkRoomFor(uint64_t bytes, const std::string& what, const std::function<void()>& before = {});

/* "1.2 GB", "850 MB": decimal units, as disks and most tools count. */
std::string byteText(uint64_t bytes);

} // namespace transfer
