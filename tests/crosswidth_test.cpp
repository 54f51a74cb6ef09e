// One seeded scene, bound and applied, with its results written out as raw
// bytes: the influence table, the guest shape key and every message but
// the weight lines that only the 64-bit builds print.  tools/run-tests.sh
// compares every build's files byte for byte (Linux and Windows, both
// widths) once all have run.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "rig.h"

#ifndef QUORVEL_CROSSWIDTH_DIR
#error "QUORVEL_CROSSWIDTH_DIR names the folder for this width's results"
#endif

namespace {

// A few hundred vertices on a half-unit lattice, some repeated, the guest
// partly on top of main vertices; the main key moves every vertex a little.
ref::Scene crossWidthScene() {
    std::mt19937 rng(4711);
    ref::Scene s;
    s.main = ref::latticeCloud(rng, 300, 6, 0.5f);
    for (int r = 0; r < 40; ++r) {
        size_t k = rng() % 300;
        s.main.insert(s.main.end(), {s.main[3 * k], s.main[3 * k + 1], s.main[3 * k + 2]});
    }
    s.guest = ref::latticeCloud(rng, 200, 6, 0.25f);
    for (int r = 0; r < 60; ++r) {
        size_t k = rng() % 340;
        s.guest.insert(s.guest.end(), {s.main[3 * k], s.main[3 * k + 1], s.main[3 * k + 2]});
    }
    s.mainKey = s.main;
    for (float& c : s.mainKey) c = c + static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0.0625f;
    s.K = s.applyK = 4;
    return s;
}

template <typename T> void writeRaw(const std::filesystem::path& file, const std::vector<T>& values) {
    FILE* f = fopen(file.string().c_str(), "wb");
    ASSERT_NE(f, nullptr) << file;
    if (!values.empty()) EXPECT_EQ(fwrite(values.data(), sizeof(T), values.size(), f), values.size());
    fclose(f);
}

TEST(CrossWidth, WriteResults) {
    const std::filesystem::path dir = QUORVEL_CROSSWIDTH_DIR;
    std::filesystem::create_directories(dir);
    for (const char* name : {"influences.bin", "shape_key.bin", "messages.txt"}) std::filesystem::remove(dir / name);

    const ref::Scene sc = crossWidthScene();
    qt::Rig rig({sc.main, sc.guest, {}, {}, sc.mainKey, sc.K});
    const std::string report = rig.bind(sc.K);
    const std::string applied = rig.apply(sc.applyK);
    ASSERT_EQ(report, ref::report(ref::bind(sc.main, sc.guest, sc.K)));

    // Every weight line belongs to one influence and shows it twice alike.
    const std::string weightPrefix(gbk::kApplyWeight, std::string(gbk::kApplyWeight).find('%'));
    std::string kept, weightLines;
    for (size_t at = 0; at < applied.size();) {
        size_t end = applied.find('\n', at);
        end = end == std::string::npos ? applied.size() : end + 1;
        const std::string line = applied.substr(at, end - at);
        (line.compare(0, weightPrefix.size(), weightPrefix) == 0 ? weightLines : kept) += line;
        at = end;
    }
    std::string expectLines;
    if (qt::kWide) {
        const std::vector<double> table = rig.influences();
        for (size_t v = 1; v < table.size(); v += 2)
            expectLines += qt::format(gbk::kApplyWeight, table[v], static_cast<double>(static_cast<float>(table[v])));
    }
    EXPECT_EQ(weightLines, expectLines);

    writeRaw(dir / "influences.bin", rig.influences());
    writeRaw(dir / "shape_key.bin", rig.guestKeyData());
    const std::string messages = report + kept;
    writeRaw(dir / "messages.txt", std::vector<char>(messages.begin(), messages.end()));
}

} // namespace
