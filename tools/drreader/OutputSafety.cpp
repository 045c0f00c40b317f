#include "tools/drreader/OutputSafety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/util/PrintableText.h"
#include "platform/util/SiteFolder.h"
#include "tools/drreader/SignalCleanup.h"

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

static bool LiesInside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// Why --out may not be written ("" when it may): it lies inside a folder the walk reads.
static std::string OutputRefusal(const Options& o) {
    const std::string out = ResolvedPath(o.out);
    if (out.empty()) return std::string();  // its folder is missing: creating it fails with the reason
    for (const std::string& folder : FoldersRead(o)) {
        const std::string real = ResolvedPath(folder);
        if (!real.empty() && LiesInside(out, real)) {
            return "--out " + o.out + " lies inside " + folder +
                   ", which the reader reads: its files would be replaced; write the stream elsewhere";
        }
    }
    return std::string();
}

// Why --out may not be written ("" when it may) for where it lies, whatever the walk
// reads: inside a site's folder (one that holds a site database, or the current site's)
// or inside a virtual drive's folder (one that holds a drive's state), its files being
// a site's records, media slot files and drive images, which the stream would replace.
static std::string DataFolderRefusal(const std::string& given) {
    const std::string out = ResolvedPath(given);
    if (out.empty()) return std::string();
    const std::string currentSite = vh::CurrentSiteFolder().empty() ? "" : ResolvedPath(vh::CurrentSiteFolder());
    struct stat st;
    for (std::string folder = out.substr(0, out.find_last_of('/')); !folder.empty();
         folder = folder.substr(0, folder.find_last_of('/'))) {
        std::string what;
        if (folder == currentSite || ::stat((folder + "/site.db").c_str(), &st) == 0)
            what = "the site folder ";
        else if (::stat((folder + "/" + vh::scsi::VirtualTapeDrive::kStateFile).c_str(), &st) == 0)
            what = "the virtual drive's folder ";
        if (!what.empty())
            return "--out " + given + " lies inside " + what + folder +
                   ": its files would be replaced; write the stream elsewhere";
    }
    return std::string();
}

// Why --out cannot take the stream ("" when it can): a folder, a socket or a block
// device is no place for it, and replacing one would destroy it.
static std::string OutputKindRefusal(const std::string& out) {
    struct stat st;
    if (::stat(out.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        return std::string();
    }
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "no file";
    return "--out " + out + " is " + kind +
           ": give a file to write (a new one or a regular file, which is replaced), a FIFO or a character device "
           "(written to as a stream)";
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

// Why --out may not be taken because its last component is a link ("" when it is none,
// or names this process's standard output): the file a link names is not the caller's to
// choose. In a folder others may write (/tmp), another user could have put the link
// there, pointing at a file of the user who runs the reader; the rename of a finished
// stream would replace that file.
static std::string OutputLinkRefusal(const std::string& out) {
    if (NamedDescriptor(out) >= 0) return std::string();
    struct stat st;
    if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
    struct stat target, standard;
    if (::stat(out.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &standard) == 0 &&
        target.st_dev == standard.st_dev && target.st_ino == standard.st_ino) {
        return std::string();
    }
    std::string to(4096, '\0');
    const ssize_t n = ::readlink(out.c_str(), &to[0], to.size() - 1);
    to.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "--out " + out + " is a link (to " + to +
           "): the reader follows no link in the output's name; give the file itself";
}

// `path` with its folder resolved (links, "." and "..") and its last name kept as it is.
static std::string WithFolderResolved(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr || name.empty() || name == "." || name == "..") {
        std::free(real);
        return path;
    }
    const std::string out = real;
    std::free(real);
    return (out == "/" ? "" : out) + "/" + name;
}

std::string OutputRefusalAtStart(const Options& o) {
    std::string refusal = OutputLinkRefusal(o.out);
    if (refusal.empty() && NamedDescriptor(o.out) < 0) refusal = OutputKindRefusal(o.out);
    if (refusal.empty()) refusal = OutputRefusal(o);
    if (refusal.empty()) refusal = DataFolderRefusal(o.out);
    return refusal;
}

OutputFile::~OutputFile() {
    if (m_file != nullptr) std::fclose(m_file);
    if (!m_temp.empty()) {
        RemoveOnSignal(std::string());
        ::unlink(m_temp.c_str());
    }
}

bool OutputFile::Open() {
    // A descriptor the caller opened (or a link that names standard output) takes
    // the stream as it is, whatever it is: a file opened for appending keeps what
    // it held.
    int fd = NamedDescriptor(m_target);
    struct stat st;
    const bool exists = ::lstat(m_target.c_str(), &st) == 0;
    if (fd < 0 && exists && S_ISLNK(st.st_mode)) fd = STDOUT_FILENO;  // the only link let through
    if (fd >= 0) return OpenDescriptor(fd);
    if (exists && !S_ISREG(st.st_mode)) return OpenStream();
    // Its folder resolved, its own name kept: a link put in its place meanwhile is
    // replaced by the rename, never followed to the file it names.
    m_target = WithFolderResolved(m_target);
    std::string name = m_target + ".XXXXXX";
    fd = ::mkstemp(&name[0]);
    if (fd < 0) return Failed("cannot create a temporary file beside", m_target);
    m_temp = name;
    RemoveOnSignal(m_temp);
    return Adopt(fd, m_temp);
}

bool OutputFile::Write(const char* bytes, size_t n) {
    if (std::fwrite(bytes, 1, n, m_file) != n) return Failed("cannot write", m_stream ? m_target : m_temp);
    m_written += static_cast<long long>(n);
    return true;
}

bool OutputFile::Keep() {
    const int closed = std::fclose(m_file);
    m_file = nullptr;
    if (closed != 0) return Failed("cannot write", m_stream ? m_target : m_temp);
    if (m_stream) return true;
    // Under the cleanup's lock: a signal now finds the stream either complete under
    // its name or still temporary, and removed.
    std::lock_guard<std::mutex> hold(CleanupLock());
    if (std::rename(m_temp.c_str(), m_target.c_str()) != 0) return Failed("cannot rename the output to", m_target);
    RemoveOnSignalLocked(std::string());
    m_temp.clear();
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

bool OutputFile::OpenStream() {
    m_stream = true;
    const int fd = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failed("cannot open", m_target);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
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
