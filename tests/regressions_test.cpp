// Inputs the fuzz targets (fuzz/) found to break the library, kept here so
// that every width's suite, sanitizer builds included, meets them again.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "layout.h"
#include "standin.h"

namespace L = quorvel::layout;

namespace {

/* True when fn returns within `seconds`.  Where there is fork, fn runs in a
** child process, its output discarded, so that a call that loops for
** minutes fails the test at once instead of stalling the suite; elsewhere
** it runs here and is timed. */
bool finishesWithin(double seconds, const std::function<void()>& fn) {
    using Clock = std::chrono::steady_clock;
    auto elapsed = [start = Clock::now()] { return std::chrono::duration<double>(Clock::now() - start).count(); };
#if defined(_WIN32)
    qt::captureStdout(fn);
    return elapsed() <= seconds;
#else
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        fn();
        fflush(stdout);
        _exit(0);
    }
    if (child < 0) return false;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (elapsed() > seconds) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        usleep(2000);
    }
#endif
}

std::vector<float> keyFloats(const void* kb) {
    const float* data = host::keyBlockData(kb);
    return std::vector<float>(data, data + 3 * host::keyBlockCount(kb));
}

} // namespace

/* ---- the saved-set copier: an sActive that names itself ------------------------
** The text of sActive names a member of the Mesh group, and the first
** member named "sActive" is sActive itself: a string, no set.  The copier
** took its text buffer for a list of elements and read records out of it. */
TEST(SavedSetNamedSActive, IsNoSetAndNothingIsRead) {
    struct Case {
        const char* what;
        int32_t bufferSize; /* of sActive's text "sActive" */
        bool disguised;     /* the buffer's bytes, read as a record, describe an element of 3 values */
        int vertices;
    };
    const Case cases[] = {
        /* read as a record, the 8-byte buffer ends long before its fields */
        {"tight buffer", 8, false, 3},
        /* read as a record, the buffer is one element holding (1, 2, 3) */
        {"buffer that reads as an element", static_cast<int32_t>(L::kPropStride), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::Scene s;
        std::vector<float> xyz(3 * c.vertices, 0.0f), keyed(3 * c.vertices, 5.0f);
        void* me = s.mesh("MEa", xyz);
        void* kb = s.addKeyBlock(me, keyed);
        void* ob = s.object("OBa", me);
        void* sets = s.add(s.properties(me), s.group("Mesh"));
        void* active = s.add(sets, s.stringProp("sActive", "sActive", c.bufferSize));
        if (c.disguised) {
            char* buf = static_cast<char*>(host::propPointer(active));
            double* values = s.doubles({1.0, 2.0, 3.0});
            int32_t three = 3;
            memcpy(buf + L::kPropPointer, &values, sizeof values);
            memcpy(buf + L::kPropLen, &three, sizeof three);
        }

        std::string out = qt::captureStdout([&] { qt::api().applySavedSet(ob, 0); });

        EXPECT_EQ(out, qt::format(gbk::kActiveSetName, "sActive"));
        EXPECT_EQ(keyFloats(kb), keyed);
        EXPECT_TRUE(s.guardsIntact());
    }
}

/* ---- weight application: an influence count far beyond the table ---------------
** Influences past the end of a vertex's list are absent and add nothing;
** the application still stepped through every one of them, 2^31 steps per
** guest vertex for the largest count, and held the host's thread for
** minutes. */
TEST(ApplyWithHugeInfluenceCount, AddsWhatTheTableHoldsAtOnce) {
    auto run = [](int32_t K, std::string* out) {
        host::Scene s;
        std::vector<float> mainRest = {0, 0, 0, 1, 0, 0};
        void* mainMesh = s.mesh("MEmain", mainRest);
        s.addKeyBlock(mainMesh, mainRest);
        s.addKeyBlock(mainMesh, {0, 0, 1, 1, 0, 2});
        void* mainOb = s.object("OBmain", mainMesh);
        s.add(s.add(s.properties(mainOb), s.group("f_oA")), s.positionList("fVerts", mainRest));

        const int guestVertices = 8;
        std::vector<float> guestRest(3 * guestVertices, 0.5f);
        void* guestMesh = s.mesh("MEguest", guestRest);
        s.addKeyBlock(guestMesh, guestRest);
        void* guestKey = s.addKeyBlock(guestMesh, std::vector<float>(3 * guestVertices, 0.0f));
        void* guestOb = s.object("OBguest", guestMesh);
        void* group = s.add(s.properties(guestOb), s.group("f_oS"));
        s.add(group, s.positionList("fVerts", guestRest));
        void* table = s.add(group, s.influenceTable(guestVertices, 2));
        for (int i = 0; i < guestVertices; ++i) { /* half of main 0, half of main 1 */
            void* entry = host::element(table, i);
            host::setValue(host::element(entry, 0), 0, 0.0);
            host::setValue(host::element(entry, 0), 1, 0.5);
            host::setValue(host::element(entry, 1), 0, 1.0);
            host::setValue(host::element(entry, 1), 1, 0.5);
        }
        *out = qt::captureStdout([&] { qt::api().applyWeights(guestOb, 1, mainOb, 1, K); });
        return keyFloats(guestKey);
    };

    ASSERT_TRUE(finishesWithin(2.0, [&] {
        std::string ignored;
        run(INT32_MAX, &ignored);
    })) << "weight application with an influence count of 2^31 - 1 did not return within 2 s";

    std::string wanted, got;
    std::vector<float> expected = run(2, &wanted);
    EXPECT_EQ(run(INT32_MAX, &got), expected);
    EXPECT_EQ(got, wanted);
}

/* ---- weight binding of a guest mesh without vertices --------------------------
** No guest vertex, so no chosen list and no inverse buffer: nothing the size
** of K is needed.  They were taken once for all vertices, K entries each,
** before the guest's size was known; for K = 2^31 - 1 the 32-bit build
** cannot even ask for that much and printed its out-of-memory line, where
** nothing but the missing-table message can appear. */
TEST(BindGuestWithoutVertices, NeedsNoMemoryForK) {
    struct Case {
        const char* what;
        bool table;
        const char* expected;
    };
    const Case cases[] = {
        {"no influence table", false, gbk::kNoInfluenceTable},
        {"empty influence table", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::Scene s;
        void* mainOb = s.object("OBmain", s.mesh("MEmain", {0, 0, 0, 1, 0, 0, 0, 1, 0}));
        void* guestOb = s.object("OBguest", s.mesh("MEguest", {}));
        if (c.table) s.add(s.add(s.properties(guestOb), s.group("f_oS")), s.influenceTable(0, 0));

        std::string out = qt::captureStdout([&] { qt::api().bindWeights(mainOb, guestOb, INT32_MAX); });

        EXPECT_EQ(out, c.expected);
    }
}

/* Found by fuzz_binding (32-bit): a guest mesh claiming 2^30 vertices (of a
** vertex array that holds two), bound with K = 0, made
** the size of a row table's row addresses wrap in a 32-bit size_t: its one
** block came out a byte long and 2^30 row addresses were written past it.  The size must
** be refused instead: only the out-of-memory line, nothing written.  In the
** 64-bit build the same tables fit the address space, so the case is the
** 32-bit one. */
TEST(BindRowTableSize, TooLargeForTheAddressSpaceIsRefused) {
    if (qt::kWide) GTEST_SKIP() << "the sizes fit a 64-bit address space";
    host::Scene s;
    void* mainOb = s.object("OBmain", s.mesh("MEmain", {0, 0, 0, 1, 0, 0}));
    void* guestMesh = s.mesh("MEguest", {0, 0, 0, 1, 1, 1});
    host::setMeshVertCount(guestMesh, 1 << 30);
    void* guestOb = s.object("OBguest", guestMesh);
    s.add(s.add(s.properties(guestOb), s.group("f_oS")), s.influenceTable(2, 1));
    std::vector<unsigned char> before = s.snapshot();

    std::string out = qt::captureStdout([&] { qt::api().bindWeights(mainOb, guestOb, 0); });

    EXPECT_EQ(out, gbk::kBindOutOfMemory);
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_TRUE(s.guardsIntact());
}
