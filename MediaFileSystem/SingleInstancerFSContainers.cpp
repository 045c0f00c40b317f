// SingleInstancer_FS: container files and their delayed flushes.
//
// New objects go into numbered container files, each beginning with its 128-byte header;
// a container is finished once it holds its size or its object limit, checked before each
// object, so an object is never split. A finished container is not flushed on the
// writer's thread: its file object travels in a flush request from the pending list
// (waiting to be handed over) to the busy list (with the file flusher), and comes back to
// the container file pool once the flush has finished and the file is closed. The writer
// waits only when every file object of the pool is in flight.
//
// Without dedup-device mode each stored object has a data file of its own instead
// (StartDataFile / EndDataFile).
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "MediaFileSystem/SFileFormat.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/KoFile.h"

int SingleInstancer_FS::StartDataFile2(unsigned int engineId, unsigned int* containerNumber, unsigned long long* offset) {
    static const char* const kTag = "SingleInstancer_FS::StartDataFile2";
    // The container index of a chunk belongs to one deduplication engine (0: any).
    auto engineMismatch = [&]() {
        const unsigned int found = m_fdSFileIdx.GetEngineId();
        if (!m_fdSFileIdx.IsValid() || found == 0 || found == engineId) return false;
        TLlog(m_pLogDef, 1, "%s: Mismatched engine id. Found [%u], Expecting [%u]", kTag, found, engineId);
        ConvertAndSetLastMMError(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x306, "Mismatched engine id"));
        return true;
    };
    auto failCreate = [&](const std::string& path, const CKoError& err) {
        TLlog(m_pLogDef, 1, "%s: Failed to create the data file [%s], error=%s", kTag, path.c_str(), err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        diskMarkFull(static_cast<unsigned int>(m_llLastMMError));
        DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Failed to create the data file");
        return -1;
    };
    bool impersonating = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        impersonating = false;

        if (m_pFdDataFile != nullptr && m_pFdDataFile->IsValid()) {
            const unsigned long long bytes = m_ullDataFileOffset;
            const unsigned int items = m_uCurSFileItems;
            if (bytes < m_ullMaxSFileContainerSize && items < m_ullMaxSFileContainerItems) {
                // A container whose index was refused takes no objects either.
                if (engineMismatch()) return -1;
                *containerNumber = m_uCurSFileNumber;
                *offset = m_ullDataFileOffset;
                ++m_uCurSFileItems;
                TLlog(m_pLogDef, 2, "SingleInstancer_FS Created DataFile [%s] file", m_sCurDataFileName.c_str());
                return 0;
            }
            // Roll over: the finished container goes out of the pool into a flush request.
            const int rc = WriteCacheBuffersToFile(1, true);
            if (rc != 0) {
                TLlog(m_pLogDef, 1, "%s: [ERROR] Cannot Flush fil (%d)", kTag, rc);
                return -1;
            }
            TLlog(m_pLogDef, 3, "%s: Closing current data file [%s] and creating a new one. Size [%lld]. Current items [%ld]",
                  kTag, m_sCurDataFileName.c_str(), static_cast<long long>(bytes), static_cast<long>(items));
            FinalizeChunkForBackup(m_pFdDataFile, true, bytes);
            SFlushReq* request = AllocFlushReq();
            request->pFile = m_pFdDataFile;
            request->sFileName = m_sCurDataFileName;
            request->bKeepOpen = false;
            m_lstPendingFlushReqs.push_back(request);
            m_lstDataFileCache.remove(m_pFdDataFile);
            m_pFdDataFile = nullptr;
        }

        // A new container. Hand the oldest finished container to the flusher once enough
        // of them wait, and take back one whose flush has finished.
        const size_t half = m_MaxDelayedSfileFlushQSize / 2;
        if (!m_lstPendingFlushReqs.empty() && m_lstPendingFlushReqs.size() >= half) FlushOneDelayedSfileAsync();
        int rc = WaitAndProcessSfileFlush(0);
        if (rc != 0 && rc != 1) {
            TLlog(m_pLogDef, 1, "Unable to wait for files to get flushed.");
            return -1;
        }
        // Every file object is in flight: wait for the oldest one.
        while (m_lstDataFileCache.empty()) {
            if (m_lstBusyFlushReqs.empty()) {
                if (m_lstPendingFlushReqs.empty()) {
                    TLlog(m_pLogDef, 1, "%s: No container file object to write to.", kTag);
                    SetErrorString("No container file object to write to.");
                    return -1;
                }
                FlushOneDelayedSfileAsync();
            }
            rc = WaitAndProcessSfileFlush(0xFFFFFFFFU);
            if (rc != 0) {
                TLlog(m_pLogDef, 1, "Unable to wait for files to flush.");
                return -1;
            }
        }
        // A container whose creation fails keeps its number: the next one gets the
        // following number.
        m_pFdDataFile = m_lstDataFileCache.front();
        ++m_uCurSFileNumber;
        CKoError err = OpenCurSFile(false);
        if (err.IsError()) return failCreate(m_sCurDataFileName, err);

        SDataFileHeader header;
        std::memcpy(header.szMagic, SFILE_HEADER_MAGIC, sizeof(SFILE_HEADER_MAGIC));
        header.ConvertToNBO();
        GrowFileIfNecessary(1, 0, sizeof(header));
        // The header goes through the data cache like the objects behind it, so it costs no
        // write of its own; the cache holds nothing of the container before.
        m_ullDataFileOffset = 0;
        m_ullCurSFileBytes = 0;
        EmptyCache(1);
        if (WriteToCache(1, reinterpret_cast<const char*>(&header), sizeof(header)) != 0) return -1;
        m_uCurSFileItems = 0;
        TLlog(m_pLogDef, 2, "SingleInstancer_FS Created DataFile [%s] file", m_sCurDataFileName.c_str());

        if (m_fdSFileIdx.IsValid()) {
            if (engineMismatch()) return -1;
        } else {
            if (m_sSFileIdxFileName.empty()) {
                m_sSFileIdxFileName = CKoPath::Append(m_sChunkDirName, std::string("SFILE_CONTAINER") + ".idx");
            }
            m_fdSFileIdx.SetEngineId(engineId);
            m_bChunkFolderNamesUnsynced = true;
            err = m_fdSFileIdx.Create(m_sSFileIdxFileName);
            if (err.IsError()) return failCreate(m_sSFileIdxFileName, err);
        }

        *containerNumber = m_uCurSFileNumber;
        *offset = m_ullDataFileOffset;
        ++m_uCurSFileItems;
        TLlog(m_pLogDef, 2, "SingleInstancer_FS Created DataFile [%s] file", m_sCurDataFileName.c_str());
        return 0;
    } catch (const TlException& e) {
        return reportIdentityException(kTag, e, impersonating);
    }
}

int SingleInstancer_FS::StartDataFile(unsigned long long afileOffset, unsigned long long metaOffset,
                                      unsigned int fileNumber) {
    static const char* const kTag = "SingleInstancer_FS::StartDataFile";
    bool impersonating = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        impersonating = false;
        char name[96];
        std::snprintf(name, sizeof(name), "FILE_%d_%lld-%lld", static_cast<int>(fileNumber),
                      static_cast<long long>(afileOffset), static_cast<long long>(metaOffset));
        m_sCurDataFileName = CKoPath::Append(m_sChunkDirName, name);
        CKoError err = m_pFdDataFile != nullptr
                           ? m_pFdDataFile->Open(m_sCurDataFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE,
                                                 SIFS_FILE_MODE, 0)
                           : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No data file object for [%s]",
                                                     m_sCurDataFileName.c_str());
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Failed to create the data file [%s], error=%s", kTag, m_sCurDataFileName.c_str(),
                  err.AsString().c_str());
            ConvertAndSetLastMMError(err);
            diskMarkFull(static_cast<unsigned int>(m_llLastMMError));
            DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Failed to create the data file");
            return -1;
        }
        // Each data file starts at offset 0 with an empty cache.
        m_ullDataFileOffset = 0;
        EmptyCache(1);
        TLlog(m_pLogDef, 2, "SingleInstancer_FS Created DataFile [%s] file", m_sCurDataFileName.c_str());
        return 0;
    } catch (const TlException& e) {
        return reportIdentityException(kTag, e, impersonating);
    }
}

int SingleInstancer_FS::EndDataFile() {
    static const char* const kTag = "SingleInstancer_FS::EndDataFile";
    // Containers are closed through the pool.
    if (m_bTLSIDevice) return 0;
    if (m_pFdDataFile == nullptr || !m_pFdDataFile->IsValid()) return 0;
    // What the cache still holds of this file is written before the file is closed, never
    // dropped with it.
    const int rc = WriteCacheBuffersToFile(1, true);
    CKoError err = m_pFdDataFile->Close();
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: [ERROR] Cannot Flush cache of the data file [%s] (%d)", kTag, m_sCurDataFileName.c_str(),
              rc);
        return -1;
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot close the data file [%s], error=%s]", kTag, m_sCurDataFileName.c_str(),
              err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}

unsigned int SingleInstancer_FS::GetLastObjectNumber() {
    if (!m_fdSFileIdx.IsValid()) return 0;
    return static_cast<unsigned int>(m_fdSFileIdx.GetLastKey() & 0xFFFFFFFFULL);
}

int SingleInstancer_FS::getSingleInstanceID(char* buffer, int size) {
    const std::string& name = m_sCurDataFileName;
    if (buffer == nullptr || size <= 0 || name.size() >= static_cast<size_t>(size)) {
        TLlog(m_pLogDef, 1, "Not enough space for the buffer to pass back Single Instance Id %s", name.c_str());
        return -1;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return 0;
}

SingleInstancer_FS::SFlushReq* SingleInstancer_FS::AllocFlushReq() {
    if (m_FreeFlushReqsQ.empty()) return new SFlushReq();
    SFlushReq* request = m_FreeFlushReqsQ.front();
    m_FreeFlushReqsQ.pop_front();
    return request;
}

void SingleInstancer_FS::FreeFlushReq(SFlushReq* request) {
    if (request == nullptr) return;
    if (m_FreeFlushReqsQ.size() < m_MaxDelayedSfileFlushQSize) {
        request->Reset();
        request->bKeepOpen = false;
        m_FreeFlushReqsQ.push_back(request);
    } else {
        delete request;
    }
}

void SingleInstancer_FS::FlushOneDelayedSfileAsync() {
    if (m_lstPendingFlushReqs.empty()) return;
    SFlushReq* request = m_lstPendingFlushReqs.front();
    m_lstPendingFlushReqs.pop_front();
    if (m_nCloudDeviceType == 0) {
        // Local or network storage: the flush goes to the flusher thread. A pool built for
        // reading has no flusher yet; it gets one now. Should none be had, the file is
        // flushed here, on the writer's thread, rather than handed to nobody.
        if (m_pFileFlusher == nullptr && !EnsureFileFlusher()) {
            request->result = request->pFile != nullptr ? request->pFile->Flush() : CKoError::Success();
            request->state = CFileFlusher::SRequest::State::Done;
            request->evDone.set();
        } else {
            m_pFileFlusher->Submit(request);
        }
    }
    // On cloud stores the request is closed on this thread by WaitAndProcessSfileFlush.
    m_lstBusyFlushReqs.push_back(request);
}

int SingleInstancer_FS::WaitAndProcessSfileFlush(unsigned int timeoutMs) {
    int rc = WriteCacheBuffersToFile(1, true);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", "WaitAndProcessSfileFlush", rc,
              __LINE__);
        return -1;
    }
    if (m_lstBusyFlushReqs.empty()) return 0;
    if (m_bPerfLogEnabled) {
        m_StopWatch.Reset();
        m_StopWatch.Start();
    }
    SFlushReq* request = m_lstBusyFlushReqs.front();
    // Without a flusher (cloud stores, or a flush done on this thread) the request is
    // already final.
    if (m_nCloudDeviceType == 0 && m_pFileFlusher != nullptr) {
        if (timeoutMs != 0) m_FlushWaitCounter.Start();
        const int waited = m_pFileFlusher->Wait(request, timeoutMs);
        if (waited == 1) {
            if (m_bPerfLogEnabled) {
                m_StopWatch.Stop();
                m_WriteSpeed.UpdateTimeDeltaAndBytes(m_StopWatch.Time(), 0);
            }
            return 1;
        }
        if (timeoutMs != 0) m_FlushWaitCounter.Stop();
    }
    m_lstBusyFlushReqs.pop_front();
    const std::string path = request->sFileName;
    CKoError result = request->result;
    CFileInterface* file = request->pFile;
    const bool keepOpen = request->bKeepOpen;
    FreeFlushReq(request);

    rc = 0;
    if (!result.IsError()) {
        if (!keepOpen && file != nullptr) {
            CKoError closeErr = file->Close();
            m_lstDataFileCache.push_back(file);
            if (closeErr.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Unable to close data file [%s]. Error [%s]",
                      "SingleInstancer_FS::WaitAndProcessSfileFlush", path.c_str(), closeErr.AsString().c_str());
                ConvertAndSetLastMMError(closeErr);
                rc = -1;
            }
        }
    } else {
        TLlog(m_pLogDef, 1, "%s: Unable to flush data file [%s]. Error [%s]", "SingleInstancer_FS::WaitAndProcessSfileFlush",
              path.c_str(), result.AsString().c_str());
        ConvertAndSetLastMMError(result);
        if (!keepOpen && file != nullptr) {
            file->Close();
            m_lstDataFileCache.push_back(file);
        }
        rc = -1;
    }
    if (m_bPerfLogEnabled) {
        m_StopWatch.Stop();
        m_WriteSpeed.UpdateTimeDeltaAndBytes(m_StopWatch.Time(), 0);
    }
    return rc;
}
