// The read-ahead thread's work during one run: batch after batch of links read from the
// chunk metadata file, asked about at the destination's database in readless mode,
// steered by the wanted offsets of a partial restore, resolved to container blocks whose
// reads are merged and issued for the whole batch, then handed to the mover in one step.
// Also the pieces a start uses: the metadata file's access parameters and the emptying
// of the queues.
//
// Everything here runs on the read-ahead thread except GetCMDFSInitParams and
// CleanupQueue, which the mover's thread calls while no run is going on. The thread
// never changes the mover's error, failed state or the job's pending reason: readless
// failures are captured and travel with the failed link to the mover's thread, and the
// signature query's lists are only touched under the mover's lock for them.
#include "DataMover2/LookAheadLinkReader.h"

#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/LiveBrowseCache.h"
#include "platform/mm/MediaManager.h"

namespace {

// Quit reasons: why a run ended (logged, and kept for the waiting logs).
enum : int {
    QUIT_MAP_NOT_EMPTY = 1,
    QUIT_STOPPED_IN_CREDIT_WAIT = 1576,
    QUIT_READLESS_DONE = 1832,
    QUIT_READLESS_ANSWER_FAILED = 1843,
    QUIT_END_OF_METADATA = 1908,
    QUIT_OFFSET_SEEK_FAILED = 1969,
    QUIT_NO_MORE_OFFSETS = 1987,
    QUIT_LINK_READ_FAILED = 2008,
    QUIT_READLESS_SUBMIT_FAILED = 2024,
    QUIT_READLESS_NOT_FLUSHED = 2050,
    QUIT_NO_FREE_LINK = 2060,
};

// Flush reasons: why the link-check ring is asked to answer everything outstanding.
enum : int {
    FLUSH_BATCH_FULL = 1879,
    FLUSH_END_OF_METADATA = 1904,
    FLUSH_NO_MORE_OFFSETS = 1983,
};

// Lines of the waits for a credit.
constexpr int kLineCreditWaitFirst = 1477;
constexpr int kLineCreditWaitNext = 1563;

// The job kind of a live browse restore: extents its cache holds are not read ahead.
constexpr int kJobTypeLiveBrowse = 106;

// Primary-record flag of the container layout.
constexpr uint32_t kPrimaryFlagContainer = 0x40;

}  // namespace

// ---------------------------------------------------------------------------------
// One run

int CLookAheadLinkReader::ReadAheadChunk() {
    static const char* const kFn = "ReadAheadChunk";
    // A stop that ends the wait for the first credit ends the run at once: it read
    // nothing, so it writes no exit line and counts as no stop. Its quit reason is still
    // kept, so that nothing reports the reason of an earlier run as this one's.
    if (!WaitForBatchCredit(kLineCreditWaitFirst)) {
        m_nLastRunMMError.store(0);
        m_nLastQuitReason.store(QUIT_STOPPED_IN_CREDIT_WAIT);
        return 0;
    }
    int readCount = 0;
    int quitReason = 0;
    int result1 = 0;
    int result2 = 0;
    mapChunkBlks batch;
    while (quitReason == 0) {
        SetState(LA_STATE_BUILD_BATCH);
        result1 = ReadAheadLinks(batch, static_cast<int>(m_uBatchSize), readCount, quitReason);
        ClearState(LA_STATE_BUILD_BATCH);
        if (readCount == 0 && m_vTempQ.empty()) {
            if (result1 == 0) continue;
            break;
        }
        m_SfileRdr.PopulateSfileRunInfo(batch);
        SetState(LA_STATE_READ_BLOCKS);
        result2 = m_SfileRdr.ReadAheadAllChunkRuns(batch);
        ClearState(LA_STATE_READ_BLOCKS);
        MarkMissingContainerLinks();
        MoveLinksToBusyQueue();
        m_SfileRdr.ProcessDelayedCloseQueue();
        batch.clear();
        if (quitReason != 0 || result1 != 0 || result2 != 0 || m_bStopReadAheadLoop.load()) break;
        if (!WaitForBatchCredit(kLineCreditWaitNext)) quitReason = QUIT_STOPPED_IN_CREDIT_WAIT;
    }

    const bool stopped = m_bStopReadAheadLoop.load();
    if (LogOn(1)) {
        TLlog(m_pLog, 1,
              "%s: Exiting ReadAhead loop. LinksRead:%llu/%llu/%llu, Curr=%d; QuitReason=%d, Batches=%d, Stop=%d, "
              "iRet1=%d, iRet2=%d",
              kFn, m_ullExpandedLinks.load(), m_ullUnexpandedLinks.load(), m_ullTotalLinks.load(), readCount, quitReason, m_nAllowedBatchCount.load(),
              stopped ? 1 : 0, result1, result2);
    }
    (stopped ? m_pExternalStops : m_pInternalStops)->Increment();
    const bool linkReaderFailed = quitReason == QUIT_OFFSET_SEEK_FAILED || quitReason == QUIT_LINK_READ_FAILED;
    m_nLastRunMMError.store(linkReaderFailed && m_pLinkReader ? m_pLinkReader->GetLastMMErrorCode() : 0);
    m_nLastQuitReason.store(quitReason);
    return 0;
}

bool CLookAheadLinkReader::ReadsObjectAhead(const CPrimaryRecord& primary) {
    return (primary.Flags & kPrimaryFlagContainer) != 0 && primary.Object != 0 &&
           CheckLinkObjectSize(primary) == LinkFault::None &&
           GetLinkedDataPhysicalSizeHBO(primary) + 2ull * PIPE_LINE_TAG_HEADER_SIZE <= kMaxReadAheadObjectBytes;
}

void CLookAheadLinkReader::FailOutOfBoundsLink(LookAheadLink& link, const CPrimaryRecord& primary, LinkFault fault) {
    link.iError = LookAheadLink::LINK_ERROR_OUT_OF_BOUNDS;
    link.iMMError = DataMoverSingleInstancer::SI_ERR_INVALID_LINK_PARAMS;
    if (LogOn()) {
        TLlog(m_pLog, 1,
              "%s: Error: The link of primary [%llu] in metadata file [%s] is damaged: Size [%llu], Tags [%u] (%s). "
              "No block is read for it.",
              "ReadAheadLinks", static_cast<unsigned long long>(primary.Id), m_sMetaDataPath.c_str(),
              static_cast<unsigned long long>(primary.Size), static_cast<unsigned>(primary.TagHdrs),
              LinkFaultText(fault));
    }
}

int CLookAheadLinkReader::ReadAheadLinks(mapChunkBlks& mapRequiredBlks, int batchSize, int& readCount,
                                         int& quitReason) {
    static const char* const kFn = "ReadAheadLinks";
    tlassert(mapRequiredBlks.size() == 0);
    tlassert(m_nAllowedBatchCount.load() > 0);
    if (!mapRequiredBlks.empty()) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "Error: Invalid map size detected [%u]. Cannot proceed",
                  static_cast<unsigned>(mapRequiredBlks.size()));
        }
        quitReason = QUIT_MAP_NOT_EMPTY;
        return -1;
    }
    readCount = 0;
    DataMoverSingleInstancer* mover = m_pDataMover;
    const bool readless = mover != nullptr && mover->m_bReadlessMode;
    if (readless) DiscardLinkChecks();

    int room = batchSize;
    unsigned submitted = 0;
    unsigned answered = 0;
    int flushReason = 0;
    bool flushMarked = false;
    bool hardEof = false;
    bool offsetFound = true;
    bool noMoreOffsets = false;
    bool offsetInChunk = true;
    bool advanceFirst = true;
    int result = 0;
    bool more = true;

    while (more && quitReason == 0) {
        SILinkHdr* record = nullptr;
        CAsyncLinkCheckMsg* msg = nullptr;
        SReadlessFailure failure;
        int error = 0;
        int mmError = 0;
        bool ready = false;
        bool unresolved = false;

        // A batch that holds links closes as soon as no free link is left, so that the
        // consumer never waits on links already read.
        if (!IsFreeLinkAvailable() && readCount > 0 && (!readless || answered >= submitted)) break;

        bool readNext = true;
        if (readless) {
            int r;
            {
                SetState(LA_STATE_DDB_WAIT);
                m_vCtrs[LA_CTR_DDB_CHECK]->Start();
                DataMoverSingleInstancer::CReadlessFailureCapture capture(&failure);
                TlCriticalSectionLock lists(&mover->m_csSigQuery);
                r = mover->CheckAsyncLinkCheckQueue(msg);
                m_vCtrs[LA_CTR_DDB_CHECK]->Stop();
                ClearState(LA_STATE_DDB_WAIT);
            }
            if (r == 0) {
                result = 0;
                if (answered >= submitted && (hardEof || noMoreOffsets)) {
                    quitReason = QUIT_READLESS_DONE;
                    readNext = false;
                }
            } else if (r == 1) {
                // An answer is a link dealt with: the batch goes on, whatever it says.
                result = 0;
                ++answered;
                record = &msg->m_LinkHdr;
                if (msg->uExists != 0) {
                    error = LookAheadLink::LINK_ERROR_READLESS;
                    unresolved = true;
                    ++m_ullUnexpandedLinks;
                } else {
                    ready = true;
                }
                readNext = false;
            } else {
                result = r;
                if (LogOn()) TLlog(m_pLog, 1, "%s: Getting out as CheckAsyncLinkCheckQueue has failed. Ret = %d", kFn, r);
                error = LookAheadLink::LINK_ERROR_DDB_CHECK;
                mmError = failure.errorCode;
                quitReason = QUIT_READLESS_ANSWER_FAILED;
                unresolved = true;
                readNext = false;
            }
        }

        if (readNext) {
            if (room == 0) {
                if (readless && answered < submitted) {
                    flushReason = FLUSH_BATCH_FULL;
                } else {
                    more = false;
                }
            } else if (hardEof || noMoreOffsets) {
                // Nothing further of this chunk is wanted: only answers are awaited.
            } else {
                SILinkHdr* next = nullptr;
                SetState(LA_STATE_READ_LINK);
                m_vCtrs[LA_CTR_GET_LINK]->Start();
                const int r = m_pLinkReader ? m_pLinkReader->GetNextLink(next) : -1;
                m_vCtrs[LA_CTR_GET_LINK]->Stop();
                ClearState(LA_STATE_READ_LINK);
                result = r;
                if (r == 1) {
                    hardEof = true;
                    if (LogOn()) {
                        TLlog(m_pLog, 1, "%s: Reached MD EOF. ChunkMD#=%llu, LinksRd=%llu", kFn,
                              static_cast<unsigned long long>(m_vCtrs[LA_CTR_MD_OPEN]->Samples()), m_ullTotalLinks.load());
                    }
                    if (readless) {
                        flushReason = FLUSH_END_OF_METADATA;
                    } else {
                        quitReason = QUIT_END_OF_METADATA;
                    }
                } else if (r == 2) {
                    result = SeekToNextWantedOffset(advanceFirst, offsetFound, offsetInChunk, quitReason);
                    if (result == 2) {
                        if (readless) {
                            noMoreOffsets = true;
                            flushReason = FLUSH_NO_MORE_OFFSETS;
                        } else {
                            quitReason = QUIT_NO_MORE_OFFSETS;
                        }
                    }
                } else if (r == 0) {
                    --room;
                    ++readCount;
                    record = next;
                    if (!readless) {
                        ready = true;
                    } else {
                        int submit;
                        {
                            DataMoverSingleInstancer::CReadlessFailureCapture capture(&failure);
                            TlCriticalSectionLock lists(&mover->m_csSigQuery);
                            submit = mover->SubmitLinkForChecking(reinterpret_cast<char*>(m_pLinkReader->GetTagHdr()),
                                                                   reinterpret_cast<char*>(record));
                        }
                        if (submit != 0) {
                            error = LookAheadLink::LINK_ERROR_DDB_CHECK;
                            mmError = failure.errorCode;
                            unresolved = true;
                            quitReason = QUIT_READLESS_SUBMIT_FAILED;
                        } else {
                            ++submitted;
                        }
                    }
                } else {
                    if (LogOn()) {
                        TLlog(m_pLog, 1, "%s: Cannot read tagHdr from metadata file [%s], iRet=%d", kFn,
                              m_sMetaDataPath.c_str(), r);
                    }
                    quitReason = QUIT_LINK_READ_FAILED;
                }
            }
        }

        if (flushReason != 0 && !flushMarked) {
            flushMarked = true;
            if (LogOn(1)) TLlog(m_pLog, 1, "%s: Marking Async Link Check Queue For Flush [%d]", kFn, flushReason);
            bool marked;
            {
                TlCriticalSectionLock lists(&mover->m_csSigQuery);
                marked = mover->MarkAsyncLinkCheckQueueForFlush();
            }
            if (!marked) {
                quitReason = QUIT_READLESS_NOT_FLUSHED;
            } else {
                m_pDDBWait->Increment();
            }
        }

        if (!ready && !unresolved) continue;
        LookAheadLink* link = GetFreeLink();
        if (link == nullptr) {
            quitReason = QUIT_NO_FREE_LINK;
            break;
        }
        if (msg != nullptr) link->LinkCheckMsg = *msg;
        link->pSfileBlock = nullptr;
        link->iError = error;
        link->iMMError = mmError;
        link->ReadlessFailure = failure;
        if (ready) {
            SILinkHdr host;
            std::memcpy(&host, record, sizeof host);
            ConvertByteOrder(&host);
            const LinkFault sizeFault = CheckLinkObjectSize(host.Primary);
            if (!ReadsObjectAhead(host.Primary)) {
                // Layouts before containers have no block here: the mover opens them
                // itself, by the link the message carries. Nor has an object in more tags
                // than the reader reads ahead: the mover reads it from its container as it
                // goes. Nor has a link whose object is larger than any a backup writes: its
                // block would be sized from a damaged record, and the mover fails the link
                // by the record the message carries.
                std::memcpy(&link->LinkCheckMsg.m_LinkHdr, record, sizeof(SILinkHdr));
                std::memcpy(&link->LinkCheckMsg.m_TagHdr, m_pLinkReader->GetTagHdr(), sizeof(_PIPE_LINE_TAG_HEADER));
                ++m_ullUnexpandedLinks;
                if (sizeFault != LinkFault::None) FailOutOfBoundsLink(*link, host.Primary, sizeFault);
            } else {
                ++m_ullExpandedLinks;
                result = AddLinkInfoToSfileMap(mapRequiredBlks, &host, link->pSfileBlock);
            }
        }
        m_vTempQ.push_back(link);
        m_uTempQCount.store(static_cast<unsigned int>(m_vTempQ.size()));
    }

    if (readCount > 0) {
        m_ullTotalLinks += static_cast<unsigned long long>(readCount);
        if (!m_vTempQ.empty()) {
            m_vTempQ.back()->bBatchEnd = true;
            TlMonitorLock lock(&m_Monitor);
            --m_nAllowedBatchCount;
        } else {
            tlassert(m_bStopReadAheadLoop);
        }
    }
    if (LogOn(1)) {
        TLlog(m_pLog, 1,
              "%s: Exiting ReadAheadLinks loop. LinksRead:%llu/%llu/%llu, Curr=%d; QuitReason=%d, Batches=%d, Stop=%d, "
              "HardEof=%d, HasOffs=%d, NoMoreOff=%d, OffInChnk=%d, iRet=%d",
              kFn, m_ullExpandedLinks.load(), m_ullUnexpandedLinks.load(), m_ullTotalLinks.load(), readCount, quitReason, m_nAllowedBatchCount.load(),
              m_bStopReadAheadLoop.load() ? 1 : 0, hardEof ? 1 : 0, offsetFound ? 1 : 0, noMoreOffsets ? 1 : 0,
              offsetInChunk ? 1 : 0, result);
    }
    return result;
}

int CLookAheadLinkReader::SeekToNextWantedOffset(bool& advanceFirst, bool& offsetFound, bool& offsetInChunk,
                                                 int& quitReason) {
    static const char* const kFn = "ReadAheadLinks";
    // The link reader stops at end-of-file tags only while the offset queue is in use.
    tlassert(m_pOffsetQ != NULL);
    if (m_pOffsetQ == nullptr) {
        offsetFound = false;
        m_pOffsetQEmpty->Increment();
        m_vCtrs[LA_CTR_OFFSET_WAIT]->Start();
        return 2;
    }
    tlassert(m_pOffsetQ->InUse() == true);
    if (advanceFirst) {
        m_pOffsetQ->AdvanceNextOffset();
        advanceFirst = false;
    }
    uint64_t offset = 0;
    offsetFound = m_pOffsetQ->PeekNextOffset(offset);
    if (offsetFound) offsetInChunk = offset >= m_ullChunkStart && offset < m_ullChunkEnd;
    const bool wanted = offsetFound && offsetInChunk && !IsExtentInLiveBrowseCache(offset);
    if (wanted) {
        m_pInternalOffsets->Increment();
        const int rc = m_pLinkReader->Seek(SOffset(SOffset::kUnset, offset, offset));
        if (rc != 0) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: Cannot seek to offset [%lld], metadata file [%s], error=%d", kFn,
                      static_cast<long long>(offset), m_sMetaDataPath.c_str(), rc);
            }
            quitReason = QUIT_OFFSET_SEEK_FAILED;
            return rc;
        }
        m_CurOffset = m_pLinkReader->GetOffset();
        advanceFirst = true;
        return 0;
    }
    if (!offsetFound) m_pOffsetQEmpty->Increment();
    if (offsetFound && !offsetInChunk) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Offset [%llu] out of chunk. Start [%llu], End [%llu]", kFn,
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(m_ullChunkStart),
                  static_cast<unsigned long long>(m_ullChunkEnd));
        }
        m_pOffsetOutOfRange->Increment();
    }
    m_vCtrs[LA_CTR_OFFSET_WAIT]->Start();
    return 2;
}

bool CLookAheadLinkReader::IsExtentInLiveBrowseCache(uint64_t offset) {
    // Only live browse processes have the cache; the job kind is asked only there.
    CLiveBrowseCache* cache = CLiveBrowseCache::GetInstance();
    DataMoverSingleInstancer* mover = m_pDataMover;
    if (cache == nullptr || mover == nullptr) return false;
    if (mover->GetJobType(mover->m_jobContext.jobId) != kJobTypeLiveBrowse) return false;
    bool inCache = false;
    bool partial = false;
    const int rc = cache->IsExtentInCache(static_cast<uint32_t>(mover->m_nOpenArchFileId), offset,
                                          mover->GetQuenfieldNumber(), mover->m_chunkInfo.getCopyId(), inCache,
                                          partial);
    return rc == 0 && inCache;
}

void CLookAheadLinkReader::DiscardLinkChecks() {
    DataMoverSingleInstancer* mover = m_pDataMover;
    // Answers still outstanding belong to links of a run that was given up.
    TlCriticalSectionLock lists(&mover->m_csSigQuery);
    mover->m_bLinkCheckFlush = false;
    mover->m_bSigQueryFlush = false;
    if (mover->m_bNewReadless) {
        if (mover->IsPendingLinkChecks()) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "Warning: Pending links count is %u. Discarding them.",
                      static_cast<unsigned>(mover->m_uPendingSigQueries + mover->m_lstSigResponses.size()));
            }
            SReadlessFailure ignored;
            DataMoverSingleInstancer::CReadlessFailureCapture capture(&ignored);
            mover->DiscardSignatureQueryAnswers();
        }
        return;
    }
    CAsyncMsgQueue<CAsyncLinkCheckMsg>* ring = mover->m_pLinkCheckQ;
    if (ring != nullptr && ring->GetPendingCount() > 0) {
        if (LogOn()) TLlog(m_pLog, 1, "Warning: Pending links count is %u. Discarding them.", ring->GetPendingCount());
        ring->DiscardAll();
    }
}

void CLookAheadLinkReader::MarkMissingContainerLinks() {
    // A link into a container that is not there fails as such: the mover takes error 11
    // as its own error 1005 and decides once about the chunk.
    for (LookAheadLink* link : m_vTempQ) {
        if (link->pSfileBlock == nullptr || link->iError != 0) continue;
        const SFileInfoCached* entry = link->pSfileBlock->GetSFileInfo();
        if (entry != nullptr && entry->m_iError == LOOK_AHEAD_ERROR_SFILE_NOT_FOUND) {
            link->iError = LOOK_AHEAD_ERROR_SFILE_NOT_FOUND;
            link->iMMError = entry->m_iMMError != 0 ? entry->m_iMMError : LOOK_AHEAD_MMERR_SFILE_NOT_FOUND;
        }
    }
}

// ---------------------------------------------------------------------------------
// Links to container blocks

int CLookAheadLinkReader::AddLinkInfoToSfileMap(mapChunkBlks& mapRequiredBlks, SILinkHdr* pLink,
                                                SSfileBlock*& pSfileBlock) {
    static const char* const kFn = "AddLinkInfoToSfileMap";
    const int nSfileNum = static_cast<int>(pLink->Primary.ObjectOffset >> 32);
    tlassert(nSfileNum > 0);
    const unsigned long long chunkId = pLink->Primary.ChunkId;

    std::map<int, SFileInfo>& sfiles = mapRequiredBlks[chunkId];
    auto found = sfiles.find(nSfileNum);
    bool bCacheHit = false;
    SSfileBlock* block = nullptr;
    SFileInfo* pSfileInfo = nullptr;
    if (found == sfiles.end()) {
        pSfileInfo = &sfiles[nSfileNum];
        const int rc = m_SfileRdr.GetSfileHandleInfo(pLink, pSfileInfo->m_pCachedInfo, block, bCacheHit);
        if (rc != 0 && LogOn()) {
            // The failure stays in the container's entry and reaches the mover with the block.
            TLlog(m_pLog, 1, "%s: GetSfileHandleInfo failed for Sfile %u, Chunk [%u, %u, %llu], iRet = %d", kFn,
                  static_cast<unsigned>(nSfileNum), pLink->Primary.MountPathId, pLink->Primary.Vol, chunkId, rc);
        }
    } else {
        pSfileInfo = &found->second;
        tlassert(pSfileInfo->m_pCachedInfo);
        block = m_SfileRdr.AddBlockInCache(pSfileInfo->m_pCachedInfo, pLink, bCacheHit);
    }

    if (bCacheHit) {
        ++m_ullCacheHits;
    } else if (pSfileInfo->m_pCachedInfo != nullptr && !pSfileInfo->m_pCachedInfo->HasError()) {
        pSfileInfo->AddRequiredBlock(block);
        m_SfileRdr.StartReadCompactionMap(*pSfileInfo);
    }
    pSfileBlock = block;
    return 0;
}

// ---------------------------------------------------------------------------------
// Pieces of a start (the mover's thread, no run going on)

int CLookAheadLinkReader::GetCMDFSInitParams(CFSInitParams& params) {
    static const char* const kFn = "GetCMDFSInitParams";
    DataMoverSingleInstancer* mover = m_pDataMover;
    TLMMreserveMount* reservation = mover != nullptr ? mover->m_tlmmReserveMount : nullptr;
    if (reservation == nullptr) {
        if (LogOn()) TLlog(m_pLog, 1, " %s : Error - Reserve Mount is not initialized.", kFn);
        return -1;
    }
    const int mountPathId = reservation->getMountPathId();
    SMountInfo mountInfo;
    media_fs* media = mover->m_MediaObject;
    if (media == nullptr || !media->GetMountPathInfo(static_cast<unsigned>(mountPathId), 2, mountInfo)) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: LookAhead thread exiting as failed to lookup MPInfo from reg. MPId [%d] ccid [%ld].",
                  kFn, mountPathId, mover->m_chunkInfo.getQuenfieldId());
        }
        mover->setErrorCode(static_cast<int>(media_fs::MediaFSGetLastError(media)));
        return -1;
    }
    const REL100MMMediaInfoForDM* mounted = reservation->getMediaInfoForDM();
    params = CFSInitParams();
    params.sMachineName = mover->m_sVarnholdClientName;
    if (!mover->IsCloudMode()) {
        const DataServerMountPathInfo& ds = mountInfo.dsInfo;
        const int type = ds.bParsed ? ds.iProtocolType : -1;
        if (type >= 1 && type <= 4) {
            params.iType = CFSInitParams::FS_TYPE_DATASERVER;
            params.iSubType = type;
            params.host.sHostName = ds.sHostName;
            params.host.sPath = ds.sPath;
            if (type == 3) {
                params.host.iPort = ds.iGlusterPort;
                params.host.sVolume = ds.sGlusterVolume;
            }
            if (mounted != nullptr) {
                params.user.sUserName = mounted->accessUser;
                params.user.sPassword = mounted->accessPassword;
            }
        } else {
            params.iType = CFSInitParams::FS_TYPE_PLAIN;
            params.iSubType = -1;
            // The mount path, so that a start on the same mount path keeps its link reader.
            if (mounted != nullptr) params.host.sPath = mounted->mountPath;
        }
    } else {
        params.iType = mover->IsCurVolumeHybrid() ? CFSInitParams::FS_TYPE_HYBRID_CLOUD : CFSInitParams::FS_TYPE_CLOUD;
        params.iSubType = mover->m_iWebDeviceType;
        if (mounted != nullptr) {
            params.host.sPath = mounted->mountPath;
            params.user.sUserName = mounted->accessUser;
            params.user.sPassword = mounted->accessPassword;
        }
        params.iCacheMountPathID = mover->GetCacheMPIdForHybridVolume();
    }
    if (mounted != nullptr) params.iMountPathID = mounted->mountPathId;
    params.llJobId = mover->m_jobContext.jobId;
    return 0;
}

void CLookAheadLinkReader::CleanupQueue() {
    static const char* const kFn = "CleanupQueue";
    TlMonitorLock lock(&m_Monitor);
    const unsigned busy = static_cast<unsigned>(m_BusyQ.size());
    const unsigned temp = static_cast<unsigned>(m_vTempQ.size());
    while (!m_BusyQ.empty()) {
        LookAheadLink* link = m_BusyQ.front();
        m_BusyQ.pop_front();
        ReleaseLink(link);
    }
    for (LookAheadLink* link : m_vTempQ) ReleaseLink(link);
    m_vTempQ.clear();
    m_uTempQCount.store(0);
    if (LogOn(1)) TLlog(m_pLog, 1, "%s Cleanedup Queues. BusyQ = %u, TempQ = %u", kFn, busy, temp);
}

int CLookAheadLinkReader::CleanupLink(LookAheadLink& link) {
    tlassert(link.pSfileBlock == NULL);
    link.pSfileBlock = nullptr;
    link.iError = 0;
    link.iMMError = 0;
    link.bBatchEnd = false;
    link.ReadlessFailure = SReadlessFailure();
    return 0;
}
