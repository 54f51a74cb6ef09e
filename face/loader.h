/*
** One way to load a deliverable for every caller outside the host: the
** tests, the benchmarks and the command-line tool.  The file is loaded by
** path and its exports bound by their UTF-8 names, as the host's own
** caller binds them.
*/
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "exports.h"

namespace face {

/* Why a file could not be used: what() is "<path>: <reason>". */
class LoadError : public std::runtime_error {
public:
    LoadError(const std::string& path, const std::string& reason)
        : std::runtime_error(path + ": " + reason), path_(path), reason_(reason) {}
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

struct Library {
    std::string path;
    void* handle = nullptr;
    Exports exports;
};

/* Loads the file at path (UTF-8) and binds every export it has.  Throws
** LoadError when it cannot be loaded, or when it lacks one of `needed`
** (every export when the list is empty), naming each that it lacks.  The
** file stays loaded for the rest of the process. */
Library load(const std::string& path, std::initializer_list<Export> needed = {});

/* Address of any symbol of a loaded file, or null. */
void* symbol(const Library& library, const char* name);
#if defined(_WIN32)
/* Address of the export with this ordinal, or null. */
void* symbolNumber(const Library& library, unsigned number);
#endif

} // namespace face
