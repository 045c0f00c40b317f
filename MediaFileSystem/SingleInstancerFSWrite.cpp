// SingleInstancer_FS: the block-aligned write caches in front of the current container
// and the chunk metadata file, their flushes and the file offsets.
//
// The mover's many small writes (frame tags, object data, link records) collect in the
// caches; between flushes only whole write blocks at block-aligned file positions reach
// the disk, and the tail that does not fill a block stays for the next write-out. Every
// so many bytes the free space of the mount path is asked for, and a full disk is told to
// the media manager and to the mover (end-of-media).
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/SorrelFS.h"
#include "platform/mm/MediaManager.h"

namespace {

// A cache buffer is one heap block: the guard word, the cache, the guard word.
char* NewCacheBuffer(unsigned int cacheSize) {
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(cacheSize) + 16));
    if (block == nullptr) return nullptr;
    const unsigned long long guard = SIFS_CACHE_GUARD;
    std::memcpy(block, &guard, 8);
    std::memcpy(block + 8 + cacheSize, &guard, 8);
    return block + 8;
}

}  // namespace

void SingleInstancer_FS::EmptyCache(int mode) {
    if (mode == 1) {
        m_pDataCachePos = m_pDataCacheBuf;
        m_uDataCacheFree = m_uCacheSize;
        m_ullDataRewind = 0;
    } else {
        m_pMetaCachePos = m_pMetaCacheBuf;
        m_uMetaCacheFree = m_uCacheSize;
        m_ullMetaRewind = 0;
    }
}

void SingleInstancer_FS::FreeCacheBuffers() {
    if (m_pDataCacheBuf != nullptr) std::free(m_pDataCacheBuf - 8);
    if (m_pMetaCacheBuf != nullptr) std::free(m_pMetaCacheBuf - 8);
    m_pDataCacheBuf = m_pDataCachePos = nullptr;
    m_pMetaCacheBuf = m_pMetaCachePos = nullptr;
    m_uDataCacheFree = m_uMetaCacheFree = 0;
}

int SingleInstancer_FS::SetBufferedWriteCache(unsigned int sizeKB) {
    if (m_uCacheSize != 0) return 0;
    if (m_ulVolBlockSize == 0 || sizeKB == 0) return -1;
    if (m_uWriteBlockSize < SIFS_MIN_WRITE_BLOCK) m_uWriteBlockSize = SIFS_MIN_WRITE_BLOCK;
    const unsigned int writeBlockKB = m_uWriteBlockSize / 1024;
    unsigned int kb = sizeKB;
    if (kb > writeBlockKB) {
        if (kb > 1048576U) kb = 1048576U;
    } else {
        // At least one write block and 64 KiB, so a block can go out while the tail stays.
        kb = writeBlockKB + 64;
    }
    TLlog(m_pLogDef, 1, "Setting SIFS cache size to [%u] KB, VolBlkSize is [%u] KB, WriteBlkSize is [%u] KB, AllowIncrChunk [%d]",
          kb, static_cast<unsigned int>(m_ulVolBlockSize / 1024), writeBlockKB, m_bAllowIncrChunk ? 1 : 0);
    const unsigned int cacheSize = kb * 1024U;
    m_pMetaCacheBuf = NewCacheBuffer(cacheSize);
    m_pDataCacheBuf = m_pMetaCacheBuf != nullptr ? NewCacheBuffer(cacheSize) : nullptr;
    m_ullTotalBytesWritten = 0;
    if (m_pMetaCacheBuf == nullptr || m_pDataCacheBuf == nullptr) {
        TLlog(m_pLogDef, 1, "Cache Buffer Allocation failed.");
        FreeCacheBuffers();
        return -1;
    }
    m_uCacheSize = cacheSize;
    m_pDataCachePos = m_pDataCacheBuf;
    m_pMetaCachePos = m_pMetaCacheBuf;
    m_uDataCacheFree = m_uMetaCacheFree = cacheSize;
    return 0;
}

int SingleInstancer_FS::WriteCacheBuffersToFile(int modeMask, bool final) {
    int rc = 0;
    if ((modeMask & 1) != 0 && m_pDataCacheBuf != nullptr && m_uDataCacheFree < m_uCacheSize && m_pFdDataFile != nullptr &&
        m_pFdDataFile->IsValid()) {
        if (WriteToFileInternal(1, m_pDataCacheBuf, static_cast<long>(m_uCacheSize - m_uDataCacheFree), final) != 0) rc = -1;
    }
    if ((modeMask & 2) != 0 && m_pMetaCacheBuf != nullptr && m_uMetaCacheFree < m_uCacheSize &&
        m_pFdMetaDataFile != nullptr && m_pFdMetaDataFile->IsValid()) {
        if (WriteToFileInternal(2, m_pMetaCacheBuf, static_cast<long>(m_uCacheSize - m_uMetaCacheFree), final) != 0) rc = -1;
    }
    return rc;
}

int SingleInstancer_FS::GrowFileIfNecessary(int, unsigned long long, long) { return 0; }


long SingleInstancer_FS::WriteToMedia(const char* data, long size, int* endOfMedia) {
    return WriteToMetaData(data, size, endOfMedia);
}

int SingleInstancer_FS::WriteToDataFile(const char* data, long size, int* endOfMedia) {
    return WriteToFile(1, data, size, endOfMedia);
}

int SingleInstancer_FS::WriteToMetaData(const char* data, long size, int* endOfMedia) {
    return WriteToFile(2, data, size, endOfMedia);
}

int SingleInstancer_FS::WriteToFile(int mode, const char* data, long size, int* endOfMedia) {
    int eomDummy = 0;
    int& eom = endOfMedia != nullptr ? *endOfMedia : eomDummy;
    // A file that is not open can take nothing out of its cache, so a write that does not
    // fit could never make room: it fails here, before anything is counted.
    if (mode == 1 || mode == 2) {
        CFileInterface* file = mode == 1 ? m_pFdDataFile : m_pFdMetaDataFile;
        if (file == nullptr || !file->IsValid()) {
            TLlog(m_pLogDef, 1, "%s", GetErrorString());
            SetErrorString(mode == 1 ? "WriteToDataFile Failed as data file is not open yet."
                                     : "WriteToMetaData Failed as Meta Data file is not open yet");
            TLlog(m_pLogDef, 1, "%s",
                  mode == 1 ? "WriteToDataFile Failed as data file is not open yet."
                            : "WriteToMetaData Failed as Meta Data file is not open yet.");
            return -1;
        }
    }
    // The result carries the byte count, so one write takes at most INT_MAX bytes.
    if (size < 0 || size > INT_MAX || (size > 0 && data == nullptr)) {
        TLlog(m_pLogDef, 1, "%s: [ERROR] Invalid write of [%ld] bytes", "SiFS::WrtToFile", size);
        return -1;
    }
    m_ullTotalBytesWritten += static_cast<unsigned long long>(size);
    m_llCurrentTransferCount = 0;
    eom = 0;
    if (size == 0) return 0;

    const int rc = WriteToCache(mode, data, size);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: [ERROR] WriteToCache failed. Ret=[%d]", "SiFS::WrtToFile", rc);
        return -1;
    }
    const unsigned int n = static_cast<unsigned int>(size);
    m_llPhysicalBytes += n;
    m_llCurrentTransferCount = n;
    m_ullBytesSinceSpaceCheck += n;

    // Once the disk is known to be full there is nothing more to learn from the free
    // space: the volume has been marked full already, and every write says so below.
    if (m_ullBytesSinceSpaceCheck >= m_ullSpaceCheckDue && !m_bDiskFull && !CSorrelFS::IsSorrelPath(m_szPath)) {
        unsigned long long freeBytes = 0;
        const int query = getFreeSpaceFromMedia(freeBytes);
        m_llKBRemaining = static_cast<long long>(freeBytes / 1024);
        const long long lowWater = LowWaterMarkBytes();
        // Closer to the low water mark the looks come closer together; a failed look says
        // nothing of the room, and the next comes after the regular interval.
        m_ullSpaceCheckDue = query >= 0 ? MediaFsSpaceCheckInterval(m_ullSpaceCheckLimit, freeBytes,
                                                                    static_cast<unsigned long long>(lowWater))
                                        : m_ullSpaceCheckLimit;
        if (query >= 0 && static_cast<long long>(freeBytes) <= lowWater) {
            m_bDiskFull = true;
            eom = 1;
            m_llKBRemaining = 0;
            TLlog(m_pLogDef, 1, "The free diskspace on the mount path [%s] is %lld less than low water mark of %lld ",
                  m_szPath, static_cast<long long>(freeBytes), lowWater);
            if (m_pVolInfo != nullptr) m_pVolInfo->setFreeBytesMB(static_cast<int64_t>(freeBytes / 1048576ULL));
            diskMarkFull(SIFS_ERR_DISK_FULL);
        }
        m_ullBytesSinceSpaceCheck = 0;
    }
    // The data is in the cache all the same; the mover learns of the full disk from
    // end-of-media and closes the chunk.
    if (m_bDiskFull) {
        eom = 1;
        m_bCloseChunk = true;
        m_bEndOfMedia = true;
    }
    return static_cast<int>(n);
}

int SingleInstancer_FS::WriteToCache(int mode, const char* data, long size) {
    if (mode != 1 && mode != 2) {
        TLlog(m_pLogDef, 1, "%s: [ERROR] Invalid write mode [%u]", "SingleInstancer_FS::WriteToCache",
              static_cast<unsigned int>(mode));
        return -1;
    }
    if (m_uCacheSize == 0) {
        TLlog(m_pLogDef, 1, "%s: [ERROR] No write cache for write mode [%d]", "SingleInstancer_FS::WriteToCache", mode);
        return -1;
    }
    char*& pos = mode == 1 ? m_pDataCachePos : m_pMetaCachePos;
    unsigned int& freeBytes = mode == 1 ? m_uDataCacheFree : m_uMetaCacheFree;
    unsigned long long& fileOffset = mode == 1 ? m_ullDataFileOffset : m_ullMetaDataFileOffset;
    const char* from = data;
    unsigned int remaining = static_cast<unsigned int>(size);
    while (freeBytes < remaining) {
        const unsigned int before = freeBytes;
        if (WriteCacheBuffersToFile(mode, false) != 0) return -1;
        // A cache that holds bytes and gained no room could not be written out (its file
        // is not open): waiting for room would never end.
        if (freeBytes == before && before < m_uCacheSize) {
            TLlog(m_pLogDef, 1, "%s: [ERROR] Cannot make room in the %s cache: its file is not open",
                  "SingleInstancer_FS::WriteToCache", mode == 1 ? "data" : "metadata");
            return -1;
        }
        if (freeBytes < remaining) {
            std::memcpy(pos, from, freeBytes);
            pos += freeBytes;
            fileOffset += freeBytes;
            from += freeBytes;
            remaining -= freeBytes;
            freeBytes = 0;
        }
    }
    std::memcpy(pos, from, remaining);
    pos += remaining;
    fileOffset += remaining;
    freeBytes -= remaining;
    if (mode == 1) m_ullCurSFileBytes = m_ullDataFileOffset;
    return 0;
}

int SingleInstancer_FS::WriteToFileInternal(int mode, char* cache, long bytesInUse, bool final) {
    static const char* const kTag = "SiFS::WrtToFileInt";
    CFileInterface* file = mode == 1 ? m_pFdDataFile : m_pFdMetaDataFile;
    char*& pos = mode == 1 ? m_pDataCachePos : m_pMetaCachePos;
    unsigned int& freeBytes = mode == 1 ? m_uDataCacheFree : m_uMetaCacheFree;
    const unsigned long long fileOffset = mode == 1 ? m_ullDataFileOffset : m_ullMetaDataFileOffset;
    m_llCurrentTransferCount = 0;
    if (bytesInUse <= 0) return 0;
    const unsigned long n = static_cast<unsigned long>(bytesInUse);
    const unsigned long long position = fileOffset - n;
    if (m_bPerfLogEnabled) {
        m_StopWatch.Reset();
        m_StopWatch.Start();
    }
    GrowFileIfNecessary(mode, position, bytesInUse);

    CKoError err;
    unsigned long long written = 0;
    // A write-out that failed part way left its file position behind the bytes that
    // landed, while the cache still begins with them: going back first makes this
    // write-out put them in their place again instead of behind themselves.
    unsigned long long& rewind = mode == 1 ? m_ullDataRewind : m_ullMetaRewind;
    auto goBack = [&]() {
        if (rewind == 0 || file == nullptr) return CKoError::Success();
        CKoError back = file->Seek(-static_cast<int64_t>(rewind), 1);
        if (!back.IsError()) rewind = 0;
        return back;
    };
    err = goBack();
    auto put = [&](const char* from, unsigned int length, bool wholeBlock) {
        unsigned int done = 0;
        err = file != nullptr ? file->Write(from, length, done)
                              : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No file object for write mode %d", mode);
        written += done;
        if (!err.IsError() && done < length) {
            // The device took part of the write without an error: the disk is full.
            if (wholeBlock) {
                TLlog(m_pLogDef, 1, "Could not write [%u] bytes to media. Written [%u]", length, done);
            } else {
                TLlog(m_pLogDef, 1, "Could not write [%d] bytes to media. Written [%u]", static_cast<int>(length), done);
            }
            err = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_DISK_FULL, "Could not write [%u] bytes to media. Written [%u]",
                                       length, done);
        }
        return !err.IsError();
    };

    const char* next = cache;
    unsigned long left = n;
    bool ok = !err.IsError();
    if (!ok) {
        TLlog(m_pLogDef, 1, "%s: Cannot go back [%llu] bytes in the %s file before its write-out, error=%s", kTag, rewind,
              mode == 1 ? "sfile" : "metadata", err.AsString().c_str());
        final = false;
        left = 0;
    } else if (n >= m_uWriteBlockSize) {
        // Only whole write blocks at block-aligned file positions go out; a cache that
        // begins off a boundary first writes up to it.
        const unsigned long lead = static_cast<unsigned long>(position % m_uWriteBlockSize);
        if (lead != 0) {
            const unsigned int first = m_uWriteBlockSize - static_cast<unsigned int>(lead);
            ok = put(next, first, false);
            next += first;
            left -= first;
        }
        while (ok && left >= m_uWriteBlockSize) {
            ok = put(next, m_uWriteBlockSize, true);
            next += m_uWriteBlockSize;
            left -= m_uWriteBlockSize;
        }
    } else {
        // Less than a block is written in one write whatever its alignment.
        final = true;
    }
    if (ok && final && left > 0) {
        // The tail goes straight from where it lies: the cache is only rearranged once
        // everything asked for has been written, so a failed write-out leaves it intact.
        ok = put(next, static_cast<unsigned int>(left), false);
        next += left;
        left = 0;
    }
    if (!ok && written != 0) {
        // Nothing of the cache is given up: its bytes in front of the failure are written
        // again by the next write-out, over the ones that landed now.
        rewind += written;
        const CKoError back = goBack();
        if (back.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot go back [%llu] bytes in the %s file after a failed write-out, error=%s", kTag,
                  rewind, mode == 1 ? "sfile" : "metadata", back.AsString().c_str());
        }
    }
    if (ok) {
        if (left > 0) std::memmove(cache, next, left);
        freeBytes = m_uCacheSize - static_cast<unsigned int>(left);
        pos = cache + left;
        unsigned long long head = 0, tail = 0;
        std::memcpy(&head, cache - 8, 8);
        std::memcpy(&tail, cache + m_uCacheSize, 8);
        if (head != SIFS_CACHE_GUARD || tail != SIFS_CACHE_GUARD) {
            TLlog(m_pLogDef, 1,
                  mode == 1 ? "%s: Failing the write. Data buffer found corrupted. Sig [%llX] [%llX]"
                            : "%s: Failing the write. Metadata buffer found corrupted. Sig [%llX] [%llX]",
                  kTag, head, tail);
            err = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_CACHE_CORRUPT, "The write cache is corrupted");
        }
    }
    if (m_bPerfLogEnabled) {
        m_StopWatch.Stop();
        m_WriteSpeed.UpdateTimeDeltaAndBytes(m_StopWatch.Time(), written);
        const time_t now = std::time(nullptr);
        if (now - m_tLastStatsLog > 600) {
            LogStats();
            m_WriteSpeed.ResetCurrSet();
            m_tLastStatsLog = now;
        }
    }
    if (!err.IsError()) return 0;

    TLlog(m_pLogDef, 1, "%s: Cannot write to %s file. Input Size [%d], Bytes written [%d], SysErr=%d, Err=%s", kTag,
          mode == 1 ? "sfile" : "metadata", static_cast<int>(n), static_cast<int>(written), 0, err.AsString().c_str());
    ConvertAndSetLastMMError(err);
    if (m_llLastMMError == SIFS_ERR_DISK_FULL) {
        m_llKBRemaining = 0;
        m_bDiskFull = true;
        diskMarkFull(SIFS_ERR_DISK_FULL);
        TLlog(m_pLogDef, 1, "Disk is full. Failing the write.");
        m_bCloseChunk = false;
        m_llCurrentTransferCount = -1;
    } else {
        DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Failed to write to media");
    }
    return -1;
}

int SingleInstancer_FS::FlushMetaDataFile() {
    static const char* const kTag = "SingleInstancer_FS::FlushMetaDataFile";
    if (m_pFdMetaDataFile == nullptr || !m_pFdMetaDataFile->IsValid()) return 0;
    const int rc = WriteCacheBuffersToFile(2, true);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", kTag, rc, __LINE__);
        return -1;
    }
    if (m_bPerfLogEnabled) {
        m_StopWatch.Reset();
        m_StopWatch.Start();
    }
    CKoError err = m_pFdMetaDataFile->Flush();
    if (m_bPerfLogEnabled) {
        m_StopWatch.Stop();
        m_WriteSpeed.UpdateTimeDeltaAndBytes(m_StopWatch.Time(), 0);
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Failed to flush the metadata file, error=%s", err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    if (m_fdChunkMetaDataIdx.IsValid()) err = m_fdChunkMetaDataIdx.Flush();
    if (!err.IsError() && m_fdChunkMetaDataIdx90.IsValid()) err = m_fdChunkMetaDataIdx90.Flush();
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Failed to flush the chunk metadata index file, error=%s", err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}

int SingleInstancer_FS::FlushDataFile() {
    static const char* const kTag = "SingleInstancer_FS::FlushDataFile";
    int rc = WriteCacheBuffersToFile(1, true);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", kTag, rc, __LINE__);
        return -1;
    }
    // The container being written is flushed too, but stays open and current.
    if (m_fdSFileIdx.IsValid() && m_fdSFileIdx.EntryCount() > 0 && m_pFdDataFile != nullptr && m_pFdDataFile->IsValid()) {
        SFlushReq* request = AllocFlushReq();
        request->pFile = m_pFdDataFile;
        request->sFileName = m_sCurDataFileName;
        request->bKeepOpen = true;
        m_lstPendingFlushReqs.push_back(request);
    }
    while (!m_lstPendingFlushReqs.empty()) FlushOneDelayedSfileAsync();

    if (m_bPerfLogEnabled) {
        m_StopWatch.Reset();
        m_StopWatch.Start();
    }
    if (m_fdSFileIdx.IsValid()) {
        CKoError err;
        bool impersonating = true;
        try {
            CImpersonator impersonator(m_loggedOnUser);
            impersonating = false;
            err = m_fdSFileIdx.Flush();
        } catch (const TlException& e) {
            return reportIdentityException(kTag, e, impersonating);
        }
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "Failed to flush the data index file, error=%s", err.AsString().c_str());
            ConvertAndSetLastMMError(err);
            if (m_llLastMMError == SIFS_ERR_PERMISSION) {
                DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Failed to flush the data index file");
            }
            return -1;
        }
    }
    if (m_bTLSIDevice && m_pFdNonSIFile != nullptr && m_pFdNonSIFile->IsValid()) {
        CKoError err = m_pFdNonSIFile->Flush();
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "Failed to flush the non si file, error=%s", err.AsString().c_str());
            ConvertAndSetLastMMError(err);
            return -1;
        }
    }
    if (m_bPerfLogEnabled) {
        m_StopWatch.Stop();
        m_WriteSpeed.UpdateTimeDeltaAndBytes(m_StopWatch.Time(), 0);
    }
    // A commit point: every container handed to the flusher has to be on the disk
    // before the caller may rely on what it wrote, and so do the names of the files.
    while (!m_lstBusyFlushReqs.empty()) {
        rc = WaitAndProcessSfileFlush(0xFFFFFFFFU);
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "FlushFile failed. iRet [%d]", rc);
            return rc;
        }
    }
    return SyncCreatedNames();
}

int SingleInstancer_FS::SyncCreatedNames() {
    // A cloud store has no folders to sync: an object is there once it is closed.
    if (m_nCloudDeviceType != 0 || m_pFSInterface == nullptr) return 0;
    if (!m_bChunkFolderNamesUnsynced && !m_bVolumeFolderNamesUnsynced) return 0;
    // The chunk folder first: its own name in the volume folder is of use only with the
    // names in it.
    std::string folders[2];
    bool* flags[2] = {&m_bChunkFolderNamesUnsynced, &m_bVolumeFolderNamesUnsynced};
    folders[0] = m_sChunkDirName;
    folders[1] = m_szPath;
    bool impersonating = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        impersonating = false;
        for (int k = 0; k < 2; ++k) {
            if (!*flags[k]) continue;
            if (folders[k].empty()) {
                *flags[k] = false;
                continue;
            }
            CKoError err = m_pFSInterface->SyncFolder(folders[k].c_str());
            if (err.IsError()) {
                const long long code = ConvertAndSetLastMMError(err);
                const std::string why = "Cannot make the names of the files written in [" + folders[k] +
                                        "] durable (the folder cannot be synced): " + err.AsString() +
                                        "; what they hold is not committed";
                m_sErrorMessage = why;
                TLlog(m_pLogDef, 1, "%s", why.c_str());
                DisplayError(static_cast<unsigned long>(code), 1, why.c_str());
                return -1;
            }
            *flags[k] = false;
        }
    } catch (const TlException& e) {
        return reportIdentityException("SingleInstancer_FS::SyncCreatedNames", e, impersonating);
    }
    return 0;
}

long long SingleInstancer_FS::GetFileOffset(int mode) {
    static const char* const kTag = "SingleInstnacer_FS::GetFileOffset";
    CKoError err;
    int64_t position = 0;
    auto positionOf = [&position](CFileInterface* file) {
        if (file == nullptr) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No file object");
        return file->Seek(0, 1, &position);
    };
    if (mode == 1) {
        if (m_ullDataFileOffset != 0) return static_cast<long long>(m_ullDataFileOffset);
        err = positionOf(m_pFdDataFile);
    } else if (mode == 2) {
        if (m_ullMetaDataFileOffset != 0) return static_cast<long long>(m_ullMetaDataFileOffset);
        if (m_pFdMetaDataFile == nullptr || !m_pFdMetaDataFile->IsValid()) {
            // A chunk opened for reading: the reader knows where it is.
            unsigned long long readerPos = 0;
            err = m_pMetaDataReader != nullptr ? m_pMetaDataReader->Tell(readerPos)
                                               : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No metadata reader");
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot get current offset. DataFile [%d], error [%s]", kTag, 2,
                      err.AsString().c_str());
                ConvertAndSetLastMMError(err);
                return -1;
            }
            return static_cast<long long>(readerPos);
        }
        err = positionOf(m_pFdMetaDataFile);
    } else {
        err = positionOf(m_pFdNonSIFile);
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot get current offset. DataFile [%d], error=%s", kTag, mode, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return static_cast<long long>(position);
}

int SingleInstancer_FS::SetFileOffset(int mode, unsigned long long offset) {
    CFileInterface* file = mode == 1 ? m_pFdDataFile : mode == 2 ? m_pFdMetaDataFile : m_pFdNonSIFile;
    CKoError err;
    if (file == nullptr) {
        err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No file object for mode %d", mode);
    } else if (offset == ~0ULL) {
        err = file->Seek(0, 2);
    } else {
        err = file->Seek(static_cast<int64_t>(offset), 0);
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot set current offset to [%lld]. DataFile [%d], error=%s",
              "SingleInstancer_FS::SetFileOffset", static_cast<long long>(offset), mode, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}

long long SingleInstancer_FS::GetMetaDataFileOffset() { return GetFileOffset(2); }

int SingleInstancer_FS::SetMetaDataFileOffset(unsigned long long offset) { return SetFileOffset(2, offset); }

int SingleInstancer_FS::SetDataFileOffset(unsigned long long offset) { return SetFileOffset(1, offset); }

unsigned long long SingleInstancer_FS::GetMetaDataFileSize() {
    uint64_t size = 0;
    CKoError err = m_pFdMetaDataFile != nullptr
                       ? m_pFdMetaDataFile->GetSize(size)
                       : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No metadata file object");
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot get the metadata file size, error=%s", "SingleInstancer_FS::GetMetaDataFileSize",
              err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Failed to get the current meta data file offset");
        // The size is unknown; the error and the job report say so.
        return 0;
    }
    return size;
}

void SingleInstancer_FS::SyncNamesBeforeFullMark() {
    // The full mark of a volume is what sends prune to look for the chunk folders the
    // records name on it, committed or only opened: a disk that lacks one is an older
    // copy put in the right one's place. The folder of a chunk opened here must therefore
    // be on the disk before the mark can be, or a power cut could leave the right disk
    // looking like such a copy. Rare (once per volume that fills), so it costs nothing
    // on the way of the data. The error that filled the volume is the one the job
    // reports: a sync that fails here is logged, and does not replace it.
    const long long error = m_llLastMMError;
    const std::string message = m_sErrorMessage;
    if (SyncCreatedNames() != 0)
        TLlog(m_pLogDef, 1, "The names written on volume %d could not be made durable before it is marked full",
              m_nVolId);
    m_llLastMMError = error;
    m_sErrorMessage = message;
}

void SingleInstancer_FS::diskMarkFull(unsigned int mmError) {
    if (m_nMode == MEDIAFS_MODE_STANDALONE) return;
    if (mmError != SIFS_ERR_DISK_FULL && mmError != SIFS_ERR_PERMISSION) return;
    m_bDiskFull = true;
    if (m_bVolumeMarkedFull || m_pVolInfo == nullptr) return;
    SyncNamesBeforeFullMark();
    TLlog(m_pLogDef, 1, "Marking the volume %d full ", m_nVolId);
    m_bVolumeMarkedFull = m_pVolInfo->markFull(SIFS_FULL_REASON, m_pJobContext != nullptr ? m_pJobContext->jobId : 0) == 0;
}
