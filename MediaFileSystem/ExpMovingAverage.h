#pragma once
// Exponential moving average of measured durations, with throughput figures for the whole
// run and for a current set of samples. Durations are seconds; throughputs bytes per
// second. The first N samples give their plain mean; after that every sample moves the
// average by alpha = 2 / (N + 1) towards itself. No locks: each owner uses its own.
#include <cstdint>
#include <string>

class CExpMovingAverage {
public:
    explicit CExpMovingAverage(int window);
    ~CExpMovingAverage();

    // Sets the window and the name; the figures stay as they are.
    void SetConfig(int window, std::string name);
    // Every figure and counter back to zero; window, alpha and name are kept.
    void Reset();

    // Feeds value / count into the average (see the .cpp for the warm-up rule).
    void Add(double value, unsigned int count);
    void UpdateTimeDelta(double duration);
    void UpdateTimeDeltaAndBytes(double duration, uint64_t bytes);
    // The current set restarts with the next UpdateTimeDeltaAndBytes.
    void ResetCurrSet();

    double AvgExp() const { return m_dAvg; }
    double AvgTotal() const;
    double AvgThroughput() const;
    double AvgThroughputCurrSet() const;

    uint64_t GetTotalCount() const { return m_ullTotalCount; }
    double GetTotalTime() const { return m_dTotalTime; }
    uint64_t GetTotalBytes() const { return m_ullTotalBytes; }
    uint64_t GetCurrBytes() const { return m_ullCurrBytes; }
    std::string GetName() const { return m_sName; }

private:
    double m_dAvg;
    double m_dAlpha;
    double m_dTotalTime;
    double m_dCurrSetTime;
    uint64_t m_ullTotalCount;
    uint64_t m_ullTotalBytes;
    uint64_t m_ullCurrBytes;
    int32_t m_nWarmupSamples;
    int32_t m_nWindow;
    bool m_bNewSetPending;
    std::string m_sName;
};
