// The file flusher thread of the file-system access library.
#include "platform/fs/FileFlusher.h"

#include <atomic>
#include <cerrno>

#include "platform/base/EvDebug.h"
#include "platform/base/TlThread.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/Clock.h"

namespace {

// The process's one flusher and the number of holders; both under g_mu.
std::mutex g_mu;
CFileFlusher* g_instance = nullptr;
int g_refs = 0;

// These switches are read by the flusher thread and written by tests on other threads, with no
// common lock, hence atomics.
std::atomic<bool> g_startFault{false};
std::atomic<bool> g_hold{false};
std::atomic<uint32_t> g_delayMs{0};
std::atomic<uint64_t> g_flushCount{0};

}  // namespace

namespace vh {
namespace fs {

void SetFlusherStartFault(bool fail) { g_startFault = fail; }

// The new value is stored before Wake, so a woken thread finds it. g_mu stays locked across Wake
// so that Release cannot delete the instance meanwhile; the lock order is therefore g_mu first,
// then the flusher's own m_mu.
void SetFlusherHold(bool hold) {
    g_hold = hold;
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_instance != nullptr) g_instance->Wake();
}

void SetFlusherDelayMs(uint32_t ms) { g_delayMs = ms; }

uint64_t FlusherFlushCount() { return g_flushCount.load(); }

bool FlusherRunning() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_instance != nullptr;
}

bool WaitUntilFlusherHolds() {
    CFileFlusher* flusher = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        flusher = g_instance;
    }
    // The wait runs after g_mu is dropped, since it may last long and Get, Release and
    // SetFlusherHold all need that mutex.
    return flusher != nullptr && flusher->WaitParked();
}

void ResetFlusherSwitches() {
    g_startFault = false;
    g_delayMs = 0;
    // Goes through SetFlusherHold instead of clearing g_hold directly, because a parked thread has
    // to be woken to notice the change.
    SetFlusherHold(false);
}

}  // namespace fs
}  // namespace vh

// ---- requests ------------------------------------------------------------------------------

CFileFlusher::SRequest::SRequest() : evDone(true), result(CKoError::Success()) {}

CFileFlusher::SRequest::~SRequest() = default;

void CFileFlusher::SRequest::Reset() {
    pFile = nullptr;
    evDone.reset();
    result = CKoError::Success();
    sFileName.clear();
    state = State::Idle;
}

// ---- the process's flusher -------------------------------------------------------------------

CFileFlusher* CFileFlusher::Get(EvDebug* log) {
    EvDebug fallback;
    EvDebug* out = log != nullptr ? log : &fallback;
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_instance == nullptr) {
        // The fault is looked at only when a thread would have to be started; a flusher already
        // running is still handed out while the fault is set.
        if (g_startFault) {
            out->DebugLvl(1, "CFileFlusher::Get", "The file flusher thread cannot be started (test switch)");
            return nullptr;
        }
        CFileFlusher* flusher = new CFileFlusher();
        if (!flusher->Start()) {
            out->DebugLvl(1, "CFileFlusher::Get", "The file flusher thread cannot be started");
            delete flusher;
            return nullptr;
        }
        g_instance = flusher;
    }
    // Counted only on success, so a Get that returned null must not be matched by a Release.
    ++g_refs;
    return g_instance;
}

// After two Gets g_refs is 2: the first Release leaves 1 and returns, the second reaches 0 and
// tears the flusher down. g_mu is held through the join, so a Get arriving meanwhile waits and
// then starts a fresh flusher instead of receiving the dying one. A pointer other than the current
// instance is ignored.
void CFileFlusher::Release(CFileFlusher* flusher) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (flusher == nullptr || flusher != g_instance || g_refs <= 0) return;
    if (--g_refs > 0) return;
    g_instance->Stop();
    delete g_instance;
    g_instance = nullptr;
}

CFileFlusher::CFileFlusher() = default;

CFileFlusher::~CFileFlusher() { delete m_pThread; }

bool CFileFlusher::Start() {
    m_pThread = new TlThread();
    if (m_pThread->createThread(&CFileFlusher::ThreadMain, this) != 0) {
        delete m_pThread;
        // Cleared so that the destructor, which Get runs after a failed start, does not delete the
        // thread object a second time.
        m_pThread = nullptr;
        return false;
    }
    return true;
}

// The flag is set under m_mu so that the thread cannot miss it between testing its condition and
// going to sleep. The lock is given up before the join, because Run needs m_mu to see the flag and
// to finish the request in hand.
void CFileFlusher::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_pThread != nullptr) m_pThread->joinThread();
    // Whatever is still queued was given up by its owner: it finishes as cancelled.
    std::lock_guard<std::mutex> lock(m_mu);
    for (SRequest* request : m_queue) Finish(request, FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ECANCELED,
                                                                              "The flush of [%s] was cancelled",
                                                                              request->sFileName.c_str()));
    m_queue.clear();
    m_doneCv.notify_all();
}

// g_hold changes outside m_mu. Passing through the mutex once makes sure the thread has either
// seen the new value or is already asleep on m_cv; without it the notification could fall between
// its check and its sleep and be lost.
void CFileFlusher::Wake() {
    { std::lock_guard<std::mutex> lock(m_mu); }
    m_cv.notify_all();
}

// Shares m_doneCv with the waiters for finished requests; Run signals it when it parks, and the
// predicate sorts out which event it was.
bool CFileFlusher::WaitParked() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_doneCv.wait(lock, [this] { return m_bParked || m_bStop; });
    return m_bParked;
}

void* CFileFlusher::ThreadMain(void* self) {
    static_cast<CFileFlusher*>(self)->Run();
    return nullptr;
}

// Callers hold m_mu. The event is set last, so whoever wakes on evDone finds the result and state
// already filled in. Threads in Wait or Cancel sleep on m_doneCv instead, which is notified
// separately.
void CFileFlusher::Finish(SRequest* request, const CKoError& result) {
    request->result = result;
    request->state = SRequest::State::Done;
    request->evDone.set();
}

// Takes requests in the order submitted, one at a time. m_mu is held for all bookkeeping and
// released only for the delay and the flush itself.
void CFileFlusher::Run() {
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        if (m_queue.empty()) return;  // stop asked and nothing left to take
        if (m_bStop) return;          // Stop finishes what is left as cancelled
        SRequest* request = m_queue.front();
        m_queue.pop_front();
        request->state = SRequest::State::Running;
        m_pRunning = request;
        // A test hold parks the thread with the request taken, so the test sees one
        // request running and the ones behind it queued.
        if (g_hold) {
            m_bParked = true;
            m_doneCv.notify_all();
            // A stop ends the hold too, but the request already taken is still flushed below; only
            // those left in the queue are cancelled.
            m_cv.wait(lock, [this] { return !g_hold || m_bStop; });
            m_bParked = false;
        }
        // Unlocked so that others can submit, poll or cancel during a slow flush. The request
        // stays valid because its Running state makes Cancel wait for it.
        lock.unlock();
        const uint32_t delay = g_delayMs.load();
        if (delay != 0) vh::clk::SleepMs(delay);
        // A request without a file object finishes as a success.
        CKoError result = request->pFile != nullptr ? request->pFile->Flush() : CKoError::Success();
        // Counted before Finish, so a caller that sees its request done also sees it in the count.
        g_flushCount.fetch_add(1);
        lock.lock();
        Finish(request, result);
        m_pRunning = nullptr;
        m_doneCv.notify_all();
    }
}

void CFileFlusher::Submit(SRequest* request) {
    if (request == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        request->evDone.reset();
        request->result = CKoError::Success();
        request->state = SRequest::State::Queued;
        // Once a stop is asked the request is never queued: it is Done on return, and a later Wait
        // gives 0 with ECANCELED as the result.
        if (m_bStop) {
            Finish(request, FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ECANCELED, "The file flusher is stopping"));
            return;
        }
        m_queue.push_back(request);
    }
    m_cv.notify_all();
}

int CFileFlusher::Wait(SRequest* request, unsigned int ms) {
    if (request == nullptr) return -1;
    std::unique_lock<std::mutex> lock(m_mu);
    auto finished = [request] { return request->state == SRequest::State::Done; };
    // An idle request has nobody to finish it, so an unlimited wait on it would never end.
    if (request->state == SRequest::State::Idle) return -1;
    if (ms == 0xFFFFFFFFU) {
        m_doneCv.wait(lock, finished);
    } else if (ms != 0) {
        vh::clk::WaitFor(lock, m_doneCv, ms, finished);
    }
    // With `ms` 0 neither wait ran and this is a plain poll. With 50 and a flush that needs 80,
    // the first call gives 1 and the caller may simply wait again.
    return finished() ? 0 : 1;
}

// With A being flushed and B and C queued, Cancel(B) removes B, returns 1 and leaves C next in
// line, while Cancel(A) blocks until the flush ends and returns 0, A keeping its real result.
int CFileFlusher::Cancel(SRequest* request) {
    if (request == nullptr) return 0;
    std::unique_lock<std::mutex> lock(m_mu);
    switch (request->state) {
        case SRequest::State::Queued:
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
                if (*it == request) {
                    m_queue.erase(it);
                    break;
                }
            }
            Finish(request, FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ECANCELED, "The flush of [%s] was cancelled",
                                                    request->sFileName.c_str()));
            m_doneCv.notify_all();
            return 1;
        case SRequest::State::Running:
            // A flush under way cannot be taken back: its file is in the thread's hands
            // until it ends.
            m_doneCv.wait(lock, [request] { return request->state == SRequest::State::Done; });
            return 0;
        // Idle or Done: the flusher holds no pointer to the request, so there is nothing to undo.
        default:
            return 0;
    }
}

// The request in the thread's hands is not counted: three submitted with the first parked at the
// hold give 2.
size_t CFileFlusher::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_queue.size();
}
