/*
 * Keeps wanted archive-file offsets in a paged list with two cursors over it. PopFront moves the
 * host's cursor as it removes the front offset, while PeekNextOffset reads the read-ahead cursor
 * and AdvanceNextOffset moves it on. When the host pops the offset the read-ahead cursor stands
 * on, PopFront moves that cursor too and sets m_bSkipAdvance, so that the next advance does not
 * pass over an unserved offset. An index of -1 goes with a cursor that has no page.
 */
#include "DataMover2/OffsetQueue.h"

#include "platform/base/TlAssert.h"

COffsetQueue::COffsetQueue(_TlLogDef* log) : m_log(log), m_LookAheadLstIt(m_lstVecOffsets.end()) {}

void COffsetQueue::PushBack(const FSRSeekArchiveArray* array) {
    TlCriticalSectionLock guard(&m_lock);
    // Sampled before the loop, because the loop may fill the queue and the cursor reset below must
    // know how it stood before.
    const bool wasEmpty = m_lstVecOffsets.empty();
    const uint32_t count = array != nullptr && array->records != nullptr ? array->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = array->records[i].afileOffset;
        TLlog(m_log, 3, "Got Seek offset [%llu]", static_cast<unsigned long long>(offset));
        // A page is full at 64: 70 offsets pushed into an empty queue make one page of 64 and one
        // of 6.
        if (m_lstVecOffsets.empty() || m_lstVecOffsets.back().size() >= static_cast<size_t>(kPageOffsets)) {
            m_lstVecOffsets.emplace_back();
            m_lstVecOffsets.back().reserve(kPageOffsets);
        }
        m_lstVecOffsets.back().push_back(offset);
    }
    // Offsets pushed while the queue still holds some leave both cursors where they are.
    if (wasEmpty && !m_lstVecOffsets.empty()) {
        m_LookAheadLstIt = m_lstVecOffsets.begin();
        m_lookAheadIndex = 0;
        m_consumerIndex = 0;
    }
    // Set even when the array was null or held no records.
    m_bInUse.store(true, std::memory_order_release);
}

// Removes the front offset only if it equals the one given; on a mismatch or an empty queue it
// returns false and moves neither cursor.
bool COffsetQueue::PopFront(uint64_t offset) {
    TlCriticalSectionLock guard(&m_lock);
    if (m_lstVecOffsets.empty()) {
        TLlog(m_log, 1, "Offset queue is empty.");
        return false;
    }
    const PageList::iterator first = m_lstVecOffsets.begin();
    const uint64_t front = (*first)[static_cast<size_t>(m_consumerIndex)];
    if (front != offset) {
        TLlog(m_log, 1, "Incorrect offset [%llu] being popped. Found [%llu]", static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(front));
        return false;
    }
    ++m_consumerIndex;
    if (static_cast<size_t>(m_consumerIndex) < first->size()) {
        // The host overtook the read-ahead cursor: it stands on the next unserved offset now.
        if (m_LookAheadLstIt == first && m_lookAheadIndex < m_consumerIndex) {
            // With both cursors at index 3, a pop puts both at 4, and the next AdvanceNextOffset
            // leaves the read-ahead cursor at 4 instead of moving it to 5.
            m_lookAheadIndex = m_consumerIndex;
            m_bSkipAdvance = true;
        }
        return true;
    }
    if (m_LookAheadLstIt == first) {
        // The cursor must leave this page before the erase below, which invalidates iterators to
        // it.
        ++m_LookAheadLstIt;
        m_lookAheadIndex = m_LookAheadLstIt == m_lstVecOffsets.end() ? -1 : 0;
        m_bSkipAdvance = true;
    }
    m_lstVecOffsets.erase(first);
    m_consumerIndex = 0;
    if (m_lstVecOffsets.empty()) {
        tlassert(m_LookAheadLstIt == m_lstVecOffsets.end());
        m_consumerIndex = -1;
        m_lookAheadIndex = -1;
    }
    return true;
}

void COffsetQueue::AdvanceNextOffset() {
    TlCriticalSectionLock guard(&m_lock);
    if (m_bSkipAdvance) {
        m_bSkipAdvance = false;
        return;
    }
    if (m_LookAheadLstIt == m_lstVecOffsets.end()) return;
    ++m_lookAheadIndex;
    if (static_cast<size_t>(m_lookAheadIndex) >= m_LookAheadLstIt->size()) {
        ++m_LookAheadLstIt;
        m_lookAheadIndex = m_LookAheadLstIt == m_lstVecOffsets.end() ? -1 : 0;
    }
}

// Does not move the cursor, so repeated calls give the same offset; at the end of the list
// `offset` is left untouched.
bool COffsetQueue::PeekNextOffset(uint64_t& offset) {
    TlCriticalSectionLock guard(&m_lock);
    if (m_LookAheadLstIt == m_lstVecOffsets.end()) return false;
    offset = (*m_LookAheadLstIt)[static_cast<size_t>(m_lookAheadIndex)];
    return true;
}

// Puts the read-ahead cursor back on the host's front offset and drops a pending skip. On an empty
// queue begin() equals end(), so the cursor simply has no page.
void COffsetQueue::Resync() {
    TlCriticalSectionLock guard(&m_lock);
    m_LookAheadLstIt = m_lstVecOffsets.begin();
    m_lookAheadIndex = m_consumerIndex;
    m_bSkipAdvance = false;
}

uint64_t COffsetQueue::FirstOffset() {
    TlCriticalSectionLock guard(&m_lock);
    if (m_lstVecOffsets.empty()) return ~uint64_t(0);
    return m_lstVecOffsets.front()[static_cast<size_t>(m_consumerIndex)];
}

void COffsetQueue::Clear() {
    TlCriticalSectionLock guard(&m_lock);
    m_lstVecOffsets.clear();
    m_LookAheadLstIt = m_lstVecOffsets.end();
    m_lookAheadIndex = -1;
    m_consumerIndex = -1;
}

bool COffsetQueue::IsEmpty() {
    TlCriticalSectionLock guard(&m_lock);
    return m_lstVecOffsets.empty();
}
