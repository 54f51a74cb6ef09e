#include "scratch.h"

#include <stdint.h>
#include <stdlib.h>


namespace quorvel {
namespace {

size_t countOrZero(int32_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

/* count elements of `size` bytes; at least one byte so that success is
** never a null address; null when the size does not fit in a ptrdiff_t,
** the most that a block can be indexed by (half the address space in the
** 32-bit build). */
void* allocBlock(size_t count, size_t size) {
    if (size && count > static_cast<size_t>(PTRDIFF_MAX) / size) return nullptr;
    size_t bytes = count * size;
    return malloc(bytes ? bytes : 1);
}

/* The row array and, right after it, the rows one after another, in one
** block: a malloc per row would cost more than everything else of a large
** binding but its report. */
template <typename T> T** allocRows(int32_t rows, int32_t columns) {
    const size_t limit = PTRDIFF_MAX;
    size_t r = countOrZero(rows), c = countOrZero(columns);
    if (r > limit / sizeof(T*)) return nullptr;
    size_t array = r * sizeof(T*);
    if (c && r > (limit - array) / sizeof(T) / c) return nullptr;
    T** table = static_cast<T**>(allocBlock(array + r * c * sizeof(T), 1));
    if (!table) return nullptr;
    T* row = reinterpret_cast<T*>(table + r);
    for (size_t i = 0; i < r; ++i, row += c) table[i] = row;
    return table;
}

template <typename T> T** freeRows(T** table, int32_t) {
    free(table);
    return nullptr;
}

} // namespace

int32_t* allocInts(int32_t count) { return static_cast<int32_t*>(allocBlock(countOrZero(count), sizeof(int32_t))); }
int32_t* freeInts(int32_t* block) {
    free(block);
    return nullptr;
}
float* allocFloats(int32_t count) { return static_cast<float*>(allocBlock(countOrZero(count), sizeof(float))); }
float* freeFloats(float* block) {
    free(block);
    return nullptr;
}

int32_t** allocIntRows(int32_t rows, int32_t columns) { return allocRows<int32_t>(rows, columns); }
int32_t** freeIntRows(int32_t** table, int32_t rows) { return freeRows(table, rows); }
float** allocFloatRows(int32_t rows, int32_t columns) { return allocRows<float>(rows, columns); }
float** freeFloatRows(float** table, int32_t rows) { return freeRows(table, rows); }

void* allocTable(int32_t rows, int32_t columns, size_t size) {
    size_t r = countOrZero(rows), c = countOrZero(columns);
    if (c && r > SIZE_MAX / c) return nullptr;
    return allocBlock(r * c, size);
}
void* freeTable(void* block) {
    free(block);
    return nullptr;
}

} // namespace quorvel
