/*
 * Starts single pthreads and runs a pool of workers fed from one queue. A single thread's creator
 * waits until the new thread has reported its kernel id, so the id is known once creation returns.
 * In the pool, one mutex guards the queue, the thread map and the counters, and workers give it up
 * only while waiting or running an item. Workers that time out leave their id behind and are
 * joined later by whoever reaps next.
 */
#include "platform/base/TlThread.h"

#include "platform/base/TlFaults.h"
#include "platform/util/Clock.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Lives on createThread's stack, so the new thread may use it only until createThread has seen
// `tid` set.
struct StartBlock {
    TlThreadFunc fn;
    void* arg;
    std::mutex mu;
    std::condition_variable cv;
    unsigned long tid = 0;
};

void* trampoline(void* p) {
    StartBlock* sb = static_cast<StartBlock*>(p);
    TlThreadFunc fn = sb->fn;
    void* arg = sb->arg;
    {
        // Notifying under the lock keeps createThread from waking and ending `sb` before this
        // thread is done with the condition variable.
        std::lock_guard<std::mutex> g(sb->mu);
        sb->tid = TlThread::currentThreadID();
        sb->cv.notify_one();
    }
    // From here on `sb` belongs to createThread again and may be gone.
    return fn(arg);
}

}  // namespace

unsigned long TlThread::currentThreadID() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

TlThread::~TlThread() {
    if (m_started) ::pthread_detach(m_thread);
}

int TlThread::createThread(TlThreadFunc fn, void* arg) {
    if (fn == nullptr) return -EINVAL;
    if (m_started) return -EBUSY;
    if (vh::base::ThreadCreateFault()) return -EAGAIN;
    StartBlock sb;
    sb.fn = fn;
    sb.arg = arg;
    const int rc = ::pthread_create(&m_thread, nullptr, trampoline, &sb);
    if (rc != 0) return -rc;
    std::unique_lock<std::mutex> lk(sb.mu);
    // The predicate covers a thread that reported before this wait began; 0 can mean "not yet"
    // because no thread has kernel id 0.
    sb.cv.wait(lk, [&] { return sb.tid != 0; });
    m_tid = sb.tid;
    m_started = true;
    return 0;
}

int TlThread::joinThread(void** exitValue) {
    if (!m_started) return -1;
    void* ret = nullptr;
    const int rc = ::pthread_join(m_thread, &ret);
    m_started = false;
    m_tid = 0;
    if (rc != 0) return -1;
    if (exitValue != nullptr) *exitValue = ret;
    return 0;
}

TlThreadPool::~TlThreadPool() { shutDown(); }

int TlThreadPool::initThreadPool(const char* name, int idleSeconds, int initialThreads, int maxThreads,
                                 int minThreads) {
    std::lock_guard<std::mutex> g(m_mu);
    if (m_running || m_stopping) return 0;
    if (vh::base::ThreadPoolInitFault()) return 0;
    m_name = name != nullptr ? name : "";
    m_idleMs = idleSeconds > 0 ? idleSeconds * 1000 : 120000;
    // With initial 8, max 4 and min 6, both initial and min come down to 4.
    m_max = maxThreads > 0 ? maxThreads : 1;
    m_min = minThreads < 0 ? 0 : (minThreads > m_max ? m_max : minThreads);
    int initial = initialThreads < 1 ? 1 : initialThreads;
    if (initial > m_max) initial = m_max;
    m_running = true;
    try {
        for (int i = 0; i < initial; ++i) startWorkerLocked();
    } catch (const std::system_error&) {
        if (m_threads.empty()) {
            m_running = false;
            return 0;
        }
    }
    return 1;
}

// The caller holds m_mu, so the new worker blocks at the top of workerLoop until its map entry
// exists and aliveLocked counts it.
void TlThreadPool::startWorkerLocked() {
    std::thread t(&TlThreadPool::workerLoop, this);
    const std::thread::id id = t.get_id();
    m_threads.emplace(id, std::move(t));
}

// Joining with m_mu held cannot deadlock: a worker adds its id under the lock as its last step and
// does not take the lock again.
void TlThreadPool::reapLocked() {
    for (const std::thread::id& id : m_finished) {
        auto it = m_threads.find(id);
        if (it == m_threads.end()) continue;
        if (it->second.joinable()) it->second.join();  // it has left its loop already
        m_threads.erase(it);
    }
    m_finished.clear();
}

bool TlThreadPool::QueueWork(std::function<void()> work) {
    if (!work) return false;
    std::lock_guard<std::mutex> g(m_mu);
    if (!m_running || m_stopping) return false;
    reapLocked();
    m_queue.push_back(std::move(work));
    if (m_idle == 0 && static_cast<int>(m_threads.size()) < m_max) {
        try {
            startWorkerLocked();
        } catch (const std::system_error&) {
            // The workers there are will take it.
        }
    }
    m_workCv.notify_one();
    return true;
}

bool TlThreadPool::QueueWork(void (*fn)(void*), void* arg) {
    if (fn == nullptr) return false;
    return QueueWork([fn, arg] { fn(arg); });
}

void TlThreadPool::workerLoop() {
    std::unique_lock<std::mutex> lk(m_mu);
    for (;;) {
        if (!m_queue.empty()) {
            std::function<void()> work = std::move(m_queue.front());
            m_queue.pop_front();
            // Raised before unlocking, or WaitIdle could see an empty queue and no busy worker
            // while this item is still to run.
            ++m_busy;
            lk.unlock();
            work();
            lk.lock();
            --m_busy;
            if (m_queue.empty() && m_busy == 0) m_idleCv.notify_all();
            continue;
        }
        // Looked at only once the queue is empty, which is how shutDown gets the queued items run
        // first.
        if (m_stopping) break;
        auto hasWork = [&] { return !m_queue.empty() || m_stopping; };
        ++m_idle;
        if (aliveLocked() > m_min) {
            // A worker above the minimum waits its idle time once and then ends; workers
            // at the minimum wait without limit, so idle workers never spin on the clock.
            const bool woke = vh::clk::WaitFor(lk, m_workCv, static_cast<uint64_t>(m_idleMs), hasWork);
            --m_idle;
            // Counted again, as others may have ended meanwhile: with a minimum of 1 and two
            // workers timing out, the first leaves and the second finds 1 alive and stays.
            if (!woke && aliveLocked() > m_min) {
                m_finished.push_back(std::this_thread::get_id());  // joined by the next caller
                return;
            }
        } else {
            m_workCv.wait(lk, hasWork);
            --m_idle;
        }
    }
}

void TlThreadPool::WaitIdle() {
    std::unique_lock<std::mutex> lk(m_mu);
    // An item must not call this: it counts as busy itself and would wait for its own end.
    m_idleCv.wait(lk, [&] { return m_queue.empty() && m_busy == 0; });
}

void TlThreadPool::shutDown() {
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (!m_running) return;
        m_stopping = true;
        m_workCv.notify_all();
        // Taken out under the lock but joined without it, since the workers need m_mu to drain the
        // queue and leave.
        threads.swap(m_threads);
        m_finished.clear();
    }
    for (auto& kv : threads)
        if (kv.second.joinable()) kv.second.join();
    std::lock_guard<std::mutex> g(m_mu);
    m_running = false;
    m_stopping = false;
    m_idleCv.notify_all();
}

int TlThreadPool::threadCount() {
    std::lock_guard<std::mutex> g(m_mu);
    reapLocked();
    return static_cast<int>(m_threads.size());
}
