#pragma once
// Compaction of containers by an outside compactor: the companion files that stand next
// to a file while it is being compacted, and the chunk lock under which they change.
//
// P is the full path of the file being compacted: a container file ("SFILE_CONTAINER_"
// and its number) or the chunk's container index "SFILE_CONTAINER.idx". Which of its
// companions exist tells how far a compaction got:
//   P.compact             compacted copy (older kind), complete only when P.temp exists
//   P.temp                commit marker of the older kind: P.compact takes P's place
//   P.compact2            compacted copy; on local storage committed by deleting P
//   P.compact2.checkpoint commit marker on cloud storage: the switch has begun
// A compactor of the older kind writes P.compact, creates P.temp, renames P.compact over
// P and deletes P.temp. One of the newer kind writes P.compact2 and commits it through
// SingleInstancer_FS::SwitchCompactableFile (local: delete P, rename; cloud: checkpoint,
// delete P, rename, delete checkpoint, delete P.compact2).
//
// The chunk lock is an exclusive, non-blocking whole-file record lock between processes
// on one file of the chunk folder: "SFILE_CONTAINER.idx" when a container is changed (the
// container index's own lock on its bytes 0 to 1023 excludes it, so no process has the
// index open while a container is switched), ".compactlock" when the container index
// itself is changed. Neither lock file is ever deleted by the store.
#include <string>

#include "platform/fs/FSInitParams.h"
#include "platform/util/KoError.h"

class CFileInterface;
class EvDebug;

// Which companions a recovery looks at. Callers inside the store always pass both.
enum ECompactFileType : int {
    COMPACT_FILE_TYPE_BOTH = 0,      // ".compact2" first; ".compact" only when no ".compact2" was seen
    COMPACT_FILE_TYPE_COMPACT = 1,   // ".compact" and ".temp"
    COMPACT_FILE_TYPE_COMPACT2 = 2,  // ".compact2" (and on cloud storage its checkpoint)
};

// Media-manager error numbers of the compaction operations (besides 994 and 1204 of
// SFileCompactionMapRead.h and 996 of SingleInstancerFS.h, the chunk lock not taken).
enum : int {
    CMPCT_ERR_INCONSISTENT = 101,   // a cloud copy with neither its checkpoint nor P
    CMPCT_ERR_BAD_ARGUMENT = 103,   // no lock context, no path, wrong file-system type
    CMPCT_ERR_NO_INTERFACE = 124,   // no file-system interface or remote file object
    CMPCT_ERR_NO_CLOUD_FS = 44058,  // cloud recovery without a file-system interface
};

// Names of the companion files of P.
struct SCompactCompanions {
    static std::string Compact(const std::string& path) { return path + ".compact"; }
    static std::string Temp(const std::string& path) { return path + ".temp"; }
    static std::string Compact2(const std::string& path) { return path + ".compact2"; }
    static std::string Checkpoint(const std::string& path) { return path + ".compact2.checkpoint"; }
};

// The chunk lock of one chunk folder. Used by one thread at a time; locked once: a
// successful Unlock empties the folder path.
struct SCmpctChnkLockCtx {
    SCmpctChnkLockCtx(CFSInitParams params, const std::string& chunkFolder, EvDebug* log);
    // Releases a lock still held.
    ~SCmpctChnkLockCtx();
    SCmpctChnkLockCtx(const SCmpctChnkLockCtx&) = delete;
    SCmpctChnkLockCtx& operator=(const SCmpctChnkLockCtx&) = delete;

    static const char* GetLockFileName() { return ".compactlock"; }
    static std::string GetSfileIdxFileName() { return "SFILE_CONTAINER.idx"; }
    // The chunk folder joined with "SFILE_CONTAINER.idx" (true) or ".compactlock" (false).
    std::string GetLockFilePath(bool useSfileIdx) const;
    const CFSInitParams& GetFSInitParams() const { return m_FSInitParams; }
    bool IsLocked() const { return m_pLockFile != nullptr; }
    // Takes ownership of an open lock file that the caller has locked; no checks.
    void Lock(CFileInterface* lockFile) { m_pLockFile = lockFile; }
    // Closes the lock file, which drops the lock; 0, or the media-manager number of a
    // failed close (the context is unlocked all the same, the folder path kept).
    int Unlock();

    std::string m_sChunkFolder;
    CFileInterface* m_pLockFile = nullptr;  // owned; null while not locked
    EvDebug* m_pLog = nullptr;              // not owned, may be null
    CFSInitParams m_FSInitParams;
};
