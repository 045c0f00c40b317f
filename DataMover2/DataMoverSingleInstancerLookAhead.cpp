// The deduplicating mover's side of look-ahead restore: the hand-over of each link tag
// to the look-ahead link reader, the reads of a held link's object, the stop of the
// reader when the media object goes, and the test hook that switches look-ahead on.
#include "DataMover2/DataMoverSingleInstancer.h"

#include "DataMover2/DmInternal.h"
#include "DataMover2/LookAheadLinkReader.h"

int DataMoverSingleInstancer::SyncWithReadAheadThread(char*, char*) {
    return SINotAvailable("DataMoverSingleInstancer::SyncWithReadAheadThread");
}

int DataMoverSingleInstancer::ReadDataFromLookAheadLink(char*, int) {
    return SINotAvailable("DataMoverSingleInstancer::ReadDataFromLookAheadLink");
}

int DataMoverSingleInstancer::InitLookAheadReader() {
    return SINotAvailable("DataMoverSingleInstancer::InitLookAheadReader");
}

int DataMoverSingleInstancer::DestroyMediaObjectSpecific() {
    // The base deletes the media object right after this hook.
    m_pSIFS = nullptr;
    return 0;
}

void DataMoverSingleInstancer::SetLookAheadForTest(bool on) { m_bLookAheadForTest = on; }
