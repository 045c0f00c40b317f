// SingleInstancer_FS: the chunk lock of compactions (SCmpctChnkLockCtx.h).
//
// The lock is this process's whole-file write lock through the process-wide record-lock
// table (platform/fs/RecordLocks.h), so that it shares the file with the container
// index's lock on bytes 0 to 1023 when both are held by one process: releasing either
// never drops the other, and closing the lock file never drops a lock the index holds.
#include "MediaFileSystem/SingleInstancerFS.h"

#include "platform/base/EvDebug.h"
#include "platform/fs/DataServerFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/RecordLocks.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/KoFile.h"
#include "platform/util/KoSleep.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Attempts of one lock and the pause between two of them: about two seconds in all.
const int kLockAttempts = 400;
const unsigned long kLockPauseMs = 5;

// The refusals worth another attempt: another process holds a conflicting lock (EACCES
// or EAGAIN from the record lock, the data server's own refusal code 13).
bool IsBusy(const CKoError& err) {
    return FXErrorUtil::IsErrNo(err, EACCES) || FXErrorUtil::IsErrNo(err, EAGAIN) || FXErrorUtil::IsWin32(err, EACCES);
}

// One attempt: open (creating) the lock file and take the exclusive lock on it. On a
// refusal `sysErrno` gets the errno the system gave and `holder` the process that holds
// the conflicting lock (0 when it was not learnt).
CKoError TryLock(CFileInterface& file, const std::string& path, int& sysErrno, pid_t& holder) {
    sysErrno = 0;
    holder = 0;
    // Readable and writable by the media server's user and group only, like every file
    // of the store.
    CKoError err = file.Open(path.c_str(), O_RDWR | O_CREAT, SIFS_FILE_MODE, 0);
    if (err.IsError()) {
        sysErrno = FXErrorUtil::GetErrNo(err);
        return err;
    }
    if (CDataServerFile* ds = dynamic_cast<CDataServerFile*>(&file)) return ds->Lock(false);
    const int fd = file.GetFD();
    if (fd < 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "Lock file [%s] has no descriptor to lock", path.c_str());
    }
    const int rc = CFSRecordLocks::Lock(fd, true, 0, 0, &holder);
    if (rc == 0) return CKoError::Success();
    sysErrno = rc;
    // A lock held by another process counts as a denied access, whatever the system said.
    const int reported = rc == EAGAIN ? EACCES : rc;
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, reported, "Lock of [%s] refused: %s", path.c_str(),
                                   std::strerror(rc));
}

// Gives the record lock of a lock file back before the file is closed (a data-server
// file gives its own lock back when it closes).
void ReleaseRecordLock(CFileInterface& file) {
    if (dynamic_cast<CDataServerFile*>(&file) != nullptr || file.GetFD() < 0) return;
    CFSRecordLocks::Unlock(file.GetFD(), true, 0, 0);
}

}  // namespace

SCmpctChnkLockCtx::SCmpctChnkLockCtx(CFSInitParams params, const std::string& chunkFolder, EvDebug* log)
    : m_sChunkFolder(chunkFolder), m_pLog(log), m_FSInitParams(std::move(params)) {}

SCmpctChnkLockCtx::~SCmpctChnkLockCtx() { Unlock(); }

std::string SCmpctChnkLockCtx::GetLockFilePath(bool useSfileIdx) const {
    return CKoPath::Append(m_sChunkFolder, useSfileIdx ? GetSfileIdxFileName() : std::string(GetLockFileName()));
}

int SCmpctChnkLockCtx::Unlock() {
    if (m_pLockFile == nullptr) return 0;
    std::unique_ptr<CFileInterface> file(m_pLockFile);
    m_pLockFile = nullptr;
    ReleaseRecordLock(*file);
    const CKoError err = file->Close();
    file.reset();
    if (err.IsError()) {
        EvDebug fallback;
        (m_pLog != nullptr ? m_pLog : &fallback)
            ->DebugLvl(1, "Unlock", "Cannot close lock file under [%s]. Err [%s].", m_sChunkFolder.c_str(),
                       err.AsString().c_str());
        return MMS2BaseError::ConvertToMMError(err);
    }
    // The lock file stays in the folder for the next compaction.
    m_sChunkFolder.clear();
    return 0;
}

CKoError SingleInstancer_FS::LockChunkForCompaction(SCmpctChnkLockCtx* ctx, EvDebug* log, bool useSfileIdx) {
    static const char* const tag = "LockChunkForComp";
    if (ctx == nullptr) return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_BAD_ARGUMENT, "No chunk lock context");
    if (ctx->IsLocked()) return CKoError::Success();
    EvDebug fallback;
    EvDebug& lg = log != nullptr ? *log : fallback;

    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(ctx->GetFSInitParams()));
    const std::string path = ctx->GetLockFilePath(useSfileIdx);
    CKoError err;
    int sysErrno = 0;
    pid_t holder = 0;
    for (int attempt = 1;; ++attempt) {
        // Each attempt opens the file anew (the open closes the previous descriptor), so
        // a lock file that was replaced meanwhile is the one locked.
        err = TryLock(*file, path, sysErrno, holder);
        if (!err.IsError() || !IsBusy(err) || attempt >= kLockAttempts) break;
        KOSLEEP(kLockPauseMs);
    }

    if (!err.IsError()) {
        const CKoError flushed = file->Flush();
        if (flushed.IsError()) {
            lg.DebugLvl(1, tag, "Cannot flush lock file at [%s]. Error [%s].", path.c_str(), flushed.AsString().c_str());
            ReleaseRecordLock(*file);
            return flushed;
        }
        ctx->Lock(file.release());
        return CKoError::Success();
    }

    char debugText[128] = "";
    if (file->IsValid() && IsBusy(err)) {
        std::snprintf(debugText, sizeof debugText, "Errno [%d]. Locking pid [%d]. fd [%d].", sysErrno,
                      static_cast<int>(holder), file->GetFD());
    }
    lg.DebugLvl(1, tag, "Cannot create/open lock file at [%s]. Error [%s]. Debug [%s].", path.c_str(),
                err.AsString().c_str(), debugText);
    return err;
}
