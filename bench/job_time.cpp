// Wall time of the main job through one or more deliverables, loaded by
// path and bound by name, against its reports printed alone, one printf
// per line, in one run.  A plain program, without Google Benchmark, so that
// it builds for every preset: both Linux widths and, with MinGW, both
// Windows DLLs (run under Wine).
//
// Per shape (bench/shapes.h; n = m vertices, K influences) and per round,
// each library in turn:
//
//   bind          ΔΔ网点权重绑定 of the main and the guest object
//   bind_print    the binding's report, printed alone: one printf per line
//                 of the binding's own slots (read back from its table, with
//                 the distances it printed), and the empty line after each
//                 guest vertex
//   apply         ΔΔ执行权重 of the main shape key onto the guest's
//   apply_print   the d权 lines that the 64-bit application prints, one
//                 printf per influence, from the weights in the table
//
// The reports go to standard output (send it to /dev/null); the figures go
// to standard error: per shape and library the median of the rounds of
// each, and the medians of each round's ratios bind / bind_print and
// apply / apply_print.  The machine may be shared, so the variants take
// turns within each round and only the ratios of one run mean much.
//
// With --digest, after the last round the program also prints on standard
// error an FNV-1a digest of each library's binding table (both doubles of
// every influence, as bits) and of the guest key block after its
// application, so that two builds can be shown to give the same numbers;
// send standard output to a file to compare the reports' bytes as well.
//
//   job_time [--n=1000000] [--K=8] [--rounds=5] [--shapes=cube,shell,lattice,duplicates,grid]
//            [--digest] [--no-print] [--no-bind] [--no-apply] [--each] [library...]
//
// --each also lists every round's figures.  The sizes the benchmarks use
// are shapes::kCounts (--n=4000000 for the largest).
//
// --no-print leaves the printed reports out, --no-bind the timed bindings
// (one binding still fills the table), --no-apply the applications: for
// profiling one of them.
//
// Without a library it times the deliverable of its own build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loader.h"
#include "messages.h"
#include "shapes.h"
#include "standin.h"

namespace {

namespace msg = quorvel::msg;

/* ---- a deliverable, bound by name ---------------------------------------- */

face::Library load(const std::string& path) {
    try {
        return face::load(path, {face::Export::bindWeights, face::Export::applyWeights, face::Export::distance});
    } catch (const face::LoadError& e) {
        fprintf(stderr, "%s\n", e.what());
        exit(2);
    }
}

/* ---- the job's records ------------------------------------------------------ */

/* What an add-on has made before it binds: both meshes, a shape key on
** each (the main's moved, the guest's to be written), both rest position
** lists and an influence table of K slots per guest vertex. */
struct Job {
    host::Scene scene;
    void* main = nullptr;
    void* guest = nullptr;
    void* table = nullptr;
    float* guestKey = nullptr;
    int32_t m = 0;
    Job(const shapes::Meshes& meshes, int32_t K) {
        m = static_cast<int32_t>(meshes.guest.size() / 3);
        void* mainMesh = scene.mesh("MEmain", meshes.main);
        void* guestMesh = scene.mesh("MEguest", meshes.guest);
        main = scene.object("OBmain", mainMesh);
        guest = scene.object("OBguest", guestMesh);
        scene.addKeyBlock(mainMesh, shapes::mainKey(meshes.main));
        guestKey = host::keyBlockData(scene.addKeyBlock(guestMesh, std::vector<float>(meshes.guest.size(), 0.0f)));
        void* mainGroup = scene.add(scene.properties(main), scene.group("f_oA"));
        scene.add(mainGroup, scene.positionList("fVerts", meshes.main));
        void* guestGroup = scene.add(scene.properties(guest), scene.group("f_oS"));
        scene.add(guestGroup, scene.positionList("fVerts", meshes.guest));
        table = scene.add(guestGroup, scene.influenceTable(m, K));
    }
    double value(int32_t i, int32_t j, int32_t k) const { return host::value(host::element(host::element(table, i), j), k); }
};

/* ---- the reports printed alone ------------------------------------------------ */

struct BindLines {
    std::vector<int32_t> index;
    std::vector<float> distance;
};

/* The binding's slots as its table holds them, with the distances its
** report printed (the distance export's, 1e-5 for 0; -1 for an empty slot). */
BindLines bindLines(const Job& job, const shapes::Meshes& meshes, const face::Library& lib, int32_t K) {
    BindLines b;
    for (int32_t i = 0; i < job.m; ++i)
        for (int32_t j = 0; j < K; ++j) {
            int32_t k = static_cast<int32_t>(job.value(i, j, 0));
            float d = -1.0f;
            if (k >= 0) {
                d = lib.exports.distance(&meshes.guest[3 * static_cast<size_t>(i)], &meshes.main[3 * static_cast<size_t>(k)]);
                if (d == 0.0f) d = 1e-5f;
            }
            b.index.push_back(k);
            b.distance.push_back(d);
        }
    return b;
}

void printBind(const BindLines& b, int32_t m, int32_t K) {
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < K; ++j) {
            size_t c = static_cast<size_t>(i) * K + j;
            printf(msg::kBindLine, b.index[c], static_cast<double>(b.distance[c]), i, j);
        }
        printf(msg::kBindVertexEnd);
    }
}

void printApply(const std::vector<double>& weights) {
    for (double w : weights) printf(msg::kApplyWeight, w, static_cast<double>(static_cast<float>(w)));
}

/* ---- figures ---------------------------------------------------------------------- */

double seconds(void (*job)(void*), void* context) {
    auto start = std::chrono::steady_clock::now();
    job(context);
    fflush(stdout);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F> double timed(F&& f) {
    return seconds([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

/* Each round's a / b. */
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

uint64_t fnv(uint64_t h, const void* bytes, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct Times {
    std::vector<double> bind, bindPrint, apply, applyPrint;
};

std::string defaultLibrary() {
#if defined(QUORVEL_LIBRARY_PATH)
    return QUORVEL_LIBRARY_PATH;
#else
    return "";
#endif
}

} // namespace

int main(int argc, char** argv) {
    int32_t n = 1000000, K = 8;
    int rounds = 5;
    bool digest = false, print = true, timeBind = true, timeApply = true, each = false;
    std::vector<std::string> shapeNames(std::begin(shapes::kNames), std::end(shapes::kNames));
    std::vector<face::Library> libs;
    for (int a = 1; a < argc; ++a) {
        const char* s = argv[a];
        if (strncmp(s, "--n=", 4) == 0) n = atoi(s + 4);
        else if (strncmp(s, "--K=", 4) == 0) K = atoi(s + 4);
        else if (strncmp(s, "--rounds=", 9) == 0) rounds = std::max(1, atoi(s + 9));
        else if (strcmp(s, "--digest") == 0) digest = true;
        else if (strcmp(s, "--no-print") == 0) print = false;
        else if (strcmp(s, "--no-bind") == 0) timeBind = false;
        else if (strcmp(s, "--no-apply") == 0) timeApply = false;
        else if (strcmp(s, "--each") == 0) each = true;
        else if (strncmp(s, "--shapes=", 9) == 0) {
            shapeNames.clear();
            std::string list = s + 9;
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                shapeNames.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (s[0] == '-') {
            fprintf(stderr, "unknown flag %s\n", s);
            return 1;
        } else libs.push_back(load(s));
    }
    if (libs.empty()) libs.push_back(load(defaultLibrary()));

    fprintf(stderr, "%d-bit, n = m = %d, K = %d, medians of %d rounds, in seconds\n",
            static_cast<int>(8 * sizeof(void*)), n, K, rounds);
    for (const std::string& shape : shapeNames) {
        const shapes::Meshes meshes = shapes::make(shape, n);
        if (meshes.main.empty()) {
            fprintf(stderr, "unknown shape %s\n", shape.c_str());
            return 1;
        }
        Job job(meshes, K);
        /* The printed lines, from the first library's binding (all of them
        ** bind alike, or the digests say otherwise). */
        libs[0].exports.bindWeights(job.main, job.guest, K);
        fflush(stdout);
        const BindLines lines = bindLines(job, meshes, libs[0], K);
        std::vector<double> weights;
        for (int32_t i = 0; i < job.m; ++i)
            for (int32_t j = 0; j < K; ++j) weights.push_back(job.value(i, j, 1));

        std::vector<Times> times(libs.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t l = 0; l < libs.size(); ++l) {
                const face::Library& lib = libs[l];
                if (timeBind) times[l].bind.push_back(timed([&] { lib.exports.bindWeights(job.main, job.guest, K); }));
                if (print) times[l].bindPrint.push_back(timed([&] { printBind(lines, job.m, K); }));
                if (timeApply) times[l].apply.push_back(timed([&] { lib.exports.applyWeights(job.guest, 0, job.main, 0, K); }));
                if (print) times[l].applyPrint.push_back(timed([&] { printApply(weights); }));
            }
        }
        for (size_t l = 0; l < libs.size(); ++l) {
            const Times& t = times[l];
            double b = median(t.bind), bp = median(t.bindPrint), a = median(t.apply), ap = median(t.applyPrint);
            fprintf(stderr, "%-10s %s\n  bind %.3f  bind_print %.3f  apply %.3f  apply_print %.3f\n", shape.c_str(),
                    libs[l].path.c_str(), b, bp, a, ap);
            if (print)
                fprintf(stderr, "  bind/print %.2f  apply/print %.2f  (medians of the rounds' own ratios)\n",
                        median(ratios(t.bind, t.bindPrint)), median(ratios(t.apply, t.applyPrint)));
            if (!each) continue;
            const std::vector<double>* lists[] = {&t.bind, &t.bindPrint, &t.apply, &t.applyPrint};
            const char* names[] = {"bind", "bind_print", "apply", "apply_print"};
            for (int v = 0; v < 4; ++v) {
                if (lists[v]->empty()) continue;
                fprintf(stderr, "    %-11s", names[v]);
                for (double x : *lists[v]) fprintf(stderr, " %.3f", x);
                fprintf(stderr, "\n");
            }
        }
        if (digest) {
            for (const face::Library& lib : libs) {
                lib.exports.bindWeights(job.main, job.guest, K);
                lib.exports.applyWeights(job.guest, 0, job.main, 0, K);
                fflush(stdout);
                uint64_t table = 14695981039346656037ull, key = 14695981039346656037ull;
                for (int32_t i = 0; i < job.m; ++i)
                    for (int32_t j = 0; j < K; ++j)
                        for (int32_t k = 0; k < 2; ++k) {
                            double v = job.value(i, j, k);
                            table = fnv(table, &v, sizeof v);
                        }
                key = fnv(key, job.guestKey, 3 * static_cast<size_t>(job.m) * sizeof(float));
                fprintf(stderr, "%-10s %s\n  table %016llx  guest key %016llx\n", shape.c_str(), lib.path.c_str(),
                        static_cast<unsigned long long>(table), static_cast<unsigned long long>(key));
            }
        }
    }
    return 0;
}
