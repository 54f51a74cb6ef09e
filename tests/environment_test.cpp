// The library's results do not depend on the caller's floating-point
// environment: binding and application, the accessors and the printers
// give the same report bytes and record bits under DAZ, FTZ, each directed
// rounding mode and an x87 control word of another precision as in the
// default environment, and what the default gives is the reference
// model's.  Every export gives the caller's environment back as it was,
// status flags included.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "caller_environment.h"
#include "harness.h"
#include "rig.h"

namespace {

using qt::api;
using qt::bitsOf;
using qt::callIn;
using qt::FpEnvironment;
using qt::kDefaultEnvironment;
using qt::kOtherEnvironments;

const float kInf = std::numeric_limits<float>::infinity();
const double kInfD = std::numeric_limits<double>::infinity();

struct Case {
    const char* name;
    qt::RigInput input;
    int32_t K;
    /* When not empty: the table's values (index, weight per slot) written
    ** after the binding, for the application alone. */
    std::vector<double> influences;
};

struct Outcome {
    std::string bindReport, applyReport;
    std::vector<uint64_t> table;
    std::vector<uint32_t> key;
    FpEnvironment afterBind{}, afterApply{};
    /* what the reference model says of this rig's application */
    std::vector<uint32_t> modelKey;
    std::string modelApplyReport;
};

Outcome run(const Case& c, const FpEnvironment& e) {
    qt::Rig rig(c.input);
    Outcome o;
    o.bindReport = qt::captureStdout(
        [&] { o.afterBind = callIn(e, [&] { api().bindWeights(rig.mainOb, rig.guestOb, c.K); }); });
    o.table = bitsOf(rig.influences());
    if (!c.influences.empty())
        for (int32_t i = 0; i < rig.m; ++i)
            for (int32_t j = 0; j < rig.slots; ++j) {
                size_t at = 2 * (static_cast<size_t>(i) * rig.slots + j);
                rig.setInfluence(i, j, c.influences[at], c.influences[at + 1]);
            }
    ref::Applied model = ref::apply(rig.applyInput(c.K));
    o.modelKey = bitsOf(model.guestKey);
    o.modelApplyReport = model.messages;
    o.applyReport = qt::captureStdout(
        [&] { o.afterApply = callIn(e, [&] { api().applyWeights(rig.guestOb, 0, rig.mainOb, 0, c.K); }); });
    o.key = bitsOf(rig.guestKeyData());
    return o;
}

std::vector<float> scaled(std::vector<float> v, float factor) {
    for (float& c : v) c = c * factor;
    return v;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    {
        /* One guest vertex at the origin, 18 main vertices on the x axis a
        ** few 1e-30 away: the worst kept distance makes the leaf scan's
        ** float limit subnormal, which DAZ reads as 0. */
        const int units[] = {-2, -3, -2, -3, -1, 0, -3, -1, 0, 0, 0, -1, 0, 0, 0, 0, -1, 3};
        Case c{"18 vertices 1e-30 apart on the x axis", {}, 1, {}};
        for (int u : units) {
            c.input.main.push_back(static_cast<float>(1e-30 * u));
            c.input.main.push_back(0.0f);
            c.input.main.push_back(0.0f);
        }
        c.input.guest = {0.0f, 0.0f, 0.0f};
        c.input.slots = 1;
        all.push_back(c);
    }
    {
        /* A lattice of subnormal and tiny normal coordinates: every distance,
        ** sum and difference among the subnormals or near them. */
        std::mt19937 rng(7);
        Case c{"a lattice 1e-39 apart", {}, 4, {}};
        c.input.main = scaled(ref::latticeCloud(rng, 300, 4, 1.0f), 1e-39f);
        c.input.guest = scaled(ref::latticeCloud(rng, 120, 4, 0.5f), 1e-39f);
        c.input.mainKey = scaled(c.input.main, 3.0f);
        c.input.slots = 4;
        all.push_back(c);
    }
    {
        /* Distances of every size, among a few thousand vertices; weights
        ** and displacements whose roundings a directed mode changes. */
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
        Case c{"3000 vertices at random", {}, 6, {}};
        for (int i = 0; i < 3 * 3000; ++i) c.input.main.push_back(coordinate(rng));
        for (int i = 0; i < 3 * 500; ++i) c.input.guest.push_back(coordinate(rng) * 1.1f);
        c.input.mainKey = c.input.main;
        for (float& x : c.input.mainKey) x = x * 1.3f + 0.1f;
        c.input.slots = 6;
        all.push_back(c);
    }
    {
        /* Infinities and NaNs of both signs in the rest positions and the
        ** main key, weights of every kind, subnormal displacements. */
        const double nan = std::numeric_limits<double>::quiet_NaN();
        Case c{"infinities, NaNs and subnormals in application", {}, 2, {}};
        c.input.main = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
        c.input.mainRest = {kInfD, 0, 0, 0.1, 0.2, 0.3, 1e-38, 1.0, 5e-39, -kInfD, nan, 1};
        c.input.mainKey = {kInf, 1, 2, 0.4f, -0.7f, 1e-3f, 3e-38f, 2.0f, -5e-39f, kInf, 1, -nanf("")};
        c.input.guest = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
        c.input.guestRest = {nan, 0.5, 0.25, 1.0, 2.0, 3.0, 1e-39, 0.0, -0.0, -kInfD, kInfD, -nan};
        c.input.slots = 2;
        c.influences = {0, 1.0, 1, 0.1, 1, 0.1, 2, 0.3, 2, 1e-3, 1, 0.7, 0, 0.5, 3, 1.0};
        all.push_back(c);
    }
    return all;
}

TEST(FloatEnvironment, BindingAndApplicationGiveTheDefaultsBytesAndBitsInEveryEnvironment) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome nearest = run(c, kDefaultEnvironment);
        /* the default's results are the reference model's */
        if (c.influences.empty()) {
            ref::Binding model = ref::bind(c.input.main, c.input.guest, c.K);
            EXPECT_EQ(nearest.bindReport, ref::report(model));
            EXPECT_EQ(nearest.table, bitsOf(ref::storedInfluences(model)));
        }
        EXPECT_EQ(nearest.key, nearest.modelKey);
        EXPECT_EQ(nearest.applyReport, nearest.modelApplyReport);
        for (const FpEnvironment& e : kOtherEnvironments) {
            SCOPED_TRACE(e.name);
            const Outcome o = run(c, e);
            EXPECT_TRUE(o.bindReport == nearest.bindReport) << "binding report";
            EXPECT_EQ(o.table, nearest.table);
            EXPECT_TRUE(o.applyReport == nearest.applyReport) << "application report";
            EXPECT_EQ(o.key, nearest.key);
            EXPECT_EQ(o.afterBind, e) << qt::describe(o.afterBind);
            EXPECT_EQ(o.afterApply, e) << qt::describe(o.afterApply);
        }
    }
}

TEST(FloatEnvironment, TheCaseOfTheSubnormalLimitTakesTheNearestVertex) {
    /* The exhaustive model's choice, independently of the export's. */
    const Case c = cases()[0];
    ref::Binding model = ref::bind(c.input.main, c.input.guest, 1);
    ASSERT_EQ(model.indexAt(0, 0), 4);
    for (const FpEnvironment& e : {kDefaultEnvironment, kOtherEnvironments[0], kOtherEnvironments[2]}) {
        SCOPED_TRACE(e.name);
        qt::Rig rig(c.input);
        qt::captureStdout([&] { callIn(e, [&] { api().bindWeights(rig.mainOb, rig.guestOb, 1); }); });
        EXPECT_EQ(rig.influences()[0], 4.0);
    }
}

/* The accessors and printers that convert or print floats, and the
** distance: each in every environment against what it gives in the
** default one, computed here by the plain operations. */
TEST(FloatEnvironment, AccessorsDistanceAndPrintersGiveTheDefaultsResults) {
    host::Scene s;
    const std::vector<float> positions = {0.1f, 1e-40f, 2.0f / 3.0f, -1e-39f, 7.0f, 0.3f};
    void* mesh = s.mesh("MEa", positions);
    void* block = s.addKeyBlock(mesh, positions);
    void* ob = s.object("OBa", mesh);
    void* sets = s.add(s.properties(mesh), s.group("Mesh"));
    /* doubles whose conversion to float a directed mode or FTZ changes */
    const std::vector<double> saved = {0.1, 1e-40, 1.0 + 0x1p-24 + 0x1p-40, -1e-39, 1e-300, 2.0 / 3.0};
    s.add(sets, s.stringProp("sActive", "set", 4));
    s.add(sets, s.positionList("set", saved));
    void* group = s.add(s.properties(ob), s.group("f_oA"));
    void* test = s.add(group, s.list("test", 1));
    s.setDoubles(host::element(test, 0), {0.1, 1e-40, 2.0 / 3.0});

    std::vector<float> expectedBlock;
    for (double d : saved) expectedBlock.push_back(static_cast<float>(d));
    std::string expectedPrint;
    for (float f : positions) expectedPrint += qt::format(gbk::kKeyFloat, static_cast<double>(f));
    const float p[3] = {0x1p-140f, 0.0f, 0x1p-149f};
    const float q[3] = {0.0f, 0x1p-130f, 0.0f};
    const float expectedDistance = ref::distance(p, q);

    for (const FpEnvironment& e : kOtherEnvironments) {
        SCOPED_TRACE(e.name);
        float d = 0, v = 0, k = 0;
        FpEnvironment after[6];
        after[0] = callIn(e, [&] { d = api().distance(p, q); });
        after[1] = callIn(e, [&] { v = api().vertexPosition(1, 0, ob); });
        after[2] = callIn(e, [&] { k = api().keyPosition(0, 1, ob, 0); });
        EXPECT_EQ(bitsOf(d), bitsOf(expectedDistance));
        EXPECT_EQ(bitsOf(v), bitsOf(positions[3]));
        EXPECT_EQ(bitsOf(k), bitsOf(positions[1]));
        std::string printed = qt::captureStdout([&] { after[3] = callIn(e, [&] { api().printKeyBlock(ob, 0); }); });
        EXPECT_EQ(printed, expectedPrint);
        std::string listed = qt::captureStdout([&] { after[4] = callIn(e, [&] { api().printTestList(ob); }); });
        EXPECT_NE(listed.find(qt::format(gbk::kTestValueBefore, 0.1)), std::string::npos) << listed;
        EXPECT_NE(listed.find(qt::format(gbk::kTestValueBefore, 1e-40)), std::string::npos) << listed;
        s.setDoubles(host::element(test, 0), {0.1, 1e-40, 2.0 / 3.0});
        qt::captureStdout([&] { after[5] = callIn(e, [&] { api().applySavedSet(ob, 0); }); });
        EXPECT_EQ(bitsOf(host::keyBlockData(block), 6), bitsOf(expectedBlock));
        memcpy(host::keyBlockData(block), positions.data(), positions.size() * sizeof(float));
        for (const FpEnvironment& a : after) EXPECT_EQ(a, e) << qt::describe(a);
    }
}

} // namespace
