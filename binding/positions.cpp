#include "positions.h"

#include "record.h"

namespace quorvel {
namespace {

/* Position v as the exported vertex reader gives it: -1 on every axis when
** the mesh has no position array or v lies outside its count.  The array is
** looked up once per table, not once per coordinate: it is the same for the
** whole call, which the host does not run beside. */
void fetchPosition(const Positions& p, int32_t v, float* xyz) {
    bool present = p.base && v >= 0 && v < p.count;
    for (int32_t a = 0; a < 3; ++a) xyz[a] = present ? loadPositionAxis(p, v, a) : -1.0f;
}

} // namespace

void fillPositionTable(void* ob, int32_t count, float* xyz) {
    Positions p = meshPositions(objectMesh(ob));
    for (int32_t v = 0; v < count; ++v) fetchPosition(p, v, xyz + 3 * static_cast<size_t>(v));
}

void fillMainPoints(void* ob, int32_t count, IndexPoint* points) {
    Positions p = meshPositions(objectMesh(ob));
    for (int32_t v = 0; v < count; ++v) fetchPosition(p, v, points[v].xyz);
}

} // namespace quorvel
