#include "platform/site/TLPIFileSystemAgent.h"

#include <cerrno>

#include "platform/site/Site.h"

int TLPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int /*quenfieldId*/, std::string& mountPath,
                                                   std::string& userName, std::string& password, int& mountType,
                                                   int& subType, int& extraInfo, int& mountPathAttributes) {
    if (vh::site::Fault("base.getMagneticMountPathInfo")) {
        m_lastError = EIO;
        return 0;
    }
    auto site = vh::site::Site::Current();
    if (!site) {
        m_lastError = ENOENT;
        return 0;
    }
    try {
        vh::site::DbRow r;
        if (!site->db().QueryOne("SELECT path, user_name, type, device_type, attributes FROM mount_paths WHERE id = ?",
                                 {mountPathId}, r)) {
            m_lastError = ENOENT;
            return 0;
        }
        mountPath = r.s(0);
        userName = r.s(1);
        password.clear();  // the site keeps no mount-path passwords
        mountType = static_cast<int>(r.i(2));
        subType = mountType == 7 ? static_cast<int>(r.i(3)) : -1;
        extraInfo = 0;
        mountPathAttributes = static_cast<int>(r.i(4));
        m_lastError = 0;
        return 1;
    } catch (const vh::site::SiteDbError&) {
        m_lastError = EIO;
        return 0;
    }
}
