#include "library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "failure.h"

#ifndef QUORVEL_LIBRARY_FILE
#error "the build names the deliverable beside the tool"
#endif

namespace transfer {
namespace {

template <typename F> void bind(const Library& lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib.handle, name));
    if (!slot) throw Failure(lib.path + ": has no export " + name + " (is it a quorvel library?)");
}

} // namespace

Library loadLibrary(const std::string& path) {
    Library lib;
    lib.path = path;
    /* A bare file name would send dlopen searching the system's library
    ** path; the user means the file here. */
    std::string open = path.find('/') == std::string::npos ? "./" + path : path;
    if (access(open.c_str(), F_OK) != 0) throw Failure("--lib " + path + ": no such file");
    lib.handle = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        const char* why = dlerror();
        throw Failure("--lib " + path + ": cannot load: " + (why ? why : "unknown error"));
    }
    bind(lib, lib.bindWeights, "ΔΔ网点权重绑定");
    bind(lib, lib.applyWeights, "ΔΔ执行权重");
    bind(lib, lib.vertexCount, "iΔΔ返回网点数");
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
