// The report writer (core/output.h, decimal.h), compiled into this test: its %d and
// %f are held to this build's own snprintf over every kind of value, its
// messages to the GBK lines of the independent encoding formatted by
// snprintf, and, in a locale where printf prints otherwise (a comma decimal
// point), to what printf prints then; under another rounding mode the
// binding's report is what it is to nearest.
// Every fwrite onto stdout is seen on its way (linked with --wrap=fwrite).
#include <gtest/gtest.h>

#include <fenv.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "rig.h"
#include "messages.h"
#include "output.h"

namespace msg = quorvel::msg;

/* ---- every write onto standard output, as the writer hands it over ---------- */

namespace {
bool gRecording = false;
std::vector<std::string> gPieces;
} // namespace

extern "C" size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
extern "C" size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (gRecording && stream == stdout) gPieces.emplace_back(static_cast<const char*>(data), size * count);
    return __real_fwrite(data, size, count, stream);
}

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string printfFixed(double value) {
    char text[400];
    int n = snprintf(text, sizeof text, "%f", value);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

/* The fast formatting, or a mark that it declined. */
std::string fastFixed(double value) {
    char text[32];
    char* end = quorvel::putFixed(text, value);
    return end ? std::string(text, end) : std::string("<declined>");
}

std::string bitsOf(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return qt::format("float bits 0x%08x (%.9g)", bits, static_cast<double>(f));
}

float fromBits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

/* Where two long outputs first part, with some bytes around it. */
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    size_t from = at > 60 ? at - 60 : 0;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << "\n  actual:   ..."
                                         << actual.substr(from, 120) << "\n  expected: ..." << expected.substr(from, 120);
}

/* Every %f value that is a float of magnitude below 2^32 is formatted
** here, exactly as printf formats it. */
void expectFastAndExact(float f) {
    double v = static_cast<double>(f);
    EXPECT_EQ(fastFixed(v), printfFixed(v)) << bitsOf(f);
}

/* The exact ties at the sixth decimal are the odd multiples of 2^-7; a
** float holds them below 2^17.  All of them under 2^10, the top of the
** range, and a random spread between; each with its negative. */
std::vector<float> tiesAtTheSixthDecimal() {
    std::vector<float> ties;
    auto add = [&](uint32_t odd) {
        float f = static_cast<float>(odd) / 128.0f; /* exact: odd < 2^24 */
        ties.push_back(f);
        ties.push_back(-f);
    };
    for (uint32_t j = 1; j < (1u << 17); j += 2) add(j);
    for (uint32_t j = (1u << 24) - 1; j > (1u << 24) - (1u << 17); j -= 2) add(j);
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) add((rng() & 0xFFFFFF) | 1);
    return ties;
}

TEST(FixedDecimal, ExactTiesAtTheSixthDecimalRoundAsPrintfRoundsThem) {
    std::vector<float> ties = tiesAtTheSixthDecimal();
    for (float f : ties) {
        ASSERT_EQ(fmod(fabs(static_cast<double>(f)) * 1e6, 1.0), 0.5) << bitsOf(f) << " is no tie";
        expectFastAndExact(f);
        if (HasFailure()) break;
    }
}

TEST(FixedDecimal, EdgesOfTheFastRangeMatchPrintf) {
    const float fastEdge = nextafterf(4294967296.0f, 0.0f); /* 2^32 - 256, the largest */
    const std::vector<float> edges = {
        0.0f, -0.0f, fromBits(1), fromBits(0x007FFFFF), FLT_MIN, -fromBits(1), -FLT_MIN,
        1e-5f, /* the zero substitute: "0.000010" */
        nextafterf(5e-7f, 0.0f), 5e-7f, nextafterf(5e-7f, 1.0f), 4.9999997e-7f, 1.5e-6f, 2.5e-6f,
        0.9999995f, nextafterf(0.9999995f, 0.0f), nextafterf(0.9999995f, 2.0f), 9.9999995f, 0.1f, 0.3f, 2.0f / 3.0f,
        99999.99f, 99999.995f, nextafterf(100000.0f, 0.0f), 100000.0f, nextafterf(100000.0f, 1e6f), -1.0f, 1.0f,
        8388607.5f, 8388608.0f, 16777215.0f, 16777216.0f, 2147483648.0f, fastEdge, -fastEdge,
        nextafterf(fastEdge, 0.0f), 131071.9921875f, -131071.9921875f,
    };
    for (float f : edges) {
        expectFastAndExact(f);
        EXPECT_EQ(fastFixed(-static_cast<double>(f)), printfFixed(-static_cast<double>(f))) << "minus " << bitsOf(f);
    }
}

TEST(FixedDecimal, RandomFloatsOfTheFastRangeMatchPrintf) {
    std::mt19937 rng(20240611);
    int checked = 0, failures = 0;
    while (checked < 3000000) {
        float f = fromBits(static_cast<uint32_t>(rng()));
        if (!(fabsf(f) < 4294967296.0f)) continue; /* NaN, infinities and the large ones */
        ++checked;
        double v = static_cast<double>(f);
        std::string fast = fastFixed(v), printed = printfFixed(v);
        if (fast != printed && ++failures <= 10)
            ADD_FAILURE() << bitsOf(f) << ": writer " << fast << ", printf " << printed;
    }
    EXPECT_EQ(failures, 0);
}

/* Beyond the fast range the runtime formats the value: the writer passes
** on it, and a message holding it is still printf's to the byte. */
TEST(FixedDecimal, ValuesBeyondTheFastRangeAreLeftToTheRuntime) {
    const double beyond[] = {4294967296.0, -4294967296.0, static_cast<double>(FLT_MAX), 1e300, -1e300,
                             0.1, nextafter(1.0, 2.0), DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN,
                             kInf, -kInf, quorvel::printable(kNaN), quorvel::printable(-kNaN)};
    std::string expected, lines;
    for (double v : beyond) {
        EXPECT_EQ(fastFixed(v), "<declined>") << v;
        expected += qt::format(gbk::kApplyWeight, v, v);
    }
    std::string out = qt::captureStdout([&] {
        quorvel::Report report;
        quorvel::beginReport(report);
        for (double v : beyond) quorvel::reportLine<msg::kApplyWeight>(report, v, v);
        quorvel::endReport(report);
    });
    EXPECT_TRUE(sameBytes(out, expected));
}

TEST(IntDecimal, MatchesPrintf) {
    std::vector<int32_t> values = {0, -1, 1, INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1};
    for (int64_t p = 1; p <= 1000000000; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, -p + 1, -p, -p - 1}) values.push_back(static_cast<int32_t>(v));
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) values.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
    for (int32_t v : values) {
        char text[16];
        char* end = quorvel::putInt(text, v);
        ASSERT_EQ(std::string(text, end), qt::format("%d", v));
    }
}

/* ---- whole messages ------------------------------------------------------------- */

struct BindValue {
    int32_t index;
    float distance;
};

/* Report values as a binding has them: indexes and distances of every
** kind, empty slots (-1, -1.0), the zero substitute, ties. */
std::vector<BindValue> bindValues(size_t count) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> near(0.0f, 0.05f), far(0.0f, 100000.0f);
    std::vector<BindValue> values;
    for (size_t c = 0; c < count; ++c) {
        BindValue v{static_cast<int32_t>(rng() % 2000000), near(rng)};
        switch (c % 7) {
        case 0: v = {-1, -1.0f}; break;
        case 1: v.distance = 1e-5f; break;
        case 2: v.distance = static_cast<float>(2 * (rng() % 4000) + 1) / 128.0f; break; /* a tie */
        case 3: v.distance = far(rng); break;
        case 4: v.index = INT32_MAX - static_cast<int32_t>(c); break;
        default: break;
        }
        values.push_back(v);
    }
    return values;
}

/* A binding's report, m vertices of K lines, through a Report and as the
** independent texts print through snprintf. */
struct BindReport {
    int32_t m, K;
    std::vector<BindValue> values;
    BindReport(int32_t vertices, int32_t slots) : m(vertices), K(slots), values(bindValues(static_cast<size_t>(m) * K)) {}

    std::string expected() const {
        std::string out;
        for (int32_t i = 0; i < m; ++i) {
            for (int32_t j = 0; j < K; ++j) {
                const BindValue& v = values[static_cast<size_t>(i) * K + j];
                out += qt::format(gbk::kBindLine, v.index, static_cast<double>(v.distance), i, j);
            }
            out += gbk::kBindVertexEnd;
        }
        return out;
    }
    void write(quorvel::Report& report) const {
        for (int32_t i = 0; i < m; ++i) {
            for (int32_t j = 0; j < K; ++j) {
                const BindValue& v = values[static_cast<size_t>(i) * K + j];
                quorvel::reportLine<msg::kBindLine>(report, v.index, static_cast<double>(v.distance), i, j);
            }
            quorvel::reportLine<msg::kBindVertexEnd>(report);
        }
    }
    std::string printed() const {
        return qt::captureStdout([&] {
            quorvel::Report report;
            quorvel::beginReport(report);
            write(report);
            quorvel::endReport(report);
        });
    }
};

TEST(Report, BindingLinesAreTheEncodedTextsAsPrintfFormatsThem) {
    for (int32_t K : {0, 1, 3, 8}) {
        BindReport r(3000, K);
        EXPECT_TRUE(sameBytes(r.printed(), r.expected())) << "K = " << K;
    }
}

/* Only whole lines reach fwrite, none longer than a chunk: on Windows a
** piece is what reaches the console in one write. */
TEST(Report, WritesWholeLinesAChunkAtATime) {
    BindReport r(2000, 4);
    gPieces.clear();
    gRecording = true;
    std::string out = r.printed();
    gRecording = false;
    std::string joined;
    for (const std::string& piece : gPieces) {
        ASSERT_FALSE(piece.empty());
        ASSERT_EQ(piece.back(), '\n') << "a piece of " << piece.size() << " bytes ends inside a line";
        ASSERT_LE(piece.size(), static_cast<size_t>(quorvel::kReportChunk));
        joined += piece;
    }
    EXPECT_GT(gPieces.size(), 1u);
    EXPECT_TRUE(sameBytes(joined, r.expected()));
    EXPECT_TRUE(sameBytes(out, joined));
}

/* Messages the fast formatting does not take (a host text, values beyond
** its range, a message longer than a chunk) come out among the others in
** their order; more formats than the writer keeps the shape of. */
TEST(Report, OtherMessagesComeOutInTheirPlace) {
    const std::string name = "OBguest", longName(3000, 'x'), longerName(20000, 'y');
    const std::vector<BindValue> values = bindValues(400);
    std::string expected;
    std::string out = qt::captureStdout([&] {
        quorvel::Report report;
        quorvel::beginReport(report);
        for (size_t c = 0; c < values.size(); ++c) {
            const BindValue& v = values[c];
            int32_t i = static_cast<int32_t>(c);
            quorvel::reportLine<msg::kBindLine>(report, v.index, static_cast<double>(v.distance), i, 0);
            expected += qt::format(gbk::kBindLine, v.index, static_cast<double>(v.distance), i, 0);
            double weight = c % 3 == 0 ? 1.0 / (1.0 + static_cast<double>(c)) : static_cast<double>(v.distance);
            quorvel::reportLine<msg::kApplyWeight>(report, weight, static_cast<double>(static_cast<float>(weight)));
            expected += qt::format(gbk::kApplyWeight, weight, static_cast<double>(static_cast<float>(weight)));
            if (c % 50 == 7) {
                const std::string& text = c % 100 == 7 ? longName : c % 150 == 57 ? longerName : name;
                quorvel::reportLine<msg::kApplyNames>(report, static_cast<int>(text.size()), text.data(), 4, "OBma");
                expected += qt::format(gbk::kApplyNames, text.c_str(), "OBma");
                quorvel::reportLine<msg::kApplyNoElement>(report);
                expected += gbk::kApplyNoElement;
            }
            if (c % 64 == 0) {
                quorvel::reportLine<msg::kApplyWeight>(report, 1e300, -kInf);
                expected += qt::format(gbk::kApplyWeight, 1e300, -kInf);
            }
        }
        quorvel::endReport(report);
    });
    EXPECT_TRUE(sameBytes(out, expected));
}

/* Both bulk formats through a Report, each value of a table of hard ones
** and of random bit patterns (every kind of double a float widens to,
** and doubles no float is) in every place of the line, against
** snprintf's lines.  NaNs go in as the library hands them over. */
TEST(Report, HardAndRandomValuesInBothBulkFormatsAsSnprintf) {
    const float tie = 131071.9921875f; /* odd multiple of 2^-7: a tie at the sixth decimal */
    std::vector<double> reals = {0.0, -0.0, 1e-5, 5e-7, -5e-7, static_cast<double>(nextafterf(5e-7f, 0.0f)),
                                 static_cast<double>(tie), -static_cast<double>(tie), 0.0078125, -0.0078125,
                                 0.9999995, static_cast<double>(0.9999995f), -1.0, 16777216.0, 4294967040.0,
                                 -4294967040.0, 4294967296.0, static_cast<double>(FLT_MAX), 1e300, -1e300,
                                 static_cast<double>(FLT_MIN), DBL_TRUE_MIN, kInf, -kInf,
                                 quorvel::printable(kNaN), quorvel::printable(-kNaN)};
    std::vector<int32_t> ints = {0, -1, 1, 9, 10, -10, 99999, 100000, INT32_MIN, INT32_MAX, INT32_MIN + 1};
    std::mt19937 rng(17);
    for (int c = 0; c < 100000; ++c) {
        uint32_t bits = static_cast<uint32_t>(rng());
        double v = c % 4 == 3 ? static_cast<double>(rng()) / 3.0 - 7e8 : static_cast<double>(fromBits(bits));
        reals.push_back(quorvel::printable(v));
        ints.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
    }
    std::string expected;
    std::string out = qt::captureStdout([&] {
        quorvel::Report report;
        quorvel::beginReport(report);
        for (size_t c = 0; c < reals.size(); ++c) {
            const double f = reals[c], g = reals[(c * 7 + 3) % reals.size()];
            const int32_t d = ints[c % ints.size()], e = ints[(c * 5 + 1) % ints.size()];
            quorvel::reportLine<msg::kBindLine>(report, d, f, e, d);
            expected += qt::format(gbk::kBindLine, d, f, e, d);
            quorvel::reportLine<msg::kApplyWeight>(report, g, f);
            expected += qt::format(gbk::kApplyWeight, g, f);
            if (c % 9 == 0) {
                quorvel::reportLine<msg::kBindVertexEnd>(report);
                expected += gbk::kBindVertexEnd;
            }
        }
        quorvel::endReport(report);
    });
    EXPECT_TRUE(sameBytes(out, expected));
}

/* ---- a runtime that prints otherwise ------------------------------------------- */

/* Values whose decimals depend on the rounding direction. */
std::vector<float> roundingProbes() {
    std::vector<float> probes = {0.1f, 1e-5f, 0.0078125f, -0.0078125f, 2.0f / 3.0f, -1.0f, 99999.99f, 1e-7f, -1e-7f};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (int i = 0; i < 2000; ++i) probes.push_back(d(rng));
    return probes;
}

struct RoundingMode {
    int mode;
    const char* name;
};

/* The report's numbers are the library's results, defined in round to
** nearest: a caller's rounding mode changes neither them nor their
** decimals (the export sets its own environment), though printf would
** print them otherwise then. */
TEST(Report, UnderAnotherRoundingModeTheBindingPrintsWhatItPrintsToNearest) {
    const std::vector<float> probes = roundingProbes();
    qt::RigInput in;
    for (size_t c = 0; c < 400; ++c) {
        in.main.push_back(fabsf(probes[c]));
        in.main.push_back(0.0f);
        in.main.push_back(0.0f);
    }
    in.guest = {0.0f, 0.0f, 0.0f};
    const int32_t K = 400;
    in.slots = K;
    const ref::Binding model = ref::bind(in.main, in.guest, K);
    const std::string nearest = ref::report(model);
    for (RoundingMode m : {RoundingMode{FE_UPWARD, "upward"}, RoundingMode{FE_DOWNWARD, "downward"},
                           RoundingMode{FE_TOWARDZERO, "toward zero"}}) {
        qt::Rig rig(in);
        std::string out = qt::captureStdout([&] {
            EXPECT_EQ(fesetround(m.mode), 0);
            qt::api().bindWeights(rig.mainOb, rig.guestOb, K);
            EXPECT_EQ(fegetround(), m.mode) << m.name << ": the caller's mode given back";
            fesetround(FE_TONEAREST);
        });
        EXPECT_TRUE(sameBytes(out, nearest)) << m.name;
#if defined(__GLIBC__)
        /* glibc rounds the decimals in the current mode: printf alone would
        ** print these distances otherwise */
        fesetround(m.mode);
        std::string printf_then = ref::report(model);
        fesetround(FE_TONEAREST);
        EXPECT_NE(printf_then, nearest) << m.name;
#endif
    }
}

TEST(Report, WithACommaDecimalPointPrintsWhatPrintfPrintsThen) {
    const char* name = qt::useCommaDecimalPoint();
    if (!name) GTEST_SKIP() << "no locale with a comma decimal point can be made here";
    BindReport r(500, 3);
    std::string expected = r.expected();
    std::string out = r.printed();
    qt::useCDecimalPoint();
    EXPECT_NE(expected.find("0,000010"), std::string::npos) << name << ": printf prints no comma";
    EXPECT_TRUE(sameBytes(out, expected)) << name;
}

} // namespace
