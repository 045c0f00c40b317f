// Test main: every test case runs in its own process (ctest starts one per case) and
// in a fresh temporary working directory, because the library writes files such as its
// fallback log into the working directory and keeps process-wide statics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <ftw.h>

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vhtest.XXXXXX";
    char* dir = ::mkdtemp(&templ[0]);
    if (dir == nullptr || ::chdir(dir) != 0) {
        perror("test main: temporary working directory");
        return 2;
    }
    int rc = RUN_ALL_TESTS();
    if (::chdir("/") == 0 && std::getenv("VH_KEEP_TEST_DIR") == nullptr) {
        ::nftw(templ.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return rc;
}
