#pragma once
// Event of the base library (body TlEventH) and its handle wrapper TlEvent.
//   TlEvent(true)  - manual reset: set() releases every waiter and stays signalled until
//                    reset(); set() followed at once by reset() (a pulse) still releases
//                    the threads that were waiting at that moment.
//   TlEvent(false) - auto reset: one wait consumes one set(); several set() calls with no
//                    waiter in between leave one signal.
// Both start unsignalled. Timed waits run on the controllable clock; 0xFFFFFFFF ms means
// no limit.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TlEventH {
public:
    explicit TlEventH(bool manualReset);
    void set();
    void reset();
    // True when the event was signalled, false when `ms` of clock time ran out.
    bool wait(uint64_t ms);
    void wait();
    bool isManualReset() const { return m_manual; }

private:
    bool signalledOrPulsed(uint64_t startGen) const;

    const bool m_manual;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_signalled = false;
    uint64_t m_generation = 0;  // manual reset: counts set() calls, so a pulse is not missed
};

class TlEvent {
public:
    explicit TlEvent(bool manualReset);
    ~TlEvent();
    TlEvent(const TlEvent&) = delete;
    TlEvent& operator=(const TlEvent&) = delete;

    void set();
    void reset();
    // Waits without a time limit.
    bool wait();
    // Waits at most `ms` milliseconds: true when signalled, false after the time-out.
    bool wait(unsigned long ms);

private:
    TlEventH* m_handle;
};
