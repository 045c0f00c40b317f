#include "tools/drreader/TestHold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vh {
namespace drreader {

// A point where the tests hold an extract, its output open and its scan made, to end it
// there by a signal or to change the world under it (its drive's target gone): with
// VH_DRREADER_TEST_HOLD naming a FIFO, the extract says so by a byte into the FIFO and
// then waits until a byte comes back through it (for ever when none does). Without it,
// nothing.
void HoldForTest() {
    const char* fifo = std::getenv("VH_DRREADER_TEST_HOLD");
    if (fifo == nullptr || *fifo == '\0') return;
    struct stat st;
    if (::lstat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);  // waits for the test to read
    if (fd < 0) return;
    const char held = 'h';
    const bool said = ::write(fd, &held, 1) == 1;
    ::close(fd);
    if (!said) return;
    // Opening for reading waits for the test to open the FIFO for writing.
    const int back = ::open(fifo, O_RDONLY | O_CLOEXEC);
    char go = 0;
    if (back < 0) {
        for (;;) ::pause();
    }
    while (::read(back, &go, 1) < 0 && errno == EINTR) {
    }
    ::close(back);
}

}  // namespace drreader
}  // namespace vh
