#pragma once
// Opening the site's own files (the catalog, the logs) so that something else in their
// place is refused at once, naming it: a link is not followed, and a FIFO or a device is
// not waited on (an open of a FIFO would wait for its other end, a read of it for data
// that never comes), however it got there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vh {
namespace demo {

// "a FIFO", "a folder", ... for a message about what stands where a file should be.
inline std::string KindOfFile(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Opens `path` with `flags` (O_CREAT makes it with `mode`) when it is a regular file or
// absent; else -1 with `why` naming `path` and what stands there. `missing` (when given)
// is set and -1 returned without `why` for a file that is absent and not created.
inline int OpenRegularFile(const std::string& path, int flags, mode_t mode, std::string& why,
                           bool* missing = nullptr) {
    if (missing != nullptr) *missing = false;
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    struct stat st;
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT && missing != nullptr) {
            *missing = true;
            return -1;
        }
        // A link (ELOOP), or a FIFO without a reader (ENXIO): say what is there.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            why = path + " is " + KindOfFile(st.st_mode) + ", not a regular file: the host does not use it (remove it)";
        } else {
            why = "cannot open " + path + ": " + std::strerror(err);
        }
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        why = S_ISREG(st.st_mode) ? "cannot look at " + path + ": " + std::strerror(err)
                                  : path + " is " + KindOfFile(st.st_mode) +
                                        ", not a regular file: the host does not use it (remove it)";
        ::close(fd);
        return -1;
    }
    // Reads and writes of a regular file do not block anyway; the flag is dropped so
    // that the descriptor behaves as a plain one.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace demo
}  // namespace vh
