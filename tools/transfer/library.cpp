#include "library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "failure.h"
#include "profile.h"

#ifndef QUORVEL_LIBRARY_FILE
#error "the build names the deliverable beside the tool"
#endif

namespace transfer {
namespace {

template <typename F> void bind(const Library& lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib.handle, name));
    if (!slot) throw Failure(lib.path + ": has no export " + name + " (is it a quorvel library?)");
}

/* The profile record of the file at path, or none (the default profile). */
bool readProfile(const std::string& path, quorvel::ProfileRecord& record) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<char> data;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
    fclose(f);
    const char* magic = quorvel::kProfileMagic;
    for (size_t at = 0; at + sizeof record <= data.size(); ++at)
        if (memcmp(&data[at], magic, sizeof quorvel::kProfileMagic) == 0) {
            memcpy(&record, &data[at], sizeof record);
            return true;
        }
    return false;
}

std::string profileName(const quorvel::ProfileRecord& r) {
    return std::string(r.profile, strnlen(r.profile, sizeof r.profile));
}

/* The tool lays out its host records for one profile; a library of another
** would read and write them at other offsets. */
void checkProfile(const std::string& path, const std::string& open) {
    quorvel::ProfileRecord got{};
    std::string name = "default";
    bool same = !strcmp(QUORVEL_PROFILE_NAME, "default");
    if (readProfile(open, got)) {
        name = profileName(got);
        /* The whole record alike, every byte of padding included: the
        ** records are made by one constexpr function, zero-filled. */
        static constexpr quorvel::ProfileRecord mine = quorvel::thisProfileRecord();
        same = memcmp(&got, &mine, sizeof mine) == 0;
    }
    if (!same)
        throw Failure("--lib " + path + ": built for the host profile '" + name +
                      "', whose record layout is not this tool's ('" QUORVEL_PROFILE_NAME
                      "'); use the library built beside the tool");
}

} // namespace

Library loadLibrary(const std::string& path) {
    Library lib;
    lib.path = path;
    /* A bare file name would send dlopen searching the system's library
    ** path; the user means the file here. */
    std::string open = path.find('/') == std::string::npos ? "./" + path : path;
    if (access(open.c_str(), F_OK) != 0) throw Failure("--lib " + path + ": no such file");
    checkProfile(path, open);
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
