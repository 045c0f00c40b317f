/*
 * Holds process-wide switches that other code polls to fail or delay on purpose. Most are
 * independent atomics; the submission fault has two counters that must change together, so a mutex
 * guards them.
 */
#include "platform/base/TlFaults.h"

#include <atomic>
#include <mutex>

namespace vh {
namespace base {
namespace {
// Indexed by the numeric value of BodyKind, so a new enumerator needs a larger array.
std::atomic<bool> g_body[4];
std::atomic<bool> g_threadCreate{false};
std::atomic<bool> g_poolInit{false};
std::atomic<unsigned> g_simIoDelayMs{0};
std::mutex g_simIoMu;
unsigned g_simIoSkip = 0;
int g_simIoTimes = 0;
}  // namespace

void SetBodyFault(BodyKind kind, bool fail) { g_body[static_cast<int>(kind)].store(fail); }
bool BodyFault(BodyKind kind) { return g_body[static_cast<int>(kind)].load(); }
void SetThreadCreateFault(bool fail) { g_threadCreate.store(fail); }
bool ThreadCreateFault() { return g_threadCreate.load(); }
void SetThreadPoolInitFault(bool fail) { g_poolInit.store(fail); }
bool ThreadPoolInitFault() { return g_poolInit.load(); }

void SetSimIoReadDelayMs(unsigned ms) { g_simIoDelayMs.store(ms); }
unsigned SimIoReadDelayMs() { return g_simIoDelayMs.load(); }

void SetSimIoSubmitFault(unsigned skip, int times) {
    std::lock_guard<std::mutex> g(g_simIoMu);
    g_simIoSkip = skip;
    g_simIoTimes = times;
}

bool SimIoSubmitFault() {
    std::lock_guard<std::mutex> g(g_simIoMu);
    if (g_simIoTimes == 0) return false;
    // With skip 2 and times 1, two calls pass, the third is refused and times reaches 0, so later
    // calls pass. A negative times is not counted down.
    if (g_simIoSkip > 0) {
        --g_simIoSkip;
        return false;
    }
    if (g_simIoTimes > 0) --g_simIoTimes;
    return true;
}

}  // namespace base
}  // namespace vh
