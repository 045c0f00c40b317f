#pragma once
// File object of the data server library: a file on a data-server mount path. Besides
// the plain file operations it brings its own lock, which the callers use in place of a
// record lock on the descriptor. In this stand-in the data server is reached through a
// local path and the lock is this process's record lock on the whole file (shared per
// process as CFSRecordLocks describes).
#include "platform/fs/FSInterface.h"

class CDataServerFile : public CFileInterface {
public:
    explicit CDataServerFile(const CFSInitParams& params) : CFileInterface(params) {}
    ~CDataServerFile() override;

    // A read lock when `readOnly`, else a write lock; never waits. Win32-class error 13
    // (with the holder's process id in the text) when another process holds a
    // conflicting lock.
    CKoError Lock(bool readOnly);
    CKoError Unlock();
    bool IsLocked() const { return m_iLocked != 0; }

    CKoError Close() override;

private:
    int m_iLocked = 0;  // 0 none, 1 read, 2 write
};
