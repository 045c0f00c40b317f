#pragma once
// Monitor of the base library (body TlMonitorH), its handle wrapper TlMonitor and the
// scope guard TlMonitorLock. The monitor is one re-entrant lock with one condition:
//   - the thread that holds it may enter it again (every enter matched by one leave);
//   - wait(ms) gives the monitor up completely (whatever the depth), waits for a
//     broadcast or the time limit, takes the monitor back at the same depth, and answers
//     true when woken by broadcast(), false when the time ran out;
//   - broadcast() wakes every waiter.
// Timed waits run on the controllable clock; 0xFFFFFFFF ms means no limit.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TlMonitorH {
public:
    TlMonitorH() = default;
    virtual ~TlMonitorH() = default;
    TlMonitorH(const TlMonitorH&) = delete;
    TlMonitorH& operator=(const TlMonitorH&) = delete;

    void enter();
    bool tryEnter();
    void leave();
    // Must be called by the holder. True when woken by broadcast, false after `ms`.
    bool wait(uint64_t ms);
    void broadcast();
    // True when the calling thread holds the monitor.
    bool heldByMe();

private:
    void acquireLocked(std::unique_lock<std::mutex>& lk, int depth);

    std::mutex m_mu;
    std::condition_variable m_enterCv;  // the monitor became free
    std::condition_variable m_condCv;   // broadcast
    std::thread::id m_owner{};
    int m_depth = 0;
    uint64_t m_broadcasts = 0;
};

class TlMonitor {
public:
    TlMonitor();
    virtual ~TlMonitor();
    TlMonitor(const TlMonitor&) = delete;
    TlMonitor& operator=(const TlMonitor&) = delete;

    void enter();
    void leave();
    // True when woken by broadcast(), false after the time limit (milliseconds).
    bool wait(unsigned long ms);
    void broadcast();
    bool locked() const;

private:
    TlMonitorH* m_handle;
};

// Scope guard; a null pointer makes it do nothing (callers use that for optional locks).
class TlMonitorLock {
public:
    explicit TlMonitorLock(TlMonitor* m) : m_m(m) {
        if (m_m != nullptr) m_m->enter();
    }
    ~TlMonitorLock() {
        if (m_m != nullptr) m_m->leave();
    }
    TlMonitorLock(const TlMonitorLock&) = delete;
    TlMonitorLock& operator=(const TlMonitorLock&) = delete;

private:
    TlMonitor* m_m;
};
