// The writer side of an auxiliary copy: SetDmAsAuxCopyWriter turns a mover initialised
// for writing into the copy's writer; the write path then creates every archive file in
// the current chunk at its first tag (LazyCreate), after the chunk state has settled
// which attempt of a job the stream belongs to; CloseAuxCopyWriter closes the chunk with
// the archive manager in two phases. Also the inline switch and the pass-throughs that
// the copy hosts use on a writer.
#include <cstdio>
#include <cstring>
#include <new>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"

namespace {

// The job token of a stream, as far as the init parameters hold it.
void CopyJobToken(char (&to)[DM_JOB_TOKEN_SIZE], const char* from, size_t fromSize) {
    const size_t n = strnlen(from, fromSize);
    const size_t keep = n < sizeof to - 1 ? n : sizeof to - 1;
    std::memcpy(to, from, keep);
    std::memset(to + keep, 0, sizeof to - keep);
}

}  // namespace

int DataMoverBase::SetDmAsAuxCopyWriter(const DMInitParams& params, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (StickyErrorCheck(0)) return -1;

    if (m_eMode != DM_MODE_WRITE) {
        SetErrorString("**ERROR** Cannot set as Writer.Invalid action for Datamover Read Mode.");
        return -1;
    }
    m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    m_bAuxCopyWriter = params.isAuxCopyWriter;

    DMInitParams* saved = new (std::nothrow) DMInitParams();
    if (saved == nullptr) {
        ReportFailure(MM_ERR_NO_MEMORY, "**ERROR** Could not initialize memory for init params for auxcopy",
                      DM_JPR_NO_MEMORY, DM_MSG_TYPE_NO_RESOURCE, 0);
        return -1;
    }
    saved->mediaGroupId = params.mediaGroupId;
    saved->quenfieldId = params.quenfieldId;
    saved->appId = params.appId;
    saved->streamId = params.streamId;
    saved->archiveGroupId = params.archiveGroupId;
    saved->copyId = params.copyId;
    saved->writeMode = params.writeMode;
    saved->jobId = params.jobId;
    saved->isAuxCopyWriter = params.isAuxCopyWriter;
    // A second call replaces the earlier copy.
    delete m_pAuxCopyInitParams;
    m_pAuxCopyInitParams = saved;
    return 0;
}

int DataMoverBase::LazyCreate(const int& archFileId, _JobContext* ctx) {
    bool present = false;
    if (!m_chunkInfo.ValidateArchFileMapEntries(archFileId, ctx, present)) {
        DMLOG(1, "The stream may not write archive file [%d] into the current chunk", archFileId);
        return -1;
    }
    if (present) return 0;

    DMArchiveFileInit afInit;
    afInit.archFileId = archFileId;
    if (m_pAuxCopyInitParams == nullptr) {
        setErrorCode(MM_ERR_NO_MEMORY);
        SetErrorString(
            "**ERROR** Init Params is NULL during Write() for AuxCopy.Might have missed an SetDMAsAuxCopyWriter() "
            "call earlier.");
        return -1;
    }
    if (ctx != nullptr) {
        m_pAuxCopyInitParams->jobId = ctx->jobId;
        CopyJobToken(m_pAuxCopyInitParams->jobToken, ctx->jobToken, sizeof ctx->jobToken);
    }
    return Create(*m_pAuxCopyInitParams, afInit, ctx) == 0 ? 0 : -1;
}

int DataMoverBase::CloseAuxCopyWriter(const int& archFileId) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    DMLOG(1, "Going to close chunk for Aux Copy");
    if (CloseChunk(archFileId, false, false) != 0) {
        // The copied chunk is not committed: the host must not count it as copied. Some
        // steps of the close only log; the failure is reported here then.
        if (getErrorCode() == 0 || !m_bErrorOccured) {
            char text[256];
            std::snprintf(text, sizeof(text),
                          "**ERROR** Failed to close chunk %lld of the Aux Copy with the archive manager.",
                          static_cast<long long>(m_chunkInfo.getChunkId()));
            ReportFailure(getErrorCode() != 0 ? getErrorCode() : DM_ERR_CLOSE_CHUNK, text, DM_JPR_CLOSE_CHUNK,
                          DM_MSG_TYPE_FAILURE, 0);
        }
        return -1;
    }
    return 0;
}

bool DataMoverBase::IsInlineAuxCopyEnabled() { return true; }
