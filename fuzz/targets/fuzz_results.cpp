// Weight binding and application on well-formed records, their results
// held to models: the binding's report bytes and every stored slot (index
// and weight, as bits) to the exhaustive model of tests/support/reference,
// the guest key block after application to a model of application that
// reads and writes one array when the guest's key data is the main's, and
// the accessors' return values to the records.  Every call runs in a
// floating-point environment drawn from the input (rounding mode, FTZ,
// DAZ, status flags, the invalid operation unmasked, x87 rounding and
// precision), which must come back as it was.  Meshes reach a few thousand
// vertices (trees of many leaves) now and then, K runs past the main
// vertex count, and coordinates range from the subnormals to beyond the
// search radius, with NaNs and infinities.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <emmintrin.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "bits.h"
#include "caller_environment.h"
#include "hooks.h"
#include "quorvel.h"
#include "reference.h"
#include "standin.h"

namespace {

using Env = qt::FpEnvironment;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_results: %s\n", what);
    abort();
}

/* The call in e, which it must give back as it was. */
template <typename F> void callChecked(const Env& e, F&& call) {
    Env after = qt::callIn(e, call);
    if (!(after == e)) {
        fprintf(stderr, "environment %04x/%04x came back as %04x/%04x\n", e.mxcsr, e.x87, after.mxcsr, after.x87);
        fail("the caller's environment was not given back");
    }
}

Env drawEnv(FuzzedDataProvider& in) {
    uint32_t mxcsr = 0x1F80u;
    mxcsr |= static_cast<uint32_t>(in.ConsumeIntegralInRange<int>(0, 3)) << 13; /* rounding */
    if (in.ConsumeBool()) mxcsr |= 0x8000u;                                      /* FTZ */
    if (in.ConsumeBool()) mxcsr |= 0x0040u;                                      /* DAZ */
    mxcsr |= in.ConsumeIntegralInRange<uint32_t>(0, 0x3F);                        /* flags */
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) mxcsr &= ~0x0080u;             /* invalid unmasked */
    uint16_t x87 = 0x007Fu;
    x87 = static_cast<uint16_t>(x87 | (in.ConsumeIntegralInRange<int>(0, 3) << 10));
    static const uint16_t precisions[] = {0x0300u, 0x0200u, 0x0000u};
    x87 = static_cast<uint16_t>(x87 | precisions[in.ConsumeIntegralInRange<int>(0, 2)]);
    return Env{"drawn", mxcsr, x87};
}

float special(FuzzedDataProvider& in) {
    static const float values[] = {NAN, -NAN, INFINITY, -INFINITY, 1e-45f, -1e-45f, 1e-38f, 99999.99f,
                                   100000.0f, 3.4e38f, -0.0f, 1e-30f};
    return values[in.ConsumeIntegralInRange<size_t>(0, sizeof values / sizeof values[0] - 1)];
}

/* The stated application, on the guest key floats in place; when the keys
** alias, the main key is read from the same floats as they stand. */
std::vector<float> modelApply(const ref::ApplyInput& a, bool alias) {
    std::vector<float> guest = a.guestKey;
    int32_t n = a.guestVertices;
    if (static_cast<int32_t>(guest.size() / 3) < n) n = static_cast<int32_t>(guest.size() / 3);
    const int32_t mainCount = static_cast<int32_t>(a.mainKey.size() / 3);
    auto restOf = [](const ref::List& list, int32_t i) -> const ref::Values* {
        if (i < 0 || i >= static_cast<int32_t>(list.size()) || list[i].size() < 3) return nullptr;
        return &list[i];
    };
    for (int32_t i = 0; i < n; ++i)
        if (const ref::Values* r = restOf(a.guestRest, i))
            for (int c = 0; c < 3; ++c) guest[3 * i + c] = static_cast<float>((*r)[c]);
    for (int32_t i = 0; i < n && a.mainRestFound; ++i) {
        if (!restOf(a.guestRest, i) || i >= static_cast<int32_t>(a.table.size())) continue;
        const ref::List& row = a.table[i];
        for (int32_t j = 0; j < a.K && j < static_cast<int32_t>(row.size()); ++j) {
            if (row[j].size() < 2) continue;
            int32_t k = ref::storedIndex(row[j][0]);
            float w = static_cast<float>(row[j][1]);
            const ref::Values* r = restOf(a.mainRest, k);
            if (k < 0 || k >= mainCount || !r) continue;
            for (int c = 0; c < 3; ++c) {
                float key = alias ? guest[3 * k + c] : a.mainKey[3 * k + c];
                float t = (key - static_cast<float>((*r)[c])) * w;
                guest[3 * i + c] = guest[3 * i + c] + t;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i)
        if (restOf(a.guestRest, i))
            for (int c = 0; c < 3; ++c)
                if (isnan(guest[3 * i + c])) guest[3 * i + c] = qt::floatFromBits(0x7FC00000u);
    return guest;
}

void runOne(FuzzedDataProvider& in) {
    /* sizes: mostly small, now and then a few thousand vertices */
    const int sizeClass = in.ConsumeIntegralInRange<int>(0, 1023);
    const int32_t maxN = sizeClass < 960 ? 12 : sizeClass < 1016 ? 40 : sizeClass < 1023 ? 400 : 4000;
    const int32_t n = in.ConsumeIntegralInRange<int32_t>(0, maxN);
    /* a large main mesh with a few guest vertices: the tree of many
    ** leaves is what is wanted of it, and it is built for every run */
    const int32_t m = in.ConsumeIntegralInRange<int32_t>(0, maxN >= 4000 ? 6 : maxN >= 400 ? 16 : maxN);
    std::mt19937 rng(in.ConsumeIntegral<uint32_t>());
    static const float steps[] = {1.0f, 0.5f, 0.25f, 3.0f, 1e-6f, 1e-30f, 1e-39f, 20000.0f, 33333.34f};
    const float step = steps[in.ConsumeIntegralInRange<size_t>(0, sizeof steps / sizeof steps[0] - 1)];
    const int32_t span = in.ConsumeIntegralInRange<int32_t>(1, maxN >= 400 ? 20 : 4);

    std::vector<float> main = ref::latticeCloud(rng, n, span, 1.0f);
    for (float& c : main) c = c * step;
    std::vector<float> guest;
    for (int32_t i = 0; i < m; ++i) {
        int kind = n > 0 ? static_cast<int>(rng() % 4) : 0;
        if (kind <= 1) {
            std::vector<float> p = ref::latticeCloud(rng, 1, span, 0.5f);
            for (float c : p) guest.push_back(c * step);
        } else {
            int32_t k = static_cast<int32_t>(rng() % n);
            for (int c = 0; c < 3; ++c) guest.push_back(main[3 * k + c] + (kind == 3 && c == 0 ? step * 1e-6f : 0.0f));
        }
    }
    for (int s = in.ConsumeIntegralInRange<int>(0, 3); s > 0 && !main.empty(); --s)
        main[in.ConsumeIntegralInRange<size_t>(0, main.size() - 1)] = special(in);
    for (int s = in.ConsumeIntegralInRange<int>(0, 2); s > 0 && !guest.empty(); --s)
        guest[in.ConsumeIntegralInRange<size_t>(0, guest.size() - 1)] = special(in);
    std::vector<float> mainKey = main;
    for (float& c : mainKey) c = c + static_cast<float>(static_cast<int>(rng() % 7) - 3) * step * 0.125f;

    /* K: small, around n, or far past it (bounded so the tables stay small) */
    int32_t K;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: K = in.ConsumeIntegralInRange<int32_t>(-3, 0); break;
    case 1: K = n + in.ConsumeIntegralInRange<int32_t>(-2, 3); break;
    case 2: K = in.ConsumeIntegralInRange<int32_t>(0, 3 * n + 50); break;
    default: K = in.ConsumeIntegralInRange<int32_t>(1, 12); break;
    }
    /* the table's records cost most of a run: large tables only with the
    ** large meshes */
    const int64_t maxCells = maxN >= 400 ? 6000 : 600;
    if (K > 0 && static_cast<int64_t>(m) * K > maxCells) K = static_cast<int32_t>(maxCells / (m > 0 ? m : 1));
    const int32_t slots = K > 0 ? K : 0;
    const bool aliasKeys = n == m && in.ConsumeIntegralInRange<int>(0, 7) == 0;

    host::Scene s;
    void* mainMesh = s.mesh("MEmain", main);
    void* mainOb = s.object("OBmain", mainMesh);
    void* mainKeyBlock = s.addKeyBlock(mainMesh, mainKey);
    void* mainGroup = s.add(s.properties(mainOb), s.group("f_oA"));
    s.add(mainGroup, s.positionList("fVerts", main));
    void* guestMesh = s.mesh("MEguest", guest);
    void* guestOb = s.object("OBguest", guestMesh);
    void* guestKeyBlock = aliasKeys ? s.addKeyBlockRaw(guestMesh, n, host::keyBlockData(mainKeyBlock))
                                    : s.addKeyBlock(guestMesh, std::vector<float>(guest.size(), 4321.0f));
    void* guestGroup = s.add(s.properties(guestOb), s.group("f_oS"));
    s.add(guestGroup, s.positionList("fVerts", guest));
    void* table = s.add(guestGroup, s.influenceTable(m, slots, 777.0));

    /* binding, against the exhaustive model */
    const Env bindEnv = drawEnv(in);
    fz::beginCapture();
    callChecked(bindEnv, [&] { ΔΔ网点权重绑定(mainOb, guestOb, K); });
    const std::string report = fz::endCapture();
    const ref::Binding model = ref::bind(main, guest, K);
    if (report != ref::report(model)) fail("the binding's report is not the model's");
    std::vector<double> stored;
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < slots; ++j) {
            void* slot = host::element(host::element(table, i), j);
            stored.push_back(host::value(slot, 0));
            stored.push_back(host::value(slot, 1));
        }
    if (qt::bitsOf(stored) != qt::bitsOf(ref::storedInfluences(model))) fail("a stored slot is not the model's");

    /* application: some influences changed to strays, infinities, NaNs */
    for (int c = in.ConsumeIntegralInRange<int>(0, 4); c > 0 && m > 0 && slots > 0; --c) {
        void* slot = host::element(host::element(table, in.ConsumeIntegralInRange<int32_t>(0, m - 1)),
                                   in.ConsumeIntegralInRange<int32_t>(0, slots - 1));
        static const double strays[] = {-1.0, 0.0, 1.0, 2.5, NAN, INFINITY, -INFINITY, 1e-300, 3e9, 0.1};
        host::setValue(slot, in.ConsumeBool() ? 0 : 1, strays[in.ConsumeIntegralInRange<int>(0, 9)]);
    }
    const int32_t applyK = in.ConsumeIntegralInRange<int32_t>(-1, slots + 2);
    ref::ApplyInput a;
    a.guestRest = ref::listOf(std::vector<double>(guest.begin(), guest.end()), 3);
    a.mainRest = ref::listOf(std::vector<double>(main.begin(), main.end()), 3);
    a.table.resize(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < slots; ++j) {
            void* slot = host::element(host::element(table, i), j);
            a.table[i].push_back({host::value(slot, 0), host::value(slot, 1)});
        }
    const float* mainData = static_cast<const float*>(host::keyBlockData(mainKeyBlock));
    a.mainKey.assign(mainData, mainData + main.size());
    float* guestData = static_cast<float*>(host::keyBlockData(guestKeyBlock));
    a.guestKey.assign(guestData, guestData + guest.size());
    a.guestVertices = m;
    a.K = applyK;
    a.wide = sizeof(void*) == 8;
    a.guestName = "OBguest";
    a.mainName = "OBmain";
    const std::vector<float> expected = modelApply(a, aliasKeys);
    const std::string expectedLines = ref::apply(a).messages;
    const Env applyEnv = drawEnv(in);
    fz::beginCapture();
    callChecked(applyEnv, [&] { ΔΔ执行权重(guestOb, 0, mainOb, 0, applyK); });
    const std::string lines = fz::endCapture();
    if (qt::bitsOf(guestData, guest.size()) != qt::bitsOf(expected)) fail("the applied key is not the model's");
    if (lines != expectedLines) {
        fprintf(stderr, "printed:\n%s\nthe model's:\n%s\n", lines.c_str(), expectedLines.c_str());
        fail("the application's lines are not the model's");
    }

    /* the accessors, against the records */
    for (int c = 0; c < 4; ++c) {
        const int32_t v = in.ConsumeIntegralInRange<int32_t>(-1, m);
        const int32_t axis = in.ConsumeIntegralInRange<int32_t>(-1, 3);
        const bool inside = v >= 0 && v < m && axis >= 0 && axis < 3;
        float got = 0, key = 0;
        const Env e = drawEnv(in);
        callChecked(e, [&] { got = fΔΔ根据索引返回网点位置(v, axis, guestOb); });
        fz::beginCapture();
        callChecked(e, [&] { key = fΔΔ根据索引返回SK位置(v, axis, guestOb, 0); });
        fz::endCapture();
        const float wantVertex = inside ? guest[3 * v + axis] : -1.0f;
        const float wantKey = inside ? guestData[3 * v + axis] : -1.0f;
        /* the 32-bit convention returns floats on the x87 stack, which
        ** quietens a signalling NaN; none is stored here */
        if (qt::bitsOf(got) != qt::bitsOf(wantVertex)) fail("the vertex reader's value is not the record's");
        if (qt::bitsOf(key) != qt::bitsOf(wantKey)) fail("the key reader's value is not the record's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    runOne(in);
    return 0;
}
