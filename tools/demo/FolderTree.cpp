#include "tools/demo/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace vh {
namespace demo {
namespace {

using Identity = std::pair<uint64_t, uint64_t>;  // device, inode

// Folders below a site's folder are few (mount paths, volume folders, chunk folders of
// deduplicated volumes); the walk stops short of a tree that is no site's.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxFolders = 200000;

// Adds the identity of every folder below the open folder `fd` (which it closes),
// without following links.
void CollectFolders(int fd, int depth, std::set<Identity>& out) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> subfolders;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) subfolders.emplace_back(e->d_name);
    }
    for (const std::string& name : subfolders) {
        if (out.size() >= kMaxFolders) break;
        const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat st;
        if (::fstat(sub, &st) != 0 || !out.insert(Identity(st.st_dev, st.st_ino)).second || depth >= kMaxDepth) {
            ::close(sub);
            continue;
        }
        CollectFolders(sub, depth + 1, out);
    }
    ::closedir(dir);
}

// Undoes the octal escapes (\040 for a blank) of a path in /proc/self/mountinfo.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 3 < text.size()) {
            out += static_cast<char>(((text[k + 1] - '0') << 6) | ((text[k + 2] - '0') << 3) | (text[k + 3] - '0'));
            k += 3;
        } else {
            out += text[k];
        }
    }
    return out;
}

struct Mount {
    std::string device;  // major:minor
    std::string root;    // the folder of its file system it shows
    std::string point;   // where it shows it
};

std::vector<Mount> Mounts() {
    std::vector<Mount> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent;
        Mount m;
        if (fields >> id >> parent >> m.device >> m.root >> m.point) {
            m.root = Unescape(m.root);
            m.point = Unescape(m.point);
            out.push_back(m);
        }
    }
    return out;
}

// `path` relative to `prefix` ("" for the prefix itself), or false when it lies outside.
bool Below(const std::string& path, const std::string& prefix, std::string& rest) {
    if (prefix == "/") {
        rest = path == "/" ? std::string() : path;
        return true;
    }
    if (path == prefix) {
        rest.clear();
        return true;
    }
    if (path.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
    rest = path.substr(prefix.size());
    return true;
}

}  // namespace

bool LiesInsideTree(const std::string& path, const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LiesInside(path, folder);
    std::set<Identity> tree;
    struct stat st;
    if (::fstat(fd, &st) == 0) tree.insert(Identity(st.st_dev, st.st_ino));
    CollectFolders(fd, 0, tree);
    for (std::string at = ResolvedPath(path);;) {
        if (::stat(at.c_str(), &st) == 0 && tree.count(Identity(st.st_dev, st.st_ino)) != 0) return true;
        if (at == "/" || at.empty()) return false;
        const size_t slash = at.find_last_of('/');
        at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    }
}

std::string PathBehindBindMounts(const std::string& path) {
    const std::vector<Mount> mounts = Mounts();
    // The mount `path` lies on: the one with the longest mount point above it, the last
    // mounted of those on one point.
    const Mount* on = nullptr;
    std::string rest;
    for (const Mount& m : mounts) {
        std::string r;
        if (Below(path, m.point, r) && (on == nullptr || m.point.size() >= on->point.size())) {
            on = &m;
            rest = r;
        }
    }
    if (on == nullptr || on->root == "/") return path;
    const std::string inFileSystem = on->root + rest;
    // The same file system shown from a folder above it, by the mount that shows most.
    const Mount* whole = nullptr;
    std::string under;
    for (const Mount& m : mounts) {
        std::string r;
        if (&m == on || m.device != on->device || !Below(inFileSystem, m.root, r)) continue;
        if (whole == nullptr || m.root.size() < whole->root.size()) {
            whole = &m;
            under = r;
        }
    }
    if (whole == nullptr) return path;
    return whole->point == "/" ? (under.empty() ? "/" : under) : whole->point + under;
}

std::string SiteFolderHolding(const DemoSite& site, const std::string& path) {
    if (LiesInsideTree(path, site.folder)) return site.folder;
    // Mount paths in the site's folder were walked with it.
    for (const vh::site::MountPathRecord& m : site.site->MountPaths()) {
        if (!IsInsideFolder(m.path, site.folder) && LiesInsideTree(path, m.path)) return m.path;
    }
    return std::string();
}

}  // namespace demo
}  // namespace vh
