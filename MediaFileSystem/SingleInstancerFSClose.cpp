// SingleInstancer_FS: closing a deduplicated chunk.
//
// The close writes out what the caches still hold and closes every file of the chunk in a
// fixed order: the metadata file, the index files, what the delayed flush pool still
// holds, the current container, the container index and the non-deduplicated file. Every
// step runs even after an earlier one failed, so one bad file never keeps the others
// open. A chunk that recorded no object loses its empty container and container index;
// every container file object is back in the pool for the next chunk. On cloud stores the
// megabytes moved are reported to the media manager.
#include "MediaFileSystem/SingleInstancerFS.h"

#include "MediaFileSystem/RealMagnetic.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"

namespace {

const char kCloseTag[] = "CloseSpecific";

}  // namespace

long SingleInstancer_FS::GetMarkType() const { return 0; }

int SingleInstancer_FS::FinalizeChunkForBackup(CFileInterface*, bool, unsigned long long) { return 0; }

int SingleInstancer_FS::CloseSpecific(long) {
    TLlog(m_pLogDef, 5, "CloseSpecific has been called");
    m_ullTotalBytesWritten = 0;
    bool beforeIdentity = true;
    int rc = -1;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        beforeIdentity = false;
        rc = CloseUnderIdentity();
    } catch (const TlException& e) {
        rc = reportIdentityException("SingleInstancer_FS::CloseSpecific", e, beforeIdentity);
    }
    // Whatever happened, the closed chunk's metadata file is no longer this object's: a
    // later write or seek must not find its path.
    m_sMetaDataFileName.clear();
    return rc;
}

int SingleInstancer_FS::CloseUnderIdentity() {
    bool failed = false;
    bool errorKept = false;  // the last error names the first failure
    auto fail = [&](const CKoError& err, bool overrides) {
        if (!errorKept || overrides) ConvertAndSetLastMMError(err);
        errorKept = true;
        failed = true;
    };

    // Step: the caches.
    const int flushRc = WriteCacheBuffersToFile(3, true);
    if (flushRc != 0) {
        TLlog(m_pLogDef, 1, "%s: [ERROR] Cannot Flush cache buffer (%d)", kCloseTag, flushRc);
        failed = true;
        errorKept = true;
    }
    if (m_bPerfLogEnabled) {
        m_StopWatch.Reset();
        m_StopWatch.Start();
    }

    // Step: the metadata file. Its error is the one the caller hears of, even after a
    // failed cache write-out: a metadata file that did not close may lack its tail.
    if (m_pFdMetaDataFile != nullptr && m_pFdMetaDataFile->IsValid()) {
        FinalizeChunkForBackup(m_pFdMetaDataFile, false, m_ullMetaDataFileOffset);
        CKoError err = m_pFdMetaDataFile->Close();
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot close the metadata file, error=%s", kCloseTag, err.AsString().c_str());
            fail(err, true);
        }
    }

    // Step: the chunk metadata index and the reader of the older index layout.
    for (CKoError err : {m_fdChunkMetaDataIdx.Close(), m_fdChunkMetaDataIdx90.Close()}) {
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot close the metadata index file, error=%s", kCloseTag, err.AsString().c_str());
            fail(err, false);
        }
    }
    m_MDIdxState = -1;

    // Step: the metadata reader of a restore.
    if (m_pMetaDataReader != nullptr && m_pMetaDataReader->IsValid()) {
        CKoError err = m_pMetaDataReader->Close();
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot close the metadata file, error=%s", kCloseTag, err.AsString().c_str());
            fail(err, false);
        }
    }

    TLlog(m_pLogDef, 2, "%s: Delayed Flush Queue Size [%d], Busy Queue [%d], Avg Flush Wait [%f] Sec(s), Samples [%d]",
          kCloseTag, static_cast<int>(m_lstPendingFlushReqs.size()), static_cast<int>(m_lstBusyFlushReqs.size()),
          m_FlushWaitCounter.Average(), static_cast<int>(m_FlushWaitCounter.Samples()));

    // Step: an abandoned chunk's containers still in flight. The flusher lets go of each
    // before its file object is closed and goes back to the pool; their errors are of no
    // interest any more.
    for (SFlushReq* request : m_lstBusyFlushReqs) {
        if (m_nCloudDeviceType == 0 && m_pFileFlusher != nullptr) m_pFileFlusher->Cancel(request);
        ReturnFlushFileToPool(request);
    }
    m_lstBusyFlushReqs.clear();
    for (SFlushReq* request : m_lstPendingFlushReqs) ReturnFlushFileToPool(request);
    m_lstPendingFlushReqs.clear();

    // Step: the current container. An index that is not open says nothing about the
    // objects in the container (its create may have failed while the objects were still
    // written), so then only a container that never got an object counts as empty.
    const bool dedupWrite = m_bWriteMode && m_bTLSIDevice;
    if (m_pFdDataFile != nullptr && m_pFdDataFile->IsValid()) {
        FinalizeChunkForBackup(m_pFdDataFile, true, m_ullCurSFileBytes);
        const bool noObject =
            dedupWrite && (m_fdSFileIdx.IsOpen() ? m_fdSFileIdx.EntryCount() == 0 : m_uCurSFileItems == 0);
        CKoError err = m_pFdDataFile->Close();
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot close the data file, error=%s", kCloseTag, err.AsString().c_str());
            fail(err, false);
        }
        if (m_bWriteMode && noObject) {
            TLlog(m_pLogDef, 1, "%s: Going to delete file [%s] as there are no entries in the data index file", kCloseTag,
                  m_sCurDataFileName.c_str());
            // A cloud store keeps the object it uploaded.
            if (m_nCloudDeviceType == 0) {
                err = RealMagneticFS::DeleteFile(m_pFSInterface, m_sCurDataFileName.c_str(), nullptr);
                if (err.IsError()) {
                    TLlog(m_pLogDef, 1, "%s: Cannot delete the data file [%s], error=%s", kCloseTag,
                          m_sCurDataFileName.c_str(), err.AsString().c_str());
                    failed = true;
                }
            }
        }
    }
    tlassert(m_lstDataFileCache.size() == m_MaxDelayedSfileFlushQSize);

    // Step: the container index.
    if (m_fdSFileIdx.IsOpen()) {
        const bool empty = m_bWriteMode && m_fdSFileIdx.EntryCount() == 0;
        try {
            CImpersonator impersonator(m_loggedOnUser);
            CKoError err = m_fdSFileIdx.Close();
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot close the data index file [%s], error=%s", kCloseTag,
                      m_sSFileIdxFileName.c_str(), err.AsString().c_str());
                fail(err, false);
            }
        } catch (const TlException& e) {
            std::string user = m_loggedOnUser.GetUser();
            if (*m_loggedOnUser.GetDomain() != '\0') user = std::string(m_loggedOnUser.GetDomain()) + "\\" + user;
            TLlog(m_pLogDef, 1, "Failed to impersonate as user [%s]. Error [%s]", user.c_str(), e.getMessage());
            MediaFSSetLastError(SIFS_ERR_IMPERSONATION);
            errorKept = true;
            failed = true;
        }
        if (empty) {
            TLlog(m_pLogDef, 1, "%s: Going to delete file [%s] as there are no entries in the data index file", kCloseTag,
                  m_sSFileIdxFileName.c_str());
            CKoError err = RealMagneticFS::DeleteFile(m_pFSInterface, m_sSFileIdxFileName.c_str(), nullptr);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot delete the data file [%s], error=%s", kCloseTag,
                      m_sSFileIdxFileName.c_str(), err.AsString().c_str());
            }
        }
    }

    // Step: the non-deduplicated data file of a restore.
    if (m_pFdNonSIFile != nullptr && m_pFdNonSIFile->IsValid()) {
        CKoError err = m_pFdNonSIFile->Close();
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot close the non si data file [%s], error=%s", kCloseTag, m_sNonSIFileName.c_str(),
                  err.AsString().c_str());
            fail(err, false);
        }
    }

    if (m_nCloudDeviceType != 0 && m_pVolInfo != nullptr && m_nMode != MEDIAFS_MODE_STANDALONE) ReportCloudTransfer();

    // Step: the names of what was written. The commit points sync them already; a file
    // written without one before its close (a trailer of the older layout) gets it here.
    if (m_bWriteMode && SyncCreatedNames() != 0) {
        failed = true;
        errorKept = true;
    }

    // Step: read-only retention of the finished chunk.
    if (m_bWriteMode && m_bChunkReadOnly && !m_sChunkDirName.empty() && m_nCloudDeviceType == 0) {
        const int marked = markMagneticPathReadOnly(m_sChunkDirName.c_str());
        if (marked != 0) {
            StopCloseStopWatch();
            return marked;
        }
    }
    StopCloseStopWatch();
    return failed ? -1 : 0;
}

void SingleInstancer_FS::ReturnFlushFileToPool(SFlushReq* request) {
    // A keep-open request carries the current container, which never left the pool.
    if (!request->bKeepOpen && request->pFile != nullptr) {
        request->pFile->Close();
        m_lstDataFileCache.push_back(request->pFile);
    }
    FreeFlushReq(request);
}

void SingleInstancer_FS::StopCloseStopWatch() {
    if (!m_bPerfLogEnabled) return;
    m_StopWatch.Stop();
    m_WriteSpeed.UpdateTimeDeltaAndBytes(m_StopWatch.Time(), 0);
}

void SingleInstancer_FS::ReportCloudTransfer() {
    CFileInterface* readerFile = m_pMetaDataReader != nullptr ? m_pMetaDataReader->GetFileInterface() : nullptr;
    CFileInterface* const files[] = {m_pFdDataFile, m_pFdNonSIFile, m_pFdMetaDataFile, readerFile};
    const bool upload = m_bWriteMode;
    int megabytes = 0;
    for (CFileInterface* file : files) {
        if (file != nullptr) megabytes += upload ? file->GetUploadedMB() : file->GetDownloadedMB();
    }
    megabytes += upload ? m_fdSFileIdx.GetUploadedMB() + m_fdChunkMetaDataIdx.GetUploadedMB()
                        : m_fdSFileIdx.GetDownloadedMB() + m_fdChunkMetaDataIdx.GetDownloadedMB();
    if (megabytes <= 0) return;
    const int rc = upload ? m_pVolInfo->incrUploadDataForVolume(m_nVolId, megabytes)
                          : m_pVolInfo->incrDownloadDataForVolume(m_nVolId, megabytes);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "Failed to add [%d] MBs to total %s Bytes for the volume.", megabytes,
              upload ? "Uploaded" : "Downloaded");
        return;
    }
    if (!upload) TLlog(m_pLogDef, 1, "Added [%d] MBs to total Downloaded Bytes for the volume.", megabytes);
    for (CFileInterface* file : files) {
        if (file == nullptr) continue;
        if (upload) file->ResetUploadedMB(); else file->ResetDownloadedMB();
    }
    if (upload) {
        m_fdSFileIdx.ResetUploadedMB();
        m_fdChunkMetaDataIdx.ResetUploadedMB();
    } else {
        m_fdSFileIdx.ResetDownloadedMB();
        m_fdChunkMetaDataIdx.ResetDownloadedMB();
    }
}
