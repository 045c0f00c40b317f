// SingleInstancer_FS: creating and appending to a deduplicated chunk.
//
// The chunk life cycle itself is not offered on this media yet; what stands is the pool
// set-up every create begins with and the open of the current container file.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <fcntl.h>

#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

int SingleInstancer_FS::CreateSpecific(const MediaFSArchiveFileId_t*) {
    // Every create first makes sure the file object pool and the delayed flush pool exist.
    if (!InitFileInterfaceCache()) {
        SetErrorString("Failed to start the file flusher thread.");
        return -1;
    }
    return NotAvailable("SingleInstancer_FS::CreateSpecific");
}

CKoError SingleInstancer_FS::InitializeExistingChunkForWriting() {
    NotAvailable("SingleInstancer_FS::InitializeExistingChunkForWriting");
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOSYS, "Appending to a chunk is not available on this media yet");
}

CKoError SingleInstancer_FS::OpenCurSFile(bool existing) {
    m_sCurDataFileName = CKoPath::Append(m_sChunkDirName, GetSFileContainerName(m_uCurSFileNumber));
    if (m_pFdDataFile == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No container file object for [%s]",
                                       m_sCurDataFileName.c_str());
    }
    int flags = O_WRONLY | O_LARGEFILE;
    if (!existing) flags |= O_CREAT | O_EXCL;
    if (m_FileInitParams.IsFSTypeCloud()) {
        flags |= FSOPEN_CLOUD;
        if (m_bHotTier) flags |= FSOPEN_HOT_TIER;
    }
    // Containers are created for the owner and the media server's group only.
    CKoError err = m_pFdDataFile->Open(m_sCurDataFileName.c_str(), flags, SIFS_FILE_MODE, 0);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Failed to open the data file [%s], Error [%s]", "OpenCurSFile",
              m_sCurDataFileName.c_str(), err.AsString().c_str());
    }
    return err;
}
