// Fuzz target: the stored form of a mount-path user's password comes from the media
// manager and the settings store. Input: the stored text. Opening it must refuse any
// text without harm and never leave a password behind when it fails; a site gives the
// key, so sealed records of the right shape reach the decryption.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/TLPassword.h"
#include "platform/fs/FSInterface.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A scratch site, removed when the process ends.
struct Setup {
    std::string folder;
    Setup() {
        char tmpl[] = "/tmp/vh_fuzz_password_XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr) std::abort();
        folder = dir;
        vh::SetCurrentSiteFolder(folder);
        if (!vh::site::Site::Current()) std::abort();
    }
    ~Setup() {
        vh::site::Site::CloseCurrent();
        ::nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const std::string stored(reinterpret_cast<const char*>(data), size);
    std::string clear = "previous";
    const CKoError rc = CFSInterface::GetDPassword(stored, clear);
    if (rc.IsError() && !clear.empty()) std::abort();
    if (rc.IsError() && rc.AsString().find(stored) != std::string::npos && size > 4) std::abort();
    vh::fs::WipeSecret(clear);
    return 0;
}
