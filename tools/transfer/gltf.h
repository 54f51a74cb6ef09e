/*
** glTF 2.0 files as the tool needs them: one mesh's vertex list (all its
** primitives in order, a POSITION accessor shared by several counted once),
** its morph targets as position deltas, the world transform of the node
** that places it, and the polygons for the preview; and, for a guest, the
** file written again with new morph targets and everything else kept.
**
** Every number of the file is checked before it is used: indices against
** what they index, offsets, strides and counts against the bytes they
** reach (in 64 bits, so no product wraps), positions for NaN and infinity.
** Positions are 32-bit floats in the file and are read as their bits.
**
** A buffer's URI is read only when it is a data URI or a relative path to
** a regular file in the file's own folder or below it: no absolute path, no
** "..", no scheme, nothing that names a device or a FIFO.  What a file in
** another folder holds could end up in a .glb written from it.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jsontext.h"
#include "objfile.h"

namespace transfer {

/* What a path's name or first bytes say it holds. */
enum class MeshFormat { obj, glb, gltf };
MeshFormat formatOf(const std::string& path);
/* Only by the name: .glb, .gltf, else OBJ. */
MeshFormat formatByName(const std::string& path);

/* A file's binary data: a part of the file (a .glb's binary chunk) or of
** something read for it (a data URI decoded, a file the URI names). */
struct BufferData {
    std::shared_ptr<const std::string> bytes;
    size_t offset = 0, size = 0;
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes->data()) + offset; }
};

class GltfFile {
public:
    /* Reads the file and its JSON; buffers are read when first used.
    ** Failure names the file when it is no glTF 2.0 or needs an extension
    ** that changes how positions are stored. */
    static std::unique_ptr<GltfFile> read(const std::string& path);

    const std::string& path() const { return path_; }
    bool binary() const { return binary_; }
    const JsonText& json() const { return *json_; }
    JsonText& json() { return *json_; }
    const JsonNode* top(const char* key) const { return json_->get(json_->root(), key); }
    /* An item of a top-level array, by index; Failure when there is none. */
    const JsonNode* item(const char* array, size_t i, const std::string& who) const;

    /* buffers[i]'s bytes, byteLength of them; Failure names the buffer. */
    const BufferData& buffer(size_t i) const;
    /* The .glb's binary chunk, null when it has none. */
    const BufferData* binaryChunk() const { return hasBin_ ? &bin_ : nullptr; }
    /* The bytes of a .glb after its binary chunk: chunks of kinds no reader
    ** needs to know, carried over as they are. */
    std::string trailingChunks() const;
    /* The files that the URIs of buffers and images name, resolved as they
    ** are read (existing or not). */
    std::vector<std::string> referencedFiles() const;
    /* A relative file URI: the file it names, from the file's folder. */
    std::string folder() const { return folder_; }

    /* ---- accessors ---- */
    struct Accessor {
        size_t index, count;
        int componentType, components;
        bool normalized;
        size_t componentSize() const;
        size_t elementSize() const { return componentSize() * size_t(components); }
    };
    Accessor accessor(size_t index, const std::string& who) const;
    /* The elements of an accessor, tightly packed (sparse values put in);
    ** Failure names the accessor when any byte lies outside its buffer. */
    std::vector<unsigned char> elements(const Accessor& a, const std::string& who) const;
    /* A VEC3 of 32-bit floats, every one finite: count x 3 floats, their bits. */
    std::vector<float> positions(size_t accessor, const std::string& who) const;

    /* A number of the JSON that must be a whole number in [0, limit]. */
    size_t whole(const JsonNode* n, const char* key, size_t limit, const std::string& who, bool required,
                 size_t otherwise = 0) const;
    /* The printable name of the n-th item of a top-level array, for messages:
    ** 'Body' (mesh 2), or mesh 2. */
    std::string nameOf(const char* array, size_t i) const;

private:
    GltfFile() = default;
    void parseContainer();
    void checkLayout() const;
    BufferData loadBuffer(size_t i, const std::string& who) const;

    std::string path_, folder_;
    bool binary_ = false;
    std::shared_ptr<std::string> bytes_; /* the whole file */
    std::unique_ptr<JsonText> json_;
    BufferData bin_;
    bool hasBin_ = false;
    size_t afterBin_ = 0; /* where the chunks after the binary chunk begin */
    mutable std::vector<std::unique_ptr<BufferData>> buffers_;
    mutable std::mutex buffersLock_;
};

/* One mesh's vertex list and what goes with it. */
struct GltfMesh {
    size_t mesh = 0;
    std::string label; /* "'Body' (mesh 2) of body.glb", for messages */
    struct Part {
        size_t positions;          /* the POSITION accessor */
        size_t first, count;       /* in the vertex list */
        std::vector<size_t> primitives;
    };
    std::vector<Part> parts;
    std::vector<size_t> partOfPrimitive;
    std::vector<float> rest; /* mesh space */
    size_t targetCount = 0;
    std::vector<std::string> targetNames; /* "" for a target without a name */
    std::vector<size_t> nodes;            /* every node that uses the mesh */
    bool skinned = false;
    bool transformed = false; /* a world transform that is not the identity */
    double world[16];         /* column-major, as glTF writes matrices */
    double inverseLinear[9];  /* of world's 3 x 3 part, row-major */

    size_t vertexCount() const { return rest.size() / 3; }
    /* "vertex 7 of primitive 1 (vertex 12 of the list)" */
    std::string whereIs(size_t v) const;
};

struct MeshChoice {
    std::string name;     /* --main-mesh / --guest-mesh, empty for the default */
    bool mostTargets = false; /* the main's default among several */
    const char* option = "";
    bool guest = false; /* refused where new targets could not follow: Draco */
    /* What the binding takes (the guest's share of the influence table's
    ** records: 2^28 / K): refused from the JSON, before any is read. */
    size_t maxVertices = size_t(1) << 28;
};

/* Which mesh the choice names; Failure lists the candidates when it
** names none or several. */
size_t chooseMesh(const GltfFile& f, const MeshChoice& choice);
/* That mesh's target names, "" for a target without one (JSON only). */
std::vector<std::string> meshTargetNames(const GltfFile& f, const MeshChoice& choice);

/* The mesh chosen, read; with meshSpace false, its node's world transform
** (Failure for a mesh of no node or of several, or a singular one). */
GltfMesh readMesh(const GltfFile& f, const MeshChoice& choice, bool meshSpace);

/* Target t's position deltas over the whole vertex list (zero where a
** primitive's target has no POSITION); anyPositions says whether any had. */
std::vector<float> targetDeltas(const GltfFile& f, const GltfMesh& m, size_t t, bool* anyPositions);

/* The deltas from rest to moved (world), in the mesh's own space: the
** float differences, taken back through the inverse of the world
** transform's linear part when there is one. */
std::vector<float> meshDeltas(const GltfMesh& m, const std::vector<float>& rest, const std::vector<float>& moved);

/* The mesh's triangles as polygons of the vertex list, for the preview. */
Polygons meshPolygons(const GltfFile& f, const GltfMesh& m);

/* p (mesh space) placed in the world; in place. */
void toWorld(const GltfMesh& m, std::vector<float>& xyz);

/* ---- the guest written again ---- */

struct NewTarget {
    std::string name;
    std::vector<float> deltas; /* mesh space, per vertex of the list */
};

struct GltfOutput {
    std::string path;       /* as the user named it */
    bool binary = true;     /* .glb, else .gltf */
    std::string binPath;    /* .gltf: the new buffer's file */
    std::string binUri;     /* .gltf: its URI from the output */
};

/* Summary of what was written. */
struct GltfWritten {
    size_t kept = 0, replaced = 0, added = 0, dropped = 0;
};

/* The guest's file with the targets added (or, by name, replacing the
** guest's own; with replaceAll instead of all of them).  out receives the
** .glb or .gltf, bin the new buffer of a .gltf.  A dry run (targets with
** names and no deltas yet) writes nothing and leaves the file as it was:
** it finds before the binding what would stop the writing. */
GltfWritten writeGuest(GltfFile& guest, const GltfMesh& mesh, const std::vector<NewTarget>& targets,
                       bool replaceAll, const GltfOutput& output, ByteSink& out, ByteSink* bin, bool dryRun = false);

/* A file name as a relative URI: %XX for what a URI cannot hold. */
std::string uriOfName(const std::string& name);

/* Names as a terminal shows them safely: control bytes as \xNN. */
std::string printable(const std::string& s);

} // namespace transfer
