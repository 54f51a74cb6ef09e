/*
** Byte layout of every host record field the library touches, one column
** per address width.  This is the only place that states an offset; the
** typed accessors in record.h and the stand-in host records used by the
** tests both read it from here.
*/
#ifndef QUORVEL_LAYOUT_H
#define QUORVEL_LAYOUT_H

#include <stddef.h>

#include "config.h"

namespace quorvel {
namespace layout {

#if QUORVEL_WIDE
#define QV_W(wide, narrow) wide
#else
#define QV_W(wide, narrow) narrow
#endif

/* ID, the head of both Object and Mesh. */
constexpr size_t kIdName = QV_W(32, 16);        /* zero-terminated text */
constexpr size_t kIdProperties = QV_W(112, 96); /* root IDProperty group or null */
constexpr size_t kIdNameSize = 66;              /* bytes of the name field */

constexpr size_t kObjectData = QV_W(296, 228); /* the object's Mesh */

constexpr size_t kMeshKey = QV_W(144, 112);     /* Key or null */
constexpr size_t kMeshMvert = QV_W(232, 156);   /* first MVert */
constexpr size_t kMeshTotvert = QV_W(1280, 1120); /* int32 vertex count */

constexpr size_t kKeyBlock = QV_W(176, 148); /* ListBase of KeyBlock; first at +0 */

constexpr size_t kKeyBlockNext = 0;
constexpr size_t kKeyBlockTotelem = QV_W(32, 24); /* int32 count of positions */
constexpr size_t kKeyBlockData = QV_W(40, 32);    /* 3 * totelem floats */

constexpr size_t kMvertCo = 0;     /* three floats */
constexpr size_t kMvertStride = 20;

constexpr size_t kPropNext = 0;
constexpr size_t kPropName = QV_W(20, 12);    /* zero-terminated text */
constexpr size_t kPropNameSize = 64;          /* bytes of the name field */
constexpr size_t kPropPointer = QV_W(88, 80); /* string bytes, doubles or elements */
constexpr size_t kPropGroup = QV_W(96, 84);   /* ListBase of members; first at +0 */
constexpr size_t kPropVal = QV_W(112, 92);    /* int32, or the first of 8 bytes of a double */
constexpr size_t kPropLen = QV_W(120, 100);   /* int32 element count / string buffer size */
constexpr size_t kPropStride = QV_W(128, 108); /* elements of an array of IDProperty */

constexpr size_t kDoubleStride = 8;

#undef QV_W

/* The smallest record sizes that hold every field above; the stand-in host
** allocates exactly these, so that a read past a listed field is caught. */
constexpr size_t kObjectSize = kObjectData + sizeof(void*);
constexpr size_t kMeshSize = kMeshTotvert + 4;
constexpr size_t kKeySize = kKeyBlock + 2 * sizeof(void*);
constexpr size_t kKeyBlockSize = kKeyBlockData + sizeof(void*);
constexpr size_t kPropSize = kPropStride;

static_assert(kIdName + kIdNameSize <= kIdProperties, "ID.name overlaps ID.properties");
static_assert(kPropName + kPropNameSize <= kPropPointer, "IDProperty.name overlaps its data");
static_assert(kPropLen + 4 <= kPropStride, "IDProperty.len lies outside the record");

} // namespace layout
} // namespace quorvel

#endif
