// What the mover asks of its media object. The media object is built by the media
// factory; until the media file system is part of the build the mover never holds one,
// and these calls answer as for a mover without media.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/TlAssert.h"

#if __has_include("MediaFileSystem/varnholdFS.h")
#include "MediaFileSystem/varnholdFS.h"
#define DM_HAVE_MEDIA_FS 1
#else
#define DM_HAVE_MEDIA_FS 0
#endif

int DataMoverBase::DestroyMediaObject() {
    DestroyMediaObjectSpecific();
#if DM_HAVE_MEDIA_FS
    delete m_MediaObject;
#else
    tlassert(m_MediaObject == NULL);
#endif
    m_MediaObject = nullptr;
    return 0;
}

void DataMoverBase::SetQuitFlag() {
    m_bQuit = true;
#if DM_HAVE_MEDIA_FS
    if (m_MediaObject != nullptr) m_MediaObject->SetQuitFlag();
#endif
}

long long DataMoverBase::MediaVolBlockSize() {
#if DM_HAVE_MEDIA_FS
    if (m_MediaObject != nullptr) return static_cast<long long>(m_MediaObject->GetVolBlockSize());
#endif
    return 0;
}

void DataMoverBase::MediaSetMaxChunkSize(long long bytes) {
#if DM_HAVE_MEDIA_FS
    if (m_MediaObject != nullptr) m_MediaObject->setMaxChunkSize(bytes);
#else
    (void)bytes;
#endif
}

void DataMoverBase::MediaSetDriveHistorySkipCheck(bool skip) {
#if DM_HAVE_MEDIA_FS
    if (m_MediaObject != nullptr) m_MediaObject->SetCMTDriveHistorySkipCheck(skip);
#else
    (void)skip;
#endif
}
