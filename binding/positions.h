/*
** The vertex positions of a mesh, fetched for weight binding with the
** numbers the exported vertex reader gives (-1 for a vertex it cannot
** read), from the array found once per mesh: each position is read from
** the host once per binding.
*/
#ifndef QUORVEL_POSITIONS_H
#define QUORVEL_POSITIONS_H

#include <stdint.h>

#include "search.h"

namespace quorvel {

/* Positions 0 .. count-1 of ob's mesh into xyz, 3 floats per vertex. */
void fillPositionTable(void* ob, int32_t count, float* xyz);

/* The same into the xyz of count IndexPoints, the search's own block. */
void fillMainPoints(void* ob, int32_t count, IndexPoint* points);

} // namespace quorvel

#endif
