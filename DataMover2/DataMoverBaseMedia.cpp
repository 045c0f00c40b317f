// What the mover asks of its media object (built by the media factory). Without a media
// object these calls answer as for a mover without media.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"

#include "MediaFileSystem/varnholdFS.h"

int DataMoverBase::DestroyMediaObject() {
    DestroyMediaObjectSpecific();
    delete m_MediaObject;
    m_MediaObject = nullptr;
    return 0;
}

void DataMoverBase::SetQuitFlag() {
    m_bQuit = true;
    if (m_MediaObject != nullptr) m_MediaObject->SetQuitFlag();
}

long long DataMoverBase::MediaVolBlockSize() {
    if (m_MediaObject != nullptr) return static_cast<long long>(m_MediaObject->GetVolBlockSize());
    return 0;
}

void DataMoverBase::MediaSetMaxChunkSize(long long bytes) {
    if (m_MediaObject != nullptr) m_MediaObject->setMaxChunkSize(bytes);
}

void DataMoverBase::MediaSetDriveHistorySkipCheck(bool skip) {
    if (m_MediaObject != nullptr) m_MediaObject->SetCMTDriveHistorySkipCheck(skip);
}
