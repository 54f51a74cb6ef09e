// Weight binding when the heap refuses: whichever allocation fails, the one
// line is all that is printed, the host records are as they were and every
// block taken is given back.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "heap_probe.h"
#include "reference.h"
#include "rig.h"
#include "../binding/scratch.h"

namespace {

struct Scenario {
    std::vector<float> main, guest;
    int32_t K;
    const char* what;
};

const Scenario kScenarios[] = {
    {{0, 0, 0, 1, 0, 0, 0, 2, 0}, {0, 0, 0, 1, 1, 1, 2, 0, 0, 0, 0, 0}, 2, "3 main, 4 guest, K 2"},
    {{}, {0, 0, 0, 1, 1, 1, 2, 0, 0}, 2, "no main vertices"},
    {{0, 0, 0, 1, 0, 0, 0, 2, 0}, {}, 2, "no guest vertices"},
    {{0, 0, 0, 1, 0, 0}, {0, 0, 0, 5, 5, 5}, 0, "no slots"},
    {{0, 0, 0, 1, 0, 0}, {0, 0, 0, 5, 5, 5}, 5, "more slots than main vertices"},
};

class BindingOutOfMemory : public testing::Test {
protected:
    static void SetUpTestSuite() { heap::watch(qt::lookupSymbol(qt::exportNames()[14].c_str())); }

    // One binding with allocation failAt refused (0: none).
    static std::string bind(qt::Rig& rig, int32_t K, long failAt, heap::Tally& tally) {
        return qt::captureStdout(
            [&] { tally = heap::run(failAt, [&] { qt::api().bindWeights(rig.mainOb, rig.guestOb, K); }); });
    }
};

TEST_F(BindingOutOfMemory, EveryAllocationFailsInTurn) {
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.what);
        const int32_t slots = sc.K > 0 ? sc.K : 0;
        heap::Tally clean;
        {
            qt::Rig rig({sc.main, sc.guest, {}, {}, {}, slots});
            const ref::Binding b = ref::bind(sc.main, sc.guest, sc.K);
            EXPECT_EQ(bind(rig, sc.K, 0, clean), ref::report(b));
            EXPECT_EQ(qt::bitsOf(rig.influences()), qt::bitsOf(ref::storedInfluences(b)));
            EXPECT_EQ(clean.outstanding, 0);
            ASSERT_FALSE(clean.overflow);
            // Five tables at least, positions and slots, a block each.
            EXPECT_GE(clean.allocations, 5);
        }
        for (long failAt = 1; failAt <= clean.allocations; ++failAt) {
            SCOPED_TRACE(testing::Message() << "allocation " << failAt << " of " << clean.allocations);
            qt::Rig rig({sc.main, sc.guest, {}, {}, {}, slots});
            const auto before = rig.s.snapshot();
            heap::Tally t;
            EXPECT_EQ(bind(rig, sc.K, failAt, t), gbk::kBindOutOfMemory);
            EXPECT_GE(t.allocations, failAt);
            EXPECT_EQ(t.outstanding, 0);
            EXPECT_EQ(rig.s.snapshot(), before);
            EXPECT_TRUE(rig.s.guardsIntact());
        }
    }
}

// The heap a binding may hold at once: twice what the stated procedure's
// own tables would take, as it requests them (row tables with a row array
// of addresses, then a block per row; the K-entry chosen list or inverse
// buffer of one guest vertex).  The library's tables are flat blocks, with
// the search's index besides; the index must stay of the order of the
// position tables, whichever mesh is the larger.
size_t procedureTableBytes(int32_t n, int32_t m, int32_t K) {
    const size_t address = sizeof(void*), row = 3 * sizeof(float), slots = static_cast<size_t>(K) * 4;
    return (static_cast<size_t>(n) + m) * (address + row) + 3 * static_cast<size_t>(m) * (address + slots) + slots;
}

std::vector<float> cloud(uint32_t seed, int32_t count) {
    std::vector<float> xyz(3 * static_cast<size_t>(count));
    for (float& c : xyz) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<float>(seed >> 8) / 16777216.0f;
    }
    return xyz;
}

struct Size {
    int32_t n, m, K;
};

// One binding of two clouds of the given sizes, every block it took given
// back; what the heap saw of it.
heap::Tally bindClouds(const Size z) {
    qt::Rig rig({cloud(1, z.n), cloud(2, z.m), {}, {}, {}, z.K});
    heap::Tally t;
    qt::captureStdout([&] { t = heap::run(0, [&] { qt::api().bindWeights(rig.mainOb, rig.guestOb, z.K); }); });
    EXPECT_FALSE(t.overflow);
    EXPECT_EQ(t.outstanding, 0);
    return t;
}

TEST_F(BindingOutOfMemory, PeakHeapWithinTwiceTheProcedureTables) {
    for (const Size z : {Size{20000, 50, 4}, Size{50, 20000, 1}, Size{6000, 6000, 1}, Size{6000, 6000, 8}}) {
        SCOPED_TRACE(testing::Message() << "n " << z.n << ", m " << z.m << ", K " << z.K);
        EXPECT_LE(bindClouds(z).peakBytes, 2 * procedureTableBytes(z.n, z.m, z.K));
    }
}

// What a program is told a binding will take is what it takes: the bytes
// the binding's blocks held at its peak, as the heap was asked for them.
TEST_F(BindingOutOfMemory, PeakHeapIsTheStatedScratch) {
    for (const Size z : {Size{3, 4, 2}, Size{2, 5, 7}, Size{0, 3, 2}, Size{3, 0, 2}, Size{5, 5, 0},
                         Size{17, 1, 33}, Size{40, 3000, 100}, Size{4000, 2500, 8}, Size{2500, 4000, 3}}) {
        SCOPED_TRACE(testing::Message() << "n " << z.n << ", m " << z.m << ", K " << z.K);
        EXPECT_EQ(static_cast<uint64_t>(bindClouds(z).peakBytes), quorvel::bindingScratchBytes(z.n, z.m, z.K));
    }
}

// (Not on Windows: the cap below is a POSIX resource limit.)
#if !defined(_WIN32)
// Process address space capped a little above what is in use, so that a
// table of this size is refused by the heap itself in either width.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(size_t headroom) {
        getrlimit(RLIMIT_AS, &saved_);
        long pages = 0;
        if (FILE* f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1) pages = 0;
            fclose(f);
        }
        rlimit cap = saved_;
        cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
        ok_ = pages > 0 && setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST_F(BindingOutOfMemory, HugeInfluenceCountFailsCleanly) {
    for (int32_t K : {INT32_MAX, INT32_MAX / 4 + 1, 1 << 28}) {
        SCOPED_TRACE(K);
        qt::Rig rig({{0, 0, 0, 1, 0, 0, 0, 2, 0}, {0, 0, 0, 1, 1, 1, 2, 2, 2}, {}, {}, {}, 2});
        const auto before = rig.s.snapshot();
        heap::Tally t;
        std::string out;
        {
            AddressSpaceCap cap(size_t{256} << 20);
            ASSERT_TRUE(cap.ok());
            out = bind(rig, K, 0, t);
        }
        EXPECT_EQ(out, gbk::kBindOutOfMemory);
        EXPECT_EQ(t.outstanding, 0);
        EXPECT_EQ(rig.s.snapshot(), before);
    }
}

#endif

} // namespace
