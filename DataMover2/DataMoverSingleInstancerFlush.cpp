// Block buffers, the flushes of the metadata file and containers, and the commits of
// new records to the deduplication database.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::WriteToMetaDataCache(const char*, int, int*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteToMetaDataCache");
}

int DataMoverSingleInstancer::WriteToDataFileCache(const char*, int, int*) {
    return SINotAvailable("DataMoverSingleInstancer::WriteToDataFileCache");
}

int DataMoverSingleInstancer::FlushMetaDataBuffer(bool) {
    return SINotAvailable("DataMoverSingleInstancer::FlushMetaDataBuffer");
}

int DataMoverSingleInstancer::FlushDataFileBuffer() {
    return SINotAvailable("DataMoverSingleInstancer::FlushDataFileBuffer");
}

int DataMoverSingleInstancer::FlushDataBuffer() {
    return SINotAvailable("DataMoverSingleInstancer::FlushDataBuffer");
}

int DataMoverSingleInstancer::FlushAndUpdateDDB() {
    return SINotAvailable("DataMoverSingleInstancer::FlushAndUpdateDDB");
}
