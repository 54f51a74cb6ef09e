// The library built without optimisation (-O0, next to the deliverable in
// this build folder) against the deliverable as shipped: on scenes full of
// infinities and NaNs of both signs, where a compiler's choice of operand
// order decides which NaN an addition passes on, both leave the same bits
// in the influence table and the guest key block, and the same report
// bytes; and those are the reference model's, in which every NaN written
// is 0x7FC00000.
#include <gtest/gtest.h>

#include <stdint.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "rig.h"

namespace {

using qt::bitsOf;

const qt::Api& unoptimised() {
    static const qt::Api a = qt::apiOf(QUORVEL_UNOPTIMISED_PATH);
    return a;
}

/* Replaces about one value in `every` by an infinity or a NaN, of either sign. */
template <typename T> void sprinkle(std::vector<T>& values, std::mt19937& rng, int every) {
    const T odd[] = {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                     std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::quiet_NaN()};
    for (T& v : values)
        if (rng() % every == 0) v = odd[rng() % 4];
}

struct Result {
    std::string bindReport, applyReport;
    std::vector<uint64_t> table;
    std::vector<uint32_t> key;
    std::vector<uint32_t> modelKey;
};

Result run(const qt::Api& lib, const qt::RigInput& input, int32_t K, uint32_t seed) {
    qt::Rig rig(input);
    Result r;
    r.bindReport = qt::captureStdout([&] { lib.bindWeights(rig.mainOb, rig.guestOb, K); });
    r.table = bitsOf(rig.influences());
    /* weights of every sign and size, some of them infinite or NaN */
    std::mt19937 rng(seed);
    for (int32_t i = 0; i < rig.m; ++i)
        for (int32_t j = 0; j < rig.slots; ++j)
            if (rng() % 3 == 0) {
                std::vector<double> w = {static_cast<double>(rng() % 5) - 2.0 + 0.1};
                sprinkle(w, rng, 2);
                host::setValue(rig.influence(i, j), 1, w[0]);
            }
    r.modelKey = bitsOf(ref::apply(rig.applyInput(K)).guestKey);
    r.applyReport = qt::captureStdout([&] { lib.applyWeights(rig.guestOb, 0, rig.mainOb, 0, K); });
    r.key = bitsOf(rig.guestKeyData());
    return r;
}

TEST(Optimisation, UnoptimisedAndShippedBuildsLeaveTheSameBitsWithInfinitiesAndNaNs) {
    int nanKeys = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const ref::Scene sc = ref::randomScene(seed, 30);
        std::mt19937 rng(seed);
        qt::RigInput in;
        in.main = sc.main;
        in.guest = sc.guest;
        in.mainKey = sc.mainKey;
        sprinkle(in.mainKey, rng, 4);
        in.mainRest.assign(sc.main.begin(), sc.main.end());
        sprinkle(in.mainRest, rng, 5);
        in.guestRest.assign(sc.guest.begin(), sc.guest.end());
        sprinkle(in.guestRest, rng, 5);
        if (seed % 3 == 0) sprinkle(in.main, rng, 6); /* the binding meets them too */
        const int32_t K = sc.K > 0 ? sc.K : 1;
        in.slots = K;
        const Result shipped = run(qt::api(), in, K, seed);
        const Result plain = run(unoptimised(), in, K, seed);
        EXPECT_EQ(plain.bindReport, shipped.bindReport);
        EXPECT_EQ(plain.table, shipped.table);
        EXPECT_EQ(plain.applyReport, shipped.applyReport);
        EXPECT_EQ(plain.key, shipped.key);
        EXPECT_EQ(shipped.key, shipped.modelKey);
        for (uint32_t b : shipped.key) nanKeys += (b & 0x7FFFFFFFu) > 0x7F800000u;
    }
    EXPECT_GT(nanKeys, 100) << "the scenes must make NaNs for the comparison to mean anything";
}

TEST(Optimisation, TheNaNOfAnInfiniteDisplacementIsTheOneNaN) {
    /* main rest and key x both +inf (their difference the negative default
    ** NaN), guest rest x a positive NaN, weight 1 */
    const double inf = std::numeric_limits<double>::infinity();
    qt::RigInput in;
    in.main = {1, 0, 0};
    in.mainRest = {inf, 0, 0};
    in.mainKey = {std::numeric_limits<float>::infinity(), 0, 0};
    in.guest = {0, 0, 0};
    in.guestRest = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
    in.slots = 1;
    for (const qt::Api* lib : {&qt::api(), &unoptimised()}) {
        qt::Rig rig(in);
        rig.setInfluence(0, 0, 0, 1.0);
        qt::captureStdout([&] { lib->applyWeights(rig.guestOb, 0, rig.mainOb, 0, 1); });
        EXPECT_EQ(bitsOf(rig.guestKeyData()[0]), 0x7FC00000u) << (lib == &qt::api() ? "shipped" : "-O0");
    }
}

} // namespace
