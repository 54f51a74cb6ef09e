/*
** Asking for host records ahead of their use.  Application walks host
** lists (the influence table, the main mesh's rest positions) whose
** elements, and the values behind each element, lie wherever the host
** allocated them; a walk that waits for each in turn spends its time on
** cache misses.  These ask for the memory a little before the walk reads
** it.  A prefetch is only a hint and never faults, whatever its address,
** so only the address has to be computed; whatever is loaded to compute it
** is loaded through the same tests as the walk's own reads (fields.h's
** listElement and elementValues).
*/
#ifndef QUORVEL_AHEAD_H
#define QUORVEL_AHEAD_H

#include <stddef.h>

#include "config.h"
#include "layout.h"
#include "fields.h"

namespace quorvel {

/* Both ends of a span of bytes, which may straddle two cache lines. */
inline void prefetchSpan(const void* at, size_t bytes) {
    QUORVEL_PREFETCH(at);
    QUORVEL_PREFETCH(bytesAt(at, bytes - 1));
}

/* The two fields of an element record that listElement and elementValues
** read: its storage address and its length. */
inline void prefetchElement(const void* element) {
    QUORVEL_PREFETCH(bytesAt(element, layout::kPropPointer));
    QUORVEL_PREFETCH(bytesAt(element, layout::kPropLen));
}

} // namespace quorvel

#endif
