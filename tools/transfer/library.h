/*
** The deliverable, loaded by path through the face (face/loader.h) once
** its profile record has been found to be this tool's.  Only the exports
** the transfer uses are required of it.
*/
#pragma once

#include <stdint.h>

#include <string>

namespace transfer {

struct Library {
    std::string path;
    void* handle = nullptr;
    void (*bindWeights)(void* mainOb, void* guestOb, int32_t influenceCount) = nullptr;
    void (*applyWeights)(void* guestOb, int32_t guestKey, void* mainOb, int32_t mainKey,
                         int32_t influenceCount) = nullptr;
    int32_t (*vertexCount)(void* ob) = nullptr;
};

/* Failure names the file when it cannot be loaded or lacks an export.  The
** library stays loaded for the rest of the process. */
Library loadLibrary(const std::string& path);

/* The deliverable built beside this executable. */
std::string defaultLibraryPath();

} // namespace transfer
