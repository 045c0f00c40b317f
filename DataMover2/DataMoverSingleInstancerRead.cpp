// The restore read path of the deduplicating mover: the tag loop, the read sources and
// the accounting of what a restore read hands back.
#include "DataMover2/DataMoverSingleInstancer.h"

#include "DataMover2/DmInternal.h"

int DataMoverSingleInstancer::Read(char*, DMReadParams& params, bool) {
    params.physicalBytesRead = -1;
    params.logicalBytesRead = -1;
    return SINotAvailable("DataMoverSingleInstancer::Read");
}

int DataMoverSingleInstancer::ReadTagHeader(char*, tag_header_t&, bool, LPFN_IS_PRIMARY_VALID, void*) {
    return SINotAvailable("DataMoverSingleInstancer::ReadTagHeader");
}

int DataMoverSingleInstancer::ReadTagHeaderNoQuery(char*, tag_header_t&) {
    return SINotAvailable("DataMoverSingleInstancer::ReadTagHeaderNoQuery");
}

int DataMoverSingleInstancer::ReadDataSpecific(char*, int, DMDataType, DMReadFrom, int) {
    return SINotAvailable("DataMoverSingleInstancer::ReadDataSpecific");
}

long DataMoverSingleInstancer::ReadFromMetaData(char*, unsigned int) {
    return SINotAvailable("DataMoverSingleInstancer::ReadFromMetaData");
}

// ---------------------------------------------------------------------------------
// Readless and look-ahead hooks. This build carries neither mode: nothing switches
// readless checking on and the look-ahead switch is cleared with every media object,
// so the tag loop never calls these; each answers "not available".

int DataMoverSingleInstancer::CheckAsyncLinkCheckQueue() {
    return SINotAvailable("DataMoverSingleInstancer::CheckAsyncLinkCheckQueue");
}

int DataMoverSingleInstancer::SubmitLinkForChecking(tag_header_t*, char*) {
    return SINotAvailable("DataMoverSingleInstancer::SubmitLinkForChecking");
}

int DataMoverSingleInstancer::MarkAsyncLinkCheckQueueForFlush() {
    return SINotAvailable("DataMoverSingleInstancer::MarkAsyncLinkCheckQueueForFlush");
}

int DataMoverSingleInstancer::CleanupAsyncLinkCheckQueue() {
    // Without a link-check ring nothing can be pending.
    if (m_pLinkCheckQ == nullptr) return 0;
    return SINotAvailable("DataMoverSingleInstancer::CleanupAsyncLinkCheckQueue");
}

bool DataMoverSingleInstancer::IsPendingLinkChecks() { return false; }

int DataMoverSingleInstancer::ReadLinkInfo(char*, int) {
    return SINotAvailable("DataMoverSingleInstancer::ReadLinkInfo");
}

int DataMoverSingleInstancer::ReadCLDedupInfo(char*, int) {
    return SINotAvailable("DataMoverSingleInstancer::ReadCLDedupInfo");
}

int DataMoverSingleInstancer::ConstructSignatureTagDataNBO(char*, int) {
    return SINotAvailable("DataMoverSingleInstancer::ConstructSignatureTagDataNBO");
}

int DataMoverSingleInstancer::SyncWithReadAheadThread(char*, char*) {
    return SINotAvailable("DataMoverSingleInstancer::SyncWithReadAheadThread");
}

int DataMoverSingleInstancer::ReadDataFromLookAheadLink(char*, int) {
    return SINotAvailable("DataMoverSingleInstancer::ReadDataFromLookAheadLink");
}

int DataMoverSingleInstancer::BuildHighLatencyFirstTagHeader(char*) {
    return SINotAvailable("DataMoverSingleInstancer::BuildHighLatencyFirstTagHeader");
}

int DataMoverSingleInstancer::FillHighLatencyFirstTagData(char*) {
    return SINotAvailable("DataMoverSingleInstancer::FillHighLatencyFirstTagData");
}
