/*
** Scratch tables of weight binding: rows × columns elements in one heap
** block, row after row, so that element (r, c) is element r × columns + c.
** Each release returns null, which the owner stores back into the
** variable that held the block.
**
** An allocation gives null exactly when the heap refuses it or it would
** be larger than a ptrdiff_t can index, and the byte count is checked
** before anything is asked of the heap; a count of zero or less still
** gives a valid address of an empty block, so a null result always means
** failure.
*/
#ifndef QUORVEL_SCRATCH_H
#define QUORVEL_SCRATCH_H

#include <stddef.h>
#include <stdint.h>

namespace quorvel {

void* allocTable(int32_t rows, int32_t columns, size_t size);
void* freeTable(void* block);

} // namespace quorvel

#endif
