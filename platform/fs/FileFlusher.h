#pragma once
// The file flusher: one worker thread per process that flushes files to stable storage on
// behalf of writers that must not wait for it (the deduplicated store hands it every
// finished container and goes on writing the next one).
//
//   CFileFlusher::Get(log)      the process's flusher, its thread started on first use;
//                               null when the thread cannot be started. Every successful
//                               Get is paired with one Release.
//   CFileFlusher::Release(f)    gives a flusher back; the last one stops and joins the
//                               thread (requests still queued then finish as cancelled).
//   Submit(request)             queues the request; the thread flushes its file object
//                               and stores the outcome in the request's result.
//   Wait(request, ms)           1 while the request is queued or being flushed after `ms`
//                               milliseconds (0 polls, 0xFFFFFFFF waits without limit);
//                               0 once it has finished (its result is then final); -1
//                               for a request that was never submitted.
//   Cancel(request)             withdraws a queued request (its result becomes ECANCELED);
//                               a request being flushed is waited for; a finished one is
//                               left as it is. When Cancel returns the flusher no longer
//                               touches the request or its file object.
//
// A request belongs to its submitter. Between Submit and the end of Wait (finished) or
// Cancel the flusher thread reads its file object and writes its result and completion
// event; the submitter touches neither in that time.
//
// Tests reach the flusher through these switches (vh::fs): a start fault makes Get return
// null (so does the base library's thread-create fault); a hold keeps the thread from
// starting its next flush until released, so a test can see a request queued or running
// at a point of its choosing; a delay in milliseconds (on the scalable clock) before each
// flush. A flush fails through the library's fault table (FsOp::Flush on the file's path).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/base/TlEvent.h"
#include "platform/util/KoError.h"

class CFileInterface;
class EvDebug;
class TlThread;

namespace vh {
namespace fs {

void SetFlusherStartFault(bool fail);
// While held, the flusher thread parks before each flush with the request it took already
// running; the requests behind it stay queued.
void SetFlusherHold(bool hold);
// Waits until the flusher thread is parked at the hold; false when there is no flusher
// or it stopped.
bool WaitUntilFlusherHolds();
// Milliseconds the flusher waits (on the scalable clock) before each flush.
void SetFlusherDelayMs(uint32_t ms);
// Number of requests the flusher has finished flushing (successfully or not) since the
// process began.
uint64_t FlusherFlushCount();
// Whether the process's flusher thread runs now.
bool FlusherRunning();
// Puts the three switches back.
void ResetFlusherSwitches();

}  // namespace fs
}  // namespace vh

class CFileFlusher {
public:
    // One flush request.
    struct SRequest {
        SRequest();
        virtual ~SRequest();
        SRequest(const SRequest&) = delete;
        SRequest& operator=(const SRequest&) = delete;

        CFileInterface* pFile = nullptr;  // the file to flush (not owned)
        TlEvent evDone;                   // set when the request has finished
        CKoError result;                  // the flush's outcome; success until then
        std::string sFileName;            // the file's name, for the logs

        // Where the request stands; kept by the flusher under its lock.
        enum class State { Idle, Queued, Running, Done };
        State state = State::Idle;
        // Puts a finished (or never submitted) request back to its first state.
        void Reset();
    };

    static CFileFlusher* Get(EvDebug* log);
    static void Release(CFileFlusher* flusher);

    void Submit(SRequest* request);
    int Wait(SRequest* request, unsigned int ms);
    // 1 when the request was withdrawn before it was flushed, 0 otherwise.
    int Cancel(SRequest* request);

    // Requests queued and not yet taken by the thread.
    size_t QueuedCount();

    CFileFlusher(const CFileFlusher&) = delete;
    CFileFlusher& operator=(const CFileFlusher&) = delete;

private:
    CFileFlusher();
    ~CFileFlusher();
    bool Start();
    void Stop();
    static void* ThreadMain(void* self);
    void Run();
    void Finish(SRequest* request, const CKoError& result);

    // Test switches (vh::fs).
    friend void vh::fs::SetFlusherHold(bool hold);
    friend bool vh::fs::WaitUntilFlusherHolds();
    void Wake();
    bool WaitParked();

    std::mutex m_mu;
    std::condition_variable m_cv;      // work queued, hold released or stop asked
    std::condition_variable m_doneCv;  // a request finished
    std::deque<SRequest*> m_queue;
    SRequest* m_pRunning = nullptr;
    bool m_bStop = false;
    bool m_bParked = false;
    TlThread* m_pThread = nullptr;
};
