/*
 * Builds a re-entrant monitor from a short-held mutex, an owner and a depth, where depth 0 means
 * free. Threads wanting entry sleep on one condition variable and threads awaiting a broadcast on
 * another, so a release wakes one entrant without disturbing the broadcast waiters.
 */
#include "platform/base/TlMonitor.h"

#include "platform/base/TlAssert.h"
#include "platform/base/TlWait.h"
#include "platform/util/Clock.h"

#include "platform/base/TlFaults.h"

#include <new>

// The caller must already hold m_mu through lk. The depth is a parameter so that enter() can start
// at 1 while wait() restores what it gave up.
void TlMonitorH::acquireLocked(std::unique_lock<std::mutex>& lk, int depth) {
    m_enterCv.wait(lk, [&] { return m_depth == 0; });
    m_owner = std::this_thread::get_id();
    m_depth = depth;
}

void TlMonitorH::enter() {
    std::unique_lock<std::mutex> lk(m_mu);
    if (m_depth > 0 && m_owner == std::this_thread::get_id()) {
        ++m_depth;
        return;
    }
    acquireLocked(lk, 1);
}

bool TlMonitorH::tryEnter() {
    std::lock_guard<std::mutex> g(m_mu);
    if (m_depth > 0) {
        if (m_owner != std::this_thread::get_id()) return false;
        ++m_depth;
        return true;
    }
    m_owner = std::this_thread::get_id();
    m_depth = 1;
    return true;
}

void TlMonitorH::leave() {
    std::unique_lock<std::mutex> g(m_mu);
    if (m_depth <= 0 || m_owner != std::this_thread::get_id()) {
        // The internal mutex is dropped first, so the assertion's logging does not run while other
        // threads are kept out of the monitor's state.
        g.unlock();
        tlassert(!"TlMonitor left by a thread that does not hold it");  // ignored otherwise
        return;
    }
    if (--m_depth == 0) {
        m_owner = std::thread::id();
        m_enterCv.notify_one();
    }
}

bool TlMonitorH::wait(uint64_t ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    const bool held = m_depth > 0 && m_owner == std::this_thread::get_id();
    const int savedDepth = held ? m_depth : 0;
    // Depth goes straight to 0 whatever the nesting, since another thread could not enter
    // otherwise. A holder at depth 3 gets 3 back below.
    if (held) {
        m_depth = 0;
        m_owner = std::thread::id();
        m_enterCv.notify_one();
    }
    // Read in the same hold of m_mu that freed the monitor, so a broadcast by the next holder is
    // seen as a change and not missed.
    const uint64_t startGen = m_broadcasts;
    auto woken = [&] { return m_broadcasts != startGen; };
    bool ok;
    if (vh::base::IsWaitForever(ms)) {
        m_condCv.wait(lk, woken);
        ok = true;
    } else {
        ok = vh::clk::WaitFor(lk, m_condCv, ms, woken);
    }
    // Taking the monitor back has no time limit, so even a timed-out wait returns only once the
    // monitor is free again.
    if (held) acquireLocked(lk, savedDepth);
    return ok;
}

void TlMonitorH::broadcast() {
    std::lock_guard<std::mutex> g(m_mu);
    ++m_broadcasts;
    m_condCv.notify_all();
}

bool TlMonitorH::heldByMe() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_depth > 0 && m_owner == std::this_thread::get_id();
}

TlMonitor::TlMonitor() : m_handle(vh::base::NewBody<TlMonitorH>(vh::base::BodyKind::kMonitor)) {
    if (m_handle == nullptr) throw "Not enough memory to initialize TlMonitor";
}

TlMonitor::~TlMonitor() {
    if (m_handle != nullptr) {
        delete m_handle;  // through the body's virtual destructor
        m_handle = nullptr;
    }
}

void TlMonitor::enter() { m_handle->enter(); }
void TlMonitor::leave() { m_handle->leave(); }
bool TlMonitor::wait(unsigned long ms) { return m_handle->wait(static_cast<uint64_t>(ms)); }
void TlMonitor::broadcast() { m_handle->broadcast(); }
bool TlMonitor::locked() const { return m_handle->heldByMe(); }
