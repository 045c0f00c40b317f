#pragma once
// Settings object of the file-system agent: the media server's record of each magnetic
// mount path, read from the settings store.
//
// A mount path's settings live in the section "MagneticMountPaths" of the current site,
// one value per field, named "MP<mount path id>.QF<backup-domain id>.<field>":
//   sMountPath, sUserName, sPassword, iMountType, iSubType, iExtraInfo,
//   iMountPathAttributes
// A mount path is known when its sMountPath value exists; absent numbers read as 0 and
// absent texts as empty. The password is handed over as the store keeps it; it is never
// logged here.
#include <cstdint>
#include <string>

#include "platform/base/TLPI.h"

class TLPI_FileSystemAgent : public TLPI_PlatformBase {
public:
    TLPI_FileSystemAgent() = default;

    // 1 with the fields filled when the mount path is known for the backup domain; 0
    // otherwise (getLastError: ENOENT for an unknown mount path, else the store's errno).
    int getMagneticMountPathInfo(int mountPathId, int quenfieldId, std::string& mountPath, std::string& userName,
                                 std::string& password, int& mountType, int& subType, int& extraInfo,
                                 int& mountPathAttributes);

    // Records a mount path's settings (hosts and tests); true on success.
    static bool setMagneticMountPathInfo(int mountPathId, int quenfieldId, const std::string& mountPath,
                                         const std::string& userName, const std::string& password, int mountType,
                                         int subType, int extraInfo, int mountPathAttributes);
};

namespace vh {
namespace fs {
// Number of getMagneticMountPathInfo calls since the last reset (tests check caching).
uint64_t MountPathLookupCount();
void ResetMountPathLookupCount();
}  // namespace fs
}  // namespace vh
