// Weight binding through the deliverable, bound by name, against peers that
// do the same job on the same stand-in meshes, in one run:
//
//   export      ΔΔ网点权重绑定 itself
//   nanoflann   a k-d tree from the nanoflann library: positions through the
//               exported vertex reader, tree build, a knn query per guest
//               vertex in the mesh's order on the distance's own squared
//               sums (float differences, squared and added in double), the
//               same report lines, weights and stores
//   exhaustive  the former procedure: a malloc per table row, K passes over
//               all main vertices per guest vertex, report, weights, stores
//               (only up to --exhaustive_max vertices)
//   print       the report lines of the export's result, printed alone,
//               one printf per line
//   apply       ΔΔ执行权重 through the table the export filled, the main
//               mesh's shape key onto the guest's
//   apply_print the d权 lines that the 64-bit application prints, printed
//               alone, one printf per influence
//
// Every report goes through the C stream stdout (the export's in chunks
// it formats itself, the others' through printf) to one sink on
// /dev/null; Google
// Benchmark's own output stays on the real standard output.  The machine
// is shared, so each figure is the best of --rounds rounds that run the
// variants one after another (other work only ever adds time), and only
// the ratios of one run mean much.
//
// With --check, each row first holds the peers' results to the export's:
// the exhaustive search's table must be the export's to the bit, the
// nanoflann peer's too but where two vertices lie at the same distance
// from a guest vertex (the export takes the lower index, nanoflann either).
// A difference fails the row and the program's exit status.
//
//   bind_bench [--rounds=3] [--exhaustive_max=20000] [--check] [benchmark flags]
//   bind_bench --benchmark_filter='cube/n:1000000/K:8'
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include "distance.h"
#include "loader.h"
#include "messages.h"
#include "fields.h"
#include "shapes.h"
#include "standin.h"

namespace {

namespace msg = quorvel::msg;

constexpr float kRadius = 100000.0f;
constexpr float kZero = 1e-5f;

int gRounds = 3;
int32_t gExhaustiveMax = 20000;
bool gCheck = false;
int gFailures = 0;

/* ---- the deliverable, bound by name -------------------------------------- */

using face::Exports;

const Exports& exports() {
    static const face::Library lib = [] {
        try {
            return face::load(QUORVEL_LIBRARY_PATH, {face::Export::bindWeights, face::Export::applyWeights,
                                                     face::Export::vertexCount, face::Export::vertexPosition,
                                                     face::Export::distance});
        } catch (const face::LoadError& e) {
            fprintf(stderr, "%s\n", e.what());
            exit(2);
        }
    }();
    return lib.exports;
}

/* ---- meshes ------------------------------------------------------------------ */

using shapes::Meshes;

/* Both meshes with a shape key each (the main's moved, the guest's to be
** written), both rest position lists and an influence table. */
struct Rig {
    host::Scene scene;
    void* main = nullptr;
    void* guest = nullptr;
    void* table = nullptr;
    Rig(const Meshes& meshes, int32_t K) {
        void* mainMesh = scene.mesh("MEmain", meshes.main);
        void* guestMesh = scene.mesh("MEguest", meshes.guest);
        main = scene.object("OBmain", mainMesh);
        guest = scene.object("OBguest", guestMesh);
        scene.addKeyBlock(mainMesh, shapes::mainKey(meshes.main));
        scene.addKeyBlock(guestMesh, std::vector<float>(meshes.guest.size(), 0.0f));
        scene.add(scene.add(scene.properties(main), scene.group("f_oA")), scene.positionList("fVerts", meshes.main));
        void* group = scene.add(scene.properties(guest), scene.group("f_oS"));
        scene.add(group, scene.positionList("fVerts", meshes.guest));
        table = scene.add(group, scene.influenceTable(static_cast<int32_t>(meshes.guest.size() / 3), K));
    }
};

/* ---- what every peer does alike: the report, the weights and the store ------- */

struct Slots {
    int32_t m = 0, K = 0;
    std::vector<int32_t> index; /* m × K, -1 for an empty slot */
    std::vector<float> distance;
    std::vector<float> weight;
    void resize(int32_t guests, int32_t slots) {
        m = guests;
        K = slots;
        size_t cells = static_cast<size_t>(m) * static_cast<size_t>(K);
        index.assign(cells, -1);
        distance.assign(cells, -1.0f);
        weight.assign(cells, 0.0f);
    }
};

void printReport(const Slots& s) {
    for (int32_t i = 0; i < s.m; ++i) {
        for (int32_t j = 0; j < s.K; ++j) {
            size_t c = static_cast<size_t>(i) * s.K + j;
            printf(msg::kBindLine, s.index[c], static_cast<double>(s.distance[c]), i, j);
        }
        printf(msg::kBindVertexEnd);
    }
}

/* The d权 lines of an application through the table, printed alone. */
void printApplyReport(const std::vector<double>& weights) {
    for (double w : weights) printf(msg::kApplyWeight, w, static_cast<double>(static_cast<float>(w)));
}

void computeWeights(Slots& s) {
    std::vector<float> inverse(static_cast<size_t>(s.K));
    for (int32_t i = 0; i < s.m; ++i) {
        const size_t row = static_cast<size_t>(i) * s.K;
        int32_t filled = 0;
        while (filled < s.K && s.index[row + filled] != -1) ++filled;
        float sum = 0.0f;
        for (int32_t j = 0; j < filled; ++j) sum = sum + s.distance[row + j];
        float total = 0.0f;
        for (int32_t j = 0; j < filled; ++j) {
            float t = 1.0f / (s.distance[row + j] / sum);
            inverse[j] = t;
            total = total + t;
        }
        for (int32_t j = 0; j < s.K; ++j) s.weight[row + j] = j < filled ? inverse[j] / total : 0.0f;
    }
}

void store(const Slots& s, const void* table) {
    for (int32_t i = 0; i < s.m; ++i) {
        void* entry = quorvel::listElement(table, i);
        if (!entry) continue;
        for (int32_t j = 0; j < s.K; ++j) {
            void* values = quorvel::elementValues(quorvel::listElement(entry, j), 2);
            if (!values) continue;
            size_t c = static_cast<size_t>(i) * s.K + j;
            quorvel::storeValue(values, 0, static_cast<double>(s.index[c]));
            quorvel::storeValue(values, 1, static_cast<double>(s.weight[c]));
        }
    }
}

std::vector<float> positions(void* ob) {
    const Exports& x = exports();
    int32_t count = x.vertexCount(ob);
    std::vector<float> xyz(3 * static_cast<size_t>(count));
    for (int32_t v = 0; v < count; ++v)
        for (int32_t a = 0; a < 3; ++a) xyz[3 * static_cast<size_t>(v) + a] = x.vertexPosition(v, a, ob);
    return xyz;
}

/* ---- the peers --------------------------------------------------------------- */

struct Cloud {
    const std::vector<float>& xyz;
    size_t kdtree_get_point_count() const { return xyz.size() / 3; }
    float kdtree_get_pt(size_t i, size_t axis) const { return xyz[3 * i + axis]; }
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};
/* Distances in double: the float difference of each coordinate, widened,
** squared and added x, y, z, which is the squared sum of the distance
** function itself, so that the peer ranks what the export ranks. */
using Tree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud, double>, Cloud, 3, uint32_t>;

void nanoflannBinding(Rig& rig, int32_t K) {
    const std::vector<float> main = positions(rig.main), guest = positions(rig.guest);
    Cloud cloud{main};
    Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    Slots s;
    s.resize(static_cast<int32_t>(guest.size() / 3), K);
    std::vector<uint32_t> found(static_cast<size_t>(K));
    std::vector<double> squared(static_cast<size_t>(K));
    for (int32_t i = 0; i < s.m; ++i) {
        size_t got = main.empty() ? 0 : tree.knnSearch(&guest[3 * static_cast<size_t>(i)], K, found.data(), squared.data());
        int32_t kept = 0;
        for (size_t j = 0; j < got; ++j) {
            float d = quorvel::distanceOfSquaredSum(squared[j]);
            if (d == 0.0f) d = kZero;
            if (!(d < kRadius)) break;
            size_t c = static_cast<size_t>(i) * K + kept++;
            s.index[c] = static_cast<int32_t>(found[j]);
            s.distance[c] = d;
        }
    }
    printReport(s);
    computeWeights(s);
    store(s, rig.table);
}

/* The search as it was: positions in tables of one malloc per row, K full
** passes per guest vertex, each strictly nearer vertex tested against
** every slot chosen so far. */
void exhaustiveBinding(Rig& rig, int32_t K) {
    const Exports& x = exports();
    const int32_t n = x.vertexCount(rig.main), m = x.vertexCount(rig.guest);
    auto rows = [&](void* ob, int32_t count) {
        std::vector<float*> r(static_cast<size_t>(count));
        for (int32_t v = 0; v < count; ++v) {
            r[v] = static_cast<float*>(malloc(3 * sizeof(float)));
            for (int32_t a = 0; a < 3; ++a) r[v][a] = x.vertexPosition(v, a, ob);
        }
        return r;
    };
    const std::vector<float*> mainRows = rows(rig.main, n), guestRows = rows(rig.guest, m);
    std::vector<int32_t> chosen(static_cast<size_t>(K));
    Slots s;
    s.resize(m, K);
    for (int32_t i = 0; i < m; ++i) {
        std::fill(chosen.begin(), chosen.end(), -1);
        for (int32_t j = 0; j < K; ++j) {
            float best = kRadius;
            size_t c = static_cast<size_t>(i) * K + j;
            for (int32_t k = 0; k < n; ++k) {
                float d = quorvel::pointDistance(guestRows[i], mainRows[k]);
                if (d == 0.0f) d = kZero;
                if (!(best > d)) continue;
                bool held = false;
                for (int32_t e = 0; e < K; ++e) held |= chosen[e] == k;
                if (held) continue;
                chosen[j] = k;
                s.index[c] = k;
                best = d;
                s.distance[c] = d;
            }
        }
    }
    printReport(s);
    computeWeights(s);
    store(s, rig.table);
    for (float* row : mainRows) free(row);
    for (float* row : guestRows) free(row);
}

/* The export's result read back from the table, with the distances its
** report printed, for timing the report alone. */
Slots exportedSlots(Rig& rig, int32_t K) {
    const Exports& x = exports();
    const std::vector<float> main = positions(rig.main), guest = positions(rig.guest);
    Slots s;
    s.resize(static_cast<int32_t>(guest.size() / 3), K);
    for (int32_t i = 0; i < s.m; ++i)
        for (int32_t j = 0; j < K; ++j) {
            size_t c = static_cast<size_t>(i) * K + j;
            int32_t k = static_cast<int32_t>(host::value(host::element(host::element(rig.table, i), j), 0));
            s.index[c] = k;
            if (k < 0) continue;
            float d = x.distance(&guest[3 * static_cast<size_t>(i)], &main[3 * static_cast<size_t>(k)]);
            s.distance[c] = d == 0.0f ? kZero : d;
        }
    return s;
}

/* ---- the peers against the export -------------------------------------------- */

/* Values 0 and 1 of every influence of the table, slot by slot. */
std::vector<double> tableValues(const Rig& rig, int32_t m, int32_t K) {
    std::vector<double> v;
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < K; ++j) {
            void* influence = host::element(host::element(rig.table, i), j);
            v.push_back(host::value(influence, 0));
            v.push_back(host::value(influence, 1));
        }
    return v;
}

/* The distance binding ranks vertex k of the main mesh by from guest vertex i. */
float slotDistance(const Meshes& meshes, int32_t i, int32_t k) {
    float d = exports().distance(&meshes.guest[3 * static_cast<size_t>(i)], &meshes.main[3 * static_cast<size_t>(k)]);
    return d == 0.0f ? kZero : d;
}

/* The first difference of a peer's table from the export's, or "": the
** weights to the bit, the indexes too unless `ties` lets another vertex at
** the very same distance stand in a slot. */
std::string difference(const Meshes& meshes, const std::vector<double>& exported, const std::vector<double>& peer,
                       int32_t K, bool ties) {
    const int32_t m = static_cast<int32_t>(meshes.guest.size() / 3);
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < K; ++j) {
            const size_t c = 2 * (static_cast<size_t>(i) * K + j);
            const int32_t want = static_cast<int32_t>(exported[c]), got = static_cast<int32_t>(peer[c]);
            const bool sameWeight = memcmp(&exported[c + 1], &peer[c + 1], sizeof(double)) == 0;
            const bool sameVertex = want == got ||
                                    (ties && want >= 0 && got >= 0 &&
                                     slotDistance(meshes, i, want) == slotDistance(meshes, i, got));
            if (sameWeight && sameVertex) continue;
            return "guest " + std::to_string(i) + " slot " + std::to_string(j) + ": export vertex " +
                   std::to_string(want) + " weight " + std::to_string(exported[c + 1]) + ", peer vertex " +
                   std::to_string(got) + " weight " + std::to_string(peer[c + 1]);
        }
    return "";
}

/* After the export's binding has filled the table: each peer's against it. */
bool peersAgree(benchmark::State& state, const std::string& row, const Meshes& meshes, Rig& rig, int32_t K,
                bool exhaustive) {
    const int32_t m = static_cast<int32_t>(meshes.guest.size() / 3);
    const std::vector<double> exported = tableValues(rig, m, K);
    struct Peer { const char* name; void (*bind)(Rig&, int32_t); bool ties; bool run; };
    const Peer peers[] = {{"nanoflann", nanoflannBinding, true, true}, {"exhaustive", exhaustiveBinding, false, exhaustive}};
    for (const Peer& p : peers) {
        if (!p.run) continue;
        p.bind(rig, K);
        fflush(stdout);
        const std::string d = difference(meshes, exported, tableValues(rig, m, K), K, p.ties);
        if (d.empty()) continue;
        fprintf(stderr, "%s: %s differs from the export: %s\n", row.c_str(), p.name, d.c_str());
        state.SkipWithError((std::string(p.name) + " differs from the export").c_str());
        ++gFailures;
        return false;
    }
    return true;
}

/* ---- timing -------------------------------------------------------------------- */

double seconds(const std::function<void()>& job) {
    auto start = std::chrono::steady_clock::now();
    job();
    fflush(stdout);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void bindBenchmark(benchmark::State& state, const std::string& shape, int32_t count, int32_t K) {
    const Meshes meshes = shapes::make(shape, count);
    Rig rig(meshes, K);
    const bool exhaustive = count <= gExhaustiveMax;
    std::vector<double> exported, peer, printed, former, applied, applyPrinted;
    for (auto _ : state) {
        exports().bindWeights(rig.main, rig.guest, K); /* warm: first touch of the code and the table */
        fflush(stdout);
        const Slots report = exportedSlots(rig, K);
        std::vector<double> weights;
        for (int32_t i = 0; i < report.m; ++i)
            for (int32_t j = 0; j < K; ++j) weights.push_back(host::value(host::element(host::element(rig.table, i), j), 1));
        const std::string row = shape + "/n:" + std::to_string(count) + "/K:" + std::to_string(K);
        if (gCheck && !peersAgree(state, row, meshes, rig, K, exhaustive)) return;
        for (int r = 0; r < gRounds; ++r) {
            exported.push_back(seconds([&] { exports().bindWeights(rig.main, rig.guest, K); }));
            /* through the export's table, before a peer stores its own */
            applied.push_back(seconds([&] { exports().applyWeights(rig.guest, 0, rig.main, 0, K); }));
            peer.push_back(seconds([&] { nanoflannBinding(rig, K); }));
            printed.push_back(seconds([&] { printReport(report); }));
            applyPrinted.push_back(seconds([&] { printApplyReport(weights); }));
            if (exhaustive) former.push_back(seconds([&] { exhaustiveBinding(rig, K); }));
        }
        state.SetIterationTime(best(exported));
    }
    const double e = best(exported), p = best(peer), t = best(printed), a = best(applied), ap = best(applyPrinted);
    state.counters["export_s"] = e;
    state.counters["nanoflann_s"] = p;
    state.counters["print_s"] = t;
    state.counters["export/nanoflann"] = e / p;
    state.counters["export/print"] = e / t;
    state.counters["apply_s"] = a;
    state.counters["apply_print_s"] = ap;
    state.counters["apply/print"] = a / ap;
    if (exhaustive) {
        const double x = best(former);
        state.counters["exhaustive_s"] = x;
        state.counters["exhaustive/export"] = x / e;
    }
}

/* Flags of this program, taken out before Google Benchmark reads the rest. */
void takeFlags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--rounds=", 9) == 0) gRounds = std::max(1, atoi(argv[i] + 9));
        else if (strncmp(argv[i], "--exhaustive_max=", 17) == 0) gExhaustiveMax = atoi(argv[i] + 17);
        else if (strcmp(argv[i], "--check") == 0) gCheck = true;
        else argv[kept++] = argv[i];
    }
    argc = kept;
}

} // namespace

int main(int argc, char** argv) {
    takeFlags(argc, argv);
    /* The reports go to /dev/null through printf's stream; Google Benchmark
    ** writes through std::cout, which keeps the stream it was made with. */
    FILE* sink = fopen("/dev/null", "w");
    if (!sink) return 2;
    stdout = sink;

    for (const char* shape : shapes::kNames)
        for (int32_t count : shapes::kCounts)
            for (int32_t K : {1, 4, 8}) {
                std::string name = std::string(shape) + "/n:" + std::to_string(count) + "/K:" + std::to_string(K);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { bindBenchmark(st, shape, count, K); })
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailures == 0 ? 0 : 1;
}
