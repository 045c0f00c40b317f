#include "tools/drreader/TestHold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vh {
namespace drreader {

namespace {

// The hold's FIFO opened for `mode` through a handle taken on its name without following
// a link (an O_PATH handle: taking it never waits), and only when that handle is a FIFO
// of the reader's own user (and, with `same`, the one opened before): -1 else. Whatever
// is put in its place (a link to a file, a file), between two openings or before the
// first, gets no byte; the opening for `mode` goes through the checked handle.
int OpenOwnFifo(const char* fifo, int mode, const struct stat* same, struct stat& st) {
    const int at = ::open(fifo, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) return -1;
    if (::fstat(at, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
        (same != nullptr && (st.st_dev != same->st_dev || st.st_ino != same->st_ino))) {
        ::close(at);
        return -1;
    }
    const std::string handle = "/proc/self/fd/" + std::to_string(at);
    const int fd = ::open(handle.c_str(), mode | O_NOCTTY | O_CLOEXEC);
    ::close(at);
    return fd;
}

}  // namespace

// A point where the tests hold an extract, its output open and its scan made, to end it
// there by a signal or to change the world under it (its drive's target gone): with
// VH_DRREADER_TEST_HOLD naming a FIFO of the caller's own, the extract says so by a byte
// into the FIFO (when the test reads it: a FIFO nobody reads holds nothing) and then
// waits until a byte comes back through it (for ever when none does). Without it,
// nothing.
void HoldForTest() {
    const char* fifo = std::getenv("VH_DRREADER_TEST_HOLD");
    if (fifo == nullptr || *fifo == '\0') return;
    struct stat first, second;
    const int fd = OpenOwnFifo(fifo, O_WRONLY | O_NONBLOCK, nullptr, first);
    if (fd < 0) return;
    const char held = 'h';
    const bool said = ::write(fd, &held, 1) == 1;
    ::close(fd);
    if (!said) return;
    // Opening for reading waits for the test to open the FIFO for writing.
    const int back = OpenOwnFifo(fifo, O_RDONLY, &first, second);
    if (back < 0) return;
    char go = 0;
    while (::read(back, &go, 1) < 0 && errno == EINTR) {
    }
    ::close(back);
}

}  // namespace drreader
}  // namespace vh
