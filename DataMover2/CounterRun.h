#pragma once
// Timing of one operation on an average-rate counter that may be missing (a counter
// group that could not be made leaves null counters behind).
#include <cstdint>

#include "platform/perf/Counters.h"

// Started when made, stopped by Stop (with the units the operation moved) or at the end
// of its scope.
class CAvgRateCounterRun {
public:
    explicit CAvgRateCounterRun(CAvgRateCounter* ctr) : m_ctr(ctr) {
        if (m_ctr != nullptr) m_ctr->Start();
    }
    ~CAvgRateCounterRun() { Stop(0); }
    CAvgRateCounterRun(const CAvgRateCounterRun&) = delete;
    CAvgRateCounterRun& operator=(const CAvgRateCounterRun&) = delete;
    void Stop(uint64_t units) {
        if (m_ctr != nullptr) m_ctr->Stop(units);
        m_ctr = nullptr;
    }

private:
    CAvgRateCounter* m_ctr;
};
