// A stand-in deliverable that takes its time: it hands every call on to the
// real library built beside the tool, after a pause before binding, so that
// a test sees a step of more than a second without a mesh large enough to
// take that long on a fast machine.
#include <dlfcn.h>
#include <stdint.h>
#include <time.h>

#ifndef QUORVEL_REAL_LIBRARY
#error "the build names the real deliverable"
#endif

namespace {

void* real(const char* name) {
    static void* handle = dlopen(QUORVEL_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle ? dlsym(handle, name) : nullptr;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t iΔΔ返回网点数(void* ob) {
    return reinterpret_cast<int32_t (*)(void*)>(real("iΔΔ返回网点数"))(ob);
}

__attribute__((visibility("default"))) void ΔΔ网点权重绑定(void* mainOb, void* guestOb, int32_t k) {
    struct timespec pause = {1, 600000000};
    while (nanosleep(&pause, &pause) != 0) {}
    reinterpret_cast<void (*)(void*, void*, int32_t)>(real("ΔΔ网点权重绑定"))(mainOb, guestOb, k);
}

__attribute__((visibility("default"))) void ΔΔ执行权重(void* guestOb, int32_t guestKey, void* mainOb, int32_t mainKey,
                                                     int32_t k) {
    reinterpret_cast<void (*)(void*, int32_t, void*, int32_t, int32_t)>(real("ΔΔ执行权重"))(guestOb, guestKey, mainOb,
                                                                                          mainKey, k);
}

}
