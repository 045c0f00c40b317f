#pragma once
// The Sorrel platform's path test and lock.
//
// This stand-in knows no Sorrel platform of its own: a path lies on it only when it is
// below one of the roots a host or test configured (SetSorrelRoots). CSorrelLock is an
// exclusive, non-waiting lock of a file on such a path (a BSD flock on the file itself:
// it excludes every other holder, also other objects of the same process).
#include "platform/fs/FSInitParams.h"

#include <string>
#include <vector>

class EvDebug;

class CSorrelFS {
public:
    // True when `path` lies below a configured root.
    static bool IsSorrelPath(const char* path);
    static bool IsSorrelPath(const std::string& path) { return IsSorrelPath(path.c_str()); }

    // Configuration of the stand-in: the roots of the Sorrel platform (none by default).
    static void SetSorrelRoots(const std::vector<std::string>& roots);
};

class CSorrelLock {
public:
    CSorrelLock(const CFSInitParams& params, const std::string& path, EvDebug* log);
    ~CSorrelLock();
    CSorrelLock(const CSorrelLock&) = delete;
    CSorrelLock& operator=(const CSorrelLock&) = delete;

    // 0 when the lock was taken, else a code (the errno of the refusal).
    int TryLock();
    // Releases the lock; 0, or the errno of the release.
    int Unlock();
    bool IsLocked() const { return m_fd >= 0; }

private:
    CFSInitParams m_params;
    std::string m_sPath;
    int m_fd = -1;
};
