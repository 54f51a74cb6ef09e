/*
 * Opens a library file at run time and fills a struct of typed function pointers from it by name.
 * The platform differences of loading sit in open and lookup, which the rest goes through. load
 * binds the whole export table first and checks for nulls afterwards, so one LoadError names
 * everything that is missing.
 */
#include "loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace face {
namespace {

#if defined(_WIN32)
/* UTF-8 to UTF-16 for LoadLibraryW: the narrow call reads the ANSI code
** page, which cannot hold every path.  Empty for a text that is no UTF-8. */
std::wstring wide(const std::string& utf8) {
    // Length -1 makes n count the terminating zero: "ab" gives 3, and the resize to 2 drops it
    // again.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}
#endif

void* open(const std::string& path) {
#if defined(_WIN32)
    std::wstring w = wide(path);
    if (w.empty()) throw LoadError(path, "cannot load: the path is no UTF-8 text");
    HMODULE h = LoadLibraryW(w.c_str());
    if (!h) throw LoadError(path, "cannot load: error " + std::to_string(GetLastError()));
    return reinterpret_cast<void*>(h);
#else
    // RTLD_NOW makes unresolved references fail here rather than at a first call; RTLD_LOCAL keeps
    // builds that export the same names apart.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // Read once, as dlerror clears its message; a null must not reach std::string.
        const char* why = dlerror();
        throw LoadError(path, std::string("cannot load: ") + (why ? why : "unknown error"));
    }
    return h;
#endif
}

void* lookup(void* handle, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

// F is deduced from the slot, which gives the untyped address its signature; an absent name leaves
// null.
template <typename F> void bind(void* handle, F& slot, const char* name) {
    slot = reinterpret_cast<F>(lookup(handle, name));
}

// A switch, because the members' differing pointer types rule out indexing.
bool present(const Exports& e, Export which) {
    switch (which) {
#define QV_FACE_PRESENT(number, member, symbol, result, parameters) \
    case Export::member:                                           \
        return e.member != nullptr;
        QUORVEL_FACE_EXPORTS(QV_FACE_PRESENT)
#undef QV_FACE_PRESENT
    }
    return false;
}

} // namespace

Library load(const std::string& path, std::initializer_list<Export> needed) {
    Library lib;
    lib.path = path;
    lib.handle = open(path);
#define QV_FACE_BIND(number, member, symbol, result, parameters) \
    bind(lib.handle, lib.exports.member, QUORVEL_FACE_NAME(symbol));
    QUORVEL_FACE_EXPORTS(QV_FACE_BIND)
#undef QV_FACE_BIND
    std::string missing;
    auto need = [&](Export e) {
        if (present(lib.exports, e)) return;
        missing += (missing.empty() ? "" : ", ") + std::string(rowOf(e).name);
    };
    // An empty list demands every export; otherwise unlisted ones may stay null and the caller
    // must test them.
    if (needed.size() == 0)
        for (const ExportRow& row : kExportTable) need(static_cast<Export>(row.number));
    for (Export e : needed) need(e);
    if (!missing.empty()) throw LoadError(path, "has no export " + missing + " (is it a quorvel library?)");
    return lib;
}

void* symbol(const Library& library, const char* name) { return lookup(library.handle, name); }

#if defined(_WIN32)
// MAKEINTRESOURCEA passes the ordinal in place of the name pointer.
void* symbolNumber(const Library& library, unsigned number) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), MAKEINTRESOURCEA(number)));
}
#endif

} // namespace face
