/*
 * Drives the benchmarks' paired-timing harness with made-up sides and figures, so no real backup
 * or restore is needed. The tests of RunPaired pass lambdas as the two sides and look at call
 * order, pair count and errors. Those of the arithmetic build samples with fixed wall and CPU
 * times and give them to SummarizePairs, which makes exact expected values possible. The last test
 * prints such a summary into memory and searches the text.
 */
#include "bench/PairedTiming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// A rate of 200 gives a wall time of 5 s. The rate must not be zero, as it is the divisor.
vhbench::RunSample run(double mbps, double user = 0, double sys = 0) {
    vhbench::RunSample s;
    s.bytes = 1000000000;  // 1 GB: the rate in MB/s is 1000 / wall
    s.wall = 1000.0 / mbps;
    s.user = user;
    s.sys = sys;
    return s;
}

TEST(PairedTimingTest, SidesAlternateAndTheWarmUpPairIsLeftOut) {
    std::vector<std::string> calls;
    vhbench::Side a, b;
    a.prepare = [&] { calls.push_back("prepare A"); };
    a.run = [&](uint64_t bytes) {
        calls.push_back("A");
        return bytes;
    };
    // This side has no prepare step and reports only half the bytes asked for; the harness must
    // accept both.
    b.run = [&](uint64_t bytes) {
        calls.push_back("B");
        return bytes / 2;
    };
    vhbench::PairedOptions o;
    o.pairs = 3;
    o.bytes = 4096;
    const vhbench::PairedResult r = vhbench::RunPaired("case", a, b, o);
    std::vector<std::string> expected;
    // Three measured pairs plus the warm-up make four rounds, yet only three ratios may come back.
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"prepare A", "A", "B"});
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(r.ratios.size(), 3u);
    EXPECT_EQ(r.name, "case");
}

// The point of pairing: each ratio comes from one pair, so a baseline that swings
// between pairs does not make the case look faster or slower than it is.
TEST(PairedTimingTest, RatiosComeFromEachPairNotFromTheMedianRates) {
    struct Row {
        const char* what;
        std::vector<std::pair<double, double>> rates;  // case MB/s, baseline MB/s
        double median, min, max;
    };
    // The even row has the ratios 1.0, 0.9, 1.2 and 0.8; its median is the mean of the middle two,
    // (0.9 + 1.0) / 2 = 0.95.
    const Row rows[] = {
        // median rates would give 250 / 200 = 1.25
        {"baseline swings", {{100, 200}, {300, 600}, {250, 100}}, 0.5, 0.5, 2.5},
        {"even count", {{100, 100}, {90, 100}, {120, 100}, {80, 100}}, 0.95, 0.8, 1.2},
        {"one pair", {{50, 200}}, 0.25, 0.25, 0.25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<vhbench::PairSample> pairs;
        for (const auto& r : row.rates) pairs.push_back({run(r.first), run(r.second)});
        const vhbench::PairedResult res = vhbench::SummarizePairs("x", pairs);
        EXPECT_NEAR(res.ratioMedian, row.median, 1e-9);
        EXPECT_NEAR(res.ratioMin, row.min, 1e-9);
        EXPECT_NEAR(res.ratioMax, row.max, 1e-9);
        ASSERT_EQ(res.ratios.size(), row.rates.size());
        // The ratios must stay in pair order: in the even row the first is 1.0, while a list
        // sorted for the median would start with 0.8.
        EXPECT_NEAR(res.ratios[0], row.rates[0].first / row.rates[0].second, 1e-9);
    }
}

TEST(PairedTimingTest, CpuIsPerGigabyteWithUserAndSystemApart) {
    std::vector<vhbench::PairSample> pairs = {{run(100, 0.2, 0.6), run(200, 0.1, 0.4)},
                                              {run(300, 0.4, 0.2), run(100, 0.1, 0.2)}};
    const vhbench::PairedResult r = vhbench::SummarizePairs("x", pairs);
    EXPECT_NEAR(r.candidate.userPerGB, 0.3, 1e-9);  // (0.2 + 0.4) s over 2 GB
    EXPECT_NEAR(r.candidate.sysPerGB, 0.4, 1e-9);
    EXPECT_NEAR(r.baseline.userPerGB, 0.1, 1e-9);
    EXPECT_NEAR(r.baseline.sysPerGB, 0.3, 1e-9);
    EXPECT_NEAR(r.candidate.mbpsMedian, 200, 1e-9);
    EXPECT_NEAR(r.candidate.mbpsMin, 100, 1e-9);
    EXPECT_NEAR(r.candidate.mbpsMax, 300, 1e-9);
    // With two pairs the median is the mean of both rates, (200 + 100) / 2.
    EXPECT_NEAR(r.baseline.mbpsMedian, 150, 1e-9);
}

TEST(PairedTimingTest, ASideThatMovesNothingOrFailsStopsTheCase) {
    vhbench::Side ok, none, throws;
    ok.run = [](uint64_t bytes) { return bytes; };
    none.run = [](uint64_t) { return uint64_t{0}; };
    throws.run = [](uint64_t) -> uint64_t { throw std::runtime_error("restore of archive file 301 failed"); };
    vhbench::PairedOptions o;
    o.bytes = 1 << 20;
    try {
        vhbench::RunPaired("backup 64 KiB tags", ok, none, o);
        FAIL() << "a baseline that moved nothing was accepted";
    } catch (const std::runtime_error& e) {
        // The message must name both the case and the side that failed.
        EXPECT_THAT(e.what(), HasSubstr("backup 64 KiB tags"));
        EXPECT_THAT(e.what(), HasSubstr("baseline"));
    }
    EXPECT_THROW(vhbench::RunPaired("restore", throws, ok, o), std::runtime_error);
    // A side without a run function is a caller's mistake, told apart by its exception type from a
    // run that fails.
    EXPECT_THROW(vhbench::RunPaired("no run", vhbench::Side{}, ok, o), std::invalid_argument);
}

TEST(PairedTimingTest, ReportLineCarriesRatioSpreadAndLoad) {
    std::vector<vhbench::PairSample> pairs = {{run(90), run(100)}, {run(120), run(100)}, {run(100), run(100)}};
    vhbench::PairedResult r = vhbench::SummarizePairs("backup 64 KiB tags, 4 AF", pairs);
    r.loadBefore = 3.5;
    r.loadAfter = 12.3;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    vhbench::PrintPaired(out, r);
    // The stream must be closed before text and size are read, since only a flush or close brings
    // them up to date. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    const std::string line(text, size);
    std::free(text);
    EXPECT_THAT(line, HasSubstr("backup 64 KiB tags, 4 AF"));
    // The ratios are 0.9, 1.2 and 1.0, so the median is 1.00; the blanks around it keep the match
    // off the spread.
    EXPECT_THAT(line, HasSubstr(" 1.00 "));
    EXPECT_THAT(line, HasSubstr("(0.90-1.20)"));
    EXPECT_THAT(line, HasSubstr("3.5- 12.3"));
}

}  // namespace
