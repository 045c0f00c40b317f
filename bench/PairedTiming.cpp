/*
 * Times a candidate against a baseline in alternating runs and reduces the pairs to rates, ratios
 * and CPU cost. RunPaired sends both sides of each round through timeOne, discards the warm-up
 * rounds and passes the rest to SummarizePairs, whose result PrintPaired lays out as one table
 * row. Ratios are formed inside a pair, so a slow change in machine load weighs on both sides
 * alike. No state is kept here between calls.
 */
#include "bench/PairedTiming.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vhbench {

namespace {

struct CpuTimes {
    double user = 0, sys = 0;
};

// RUSAGE_SELF adds up all threads of the process, so the CPU seconds of a multithreaded run can
// exceed its wall time.
CpuTimes processCpu() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    CpuTimes t;
    t.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    t.sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    return t;
}

RunSample timeOne(const Side& side, uint64_t bytes, const char* which, const std::string& name) {
    // Preparation, such as dropping cached files, comes before the first clock reading and so
    // stays out of the figures.
    if (side.prepare) side.prepare();
    const CpuTimes cpu0 = processCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    RunSample s;
    s.bytes = side.run(bytes);
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const CpuTimes cpu1 = processCpu();
    s.user = cpu1.user - cpu0.user;
    s.sys = cpu1.sys - cpu0.sys;
    // A run without bytes would count as a rate of 0 and distort the medians, so it ends the whole
    // measurement.
    if (s.bytes == 0) throw std::runtime_error(name + ": the " + which + " moved no bytes");
    return s;
}

double mbps(const RunSample& s) { return s.wall > 0 ? static_cast<double>(s.bytes) / 1e6 / s.wall : 0; }

// The member pointer selects which half of each pair is summarized. CPU cost is total seconds over
// total bytes, not a mean per run: 1.2 s over three runs of 0.5 GB gives 0.8 s/GB.
SideFigures figures(const std::vector<PairSample>& pairs, RunSample PairSample::*side) {
    SideFigures f;
    if (pairs.empty()) return f;
    std::vector<double> rates;
    double user = 0, sys = 0, bytes = 0;
    for (const PairSample& p : pairs) {
        const RunSample& s = p.*side;
        rates.push_back(mbps(s));
        user += s.user;
        sys += s.sys;
        bytes += static_cast<double>(s.bytes);
    }
    f.mbpsMedian = Median(rates);
    f.mbpsMin = *std::min_element(rates.begin(), rates.end());
    f.mbpsMax = *std::max_element(rates.begin(), rates.end());
    f.userPerGB = bytes > 0 ? user / (bytes / 1e9) : 0;
    f.sysPerGB = bytes > 0 ? sys / (bytes / 1e9) : 0;
    return f;
}

}  // namespace

// Sorts its own copy, so the caller's ratios stay in pair order. An even count averages the middle
// two: {1, 2, 4, 8} gives 3.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double LoadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The median is taken over the pair ratios, not from the two median rates. Pairs of 100/200,
// 200/100 and 300/120 MB/s give ratios 0.5, 2 and 2.5, hence 2, while the medians 200 and 120
// would give 1.67.
PairedResult SummarizePairs(const std::string& name, const std::vector<PairSample>& pairs) {
    PairedResult r;
    r.name = name;
    for (const PairSample& p : pairs) {
        const double base = mbps(p.baseline);
        r.ratios.push_back(base > 0 ? mbps(p.candidate) / base : 0);
    }
    if (!r.ratios.empty()) {
        r.ratioMedian = Median(r.ratios);
        r.ratioMin = *std::min_element(r.ratios.begin(), r.ratios.end());
        r.ratioMax = *std::max_element(r.ratios.begin(), r.ratios.end());
    }
    r.candidate = figures(pairs, &PairSample::candidate);
    r.baseline = figures(pairs, &PairSample::baseline);
    return r;
}

PairedResult RunPaired(const std::string& name, const Side& candidate, const Side& baseline,
                       const PairedOptions& options) {
    if (!candidate.run || !baseline.run) throw std::invalid_argument(name + ": a side without a run");
    const double loadBefore = LoadAverage();
    std::vector<PairSample> measured;
    // At least one pair is measured whatever the options say. One warm-up and three pairs make
    // four rounds, of which round 0 is dropped.
    const int total = std::max(0, options.warmupPairs) + std::max(1, options.pairs);
    for (int i = 0; i < total; ++i) {
        PairSample p;
        p.candidate = timeOne(candidate, options.bytes, "case", name);
        p.baseline = timeOne(baseline, options.bytes, "baseline", name);
        const bool warmup = i < options.warmupPairs;
        if (options.progress != nullptr) {
            std::fprintf(options.progress, "  %-34s %s %d: %8.1f / %8.1f MB/s = %5.2f  (load %.1f)\n", name.c_str(),
                         warmup ? "warm-up" : "pair   ", warmup ? i + 1 : i - options.warmupPairs + 1,
                         mbps(p.candidate), mbps(p.baseline),
                         mbps(p.baseline) > 0 ? mbps(p.candidate) / mbps(p.baseline) : 0, LoadAverage());
            std::fflush(options.progress);
        }
        if (!warmup) measured.push_back(p);
    }
    PairedResult r = SummarizePairs(name, measured);
    r.loadBefore = loadBefore;
    r.loadAfter = LoadAverage();
    return r;
}

void PrintPairedHeader(FILE* out) {
    // The column widths here must match those in PrintPaired.
    std::fprintf(out, "%-34s %5s %11s | %8s %8s %5s %5s | %8s %8s %5s %5s | %11s\n", "case", "ratio", "(min-max)",
                 "case", "(min)", "user", "sys", "baseline", "(min)", "user", "sys", "load");
    std::fprintf(out, "%-34s %5s %11s | %8s %8s %5s %5s | %8s %8s %5s %5s | %11s\n", "", "med", "", "MB/s", "MB/s",
                 "s/GB", "s/GB", "MB/s", "MB/s", "s/GB", "s/GB", "before-after");
}

void PrintPaired(FILE* out, const PairedResult& r) {
    char spread[32];
    // Joined first so that the range pads as one column; "(0.95-1.05)" fills its 11 characters
    // exactly.
    std::snprintf(spread, sizeof spread, "(%.2f-%.2f)", r.ratioMin, r.ratioMax);
    std::fprintf(out, "%-34s %5.2f %11s | %8.1f %8.1f %5.2f %5.2f | %8.1f %8.1f %5.2f %5.2f | %5.1f-%5.1f\n",
                 r.name.c_str(), r.ratioMedian, spread, r.candidate.mbpsMedian, r.candidate.mbpsMin,
                 r.candidate.userPerGB, r.candidate.sysPerGB, r.baseline.mbpsMedian, r.baseline.mbpsMin,
                 r.baseline.userPerGB, r.baseline.sysPerGB, r.loadBefore, r.loadAfter);
    std::fflush(out);
}

}  // namespace vhbench
