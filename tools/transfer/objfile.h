/*
** Wavefront OBJ meshes as the tool needs them: vertex positions in the order
** of the file's `v` lines, the polygons for the preview, and the text itself,
** so that a guest can be written back with only its positions changed.
**
** The reader is this tool's own and reads only what the tool uses: the
** three numbers of every `v` line, each read once by one correctly rounding
** parser, and the vertex references of the `f`, `l` and `p` lines, which it
** checks so that a damaged reference is reported rather than dropped.
** Every other line is carried over as text and never interpreted.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace transfer {

/* Polygons as one flat list of 0-based vertex indices: polygon p has the
** corners from start[p] up to start[p + 1]. */
struct Polygons {
    std::vector<uint32_t> start{0};
    std::vector<int32_t> corners;
    size_t count() const { return start.size() - 1; }
    bool empty() const { return start.size() <= 1; }
};

/* What a caller keeps of a file beyond its positions. */
enum Keep : unsigned {
    kPositions = 0,
    kFaces = 1, /* the polygons, for the preview */
    kText = 2,  /* the text and where each vertex's numbers stand, for writing it back */
};

/* A mesh as the run reads it: an OBJ file, or one mesh of a glTF file
** (placed where its node places it, polygons read at once, its text never
** read again: kept says kFaces | kText). */
struct InputMesh {
    std::string path; /* as the user named it; every message uses it */
    std::string text; /* the file, byte for byte (with kText) */
    std::vector<float> positions; /* x, y, z per vertex */
    Polygons faces;               /* with kFaces */
    unsigned kept = kPositions; /* what of the above it holds */
    /* Of the text, to know the file is still what was read when it is read
    ** again (readAgain); 0 for text given in memory, which is kept whole. */
    uint64_t digest = 0;

    size_t vertexCount() const { return positions.size() / 3; }
    /* 1-based line number of vertex v (with kText): found by reading the
    ** text again, for a message. */
    size_t lineOf(size_t v) const;
};

/* Reads and parses a file; Failure names the file (and the line, for a
** damaged one) when it cannot be read, does not parse, or has no vertices. */
InputMesh readObj(const std::string& path, unsigned keep);
/* The same for text already in memory (the built-in example). */
InputMesh parseObj(const std::string& path, std::string text, unsigned keep);
/* Reads the file a second time for what it was not read for the first
** time, so that text and polygons need not take memory while the host
** records and the binding take the most; Failure when the file is no longer
** what it was. */
void readAgain(InputMesh& mesh, unsigned keep);
/* Gives up the text again (not text given in memory). */
void forgetText(InputMesh& mesh);

/* Whether vertex v of a and of b differ in any bit: the one test of "moved"
** that the counts, the colours and the rewritten lines all share. */
inline bool movedBits(const float* a, const float* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (int i = 0; i < 12; ++i)
        if (x[i] != y[i]) return true;
    return false;
}

/* Receives the bytes of a file being written, in order. */
class ByteSink {
public:
    virtual void write(const char* data, size_t size) = 0;

protected:
    ~ByteSink() = default;
};

/* Writes the mesh's text (read with kText) with each vertex at xyz: every
** line other than the `v` lines, and every `v` line of a vertex that did not
** move (movedBits), byte for byte; a moved vertex gets new x, y and z numbers
** and keeps whatever followed them on its line (w, vertex colour, comment).
** Returns how many `v` lines it rewrote. */
size_t writeWithPositions(const InputMesh& mesh, const std::vector<float>& xyz, ByteSink& out);

/* The shortest decimal text (at least six significant digits, %g style)
** that reads back as exactly f; at most 15 bytes, written at out.  Returns
** its length. */
size_t floatText(float f, char* out);
std::string floatText(float f);

} // namespace transfer
