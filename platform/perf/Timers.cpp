/*
 * Takes microsecond clock readings for stamps, stop watches and marks.
 */
#include "platform/perf/Timers.h"

#include "platform/util/Clock.h"

// Ten 100-nanosecond ticks per microsecond: 5 becomes 50.
CTimeStamp CTimeStamp::Now() { return CTimeStamp(vh::clk::NowUs() * 10); }

void CStopWatch::Start() {
    m_llStartTick = vh::clk::NowUs();
    m_bRunning = true;
}

void CStopWatch::Stop() {
    if (!m_bRunning) return;
    const int64_t now = vh::clk::NowUs();
    // A clock that stepped back during the run adds nothing.
    if (now > m_llStartTick) m_llTicks += now - m_llStartTick;
    m_bRunning = false;
}

void MDTime::init() { m_llUs = vh::clk::NowUs(); }
