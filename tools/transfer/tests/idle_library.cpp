// A stand-in deliverable that answers vertex counts like the real one but
// binds and applies nothing: the tool must notice the empty influence table
// and leave no output behind, not even a temporary file.
#include <stdint.h>
#include <string.h>

#include "layout.h"

namespace L = quorvel::layout;

extern "C" {

__attribute__((visibility("default"))) int32_t iΔΔ返回网点数(void* ob) {
    if (!ob) return 0;
    void* mesh;
    memcpy(&mesh, static_cast<char*>(ob) + L::kObjectData, sizeof mesh);
    if (!mesh) return 0;
    int32_t count;
    memcpy(&count, static_cast<char*>(mesh) + L::kMeshTotvert, sizeof count);
    return count;
}

__attribute__((visibility("default"))) void ΔΔ网点权重绑定(void*, void*, int32_t) {}

__attribute__((visibility("default"))) void ΔΔ执行权重(void*, int32_t, void*, int32_t, int32_t) {}

}
