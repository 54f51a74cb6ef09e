/*
** Blender 4.3 (4.3.2 from Debian trixie), 64-bit, measured inside the
** running host: record bytes compared with the addresses, counts and names
** its Python API gives (tests/realhost/inhost/measure_layout.py).  Vertex
** positions are the float3 layer (type 48) named "position" of the mesh's
** vertex custom data, 12 bytes apart; other float3 vertex attributes share
** the type, so the name decides.  The host shares the array between a mesh
** and its copies and may move it: its address is read on every call.
**
** Each row: the constant, the host's name for the field (the name the
** profile record gives it), then its value.  Offsets are bytes from the
** start of the record.  The release has no 32-bit build, so neither has
** this profile.
*/
#if !QUORVEL_WIDE
#error "the 4.3 profile has no 32-bit layout: Blender 4.3 has no 32-bit build"
#endif

#define QUORVEL_PROFILE_NAME "4.3"
#define QUORVEL_PROFILE_RELEASE "4.3"
#define QUORVEL_POSITIONS QUORVEL_POSITIONS_CUSTOMDATA
#define QUORVEL_POSITION_LAYER "position"

#define QUORVEL_PROFILE_FIELDS(X)                                    \
    X(kIdName,          "ID.name",                  40)              \
    X(kIdNameSize,      "ID.name size",             66)              \
    X(kIdProperties,    "ID.properties",            136)             \
    X(kObjectData,      "Object.data",              392)             \
    X(kMeshKey,         "Mesh.key",                 224)             \
    X(kMeshTotvert,     "Mesh.totvert",             240)             \
    X(kKeyBlock,        "Key.block",                264)             \
    X(kKeyBlockNext,    "KeyBlock.next",            0)               \
    X(kKeyBlockTotelem, "KeyBlock.totelem",         32)              \
    X(kKeyBlockData,    "KeyBlock.data",            40)              \
    X(kPropNext,        "IDProperty.next",          0)               \
    X(kPropName,        "IDProperty.name",          20)              \
    X(kPropPointer,     "IDProperty.data.pointer",  88)              \
    X(kPropGroup,       "IDProperty.data.group",    96)              \
    X(kPropVal,         "IDProperty.data.val",      112)             \
    X(kPropLen,         "IDProperty.len",           120)             \
    X(kPropStride,      "IDProperty array stride",  136)             \
    X(kPositionStride,  "position stride",          12)              \
    X(kPositionCo,      "position co",              0)               \
    X(kMeshVdata,       "Mesh.vdata",               264)             \
    X(kCdLayers,        "CustomData.layers",        0)               \
    X(kCdTypemap,       "CustomData.typemap",       8)               \
    X(kCdTypemapCount,  "CustomData.typemap count", 53)              \
    X(kCdTotlayer,      "CustomData.totlayer",      220)             \
    X(kCdLayerSize,     "CustomDataLayer size",     120)             \
    X(kCdLayerType,     "CustomDataLayer.type",     0)               \
    X(kCdLayerName,     "CustomDataLayer.name",     32)              \
    X(kCdLayerNameSize, "CustomDataLayer.name size", 68)             \
    X(kCdLayerData,     "CustomDataLayer.data",     104)             \
    X(kPositionType,    "position type",            48)
