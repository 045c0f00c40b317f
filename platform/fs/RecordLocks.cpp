#include "platform/fs/RecordLocks.h"

#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One holder of this process: a lock of one type on [start, end); end is kToEnd for a
// lock that reaches to the end of the file, however long it grows (length 0).
struct Holder {
    bool write = false;
    off_t start = 0;
    off_t end = 0;
};

const off_t kToEnd = std::numeric_limits<off_t>::max();

struct LockEntry {
    std::vector<Holder> holders;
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

off_t EndOf(off_t start, off_t length) { return length == 0 ? kToEnd : start + length; }

void Describe(struct flock& fl, short type, off_t start, off_t end) {
    fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = end == kToEnd ? 0 : end - start;
}

int SetLock(int fd, short type, off_t start, off_t end) {
    struct flock fl;
    Describe(fl, type, start, end);
    fl.l_pid = ::getpid();
    if (::fcntl(fd, F_SETLK, &fl) != 0) return errno;
    return 0;
}

pid_t HolderOf(int fd, short type, off_t start, off_t end) {
    struct flock fl;
    Describe(fl, type, start, end);
    fl.l_pid = 0;
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

// The lock the kernel must hold on [at, ...) for these holders: a write lock where any
// write holder covers the byte, a read lock where only readers do, none elsewhere.
short TypeAt(const std::vector<Holder>& holders, off_t at) {
    short type = F_UNLCK;
    for (const Holder& h : holders) {
        if (at < h.start || at >= h.end) continue;
        if (h.write) return F_WRLCK;
        type = F_RDLCK;
    }
    return type;
}

// One stretch of the file whose kernel lock changes from `from` to `to`.
struct Change {
    off_t start;
    off_t end;
    short from;
    short to;
};

// The stretches where the kernel lock for `before` differs from the one for `after`.
// Locks of one process on one file are one map of byte ranges: each stretch is set on
// its own, so a lock of one holder is never widened, narrowed or dropped by another's.
std::vector<Change> Changes(const std::vector<Holder>& before, const std::vector<Holder>& after) {
    std::vector<off_t> cuts;
    for (const auto* set : {&before, &after}) {
        for (const Holder& h : *set) {
            cuts.push_back(h.start);
            cuts.push_back(h.end);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Change> changes;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const short from = TypeAt(before, cuts[i]);
        const short to = TypeAt(after, cuts[i]);
        if (from != to) changes.push_back(Change{cuts[i], cuts[i + 1], from, to});
    }
    return changes;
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
    LockEntry& e = g_locks[key];
    std::vector<Holder> after = e.holders;
    after.push_back(Holder{write, start, EndOf(start, length)});
    // Only stretches that gain a lock (or turn from read to write) change here: those can
    // be refused by another process, and then the ones already set are put back.
    const std::vector<Change> changes = Changes(e.holders, after);
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        const int err = SetLock(fd, c.to, c.start, c.end);
        if (err == 0) continue;
        if ((err == EAGAIN || err == EACCES) && holderPid != nullptr) *holderPid = HolderOf(fd, c.to, c.start, c.end);
        for (size_t j = 0; j < i; ++j) SetLock(fd, changes[j].from, changes[j].start, changes[j].end);
        if (e.holders.empty() && e.parked.empty()) g_locks.erase(key);
        return err;
    }
    e.holders.swap(after);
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
        const off_t end = EndOf(start, length);
        auto found = std::find_if(e.holders.begin(), e.holders.end(), [&](const Holder& h) {
            return h.write == write && h.start == start && h.end == end;
        });
        if (found == e.holders.end()) return EINVAL;
        std::vector<Holder> after = e.holders;
        after.erase(after.begin() + (found - e.holders.begin()));
        // Stretches only lose their lock or turn from write to read here: the kernel
        // never refuses that. The other holders' stretches stay as they are.
        for (const Change& c : Changes(e.holders, after)) {
            const int err = SetLock(fd, c.to, c.start, c.end);
            if (err != 0 && result == 0) result = err;
        }
        e.holders.swap(after);
        if (e.holders.empty()) {
            toClose.swap(e.parked);
            g_locks.erase(it);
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
    return it == g_locks.end() ? 0 : static_cast<int>(it->second.holders.size());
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

int CFSRecordLocks::TakeParked(const char* path, int flags) {
    if (path == nullptr || (flags & (O_TRUNC | O_EXCL)) != 0) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_locks.empty()) return -1;
    // The open it stands in for follows no symbolic link and takes regular files only.
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    auto it = g_locks.find(FileKey(st.st_dev, st.st_ino));
    if (it == g_locks.end()) return -1;
    std::vector<int>& parked = it->second.parked;
    const int kept = O_ACCMODE | O_APPEND | O_NONBLOCK;
    for (size_t i = 0; i < parked.size(); ++i) {
        const int fd = parked[i];
        const int now = ::fcntl(fd, F_GETFL);
        if (now < 0 || (now & kept) != (flags & kept)) continue;
        if (::lseek(fd, 0, SEEK_SET) < 0) continue;
        parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(i));
        return fd;
    }
    return -1;
}
