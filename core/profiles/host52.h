/*
** Blender 5.2 (5.2.2 from Debian sid), 64-bit Linux, measured inside the
** running host: record bytes compared with the addresses, counts and names
** its Python API gives (tests/realhost/inhost/measure_layout.py).  Vertex
** positions live in the mesh's attribute storage, a run-time object of the
** host's C++ code rather than a record of its file format: a set of
** attributes whose storage keeps the address of a dense array of their
** addresses and their count (as a 64-bit integer), one of them the vertex
** attribute of type float3 named "position", 12 bytes apart.  The
** attribute's name is a std::string of the C++ runtime the host is built
** with (libstdc++ here: its characters' address, then its length), so this
** layout holds for the Linux build only.  The host shares the array between
** a mesh and its copies and may move it: its address is read on every call.
**
** Each row: the constant, the host's name for the field (the name the
** profile record gives it), then its value.  Offsets are bytes from the
** start of the record.  The release has no 32-bit build, so neither has
** this profile.
*/
#if !QUORVEL_WIDE
#error "the 5.2 profile has no 32-bit layout: Blender 5.2 has no 32-bit build"
#endif
#if defined(_WIN32)
#error "the 5.2 profile has no Windows layout: the host's std::string there is its MSVC runtime's, not measured"
#endif

#define QUORVEL_PROFILE_NAME "5.2"
#define QUORVEL_PROFILE_RELEASE "5.2"
#define QUORVEL_POSITIONS QUORVEL_POSITIONS_ATTRIBUTES
#define QUORVEL_POSITION_LAYER "position"

#define QUORVEL_PROFILE_FIELDS(X)                                    \
    X(kIdName,          "ID.name",                  40)              \
    X(kIdNameSize,      "ID.name size",             258)             \
    X(kIdProperties,    "ID.properties",            344)             \
    X(kObjectData,      "Object.data",              560)             \
    X(kMeshKey,         "Mesh.key",                 416)             \
    X(kMeshTotvert,     "Mesh.totvert",             432)             \
    X(kKeyBlock,        "Key.block",                464)             \
    X(kKeyBlockNext,    "KeyBlock.next",            0)               \
    X(kKeyBlockTotelem, "KeyBlock.totelem",         32)              \
    X(kKeyBlockData,    "KeyBlock.data",            40)              \
    X(kPropNext,        "IDProperty.next",          0)               \
    X(kPropName,        "IDProperty.name",          20)              \
    X(kPropPointer,     "IDProperty.data.pointer",  88)              \
    X(kPropGroup,       "IDProperty.data.group",    96)              \
    X(kPropVal,         "IDProperty.data.val",      120)             \
    X(kPropLen,         "IDProperty.len",           128)             \
    X(kPropStride,      "IDProperty array stride",  144)             \
    X(kPositionStride,  "position stride",          12)              \
    X(kPositionCo,      "position co",              0)               \
    X(kMeshAttributes,  "Mesh.attributes",          472)             \
    X(kAttrArray,       "AttributeStorage.array",   144)             \
    X(kAttrCountAll,    "AttributeStorage.count",   8)               \
    X(kAttrName,        "Attribute.name",           0)               \
    X(kAttrNameLength,  "Attribute.name length",    8)               \
    X(kAttrDomain,      "Attribute.domain",         32)              \
    X(kAttrType,        "Attribute.type",           34)              \
    X(kAttrData,        "Attribute.data",           40)              \
    X(kAttrCount,       "Attribute.count",          48)              \
    X(kPositionType,    "position type",            7)               \
    X(kPositionDomain,  "position domain",          0)
