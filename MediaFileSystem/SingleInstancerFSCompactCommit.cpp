// SingleInstancer_FS: committing a compacted container, and the renames of compaction
// files (SCmpctChnkLockCtx.h names the companions).
//
// Local and network storage: deleting P is the commit point; the copy P.compact2 is then
// renamed to P, and a recovery that finds the copy without P completes that rename.
// Cloud storage has no rename of its own: the checkpoint P.compact2.checkpoint is the
// commit point, and the whole switch is written so that it can run again from its first
// step after it stopped at any step (a delete of a missing object succeeds there).
#include "MediaFileSystem/SingleInstancerFS.h"

#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/RemoteFile.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

namespace {

// The rename method learnt per mount path: nothing (in place first) or by copy, once an
// in-place rename failed there and the copy worked. Cleared when it grows past this
// many mount paths.
const size_t kRenameMemoryLimit = 128;

struct RenameMemory {
    TlCriticalSection cs;
    std::map<uint32_t, int> methods;
};

RenameMemory& Memory() {
    static RenameMemory memory;
    return memory;
}

}  // namespace

CKoError SingleInstancer_FS::SwitchCompactableFile(const CFSInitParams& params, const char* path, EvDebug* log) {
    static const char* const tag = "SwitchCompFile";
    if (params.iType == CFSInitParams::FS_TYPE_CLOUD) return SwitchCompactableFileCloud(params, path, log);
    EvDebug fallback;
    EvDebug& lg = log != nullptr ? *log : fallback;
    if (path == nullptr) {
        lg.DebugLvl(1, tag, "Error: szPath is null.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_BAD_ARGUMENT, "No container path");
    }
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!fs) {
        lg.DebugLvl(1, tag, "Unable to create fs interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_NO_INTERFACE, "No file-system interface");
    }
    // The copy must be there before P goes: deleting P without it would lose the container.
    const std::string copy = SCompactCompanions::Compact2(path);
    bool copyExists = false;
    CKoError err = fs->Exists(copy.c_str(), copyExists);
    if (!err.IsError() && !copyExists) {
        err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "Compacted copy [%s] not found", copy.c_str());
    }
    if (err.IsError()) {
        lg.DebugLvl(1, tag, "Unable to find compacted file [%s]. Error [%s].", copy.c_str(), err.AsString().c_str());
        return err;
    }
    err = fs->Delete(path, FSDELETE_DURABLE);
    if (err.IsError()) {
        lg.DebugLvl(1, tag, "Unable to delete file [%s]. Error [%s],", path, err.AsString().c_str());
        return err;
    }
    return RenameCompactableFile(copy, path, fs.get(), &lg);
}

CKoError SingleInstancer_FS::SwitchCompactableFileCloud(const CFSInitParams& params, const char* path, EvDebug* log) {
    static const char* const tag = "SwitchCompFileCloud";
    EvDebug fallback;
    EvDebug& lg = log != nullptr ? *log : fallback;
    if (params.iType != CFSInitParams::FS_TYPE_CLOUD) {
        lg.DebugLvl(1, tag, "Error: Incompatible fstype [%d].", params.iType);
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_BAD_ARGUMENT, "Not a cloud mount path");
    }
    if (path == nullptr) {
        lg.DebugLvl(1, tag, "Error: szPath is null.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_BAD_ARGUMENT, "No container path");
    }
    std::unique_ptr<TLBaseRemoteFile> remote(GetTLRemoteFile(params));
    if (!remote) {
        lg.DebugLvl(1, tag, "Error: Cannot create cloud interface.");
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_NO_INTERFACE, "No remote file object");
    }
    const std::string copy = SCompactCompanions::Compact2(path);
    const std::string checkpoint = SCompactCompanions::Checkpoint(path);
    auto failed = [&](const char* format, const std::string& a, const std::string& b = std::string()) {
        const CKoError err = remote->GetLastError();
        if (b.empty()) {
            lg.DebugLvl(1, tag, format, a.c_str(), err.AsString().c_str());
        } else {
            lg.DebugLvl(1, tag, format, a.c_str(), b.c_str(), err.AsString().c_str());
        }
        return err;
    };
    if (!remote->OpenFile(checkpoint.c_str(), TLBaseRemoteFile::RFOPEN_CREATE | TLBaseRemoteFile::RFOPEN_WRITE |
                                                  TLBaseRemoteFile::RFOPEN_READ, 0)) {
        return failed("Error: Cannot create [%s]. Error [%s].", checkpoint);
    }
    if (!remote->CloseFile()) return failed("Error: Cannot close handle on [%s]. Error [%s].", checkpoint);
    if (!remote->Delete(path)) return failed("Error: Cannot delete [%s]. Error [%s].", path);
    if (!remote->Rename(copy.c_str(), path, true)) {
        return failed("Error: Cannot rename [%s] to [%s]. Error [%s].", copy, path);
    }
    if (!remote->Delete(checkpoint.c_str())) return failed("Error: Cannot delete [%s]. Error [%s].", checkpoint);
    if (!remote->Delete(copy.c_str())) return failed("Error: Cannot delete [%s]. Error [%s].", copy);
    return CKoError::Success();
}

TLBaseRemoteFile* SingleInstancer_FS::GetTLRemoteFile(const CFSInitParams& params) {
    // The password in clear lives only for the connect: wiped on every path, never logged.
    std::string clear;
    if (CFSInterface::GetDPassword(params.user.sPassword, clear).IsError()) {
        vh::fs::WipeSecret(clear);
        return nullptr;
    }
    std::string root, other;
    TLBaseRemoteFile* remote = nullptr;
    if (TLBaseRemoteFile::GetRootFolderForRemoteHost(params.host.sPath.c_str(), root, other) && !root.empty()) {
        remote = TLBaseRemoteFile::GetRemoteFileInstance(params.iSubType, params.user.sUserName.c_str(), clear.c_str(),
                                                         root.c_str(), params.llJobId, -1);
    }
    vh::fs::WipeSecret(clear);
    return remote;
}

CKoError SingleInstancer_FS::RenameCompactableFile(const std::string& from, const std::string& to, CFSInterface* fs,
                                                   EvDebug* log) {
    static const char* const tag = "RenameCompFile";
    if (!tlassert(log != nullptr && fs != nullptr)) {
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, CMPCT_ERR_BAD_ARGUMENT, "Rename without a log or an interface");
    }
    const uint32_t mountPathId = static_cast<uint32_t>(fs->GetInitParams().iMountPathID);
    RenameMemory& memory = Memory();
    int method = FSRENAME_IN_PLACE;
    {
        TlCriticalSectionLock lock(&memory.cs);
        if (memory.methods.size() > kRenameMemoryLimit) memory.methods.clear();
        auto it = memory.methods.find(mountPathId);
        if (it != memory.methods.end() && it->second != 0) method = it->second;
    }
    bool fellBack = false;
    for (;;) {
        const CKoError err = fs->Rename(from.c_str(), to.c_str(), method);
        if (!err.IsError()) break;
        if (FXErrorUtil::IsErrNo(err, ENOENT)) {
            log->DebugLvl(1, tag, "Error: Compact file not found for rename. [%s].", from.c_str());
            return err;
        }
        if ((method & FSRENAME_IN_PLACE) == 0) {
            log->DebugLvl(1, tag, "Unable to rename file. Flg [%d], [%s] to [%s]. Err [%s]", method, from.c_str(),
                          to.c_str(), err.AsString().c_str());
            return err;
        }
        method = FSRENAME_BY_COPY;
        fellBack = true;
    }
    if (fellBack) {
        TlCriticalSectionLock lock(&memory.cs);
        memory.methods[mountPathId] = FSRENAME_BY_COPY;
    }
    return CKoError::Success();
}
