/*
 * Makes a folder from a mkdtemp template, writes the site registry into it and then switches the
 * process and VARNHOLD_SITE over to it. The constructor saves the earlier folder and environment
 * value before it overwrites them; the destructor restores both before it deletes the tree. The
 * setting helpers pass m_folder to vh::base::settings themselves, so they act on this site even
 * when another one has become current.
 */
#include "tests/support/TempSite.h"

#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/util/SiteFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <unistd.h>

namespace vh {
namespace test {
namespace {
// nftw stops at the first nonzero return, so an entry that cannot be removed ends the clean-up
// there.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
bool g_pinned = false;
uint64_t g_pinnedBase = 0;
}  // namespace

void TempSite::PinIdBase(uint64_t base) {
    g_pinned = true;
    g_pinnedBase = base;
}

TempSite::TempSite() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vhsite.XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr) {
        ADD_FAILURE() << "TempSite: cannot make a temporary folder: " << std::strerror(errno);
        return;
    }
    m_folder = templ;
    if (!vh::base::CreateSiteRegistry(m_folder)) ADD_FAILURE() << "TempSite: CreateSiteRegistry failed";
    if (g_pinned) SetNumber("", "SiteIdBase", g_pinnedBase);
    m_previousSite = vh::CurrentSiteFolder();
    const char* env = std::getenv("VARNHOLD_SITE");
    m_hadEnv = env != nullptr;
    if (m_hadEnv) m_previousEnv = env;
    vh::SetCurrentSiteFolder(m_folder);
    ::setenv("VARNHOLD_SITE", m_folder.c_str(), 1);
}

TempSite::~TempSite() {
    if (m_hadEnv)
        ::setenv("VARNHOLD_SITE", m_previousEnv.c_str(), 1);
    else
        ::unsetenv("VARNHOLD_SITE");
    // The previous site was the environment's when it equals it; keep that link.
    vh::SetCurrentSiteFolder(m_hadEnv && m_previousSite == m_previousEnv ? std::string() : m_previousSite);
    // FTW_DEPTH hands over a folder's contents before the folder, which remove() needs because it
    // deletes empty folders only; FTW_PHYS keeps the walk from following links out of the site.
    if (!m_folder.empty() && std::getenv("VH_KEEP_TEST_DIR") == nullptr)
        ::nftw(m_folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempSite::SetNumber(const char* section, const char* name, uint64_t value) {
    // Numbers are kept as decimal text: 5000 is stored as "5000".
    const std::string v = std::to_string(value);
    const int rc = vh::base::settings::Write(m_folder, section, name, &v);
    if (rc != 0) ADD_FAILURE() << "TempSite: cannot set " << name << ": " << std::strerror(rc);
}

void TempSite::SetString(const char* section, const char* name, const std::string& value) {
    const int rc = vh::base::settings::Write(m_folder, section, name, &value);
    if (rc != 0) ADD_FAILURE() << "TempSite: cannot set " << name << ": " << std::strerror(rc);
}

void TempSite::Remove(const char* section, const char* name) {
    const int rc = vh::base::settings::Write(m_folder, section, name, nullptr);
    // ENOENT means the value was absent already, which is the state asked for.
    if (rc != 0 && rc != ENOENT) ADD_FAILURE() << "TempSite: cannot remove " << name << ": " << std::strerror(rc);
}

bool TempSite::GetNumber(const char* section, const char* name, uint64_t* out) const {
    std::string v;
    if (vh::base::settings::Read(m_folder, section, name, &v) != 0) return false;
    return vh::base::settings::ParseNumber(v, out);
}

bool TempSite::GetString(const char* section, const char* name, std::string* out) const {
    return vh::base::settings::Read(m_folder, section, name, out) == 0;
}

}  // namespace test
}  // namespace vh
