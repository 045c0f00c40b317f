#include "platform/site/TLPIFileSystemAgent.h"

#include <cerrno>

#include "platform/site/Site.h"

namespace {

int siteMountPathInfo(int mountPathId, int /*backupDomainId*/, vh::base::MagneticMountPathInfo* out) {
    if (vh::site::Fault("base.getMagneticMountPathInfo")) return EIO;
    auto site = vh::site::Site::Current();
    if (!site) return ENOENT;
    try {
        vh::site::DbRow r;
        if (!site->db().QueryOne("SELECT path, user_name, type, device_type, attributes FROM mount_paths WHERE id = ?",
                                 {mountPathId}, r)) {
            return ENOENT;
        }
        out->mountPath = r.s(0);
        out->userName = r.s(1);
        // The stored form of the user's password (deduplicated libraries keep one); never
        // the password in clear.
        vh::site::DbRow pw;
        out->password = site->db().QueryOne("SELECT stored FROM mount_path_passwords WHERE mount_path_id = ?",
                                            {mountPathId}, pw)
                            ? pw.s(0)
                            : std::string();
        out->mountType = static_cast<int>(r.i(2));
        out->subType = out->mountType == 7 ? static_cast<int>(r.i(3)) : -1;
        out->extraInfo = 0;
        out->attributes = static_cast<int>(r.i(4));
        return 0;
    } catch (const vh::site::SiteDbError&) {
        return EIO;
    }
}

// Installed when the library is loaded, so every process that has a site answers from it.
const bool g_providerInstalled = (vh::base::SetMountPathInfoProvider(siteMountPathInfo), true);

}  // namespace
