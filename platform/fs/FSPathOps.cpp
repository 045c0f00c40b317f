// CFSInterface: folder, space and walk operations over POSIX calls, with the fault table
// of FaultInjection.h consulted first.
#include "platform/fs/FSPathOps.h"

#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"

#include <cerrno>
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

std::mutex g_spaceMu;
std::vector<std::pair<std::string, uint64_t>> g_freeSpace;

CKoError ErrNo(const FXCodeLocation& loc, int err, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(loc, err, "%s [%s] failed: %s", what, path.c_str(), std::strerror(err));
}

std::string Str(const char* p) { return p != nullptr ? p : ""; }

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

}  // namespace fs
}  // namespace vh

CKoError CFSInterface::CheckPath(const char* path, bool& isFolder) {
    isFolder = false;
    std::string p = Str(path);
    fi::LogCall(FsOp::CheckPath, p);
    fi::FaultDecision d = fi::Check(FsOp::CheckPath, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "path query", p);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return ErrNo(FX_CODE_LOCATION, errno, "path query", p);
    isFolder = S_ISDIR(st.st_mode);
    return CKoError::Success();
}

CKoError CFSInterface::GetSpace(const char* path, uint64_t& totalBytes, uint64_t& freeBytes) {
    totalBytes = 0;
    freeBytes = 0;
    std::string p = Str(path);
    fi::LogCall(FsOp::Space, p);
    fi::FaultDecision d = fi::Check(FsOp::Space, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "space", p);
    {
        std::lock_guard<std::mutex> lk(g_spaceMu);
        for (auto it = g_freeSpace.rbegin(); it != g_freeSpace.rend(); ++it) {
            if (it->first.empty() || p.find(it->first) != std::string::npos) {
                freeBytes = it->second;
                totalBytes = freeBytes;
                struct statvfs vfs;
                if (::statvfs(p.c_str(), &vfs) == 0) totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
                if (totalBytes < freeBytes) totalBytes = freeBytes;
                return CKoError::Success();
            }
        }
    }
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) != 0) return ErrNo(FX_CODE_LOCATION, errno, "space", p);
    totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // A mount path that the site gave a capacity answers by that capacity, so that a
    // disk can be made full without filling a real file system.
    int64_t siteFree = 0;
    if (vh::site::SiteCapacityFreeBytes(p, siteFree)) {
        freeBytes = static_cast<uint64_t>(siteFree);
        if (totalBytes < freeBytes) totalBytes = freeBytes;
    }
    return CKoError::Success();
}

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
        for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) todo.push_back(p.substr(0, at));
    }
    todo.push_back(p);
    for (const std::string& f : todo) {
        if (f.empty() || f.back() == '/') continue;
        if (::mkdir(f.c_str(), static_cast<mode_t>(mode & 07777)) != 0 && errno != EEXIST) {
            return ErrNo(FX_CODE_LOCATION, errno, "create folder", f);
        }
    }
    struct stat st;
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
    if (::rmdir(p.c_str()) != 0) return ErrNo(FX_CODE_LOCATION, errno, "delete folder", p);
    return CKoError::Success();
}

CKoError CFSInterface::Rename(const char* from, const char* to) {
    std::string a = Str(from);
    std::string b = Str(to);
    fi::LogCall(FsOp::Rename, a, 0, 0, -1, 0, b);
    fi::FaultDecision d = fi::Check(FsOp::Rename, a);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "rename", a);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "rename", a);
    if (::rename(a.c_str(), b.c_str()) != 0) return ErrNo(FX_CODE_LOCATION, errno, "rename", a);
    return CKoError::Success();
}

CKoError CFSInterface::Walk(const char* path, void* context, int depth, bool followLinks, WalkCallback callback) {
    std::string p = Str(path);
    fi::LogCall(FsOp::Walk, p);
    fi::FaultDecision d = fi::Check(FsOp::Walk, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "walk", p);
    if (callback == nullptr) return ErrNo(FX_CODE_LOCATION, EINVAL, "walk", p);
    if (depth == 0) return CKoError::Success();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return WalkFolder(p, context, depth, followLinks, callback);
}
