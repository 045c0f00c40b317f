#pragma once
// Threads of the base library.
//
// TlThread: one thread running a C-style entry (void* fn(void*)).
//   createThread(fn, arg) -> 0 when started, a negative errno when not (or -EBUSY when
//   this object already runs a thread that was not joined);
//   joinThread(&exitValue) -> 0 when the thread was joined (its result stored when asked),
//   -1 when there is none; getThreadID() -> the kernel thread id of the stored thread
//   (0 when none), as the logs print it. A thread neither joined nor running at the
//   object's destruction is detached.
//
// TlThreadPool: worker threads that run queued work items.
//   initThreadPool(name, idleSeconds, initial, max, min) starts `initial` workers
//   (at least one) and answers non-zero on success. Work queued while no worker is idle
//   starts another worker, up to `max`; a worker idle for `idleSeconds` of clock time
//   ends while more than `min` are left. shutDown() (also the destructor) lets every
//   queued item run, then stops and joins the workers.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

typedef void* (*TlThreadFunc)(void*);

class TlThread {
public:
    TlThread() = default;
    ~TlThread();
    TlThread(const TlThread&) = delete;
    TlThread& operator=(const TlThread&) = delete;

    int createThread(TlThreadFunc fn, void* arg);
    int joinThread(void** exitValue = nullptr);
    unsigned long getThreadID() const { return m_tid; }
    bool isStarted() const { return m_started; }

    // Kernel thread id of the calling thread.
    static unsigned long currentThreadID();

private:
    pthread_t m_thread{};
    bool m_started = false;
    unsigned long m_tid = 0;
};

class TlThreadPool {
public:
    TlThreadPool() = default;
    ~TlThreadPool();
    TlThreadPool(const TlThreadPool&) = delete;
    TlThreadPool& operator=(const TlThreadPool&) = delete;

    int initThreadPool(const char* name, int idleSeconds, int initialThreads, int maxThreads, int minThreads);
    // False when the pool is not running (not initialised or shut down).
    bool QueueWork(std::function<void()> work);
    bool QueueWork(void (*fn)(void*), void* arg);
    // Waits until no item is queued or running.
    void WaitIdle();
    void shutDown();

    const std::string& getName() const { return m_name; }
    int threadCount();

private:
    void startWorkerLocked();
    void workerLoop();
    void reapLocked();
    int aliveLocked() const { return static_cast<int>(m_threads.size() - m_finished.size()); }

    std::string m_name;
    int m_idleMs = 120000;
    int m_max = 1;
    int m_min = 1;
    std::mutex m_mu;
    std::condition_variable m_workCv;
    std::condition_variable m_idleCv;
    std::deque<std::function<void()>> m_queue;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread::id> m_finished;
    int m_idle = 0;
    int m_busy = 0;
    bool m_running = false;
    bool m_stopping = false;
};
