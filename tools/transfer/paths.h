/* Path names taken apart and put together as text, the way the tool names
** its outputs beside their inputs. */
#pragma once

#include <string>

namespace transfer {

inline std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* "." for a bare name, "/" for a name at the root. */
inline std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* name itself in the current directory ("" or "."). */
inline std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

} // namespace transfer
