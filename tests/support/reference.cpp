#include "reference.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "expected_messages.h"
#include "bits.h"
#include "harness.h"

namespace ref {

float distance(const float* p, const float* q) {
    /* Read at run time, so that the compiler cannot turn pow(d, 2.0) into
    ** d * d: the reference squares through the C library, as stated. */
    static volatile double two = 2.0;
    float dx = p[0] - q[0];
    float dy = p[1] - q[1];
    float dz = p[2] - q[2];
    double sum = std::pow(static_cast<double>(dx), two) + std::pow(static_cast<double>(dy), two);
    sum = sum + std::pow(static_cast<double>(dz), two);
    return static_cast<float>(std::sqrt(sum));
}

int32_t storedIndex(double value) {
    if (std::isnan(value)) return -1;
    double whole = std::trunc(value);
    if (whole < -2147483648.0 || whole > 2147483647.0) return -1;
    return static_cast<int32_t>(whole);
}

/* Per guest vertex every main vertex below the radius, ranked by distance
** (1e-5 for 0) and then index, the first K taken: the order in which a
** scan per slot for the nearest not yet taken would take them (the
** strictly nearer first, of equal distance the lower index, a NaN never),
** sorted once instead of rescanned for every slot. */
Binding bind(const std::vector<float>& mainXyz, const std::vector<float>& guestXyz, int32_t K) {
    Binding b;
    const int32_t n = static_cast<int32_t>(mainXyz.size() / 3);
    b.m = static_cast<int32_t>(guestXyz.size() / 3);
    b.K = K > 0 ? K : 0;
    const size_t cells = static_cast<size_t>(b.m) * b.K;
    b.index.assign(cells, -1);
    b.distance.assign(cells, -1.0f);
    b.weight.assign(cells, 0.0f);
    std::vector<std::pair<float, int32_t>> ranked;
    for (int32_t i = 0; i < b.m && b.K > 0; ++i) {
        ranked.clear();
        for (int32_t k = 0; k < n; ++k) {
            float d = distance(&guestXyz[3 * static_cast<size_t>(i)], &mainXyz[3 * static_cast<size_t>(k)]);
            if (d == 0.0f) d = kZeroDistance;
            if (d < kRadius) ranked.emplace_back(d, k);
        }
        const size_t take = std::min(ranked.size(), static_cast<size_t>(b.K));
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(take), ranked.end());
        const size_t row = static_cast<size_t>(i) * b.K;
        std::vector<float> filled;
        for (size_t j = 0; j < take; ++j) {
            b.index[row + j] = ranked[j].second;
            b.distance[row + j] = ranked[j].first;
            filled.push_back(ranked[j].first);
        }
        const std::vector<float> w = weights(filled);
        for (size_t j = 0; j < take; ++j) b.weight[row + j] = w[j];
    }
    return b;
}

std::vector<float> weights(const std::vector<float>& distances) {
    float sum = 0.0f;
    for (float d : distances) sum = sum + d;
    std::vector<float> inverse;
    float total = 0.0f;
    for (float d : distances) {
        float r = d / sum;
        float t = 1.0f / r;
        inverse.push_back(t);
        total = total + t;
    }
    std::vector<float> w;
    for (float t : inverse) w.push_back(t / total);
    return w;
}

std::string report(const Binding& b) {
    std::string out;
    for (int32_t i = 0; i < b.m; ++i) {
        for (int32_t j = 0; j < b.K; ++j)
            out += qt::format(gbk::kBindLine, b.indexAt(i, j), static_cast<double>(b.distanceAt(i, j)), i, j);
        out += gbk::kBindVertexEnd;
    }
    return out;
}

std::vector<double> storedInfluences(const Binding& b) {
    std::vector<double> values;
    for (int32_t i = 0; i < b.m; ++i)
        for (int32_t j = 0; j < b.K; ++j) {
            values.push_back(static_cast<double>(b.indexAt(i, j)));
            values.push_back(static_cast<double>(b.weightAt(i, j)));
        }
    return values;
}

List listOf(const std::vector<double>& flat, size_t width) {
    List list;
    for (size_t at = 0; at + width <= flat.size(); at += width) list.emplace_back(flat.begin() + at, flat.begin() + at + width);
    return list;
}

namespace {

/* Element k of a list, or null when it is absent; its values, or null
** when it holds fewer than `count`. */
const Values* valuesAt(const List& list, int64_t k, size_t count) {
    if (k < 0 || k >= static_cast<int64_t>(list.size())) return nullptr;
    return list[k].size() >= count ? &list[k] : nullptr;
}

} // namespace

Applied apply(const ApplyInput& in) {
    Applied out;
    out.guestKey = in.guestKey;
    out.messages = qt::format(gbk::kApplyNames, in.guestName.c_str(), in.mainName.c_str());
    out.messages += qt::format(gbk::kApplyMainName, in.mainName.c_str());

    int32_t n = in.guestVertices;
    const int32_t guestKeyCount = static_cast<int32_t>(in.guestKey.size() / 3);
    if (guestKeyCount < n) n = guestKeyCount;
    const int32_t mainKeyCount = static_cast<int32_t>(in.mainKey.size() / 3);

    /* Pass 1: the rest positions. */
    for (int32_t i = 0; i < n; ++i) {
        const Values* rest = valuesAt(in.guestRest, i, 3);
        if (!rest) continue;
        for (int a = 0; a < 3; ++a) out.guestKey[3 * i + a] = static_cast<float>((*rest)[a]);
    }

    /* Pass 2: the displacements, slot by slot. */
    for (int32_t i = 0; i < n; ++i) {
        const bool restThere = i < static_cast<int32_t>(in.guestRest.size());
        const bool rowThere = i < static_cast<int32_t>(in.table.size());
        if (!restThere || !rowThere) {
            out.messages += gbk::kApplyNoElement;
            continue;
        }
        for (int32_t j = 0; j < in.K; ++j) {
            const Values* influence = valuesAt(in.table[i], j, 2);
            if (!valuesAt(in.guestRest, i, 3) || !influence || !in.mainRestFound) continue;
            int32_t index = storedIndex((*influence)[0]);
            double stored = (*influence)[1];
            float weight = static_cast<float>(stored);
            /* a NaN is printed without its sign, "nan" */
            if (in.wide)
                out.messages += qt::format(gbk::kApplyWeight, std::isnan(stored) ? NAN : stored,
                                           std::isnan(weight) ? NAN : static_cast<double>(weight));
            const Values* main = valuesAt(in.mainRest, index, 3);
            if (index < 0 || !main || index >= mainKeyCount) continue;
            for (int a = 0; a < 3; ++a) {
                float r = static_cast<float>((*main)[a]);
                float t = in.mainKey[3 * static_cast<size_t>(index) + a] - r;
                t = t * weight;
                out.guestKey[3 * i + a] = out.guestKey[3 * i + a] + t;
            }
        }
    }
    /* A NaN the application leaves in a float it wrote is the one quiet
    ** NaN 0x7FC00000, whichever NaN the arithmetic gave. */
    for (int32_t i = 0; i < n; ++i) {
        if (!valuesAt(in.guestRest, i, 3)) continue;
        for (int a = 0; a < 3; ++a)
            if (std::isnan(out.guestKey[3 * i + a])) out.guestKey[3 * i + a] = qt::floatFromBits(0x7FC00000u);
    }
    return out;
}

/* ---- scenes ------------------------------------------------------------------ */

namespace {

int32_t below(std::mt19937& rng, int32_t bound) {
    return bound > 0 ? static_cast<int32_t>(rng() % static_cast<uint32_t>(bound)) : 0;
}

void push(std::vector<float>& xyz, float x, float y, float z) {
    xyz.push_back(x);
    xyz.push_back(y);
    xyz.push_back(z);
}

} // namespace

std::vector<float> latticeCloud(std::mt19937& rng, int32_t count, int32_t span, float step) {
    std::vector<float> xyz;
    for (int32_t v = 0; v < count; ++v)
        for (int a = 0; a < 3; ++a) xyz.push_back(static_cast<float>(below(rng, 2 * span + 1) - span) * step);
    return xyz;
}

Scene randomScene(uint32_t seed, int32_t maxVertices) {
    std::mt19937 rng(seed);
    static const float steps[] = {1.0f, 0.5f, 0.25f, 3.0f, 1e-6f};
    const float step = steps[below(rng, 5)];
    const int32_t span = 1 + below(rng, 3);
    Scene s;

    /* Main: a lattice cloud, some of its points repeated. */
    int32_t n = below(rng, 8) == 0 ? 0 : 1 + below(rng, maxVertices);
    s.main = latticeCloud(rng, n, span, step);
    for (int32_t r = below(rng, 4); r > 0 && n > 0; --r) {
        int32_t k = below(rng, n);
        push(s.main, s.main[3 * k], s.main[3 * k + 1], s.main[3 * k + 2]);
    }

    /* Guest: lattice points, main points exactly, and main points moved by
    ** less than the zero substitute, in any mix. */
    int32_t m = below(rng, 10) == 0 ? 0 : 1 + below(rng, maxVertices);
    const int32_t mainCount = static_cast<int32_t>(s.main.size() / 3);
    for (int32_t i = 0; i < m; ++i) {
        int32_t kind = mainCount > 0 ? below(rng, 4) : 0;
        if (kind <= 1) {
            std::vector<float> p = latticeCloud(rng, 1, span, step);
            push(s.guest, p[0], p[1], p[2]);
        } else {
            int32_t k = below(rng, mainCount);
            float dx = kind == 3 ? 4e-6f * static_cast<float>(1 + below(rng, 2)) : 0.0f;
            push(s.guest, s.main[3 * k] + dx, s.main[3 * k + 1], s.main[3 * k + 2]);
        }
    }

    /* Now and then main points at the search radius from a guest point,
    ** and just inside it. */
    if (m > 0 && below(rng, 4) == 0) {
        int32_t i = below(rng, m);
        float x = s.guest[3 * i], y = s.guest[3 * i + 1], z = s.guest[3 * i + 2];
        push(s.main, x + kRadius, y, z);
        push(s.main, x, y - std::nextafter(kRadius, 0.0f), z);
        push(s.main, x, y, z + 2.0f * kRadius);
    }

    n = static_cast<int32_t>(s.main.size() / 3);
    s.K = below(rng, 12) == 0 ? -1 - below(rng, 2) : below(rng, n + 3);
    s.applyK = s.K > 0 ? below(rng, s.K + 1) : s.K;

    /* The main shape key: every main point moved by a few lattice steps. */
    s.mainKey = s.main;
    for (float& c : s.mainKey) c = c + static_cast<float>(below(rng, 7) - 3) * 0.125f;
    return s;
}

} // namespace ref
