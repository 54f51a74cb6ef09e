// Distance and weight binding: stated values, ranking, radius, empty slots,
// missing and short influence tables.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "reference.h"
#include "rig.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Goes through the exported entry, so the tests below measure the library and not the reference
// model.
float libDistance(const float* p, const float* q) { return qt::api().distance(p, q); }

// A float printed with as many significant digits as the stated figure has.
std::string shown(float v, int digits) { return qt::format("%.*g", digits, static_cast<double>(v)); }

// ---- distance -----------------------------------------------------------------

TEST(Distance, StatedValues) {
    struct Case { float p[3], q[3], expect; const char* what; };
    // 1e20 squared is 1e40, past the float maximum of about 3.4e38 but well inside double, so a
    // version that squares in float would return infinity for the last three rows.
    const Case cases[] = {
        {{1.5f, -2.0f, 3.0f}, {1.5f, -2.0f, 3.0f}, 0.0f, "identical points"},
        {{0, 0, 0}, {3, 4, 12}, 13.0f, "3-4-12"},
        {{3, 4, 12}, {0, 0, 0}, 13.0f, "3-4-12 reversed"},
        {{1e20f, 0, 0}, {0, 0, 0}, 1e20f, "1e20 along x: squared in double"},
        {{0, 0, 0}, {0, 0, -1e20f}, 1e20f, "1e20 along z"},
        {{0, 1e20f, 0}, {0, -1e20f, 0}, 2e20f, "2e20 along y"},
    };
    // The comparison by bits also demands +0 for identical points, where == would accept -0.
    for (const Case& c : cases)
        EXPECT_EQ(qt::bitsOf(libDistance(c.p, c.q)), qt::bitsOf(c.expect)) << c.what;
}

TEST(Distance, NaNCoordinateGivesNaN) {
    const float origin[3] = {0, 0, 0};
    // The NaN visits each axis and both argument positions, so a comparison that drops it on one
    // path would show.
    for (int axis = 0; axis < 3; ++axis) {
        float p[3] = {1, 2, 3};
        p[axis] = kNaN;
        EXPECT_TRUE(std::isnan(libDistance(p, origin))) << axis;
        EXPECT_TRUE(std::isnan(libDistance(origin, p))) << axis;
    }
}

// A real distance cannot be negative, so -1 stays distinguishable from a result. Each position is
// tried alone, then both together.
TEST(Distance, NullPointGivesMinusOne) {
    const float p[3] = {1, 2, 3};
    EXPECT_EQ(libDistance(nullptr, p), -1.0f);
    EXPECT_EQ(libDistance(p, nullptr), -1.0f);
    EXPECT_EQ(libDistance(nullptr, nullptr), -1.0f);
}

// Every pair rounds as pow(d, 2.0) in double would: random bit patterns,
// near neighbours, subnormals, huge and mixed magnitudes.
TEST(Distance, BitsEqualThePowerFunctionForm) {
    // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing round can
    // be repeated.
    std::mt19937 rng(20240611);
    auto anyBits = [&] { return qt::floatFromBits(rng()); };
    auto magnitude = [&] {
        static const float scales[] = {1e-44f, 1e-38f, 1e-20f, 1e-5f, 1.0f, 3.0f, 1e5f, 1e19f, 1e30f, 3e38f};
        // The remainder runs from 0 to 2000000, which makes u run from -1 to 1 in steps of a
        // millionth: 1500000 gives 0.5. Scaled by at most 3e38 the result is still finite.
        float u = static_cast<float>(rng() % 2000001) / 1000000.0f - 1.0f;
        return u * scales[rng() % 10];
    };
    auto neighbour = [&](float x) {
        float y = x;
        // Takes zero to three steps of one float each, up or down at random, so the difference is
        // a few units in the last place or nothing at all. This is where cancellation leaves the
        // smallest nonzero differences.
        for (int s = static_cast<int>(rng() % 4); s > 0; --s) y = std::nextafter(y, (rng() & 1) ? kInf : -kInf);
        return y;
    };
    // Eleven entries, matching the remainder by 11 in the loop; change both together.
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, kNaN, std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::min(), 1e-5f, 100000.0f};
    long compared = 0;
    for (int round = 0; round < 300000; ++round) {
        float p[3], q[3];
        // The four kinds take turns, 75000 rounds each: raw bit patterns, scaled magnitudes, near
        // neighbours, and special values against specials or magnitudes.
        const int kind = round % 4;
        for (int a = 0; a < 3; ++a) {
            if (kind == 0) { p[a] = anyBits(); q[a] = anyBits(); }
            else if (kind == 1) { p[a] = magnitude(); q[a] = magnitude(); }
            else if (kind == 2) { p[a] = magnitude(); q[a] = neighbour(p[a]); }
            else { p[a] = specials[rng() % 11]; q[a] = (rng() & 1) ? magnitude() : specials[rng() % 11]; }
        }
        float got = libDistance(p, q), want = ref::distance(p, q);
        // NaN results are matched as NaN only, since sign and payload bits may differ between two
        // correct computations.
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << round;
            continue;
        }
        ASSERT_EQ(qt::bitsOf(got), qt::bitsOf(want))
            << "round " << round << ": " << p[0] << ' ' << p[1] << ' ' << p[2] << " / " << q[0] << ' ' << q[1] << ' '
            << q[2];
        ++compared;
    }
    // Rounds with a NaN result are not counted, so this keeps the test from passing on NaN alone:
    // at most 49999 of the 300000 may go that way.
    EXPECT_GT(compared, 250000);
}

// ---- binding: one guest vertex at the origin ---------------------------------------

struct Slot {
    // Index into the main mesh, or -1 in an empty slot, which also has distance -1 and weight 0.
    int32_t index;
    // Appears in the report but is not stored in the table.
    float distance;
    // Stored in the table beside the index but not printed in the report.
    float weight;
};

// The report and the table expected for guest vertices that all bind the
// same slots.
std::string reportOf(const std::vector<std::vector<Slot>>& rows) {
    // The end marker follows each guest vertex even when it has no slots, so three guests with K =
    // 0 still give three of them.
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < rows[i].size(); ++j)
            out += qt::format(gbk::kBindLine, rows[i][j].index, static_cast<double>(rows[i][j].distance),
                              static_cast<int>(i), static_cast<int>(j));
        out += gbk::kBindVertexEnd;
    }
    return out;
}
std::vector<double> tableOf(const std::vector<std::vector<Slot>>& rows) {
    // Two doubles per slot, index then weight, guest by guest. With K slots per guest the pair for
    // guest i and slot j starts at (i * K + j) * 2.
    std::vector<double> values;
    for (const auto& row : rows)
        for (const Slot& s : row) {
            values.push_back(s.index);
            values.push_back(static_cast<double>(s.weight));
        }
    return values;
}

// Binds one guest vertex at the origin to `main` with K slots and checks
// the report and every stored value bit for bit.
void expectOneGuest(const std::vector<float>& main, int32_t K, const std::vector<Slot>& slots, const char* what) {
    SCOPED_TRACE(what);
    // With the guest at the origin, a main vertex's distance is simply its length, so the expected
    // slots can be read off the coordinates.
    qt::Rig rig({main, {0, 0, 0}, {}, {}, {}, K});
    const std::string out = rig.bind(K);
    EXPECT_EQ(out, reportOf({slots}));
    EXPECT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(tableOf({slots})));
    EXPECT_TRUE(rig.s.guardsIntact());
}

TEST(Binding, NearestWithWeightOneForOneSlot) {
    // The first three guests are 1, about 1.41 and 3 away from vertices 0, 1 and 2, so each has a
    // clear winner.
    qt::Rig rig({{0, 0, 0, 10, 0, 0, 0, 10, 0}, {1, 0, 0, 9, 1, 0, 0, 7, 0, 100, 100, 100}, {}, {}, {}, 1});
    rig.bind(1);
    // (100,100,100) is as far from vertex 1 as from vertex 2: the lower index.
    EXPECT_EQ(rig.influences(), (std::vector<double>{0, 1.0, 1, 1.0, 2, 1.0, 1, 1.0}));
}

TEST(Binding, StatedWeights) {
    // The reference model's weights against figures worked out by hand.
    // K = 3 at 1, 2, 4: the stated intermediate floats, and 1 / (d / sum)
    // differs from sum / d here, so the formula's order shows.
    const float d3[] = {1.0f, 2.0f, 4.0f};
    // Each distance becomes 1 / (d / sum), and these are divided by their total. For 1, 2 and 4
    // the sum is 7, the inverses are about 7, 3.5 and 1.75, their total is 12.25, and 7 / 12.25
    // gives 0.5714286.
    const std::vector<float> w3 = ref::weights({d3[0], d3[1], d3[2]});
    EXPECT_EQ(shown(1.0f / (d3[0] / 7.0f), 8), "6.9999995");
    EXPECT_EQ(shown(1.0f / (d3[1] / 7.0f), 8), "3.4999998");
    EXPECT_EQ(shown(1.0f / (d3[2] / 7.0f), 8), "1.7499999");
    EXPECT_EQ(shown(1.0f / (d3[0] / 7.0f) + 1.0f / (d3[1] / 7.0f) + 1.0f / (d3[2] / 7.0f), 8), "12.249999");
    EXPECT_EQ(shown(w3[0], 7), "0.5714286");
    EXPECT_EQ(shown(w3[1], 7), "0.2857143");
    EXPECT_EQ(shown(w3[2], 8), "0.14285715");
    // 7 / 1 is exactly 7, whereas rounding 1 / 7 first and then inverting gives 6.9999995.
    // Simplifying the formula would therefore change stored bits.
    EXPECT_NE(qt::bitsOf(7.0f / d3[0]), qt::bitsOf(1.0f / (d3[0] / 7.0f)));

    // A vertex on the guest counts as 1e-5 away.
    const float sumZ = 1e-5f + 1.0f;
    // The substitute keeps the division defined at distance 0. The near vertex gets 100001 of a
    // total of 100002 and so nearly all the weight, but the other keeps a small share.
    EXPECT_EQ(shown(sumZ, 6), "1.00001");
    EXPECT_EQ(shown(1.0f / (1e-5f / sumZ), 7), "100001");
    EXPECT_EQ(shown(1.0f / (1.0f / sumZ), 6), "1.00001");
    EXPECT_EQ(shown(1.0f / (1e-5f / sumZ) + 1.0f / (1.0f / sumZ), 7), "100002");
    const std::vector<float> wz = ref::weights({1e-5f, 1.0f});
    EXPECT_EQ(shown(wz[0], 8), "0.99998999");
    EXPECT_EQ(shown(wz[1], 8), "9.9998997e-06");
    // Six decimals are just enough to show the substitute as something other than zero.
    EXPECT_EQ(qt::format("%f", static_cast<double>(1e-5f)), "0.000010");

    // Sum 4 gives inverses 4 and 4 / 3, total 16 / 3, hence 0.75 and 0.25. The nearer vertex comes
    // second in the mesh, so the slots must be in distance order and not in mesh order.
    expectOneGuest({3, 0, 0, 1, 0, 0}, 2, {{1, 1.0f, 0.75f}, {0, 3.0f, 0.25f}}, "1 and 3");
    expectOneGuest({4, 0, 0, 1, 0, 0, 0, -2, 0}, 3, {{1, 1.0f, w3[0]}, {2, 2.0f, w3[1]}, {0, 4.0f, w3[2]}},
                   "1, 2 and 4");
    expectOneGuest({0, 0, 1, 0, 0, 0}, 2, {{1, 1e-5f, wz[0]}, {0, 1.0f, wz[1]}}, "on the guest and 1 away");

    // At 1 and 6 the order of the formula shows in the weights themselves.
    const std::vector<float> w16 = ref::weights({1.0f, 6.0f});
    // For 1 and 3 both forms may be compared without seeing a difference; here the shortcut sum /
    // d yields another float for the first weight.
    EXPECT_NE(qt::bitsOf(w16[0]), qt::bitsOf(7.0f / (7.0f + 7.0f / 6.0f)));
    expectOneGuest({0, 6, 0, 0, 0, -1}, 2, {{1, 1.0f, w16[0]}, {0, 6.0f, w16[1]}}, "1 and 6");
}

TEST(Binding, Ranking) {
    // Half the substitute. Only a distance of exactly 0 is replaced, so this one keeps its own
    // value and ranks first.
    const float tiny = 5e-6f;
    // The largest float below the limit, 99999.9921875. It has to bind while the limit itself must
    // not.
    const float radiusInside = std::nextafter(ref::kRadius, 0.0f);
    const std::vector<float> wt = ref::weights({tiny, 1e-5f});
    const std::vector<float> even4 = ref::weights({1, 1, 1, 1});
    const std::vector<float> dup = ref::weights({1, 1, 2, 2});
    struct Case { std::vector<float> main; int32_t K; std::vector<Slot> slots; const char* what; };
    // The substitution happens before ranking. That is why a vertex on the guest ties with one
    // 1e-5 away and the lower index wins, whichever of the two it is.
    const Case cases[] = {
        {{0, 0, 0, tiny, 0, 0}, 2, {{1, tiny, wt[0]}, {0, 1e-5f, wt[1]}},
         "below 1e-5 ranks ahead of a vertex on the guest"},
        {{1e-5f, 0, 0, 0, 0, 0}, 2, {{0, 1e-5f, 0.5f}, {1, 1e-5f, 0.5f}}, "1e-5 away ties with 0 away: index 0 first"},
        {{0, 0, 0, 0, 1e-5f, 0}, 2, {{0, 1e-5f, 0.5f}, {1, 1e-5f, 0.5f}}, "0 away ties with 1e-5 away: index 0 first"},
        {{0, 1, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0}, 4,
         {{0, 1, even4[0]}, {1, 1, even4[1]}, {2, 1, even4[2]}, {3, 1, even4[3]}}, "equal distances: ascending index"},
        {{2, 0, 0, 1, 0, 0, 1, 0, 0, 0, -2, 0}, 4,
         {{1, 1, dup[0]}, {2, 1, dup[1]}, {0, 2, dup[2]}, {3, 2, dup[3]}}, "repeated points"},
        {{ref::kRadius, 0, 0, 0, radiusInside, 0, 0, 0, 2 * ref::kRadius}, 3,
         {{1, radiusInside, 1.0f}, {-1, -1.0f, 0.0f}, {-1, -1.0f, 0.0f}}, "the radius itself is outside"},
        {{kNaN, 0, 0, 0, 0, 1}, 2, {{1, 1.0f, 1.0f}, {-1, -1.0f, 0.0f}}, "a NaN distance is never nearer"},
    };
    for (const Case& c : cases) expectOneGuest(c.main, c.K, c.slots, c.what);
}

TEST(Binding, EmptySlots) {
    const std::vector<float> w2 = ref::weights({1.0f, 2.0f});
    const Slot empty{-1, -1.0f, 0.0f};
    // Weights are shared among the filled slots alone: distances 1 and 2 give 2 / 3 and 1 / 3, and
    // the two empty slots add nothing to the total.
    expectOneGuest({1, 0, 0, 0, 2, 0}, 4, {{0, 1, w2[0]}, {1, 2, w2[1]}, empty, empty}, "fewer main vertices than K");
    // Empty slots are still written to the table, so values left by an earlier binding do not
    // survive.
    expectOneGuest({}, 2, {empty, empty}, "main mesh without vertices");

    // A NaN guest vertex finds nothing at all.
    qt::Rig rig({{0, 0, 0, 1, 1, 1}, {kNaN, 0, 0}, {}, {}, {}, 2});
    EXPECT_EQ(rig.bind(2), reportOf({{empty, empty}}));
    EXPECT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(tableOf({{empty, empty}})));
}

TEST(Binding, NegativeVertexCountsCountAsZero) {
    const Slot empty{-1, -1.0f, 0.0f};
    {
        qt::Rig rig({{0, 0, 0, 1, 0, 0}, {0, 0, 0, 5, 5, 5}, {}, {}, {}, 2});
        // The count is changed after the scene is built, so real vertices remain in the array and
        // a binding that ignored the sign would find them.
        host::setMeshVertCount(rig.mainMesh, -4);
        EXPECT_EQ(rig.bind(2), reportOf({{empty, empty}, {empty, empty}}));
        EXPECT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(tableOf({{empty, empty}, {empty, empty}})));
    }
    {
        qt::Rig rig({{0, 0, 0, 1, 0, 0}, {0, 0, 0, 5, 5, 5}, {}, {}, {}, 2});
        host::setMeshVertCount(rig.guestMesh, -2);
        // Taken after the count was changed, so that edit belongs to the baseline and only writes
        // made by bind can show up.
        const auto before = rig.s.snapshot();
        EXPECT_EQ(rig.bind(2), "");
        EXPECT_EQ(rig.s.snapshot(), before);
    }
}

// ---- binding: counts, missing and short tables -------------------------------------------

const std::vector<float> kMain = {0, 0, 0, 1, 0, 0, 0, 2, 0, 3, 3, 3, 1, 0, 0};
// Guest vertex 1 is at distance 1 from main vertices 1 and 4, which coincide, so both of its slots
// tie. The loops over 3 guests and 2 slots further down depend on the size of this array.
const std::vector<float> kGuest = {0, 0, 0, 1, 1, 0, 2, 2, 2};

TEST(Binding, NoSlotsPrintOnlyTheEmptyLines) {
    // The table has room for two slots, so the unchanged snapshot shows that K and not the table's
    // size decides how much is written.
    for (int32_t K : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(K);
        qt::Rig rig({kMain, kGuest, {}, {}, {}, 2});
        const auto before = rig.s.snapshot();
        EXPECT_EQ(rig.bind(K), "\n\n\n");
        EXPECT_EQ(rig.s.snapshot(), before);

        // The table is still looked up, and its absence reported.
        host::setPropName(rig.table, "fWeigh");
        EXPECT_EQ(rig.bind(K), std::string("\n\n\n") + gbk::kNoInfluenceTable);
    }
}

TEST(Binding, GuestWithoutVertices) {
    qt::Rig rig({kMain, {}, {}, {}, {}, 2});
    const auto before = rig.s.snapshot();
    EXPECT_EQ(rig.bind(2), "");
    EXPECT_EQ(rig.s.snapshot(), before);
    // The lookup by name now fails, and the message appears even with no vertex to bind: the table
    // is looked up regardless of the guest's count.
    host::setPropName(rig.guestGroup, "f_oX");
    EXPECT_EQ(rig.bind(2), gbk::kNoInfluenceTable);
}

TEST(Binding, MissingTableReportsAfterTheFullReport) {
    struct Case { std::function<void(qt::Rig&)> breakIt; const char* what; };
    const Case cases[] = {
        {[](qt::Rig& r) { host::setIdProperties(r.guestOb, nullptr); }, "guest without properties"},
        {[](qt::Rig& r) { host::setPropName(r.guestGroup, "f_os"); }, "no f_oS"},
        {[](qt::Rig& r) { host::setPropName(r.table, "fweight"); }, "f_oS without fWeight"},
        {[](qt::Rig& r) {
             // Hides the proper table by renaming its parent, then puts one of the right shape
             // directly in the root group. A lookup that skipped the f_oS level would find that
             // one and write to it.
             host::setPropName(r.guestGroup, "f_oT");
             r.s.add(host::idProperties(r.guestOb), r.s.influenceTable(3, 2));
         },
         "fWeight outside f_oS"},
    };
    const ref::Binding expect = ref::bind(kMain, kGuest, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qt::Rig rig({kMain, kGuest, {}, {}, {}, 2});
        c.breakIt(rig);
        // The snapshot follows breakIt, so the damage done on purpose is not mistaken for a write.
        const auto before = rig.s.snapshot();
        EXPECT_EQ(rig.bind(2), ref::report(expect) + gbk::kNoInfluenceTable);
        EXPECT_EQ(rig.s.snapshot(), before);
    }
}

// A table short at some level gets exactly the influences it has room for;
// every other byte of the scene stays as it was.
TEST(Binding, ShortTablesGetWhatFits) {
    using Written = std::function<bool(int, int)>;
    // shorten cuts down a table built in full size, and written says for guest i and slot j
    // whether the influence must still be stored.
    struct Case { std::function<void(qt::Rig&)> shorten; Written written; const char* what; };
    const Case cases[] = {
        {[](qt::Rig& r) { host::setPropLen(r.table, 2); }, [](int i, int) { return i < 2; }, "fewer elements than m"},
        {[](qt::Rig& r) { host::setPropLen(r.table, 0); }, [](int, int) { return false; }, "no elements"},
        {[](qt::Rig& r) { host::setPropLen(r.table, -1); }, [](int, int) { return false; }, "negative length"},
        {[](qt::Rig& r) { host::setPropPointer(r.table, nullptr); }, [](int, int) { return false; }, "no storage"},
        {[](qt::Rig& r) { host::setPropLen(host::element(r.table, 1), 1); },
         [](int i, int j) { return i != 1 || j < 1; }, "an element with fewer than K"},
        {[](qt::Rig& r) { host::setPropPointer(host::element(r.table, 1), nullptr); },
         [](int i, int) { return i != 1; }, "an element without storage"},
        {[](qt::Rig& r) {
             host::setPropLen(r.influence(2, 1), 1);
             host::setPropLen(r.influence(0, 0), 0);
         },
         [](int i, int j) { return !(i == 2 && j == 1) && !(i == 0 && j == 0); }, "influences with fewer than 2 values"},
        {[](qt::Rig& r) { host::setPropPointer(r.influence(1, 0), nullptr); },
         [](int i, int j) { return !(i == 1 && j == 0); }, "an influence without values"},
        {[](qt::Rig& r) { r.s.setDoubles(r.influence(0, 1), {777.0, 777.0, 777.0}); }, [](int, int) { return true; },
         "an influence with 3 values keeps its third"},
    };
    const std::vector<double> expect = ref::storedInfluences(ref::bind(kMain, kGuest, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fence after each array turns an access past its end into a fault at once, in
        // addition to the guard check below.
        qt::Rig rig({kMain, kGuest, {}, {}, {}, 2, 777.0, 4321.0f, host::Bounds::fenceAfter});
        c.shorten(rig);
        const auto before = rig.s.snapshot();
        // The report is complete in every case, because printing does not depend on what the table
        // can hold.
        EXPECT_EQ(rig.bind(2), ref::report(ref::bind(kMain, kGuest, 2)));
        EXPECT_TRUE(rig.s.guardsIntact());
        // Check what was written, put the fill back, and then nothing may differ.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) {
                // An influence that was not written may have null storage at some level, so it
                // must not be read here. Any stray write to it is caught by the snapshot.
                if (!c.written(i, j)) continue;
                void* inf = rig.influence(i, j);
                // Guest 2, slot 1 reads elements 10 and 11, the last pair of the twelve expected
                // values.
                EXPECT_EQ(host::value(inf, 0), expect[(i * 2 + j) * 2]) << i << ',' << j;
                EXPECT_EQ(host::value(inf, 1), expect[(i * 2 + j) * 2 + 1]) << i << ',' << j;
                // 777 is the fill the rig was built with, so after this the scene equals the
                // snapshot unless something else was touched.
                host::setValue(inf, 0, 777.0);
                host::setValue(inf, 1, 777.0);
            }
        EXPECT_EQ(rig.s.snapshot(), before);
    }
}

// The first run leaves real indices and weights in place of the fill, so this shows that earlier
// table contents do not feed into the result.
TEST(Binding, SecondBindingWritesTheSameValues) {
    qt::Rig rig({kMain, kGuest, {}, {}, {}, 3});
    const std::string first = rig.bind(3);
    const auto after = rig.s.snapshot();
    EXPECT_EQ(rig.bind(3), first);
    EXPECT_EQ(rig.s.snapshot(), after);
}

} // namespace
