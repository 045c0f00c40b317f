// Block buffers, the flushes of the metadata file and containers, and the commits of
// new records to the deduplication database.
//
// In the container layout the two cache entry points fill blocks of the block ring:
// metadata goes into the current non-dedup block, an object's tags into the current
// dedup block, and the ring writes blocks out in order. In the legacy layout each entry
// point stages one volume block and hands whole blocks to the store.
//
// The commit point: new primaries become visible in the database only after the
// metadata and container bytes that name them were flushed to the store (and, on cloud
// storage, the store's files closed), so a committed primary never points at bytes
// that are not on disk.
#include <algorithm>
#include <cstring>
#include <new>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

constexpr uint32_t kBlockGrowStep = 4096;
constexpr int kErrNoMemory = 104;

}  // namespace

bool DataMoverSingleInstancer::CheckWriteMode(const char* fn) {
    if (m_eMode == DM_MODE_WRITE) return true;
    // Bytes written by a reader would land in a chunk that is not being written: the
    // call fails instead of going on.
    TLlog(m_pLogDef, 1, "%s: **ERROR...We are trying to write to the tape during WRITE..Exiting ", fn);
    setErrorCode(SI_ERR_NOT_WRITING);
    SetErrorString("**ERROR** The deduplicated store was asked to write while the data mover is not writing.");
    return false;
}

int DataMoverSingleInstancer::AppendToCurrentBlock(const char* data, int count, bool metadata, const char* fn) {
    SDataBlock* blk = m_pCurBlk;
    const uint64_t needed = static_cast<uint64_t>(blk->BytesUsed) + static_cast<uint64_t>(count);
    if (blk->Buffer.Size() < needed) {
        // One extra page even at an exact multiple, never beyond the block's limit.
        const uint64_t grown = std::min<uint64_t>((needed / kBlockGrowStep + 1) * kBlockGrowStep, blk->MaxSize);
        if (grown < needed) {
            TLlog(m_pLogDef, 1,
                  "%s: **ERROR** A tag of [%d] bytes does not fit into a block of at most [%u] bytes. Used [%u].", fn,
                  count, blk->MaxSize, blk->BytesUsed);
            setErrorCode(SI_ERR_INVALID_TAG_SIZE);
            SetErrorString("**ERROR** A tag of the backup stream is larger than a block of the deduplicated store.");
            return -1;
        }
        // The buffer's room doubles (up to the block's limit) while its size still goes
        // by pages: growing one page at a time would copy a large object's bytes once per
        // page. The room doubles from the room there is, not from the size in use, which
        // lags behind it. The second call only sets the size inside the room the first
        // one made.
        uint64_t room = std::min<uint64_t>(std::max<uint64_t>(grown, 2 * blk->Buffer.Capacity()), blk->MaxSize);
        if (vh::util::AutoMemoryRefuses(room)) room = grown;
        if (blk->Buffer.ReAllocate(room) == nullptr || blk->Buffer.ReAllocate(grown) == nullptr) {
            TLlog(m_pLogDef, 1, "%s: **ERROR** Could not grow a block buffer to [%llu] bytes.", fn,
                  static_cast<unsigned long long>(grown));
            // The buffer is gone with its bytes: the block may not be written out.
            blk->BytesUsed = 0;
            ReportFailure(kErrNoMemory, "**ERROR** Could not allocate memory for write buffer", DM_JPR_NO_MEMORY,
                          DM_MSG_TYPE_NO_RESOURCE, 0);
            return -1;
        }
    }
    std::memcpy(blk->Buffer.Ptr() + blk->BytesUsed, data, static_cast<size_t>(count));
    blk->BytesUsed += static_cast<uint32_t>(count);
    if (metadata) m_BytesInMetadataBuf += count;
    return count;
}

int DataMoverSingleInstancer::WriteToMetaDataCache(const char* data, int count, int* mediaFull) {
    static const char* const kFn = "DataMoverSingleInstancer::WriteToMetaDataCache";
    if (!CheckWriteMode(kFn)) return -1;
    if (count < 0 || (count > 0 && data == nullptr)) return -1;
    if (!m_bDedupDeviceMode) return WriteToLegacyCache(m_MetaCache, data, count, mediaFull, true);

    if (!tlassert(m_pCurBlk != nullptr) || !tlassert(m_pCurBlk->Type == DATA_BLOCK_TYPE_NON_DEDUP)) return -1;
    if (m_pCurBlk->BytesUsed >= m_pCurBlk->MaxSize ||
        static_cast<uint64_t>(m_pCurBlk->BytesUsed) + static_cast<uint64_t>(count) > m_pCurBlk->MaxSize) {
        const int rc = SubmitAndAllocDataBlock(DATA_BLOCK_TYPE_NON_DEDUP, __LINE__);
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s [%d]: SubmitAndAllocDataBlock returned failure. iRet [%d]", "WriteToMetaDataCache",
                  __LINE__, rc);
            return rc;
        }
    }
    return AppendToCurrentBlock(data, count, true, kFn);
}

int DataMoverSingleInstancer::WriteToDataFileCache(const char* data, int count, int* mediaFull) {
    static const char* const kFn = "DataMoverSingleInstancer::WriteToDataFileCache";
    if (!CheckWriteMode(kFn)) return -1;
    if (count < 0 || (count > 0 && data == nullptr)) return -1;
    if (!m_bDedupDeviceMode) return WriteToLegacyCache(m_DataFileCache, data, count, mediaFull, false);

    if (!tlassert(m_pCurBlk != nullptr) || !tlassert(m_pCurBlk->Type == DATA_BLOCK_TYPE_DEDUP)) return -1;
    // One object is one block: its tags never spill into another.
    if (m_pCurBlk->BytesUsed >= m_pCurBlk->MaxSize ||
        static_cast<uint64_t>(m_pCurBlk->BytesUsed) + static_cast<uint64_t>(count) > m_pCurBlk->MaxSize) {
        TLlog(m_pLogDef, 1, "%s: Internal error. Data offset [%d] >= Max block size [%d]", kFn,
              static_cast<int>(m_pCurBlk->BytesUsed), static_cast<int>(m_pCurBlk->MaxSize));
        setErrorCode(SI_ERR_INVALID_TAG_SIZE);
        SetErrorString("**ERROR** The dedup-able data of one object is larger than a dedup block of the store.");
        return -1;
    }
    return AppendToCurrentBlock(data, count, false, kFn);
}

int DataMoverSingleInstancer::LegacyWriteFailed() {
    const int mediaError = m_pSIFS != nullptr ? static_cast<int>(m_pSIFS->MediaFSGetLastError()) : -1;
    setErrorCode(mediaError);
    SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0, nullptr);
    return -1;
}

int DataMoverSingleInstancer::FailWithMediaCause(const char* text) {
    DMLOG(1, "%s", text);
    SetErrorString(text);
    return LegacyWriteFailed();
}

int DataMoverSingleInstancer::WriteToLegacyCache(SSIWriteCache& cache, const char* data, int count, int* mediaFull,
                                                 bool metadata) {
    if (m_pSIFS == nullptr) return -1;
    if (cache.pBuffer == nullptr) {
        const int size = m_nWriteBufferSize;
        cache.pBuffer = size > 0 ? new (std::nothrow) char[static_cast<size_t>(size)] : nullptr;
        if (cache.pBuffer == nullptr) {
            ReportFailure(kErrNoMemory, "**ERROR** Could not allocate memory for write buffer", DM_JPR_NO_MEMORY,
                          DM_MSG_TYPE_NO_RESOURCE, 0);
            return -1;
        }
        cache.uSize = static_cast<uint32_t>(size);
        cache.uFill = cache.uFlushed = 0;
    }
    const uint32_t block = cache.uSize;
    int full = 0;
    int taken = 0;
    while (taken < count) {
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count - taken), cache.uSize - cache.uFill);
        std::memcpy(cache.pBuffer + cache.uFill, data + taken, n);
        cache.uFill += n;
        taken += static_cast<int>(n);
        while (cache.uFill - cache.uFlushed >= block) {
            const int rc = metadata ? m_pSIFS->WriteToMetaData(cache.pBuffer + cache.uFlushed, block, &full)
                                    : m_pSIFS->WriteToDataFile(cache.pBuffer + cache.uFlushed, block, &full);
            if (rc == static_cast<int>(block)) {
                cache.uFlushed += block;
                if (cache.uFlushed == cache.uSize) cache.uFill = cache.uFlushed = 0;
                continue;
            }
            if (rc >= 0 && full != 0) {
                cache.uFlushed += static_cast<uint32_t>(rc);
                if (mediaFull != nullptr) *mediaFull = full;
                return rc;
            }
            return LegacyWriteFailed();
        }
        // A buffer left full by an earlier short write takes nothing more.
        if (n == 0) return LegacyWriteFailed();
    }
    if (metadata) m_ullMetaBytesWritten += static_cast<uint64_t>(count);
    return count;
}

int DataMoverSingleInstancer::FlushLegacyCache(SSIWriteCache& cache, bool metadata, bool pad) {
    static const char* const kFn = "DataMoverSingleInstancer::FlushLegacyCache";
    int full = 0;
    auto write = [&](const char* p, uint32_t n) {
        return metadata ? m_pSIFS->WriteToMetaData(p, n, &full) : m_pSIFS->WriteToDataFile(p, n, &full);
    };
    if (!pad) {
        const uint32_t pending = cache.uFill - cache.uFlushed;
        if (pending != 0 && write(cache.pBuffer + cache.uFlushed, pending) != static_cast<int>(pending)) {
            TLlog(m_pLogDef, 1, "%s: Failed to Flush data buffer for MediaGroup=%d", kFn, m_nMediaGroupId);
            return -1;
        }
        cache.uFill = cache.uFlushed = 0;
    } else {
        // The rest of the block is filled with '0'; with nothing pending one whole block of
        // '0' is written.
        if (cache.uFill == cache.uFlushed) cache.uFill = cache.uFlushed = 0;
        std::memset(cache.pBuffer + cache.uFill, '0', cache.uSize - cache.uFill);
        const uint32_t n = cache.uSize - cache.uFlushed;
        if (write(cache.pBuffer + cache.uFlushed, n) != static_cast<int>(n)) {
            TLlog(m_pLogDef, 1, "%s: Failed to Flush data buffer for MediaGroup=%d", kFn, m_nMediaGroupId);
            return -1;
        }
        if (metadata) m_ullMetaBytesWritten += n;
        cache.uFill = cache.uFlushed = 0;
    }
    if (cache.uFill != 0 || cache.uFlushed != 0) {
        TLlog(m_pLogDef, 1, "All the data in the staging buffer has not been flushed. Reporting an error");
        return -1;
    }
    return 0;
}

int DataMoverSingleInstancer::FlushStoreFailed(const char* what) {
    const long long mediaError = m_pSIFS != nullptr ? m_pSIFS->MediaFSGetLastError() : -1;
    TLlog(m_pLogDef, 1, "[%s] Cannot flush the the %s file for file [%s]. Error [%lld]", "FlushAndUpdateDDB", what,
          m_pSIFS != nullptr ? m_pSIFS->GetDataFileName().c_str() : "", mediaError);
    setErrorCode(static_cast<int>(mediaError));
    SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mediaError)), DM_MSG_TYPE_FAILURE, 0,
                        nullptr);
    return -1;
}

int DataMoverSingleInstancer::FlushMetaDataBuffer(bool pad) {
    if (m_pSIFS == nullptr) return -1;
    if (!m_bDedupDeviceMode) {
        // Nothing was ever staged: the store has nothing of ours to flush either.
        if (m_MetaCache.pBuffer == nullptr) return 0;
        TLlog(m_pLogDef, 2, "Flushing Data in the buffer before Closing the chunk");
        if (FlushLegacyCache(m_MetaCache, true, pad) != 0) return -1;
    }
    if (m_pSIFS->FlushMetaDataFile() != 0) return FlushStoreFailed("metadata");
    return 0;
}

int DataMoverSingleInstancer::FlushDataFileBuffer() {
    if (m_pSIFS == nullptr) return -1;
    if (!m_bDedupDeviceMode) {
        if (m_DataFileCache.pBuffer == nullptr) return 0;
        if (FlushLegacyCache(m_DataFileCache, false, false) != 0) return -1;
    }
    if (m_pSIFS->FlushDataFile() != 0) return FlushStoreFailed("data");
    return 0;
}

int DataMoverSingleInstancer::FlushDataBuffer() {
    const long long chunkId = static_cast<long long>(m_chunkInfo.getChunkId());
    int rc = FlushDataFileBuffer();
    if (rc != 0) {
        DMLOG(1, "**ERROR** Failed to Flush data buffer File to Media. ChunkId= %lld", chunkId);
        return rc;
    }
    rc = FlushMetaDataBuffer(true);
    if (rc != 0) {
        DMLOG(1, "**ERROR** Failed to Flush Meta data buffer to Media. ChunkId= %lld", chunkId);
        return rc;
    }
    return 0;
}

int DataMoverSingleInstancer::FlushAndUpdateDDB() {
    static const char* const kTag = "FlushAndUpdateDDB";
    if (m_pSIFS == nullptr) return -1;
    int rc = FlushMetaDataBuffer(false);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s [%d]: Failed to Flush metadata buffer to Media. File [%s]. iRet [%d]", kTag, __LINE__,
              m_pSIFS->GetMetaDataFileName().c_str(), rc);
        return rc;
    }
    rc = FlushDataBuffer();
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s [%d]: Failed to Flush metadata buffer to Media. File [%s]. iRet [%d]", kTag, __LINE__,
              m_pSIFS->GetDataFileName().c_str(), rc);
        return rc;
    }
    if (m_bWebStorage) {
        // Cloud objects become readable only when their files are closed.
        rc = m_pSIFS->CloseSpecific(0);
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s [%d]: Unable to close the media file handles for cloud", kTag, __LINE__);
            return rc;
        }
    }

    TLlog(m_pLogDef, 1,
          "%s [%d]: Going to commit info in DDB. PriIds [%d], Recs [%d], PriCommitData [%d] ChunkSize [%lld]", kTag,
          __LINE__, static_cast<int>(m_CommitPriIds.size()), static_cast<int>(m_CommitRecs.size()),
          static_cast<int>(m_CommitPrimaryList.size()), static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));

    if (!m_CommitRecs.empty()) {
        if (m_pSIDBClient == nullptr) return -1;
        rc = m_pSIDBClient->CommitAndUpdateRecords(m_CommitRecs.data(), static_cast<uint32_t>(m_CommitRecs.size()));
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s [%d]: Failed to commit and update the SIDB records. Error = %d, %s", kTag,
                  __LINE__, rc, CSIDBClientApi::GetErrorString(rc));
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(rc), DM_MSG_TYPE_FAILURE, 0, nullptr);
            setErrorCode(rc);
            return -1;
        }
        m_CommitRecs.clear();
    }
    if (!m_CommitPrimaryList.empty()) {
        if (m_pSIDBClient == nullptr) return -1;
        rc = m_pSIDBClient->CommitPrimaryRecords(m_CommitPrimaryList, m_bWaitForCommitResp);
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s [%d]: CommitPrimaryRecords failed. iRet [%d]", kTag, __LINE__, rc);
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(rc), DM_MSG_TYPE_FAILURE, 0, nullptr);
            setErrorCode(rc);
            return -1;
        }
        m_CommitPrimaryList.clear();
    }
    TLlog(m_pLogDef, 3, "%s [%d]: Done committing information in the DDB", kTag, __LINE__);
    RecordWrittenContainers();
    return 0;
}
