// Operations of the write, read, chunk, volume, auxiliary-copy and disaster-recovery
// paths that this build of the mover does not carry yet. Each one fails the way a real
// failure would (error number, error text, -1) so that no caller takes it for success;
// none of them touches the sticky error state or reports a pending reason.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"

#define DM_ENTRY_NOT_AVAILABLE()                             \
    TlCriticalSectionLock opLock(&m_csDataMover);            \
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);    \
    return NotAvailable(__func__)

// The same for an entry point that fails at once while the sticky error is set.
#define DM_STICKY_ENTRY_NOT_AVAILABLE()                      \
    TlCriticalSectionLock opLock(&m_csDataMover);            \
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);    \
    if (StickyErrorCheck(0)) return -1;                      \
    return NotAvailable(__func__)

// ---- host entry points

// ---- disaster-recovery reader
void DataMoverBase::DiVeraviSetAccessPath(char* path) {
    pathconvert(path);
    m_sAccessPath = path != nullptr ? path : "";
    m_bStartMonitoringThread = false;
    DMLOG(1, "Access Path [%s]", m_sAccessPath.c_str());
}
void DataMoverBase::DiVeraviSetMediaType(int mediaType) {
    m_nMediaType = mediaType;
    m_bStartMonitoringThread = false;
    DMLOG(1, "Media Type is [%d]", mediaType);
}
void DataMoverBase::DiVeraviSetNDMPInformation(const std::string& host, const std::string& info1,
                                               const std::string& info2) {
    m_sNdmpHost = host;
    m_sNdmpInfo1 = info1;
    m_sNdmpInfo2 = info2;
    m_bNdmp = !host.empty();
    DMLOG(1, "The NDMP host name is %s", host.c_str());
}
void DataMoverBase::DiVeraviSetStartingFileMarkerNumber(int fileMark) { m_nStartingFileMark = fileMark; }
int DataMoverBase::DiVeraviInitRestoreMedia() {
    if (m_eUserApplicationType != DM_USER_APPLN_DR_TOOL) return -1;
    m_bStartMonitoringThread = false;
    if (CreateMediaObject() != 0) {
        DMLOG(1, "Failed to Init restore Media ");
        return -1;
    }
    return 0;
}
int DataMoverBase::DiVeraviSetVolumeBlockSize(int) { DM_ENTRY_NOT_AVAILABLE(); }
int DataMoverBase::DiVeraviInitCatalogOperation(int) { DM_ENTRY_NOT_AVAILABLE(); }
int DataMoverBase::DiVeraviGetChunkInformation(DiVeraviMetaData&, bool&, bool) { DM_ENTRY_NOT_AVAILABLE(); }
int DataMoverBase::DiVeraviSetRestoreChunkInformation(DiVeraviMetaData&) { DM_ENTRY_NOT_AVAILABLE(); }
bool DataMoverBase::DiVeraviIgnoreError(bool&) {
    // Nothing is waived until the reader is built.
    return false;
}
int DataMoverBase::DiVeraviReadChunk(char*, DMReadParams&, bool&, _PIPE_LINE_TAG_HEADER&) { DM_ENTRY_NOT_AVAILABLE(); }
int DataMoverBase::DiVeraviOpen() { DM_ENTRY_NOT_AVAILABLE(); }
int DataMoverBase::DiVeraviClose() { DM_ENTRY_NOT_AVAILABLE(); }
int DataMoverBase::DiVeraviGetMetaDataTypeAtFileMarker(int, int&, bool&) { DM_ENTRY_NOT_AVAILABLE(); }

// ---- hooks and helpers of the write and read paths

// ---- media, volumes, chunks
