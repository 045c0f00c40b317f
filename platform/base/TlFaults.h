#pragma once
// Process-wide test switches of the base library's bodies and threads, so that callers'
// failure paths can be exercised:
//   - a lock, event, monitor or semaphore body that cannot be made: the wrapper's
//     constructor then throws its C string ("Not enough memory to initialize TlEvent"...);
//   - a thread that cannot be started (TlThread::createThread answers -EAGAIN);
//   - a thread pool that cannot be set up (TlThreadPool::initThreadPool answers 0).
//   - the simulated read managers (MediaFileSystem/SimulatedIoMgr.h): reads that complete
//     late, and submissions that are refused.
// Other switches live with their classes: vh::base::SetLogonFault and
// SetImpersonationFault (LoggedOnUser.h), vh::base::SetFocusFault (TLPI.h).
#include <new>
#include <utility>

namespace vh {
namespace base {

enum class BodyKind { kCriticalSection = 0, kEvent, kMonitor, kSemaphore };

void SetBodyFault(BodyKind kind, bool fail);
bool BodyFault(BodyKind kind);
void SetThreadCreateFault(bool fail);
bool ThreadCreateFault();
void SetThreadPoolInitFault(bool fail);
bool ThreadPoolInitFault();

// Simulated read managers: every slot read on a worker waits `ms` first, so completions
// arrive late and out of the submitter's step; after `skip` accepted submissions the
// next `times` are refused (-1: every later one; 0 switches the refusal off).
void SetSimIoReadDelayMs(unsigned ms);
unsigned SimIoReadDelayMs();
void SetSimIoSubmitFault(unsigned skip, int times);
// Counts one submission; true when it is to be refused.
bool SimIoSubmitFault();

// Makes a body without throwing; null when the allocation fails or the switch says so.
template <class T, class... Args>
T* NewBody(BodyKind kind, Args&&... args) {
    if (BodyFault(kind)) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace base
}  // namespace vh
