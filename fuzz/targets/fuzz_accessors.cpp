// Vertex and shape-key accessors, the distance and the vertex count.
#include "run.h"
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::fuzzOne(data, size, fz::kAccessors);
    return 0;
}
