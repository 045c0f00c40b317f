/*
 * Decides whether a folder may take a new site, and holds the process's current site folder. The
 * refusal check looks for a missing database next to volume folders that still contain data,
 * searching the folder itself and then each of its direct subfolders as a mount path. It only
 * reads the file system and answers with a text, where empty means no objection. The current
 * folder is separate state under a mutex: an explicit setting wins over the environment variable.
 */
#include "platform/util/SiteFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace vh {
namespace {
std::mutex g_mu;
std::string* g_folder = nullptr;  // set explicitly; null: from the environment

// The names in a folder ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool StartsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares as different, so no length check is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "V_" and a volume id.
bool IsVolumeFolderName(const std::string& name) {
    // "V_12" passes, while "V_" and "V_1a" don't: at least one digit is required and nothing but
    // digits may follow.
    if (!StartsWith(name, "V_") || name.size() == 2) return false;
    return name.find_first_not_of("0123456789", 2) == std::string::npos;
}

// Whether a volume folder holds what only a written volume holds.
bool HoldsVolumeData(const std::string& volume) {
    for (const std::string& name : Entries(volume)) {
        // Most of these names count whatever kind of entry they are; an "AF_" name counts only
        // when it is a folder.
        if (StartsWith(name, "CHUNK_") || StartsWith(name, "CHUNKMAP_TRAILER_") || name == "MEDIA_TRAILER" ||
            name == ".tlsivolume" || (StartsWith(name, "AF_") && IsFolder(volume + "/" + name))) {
            return true;
        }
    }
    return false;
}

// The first volume folder with data below the mount path `mountPath`; empty when none.
std::string VolumeWithData(const std::string& mountPath) {
    const std::string magnetic = mountPath + "/TL_MAGNETIC";
    if (!IsFolder(magnetic)) return std::string();
    for (const std::string& name : Entries(magnetic)) {
        const std::string volume = magnetic + "/" + name;
        // The cheap name test comes first, so folders with other names are never opened. With
        // several matches, the one the directory listing gives first is returned.
        if (IsVolumeFolderName(name) && IsFolder(volume) && HoldsVolumeData(volume)) return volume;
    }
    return std::string();
}
}  // namespace

std::string VolumeFolderWithData(const std::string& folderIn) {
    std::string folder = folderIn;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || !IsFolder(folder)) return std::string();
    // The folder may itself be a mount path, so it is tried before its subfolders. The search goes
    // no deeper than that one level.
    std::string volume = VolumeWithData(folder);
    if (volume.empty()) {
        for (const std::string& name : Entries(folder)) {
            const std::string mountPath = folder + "/" + name;
            if (!IsFolder(mountPath)) continue;
            volume = VolumeWithData(mountPath);
            if (!volume.empty()) break;
        }
    }
    return volume;
}

std::string NewSiteRefusal(const std::string& folderIn) {
    std::string folder = folderIn;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return std::string();
    const std::string db = folder + "/site.db";
    struct stat st;
    // lstat makes even a dangling link count as an existing database. Only a definite "not there"
    // goes on to the volume search; errno is read only when lstat has failed.
    if (::lstat(db.c_str(), &st) == 0 || errno != ENOENT) return std::string();  // not a new site
    const std::string volume = VolumeFolderWithData(folder);
    if (volume.empty()) return std::string();
    return "cannot create a new site in [" + folder + "]: it holds the volume folder [" + volume +
           "] of a site whose database [" + db +
           "] is missing; a new site would reuse its volume and chunk ids. Bring the site's database back, or "
           "move the volumes out of the folder";
}

std::string CurrentSiteFolder() {
    std::lock_guard<std::mutex> g(g_mu);
    // The text is returned as a copy made under the lock, since a later set may change or delete
    // the stored string.
    if (g_folder != nullptr) return *g_folder;
    const char* env = std::getenv("VARNHOLD_SITE");
    return env != nullptr ? std::string(env) : std::string();
}

void SetCurrentSiteFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_mu);
    // An empty folder withdraws the explicit setting, and the environment variable applies again.
    if (folder.empty()) {
        delete g_folder;
        g_folder = nullptr;
    } else if (g_folder == nullptr) {
        g_folder = new std::string(folder);
    } else {
        *g_folder = folder;
    }
}

}  // namespace vh
