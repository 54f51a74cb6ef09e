// Record bookkeeping: the partner address (oA, else oS), the change test and
// the reset of the recorded vertex count (iO), and the count text (sO).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness.h"
#include "layout.h"
#include "standin.h"

namespace L = quorvel::layout;

namespace {

class Bookkeeping : public ::testing::Test {
protected:
    // Runs after each test, including those of derived fixtures, so a write just outside a block
    // fails a test that checks nothing about it directly.
    void TearDown() override { EXPECT_TRUE(s.guardsIntact()); }

    /* An object whose mesh has `totvert` vertices (no vertex array: only
    ** Mesh.totvert is the count). */
    void* objectWithCount(int32_t totvert) { return s.object("OBob", s.meshRaw("MEob", totvert, nullptr)); }

    // Shared by the whole test body: objects made for earlier rows of a table stay in the scene
    // and are covered by later snapshots too.
    host::Scene s;
    const qt::Api& api = qt::api();
};

/* The partner value widened with sign to address width, built bit by bit. */
uintptr_t widened(int32_t v) {
    // Going through uint32_t first stops the compiler from extending the sign, so the expectation
    // does not rest on the same conversion it checks. For -2 the low word is FFFFFFFE, and the
    // upper half is filled with ones only where addresses are 64 bits wide.
    uint64_t low = static_cast<uint32_t>(v);
    uint64_t bits = (qt::kWide && v < 0) ? (0xFFFFFFFF00000000ull | low) : low;
    return static_cast<uintptr_t>(bits);
}

/* ---- partner lookup ------------------------------------------------------ */

struct Member {
    // One integer property to put in the root group. A list of these keeps its order, which
    // matters for the rows about listing order and repeated names.
    const char* name;
    int32_t value;
};

TEST_F(Bookkeeping, PartnerLookupTriesOaThenOs) {
    struct Case {
        const char* what;
        std::vector<Member> root;
        // Needed beside the value because a stored 0 and a missing partner both return 0; the
        // printed message is what separates them.
        bool found;
        int32_t value;
    };
    // The name decides before the position does: oA wins even when oS is listed first, and
    // position matters only between two entries of the same name.
    const Case cases[] = {
        {"both: oA wins", {{"oA", 123}, {"oS", 456}}, true, 123},
        {"both, oS listed first: oA still wins", {{"oS", 456}, {"oA", 123}}, true, 123},
        {"only oS", {{"iO", 9}, {"oS", 456}}, true, 456},
        {"oA = -2", {{"oA", -2}}, true, -2},
        {"oA = INT32_MIN", {{"oA", INT32_MIN}}, true, INT32_MIN},
        {"oA = INT32_MAX", {{"oA", INT32_MAX}}, true, INT32_MAX},
        {"only oS, negative", {{"oS", -7}}, true, -7},
        {"oA holding 0 is found", {{"oA", 0}, {"oS", 456}}, true, 0},
        {"two oA: the earlier", {{"oA", 5}, {"oA", 7}}, true, 5},
        {"OA is not oA, so oS", {{"OA", 9}, {"oS", 3}}, true, 3},
        {"neither", {{"iO", 5}, {"sO", 1}}, false, 0},
        {"names are case-sensitive", {{"OA", 1}, {"os", 2}, {"oa", 3}}, false, 0},
        {"near misses", {{"oA ", 1}, {"o", 2}, {"oSx", 3}}, false, 0},
        {"empty root group", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = s.object("OBguest", nullptr);
        void* root = s.properties(ob);
        for (const Member& m : c.root) s.add(root, s.intProp(m.name, m.value));
        // A lookup must leave the records alone, so the scene is compared with this once the call
        // is over.
        const std::vector<unsigned char> before = s.snapshot();
        intptr_t got = 0;
        std::string out = qt::captureStdout([&] { got = api.partner(ob); });
        if (c.found) {
            EXPECT_EQ(out, "");
            // Compared at full address width, so a negative value that was extended with zeros
            // would fail on a 64-bit platform.
            EXPECT_EQ(static_cast<uintptr_t>(got), widened(c.value));
        } else {
            EXPECT_EQ(out, gbk::kNoPartner);
            EXPECT_EQ(got, 0);
        }
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST_F(Bookkeeping, PartnerIsLookedUpOnlyInTheRootGroup) {
    void* ob = s.object("OBguest", nullptr);
    void* group = s.add(s.properties(ob), s.group("f_oA"));
    s.add(group, s.intProp("oA", 123));
    s.add(group, s.intProp("oS", 456));
    // Starts at -1 so that the 0 expected below must come from the call and cannot be left over.
    intptr_t got = -1;
    EXPECT_EQ(qt::captureStdout([&] { got = api.partner(ob); }), gbk::kNoPartner);
    EXPECT_EQ(got, 0);
}

TEST_F(Bookkeeping, PartnerOfNullObjectOrObjectWithoutProperties) {
    void* bare = s.object("OBbare", nullptr);
    // The cast gives both list elements the type void*; a plain nullptr beside bare would leave
    // the loop without a common type to deduce.
    for (void* ob : {static_cast<void*>(nullptr), bare}) {
        intptr_t got = -1;
        EXPECT_EQ(qt::captureStdout([&] { got = api.partner(ob); }), gbk::kNoPartner);
        EXPECT_EQ(got, 0);
    }
}

/* ---- change test --------------------------------------------------------- */

TEST_F(Bookkeeping, ChangeTestComparesRecordedWithMeshCount) {
    struct Case {
        const char* what;
        bool hasIO;
        int32_t iO;
        bool hasMesh;
        // For rows without a mesh this has to be 0, because it is also the count expected in the
        // printed line.
        int32_t totvert;
        // Without iO the answer is 0 even for a mesh with 8 vertices: nothing recorded means no
        // change is reported.
        uint8_t changed;
    };
    const Case cases[] = {
        {"equal", true, 8, true, 8, 0},
        {"mesh grew", true, 8, true, 9, 1},
        {"mesh shrank", true, 9, true, 8, 1},
        {"both zero", true, 0, true, 0, 0},
        {"reset, empty mesh", true, -1, true, 0, 1},
        {"large equal", true, INT32_MAX, true, INT32_MAX, 0},
        {"no mesh data counts as 0: equal", true, 0, false, 0, 0},
        {"no mesh data counts as 0: differs", true, 3, false, 0, 1},
        {"no iO", false, 0, true, 8, 0},
        {"no iO, no mesh data", false, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = c.hasMesh ? objectWithCount(c.totvert) : s.object("OBob", nullptr);
        void* root = s.properties(ob);
        // A neighbouring integer that often equals the mesh count, so reading the wrong property
        // would give a wrong answer in the rows that expect a change.
        s.add(root, s.intProp("oA", 8));
        if (c.hasIO) s.add(root, s.intProp("iO", c.iO));
        const std::vector<unsigned char> before = s.snapshot();
        // Neither 0 nor 1, so a result byte that was not set would be noticed.
        uint8_t got = 0xEE;
        std::string out = qt::captureStdout([&] { got = api.meshChanged(ob); });
        std::string want = gbk::kChangeTestTitle;
        // Recorded count first, mesh count second. The values are printed only if iO was found;
        // otherwise the other message takes their place.
        want += c.hasIO ? qt::format(gbk::kChangeTestValues, c.iO, c.totvert) : gbk::kNoRecordedCount;
        EXPECT_EQ(out, want);
        EXPECT_EQ(got, c.changed); /* the whole byte: exactly 0 or 1 */
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST_F(Bookkeeping, ChangeTestFindsIoOnlyInTheRootGroup) {
    void* ob = objectWithCount(8);
    // The nested 3 differs from the mesh's 8, so a search that went below the root would report a
    // change. The expected 0 shows that it did not.
    s.add(s.add(s.properties(ob), s.group("f_oA")), s.intProp("iO", 3));
    uint8_t got = 0xEE;
    std::string out = qt::captureStdout([&] { got = api.meshChanged(ob); });
    EXPECT_EQ(out, std::string(gbk::kChangeTestTitle) + gbk::kNoRecordedCount);
    EXPECT_EQ(got, 0);
}

TEST_F(Bookkeeping, ChangeTestOfNullObject) {
    uint8_t got = 0xEE;
    std::string out = qt::captureStdout([&] { got = api.meshChanged(nullptr); });
    EXPECT_EQ(out, std::string(gbk::kChangeTestTitle) + gbk::kNoRecordedCount);
    EXPECT_EQ(got, 0);
}

/* ---- count reset ----------------------------------------------------------- */

TEST_F(Bookkeeping, ResetStoresMinusOneAndChangeTestThenReportsAChange) {
    struct Case {
        int32_t old;
        int32_t totvert;
    };
    // A mesh that counts 0 or more vertices cannot match -1, so the reset forces the next change
    // test to report a change, even for an empty mesh (-1 against 0) and for a record that already
    // held -1.
    const Case cases[] = {{8, 8}, {0, 0}, {-1, 0}, {INT32_MIN, 5}, {INT32_MAX, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old);
        void* ob = objectWithCount(c.totvert);
        void* root = s.properties(ob);
        s.add(root, s.intProp("oS", 7));
        void* iO = s.add(root, s.intProp("iO", c.old));
        // Has the same value as iO and follows it, so a reset that hit the wrong property would
        // leave a difference in the snapshot.
        s.add(root, s.intProp("iX", c.old));
        const std::vector<unsigned char> before = s.snapshot();

        std::string out = qt::captureStdout([&] { api.resetCount(ob); });
        // The value is printed twice, before and after the write, so the log shows what was
        // replaced.
        EXPECT_EQ(out, std::string(gbk::kResetTitle) + qt::format(gbk::kResetValue, c.old) +
                           qt::format(gbk::kResetValue, -1));
        EXPECT_EQ(host::propInt(iO), -1);
        /* Nothing but the value of iO changed. */
        host::setPropInt(iO, c.old);
        EXPECT_EQ(s.snapshot(), before);
        // Puts the reset value back, since the change test that follows needs it in place.
        host::setPropInt(iO, -1);

        uint8_t changed = 0xEE;
        out = qt::captureStdout([&] { changed = api.meshChanged(ob); });
        EXPECT_EQ(out, std::string(gbk::kChangeTestTitle) + qt::format(gbk::kChangeTestValues, -1, c.totvert));
        EXPECT_EQ(changed, 1);
    }
}

TEST_F(Bookkeeping, ResetWithoutIoChangesNothing) {
    void* plain = objectWithCount(4);
    s.add(s.properties(plain), s.intProp("oA", 3));
    void* nested = objectWithCount(4);
    // This iO sits inside f_oA, where neither the reset nor the change test looks for it.
    s.add(s.add(s.properties(nested), s.group("f_oA")), s.intProp("iO", 3)); /* wrong level */
    void* bare = s.object("OBbare", nullptr);
    for (void* ob : {plain, nested, bare, static_cast<void*>(nullptr)}) {
        const std::vector<unsigned char> before = s.snapshot();
        std::string out = qt::captureStdout([&] { api.resetCount(ob); });
        EXPECT_EQ(out, std::string(gbk::kResetTitle) + gbk::kNoRecordedCount);
        EXPECT_EQ(s.snapshot(), before);
    }
}

/* ---- count recorder ---------------------------------------------------------- */

/* The eight bytes at a property's data.val, read as one double. */
double valBytesAsDouble(const void* prop) {
    // Copying the bytes avoids reading an int or a pointer through a double lvalue, which the
    // language does not allow, and asks nothing of the alignment.
    double d;
    memcpy(&d, static_cast<const char*>(prop) + L::kPropVal, sizeof d);
    return d;
}

/* What the recorder prints for a probe named "1", before the count line. */
std::string probeLines(const void* probe, const std::string& text) {
    // The value line shows the raw bytes at data.val whatever the probe's type is, so the
    // expectation is computed from the record itself. The text is given by the caller because it
    // depends on the type.
    return qt::format(gbk::kProbeName, "1") + qt::format(gbk::kProbeValue, valBytesAsDouble(probe)) +
           qt::format(gbk::kProbeText, text.c_str());
}

class CountRecorder : public Bookkeeping {
protected:
    /* ob with f_oA / fWeight, and the probe put in it. */
    void* withProbe(void* ob, void* probe) {
        // Adds a new f_oA and a new fWeight on each call, so use it once per object; a second call
        // would leave two groups of the same name.
        void* weights = s.add(s.add(s.properties(ob), s.group("f_oA")), s.group("fWeight"));
        s.add(weights, probe);
        return probe;
    }
    /* A count text whose whole buffer is '#', no NUL. */
    void* countText(void* ob, int32_t bufferSize) {
        // With no NUL to begin with, one found later must have been written by the recorder. A
        // size of zero or less gets no contents, while bufferSize itself is passed on unchanged.
        return s.add(s.properties(ob), s.stringProp("sO", std::string(bufferSize > 0 ? bufferSize : 0, '#'), bufferSize));
    }
    static std::string bufferOf(const void* prop, size_t n) {
        // Takes exactly n bytes, NULs included, so n must not exceed what the buffer holds.
        return std::string(static_cast<const char*>(host::propPointer(prop)), n);
    }
};

TEST_F(CountRecorder, WritesTheCountTruncatedToTheBuffer) {
    struct Case {
        int32_t totvert;
        // Counts the NUL as well, so at most bufferSize - 1 characters fit: 250 in 3 bytes becomes
        // 25.
        int32_t bufferSize;
        const char* text; /* as written, before its NUL */
    };
    // The longest text, that of INT32_MIN, has 11 characters and needs 12 bytes; with 11 its last
    // digit is lost. The sign is treated as a character like the others, so -250 in 2 bytes leaves
    // just the minus.
    const Case cases[] = {
        {250, 4, "250"},
        {250, 3, "25"},
        {250, 2, "2"},
        {250, 1, ""},
        {250, 16, "250"},
        {0, 2, "0"},
        {7, 1, ""},
        {10, 3, "10"},
        {1000000, 8, "1000000"},
        {-5, 3, "-5"},
        {-250, 3, "-2"},
        {-250, 2, "-"},
        {INT32_MAX, 11, "2147483647"},
        {INT32_MIN, 12, "-2147483648"},
        {INT32_MIN, 11, "-214748364"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.totvert << " in " << c.bufferSize << " bytes");
        void* ob = objectWithCount(c.totvert);
        void* probe = withProbe(ob, s.doubleProp("1", 2.5));
        void* sO = countText(ob, c.bufferSize);
        // Kept so that the buffer can be refilled before the snapshots are compared.
        const std::string initial = bufferOf(sO, static_cast<size_t>(c.bufferSize));
        const std::vector<unsigned char> before = s.snapshot();

        std::string out = qt::captureStdout([&] { api.recordCount(ob); });
        // The count line prints the text as it stands in the buffer after truncation, not the full
        // number.
        EXPECT_EQ(out, probeLines(probe, "(null)") + qt::format(gbk::kCountText, c.text));
        const std::string text = c.text;
        // One byte more than the text, so the terminating NUL is checked along with it.
        EXPECT_EQ(bufferOf(sO, text.size() + 1), text + std::string(1, '\0'));
        // len is the capacity here and must keep its value; it is not set to the length of the
        // text.
        EXPECT_EQ(host::propLen(sO), c.bufferSize);
        /* Nothing outside the buffer changed. */
        memcpy(host::propPointer(sO), initial.data(), initial.size());
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST_F(CountRecorder, ObjectWithoutMeshDataIsNotFollowed) {
    /* The count written is the vertex count export's answer for this object. */
    void* ob = s.object("OBob", nullptr);
    void* probe = withProbe(ob, s.doubleProp("1", 1.0));
    // Twelve bytes hold the text of any 32-bit count, so truncation cannot blur the comparison.
    void* sO = countText(ob, 12);
    std::string out = qt::captureStdout([&] { api.recordCount(ob); });
    const std::string count = std::to_string(api.vertexCount(ob));
    EXPECT_EQ(out, probeLines(probe, "(null)") + qt::format(gbk::kCountText, count.c_str()));
    EXPECT_EQ(bufferOf(sO, count.size() + 1), count + std::string(1, '\0'));
}

TEST_F(CountRecorder, BufferWithoutRoomOrAddressIsNotWritten) {
    /* The count line then prints what the buffer holds, which is nothing for
    ** a buffer without room; a read past it would print its guard bytes. */
    struct Case {
        const char* what;
        // Kept apart from the recorded len so that a row can offer real memory and still forbid
        // its use: with len 0 over 4 bytes, nothing may be written or printed.
        int32_t bufferSize; /* bytes allocated */
        int32_t len;        /* IDProperty.len as recorded */
        bool nullBuffer;
        const char* printed;
    };
    // INT32_MIN is the value for which computing len - 1 would overflow, so the sign has to be
    // tested before any subtraction. A null buffer prints as (null) whatever len says.
    const Case cases[] = {
        {"len 0", 0, 0, false, ""},
        {"len 0 over a real buffer", 4, 0, false, ""},
        {"negative len", 4, -1, false, ""},
        {"INT32_MIN len", 4, INT32_MIN, false, ""},
        {"null buffer, len 4", 4, 4, true, "(null)"},
        {"null buffer, len 0", 0, 0, true, "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = objectWithCount(250);
        void* probe = withProbe(ob, s.doubleProp("1", 2.5));
        void* sO = countText(ob, c.bufferSize);
        // Overrides the length after the buffer was made, which is how the two sizes come to
        // disagree.
        host::setPropLen(sO, c.len);
        if (c.nullBuffer) host::setPropPointer(sO, nullptr);
        const std::vector<unsigned char> before = s.snapshot();
        std::string out = qt::captureStdout([&] { api.recordCount(ob); });
        EXPECT_EQ(out, probeLines(probe, "(null)") + qt::format(gbk::kCountText, c.printed));
        // Covers the buffer too, as nothing in these rows may be written at all.
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST_F(CountRecorder, PrintsTheProbeOfAnyType) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. The scene
        // arrives as a parameter, since each row is built only when its turn comes.
        void* (*make)(host::Scene&);
        const char* text;
    };
    // Only string probes print text; the others print (null). A string stops at its first NUL or
    // at len, whichever comes first, so abcd in 4 bytes without a NUL must not run on into the
    // guard bytes.
    const Case cases[] = {
        {"double", [](host::Scene& sc) { return sc.doubleProp("1", 3.25); }, "(null)"},
        {"negative double", [](host::Scene& sc) { return sc.doubleProp("1", -1234.5678); }, "(null)"},
        {"int, the four bytes after it as the record holds them",
         [](host::Scene& sc) { return sc.intProp("1", 123); }, "(null)"},
        {"group", [](host::Scene& sc) { return sc.group("1"); }, "(null)"},
        {"string", [](host::Scene& sc) { return sc.stringProp("1", "abc", 8); }, "abc"},
        {"string ended early", [](host::Scene& sc) { return sc.stringProp("1", std::string("ab\0cd", 5), 8); }, "ab"},
        {"string filling its buffer without NUL", [](host::Scene& sc) { return sc.stringProp("1", "abcd", 4); }, "abcd"},
        {"string with len 0", [](host::Scene& sc) { return sc.stringProp("1", "", 0); }, ""},
        {"string with null buffer",
         [](host::Scene& sc) {
             void* p = sc.stringProp("1", "abc", 4);
             host::setPropPointer(p, nullptr);
             return p;
         },
         "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = objectWithCount(250);
        void* probe = withProbe(ob, c.make(s));
        void* sO = countText(ob, 4);
        std::string out = qt::captureStdout([&] { api.recordCount(ob); });
        // The count is recorded after the probe lines whatever the probe's type, so an odd probe
        // does not stop it.
        EXPECT_EQ(out, probeLines(probe, c.text) + qt::format(gbk::kCountText, "250"));
        EXPECT_EQ(bufferOf(sO, 4), std::string("250\0", 4));
    }
}

TEST_F(CountRecorder, IntProbeValueJoinsTheIntWithTheFourBytesAfterIt) {
    /* Independent of how the record was filled: low word 123, high word of
    ** 2^52, so the double is 2^52 + 123 exactly. */
    void* ob = objectWithCount(1);
    void* probe = withProbe(ob, s.intProp("1", 123));
    // Exponent field 0x433 is 1075, and less the bias of 1023 that gives 2^52. At this size one
    // unit of the low word is worth exactly 1, so the int 123 is added as it stands.
    const uint32_t high = 0x43300000u;
    // On a little-endian machine the int at data.val is the low word of the double and these four
    // bytes are the high word.
    memcpy(static_cast<char*>(probe) + L::kPropVal + 4, &high, sizeof high);
    std::string out = qt::captureStdout([&] { api.recordCount(ob); });
    // The object has no sO, so the output ends after the probe's text and no count line follows.
    EXPECT_EQ(out, qt::format(gbk::kProbeName, "1") + qt::format(gbk::kProbeValue, 4503599627370619.0) +
                       qt::format(gbk::kProbeText, "(null)"));
}

TEST_F(CountRecorder, WithoutProbeOnlyTheNoProbeLineAndSoUntouched) {
    struct Case {
        const char* what;
        void (*build)(host::Scene&, void* root);
    };
    // Each row breaks the path f_oA, fWeight, 1 in one way: a level missing, skipped or misnamed.
    // The last one uses 10, which a comparison of the first character alone would accept.
    const Case cases[] = {
        {"no f_oA", [](host::Scene&, void*) {}},
        {"f_oA without fWeight", [](host::Scene& sc, void* root) { sc.add(root, sc.group("f_oA")); }},
        {"fWeight without 1",
         [](host::Scene& sc, void* root) { sc.add(sc.add(root, sc.group("f_oA")), sc.group("fWeight")); }},
        {"1 directly under f_oA",
         [](host::Scene& sc, void* root) { sc.add(sc.add(root, sc.group("f_oA")), sc.doubleProp("1", 1)); }},
        {"fWeight/1 at the root",
         [](host::Scene& sc, void* root) { sc.add(sc.add(root, sc.group("fWeight")), sc.doubleProp("1", 1)); }},
        {"1 at the root", [](host::Scene& sc, void* root) { sc.add(root, sc.doubleProp("1", 1)); }},
        {"f_oS/fWeight/1",
         [](host::Scene& sc, void* root) {
             sc.add(sc.add(sc.add(root, sc.group("f_oS")), sc.group("fWeight")), sc.doubleProp("1", 1));
         }},
        {"fWeight/10",
         [](host::Scene& sc, void* root) {
             sc.add(sc.add(sc.add(root, sc.group("f_oA")), sc.group("fWeight")), sc.doubleProp("10", 1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = objectWithCount(250);
        // A usable sO is present in each row, so the unchanged snapshot means that the recorder
        // gave up before reaching it and not that it had nowhere to write.
        countText(ob, 8);
        c.build(s, s.properties(ob));
        const std::vector<unsigned char> before = s.snapshot();
        EXPECT_EQ(qt::captureStdout([&] { api.recordCount(ob); }), gbk::kNoProbe);
        EXPECT_EQ(s.snapshot(), before);
    }
    const std::vector<unsigned char> before = s.snapshot();
    // A null object takes the same way out as a missing probe and prints the same line.
    EXPECT_EQ(qt::captureStdout([&] { api.recordCount(nullptr); }), gbk::kNoProbe);
    EXPECT_EQ(s.snapshot(), before);
}

TEST_F(CountRecorder, ProbeWithoutRootSoPrintsOnlyTheProbeLines) {
    struct Case {
        const char* what;
        // Puts a writable sO one or two levels below the root, where it must be neither found nor
        // changed.
        int strayLevel; /* 0 none, 1 sO inside f_oA, 2 inside f_oA/fWeight */
    };
    const Case cases[] = {{"no sO", 0}, {"sO inside f_oA", 1}, {"sO inside fWeight", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* ob = objectWithCount(250);
        void* fOA = s.add(s.properties(ob), s.group("f_oA"));
        void* weights = s.add(fOA, s.group("fWeight"));
        void* probe = s.add(weights, s.doubleProp("1", 0.5));
        if (c.strayLevel == 1) s.add(fOA, s.stringProp("sO", "###", 4));
        if (c.strayLevel == 2) s.add(weights, s.stringProp("sO", "###", 4));
        const std::vector<unsigned char> before = s.snapshot();
        // The probe lines appear before sO is looked up, and with none in the root the count line
        // is left out without any message.
        EXPECT_EQ(qt::captureStdout([&] { api.recordCount(ob); }), probeLines(probe, "(null)"));
        EXPECT_EQ(s.snapshot(), before);
    }
}

} // namespace
