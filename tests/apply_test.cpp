// Weight application: the guest key from rest positions and weighted main
// displacements; missing objects, key blocks and record parts; stored
// indexes that are not plain vertex numbers; absent elements and values.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "layout.h"
#include "reference.h"
#include "rig.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const float kFill = 4321.0f; /* every guest key float before a call */

// Three main and three guest vertices, two influences each.  The rest
// positions are doubles that narrow with rounding.
const std::vector<double> kMainRest = {0.1, 0.2, 0.3, 1.1, 0.5, -0.25, 2.0, 3.0, 4.0};
const std::vector<float> kMainKey = {0.5f, 0.25f, 1.0f, 2.0f, 1.0f, 0.0f, -1.0f, 3.5f, 4.25f};
const std::vector<double> kGuestRest = {0.7, -1.3, 2.9, 10.1, 20.2, 30.3, -5.5, 0.0, 1e-3};
const double kInfluences[3][2][2] = {
    {{0, 0.25}, {2, 0.75}},
    {{1, static_cast<double>(0.6f)}, {0, static_cast<double>(0.4f)}},
    {{2, 1.0}, {1, 0.1}},
};

std::vector<float> narrowed(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

qt::RigInput baseInput() {
    qt::RigInput input{narrowed(kMainRest), narrowed(kGuestRest), kMainRest, kGuestRest, kMainKey, 2, 0.0, kFill};
    return input;
}

qt::RigInput fencedInput(host::Bounds bounds) {
    qt::RigInput input = baseInput();
    input.bounds = bounds;
    return input;
}

struct Base : qt::Rig {
    explicit Base(host::Bounds bounds = host::Bounds::guardBytes)
        : qt::Rig(fencedInput(bounds)), exact(bounds == host::Bounds::fenceAfter) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) setInfluence(i, j, kInfluences[i][j][0], kInfluences[i][j][1]);
    }

    // Shortening a list or a double array: in a fenced scene its storage is
    // replaced by exactly that much (a read past it faults), otherwise only
    // its length says so (the storage behind it must not be used).
    const bool exact;
    void shortenList(void* list, int32_t count) {
        if (!exact) return host::setPropLen(list, count);
        std::vector<unsigned char> keep(static_cast<size_t>(count) * quorvel::layout::kPropStride);
        memcpy(keep.data(), host::propPointer(list), keep.size());
        s.setList(list, count);
        memcpy(host::propPointer(list), keep.data(), keep.size());
    }
    void shortenValues(void* element, int32_t count) {
        if (!exact) return host::setPropLen(element, count);
        std::vector<double> keep;
        for (int32_t k = 0; k < count; ++k) keep.push_back(host::value(element, k));
        s.setDoubles(element, keep);
    }
};

std::string nameLines() {
    return qt::format(gbk::kApplyNames, "OBguest", "OBmain") + qt::format(gbk::kApplyMainName, "OBmain");
}

// What a call should leave, built up step by step in the order of the two
// passes, with this test's own float arithmetic.
struct Want {
    std::vector<float> key = std::vector<float>(9, kFill);
    std::string out = nameLines();
    int32_t mainRestCount = 3, mainKeyCount = 3;

    Want& rest(int i) {
        for (int a = 0; a < 3; ++a) key[3 * i + a] = static_cast<float>(kGuestRest[3 * i + a]);
        return *this;
    }
    Want& restAll() { return rest(0).rest(1).rest(2); }
    // One influence that reaches the weight: its line, then its displacement
    // when it names a main vertex present in both rest positions and key.
    Want& add(int i, double storedIndex, double storedWeight) {
        const float w = static_cast<float>(storedWeight);
        if (qt::kWide) out += qt::format(gbk::kApplyWeight, storedWeight, static_cast<double>(w));
        const int32_t k = ref::storedIndex(storedIndex);
        if (k < 0 || k >= mainRestCount || k >= mainKeyCount) return *this;
        for (int a = 0; a < 3; ++a) {
            float r = static_cast<float>(kMainRest[3 * k + a]);
            float t = kMainKey[3 * k + a] - r;
            t = t * w;
            key[3 * i + a] = key[3 * i + a] + t;
        }
        return *this;
    }
    Want& addBase(int i, int j) { return add(i, kInfluences[i][j][0], kInfluences[i][j][1]); }
    Want& addAll(int i) { return addBase(i, 0).addBase(i, 1); }
    Want& missing() {
        out += gbk::kApplyNoElement;
        return *this;
    }
};

void expectResult(qt::Rig& rig, const std::string& out, const Want& want) {
    EXPECT_EQ(out, want.out);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.key));
    EXPECT_TRUE(rig.s.guardsIntact());
}

// ---- the complete record ------------------------------------------------------------

TEST(Apply, CompleteRecordAgreesWithTheReference) {
    Base rig;
    ref::ApplyInput in;
    in.guestRest = kGuestRest;
    in.influences = rig.influences();
    in.storedSlots = 2;
    in.mainRest = kMainRest;
    in.mainKey = kMainKey;
    in.guestKey = rig.guestKeyData();
    in.guestVertices = 3;
    in.K = 2;
    in.wide = qt::kWide;
    in.guestName = "OBguest";
    in.mainName = "OBmain";
    const ref::Applied want = ref::apply(in);

    EXPECT_EQ(rig.apply(2), want.messages);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.guestKey));
    // Each call starts again from the rest positions.
    EXPECT_EQ(rig.apply(2), want.messages);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.guestKey));

    Want mine;
    mine.restAll().addAll(0).addAll(1).addAll(2);
    EXPECT_EQ(qt::bitsOf(want.guestKey), qt::bitsOf(mine.key));
}

TEST(Apply, NoInfluencesLeaveTheRestPositions) {
    for (int32_t K : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(K);
        Base rig;
        expectResult(rig, rig.apply(K), Want().restAll());
    }
}

TEST(Apply, FewerInfluencesThanStored) {
    Base rig;
    expectResult(rig, rig.apply(1), Want().restAll().addBase(0, 0).addBase(1, 0).addBase(2, 0));
}

TEST(Apply, GuestWithoutVertices) {
    qt::RigInput input = baseInput();
    input.guest.clear();
    input.guestRest.clear();
    qt::Rig rig(input);
    const auto before = rig.s.snapshot();
    EXPECT_EQ(rig.apply(2), nameLines());
    EXPECT_EQ(rig.s.snapshot(), before);
}

// ---- nothing to work on --------------------------------------------------------------

TEST(Apply, MissingObjectOrKeyBlock) {
    Base rig;
    void* bareMesh = rig.s.mesh("MEbare", {0, 0, 0, 1, 1, 1, 2, 2, 2});
    void* keyless = rig.s.object("OBkeyless", bareMesh);
    void* meshless = rig.s.object("OBmeshless", nullptr);
    rig.s.properties(keyless);
    rig.s.properties(meshless);
    // A second block on each mesh, without data.
    rig.s.addKeyBlockRaw(rig.mainMesh, 3, nullptr);
    rig.s.addKeyBlockRaw(rig.guestMesh, 3, nullptr);
    struct Case { void* guest; int32_t guestKey; void* main; int32_t mainKey; const char* what; };
    const Case cases[] = {
        {nullptr, 0, rig.mainOb, 0, "no guest"},
        {rig.guestOb, 0, nullptr, 0, "no main"},
        {nullptr, 0, nullptr, 0, "neither"},
        {rig.guestOb, -1, rig.mainOb, 0, "guest key -1"},
        {rig.guestOb, 2, rig.mainOb, 0, "guest key past the end"},
        {rig.guestOb, 0, rig.mainOb, -1, "main key -1"},
        {rig.guestOb, 0, rig.mainOb, 2, "main key past the end"},
        {rig.guestOb, INT32_MIN, rig.mainOb, INT32_MAX, "extreme key indexes"},
        {rig.guestOb, 1, rig.mainOb, 0, "guest block without data"},
        {rig.guestOb, 0, rig.mainOb, 1, "main block without data"},
        {keyless, 0, rig.mainOb, 0, "guest mesh without key"},
        {rig.guestOb, 0, keyless, 0, "main mesh without key"},
        {meshless, 0, rig.mainOb, 0, "guest without mesh"},
        {rig.guestOb, 0, meshless, 0, "main without mesh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = rig.s.snapshot();
        const std::string out =
            qt::captureStdout([&] { qt::api().applyWeights(c.guest, c.guestKey, c.main, c.mainKey, 2); });
        EXPECT_EQ(out, gbk::kApplyNoKeyBlock);
        EXPECT_EQ(rig.s.snapshot(), before);
    }
}

TEST(Apply, MissingRecordParts) {
    const std::string noRecord = gbk::kApplyNoRecord;
    const std::string names = qt::format(gbk::kApplyNames, "OBguest", "OBmain");
    struct Case { std::function<void(Base&)> breakIt; std::string out; const char* what; };
    const Case cases[] = {
        {[](Base& r) { host::setPropName(r.mainGroup, "f_oa"); }, nameLines() + noRecord, "no f_oA"},
        {[](Base& r) { host::setPropName(r.guestGroup, "f_oX"); }, nameLines() + noRecord, "no f_oS"},
        {[](Base& r) { host::setPropName(r.guestRest, "fVert"); }, nameLines() + noRecord, "no fVerts in f_oS"},
        {[](Base& r) { host::setPropName(r.table, "Weight"); }, nameLines() + noRecord, "no fWeight in f_oS"},
        {[](Base& r) {
             host::setPropName(r.guestRest, "fVertz");
             r.s.add(host::idProperties(r.guestOb), r.s.positionList("fVerts", kGuestRest));
         },
         nameLines() + noRecord, "fVerts outside f_oS"},
        {[](Base& r) { host::setIdProperties(r.mainOb, nullptr); }, names + noRecord, "main without properties"},
        {[](Base& r) { host::setIdProperties(r.guestOb, nullptr); }, names + noRecord, "guest without properties"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Base rig;
        c.breakIt(rig);
        const auto before = rig.s.snapshot();
        EXPECT_EQ(rig.apply(2), c.out);
        EXPECT_EQ(rig.s.snapshot(), before);
    }
}

TEST(Apply, WithoutMainRestEveryInfluenceIsPassedOver) {
    Base rig;
    host::setPropName(rig.mainRest, "fVertsOld");
    expectResult(rig, rig.apply(2), Want().restAll());
}

// ---- stored indexes and weights -----------------------------------------------------------

TEST(Apply, StoredIndexConversion) {
    struct Case { double stored; const char* what; };
    const Case cases[] = {
        {2.0, "2"}, {2.9, "2.9 is vertex 2"}, {-0.5, "-0.5 is vertex 0"}, {-0.99, "-0.99 is vertex 0"},
        {1.5, "1.5 is vertex 1"}, {-1.0, "-1"}, {-1.5, "-1.5"}, {3.0, "the main rest count"},
        {kNaN, "NaN"}, {kInf, "+inf"}, {-kInf, "-inf"}, {1e10, "1e10"}, {-1e10, "-1e10"},
        {-2147483648.0, "INT32_MIN"}, {2147483647.0, "INT32_MAX"}, {2147483648.0, "2^31"},
        {-2147483649.0, "-2^31 - 1"}, {4294967298.0, "2^32 + 2 does not wrap to 2"},
        {-4294967294.0, "-2^32 + 2 does not wrap to 2"}, {4294967296.0 + 0.5, "2^32 + 0.5 does not wrap to 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Base rig;
        for (int i = 0; i < 3; ++i) rig.setInfluence(i, 0, c.stored, 0.5);
        Want want;
        want.restAll();
        for (int i = 0; i < 3; ++i) want.add(i, c.stored, 0.5).addBase(i, 1);
        expectResult(rig, rig.apply(2), want);
    }
}

TEST(Apply, WeightOneAddsTheWholeDisplacement) {
    Base rig;
    for (int i = 0; i < 3; ++i) rig.setInfluence(i, 0, 2 - i, 1.0);
    rig.apply(1);
    const std::vector<float> key = rig.guestKeyData();
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) {
            const int k = 2 - i;
            float expect = static_cast<float>(kGuestRest[3 * i + a]) +
                           (kMainKey[3 * k + a] - static_cast<float>(kMainRest[3 * k + a]));
            EXPECT_EQ(qt::bitsOf(key[3 * i + a]), qt::bitsOf(expect)) << i << ' ' << a;
        }
}

TEST(Apply, MainKeyAtRestLeavesTheGuestAtRest) {
    qt::RigInput input = baseInput();
    input.mainKey = narrowed(kMainRest);
    qt::Rig rig(input);
    const double weights[3][2] = {{0.3, -2.5}, {1e30, 0.0}, {-1e-30, 7.0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) rig.setInfluence(i, j, (i + j) % 3, weights[i][j]);
    rig.apply(2);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(narrowed(kGuestRest)));
}

// Guest and main name the same block: pass 2 reads key values that pass 1
// and the earlier additions have already overwritten.
TEST(Apply, SameBlockAsGuestAndMain) {
    host::Scene s;
    void* mesh = s.mesh("MEself", narrowed(kGuestRest));
    void* ob = s.object("OBself", mesh);
    void* block = s.addKeyBlock(mesh, std::vector<float>(9, kFill));
    void* root = s.properties(ob);
    s.add(s.add(root, s.group("f_oA")), s.positionList("fVerts", kMainRest));
    void* guestGroup = s.add(root, s.group("f_oS"));
    s.add(guestGroup, s.positionList("fVerts", kGuestRest));
    void* table = s.add(guestGroup, s.influenceTable(3, 2));
    const double influences[3][2][2] = {{{2, 0.5}, {1, 0.25}}, {{0, 0.75}, {1, 0.5}}, {{0, 1.0}, {2, 0.125}}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
            host::setValue(host::element(host::element(table, i), j), 0, influences[i][j][0]);
            host::setValue(host::element(host::element(table, i), j), 1, influences[i][j][1]);
        }

    std::vector<float> live = narrowed(kGuestRest), copy = narrowed(kGuestRest);
    const std::vector<float> start = copy;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
            const int k = static_cast<int>(influences[i][j][0]);
            const float w = static_cast<float>(influences[i][j][1]);
            for (int a = 0; a < 3; ++a) {
                float r = static_cast<float>(kMainRest[3 * k + a]);
                live[3 * i + a] = live[3 * i + a] + (live[3 * k + a] - r) * w;
                copy[3 * i + a] = copy[3 * i + a] + (start[3 * k + a] - r) * w;
            }
        }
    ASSERT_NE(qt::bitsOf(live), qt::bitsOf(copy)); // the case tells reading in place from a copy

    qt::captureStdout([&] { qt::api().applyWeights(ob, 0, ob, 0, 2); });
    const float* data = host::keyBlockData(block);
    EXPECT_EQ(qt::bitsOf(std::vector<float>(data, data + 9)), qt::bitsOf(live));
    EXPECT_TRUE(s.guardsIntact());
}

TEST(Apply, IndexOutsideTheMainData) {
    {
        SCOPED_TRACE("main key shorter than the rest positions");
        qt::RigInput input = fencedInput(host::Bounds::fenceAfter);
        input.mainKey.resize(6);
        qt::Rig rig(input);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) rig.setInfluence(i, j, kInfluences[i][j][0], kInfluences[i][j][1]);
        Want want;
        want.mainKeyCount = 2;
        want.restAll().addAll(0).addAll(1).addAll(2);
        expectResult(rig, rig.apply(2), want);
    }
    {
        SCOPED_TRACE("main key longer than the rest positions");
        qt::RigInput input = fencedInput(host::Bounds::fenceAfter);
        input.mainKey.insert(input.mainKey.end(), {9, 9, 9});
        qt::Rig rig(input);
        for (int i = 0; i < 3; ++i) rig.setInfluence(i, 0, 3.0, 0.5);
        for (int i = 0; i < 3; ++i) rig.setInfluence(i, 1, kInfluences[i][1][0], kInfluences[i][1][1]);
        Want want;
        want.restAll();
        for (int i = 0; i < 3; ++i) want.add(i, 3.0, 0.5).addBase(i, 1);
        expectResult(rig, rig.apply(2), want);
    }
}

// ---- absent elements and values ------------------------------------------------------------

TEST(Apply, AbsentElementsAndValues) {
    struct Case {
        std::function<void(Base&)> breakIt;
        std::function<void(Want&)> expect;
        const char* what;
    };
    const Case cases[] = {
        {[](Base& r) { r.shortenList(r.table, 1); },
         [](Want& w) { w.restAll().addAll(0).missing().missing(); }, "influence table shorter than the mesh"},
        {[](Base& r) { host::setPropPointer(host::element(r.table, 1), nullptr); },
         [](Want& w) { w.restAll().addAll(0).addAll(2); }, "an influence table element without storage"},
        {[](Base& r) { host::setPropPointer(r.table, nullptr); },
         [](Want& w) { w.restAll().missing().missing().missing(); }, "an influence table without storage"},
        {[](Base& r) { r.shortenList(r.guestRest, 2); },
         [](Want& w) { w.rest(0).rest(1).addAll(0).addAll(1).missing(); }, "rest positions shorter than the mesh"},
        {[](Base& r) { host::setPropPointer(r.guestRest, nullptr); },
         [](Want& w) { w.missing().missing().missing(); }, "rest positions without storage"},
        {[](Base& r) { r.shortenValues(host::element(r.guestRest, 1), 2); },
         [](Want& w) { w.rest(0).rest(2).addAll(0).addAll(2); }, "a rest position with two values"},
        {[](Base& r) { host::setPropPointer(host::element(r.guestRest, 0), nullptr); },
         [](Want& w) { w.rest(1).rest(2).addAll(1).addAll(2); }, "a rest position without values"},
        {[](Base& r) { r.shortenList(host::element(r.table, 0), 1); },
         [](Want& w) { w.restAll().addBase(0, 0).addAll(1).addAll(2); }, "fewer influences than K"},
        {[](Base& r) { r.shortenValues(r.influence(1, 0), 1); },
         [](Want& w) { w.restAll().addAll(0).addBase(1, 1).addAll(2); }, "an influence with one value"},
        {[](Base& r) { host::setPropPointer(r.influence(2, 1), nullptr); },
         [](Want& w) { w.restAll().addAll(0).addAll(1).addBase(2, 0); }, "an influence without values"},
        {[](Base& r) { r.shortenValues(host::element(r.mainRest, 2), 2); },
         [](Want& w) {
             w.restAll().addBase(0, 0).add(0, -1, 0.75).addAll(1).add(2, -1, 1.0).addBase(2, 1);
         },
         "a main rest position with two values: its weight line, no displacement"},
        {[](Base& r) { r.shortenList(r.mainRest, 2); },
         [](Want& w) {
             w.mainRestCount = 2;
             w.restAll().addAll(0).addAll(1).addAll(2);
         },
         "main rest positions shorter than the stored indexes"},
    };
    // Fenced too, so that a read past a short array faults.
    for (host::Bounds bounds : {host::Bounds::guardBytes, host::Bounds::fenceAfter})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Base rig(bounds);
            c.breakIt(rig);
            Want want;
            c.expect(want);
            expectResult(rig, rig.apply(2), want);
        }
}

TEST(Apply, GuestKeyShorterThanTheMesh) {
    Base rig;
    // Room for three vertices, but the block says one.
    float* data = host::keyBlockData(rig.guestKey);
    rig.s.addKeyBlockRaw(rig.guestMesh, 1, data);
    const std::string out =
        qt::captureStdout([&] { qt::api().applyWeights(rig.guestOb, 1, rig.mainOb, 0, 2); });
    Want want;
    want.rest(0).addAll(0);
    EXPECT_EQ(out, want.out);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.key));
}

} // namespace
