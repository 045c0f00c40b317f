// SingleInstancer_FS: the mount-path list of the volume, hybrid volumes and their cache mount paths.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

int SingleInstancer_FS::AddMPInfoToList(SMountInfo&) {
    NotAvailable("SingleInstancer_FS::AddMPInfoToList");
    return 1;
}

long long SingleInstancer_FS::FindCacheMountPath(unsigned long long, unsigned int, CHybridVolumesIndexFile*, unsigned int,
                                                 EvDebug*, bool*, bool) {
    TLlog(nullptr, 1, "%s: not available on this media yet", "SingleInstancer_FS::FindCacheMountPath");
    return -1;
}

extern "C" int LookupMountPathInfo(int mountPathId, int quenfieldId, SMountInfo& info) {
    return media_fs::LookupMPInfoFromReg(mountPathId, quenfieldId, info);
}
