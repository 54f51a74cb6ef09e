/*
** quorvel — bind a guest mesh to a main mesh and carry shape keys across.
**
** The library runs inside the host 3-D application's process.  Every export
** takes the address of a host Object record (plus plain integers) and reads
** or writes the host's own records in place: the object's custom properties,
** its mesh's vertex array and vertex count, and the floats of the mesh's
** shape-key blocks.  It keeps no state of its own, allocates nothing that
** outlives a call, and reports every step as text on standard output (GBK
** bytes, never flushed by the library).
**
** Every file comes from this one source: for each host profile (the record
** layout of one host release, core/profiles/list.txt), quorvel64 for
** 64-bit processes and quorvel32 for 32-bit ones, on Linux
** (libquorvel64.so, libquorvel32.so) and on Windows (quorvel64.dll,
** quorvel32.dll), where the profile has those.  They differ only in the
** host record layout of their profile and address width, and quorvel64
** prints one extra line per influence during weight application
** ("d权=..." in GBK).
**
** The main job:
**
**   1. The caller prepares the binding record in custom properties:
**        main object:  f_oA { fVerts: list of [x,y,z] per main vertex, ... }
**        guest object: f_oS { fVerts: list of [x,y,z] per guest vertex,
**                             fWeight: list per guest vertex of K lists
**                                      of [index, weight] }
**   2. ΔΔ网点权重绑定(main, guest, K) finds, for every guest vertex, the K
**      nearest main vertices (mesh coordinates, no object transform) and
**      stores their indices and normalised inverse-distance weights in
**      f_oS/fWeight.  A slot for which no main vertex lies within 100000
**      stays empty: index -1, weight 0.
**   3. ΔΔ执行权重(guest, guestKey, main, mainKey, K) writes into the guest's
**      shape key: rest position + sum of weight * (main key - main rest).
**
** Failure convention: an export that meets a missing object, key block or
** property prints one fixed line and returns its neutral value (false,
** -1.0f or 0).  A null address, a short list or an index outside a host
** array is never followed.
**
** Calling convention: the platform's standard one for plain C functions
** (cdecl on 32-bit x86, float results on the x87 stack; the System V or
** Windows x64 convention on 64-bit).  Integer arguments are 32-bit signed.
** The exports are bound by their exact UTF-8 names; on Windows they are
** numbered 1 to 15 in the order listed below.
**
** Where each is defined, in the folder of its kind:
**   access/accessors.cpp       2, 3, 4, 5, 12, 13  single positions, the
**                              vertex count, the distance of two points
**   access/bookkeeping.cpp     1, 6, 7, 14         the record's bookkeeping
**   diagnostics/printers.cpp   8, 9, 10            console printers
**   binding/apply.cpp          11                  weight application
**   binding/bind.cpp           15                  weight binding
*/
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>

#include "config.h" /* QUORVEL_API, the export attribute */

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* 1. True when the object's recorded vertex count (property iO) differs from
**    its mesh's vertex count.  No iO: false.  Prints what it compares. */
QUORVEL_API bool bΔΔ网格点是否改变(void* ob);

/* 2. Coordinate `axis` (0 x, 1 y, 2 z) of `vertex` in the shape-key block at
**    `keyIndex` of ob's mesh.  -1.0f when the object, block or data is
**    missing (with a line) or the vertex or axis is out of range (silent). */
QUORVEL_API float fΔΔ根据索引返回SK位置(int32_t vertex, int32_t axis, void* ob, int32_t keyIndex);

/* 3. Coordinate `axis` of `vertex` of ob's mesh as stored; -1.0f, silently,
**    for a null object, mesh or vertex array or an index out of range. */
QUORVEL_API float fΔΔ根据索引返回网点位置(int32_t vertex, int32_t axis, void* ob);

/* 4. Euclidean distance between the float triples p and q, formed in double
**    and rounded once to float. */
QUORVEL_API float fΔΔ求两点对角线长(const float* p, const float* q);

/* 5. Vertex count of ob's mesh; 0 for a null object or mesh. */
QUORVEL_API int32_t iΔΔ返回网点数(void* ob);

/* 6. Partner object address recorded in ob's integer property oA, else oS,
**    sign-extended to address width; 0 (with a line) when neither exists. */
QUORVEL_API intptr_t oΔΔ返回记录另一物体指针(void* ob);

/* 7. Resets ob's recorded vertex count iO to -1, printing old and new value. */
QUORVEL_API void ΔΔ删除记录点数(void* ob);

/* 8. Prints the name of the object whose address ob's property oS holds. */
QUORVEL_API void ΔΔ打印另物名(void* ob);

/* 9. Prints every float of the shape-key block at keyIndex, one per line. */
QUORVEL_API void ΔΔ打印坐标(void* ob, int32_t keyIndex);

/* 10. Prints every double of the list f_oA/test, overwrites each with 68.7
**     and prints it again. */
QUORVEL_API void ΔΔ打印记录(void* ob);

/* 11. Weight application: rebuilds the guest's key block guestKeyIndex from
**     the main's key block mainKeyIndex through the stored influences. */
QUORVEL_API void ΔΔ执行权重(void* guestOb, int32_t guestKeyIndex, void* mainOb,
                           int32_t mainKeyIndex, int32_t influenceCount);

/* 12. Stores the three floats at xyz as `vertex` of the key block keyIndex. */
QUORVEL_API void ΔΔ把记录的位置应用到SK(void* ob, int32_t vertex, const float* xyz, int32_t keyIndex);

/* 13. Copies the saved position set named by the mesh's Mesh/sActive into
**     the key block keyIndex, doubles rounded to the nearest float. */
QUORVEL_API void ΔΔ把记录的位置应用到SK2(void* ob, int32_t keyIndex);

/* 14. Writes ob's vertex count as decimal text into ob's string property sO,
**     provided the probe f_oA/fWeight/1 exists. */
QUORVEL_API void ΔΔ物记录点数(void* ob);

/* 15. Weight binding: binds every guest vertex to its influenceCount nearest
**     main vertices and stores indices and weights in f_oS/fWeight. */
QUORVEL_API void ΔΔ网点权重绑定(void* mainOb, void* guestOb, int32_t influenceCount);

#ifdef __cplusplus
}
#endif

#endif
