// The tape media's refusal of a medium, or of a tape file, that is not what the site
// wrote there: the job says which medium or chunk was expected and what was found,
// rather than that a chunk could not be opened or read.
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/nttape.h"

bool DataMoverBase::KeepWrongMediumRefusal() {
    if (m_MediaObject == nullptr || media_fs::MediaFSGetLastError(m_MediaObject) != TAPEFS_ERR_WRONG_MEDIUM)
        return false;
    setErrorCode(TAPEFS_ERR_WRONG_MEDIUM);
    SetErrorString(("**ERROR** " + m_MediaObject->GetLastErrorMessage()).c_str());
    return true;
}
