#pragma once
// Time stamps, intervals, stop watches and time marks of the performance library. All of
// them read the process clock (platform/util/Clock.h), so tests control what they measure.
#include <cstdint>

// A span of time in 100-nanosecond units.
class CTimeInterval {
public:
    CTimeInterval() : m_llTicks(0) {}
    explicit CTimeInterval(long long ticks) : m_llTicks(ticks) {}

    void Clear() { m_llTicks = 0; }
    long long Ticks() const { return m_llTicks; }
    double AsSeconds() const { return static_cast<double>(m_llTicks) / 10000000.0; }
    long long AsMilliseconds() const { return m_llTicks / 10000; }

    CTimeInterval& operator+=(const CTimeInterval& o) {
        m_llTicks += o.m_llTicks;
        return *this;
    }

private:
    long long m_llTicks;
};

// A point in time in 100-nanosecond units since 1970 (0: not set).
class CTimeStamp {
public:
    CTimeStamp() : m_llTicks(0) {}
    explicit CTimeStamp(long long ticks) : m_llTicks(ticks) {}

    // The current time of the process clock.
    static CTimeStamp Now();

    long long Ticks() const { return m_llTicks; }
    bool IsSet() const { return m_llTicks != 0; }

    friend CTimeInterval operator-(const CTimeStamp& a, const CTimeStamp& b) {
        return CTimeInterval(a.m_llTicks - b.m_llTicks);
    }
    friend CTimeStamp operator+(const CTimeStamp& a, const CTimeInterval& d) { return CTimeStamp(a.m_llTicks + d.Ticks()); }
    friend bool operator<(const CTimeStamp& a, const CTimeStamp& b) { return a.m_llTicks < b.m_llTicks; }
    friend bool operator==(const CTimeStamp& a, const CTimeStamp& b) { return a.m_llTicks == b.m_llTicks; }

private:
    long long m_llTicks;
};

// Accumulates the time between Start and Stop over any number of runs.
class CStopWatch {
public:
    // Ticks of the stop watch per second.
    static const int64_t kTickRate = 1000000;

    CStopWatch() : m_llTicks(0), m_llRate(kTickRate), m_llStartTick(0), m_bRunning(false) {}

    void Start();
    // Adds the time since Start; nothing when not running.
    void Stop();
    void Reset() {
        m_llTicks = 0;
        m_bRunning = false;
    }
    bool IsRunning() const { return m_bRunning; }
    // Accumulated seconds of the stopped runs: ticks divided by the tick rate, 0.0 when the
    // rate is 0.
    double Time() const { return m_llRate == 0 ? 0.0 : static_cast<double>(m_llTicks) / static_cast<double>(m_llRate); }
    int64_t Ticks() const { return m_llTicks; }

private:
    int64_t m_llTicks;
    int64_t m_llRate;
    int64_t m_llStartTick;
    bool m_bRunning;
};

// A mark on the clock; the difference of two marks is in seconds.
class MDTime {
public:
    MDTime() : m_llUs(0) {}
    // Marks now.
    void init();
    int64_t Microseconds() const { return m_llUs; }
    friend double operator-(const MDTime& a, const MDTime& b) { return static_cast<double>(a.m_llUs - b.m_llUs) / 1e6; }

private:
    int64_t m_llUs;
};
