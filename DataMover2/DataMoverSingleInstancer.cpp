// Construction and destruction of the deduplicating mover, its media object with the
// settings read each time one is made, and the chunk-creation and recall-scheme hooks.
#include "DataMover2/DataMoverSingleInstancer.h"

#include <cstdio>

#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/FSInterface.h"

DataMoverSingleInstancer::DataMoverSingleInstancer(bool dedupDeviceMode, bool cloudMode) : DataMoverBase() {
    m_bDedupDeviceMode = dedupDeviceMode;
    m_bWebStorage = cloudMode;
    m_bSingleInstanced = true;
    m_bDirectSeek = true;
    m_tConstructed = std::time(nullptr);
}

DataMoverSingleInstancer::~DataMoverSingleInstancer() {
    delete[] m_MetaCache.pBuffer;
    m_MetaCache = SSIWriteCache();
    delete[] m_DataFileCache.pBuffer;
    m_DataFileCache = SSIWriteCache();
    delete[] m_MetaReadBuf.pBuffer;
    m_MetaReadBuf = SSIWriteCache();
    m_bUsingPrimaryFile = false;
    m_pFSInterface.reset();
    // The insert ring only borrows the client: it lets go of it before the client goes.
    m_InsertQ.SetApiPtr(nullptr);
    m_pSIDBClient.reset();
    // The media object is the base's; what is left of it the base destroys.
    m_pSIFS = nullptr;
}

bool DataMoverSingleInstancer::IsSingleInstanced() { return true; }

int DataMoverSingleInstancer::SINotAvailable(const char* function) {
    DMLOG(1, "%s: not available", function);
    return NotAvailable(function);
}

int DataMoverSingleInstancer::CreateMediaObjectSpecific(int) {
    return SINotAvailable("DataMoverSingleInstancer::CreateMediaObjectSpecific");
}

int DataMoverSingleInstancer::DestroyMediaObjectSpecific() {
    // The base deletes the media object right after this hook.
    m_pSIFS = nullptr;
    return 0;
}

int DataMoverSingleInstancer::CreateChunkSpecific() {
    return SINotAvailable("DataMoverSingleInstancer::CreateChunkSpecific");
}

void DataMoverSingleInstancer::initRecallSchemeForSingleInstancingFromReg() {
    (void)SINotAvailable("DataMoverSingleInstancer::initRecallSchemeForSingleInstancingFromReg");
}

int DataMoverSingleInstancer::DedupReadNotAvailable(const char* function) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "**ERROR** %s: The chunks of a deduplicated volume cannot be read by this disaster-recovery reader. "
                  "Nothing was read.",
                  function);
    setErrorCode(DM_ERR_NOT_AVAILABLE);
    SetErrorString(text);
    return -1;
}

int DataMoverSingleInstancer::DiVeraviGetChunkInformation(DiVeraviMetaData&, bool& end, bool) {
    // The walk ends here: every further file mark of the volume would fail the same way.
    end = true;
    return DedupReadNotAvailable("DataMoverSingleInstancer::DiVeraviGetChunkInformation");
}

int DataMoverSingleInstancer::DiVeraviReadChunk(char*, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER&) {
    end = true;
    params.physicalBytesRead = -1;
    params.logicalBytesRead = -1;
    return DedupReadNotAvailable("DataMoverSingleInstancer::DiVeraviReadChunk");
}
