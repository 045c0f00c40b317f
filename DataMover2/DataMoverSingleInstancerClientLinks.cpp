// What a source that deduplicates by itself sends instead of data: finished links and
// the answers the database already gave it.
//
// A client-built link (a 304-byte PL_DM_SI_LINK unit) is written into the current
// non-dedup block as it came, and the database is asked, asynchronously, to add a
// reference to the object it names. The answer rewrites the unit inside the block with
// the database's own records, version 1 and this mover's engine id, so nothing the
// client put into those fields reaches the metadata file; a block is complete only
// when every reference of its links is answered.
//
// A client-side signature (a 240-byte answer of the database, tag 0x142) becomes a
// completed block at once: the object's data, when the answer says it was inserted,
// goes into a container and its records into the commit-and-update list; in every
// case the link follows in stream order. A record the source names as already held is
// linked only after the database confirms that it holds that very primary with that
// signature: a source must not be able to point a link at data of another client, or
// at data the store holds no reference for.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/util/KoCRC.h"

#define CLLOG(tag, level, fmt, ...) TLlog(m_pLogDef, (level), "%s [%d]: " fmt, (tag), __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kModeLocalCache = 2;       // the source found the signature in its cache database
constexpr uint32_t kModeSealedStore = 3;      // the data lies in a sealed store and is copied over
constexpr uint32_t kFlagSetsThreshold = 0x100;
constexpr uint32_t kFlagThresholdOnly = 0x200;
constexpr uint8_t kStoreKindSealed = 3;
constexpr int kJprSignatureMissed = 0x2800006E;
constexpr int kJobTypeAuxCopy = 13;
constexpr int kJobTypeAuxCopy2 = 104;
constexpr uint32_t kTagFlagClearedOnRestore = 2;

uint64_t PhysicalOf(const CPrimaryRecord& pri) { return pri.Size + 96ULL * pri.TagHdrs; }

uint64_t SignatureCrc64(const CPrimaryRecord& pri) {
    CKoCRC64 crc;
    crc.UpdateCRC64(pri.Signature, SIDB_SIGNATURE_SIZE);
    return crc.GetCRC64();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Client-built links and the add-reference queue

int DataMoverSingleInstancer::HandOnClientLink(int unitSize) {
    if (m_pCurBlk == nullptr || unitSize != SI_LINK_UNIT_SIZE ||
        static_cast<uint32_t>(unitSize) > m_pCurBlk->BytesUsed)
        return -1;
    const int rc = OnWritePlDmSiLink(m_pCurBlk->BytesUsed - SI_LINK_UNIT_SIZE);
    if (rc != 0) {
        DMLOG(1, "%s:%d Cannot process link buffer. iRet [%d]", "WriteATagHdrDataPairForTLSIDevice", __LINE__, rc);
        return -1;
    }
    return 0;
}

int DataMoverSingleInstancer::OnWritePlDmSiLink(unsigned int offsetInBlock) {
    static const char* const kTag = "OnWritePlDmSiLink";
    if (!tlassert(m_pCurBlk != NULL)) return -1;
    SDataBlock* blk = m_pCurBlk;
    if (static_cast<uint64_t>(offsetInBlock) + SI_LINK_UNIT_SIZE > blk->BytesUsed) {
        CLLOG(kTag, 1, "Internal error. Link at [%u] lies outside the block's [%u] bytes", offsetInBlock,
              static_cast<unsigned>(blk->BytesUsed));
        return -1;
    }

    int rc = ConnectSIDB();
    if (rc != 0) {
        SetPendingReasonSIDBConnect(rc);
        DMLOG(1, "%s: Cannot connect to SIDB.", kTag);
        return rc;
    }

    // A limit of 0 would leave the list bounded only by the ring: it is taken as 1.
    const size_t limit = m_uMaxAsyncAddRefs == 0 ? 1 : m_uMaxAsyncAddRefs;
    const bool full = m_AddRefQ.size() >= limit;
    rc = WaitAddRefQueue(full ? kSIDBMaxWaitSec : 0);
    if (rc != 0 && rc != kSIDBErrNotReady) {
        CLLOG(kTag, 1, "Failed to wait for add ref call to complete. iRet [%d]", rc);
        return rc;
    }
    if (rc == kSIDBErrNotReady && full) {
        CLLOG(kTag, 1, "Timed out waiting for AddRef to complete.");
        return rc;
    }

    SILinkHdrWithTagHdr unit;
    std::memcpy(static_cast<void*>(&unit), blk->Buffer.Ptr() + offsetInBlock, sizeof unit);
    ConvertByteOrder(&unit.Link);
    CSecondaryRecord sec;
    sec.AFileId = TlNetToHost32(unit.TagHdr.afile_id);
    sec.AFileOffset = m_ullLastFileHdrAFileOffset == static_cast<uint64_t>(-1) ? 0 : m_ullLastFileHdrAFileOffset;
    uint32_t requestId = 0;
    rc = m_pSIDBClient->AddReference(&unit.Link.Primary, &sec, requestId);
    if (rc != 0) {
        CLLOG(kTag, 1, "Failed to submit link for adding reference. iRet [%d]", rc);
        return rc;
    }
    blk->PendingAddRefs += 1;
    SAddRefCtx ctx;
    ctx.Index = blk->Index;
    ctx.Handle = requestId;
    ctx.Offset = offsetInBlock;
    m_AddRefQ.push_back(ctx);
    return 0;
}

int DataMoverSingleInstancer::WaitAddRefQueue(uint32_t timeoutSec) {
    static const char* const kTag = "WaitAddRefQueue";
    if (m_AddRefQ.empty()) return 0;
    const SAddRefCtx ctx = m_AddRefQ.front();
    if (ctx.Index < 0 || static_cast<size_t>(ctx.Index) >= m_BlkQ.vBlocks.size()) return RingFailed(-1);
    SDataBlock* pBlock = &m_BlkQ.vBlocks[static_cast<size_t>(ctx.Index)];
    if (!tlassert(pBlock->PendingAddRefs != 0)) return RingFailed(-1);
    if (!m_pSIDBClient) return RingFailed(kSIDBErrNotConnected);

    CAvgRateCounter* counter =
        m_vCtrs.size() > static_cast<size_t>(CTR_ADD_REF) ? m_vCtrs[CTR_ADD_REF].get() : nullptr;
    if (counter != nullptr) counter->Start();
    SILinkHdr link;
    int rc = m_pSIDBClient->GetAddReferenceResp(timeoutSec, static_cast<uint32_t>(ctx.Handle), &link.Primary,
                                                &link.Secondary);
    if (rc != 0 && rc != kSIDBErrNotReady) {
        CLLOG(kTag, 1, "Failed to get response from SIDB. iRet [%d]", rc);
        // The block can never complete: nothing behind it may reach the files.
        return RingFailed(rc);
    }
    if (counter != nullptr) counter->Stop(0);
    if (rc == kSIDBErrNotReady) return rc;
    // The client sent no bytes of the object: a link to a copy that is gone from disk
    // cannot be mended here, and a backup that kept it could not be restored.
    rc = RefuseClientLinkToLostCopy(link.Primary);
    if (rc != 0) return RingFailed(rc);

    const uint64_t physical = PhysicalOf(link.Primary);
    const unsigned split = SIDBSplitOfId(link.Primary.Id);
    link.Version = SI_LINK_VERSION;
    link.EngineId = m_pSIDBClient->GetEngineId();
    ConvertByteOrder(&link);

    // The client's tag header stays; the link behind it is the database's.
    SILinkHdrWithTagHdr unit;
    char* at = pBlock->Buffer.Ptr() + ctx.Offset;
    std::memcpy(static_cast<void*>(&unit.TagHdr), at, sizeof unit.TagHdr);
    unit.Link = link;
    unit.TagHdr.flags &= ~TlHostToNet32(kTagFlagClearedOnRestore);
    if (m_bCrc32OnMedia) CalcAndStoreCrc32(&unit);
    std::memcpy(at, &unit, sizeof unit);

    const int afId = static_cast<int>(TlNetToHost32(unit.TagHdr.afile_id));
    CDMArchFileInfo* afile = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (afile != nullptr) {
        afile->secondaryObjects += 1;
        afile->secondaryObjSize += static_cast<int64_t>(physical);
        afile->SubStoreSizes[split].secondary += 1;
    } else {
        CLLOG(kTag, 1, "Archive file [%d] of a client link is not in the chunk", afId);
    }
    pBlock->PendingAddRefs -= 1;
    m_AddRefQ.pop_front();
    return 0;
}

void DataMoverSingleInstancer::AccountClientLink(int archFileId, const char* linkNBO, CDMArchFileInfo* record,
                                                 unsigned long long& archFileOffset) {
    SILinkHdr link;
    std::memcpy(static_cast<void*>(&link), linkNBO, sizeof link);
    const uint64_t physical = GetLinkedDataPhysicalSizeNBO(&link);
    const uint64_t logical = GetLinkedDataLogicalSizeNBO(&link);
    const long uncompressed = static_cast<long>(
        GetUncompressedBytesForTagHdr(PL_DM_SI_LINK, static_cast<unsigned int>(logical), record));
    archFileOffset += physical;
    m_chunkInfo.incrementSize(archFileId, static_cast<int64_t>(physical), static_cast<int64_t>(logical),
                              uncompressed, false, IsLinkedDataCompressedNBO(&link));
    m_ullChunkPhysicalBytes += physical;
}

// ---------------------------------------------------------------------------------
// Client-side signatures

uint64_t DataMoverSingleInstancer::ClientSignatureStandsFor(const char* responseNBO) {
    SIDBQueryAndInsertSignaturesResponseParam resp;
    std::memcpy(static_cast<void*>(&resp), responseNBO, sizeof resp);
    // Only an object whose data did not come in the stream stands for bytes here: one
    // the database already held, or one copied over from a sealed store.
    const uint32_t mode = TlNetToHost32(resp.ModeAndFlags) & 0xFFu;
    if (resp.Inserted != 0 && resp.Status != kStoreKindSealed && mode != kModeSealedStore) return 0;
    return TlNetToHost64(resp.Primary.Size) + 96ULL * TlNetToHost32(resp.Primary.TagHdrs);
}

void DataMoverSingleInstancer::TraceClientSignatureTag(const char* responseNBO, uint32_t dataSize) {
    SIDBQueryAndInsertSignaturesResponseParam resp;
    std::memcpy(static_cast<void*>(&resp), responseNBO, sizeof resp);
    CPrimaryRecord pri = resp.Primary;
    ConvertToHostByteOrder(&pri);
    const uint32_t mode = TlNetToHost32(resp.ModeAndFlags) & 0xFFu;
    // The signature's CRC-64 as the link will carry it: the source's, or the one the
    // mover computes when the source left it 0.
    const uint64_t crc = pri.MetaOffset != 0 ? pri.MetaOffset : SignatureCrc64(pri);
    DMLOG_AS("DataMoverSingleInstancer::WriteATagHdrDataPair", 1,
             "[DumpTagInfo] Wrote tag header size [%d], data size [%d], buff type [%d] Copy id [%d] [inserted primary - "
             "%u] [Found sealed-store - %s] [found CacheDB - %s] [PrimaryID - %llu] [Sig(CRC64) - %llu ] "
             "[Primary-size - %llu] [Tag-Count - %u]",
             PIPE_LINE_TAG_HEADER_SIZE, static_cast<int>(dataSize), static_cast<int>(PL_FS_SIGNATURE_2),
             static_cast<int>(m_uCopyId), static_cast<unsigned>(resp.Inserted),
             resp.Status == kStoreKindSealed ? "Yes" : "No", mode == kModeLocalCache ? "Yes" : "No",
             static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(crc),
             static_cast<unsigned long long>(pri.Size), pri.TagHdrs);
}

bool DataMoverSingleInstancer::ClientAnswerOnlySetsThreshold(const char* pair, uint32_t dataSize) {
    if (dataSize < sizeof(SIDBQueryAndInsertSignaturesResponseParam)) return false;
    const uint32_t modeFlags = TlLoadBE32(pair + PIPE_LINE_TAG_HEADER_SIZE +
                                          offsetof(SIDBQueryAndInsertSignaturesResponseParam, ModeAndFlags));
    return (modeFlags & kFlagSetsThreshold) != 0 && (modeFlags & kFlagThresholdOnly) != 0;
}

bool DataMoverSingleInstancer::OnPlFsCLDedupSignature(char* data, unsigned int archFileId, bool& chunkClosed) {
    static const char* const kFn = "DataMoverSingleInstancer::OnPlFsCLDedupSignature";
    static const char* const kTag = "OnPlFsCLDedupSignature";
    (void)chunkClosed;
    if (!tlassert(m_bDedupDeviceMode == true) || data == nullptr) return false;

    SIDBQueryAndInsertSignaturesResponseParam resp;
    std::memcpy(static_cast<void*>(&resp), data, sizeof resp);
    ++m_uSigsSinceCommit;
    const uint32_t modeFlags = TlNetToHost32(resp.ModeAndFlags);
    const uint32_t mode = modeFlags & 0xFFu;

    if ((modeFlags & kFlagSetsThreshold) != 0) {
        const uint32_t threshold = TlNetToHost32(resp.CommitThreshold);
        if (threshold != 0 && !m_bWebStorage && threshold != m_uSIDBCommitThreshold) {
            m_uSIDBCommitThreshold = threshold;
            m_bSrcUsesCacheDB = true;
            TLlog(m_pLogDef, 1, "%s Source uses cacheDB and requested to set SIDB Signature threshold to  %u.", kFn,
                  threshold);
        }
        if ((modeFlags & kFlagThresholdOnly) != 0) {
            TLlog(m_pLogDef, 1, "%s As this request for only setting threshold, returning here....", kFn);
            return true;
        }
    }

    CDMArchFileInfo* afile = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(archFileId));
    if (afile == nullptr) {
        TLlog(m_pLogDef, 1, "ERROR: %s failed to get the afile info for file id = %d", kFn,
              static_cast<int>(archFileId));
        return false;
    }

    // A current dedup block holds the data the source sent before this tag.
    int rc = 0;
    if (m_pCurBlk != nullptr && m_pCurBlk->Type == DATA_BLOCK_TYPE_NON_DEDUP) {
        rc = SubmitDataBlock();
        if (rc != 0) {
            CLLOG(kTag, 1, "Unable to submit data block. iRet [%d]", rc);
            return false;
        }
    }
    if (m_pCurBlk == nullptr) {
        rc = AllocDataBlock(DATA_BLOCK_TYPE_DEDUP, __LINE__);
        if (rc != 0) {
            CLLOG(kTag, 1, "Unable to allocate data block. iRet [%d]", rc);
            return false;
        }
    }
    // Everything before the object is written first, so its link lands in stream order.
    rc = WaitAndProcessAllBlocks();
    if (rc != 0) {
        CLLOG(kTag, 1, "Unable to wait for all the blocks. iRet [%d]", rc);
        return false;
    }
    rc = ConnectSIDB();
    if (rc != 0) {
        SetPendingReasonSIDBConnect(rc);
        TLlog(m_pLogDef, 1, "ERROR: %s ConnectSIDB failed", kFn);
        return false;
    }

    SDataBlock* blk = m_pCurBlk;
    if (blk == nullptr) return false;
    blk->Primary = resp.Primary;
    blk->Secondary = resp.Secondary;
    blk->Inserted = resp.Inserted != 0;
    blk->ArchFileId = static_cast<int32_t>(archFileId);
    blk->LinkTagSeqNo = m_ullClientSignatureSeqNo;
    m_ullClientSignatureSeqNo = 0;
    ConvertToHostByteOrder(&blk->Primary);
    ConvertToHostByteOrder(&blk->Secondary);
    CPrimaryRecord& pri = blk->Primary;
    if (pri.MetaOffset == 0) pri.MetaOffset = SignatureCrc64(pri);
    const uint64_t physical = PhysicalOf(pri);

    uint32_t sealedKeyId = 0;
    bool sealedEncrypted = false;
    if (mode == kModeLocalCache) {
        if (blk->BytesUsed != 0) {
            TLlog(m_pLogDef, 1, "[ERROR] %s: Data found in local cache is transfered (id = %llu) (Size=%llu)]", kFn,
                  static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(pri.Size));
            return false;
        }
        if (!ConfirmHeldPrimary(blk, false)) return false;
    } else if (mode == kModeSealedStore) {
        if (blk->BytesUsed != 0) {
            TLlog(m_pLogDef, 1, "[ERROR] %s: Data found in sealed store is transfered (id = %llu) (Size=%llu)]", kFn,
                  static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(pri.Size));
            return false;
        }
        // The copy must fit a dedup block, as the same object sent as data would.
        char* buffer = physical != 0 && physical <= blk->MaxSize
                           ? blk->Buffer.Allocate(static_cast<uint64_t>(physical))
                           : nullptr;
        if (buffer == nullptr) {
            TLlog(m_pLogDef, 1, "[ERROR] %s: Read buffer allocation failed (id = %llu) (Size=%llu)]", kFn,
                  static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(pri.Size));
            return false;
        }
        unsigned int keyId = 0;
        if (!ReadSfileData(archFileId, keyId, pri, buffer, physical, sealedEncrypted)) {
            TLlog(m_pLogDef, 1, "[ERROR] %s: Read buffer (id = %llu) (Size=%llu)]", kFn,
                  static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(pri.Size));
            return false;
        }
        sealedKeyId = keyId;
        blk->BytesUsed = static_cast<uint32_t>(physical);
        blk->Inserted = true;
    } else {
        // Data came for the object exactly when the database inserted it, and then all of it.
        const bool sizeFault = blk->Inserted ? blk->BytesUsed != physical : blk->BytesUsed != 0;
        if (sizeFault) {
            TLlog(m_pLogDef, 1,
                  "%s [ERROR] %s [P-ID - %llu] ][Primary size %llu] [Tags - %u] [exp - %llu] , [Cur block size - %u]",
                  kFn, blk->Inserted ? "Signature size mismatch" : "found data for primay not iserted",
                  static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(pri.Size), pri.TagHdrs,
                  static_cast<unsigned long long>(physical), static_cast<unsigned>(blk->BytesUsed));
            return false;
        }
        if (!blk->Inserted && !ConfirmHeldPrimary(blk, true)) return false;
    }

    const uint64_t fileHdrOffset =
        m_ullLastFileHdrAFileOffset == static_cast<uint64_t>(-1) ? 0 : m_ullLastFileHdrAFileOffset;
    if (blk->Inserted) {
        if (blk->BytesUsed == 0 || m_InsertQ.GetPendingCount() != 0) {
            CLLOG(kTag, 1, "Internal State Error. CurBlock [%d:%p], Offset [%d], InsertQ [%d]", blk->Index,
                  static_cast<void*>(blk), static_cast<int>(blk->BytesUsed),
                  static_cast<int>(m_InsertQ.GetPendingCount()));
            CLLOG(kTag, 1, "%s [ERROR] [Primary-id - %llu][Sig - %llu][Tag-Counts - %u][sizeOfData - %llu]", kFn,
                  static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(SignatureCrc64(pri)),
                  pri.TagHdrs, static_cast<unsigned long long>(pri.Size));
            return false;
        }
        if (archFileId != pri.AFileId) {
            TLlog(m_pLogDef, 1, "%s [ERROR ]Invalid AFID found [Being processed - %u] [incoming - %u] ", kFn,
                  archFileId, pri.AFileId);
            return false;
        }
        // The object becomes this chunk's.
        pri.Flags |= 0x40u;
        pri.AFileOffset = fileHdrOffset;
        pri.Object = ++m_uObjectCounter;
        pri.ObjectOffset = 0;
        pri.MountPathId =
            m_tlmmReserveMount != nullptr ? static_cast<uint32_t>(m_tlmmReserveMount->getMountPathId()) : 0;
        pri.ChunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
        pri.Vol = static_cast<uint32_t>(m_nVolumeId);
    }
    blk->Secondary.AFileOffset = pri.AFileOffset;
    blk->Secondary.ObjectOffset = pri.ObjectOffset;
    blk->Secondary.Word3 = 0;
    blk->ArchFileOffset = fileHdrOffset;

    if (blk->Inserted) {
        rc = WriteDedupBlock(blk);
        if (rc != 0) {
            CLLOG(kTag, 1, "WriteDedupBlock failed. iRet [%d]", rc);
            return false;
        }
        SIDBCommitAndUpdateRecordsRequestParam rec;
        rec.Flags = modeFlags;
        rec.Commit = 1;
        rec.Primary = blk->Primary;
        rec.Secondary = blk->Secondary;
        rec.CommitValue = TlNetToHost64(resp.CommitValue);
        rec.CommitWord = TlNetToHost32(resp.CommitWord);
        // The source's last word is handed on as it came.
        std::memcpy(rec.Tail, &resp.CommitWord2, sizeof resp.CommitWord2);
        m_CommitRecs.push_back(rec);
    }

    blk->State = DATA_BLOCK_STATE_COMPLETE;
    rc = OnDedupBlockComplete(blk, false);
    if (rc != 0) {
        CLLOG(kTag, 1, "OnDedupBlockComplete failed. iRet [%d]", rc);
        return false;
    }

    const bool copiedFromSealed = mode == kModeSealedStore;
    if (copiedFromSealed && sealedEncrypted &&
        !CloneSIDBKey(m_uCurEngineId, sealedKeyId, static_cast<uint32_t>(m_chunkInfo.getCopyId()))) {
        TLlog(m_pLogDef, 1, "[ERROR]Cannot Clone SIDBKey.");
        return false;
    }
    if (copiedFromSealed || !blk->Inserted) {
        // The object's bytes never came in the stream: they are accounted here.
        m_chunkInfo.incrementSize(
            static_cast<int>(archFileId), static_cast<int64_t>(physical), static_cast<int64_t>(pri.LogicalSize),
            static_cast<int64_t>(GetUncompressedBytesForTagHdr(PL_FS_SIGNATURE_2, pri.LogicalSize, afile)), false,
            false);
        m_ullChunkPhysicalBytes += physical;
    }

    blk->BytesUsed = 0;
    blk->Type = DATA_BLOCK_TYPE_NON_DEDUP;
    return true;
}

bool DataMoverSingleInstancer::ConfirmHeldPrimary(SDataBlock* blk, bool mustBeNamedPrimary) {
    static const char* const kFn = "DataMoverSingleInstancer::OnPlFsCLDedupSignature";
    CPrimaryRecord pri = blk->Primary;
    CSecondaryRecord sec = blk->Secondary;
    const uint64_t namedId = pri.Id;
    // The reference the query adds is the archive file's being written, not the one
    // whose backup first stored the object.
    pri.AFileId = static_cast<uint32_t>(blk->ArchFileId);
    pri.AFileOffset = m_ullLastFileHdrAFileOffset == static_cast<uint64_t>(-1) ? 0 : m_ullLastFileHdrAFileOffset;
    bool inserted = false;
    uint32_t value = 0;
    const int rc = m_pSIDBClient ? m_pSIDBClient->QueryAndInsert(&pri, &sec, kSIDBModeQueryOnly, inserted, value)
                                 : kSIDBErrNotConnected;
    if (rc != 0 && rc != kSIDBErrSignatureNotFound) {
        TLlog(m_pLogDef, 1, "ERROR: %s failed to QueryAndInsert SIDB records. Error = %d, %s", kFn, rc,
              CSIDBClientApi::GetErrorString(rc));
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(rc), static_cast<EvMessageType>(DM_MSG_TYPE_FAILURE),
                            0, nullptr);
        setErrorCode(rc);
        return false;
    }
    // The store answers with the primary it holds for the signature; a record that named
    // another one is not the source's to link.
    const bool held = rc == 0 && (!mustBeNamedPrimary || pri.Id == namedId);
    if (!held) {
        const CPrimaryRecord& named = blk->Primary;
        if (rc == 0) {
            TLlog(m_pLogDef, 1,
                  "%s [ERROR] The deduplication database holds primary [%llu] for the signature, not primary [%llu] "
                  "that the source named. Nothing is linked.",
                  kFn, static_cast<unsigned long long>(pri.Id), static_cast<unsigned long long>(namedId));
        }
        TLlog(m_pLogDef, 1,
              "[*** Missed-Signature(%llu) (%llu)*** ] [Size - %llu ][tags - %u]%s Signature found in Client-cache is "
              "missed In SIDB. Failing job here...",
              static_cast<unsigned long long>(named.MetaOffset), static_cast<unsigned long long>(SignatureCrc64(named)),
              static_cast<unsigned long long>(named.Size), named.TagHdrs, kFn);
        const int jobType = GetJobType(m_jobContext.jobId);
        if (jobType == kJobTypeAuxCopy || jobType == kJobTypeAuxCopy2) {
            TLlog(m_pLogDef, 1, "%s : Setting Dirty-flag for AuxCopy [Job-ID - %d][+Destination copy id - %u]...", kFn,
                  static_cast<int>(m_jobContext.jobId), static_cast<unsigned>(m_chunkInfo.getCopyId()));
        } else {
            CDMArchFileInfo* afile = m_chunkInfo.getArchFilePtrFromMap(blk->ArchFileId);
            TLlog(m_pLogDef, 1, "%s : Setting Dirty-flag for Sub-client (%u)...", kFn,
                  afile != nullptr ? static_cast<unsigned>(afile->AppId) : 0u);
        }
        char text[256];
        std::snprintf(text, sizeof text,
                      "**ERROR** The deduplication database does not hold the object the source named (primary %llu) "
                      "for archive file %d. Nothing of it was linked.",
                      static_cast<unsigned long long>(namedId), static_cast<int>(blk->ArchFileId));
        SetErrorString(text);
        SetJobPendingReason(kJprSignatureMissed, static_cast<EvMessageType>(DM_MSG_TYPE_FAILURE), 0, nullptr);
        return false;
    }
    // The object exists: only the link is written, and it carries the database's records
    // - unless the held copy is gone from disk, which the client's bytes cannot mend.
    if (RefuseClientLinkToLostCopy(pri) != 0) return false;
    blk->Primary = pri;
    blk->Secondary = sec;
    blk->Inserted = false;
    return true;
}

// ---------------------------------------------------------------------------------
// Store keys of data copied out of a sealed store

bool DataMoverSingleInstancer::CloneSIDBKey(uint32_t storeId, uint32_t archFileId, uint32_t copyId) {
    static const char* const kFn = "DataMoverSingleInstancer::CloneSIDBKey";
    const uint64_t key = static_cast<uint64_t>(archFileId) << 32 | copyId;
    TLlog(m_pLogDef, 3, " %s cloning SIDBKey [Store - %u] [AFileId - %u]", kFn, storeId, archFileId);
    for (uint64_t k : m_vClonedSIDBKeys)
        if (k == key) return true;

    MLMMessageInstance channel(m_jobContext.jobId);
    if (channel.Init(2) != 0) {
        TLlog(m_pLogDef, 1, "ERROR: %s MMConnection failed[Store - %u] [AFileId - %u]", kFn, storeId, archFileId);
        return false;
    }
    TLMMIdxSIDBStoreInfo store(&channel);
    const int rc = store.cloneSIDBKey(storeId, archFileId, copyId);
    channel.abort();
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "ERROR: %s cloneSIDBKey failed[Store - %u] [AFileId - %u][Copy-id - %u]", kFn, storeId,
              archFileId, copyId);
        return false;
    }
    TLlog(m_pLogDef, 1, "%s clonning SIDBKey [Store - %u] [AFileId - %u][Copy-id - %u]", kFn, storeId, archFileId,
          copyId);
    m_vClonedSIDBKeys.push_back(key);
    return true;
}
