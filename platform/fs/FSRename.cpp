// CFSInterface::Rename by method. In place is one rename(2): atomic, but only within one
// file system. By copy writes the source's bytes into a hidden file beside the target,
// syncs it, renames it over the target and then removes the source: the target is
// always either the old file or the whole new one, and the source goes only once the
// target holds its bytes. Both replace an existing target.
#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FileCopy.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vh::fs::FsOp;
namespace fi = vh::fs::detail;

CKoError RenameError(const FXCodeLocation& loc, int err, const std::string& from, const std::string& to, int method) {
    return FXErrorUtil::ErrorErrNo(loc, err, "rename [%s] to [%s] (method %d) failed: %s", from.c_str(), to.c_str(),
                                   method, std::strerror(err));
}

// Writes all of `n` bytes; false with errno set.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

namespace vh {
namespace fs {

int CopyFileOver(const std::string& from, const std::string& to, const char* hiddenPrefix, int mode) {
    std::string why;
    const int in = vh::fs::OpenRegularFile(from.c_str(), O_RDONLY, 0, &why);
    if (in < 0) return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : to.substr(0, slash == 0 ? 1 : slash);
    std::string tmpl = folder + "/" + hiddenPrefix + "XXXXXX";
    const int out = ::mkostemp(&tmpl[0], O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) {
            err = errno;
            break;
        }
    }
    const mode_t bits = mode < 0 ? (st.st_mode & 07777) : static_cast<mode_t>(mode);
    if (err == 0 && ::fchmod(out, bits) != 0) err = errno;
    if (err == 0 && vh::fs::SyncToDisk() && ::fsync(out) != 0) err = errno;
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmpl.c_str(), to.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmpl.c_str());
    return err;
}

}  // namespace fs
}  // namespace vh

CKoError CFSInterface::Rename(const char* from, const char* to, int method) {
    const std::string a = from != nullptr ? from : "";
    const std::string b = to != nullptr ? to : "";
    fi::LogCall(FsOp::Rename, a, method, 0, -1, 0, b);
    fi::FaultDecision d = fi::Check(FsOp::Rename, a, -1, 0, method);
    if (d.fail) return RenameError(FX_CODE_LOCATION, d.errNo, a, b, method);
    if (method != FSRENAME_IN_PLACE && method != FSRENAME_BY_COPY) return RenameError(FX_CODE_LOCATION, EINVAL, a, b, method);
    if (fi::Down()) return RenameError(FX_CODE_LOCATION, EIO, a, b, method);
    if (method == FSRENAME_IN_PLACE) {
        if (::rename(a.c_str(), b.c_str()) != 0) return RenameError(FX_CODE_LOCATION, errno, a, b, method);
        return CKoError::Success();
    }
    if (a == b) return CKoError::Success();
    const int err = vh::fs::CopyFileOver(a, b, ".rename-", -1);
    if (err != 0) return RenameError(FX_CODE_LOCATION, err, a, b, method);
    if (::unlink(a.c_str()) != 0) return RenameError(FX_CODE_LOCATION, errno, a, b, method);
    return CKoError::Success();
}
