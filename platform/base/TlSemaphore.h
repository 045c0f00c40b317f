#pragma once
// Counting semaphore of the base library (body TlSemaphoreH) and its handle wrapper.
// wait(ms) takes one unit: true when one was available or released in time, false when
// `ms` of clock time ran out (0xFFFFFFFF or more: no limit). release(n) adds n units
// (n <= 0 adds nothing).
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TlSemaphoreH {
public:
    explicit TlSemaphoreH(int initialCount);
    bool wait(uint64_t ms);
    void release(int count);
    int count();

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int64_t m_count;
};

class TlSemaphore {
public:
    explicit TlSemaphore(int initialCount = 0);
    ~TlSemaphore();
    TlSemaphore(const TlSemaphore&) = delete;
    TlSemaphore& operator=(const TlSemaphore&) = delete;

    bool wait(uint64_t ms);
    void release(int count = 1);

private:
    TlSemaphoreH* m_handle;
};
