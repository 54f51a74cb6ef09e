// The cost of one call of the small float exports, the floating-point
// environment switch included (core/environment.h), for one or more
// deliverables loaded by path, side by side in one run (Google Benchmark):
//
//   vertex    fΔΔ根据索引返回网点位置 of one vertex of a stand-in mesh
//   key       fΔΔ根据索引返回SK位置 of one key block float
//   distance  fΔΔ求两点对角线长 of two points
//
// each in the default environment (round to nearest, no FTZ, no DAZ: the
// switch has nothing to set) and with FTZ and DAZ set by the caller (the
// export sets its own environment and gives the caller's back).
//
//   call_bench [library...] [benchmark flags]
//
// Without a library it times the deliverable of its own build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include "loader.h"
#include "standin.h"

namespace {

using face::Exports;

Exports load(const char* path) {
    try {
        return face::load(path, {face::Export::vertexPosition, face::Export::keyPosition, face::Export::distance})
            .exports;
    } catch (const face::LoadError& e) {
        fprintf(stderr, "%s\n", e.what());
        exit(2);
    }
}

struct Scene {
    host::Scene s;
    void* ob;
    Scene() {
        std::vector<float> xyz;
        for (int i = 0; i < 3 * 64; ++i) xyz.push_back(0.25f * static_cast<float>(i));
        void* mesh = s.mesh("MEa", xyz);
        s.addKeyBlock(mesh, xyz);
        ob = s.object("OBa", mesh);
    }
};

constexpr uint32_t kDefault = 0x1F80u;
constexpr uint32_t kFtzDaz = 0x9FC0u;

template <typename F> void timeCalls(benchmark::State& st, uint32_t mxcsr, F call) {
    _mm_setcsr(mxcsr);
    int32_t v = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(call(v));
        v = (v + 1) & 63;
    }
    _mm_setcsr(kDefault);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--", 2) == 0) argv[kept++] = argv[i];
        else paths.push_back(argv[i]);
    }
    argc = kept;
    if (paths.empty()) paths.push_back(QUORVEL_LIBRARY_PATH);

    static Scene scene;
    static const float p[3] = {1.0f, 2.0f, 3.0f}, q[3] = {-0.5f, 0.25f, 7.0f};
    for (const std::string& path : paths) {
        const Exports x = load(path.c_str());
        for (uint32_t mxcsr : {kDefault, kFtzDaz}) {
            const std::string suffix = std::string(mxcsr == kDefault ? "/default" : "/ftz+daz") + "/" + path;
            benchmark::RegisterBenchmark(("vertex" + suffix).c_str(), [=](benchmark::State& st) {
                timeCalls(st, mxcsr, [&](int32_t v) { return x.vertexPosition(v, 1, scene.ob); });
            });
            benchmark::RegisterBenchmark(("key" + suffix).c_str(), [=](benchmark::State& st) {
                timeCalls(st, mxcsr, [&](int32_t v) { return x.keyPosition(v, 2, scene.ob, 0); });
            });
            benchmark::RegisterBenchmark(("distance" + suffix).c_str(), [=](benchmark::State& st) {
                timeCalls(st, mxcsr, [&](int32_t) { return x.distance(p, q); });
            });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
