// SingleInstancer_FS: container files and their delayed flushes.
//
// A finished container is not flushed on the writer's thread: its file object travels in
// a flush request from the pending list (waiting to be handed over) to the busy list
// (with the file flusher), and comes back to the container file pool once the flush has
// finished and the file is closed. The pool mechanics stand here; starting containers
// (rollover) and the per-object data files of the older layout are not offered on this
// media yet.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <cstring>

#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

int SingleInstancer_FS::StartDataFile2(unsigned int, unsigned int*, unsigned long long*) {
    return NotAvailable("SingleInstancer_FS::StartDataFile2");
}

int SingleInstancer_FS::StartDataFile(unsigned long long, unsigned long long, unsigned int) {
    return NotAvailable("SingleInstancer_FS::StartDataFile");
}

int SingleInstancer_FS::EndDataFile() { return NotAvailable("SingleInstancer_FS::EndDataFile"); }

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
    if (m_nCloudDeviceType == 0 && request->state != CFileFlusher::SRequest::State::Done) {
        if (m_pFileFlusher != nullptr) {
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
