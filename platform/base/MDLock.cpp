#include "platform/base/MDLock.h"

#include "platform/base/TlWait.h"
#include "platform/util/Clock.h"
#include "platform/util/HeldPath.h"
#include "platform/util/SiteFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vh {
namespace base {

std::string LockFolder() {
    const std::string site = vh::CurrentSiteFolder();
    if (site.empty()) return "/tmp/varnhold-locks";
    return site + "/locks";
}

std::string SanitizeLockName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        out += ok ? c : '_';
    }
    if (out.empty()) out = "_";
    if (out[0] == '.') out[0] = '_';
    const size_t kMax = 180;
    if (out.size() > kMax) {
        // FNV-1a of the whole name keeps long names that differ only at the end apart.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, kMax) + "-" + hex;
    }
    return out + ".lock";
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirs(path.substr(0, slash), mode)) return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) return true;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace base
}  // namespace vh

MDLock::MDLock(const char* name) : m_name(name != nullptr ? name : "") {}
MDLock::MDLock(const std::string& name) : m_name(name) {}
MDLock::MDLock(const std::string& name, const std::string& folder) : m_name(name), m_folder(folder) {}

MDLock::~MDLock() { unset(); }

bool MDLock::tryLockFd(int fd, bool* busy) {
    *busy = false;
    if (!m_useFlock) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EAGAIN || errno == EACCES) {
            *busy = true;
            return false;
        }
        if (errno != EINVAL) {
            m_lastError = errno;
            return false;
        }
        m_useFlock = true;  // kernel without open-file-description locks
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) {
        *busy = true;
        return false;
    }
    m_lastError = errno;
    return false;
}

bool MDLock::set(unsigned long waitMs) {
    if (m_fd >= 0) return true;
    m_lastError = 0;
    m_lastErrorText.clear();
    const std::string site = m_folder.empty() ? vh::CurrentSiteFolder() : std::string();
    const std::string folder = m_folder.empty() ? vh::base::LockFolder() : m_folder;
    struct stat st;
    if (!site.empty() && (::stat(site.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        m_lastError = ENOENT;  // a site that is gone gets no lock folder made up for it
        return false;
    }
    errno = 0;
    // The lock folder is owner-only, as the rest of the site.
    if (!vh::base::MakeDirs(folder, 0700)) {
        m_lastError = errno != 0 ? errno : ENOTDIR;
        return false;
    }
    if (!m_folder.empty()) {
        // A folder of its own, outside the site: it must be this user's alone, or another
        // user who made it first could hold its locks for ever (a job waiting behind them
        // for nothing) or put files of their own under the lock names.
        struct stat own;
        if (::lstat(folder.c_str(), &own) != 0) {
            m_lastError = errno;
            return false;
        }
        const std::string foreign = S_ISDIR(own.st_mode) ? vh::ForeignFolderText("the lock folder " + folder, own)
                                                         : "the lock folder " + folder + " is not a folder";
        if (!foreign.empty()) {
            m_lastError = EPERM;
            m_lastErrorText = foreign +
                              ": another user could hold its locks or replace them, so it is not used; remove it "
                              "(it holds nothing but locks) and run the command again";
            return false;
        }
    }
    m_path = folder + "/" + vh::base::SanitizeLockName(m_name);
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_lastError = errno;
        return false;
    }
    const bool forever = vh::base::IsWaitForever(waitMs);
    const int64_t deadline = vh::clk::NowMs() + static_cast<int64_t>(forever ? 0 : waitMs);
    int realPauseMs = 1;
    for (;;) {
        bool busy = false;
        if (tryLockFd(fd, &busy)) {
            m_fd = fd;
            if (!m_holderText.empty() && ::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, m_holderText.data(), m_holderText.size(), 0) < 0) {
                // Only the holder's name is lost: the lock is held all the same.
            }
            return true;
        }
        if (!busy) {
            ::close(fd);
            return false;
        }
        if (forever) {
            // An unlimited wait is not a timed wait: it must not move the clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(realPauseMs));
            if (realPauseMs < 20) realPauseMs *= 2;
            continue;
        }
        const int64_t left = deadline - vh::clk::NowMs();
        if (left <= 0) {
            ::close(fd);
            m_lastError = ETIMEDOUT;
            return false;
        }
        vh::clk::SleepMs(static_cast<uint64_t>(left < 10 ? left : 10));
    }
}

std::string MDLock::heldBy() const {
    if (m_path.empty()) return std::string();
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::string();
    char text[512];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    ::close(fd);
    std::string held;
    for (ssize_t k = 0; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c < 0x7f) held += static_cast<char>(c);
    }
    return held;
}

bool MDLock::unset() {
    if (m_fd < 0) return false;
    if (!m_holderText.empty() && ::ftruncate(m_fd, 0) != 0) {
        // The next holder writes its own name over it.
    }
    if (m_useFlock) {
        ::flock(m_fd, LOCK_UN);
    } else {
        struct flock fl = {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        ::fcntl(m_fd, F_OFD_SETLK, &fl);
    }
    ::close(m_fd);  // closing the description drops the lock in any case
    m_fd = -1;
    return true;
}
