#include "platform/util/HeldPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace vh {
namespace {

// As the kernel's own walk: more links than this on one path is a loop.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        // "." names the folder it is in: left out, so that the folders still to pass are
        // counted right.
        if (slash > start && path.compare(start, slash - start, ".") != 0) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ModeText(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether `uid` is the running user or root: the only owners whose links and folders
// the walk takes as they are (root may change anything anyway).
bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Why the folder `dir` (reached as `folder`) is one in which another user may put,
// replace or move names: "" when it is not. `stickyBinds`: a sticky folder that a
// trusted user owns is taken as binding the others (they may move only what they own).
std::string OpenToOthers(const std::string& folder, const struct stat& dir, bool stickyBinds) {
    if (!TrustedOwner(dir.st_uid)) {
        return folder + " belongs to another user (user " + std::to_string(dir.st_uid) + ")";
    }
    if (OthersMayWrite(dir) && !(stickyBinds && (dir.st_mode & S_ISVTX) != 0)) {
        return folder + " may be written by other users (mode " + ModeText(dir.st_mode) + ")";
    }
    return std::string();
}

// Why the link `name` in the folder `dirFd` (whose path is `folder`) is not followed:
// "" when it may be. A link is followed only when the running user or root owns it and
// it lies in a folder that no other user owns or may write (a sticky folder of root's or
// the running user's aside, where no one else may move it): anyone who may write the
// folder may put a link of their own in its place between the look and the read, and
// one who owns it may do so whatever its mode.
std::string LinkRefusal(int dirFd, const std::string& folder, const std::string& name, const struct stat& link) {
    const std::string path = Joined(folder, name);
    if (!TrustedOwner(link.st_uid)) {
        return "the path passes the link " + path + ", which user " + std::to_string(link.st_uid) +
               " owns: a link of another user is not followed; give the path without it";
    }
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return "cannot look at the folder " + folder + ": " + std::strerror(errno);
    const std::string open = OpenToOthers(folder, dir, true);
    if (open.empty()) return std::string();
    return "the path passes the link " + path + " in a folder others may change (" + open +
           "): a link there may have been put in place by another user and is not followed; give the path without it";
}

}  // namespace

bool OthersMayWrite(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
}

std::string ForeignFolderText(const std::string& path, const struct stat& st) {
    if (st.st_uid != ::geteuid()) {
        return path + " belongs to another user (user " + std::to_string(st.st_uid) + ")";
    }
    if (OthersMayWrite(st)) {
        return path + " may be written by other users (mode " + ModeText(st.st_mode) + ")";
    }
    return std::string();
}

int OpenFolderByWalk(const std::string& path, bool createMissing, int flags, std::string& why, WalkRule rule) {
    if (path.empty()) {
        why = "no folder named";
        return -1;
    }
    const bool absolute = path.front() == '/';
    std::string shown = absolute ? "/" : std::string();
    int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open ") + (absolute ? "/" : "the current folder") + ": " + std::strerror(errno);
        return -1;
    }
    std::deque<std::string> todo = Components(path);
    int links = 0;
    int retries = 0;  // names that changed between two looks
    const auto fail = [&](const std::string& text) {
        why = text;
        ::close(fd);
        return -1;
    };
    while (!todo.empty()) {
        const std::string name = todo.front();
        if (name == ".") {
            todo.pop_front();
            continue;
        }
        const std::string here = Joined(shown, name);
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err != ENOENT || !createMissing || name == "..") {
                return fail("cannot reach the folder " + here + ": " + std::strerror(err));
            }
            if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail("cannot create the folder " + here + ": " + std::strerror(errno));
            }
            // Looked at again: whatever stands there now is what is walked.
            if (++retries > kMaxLinks) return fail("cannot reach the folder " + here + ": it keeps changing");
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            const std::string refusal = LinkRefusal(fd, shown.empty() ? "." : shown, name, st);
            if (!refusal.empty()) return fail(refusal);
            if (++links > kMaxLinks) return fail("cannot reach the folder " + here + ": too many links on the way");
            char to[4096];
            const ssize_t n = ::readlinkat(fd, name.c_str(), to, sizeof to);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof to) {
                return fail("cannot read the link " + here + ": " + std::strerror(n < 0 ? errno : ENAMETOOLONG));
            }
            const std::string target(to, static_cast<size_t>(n));
            todo.pop_front();
            std::deque<std::string> inner = Components(target);
            todo.insert(todo.begin(), inner.begin(), inner.end());
            if (target.front() == '/') {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(std::string("cannot open /: ") + std::strerror(errno));
                ::close(fd);
                fd = root;
                shown = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return fail("cannot reach the folder " + here + ": it is not a folder");
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Replaced by a link or a file since it was looked at: looked at again.
            if ((errno == ELOOP || errno == ENOTDIR) && ++retries <= kMaxLinks) continue;
            return fail("cannot open the folder " + here + ": " + std::strerror(errno));
        }
        // Judged by what was opened. In a folder others may write, a folder of another
        // user (or one others may write) may be one that user put there before the walk
        // made it, or may be theirs to fill: what lies below is theirs to choose.
        struct stat held, above;
        if (::fstat(next, &held) != 0 || ::fstat(fd, &above) != 0) {
            const int err = errno;
            ::close(next);
            return fail("cannot look at the folder " + here + ": " + std::strerror(err));
        }
        std::string foreign;
        if (name != ".." && OthersMayWrite(above)) foreign = OpenToOthers(here, held, true);
        if (foreign.empty() && rule == WalkRule::kOwnWay && todo.size() > 1) foreign = OpenToOthers(here, held, true);
        if (!foreign.empty()) {
            ::close(next);
            return fail("the path passes the folder " + foreign +
                        ": another user could move what lies below it or put their own in its place; give a path "
                        "through folders only you (or root) may change");
        }
        ::close(fd);
        fd = next;
        todo.pop_front();
        shown = here;
    }
    if (flags != O_PATH) {
        // The folders on the way were held for the walk only; the last is opened as asked.
        const int again = ::openat(fd, ".", flags | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (again < 0) {
            why = "cannot open the folder " + path + ": " + std::strerror(errno);
            return -1;
        }
        fd = again;
    }
    return fd;
}

}  // namespace vh
