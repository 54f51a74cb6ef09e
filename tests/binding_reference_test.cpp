// Binding then application on random scenes full of duplicates and equal
// distances, held to the exhaustive reference bit for bit: the report
// bytes, the whole influence table, the messages and the guest shape key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "rig.h"

namespace {

void checkScene(uint32_t seed, int32_t maxVertices, host::Bounds bounds = host::Bounds::guardBytes) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", up to " << maxVertices << " vertices");
    const ref::Scene sc = ref::randomScene(seed, maxVertices);
    const int32_t slots = sc.K > 0 ? sc.K : 0;
    qt::Rig rig({sc.main, sc.guest, {}, {}, sc.mainKey, slots, 777.0, 4321.0f, bounds});

    const ref::Binding b = ref::bind(sc.main, sc.guest, sc.K);
    ASSERT_EQ(rig.bind(sc.K), ref::report(b));
    ASSERT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(ref::storedInfluences(b)));

    ref::ApplyInput in;
    in.guestRest.assign(sc.guest.begin(), sc.guest.end());
    in.influences = ref::storedInfluences(b);
    in.storedSlots = slots;
    in.mainRest.assign(sc.main.begin(), sc.main.end());
    in.mainKey = sc.mainKey;
    in.guestKey = rig.guestKeyData();
    in.guestVertices = rig.m;
    in.K = sc.applyK;
    in.wide = qt::kWide;
    in.guestName = "OBguest";
    in.mainName = "OBmain";
    const ref::Applied want = ref::apply(in);
    ASSERT_EQ(rig.apply(sc.applyK), want.messages);
    ASSERT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.guestKey));
    ASSERT_TRUE(rig.s.guardsIntact());
}

TEST(BindingAgainstReference, SmallScenes) {
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        checkScene(seed, 10);
        if (HasFatalFailure()) return;
    }
}

// Every array ends at an inaccessible page: a read one element too far faults.
TEST(BindingAgainstReference, FencedScenes) {
    for (uint32_t seed = 5001; seed <= 5300; ++seed) {
        checkScene(seed, 10, host::Bounds::fenceAfter);
        if (HasFatalFailure()) return;
    }
}

TEST(BindingAgainstReference, LargerScenes) {
    for (uint32_t seed = 9001; seed <= 9060; ++seed) {
        checkScene(seed, 80);
        if (HasFatalFailure()) return;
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
        radius += sc.main.size() >= 9 && sc.main[sc.main.size() - 1] - sc.main[sc.main.size() - 4] >= ref::kRadius;
    }
    EXPECT_GT(ties, 500);
    EXPECT_GT(zeros, 450);
    EXPECT_GT(empties, 250);
    EXPECT_GT(noSlots, 150);
    EXPECT_GT(radius, 250);
}

} // namespace
