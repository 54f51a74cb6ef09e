#include "objfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <tiny_obj_loader.h>

#include "failure.h"

namespace transfer {
namespace {

std::string slurp(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(path + ": cannot open: " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw Failure(path + ": not a regular file");
    }
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            throw Failure(path + ": cannot read: " + strerror(e));
        }
        text.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsToken(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

/* One line of the text, without its terminator.  Lines end at "\n", "\r\n"
** or a lone "\r", which is how tinyobjloader splits them too, so that our
** count of `v` lines and its count of vertices agree. */
struct Line { size_t begin, end, next; };

Line lineAt(const std::string& text, size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    size_t next = end;
    if (next < text.size()) {
        if (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') next += 2;
        else next += 1;
    }
    return {at, end, next};
}

/* Finds the x, y and z numbers of every `v` line and checks that each is a
** number, so that a damaged line is reported instead of read as zero. */
std::vector<std::array<ObjMesh::Span, 3>> vertexNumbers(const std::string& path, const std::string& text) {
    std::vector<std::array<ObjMesh::Span, 3>> all;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        Line ln = lineAt(text, at);
        at = ln.next;
        ++lineNo;
        size_t p = ln.begin;
        while (p < ln.end && isBlank(text[p])) ++p;
        if (!(p + 1 < ln.end && text[p] == 'v' && isBlank(text[p + 1]))) continue;
        p += 2;
        std::array<ObjMesh::Span, 3> spans{};
        for (int a = 0; a < 3; ++a) {
            while (p < ln.end && isBlank(text[p])) ++p;
            size_t start = p;
            while (p < ln.end && !endsToken(text[p])) ++p;
            std::string token = text.substr(start, p - start);
            char* stop = nullptr;
            if (!token.empty()) strtod(token.c_str(), &stop);
            if (token.empty() || *stop != '\0') {
                throw Failure(path + ":" + std::to_string(lineNo) + ": a vertex needs three numbers x y z" +
                              (token.empty() ? std::string() : ", not '" + token + "'"));
            }
            spans[a] = {start, p};
        }
        all.push_back(spans);
    }
    return all;
}

std::string firstLine(const std::string& s) {
    size_t end = s.find_first_of("\r\n");
    return end == std::string::npos ? s : s.substr(0, end);
}

} // namespace

ObjMesh readObj(const std::string& path) { return parseObj(path, slurp(path)); }

ObjMesh parseObj(const std::string& path, std::string text) {
    ObjMesh mesh;
    mesh.path = path;
    mesh.text = std::move(text);

    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::istringstream in(mesh.text);
    /* No material reader: materials play no part, and a missing .mtl must
    ** not stop a transfer.  Polygons stay as they are for the preview. */
    bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr,
                               /*triangulate=*/false, /*default_vcols_fallback=*/false);
    if (!ok) throw Failure(path + ": not a readable OBJ file: " + firstLine(err));

    mesh.numbers = vertexNumbers(path, mesh.text);
    if (attrib.vertices.empty()) throw Failure(path + ": no vertices (no 'v' lines)");
    if (mesh.numbers.size() * 3 != attrib.vertices.size())
        throw Failure(path + ": found " + std::to_string(mesh.numbers.size()) + " 'v' lines but " +
                      std::to_string(attrib.vertices.size() / 3) + " vertices");
    mesh.positions.assign(attrib.vertices.begin(), attrib.vertices.end());

    for (const tinyobj::shape_t& shape : shapes) {
        size_t at = 0;
        for (unsigned char count : shape.mesh.num_face_vertices) {
            std::vector<int> face;
            for (size_t k = 0; k < count; ++k) face.push_back(shape.mesh.indices[at + k].vertex_index);
            at += count;
            mesh.faces.push_back(std::move(face));
        }
    }
    return mesh;
}

std::string floatText(float f) {
    char buf[32];
    for (int digits = 6; digits <= 9; ++digits) {
        snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
        if (strtof(buf, nullptr) == f) break;
    }
    return buf;
}

std::string withPositions(const ObjMesh& mesh, const std::vector<float>& xyz) {
    std::string out;
    out.reserve(mesh.text.size() + mesh.text.size() / 8);
    size_t copied = 0;
    for (size_t v = 0; v < mesh.numbers.size(); ++v) {
        const float* was = &mesh.positions[3 * v];
        const float* now = &xyz[3 * v];
        if (memcmp(was, now, 3 * sizeof(float)) == 0) continue;
        for (int a = 0; a < 3; ++a) {
            const ObjMesh::Span& s = mesh.numbers[v][a];
            out.append(mesh.text, copied, s.begin - copied);
            out += floatText(now[a]);
            copied = s.end;
        }
    }
    out.append(mesh.text, copied, std::string::npos);
    return out;
}

} // namespace transfer
