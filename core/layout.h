/*
** Byte layout of every host record field the library touches.  This is the
** only place that states an offset; the typed accessors in record.h, the
** profile record in profile.cpp and the stand-in host records used by the
** tests all read it from here.  The table holds what was measured in the
** host; below it, what follows from the records' own shape (a ListBase is
** two addresses) for every profile alike.
**
** A host profile is one host release's layout.  Its offsets differ by
** address width, so every profile has two columns, and a build takes the
** column of its profile (QUORVEL_HOST_PROFILE, config.h) and its width.
**
**   default  the layout the shipped files have always carried
**   2.83     Blender 2.83, measured inside the running host: record bytes
**            compared with the addresses and counts its Python API gives
**            (as_pointer() of the object, mesh, key, key blocks and
**            vertices; len(mesh.vertices))
*/
#ifndef QUORVEL_LAYOUT_H
#define QUORVEL_LAYOUT_H

#include <stddef.h>

#include "config.h"

/* One row per field: its constant, the host's name for it, then its offset
** (or stride) in each profile and width.  The order of the rows is the
** order of the offsets in the profile record (profile.cpp); append, never
** reorder. */
/*  constant          host field                   default      2.83
**                                                  64    32     64    32 */
#define QUORVEL_LAYOUT_FIELDS(X)                                               \
    X(kIdName,          "ID.name",                   32,   16,    32,   16)    \
    X(kIdProperties,    "ID.properties",            112,   96,   128,  112)    \
    X(kObjectData,      "Object.data",              296,  228,   344,  260)    \
    X(kMeshKey,         "Mesh.key",                 144,  112,   176,  136)    \
    X(kMeshMvert,       "Mesh.mvert",               232,  156,   256,  176)    \
    X(kMeshTotvert,     "Mesh.totvert",            1280, 1120,  1424, 1260)    \
    X(kKeyBlock,        "Key.block",                176,  148,   216,  176)    \
    X(kKeyBlockNext,    "KeyBlock.next",              0,    0,     0,    0)    \
    X(kKeyBlockTotelem, "KeyBlock.totelem",          32,   24,    32,   24)    \
    X(kKeyBlockData,    "KeyBlock.data",             40,   32,    40,   32)    \
    X(kMvertCo,         "MVert.co",                   0,    0,     0,    0)    \
    X(kMvertStride,     "MVert stride",              20,   20,    20,   20)    \
    X(kPropNext,        "IDProperty.next",            0,    0,     0,    0)    \
    X(kPropName,        "IDProperty.name",           20,   12,    20,   12)    \
    X(kPropPointer,     "IDProperty.data.pointer",   88,   80,    88,   80)    \
    X(kPropGroup,       "IDProperty.data.group",     96,   84,    96,   84)    \
    X(kPropVal,         "IDProperty.data.val",      112,   92,   112,   92)    \
    X(kPropLen,         "IDProperty.len",           120,  100,   120,  100)    \
    X(kPropStride,      "IDProperty array stride",  128,  108,   128,  108)

namespace quorvel {
namespace layout {

#if QUORVEL_WIDE
#define QV_WIDTH(wide, narrow) wide
#else
#define QV_WIDTH(wide, narrow) narrow
#endif
#if QUORVEL_HOST_PROFILE == QUORVEL_PROFILE_DEFAULT
#define QV_PROFILE(d64, d32, h64, h32) QV_WIDTH(d64, d32)
#elif QUORVEL_HOST_PROFILE == QUORVEL_PROFILE_HOST283
#define QV_PROFILE(d64, d32, h64, h32) QV_WIDTH(h64, h32)
#else
#error "no layout for this host profile"
#endif

#define QV_FIELD(name, field, d64, d32, h64, h32) \
    constexpr size_t name = QV_PROFILE(d64, d32, h64, h32);
QUORVEL_LAYOUT_FIELDS(QV_FIELD)
#undef QV_FIELD
#undef QV_PROFILE
#undef QV_WIDTH

#define QV_COUNT(name, field, d64, d32, h64, h32) +1
constexpr int kFieldCount = 0 QUORVEL_LAYOUT_FIELDS(QV_COUNT);
#undef QV_COUNT

/* The same in every profile: the name fields' sizes, the doubles of a
** double array, and a ListBase (Key.block, IDProperty.data.group): the
** first element's address, then the last's. */
constexpr size_t kIdNameSize = 66;   /* bytes of ID.name */
constexpr size_t kPropNameSize = 64; /* bytes of IDProperty.name */
constexpr size_t kDoubleStride = 8;
constexpr size_t kListBaseFirst = 0;
constexpr size_t kListBaseLast = sizeof(void*);
constexpr size_t kListBaseSize = 2 * sizeof(void*);

/* The smallest record sizes that hold every field above; the stand-in host
** allocates exactly these, so that a read past a listed field is caught. */
constexpr size_t kObjectSize = kObjectData + sizeof(void*);
constexpr size_t kMeshSize = kMeshTotvert + 4;
constexpr size_t kKeySize = kKeyBlock + kListBaseSize;
constexpr size_t kKeyBlockSize = kKeyBlockData + sizeof(void*);
constexpr size_t kPropSize = kPropStride;

static_assert(kIdName + kIdNameSize <= kIdProperties, "ID.name overlaps ID.properties");
static_assert(kPropName + kPropNameSize <= kPropPointer, "IDProperty.name overlaps its data");
static_assert(kPropLen + 4 <= kPropStride, "IDProperty.len lies outside the record");

} // namespace layout
} // namespace quorvel

#endif
