#include "platform/fs/FSInterface.h"

#include "platform/fs/DataServerFile.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/HPStoreOnceFile.h"
#include "platform/fs/RecordLocks.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

using vh::fs::FsOp;
namespace fi = vh::fs::detail;

CKoError ErrNo(const FXCodeLocation& loc, int err, const char* what, const std::string& path) {
    return FXErrorUtil::ErrorErrNo(loc, err, "%s [%s] failed: %s", what, path.c_str(), std::strerror(err));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CFileInterface

CFileInterface* CFileInterface::GetFileInterfaceInstance(const CFSInitParams& params) {
    if (params.iType == CFSInitParams::FS_TYPE_DATASERVER) return new CDataServerFile(params);
    if (CHPStoreOnceFile::IsAppliancePath(params.host.sPath)) return new CHPStoreOnceFile(params);
    return new CFileInterface(params);
}

CFileInterface::CFileInterface(const CFSInitParams& params) : m_params(params) {}

CFileInterface::~CFileInterface() { CFileInterface::Close(); }

CKoError CFileInterface::Open(const char* path, int flags, int mode, int option) {
    (void)option;
    if (m_fd >= 0) Close();
    std::string p = path != nullptr ? path : "";
    m_sPath = p;
    fi::FaultDecision d = fi::Check(FsOp::Open, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "open", p);
    int posixFlags = flags & ~FSOPEN_LIBRARY_FLAGS;
    if ((posixFlags & (O_CREAT | O_TRUNC)) != 0 && fi::Down()) {
        return ErrNo(FX_CODE_LOCATION, EIO, "open", p);
    }
    int fd;
    do {
        fd = ::open(p.c_str(), posixFlags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrNo(FX_CODE_LOCATION, errno, "open", p);
    m_fd = fd;
    return CKoError::Success();
}

CKoError CFileInterface::Close() {
    if (m_fd < 0) return CKoError::Success();
    int fd = m_fd;
    m_fd = -1;
    fi::FaultDecision d = fi::Check(FsOp::Close, m_sPath);
    // A descriptor of a file this process holds a record lock on is parked, not closed:
    // closing it would drop the lock of the process (RecordLocks.h).
    if (!CFSRecordLocks::ParkIfLocked(fd) && ::close(fd) != 0 && errno != EINTR) {
        return ErrNo(FX_CODE_LOCATION, errno, "close", m_sPath);
    }
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "close", m_sPath);
    return CKoError::Success();
}

CKoError CFileInterface::Read(void* buffer, unsigned int length, unsigned int& bytesRead) {
    bytesRead = 0;
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "read", m_sPath);
    uint64_t want = length;
    fi::FaultDecision d;
    if (fi::Active()) {
        off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
        d = fi::Check(FsOp::Read, m_sPath, pos, length);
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
    if (m_params.IsFSTypeCloud()) m_ullDownloaded += bytesRead;
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "read", m_sPath);
    return CKoError::Success();
}

CKoError CFileInterface::Write(const void* buffer, unsigned int length, unsigned int& bytesWritten) {
    bytesWritten = 0;
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "write", m_sPath);
    uint64_t want = length;
    fi::FaultDecision d;
    bool crashNow = false;
    if (fi::Active()) {
        off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
        d = fi::Check(FsOp::Write, m_sPath, pos, length);
        if (d.limit >= 0 && static_cast<uint64_t>(d.limit) < want) want = static_cast<uint64_t>(d.limit);
        want = fi::AdmitWrite(m_sPath, pos, want, crashNow);
        if (want == 0 && !crashNow && !d.fail && !d.shortOk && length > 0) {
            // The machine is down: nothing lands.
            return ErrNo(FX_CODE_LOCATION, EIO, "write", m_sPath);
        }
    } else {
        fi::CountWritten(length);
    }
    const char* p = static_cast<const char*>(buffer);
    while (bytesWritten < want) {
        ssize_t n = ::write(m_fd, p + bytesWritten, want - bytesWritten);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrNo(FX_CODE_LOCATION, errno, "write", m_sPath);
        }
        if (n == 0) return ErrNo(FX_CODE_LOCATION, EIO, "write", m_sPath);
        bytesWritten += static_cast<unsigned int>(n);
    }
    if (m_params.IsFSTypeCloud()) m_ullUploaded += bytesWritten;
    if (crashNow) return ErrNo(FX_CODE_LOCATION, EIO, "write", m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "write", m_sPath);
    return CKoError::Success();
}

CKoError CFileInterface::Seek(int64_t offset, int whence, int64_t* newPos) {
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "seek", m_sPath);
    fi::FaultDecision d = fi::Check(FsOp::Seek, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "seek", m_sPath);
    int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), w);
    if (pos < 0) return ErrNo(FX_CODE_LOCATION, errno, "seek", m_sPath);
    if (newPos != nullptr) *newPos = pos;
    return CKoError::Success();
}

CKoError CFileInterface::Flush() {
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "flush", m_sPath);
    fi::FaultDecision d = fi::Check(FsOp::Flush, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "flush", m_sPath);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "flush", m_sPath);
    if (vh::fs::SyncToDisk() && ::fsync(m_fd) != 0) return ErrNo(FX_CODE_LOCATION, errno, "flush", m_sPath);
    return CKoError::Success();
}

CKoError CFileInterface::GetSize(uint64_t& size) {
    size = 0;
    if (m_fd < 0) return ErrNo(FX_CODE_LOCATION, EBADF, "size", m_sPath);
    fi::FaultDecision d = fi::Check(FsOp::Size, m_sPath);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "size", m_sPath);
    struct stat st;
    if (::fstat(m_fd, &st) != 0) return ErrNo(FX_CODE_LOCATION, errno, "size", m_sPath);
    size = static_cast<uint64_t>(st.st_size);
    return CKoError::Success();
}

// ---------------------------------------------------------------------------------------
// CFSInterface

CFSInterface* CFSInterface::GetFSInterfaceInstance(const CFSInitParams& params) { return new CFSInterface(params); }

CFSInterface::CFSInterface(const CFSInitParams& params) : m_params(params) {}

CFSInterface::~CFSInterface() {}

CKoError CFSInterface::Exists(const char* path, bool& exists) {
    exists = false;
    std::string p = path != nullptr ? path : "";
    fi::FaultDecision d = fi::Check(FsOp::Exists, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "exists", p);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
        exists = true;
        return CKoError::Success();
    }
    if (errno == ENOENT || errno == ENOTDIR) return CKoError::Success();
    return ErrNo(FX_CODE_LOCATION, errno, "exists", p);
}

CKoError CFSInterface::Delete(const char* path, int option) {
    (void)option;
    std::string p = path != nullptr ? path : "";
    fi::FaultDecision d = fi::Check(FsOp::Delete, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "delete", p);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "delete", p);
    if (::unlink(p.c_str()) != 0) return ErrNo(FX_CODE_LOCATION, errno, "delete", p);
    return CKoError::Success();
}

CKoError CFSInterface::Stat(const char* path, struct stat& st) {
    std::string p = path != nullptr ? path : "";
    fi::FaultDecision d = fi::Check(FsOp::Stat, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "stat", p);
    if (::stat(p.c_str(), &st) != 0) return ErrNo(FX_CODE_LOCATION, errno, "stat", p);
    return CKoError::Success();
}

CKoError CFSInterface::ChangeMode(const char* path, unsigned int mode) {
    std::string p = path != nullptr ? path : "";
    fi::FaultDecision d = fi::Check(FsOp::ChangeMode, p);
    if (d.fail) return ErrNo(FX_CODE_LOCATION, d.errNo, "change mode", p);
    if (fi::Down()) return ErrNo(FX_CODE_LOCATION, EIO, "change mode", p);
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return ErrNo(FX_CODE_LOCATION, errno, "change mode", p);
    return CKoError::Success();
}
