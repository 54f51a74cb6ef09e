// The bulk report's formatting: the library's Report (core/output.cpp,
// compiled in with this build's flags) against a plain formatter of
// the same lines into a buffer, side by side in one run.
//
//   library   reportLine per line, endReport at the end: what a binding or
//             an application prints, less the work that makes the values
//   plain     the same bytes by hand, written here and nowhere else: each
//             format's literal pieces copied, integers by repeated division
//             by ten, the six decimals of %f by one scaling of the fraction
//             and one rounding, no tables; gathered in a buffer of the
//             library's chunk size and written with fwrite a buffer at a
//             time
//
// Two reports: a binding's (m guest vertices × K lines of an index, a
// distance and the two counters, and the empty line after each vertex)
// and an application's (a weight as stored and as a float per influence).
// The values are what a binding of the cube gives: indexes below a million,
// distances below 0.05 (and the 1e-5 that stands for 0), weights from 0 to 1.
//
// Both write through the C stream stdout to /dev/null; Google Benchmark's
// own output stays on the real standard output.  Before it times a report
// the program holds both formatters' bytes to snprintf's on its first
// lines, and the plain formatter's to the library's on all of them (a
// difference fails the row and the exit status).  Each row runs --rounds
// rounds of the two, one after the other; its counters are the medians of
// the rounds (milliseconds) and of the rounds' own ratios library / plain.
//
//   format_bench [--rounds=7] [--m=1000000] [--K=8] [benchmark flags]
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include "messages.h"
#include "output.h"

namespace {

namespace msg = quorvel::msg;

int32_t gRounds = 7;
int32_t gM = 1000000, gK = 8;
int gFailures = 0;

/* ---- the lines ---------------------------------------------------------------- */

struct BindValues {
    std::vector<int32_t> index;
    std::vector<float> distance;
};

BindValues bindValues(int32_t m, int32_t K) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> near(0.0f, 0.05f);
    BindValues v;
    for (int64_t c = 0; c < static_cast<int64_t>(m) * K; ++c) {
        v.index.push_back(static_cast<int32_t>(rng() % 1000000));
        v.distance.push_back(rng() % 64 == 0 ? 1e-5f : near(rng));
    }
    return v;
}

std::vector<double> weights(int32_t m, int32_t K) {
    std::mt19937 rng(43);
    std::uniform_real_distribution<float> w(0.0f, 1.0f);
    std::vector<double> v;
    for (int64_t c = 0; c < static_cast<int64_t>(m) * K; ++c) v.push_back(static_cast<double>(w(rng)));
    return v;
}

/* ---- the plain formatter ------------------------------------------------------- */

/* A format's literal piece k (before conversion k; the last one after
** them all), found when compiled, so that each is copied as a block of a
** length the compiler knows. */
constexpr size_t pieceStart(const char* format, int k) {
    size_t at = 0;
    for (; k > 0; ++at)
        if (format[at] == '%') {
            --k;
            ++at;
        }
    return at;
}
constexpr size_t pieceLength(const char* format, int k) {
    size_t start = pieceStart(format, k), end = start;
    while (format[end] != '\0' && format[end] != '%') ++end;
    return end - start;
}
template <size_t N> inline char* copy(char* out, const char* from) {
    memcpy(out, from, N);
    return out + N;
}
#define PIECE(out, format, k) copy<pieceLength(format, k)>(out, format + pieceStart(format, k))

/* Its digits counted first, then written from the last by repeated
** division by ten. */
inline char* plainUnsigned(char* out, uint32_t u) {
    int n = 1;
    for (uint32_t rest = u; rest >= 10; rest /= 10) ++n;
    char* end = out + n;
    do {
        *--end = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    return out + n;
}

inline char* plainInt(char* out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    if (v < 0) {
        *out++ = '-';
        u = 0u - u;
    }
    return plainUnsigned(out, u);
}

/* A float's value below 2^31, as every value of these reports is: its
** fraction has at most 24 significant bits, so the fraction times 10^6 is
** exact in double and one rounding to nearest (the SSE2 conversion, ties
** to even) gives printf's six decimals. */
inline char* plainFixed(char* out, double v) {
    if (signbit(v)) {
        *out++ = '-';
        v = -v;
    }
    uint32_t whole = static_cast<uint32_t>(v);
    uint32_t micro = static_cast<uint32_t>(_mm_cvtsd_si32(_mm_set_sd((v - whole) * 1e6)));
    if (micro == 1000000) {
        whole += 1;
        micro = 0;
    }
    out = plainUnsigned(out, whole);
    *out++ = '.';
    for (int k = 5; k >= 0; --k) {
        out[k] = static_cast<char>('0' + micro % 10);
        micro /= 10;
    }
    return out + 6;
}

/* A buffer of the library's chunk size, written out when the next line
** might not fit. */
struct Plain {
    char bytes[quorvel::kReportChunk];
    char* at = bytes;
    static constexpr int kLongestLine = 256;
    void room() {
        if (bytes + sizeof bytes - at < kLongestLine) flush();
    }
    void flush() {
        fwrite(bytes, 1, static_cast<size_t>(at - bytes), stdout);
        at = bytes;
    }
};

void plainBind(const BindValues& v, int32_t m, int32_t K) {
    constexpr const char* f = msg::kBindLine;
    Plain out;
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < K; ++j) {
            size_t c = static_cast<size_t>(i) * K + j;
            out.room();
            char* p = PIECE(out.at, f, 0);
            p = plainInt(p, v.index[c]);
            p = PIECE(p, f, 1);
            p = plainFixed(p, static_cast<double>(v.distance[c]));
            p = PIECE(p, f, 2);
            p = plainInt(p, i);
            p = PIECE(p, f, 3);
            p = plainInt(p, j);
            out.at = PIECE(p, f, 4);
        }
        out.room();
        *out.at++ = '\n'; /* kBindVertexEnd */
    }
    out.flush();
}

void plainApply(const std::vector<double>& w) {
    constexpr const char* f = msg::kApplyWeight;
    Plain out;
    for (double stored : w) {
        out.room();
        char* p = PIECE(out.at, f, 0);
        p = plainFixed(p, stored);
        p = PIECE(p, f, 1);
        p = plainFixed(p, static_cast<double>(static_cast<float>(stored)));
        out.at = PIECE(p, f, 2);
    }
    out.flush();
}

/* ---- the library's ------------------------------------------------------------- */

void libraryBind(const BindValues& v, int32_t m, int32_t K) {
    quorvel::Report report;
    quorvel::beginReport(report);
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < K; ++j) {
            size_t c = static_cast<size_t>(i) * K + j;
            quorvel::reportLine<msg::kBindLine>(report, v.index[c], static_cast<double>(v.distance[c]), i, j);
        }
        quorvel::reportLine<msg::kBindVertexEnd>(report);
    }
    quorvel::endReport(report);
}

void libraryApply(const std::vector<double>& w) {
    quorvel::Report report;
    quorvel::beginReport(report);
    for (double stored : w)
        quorvel::reportLine<msg::kApplyWeight>(report, quorvel::printable(stored),
                            quorvel::printable(static_cast<double>(static_cast<float>(stored))));
    quorvel::endReport(report);
}

/* ---- the bytes held to each other --------------------------------------------- */

/* What fn writes onto stdout, through a temporary file: the bytes
** themselves, or (for a whole report, hundreds of megabytes) their count
** and FNV-1a digest. */
template <typename F> std::string captured(F&& fn, bool digest = false) {
    FILE* sink = stdout;
    FILE* file = tmpfile();
    if (!file) return "<no temporary file>";
    stdout = file;
    fn();
    fflush(file);
    stdout = sink;
    std::string bytes;
    uint64_t size = 0, hash = 14695981039346656037ull;
    rewind(file);
    static char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        size += got;
        if (!digest) bytes.append(chunk, got);
        for (size_t k = 0; digest && k < got; ++k) hash = (hash ^ static_cast<unsigned char>(chunk[k])) * 1099511628211ull;
    }
    fclose(file);
    return digest ? std::to_string(size) + " bytes, digest " + std::to_string(hash) : bytes;
}

std::string printfBind(const BindValues& v, int32_t m, int32_t K) {
    std::string out;
    char line[512];
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < K; ++j) {
            size_t c = static_cast<size_t>(i) * K + j;
            int n = snprintf(line, sizeof line, msg::kBindLine, v.index[c], static_cast<double>(v.distance[c]), i, j);
            out.append(line, static_cast<size_t>(n));
        }
        out += msg::kBindVertexEnd;
    }
    return out;
}

std::string printfApply(const std::vector<double>& w) {
    std::string out;
    char line[512];
    for (double stored : w) {
        int n = snprintf(line, sizeof line, msg::kApplyWeight, stored, static_cast<double>(static_cast<float>(stored)));
        out.append(line, static_cast<size_t>(n));
    }
    return out;
}

bool same(benchmark::State& state, const std::string& a, const std::string& b, const char* what) {
    if (a == b) return true;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    state.SkipWithError((std::string(what) + ": the bytes part at byte " + std::to_string(at)).c_str());
    ++gFailures;
    return false;
}

/* ---- timing ---------------------------------------------------------------------- */

template <typename F> double milliseconds(F&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    fflush(stdout);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

template <typename L, typename P> void sideBySide(benchmark::State& state, L&& library, P&& plain) {
    for (auto _ : state) {
        std::vector<double> lib, pla, ratio;
        for (int r = 0; r < gRounds; ++r) {
            lib.push_back(milliseconds(library));
            pla.push_back(milliseconds(plain));
            ratio.push_back(lib.back() / pla.back());
        }
        state.SetIterationTime(median(lib) / 1000.0);
        state.counters["library_ms"] = median(lib);
        state.counters["plain_ms"] = median(pla);
        state.counters["library/plain"] = median(ratio);
    }
}

constexpr int32_t kCheckedVertices = 20000;

void bindBenchmark(benchmark::State& state) {
    const BindValues v = bindValues(gM, gK);
    const int32_t few = std::min(gM, kCheckedVertices);
    const std::string expected = printfBind(v, few, gK);
    if (!same(state, captured([&] { libraryBind(v, few, gK); }), expected, "library against snprintf") ||
        !same(state, captured([&] { plainBind(v, few, gK); }), expected, "plain against snprintf") ||
        !same(state, captured([&] { libraryBind(v, gM, gK); }, true), captured([&] { plainBind(v, gM, gK); }, true),
              "library against plain"))
        return;
    sideBySide(state, [&] { libraryBind(v, gM, gK); }, [&] { plainBind(v, gM, gK); });
    state.counters["lines"] = static_cast<double>(gM) * (gK + 1);
}

void applyBenchmark(benchmark::State& state) {
    const std::vector<double> w = weights(gM, gK);
    const std::vector<double> few(w.begin(), w.begin() + std::min<size_t>(w.size(), size_t(kCheckedVertices) * gK));
    const std::string expected = printfApply(few);
    if (!same(state, captured([&] { libraryApply(few); }), expected, "library against snprintf") ||
        !same(state, captured([&] { plainApply(few); }), expected, "plain against snprintf") ||
        !same(state, captured([&] { libraryApply(w); }, true), captured([&] { plainApply(w); }, true),
              "library against plain"))
        return;
    sideBySide(state, [&] { libraryApply(w); }, [&] { plainApply(w); });
    state.counters["lines"] = static_cast<double>(w.size());
}

/* Whether arg is name followed by a number; that number, at least 1, into
** *to. */
bool countFlag(const char* arg, const char* name, int32_t* to) {
    const size_t length = strlen(name);
    if (strncmp(arg, name, length) != 0) return false;
    *to = std::max(1, atoi(arg + length));
    return true;
}

/* This program's flags, taken out before Google Benchmark reads the rest. */
void takeFlags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i)
        if (!countFlag(argv[i], "--rounds=", &gRounds) && !countFlag(argv[i], "--m=", &gM) &&
            !countFlag(argv[i], "--K=", &gK))
            argv[kept++] = argv[i];
    argc = kept;
}

} // namespace

int main(int argc, char** argv) {
    takeFlags(argc, argv);
    /* Only the C stream stdout is pointed at /dev/null: std::cout, which
    ** Google Benchmark's table goes to, keeps the stream it was made with. */
    if (FILE* sink = fopen("/dev/null", "w")) stdout = sink;
    else return 2;
    const std::string size = "/m:" + std::to_string(gM) + "/K:" + std::to_string(gK);
    const struct {
        const char* name;
        void (*row)(benchmark::State&);
    } rows[] = {{"bind_report", bindBenchmark}, {"apply_report", applyBenchmark}};
    for (const auto& r : rows)
        benchmark::RegisterBenchmark((r.name + size).c_str(), r.row)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailures > 0 ? 1 : 0;
}
