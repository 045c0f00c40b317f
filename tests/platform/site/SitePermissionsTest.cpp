// The site keeps its secrets to its owner: the database and its journals (the WAL holds
// the site key and the network password), the settings and the locks are owner-only from
// the moment they are made, whatever the umask of the process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/MDLock.h"
#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"

namespace {

std::string Cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// Permission bits of a path (not following a link), or -1 when it is missing.
int ModeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

struct Start {
    const char* name;
    mode_t umask;
    // An empty database file left with wider bits by an older site.
    bool olderWideDatabase;
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

class SitePermissions : public ::testing::TestWithParam<Start> {
protected:
    void SetUp() override { m_oldUmask = ::umask(GetParam().umask); }
    void TearDown() override {
        ::umask(m_oldUmask);
        vh::SetCurrentSiteFolder(std::string());
    }
    mode_t m_oldUmask = 022;
};

TEST_P(SitePermissions, DatabaseJournalsSettingsAndLocksAreOwnerOnly) {
    const std::string folder = Cwd() + "/site";
    if (GetParam().olderWideDatabase) {
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        std::ofstream(folder + "/site.db").flush();
        ASSERT_EQ(0, ::chmod((folder + "/site.db").c_str(), 0644));
    }
    ASSERT_TRUE(vh::base::CreateSiteRegistry(folder));
    vh::SetCurrentSiteFolder(folder);
    {
        vh::site::Site site(folder);
        // A write that is still in the WAL while the connection is open.
        site.SetMeta("probe", "value");
        const std::string value = "1";
        ASSERT_EQ(0, vh::base::settings::Write(folder, "Varnhold", "nProbe", &value));
        MDLock lock("probe lock");
        ASSERT_TRUE(lock.set(0)) << lock.getLastError();

        for (const char* file : {"site.db", "site.db-wal", "site.db-shm"}) {
            EXPECT_EQ(0600, ModeOf(folder + "/" + file)) << file;
        }
        for (const char* sub : {"registry", "locks"}) EXPECT_EQ(0700, ModeOf(folder + "/" + sub)) << sub;
        for (const char* sub : {"registry", "locks"}) {
            const std::vector<std::string> files = FilesIn(folder + "/" + sub);
            EXPECT_FALSE(files.empty()) << sub;
            for (const std::string& f : files) EXPECT_EQ(0600, ModeOf(folder + "/" + sub + "/" + f)) << sub << "/" << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, SitePermissions,
                         ::testing::Values(Start{"umask0", 0, false}, Start{"umask022", 022, false},
                                           Start{"olderSiteUmask0", 0, true}),
                         [](const ::testing::TestParamInfo<Start>& info) { return std::string(info.param.name); });

TEST(SiteDatabaseFile, ALinkUnderTheDatabaseNameIsRefused) {
    const std::string folder = Cwd() + "/site";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    std::ofstream(Cwd() + "/elsewhere.db").flush();
    ASSERT_EQ(0, ::symlink((Cwd() + "/elsewhere.db").c_str(), (folder + "/site.db").c_str()));
    try {
        vh::site::Site site(folder);
        ADD_FAILURE() << "a site opened through a link";
    } catch (const vh::site::SiteDbError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(folder + "/site.db")) << e.what();
    }
    std::ifstream in(Cwd() + "/elsewhere.db", std::ios::binary | std::ios::ate);
    EXPECT_EQ(0, static_cast<long>(in.tellg()));
}

}  // namespace
