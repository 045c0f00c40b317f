// A bind mount shows a folder at a second path whose way up does not pass the folder's
// own parents: a restore target below a bind mount of a volume folder (of the site's own
// or of another site), or a backup source that is a bind mount of one of the site's
// folders, is refused as the folder itself is; a bind mount of a folder that is no
// site's is no refusal. The mounts are made in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;

namespace {

class BindMount : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 2; }
    void TearDown() override {
        for (auto it = m_bound.rbegin(); it != m_bound.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        DemoBackupRestore::TearDown();
    }
    // Why bind mounts cannot be made here ("" when they can): in a mount namespace of the
    // test's own, which root may make.
    static std::string NoBindMounts() {
        if (::geteuid() != 0) return "the tests do not run as root";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
        }
        return std::string();
    }
    // Shows `folder` at the new folder `at`.
    void Bind(const std::string& folder, const std::string& at) {
        ASSERT_EQ(0, ::mkdir(at.c_str(), 0700)) << at;
        ASSERT_EQ(0, ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr))
            << folder << " at " << at << ": " << std::strerror(errno);
        m_bound.push_back(at);
    }

    // A first backup, so that the site has volume folders; its mount paths and the
    // folder of its first volume.
    void BackUp() {
        CatalogBackup b;
        std::string why;
        ASSERT_TRUE(Backup(b, why)) << why;
        mps = site.site->MountPaths();
        volume = site.site->Volumes(site.mediaGroupId).front().mountPoint;
    }

    std::vector<vh::site::MountPathRecord> mps;
    std::string volume;
    std::vector<std::string> m_bound;
};

TEST_F(BindMount, ARestoreTargetBelowABindMountOfAVolumeFolderIsRefused) {
    const std::string noBind = NoBindMounts();
    if (!noBind.empty()) GTEST_SKIP() << "bind mounts cannot be made: " << noBind;
    ASSERT_NO_FATAL_FAILURE(BackUp());
    std::string why;
    const std::string holding = LiesInside(volume, mps[0].path) ? mps[0].path : mps[1].path;
    // Another site beside this one, with a volume folder of its own, and one with an
    // empty volume folder.
    const std::string otherMagnetic = AbsolutePath("other-site/mp1/TL_MAGNETIC");
    ASSERT_EQ(0, std::system(("mkdir -p '" + otherMagnetic + "/V_7' '" + otherMagnetic + "/V_8'").c_str()));
    std::ofstream(otherMagnetic + "/V_7/CHUNK_1") << "a chunk of another site";
    Bind(volume, "own-volume");
    Bind(volume.substr(0, volume.find_last_of('/')), "own-magnetic");
    Bind(otherMagnetic + "/V_7", "other-volume");
    Bind(otherMagnetic + "/V_8", "other-empty-volume");
    Bind(otherMagnetic, "other-magnetic");
    Bind(AbsolutePath("other-site"), "other-site-folder");
    const struct Case {
        std::string target;
        std::string says;  // "" for a target that is no refusal
    } cases[] = {
        {"own-volume/restored", "lies inside " + holding + ", a mount path of the site"},
        {"own-volume", "lies inside " + holding + ", a mount path of the site"},
        {"own-magnetic/deeper/restored", "lies inside " + holding + ", a mount path of the site"},
        {"other-volume/restored", "lies inside " + otherMagnetic + ", which holds the volume folders of a site"},
        {"other-empty-volume", "lies inside " + otherMagnetic + ", which holds the volume folders of a site"},
        {"other-magnetic/restored", "lies inside " + otherMagnetic + ", which holds the volume folders of a site"},
        {"other-site-folder/mp1/TL_MAGNETIC/V_7/restored", "which holds the volume folders of a site"},
        {"other-site-folder/restored", ""},
    };
    const auto before = std::make_pair(Snapshot(mps[0].path), Snapshot(mps[1].path));
    const auto otherBefore = Snapshot("other-site");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RestoreResult r;
        if (c.says.empty()) {
            EXPECT_TRUE(Restore(c.target, r, why)) << why;
            continue;
        }
        EXPECT_FALSE(Restore(c.target, r, why));
        EXPECT_TRUE(Contains(why, c.says)) << why;
    }
    EXPECT_TRUE(before == std::make_pair(Snapshot(mps[0].path), Snapshot(mps[1].path))) << "the mount paths changed";
    auto otherAfter = Snapshot("other-site");
    for (auto it = otherAfter.begin(); it != otherAfter.end();) {
        it = it->first.compare(0, 8, "restored") == 0 ? otherAfter.erase(it) : std::next(it);
    }
    EXPECT_TRUE(otherBefore == otherAfter) << "the other site's volume folders changed";
}

TEST_F(BindMount, ABackupSourceThatIsABindMountOfTheSitesFoldersIsRefused) {
    const std::string noBind = NoBindMounts();
    if (!noBind.empty()) GTEST_SKIP() << "bind mounts cannot be made: " << noBind;
    ASSERT_NO_FATAL_FAILURE(BackUp());
    std::string why;
    Bind(mps[0].path, "bound-mp1");
    Bind(mps[1].path, "bound-mp2");
    Bind(volume, "bound-volume");
    ASSERT_EQ(0, ::mkdir((site.folder + "/logs").c_str(), 0700));  // as a command run by the host makes it
    Bind(site.folder + "/logs", "bound-logs");
    Bind(AbsolutePath("source"), "bound-source");
    const struct Case {
        std::string source;
        bool refused;
    } cases[] = {
        {"bound-mp1", true}, {"bound-mp2", true}, {"bound-volume", true}, {"bound-logs", true},
        {"bound-source", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        BackupResult r;
        if (!c.refused) {
            EXPECT_TRUE(Backup(r, why, c.source)) << why;
            continue;
        }
        EXPECT_FALSE(Backup(r, why, c.source));
        EXPECT_TRUE(Contains(why, "lies inside the folder of the site " + site.folder)) << why;
    }
}

}  // namespace
