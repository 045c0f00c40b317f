/*
 * Setters and waiters meet under one mutex: set() raises a flag and bumps a generation count, and
 * a waiter blocks until the flag is up or, for manual reset, the count has moved. The wrapper owns
 * the body and forwards to it.
 */
#include "platform/base/TlEvent.h"

#include "platform/base/TlWait.h"
#include "platform/util/Clock.h"

#include "platform/base/TlFaults.h"

#include <new>

TlEventH::TlEventH(bool manualReset) : m_manual(manualReset) {}

void TlEventH::set() {
    std::lock_guard<std::mutex> g(m_mu);
    m_signalled = true;
    ++m_generation;
    if (m_manual)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void TlEventH::reset() {
    std::lock_guard<std::mutex> g(m_mu);
    m_signalled = false;
}

bool TlEventH::signalledOrPulsed(uint64_t startGen) const {
    if (m_signalled) return true;
    // A manual-reset event that was set and reset while we waited still releases us.
    return m_manual && m_generation != startGen;
}

bool TlEventH::wait(uint64_t ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    // Read under the mutex before the first check, so only later set() calls count as a pulse. If
    // it is 4 and a manual-reset event is set and reset at once, the flag is down but the count is
    // 5, and the wait returns true.
    const uint64_t startGen = m_generation;
    auto pred = [&] { return signalledOrPulsed(startGen); };
    bool ok;
    if (vh::base::IsWaitForever(ms)) {
        m_cv.wait(lk, pred);
        ok = true;
    } else {
        ok = vh::clk::WaitFor(lk, m_cv, ms, pred);
    }
    if (ok && !m_manual) m_signalled = false;  // auto reset: this wait consumed the signal
    return ok;
}

void TlEventH::wait() { wait(vh::base::kWaitForever); }

TlEvent::TlEvent(bool manualReset) : m_handle(vh::base::NewBody<TlEventH>(vh::base::BodyKind::kEvent, manualReset)) {
    // This throws a const char*, so a handler for std::exception does not catch it.
    if (m_handle == nullptr) throw "Not enough memory to initialize TlEvent";
}

TlEvent::~TlEvent() {
    delete m_handle;
    m_handle = nullptr;
}

void TlEvent::set() { m_handle->set(); }
void TlEvent::reset() { m_handle->reset(); }
bool TlEvent::wait() { return m_handle->wait(vh::base::kWaitForever); }
bool TlEvent::wait(unsigned long ms) { return m_handle->wait(static_cast<uint64_t>(ms)); }
