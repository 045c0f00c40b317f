// Reporting unreadable deduplicated data: chunks and primary records marked bad.
#include "DataMover2/DataMoverSingleInstancer.h"

#include "DataMover2/DmInternal.h"

// Until bad chunks are recorded here the hook answers as the base mover's does.
int DataMoverSingleInstancer::StoreBadChunkInfoInDB(std::vector<int>* volumeIds, std::vector<long long>* chunkIds,
                                                    std::vector<long long>* primaryIds) {
    return DataMoverBase::StoreBadChunkInfoInDB(volumeIds, chunkIds, primaryIds);
}

int DataMoverSingleInstancer::MarkChunkBadSpecific() { return DataMoverBase::MarkChunkBadSpecific(); }

int DataMoverSingleInstancer::MarkSfileChunkBad() {
    return SINotAvailable("DataMoverSingleInstancer::MarkSfileChunkBad");
}

void DataMoverSingleInstancer::CheckAndMarkPrimarySIDBRecordsBad(int64_t, const std::string&, const CPrimaryRecord&,
                                                                 bool) {
    SINotAvailable("DataMoverSingleInstancer::CheckAndMarkPrimarySIDBRecordsBad");
}
