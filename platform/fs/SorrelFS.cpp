/*
 * Tests paths against a shared, mutex-guarded list of root folders and wraps an exclusive flock in
 * an object. The lock's whole state is its descriptor: negative means not held. Destroying the
 * object releases the lock.
 */
#include "platform/fs/SorrelFS.h"

#include "platform/fs/FaultInjection.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace {
std::mutex g_mu;
std::vector<std::string> g_roots;
}  // namespace

bool CSorrelFS::IsSorrelPath(const char* path) {
    if (path == nullptr) return false;
    std::string p(path);
    std::lock_guard<std::mutex> lk(g_mu);
    for (const std::string& root : g_roots) {
        if (root.empty() || p.compare(0, root.size(), root) != 0) continue;
        // A root without a trailing slash matches only at a folder boundary: "/s" takes "/s/a",
        // not "/sa".
        if (p.size() == root.size() || root.back() == '/' || p[root.size()] == '/') return true;
    }
    return false;
}

void CSorrelFS::SetSorrelRoots(const std::vector<std::string>& roots) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_roots = roots;
}

CSorrelLock::CSorrelLock(const CFSInitParams& params, const std::string& path, EvDebug*)
    : m_params(params), m_sPath(path) {}

CSorrelLock::~CSorrelLock() { Unlock(); }

int CSorrelLock::TryLock() {
    // Asking again while holding the lock succeeds without opening a second descriptor.
    if (m_fd >= 0) return 0;
    vh::fs::detail::FaultDecision d = vh::fs::detail::Check(vh::fs::FsOp::Lock, m_sPath);
    if (d.fail) return d.errNo;
    // Without O_CREAT the file must already exist, else the errno of open is returned.
    int fd = ::open(m_sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return err;
    }
    m_fd = fd;
    return 0;
}

int CSorrelLock::Unlock() {
    if (m_fd < 0) return 0;
    int rc = ::flock(m_fd, LOCK_UN) == 0 ? 0 : errno;
    ::close(m_fd);
    m_fd = -1;
    return rc;
}
