// Block runs of the look-ahead block reader: the new blocks of one batch are translated
// through their container's compaction map, merged into runs of contiguous bytes, cut into
// slot-sized reads shared by the blocks they overlap, and submitted to the container's
// read manager. Everything here runs on the read-ahead thread without the reader's lock:
// it touches only the batch's blocks, whose links have not reached the consumer yet.
#include "DataMover2/SfileMultiBlkRdr.h"

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/TLlog.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/perf/Timers.h"

#include <memory>
#include <new>

namespace {

const char* const kVarnholdSection = "Varnhold";

// Runs this short are logged: reading them costs a whole slot each.
constexpr unsigned long long kShortRunWarnBytes = 288;

// Largest container head read for a compaction map: maps that need more are left to the
// settings ("SILookAheadMaxCompacMapSizeToReadKB").
constexpr int kMaxCompactMapReadBytes = 262144;

int MMErrorOf(const CKoError& err) { return MMS2BaseError::ConvertToMMError(err); }

void InitChunkInfo(CAsyncIoManager2::_SChunkInfo& ci, const SFileInfo& info) {
    ci = CAsyncIoManager2::_SChunkInfo();
    const SFileInfoCached* pInfo = info.m_pCachedInfo;
    ci.uMountPathId = pInfo->m_uMountPathId;
    ci.uVolumeId = pInfo->m_uVolumeId;
    ci.ullChunkId = pInfo->m_ullChunkId;
    ci.uContainerNo = static_cast<uint32_t>(pInfo->m_iSfileNum);
}

// Reads the first `size` bytes of the entry's container into a buffer of that size and
// parses the compaction map from them. Used when the map did not fit in the slot read:
// the slots are all of one size, so the head is read here, outside the manager, through
// a file object of its own (the entry's may be in use by the manager's workers).
CKoError ReadCompactionMapWhole(SFileInfoCached* pInfo, int size) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
    if (!buffer) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOMEM, "no buffer of %d bytes for a map", size);

    CFileInterface* pIfc = nullptr;
    CKoError err = pInfo->m_pIoMgr->OpenForAsyncRead(pInfo->m_sSfilePath.c_str(), pInfo->m_FSInitParams, &pIfc);
    unsigned long long got = 0;
    if (!err.IsError()) err = pIfc->Seek(0, SEEK_SET);
    while (!err.IsError() && got < static_cast<unsigned long long>(size)) {
        unsigned int n = 0;
        err = pIfc->Read(buffer.get() + got, static_cast<unsigned int>(size - got), n);
        if (err.IsError() || n == 0) break;
        got += n;
    }
    if (pIfc != nullptr) {
        pIfc->Close();
        CAsyncIoManager2::Close(pIfc);
    }
    if (err.IsError()) return err;

    // The parser reads a slot: lend it the buffer.
    IoSlot head;
    head.pBuffer = buffer.get();
    head.uBufSize = static_cast<unsigned int>(size);
    head.llBytesRead = static_cast<long long>(got);
    head.pszFileName = pInfo->m_sSfilePath.c_str();
    int needed = 0;
    err = SFileCompactionMapReader::GetCompactionMapBySlot(&head, pInfo->m_CmpctMap, needed);
    head.pBuffer = nullptr;
    return err;
}

// Error number of a refused submission: that of the first refused slot. Slots that were
// submitted before the refusal are left alone: their results belong to the workers until
// a wait collects them.
int SubmissionMMError(const std::vector<IoSlot*>& slots) {
    for (const IoSlot* pSlot : slots) {
        if (pSlot->bComplete && pSlot->status.IsError()) {
            const int mm = MMErrorOf(pSlot->status);
            if (mm != 0) return mm;
        }
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SFileInfo
// ---------------------------------------------------------------------------------------

void SFileInfo::AddRequiredBlock(SSfileBlock* pBlk) {
    if (pBlk == nullptr) return;
    auto it = m_lstBlks.begin();
    while (it != m_lstBlks.end() && (*it)->m_ullLogicalOffset < pBlk->m_ullLogicalOffset) ++it;
    // A block is listed once: a second listing would be read and counted twice.
    if (it != m_lstBlks.end() && !tlassert((*it)->m_ullLogicalOffset != pBlk->m_ullLogicalOffset)) return;
    m_lstBlks.insert(it, pBlk);
}

void SFileInfo::ResetBlockPos() { m_itCurrBlk = m_lstBlks.begin(); }

int SFileInfo::AssignSlotToBlock(IoSlot* pSlot) {
    if (pSlot == nullptr || !tlassert(m_itCurrBlk != m_lstBlks.end())) return 0;
    unsigned long long s = pSlot->llOffset;
    const unsigned long long e = pSlot->llOffset + pSlot->uBufSize - 1;
    int count = 0;
    for (;;) {
        SSfileBlock* pBlk = *m_itCurrBlk;
        const unsigned long long b = pBlk->m_ullPhysicalOffset;
        const unsigned long long c = b + static_cast<uint32_t>(pBlk->m_iSizeWithHdrs) - 1;
        if (e < b) break;  // the slot ends before the block
        if (s <= c) {
            pSlot->AddRefSlot();
            pBlk->m_vSlots.push_back(pSlot);
            ++count;
        }
        if (e < c) break;  // the block goes on in the next slot
        ++m_itCurrBlk;
        if (e == c || m_itCurrBlk == m_lstBlks.end()) break;
        // A block that does not follow on belongs to the next run.
        if ((*m_itCurrBlk)->m_ullPhysicalOffset != c + 1) break;
        s = c + 1;
    }
    return count;
}

// ---------------------------------------------------------------------------------------
// Compaction maps
// ---------------------------------------------------------------------------------------

int CSfileMultiBlkRdr::StartReadCompactionMap(SFileInfo& info) {
    static const char* const kTag = "StartReadCompactMap";
    SFileInfoCached* pInfo = info.m_pCachedInfo;
    if (pInfo == nullptr || !pInfo->m_bUseAIO || pInfo->HasError() || pInfo->m_iCmpctMapState != SFILE_CMPCT_MAP_NONE ||
        !ShouldReadCompactionMap(pInfo->m_FSInitParams)) {
        return 0;
    }

    pInfo->m_pCmpctMapSlot = nullptr;
    pInfo->m_CmpctMap.SetSFilePath(pInfo->m_sSfilePath.c_str());
    CStopWatch watch;
    watch.Start();

    bool started = false;
    CAsyncIoManager2* pMgr = pInfo->m_pIoMgr;
    IoSlot* pSlot = pMgr != nullptr ? pMgr->AllocateSlot(pInfo->m_uMountPathId) : nullptr;
    if (pSlot == nullptr) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "Error: Cannot allocate AIO slot. uMpId [%u].",
                  static_cast<unsigned>(pInfo->m_FSInitParams.iMountPathID));
        }
    } else {
        pSlot->pszFileName = pInfo->m_sSfilePath.c_str();
        pSlot->pIfc = pInfo->m_pFileIfc;
        pSlot->fd = pInfo->m_fd;
        pSlot->llOffset = 0;
        CAsyncIoManager2::_SChunkInfo ci;
        InitChunkInfo(ci, info);
        const int rc = pMgr->SubmitRead(pSlot, m_uCompactMapReadSize, pInfo->m_bGlusterPath, &ci);
        if (rc != 0) {
            if (LogOn()) TLlog(m_pLog, 1, "Error: Cannot start IO to get compaction map. iRet [%d]", rc);
            // The next new block of the container tries again with a slot of its own: this
            // one goes back now rather than stay allocated for the life of the manager.
            pSlot->pIfc = nullptr;
            pMgr->FreeSlot(pSlot);
        } else {
            pInfo->m_pCmpctMapSlot = pSlot;
            started = true;
        }
    }

    watch.Stop();
    pInfo->m_CmpctMap.SetMapReadTime(static_cast<float>(watch.Time()));
    if (!started) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Failed to read compaction map Sfile %u, Chunk [%u, %u, %llu]", kTag,
                  static_cast<unsigned>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId);
        }
        return -1;
    }
    pInfo->m_iCmpctMapState = SFILE_CMPCT_MAP_SUBMITTED;
    return 0;
}

int CSfileMultiBlkRdr::GetCompactionMap(SFileInfo& info) {
    static const char* const kTag = "GetCmpctMap";
    SFileInfoCached* pInfo = info.m_pCachedInfo;
    IoSlot* pSlot = pInfo->m_pCmpctMapSlot;
    if (!tlassert(pSlot != nullptr)) {
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP, 0);
        pInfo->m_iCmpctMapState = SFILE_CMPCT_MAP_FAILED;
        return LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
    }

    m_State.fetch_or(SFILE_RDR_STATE_WAIT_CMPCT_MAP);
    const int waitRc = pSlot->WaitForIO(true);
    int mmError = 0;
    bool ok = false;
    if (waitRc != 0 || pSlot->status.IsError() || pSlot->llBytesRead < static_cast<long long>(SFILE_CONTAINER_HEADER_SIZE)) {
        if (LogOn()) {
            TLlog(m_pLog, 1,
                  "%s: Wait for I/O failed for compaction map. Sfile %d, Chunk [%u, %u, %llu]. ReadSize [%u], iRet [%d], "
                  "Err [%s]",
                  kTag, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId,
                  static_cast<unsigned>(pSlot->llBytesRead), waitRc, pSlot->status.AsString().c_str());
        }
        mmError = pSlot->status.IsError() ? MMErrorOf(pSlot->status) : 0;
    } else {
        int needed = 0;
        CKoError err = SFileCompactionMapReader::GetCompactionMapBySlot(pSlot, pInfo->m_CmpctMap, needed);
        if (err.IsError()) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: Failed to get compaction map for Sfile %d, Chunk [%u, %u, %llu]. Err [%s]", kTag,
                      pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId,
                      err.AsString().c_str());
            }
            mmError = MMErrorOf(err);
            if (mmError == LOOK_AHEAD_MMERR_CMPCT_MAP_TOO_LARGE) {
                // Later readers start with sizes that hold such a map; this container reads
                // its head again, whole, so the job does not lose it.
                UpdateCompactMapReadSize(needed);
                if (needed > 0 && needed <= kMaxCompactMapReadBytes) {
                    err = ReadCompactionMapWhole(pInfo, needed);
                    if (err.IsError()) {
                        if (LogOn()) {
                            TLlog(m_pLog, 1, "%s: Failed to read compaction map of [%d] bytes for Sfile %d, Chunk [%u, %u, %llu]. Err [%s]",
                                  kTag, needed, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                                  pInfo->m_ullChunkId, err.AsString().c_str());
                        }
                        mmError = MMErrorOf(err);
                    } else {
                        if (LogOn()) {
                            TLlog(m_pLog, 1, "%s: Read compaction map of [%d] bytes for Sfile %d, Chunk [%u, %u, %llu].",
                                  kTag, needed, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                                  pInfo->m_ullChunkId);
                        }
                        ok = true;
                    }
                }
            }
        } else {
            ok = true;
        }
    }
    m_State.fetch_and(~SFILE_RDR_STATE_WAIT_CMPCT_MAP);

    // The file object belongs to the entry, not to the slot.
    pSlot->pIfc = nullptr;
    pInfo->m_pCmpctMapSlot = nullptr;
    if (pSlot->pIoMgr != nullptr) pSlot->pIoMgr->FreeSlot(pSlot);

    if (!ok) {
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP, mmError);
        pInfo->m_iCmpctMapState = SFILE_CMPCT_MAP_FAILED;
        return LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP;
    }
    return 0;
}

std::string CSfileMultiBlkRdr::RestoreMetaDataFileName() const {
    if (m_pDataMover == nullptr || m_pDataMover->m_pSIFS == nullptr) return std::string();
    return m_pDataMover->m_pSIFS->GetMetaDataFileName();
}

int CSfileMultiBlkRdr::UpdateCompactMapReadSize(int bytesNeeded) {
    static const char* const kTag = "UpdateCmpctMapSiz";
    if (bytesNeeded > kMaxCompactMapReadBytes) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: ERROR: Not Updating Slot and CompacMap Size as Req Size %d is > %d KB. Update size manually in reg.",
                  kTag, bytesNeeded, kMaxCompactMapReadBytes / 1024);
        }
        return -1;
    }
    if (LogOn()) TLlog(m_pLog, 1, "%s: Updating Slot and CompacMap Size. Req Size %d", kTag, bytesNeeded);
    TLPlatformInfo settings;
    if (m_iSlotSize < kMaxCompactMapReadBytes) {
        if (settings.setNumber(kVarnholdSection, "SILookAheadAsyncIOBlockSizeKB", kMaxCompactMapReadBytes / 1024)) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: Set Slot Size to %d KB in reg. Curr Size %d", kTag, kMaxCompactMapReadBytes / 1024,
                      m_iSlotSize);
            }
        } else if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Failed to set Slot Size to %d KB in reg.", kTag, kMaxCompactMapReadBytes / 1024);
        }
    }
    if (m_uCompactMapReadSize < static_cast<unsigned>(kMaxCompactMapReadBytes)) {
        if (settings.setNumber(kVarnholdSection, "SILookAheadMaxCompacMapSizeToReadKB", kMaxCompactMapReadBytes / 1024)) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: Set Compac Map Size to %d KB in reg. Curr Size %d", kTag,
                      kMaxCompactMapReadBytes / 1024, static_cast<int>(m_uCompactMapReadSize));
            }
        } else if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Failed to set Compac Map Size to %d KB in reg.", kTag, kMaxCompactMapReadBytes / 1024);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Runs of a batch
// ---------------------------------------------------------------------------------------

namespace {

void AddRun(SFileInfo& info, unsigned long long start, const SSfileBlock* pBlk) {
    // Container offsets stay below 1 GiB: the 32-bit sum does not wrap.
    const uint32_t last = static_cast<uint32_t>(start) + static_cast<uint32_t>(pBlk->m_iSizeWithHdrs) - 1u;
    info.m_setRuns.add(boost::icl::closed_interval<unsigned long long>(start, last));
}

}  // namespace

int CSfileMultiBlkRdr::PopulateSfileRunInfo(SfileBatchMap& batch) {
    static const char* const kTag = "PopulateSfileRunInfo";
    for (auto& chunk : batch) {
        for (auto& container : chunk.second) {
            SFileInfo& info = container.second;
            SFileInfoCached* pInfo = info.m_pCachedInfo;
            if (!tlassert(pInfo != nullptr) || pInfo->HasError()) continue;

            if (!ShouldReadCompactionMap(pInfo->m_FSInitParams)) {
                for (SSfileBlock* pBlk : info.m_lstBlks) AddRun(info, pBlk->m_ullLogicalOffset, pBlk);
                continue;
            }
            if (pInfo->m_iCmpctMapState == SFILE_CMPCT_MAP_FAILED) continue;
            if (pInfo->m_iCmpctMapState == SFILE_CMPCT_MAP_SUBMITTED) {
                const int rc = GetCompactionMap(info);
                if (rc != 0) {
                    if (LogOn()) {
                        TLlog(m_pLog, 1, "%s: Failed to get compaction map for Sfile %u, chunk [%u, %u, %llu]. iRet [%d]",
                              kTag, static_cast<unsigned>(pInfo->m_iSfileNum), pInfo->m_uMountPathId,
                              pInfo->m_uVolumeId, pInfo->m_ullChunkId, rc);
                    }
                    continue;
                }
                pInfo->m_iCmpctMapState = SFILE_CMPCT_MAP_LOADED;
            }
            if (pInfo->m_iCmpctMapState != SFILE_CMPCT_MAP_LOADED) {
                // No map was read (its read could not be started): the blocks are read
                // where they are.
                for (SSfileBlock* pBlk : info.m_lstBlks) AddRun(info, pBlk->m_ullPhysicalOffset, pBlk);
                continue;
            }

            for (auto it = info.m_lstBlks.begin(); it != info.m_lstBlks.end();) {
                SSfileBlock* pBlk = *it;
                const uint64_t phys = pInfo->m_CmpctMap.GetPhysicalOffset(pBlk->m_ullLogicalOffset, false);
                if (phys != UINT64_MAX && phys >= SFILE_CONTAINER_HEADER_SIZE) {
                    pBlk->m_ullPhysicalOffset = phys;
                    AddRun(info, pBlk->m_ullPhysicalOffset, pBlk);
                    ++it;
                    continue;
                }
                if (LogOn()) {
                    const std::string chunkFile = RestoreMetaDataFileName();
                    TLlog(m_pLog, 1,
                          "%s: Error: Invalid Sfile offset [%llu/%llu] requested by chunk [%s] from Sfile %u, chunk [%u, "
                          "%u, %llu].",
                          kTag, pBlk->m_ullLogicalOffset, static_cast<unsigned long long>(phys), chunkFile.c_str(),
                          static_cast<unsigned>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                          pInfo->m_ullChunkId);
                }
                // Only this object was cut out of the container: its links fail, the
                // container's other objects are read. The block leaves the batch so that
                // the slot walk does not meet it.
                pBlk->m_iBlkError = LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET;
                pBlk->m_iBlkMMError = LOOK_AHEAD_MMERR_INVALID_SFILE_OFFSET;
                it = info.m_lstBlks.erase(it);
            }
        }
    }
    return 0;
}

int CSfileMultiBlkRdr::ReadAheadAllChunkRuns(SfileBatchMap& batch) {
    static const char* const kTag = "ReadAheadAllRuns";
    int rc = 0;
    for (auto& chunk : batch) {
        for (auto& container : chunk.second) {
            SFileInfo& info = container.second;
            SFileInfoCached* pInfo = info.m_pCachedInfo;
            if (!tlassert(pInfo != nullptr)) continue;
            if (!pInfo->HasError()) {
                rc = ReadAheadSfileRuns(info);
                if (rc != 0 && pInfo->m_iIgnoreLogCount < 2) {
                    ++pInfo->m_iIgnoreLogCount;
                    if (LogOn()) {
                        TLlog(m_pLog, 1, "%s: Ignoring read for Sfile %d [%u, %u, %llu] as ReadAheadSfileRuns failed. iRet=%d",
                              kTag, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId,
                              rc);
                    }
                }
            } else if (pInfo->m_iIgnoreLogCount < 2) {
                ++pInfo->m_iIgnoreLogCount;
                if (LogOn()) {
                    TLlog(m_pLog, 1, "%s: Ignoring read for Sfile %d [%u, %u, %llu] due to Err=%d, MMErr=%d", kTag,
                          pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId,
                          pInfo->m_iError, pInfo->m_iMMError);
                }
            }
        }
    }
    return rc;
}

int CSfileMultiBlkRdr::ReadAheadSfileRuns(SFileInfo& info) {
    static const char* const kTag = "ReadAheadSfileRuns";
    SFileInfoCached* pInfo = info.m_pCachedInfo;
    if (info.m_setRuns.empty()) {
        if (LogOn(1)) {
            TLlog(m_pLog, 1, "%s: Empty Sfile runInfo Sfile %d [%u, %u, %llu]", kTag, pInfo->m_iSfileNum,
                  pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId);
        }
        return 0;
    }

    info.ResetBlockPos();
    std::vector<IoSlot*> slots;
    slots.reserve(4);
    const int runCount = static_cast<int>(boost::icl::interval_count(info.m_setRuns));
    for (const auto& run : info.m_setRuns) {
        const unsigned long long start = boost::icl::lower(run);
        const unsigned long long length = boost::icl::upper(run) - start + 1;
        if (length <= kShortRunWarnBytes && LogOn()) {
            TLlog(m_pLog, 1, "%s: Warning: Run length is [%llu]. Runs [%d], Sfile %d [%u, %u, %llu]", kTag, length,
                  runCount, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId);
        }
        if (AssignSlotsToSfileRun(info, start, static_cast<int>(length), slots) != 0) {
            // No slot: the entry is failed and nothing of it is submitted. The slots its
            // blocks hold already were never submitted and read as empty; they go back
            // with the blocks.
            return 0;
        }
    }
    if (slots.empty()) return 0;

    const int type = slots.front()->pIoMgr != nullptr ? slots.front()->pIoMgr->GetIoMgrType() : 0;
    const int rc = type == IOMGR_SIMULATED_NONOVL ? ReadAheadRunsNonOverlapped(slots, info)
                                                  : ReadAheadRunsOverlapped(slots, info);
    if (rc != 0) {
        // Some of the container's slots were not read: its links fail as one, and the
        // entry is tried afresh by a later batch.
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_OPENING_SFILE, SubmissionMMError(slots));
    }
    return rc;
}

int CSfileMultiBlkRdr::AssignSlotsToSfileRun(SFileInfo& info, unsigned long long runStart, int runLength,
                                            std::vector<IoSlot*>& slots) {
    static const char* const kTag = "AssignSlotsToRun";
    SFileInfoCached* pInfo = info.m_pCachedInfo;

    CountRun(pInfo, info.m_lstBlks.size(), runStart, runLength);

    if (!pInfo->m_bUseAIO) return 0;
    // The entry's block list changes under the lock on the consumer's thread (purges).
    auto cachedBlocks = [this, pInfo]() {
        TlCriticalSectionLock lock(&m_csLock);
        return static_cast<int>(pInfo->m_lstCachedBlks.size());
    };
    CAsyncIoManager2* pMgr = pInfo->m_pIoMgr;
    if (pMgr == nullptr) {
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_IO_MGR, LOOK_AHEAD_MMERR_NO_IO_MGR);
        return -1;
    }
    const int type = pMgr->GetIoMgrType();
    const unsigned long long slotSize = pMgr->GetBlockSize();

    unsigned long long offset = runStart;
    if (type != IOMGR_SIMULATED_OVL) offset = runStart - runStart % slotSize;
    const int delta = static_cast<int>(runStart - offset);
    long long left = static_cast<long long>(runLength) + delta;
    if (LogOn(2)) {
        TLlog(m_pLog, 1, "%s: Reading run for Sfile %d [%u, %u, %llu], Offset=%llu (%llu), Len=%d (Delta=%d)", kTag,
              pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId, runStart, offset,
              static_cast<int>(left), delta);
    }

    while (left > 0) {
        IoSlot* pSlot = pMgr->AllocateSlot(pInfo->m_uMountPathId);
        if (pSlot == nullptr) {
            // The manager could not make a slot: the container cannot be read in this batch.
            if (LogOn()) {
                TLlog(m_pLog, 1, "Error: Cannot allocate AIO slot. uMpId [%u]. Sfile %d [%u, %u, %llu], Offset=%llu", 
                      pInfo->m_uMountPathId, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                      pInfo->m_ullChunkId, offset);
            }
            SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_IO_MGR, LOOK_AHEAD_MMERR_NO_IO_MGR);
            return -1;
        }
        pSlot->pszFileName = pInfo->m_sSfilePath.c_str();
        if (type == IOMGR_SIMULATED_OVL) {
            CountOne(m_uOvlReads);
        } else if (type == IOMGR_ASYNC) {
            tlassert(pSlot->pIfc == nullptr);
            pSlot->fd = pInfo->m_fd;
        } else {
            tlassert(pSlot->fd == INVALID_AIO_FD);
            pSlot->pIfc = pInfo->m_pFileIfc;
        }
        pSlot->llOffset = offset;
        offset += slotSize;
        left -= static_cast<long long>(slotSize);

        const int taken = info.AssignSlotToBlock(pSlot);
        if (taken == 0) {
            if (LogOn()) {
                TLlog(m_pLog, 1,
                      "%s: Warning: Failed to assign slot for Sfile %u [%u, %u, %llu], Offset=%llu (%llu), Len=%d "
                      "(Delta=%d), Slots#=%d, Blk#=%d",
                      kTag, static_cast<unsigned>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                      pInfo->m_ullChunkId, runStart, offset, static_cast<int>(left), delta,
                      static_cast<int>(slots.size()), cachedBlocks());
            }
            // Nobody would ever give it back: it goes back now, unread.
            pSlot->pIfc = nullptr;
            pMgr->FreeSlot(pSlot);
            continue;
        }
        slots.push_back(pSlot);
        if (LogOn(3)) {
            TLlog(m_pLog, 1,
                  "%s: Assigned slot to [%d] Blks. Sfile %u [%u, %u, %llu], Offset=%llu (%llu), Len=%d (Delta=%d), "
                  "Slots#=%d, Blk#=%d",
                  kTag, taken, static_cast<unsigned>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, runStart, offset, static_cast<int>(left), delta, static_cast<int>(slots.size()),
                  cachedBlocks());
        }
    }
    return 0;
}

int CSfileMultiBlkRdr::ReadAheadRunsOverlapped(std::vector<IoSlot*>& slots, SFileInfo& info) {
    static const char* const kTag = "ReadAheadRunsOvl";
    for (IoSlot* pSlot : slots) {
        CountOne(m_ullAsyncReads);
        const int rc = pSlot->pIoMgr->SubmitRead(pSlot, 0, false, nullptr);
        if (rc != 0) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: AsyncMgr SubmitRead failed with Err [%d] for [%s]", kTag, rc,
                      info.m_pCachedInfo->m_sSfilePath.c_str());
            }
            return rc;
        }
    }
    return 0;
}

int CSfileMultiBlkRdr::ReadAheadRunsNonOverlapped(std::vector<IoSlot*>& slots, SFileInfo& info) {
    static const char* const kTag = "ReadAheadRunsNonOvl";
    SFileInfoCached* pInfo = info.m_pCachedInfo;
    CSimulatedIoNonOvlMgr* pMgr = m_pSimNonOvlMgr;
    if (pMgr == nullptr || static_cast<CAsyncIoManager2*>(pMgr) != slots.front()->pIoMgr) {
        pMgr = dynamic_cast<CSimulatedIoNonOvlMgr*>(slots.front()->pIoMgr);
    }
    int rc = -1;
    if (pMgr != nullptr) {
        CAsyncIoManager2::_SChunkInfo ci;
        InitChunkInfo(ci, info);
        rc = pMgr->SubmitRead(slots, pInfo->m_bGlusterPath, &ci);
    }
    if (rc != 0 && LogOn()) {
        TLlog(m_pLog, 1, "%s: AsyncMgr SubmitRead failed with Err [%d] for [%s]", kTag, rc, pInfo->m_sSfilePath.c_str());
    }
    return rc;
}
