// Weight application: the guest key from rest positions and weighted main
// displacements; missing objects, key blocks and record parts; stored
// indexes that are not plain vertex numbers; absent elements and values.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <limits>
#include <random>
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

// Shortening a list or a double array: in a scene fenced after each
// allocation its storage is replaced by exactly that much (a read past it
// faults), otherwise only its length says so (the storage behind it must
// not be used).
void shortenList(host::Scene& s, bool exact, void* list, int32_t count) {
    if (!exact) return host::setPropLen(list, count);
    if (count == 0) return s.setList(list, 0); /* nothing to copy, from storage that may be absent */
    std::vector<unsigned char> keep(static_cast<size_t>(count) * quorvel::layout::kPropStride);
    memcpy(keep.data(), host::propPointer(list), keep.size());
    s.setList(list, count);
    memcpy(host::propPointer(list), keep.data(), keep.size());
}
void shortenValues(host::Scene& s, bool exact, void* element, int32_t count) {
    if (!exact) return host::setPropLen(element, count);
    std::vector<double> keep;
    for (int32_t k = 0; k < count; ++k) keep.push_back(host::value(element, k));
    s.setDoubles(element, keep);
}

struct Base : qt::Rig {
    explicit Base(host::Bounds bounds = host::Bounds::guardBytes)
        : qt::Rig(fencedInput(bounds)), exact(bounds == host::Bounds::fenceAfter) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) setInfluence(i, j, kInfluences[i][j][0], kInfluences[i][j][1]);
    }

    const bool exact;
    void shortenList(void* list, int32_t count) { ::shortenList(s, exact, list, count); }
    void shortenValues(void* element, int32_t count) { ::shortenValues(s, exact, element, count); }
};

std::string nameLines() {
    return qt::format(gbk::kApplyNames, "OBguest", "OBmain") + qt::format(gbk::kApplyMainName, "OBmain");
}

// The call's output and guest key against the reference model's for the
// same record.
void expectAsModel(qt::Rig& rig, int32_t K, const ref::ApplyInput& in) {
    const ref::Applied want = ref::apply(in);
    EXPECT_EQ(rig.apply(K), want.messages);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(want.guestKey));
    EXPECT_TRUE(rig.s.guardsIntact());
}

// ---- the complete record ------------------------------------------------------------

TEST(Apply, CompleteRecordAsTheReference) {
    Base rig;
    const ref::ApplyInput in = rig.applyInput(2);
    expectAsModel(rig, 2, in);
    // Each call starts again from the rest positions.
    expectAsModel(rig, 2, in);
}

// Figures worked out by hand, for the library and the reference model
// alike: one guest vertex at (1, 2, 3) moved by main vertices 0 and 1 at
// weights 0.25 and 0.75, every value exact in float.
TEST(Apply, HandComputedDisplacement) {
    qt::RigInput input{{0, 0, 0, 1, 1, 1}, {1, 2, 3}, {}, {}, {0.5f, 0, 0, 1, 3, 1}, 2, 0.0, kFill};
    qt::Rig rig(input);
    rig.setInfluence(0, 0, 0, 0.25);
    rig.setInfluence(0, 1, 1, 0.75);
    // x: 1 + 0.25 × 0.5 + 0.75 × 0; y: 2 + 0 + 0.75 × 2; z: 3 + 0 + 0.
    const std::vector<float> hand = {1.125f, 3.5f, 3.0f};
    std::string lines = nameLines();
    if (qt::kWide) lines += qt::format(gbk::kApplyWeight, 0.25, 0.25) + qt::format(gbk::kApplyWeight, 0.75, 0.75);
    const ref::Applied model = ref::apply(rig.applyInput(2));
    EXPECT_EQ(model.messages, lines);
    EXPECT_EQ(qt::bitsOf(model.guestKey), qt::bitsOf(hand));
    EXPECT_EQ(rig.apply(2), lines);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(hand));
}

// Without influences, or without the main rest positions, every guest
// vertex ends at its rest position narrowed to float, with no weight line.
TEST(Apply, NoInfluencesLeaveTheRestPositions) {
    struct Case { int32_t K; bool mainRest; const char* what; };
    const Case cases[] = {
        {0, true, "K 0"}, {-1, true, "K -1"}, {INT32_MIN, true, "K INT32_MIN"},
        {2, false, "no fVerts in f_oA: every influence is passed over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Base rig;
        ref::ApplyInput in = rig.applyInput(c.K);
        if (!c.mainRest) {
            host::setPropName(rig.mainRest, "fVertsOld");
            in.mainRestFound = false;
        }
        expectAsModel(rig, c.K, in);
        EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(narrowed(kGuestRest)));
    }
}

TEST(Apply, FewerInfluencesThanStored) {
    Base rig;
    expectAsModel(rig, 1, rig.applyInput(1));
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
        expectAsModel(rig, 2, rig.applyInput(2));
    }
}

// The conversion as the reference model makes it, worked out by hand.
TEST(Apply, ReferenceStoredIndexes) {
    struct Row { double stored; int32_t index; };
    const Row rows[] = {
        {2.0, 2}, {2.9, 2}, {-0.5, 0}, {-0.99, 0}, {1.5, 1}, {-1.0, -1}, {-1.5, -1}, {kNaN, -1}, {kInf, -1},
        {-kInf, -1}, {1e10, -1}, {-1e10, -1}, {-2147483648.0, INT32_MIN}, {2147483647.0, INT32_MAX},
        {2147483647.5, INT32_MAX}, {2147483648.0, -1}, {-2147483648.5, INT32_MIN}, {-2147483649.0, -1},
        {4294967298.0, -1},
    };
    for (const Row& r : rows) EXPECT_EQ(ref::storedIndex(r.stored), r.index) << r.stored;
}

// The stated sums, for the library and the reference model alike: with
// weight 1 on main vertex k, the narrowed rest value plus the float
// difference of main key k and its narrowed rest value.
TEST(Apply, WeightOneAddsTheWholeDisplacement) {
    Base rig;
    for (int i = 0; i < 3; ++i) rig.setInfluence(i, 0, 2 - i, 1.0);
    std::vector<float> expect(9);
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) {
            const int k = 2 - i;
            expect[3 * i + a] = static_cast<float>(kGuestRest[3 * i + a]) +
                                (kMainKey[3 * k + a] - static_cast<float>(kMainRest[3 * k + a]));
        }
    EXPECT_EQ(qt::bitsOf(ref::apply(rig.applyInput(1)).guestKey), qt::bitsOf(expect));
    rig.apply(1);
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(expect));
}

TEST(Apply, MainKeyAtRestLeavesTheGuestAtRest) {
    qt::RigInput input = baseInput();
    input.mainKey = narrowed(kMainRest);
    qt::Rig rig(input);
    const double weights[3][2] = {{0.3, -2.5}, {1e30, 0.0}, {-1e-30, 7.0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) rig.setInfluence(i, j, (i + j) % 3, weights[i][j]);
    EXPECT_EQ(qt::bitsOf(ref::apply(rig.applyInput(2)).guestKey), qt::bitsOf(narrowed(kGuestRest)));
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
        expectAsModel(rig, 2, rig.applyInput(2));
    }
    {
        SCOPED_TRACE("main key longer than the rest positions");
        qt::RigInput input = fencedInput(host::Bounds::fenceAfter);
        input.mainKey.insert(input.mainKey.end(), {9, 9, 9});
        qt::Rig rig(input);
        for (int i = 0; i < 3; ++i) rig.setInfluence(i, 0, 3.0, 0.5);
        for (int i = 0; i < 3; ++i) rig.setInfluence(i, 1, kInfluences[i][1][0], kInfluences[i][1][1]);
        expectAsModel(rig, 2, rig.applyInput(2));
    }
}

// ---- absent elements and values ------------------------------------------------------------

// Each case breaks one part of the host record and the same part of the
// reference model's input.
TEST(Apply, AbsentElementsAndValues) {
    struct Case {
        std::function<void(Base&)> breakIt;
        std::function<void(ref::ApplyInput&)> breakModel;
        const char* what;
    };
    const Case cases[] = {
        {[](Base& r) { r.shortenList(r.table, 1); }, [](ref::ApplyInput& in) { in.table.resize(1); },
         "influence table shorter than the mesh"},
        {[](Base& r) { host::setPropPointer(host::element(r.table, 1), nullptr); },
         [](ref::ApplyInput& in) { in.table[1].clear(); }, "an influence table element without storage"},
        {[](Base& r) { host::setPropPointer(r.table, nullptr); }, [](ref::ApplyInput& in) { in.table.clear(); },
         "an influence table without storage"},
        {[](Base& r) { r.shortenList(r.guestRest, 2); }, [](ref::ApplyInput& in) { in.guestRest.resize(2); },
         "rest positions shorter than the mesh"},
        {[](Base& r) { host::setPropPointer(r.guestRest, nullptr); }, [](ref::ApplyInput& in) { in.guestRest.clear(); },
         "rest positions without storage"},
        {[](Base& r) { r.shortenValues(host::element(r.guestRest, 1), 2); },
         [](ref::ApplyInput& in) { in.guestRest[1].resize(2); }, "a rest position with two values"},
        {[](Base& r) { host::setPropPointer(host::element(r.guestRest, 0), nullptr); },
         [](ref::ApplyInput& in) { in.guestRest[0].clear(); }, "a rest position without values"},
        {[](Base& r) { r.shortenList(host::element(r.table, 0), 1); },
         [](ref::ApplyInput& in) { in.table[0].resize(1); }, "fewer influences than K"},
        {[](Base& r) { r.shortenValues(r.influence(1, 0), 1); },
         [](ref::ApplyInput& in) { in.table[1][0].resize(1); }, "an influence with one value"},
        {[](Base& r) { host::setPropPointer(r.influence(2, 1), nullptr); },
         [](ref::ApplyInput& in) { in.table[2][1].clear(); }, "an influence without values"},
        {[](Base& r) { r.shortenValues(host::element(r.mainRest, 2), 2); },
         [](ref::ApplyInput& in) { in.mainRest[2].resize(2); },
         "a main rest position with two values: its weight line, no displacement"},
        {[](Base& r) { r.shortenList(r.mainRest, 2); }, [](ref::ApplyInput& in) { in.mainRest.resize(2); },
         "main rest positions shorter than the stored indexes"},
    };
    // Fenced too, so that a read past a short array faults.
    for (host::Bounds bounds : {host::Bounds::guardBytes, host::Bounds::fenceAfter})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Base rig(bounds);
            ref::ApplyInput in = rig.applyInput(2);
            c.breakIt(rig);
            c.breakModel(in);
            expectAsModel(rig, 2, in);
        }
}

// Hundreds of vertices, a part of the record broken here and there among
// whole ones, in scenes fenced on either side: application reads each
// influence's records ahead of the one it adds, and must pass over every
// absent element, short list and stray index there as it does when it adds
// (never reading through one), whichever influences lie around it.  A
// guest of few vertices on a main mesh of many as well: there each
// influence's main records are read where it adds, elsewhere every main
// vertex's first.
TEST(Apply, BrokenPartsAmongManyWholeOnes) {
    struct Sizes {
        int32_t n, m;
    };
    for (Sizes sizes : {Sizes{300, 500}, Sizes{4000, 40}}) {
        const int32_t n = sizes.n, m = sizes.m, slots = 4;
        SCOPED_TRACE(testing::Message() << n << " main vertices, " << m << " guest vertices");
        std::mt19937 rng(29);
        std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
        auto cloud = [&](int32_t count) {
            std::vector<float> xyz(3 * static_cast<size_t>(count));
            for (float& c : xyz) c = coord(rng);
            return xyz;
        };
        const std::vector<float> main = cloud(n), guest = cloud(m), mainKey = cloud(n);
        for (host::Bounds bounds : {host::Bounds::fenceAfter, host::Bounds::fenceBefore})
            for (int32_t K : {slots, slots + 3}) {
                SCOPED_TRACE(testing::Message() << "K " << K << (bounds == host::Bounds::fenceAfter ? ", fenced after" : ", fenced before"));
                qt::RigInput input{main, guest, {}, {}, mainKey, slots, 0.0, kFill};
                input.bounds = bounds;
                qt::Rig rig(input);
                const bool exact = bounds == host::Bounds::fenceAfter;
                // Indices mostly of the main vertices, some just outside them or
                // no vertex number at all.
                const double strays[] = {-1.0, static_cast<double>(n), n + 0.5, -0.5, 2.9, kNaN, kInf, 3e9};
                for (int32_t i = 0; i < m; ++i)
                    for (int32_t j = 0; j < slots; ++j) {
                        double index = rng() % 16 == 0 ? strays[rng() % 8] : static_cast<double>(rng() % n);
                        const double weight = rng() % 32 == 0 ? kInf : static_cast<double>(coord(rng));
                        rig.setInfluence(i, j, index, weight);
                    }
                ref::ApplyInput in = rig.applyInput(K);
                for (int32_t i = 0; i < m; ++i) {
                    void* rest = host::element(rig.guestRest, i);
                    void* list = host::element(rig.table, i);
                    const int32_t j = static_cast<int32_t>(rng() % slots);
                    switch (rng() % 16) {
                    case 0: host::setPropPointer(rest, nullptr); in.guestRest[i].clear(); break;
                    case 1: shortenValues(rig.s, exact, rest, 2); in.guestRest[i].resize(2); break;
                    case 2: host::setPropPointer(list, nullptr); in.table[i].clear(); break;
                    case 3: shortenList(rig.s, exact, list, j); in.table[i].resize(j); break;
                    case 4: host::setPropPointer(rig.influence(i, j), nullptr); in.table[i][j].clear(); break;
                    case 5: shortenValues(rig.s, exact, rig.influence(i, j), 1); in.table[i][j].resize(1); break;
                    case 6: shortenValues(rig.s, exact, rig.influence(i, j), 0); in.table[i][j].clear(); break;
                    default: break;
                    }
                }
                for (int32_t k = 0; k < n; ++k) {
                    void* rest = host::element(rig.mainRest, k);
                    switch (rng() % 20) {
                    case 0: host::setPropPointer(rest, nullptr); in.mainRest[k].clear(); break;
                    case 1: shortenValues(rig.s, exact, rest, 2); in.mainRest[k].resize(2); break;
                    default: break;
                    }
                }
                // The guest's lists end before its mesh does, at different
                // places, and the main rest positions before the main key block.
                shortenList(rig.s, exact, rig.guestRest, m - 7);
                in.guestRest.resize(m - 7);
                shortenList(rig.s, exact, rig.table, m - 3);
                in.table.resize(m - 3);
                shortenList(rig.s, exact, rig.mainRest, n - 5);
                in.mainRest.resize(n - 5);
                expectAsModel(rig, K, in);
            }
    }
}

TEST(Apply, GuestKeyShorterThanTheMesh) {
    Base rig;
    // Room for three vertices, but the block says one.
    float* data = host::keyBlockData(rig.guestKey);
    rig.s.addKeyBlockRaw(rig.guestMesh, 1, data);
    ref::ApplyInput in = rig.applyInput(2);
    in.guestKey.resize(3);
    const ref::Applied want = ref::apply(in);
    const std::string out =
        qt::captureStdout([&] { qt::api().applyWeights(rig.guestOb, 1, rig.mainOb, 0, 2); });
    EXPECT_EQ(out, want.messages);
    std::vector<float> key = want.guestKey;
    key.resize(9, kFill); // the vertices past the block's end stay as they were
    EXPECT_EQ(qt::bitsOf(rig.guestKeyData()), qt::bitsOf(key));
}

} // namespace
