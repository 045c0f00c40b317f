// SingleInstancer_FS: free and remaining space, physical bytes, volume size and the silo hooks.
//
// Not offered on this media yet: every operation here fails with the store's
// "not available" error until it is built.
#include "MediaFileSystem/SingleInstancerFS.h"

int SingleInstancer_FS::getFreeSpaceFromMedia(unsigned long long& freeBytes) {
    freeBytes = 0;
    NotAvailable("SingleInstancer_FS::getFreeSpaceFromMedia");
    return -2;
}

long long SingleInstancer_FS::GetRemainingSpace() { return NotAvailable("SingleInstancer_FS::GetRemainingSpace"); }

int SingleInstancer_FS::UpdateNumPhysicalBytes(long long) { return NotAvailable("SingleInstancer_FS::UpdateNumPhysicalBytes"); }

int SingleInstancer_FS::updateVolumeSize() { return NotAvailable("SingleInstancer_FS::updateVolumeSize"); }

int SingleInstancer_FS::ReleaseSiloVolResourceLock(unsigned int, bool, bool) {
    NotAvailable("SingleInstancer_FS::ReleaseSiloVolResourceLock");
    return 1;
}

int SingleInstancer_FS::CheckAndRecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int,
                                                     unsigned int&, unsigned int&, void*, bool) {
    NotAvailable("SingleInstancer_FS::CheckAndRecallVolumeFromTape");
    return 1;
}

int SingleInstancer_FS::RecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int, bool) {
    NotAvailable("SingleInstancer_FS::RecallVolumeFromTape");
    return 1;
}

bool SingleInstancer_FS::QuerySILOVolumeInfoFromQH(unsigned int, int, unsigned int) {
    NotAvailable("SingleInstancer_FS::QuerySILOVolumeInfoFromQH");
    return false;
}
