#include "scratch.h"

#include <stdlib.h>

#include "config.h"

namespace quorvel {

/* At least one byte, so that success is never a null address; null when
** the size does not fit in a ptrdiff_t, the most that a block can be
** indexed by (half the address space in the 32-bit build). */
void* allocTable(TableShape t) {
    const uint64_t bytes = tableBytes(t);
    if (bytes == kScratchTooLarge) return nullptr;
    return malloc(static_cast<size_t>(bytes));
}

void* freeTable(void* block) {
    free(block);
    return nullptr;
}

} // namespace quorvel
