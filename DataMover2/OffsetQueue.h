#pragma once
// The archive-file offsets a partial restore wants, in the host's order: each is the
// offset of the file-header tag where one wanted file begins. The host fills the queue,
// hands it to the mover in DMInitParams and pops each offset once its file is restored;
// the read-ahead side walks a second cursor ahead of the host's to learn where to jump
// next in the chunk metadata file.
//
// Offsets are kept in pages of 64, so that the queue grows without moving what it holds
// and popping the front releases whole pages; both cursors are a page and an index.
// One lock (re-entrant, so that a host holding GetLock() may call in) serialises every
// operation but InUse().
#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "include/TLlog.h"
#include "platform/base/TlCriticalSection.h"

// One wanted file of the host's seek array: the archive-file offset of its file header,
// then 32 bytes the queue does not read.
struct FSRSeekArchive {
    uint64_t afileOffset = 0;
    uint8_t reserved[32] = {};
};
static_assert(sizeof(FSRSeekArchive) == 40, "a seek record is 40 bytes");

struct FSRSeekArchiveArray {
    uint32_t count = 0;
    FSRSeekArchive* records = nullptr;
};

class COffsetQueue {
public:
    static constexpr int kPageOffsets = 64;

    explicit COffsetQueue(_TlLogDef* log);
    ~COffsetQueue() = default;
    COffsetQueue(const COffsetQueue&) = delete;
    COffsetQueue& operator=(const COffsetQueue&) = delete;

    // The host's side.
    void PushBack(const FSRSeekArchiveArray* array);
    bool PopFront(uint64_t offset);
    void Clear();
    bool IsEmpty();
    TlCriticalSection* GetLock() { return &m_lock; }

    // Offsets were pushed at least once (stays set when the queue empties again).
    bool InUse() const { return m_bInUse.load(std::memory_order_acquire); }
    // The front offset (the next the host pops); all ones when the queue is empty.
    uint64_t FirstOffset();

    // The read-ahead side's cursor.
    void Resync();
    bool PeekNextOffset(uint64_t& offset);
    void AdvanceNextOffset();

private:
    using Page = std::vector<uint64_t>;
    using PageList = std::list<Page>;

    _TlLogDef* m_log;
    TlCriticalSection m_lock;
    PageList m_lstVecOffsets;
    int32_t m_consumerIndex = -1;
    PageList::iterator m_LookAheadLstIt;
    int32_t m_lookAheadIndex = -1;
    bool m_bSkipAdvance = false;
    std::atomic<bool> m_bInUse{false};
};
