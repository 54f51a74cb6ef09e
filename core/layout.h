/*
** Byte layout of every host record field the library touches.  The values
** live in one table per host profile (profiles/<table>.h, listed in
** profiles/list.txt); the build names the table of its profile in
** QUORVEL_PROFILE_TABLE, and every target of a build (the stand-in host
** records of the tests among them) sees the same one.  The typed accessors
** in fields.h and the profile record in profile.cpp read the constants
** from here and nowhere else.
**
** A profile is one host release's layout, measured inside the running host.
** A table gives each field's value for the address width being built; a
** profile without a host of some width has no column for it and refuses to
** build for it.  Besides the fields every profile shares, a table holds
** those of its release's way of keeping vertex positions
** (QUORVEL_POSITIONS):
**
**   mvert       Mesh.mvert: an array of vertex records, position stride
**               apart, the three floats at position co in each
**   customdata  the mesh's vertex custom data (Mesh.vdata): the layer of
**               type position type named QUORVEL_POSITION_LAYER, found
**               through the custom data's type map
**   attributes  the mesh's attribute storage (Mesh.attributes): an array
**               of attribute addresses and their count, one of them the
**               vertex attribute of position type named
**               QUORVEL_POSITION_LAYER
**
** A field of another path is not declared at all, so that code using it in
** the wrong profile does not compile.
*/
#ifndef QUORVEL_LAYOUT_H
#define QUORVEL_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "config.h"

#define QUORVEL_POSITIONS_MVERT 1
#define QUORVEL_POSITIONS_CUSTOMDATA 2
#define QUORVEL_POSITIONS_ATTRIBUTES 3

#ifndef QUORVEL_PROFILE_TABLE
#define QUORVEL_PROFILE_TABLE "profiles/default.h"
#endif
/* A two-width table's value for this width: (64-bit, 32-bit).  Defined
** for as long as the table's rows are expanded. */
#if QUORVEL_WIDE
#define QV_W(wide, narrow) wide
#else
#define QV_W(wide, narrow) narrow
#endif
#include QUORVEL_PROFILE_TABLE

#if !defined(QUORVEL_PROFILE_NAME) || !defined(QUORVEL_PROFILE_RELEASE) || !defined(QUORVEL_POSITIONS) || \
    !defined(QUORVEL_POSITION_LAYER) || !defined(QUORVEL_PROFILE_FIELDS)
#error "a profile table defines its name, release, position path, position layer and fields"
#endif
#if QUORVEL_POSITIONS == QUORVEL_POSITIONS_MVERT
#define QUORVEL_POSITIONS_NAME "mvert"
#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_CUSTOMDATA
#define QUORVEL_POSITIONS_NAME "customdata"
#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_ATTRIBUTES
#define QUORVEL_POSITIONS_NAME "attributes"
#else
#error "a profile table names a known position path"
#endif

namespace quorvel {
namespace layout {

#define QV_FIELD(name, field, value) constexpr size_t name = value;
QUORVEL_PROFILE_FIELDS(QV_FIELD)
#undef QV_FIELD

#define QV_COUNT(name, field, value) +1
constexpr int kFieldCount = 0 QUORVEL_PROFILE_FIELDS(QV_COUNT);
#undef QV_COUNT

/* The same in every profile so far: IDProperty.name's size, the doubles of
** a double array, and a ListBase (Key.block, IDProperty.data.group): the
** first element's address, then the last's. */
constexpr size_t kPropNameSize = 64;
constexpr size_t kDoubleStride = 8;
constexpr size_t kListBaseFirst = 0;
constexpr size_t kListBaseLast = sizeof(void*);
constexpr size_t kListBaseSize = 2 * sizeof(void*);

/* The name of the position layer or attribute, and its length. */
constexpr char kPositionLayer[] = QUORVEL_POSITION_LAYER;
constexpr size_t kPositionLayerLength = sizeof kPositionLayer - 1;

/* The smallest record sizes that hold every field above; the stand-in host
** allocates exactly these, so that a read past a listed field is caught. */
constexpr size_t maxOf(size_t a, size_t b) { return a > b ? a : b; }
constexpr size_t kObjectSize = maxOf(kObjectData + sizeof(void*), kIdProperties + sizeof(void*));
#if QUORVEL_POSITIONS == QUORVEL_POSITIONS_MVERT
constexpr size_t kMeshPositionsEnd = kMeshMvert + sizeof(void*);
#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_CUSTOMDATA
constexpr size_t kCustomDataSize = maxOf(maxOf(kCdLayers + sizeof(void*), kCdTypemap + 4 * kCdTypemapCount),
                                         kCdTotlayer + 4);
constexpr size_t kMeshPositionsEnd = kMeshVdata + kCustomDataSize;
static_assert(kPositionType < kCdTypemapCount, "the position type has an entry in the type map");
static_assert(kPositionLayerLength < kCdLayerNameSize, "the position layer's name fits its field");
static_assert(kCdLayerName + kCdLayerNameSize <= kCdLayerSize && kCdLayerData + sizeof(void*) <= kCdLayerSize &&
                  kCdLayerType + 4 <= kCdLayerSize,
              "a custom data layer's fields lie inside the layer");
#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_ATTRIBUTES
constexpr size_t kMeshPositionsEnd = kMeshAttributes + sizeof(void*);
constexpr size_t kAttributeStorageSize = maxOf(kAttrArray + sizeof(void*), kAttrCountAll + sizeof(int64_t));
constexpr size_t kAttributeSize =
    maxOf(maxOf(kAttrName + sizeof(void*), kAttrNameLength + sizeof(size_t)),
          maxOf(maxOf(kAttrDomain + 1, kAttrType + 1), maxOf(kAttrData + sizeof(void*), kAttrCount + sizeof(int64_t))));
#endif
constexpr size_t kMeshSize = maxOf(maxOf(kMeshTotvert + 4, kMeshKey + sizeof(void*)),
                                   maxOf(kMeshPositionsEnd, kIdProperties + sizeof(void*)));
constexpr size_t kKeySize = kKeyBlock + kListBaseSize;
constexpr size_t kKeyBlockSize = kKeyBlockData + sizeof(void*);
constexpr size_t kPropSize = kPropStride;

static_assert(kIdName + kIdNameSize <= kIdProperties, "ID.name overlaps ID.properties");
static_assert(kPropName + kPropNameSize <= kPropPointer, "IDProperty.name overlaps its data");
static_assert(kPropLen + 4 <= kPropStride, "IDProperty.len lies outside the record");
static_assert(kPositionCo + 3 * sizeof(float) <= kPositionStride, "a position lies inside its element");

} // namespace layout
} // namespace quorvel

#endif
