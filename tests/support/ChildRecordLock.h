#pragma once
// Record locks seen from another process, for tests of cross-process locking: a child
// that holds a POSIX record lock until the object goes, and a child that tries one lock
// and reports whether it was granted. Both fork; the child touches nothing but the file.
#include <cstdint>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vh {
namespace test {

namespace detail {
inline struct flock LockOf(bool write, off_t start, off_t length) {
    struct flock fl = {};
    fl.l_type = write ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}
}  // namespace detail

// A child process holding a lock of the type on [start, start + length) of `path`
// (length 0: to the end of the file) until the object goes.
class ChildRecordLock {
public:
    ChildRecordLock(const std::string& path, bool write, off_t start, off_t length) {
        int ready[2], release[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
            struct flock fl = detail::LockOf(write, start, length);
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 'k' : 'x';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
            char c;
            const ssize_t n = ::read(release[0], &c, 1);
            ::_exit(n >= 0 ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char c = 0;
        m_locked = m_pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'k';
        ::close(ready[0]);
    }
    ~ChildRecordLock() {
        if (m_pid <= 0) return;
        const char c = 'q';
        if (::write(m_release, &c, 1) != 1) ::kill(m_pid, SIGKILL);
        ::close(m_release);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ChildRecordLock(const ChildRecordLock&) = delete;
    ChildRecordLock& operator=(const ChildRecordLock&) = delete;

    pid_t pid() const { return m_pid; }
    bool locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

// Whether another process could take a lock of the type on [start, start + length) of
// `path` now: 0 when it could, else the process id of the holder it was shown (-1 when
// unknown).
inline pid_t ProbeRecordLockFromChild(const std::string& path, bool write, off_t start, off_t length) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const int fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
        struct flock fl = detail::LockOf(write, start, length);
        int32_t result = -1;
        if (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) {
            result = 0;
        } else if (fd >= 0) {
            struct flock q = detail::LockOf(write, start, length);
            if (::fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK) result = q.l_pid;
        }
        if (::write(out[1], &result, sizeof result) != sizeof result) ::_exit(3);
        ::_exit(0);
    }
    ::close(out[1]);
    int32_t result = -1;
    if (pid < 0 || ::read(out[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(out[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return result;
}

}  // namespace test
}  // namespace vh
