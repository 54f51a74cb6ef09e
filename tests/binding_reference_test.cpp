// Binding then application on random scenes full of duplicates and equal
// distances, held to the exhaustive reference bit for bit: the report
// bytes, the whole influence table, the messages and the guest shape key.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "rig.h"
#include "scenes.h"

namespace {

// Binding runs before application on one rig, so the influences that the first half stores and
// checks are what the second half applies. The ASSERT macros leave only this function on a
// failure, so a caller looping over seeds has to test HasFatalFailure itself.
void checkScene(uint32_t seed, int32_t maxVertices, host::Bounds bounds = host::Bounds::guardBytes) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", up to " << maxVertices << " vertices");
    const ref::Scene sc = ref::randomScene(seed, maxVertices);
    // The table is sized for zero slots when K is negative, yet bind still receives the raw K, so
    // the library's own handling of a negative count is exercised.
    const int32_t slots = sc.K > 0 ? sc.K : 0;
    qt::Rig rig({sc.main, sc.guest, {}, {}, sc.mainKey, slots, 777.0, 4321.0f, bounds});

    const ref::Binding b = ref::bind(sc.main, sc.guest, sc.K);
    ASSERT_EQ(rig.bind(sc.K), ref::report(b));
    // Comparing bit patterns lets a NaN match an identical NaN and tells -0 from +0, which == on
    // doubles would not do.
    ASSERT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(ref::storedInfluences(b)));

    // The reference input is taken from the rig after binding but before rig.apply, because
    // application changes the guest key that is compared below.
    const ref::Applied want = ref::apply(rig.applyInput(sc.applyK));
    ASSERT_EQ(rig.apply(sc.applyK), want.messages);
    ASSERT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.guestKey));
    ASSERT_TRUE(rig.s.guardsIntact());
}

// Seed ranges of random scenes, each a test of its own.
struct SeedRange {
    const char* name;
    // Both ends are included: 5001 to 5300 makes 300 scenes.
    uint32_t first, last;
    int32_t maxVertices;
    host::Bounds bounds;
    bool commaLocale; /* report and lines in a locale whose decimal point is a comma */
};
// Small and InACommaLocale share seeds 1 to 100 and the same vertex limit, so a seed that fails
// only in the second points at number formatting and not at the search.
const SeedRange kSeedRanges[] = {
    {"Small", 1, 1500, 10, host::Bounds::guardBytes, false},
    // Every array ends at an inaccessible page: a read one element too far faults.
    {"Fenced", 5001, 5300, 10, host::Bounds::fenceAfter, false},
    {"Larger", 9001, 9060, 80, host::Bounds::guardBytes, false},
    // What printf prints there, in the report and the application's lines.
    {"InACommaLocale", 1, 100, 10, host::Bounds::guardBytes, true},
};

// gtest finds this by argument lookup, so it has to stay in the namespace of SeedRange. Without it
// a failing parameter is shown as raw bytes.
void PrintTo(const SeedRange& r, std::ostream* out) { *out << r.name; }

class RandomScenes : public testing::TestWithParam<SeedRange> {};

TEST_P(RandomScenes, AgreeWithTheReference) {
    const SeedRange& r = GetParam();
    // The destructor runs on each way out, including the returns hidden in ASSERT and GTEST_SKIP,
    // so a comma locale cannot leak into later tests of the process. It does nothing until active
    // is set.
    struct Restore {
        bool active = false;
        ~Restore() {
            if (active) qt::useCDecimalPoint();
        }
    } restore;
    if (r.commaLocale) {
        const char* name = qt::useCommaDecimalPoint();
        if (!name) GTEST_SKIP() << "no locale with a comma decimal point can be made here";
        restore.active = true;
        // Proves that the locale took effect. Otherwise the whole range could pass while still
        // printing points.
        ASSERT_EQ(qt::format("%f", 0.5), "0,500000") << name;
    }
    for (uint32_t seed = r.first; seed <= r.last; ++seed) {
        checkScene(seed, r.maxVertices, r.bounds);
        // Stops at the first bad seed; without this the loop would go on and report failures for
        // the seeds after it.
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(BindingAgainstReference, RandomScenes, testing::ValuesIn(kSeedRanges),
                         [](const testing::TestParamInfo<SeedRange>& info) { return std::string(info.param.name); });

// ---- scenes made to trip a spatial search ---------------------------------------
// Large enough that the search's tree has many levels, small enough for the
// exhaustive model: duplicates, equal distances, the radius, distances
// below the zero substitute, values that are not finite, magnitudes whose
// differences overflow or are subnormal.

using qt::inBox;
using qt::Points;
using qt::Rng;
using qt::uniform;

// The coordinates are passed by value, so a caller may hand in elements of p itself, as the
// lattice family does, even though insert can reallocate the storage.
void add(Points& p, float x, float y, float z) { p.insert(p.end(), {x, y, z}); }

// Fisher-Yates over whole points: i counts the points still to be placed and j is drawn from 0 to
// i - 1. With 9 floats i takes 3, then 2. The inner loop moves three floats together so no point
// is torn apart.
void shuffle(Rng& rng, Points& p) {
    for (size_t i = p.size() / 3; i > 1; --i) {
        size_t j = rng() % i;
        for (int a = 0; a < 3; ++a) std::swap(p[3 * (i - 1) + a], p[3 * j + a]);
    }
}

struct Family {
    const char* what;
    std::function<void(Rng&, Points& main, Points& guest)> make;
    // Kept in ascending order, since the test takes back() as the largest K and asks shows only
    // there.
    std::vector<int32_t> K;
    /* What the exhaustive result must show for the family to be worth its
    ** time, at the largest K. */
    std::function<bool(const ref::Binding&)> shows;
};

// The test also sees empty slots, which carry index -1 and distance -1, so a predicate on small
// distances needs d > 0 to leave them out. Without guests or slots the answer is false.
bool anySlot(const ref::Binding& b, const std::function<bool(int32_t index, float distance)>& test) {
    for (int32_t i = 0; i < b.m; ++i)
        for (int32_t j = 0; j < b.K; ++j)
            if (test(b.indexAt(i, j), b.distanceAt(i, j))) return true;
    return false;
}

// Looking at slot 0 is enough because slots fill from the nearest vertex on and empty ones come
// last. The check on K keeps it from reading a slot that does not exist.
bool someGuestFindsNothing(const ref::Binding& b) {
    for (int32_t i = 0; i < b.m; ++i)
        if (b.K > 0 && b.indexAt(i, 0) == -1) return true;
    return false;
}

// Two slots of one guest vertex at one distance, the order decided by index.
bool hasTies(const ref::Binding& b) {
    // Slots are sorted by distance, so equal ones are neighbours and comparing with j - 1
    // suffices. Empty slots share distance -1, hence the index check.
    for (int32_t i = 0; i < b.m; ++i)
        for (int32_t j = 1; j < b.K; ++j)
            if (b.indexAt(i, j) != -1 && b.distanceAt(i, j) == b.distanceAt(i, j - 1)) return true;
    return false;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The position in this list picks the random seed, from 31 for the first entry to 36 for the last,
// so inserting an entry in the middle changes the scenes of those after it.
const Family kFamilies[] = {
    {"exact duplicates: 2000 vertices on 150 places",
     [](Rng& r, Points& main, Points& guest) {
         // 2000 vertices on 150 places give about 13 per place, so K = 13 often cuts through a
         // group of duplicates and K = 40 spans several groups.
         const Points places = inBox(r, 150, 1.0f);
         for (int i = 0; i < 2000; ++i) {
             const float* q = &places[3 * (r() % 150)];
             add(main, q[0], q[1], q[2]);
         }
         for (int i = 0; i < 150; ++i) {
             const float* q = &places[3 * (r() % 150)];
             // A third of the guests sit on a place and get the zero substitute, a third are
             // nonzero but nearer than 1e-5, and the rest are clearly apart.
             float dx = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 4e-6f : 0.01f;
             add(guest, q[0] + dx, q[1], q[2]);
         }
     },
     {1, 13, 40},
     hasTies},
    {"lattice: equal distances everywhere, some points twice",
     [](Rng& r, Points& main, Points& guest) {
         // 12 * 12 * 12 gives the 1728 points drawn from below. Multiples of 0.5 are exact in
         // float, so equal distances come out with equal bits.
         for (int x = 0; x < 12; ++x)
             for (int y = 0; y < 12; ++y)
                 for (int z = 0; z < 12; ++z) add(main, 0.5f * x, 0.5f * y, 0.5f * z);
         for (int i = 0; i < 200; ++i) {
             size_t k = 3 * (r() % 1728);
             add(main, main[k], main[k + 1], main[k + 2]);
         }
         shuffle(r, main);
         for (int i = 0; i < 150; ++i) {
             float c[3];
             // A coordinate lies on a lattice plane or 0.25 past it. When all three are shifted
             // inside the lattice, the guest is at a cell's centre with eight corners equally far
             // away.
             for (float& v : c) v = 0.5f * static_cast<float>(r() % 12) + (r() % 2 ? 0.25f : 0.0f);
             add(guest, c[0], c[1], c[2]);
         }
     },
     {1, 8, 27},
     hasTies},
    {"the radius: exactly 100000, the float below, and what rounds up to 100000",
     [](Rng& r, Points& main, Points& guest) {
         const float R = 100000.0f, below = std::nextafter(R, 0.0f);
         std::normal_distribution<float> normal(0.0f, 1.0f);
         for (int i = 0; i < 1500; ++i) {
             float v[3] = {normal(r), normal(r), normal(r)};
             // l is the vector's length divided by the wanted radius, so v / l has a length near
             // 100000.05, spread by about 0.02. Guests up to 0.1 off the origin per axis then see
             // these vertices on both sides of the limit.
             float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / (R + 0.05f + 0.02f * normal(r));
             add(main, v[0] / l, v[1] / l, v[2] / l);
         }
         for (float g : {0.0f, 3.0f, -7.0f}) {
             add(guest, g, g, g);
             add(main, g + R, g, g);            // at 100000 exactly: out
             add(main, g, g - below, g);        // the float below: in
             // Floats here are 0.0078 apart. The 30 sideways adds 900 / 200000 = 0.0045 to the
             // distance, more than half a step, so rounding to float lands on 100000.
             add(main, g + below, g + 30.0f, g); // rounds up to 100000: out
             add(main, g, g, g + 2 * R);
         }
         shuffle(r, main);
         for (int i = 0; i < 60; ++i) add(guest, uniform(r, -0.1f, 0.1f), uniform(r, -0.1f, 0.1f), uniform(r, -0.1f, 0.1f));
     },
     {1, 8, 40},
     [](const ref::Binding& b) {
         const float below = std::nextafter(100000.0f, 0.0f);
         return anySlot(b, [&](int32_t, float d) { return d == below; }) &&
                anySlot(b, [](int32_t k, float) { return k == -1; });
     }},
    {"distances below the zero substitute",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 1200, 1.0f);
         // The two zero steps put two vertices on the guest, both counted as 1e-5 away, which
         // guarantees a tie even where adding 1e-5 to a coordinate rounds.
         const float steps[] = {0.0f, 1e-6f, 5e-6f, 9.99e-6f, 1e-5f, 1.1e-5f, 0.0f};
         for (int i = 0; i < 100; ++i) {
             float g[3] = {uniform(r, -1, 1), uniform(r, -1, 1), uniform(r, -1, 1)};
             add(guest, g[0], g[1], g[2]);
             for (float d : steps) add(main, g[0], g[1] + d, g[2]);
         }
         shuffle(r, main);
     },
     {1, 4, 9},
     [](const ref::Binding& b) {
         return anySlot(b, [](int32_t, float d) { return d > 0.0f && d < ref::kZeroDistance; }) &&
                anySlot(b, [](int32_t, float d) { return d == ref::kZeroDistance; }) && hasTies(b);
     }},
    {"NaN and infinite coordinates",
     [](Rng& r, Points& main, Points& guest) {
         main = inBox(r, 1800, 1.0f);
         guest = inBox(r, 150, 1.2f);
         const float odd[] = {kNaN, kInf, -kInf};
         // One coordinate in 30 is replaced, which touches about a tenth of the vertices and
         // leaves plenty of finite ones to be ranked.
         for (float& c : main)
             if (r() % 30 == 0) c = odd[r() % 3];
         for (float& c : guest)
             if (r() % 30 == 0) c = odd[r() % 3];
     },
     {1, 8, 33},
     someGuestFindsNothing},
    {"magnitudes: differences that overflow, subnormal ones, and 1e30 next to 1e-30",
     [](Rng& r, Points& main, Points& guest) {
         // In the 3e38 box a difference can reach 6e38, beyond the float maximum of about 3.4e38,
         // while coordinates of the 1e-40 box are subnormal already.
         for (float half : {3e38f, 1e30f, 1.0f, 1e-30f, 1e-40f}) {
             Points part = inBox(r, 400, half);
             main.insert(main.end(), part.begin(), part.end());
             Points q = inBox(r, 30, half);
             guest.insert(guest.end(), q.begin(), q.end());
         }
         shuffle(r, main);
     },
     {1, 8, 33},
     [](const ref::Binding& b) {
         return someGuestFindsNothing(b) && anySlot(b, [](int32_t, float d) { return d > 0.0f && d < 1e-38f; });
     }},
};

TEST(BindingAgainstReference, ScenesThatTripASpatialSearch) {
    uint32_t seed = 31;
    for (const Family& f : kFamilies) {
        // The generator is seeded once per family and the scene made once, so the K values are
        // compared on identical points.
        Rng rng(seed++);
        Points main, guest;
        f.make(rng, main, guest);
        for (int32_t K : f.K) {
            SCOPED_TRACE(testing::Message() << f.what << ", K " << K);
            qt::Rig rig({main, guest, {}, {}, {}, K});
            const ref::Binding b = ref::bind(main, guest, K);
            ASSERT_EQ(rig.bind(K), ref::report(b));
            ASSERT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(ref::storedInfluences(b)));
            // Asked at the largest K only, because a small one can hide the feature: with K = 1 no
            // slot has a predecessor to tie with.
            if (K == f.K.back()) EXPECT_TRUE(f.shows(b)) << "the scene lost what it is for";
        }
    }
}

// The generator must produce what the comparison is for; a scene family
// that lost its ties or its empty slots would prove little.
TEST(BindingAgainstReference, ScenesHaveTiesZerosAndEmptySlots) {
    int ties = 0, zeros = 0, empties = 0, noSlots = 0, radius = 0;
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        const ref::Scene sc = ref::randomScene(seed, 10);
        const ref::Binding b = ref::bind(sc.main, sc.guest, sc.K);
        if (sc.K <= 0) ++noSlots;
        // Flags are per scene, so one scene with many ties adds 1 to the total and not one for
        // each slot.
        bool tie = false, zero = false, empty = false;
        for (int32_t i = 0; i < b.m; ++i)
            for (int32_t j = 0; j < b.K; ++j) {
                if (b.indexAt(i, j) == -1) empty = true;
                if (b.distanceAt(i, j) == ref::kZeroDistance) zero = true;
                if (j > 0 && b.indexAt(i, j) != -1 && b.distanceAt(i, j) == b.distanceAt(i, j - 1)) tie = true;
            }
        ties += tie;
        zeros += zero;
        empties += empty;
        // Compares the z of the last vertex with the z of the one before; with three vertices
        // those are elements 8 and 5. The size check keeps both indices inside the array.
        radius += sc.main.size() >= 9 && sc.main[sc.main.size() - 1] - sc.main[sc.main.size() - 4] >= ref::kRadius;
    }
    // Lower bounds out of 1500 scenes; a change to the generator that drops below them weakens the
    // comparison above even though it still passes.
    EXPECT_GT(ties, 500);
    EXPECT_GT(zeros, 450);
    EXPECT_GT(empties, 250);
    EXPECT_GT(noSlots, 150);
    EXPECT_GT(radius, 250);
}

} // namespace
