// CFSInterface: folder, space and walk operations over POSIX calls, with the fault table
// of FaultInjection.h consulted first.
#include "platform/fs/FSPathOps.h"

#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using vh::fs::FsOp;
namespace fi = vh::fs::detail;

// Guards both lists below. It is not recursive: a function that holds it must not call one that
// takes it, which is why GetSpace lets it go before SizedFileSystemSpace. The walks over sized
// folders run without it, since they can take long.
std::mutex g_spaceMu;
// Part of a path and the free bytes to report for it, in the order they were set. The part may
// match anywhere in a path.
std::vector<std::pair<std::string, uint64_t>> g_freeSpace;
// Folders that stand in for small file systems: absolute folder -> total bytes.
std::vector<std::pair<std::string, uint64_t>> g_sizedFolders;
// Lets a write skip the mutex and the path work while no folder is sized. Relaxed order is enough
// because the list itself is read under the mutex.
std::atomic<bool> g_anySized{false};

// `path` as an absolute path without trailing slashes (lexically: links are not resolved).
std::string AbsolutePath(const std::string& path) {
    // In the working directory /work, "a/b/" becomes "/work/a/b" and an empty path "/work". Parts
    // such as ".." stay in the text, so two spellings of one folder can still differ.
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
        p = std::string(cwd) + (p.empty() ? "" : "/" + p);
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The slash after the prefix keeps neighbours apart: /data/a holds /data/a/b but not /data/ab.
// Neither argument may end in a slash, except the root folder.
bool IsBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Bytes held by the regular files below `folder` (links are not followed).
uint64_t BytesBelow(const std::string& folder) {
    uint64_t total = 0;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as empty and an entry that cannot be queried is passed
    // over, so the sum is a best effort and reports no error.
    if (dir == nullptr) return 0;
    // Subfolders are gathered and entered only after closedir, so one directory at a time is open,
    // however deep the tree.
    std::vector<std::string> folders;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string full = folder + "/" + e->d_name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) continue;
        // Adds the file's length, not its allocated blocks: a file with holes counts in full, and
        // one with two names below the folder counts twice.
        if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
        else if (S_ISDIR(st.st_mode)) folders.push_back(full);
    }
    ::closedir(dir);
    for (const std::string& f : folders) total += BytesBelow(f);
    return total;
}

// The sized folder that holds `path` (the innermost), or false.
bool SizedFolderOf(const std::string& path, std::string& folder, uint64_t& total) {
    if (!g_anySized.load(std::memory_order_relaxed)) return false;
    const std::string p = AbsolutePath(path);
    std::lock_guard<std::mutex> lk(g_spaceMu);
    bool found = false;
    for (const auto& sized : g_sizedFolders) {
        // Of two folders that hold the same path, the longer is the inner one. For /m/a/b/f both
        // /m and /m/a/b match, and /m/a/b wins in either order of the list.
        if (IsBelow(p, sized.first) && (!found || sized.first.size() >= folder.size())) {
            folder = sized.first;
            total = sized.second;
            found = true;
        }
    }
    return found;
}

// Bytes held below `folder`, without those of nested sized folders (file systems of
// their own).
uint64_t UsedBytesOf(const std::string& folder) {
    uint64_t used = BytesBelow(folder);
    std::vector<std::string> nested;
    {
        // The names are copied out so that the walks below run without the mutex.
        std::lock_guard<std::mutex> lk(g_spaceMu);
        for (const auto& sized : g_sizedFolders)
            if (sized.first != folder && IsBelow(sized.first, folder)) nested.push_back(sized.first);
    }
    for (const std::string& n : nested) {
        const uint64_t inner = BytesBelow(n);
        // If /m holds 900 bytes, 300 of them below the nested /m/n, 600 remain. Files may change
        // between the two walks, so the result stops at 0 and does not wrap around.
        used = used > inner ? used - inner : 0;
    }
    return used;
}

CKoError ErrNo(const FXCodeLocation& loc, int err, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(loc, err, "%s [%s] failed: %s", what, path.c_str(), std::strerror(err));
}

std::string Str(const char* p) { return p != nullptr ? p : ""; }

// Reads and closes the folder before the first callback, so the callback may remove or rename
// entries, and no descriptor stays open during the descent. A subfolder that is gone when the walk
// wants to enter it ends the walk with an error, so a callback must not remove folders still to be
// entered.
CKoError WalkFolder(const std::string& folder, void* context, int depth, bool followLinks,
                    CFSInterface::WalkCallback callback) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return ErrNo(FX_CODE_LOCATION, errno, "walk", folder);
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string full = folder + "/" + name;
        struct stat st;
        // With followLinks a link to a folder is reported and entered as a folder, while a link
        // without a target gives ENOENT and is left out. Without it lstat sees the link itself,
        // which is never a folder.
        int rc = followLinks ? ::stat(full.c_str(), &st) : ::lstat(full.c_str(), &st);
        if (rc != 0) {
            if (errno == ENOENT) continue;  // vanished while walking
            int err = errno;
            ::closedir(dir);
            return ErrNo(FX_CODE_LOCATION, err, "walk", full);
        }
        entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    for (const auto& entry : entries) {
        CKoError rc = callback(folder.c_str(), entry.first.c_str(), entry.second, context);
        if (rc.IsError()) return rc;
        // Depth 2 enters the subfolders with depth 1, where this test ends the descent. A negative
        // depth is handed on unchanged and so never reaches 1.
        if (entry.second && depth != 1) {
            rc = WalkFolder(folder + "/" + entry.first, context, depth < 0 ? depth : depth - 1, followLinks, callback);
            if (rc.IsError()) return rc;
        }
    }
    return CKoError::Success();
}

}  // namespace

namespace vh {
namespace fs {

void SetFreeSpace(const std::string& pathPart, uint64_t freeBytes) {
    std::lock_guard<std::mutex> lk(g_spaceMu);
    g_freeSpace.emplace_back(pathPart, freeBytes);
}

void ClearFreeSpace() {
    std::lock_guard<std::mutex> lk(g_spaceMu);
    g_freeSpace.clear();
}

void SetFileSystemSize(const std::string& folder, uint64_t totalBytes) {
    // Brought to one form first, so that "/m/" and "/m" share an entry and a second call replaces
    // the size.
    const std::string f = AbsolutePath(folder);
    std::lock_guard<std::mutex> lk(g_spaceMu);
    for (auto& sized : g_sizedFolders) {
        if (sized.first == f) {
            sized.second = totalBytes;
            return;
        }
    }
    g_sizedFolders.emplace_back(f, totalBytes);
    g_anySized.store(true, std::memory_order_relaxed);
}

void ClearFileSystemSizes() {
    std::lock_guard<std::mutex> lk(g_spaceMu);
    g_sizedFolders.clear();
    g_anySized.store(false, std::memory_order_relaxed);
}

namespace detail {

// The outputs are touched only when true is returned. The used bytes are counted afresh by walking
// the folder on each call, so deletes and writes of other processes are seen without bookkeeping,
// at the price of a walk for each write into a sized folder.
bool SizedFileSystemSpace(const std::string& path, uint64_t& totalBytes, uint64_t& freeBytes) {
    std::string folder;
    uint64_t total = 0;
    if (!SizedFolderOf(path, folder, total)) return false;
    const uint64_t used = UsedBytesOf(folder);
    totalBytes = total;
    // A folder already fuller than its set size has 0 bytes free.
    freeBytes = used < total ? total - used : 0;
    return true;
}

// Tells how many of `length` bytes fit when written at `offset`. Where it cannot tell (no sized
// folder, no descriptor, a failed query) it admits them all and leaves the outcome to the system
// call.
uint64_t SizedFileSystemAdmit(const std::string& path, int fd, int64_t offset, uint64_t length) {
    uint64_t total = 0, freeBytes = 0;
    if (length == 0 || !SizedFileSystemSpace(path, total, freeBytes)) return length;
    // A negative offset asks for the descriptor's present position.
    if (offset < 0 && fd >= 0) offset = static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || offset < 0) return length;
    // Only bytes past the file's end take new room.
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t growth = end > size ? end - size : 0;
    if (growth <= freeBytes) return length;
    // A 1000-byte file written at 800 with 500 bytes ends at 1300 and grows by 300. With 100 free,
    // 200 are over, so 300 are admitted: 200 that overwrite and 100 new ones. A start far past the
    // end counts the gap as growth too, so `over` can exceed `length` and nothing is admitted.
    const uint64_t over = growth - freeBytes;
    return over >= length ? 0 : length - over;
}

}  // namespace detail

}  // namespace fs
}  // namespace vh

CKoError CFSInterface::CheckPath(const char* path, bool& isFolder) {
    isFolder = false;
    std::string p = Str(path);
    fi::LogCall(FsOp::CheckPath, p);
    fi::FaultDecision d = fi::Check(FsOp::CheckPath, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "path query", p);
    struct stat st;
    // Follows links, so a mount path that is a link to a folder passes as a folder.
    if (::stat(p.c_str(), &st) != 0) return ErrNo(FX_CODE_LOCATION, errno, "path query", p);
    isFolder = S_ISDIR(st.st_mode);
    return CKoError::Success();
}

// Takes the first source that knows the path: a value from SetFreeSpace, then a sized folder, then
// the real file system. A SetFreeSpace value is returned as it is; the other two are still held to
// the site's capacity.
CKoError CFSInterface::GetSpace(const char* path, uint64_t& totalBytes, uint64_t& freeBytes) {
    totalBytes = 0;
    freeBytes = 0;
    std::string p = Str(path);
    fi::LogCall(FsOp::Space, p);
    fi::FaultDecision d = fi::Check(FsOp::Space, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "space", p);
    {
        std::lock_guard<std::mutex> lk(g_spaceMu);
        // Searched from the newest entry back, so a later setting overrides an earlier one. An
        // empty part matches every path.
        for (auto it = g_freeSpace.rbegin(); it != g_freeSpace.rend(); ++it) {
            if (it->first.empty() || p.find(it->first) != std::string::npos) {
                freeBytes = it->second;
                totalBytes = freeBytes;
                struct statvfs vfs;
                if (::statvfs(p.c_str(), &vfs) == 0) totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
                // The set value may exceed the real file system; the total is lifted with it so
                // that free never exceeds total.
                if (totalBytes < freeBytes) totalBytes = freeBytes;
                return CKoError::Success();
            }
        }
    }
    if (!fi::SizedFileSystemSpace(p, totalBytes, freeBytes)) {
        struct statvfs vfs;
        if (::statvfs(p.c_str(), &vfs) != 0) return ErrNo(FX_CODE_LOCATION, errno, "space", p);
        totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        // f_bavail leaves out the blocks reserved for the superuser, so this is the room an
        // ordinary process has. Both block counts are in units of f_frsize.
        freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    // A mount path that the site gave a capacity has no more room than that capacity
    // leaves, and no more than its file system has free: several mount paths may share
    // one file system, and other files take from it too.
    int64_t siteFree = 0;
    if (vh::site::SiteCapacityFreeBytes(p, siteFree) && static_cast<uint64_t>(siteFree) < freeBytes) {
        freeBytes = static_cast<uint64_t>(siteFree);
    }
    return CKoError::Success();
}

// The call log and the fault table see this as FsOp::Stat, and an override of Stat serves it as
// well.
CKoError CFSInterface::GetAttributes(const char* path, struct stat& st) { return Stat(path, st); }

CKoError CFSInterface::CreateFolder(const char* path, bool recursive) { return CreateFolder(path, recursive, 0777); }

CKoError CFSInterface::CreateFolder(const char* path, bool recursive, unsigned int mode) {
    std::string p = Str(path);
    fi::LogCall(FsOp::CreateFolder, p);
    fi::FaultDecision d = fi::Check(FsOp::CreateFolder, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "create folder", p);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "create folder", p);
    if (p.empty()) return ErrNo(FX_CODE_LOCATION, ENOENT, "create folder", p);
    std::vector<std::string> todo;
    if (recursive) {
        // The search starts at 1 to pass the leading slash. "/a/b/c" gives "/a" and "/a/b", and
        // the full path is added below: parents come first, as mkdir needs them.
        for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) todo.push_back(p.substr(0, at));
    }
    todo.push_back(p);
    for (const std::string& f : todo) {
        // A doubled slash leaves a prefix such as "/a/" from "/a//b"; its folder was made by the
        // entry before it.
        if (f.empty() || f.back() == '/') continue;
        // EEXIST is accepted, so existing parents and another process making the same tree do no
        // harm.
        if (::mkdir(f.c_str(), static_cast<mode_t>(mode & 07777)) != 0 && errno != EEXIST) {
            return ErrNo(FX_CODE_LOCATION, errno, "create folder", f);
        }
    }
    struct stat st;
    // mkdir also gives EEXIST when the name belongs to a file, so only this check shows that a
    // folder is really there.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrNo(FX_CODE_LOCATION, ENOTDIR, "create folder", p);
    return CKoError::Success();
}

CKoError CFSInterface::DeleteFolder(const char* path, int option) {
    (void)option;
    std::string p = Str(path);
    fi::LogCall(FsOp::DeleteFolder, p);
    fi::FaultDecision d = fi::Check(FsOp::DeleteFolder, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "delete folder", p);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "delete folder", p);
    // rmdir refuses a folder that still has entries, so no content is lost here.
    if (::rmdir(p.c_str()) != 0) return ErrNo(FX_CODE_LOCATION, errno, "delete folder", p);
    return CKoError::Success();
}

CKoError CFSInterface::SyncFolder(const char* path) {
    const std::string p = Str(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Saved before the log call can change errno. SyncFolderAt logs for itself, so only a
        // failed open is logged here.
        const int err = errno;
        fi::LogCall(FsOp::SyncFolder, p);
        return ErrNo(FX_CODE_LOCATION, err, "sync folder", p);
    }
    CKoError rc = vh::fs::SyncFolderAt(fd, p);
    ::close(fd);
    return rc;
}

namespace vh {
namespace fs {

// Leaves `fd` open: it stays with the caller.
CKoError SyncFolderAt(int fd, const std::string& path) {
    fi::LogCall(FsOp::SyncFolder, path);
    fi::FaultDecision d = fi::Check(FsOp::SyncFolder, path);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "sync folder", path);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "sync folder", path);
    // Crash tests that switch the real sync off simulate their cut themselves.
    if (!SyncToDisk()) return CKoError::Success();
    if (::fsync(fd) != 0) return ErrNo(FX_CODE_LOCATION, errno, "sync folder", path);
    return CKoError::Success();
}

}  // namespace fs
}  // namespace vh

CKoError CFSInterface::Rename(const char* from, const char* to) {
    std::string a = Str(from);
    std::string b = Str(to);
    fi::LogCall(FsOp::Rename, a, 0, 0, -1, 0, b);
    // Faults are looked up by the source name alone; the target goes only into the log.
    fi::FaultDecision d = fi::Check(FsOp::Rename, a);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "rename", a);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "rename", a);
    // Replaces an existing target in one step, and fails with EXDEV when the two lie on different
    // file systems. The new name is not yet durable: that takes a SyncFolder of the folders
    // concerned.
    if (::rename(a.c_str(), b.c_str()) != 0) return ErrNo(FX_CODE_LOCATION, errno, "rename", a);
    return CKoError::Success();
}

CKoError CFSInterface::Walk(const char* path, void* context, int depth, bool followLinks, WalkCallback callback) {
    std::string p = Str(path);
    fi::LogCall(FsOp::Walk, p);
    fi::FaultDecision d = fi::Check(FsOp::Walk, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "walk", p);
    if (callback == nullptr) return ErrNo(FX_CODE_LOCATION, EINVAL, "walk", p);
    // Returns before the folder is touched, so with depth 0 a missing path is no error.
    if (depth == 0) return CKoError::Success();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return WalkFolder(p, context, depth, followLinks, callback);
}
