/*
 * Ties one whole-file record lock to the descriptor kept by the base class. m_iLocked remembers
 * which kind was taken, Lock needs a successful Open first, and Close gives the lock back ahead of
 * the descriptor.
 */
#include "platform/fs/DataServerFile.h"

#include "platform/fs/RecordLocks.h"

#include <cerrno>
#include <cstring>

// The base destructor runs only CFileInterface::Close, which knows nothing of m_iLocked.
CDataServerFile::~CDataServerFile() { Close(); }

CKoError CDataServerFile::Lock(bool readOnly) {
    if (m_fd < 0) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 87, "Data server file not open");
    if (m_iLocked != 0) return CKoError::Success();
    pid_t holder = 0;
    int err = CFSRecordLocks::Lock(m_fd, !readOnly, 0, 0, &holder);
    if (err != 0) {
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 13, "Unable to lock data server file [%s] ErrorNo:%d LockedPID:%d",
                                       m_sPath.c_str(), err, static_cast<int>(holder));
    }
    m_iLocked = readOnly ? 1 : 2;
    return CKoError::Success();
}

CKoError CDataServerFile::Unlock() {
    if (m_iLocked == 0) return CKoError::Success();
    if (m_fd < 0) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 87, "Data server file not open");
    int err = CFSRecordLocks::Unlock(m_fd, m_iLocked == 2, 0, 0);
    // Cleared before the result is looked at: after a failed unlock IsLocked reports none and
    // Close does not try again.
    m_iLocked = 0;
    if (err != 0) {
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 774, "Unable to unlock data server file [%s] ErrorNo:%d",
                                       m_sPath.c_str(), err);
    }
    return CKoError::Success();
}

CKoError CDataServerFile::Close() {
    // A lock still held is given back before the descriptor goes.
    if (m_iLocked != 0 && m_fd >= 0) Unlock();
    return CFileInterface::Close();
}
