// Recovery of a container file (or of a chunk's container index) that an outside
// compaction left half done. Which companion files stand next to the file tells how far
// the compaction got; a committed compaction is finished, one that was not committed is
// thrown away, so that the file can be opened again and no data is lost.
//
// Every pass acts on companions only under the chunk lock, the lock a compactor holds
// while it works on the chunk and always around its commit switch, so a recovery never
// acts on companions that a live compactor is still writing or switching. On cloud
// storage too:
// the lock file lies in the chunk folder as on local storage (the mount path's folder
// takes the record lock), and the cloud pass takes it as soon as it sees a ".compact2"
// copy, before it looks at the checkpoint. Without it a recovery that found the
// checkpoint of a compactor busy with its own switch would run the same switch beside
// it; both delete and rename the same files, and one can delete the container the other
// had just put in place and then find no copy left to rename.
// The lock is a record lock: the kernel drops it when its holder dies, so a compactor
// that crashed never keeps a recovery out, and nothing it left needs cleaning first.
#include "MediaFileSystem/SingleInstancerFS.h"

#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/Clock.h"
#include "platform/util/KoFile.h"
#include "platform/util/KoSleep.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

namespace {

const char kSection[] = "Varnhold";
// Paths on gluster volumes begin with this (compared without regard to case).
const char kGlusterPrefix[] = "/qv/glus";

const char kTagByParams[] = "RecvrCompFileP";
const char kTagByInterface[] = "RecvrCompFileI";
const char kTagEx[] = "RcvrCompFileEx";
const char kTagEx2[] = "RcvrCompFileEx2";
const char kTagCloud[] = "RecoverCompactableFileByInterfaceCloud";
const char kTagShould[] = "ShouldRecoverCompactableFile";
const char kTagHardLink[] = "IsSfileHardLink";
const char kTagPermFlag[] = "GetPermResetFlag";

// Media-manager numbers of recovery's own conditions.
const uint32_t kErrNoInterface = SFILE_ERR_NO_FILE;
const uint32_t kErrCloudNoInterface = CMPCT_ERR_NO_CLOUD_FS;
const uint32_t kErrHardLink = SFILE_ERR_BAD_MAP;
const uint32_t kErrNotLocked = SIFS_ERR_PERMISSION;
const uint32_t kErrInconsistent = CMPCT_ERR_INCONSISTENT;

// Pauses: between attempts of one recovery, and before a kind-2 pass looks again at a
// companion that vanished under it.
const unsigned long kRetryPauseMs = 2000;
const unsigned long kRerunPauseMs = 1000;

EvDebug& DefaultLog() {
    static EvDebug log;
    return log;
}

EvDebug* LogOr(EvDebug* log) { return log != nullptr ? log : &DefaultLog(); }

// A setting of the store read once per process, at its first use. Two threads that race
// on the first use both read the same value, so plain atomics are enough.
class ReadOnceSetting {
public:
    ReadOnceSetting(const char* name, int defaultValue) : m_name(name), m_value(defaultValue) {}

    // The value, and whether this call was the one that read it.
    int Get(bool* firstRead = nullptr) {
        bool first = false;
        if (!m_read.load(std::memory_order_acquire)) {
            int value = m_value.load(std::memory_order_relaxed);
            TLPlatformInfo settings;
            settings.getNumber(kSection, m_name, &value);
            m_value.store(value, std::memory_order_relaxed);
            m_read.store(true, std::memory_order_release);
            first = true;
        }
        if (firstRead != nullptr) *firstRead = first;
        return m_value.load(std::memory_order_relaxed);
    }

private:
    const char* m_name;
    std::atomic<int> m_value;
    std::atomic<bool> m_read{false};
};

ReadOnceSetting& RetryCountSetting() {
    static ReadOnceSetting s("SIFSCompactFileRetryCount", 30);
    return s;
}

ReadOnceSetting& ValidityCheckSetting() {
    static ReadOnceSetting s("SIDoSfileValidityCheck", 1);
    return s;
}

ReadOnceSetting& ResetPermissionsSetting() {
    static ReadOnceSetting s("SIFSResetSfilePermissions", 0);
    return s;
}

bool IsErrNo(const CKoError& err, int number) { return FXErrorUtil::IsErrNo(err, number); }

std::string PathText(const char* path) { return path != nullptr ? path : ""; }

bool IsRetryable(const CKoError& err) {
    return FXErrorUtil::IsErrNo(err, EACCES) || FXErrorUtil::IsMM(err, kErrNotLocked);
}

// Whether `path` is the chunk's container index rather than a container file: then the
// chunk lock is taken on ".compactlock", since the index itself is what changes.
bool IsContainerIndexPath(const std::string& path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("sfile_container.idx") != std::string::npos;
}

// The chunk-lock step shared by both local passes. Takes the lock when the caller does
// not hold it and it is not held yet; `relook` tells the pass to look at the companions
// again, now under the lock, since a compactor may have changed them meanwhile.
CKoError TakeChunkLock(SCmpctChnkLockCtx& ctx, const std::string& chunkFolder, bool nIsSfileIdx, bool callerHoldsLock,
                       EvDebug* log, const char* tag, bool& relook) {
    relook = false;
    if (callerHoldsLock) {
        // A caller that holds the container lock cannot stand in for the lock that
        // guards the container index itself.
        tlassert(!nIsSfileIdx);
        return CKoError::Success();
    }
    if (ctx.IsLocked()) return CKoError::Success();
    CKoError rc = SingleInstancer_FS::LockChunkForCompaction(&ctx, log, !nIsSfileIdx);
    if (rc.IsError()) {
        log->DebugLvl(1, tag, "Unable to lock path [%s] for recovery. Error [%s],", chunkFolder.c_str(),
                      rc.AsString().c_str());
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNotLocked, "Cannot lock chunk folder [%s] for recovery",
                                    chunkFolder.c_str());
    }
    relook = true;
    return CKoError::Success();
}

CKoError TestExists(CFSInterface* fs, const std::string& path, bool& exists) {
    CKoError rc = fs->Exists(path.c_str(), exists);
    if (rc.IsError()) rc.Push(FX_CODE_LOCATION);
    return rc;
}

// The first step of both ".compact2" passes: whether the copy exists, looked at again
// under the chunk lock once it was seen, since a compactor may have changed the
// companions while this process waited for the lock. Logs the copy found; `present`
// false means there is nothing to recover.
CKoError FindCopyUnderLock(CFSInterface* fs, SCmpctChnkLockCtx& ctx, const std::string& chunkFolder,
                           const std::string& compactPath, bool nIsSfileIdx, bool callerHoldsLock, EvDebug* log,
                           const char* tag, bool& present, bool& compact2Seen) {
    for (;;) {
        present = false;
        CKoError rc = TestExists(fs, compactPath, present);
        if (rc.IsError()) {
            log->DebugLvl(1, tag, "Unable to find if compact file is present [%s]. Error [%s].", compactPath.c_str(),
                          rc.AsString().c_str());
            return rc;
        }
        if (!present) return CKoError::Success();
        compact2Seen = true;

        bool relook = false;
        rc = TakeChunkLock(ctx, chunkFolder, nIsSfileIdx, callerHoldsLock, log, tag, relook);
        if (rc.IsError()) return rc;
        if (!relook) {
            log->DebugLvl(1, tag, "Compact2 file found during recovery. [%s].", compactPath.c_str());
            return CKoError::Success();
        }
    }
}

// One pass over the ".compact2" companions of `szPath` on cloud storage. The copy is
// only looked at, and the checkpoint only acted on, under the chunk lock (see the head
// of this file): the switch that a checkpoint asks for is then never run beside the
// switch of the compactor that made it.
CKoError CloudPass(CFSInterface* fs, const char* szPath, EvDebug* log, bool callerHoldsLock, bool& compact2Seen) {
    const std::string path = PathText(szPath);
    if (fs == nullptr) {
        log->DebugLvl(1, kTagCloud, "Invalid FS interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrCloudNoInterface, "No file system interface");
    }
    if (path.empty()) {
        log->DebugLvl(1, kTagCloud, "Invalid szPath");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNoInterface, "No path");
    }
    const std::string chunkFolder = CKoPath::GetParent(path);
    SCmpctChnkLockCtx ctx(fs->GetInitParams(), chunkFolder, log);
    const bool nIsSfileIdx = IsContainerIndexPath(path);
    const std::string compactPath = path + ".compact2";
    const std::string checkpointPath = compactPath + ".checkpoint";

    bool compactPresent = false;
    CKoError rc = FindCopyUnderLock(fs, ctx, chunkFolder, compactPath, nIsSfileIdx, callerHoldsLock, log, kTagCloud,
                                    compactPresent, compact2Seen);
    if (rc.IsError() || !compactPresent) return rc;

    bool checkpointPresent = false;
    rc = TestExists(fs, checkpointPath, checkpointPresent);
    if (rc.IsError()) {
        log->DebugLvl(1, kTagCloud, "Unable to find if compact file is present [%s]. Error [%s].",
                      checkpointPath.c_str(), rc.AsString().c_str());
        return rc;
    }
    if (checkpointPresent) {
        // The checkpoint is the commit point on cloud storage: the copy is complete and
        // the switch had begun, so it is run again from its start. The lock held here
        // is the one the compactor held around its own switch, so that switch is over.
        log->DebugLvl(1, kTagCloud, "Checkpoint file found during recovery. [%s]. Renaming .compact to [%s].",
                      checkpointPath.c_str(), path.c_str());
        rc = SingleInstancer_FS::SwitchCompactableFileCloud(fs->GetInitParams(), path.c_str(), log);
        if (rc.IsError()) {
            log->DebugLvl(1, kTagCloud, "ERROR: Cannot rename file [%s] to [%s]. Err [%s].", compactPath.c_str(),
                          path.c_str(), rc.AsString().c_str());
            return rc;
        }
        log->DebugLvl(1, kTagCloud, "Successfully recovered file [%s].", path.c_str());
        return CKoError::Success();
    }

    log->DebugLvl(1, kTagCloud, "Checkpoint file not found during recovery. [%s].", checkpointPath.c_str());
    bool origPresent = false;
    rc = TestExists(fs, path, origPresent);
    if (rc.IsError()) {
        log->DebugLvl(1, kTagCloud, "Failed to find if orig file is present [%s]. Err [%s].", path.c_str(),
                      rc.AsString().c_str());
        return rc;
    }
    if (origPresent) {
        // Not committed; the original is still the container's data. The copy is left
        // alone even under the lock: a compactor that takes the lock only around its
        // switch may still be writing it, and deleting it then would make that switch
        // lose both the copy and, once it deleted the original, the original. Whoever
        // compacts next writes the copy anew.
        log->DebugLvl(1, kTagCloud,
                  "Compact file left in place as checkpoint file is not present; the orig file stays in use. [%s].",
                  compactPath.c_str());
        return CKoError::Success();
    }
    log->DebugLvl(1, kTagCloud, "Strange: Both check and original files aren't present. [%s] [%s].", path.c_str(),
                  checkpointPath.c_str());
    return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrInconsistent,
                                "Neither the checkpoint nor the original of [%s] is present", compactPath.c_str());
}

}  // namespace

// ---- recovery entry points

CKoError SingleInstancer_FS::RecoverCompactableFileByParams(CFSInitParams& params, const char* szPath,
                                                            ECompactFileType kind, EvDebug* log,
                                                            bool callerHoldsLock) {
    const std::string path = PathText(szPath);
    log = LogOr(log);
    if (params.iType == CFSInitParams::FS_TYPE_CLOUD) {
        // Retried like a local recovery when the chunk lock is refused; the kind is not
        // used (cloud storage knows only the ".compact2" companions).
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
        if (!fs) return RecoverCompactableFileByInterfaceCloud(nullptr, szPath, log, callerHoldsLock);
        return RecoverCompactableFileByInterface(fs.get(), szPath, kind, log, callerHoldsLock);
    }
    if (IsSfileHardLink(path)) {
        log->DebugLvl(1, kTagByParams, "Error: Cannot open Sfile [%s] as it is hard link", path.c_str());
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrHardLink, "Container [%s] is a hard link", path.c_str());
    }
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!fs) {
        log->DebugLvl(1, kTagByParams, "Unable to allocate an file system interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNoInterface, "No file system interface");
    }
    return RecoverCompactableFileByInterface(fs.get(), szPath, kind, log, callerHoldsLock);
}

CKoError SingleInstancer_FS::RecoverCompactableFileByInterface(CFSInterface* fs, const char* szPath,
                                                               ECompactFileType kind, EvDebug* log,
                                                               bool callerHoldsLock) {
    const std::string path = PathText(szPath);
    log = LogOr(log);
    if (fs == nullptr) {
        log->DebugLvl(1, kTagByInterface, "Invalid FS interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNoInterface, "No file system interface");
    }
    const bool cloud = fs->GetType() == CFSInitParams::FS_TYPE_CLOUD;

    bool firstRead = false;
    const int retryCount = RetryCountSetting().Get(&firstRead);
    if (firstRead) {
        log->debugLvl(1, log->getJobId(), "%s: SI FS compact file max retry count is [%d].", kTagByInterface,
                      retryCount);
    }
    const time_t start = vh::clk::Now();

    bool resetDone = false;
    (void)AttemptPermissionsReset(fs, szPath, log, false, resetDone);
    bool compact2Seen = false;

    CKoError rc;
    int i = 0;
    while (i < retryCount) {
        if (cloud) {
            rc = CloudPass(fs, szPath, log, callerHoldsLock, compact2Seen);
        } else {
            switch (kind) {
            case COMPACT_FILE_TYPE_COMPACT2:
                rc = RecoverCompactableFileEx2(fs, szPath, log, callerHoldsLock, compact2Seen);
                break;
            case COMPACT_FILE_TYPE_BOTH:
                // A ".compact2" companion means the newer kind was at work on this file; the
                // older kind's companions then wait for the next recovery.
                rc = RecoverCompactableFileEx2(fs, szPath, log, callerHoldsLock, compact2Seen);
                if (!rc.IsError() && !compact2Seen) rc = RecoverCompactableFileEx(fs, szPath, log, callerHoldsLock);
                break;
            case COMPACT_FILE_TYPE_COMPACT:
                rc = RecoverCompactableFileEx(fs, szPath, log, callerHoldsLock);
                break;
            default:
                rc = CKoError::Success();
                break;
            }
        }
        if (!rc.IsError() || callerHoldsLock) break;
        if (!IsRetryable(rc)) break;
        KOSLEEP(kRetryPauseMs);
        ++i;
    }

    if (rc.IsError()) {
        log->DebugLvl(1, kTagByInterface, "Unable to recover .compact(%d) file. Path [%s]. Err [%s].",
                      static_cast<int>(kind), path.c_str(), rc.AsString().c_str());
    }
    if (i > 0) {
        log->DebugLvl(1, kTagByInterface,
                      "WARNING: Time taken to recover .compact(%d) file is [%ld] secs. Retries [%d], Comp2Prsnt [%d], "
                      "Path [%s].",
                      static_cast<int>(kind), static_cast<long>(vh::clk::Now() - start), i, compact2Seen ? 1 : 0,
                      path.c_str());
    }
    return rc;
}

CKoError SingleInstancer_FS::RecoverCompactableFileEx(CFSInterface* fs, const char* szPath, EvDebug* log,
                                                      bool callerHoldsLock) {
    const std::string path = PathText(szPath);
    log = LogOr(log);
    if (fs == nullptr) {
        log->DebugLvl(1, kTagEx, "Invalid FS interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNoInterface, "No file system interface");
    }
    const std::string chunkFolder = CKoPath::GetParent(path);
    SCmpctChnkLockCtx ctx(fs->GetInitParams(), chunkFolder, log);
    if (fs->GetType() == CFSInitParams::FS_TYPE_CLOUD) return CKoError::Success();

    const std::string compactPath = path + ".compact";
    const std::string tempPath = path + ".temp";
    const bool nIsSfileIdx = IsContainerIndexPath(path);

    for (;;) {
        bool compactPresent = false;
        bool tempPresent = false;
        CKoError rc = ShouldRecoverCompactableFile(fs, szPath, log, compactPresent, tempPresent);
        if (rc.IsError()) {
            log->DebugLvl(1, kTagEx, "Cannot find if file has to be recovered. [%s]. Error [%s].", path.c_str(),
                          rc.AsString().c_str());
            return rc;
        }
        if (!compactPresent && !tempPresent) return CKoError::Success();

        bool relook = false;
        rc = TakeChunkLock(ctx, chunkFolder, nIsSfileIdx, callerHoldsLock, log, kTagEx, relook);
        if (rc.IsError()) return rc;
        if (relook) continue;

        if (compactPresent) {
            log->DebugLvl(1, kTagEx, "WARNING: Compact file found during recovery. [%s].", compactPath.c_str());
            if (tempPresent) {
                // The marker says the copy is complete: it takes the original's place.
                rc = RenameCompactableFile(compactPath, path, fs, log);
                if (IsErrNo(rc, ENOENT)) {
                    log->DebugLvl(1, kTagEx, "WARNING: Compact file not found for rename. Running recovery again. [%s].",
                                  compactPath.c_str());
                    continue;
                }
                if (rc.IsError()) {
                    log->DebugLvl(1, kTagEx, "ERROR: Cannot rename file [%s] to [%s]. Err [%s].", compactPath.c_str(),
                                  path.c_str(), rc.AsString().c_str());
                    return rc;
                }
                log->DebugLvl(1, kTagEx, "WARNING: Renamed compact to orig file as temp file was found. [%s].",
                              compactPath.c_str());
            } else {
                // No marker: the copy may be partial; the original is still the data.
                rc = fs->Delete(compactPath.c_str(), 0);
                if (IsErrNo(rc, ENOENT)) {
                    log->DebugLvl(1, kTagEx, "WARNING: Compact file not found for delete. Running recovery again. [%s].",
                                  compactPath.c_str());
                    continue;
                }
                if (rc.IsError()) {
                    log->DebugLvl(1, kTagEx, "ERROR: Cannot delete file [%s]. Error [%s].", compactPath.c_str(),
                                  rc.AsString().c_str());
                    return rc;
                }
                log->DebugLvl(1, kTagEx, "WARNING: Deleted compact file as temp file wasn't found. [%s].",
                              compactPath.c_str());
            }
        }
        if (tempPresent) {
            // The marker has done its work once the copy is in place; a marker that stays
            // behind only makes the next recovery delete it again.
            rc = fs->Delete(tempPath.c_str(), 0);
            if (rc.IsError()) {
                log->DebugLvl(1, kTagEx, "ERROR: Cannot delete temp file [%s]. Debug [%s].", tempPath.c_str(),
                              rc.AsString().c_str());
            } else {
                log->DebugLvl(1, kTagEx, "Deleted temp file [%s].", tempPath.c_str());
            }
        }
        log->DebugLvl(1, kTagEx, "Successfully recovered file [%s].", path.c_str());
        return CKoError::Success();
    }
}

CKoError SingleInstancer_FS::RecoverCompactableFileEx2(CFSInterface* fs, const char* szPath, EvDebug* log,
                                                       bool callerHoldsLock, bool& compact2Seen) {
    const std::string path = PathText(szPath);
    log = LogOr(log);
    if (fs == nullptr) {
        log->DebugLvl(1, kTagEx2, "Invalid FS interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNoInterface, "No file system interface");
    }
    if (fs->GetType() == CFSInitParams::FS_TYPE_CLOUD) return CKoError::Success();
    const std::string chunkFolder = CKoPath::GetParent(path);
    SCmpctChnkLockCtx ctx(fs->GetInitParams(), chunkFolder, log);

    const std::string compactPath = path + ".compact2";
    const bool nIsSfileIdx = IsContainerIndexPath(path);

    for (;;) {
        bool compactPresent = false;
        CKoError rc = FindCopyUnderLock(fs, ctx, chunkFolder, compactPath, nIsSfileIdx, callerHoldsLock, log, kTagEx2,
                                        compactPresent, compact2Seen);
        if (rc.IsError() || !compactPresent) return rc;

        bool origPresent = false;
        rc = TestExists(fs, path, origPresent);
        if (rc.IsError()) {
            log->DebugLvl(1, kTagEx2, "Failed to find if orig file is present [%s]. Err [%s].", path.c_str(),
                          rc.AsString().c_str());
            return rc;
        }
        struct stat st;
        if (origPresent && nIsSfileIdx && !fs->Stat(path.c_str(), st).IsError() && st.st_size == 0) {
            // A container index is never empty: an empty one is the lock file a container
            // compaction made while this index's commit stood between its delete and its
            // rename. The committed copy is the index.
            log->DebugLvl(1, kTagEx2, "Orig file [%s] is an empty lock file. Treating it as absent.", path.c_str());
            origPresent = false;
        }
        if (origPresent) {
            // Deleting the original is the commit point; with the original still there
            // the copy was never committed and may be partial.
            rc = fs->Delete(compactPath.c_str(), 0);
            if (IsErrNo(rc, ENOENT)) {
                log->DebugLvl(1, kTagEx2, "Error: Compact file not found for delete. Running recovery again. [%s].",
                              compactPath.c_str());
                KOSLEEP(kRerunPauseMs);
                continue;
            }
            if (rc.IsError()) {
                log->DebugLvl(1, kTagEx2, "ERROR: Cannot delete file [%s]. Err [%s].", compactPath.c_str(),
                              rc.AsString().c_str());
                return rc;
            }
            log->DebugLvl(1, kTagEx2, "Deleted partial compact file as Orig file is present. [%s].",
                          compactPath.c_str());
        } else {
            // Committed: the original was deleted, only the rename is missing.
            log->DebugLvl(1, kTagEx2, "Orig Sfile not found. Renaming .compact to [%s].", path.c_str());
            rc = RenameCompactableFile(compactPath, path, fs, log);
            if (IsErrNo(rc, ENOENT)) {
                log->DebugLvl(1, kTagEx2, "Error: Compact file not found for rename. Running recovery again. [%s].",
                              compactPath.c_str());
                KOSLEEP(kRerunPauseMs);
                continue;
            }
            if (rc.IsError()) {
                log->DebugLvl(1, kTagEx2, "ERROR: Cannot rename file [%s] to [%s]. Err [%s].", compactPath.c_str(),
                              path.c_str(), rc.AsString().c_str());
                return rc;
            }
        }
        log->DebugLvl(1, kTagEx2, "Successfully recovered file [%s].", path.c_str());
        return CKoError::Success();
    }
}

CKoError SingleInstancer_FS::RecoverCompactableFileByInterfaceCloud(CFSInterface* fs, const char* szPath,
                                                                    EvDebug* log, bool callerHoldsLock) {
    bool compact2Seen = false;
    return CloudPass(fs, szPath, LogOr(log), callerHoldsLock, compact2Seen);
}

CKoError SingleInstancer_FS::ShouldRecoverCompactableFile(CFSInterface* fs, const char* szPath, EvDebug* log,
                                                          bool& compactPresent, bool& tempPresent) {
    const std::string path = PathText(szPath);
    log = LogOr(log);
    if (fs == nullptr) {
        log->DebugLvl(1, kTagShould, "Cannot proceed without a file system interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, kErrNoInterface, "No file system interface");
    }
    for (const auto& probe : {std::make_pair(path + ".compact", &compactPresent),
                              std::make_pair(path + ".temp", &tempPresent)}) {
        bool present = false;
        CKoError rc = TestExists(fs, probe.first, present);
        if (rc.IsError()) {
            log->DebugLvl(1, kTagShould, "Unable to find if compact file is present [%s]. Error [%s].",
                          probe.first.c_str(), rc.AsString().c_str());
            return rc;
        }
        *probe.second = present;
    }
    return CKoError::Success();
}

// ---- hard links and permissions

bool SingleInstancer_FS::IsSfileHardLink(const std::string& path) {
    EvDebug& log = DefaultLog();
    bool firstRead = false;
    const int check = ValidityCheckSetting().Get(&firstRead);
    if (firstRead) log.debugLvl(1, log.getJobId(), "%s: Sfile validity check is set to [%d]", kTagHardLink, check);
    if (check == 0) return false;
    const size_t prefixLength = sizeof(kGlusterPrefix) - 1;
    if (path.size() < prefixLength || ::strncasecmp(path.c_str(), kGlusterPrefix, prefixLength) != 0) return false;

    // A gluster volume can show one container under two names; compacting or recovering
    // through one name would leave the other pointing at the old bytes.
    struct stat st;
    const int ret = ::lstat(path.c_str(), &st);
    if (ret == 0) return st.st_nlink >= 2;
    const int err = errno;
    log.debugLvl(1, log.getJobId(), "%s: Failed to get stats for file [%s]. Err [%d], Ret [%d]", kTagHardLink,
                 path.c_str(), err, ret);
    // Only a file known to be missing is known not to be a hard link.
    return err != ENOENT;
}

int SingleInstancer_FS::GetPermissionsResetFlag(EvDebug* log) {
    log = LogOr(log);
    bool firstRead = false;
    const int value = ResetPermissionsSetting().Get(&firstRead);
    if (firstRead) {
        log->debugLvl(1, log->getJobId(), "%s: SI FS reset Sfile permissions set to [%d]. Its NOT HONORED now. Pls contact support.",
                      kTagPermFlag, value);
    }
    return 0;
}

// Permissions of containers are never reset on this platform: the setting that once
// asked for it is only reported, and the helpers change nothing.
CKoError SingleInstancer_FS::AttemptPermissionsReset(CFSInterface*, const char*, EvDebug* log, bool, bool&) {
    (void)GetPermissionsResetFlag(log);
    return CKoError::Success();
}

bool SingleInstancer_FS::SetFilePermissionsForEveryone(const std::string&, bool, EvDebug*) { return false; }

int SingleInstancer_FS::SetFolderPermissionsForEveryone(const std::string&, EvDebug*) { return 0; }
