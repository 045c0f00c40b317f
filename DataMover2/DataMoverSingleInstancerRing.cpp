// The block ring and the insert pipeline: allocating, submitting, waiting for and
// writing out blocks in submission order; storing new objects in containers.
//
// Blocks complete out of step (a non-dedup block at once, a dedup block when its reply
// is taken), but they reach the chunk metadata file strictly in submission order. A
// failure that leaves a block of the ring without a way to complete (a reply that
// carried an error, an object or a block that could not be written) is kept as the
// ring's error: every later ring operation answers it, so the files keep the prefix
// written before the failing block and nothing behind it.
#include <cstdio>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"

// "<tag> [<line>]: " in front of every line of the ring's log.
#define RINGLOG(tag, level, fmt, ...) TLlog(m_pLogDef, (level), "%s [%d]: " fmt, (tag), __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kLinkUnitSize = 304;        // tag header + link record in the metadata file
constexpr int kFramingTagsSize = 2 * 96;  // start and end tags around a stored object

// The mover's current archive file for the length of one block's completion: framing
// tags, the link unit and the counters belong to the archive file whose tags filled the
// block, not to the one the mover is writing when the reply comes in.
class CurArchFileScope {
public:
    // The saved value is taken in the initializer list, before the body overwrites the mover's
    // field. The scope holds a reference to that field, so early returns in the completing method
    // still put the old archive file back.
    CurArchFileScope(int32_t& current, int32_t blockArchFileId) : m_current(current), m_saved(current) {
        m_current = blockArchFileId;
    }
    ~CurArchFileScope() { m_current = m_saved; }
    // A copy would restore the archive file a second time at its own end, so copying is ruled out.
    CurArchFileScope(const CurArchFileScope&) = delete;
    CurArchFileScope& operator=(const CurArchFileScope&) = delete;

private:
    int32_t& m_current;
    int32_t m_saved;
};

// Data bytes plus 96 for each tag header inside the object: Size 131072 with TagHdrs 1 gives
// 131168. The start and end tags that frame a stored object are not in this figure;
// kFramingTagsSize covers those.
uint64_t physicalSize(const CPrimaryRecord& pri) { return pri.Size + 96ULL * pri.TagHdrs; }

}  // namespace

// Keeps the first failure as the ring's error but hands back the caller's own code, with 0 turned
// into -1 so that a failure cannot read as success. After RingFailed(5), a later RingFailed(0)
// returns -1 while m_iRingError stays 5.
int DataMoverSingleInstancer::RingFailed(int code) {
    if (m_iRingError == 0) m_iRingError = code != 0 ? code : -1;
    return code != 0 ? code : -1;
}

// Prepares the slot at the tail as the current block. The tail itself moves on in SubmitDataBlock,
// so an allocated block is not yet pending and has no sequence number. When all slots are pending
// this call blocks on the head, and may write to the containers and the metadata file meanwhile.
int DataMoverSingleInstancer::AllocDataBlock(int blockType, int line) {
    static const char* const kTag = "AllocDataBlock";
    if (!tlassert(blockType == 1 || blockType == 0)) return -1;
    if (m_iRingError != 0) return m_iRingError;
    if (m_BlkQ.vBlocks.empty()) {
        RINGLOG(kTag, 1, "Internal error. The block ring has no slots");
        return -1;
    }
    // An empty current block is given back and its slot set up afresh, possibly as the other type.
    // One that holds data is refused, because resetting the slot would drop bytes not yet
    // submitted.
    if (m_pCurBlk != nullptr) {
        if (m_pCurBlk != &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iTail)] || m_pCurBlk->BytesUsed != 0) {
            RINGLOG(kTag, 1, "Internal Error. Current block not the head or Offset [%d] != 0.",
                    static_cast<int>(m_pCurBlk->BytesUsed));
            return -1;
        }
        m_pCurBlk = nullptr;
    }
    // With all slots pending, the tail has wrapped round to the head, so the slot wanted next is
    // still in use. A successful wait retires at least the head block, which frees that slot and
    // lets the loop end.
    while (static_cast<size_t>(m_BlkQ.iPendingBlks) == m_BlkQ.vBlocks.size()) {
        int rc = WaitAndProcessHeadBlock();
        if (rc != 0) {
            RINGLOG(kTag, 1, "Unable to wait for the head data block to get processed. iRet [%d]", rc);
            return rc;
        }
    }
    if (!tlassert((size_t)m_BlkQ.iPendingBlks < m_BlkQ.vBlocks.size())) return -1;

    SDataBlock* pBlk = &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iTail)];
    pBlk->Type = blockType;
    pBlk->State = DATA_BLOCK_STATE_NONE;
    pBlk->Inserted = false;
    pBlk->BytesUsed = 0;
    pBlk->ArchFileOffset = 0;
    pBlk->LinkTagSeqNo = 0;
    pBlk->AllocLine = line;
    // Taken now because the block may complete after the mover has gone on to another archive
    // file; WriteDedupBlock and OnDedupBlockComplete switch back to this one.
    pBlk->ArchFileId = m_iCurArchFileId;
    // A dedup block starts at the minimum size and has the larger maximum as its limit; for a
    // non-dedup block both are the minimum.
    if (blockType == DATA_BLOCK_TYPE_DEDUP) {
        pBlk->MaxSize = m_uMaxDedupBlkSize;
        pBlk->InitSize = m_uMinDedupBlkSize;
    } else {
        pBlk->MaxSize = m_uMinDedupBlkSize;
        pBlk->InitSize = m_uMinDedupBlkSize;
    }
    // The storage stays allocated; only its usable size is cut back.
    if (pBlk->Buffer.Size() > pBlk->InitSize) pBlk->Buffer.Allocate(pBlk->InitSize);
    m_pCurBlk = pBlk;
    RINGLOG(kTag, 3, "Allocated block [%d:%p], Type [%d], Hd [%d], Tl [%d], Pending [%d]", pBlk->Index,
            static_cast<void*>(pBlk), pBlk->Type, m_BlkQ.iHead, m_BlkQ.iTail, m_BlkQ.iPendingBlks);
    return 0;
}

// Passes a filled current block to the ring and opens a new one of the given type. An empty
// current block is not submitted; AllocDataBlock takes its slot back. If submitting fails, the old
// block is still current; if the allocation after a submit fails, there is no current block.
int DataMoverSingleInstancer::SubmitAndAllocDataBlock(int blockType, int line) {
    static const char* const kTag = "SubmitAndAllocDataBlock";
    if (m_pCurBlk == nullptr) {
        RINGLOG(kTag, 1, "Internal error. No current block");
        return -1;
    }
    if (m_pCurBlk->BytesUsed != 0) {
        int rc = SubmitDataBlock();
        if (rc != 0) {
            RINGLOG(kTag, 1, "SubmitDataBlock failed. iRet [%d]", rc);
            return rc;
        }
        if (!tlassert(m_pCurBlk == __null)) return -1;
    }
    int rc = AllocDataBlock(blockType, line);
    if (rc != 0) {
        RINGLOG(kTag, 1, "AllocBlock failed. iRet [%d]", rc);
        return rc;
    }
    return 0;
}

// Moves the current block into the ring. A non-dedup block just gets its place in the order and is
// written later by ProcessCompletedBlocks; a dedup block also sends its query. Having no current
// block counts as success.
int DataMoverSingleInstancer::SubmitDataBlock() {
    static const char* const kTag = "SubmitDataBlock";
    if (m_pCurBlk == nullptr) return 0;
    if (m_iRingError != 0) return m_iRingError;
    SDataBlock* pBlk = m_pCurBlk;
    SDataBlock* pTail = &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iTail)];
    // Advancing the tail is what makes a block pending, so a block in any other slot would put the
    // wrong one into the ring.
    if (pBlk != pTail) {
        RINGLOG(kTag, 1, "Internal error. Current Block [%d:%p] != Tail Block [%p]", pBlk->Index,
                static_cast<void*>(pBlk), static_cast<void*>(pTail));
        return -1;
    }
    // An empty block leaves the tail and the sequence counter untouched. The slot is used again by
    // the next allocation, and ProcessCompletedBlocks, which asserts that a non-dedup block has
    // bytes, does not meet it.
    if (pBlk->BytesUsed == 0) {
        (void)tlassert(m_pCurBlk->PendingAddRefs == 0);
        RINGLOG(kTag, 3, "Doing nothing as there is nothing in the buffer");
        m_pCurBlk = nullptr;
        return 0;
    }
    if (pBlk->Type != DATA_BLOCK_TYPE_NON_DEDUP && pBlk->Type != DATA_BLOCK_TYPE_DEDUP) {
        RINGLOG(kTag, 1, "Internal error. Invalid data block type [%d] passed in", pBlk->Type);
        return -1;
    }
    RINGLOG(kTag, 3, "Block [%d:%p], Type [%d], State [%d], Data Size [%d]", pBlk->Index, static_cast<void*>(pBlk),
            pBlk->Type, pBlk->State, static_cast<int>(pBlk->BytesUsed));
    const int slots = static_cast<int>(m_BlkQ.vBlocks.size());

    if (pBlk->Type == DATA_BLOCK_TYPE_NON_DEDUP) {
        // Numbers are given without gaps at the moment the block enters the ring; GetHeadBlock
        // relies on this when it compares the head with the next number due.
        pBlk->SeqNo = ++m_uLastSubmitSeqNo;
        // Outstanding add-reference answers still have to rewrite links in this buffer, so the
        // block stays pending until WaitAndProcessHeadBlock has taken them.
        pBlk->State = pBlk->PendingAddRefs == 0 ? DATA_BLOCK_STATE_COMPLETE : DATA_BLOCK_STATE_PENDING;
        // The index wraps at the end of the ring: with 4 slots, tail 3 moves to 0.
        m_BlkQ.iTail = (m_BlkQ.iTail + 1) % slots;
        ++m_BlkQ.iPendingBlks;
        m_pCurBlk = nullptr;
        RINGLOG(kTag, 3, "Hd [%d], Tail [%d], Pending [%d], InsertQ pending [%d]", m_BlkQ.iHead, m_BlkQ.iTail,
                m_BlkQ.iPendingBlks, static_cast<int>(m_InsertQ.GetPendingCount()));
        return 0;
    }

    // Taking the oldest reply makes room for this query. It may store that block's object in a
    // container, but the block keeps its ring slot until ProcessCompletedBlocks retires it from
    // the head.
    if (m_InsertQ.IsFull()) {
        RINGLOG(kTag, 3, "InsertQ is full. waiting for the head data block to finish.");
        int rc = WaitInsertQueue();
        if (rc != 0) {
            RINGLOG(kTag, 1, "WaitInsertQueue failed. iRet [%d]", rc);
            return rc;
        }
    }
    CQueryAndInsertAsyncMsg* msg = m_InsertQ.AllocateMsg();
    // This code stands if the queue has no message to give, so that case takes the same failure
    // path as a refused submit.
    int rc = kSIDBErrInvalidArgument;
    if (msg != nullptr) {
        // The copies keep both records as they were asked. The message gets pointers to the
        // block's live records, so the slot must stay where it is, and vBlocks must not be
        // resized, while the query is outstanding.
        pBlk->QueryPrimary = pBlk->Primary;
        pBlk->QuerySecondary = pBlk->Secondary;
        msg->m_pPrimary = &pBlk->Primary;
        msg->m_pSecondary = &pBlk->Secondary;
        msg->m_uRequest = 0;
        // The slot index travels with the query; WaitInsertQueue uses it to find the block the
        // reply belongs to.
        msg->m_uContext = static_cast<uint32_t>(pBlk->Index);
        rc = m_InsertQ.Submit(msg);
    }
    if (rc != 0) {
        // The block stays current and unsubmitted.
        RINGLOG(kTag, 1, "Unable to submit query message. iRet [%d]", rc);
        return rc;
    }
    pBlk->State = DATA_BLOCK_STATE_PENDING;
    // The link unit is counted ahead of time, as it is written when the block retires;
    // OnDedupBlockComplete then takes off the size that WriteLinkTag reports.
    m_BytesInMetadataBuf += kLinkUnitSize;
    RINGLOG(kTag, 3, "Block [%d:%p] submitted. InsertQ Pending Count [%d]", pBlk->Index, static_cast<void*>(pBlk),
            static_cast<int>(m_InsertQ.GetPendingCount()));
    pBlk->SeqNo = ++m_uLastSubmitSeqNo;
    m_BlkQ.iTail = (m_BlkQ.iTail + 1) % slots;
    ++m_BlkQ.iPendingBlks;
    m_pCurBlk = nullptr;
    RINGLOG(kTag, 3, "Hd [%d], Tail [%d], Pending [%d]", m_BlkQ.iHead, m_BlkQ.iTail, m_BlkQ.iPendingBlks);
    return 0;
}

// Takes one reply and finishes its block: a new object is written to a container, and a held one
// is checked for being still there. The block ends up complete but stays in the ring, so its link
// is not written here. A timeout returns its code without setting the ring's error, which leaves a
// later call free to wait again.
int DataMoverSingleInstancer::WaitInsertQueue() {
    static const char* const kTag = "WaitInsertQueue";
    if (m_iRingError != 0) return m_iRingError;
    RINGLOG(kTag, 3, "InsertQ pending count [%d]", static_cast<int>(m_InsertQ.GetPendingCount()));
    // The counter is optional: the list may be too short to hold it, or its entry may be null, and
    // the wait then runs untimed.
    CAvgRateCounter* counter =
        m_vCtrs.size() > static_cast<size_t>(CTR_QUERY_INSERT) ? m_vCtrs[CTR_QUERY_INSERT].get() : nullptr;
    if (counter != nullptr) counter->Start();
    CQueryAndInsertAsyncMsg* msg = nullptr;
    int rc = m_InsertQ.GetResponse(msg, static_cast<int>(kSIDBMaxWaitSec));
    if (rc != 0) {
        RINGLOG(kTag, 1, "Unable to get response from InsertQ. iRet [%d]", rc);
        // A reply that was taken with an error leaves its block pending with nothing
        // outstanding for it; "not in yet" and "nothing pending" consume nothing.
        if (rc != kSIDBErrNotReady && rc != kSIDBErrNothingPending) return RingFailed(rc);
        return rc;
    }
    if (counter != nullptr) counter->Stop(0);
    // The context becomes an index into the ring on the next step, so a value outside the slots
    // has to be turned away first.
    if (msg == nullptr || msg->m_uContext >= m_BlkQ.vBlocks.size()) {
        RINGLOG(kTag, 1, "Internal error. A reply names no block of the ring");
        return RingFailed(-1);
    }
    SDataBlock* pBlk = &m_BlkQ.vBlocks[msg->m_uContext];
    RINGLOG(kTag, 3, "Block [%d:%p], Type [%d], State [%d] got from InsertQ.", pBlk->Index, static_cast<void*>(pBlk),
            pBlk->Type, pBlk->State);
    // A non-dedup block has no query, and a dedup block that is not pending has already had its
    // reply. Accepting either could store an object twice or complete a slot that has been reused.
    if (pBlk->Type != DATA_BLOCK_TYPE_DEDUP || pBlk->State != DATA_BLOCK_STATE_PENDING) {
        RINGLOG(kTag, 1, "Internal error. Block [%d] of the reply is not a pending dedup block", pBlk->Index);
        return RingFailed(-1);
    }
    pBlk->Inserted = msg->m_bInserted != 0;
    // The database says the object is held, but the held copy may be gone. The call can then turn
    // the block into a new object by setting Inserted, which is why the next test reads the flag
    // again instead of being an else.
    if (!pBlk->Inserted) {
        rc = StoreAnewWhenHeldIsGone(pBlk);
        if (rc != 0) {
            RINGLOG(kTag, 1, "Cannot find a held copy of the object that is there, nor store it anew. iRet [%d]", rc);
            return RingFailed(rc);
        }
    }
    if (pBlk->Inserted) {
        rc = WriteDedupBlock(pBlk);
        if (rc != 0) {
            RINGLOG(kTag, 1, "WriteDedupBlock failed. iRet [%d]", rc);
            return RingFailed(rc);
        }
    }
    // Set after the object's data and framing tags are written, so the link that
    // ProcessCompletedBlocks writes for this block follows the object it refers to.
    pBlk->State = DATA_BLOCK_STATE_COMPLETE;
    return 0;
}

// Returns the oldest pending block, or null both for an empty ring and for a head that is not the
// next number due. Callers check iPendingBlks beforehand, so to them null means the order is
// broken.
SDataBlock* DataMoverSingleInstancer::GetHeadBlock() {
    static const char* const kTag = "GetHeadBlock";
    if (m_BlkQ.iPendingBlks == 0) return nullptr;
    SDataBlock* pBlk = &m_BlkQ.vBlocks[static_cast<size_t>(m_BlkQ.iHead)];
    if (pBlk->SeqNo == m_uNextCompleteSeqNo) return pBlk;
    RINGLOG(kTag, 1, "Block sequence number inconsistency. Expected [%llu], Got [%llu]",
            static_cast<unsigned long long>(m_uNextCompleteSeqNo), static_cast<unsigned long long>(pBlk->SeqNo));
    return nullptr;
}

// Retires blocks from the head until the ring is empty or the head is still pending; it does not
// wait for replies. If blocks 7 and 9 are complete and 8 is pending, 7 is written and 9 stays
// behind 8.
int DataMoverSingleInstancer::ProcessCompletedBlocks() {
    static const char* const kTag = "ProcessCompletedBlocks";
    if (m_iRingError != 0) return m_iRingError;
    const int slots = static_cast<int>(m_BlkQ.vBlocks.size());
    while (m_BlkQ.iPendingBlks != 0) {
        SDataBlock* pBlk = GetHeadBlock();
        if (pBlk == nullptr) {
            RINGLOG(kTag, 1, "pBlk is NULL");
            return RingFailed(-1);
        }
        if (!tlassert(pBlk->State != -1)) return RingFailed(-1);
        if (pBlk->State == DATA_BLOCK_STATE_PENDING) return 0;

        // The slot leaves the ring before its contents are written out. The pointer stays good,
        // since a slot is set up again in AllocDataBlock and not in this loop. A write that fails
        // below sets the ring's error, so the block is not retried.
        m_BlkQ.iHead = (m_BlkQ.iHead + 1) % slots;
        --m_BlkQ.iPendingBlks;
        ++m_uNextCompleteSeqNo;
        RINGLOG(kTag, 3, "post processing Block [%d:%p], Type [%d]", pBlk->Index, static_cast<void*>(pBlk), pBlk->Type);

        if (pBlk->Type == DATA_BLOCK_TYPE_NON_DEDUP) {
            if (!tlassert(pBlk->BytesUsed != 0)) return RingFailed(-1);
            RINGLOG(kTag, 3, "Writing [%d] bytes to meta data file", static_cast<int>(pBlk->BytesUsed));
            int mediaFull = 0;
            const int written = m_pSIFS != nullptr
                                    ? m_pSIFS->WriteToMetaData(pBlk->Buffer.Ptr(), pBlk->BytesUsed, &mediaFull)
                                    : -1;
            // A short write fails as a whole: the metadata file would otherwise hold part of a
            // block with later blocks following it.
            if (written != static_cast<int>(pBlk->BytesUsed)) {
                RINGLOG(kTag, 1, "Unable to write non dedup data to meta data file. iRet [%d]", written);
                if (m_pSIFS != nullptr) setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
                return RingFailed(-1);
            }
            m_BytesInMetadataBuf -= static_cast<int32_t>(pBlk->BytesUsed);
        } else {
            int rc = OnDedupBlockComplete(pBlk, true);
            if (rc != 0) {
                RINGLOG(kTag, 1, "Unable to process a dedup block. iRet [%d]", rc);
                return RingFailed(rc);
            }
        }
    }
    return 0;
}

// Blocks until the head is complete, then retires it along with the completed blocks directly
// behind it. The ring must not be empty. On a timeout the head stays pending and in place.
int DataMoverSingleInstancer::WaitAndProcessHeadBlock() {
    static const char* const kTag = "WaitAndProcessHeadBlock";
    if (!tlassert(m_BlkQ.iPendingBlks != 0)) return -1;
    if (m_iRingError != 0) return m_iRingError;
    SDataBlock* pBlk = GetHeadBlock();
    if (pBlk == nullptr) {
        RINGLOG(kTag, 1, "pBlk is NULL");
        return RingFailed(-1);
    }
    if (!tlassert(pBlk->State != -1)) return RingFailed(-1);
    for (;;) {
        // The reply may have been taken earlier, when SubmitDataBlock needed room in the insert
        // queue; the head is then retired without any wait.
        if (pBlk->State == DATA_BLOCK_STATE_COMPLETE) {
            int rc = ProcessCompletedBlocks();
            if (rc != 0) {
                RINGLOG(kTag, 1, "Unable to process completed blocks. iRet [%d]", rc);
                return rc;
            }
            return 0;
        }
        RINGLOG(kTag, 3, "Block [%d:%p], Type [%d], State [%d]", pBlk->Index, static_cast<void*>(pBlk), pBlk->Type,
                pBlk->State);
        (void)tlassert(pBlk->State == DATA_BLOCK_STATE_PENDING);
        if (pBlk->Type == DATA_BLOCK_TYPE_DEDUP) {
            // Dedup blocks are submitted in sequence and replies are taken oldest first,
            // so the reply taken is the head block's.
            int rc = WaitInsertQueue();
            if (rc != 0) {
                RINGLOG(kTag, 1, "Unable to wait for insert queue. iRet [%d]", rc);
                return rc;
            }
        } else {
            // Client-built links inside the block: each answer rewrites its link in
            // place, oldest first; the block is complete when none is outstanding.
            while (pBlk->PendingAddRefs != 0) {
                int rc = WaitAddRefQueue(kSIDBMaxWaitSec);
                if (rc != 0) {
                    RINGLOG(kTag, 1, "Unable to wait for addref queue. iRet [%d]", rc);
                    return rc;
                }
            }
            pBlk->State = DATA_BLOCK_STATE_COMPLETE;
        }
    }
}

// Drains the ring. A current block that has not been submitted is not pending and is left alone,
// so a caller that wants its bytes written must submit it first. Each successful pass retires at
// least the head, so the loop ends.
int DataMoverSingleInstancer::WaitAndProcessAllBlocks() {
    static const char* const kTag = "WaitAndProcessAllBlocks";
    while (m_BlkQ.iPendingBlks != 0) {
        RINGLOG(kTag, 3, "Pending blocks [%d]", m_BlkQ.iPendingBlks);
        int rc = WaitAndProcessHeadBlock();
        if (rc != 0) {
            RINGLOG(kTag, 1, "WaitHeadBlock failed. iRet [%d], Pending [%d]", rc, m_BlkQ.iPendingBlks);
            return rc;
        }
    }
    return 0;
}

// Asks the media object for a container and the offset to write at. A container number of -1 means
// none is open; while one is set, the call changes nothing.
int DataMoverSingleInstancer::StartDataFile() {
    static const char* const kTag = "StartDataFile";
    (void)tlassert(m_bDedupDeviceMode == true);
    if (m_iCurSFileNo != -1) return 0;
    unsigned int container = 0;
    unsigned long long offset = 0;
    int rc = m_pSIFS != nullptr ? m_pSIFS->StartDataFile2(m_uCurEngineId, &container, &offset) : -1;
    if (rc != 0) {
        RINGLOG(kTag, 1, "Unable to start a data file. iRet [%d]", rc);
        if (m_pSIFS != nullptr) setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
        return -1;
    }
    m_iCurSFileNo = static_cast<int32_t>(container);
    m_uCurSFileOffset = offset;
    return 0;
}

// Stores a new object as start tag, data and end tag in one container. It runs when the reply is
// taken, not when the block retires, and fills in the object's location, which
// OnDedupBlockComplete later needs for the index entry and the commit list.
int DataMoverSingleInstancer::WriteDedupBlock(SDataBlock* pBlk) {
    static const char* const kTag = "WriteDedupBlock";
    if (!tlassert(pBlk->Type == 1)) return -1;
    CurArchFileScope scope(m_iCurArchFileId, pBlk->ArchFileId);
    int rc = StartDataFile();
    if (rc != 0) {
        RINGLOG(kTag, 1, "Unable to start a data file. iRet [%d]", rc);
        return -1;
    }
    RINGLOG(kTag, 3, "Block [%d:%p], SFileNumber [%d], Offset [%llu]", pBlk->Index, static_cast<void*>(pBlk),
            m_iCurSFileNo, static_cast<unsigned long long>(m_uCurSFileOffset));
    // Recorded before the first byte goes out, so a container is in the set even if a write to it
    // fails partway.
    m_ContainersToRecord.insert(static_cast<uint32_t>(m_iCurSFileNo));
    // Packs the container number into the upper 32 bits and the offset into the lower 32:
    // container 5 at offset 4096 gives 0x0000000500001000. A location that is already set is kept.
    if (pBlk->Primary.ObjectOffset == 0)
        pBlk->Primary.ObjectOffset = (static_cast<uint64_t>(static_cast<uint32_t>(m_iCurSFileNo)) << 32) |
                                     (m_uCurSFileOffset & 0xFFFFFFFFULL);
    rc = WriteDedupStartTag(nullptr);
    if (rc != 0) {
        RINGLOG(kTag, 1, "Cannot write link start tag. iRet [%d]", rc);
        return -1;
    }
    if (!tlassert(pBlk->BytesUsed != 0)) return -1;
    int mediaFull = 0;
    const int written = m_pSIFS->WriteToDataFile(pBlk->Buffer.Ptr(), pBlk->BytesUsed, &mediaFull);
    if (written != static_cast<int>(pBlk->BytesUsed)) {
        RINGLOG(kTag, 1, "Cannot empty scratch buffer to the data file. Size [%d].", static_cast<int>(pBlk->BytesUsed));
        setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
        return -1;
    }
    int endBytes = 0;
    rc = WriteDedupEndTag(&endBytes);
    if (rc != 0) {
        RINGLOG(kTag, 1, "Cannot write link end tag. iRet [%d]", rc);
        return -1;
    }
    // The next object asks the media object again, which may roll over to a new container.
    m_iCurSFileNo = -1;
    m_uCurSFileOffset = 0;
    return 0;
}

// Writes the block's link to the metadata file and books the object under the block's archive
// file. A held object adds to the secondary counters; a new one also gets a container index entry
// and adds to the primary counters. With fromRing false, the count of buffered metadata bytes and
// the list of primaries to commit are left untouched.
int DataMoverSingleInstancer::OnDedupBlockComplete(SDataBlock* pBlk, bool fromRing) {
    static const char* const kTag = "OnDedupBlock";
    if (!tlassert(pBlk->State == 1)) return -1;
    CurArchFileScope scope(m_iCurArchFileId, pBlk->ArchFileId);
    CDMArchFileInfo* afile = m_chunkInfo.getArchFilePtrFromMap(pBlk->ArchFileId);
    RINGLOG(kTag, 3, "Block [%d:%p], Type [%d], Size [%d] is complete.", pBlk->Index, static_cast<void*>(pBlk),
            pBlk->Type, static_cast<int>(pBlk->BytesUsed));
    if (afile == nullptr) {
        RINGLOG(kTag, 1, "Archive file [%d] of block [%d] is not in the chunk", pBlk->ArchFileId, pBlk->Index);
        return -1;
    }
    int linkSize = 0;
    int rc = WriteLinkTag(&pBlk->Primary, &pBlk->Secondary, &linkSize, pBlk->LinkTagSeqNo);
    if (rc != 0) {
        RINGLOG(kTag, 1, "Unable to write to meta data file. iRet [%d]", rc);
        return -1;
    }
    if (fromRing) m_BytesInMetadataBuf -= linkSize;
    const CPrimaryRecord& pri = pBlk->Primary;
    const unsigned split = SIDBSplitOfId(pri.Id);
    const uint64_t threshold = m_uSIDBCommitThreshold;

    // No object data was stored for a held object, so there is no index entry to add and the
    // metadata size grows by the link alone.
    if (!pBlk->Inserted) {
        afile->secondaryObjects += 1;
        afile->secondaryObjSize += static_cast<int64_t>(physicalSize(pri));
        afile->SubStoreSizes[split].secondary += 1;
        afile->secondaryMetaDataSize += linkSize;
        // A threshold of 0 turns these commits off altogether, including those bound to the
        // chunk's bytes.
        if (threshold != 0 &&
            ((m_bSrcUsesCacheDB && m_uSigsSinceCommit >= threshold) || ChunkBytesBoundCommit())) {
            m_uSigsSinceCommit = 0;
            if (ChunkBytesBoundCommit()) m_ullChunkPhysicalBytes = 0;
            rc = FlushAndUpdateDDB();
            if (rc != 0) {
                RINGLOG(kTag, 1, "FlushAndCommitPrimaryIds-2 failed. iRet [%d]", rc);
                return -1;
            }
        }
        return 0;
    }

    // The entry is a member used again for each new object, so it is cleared first to keep values
    // of the previous object out of it.
    SSfileContainerIndexEntry& entry = m_SfileIdxEntry;
    entry = SSfileContainerIndexEntry();
    entry.AFileOffset = pBlk->ArchFileOffset;
    entry.ObjectNumber = pri.Object;
    // Undoes the packing done in WriteDedupBlock: 0x0000000500001000 gives offset 4096 here and
    // container 5 in SFileNumber.
    entry.SFileOffset = pri.ObjectOffset & 0xFFFFFFFFULL;
    // The two extra headers are the start and end tags: Size 131072 with TagHdrs 1 gives 131072 +
    // 96 * 3 = 131360, which is 192 more than physicalSize returns.
    entry.StoredSize = pri.Size + 96ULL * (pri.TagHdrs + 2ULL);
    entry.PrimaryId = pri.Id;
    entry.SFileNumber = static_cast<uint32_t>(pri.ObjectOffset >> 32);
    entry.Flags = 1;
    if (m_pSIFS == nullptr || m_pSIFS->AddSfileContainerIndexEntry(entry) != 0) {
        RINGLOG(kTag, 1, "Cannot add an index entry into the SFile container index file.");
        if (m_pSIFS != nullptr) setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
        return -1;
    }
    // Added ahead of the threshold test so that this object counts towards it: with a threshold of
    // 100, the hundredth entry sets off the commit.
    if (fromRing) m_CommitPrimaryList.push_back(SIDBCommitPrimaryData{pri.Id, pri.ObjectOffset});
    if (threshold != 0 &&
        ((m_bSrcUsesCacheDB && m_uSigsSinceCommit >= threshold) || m_CommitPriIds.size() >= threshold ||
         m_CommitRecs.size() >= threshold || m_CommitPrimaryList.size() >= threshold || ChunkBytesBoundCommit())) {
        // Several conditions can lead here, so each counter is reset just when its own limit was
        // reached. A commit set off by a full list leaves the signature count running.
        if (m_uSigsSinceCommit >= threshold) m_uSigsSinceCommit = 0;
        if (ChunkBytesBoundCommit()) m_ullChunkPhysicalBytes = 0;
        rc = FlushAndUpdateDDB();
        if (rc != 0) {
            RINGLOG(kTag, 1, "FlushAndCommitPrimaryIds failed. iRet [%d]", rc);
            return -1;
        }
    }
    afile->primaryObjects += 1;
    afile->primaryObjSize += static_cast<int64_t>(physicalSize(pri));
    afile->SubStoreSizes[split].primary += 1;
    // A new object is charged for its link and its two framing tags: a link of 304 bytes adds 304
    // + 192 = 496.
    afile->primaryMetaDataSize += linkSize + kFramingTagsSize;
    return 0;
}
