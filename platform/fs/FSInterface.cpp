/*
 * Carries out the operations on one open file and the basic path operations through POSIX calls.
 * An operation typically logs itself, asks the fault table, makes the system call and turns a
 * failure into an errno-class error that names the path. A file object's state is m_fd and
 * m_sPath: Open sets them, and reading, writing, seeking, flushing and the size calls answer EBADF
 * while m_fd is negative. Close clears m_fd but keeps m_sPath, so later errors can still name the
 * file. Opening goes through OpenRegularFile unless a parked descriptor of the same file can serve
 * again.
 */
#include "platform/fs/FSInterface.h"

#include "platform/fs/CallLog.h"
#include "platform/fs/DataServerFile.h"
#include "platform/fs/FSPathOps.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/HPStoreOnceFile.h"
#include "platform/fs/RecordLocks.h"

#include <cerrno>
#include <cstring>
#include <libgen.h>
#include <unistd.h>

namespace {

using vh::fs::FsOp;
namespace fi = vh::fs::detail;
using fi::LogCall;

// File position for the call log (only looked up while the log is on).
int64_t LoggedPos(int fd) { return vh::fs::CallLog::Enabled() ? static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR)) : -1; }

// Callers pass errno by value, so nothing called while the text is built can change the number
// that is reported.
CKoError ErrNo(const FXCodeLocation& loc, int err, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(loc, err, "%s [%s] failed: %s", what, path.c_str(), std::strerror(err));
}

// What a path that is not a regular file is, for the error text.
const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

// ELOOP and EISDIR are also what open gives for a refused link and for a folder opened for
// writing, so the caller sees the same number whether the open or the later fstat turned the file
// down.
int NotRegularErrNo(mode_t mode) {
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;
}

}  // namespace

namespace vh {
namespace fs {

int OpenRegularFile(const char* path, int flags, mode_t mode, std::string* why) {
    if (why != nullptr) why->clear();
    // Says why the open failed (errno `err`, or `kind` of file found instead of a
    // regular one) and leaves errno at the error.
    auto fail = [why](int err, const char* kind) {
        if (why != nullptr) {
            *why = kind != nullptr ? std::string("it is ") + kind + ", not a regular file" : std::strerror(err);
        }
        // Set last, because building the text may allocate memory and change errno.
        errno = err;
        return -1;
    };
    if (path == nullptr) return fail(EINVAL, nullptr);
    int fd;
    do {
        fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0) {
        // Kept at once, since the lstat below may overwrite errno.
        const int err = errno;
        // ELOOP: a link that O_NOFOLLOW refused; ENXIO: a FIFO without a reader or a
        // device without its unit; EISDIR: a folder opened for writing.
        if ((err == ELOOP || err == ENXIO || err == EISDIR) && ::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            // A FIFO opened write-only without a reader fails with ENXIO; lstat finds the FIFO,
            // and the caller gets EINVAL with "it is a FIFO, not a regular file". A link loop
            // among the parent folders gives ELOOP too, but then lstat fails as well and the plain
            // error is reported.
            return fail(NotRegularErrNo(st.st_mode), KindOf(st.st_mode));
        }
        return fail(err, nullptr);
    }
    // Asks the descriptor and not the path, so the answer holds for the object really opened even
    // if the name has been replaced since.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err, nullptr);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(NotRegularErrNo(st.st_mode), KindOf(st.st_mode));
    }
    if ((flags & O_NONBLOCK) == 0) {
        // F_SETFL replaces the whole set of status flags, so the present ones are read first and
        // only O_NONBLOCK is taken out; O_APPEND, for one, stays.
        const int now = ::fcntl(fd, F_GETFL);
        if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(err, nullptr);
        }
    }
    return fd;
}

}  // namespace fs
}  // namespace vh

// ---------------------------------------------------------------------------------------
// CFileInterface

CFileInterface* CFileInterface::GetFileInterfaceInstance(const CFSInitParams& params) {
    // The data-server type is tested first: such a mount path gets a CDataServerFile even when its
    // path is also configured as an appliance path.
    if (params.iType == CFSInitParams::FS_TYPE_DATASERVER) return new CDataServerFile(params);
    if (CHPStoreOnceFile::IsAppliancePath(params.host.sPath)) return new CHPStoreOnceFile(params);
    return new CFileInterface(params);
}

CFileInterface::CFileInterface(const CFSInitParams& params) : m_params(params) {}

// The derived part is already gone here, so a class with closing work of its own must do it in its
// own destructor. An error of this close reaches nobody.
CFileInterface::~CFileInterface() { CFileInterface::Close(); }

CKoError CFileInterface::Open(const char* path, int flags, int mode, int option) {
    (void)option;
    // A virtual call, so a CDataServerFile also gives back its lock before it opens the next file.
    // An error of this close does not stop the open.
    if (m_fd >= 0) Close();
    std::string p = path != nullptr ? path : "";
    // Stored before anything can fail: after a failed open GetPath names the path that was tried.
    m_sPath = p;
    LogCall(FsOp::Open, p, flags, mode);
    fi::FaultDecision d = fi::Check(FsOp::Open, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "open", p);
    // The system call must not see the library's own bits: O_RDWR | FSOPEN_CLOUD becomes plain
    // O_RDWR.
    int posixFlags = flags & ~FSOPEN_LIBRARY_FLAGS;
    // While the simulated machine is down, opens that could create or cut a file are refused;
    // others go on.
    if ((posixFlags & (O_CREAT | O_TRUNC)) != 0 && fi::Down()) {
        return ErrNo(FX_CODE_LOCATION, EIO, "open", p);
    }
    std::string why;
    // A file this process keeps locked may still have a descriptor of an earlier open
    // parked (Close cannot close it without dropping the lock): that one serves again.
    int fd = CFSRecordLocks::TakeParked(p.c_str(), posixFlags);
    if (fd < 0) fd = vh::fs::OpenRegularFile(p.c_str(), posixFlags, static_cast<mode_t>(mode), &why);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "open [%s] failed: %s", p.c_str(), why.c_str());
    m_fd = fd;
    return CKoError::Success();
}

CKoError CFileInterface::Close() {
    if (m_fd < 0) return CKoError::Success();
    int fd = m_fd;
    // Cleared before the close is tried, because a descriptor must not be closed twice: on Linux
    // its number is free again even when close reports an error, and may already belong to another
    // file. EINTR counts as closed for the same reason.
    m_fd = -1;
    LogCall(FsOp::Close, m_sPath);
    fi::FaultDecision d = fi::Check(FsOp::Close, m_sPath);
    // A descriptor of a file this process holds a record lock on is parked, not closed:
    // closing it would drop the lock of the process (RecordLocks.h).
    if (!CFSRecordLocks::ParkIfLocked(fd) && ::close(fd) != 0 && errno != EINTR) {
        return ErrNo(FX_CODE_LOCATION, errno, "close", m_sPath);
    }
    // The injected error is reported only after the real close, so a simulated failure does not
    // leak the descriptor.
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "close", m_sPath);
    return CKoError::Success();
}

// Loops until the wanted bytes are there, so a short read of the system is not passed on. Success
// with fewer than `length` bytes means the end of the file or a limit from the fault table.
CKoError CFileInterface::Read(void* buffer, unsigned int length, unsigned int& bytesRead) {
    bytesRead = 0;
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "read", m_sPath);
    LogCall(FsOp::Read, m_sPath, 0, 0, LoggedPos(m_fd), length);
    uint64_t want = length;
    fi::FaultDecision d;
    if (fi::Active()) {
        off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
        d = fi::Check(FsOp::Read, m_sPath, pos, length);
        // A limit alone is no error: with `length` 4096 and limit 100, 100 bytes are read, and the
        // call fails afterwards only if d.fail is set.
        if (d.limit >= 0 && static_cast<uint64_t>(d.limit) < want) want = static_cast<uint64_t>(d.limit);
    }
    char* p = static_cast<char*>(buffer);
    while (bytesRead < want) {
        ssize_t n = ::read(m_fd, p + bytesRead, want - bytesRead);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrNo(FX_CODE_LOCATION, errno, "read", m_sPath);
        }
        if (n == 0) break;
        bytesRead += static_cast<unsigned int>(n);
    }
    // Counted ahead of the injected error, since these bytes did move.
    if (m_params.IsFSTypeCloud()) m_ullDownloaded += bytesRead;
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "read", m_sPath);
    return CKoError::Success();
}

// First settles how many bytes may land (fault limit, simulated crash, room in a sized folder, in
// that order), then writes them, and only then reports why the amount was cut. So `bytesWritten`
// tells what landed also when an error is returned.
CKoError CFileInterface::Write(const void* buffer, unsigned int length, unsigned int& bytesWritten) {
    bytesWritten = 0;
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "write", m_sPath);
    LogCall(FsOp::Write, m_sPath, 0, 0, LoggedPos(m_fd), length);
    uint64_t want = length;
    fi::FaultDecision d;
    bool crashNow = false;
    if (fi::Active()) {
        off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
        d = fi::Check(FsOp::Write, m_sPath, pos, length);
        if (d.limit >= 0 && static_cast<uint64_t>(d.limit) < want) want = static_cast<uint64_t>(d.limit);
        // Takes the amount the limit has left and may lower it further. With crashNow set, the
        // admitted part is still written below and EIO follows it, which leaves the file torn at
        // that byte.
        want = fi::AdmitWrite(m_sPath, pos, want, crashNow);
        // A crash in this very write, or a fault that asked for zero bytes, goes on and reports
        // its own result below. A write of length 0 is no error either.
        if (want == 0 && !crashNow && !d.fail && !d.shortOk && length > 0) {
            // The machine is down: nothing lands.
            return ErrNo(FX_CODE_LOCATION, EIO, "write", m_sPath);
        }
    } else {
        fi::CountWritten(length);
    }
    // A folder that stands in for a small file system takes no more than it has free.
    bool noSpace = false;
    if (want > 0) {
        // Offset -1 stands for the present file position. Appending 8192 bytes with 4096 free
        // gives 4096: that half is written, and ENOSPC is returned at the end.
        const uint64_t fits = fi::SizedFileSystemAdmit(m_sPath, m_fd, -1, want);
        noSpace = fits < want;
        want = fits;
    }
    const char* p = static_cast<const char*>(buffer);
    while (bytesWritten < want) {
        ssize_t n = ::write(m_fd, p + bytesWritten, want - bytesWritten);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrNo(FX_CODE_LOCATION, errno, "write", m_sPath);
        }
        // A write that takes nothing and reports no error would keep this loop running for ever.
        if (n == 0) return ErrNo(FX_CODE_LOCATION, EIO, "write", m_sPath);
        bytesWritten += static_cast<unsigned int>(n);
    }
    if (m_params.IsFSTypeCloud()) m_ullUploaded += bytesWritten;
    // When several causes cut the same write, the crash is reported before the table's error, and
    // that before the full file system.
    if (crashNow) return ErrNo(FX_CODE_LOCATION, EIO, "write", m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "write", m_sPath);
    if (noSpace) return ErrNo(FX_CODE_LOCATION, ENOSPC, "write", m_sPath);
    return CKoError::Success();
}

CKoError CFileInterface::Seek(int64_t offset, int whence, int64_t* newPos) {
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "seek", m_sPath);
    LogCall(FsOp::Seek, m_sPath, whence, 0, offset);
    fi::FaultDecision d = fi::Check(FsOp::Seek, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "seek", m_sPath);
    // Any whence other than 1 or 2 counts from the start of the file.
    int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    // A position past the end is allowed and leaves the size alone; the file grows only when
    // something is written there, and the gap reads as zeros.
    off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), w);
    if (pos < 0) return ErrNo(FX_CODE_LOCATION, errno, "seek", m_sPath);
    if (newPos != nullptr) *newPos = pos;
    return CKoError::Success();
}

CKoError CFileInterface::Flush() {
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "flush", m_sPath);
    LogCall(FsOp::Flush, m_sPath);
    fi::FaultDecision d = fi::Check(FsOp::Flush, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "flush", m_sPath);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "flush", m_sPath);
    // Write keeps no buffer of its own, so only the kernel's cache has to reach the disk. With
    // SyncToDisk() off, success says nothing about stable storage.
    if (vh::fs::SyncToDisk() && ::fsync(m_fd) != 0) return ErrNo(FX_CODE_LOCATION, errno, "flush", m_sPath);
    return CKoError::Success();
}

CKoError CFileInterface::GetSize(uint64_t& size) {
    size = 0;
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "size", m_sPath);
    LogCall(FsOp::Size, m_sPath);
    fi::FaultDecision d = fi::Check(FsOp::Size, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "size", m_sPath);
    struct stat st;
    // Taken from the descriptor, so the size is right even after the file was renamed or removed.
    if (::fstat(m_fd, &st) != 0) return ErrNo(FX_CODE_LOCATION, errno, "size", m_sPath);
    size = static_cast<uint64_t>(st.st_size);
    return CKoError::Success();
}

CKoError CFileInterface::SetSize(uint64_t size) {
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "truncate", m_sPath);
    LogCall(FsOp::Truncate, m_sPath, 0, 0, -1, size);
    fi::FaultDecision d = fi::Check(FsOp::Truncate, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "truncate", m_sPath);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "truncate", m_sPath);
    struct stat st;
    // Only growth needs room, and it must fit as a whole, since a truncate is not done in part.
    // From 1000 to 5000 bytes with 3000 free, 3000 of the needed 4000 are admitted: the call fails
    // with ENOSPC and the file stays as it was.
    if (::fstat(m_fd, &st) == 0 && size > static_cast<uint64_t>(st.st_size) &&
        fi::SizedFileSystemAdmit(m_sPath, m_fd, st.st_size, size - st.st_size) < size - st.st_size) {
        return ErrNo(FX_CODE_LOCATION, ENOSPC, "truncate", m_sPath);
    }
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) return ErrNo(FX_CODE_LOCATION, errno, "truncate", m_sPath);
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// CFSInterface

CFSInterface* CFSInterface::GetFSInterfaceInstance(const CFSInitParams& params) { return new CFSInterface(params); }

CFSInterface::CFSInterface(const CFSInitParams& params) : m_params(params) {}

CFSInterface::~CFSInterface() {}

CKoError CFSInterface::Exists(const char* path, bool& exists) {
    exists = false;
    // A null path becomes an empty one, which stat answers with ENOENT, so it is reported as
    // missing and not as an error.
    std::string p = path != nullptr ? path : "";
    LogCall(FsOp::Exists, p);
    fi::FaultDecision d = fi::Check(FsOp::Exists, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "exists", p);
    struct stat st;
    // stat follows links: a link whose target is gone counts as missing.
    if (::stat(p.c_str(), &st) == 0) {
        exists = true;
        return CKoError::Success();
    }
    // ENOTDIR means that a parent in the path is no folder, so nothing can exist below it. Other
    // errors, such as EACCES, leave the question open and are returned.
    if (errno == ENOENT || errno == ENOTDIR) return CKoError::Success();
    return ErrNo(FX_CODE_LOCATION, errno, "exists", p);
}

CKoError CFSInterface::Delete(const char* path, int option) {
    std::string p = path != nullptr ? path : "";
    LogCall(FsOp::Delete, p, option);
    fi::FaultDecision d = fi::Check(FsOp::Delete, p, -1, 0, option);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "delete", p);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "delete", p);
    if (::unlink(p.c_str()) != 0) return ErrNo(FX_CODE_LOCATION, errno, "delete", p);
    if ((option & FSDELETE_DURABLE) != 0 && vh::fs::SyncToDisk()) {
        // The delete is a commit point of its caller: it must survive a crash, so the
        // folder that held the name goes to stable storage before success is reported.
        std::string copy = p;
        // dirname may write into its argument, hence the copy: `p` must stay whole for the error
        // texts. A bare file name gives ".".
        const std::string parent = ::dirname(&copy[0]);
        const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // From here on the name is already gone, so an error means "removed, but perhaps not
        // durably"; deleting again would give ENOENT.
        if (dfd < 0) return ErrNo(FX_CODE_LOCATION, errno, "delete", p);
        const int rc = ::fsync(dfd);
        // Saved before the close, which may change errno.
        const int err = errno;
        ::close(dfd);
        if (rc != 0) return ErrNo(FX_CODE_LOCATION, err, "delete", p);
    }
    return CKoError::Success();
}

CKoError CFSInterface::Stat(const char* path, struct stat& st) {
    std::string p = path != nullptr ? path : "";
    LogCall(FsOp::Stat, p);
    fi::FaultDecision d = fi::Check(FsOp::Stat, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "stat", p);
    if (::stat(p.c_str(), &st) != 0) return ErrNo(FX_CODE_LOCATION, errno, "stat", p);
    return CKoError::Success();
}

CKoError CFSInterface::ChangeMode(const char* path, unsigned int mode) {
    std::string p = path != nullptr ? path : "";
    LogCall(FsOp::ChangeMode, p, 0, static_cast<int>(mode));
    fi::FaultDecision d = fi::Check(FsOp::ChangeMode, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "change mode", p);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "change mode", p);
    // The umask does not narrow these bits, unlike those of a file being created. A link is
    // followed, so its target is changed.
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return ErrNo(FX_CODE_LOCATION, errno, "change mode", p);
    return CKoError::Success();
}
