#include "MediaFileSystem/ExpMovingAverage.h"

#include <utility>

CExpMovingAverage::CExpMovingAverage(int window)
    : m_dAvg(0.0),
      m_dAlpha(0.0),
      m_dTotalTime(0.0),
      m_dCurrSetTime(0.0),
      m_ullTotalCount(0),
      m_ullTotalBytes(0),
      m_ullCurrBytes(0),
      m_nWarmupSamples(0),
      m_nWindow(0),
      m_bNewSetPending(false) {
    Reset();
    SetConfig(window, std::string());
}

CExpMovingAverage::~CExpMovingAverage() {}

void CExpMovingAverage::SetConfig(int window, std::string name) {
    m_nWindow = window;
    m_dAlpha = 2.0 / (static_cast<double>(window) + 1.0);
    m_sName = std::move(name);
}

void CExpMovingAverage::Reset() {
    m_dAvg = 0.0;
    m_dTotalTime = 0.0;
    m_dCurrSetTime = 0.0;
    m_ullTotalCount = 0;
    m_ullTotalBytes = 0;
    m_ullCurrBytes = 0;
    m_nWarmupSamples = 0;
    m_bNewSetPending = false;
}

// value / count is one sample value d.
//  - count >= N: the warm-up ends at once and the average becomes d.
//  - during the warm-up the call adds exactly one sample to the plain mean, whatever its
//    count;
//  - after the warm-up the call applies count smoothing steps with d.
// A count of 0 carries no sample and changes nothing.
void CExpMovingAverage::Add(double value, unsigned int count) {
    if (count == 0) return;
    const double d = value / static_cast<double>(count);
    if (static_cast<uint32_t>(count) >= static_cast<uint32_t>(m_nWindow)) {
        m_nWarmupSamples = m_nWindow;
        m_dAvg = d;
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (m_nWarmupSamples < m_nWindow) {
            m_dAvg = (m_dAvg * m_nWarmupSamples + d) / (m_nWarmupSamples + 1);
            ++m_nWarmupSamples;
            return;
        }
        m_dAvg = m_dAlpha * d + (1.0 - m_dAlpha) * m_dAvg;
    }
}

void CExpMovingAverage::UpdateTimeDelta(double duration) {
    m_dTotalTime += duration;
    ++m_ullTotalCount;
    Add(duration, 1);
}

void CExpMovingAverage::UpdateTimeDeltaAndBytes(double duration, uint64_t bytes) {
    m_dTotalTime += duration;
    ++m_ullTotalCount;
    if (m_bNewSetPending) {
        m_ullCurrBytes = 0;
        m_dCurrSetTime = 0.0;
        m_bNewSetPending = false;
    }
    m_dCurrSetTime += duration;
    m_ullCurrBytes += bytes;
    m_ullTotalBytes += bytes;
    Add(duration, 1);
}

void CExpMovingAverage::ResetCurrSet() { m_bNewSetPending = true; }

double CExpMovingAverage::AvgTotal() const {
    return m_ullTotalCount == 0 ? 0.0 : m_dTotalTime / static_cast<double>(m_ullTotalCount);
}

// Without time these are the floating-point quotients by zero (infinity, or not-a-number
// without bytes); the owners only log them.
double CExpMovingAverage::AvgThroughput() const { return static_cast<double>(m_ullTotalBytes) / m_dTotalTime; }

double CExpMovingAverage::AvgThroughputCurrSet() const { return static_cast<double>(m_ullCurrBytes) / m_dCurrSetTime; }
