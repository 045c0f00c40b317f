#include "tools/demo/SiteTrust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vh {
namespace demo {
namespace {

std::string UserName(uid_t uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

// Why `path`, `what` of the site in `siteFolder`, cannot be trusted; "" when it can or
// is not there. What a link in its place leads to is held to the rule, and so is the
// link itself (whoever made it decides where it leads).
std::string TrustRefusal(const std::string& path, const std::string& what, const std::string& siteFolder) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) return std::string();
    const uid_t me = ::geteuid();
    const auto owner = [&](const struct stat& st) { return st.st_uid == me || st.st_uid == 0; };
    const std::string name = what + " " + path;
    const std::string tail = siteFolder.empty() ? std::string()
                                                : " of the site in " + siteFolder;
    const std::string danger =
        ": another user could move the site's mount paths, catalog and logs aside and put their own in place";
    if (S_ISLNK(link.st_mode) && !owner(link)) {
        return name + tail + " is a link made by " + UserName(link.st_uid) + ", not by you or root" + danger +
               "; the site is not used";
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string();
    if (!owner(st)) {
        return name + tail + " belongs to " + UserName(st.st_uid) + ", not to you or root" + danger +
               "; the site is not used (give a site folder of your own)";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return name + tail + " can be written by other users (mode " + mode + ")" + danger +
               "; the site is not used (take their write permission away: chmod go-w " + path + ")";
    }
    return std::string();
}

}  // namespace

std::string SiteFolderTrustRefusal(const std::string& folder) {
    std::string why = TrustRefusal(folder, "the site folder", std::string());
    if (!why.empty()) return why;
    const struct {
        const char* name;
        const char* what;
    } own[] = {
        {"registry", "the settings folder"}, {"locks", "the lock folder"}, {"logs", "the log folder"},
        {"site.db", "the site database"},    {"demo-catalog", "the catalog"},
    };
    for (const auto& o : own) {
        why = TrustRefusal(folder + "/" + o.name, o.what, folder);
        if (!why.empty()) return why;
    }
    return std::string();
}

std::string MountPathTrustRefusal(const DemoSite& site) {
    for (const vh::site::MountPathRecord& m : site.site->MountPaths()) {
        const std::string why = TrustRefusal(m.path, "the mount path", site.folder);
        if (!why.empty()) return why;
    }
    return std::string();
}

}  // namespace demo
}  // namespace vh
