/*
** The deliverable as its callers outside it see it, in one table: each
** export's number (its place in core/quorvel.h, and its ordinal in the
** Windows file), its name (the identifier itself, so that the UTF-8 bytes
** a caller binds are the bytes the compiler exports) and its C type.
** face/header_check.cpp holds every row to the header's declaration, so a
** changed declaration stops the build here rather than a caller at run
** time.
**
** X(number, member, symbol, result, parameters): member is the readable
** name a caller's struct uses.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QUORVEL_FACE_EXPORTS(X)                                                                   \
    X(1, meshChanged, bΔΔ网格点是否改变, bool, (void* ob))                                         \
    X(2, keyPosition, fΔΔ根据索引返回SK位置, float, (int32_t vertex, int32_t axis, void* ob, int32_t key)) \
    X(3, vertexPosition, fΔΔ根据索引返回网点位置, float, (int32_t vertex, int32_t axis, void* ob))  \
    X(4, distance, fΔΔ求两点对角线长, float, (const float* p, const float* q))                      \
    X(5, vertexCount, iΔΔ返回网点数, int32_t, (void* ob))                                            \
    X(6, partner, oΔΔ返回记录另一物体指针, intptr_t, (void* ob))                                     \
    X(7, resetCount, ΔΔ删除记录点数, void, (void* ob))                                               \
    X(8, printPartnerName, ΔΔ打印另物名, void, (void* ob))                                           \
    X(9, printKeyBlock, ΔΔ打印坐标, void, (void* ob, int32_t key))                                   \
    X(10, printTestList, ΔΔ打印记录, void, (void* ob))                                               \
    X(11, applyWeights, ΔΔ执行权重, void,                                                            \
      (void* guest, int32_t guestKey, void* main, int32_t mainKey, int32_t k))                       \
    X(12, writeKeyPosition, ΔΔ把记录的位置应用到SK, void, (void* ob, int32_t vertex, const float* xyz, int32_t key)) \
    X(13, applySavedSet, ΔΔ把记录的位置应用到SK2, void, (void* ob, int32_t key))                    \
    X(14, recordCount, ΔΔ物记录点数, void, (void* ob))                                               \
    X(15, bindWeights, ΔΔ网点权重绑定, void, (void* main, void* guest, int32_t k))

#define QUORVEL_FACE_NAME_(symbol) #symbol
#define QUORVEL_FACE_NAME(symbol) QUORVEL_FACE_NAME_(symbol)

namespace face {

/* A truth value is taken as the raw byte the export leaves, so that a
** caller sees exactly what came back (a bool holding another byte would be
** undefined to read). */
template <typename R> struct Returned { using type = R; };
template <> struct Returned<bool> { using type = uint8_t; };

/* The exports, one pointer each; null for one a file lacks. */
struct Exports {
#define QV_FACE_MEMBER(number, member, symbol, result, parameters) \
    typename Returned<result>::type(*member) parameters = nullptr;
    QUORVEL_FACE_EXPORTS(QV_FACE_MEMBER)
#undef QV_FACE_MEMBER
};

/* An export by its number, for the callers that need only some. */
enum class Export : unsigned {
#define QV_FACE_NUMBER(number, member, symbol, result, parameters) member = number,
    QUORVEL_FACE_EXPORTS(QV_FACE_NUMBER)
#undef QV_FACE_NUMBER
};

struct ExportRow {
    unsigned number;
    const char* name; /* UTF-8 */
};

constexpr ExportRow kExportTable[] = {
#define QV_FACE_ROW(number, member, symbol, result, parameters) {number, QUORVEL_FACE_NAME(symbol)},
    QUORVEL_FACE_EXPORTS(QV_FACE_ROW)
#undef QV_FACE_ROW
};
constexpr size_t kExportCount = sizeof kExportTable / sizeof kExportTable[0];

/* The table's row of an export. */
constexpr const ExportRow& rowOf(Export e) { return kExportTable[static_cast<unsigned>(e) - 1]; }

} // namespace face
