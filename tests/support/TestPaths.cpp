/*
 * Resolves /proc/self/exe, the Linux link to the running program, and cuts off the file name; "."
 * stands in when the link cannot be read.
 */
#include "tests/support/TestPaths.h"

#include <limits.h>
#include <unistd.h>

namespace vh {
namespace test {

std::string TestBinaryDir() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

}  // namespace test
}  // namespace vh
