// SingleInstancer_FS: committing a compacted container.
#include "MediaFileSystem/SingleInstancerFS.h"

#include "platform/fs/RemoteFile.h"

CKoError SingleInstancer_FS::SwitchCompactableFile(const CFSInitParams&, const char*, EvDebug*) {
    return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_NOT_AVAILABLE, "SwitchCompactableFile: not available");
}

CKoError SingleInstancer_FS::SwitchCompactableFileCloud(const CFSInitParams&, const char*, EvDebug*) {
    return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_NOT_AVAILABLE, "SwitchCompactableFileCloud: not available");
}

CKoError SingleInstancer_FS::RenameCompactableFile(const std::string&, const std::string&, CFSInterface*, EvDebug*) {
    return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_NOT_AVAILABLE, "RenameCompactableFile: not available");
}

TLBaseRemoteFile* SingleInstancer_FS::GetTLRemoteFile(const CFSInitParams&) { return nullptr; }
