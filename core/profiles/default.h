/*
** The default profile: the layout the shipped files have always carried,
** for 64- and 32-bit hosts.  Vertex positions are an array of vertex
** records (Mesh.mvert).
**
** Each row: the constant, the host's name for the field (the name the
** profile record gives it), then its value in this width (QV_W: 64-bit,
** 32-bit).  Offsets are bytes from the start of the record.
*/
#define QUORVEL_PROFILE_NAME "default"
#define QUORVEL_PROFILE_RELEASE ""
#define QUORVEL_POSITIONS QUORVEL_POSITIONS_MVERT
#define QUORVEL_POSITION_LAYER ""

#define QUORVEL_PROFILE_FIELDS(X)                                    \
    X(kIdName,          "ID.name",                  QV_W(32, 16))    \
    X(kIdNameSize,      "ID.name size",             QV_W(66, 66))    \
    X(kIdProperties,    "ID.properties",            QV_W(112, 96))   \
    X(kObjectData,      "Object.data",              QV_W(296, 228))  \
    X(kMeshKey,         "Mesh.key",                 QV_W(144, 112))  \
    X(kMeshTotvert,     "Mesh.totvert",             QV_W(1280, 1120))\
    X(kKeyBlock,        "Key.block",                QV_W(176, 148))  \
    X(kKeyBlockNext,    "KeyBlock.next",            QV_W(0, 0))      \
    X(kKeyBlockTotelem, "KeyBlock.totelem",         QV_W(32, 24))    \
    X(kKeyBlockData,    "KeyBlock.data",            QV_W(40, 32))    \
    X(kPropNext,        "IDProperty.next",          QV_W(0, 0))      \
    X(kPropName,        "IDProperty.name",          QV_W(20, 12))    \
    X(kPropPointer,     "IDProperty.data.pointer",  QV_W(88, 80))    \
    X(kPropGroup,       "IDProperty.data.group",    QV_W(96, 84))    \
    X(kPropVal,         "IDProperty.data.val",      QV_W(112, 92))   \
    X(kPropLen,         "IDProperty.len",           QV_W(120, 100))  \
    X(kPropStride,      "IDProperty array stride",  QV_W(128, 108))  \
    X(kPositionStride,  "position stride",          QV_W(20, 20))    \
    X(kPositionCo,      "position co",              QV_W(0, 0))      \
    X(kMeshMvert,       "Mesh.mvert",               QV_W(232, 156))
