#include "platform/fs/RecordLocks.h"

#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct LockEntry {
    int readers = 0;
    int writers = 0;
    off_t start = 0;
    off_t length = 0;
    std::vector<int> parked;  // descriptors whose close waits for the last holder
};

using FileKey = std::pair<dev_t, ino_t>;

std::mutex g_mu;
std::map<FileKey, LockEntry> g_locks;

bool KeyOf(int fd, FileKey& key) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    key = FileKey(st.st_dev, st.st_ino);
    return true;
}

int SetLock(int fd, short type, off_t start, off_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    fl.l_pid = ::getpid();
    if (::fcntl(fd, F_SETLK, &fl) != 0) return errno;
    return 0;
}

pid_t Holder(int fd, short type, off_t start, off_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    fl.l_pid = 0;
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

// The call log's record of a lock or unlock (flags: 1 write, 2 unlock), by the file's
// name as the descriptor knows it.
void LogLockCall(int fd, bool write, bool unlock, off_t start, off_t length) {
    if (!vh::fs::CallLog::Enabled()) return;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    const std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("fd ") + std::to_string(fd);
    vh::fs::detail::LogCall(vh::fs::FsOp::Lock, name, (write ? 1 : 0) | (unlock ? 2 : 0), 0, start,
                            static_cast<uint64_t>(length));
}

}  // namespace

int CFSRecordLocks::Lock(int fd, bool write, off_t start, off_t length, pid_t* holderPid) {
    if (holderPid != nullptr) *holderPid = 0;
    LogLockCall(fd, write, false, start, length);
    FileKey key;
    if (!KeyOf(fd, key)) return errno;
    vh::fs::detail::FaultDecision d = vh::fs::detail::Check(vh::fs::FsOp::Lock, std::string());
    if (d.fail) return d.errNo;
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_locks.find(key);
    bool known = it != g_locks.end() && (it->second.readers + it->second.writers) > 0;
    // The kernel lock is needed when there is none yet, or a write holder joins readers.
    if (!known || (write && it->second.writers == 0)) {
        short type = write ? F_WRLCK : F_RDLCK;
        int err = SetLock(fd, type, start, length);
        if (err != 0) {
            if ((err == EAGAIN || err == EACCES) && holderPid != nullptr) {
                *holderPid = Holder(fd, type, start, length);
            }
            return err;
        }
    }
    LockEntry& e = g_locks[key];
    if (!known) {
        e.start = start;
        e.length = length;
    }
    if (write) {
        ++e.writers;
    } else {
        ++e.readers;
    }
    return 0;
}

int CFSRecordLocks::Unlock(int fd, bool write, off_t start, off_t length) {
    LogLockCall(fd, write, true, start, length);
    FileKey key;
    if (!KeyOf(fd, key)) return errno;
    std::vector<int> toClose;
    int result = 0;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto it = g_locks.find(key);
        if (it == g_locks.end()) return EINVAL;
        LockEntry& e = it->second;
        int& count = write ? e.writers : e.readers;
        if (count == 0) return EINVAL;
        --count;
        if (e.writers + e.readers == 0) {
            result = SetLock(fd, F_UNLCK, start, length);
            toClose.swap(e.parked);
            g_locks.erase(it);
        } else if (write && e.writers == 0) {
            // Readers of this process remain: keep a read lock (an atomic conversion).
            result = SetLock(fd, F_RDLCK, e.start, e.length);
        }
    }
    for (int parkedFd : toClose) ::close(parkedFd);
    return result;
}

int CFSRecordLocks::Holders(int fd) {
    FileKey key;
    if (!KeyOf(fd, key)) return 0;
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_locks.find(key);
    return it == g_locks.end() ? 0 : it->second.readers + it->second.writers;
}

bool CFSRecordLocks::ParkIfLocked(int fd) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_locks.empty()) return false;
    FileKey key;
    if (!KeyOf(fd, key)) return false;
    auto it = g_locks.find(key);
    if (it == g_locks.end()) return false;
    it->second.parked.push_back(fd);
    return true;
}
