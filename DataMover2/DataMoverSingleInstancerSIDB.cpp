// The connection to the deduplication database, the pending reason of a failed
// connect, the space rules of a chunk and the process-wide objects of the mover.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::ConnectSIDB() {
    return SINotAvailable("DataMoverSingleInstancer::ConnectSIDB");
}

void DataMoverSingleInstancer::SetPendingReasonSIDBConnect(int) {
    (void)SINotAvailable("DataMoverSingleInstancer::SetPendingReasonSIDBConnect");
}

void DataMoverSingleInstancer::setSIDBStoreId(int) {
    (void)SINotAvailable("DataMoverSingleInstancer::setSIDBStoreId");
}

int DataMoverSingleInstancer::GetCacheMPIdForHybridVolume() {
    return SINotAvailable("DataMoverSingleInstancer::GetCacheMPIdForHybridVolume");
}

bool DataMoverSingleInstancer::IsCurVolumeHybrid() {
    (void)SINotAvailable("DataMoverSingleInstancer::IsCurVolumeHybrid");
    return false;
}

long long DataMoverSingleInstancer::GetRemainingSpaceInChunk(const long long&) {
    (void)SINotAvailable("DataMoverSingleInstancer::GetRemainingSpaceInChunk");
    return 0;
}

int DataMoverSingleInstancer::checkMediaSpaceAndSpanIfNeeded(const int&, const long&, bool&, bool) {
    return SINotAvailable("DataMoverSingleInstancer::checkMediaSpaceAndSpanIfNeeded");
}

TlCriticalSection DataMoverSingleInstancer::m_dataVerfActivityLock;
CHybridVolumesIndexFile* DataMoverSingleInstancer::s_pHybVols = nullptr;
