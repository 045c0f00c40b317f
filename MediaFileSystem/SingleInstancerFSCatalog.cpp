// SingleInstancer_FS: catalog scan of a volume into the chunk collect file, and its walk callback.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>

int SingleInstancer_FS::InitCatalogOperationOnMedia(int) { return NotAvailable("SingleInstancer_FS::InitCatalogOperationOnMedia"); }

int SingleInstancer_FS::TraverseMountPathDirectory(const std::string&) {
    return NotAvailable("SingleInstancer_FS::TraverseMountPathDirectory");
}

CKoError SingleInstancer_FS::MountPathWalkerStatic(const char* folder, const char* name, bool isFolder, void* context) {
    SingleInstancer_FS* self = static_cast<SingleInstancer_FS*>(context);
    if (self == nullptr) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The catalog walk was given no media object");
    return self->MountPathWalker(folder, name, isFolder);
}

CKoError SingleInstancer_FS::MountPathWalker(const char*, const char*, bool) {
    NotAvailable("SingleInstancer_FS::MountPathWalker");
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOSYS, "The catalog walk is not available on this media yet");
}
