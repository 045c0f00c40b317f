/*
 * Wraps POSIX file calls so that a failure comes back as an error value built from errno, the
 * operation and the path. Stat, SetTimes and Chmod first consult a process-wide, mutex-guarded
 * list of injected faults, and a match returns before the system call. The path helpers work on
 * text, except for the existence and folder tests, which ask the file system. A directory object
 * is opened, read entry by entry until the end flag is set, then closed. The tree walk is
 * separate: it recurses with its own handles and carries its state in one structure passed down by
 * reference.
 */
#include "platform/util/KoFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

CKoError errnoError(const FXCodeLocation& loc, int err, const char* what, const char* path) {
    char buf[256];
    // This form may return a pointer to a fixed text and leave buf untouched, so the message must
    // use the returned pointer and not buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU form
    return FXErrorUtil::ErrorErrNo(loc, err, "%s [%s]: %s", what, path != nullptr ? path : "", text);
}

CKoError nullPath(const FXCodeLocation& loc, const char* what) {
    return FXErrorUtil::ErrorErrNo(loc, EINVAL, "%s: no path given", what);
}

bool isDots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

struct KoFileFault {
    vh::util::KoFileOp op;
    std::string pathPart;
    int errNo;
};

std::mutex g_faultMu;
std::atomic<bool> g_faultsSet{false};
std::vector<KoFileFault> g_faults;

// The errno a test asked this operation to fail with for `path`, 0 for none.
int injectedFault(vh::util::KoFileOp op, const char* path) {
    // The flag spares calls the lock while no fault is set. It guards no data itself: the list is
    // read only under the mutex, so relaxed order is enough.
    if (!g_faultsSet.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> lk(g_faultMu);
    for (const KoFileFault& f : g_faults) {
        // The first match in order of insertion wins, so a later fault for the same operation and
        // an overlapping path part has no effect until the list is cleared.
        if (f.op == op && std::string(path).find(f.pathPart) != std::string::npos) return f.errNo;
    }
    return 0;
}

}  // namespace

namespace vh {
namespace util {

void SetKoFileFault(KoFileOp op, const std::string& pathPart, int errNo) {
    std::lock_guard<std::mutex> lk(g_faultMu);
    g_faults.push_back(KoFileFault{op, pathPart, errNo});
    g_faultsSet.store(true, std::memory_order_relaxed);
}

void ClearKoFileFaults() {
    std::lock_guard<std::mutex> lk(g_faultMu);
    g_faults.clear();
    g_faultsSet.store(false, std::memory_order_relaxed);
}

}  // namespace util
}  // namespace vh

// ---- CKoFile ------------------------------------------------------------------------

CKoError CKoFile::Stat(const char* path, struct stat* st) {
    if (path == nullptr || st == nullptr) return nullPath(FX_CODE_LOCATION, "stat");
    if (int err = injectedFault(vh::util::KoFileOp::Stat, path)) return errnoError(FX_CODE_LOCATION, err, "Cannot stat", path);
    if (::stat(path, st) != 0) return errnoError(FX_CODE_LOCATION, errno, "Cannot stat", path);
    return CKoError::Success();
}

CKoError CKoFile::SetTimes(const char* path, const time_t* /*creationTime*/, const time_t* accessTime,
                           const time_t* modificationTime) {
    if (path == nullptr) return nullPath(FX_CODE_LOCATION, "set times");
    if (int err = injectedFault(vh::util::KoFileOp::SetTimes, path)) {
        return errnoError(FX_CODE_LOCATION, err, "Cannot set the times of", path);
    }
    // Index 0 is the access time and index 1 the modification time, as utimensat expects.
    // UTIME_OMIT in the nanoseconds makes the call ignore the seconds, so the 0 stored for a null
    // pointer never reaches the file.
    struct timespec ts[2];
    ts[0].tv_sec = accessTime != nullptr ? *accessTime : 0;
    ts[0].tv_nsec = accessTime != nullptr ? 0 : UTIME_OMIT;
    ts[1].tv_sec = modificationTime != nullptr ? *modificationTime : 0;
    ts[1].tv_nsec = modificationTime != nullptr ? 0 : UTIME_OMIT;
    if (::utimensat(AT_FDCWD, path, ts, 0) != 0) return errnoError(FX_CODE_LOCATION, errno, "Cannot set the times of", path);
    return CKoError::Success();
}

CKoError CKoFile::Chmod(const char* path, mode_t mode) {
    if (path == nullptr) return nullPath(FX_CODE_LOCATION, "chmod");
    if (int err = injectedFault(vh::util::KoFileOp::Chmod, path)) {
        return errnoError(FX_CODE_LOCATION, err, "Cannot change the mode of", path);
    }
    if (::chmod(path, mode) != 0) return errnoError(FX_CODE_LOCATION, errno, "Cannot change the mode of", path);
    return CKoError::Success();
}

CKoError CKoFile::EnableLongNamespace(const char* /*path*/) { return CKoError::Success(); }

// ---- CKoPath ------------------------------------------------------------------------

std::string CKoPath::Append(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    const bool folderSlash = folder.back() == '/';
    const bool nameSlash = name.front() == '/';
    // Exactly one slash is kept between the parts: "/a/" and "/b" give "/a/b". Further slashes
    // inside either part stay as they are.
    if (folderSlash && nameSlash) return folder + name.substr(1);
    if (folderSlash || nameSlash) return folder + name;
    return folder + "/" + name;
}

std::string CKoPath::GetParent(const std::string& path) {
    // Trailing slashes are dropped first so that "/a/b/" has the parent "/a", not "/a/b". The size
    // test keeps a lone "/", whose parent is again "/".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t at = p.rfind('/');
    if (at == std::string::npos) return std::string();
    if (at == 0) return "/";
    return p.substr(0, at);
}

std::string CKoPath::GetFileName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t at = p.rfind('/');
    // For "/" the result is empty, because nothing follows the only slash; a path without a slash
    // is its own last element.
    return at == std::string::npos ? p : p.substr(at + 1);
}

bool CKoPath::Exists(const char* path) {
    bool exists = false;
    // A failed test reads as "not there" here; a caller that must tell the two apart needs the
    // overload below.
    return !Exists(path, exists).IsError() && exists;
}

CKoError CKoPath::Exists(const char* path, bool& exists) {
    exists = false;
    if (path == nullptr) return nullPath(FX_CODE_LOCATION, "exists");
    struct stat st;
    if (::lstat(path, &st) == 0) {
        exists = true;
        return CKoError::Success();
    }
    // ENOTDIR means that an element before the last is not a folder, so nothing can exist at the
    // path; both codes are an answer and not a failure.
    if (errno == ENOENT || errno == ENOTDIR) return CKoError::Success();
    return errnoError(FX_CODE_LOCATION, errno, "Cannot test the existence of", path);
}

CKoError CKoPath::IsDirectory(const char* path, bool& isDirectory) {
    isDirectory = false;
    struct stat st;
    // Going through CKoFile::Stat brings in its null check and its injected faults, and makes a
    // missing path an error instead of a plain false.
    CKoError e = CKoFile::Stat(path, &st);
    if (e.IsError()) return e.Push(FX_CODE_LOCATION);
    isDirectory = S_ISDIR(st.st_mode);
    return CKoError::Success();
}

// ---- CKoDirectory -------------------------------------------------------------------

struct CKoDirectory::Impl {
    DIR* dir = nullptr;
    std::string path;
    std::string pattern;
    bool filesOnly = false;
};

CKoDirectory::CKoDirectory() : m_pImpl(new Impl) {}

CKoDirectory::~CKoDirectory() {
    Close();
    delete m_pImpl;
}

CKoError CKoDirectory::Open(const char* path, const char* pattern, bool filesOnly) {
    // Closing first lets one object be opened repeatedly without leaking a handle. It also means
    // that a failed open leaves no listing, and GetEntry then answers EBADF.
    Close();
    if (path == nullptr) return nullPath(FX_CODE_LOCATION, "open folder");
    DIR* d = ::opendir(path);
    if (d == nullptr) return errnoError(FX_CODE_LOCATION, errno, "Cannot open the folder", path);
    m_pImpl->dir = d;
    m_pImpl->path = path;
    // A null or empty pattern lists everything. fnmatch runs without flags, so "*" also matches
    // names that begin with a dot.
    m_pImpl->pattern = pattern != nullptr && *pattern != '\0' ? pattern : "*";
    m_pImpl->filesOnly = filesOnly;
    return CKoError::Success();
}

CKoError CKoDirectory::GetEntry(SKoDirEntry& entry, bool& end) {
    end = false;
    if (m_pImpl->dir == nullptr) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The folder listing is not open");
    for (;;) {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so errno must be zero before each call to tell them apart.
        errno = 0;
        struct dirent* de = ::readdir(m_pImpl->dir);
        if (de == nullptr) {
            if (errno != 0) return errnoError(FX_CODE_LOCATION, errno, "Cannot read the folder", m_pImpl->path.c_str());
            end = true;
            return CKoError::Success();
        }
        if (isDots(de->d_name)) continue;
        if (::fnmatch(m_pImpl->pattern.c_str(), de->d_name, 0) != 0) continue;
        if (m_pImpl->filesOnly) {
            bool folder = de->d_type == DT_DIR;
            // Some file systems don't report the entry type. lstat then decides, which agrees with
            // d_type in that a link to a folder is not a folder and stays in the listing.
            if (de->d_type == DT_UNKNOWN) {
                struct stat st;
                const std::string full = CKoPath::Append(m_pImpl->path, de->d_name);
                folder = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder) continue;
        }
        entry.m_sName = de->d_name;
        return CKoError::Success();
    }
}

void CKoDirectory::Close() {
    if (m_pImpl->dir != nullptr) {
        ::closedir(m_pImpl->dir);
        // The null pointer marks the listing as closed, so a second Close, such as the
        // destructor's after an explicit one, does nothing.
        m_pImpl->dir = nullptr;
    }
}

namespace {

struct WalkState {
    void* context;
    bool followLinks;
    CKoDirectory::WalkCallback callback;
    std::set<std::pair<dev_t, ino_t>> open;  // folders on the current path (loop guard)
};

CKoError walkFolder(WalkState& ws, const std::string& folder, int levelsLeft) {
    // The folder is read completely and its handle closed before any callback or recursion. Open
    // handles therefore don't pile up with the depth of the tree, and changes made by a callback
    // don't disturb a running listing.
    std::vector<std::pair<std::string, bool>> entries;
    {
        DIR* d = ::opendir(folder.c_str());
        if (d == nullptr) return errnoError(FX_CODE_LOCATION, errno, "Cannot open the folder", folder.c_str());
        for (;;) {
            errno = 0;
            struct dirent* de = ::readdir(d);
            if (de == nullptr) {
                // Saved before closedir, which may overwrite errno.
                const int err = errno;
                ::closedir(d);
                if (err != 0) return errnoError(FX_CODE_LOCATION, err, "Cannot read the folder", folder.c_str());
                break;
            }
            if (isDots(de->d_name)) continue;
            const std::string full = CKoPath::Append(folder, de->d_name);
            struct stat st;
            bool isFolder = false;
            // An entry whose status cannot be read is still reported, as something that is not a
            // folder, and doesn't end the walk.
            if (::lstat(full.c_str(), &st) == 0) {
                isFolder = S_ISDIR(st.st_mode);
                if (S_ISLNK(st.st_mode) && ws.followLinks) {
                    struct stat target;
                    isFolder = ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
                }
            }
            entries.emplace_back(de->d_name, isFolder);
        }
    }
    // readdir gives no fixed order; sorting by name makes the order of callbacks repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        CKoError err = ws.callback(folder.c_str(), e.first.c_str(), e.second, ws.context);
        if (err.IsError()) return err.Push(FX_CODE_LOCATION);
        if (!e.second || levelsLeft == 1) continue;
        const std::string sub = CKoPath::Append(folder, e.first);
        struct stat st;
        if (::stat(sub.c_str(), &st) != 0) return errnoError(FX_CODE_LOCATION, errno, "Cannot stat", sub.c_str());
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        // Device and inode together identify a folder, whatever path led to it. The entry has
        // already been reported; only the descent is skipped.
        if (ws.open.count(key) != 0) continue;  // a link back up the tree
        ws.open.insert(key);
        // A depth of 2 reports the top folder's entries, then enters each subfolder with 1 level
        // left, where folders are reported but not entered. A negative count is passed on
        // unchanged and so never reaches 1.
        err = walkFolder(ws, sub, levelsLeft > 0 ? levelsLeft - 1 : levelsLeft);
        // Removed on the way back, so the set holds only the folders of the current path. A folder
        // reachable by two separate links is thus walked twice, while a loop is still cut.
        ws.open.erase(key);
        if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    }
    return CKoError::Success();
}

}  // namespace

CKoError CKoDirectory::Walk(const char* path, void* context, int depth, bool followLinks, WalkCallback callback) {
    if (path == nullptr || callback == nullptr) return nullPath(FX_CODE_LOCATION, "walk");
    // Depth 0 succeeds without touching the path, even when nothing exists there.
    if (depth == 0) return CKoError::Success();
    WalkState ws{context, followLinks, callback, {}};
    struct stat st;
    if (::stat(path, &st) != 0) return errnoError(FX_CODE_LOCATION, errno, "Cannot stat", path);
    // The top folder is entered here because walkFolder adds only subfolders; without it a link
    // back to the top would be followed once more.
    ws.open.insert(std::make_pair(st.st_dev, st.st_ino));
    CKoError err = walkFolder(ws, path, depth < 0 ? -1 : depth);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    return CKoError::Success();
}

namespace vh {
namespace util {

std::string MakePrivateFolder(const std::string& prefix, std::string* why) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    // mkdtemp replaces the six X characters in place, so the string has to be writable and
    // afterwards holds the real path.
    std::string folder = base + "/" + prefix + "XXXXXX";
    if (::mkdtemp(&folder[0]) != nullptr) return folder;  // mkdtemp makes it 0700
    if (why != nullptr) *why = "no private folder in [" + base + "]: " + std::strerror(errno);
    return std::string();
}

}  // namespace util
}  // namespace vh
