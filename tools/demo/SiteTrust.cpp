#include "tools/demo/SiteTrust.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

// Why the folder `path` that the site made itself below a mount path (`what`: "the
// volume folder", "the chunk folder") cannot be trusted; "" when it can or is not there.
// The site makes these folders and never a link in their place: a link there, whoever
// made it, would take the site's reads and writes where it leads.
std::string MadeFolderTrustRefusal(const std::string& path, const std::string& what, const std::string& siteFolder) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) return std::string();
    if (S_ISLNK(link.st_mode)) {
        return what + " " + path + " of the site in " + siteFolder + " is a link (made by " + UserName(link.st_uid) +
               "): the site makes its volume and chunk folders itself and follows no link in their place; the site is "
               "not used";
    }
    return TrustRefusal(path, what, siteFolder);
}

// The names in the folder `path` whose entry may be a folder or a link (d_type), sorted.
std::vector<std::string> FolderOrLinkNames(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return out;
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) out.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Every name in the folder `path` ("." and ".." left out), sorted.
std::vector<std::string> AllNames(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return out;
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// What the file `name` in a volume or chunk folder is, for a refusal.
std::string MediaFileKind(const std::string& name) {
    if (name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0) return "the chunk map trailer";
    if (name == "MEDIA_TRAILER") return "the media trailer";
    if (name == ".tlsivolume") return "the volume marker";
    return "the chunk file";
}

// Why a file of the volume or chunk folder `folder` cannot be trusted: the chunks a
// restore reads and the trailers that say what they hold are the site's records on the
// media, and one that another user owns or may write is theirs to change.
std::string MediaFilesTrustRefusal(const std::string& folder, const std::string& siteFolder) {
    for (const std::string& name : AllNames(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st;
        // Folders, and links in any place (which the folders' rule refuses), are judged there.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        const std::string why = TrustRefusal(path, MediaFileKind(name), siteFolder);
        if (!why.empty()) return why;
    }
    return std::string();
}

bool IsVolumeFolderName(const std::string& name) {
    return name.size() > 2 && name.compare(0, 2, "V_") == 0 && name.find_first_not_of("0123456789", 2) == std::string::npos;
}

// The volume folders below the mount path `mountPath` (its TL_MAGNETIC folder and the
// V_<id> folders in it) and the chunk folders in those, held to the same rule as the
// mount path: another user who owns or may write one could move the volume's chunks
// aside, put their own in their place, or read what a backup wrote.
std::string VolumeFoldersTrustRefusal(const std::string& mountPath, const std::string& siteFolder) {
    const std::string volumes = mountPath + "/TL_MAGNETIC";
    std::string why = MadeFolderTrustRefusal(volumes, "the volume folder", siteFolder);
    if (!why.empty()) return why;
    for (const std::string& name : FolderOrLinkNames(volumes)) {
        if (!IsVolumeFolderName(name)) continue;
        const std::string volume = volumes + "/" + name;
        why = MadeFolderTrustRefusal(volume, "the volume folder", siteFolder);
        if (why.empty()) why = MediaFilesTrustRefusal(volume, siteFolder);
        if (!why.empty()) return why;
        for (const std::string& chunk : FolderOrLinkNames(volume)) {
            const std::string path = volume + "/" + chunk;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) continue;
            why = MadeFolderTrustRefusal(path, "the chunk folder", siteFolder);
            if (why.empty() && S_ISDIR(st.st_mode)) why = MediaFilesTrustRefusal(path, siteFolder);
            if (!why.empty()) return why;
        }
    }
    return std::string();
}

}  // namespace

std::string SiteFolderTrustRefusal(const std::string& folder) {
    std::string why = TrustRefusal(folder, "the site folder", std::string());
    if (!why.empty()) return why;
    // The database's log and its index are the database as much as site.db is (the log
    // holds the newest records), and the logs, lock files and settings files are read
    // and written by every command.
    const struct {
        const char* name;
        const char* what;
    } own[] = {
        {"registry", "the settings folder"},
        {"locks", "the lock folder"},
        {"logs", "the log folder"},
        {"site.db", "the site database"},
        {"site.db-wal", "the site database's log"},
        {"site.db-shm", "the site database's shared index"},
        {"site.db-journal", "the site database's journal"},
        {"demo-catalog", "the catalog"},
    };
    for (const auto& o : own) {
        why = TrustRefusal(folder + "/" + o.name, o.what, folder);
        if (!why.empty()) return why;
    }
    const struct {
        const char* folder;
        const char* what;
    } files[] = {
        {"logs", "the log file"},
        {"locks", "the lock file"},
        {"registry", "the settings file"},
    };
    for (const auto& f : files) {
        const std::string in = folder + "/" + f.folder;
        struct stat st;
        // A link in the folder's place was judged above; what it leads to is not walked.
        if (::lstat(in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        for (const std::string& name : AllNames(in)) {
            why = TrustRefusal(in + "/" + name, f.what, folder);
            if (!why.empty()) return why;
        }
    }
    return std::string();
}

std::string MountPathFolderTrustRefusal(const std::string& mountPath, const std::string& siteFolder) {
    const std::string why = TrustRefusal(mountPath, "the mount path", siteFolder);
    return why.empty() ? VolumeFoldersTrustRefusal(mountPath, siteFolder) : why;
}

std::string MountPathTrustRefusal(const DemoSite& site) {
    for (const vh::site::MountPathRecord& m : site.site->MountPaths()) {
        const std::string why = MountPathFolderTrustRefusal(m.path, site.folder);
        if (!why.empty()) return why;
    }
    return std::string();
}

}  // namespace demo
}  // namespace vh
