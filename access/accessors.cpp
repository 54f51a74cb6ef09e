/*
** Single positions of a mesh and of its shape-key blocks: read one vertex
** coordinate, read one shape-key coordinate, write one shape-key position,
** and copy the active saved position set into a shape-key block; with them
** the mesh's vertex count and the distance of two points, what a caller
** needs beside them to walk and measure a mesh.
*/
#include <stdio.h>

#include "config.h"
#include "distance.h"
#include "environment.h"
#include "property_names.h"
#include "lookup.h"
#include "messages.h"
#include "output.h"
#include "quorvel.h"
#include "fields.h"

using namespace quorvel;

namespace {

constexpr float kNotFound = -1.0f;

/* The same distance the nearest search compares (binding/distance.h), so
** that a caller measuring points sees the floats binding saw. */
QUORVEL_OPAQUE float distanceOf(const float* p, const float* q) {
    if (!p || !q) return kNotFound; /* never follow a null point */
    float a[3], b[3];
    memcpy(a, p, sizeof a);
    memcpy(b, q, sizeof b);
    return definedNaN(pointDistance(a, b));
}

bool validAxis(int32_t axis) { return axis >= 0 && axis <= 2; }

/* Float index of (vertex, axis) in a key block, or -1 when the vertex lies
** outside the block's totelem positions or the axis outside 0..2. */
int64_t keyFloatIndex(const void* kb, int32_t vertex, int32_t axis) {
    if (!validAxis(axis) || vertex < 0 || vertex >= keyBlockCount(kb)) return -1;
    return 3 * static_cast<int64_t>(vertex) + axis;
}

/* The saved position set named by Mesh/sActive.  Prints the failure lines
** and the name line; null when there is no set to copy. */
void* findActiveSet(const void* savedSets) {
    if (!savedSets) {
        say(msg::kNoSavedSets);
        return nullptr;
    }
    void* active = findMember(savedSets, property::kActiveSet);
    if (!active) {
        say(msg::kNoActiveSetName);
        return nullptr;
    }
    Text name = propStringText(active);
    say(msg::kActiveSetName, name.len, name.bytes);
    /* A member name is shorter than its 64-byte field; a set name without a
    ** terminator inside that many bytes (or a null one) names no member. */
    if (!propPointer(active) || name.len >= static_cast<int>(layout::kPropNameSize) ||
        name.len >= propLen(active))
        return nullptr;
    char wanted[layout::kPropNameSize];
    memcpy(wanted, name.bytes, static_cast<size_t>(name.len));
    wanted[name.len] = 0;
    /* A name of "sActive" finds sActive itself: a string, whose few bytes
    ** must not be taken for a list of records. */
    void* set = findMember(savedSets, wanted);
    return set == active ? nullptr : set;
}

inline float vertexPosition(int32_t vertex, int32_t axis, void* ob) {
    Positions p = meshPositions(objectMesh(ob));
    if (!p.base || !validAxis(axis) || vertex < 0 || vertex >= p.count) return kNotFound;
    return loadPositionAxis(p, vertex, axis);
}

inline float keyPosition(int32_t vertex, int32_t axis, void* ob, int32_t keyIndex) {
    void* kb = ob ? findKeyBlock(ob, keyIndex) : nullptr;
    void* data = keyBlockData(kb);
    if (!data) {
        say(msg::kNoKeyBlock);
        return kNotFound;
    }
    int64_t index = keyFloatIndex(kb, vertex, axis);
    return index < 0 ? kNotFound : loadKeyFloat(data, index);
}

inline void writeKeyPosition(void* ob, int32_t vertex, const float* xyz, int32_t keyIndex) {
    void* kb = findKeyBlock(ob, keyIndex);
    void* data = keyBlockData(kb);
    int64_t index = data ? keyFloatIndex(kb, vertex, 0) : -1;
    if (index < 0 || !xyz) {
        say(msg::kNoKeyPosition);
        return;
    }
    for (int a = 0; a < 3; ++a) storeKeyFloat(data, index + a, loadFloat(xyz, a * sizeof(float)));
}

QUORVEL_OPAQUE void applySavedSet(void* ob, int32_t keyIndex) {
    void* mesh = objectMesh(ob);
    void* savedSets = findMember(idProperties(mesh), property::kSavedSets);
    int32_t n = iΔΔ返回网点数(ob);
    void* set = findActiveSet(savedSets);
    if (!set) return;
    void* kb = findKeyBlock(ob, keyIndex);
    void* data = keyBlockData(kb);
    if (!data) return;

    /* Each end bounds the copy: the mesh, the set and the block. */
    int32_t count = n;
    if (propLen(set) < count) count = propLen(set);
    if (keyBlockCount(kb) < count) count = keyBlockCount(kb);
    for (int32_t v = 0; v < count; ++v) {
        void* values = elementValues(listElement(set, v), 3);
        if (!values) continue;
        for (int j = 0; j < 3; ++j)
            storeKeyFloat(data, 3 * static_cast<int64_t>(v) + j, definedNaN(static_cast<float>(loadValue(values, j))));
    }
}

} // namespace

/* The readers and the writer of single positions only load and store
** floats, which no mode or flag of the environment changes (DAZ and FTZ
** act on arithmetic, not on moves; a float returned on the x87 stack of
** the 32-bit convention is loaded exactly): they run in the caller's
** environment, at no cost.  The saved set's doubles are converted, which
** follows the rounding mode and FTZ. */
float fΔΔ根据索引返回网点位置(int32_t vertex, int32_t axis, void* ob) { return vertexPosition(vertex, axis, ob); }

float fΔΔ根据索引返回SK位置(int32_t vertex, int32_t axis, void* ob, int32_t keyIndex) {
    return keyPosition(vertex, axis, ob, keyIndex);
}

void ΔΔ把记录的位置应用到SK(void* ob, int32_t vertex, const float* xyz, int32_t keyIndex) {
    writeKeyPosition(ob, vertex, xyz, keyIndex);
}

void ΔΔ把记录的位置应用到SK2(void* ob, int32_t keyIndex) {
    DefinedEnvironment environment;
    applySavedSet(ob, keyIndex);
}

/* The count as the mesh records it, whether or not its positions can be
** read. */
int32_t iΔΔ返回网点数(void* ob) { return meshVertCount(objectMesh(ob)); }

float fΔΔ求两点对角线长(const float* p, const float* q) {
    DefinedEnvironment environment;
    return distanceOf(p, q);
}
