#include "config.h"
#include "positions.h"

#include "fields.h"

namespace quorvel {
namespace {

/* The array is looked up once per table, not once per coordinate: it is
** the same for the whole call, which the host does not run beside.  A
** count past what the mesh can give reads nothing beyond it: those
** positions stay -1, as the exported reader would give them. */
void fetchPosition(const Positions& p, int32_t v, float* xyz) {
    bool present = p.base && v >= 0 && v < p.count;
    for (int32_t a = 0; a < 3; ++a) xyz[a] = present ? loadPositionAxis(p, v, a) : -1.0f;
}

} // namespace

int32_t bindableVertexCount(void* ob) {
    Positions p = meshPositions(objectMesh(ob));
    return p.base && p.count > 0 ? p.count : 0;
}

void fillPositionTable(void* ob, int32_t count, float* xyz) {
    Positions p = meshPositions(objectMesh(ob));
    for (int32_t v = 0; v < count; ++v) fetchPosition(p, v, xyz + 3 * static_cast<size_t>(v));
}

void fillMainPoints(void* ob, int32_t count, IndexPoint* points) {
    Positions p = meshPositions(objectMesh(ob));
    for (int32_t v = 0; v < count; ++v) fetchPosition(p, v, points[v].xyz);
}

} // namespace quorvel
