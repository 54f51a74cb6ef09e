/*
** The vertex positions of a mesh as binding reads them: straight from the
** array the host keeps them in, found once per mesh, each position read
** once per binding.  Not through the exported vertex reader, which looks
** the array up afresh for every coordinate it returns.
**
** A mesh whose vertex count says it has vertices but whose positions
** cannot be read (no array, no position layer or attribute, an attribute
** of another count) has no vertex that binding could place: it counts as a
** mesh without vertices, as a missing mesh does, rather than be bound to
** positions it does not have.
*/
#ifndef QUORVEL_POSITIONS_H
#define QUORVEL_POSITIONS_H

#include <stdint.h>

#include "search.h"

namespace quorvel {

/* How many of ob's vertices binding reads: the mesh's vertex count when its
** positions can be read, else 0 (and 0 for a negative count). */
int32_t bindableVertexCount(void* ob);

/* Positions 0 .. count-1 of ob's mesh into xyz, 3 floats per vertex;
** count is at most bindableVertexCount(ob). */
void fillPositionTable(void* ob, int32_t count, float* xyz);

/* The same into the xyz of count IndexPoints, the search's own block. */
void fillMainPoints(void* ob, int32_t count, IndexPoint* points);

} // namespace quorvel

#endif
