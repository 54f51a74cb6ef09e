/*
** Wavefront OBJ meshes as the tool needs them: vertex positions in the order
** of the file's `v` lines (tinyobjloader's raw vertex array, never the
** face-expanded data), the polygons for the preview, and the text itself, so
** that a guest can be written back with only its positions changed.
*/
#pragma once

#include <stddef.h>

#include <array>
#include <string>
#include <vector>

namespace transfer {

struct ObjMesh {
    std::string path;   /* as the user named it; every message uses it */
    std::string text;   /* the file, byte for byte */
    std::vector<float> positions;        /* x, y, z per vertex */
    std::vector<std::vector<int>> faces; /* 0-based vertex indices per polygon */

    /* Where the x, y and z numbers of each `v` line stand in text. */
    struct Span { size_t begin, end; };
    std::vector<std::array<Span, 3>> numbers;

    size_t vertexCount() const { return positions.size() / 3; }
};

/* Reads and parses a file; Failure names the file when it cannot be read,
** does not parse, or has no vertices. */
ObjMesh readObj(const std::string& path);
/* The same for text already in memory (the built-in example). */
ObjMesh parseObj(const std::string& path, std::string text);

/* The mesh's text with each vertex moved to xyz: every line other than the
** `v` lines, and every `v` line whose position is unchanged, byte for byte;
** a moved vertex gets new x, y and z numbers and keeps whatever followed
** them on its line (w, vertex colour, comment). */
std::string withPositions(const ObjMesh& mesh, const std::vector<float>& xyz);

/* The shortest decimal text that reads back as exactly f. */
std::string floatText(float f);

} // namespace transfer
