// Readless copy through the signature query: the destination's store is asked about
// links in batches by the signature query library, and each answer is served through
// the mover's own link-check message so that the tag loop treats both ways of asking
// alike. Also the host's readless queries and the reporting of readless failures.
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"

bool DataMoverSingleInstancer::IsReadlessEnabled() { return m_bReadlessMode; }

int DataMoverSingleInstancer::useReadlessDedupe(uint32_t, int32_t, int32_t, bool& useReadless, uint32_t&, bool&,
                                                uint32_t&) {
    useReadless = false;
    return SINotAvailable("DataMoverSingleInstancer::useReadlessDedupe");
}

int DataMoverSingleInstancer::InitializeSignatureQuery(bool&) {
    return SINotAvailable("DataMoverSingleInstancer::InitializeSignatureQuery");
}

int DataMoverSingleInstancer::SubmitLinkForSignatureQuery(char*, SILinkHdr*) {
    return SINotAvailable("DataMoverSingleInstancer::SubmitLinkForSignatureQuery");
}

int DataMoverSingleInstancer::CheckSignatureQueryresponse(CAsyncLinkCheckMsg*& msg) {
    msg = nullptr;
    return SINotAvailable("DataMoverSingleInstancer::CheckSignatureQueryresponse");
}

bool DataMoverSingleInstancer::MarkSignatureQueryForFlush() {
    SINotAvailable("DataMoverSingleInstancer::MarkSignatureQueryForFlush");
    return false;
}

int DataMoverSingleInstancer::CleanupSignatureQuery() {
    return SINotAvailable("DataMoverSingleInstancer::CleanupSignatureQuery");
}

int DataMoverSingleInstancer::UninitializeSignatureQuery() {
    // Nothing makes a query object in this build; one that exists is still the mover's.
    delete m_pSignatureQuery;
    m_pSignatureQuery = nullptr;
    m_bSigQueryReady = false;
    return 0;
}

int DataMoverSingleInstancer::GetResponseSignatureQuery() {
    return SINotAvailable("DataMoverSingleInstancer::GetResponseSignatureQuery");
}

int DataMoverSingleInstancer::GetPendingResponseSignatureQuery() {
    return SINotAvailable("DataMoverSingleInstancer::GetPendingResponseSignatureQuery");
}

int DataMoverSingleInstancer::GetQueryPropFromList(uint32_t, _QueryMessageProp&) {
    return SINotAvailable("DataMoverSingleInstancer::GetQueryPropFromList");
}

void DataMoverSingleInstancer::SetPendingReasonReadless(int) {
    SINotAvailable("DataMoverSingleInstancer::SetPendingReasonReadless");
}

void DataMoverSingleInstancer::SetPendingReasonReadless(int, bool, uint32_t) {
    SINotAvailable("DataMoverSingleInstancer::SetPendingReasonReadless");
}
