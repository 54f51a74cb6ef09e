/*
** Stand-in host records: objects, meshes, shape keys and custom properties
** laid out at the offsets of core/layout.h for the width this is compiled
** for.  Tests, tools, benchmarks and fuzzers build the host's side of a call
** with it; it is never part of a deliverable.
**
** Every record and array is an allocation of its own, of exactly its stated
** size, zero-filled.  Outside sanitizer builds each allocation sits between
** guard bytes, and guardsIntact() tells whether anything wrote outside the
** storage it was given.  Everything is freed with the Scene.
**
** A Scene can instead put every allocation right against an inaccessible
** page (Bounds::fenceAfter or fenceBefore, on POSIX systems and Windows):
** then a read or write one byte past the end (or before the start) of any
** record or array faults at once, which guard bytes cannot show for reads.
** A fenced allocation ending at the fence is aligned only as far as its
** size allows; the library and these helpers access fields with memcpy.
**
** Names are stored as given: the host puts a two-letter type code in front
** of a datablock name ("OBbody", "MEbody"), so callers pass it too.
*/
#ifndef QUORVEL_HOST_STANDIN_H
#define QUORVEL_HOST_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace host {

/* Where each allocation's bounds are checked; see above. */
enum class Bounds {
    guardBytes,  /* guard bytes on both sides, checked by guardsIntact() */
    fenceAfter,  /* ends at an inaccessible page */
    fenceBefore, /* starts right after an inaccessible page */
};

class Scene {
public:
    Scene() = default;
    explicit Scene(Bounds bounds);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    /* ---- raw storage ---------------------------------------------------- */
    void* bytes(size_t count); /* zero-filled, exactly count bytes */
    float* floats(const std::vector<float>& values);
    double* doubles(const std::vector<double>& values);
    /* The same, placed where a 32-bit signed integer widened with sign can
    ** hold the address (below 2 GiB in a 64-bit process; anywhere in a 32-bit
    ** one), as a partner address property needs; null where the platform
    ** offers no such placement.  Always between guard bytes, also in a
    ** fenced Scene. */
    void* lowBytes(size_t count);
    bool guardsIntact() const;
    /* Every byte of every allocation, to prove that a call changed nothing. */
    std::vector<unsigned char> snapshot() const;
    /* The allocations one by one, in the order they were made, so that a
    ** check can tell which record or array a changed byte belongs to. */
    size_t blockCount() const { return blocks_.size(); }
    void* block(size_t i) const { return blocks_[i]; }
    size_t blockSize(size_t i) const { return sizes_[i]; }

    /* ---- datablocks ----------------------------------------------------- */
    /* A mesh of xyz.size() / 3 vertices at those positions. */
    void* mesh(const std::string& name, const std::vector<float>& xyz);
    /* A mesh record with the given count and position array, as they stand:
    ** the array is placed where the profile's host keeps it (Mesh.mvert,
    ** a custom data layer or an attribute, among decoys), elements
    ** kPositionStride apart. */
    void* meshRaw(const std::string& name, int32_t totvert, void* positions);
    void* object(const std::string& name, void* mesh);
    /* An Object record from lowBytes(), so that its address can be recorded
    ** in oA or oS; null where lowBytes() gives none. */
    void* lowObject(const std::string& name, void* mesh);
    /* Appends a key block with these positions (totelem = xyz.size() / 3)
    ** to the mesh's key, creating the key when the mesh has none. */
    void* addKeyBlock(void* mesh, const std::vector<float>& xyz);
    /* The same with count and data as they stand (null data allowed). */
    void* addKeyBlockRaw(void* mesh, int32_t totelem, void* data);
    void* ensureKey(void* mesh);

    /* ---- custom properties ---------------------------------------------- */
    /* The root group of an Object or Mesh, created on first use. */
    void* properties(void* id);
    void* group(const std::string& name);
    void* add(void* group, void* member); /* appends; returns member */
    void* intProp(const std::string& name, int32_t value);
    void* doubleProp(const std::string& name, double value);
    /* A string whose buffer is exactly bufferSize bytes (len = bufferSize),
    ** holding text truncated to fit and NUL-terminated when room is left. */
    void* stringProp(const std::string& name, const std::string& text, int32_t bufferSize);
    void* doubleArray(const std::string& name, const std::vector<double>& values);
    /* An array of `count` zeroed property records, one after another. */
    void* list(const std::string& name, int32_t count);
    /* Turns an existing record (say, a list element) into a double array or
    ** a list of its own. */
    void setDoubles(void* prop, const std::vector<double>& values);
    void setList(void* prop, int32_t count);

    /* A list with one [x, y, z] double array per vertex. */
    void* positionList(const std::string& name, const std::vector<float>& xyz);
    void* positionList(const std::string& name, const std::vector<double>& xyz);
    /* An influence table: `vertices` lists of `slots` arrays of 2 doubles,
    ** each double set to `fill`. */
    void* influenceTable(int32_t vertices, int32_t slots, double fill = 0.0);

private:
    void placePositions(void* mesh, int32_t totvert, void* positions);
    void* record(size_t size);
    void* fenced(size_t count);
    Bounds bounds_ = Bounds::guardBytes;
    std::vector<void*> blocks_;
    std::vector<size_t> sizes_;
    std::vector<size_t> mapped_; /* bytes mapped for a lowBytes() block, else 0 */
    std::vector<bool> guarded_; /* per block: lies between guard bytes */
    struct Mapping { void* base; size_t size; };
    std::vector<Mapping> mappings_; /* fenced blocks, unmapped with the Scene */
};

/* ---- reading and poking fields, for checks --------------------------------- */
/* The 32-bit value a partner address property holds for p: widened with
** sign it gives p back.  Throws when p has no such value. */
int32_t addressValue(const void* p);
void* objectMesh(const void* ob);
void* meshKey(const void* mesh);
/* The mesh's position array, wherever the profile keeps it. */
void* meshVerts(const void* mesh);
/* Changes Mesh.totvert alone (in the attributes profile the position
** attribute keeps its own count). */
void setMeshVertCount(void* mesh, int32_t totvert);
/* Breaks the way to a mesh's positions, in one of the ways a host record
** may be found: the array gone, the layer or attribute storage gone, the
** position layer renamed or retyped, the type's entry gone (in the
** attributes profile: the domain changed), the entry past the layers (the
** vector ending before the attribute), the attribute's count not the
** mesh's.  A fault the profile's path has no place for changes nothing;
** in the mvert profile only noArray applies. */
enum class PositionFault { noArray, noStorage, otherName, otherType, noTypeEntry, typeEntryPastEnd, otherCount };
void breakPositions(void* mesh, PositionFault fault);
void* idProperties(const void* id);
void setIdProperties(void* id, void* group);

int32_t keyBlockCount(const void* kb);
float* keyBlockData(const void* kb);

void* propPointer(const void* prop);
void setPropPointer(void* prop, void* pointer);
int32_t propLen(const void* prop);
void setPropLen(void* prop, int32_t len);
int32_t propInt(const void* prop);
void setPropInt(void* prop, int32_t value);
std::string propName(const void* prop);
void setPropName(void* prop, const std::string& name);
/* Element k of a list, without bounds checks. */
void* element(const void* list, int32_t k);
/* Value k of a double array, without bounds checks. */
double value(const void* prop, int32_t k);
void setValue(void* prop, int32_t k, double v);

} // namespace host

#endif
