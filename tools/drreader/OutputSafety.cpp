#include "tools/drreader/OutputSafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/fs/FSInterface.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/util/BindMounts.h"
#include "platform/util/HeldPath.h"
#include "platform/util/PrintableText.h"
#include "platform/util/SiteFolder.h"
#include "tools/drreader/SignalCleanup.h"
#include "tools/drreader/VolumeWalk.h"

namespace vh {
namespace drreader {

// `path` with every link and "." or ".." resolved; for a path that does not exist yet,
// its folder resolved and its last name kept. Empty when its folder cannot be resolved.
static std::string ResolvedPath(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        const std::string out = real;
        std::free(real);
        return out;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string();
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string out = real;
    std::free(real);
    return (out == "/" ? "" : out) + "/" + name;
}

// The descriptor --out names when it names one this process holds open (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N): the stream goes to that descriptor as the
// caller opened it (appending when it was opened so), never to a file made by name. -1
// when it names none.
int NamedDescriptor(const std::string& out) {
    int fd = -1;
    if (out == "/dev/stdout") {
        fd = STDOUT_FILENO;
    } else if (out == "/dev/stderr") {
        fd = STDERR_FILENO;
    } else {
        for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
            const size_t n = std::strlen(prefix);
            long long v = 0;
            if (out.compare(0, n, prefix) == 0 && ParseNumber(out.c_str() + n, 0, 0x7FFFFFFF, v)) fd = static_cast<int>(v);
        }
    }
    if (fd < 0 || ::fcntl(fd, F_GETFL) < 0) return -1;
    return fd;
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The reader's own standard output.
bool IsOwnStandardOutput(const struct stat& st) {
    struct stat standard;
    return ::fstat(STDOUT_FILENO, &standard) == 0 && SameFile(st, standard);
}

// The folder of `path` and its last name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why --out is refused for its last component being a link: the file a link names is not
// the caller's to choose. In a folder others may write (/tmp), another user could have
// put the link there, pointing at a file of the user who runs the reader; the rename of
// a finished stream would replace that file, or the stream would go where they chose.
std::string LinkRefusal(const std::string& out, int dir, const std::string& name) {
    std::string to(4096, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), &to[0], to.size() - 1);
    to.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "--out " + out + " is a link (to " + to +
           "): the reader follows no link in the output's name; give the file itself";
}

// Why a FILE that exists as `st` cannot take the stream ("" when it can). A regular file
// is replaced; a FIFO or a character device is written to as a stream, when it is the
// caller's own: one of another user (made in a folder anyone may write, as /tmp is) would
// hand that user the stream, as the kernel's rule for FIFOs in such folders reads. A
// folder, a socket or a block device is no place for it, and replacing one would destroy
// it.
std::string KindRefusal(const std::string& out, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return std::string();
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (st.st_uid == ::geteuid()) return std::string();
        return "--out " + out + " is a " + (S_ISFIFO(st.st_mode) ? "FIFO" : "character device") +
               " of another user (uid " + std::to_string(st.st_uid) +
               "): whoever reads it would get the stream; give a FIFO or device of your own, or a descriptor you "
               "opened (--out /dev/stdout)";
    }
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "no file";
    return "--out " + out + " is " + kind +
           ": give a file to write (a new one or a regular file, which is replaced), a FIFO or a character device "
           "(written to as a stream)";
}

// A folder the stream may not go into, known by device and inode whatever path reaches
// it: the folders the walk reads and the current site's folder.
struct HeldFolder {
    struct stat st;
    std::string what;  // for the refusal
};

// A site's folders are few and shallow (media, logs, mount paths, volume folders and
// their chunk folders): the walk below one stops there.
constexpr int kSiteFolderDepth = 6;
constexpr size_t kSiteFoldersHeld = 100000;

// Adds every folder below the open folder `fd` (which it closes), reached as `path`,
// without following links.
void FoldersBelow(int fd, const std::string& path, int depth, std::vector<HeldFolder>& held) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) {
        if (held.size() >= kSiteFoldersHeld) break;
        const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat st;
        if (::fstat(sub, &st) != 0) {
            ::close(sub);
            continue;
        }
        const std::string below = path + "/" + name;
        held.push_back(HeldFolder{st, "the folder " + below + " of the site"});
        if (depth + 1 >= kSiteFolderDepth) {
            ::close(sub);
            continue;
        }
        FoldersBelow(sub, below, depth + 1, held);
    }
    ::closedir(dir);
}

// Whether `name` is a tape site's slot image ("medium_<id>.img").
bool IsSlotImageName(const char* name) {
    const size_t n = std::strlen(name);
    if (n <= 11 || std::strncmp(name, "medium_", 7) != 0 || std::strcmp(name + n - 4, ".img") != 0) return false;
    for (size_t i = 7; i < n - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

std::vector<HeldFolder> HeldFolders(const Options& o) {
    std::vector<HeldFolder> held;
    struct stat st;
    for (const std::string& folder : FoldersRead(o)) {
        if (::stat(folder.c_str(), &st) == 0) held.push_back(HeldFolder{st, folder + ", which the reader reads"});
    }
    const std::string site = vh::CurrentSiteFolder();
    if (!site.empty() && ::stat(site.c_str(), &st) == 0) {
        held.push_back(HeldFolder{st, "the site folder " + site});
        // And every folder below it (its media, its logs, mount paths inside it), so that
        // a bind mount of one, which shows it at a path whose way up never passes the
        // site's folder, is known for what it is.
        const int fd = ::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) FoldersBelow(fd, site, 0, held);
    }
    return held;
}

// Whether the folder open as `dir` holds a file whose name `is` takes.
bool HoldsFileNamed(int dir, bool (*is)(const char*)) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (is(e->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// What the folder open as `dir` (reached as `path`) is when the stream may not go into
// it ("" when it may): a folder held by device and inode; a site's folder (one holding a
// site database that the caller could have made: owned by the caller or by root, so
// that another user's empty site.db in a shared folder makes it no site); a virtual
// drive's folder (one holding a drive's state); a volume folder (by its name or its
// chunk files); or a tape site's media folder (by its slot images). Their files are a
// site's records, media slot files, drive images and chunks, which the stream would
// replace.
std::string FolderKind(int dir, const std::string& path, const std::vector<HeldFolder>& held) {
    struct stat st;
    if (::fstat(dir, &st) != 0) return std::string();
    for (const HeldFolder& h : held) {
        if (SameFile(st, h.st)) return h.what;
    }
    struct stat entry;
    if (::fstatat(dir, "site.db", &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
        (entry.st_uid == ::geteuid() || entry.st_uid == 0)) {
        return "the site folder " + path;
    }
    // A site whose database is missing is still known by its settings store.
    if (::fstatat(dir, "registry/Varnhold", &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
        (entry.st_uid == ::geteuid() || entry.st_uid == 0)) {
        return "the site folder " + path;
    }
    if (::fstatat(dir, vh::scsi::VirtualTapeDrive::kStateFile, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        return "the virtual drive's folder " + path;
    }
    const size_t slash = path.find_last_of('/');
    if (IsVolumeFolderName(slash == std::string::npos ? path : path.substr(slash + 1)) ||
        HoldsFileNamed(dir, [](const char* name) { return IsChunkFileName(name); })) {
        return "the volume folder " + path;
    }
    // A tape site's media folder, whatever it is called where it is seen: its slot
    // images are the site's tapes.
    if (HoldsFileNamed(dir, IsSlotImageName)) return "the media folder " + path + " of a tape site";
    return std::string();
}

// Why the stream may not go into the folder open as `dir` (reached as `path`): it lies,
// by device and inode, inside a folder FolderKind names, at any level up to the root.
std::string PlaceRefusalUpFrom(const Options& o, int dir, std::string path, const std::vector<HeldFolder>& held) {
    int at = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    std::string refusal;
    while (at >= 0 && refusal.empty()) {
        const std::string kind = FolderKind(at, path, held);
        if (!kind.empty()) {
            refusal = "--out " + o.out + " lies inside " + kind + ": its files would be replaced; write the stream elsewhere";
            break;
        }
        const int parent = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat self, up;
        const bool top = parent < 0 || ::fstat(at, &self) != 0 || ::fstat(parent, &up) != 0 || SameFile(self, up);
        ::close(at);
        at = -1;
        if (top) {
            if (parent >= 0) ::close(parent);
            break;
        }
        at = parent;
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    }
    if (at >= 0) ::close(at);
    return refusal;
}

// As above, and again from where the folder really lies when a bind mount shows it: the
// way up from a bind mount of a site's folder (its registry, say) never passes the site's
// own folder, also when no site is at hand to know its folders by.
std::string PlaceRefusal(const Options& o, int dir, const std::string& path) {
    const std::vector<HeldFolder> held = HeldFolders(o);
    std::string refusal = PlaceRefusalUpFrom(o, dir, path, held);
    if (!refusal.empty()) return refusal;
    char real[4096];
    const std::string handle = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = ::readlink(handle.c_str(), real, sizeof real - 1);
    if (n <= 0 || real[0] != '/') return refusal;
    const std::string seen(real, static_cast<size_t>(n));
    const std::string behind = vh::PathBehindBindMounts(seen);
    if (behind == seen) return refusal;
    const int there = ::open(behind.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (there < 0) return refusal;
    struct stat a, b;
    if (::fstat(there, &a) == 0 && ::fstat(dir, &b) == 0 && SameFile(a, b)) {
        refusal = PlaceRefusalUpFrom(o, there, behind, held);
    }
    ::close(there);
    return refusal;
}

// Why the stream may not be written into the folder open as `dir` (reached as `path`)
// for who else may change it ("" when it may): in a folder that another user owns, or
// that users other than the one running may write without the sticky bit, any of them
// may rename the temporary output away and put a link or a file of their own under its
// name before it takes the output's name, or replace the output itself once written. A
// sticky folder binds all but its owner, so it must be root's or the caller's.
std::string SharedFolderRefusal(const std::string& out, int dir, const std::string& path) {
    struct stat st;
    if (::fstat(dir, &st) != 0) return std::string();
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "--out " + out + " lies in the folder " + path + ", which belongs to another user (user " +
               std::to_string(st.st_uid) + ", mode " + mode +
               "): that user could put a file or a link of their own in the output's place; write it into a folder "
               "only you may write, or one of root's with the sticky bit (as /tmp)";
    }
    if (!OthersMayWrite(st) || (st.st_mode & S_ISVTX) != 0) return std::string();
    return "--out " + out + " lies in the folder " + path + ", which other users may write without the sticky bit (mode " +
           mode + "): any of them could put a file or a link of their own in the output's place; write it into a folder "
           "only you may write, or one with the sticky bit (as /tmp)";
}

// The folder of `out` and its last name, the folder held by a walk that follows no link
// another user may have planted and passes through no folder another user owns or may
// write without the sticky bit (one that user could move aside, with the output's folder
// in it, and put one of their own in its place): -1 with `why` when it cannot be opened
// or is refused (`refused` then set).
int OpenFolderOf(const std::string& out, std::string& folder, std::string& name, std::string& why, bool& refused) {
    SplitPath(out, folder, name);
    refused = false;
    // A relative path is walked from the root too: the folders above the working folder
    // are on the way as much as those below it.
    std::string walked = folder;
    if (walked.empty() || walked.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) walked = std::string(cwd) + "/" + folder;
    }
    const int fd = vh::OpenFolderByWalk(walked, false, O_PATH, why, vh::WalkRule::kOwnWay);
    if (fd < 0 && why.compare(0, 16, "the path passes ") == 0) refused = true;
    return fd;
}

}  // namespace

std::string OutputRefusalAtStart(const Options& o) {
    std::string folder, name;
    // A descriptor the caller opened is held to the folder of the file it is open on.
    const bool descriptor = NamedDescriptor(o.out) >= 0;
    const std::string file = descriptor ? ResolvedPath(o.out) : o.out;
    if (file.empty()) return std::string();
    std::string why;
    bool refused = false;
    const int dir = descriptor ? (SplitPath(file, folder, name), ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                               : OpenFolderOf(file, folder, name, why, refused);
    if (dir < 0) {
        // Its folder missing: creating the output fails with the reason.
        return refused ? "--out " + o.out + ": " + why + "; nothing was read" : std::string();
    }
    std::string refusal;
    struct stat st;
    if (!descriptor && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            refusal = KindRefusal(o.out, st);
        } else if (::fstatat(dir, name.c_str(), &st, 0) != 0 || !IsOwnStandardOutput(st)) {
            refusal = LinkRefusal(o.out, dir, name);
        }
    }
    if (refusal.empty() && !descriptor) refusal = SharedFolderRefusal(o.out, dir, folder);
    if (refusal.empty()) refusal = PlaceRefusal(o, dir, folder);
    ::close(dir);
    return refusal;
}


OutputFile::~OutputFile() {
    if (m_file != nullptr) std::fclose(m_file);
    if (!m_tempName.empty()) {
        // Under the cleanup's lock: a signal now finds the temporary output either noted
        // for removal or removed.
        std::lock_guard<std::mutex> hold(CleanupLock());
        ::unlinkat(m_dir, m_tempName.c_str(), 0);
        RemoveOnSignalLocked(std::string());
    }
    if (m_dir >= 0) ::close(m_dir);
}

// Every decision is taken here, at the open, through handles that are then used: the
// folder by a handle that the place rules are held against and that the temporary file
// and the rename go through; the output's own name opened without following a link.
bool OutputFile::Open() {
    // A descriptor the caller opened takes the stream as it is, whatever it is: a file
    // opened for appending keeps what it held.
    int fd = NamedDescriptor(m_target);
    if (fd >= 0) return OpenDescriptor(fd);
    std::string why;
    bool refused = false;
    m_dir = OpenFolderOf(m_target, m_folder, m_name, why, refused);
    if (m_dir < 0) {
        if (refused) {
            Refused("--out " + m_target + ": " + why);
        } else {
            PrintSafely(stderr, "drreader: cannot open the folder of %s: %s\n", m_target.c_str(), why.c_str());
        }
        return false;
    }
    if (!Refused(SharedFolderRefusal(m_target, m_dir, m_folder)).empty()) return false;
    if (!Refused(PlaceRefusal(m_options, m_dir, m_folder)).empty()) return false;
    const int at = ::openat(m_dir, m_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0 && errno != ENOENT) return Failed("cannot open", m_target);
    if (at < 0) return CreateTemporary(false);
    struct stat st;
    const bool known = ::fstat(at, &st) == 0;
    if (!known) {
        const int error = errno;
        ::close(at);
        errno = error;
        return Failed("cannot open", m_target);
    }
    if (S_ISLNK(st.st_mode)) {
        ::close(at);
        // The only link let through is one to the reader's own standard output: the
        // stream then goes to that descriptor, never to what the link names later.
        struct stat to;
        if (::fstatat(m_dir, m_name.c_str(), &to, 0) == 0 && IsOwnStandardOutput(to)) return OpenDescriptor(STDOUT_FILENO);
        Refused(LinkRefusal(m_target, m_dir, m_name));
        return false;
    }
    if (!Refused(KindRefusal(m_target, st)).empty()) {
        ::close(at);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        ::close(at);
        m_replaced = st;
        return CreateTemporary(true);
    }
    return OpenStream(at, st);
}

// Prints `refusal` when there is one; gives it back.
std::string OutputFile::Refused(const std::string& refusal) const {
    if (!refusal.empty()) PrintSafely(stderr, "drreader: %s; nothing was written\n", refusal.c_str());
    return refusal;
}

// The temporary file beside the output, made and noted for removal under the cleanup's
// lock: a signal at any moment finds it either not yet made or noted.
bool OutputFile::CreateTemporary(bool replacing) {
    m_replacing = replacing;
    std::random_device random;
    std::lock_guard<std::mutex> hold(CleanupLock());
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string name = m_name + ".";
        for (int k = 0; k < 6; ++k) name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd = ::openat(m_dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Failed("cannot create a temporary file beside", m_target);
        if (::fstat(fd, &m_tempFile) != 0) {
            const int error = errno;
            ::unlinkat(m_dir, name.c_str(), 0);
            ::close(fd);
            errno = error;
            return Failed("cannot look at the temporary file beside", m_target);
        }
        m_tempName = name;
        m_temp = (m_folder == "/" ? "" : m_folder) + "/" + name;
        // Removed on a signal through the held folder, not by the path given.
        RemoveOnSignalLocked("/proc/self/fd/" + std::to_string(m_dir) + "/" + name);
        return Adopt(fd, m_temp);
    }
    return Failed("cannot create a temporary file beside", m_target);
}

bool OutputFile::Write(const char* bytes, size_t n) {
    if (std::fwrite(bytes, 1, n, m_file) != n) return Failed("cannot write", m_stream ? m_target : m_temp);
    m_written += static_cast<long long>(n);
    return true;
}

bool OutputFile::Keep() {
    // The stream is on disk before its name replaces what the name held: a power cut
    // after the rename must not leave an empty or short file where a whole one was.
    if (!m_stream && (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0)) {
        std::fclose(m_file);
        m_file = nullptr;
        return Failed("cannot write", m_temp);
    }
    const int closed = std::fclose(m_file);
    m_file = nullptr;
    if (closed != 0) return Failed("cannot write", m_stream ? m_target : m_temp);
    if (m_stream) return true;
    // Under the cleanup's lock: a signal now finds the stream either complete under
    // its name or still temporary, and removed.
    std::lock_guard<std::mutex> hold(CleanupLock());
    // The name takes the stream only when it is still what the open found there: absent,
    // or the same regular file. Anything put in its place meanwhile (a link, another
    // file) is left as it is.
    // The temporary name must still hold the file written through the descriptor: what
    // another user put under it (a link, a file of theirs) does not take the output's
    // name, and is not removed either.
    struct stat temp;
    if (::fstatat(m_dir, m_tempName.c_str(), &temp, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(temp.st_mode) ||
        !SameFile(temp, m_tempFile)) {
        PrintSafely(stderr,
                    "drreader: the temporary output %s was moved or replaced while the stream was written: --out %s "
                    "is left as it is and the stream was not written to it\n",
                    m_temp.c_str(), m_target.c_str());
        RemoveOnSignalLocked(std::string());
        m_tempName.clear();
        m_temp.clear();
        return false;
    }
    int renamed = -1;
    if (m_replacing) {
        struct stat now;
        if (::fstatat(m_dir, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
            !SameFile(now, m_replaced)) {
            errno = EEXIST;
        } else {
            renamed = ::renameat(m_dir, m_tempName.c_str(), m_dir, m_name.c_str());
        }
    } else {
        renamed = ::renameat2(m_dir, m_tempName.c_str(), m_dir, m_name.c_str(), RENAME_NOREPLACE);
    }
    if (renamed != 0) {
        if (errno == EEXIST) {
            PrintSafely(stderr,
                        "drreader: --out %s was changed while the stream was written (something else was put in its "
                        "place): it is left as it is and the stream was not written to it\n",
                        m_target.c_str());
            return false;
        }
        return Failed("cannot rename the output to", m_target);
    }
    RemoveOnSignalLocked(std::string());
    m_tempName.clear();
    m_temp.clear();
    // Success is said only of the file written: the name must lead to it now.
    struct stat named;
    if (::fstatat(m_dir, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        !SameFile(named, m_tempFile)) {
        PrintSafely(stderr,
                    "drreader: --out %s no longer leads to the file written (something else was put in its place as "
                    "it took the name): it is left as it is; write the stream into a folder only you may write\n",
                    m_target.c_str());
        return false;
    }
    // The new name is on disk once its folder is: the folder held since the open.
    const int folder = ::openat(m_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Failed("cannot open the folder to sync the name of", m_target);
    const CKoError synced = vh::fs::SyncFolderAt(folder, m_folder);
    ::close(folder);
    if (synced.IsError()) {
        PrintSafely(stderr, "drreader: --out %s is written but its name may not outlive a power cut: %s\n",
                    m_target.c_str(), synced.AsString().c_str());
        return false;
    }
    return true;
}

bool OutputFile::ToCallersDescriptor() const {
    if (m_descriptor) return true;
    struct stat out, std;
    return m_file != nullptr && ::fstat(fileno(m_file), &out) == 0 && ::fstat(STDOUT_FILENO, &std) == 0 &&
           out.st_dev == std.st_dev && out.st_ino == std.st_ino;
}

bool OutputFile::OpenDescriptor(int fd) {
    m_stream = true;
    m_descriptor = true;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return Failed("cannot write a stream to", m_target);
    return Adopt(own, m_target);
}

// A FIFO or a character device, open as `at` without following a link: reopened
// through that handle for writing, so that what was checked is what is written to.
bool OutputFile::OpenStream(int at, const struct stat& checked) {
    m_stream = true;
    const std::string handle = "/proc/self/fd/" + std::to_string(at);
    const int fd = ::open(handle.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    if (fd < 0) {
        errno = error;
        return Failed("cannot open", m_target);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !SameFile(st, checked) || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return Failed("cannot write a stream to", m_target);
    }
    return Adopt(fd, m_target);
}

bool OutputFile::Adopt(int fd, const std::string& name) {
    m_file = ::fdopen(fd, "wb");
    if (m_file != nullptr) return true;
    const int error = errno;
    ::close(fd);
    errno = error;
    return Failed("cannot write", name);
}

bool OutputFile::Failed(const char* what, const std::string& path) {
    PrintSafely(stderr, "drreader: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace drreader
}  // namespace vh
