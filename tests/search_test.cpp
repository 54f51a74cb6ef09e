// The nearest search of weight binding on its own, compiled from its sources
// into this test: many more guest points than a test through the export can
// afford, held slot by slot, bit for bit, to what the slots are by
// definition: the first K vertices in order of (distance, index) among
// those strictly inside the radius, a distance of 0 counting as 1e-5.  The
// oracle takes every distance and sorts; it shares nothing with the tree,
// and agrees with the exhaustive reference model where both can run.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "reference.h"
#include "scenes.h"
#include "scratch.h"
#include "search.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using qt::Points;

// The distance as stated, with d * d for pow(d, 2.0): the square of a float
// widened to double is exact, so the two agree (the binding tests check the
// library's distance against the power function itself).
float oracleDistance(const float* p, const float* q) {
    float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    double x = dx, y = dy, z = dz;
    return static_cast<float>(std::sqrt((x * x + y * y) + z * z));
}

struct Slots {
    int32_t m = 0, K = 0;
    std::vector<int32_t> index; // m * K, -1 for an empty slot
    std::vector<float> distance;
};

Slots oracle(const Points& main, const Points& guest, int32_t K) {
    Slots s;
    const int32_t n = static_cast<int32_t>(main.size() / 3);
    s.m = static_cast<int32_t>(guest.size() / 3);
    s.K = K > 0 ? K : 0;
    s.index.assign(static_cast<size_t>(s.m) * s.K, -1);
    s.distance.assign(static_cast<size_t>(s.m) * s.K, -1.0f);
    std::vector<std::pair<float, int32_t>> best; // the first K so far, in order
    for (int32_t i = 0; i < s.m; ++i) {
        best.clear();
        for (int32_t k = 0; k < n && s.K > 0; ++k) {
            float d = oracleDistance(&guest[3 * static_cast<size_t>(i)], &main[3 * static_cast<size_t>(k)]);
            if (d == 0.0f) d = ref::kZeroDistance;
            if (!(d < ref::kRadius)) continue; // NaN neither
            const std::pair<float, int32_t> c(d, k);
            if (static_cast<int32_t>(best.size()) == s.K) {
                if (!(c < best.back())) continue;
                best.pop_back();
            }
            best.insert(std::upper_bound(best.begin(), best.end(), c), c);
        }
        for (size_t j = 0; j < best.size(); ++j) {
            s.index[static_cast<size_t>(i) * s.K + j] = best[j].second;
            s.distance[static_cast<size_t>(i) * s.K + j] = best[j].first;
        }
    }
    return s;
}

// The search under test, in tables allocated as weight binding allocates them.
Slots search(const Points& main, const Points& guest, int32_t K) {
    using namespace quorvel;
    const int32_t n = static_cast<int32_t>(main.size() / 3), m = static_cast<int32_t>(guest.size() / 3);
    const int32_t slots = K > 0 ? K : 0;
    NearestSearch s{};
    int32_t* index = static_cast<int32_t*>(allocScratch(Scratch::kSlotIndex, n, m, slots));
    float* distance = static_cast<float*>(allocScratch(Scratch::kSlotValue, n, m, slots));
    EXPECT_TRUE(allocNearestSearch(s, n, m, slots) && index && distance);
    for (int32_t v = 0; v < n; ++v) memcpy(mainPoints(s)[v].xyz, &main[3 * static_cast<size_t>(v)], 3 * sizeof(float));
    findAllNearest(s, n, guest.data(), m, slots, index, distance);
    Slots out;
    out.m = m;
    out.K = slots;
    const size_t cells = static_cast<size_t>(m) * static_cast<size_t>(slots);
    out.index.assign(index, index + cells);
    out.distance.assign(distance, distance + cells);
    releaseNearestSearch(s);
    freeTable(index);
    freeTable(distance);
    return out;
}

// Every slot, bit for bit; the first difference is enough to read.
void expectSameSlots(const Slots& got, const Slots& want, const Points& guest) {
    ASSERT_EQ(got.m, want.m);
    ASSERT_EQ(got.K, want.K);
    for (int32_t i = 0; i < want.m; ++i)
        for (int32_t j = 0; j < want.K; ++j) {
            size_t c = static_cast<size_t>(i) * want.K + j;
            if (got.index[c] == want.index[c] && qt::bitsOf(got.distance[c]) == qt::bitsOf(want.distance[c])) continue;
            FAIL() << "guest " << i << " (" << guest[3 * i] << ", " << guest[3 * i + 1] << ", " << guest[3 * i + 2]
                   << ") slot " << j << ": vertex " << got.index[c] << " at " << got.distance[c] << ", want vertex "
                   << want.index[c] << " at " << want.distance[c];
        }
}

// ---- point sets ---------------------------------------------------------------------

using qt::inBox;
using qt::Rng;
using qt::uniform;

Points onShell(Rng& rng, int32_t count, float radius, float noise) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Points p;
    for (int32_t i = 0; i < count; ++i) {
        float v[3] = {normal(rng), normal(rng), normal(rng)};
        float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        float r = radius + noise * normal(rng);
        for (float c : v) p.push_back(c / l * r);
    }
    return p;
}

// Tight clusters far apart: the tree's boxes are mostly empty space.
Points clusters(Rng& rng, int32_t count) {
    Points centres = inBox(rng, 12, 50.0f);
    Points p;
    for (int32_t i = 0; i < count; ++i) {
        int32_t c = static_cast<int32_t>(rng() % 12);
        for (int a = 0; a < 3; ++a) p.push_back(centres[3 * c + a] + uniform(rng, -0.05f, 0.05f));
    }
    return p;
}

// Integer lattice points times step: equal distances everywhere.
Points lattice(int32_t side, float step) {
    Points p;
    for (int32_t x = 0; x < side; ++x)
        for (int32_t y = 0; y < side; ++y)
            for (int32_t z = 0; z < side; ++z)
                for (int32_t c : {x, y, z}) p.push_back(static_cast<float>(c) * step);
    return p;
}

// The integer points of a side³ grid in a random order, so that the lowest
// index among equally distant vertices lies anywhere; and guest points at
// random integer points on the grid and one layer around it.
Points shuffledGrid(Rng& rng, int32_t side) {
    Points p = lattice(side, 1.0f);
    for (size_t i = p.size() / 3; i-- > 1;) {
        size_t j = std::uniform_int_distribution<size_t>(0, i)(rng);
        std::swap_ranges(&p[3 * i], &p[3 * i + 3], &p[3 * j]);
    }
    return p;
}
Points onAndAroundGrid(Rng& rng, int32_t count, int32_t side) {
    Points p;
    std::uniform_int_distribution<int32_t> coord(-1, side);
    for (int32_t i = 0; i < 3 * count; ++i) p.push_back(static_cast<float>(coord(rng)));
    return p;
}

// Lattice points, centres of cells, faces and edges (2 to 8 vertices at one
// distance), and points just off them.
Points aroundLattice(Rng& rng, int32_t count, int32_t side, float step) {
    Points p;
    for (int32_t i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            float c = static_cast<float>(static_cast<int32_t>(rng() % (side + 2)) - 1);
            if (rng() % 2) c += 0.5f;
            p.push_back(c * step);
        }
        if (rng() % 5 == 0) p[p.size() - 1 - rng() % 3] += (rng() % 2 ? 1e-6f : -1e-6f);
    }
    return p;
}

// Every vertex one of count / copies places, shuffled.
Points repeated(Rng& rng, int32_t count, int32_t copies, float half) {
    Points places = inBox(rng, std::max(1, count / copies), half);
    const int32_t distinct = static_cast<int32_t>(places.size() / 3);
    Points p;
    for (int32_t i = 0; i < count; ++i) {
        int32_t k = static_cast<int32_t>(rng() % distinct);
        p.insert(p.end(), &places[3 * k], &places[3 * k] + 3);
    }
    return p;
}

// Guest points on main vertices, near them (closer than 1e-5 included) and
// anywhere in and around the main set.
Points queriesAround(Rng& rng, const Points& main, int32_t count, float half) {
    const int32_t n = static_cast<int32_t>(main.size() / 3);
    Points q;
    for (int32_t i = 0; i < count; ++i) {
        int kind = n > 0 ? static_cast<int>(rng() % 4) : 0;
        if (kind == 0) {
            for (int a = 0; a < 3; ++a) q.push_back(uniform(rng, -1.5f * half, 1.5f * half));
            continue;
        }
        const float* v = &main[3 * static_cast<size_t>(rng() % n)];
        static const float nudges[] = {0.0f, 3e-6f, 9e-6f, 1e-3f};
        for (int a = 0; a < 3; ++a) q.push_back(v[a] + (a == 0 ? nudges[kind] : 0.0f));
    }
    return q;
}

// Every point of `points` three times over, the copies a hair apart or not
// at all: points searched one after another then share nearly all their
// vertices, and ties among those are decided anew for each copy.
Points eachThrice(Rng& rng, const Points& points) {
    Points q;
    static const float hairs[] = {0.0f, 1e-6f, -1e-6f, 6e-8f};
    for (size_t i = 0; i + 2 < points.size(); i += 3)
        for (int copy = 0; copy < 3; ++copy)
            for (int a = 0; a < 3; ++a) q.push_back(points[i + a] + (copy > 0 ? hairs[rng() % 4] : 0.0f));
    return q;
}

// Some coordinates replaced by NaN or infinities, in main and guest.
void sprinkleNotFinite(Rng& rng, Points& p, int32_t every) {
    static const float odd[] = {kNaN, kInf, -kInf};
    for (size_t i = 0; i < p.size(); ++i)
        if (rng() % every == 0) p[i] = odd[rng() % 3];
}

struct Case {
    const char* what;
    std::function<void(Rng&, Points& main, Points& guest)> make;
    std::vector<int32_t> K;
};

// n in the thousands so that the tree is many levels deep; K below and above
// the sizes where the kept candidates change from a sorted list to a heap.
const Case kCases[] = {
    {"uniform cube, guests in and around it",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 4000, 1.0f);
         guest = queriesAround(r, main, 100000, 1.0f);
     },
     {8}},
    {"uniform cube, all K",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 3000, 1.0f);
         guest = queriesAround(r, main, 6000, 1.0f);
     },
     {0, 1, 2, 3, 7, 16, 32, 33, 40, 100}},
    {"a shell inside a rougher shell",
     [](Rng& r, Points& main, Points& guest) {
         main = onShell(r, 4000, 1.0f, 0.002f);
         guest = onShell(r, 10000, 1.03f, 0.01f);
     },
     {1, 4, 8}},
    {"tight clusters far apart",
     [](Rng& r, Points& main, Points& guest) {
         main = clusters(r, 4000);
         guest = queriesAround(r, main, 10000, 50.0f);
     },
     {1, 8, 40}},
    {"lattice: equal distances everywhere",
     [](Rng& r, Points& main, Points& guest) {
         main = lattice(16, 0.5f);
         guest = aroundLattice(r, 10000, 16, 0.5f);
     },
     {1, 4, 6, 8, 27, 33}},
    {"integer grid in a random order: a dozen vertices at the last slot's distance",
     [](Rng& r, Points& main, Points& guest) {
         main = shuffledGrid(r, 18);
         guest = onAndAroundGrid(r, 10000, 18);
     },
     {1, 7, 8, 18, 19, 27, 33}},
    {"lattice, every point twice over",
     [](Rng& r, Points& main, Points& guest) {
         main = lattice(12, 1.0f);
         Points copy = main;
         main.insert(main.end(), copy.begin(), copy.end());
         guest = aroundLattice(r, 10000, 12, 1.0f);
     },
     {1, 2, 3, 16, 35}},
    {"exact duplicates: 4000 vertices on 250 places",
     [](Rng& r, Points& main, Points& guest) {
         main = repeated(r, 4000, 16, 1.0f);
         guest = queriesAround(r, main, 10000, 1.0f);
     },
     {1, 8, 16, 17, 40}},
    {"lattice, each guest point three times, a hair apart",
     [](Rng& r, Points& main, Points& guest) {
         main = lattice(14, 0.5f);
         guest = eachThrice(r, aroundLattice(r, 4000, 14, 0.5f));
     },
     {1, 4, 8, 19, 32}},
    {"every vertex in one place",
     [](Rng& r, Points& main, Points& guest) {
         main = repeated(r, 3000, 3000, 1.0f);
         guest = queriesAround(r, main, 2000, 1.0f);
     },
     {1, 5, 40}},
    {"NaN and infinite coordinates",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 3000, 1.0f);
         sprinkleNotFinite(r, main, 40);
         guest = queriesAround(r, main, 10000, 1.0f);
         sprinkleNotFinite(r, guest, 40);
     },
     {1, 8, 33}},
    {"huge magnitudes: differences overflow floats",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 2000, 3e38f);
         Points near = inBox(r, 2000, 1e30f);
         main.insert(main.end(), near.begin(), near.end());
         guest = queriesAround(r, main, 10000, 3e38f);
     },
     {1, 8}},
    {"tiny magnitudes: subnormal differences",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 2000, 1e-30f);
         Points sub = inBox(r, 2000, 1e-40f);
         main.insert(main.end(), sub.begin(), sub.end());
         guest = queriesAround(r, main, 10000, 1e-30f);
     },
     {1, 8, 33}},
    {"scales from 1e-30 to 1e30 mixed",
     [](Rng& r, Points& main, Points& guest) {
         for (float half : {1e-30f, 1e-10f, 1.0f, 1e4f, 1e10f, 1e30f}) {
             Points part = inBox(r, 600, half);
             main.insert(main.end(), part.begin(), part.end());
         }
         Points q = queriesAround(r, main, 10000, 1.0f);
         guest.insert(guest.end(), q.begin(), q.end());
     },
     {1, 8}},
    {"the radius: vertices around 100000 away",
     [](Rng& r, Points& main, Points& guest) {
         main = onShell(r, 3000, 100000.06f, 0.02f);
         Points inner = onShell(r, 10, 99000.0f, 500.0f);
         main.insert(main.end(), inner.begin(), inner.end());
         guest = inBox(r, 10000, 0.05f);
         for (int i = 0; i < 100; ++i) guest.insert(guest.end(), {0.0f, 0.0f, 0.0f});
     },
     {1, 8, 33, 100}},
};

class NearestSearchCases : public testing::TestWithParam<size_t> {};

TEST_P(NearestSearchCases, MatchTheDefinition) {
    const Case& c = kCases[GetParam()];
    Rng rng(static_cast<uint32_t>(GetParam()) + 1);
    Points main, guest;
    c.make(rng, main, guest);
    for (int32_t K : c.K) {
        SCOPED_TRACE(testing::Message() << c.what << ", n " << main.size() / 3 << ", m " << guest.size() / 3 << ", K "
                                        << K);
        expectSameSlots(search(main, guest, K), oracle(main, guest, K), guest);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, NearestSearchCases, testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]));

// The vertices at the radius: 100000 exactly is out, the float below it in,
// and so is nothing whose distance rounds up to 100000.
TEST(NearestSearch, RadiusIsStrictAfterRounding) {
    const float below = std::nextafter(100000.0f, 0.0f);
    // sqrt(below² + 30²) lies between below and 100000, nearer 100000.
    const Points main = {100000.0f, 0, 0, 0, below, 0, below, 30.0f, 0, 0, 0, -100000.0f, 0, 0, std::nextafter(-below, 0.0f)};
    const Points guest = {0, 0, 0};
    const float origin[3] = {0, 0, 0};
    ASSERT_EQ(ref::distance(origin, &main[0]), 100000.0f);
    ASSERT_EQ(ref::distance(origin, &main[3]), below);
    ASSERT_EQ(ref::distance(origin, &main[6]), 100000.0f);
    const Slots got = search(main, guest, 5);
    EXPECT_EQ(got.index, (std::vector<int32_t>{4, 1, -1, -1, -1}));
    expectSameSlots(got, oracle(main, guest, 5), guest);
}

// A vertex in the slot of one point lies at the radius from the next point
// searched (the first lies at the low corner of their box, so it comes
// first): what one point found must qualify anew for the next.  Vertex 0,
// out of reach, makes the one at the radius rank apart from "nothing".
TEST(NearestSearch, RadiusHoldsForWhatThePointBeforeFound) {
    const float below = std::nextafter(100000.0f, 0.0f);
    struct Pair { Points main, guest; const char* what; };
    const Pair pairs[] = {
        {{0, 3e5f, 0, -100000.0f, 0, 0}, {-1.0f, 0, 0, 0, 0, 0}, "100000 exactly"},
        {{0, 3e5f, 0, -below, -30.0f, 0}, {-1.0f, -30.0f, 0, 0, 0, 0}, "rounds to 100000"},
    };
    const float origin[3] = {0, 0, 0};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        ASSERT_EQ(ref::distance(origin, &p.main[3]), 100000.0f);
        ASSERT_LT(ref::distance(&p.guest[0], &p.main[3]), 100000.0f);
        const Slots got = search(p.main, p.guest, 1);
        EXPECT_EQ(got.index, (std::vector<int32_t>{1, -1}));
        expectSameSlots(got, oracle(p.main, p.guest, 1), p.guest);
    }
}

// Under 1e-5: a vertex at a distance below it ranks ahead of one on the
// point (which counts as 1e-5), and one at 1e-5 itself ties with that one.
TEST(NearestSearch, ZeroCountsAsTheSubstitute) {
    const float at = ref::kZeroDistance;
    const Points main = {0, 0, at, 0, 0, 0, 5e-6f, 0, 0, 0, 0, 0, 0, 9e-6f, 0, 0, 0, 2e-5f};
    const Points guest = {0, 0, 0};
    const Slots got = search(main, guest, 6);
    EXPECT_EQ(got.index, (std::vector<int32_t>{2, 4, 0, 1, 3, 5}));
    expectSameSlots(got, oracle(main, guest, 6), guest);
}

// Counts at their edges: no main vertices, no guest points, more slots
// than vertices, and main sets that are all not finite.
TEST(NearestSearch, EdgeCounts) {
    Rng rng(77);
    const Points some = inBox(rng, 40, 1.0f);
    Points none = some;
    for (float& c : none) c = kNaN;
    struct Sizes { Points main, guest; int32_t K; const char* what; };
    const Sizes sizes[] = {
        {{}, some, 3, "n = 0"},
        {some, {}, 3, "m = 0"},
        {some, some, 0, "K = 0"},
        {some, some, 45, "K > n"},
        {none, some, 4, "no finite vertex"},
        {{1, 2, 3}, some, 2, "one vertex"},
    };
    for (const Sizes& s : sizes) {
        SCOPED_TRACE(s.what);
        expectSameSlots(search(s.main, s.guest, s.K), oracle(s.main, s.guest, s.K), s.guest);
    }
}

// Scratch tables no pointer difference could span are refused, not
// allocated short; a table of no elements is a valid block all the same.
TEST(ScratchTables, BlocksBeyondWhatAnIndexReachesAreRefused) {
    using namespace quorvel;
    EXPECT_EQ(allocTable({INT32_MAX, INT32_MAX, 4}), nullptr);
    EXPECT_EQ(allocTable({INT32_MAX, INT32_MAX, 8}), nullptr);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(allocTable({1, 1 << 29, 4}), nullptr); // 2 GiB of floats
        EXPECT_EQ(allocTable({1 << 29, 1, 4}), nullptr);
        EXPECT_EQ(allocTable({1 << 28, 1, 8}), nullptr);
    }
    void* empty = allocTable({3, 0, 4});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(freeTable(empty), nullptr);
    void* none = allocTable({-1, 5, 4});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(freeTable(none), nullptr);
}

// The oracle is what the exhaustive procedure gives, on scenes small enough
// for that procedure: ties, duplicates, points on top of each other, the
// radius.
TEST(NearestSearch, OracleAgreesWithTheExhaustiveModel) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        const ref::Scene sc = ref::randomScene(seed, 40);
        const ref::Binding b = ref::bind(sc.main, sc.guest, sc.K);
        const Slots o = oracle(sc.main, sc.guest, sc.K);
        ASSERT_EQ(o.index, b.index) << "seed " << seed;
        for (size_t c = 0; c < o.distance.size(); ++c) ASSERT_EQ(qt::bitsOf(o.distance[c]), qt::bitsOf(b.distance[c])) << seed;
    }
}

} // namespace
