/*
 * Maps object operations onto plain files below one root folder. The static entry points check the
 * root and hand out an object bound to it; after that each path goes through Resolve before the
 * disk is touched. An object has one handle at a time, described by m_fd, m_sOpenPath and
 * m_sUploadPath, and a non-empty upload path is what marks that handle as writing. OpenFile must
 * come before WriteFile or ReadFile, and only a successful CloseFile renames the upload file to
 * the object's name. Failures of the member operations end in Fail, which keeps the error for
 * GetLastError.
 */
#include "platform/fs/RemoteFile.h"

#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FileCopy.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vh::fs::FsOp;
namespace fi = vh::fs::detail;

// Work files with these prefixes sit beside real objects, so Hidden must know both, or
// half-written data would show up in listings.
const char kUploadPrefix[] = ".upload-";
const char kCopyPrefix[] = ".rename-";

CKoError ErrNo(const FXCodeLocation& loc, int err, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(loc, err, "cloud %s [%s] failed: %s", what, path.c_str(), std::strerror(err));
}

// Fixes the arguments that are the same for each record here: offset -1, as no position is
// tracked, and the remote mark.
void LogCall(FsOp op, const std::string& path, int flags = 0, uint64_t length = 0,
             const std::string& target = std::string()) {
    fi::LogCall(op, path, flags, 0, -1, length, target, true);
}

// Strips trailing slashes (but keeps "/").
std::string Trimmed(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "/s/a/b" gives "/s/a", "/a" gives "/", and a name without a slash gives ".".
std::string FolderOf(const std::string& p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Makes every missing folder of `folder` below `root` (0700, as store folders are).
int MakeFolders(const std::string& root, const std::string& folder) {
    if (folder.size() <= root.size()) return 0;
    // Each prefix that ends before a slash or at the end of the string is made, parents first.
    // With root "/s" and folder "/s/a/b", the stops are 4 and 6, making "/s/a" and then "/s/a/b".
    for (size_t at = root.size() + 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string f = folder.substr(0, at);
        if (::mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    // EEXIST was accepted above even if a plain file has the name, so the final path is checked to
    // really be a folder.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool Hidden(const char* name) {
    return std::strncmp(name, kUploadPrefix, sizeof kUploadPrefix - 1) == 0 ||
           std::strncmp(name, kCopyPrefix, sizeof kCopyPrefix - 1) == 0;
}

// Appends to `files` in directory order, unsorted, each folder before its contents. `prefix`
// carries the path walked so far, so object "b" in sub-folder "a" is named "a/b". With
// `filesOnly`, folders are left out of the result but still descended into. On an error `files`
// may hold a partial listing, which the caller has to drop.
int ListFolder(const std::string& local, const std::string& prefix, bool filesOnly, bool recursive,
               std::vector<TLRemoteFileInfo>& files) {
    DIR* dir = ::opendir(local.c_str());
    if (dir == nullptr) return errno == ENOENT ? 0 : errno;
    // Entries are gathered and the directory closed before any recursion, so a deep tree holds
    // only one directory stream open at a time.
    std::vector<std::pair<std::string, struct stat>> entries;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || Hidden(e->d_name)) continue;
        struct stat st;
        // lstat does not follow symbolic links, so a link is neither a folder nor a regular file
        // here and is skipped; recursion cannot loop through one.
        if (::lstat((local + "/" + e->d_name).c_str(), &st) != 0) continue;  // gone meanwhile
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;          // no object
        entries.emplace_back(e->d_name, st);
    }
    ::closedir(dir);
    for (const auto& entry : entries) {
        const bool folder = S_ISDIR(entry.second.st_mode);
        const std::string name = prefix + entry.first;
        if (!folder || !filesOnly) {
            TLRemoteFileInfo info;
            info.sName = name;
            info.bFolder = folder;
            info.ullSize = folder ? 0 : static_cast<uint64_t>(entry.second.st_size);
            files.push_back(info);
        }
        if (folder && recursive) {
            const int err = ListFolder(local + "/" + entry.first, name + "/", filesOnly, recursive, files);
            if (err != 0) return err;
        }
    }
    return 0;
}

}  // namespace

// The fault table is consulted even for an empty host, because that check stands first in the
// condition. A null host counts as empty.
bool TLBaseRemoteFile::GetRootFolderForRemoteHost(const char* hostPath, std::string& rootFolder, std::string& other) {
    rootFolder.clear();
    other.clear();
    const std::string host = hostPath != nullptr ? hostPath : "";
    LogCall(FsOp::RemoteRoot, host);
    if (fi::Check(FsOp::RemoteRoot, host).fail || host.empty()) return false;
    struct stat st;
    const std::string root = Trimmed(host);
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    rootFolder = root;
    return true;
}

TLBaseRemoteFile* TLBaseRemoteFile::GetRemoteFileInstance(int subType, const char* userName, const char* password,
                                                          const char* rootFolder, int64_t value, int option) {
    (void)password;  // the stand-in's storage asks for no credentials: never kept, never logged
    (void)value;
    (void)option;
    const std::string user = userName != nullptr ? userName : "";
    // Resolve compares paths against the root's exact length, so the root is stored without
    // trailing slashes; "/" alone stays as it is.
    const std::string root = Trimmed(rootFolder != nullptr ? rootFolder : "");
    LogCall(FsOp::RemoteConnect, root, subType, 0, user);
    if (root.empty() || root[0] != '/' || fi::Check(FsOp::RemoteConnect, root).fail) return nullptr;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    return new TLBaseRemoteFile(subType, user, root);
}

TLBaseRemoteFile::TLBaseRemoteFile(int subType, const std::string& userName, const std::string& root)
    : m_nSubType(subType), m_sUser(userName), m_sRoot(root) {}

// Closes without committing. After CloseFile the upload path is empty, so nothing is unlinked
// then.
TLBaseRemoteFile::~TLBaseRemoteFile() {
    if (m_fd >= 0) ::close(m_fd);
    // An object still being created when its handle goes away was never committed.
    if (!m_sUploadPath.empty()) ::unlink(m_sUploadPath.c_str());
}

// Returns false so that a caller can record the error and leave in one statement.
bool TLBaseRemoteFile::Fail(const CKoError& err) {
    m_lastError = err;
    return false;
}

// Works on the text alone, so the object need not exist. With root "/s", both "/s/a//./b" and
// "a/b" become "/s/a/b", while "/sx" is refused because no slash follows the root. For root "/"
// the result starts out empty, to avoid a doubled slash. A path with no real parts yields the root
// itself, which OpenFile and Delete refuse as a folder.
bool TLBaseRemoteFile::Resolve(const std::string& path, std::string& local) {
    std::string rest;
    if (!path.empty() && path[0] == '/') {
        if (path.compare(0, m_sRoot.size(), m_sRoot) != 0 ||
            (path.size() > m_sRoot.size() && path[m_sRoot.size()] != '/' && m_sRoot != "/")) {
            return Fail(ErrNo(FX_CODE_LOCATION, EACCES, "path outside the store root", path));
        }
        rest = path.substr(m_sRoot.size());
    } else {
        rest = path;
    }
    local = m_sRoot == "/" ? std::string() : m_sRoot;
    size_t at = 0;
    bool any = false;
    while (at <= rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where it would stay inside the root, as in "a/../b".
        if (part == "..") return Fail(ErrNo(FX_CODE_LOCATION, EACCES, "path outside the store root", path));
        local += "/" + part;
        any = true;
    }
    if (!any) local = m_sRoot;
    return true;
}

bool TLBaseRemoteFile::OpenFile(const char* path, int flags, uint64_t size) {
    const std::string p = path != nullptr ? path : "";
    LogCall(FsOp::Open, p, flags, size);
    fi::FaultDecision d = fi::Check(FsOp::Open, p);
    if (d.fail) return Fail(ErrNo(FX_CODE_LOCATION, d.errNo, "open", p));
    // The handle already open is left untouched and usable.
    if (m_fd >= 0) return Fail(ErrNo(FX_CODE_LOCATION, EBUSY, "open (a handle is open)", p));
    std::string local;
    if (!Resolve(p, local)) return false;
    if (local == m_sRoot) return Fail(ErrNo(FX_CODE_LOCATION, EISDIR, "open", p));
    // Only the create bit chooses between uploading and reading; the other flag bits are not
    // looked at.
    if ((flags & RFOPEN_CREATE) == 0) {
        std::string why;
        const int fd = vh::fs::OpenRegularFile(local.c_str(), O_RDONLY, 0, &why);
        if (fd < 0) return Fail(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cloud open [%s] failed: %s", p.c_str(), why.c_str()));
        m_fd = fd;
        m_sOpenPath = local;
        m_sUploadPath.clear();
        return true;
    }
    if (fi::Down()) return Fail(ErrNo(FX_CODE_LOCATION, EIO, "create", p));
    const std::string folder = FolderOf(local);
    const int err = MakeFolders(m_sRoot, folder);
    if (err != 0) return Fail(ErrNo(FX_CODE_LOCATION, err, "create", p));
    // The upload file lies in the object's own folder, so the rename at close stays within one
    // directory. mkostemp writes the chosen name into this string, which is then kept as the
    // upload path.
    std::string tmpl = folder + "/" + kUploadPrefix + "XXXXXX";
    const int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) return Fail(ErrNo(FX_CODE_LOCATION, errno, "create", p));
    // mkostemp makes it 0600: the owner's alone, as the store's files are.
    m_fd = fd;
    m_sOpenPath = local;
    m_sUploadPath = tmpl;
    return true;
}

bool TLBaseRemoteFile::CloseFile() {
    LogCall(FsOp::Close, m_sOpenPath);
    if (m_fd < 0) return Fail(ErrNo(FX_CODE_LOCATION, EBADF, "close (no handle open)", m_sOpenPath));
    fi::FaultDecision d = fi::Check(FsOp::Close, m_sOpenPath);
    // The handle state is cleared before the steps that can fail, so the object can open again
    // even after a failed close; a second CloseFile gets EBADF.
    const int fd = m_fd;
    m_fd = -1;
    const std::string upload = m_sUploadPath;
    m_sUploadPath.clear();
    int err = d.fail ? d.errNo : 0;
    if (err == 0 && !upload.empty() && fi::Down()) err = EIO;
    // The data is flushed before the rename, so the name never points at contents that have not
    // yet been synced when syncing is on.
    if (err == 0 && !upload.empty() && vh::fs::SyncToDisk() && ::fsync(fd) != 0) err = errno;
    // An interrupted close is not counted as a failure, and an earlier error is kept over this
    // one.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (!upload.empty()) {
        // The upload completes now: the object takes its name whole, or not at all.
        if (err == 0 && ::rename(upload.c_str(), m_sOpenPath.c_str()) != 0) err = errno;
        // A failed commit leaves any earlier object of that name as it was.
        if (err != 0) ::unlink(upload.c_str());
    }
    if (err != 0) return Fail(ErrNo(FX_CODE_LOCATION, err, "close", m_sOpenPath));
    return true;
}

bool TLBaseRemoteFile::WriteFile(const void* buffer, unsigned int length, unsigned int& done) {
    done = 0;
    LogCall(FsOp::Write, m_sOpenPath, 0, length);
    if (m_fd < 0 || m_sUploadPath.empty()) return Fail(ErrNo(FX_CODE_LOCATION, EBADF, "write", m_sOpenPath));
    fi::FaultDecision d = fi::Check(FsOp::Write, m_sOpenPath);
    if (d.fail) return Fail(ErrNo(FX_CODE_LOCATION, d.errNo, "write", m_sOpenPath));
    if (fi::Down()) return Fail(ErrNo(FX_CODE_LOCATION, EIO, "write", m_sOpenPath));
    const char* p = static_cast<const char*>(buffer);
    // write may take less than asked: if 6 of 10 bytes go through, the next round writes 4 from
    // offset 6. On an error `done` tells how much was written.
    while (done < length) {
        const ssize_t n = ::write(m_fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrNo(FX_CODE_LOCATION, errno, "write", m_sOpenPath));
        }
        done += static_cast<unsigned int>(n);
    }
    return true;
}

bool TLBaseRemoteFile::ReadFile(void* buffer, unsigned int length, unsigned int& done) {
    done = 0;
    LogCall(FsOp::Read, m_sOpenPath, 0, length);
    if (m_fd < 0 || !m_sUploadPath.empty()) return Fail(ErrNo(FX_CODE_LOCATION, EBADF, "read", m_sOpenPath));
    fi::FaultDecision d = fi::Check(FsOp::Read, m_sOpenPath);
    if (d.fail) return Fail(ErrNo(FX_CODE_LOCATION, d.errNo, "read", m_sOpenPath));
    char* p = static_cast<char*>(buffer);
    // Short reads are continued until the buffer is full or the object ends. Asking for 100 bytes
    // with 30 left returns true with `done` 30.
    while (done < length) {
        const ssize_t n = ::read(m_fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrNo(FX_CODE_LOCATION, errno, "read", m_sOpenPath));
        }
        if (n == 0) break;
        done += static_cast<unsigned int>(n);
    }
    return true;
}

bool TLBaseRemoteFile::Delete(const char* path) {
    const std::string p = path != nullptr ? path : "";
    LogCall(FsOp::Delete, p);
    fi::FaultDecision d = fi::Check(FsOp::Delete, p);
    if (d.fail) return Fail(ErrNo(FX_CODE_LOCATION, d.errNo, "delete", p));
    std::string local;
    if (!Resolve(p, local)) return false;
    if (fi::Down()) return Fail(ErrNo(FX_CODE_LOCATION, EIO, "delete", p));
    struct stat st;
    if (::lstat(local.c_str(), &st) != 0) {
        // ENOTDIR means that a name above the object is a plain file, so the object cannot exist
        // either.
        if (errno == ENOENT || errno == ENOTDIR) return true;  // no such object: nothing to do
        return Fail(ErrNo(FX_CODE_LOCATION, errno, "delete", p));
    }
    if (S_ISDIR(st.st_mode)) return Fail(ErrNo(FX_CODE_LOCATION, EISDIR, "delete", p));
    if (::unlink(local.c_str()) != 0 && errno != ENOENT) return Fail(ErrNo(FX_CODE_LOCATION, errno, "delete", p));
    return true;
}

bool TLBaseRemoteFile::Rename(const char* from, const char* to, bool overwrite) {
    const std::string a = from != nullptr ? from : "";
    const std::string b = to != nullptr ? to : "";
    LogCall(FsOp::Rename, a, overwrite ? 1 : 0, 0, b);
    fi::FaultDecision d = fi::Check(FsOp::Rename, a);
    if (d.fail) return Fail(ErrNo(FX_CODE_LOCATION, d.errNo, "rename", a));
    std::string la, lb;
    if (!Resolve(a, la) || !Resolve(b, lb)) return false;
    if (fi::Down()) return Fail(ErrNo(FX_CODE_LOCATION, EIO, "rename", a));
    struct stat st;
    if (!overwrite && ::lstat(lb.c_str(), &st) == 0) return Fail(ErrNo(FX_CODE_LOCATION, EEXIST, "rename", b));
    // Different spellings such as "a" and "a/." resolve to one path; nothing is copied then, only
    // the object's existence is confirmed. Without `overwrite`, an existing object has already
    // been refused with EEXIST.
    if (la == lb) {
        if (::lstat(la.c_str(), &st) != 0) return Fail(ErrNo(FX_CODE_LOCATION, errno, "rename", a));
        return true;
    }
    const int err = MakeFolders(m_sRoot, FolderOf(lb));
    if (err != 0) return Fail(ErrNo(FX_CODE_LOCATION, err, "rename", b));
    // The copy takes the target's name whole; the source stays as it was.
    const int e = vh::fs::CopyFileOver(la, lb, kCopyPrefix, 0600);
    if (e != 0) return Fail(ErrNo(FX_CODE_LOCATION, e, "rename", a));
    return true;
}

bool TLBaseRemoteFile::GetFileList(const char* folder, std::vector<TLRemoteFileInfo>& files,
                                   std::vector<std::string>& names, int filesOnly, int recursive) {
    files.clear();
    names.clear();
    const std::string p = folder != nullptr ? folder : "";
    LogCall(FsOp::RemoteList, p, (filesOnly != 0 ? 1 : 0) | (recursive != 0 ? 2 : 0));
    fi::FaultDecision d = fi::Check(FsOp::RemoteList, p);
    if (d.fail) return Fail(ErrNo(FX_CODE_LOCATION, d.errNo, "list", p));
    std::string local;
    if (!Resolve(p, local)) return false;
    const int err = ListFolder(local, std::string(), filesOnly != 0, recursive != 0, files);
    if (err != 0) {
        // Drops what was gathered before the error, so a failed listing is never taken for a short
        // one.
        files.clear();
        return Fail(ErrNo(FX_CODE_LOCATION, err, "list", p));
    }
    // `names` is built from `files`, so equal indexes mean the same entry.
    for (const TLRemoteFileInfo& f : files) names.push_back(f.sName);
    return true;
}
