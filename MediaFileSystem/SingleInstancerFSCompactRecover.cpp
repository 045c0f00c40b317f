// SingleInstancer_FS: recovery of interrupted compactions.
//
// Not offered yet: every operation here fails with the store's "not available" error
// until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

#include "platform/base/EvDebug.h"

namespace {

CKoError CompactRecoverNotAvailable(const char* function, EvDebug* log) {
    EvDebug fallback;
    (log != nullptr ? log : &fallback)->DebugLvl(1, function, "%s: not available", function);
    return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, SIFS_ERR_NOT_AVAILABLE, "%s: not available", function);
}

}  // namespace

CKoError SingleInstancer_FS::RecoverCompactableFileByParams(CFSInitParams&, const char*, ECompactFileType, EvDebug* log,
                                                            bool) {
    return CompactRecoverNotAvailable("RecoverCompactableFileByParams", log);
}

CKoError SingleInstancer_FS::RecoverCompactableFileByInterface(CFSInterface*, const char*, ECompactFileType,
                                                               EvDebug* log, bool) {
    return CompactRecoverNotAvailable("RecoverCompactableFileByInterface", log);
}

CKoError SingleInstancer_FS::RecoverCompactableFileEx(CFSInterface*, const char*, EvDebug* log, bool) {
    return CompactRecoverNotAvailable("RecoverCompactableFileEx", log);
}

CKoError SingleInstancer_FS::RecoverCompactableFileEx2(CFSInterface*, const char*, EvDebug* log, bool, bool&) {
    return CompactRecoverNotAvailable("RecoverCompactableFileEx2", log);
}

CKoError SingleInstancer_FS::RecoverCompactableFileByInterfaceCloud(CFSInterface*, const char*, EvDebug* log) {
    return CompactRecoverNotAvailable("RecoverCompactableFileByInterfaceCloud", log);
}

CKoError SingleInstancer_FS::ShouldRecoverCompactableFile(CFSInterface*, const char*, EvDebug* log, bool&, bool&) {
    return CompactRecoverNotAvailable("ShouldRecoverCompactableFile", log);
}

bool SingleInstancer_FS::IsSfileHardLink(const std::string&) {
    CompactRecoverNotAvailable("IsSfileHardLink", nullptr);
    return false;
}

int SingleInstancer_FS::GetPermissionsResetFlag(EvDebug*) { return 0; }

CKoError SingleInstancer_FS::AttemptPermissionsReset(CFSInterface*, const char*, EvDebug* log, bool, bool&) {
    return CompactRecoverNotAvailable("AttemptPermissionsReset", log);
}

bool SingleInstancer_FS::SetFilePermissionsForEveryone(const std::string&, bool, EvDebug*) { return false; }

int SingleInstancer_FS::SetFolderPermissionsForEveryone(const std::string&, EvDebug*) { return 0; }
