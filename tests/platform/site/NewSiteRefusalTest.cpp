// A new site is never made in a folder that holds the volumes of a site whose database
// is missing: a new database there would issue the same volume and chunk ids again and
// overwrite what the volumes hold. The refusal names the folder and the missing
// database, and changes nothing; a folder without such evidence gets its site.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/base/TLPlatformInfo.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"

namespace {

std::string NewSiteCwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

void MakeDirs(const std::string& path) {
    std::string sofar;
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        sofar = path.substr(0, at);
        ::mkdir(sofar.c_str(), 0700);
        if (at == std::string::npos) break;
    }
}

void Touch(const std::string& path) {
    const size_t slash = path.rfind('/');
    MakeDirs(path.substr(0, slash));
    std::ofstream(path) << "x";
}

// Every path below `folder`, to show that nothing changed.
void Collect(const std::string& folder, const std::string& rel, std::set<std::string>& out) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        out.insert(rel + name);
        struct stat st;
        if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            Collect(folder + "/" + name, rel + name + "/", out);
    }
    ::closedir(d);
}
std::set<std::string> Tree(const std::string& folder) {
    std::set<std::string> out;
    Collect(folder, "", out);
    return out;
}

struct Layout {
    const char* name;
    std::function<void(const std::string& site)> make;
    std::string volume;  // relative to the site folder; empty: a new site may be made
};

class NewSiteRefusal : public ::testing::Test {
protected:
    void TearDown() override { vh::SetCurrentSiteFolder(std::string()); }
    const std::string site = NewSiteCwd() + "/site";
};

TEST_F(NewSiteRefusal, OnlyTheVolumesOfAWrittenSiteStopANewOne) {
    const Layout layouts[] = {
        {"chunk in a mount path inside the folder",
         [](const std::string& s) { Touch(s + "/mp1/TL_MAGNETIC/V_1/CHUNK_1"); }, "mp1/TL_MAGNETIC/V_1"},
        {"chunk map trailer, the folder is the mount path",
         [](const std::string& s) { Touch(s + "/TL_MAGNETIC/V_12/CHUNKMAP_TRAILER_40"); }, "TL_MAGNETIC/V_12"},
        {"media trailer", [](const std::string& s) { Touch(s + "/disk/TL_MAGNETIC/V_3/MEDIA_TRAILER"); },
         "disk/TL_MAGNETIC/V_3"},
        {"deduplicated volume marker", [](const std::string& s) { Touch(s + "/mp2/TL_MAGNETIC/V_5/.tlsivolume"); },
         "mp2/TL_MAGNETIC/V_5"},
        {"chunk folder of the older layout", [](const std::string& s) { MakeDirs(s + "/mp1/TL_MAGNETIC/V_2/AF_9"); },
         "mp1/TL_MAGNETIC/V_2"},
        // No clear evidence: a site may be made.
        {"empty folder", [](const std::string& s) { MakeDirs(s); }, ""},
        {"empty volume folders", [](const std::string& s) { MakeDirs(s + "/mp1/TL_MAGNETIC/V_1"); }, ""},
        {"not a volume folder name", [](const std::string& s) { Touch(s + "/mp1/TL_MAGNETIC/V_x/CHUNK_1"); }, ""},
        {"chunk outside a volume folder", [](const std::string& s) { Touch(s + "/mp1/CHUNK_1"); }, ""},
        {"mount path two levels down", [](const std::string& s) { Touch(s + "/a/b/TL_MAGNETIC/V_1/CHUNK_1"); }, ""},
        {"the database is there",
         [](const std::string& s) {
             { vh::site::Site existing(s); }
             Touch(s + "/mp1/TL_MAGNETIC/V_1/CHUNK_1");
         },
         ""},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        std::filesystem::remove_all(site);
        l.make(site);
        const std::string why = vh::NewSiteRefusal(site);
        if (l.volume.empty()) {
            EXPECT_EQ("", why);
            continue;
        }
        EXPECT_NE(std::string::npos, why.find("cannot create a new site in [" + site + "]")) << why;
        EXPECT_NE(std::string::npos, why.find("[" + site + "/" + l.volume + "]")) << why;
        EXPECT_NE(std::string::npos, why.find("database [" + site + "/site.db] is missing")) << why;
        // A trailing slash names the same folder.
        EXPECT_EQ(why, vh::NewSiteRefusal(site + "/"));
    }
}

TEST_F(NewSiteRefusal, EveryWayOfMakingASiteRefusesAndChangesNothing) {
    Touch(site + "/mp1/TL_MAGNETIC/V_1/CHUNK_1");
    Touch(site + "/mp1/TL_MAGNETIC/V_1/CHUNKMAP_TRAILER_1");
    const std::set<std::string> before = Tree(site);

    EXPECT_FALSE(vh::base::CreateSiteRegistry(site));
    EXPECT_EQ(before, Tree(site));

    try {
        vh::site::Site s(site);
        ADD_FAILURE() << "a new site was made";
    } catch (const vh::site::SiteDbError& e) {
        EXPECT_EQ(vh::NewSiteRefusal(site), e.what());
    }
    EXPECT_EQ(before, Tree(site));

    vh::SetCurrentSiteFolder(site);
    EXPECT_EQ(nullptr, vh::site::Site::Current());
    EXPECT_EQ(vh::NewSiteRefusal(site), vh::site::Site::LastOpenError());
    EXPECT_EQ(before, Tree(site));
}

}  // namespace
