#include "tools/demo/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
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
