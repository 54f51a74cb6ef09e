// Diagnostic printers: the coordinate dump of a key block, the partner name
// printer (oS), and the test-list dump that overwrites f_oA/test with 68.7.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "layout.h"
#include "standin.h"

namespace L = quorvel::layout;

namespace {

// Base fixture for the printer tests. Googletest constructs a new fixture object for each test, so
// a test starts with its own empty scene, fills it through s, and calls the library through api.
// Tests that expect no change to the scene go through expectPrintsOnly; the list dump, which
// writes to its input, uses the checks in TestList instead.
class Printers : public ::testing::Test {
protected:
    // Runs after the body of each test that uses this fixture, so a write that damages the scene's
    // guards fails a test even when its printed text was right.
    void TearDown() override { EXPECT_TRUE(s.guardsIntact()); }

    /* Runs fn, expects it to print `want` and to leave every host byte as it was. */
    void expectPrintsOnly(const std::function<void()>& fn, const std::string& want) {
        // The snapshot has to come before the call and after all building: anything added to the
        // scene later would show up as a change made by the printer.
        const std::vector<unsigned char> before = s.snapshot();
        EXPECT_EQ(qt::captureStdout(fn), want);
        EXPECT_EQ(s.snapshot(), before);
    }

    host::Scene s;
    const qt::Api& api = qt::api();
};

/* ---- coordinate dump --------------------------------------------------------- */

std::string keyFloatLines(const std::vector<float>& floats) {
    // Expected text for one block: one formatted line per float, in storage order, and an empty
    // string for an empty vector. The cast to double is exact, and a float passed to a
    // printf-style format is promoted the same way, so no rounding enters here.
    std::string out;
    for (float f : floats) out += qt::format(gbk::kKeyFloat, static_cast<double>(f));
    return out;
}

TEST_F(Printers, CoordinateDumpPrintsEveryFloatOfTheChosenBlock) {
    // The blocks hold 6, 3 and 9 floats while the mesh below has 6. A dump that took its length
    // from the mesh would run past the second block and cut the third one short.
    const std::vector<std::vector<float>> blocks = {
        {1.5f, -2.25f, 0.1f, 123456.789f, -0.0f, 3.0e38f},
        {7, 8, 9},
        {-1, -2, -3, 4, 5, 6, 1e-7f, 0.5f, 2},
    };
    void* me = s.mesh("MEa", {0, 0, 0, 1, 1, 1});
    for (const std::vector<float>& b : blocks) s.addKeyBlock(me, b);
    void* ob = s.object("OBa", me);
    // Blocks are added in vector order, so k picks both the block to print and the floats to
    // expect.
    for (int32_t k = 0; k < static_cast<int32_t>(blocks.size()); ++k) {
        SCOPED_TRACE(k);
        expectPrintsOnly([&] { api.printKeyBlock(ob, k); }, keyFloatLines(blocks[k]));
    }
}

/* C runtimes print the sign of a NaN differently; every build prints
** "nan" and "inf" with the same bytes, whatever the NaN's sign bit. */
TEST_F(Printers, NonFiniteValuesPrintTheSameInEveryBuild) {
    // The values are given as bits because a NaN's sign and payload cannot be fixed reliably by a
    // literal or by arithmetic. In order: a positive NaN, the same with the sign bit set, a
    // negative one with other payload bits, then both infinities.
    const uint32_t patterns[] = {0x7FC00000u, 0xFFC00000u, 0xFFC12345u, 0x7F800000u, 0xFF800000u};
    const char* shown[] = {"nan", "nan", "nan", "inf", "-inf"};
    std::vector<float> floats;
    for (uint32_t p : patterns) floats.push_back(qt::floatFromBits(p));
    floats.push_back(0.0f); /* pads the block to whole positions */
    void* me = s.mesh("MEa", {0, 0, 0, 0, 0, 0});
    s.addKeyBlock(me, floats);
    void* ob = s.object("OBa", me);
    std::string want;
    // The line is spelled out here instead of being built by qt::format, so the expectation does
    // not depend on how the C runtime prints a NaN. The sign is dropped for NaNs but kept for the
    // negative infinity.
    for (const char* t : shown) want += std::string("C__kb->data=") + t + "\n";
    want += "C__kb->data=0.000000\n";
    expectPrintsOnly([&] { api.printKeyBlock(ob, 0); }, want);
}

TEST_F(Printers, CoordinateDumpPrintsNothingWithoutABlockOrData) {
    void* me = s.mesh("MEa", {0, 0, 0, 0, 0, 0});
    // Key 0 is the one well-formed block. If a bad index were clamped or wrapped to 0, its six
    // lines would appear where the cases below expect nothing.
    s.addKeyBlock(me, {1, 2, 3, 4, 5, 6});
    s.addKeyBlockRaw(me, 0, s.floats({}));         /* key 1: 0 vertices */
    s.addKeyBlockRaw(me, 2, nullptr);              /* key 2: no data */
    s.addKeyBlockRaw(me, -1, s.floats({1, 2, 3})); /* key 3: negative count */
    void* ob = s.object("OBa", me);
    void* noKey = s.object("OBnokey", s.mesh("MEnokey", {0, 0, 0}));
    void* noMesh = s.object("OBnomesh", nullptr);
    struct Case {
        const char* what;
        void* ob;
        int32_t key;
    };
    // The mesh has keys 0 to 3, so 4 is the first index past the end. The extreme indices catch
    // arithmetic on the index that overflows before it is checked.
    const Case cases[] = {
        {"0 vertices", ob, 1},
        {"no data", ob, 2},
        {"negative count", ob, 3},
        {"key index past the end", ob, 4},
        {"key index far past the end", ob, INT32_MAX},
        {"key index -1", ob, -1},
        {"key index INT32_MIN", ob, INT32_MIN},
        {"mesh without key", noKey, 0},
        {"object without mesh", noMesh, 0},
        {"null object", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectPrintsOnly([&] { api.printKeyBlock(c.ob, c.key); }, "");
    }
}

/* ---- partner name printer ------------------------------------------------------ */

std::string partnerLines(int32_t stored, const std::string& name) {
    // Expected text when the property is found: the heading, the stored integer, then the name.
    // The integer is a separate argument because it is printed even when it leads to no object.
    return std::string(gbk::kPartnerFound) + qt::format(gbk::kPartnerValue, stored) +
           qt::format(gbk::kPartnerName, name.c_str());
}

class PartnerName : public Printers {
protected:
    // The property stores the partner as a 32-bit integer, so both objects must lie at addresses
    // that fit. Where no such storage is available, GTEST_SKIP in SetUp keeps the test body from
    // running at all.
    void SetUp() override {
        partner = s.lowObject("OBpartner", s.mesh("MEpartner", {0, 0, 0}));
        // A decoy with a valid address of its own: following the wrong property prints its name
        // instead of failing silently.
        other = s.lowObject("OBother", nullptr);
        if (!partner || !other) GTEST_SKIP() << "no storage at an address a 32-bit partner value can hold";
    }
    void* partner = nullptr;
    void* other = nullptr;
};

TEST_F(PartnerName, PrintsTheNameOfTheObjectInOs) {
    const int32_t v = host::addressValue(partner);
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int32_t>> root;
    };
    // Members are added in the order listed, so the cases put oS first, second and third. Taking
    // the first integer, or taking oA, would give the wrong value in the later cases.
    const Case cases[] = {
        {"only oS", {{"oS", v}}},
        {"oA ignored, listed first", {{"oA", host::addressValue(other)}, {"oS", v}}},
        {"after other members", {{"iO", 3}, {"oA", 0}, {"oS", v}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = s.object("OBmain", nullptr);
        void* root = s.properties(ob);
        for (const auto& m : c.root) s.add(root, s.intProp(m.first, m.second));
        expectPrintsOnly([&] { api.printPartnerName(ob); }, partnerLines(v, "OBpartner"));
    }
}

TEST_F(PartnerName, NameIsTheWholeFieldBoundedByItsSize) {
    /* The bytes after the name field up to ID.properties are filled too, so
    ** that a read that does not stop at the field's end shows in the output. */
    const std::string filler(L::kIdProperties - L::kIdName, 'Z');
    struct Case {
        const char* what;
        std::string field; /* bytes written from the start of ID.name */
        std::string printed;
    };
    /* The field's size is the profile's (66 bytes up to 4.x, 258 in 5.x). */
    const std::string longest = "OB" + std::string(L::kIdNameSize - 3, 'n');
    // With a 66-byte field, the string above is 2 + 63 = 65 characters, leaving one byte for the
    // NUL, and this one is 2 + 64 = 66, leaving none. In the second case nothing but the field's
    // size can end the read.
    const std::string whole = "OB" + std::string(L::kIdNameSize - 2, 'm');
    // Strings with a NUL inside are built with an explicit length, since a constructor taking just
    // the pointer would stop at the NUL. In the first case the bytes "cd" after it must not be
    // printed.
    const Case cases[] = {
        {"short", std::string("OBab\0cd", 7), "OBab"},
        {"empty", std::string(1, '\0'), ""},
        {"the field less one, and NUL", longest + std::string(1, '\0'), longest},
        {"the whole field, no NUL", whole, whole},
        {"type code is printed too", std::string("MEmesh\0", 7), "MEmesh"},
    };
    void* ob = s.object("OBmain", nullptr);
    s.add(s.properties(ob), s.intProp("oS", host::addressValue(partner)));
    char* name = static_cast<char*>(partner) + L::kIdName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filler goes in first on every pass and the field on top of it. This also wipes the
        // previous case's name, so a short name is followed by Z bytes and not by leftovers.
        memcpy(name, filler.data(), filler.size());
        memcpy(name, c.field.data(), c.field.size());
        expectPrintsOnly([&] { api.printPartnerName(ob); }, partnerLines(host::addressValue(partner), c.printed));
    }
}

TEST_F(PartnerName, OsHoldingZeroIsNotFollowed) {
    void* ob = s.object("OBmain", nullptr);
    s.add(s.properties(ob), s.intProp("oS", 0));
    // The property exists, so the found lines are expected, with the value 0 and the text "(null)"
    // in place of a name. This differs from a missing oS, which gives the not-found line.
    expectPrintsOnly([&] { api.printPartnerName(ob); }, partnerLines(0, "(null)"));
}

// Each object offers a tempting near miss: a valid address under oA, an oS one level down inside a
// group, and a name that differs in case. The last two have no property at all, or are no object.
TEST_F(PartnerName, WithoutOsOnlyTheNotFoundLine) {
    void* withOa = s.object("OBa", nullptr);
    s.add(s.properties(withOa), s.intProp("oA", host::addressValue(partner)));
    void* nested = s.object("OBb", nullptr);
    s.add(s.add(s.properties(nested), s.group("f_oA")), s.intProp("oS", host::addressValue(partner)));
    void* caseMismatch = s.object("OBc", nullptr);
    s.add(s.properties(caseMismatch), s.intProp("OS", host::addressValue(partner)));
    void* bare = s.object("OBd", nullptr);
    // The cast is needed because the braced list must deduce a single element type; a bare nullptr
    // beside void* values would not compile.
    for (void* ob : {withOa, nested, caseMismatch, bare, static_cast<void*>(nullptr)})
        expectPrintsOnly([&] { api.printPartnerName(ob); }, gbk::kNoPartnerName);
}

/* ---- test-list dump ---------------------------------------------------------------- */

using Values = std::vector<std::vector<double>>;

/* The dump of elements as they are found: the length line, then one pair
** per double, the second line always 68.7. */
std::string dumpLines(int32_t len, const Values& found) {
    // The length is passed apart from the values because a damaged list can record a length that
    // does not match what is reached, such as -2 with no values. For length 1 and the single value
    // 1.5 the result is three lines: the length, 1.5, then 68.7.
    std::string out = qt::format(gbk::kTestListLength, len);
    for (const std::vector<double>& e : found)
        for (double v : e) out += qt::format(gbk::kTestValueBefore, v) + qt::format(gbk::kTestValueAfter, 68.7);
    return out;
}

// Helpers for a dump that changes what it reads. A test takes a snapshot, runs the dump, checks
// that the values reached are 68.7, writes the old values back and compares with the snapshot; any
// difference left is a stray write.
class TestList : public Printers {
protected:
    /* ob with f_oA / test holding these elements. */
    void* testList(void* ob, const Values& elements) {
        void* fOA = s.add(s.properties(ob), s.group("f_oA"));
        // An array of doubles placed ahead of the list in the same group. The search for "test"
        // must pass over it, and its values must not be overwritten.
        s.add(fOA, s.doubleArray("fVerts", {9, 9, 9}));
        void* list = s.add(fOA, s.list("test", static_cast<int32_t>(elements.size())));
        for (size_t i = 0; i < elements.size(); ++i) s.setDoubles(host::element(list, static_cast<int32_t>(i)), elements[i]);
        return list;
    }
    // Walks each element by its own recorded length, so empty elements pass without a comparison.
    // The caller gives the number of elements.
    static void expectAll(const void* list, size_t elements, double want) {
        for (size_t i = 0; i < elements; ++i) {
            const void* e = host::element(list, static_cast<int32_t>(i));
            for (int32_t j = 0; j < host::propLen(e); ++j) EXPECT_EQ(host::value(e, j), want) << i << "," << j;
        }
    }
    /* Puts the values back, so that a snapshot comparison then shows whether
    ** anything else was written. */
    static void restore(void* list, const Values& elements) {
        for (size_t i = 0; i < elements.size(); ++i)
            for (size_t j = 0; j < elements[i].size(); ++j)
                host::setValue(host::element(list, static_cast<int32_t>(i)), static_cast<int32_t>(j), elements[i][j]);
    }
};

TEST_F(TestList, DumpsOverwritesWith68_7AndChangesNothingElse) {
    struct Case {
        const char* what;
        Values elements;
    };
    // An empty list and a list with one empty element both print no values, but their length lines
    // differ: 0 and 1. Elements of different lengths show that each one's own length is used, not
    // the first one's.
    const Case cases[] = {
        {"2 x 3", {{1.5, -2, 3.25}, {0.1, 1e10, -0.0}}},
        {"empty list", {}},
        {"different lengths", {{1}, {}, {2, 3, 4, 5}, {-6, 7}}},
        {"one empty element", {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = s.object("OBa", nullptr);
        void* list = testList(ob, c.elements);
        const std::vector<unsigned char> before = s.snapshot();
        std::string out = qt::captureStdout([&] { api.printTestList(ob); });
        EXPECT_EQ(out, dumpLines(static_cast<int32_t>(c.elements.size()), c.elements));
        expectAll(list, c.elements.size(), 68.7);
        // This must follow expectAll, which needs the overwritten values, and come before the
        // snapshot comparison, which needs the old ones.
        restore(list, c.elements);
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST_F(TestList, SecondDumpPrints68_7OnBothLines) {
    const Values elements = {{1.5, -2, 3.25}, {0.1}};
    void* ob = s.object("OBa", nullptr);
    void* list = testList(ob, elements);
    // The output of the first dump is dropped; it is run for its side effect of leaving 68.7 in
    // all four values.
    qt::captureStdout([&] { api.printTestList(ob); });
    const Values overwritten = {{68.7, 68.7, 68.7}, {68.7}};
    std::string out = qt::captureStdout([&] { api.printTestList(ob); });
    EXPECT_EQ(out, dumpLines(2, overwritten));
    expectAll(list, 2, 68.7);
}

TEST_F(TestList, KeepsInsideTheLengthsItIsGiven) {
    /* Each case breaks one length; `found` is what the dump may reach, and
    ** everything else must stay as built. */
    struct Case {
        const char* what;
        Values elements;                /* as built */
        // A plain function pointer is enough, because the lambdas below capture nothing and so
        // convert to it.
        void (*damage)(void* list);     /* what is then changed in the list */
        int32_t len;                    /* the list's len after damage */
        Values found;                   /* the values the dump reaches */
    };
    const Case cases[] = {
        {"element with null data and len 3", {{1, 2}, {3, 4, 5}, {6}},
         [](void* l) { host::setPropPointer(host::element(l, 1), nullptr); }, 3, {{1, 2}, {}, {6}}},
        {"element with len 0 over real data", {{1, 2}, {3, 4, 5}, {6}},
         [](void* l) { host::setPropLen(host::element(l, 1), 0); }, 3, {{1, 2}, {}, {6}}},
        {"element with negative len", {{1, 2}, {3, 4, 5}, {6}},
         [](void* l) { host::setPropLen(host::element(l, 1), -3); }, 3, {{1, 2}, {}, {6}}},
        {"element len shorter than its storage", {{1, 2, 3, 4}},
         [](void* l) { host::setPropLen(host::element(l, 0), 2); }, 1, {{1, 2}}},
        {"list len shorter than its storage", {{1}, {2}, {3}},
         [](void* l) { host::setPropLen(l, 2); }, 2, {{1}, {2}}},
        {"list len 0 over real storage", {{1}, {2}},
         [](void* l) { host::setPropLen(l, 0); }, 0, {}},
        {"negative list len", {{1}, {2}},
         [](void* l) { host::setPropLen(l, -2); }, -2, {}},
        /* No element storage: the length line as recorded, then nothing. */
        {"null element storage, len 3", {{1}, {2}, {3}},
         [](void* l) { host::setPropPointer(l, nullptr); }, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = s.object("OBa", nullptr);
        void* list = testList(ob, c.elements);
        // Saved before the damage, because the last case sets the list's pointer to null and the
        // elements could then no longer be reached through the list.
        void* storage = host::propPointer(list);
        c.damage(list);
        // Taken after the damage, so that the deliberate change to a length or pointer is part of
        // the expected state.
        const std::vector<unsigned char> before = s.snapshot();
        std::string out = qt::captureStdout([&] { api.printTestList(ob); });
        EXPECT_EQ(out, dumpLines(c.len, c.found));
        /* The values reached hold 68.7; put them back and nothing else moved. */
        for (size_t i = 0; i < c.found.size(); ++i) {
            // Elements lie one stride apart in the saved storage, so the address is computed
            // directly and does not depend on the damaged list.
            void* e = static_cast<char*>(storage) + i * L::kPropStride;
            for (size_t j = 0; j < c.found[i].size(); ++j) {
                EXPECT_EQ(host::value(e, static_cast<int32_t>(j)), 68.7) << i << "," << j;
                host::setValue(e, static_cast<int32_t>(j), c.found[i][j]);
            }
        }
        // This covers the values beyond a shortened length too. With {1, 2, 3, 4} cut to length 2,
        // the loop restores 1 and 2, and the comparison fails unless 3 and 4 were left alone.
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST_F(TestList, MissingListPrintsOnlyItsLine) {
    struct Case {
        const char* what;
        void (*build)(host::Scene&, void* root);
    };
    // The list counts only when it is named exactly "test" and sits directly in f_oA at the root.
    // The cases miss by one step each: no group, no list, one level too high, the wrong group, one
    // level too deep, and a capital letter.
    const Case cases[] = {
        {"no f_oA", [](host::Scene& sc, void* root) { sc.add(root, sc.intProp("oS", 1)); }},
        {"f_oA without test",
         [](host::Scene& sc, void* root) { sc.add(sc.add(root, sc.group("f_oA")), sc.doubleArray("fVerts", {1})); }},
        {"test at the root", [](host::Scene& sc, void* root) { sc.add(root, sc.list("test", 1)); }},
        {"test under f_oS",
         [](host::Scene& sc, void* root) { sc.add(sc.add(root, sc.group("f_oS")), sc.list("test", 1)); }},
        {"test inside f_oA/fWeight",
         [](host::Scene& sc, void* root) {
             sc.add(sc.add(sc.add(root, sc.group("f_oA")), sc.group("fWeight")), sc.list("test", 1));
         }},
        {"Test", [](host::Scene& sc, void* root) { sc.add(sc.add(root, sc.group("f_oA")), sc.list("Test", 1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = s.object("OBa", nullptr);
        c.build(s, s.properties(ob));
        // Unlike a dump that finds its list, this one must leave the scene unchanged, so the check
        // for printing alone applies.
        expectPrintsOnly([&] { api.printTestList(ob); }, gbk::kNoTestList);
    }
    // This object is made without the s.properties call that the cases above use, and the null
    // object after it must give the same single line.
    void* bare = s.object("OBbare", nullptr);
    expectPrintsOnly([&] { api.printTestList(bare); }, gbk::kNoTestList);
    expectPrintsOnly([&] { api.printTestList(nullptr); }, gbk::kNoTestList);
}

} // namespace
