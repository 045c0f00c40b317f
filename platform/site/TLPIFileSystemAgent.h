// The settings store's view of disk mount paths (TLPI_FileSystemAgent), answered from
// the site's mount-path table: path, access user and password, mount type (the mount
// path's type: 0 local disk, 7 cloud), sub-type (-1 for a plain path, else the cloud
// device type), extra information (0) and the mount path's attribute bits.
#pragma once

#include <string>

class TLPI_FileSystemAgent {
public:
    TLPI_FileSystemAgent() = default;

    // 1 when the mount path is known, else 0 with getLastError set (ENOENT: no such
    // mount path or no site; EIO: the site failed). The backup-domain id is accepted
    // for every mount path: the site keeps one table for all domains.
    int getMagneticMountPathInfo(int mountPathId, int quenfieldId, std::string& mountPath, std::string& userName,
                                 std::string& password, int& mountType, int& subType, int& extraInfo,
                                 int& mountPathAttributes);
    unsigned long getLastError() const { return m_lastError; }

private:
    unsigned long m_lastError = 0;
};
