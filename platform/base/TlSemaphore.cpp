/*
 * Keeps a count of units under a mutex and lets waiters sleep on a condition variable until one is
 * there; TlSemaphore owns a heap body and forwards its calls to it.
 */
#include "platform/base/TlSemaphore.h"

#include "platform/base/TlWait.h"
#include "platform/util/Clock.h"

#include "platform/base/TlFaults.h"

#include <new>

TlSemaphoreH::TlSemaphoreH(int initialCount) : m_count(initialCount > 0 ? initialCount : 0) {}

bool TlSemaphoreH::wait(uint64_t ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    auto avail = [&] { return m_count > 0; };
    bool ok;
    if (vh::base::IsWaitForever(ms)) {
        m_cv.wait(lk, avail);
        ok = true;
    } else {
        ok = vh::clk::WaitFor(lk, m_cv, ms, avail);
    }
    // Still under the lock `avail` was checked with, so no other waiter can take the unit in
    // between and the count stays at zero or above.
    if (ok) --m_count;
    return ok;
}

void TlSemaphoreH::release(int count) {
    if (count <= 0) return;
    std::lock_guard<std::mutex> g(m_mu);
    m_count += count;
    // From a count of 0, release(3) wakes all waiters: three take a unit, the rest wait again.
    if (count == 1)
        m_cv.notify_one();
    else
        m_cv.notify_all();
}

int TlSemaphoreH::count() {
    std::lock_guard<std::mutex> g(m_mu);
    return static_cast<int>(m_count);
}

TlSemaphore::TlSemaphore(int initialCount) : m_handle(vh::base::NewBody<TlSemaphoreH>(vh::base::BodyKind::kSemaphore, initialCount)) {
    if (m_handle == nullptr) throw "Not enough memory to initialize TlSemaphore";
}

TlSemaphore::~TlSemaphore() {
    delete m_handle;
    m_handle = nullptr;
}

bool TlSemaphore::wait(uint64_t ms) { return m_handle->wait(ms); }
void TlSemaphore::release(int count) { m_handle->release(count); }
