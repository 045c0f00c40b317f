// Paired timing: a case and its baseline measured alternately, so that a ratio is only
// ever taken between two runs made under the same conditions.
//
// On a shared machine the disk's and the CPU's rate swing by 2x between runs minutes
// apart; a ratio of two medians taken at different times mixes those swings into the
// result. Here the two sides run A B A B ... (one warm-up pair first, not reported),
// each pair's ratio comes from that pair alone, and the report gives the median ratio
// with its minimum and maximum: a wide spread says the figure does not hold.
//
// A side is a callable that moves a number of bytes and returns the bytes it moved
// (the rate counts those), with an optional untimed preparation (dropping caches,
// making a fresh site) that runs before every timed run. A side reports a failure by
// throwing; a run that moves nothing is a failure too.
//
// CPU time is getrusage(RUSAGE_SELF): the process's, not the measuring thread's, so
// that work a side hands to threads of its own is counted. Sides run one at a time and
// the benchmark program runs nothing else meanwhile, so the process's time is the
// side's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vhbench {

struct Side {
    // Untimed, before every run of this side (may be empty).
    std::function<void()> prepare;
    // Timed: moves `bytes` bytes and returns the bytes moved.
    std::function<uint64_t(uint64_t bytes)> run;
};

struct PairedOptions {
    int pairs = 5;        // measured pairs
    int warmupPairs = 1;  // pairs run first and left out of the figures
    uint64_t bytes = 0;   // handed to every run
    FILE* progress = nullptr;  // one line per pair when set
};

// One timed run.
struct RunSample {
    uint64_t bytes = 0;
    double wall = 0;  // seconds
    double user = 0;  // CPU seconds of the process
    double sys = 0;
};

struct PairSample {
    RunSample candidate, baseline;
};

struct SideFigures {
    double mbpsMedian = 0, mbpsMin = 0, mbpsMax = 0;  // MB = 10^6 bytes
    double userPerGB = 0, sysPerGB = 0;                // CPU seconds per 10^9 bytes moved
};

struct PairedResult {
    std::string name;
    std::vector<double> ratios;  // candidate MB/s / baseline MB/s of each measured pair
    double ratioMedian = 0, ratioMin = 0, ratioMax = 0;
    SideFigures candidate, baseline;
    double loadBefore = 0, loadAfter = 0;  // 1-minute load average
};

// Runs the warm-up pairs, then the measured pairs, each candidate-then-baseline.
PairedResult RunPaired(const std::string& name, const Side& candidate, const Side& baseline,
                       const PairedOptions& options);

// The figures of measured pairs (RunPaired's arithmetic, apart for reuse and checking).
PairedResult SummarizePairs(const std::string& name, const std::vector<PairSample>& pairs);

double Median(std::vector<double> values);
double LoadAverage();  // 1-minute; -1 when unknown

// A table of results: a header, then one line per result.
void PrintPairedHeader(FILE* out);
void PrintPaired(FILE* out, const PairedResult& result);

}  // namespace vhbench
