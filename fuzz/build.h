/*
** Turns an input's description into host records, through the stand-in
** host (exact-size allocations: under AddressSanitizer each record, array
** and buffer is its own guarded block).
*/
#ifndef QUORVEL_FUZZ_BUILD_H
#define QUORVEL_FUZZ_BUILD_H

#include <vector>

#include "model.h"
#include "standin.h"

namespace fz {

struct World {
    host::Scene scene;
    std::vector<void*> objects; /* kMaxObjects entries, null past the input's objects */
    void* meshless = nullptr;   /* an object whose Object.data is null */
    /* The 32-bit value an oS property holds for each partner choice. */
    int32_t partners[6] = {};

    void* object(uint8_t ref) const {
        if (ref < kMaxObjects) return objects[ref];
        return ref == kMeshlessObject ? meshless : nullptr;
    }
};

void build(const Input& in, World& w);

} // namespace fz

#endif
