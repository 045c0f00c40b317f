// The chunk header and the chunk close of a deduplicated chunk.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::WriteChunkHeader(const int&) {
    return SINotAvailable("DataMoverSingleInstancer::WriteChunkHeader");
}

bool DataMoverSingleInstancer::CloseChunkSpecific() {
    (void)SINotAvailable("DataMoverSingleInstancer::CloseChunkSpecific");
    return false;
}
