#include "library.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "failure.h"
#include "loader.h"
#include "profile_reader.h"

#ifndef QUORVEL_LIBRARY_FILE
#error "the build names the deliverable beside the tool"
#endif

namespace transfer {
namespace {

/* The tool lays out its host records for one profile; a library of another
** would read and write them at other offsets.  A file without a record is
** one of the default profile. */
void checkProfile(const std::string& path, const std::string& open) {
    std::optional<face::Profile> got;
    try {
        got = face::readProfileFile(open);
    } catch (const face::ProfileError& e) {
        throw Failure("--lib " + path + ": " + e.reason());
    }
    std::string name = got ? got->profile : "default";
    bool same = got ? *got == face::thisProfile() : !strcmp(QUORVEL_PROFILE_NAME, "default");
    if (!same)
        throw Failure("--lib " + path + ": built for the host profile '" + name +
                      "', whose record layout is not this tool's ('" QUORVEL_PROFILE_NAME
                      "'); use the library built beside the tool");
}

} // namespace

Library loadLibrary(const std::string& path) {
    /* A bare file name would send dlopen searching the system's library
    ** path; the user means the file here. */
    std::string open = path.find('/') == std::string::npos ? "./" + path : path;
    if (access(open.c_str(), F_OK) != 0) throw Failure("--lib " + path + ": no such file");
    checkProfile(path, open);
    face::Library loaded;
    try {
        loaded = face::load(open, {face::Export::bindWeights, face::Export::applyWeights, face::Export::vertexCount});
    } catch (const face::LoadError& e) {
        throw Failure("--lib " + path + ": " + e.reason());
    }
    Library lib;
    lib.path = path;
    lib.handle = loaded.handle;
    lib.bindWeights = loaded.exports.bindWeights;
    lib.applyWeights = loaded.exports.applyWeights;
    lib.vertexCount = loaded.exports.vertexCount;
    return lib;
}
std::string defaultLibraryPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return QUORVEL_LIBRARY_FILE;
    std::string exe(self, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" + QUORVEL_LIBRARY_FILE;
}

} // namespace transfer
