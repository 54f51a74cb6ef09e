/*
** Typed access to the fields of host records.  Host memory is only ever touched through
** these functions: each copies bytes at an offset from layout.h (memcpy, so
** alignment and aliasing never matter) and most of them take a null record
** and give a null or empty result, so that a chain of lookups needs a test
** only at its end.
*/
#ifndef QUORVEL_FIELDS_H
#define QUORVEL_FIELDS_H

#include <stdint.h>
#include <string.h>

#include "layout.h"

namespace quorvel {

/* ---- raw fields --------------------------------------------------------- */

inline const unsigned char* bytesAt(const void* base, size_t offset) {
    return static_cast<const unsigned char*>(base) + offset;
}
inline unsigned char* bytesAt(void* base, size_t offset) {
    return static_cast<unsigned char*>(base) + offset;
}

/* A field of type T at base + offset, copied byte for byte. */
template <typename T> inline T loadField(const void* base, size_t offset) {
    T value;
    memcpy(&value, bytesAt(base, offset), sizeof value);
    return value;
}
template <typename T> inline void storeField(void* base, size_t offset, T value) {
    memcpy(bytesAt(base, offset), &value, sizeof value);
}

inline void* loadAddr(const void* base, size_t offset) { return loadField<void*>(base, offset); }
inline int32_t loadInt(const void* base, size_t offset) { return loadField<int32_t>(base, offset); }
inline void storeInt(void* base, size_t offset, int32_t value) { storeField(base, offset, value); }
inline float loadFloat(const void* base, size_t offset) { return loadField<float>(base, offset); }
inline void storeFloat(void* base, size_t offset, float value) { storeField(base, offset, value); }
inline double loadDouble(const void* base, size_t offset) { return loadField<double>(base, offset); }
inline void storeDouble(void* base, size_t offset, double value) { storeField(base, offset, value); }

/* ---- ID, Object, Mesh ---------------------------------------------------- */

/* The datablock name, including the host's two-letter type code. */
inline const char* idName(const void* id) {
    return id ? reinterpret_cast<const char*>(bytesAt(id, layout::kIdName)) : nullptr;
}
/* The root custom-property group of an Object or Mesh, or null. */
inline void* idProperties(const void* id) {
    return id ? loadAddr(id, layout::kIdProperties) : nullptr;
}
inline void* objectMesh(const void* ob) {
    return ob ? loadAddr(ob, layout::kObjectData) : nullptr;
}
inline void* meshKey(const void* mesh) {
    return mesh ? loadAddr(mesh, layout::kMeshKey) : nullptr;
}
inline int32_t meshVertCount(const void* mesh) {
    return mesh ? loadInt(mesh, layout::kMeshTotvert) : 0;
}

/* ---- vertex positions ------------------------------------------------------
** Where the host keeps a mesh's vertex positions depends on its release
** (layout.h).  Each path ends in the address of an array of count elements
** position stride apart, or in none: a null on the way, a missing layer or
** attribute, or an attribute whose own count disagrees with Mesh.totvert.
** Releases that share the array between meshes may move it, so it is looked
** up afresh by every caller, never kept. */
struct Positions {
    const unsigned char* base; /* null when the mesh has no position array */
    int32_t count;             /* Mesh.totvert */
};

/* Position element v's three floats; the caller bounds v by count. */
inline float loadPositionAxis(const Positions& p, int64_t v, int32_t axis) {
    return loadFloat(p.base, static_cast<size_t>(v) * layout::kPositionStride + layout::kPositionCo +
                                 static_cast<size_t>(axis) * sizeof(float));
}

#if QUORVEL_POSITIONS == QUORVEL_POSITIONS_MVERT
inline const void* positionArray(const void* mesh) { return loadAddr(mesh, layout::kMeshMvert); }

#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_CUSTOMDATA
/* Whether a layer's name field holds exactly the position layer's name. */
inline bool isPositionLayerName(const void* layer) {
    const unsigned char* name = bytesAt(layer, layout::kCdLayerName);
    return memcmp(name, layout::kPositionLayer, layout::kPositionLayerLength + 1) == 0;
}
/* The custom data keeps its layers sorted by type, and its type map gives
** the first layer of each type (-1 for none): the position layer is found
** among the run of layers of its type, by name. */
inline const void* positionArray(const void* mesh) {
    const unsigned char* data = bytesAt(mesh, layout::kMeshVdata);
    const void* layers = loadAddr(data, layout::kCdLayers);
    int32_t total = loadInt(data, layout::kCdTotlayer);
    int32_t first = loadInt(data, layout::kCdTypemap + 4 * layout::kPositionType);
    if (!layers || first < 0 || first >= total) return nullptr;
    for (int32_t i = first; i < total; ++i) {
        const void* layer = bytesAt(layers, static_cast<size_t>(i) * layout::kCdLayerSize);
        if (loadInt(layer, layout::kCdLayerType) != static_cast<int32_t>(layout::kPositionType)) break;
        if (isPositionLayerName(layer)) return loadAddr(layer, layout::kCdLayerData);
    }
    return nullptr;
}

#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_ATTRIBUTES
/* The position attribute: of the vertex domain and the position type, its
** name's characters exactly the position layer's (a std::string's: their
** address, then their count).  Null when none is, or when its element count
** is not Mesh.totvert. */
inline bool isPositionAttribute(const void* attribute) {
    if (loadField<uint8_t>(attribute, layout::kAttrDomain) != layout::kPositionDomain ||
        loadField<uint8_t>(attribute, layout::kAttrType) != layout::kPositionType ||
        loadField<size_t>(attribute, layout::kAttrNameLength) != layout::kPositionLayerLength)
        return false;
    const void* name = loadAddr(attribute, layout::kAttrName);
    return name && memcmp(name, layout::kPositionLayer, layout::kPositionLayerLength) == 0;
}
inline const void* positionArray(const void* mesh) {
    const void* storage = loadAddr(mesh, layout::kMeshAttributes);
    if (!storage) return nullptr;
    const void* array = loadAddr(storage, layout::kAttrArray);
    int64_t count = loadField<int64_t>(storage, layout::kAttrCountAll);
    if (!array || count <= 0 || static_cast<uint64_t>(count) > PTRDIFF_MAX / sizeof(void*)) return nullptr;
    for (int64_t i = 0; i < count; ++i) {
        const void* attribute = loadAddr(array, static_cast<size_t>(i) * sizeof(void*));
        if (!attribute || !isPositionAttribute(attribute)) continue;
        if (loadField<int64_t>(attribute, layout::kAttrCount) != loadInt(mesh, layout::kMeshTotvert)) return nullptr;
        return loadAddr(attribute, layout::kAttrData);
    }
    return nullptr;
}
#endif

inline Positions meshPositions(const void* mesh) {
    if (!mesh) return Positions{nullptr, 0};
    return Positions{static_cast<const unsigned char*>(positionArray(mesh)), meshVertCount(mesh)};
}

/* ---- ListBase, Key, KeyBlock ---------------------------------------------- */

/* The first element of a ListBase at `list`. */
inline void* listFirst(const void* list) { return loadAddr(list, layout::kListBaseFirst); }
/* The key-block list of a mesh key, a ListBase. */
inline void* keyBlocks(void* key) { return key ? bytesAt(key, layout::kKeyBlock) : nullptr; }
inline void* keyBlockNext(const void* kb) { return loadAddr(kb, layout::kKeyBlockNext); }
inline int32_t keyBlockCount(const void* kb) { return loadInt(kb, layout::kKeyBlockTotelem); }
inline void* keyBlockData(const void* kb) { return kb ? loadAddr(kb, layout::kKeyBlockData) : nullptr; }

/* Float `index` of a block's data (3 per vertex); the caller bounds index. */
inline float loadKeyFloat(const void* data, int64_t index) {
    return loadFloat(data, static_cast<size_t>(index) * sizeof(float));
}
inline void storeKeyFloat(void* data, int64_t index, float value) {
    storeFloat(data, static_cast<size_t>(index) * sizeof(float), value);
}

/* A float the library computes, as it leaves the library: a NaN is always
** the positive quiet NaN without payload (0x7FC00000).  An SSE operation
** with a NaN operand gives that operand's NaN, and of two its first; a
** compiler may swap the operands of an addition or a multiplication, and
** an invalid operation gives the negative default NaN, so without this the
** sign of a NaN result would follow the compiler and its options.  Every
** other value passes unchanged. */
constexpr uint32_t kDefinedNaNBits = 0x7FC00000u;
inline float definedNaN(float value) {
    return value == value ? value : QUORVEL_BIT_CAST(float, kDefinedNaNBits);
}

/* ---- IDProperty ---------------------------------------------------------- */

inline const char* propName(const void* prop) {
    return reinterpret_cast<const char*>(bytesAt(prop, layout::kPropName));
}
inline void* propNext(const void* prop) { return loadAddr(prop, layout::kPropNext); }
inline void* propPointer(const void* prop) { return loadAddr(prop, layout::kPropPointer); }
inline void* propFirstMember(const void* group) { return listFirst(bytesAt(group, layout::kPropGroup)); }
inline int32_t propLen(const void* prop) { return loadInt(prop, layout::kPropLen); }
inline int32_t propInt(const void* prop) { return loadInt(prop, layout::kPropVal); }
inline void storePropInt(void* prop, int32_t value) { storeInt(prop, layout::kPropVal, value); }
inline double propDouble(const void* prop) { return loadDouble(prop, layout::kPropVal); }

/* Element k of a list (an array of whole IDProperty records), or null when
** it is absent: the list is null, has no element storage, or k lies outside
** 0 .. len-1. */
inline void* listElement(const void* list, int64_t k) {
    if (!list || k < 0 || k >= propLen(list)) return nullptr;
    void* first = propPointer(list);
    if (!first) return nullptr;
    return bytesAt(first, static_cast<size_t>(k) * layout::kPropStride);
}

/* The double array of an element when it holds at least `count` values,
** else null (also for a null element). */
inline void* elementValues(const void* element, int32_t count) {
    if (!element || propLen(element) < count) return nullptr;
    return propPointer(element);
}
inline double loadValue(const void* values, int64_t k) {
    return loadDouble(values, static_cast<size_t>(k) * layout::kDoubleStride);
}
inline void storeValue(void* values, int64_t k, double value) {
    storeDouble(values, static_cast<size_t>(k) * layout::kDoubleStride, value);
}

/* ---- text for %s ---------------------------------------------------------
** A host text printed through "%.*s": never more bytes than its field or
** buffer holds, and "(null)" for a null address. */
struct Text {
    int len;
    const char* bytes;
};

inline Text textOf(const char* bytes, int64_t capacity) {
    if (!bytes) return Text{6, "(null)"};
    if (capacity <= 0) return Text{0, bytes};
    const void* end = memchr(bytes, 0, static_cast<size_t>(capacity));
    int64_t len = end ? static_cast<const char*>(end) - bytes : capacity;
    if (len > INT32_MAX) len = INT32_MAX;
    return Text{static_cast<int>(len), bytes};
}
inline Text idNameText(const void* id) { return textOf(idName(id), layout::kIdNameSize); }
inline Text propNameText(const void* prop) { return textOf(propName(prop), layout::kPropNameSize); }
/* The characters of a string property: its buffer holds len bytes. */
inline Text propStringText(const void* prop) {
    return textOf(static_cast<const char*>(propPointer(prop)), propLen(prop));
}

} // namespace quorvel

#endif
