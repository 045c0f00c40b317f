#include "platform/base/TlCriticalSection.h"

#include "platform/base/TlFaults.h"

#include <new>

TlCriticalSection::TlCriticalSection() : m_handle(vh::base::NewBody<TlCriticalSectionH>(vh::base::BodyKind::kCriticalSection)) {
    if (m_handle == nullptr) throw "Not enough memory to initialize TlCriticalSection";
}

TlCriticalSection::~TlCriticalSection() {
    if (m_handle != nullptr) {
        delete m_handle;
        m_handle = nullptr;
    }
}

// The wait flag is kept for the callers' sake: every enter waits for the lock.
void TlCriticalSection::enter(bool /*wait*/) { m_handle->enter(); }

bool TlCriticalSection::tryEnter() { return m_handle->tryEnter(); }

void TlCriticalSection::leave() { m_handle->leave(); }

bool TlCriticalSection::locked() const { return m_handle->locked(); }
