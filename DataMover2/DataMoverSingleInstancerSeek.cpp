// Opening a deduplicated chunk for reading and seeking within an archive file.
#include "DataMover2/DataMoverSingleInstancer.h"

#include "DataMover2/DmInternal.h"

// Until the reader is prepared here the hook does what the base mover's does: nothing.
int DataMoverSingleInstancer::OpenChunkSpecific() { return DataMoverBase::OpenChunkSpecific(); }

int DataMoverSingleInstancer::Seek(long long, bool) { return SINotAvailable("DataMoverSingleInstancer::Seek"); }

int DataMoverSingleInstancer::GetMetadataOffset(unsigned long long, unsigned long long&) {
    return SINotAvailable("DataMoverSingleInstancer::GetMetadataOffset");
}
