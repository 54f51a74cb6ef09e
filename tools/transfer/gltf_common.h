/*
** What the glTF reader (gltf_read.cpp) and writer (gltf_write.cpp) both
** need: the container's magic numbers, the limits of one accessor, and the
** URI and path helpers by which a relative URI is read, and moved for an
** output in another folder, the same way.
*/
#pragma once

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace transfer {
namespace gltf_common {

constexpr uint32_t kGlbMagic = 0x46546C67;  /* "glTF" */
constexpr uint32_t kChunkJson = 0x4E4F534A; /* "JSON" */
constexpr uint32_t kChunkBin = 0x004E4942;  /* "BIN\0" */
constexpr size_t kMaxCount = size_t(1) << 31;   /* elements of one accessor */
constexpr int kFloat = 5126;

inline std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* %XX decoded; false for a broken escape or a NUL. */
inline bool percentDecode(const std::string& uri, std::string& out) {
    out.clear();
    for (size_t i = 0; i < uri.size(); ++i) {
        char c = uri[i];
        if (c == '%') {
            if (i + 2 >= uri.size()) return false;
            int hi = hexDigit(uri[i + 1]), lo = hexDigit(uri[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return false;
        out.push_back(c);
    }
    return true;
}

inline bool hasScheme(const std::string& uri) {
    size_t colon = uri.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = uri[i];
        if (!(isalpha(static_cast<unsigned char>(c)) || (i > 0 && (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))))
            return false;
    }
    return true;
}

inline bool isDataUri(const std::string& uri) { return uri.compare(0, 5, "data:") == 0; }

inline std::string realDir(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) return "";
    std::string s = real;
    free(real);
    return s;
}

inline size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

inline std::string num(size_t n) { return std::to_string(n); }

} // namespace gltf_common
} // namespace transfer
