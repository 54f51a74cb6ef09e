#include "scratch.h"

#include <stdint.h>
#include <stdlib.h>

namespace quorvel {
namespace {

size_t countOrZero(int32_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

} // namespace

/* At least one byte, so that success is never a null address; null when
** the size does not fit in a ptrdiff_t, the most that a block can be
** indexed by (half the address space in the 32-bit build). */
void* allocTable(int32_t rows, int32_t columns, size_t size) {
    size_t r = countOrZero(rows), c = countOrZero(columns);
    if (c && r > SIZE_MAX / c) return nullptr;
    size_t count = r * c;
    if (size && count > static_cast<size_t>(PTRDIFF_MAX) / size) return nullptr;
    size_t bytes = count * size;
    return malloc(bytes ? bytes : 1);
}

void* freeTable(void* block) {
    free(block);
    return nullptr;
}

} // namespace quorvel
