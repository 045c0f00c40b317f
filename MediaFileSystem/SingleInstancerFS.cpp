// SingleInstancer_FS: the static volume size walk of deduplicated disk stores.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <strings.h>
#include <sys/stat.h>

#include "platform/base/EvDebug.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

long long SingleInstancer_FS::AllocatedSize(long long length, long long blocks) {
    // Some file systems (and some network shares) report no blocks at all: the length is
    // then the best figure there is.
    if (blocks <= 0 || length <= blocks * 512) return length;
    return blocks * 512;
}

CKoError SingleInstancer_FS::GetSizeWalkerStatic(const char* parent, const char* name, bool isFolder, void* context) {
    if (name == nullptr || ::strcasecmp(name, ".") == 0 || ::strcasecmp(name, "..") == 0 || isFolder) {
        return CKoError::Success();
    }
    SSizeWalkContext* walk = static_cast<SSizeWalkContext*>(context);
    if (walk == nullptr || walk->pFS == nullptr || walk->pllSize == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The size walk was given no context");
    }
    const std::string path = CKoPath::Append(parent != nullptr ? parent : "", name);
    struct stat st;
    CKoError err = walk->pFS->GetAttributes(path.c_str(), st);
    if (err.IsError()) {
        EvDebug log;
        log.debug("Failed to get size of file [%s] due to error [%s]", path.c_str(), err.AsString().c_str());
        return err;
    }
    *walk->pllSize += AllocatedSize(static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks));
    return CKoError::Success();
}

CKoError SingleInstancer_FS::GetSizeOfVolumeDirectory(CFSInterface* fs, const char* path, long long* size) {
    if (size == nullptr || fs == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The volume size walk was given no %s",
                                       size == nullptr ? "total" : "file-system object");
    }
    *size = 0;
    SSizeWalkContext context;
    context.pFS = fs;
    context.pllSize = size;
    CKoError err = fs->Walk(path, &context, 3, false, &SingleInstancer_FS::GetSizeWalkerStatic);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    return CKoError::Success();
}
