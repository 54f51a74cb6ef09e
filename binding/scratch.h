/*
** Scratch blocks and tables of weight binding.  Every block and table is a
** heap block of its own; a table does not know its size, so its owner keeps
** the row count and hands it back on release.  Each release returns null,
** which the owner stores back into the variable that held the block.
**
** An allocation gives null exactly when the heap refuses it or it would
** be larger than a ptrdiff_t can index; a count of zero or less still gives
** a valid address of an empty block, so a null result always means failure.
*/
#ifndef QUORVEL_SCRATCH_H
#define QUORVEL_SCRATCH_H

#include <stddef.h>
#include <stdint.h>

namespace quorvel {

int32_t* allocInts(int32_t count);
int32_t* freeInts(int32_t* block);
float* allocFloats(int32_t count);
float* freeFloats(float* block);

/* rows row addresses, each to its own row of columns elements, in one
** block with the row array (row r begins columns elements after row r-1);
** null when refused.  Release takes the row count all the same. */
int32_t** allocIntRows(int32_t rows, int32_t columns);
int32_t** freeIntRows(int32_t** table, int32_t rows);
float** allocFloatRows(int32_t rows, int32_t columns);
float** freeFloatRows(float** table, int32_t rows);

/* rows × columns elements of `size` bytes in one block, row after row:
** element (r, c) is element r * columns + c.  The byte count is checked
** before anything is asked of the heap. */
void* allocTable(int32_t rows, int32_t columns, size_t size);
void* freeTable(void* block);

/* Copies vertex positions 0 .. count-1 of ob's mesh into xyz, 3 floats per
** vertex, through the exported vertex reader, vertex by vertex, x, y, z. */
void fillPositionTable(void* ob, int32_t count, float* xyz);

} // namespace quorvel

#endif
