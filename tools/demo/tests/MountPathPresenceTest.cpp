// Mount paths that are not there as the site left them: a disk not mounted for one
// backup (the empty folder beneath in its place), a mount path renamed away for one
// backup and back, another site's mount path bound over one of this site's. A missing
// disk is not an empty disk: no volume folder is made anew, a mount path missing for one
// job is looked at again by the next, and another site's folder is never written.
// Mounts are made in the test process's own mount namespace (its children, the demo
// host's commands, share it), and the tests are skipped where that is not allowed.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mm/MediaManager.h"
#include "tools/demo/List.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::PathExists;
using vh::demo::test::RunDemo;
using vh::demo::test::Shell;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

// A mount namespace of the test's own, its mounts kept from the rest of the machine;
// "" when made, else why not.
std::string OwnMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    return std::string();
}

bool Bind(const std::string& from, const std::string& onto) {
    return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool Unmount(const std::string& at) { return ::umount2(at.c_str(), 0) == 0; }

size_t Entries(const std::string& folder) { return PathExists(folder) ? Snapshot(folder).size() : 0; }

class MountPathPresence : public ::testing::Test {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        // A folder of its own (the names of parameterised tests hold '/'), one per test
        // where several run in one process.
        static int tests = 0;
        here = AbsolutePath("presence-" + std::to_string(++tests));
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700)) << here;
        std::string why;
        GeneratedTree t;
        ASSERT_TRUE(GenerateTree(here + "/source", 3, 7, t, why)) << why;
        ASSERT_TRUE(GenerateTree(here + "/source2", 2, 8, t, why)) << why;
    }
    void TearDown() override {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }
    void Open(int mountPaths) {
        SiteLayout layout;
        layout.mountPaths = mountPaths;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        std::string why;
        ASSERT_TRUE(OpenDemoSite(here + "/site", true, layout, site, why)) << why;
    }
    bool Backup(const std::string& source, std::string& why) {
        BackupRequest req;
        req.source = here + "/" + source;
        req.archiveFiles = 2;
        BackupResult r;
        return RunBackup(site, req, r, why);
    }
    void RestoresExactly(int number, const std::string& source) {
        const std::string target = here + "/restored-" + std::to_string(number) + "-" + std::to_string(++restores);
        std::string why;
        ASSERT_TRUE(vh::demo::test::RestoreBackupNumber(site, number, target, why)) << why;
        EXPECT_TRUE(Snapshot(here + "/" + source) == Snapshot(target)) << "backup " << number;
    }

    std::string here;
    DemoSite site;
    int restores = 0;
};

struct UnmountedCase {
    const char* name;
    int mountPaths;
    bool secondBackupSucceeds;  // on another mount path
};

class UnmountedDisk : public MountPathPresence, public ::testing::WithParamInterface<UnmountedCase> {};

// How another site's mount path comes to stand at this site's mp1.
enum class Reach { kBindMount, kLink };

struct OtherSitesCase {
    const char* name;
    Reach reach;
    bool otherHoldsVolumes;  // else its volume folders are elsewhere (moved out of its mount path)
    bool siteIsNew;          // this site is made by the backup, with mp1 already the other's
    const char* says;        // what the refusal says besides the mount path
};

class OtherSitesMountPath : public MountPathPresence, public ::testing::WithParamInterface<OtherSitesCase> {};

// Backup 1 onto a disk mounted at mp1; the disk unmounted; backup 2 today writes a new
// volume folder onto the folder beneath (exit 0), where neither restores nor the disk
// will look for it. It must go to another mount path or fail naming the mount path, and
// make nothing beneath.
TEST_P(UnmountedDisk, GetsNoNewVolumeFolderOnTheFolderBeneath) {
    const std::string ns = OwnMountNamespace();
    if (!ns.empty()) GTEST_SKIP() << "no mount namespace of the test's own here: " << ns;
    const std::string disk = here + "/disk";
    const std::string mp1 = here + "/site/mp1";
    Shell("mkdir -p '" + disk + "' '" + mp1 + "'");
    ASSERT_TRUE(Bind(disk, mp1));
    Open(GetParam().mountPaths);
    std::string why;
    ASSERT_TRUE(Backup("source", why)) << why;
    ASSERT_TRUE(PathExists(disk + "/TL_MAGNETIC"));
    ASSERT_TRUE(Unmount(mp1));

    const bool ok = Backup("source2", why);
    EXPECT_EQ(GetParam().secondBackupSucceeds, ok) << why;
    if (!ok) {
        EXPECT_TRUE(Contains(why, mp1)) << why;
        EXPECT_TRUE(Contains(why, "is its disk mounted?")) << why;
    }
    EXPECT_EQ(0u, Entries(mp1)) << "made on the folder beneath the disk";

    ASSERT_TRUE(Bind(disk, mp1));
    RestoresExactly(1, "source");
    if (ok) RestoresExactly(2, "source2");
    ASSERT_TRUE(Backup("source2", why)) << why;
    Unmount(mp1);
}

INSTANTIATE_TEST_SUITE_P(MountPaths, UnmountedDisk,
                         ::testing::Values(UnmountedCase{"OnlyMountPath", 1, false},
                                           UnmountedCase{"OneOfTwo", 2, true}),
                         [](const ::testing::TestParamInfo<UnmountedCase>& info) { return std::string(info.param.name); });

// A mount path renamed away for one backup and back: today that backup marks it offline
// and its volume full for good, and every restore of the backups on it fails (68050).
TEST_F(MountPathPresence, MissingForOneBackupIsBackForTheNext) {
    Open(2);
    std::string why;
    ASSERT_TRUE(Backup("source", why)) << why;
    const std::string mp1 = here + "/site/mp1";
    ASSERT_EQ(0, std::rename(mp1.c_str(), (mp1 + ".away").c_str()));
    ASSERT_TRUE(Backup("source2", why)) << why;
    ASSERT_EQ(0, std::rename((mp1 + ".away").c_str(), mp1.c_str()));
    RestoresExactly(1, "source");
    RestoresExactly(2, "source2");
    for (const vh::site::MountPathRecord& m : site.site->MountPaths()) EXPECT_FALSE(m.offline) << m.path;
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) EXPECT_FALSE(v.full) << v.id;
}

// A mount path an earlier job marked offline (its folder out of reach, its volume full
// for it): once the folder is back, the next restore reads its backups and the next
// backup writes to it again. Today it stays offline for good.
TEST_F(MountPathPresence, MarkedOfflineByAnEarlierJobIsLookedAtAgain) {
    Open(2);
    std::string why;
    ASSERT_TRUE(Backup("source", why)) << why;
    const vh::site::VolumeRecord first = site.site->Volumes(site.mediaGroupId).front();
    site.site->SetMountPathOffline(first.mountPathId, true, 1);
    site.site->SetVolumeFull(first.id, true, MM_FULL_REASON_PATH_OFFLINE);
    RestoresExactly(1, "source");
    EXPECT_FALSE(site.site->MountPath(first.mountPathId).offline);
    EXPECT_FALSE(site.site->Volume(first.id).full);
    ASSERT_TRUE(Backup("source2", why)) << why;
    RestoresExactly(2, "source2");
    // One set offline otherwise (an operator's hand: no volume of it out of reach) is
    // left offline, and the next backup goes to the other mount path.
    site.site->SetMountPathOffline(first.mountPathId, true, 1);
    ASSERT_TRUE(Backup("source", why)) << why;
    EXPECT_TRUE(site.site->MountPath(first.mountPathId).offline);
    EXPECT_FALSE(site.site->Volume(first.id).full);
}

// Another site's mount path bound over this site's: today this site's next backup
// writes its volume folder into the other site's folder (exit 0). The mount path is
// refused, naming it, and nothing of the other site changes. (The backup runs in the
// test's process, where the mover's waits before it gives up a mount take no time.)
TEST_F(MountPathPresence, OfAnotherSiteBoundOverThisSitesIsNeverWritten) {
    const std::string ns = OwnMountNamespace();
    if (!ns.empty()) GTEST_SKIP() << "no mount namespace of the test's own here: " << ns;
    const std::vector<std::string> layout = {"--mount-paths", "1", "--mount-path-mb", "64", "--chunk-mb", "1"};
    for (const char* s : {"/a", "/site"}) {
        std::vector<std::string> args = {"backup", "--site", here + s, "--source", here + "/source"};
        args.insert(args.end(), layout.begin(), layout.end());
        const auto run = RunDemo(args);
        ASSERT_EQ(0, run.exitCode) << run.output;
    }
    const auto before = Snapshot(here + "/a/mp1");
    ASSERT_TRUE(Bind(here + "/a/mp1", here + "/site/mp1"));
    Open(1);
    std::string why;
    EXPECT_FALSE(Backup("source2", why));
    EXPECT_TRUE(Contains(why, here + "/site/mp1")) << why;
    EXPECT_TRUE(Contains(why, "another site's folder")) << why;
    Unmount(here + "/site/mp1");
    EXPECT_TRUE(before == Snapshot(here + "/a/mp1")) << "the other site's mount path changed";
    RestoresExactly(1, "source");
    for (const char* s : {"/a", "/site"}) {
        const auto restore = RunDemo({"restore", "--site", here + s, "--target", here + s + "-restored", "--backup", "1"});
        EXPECT_EQ(0, restore.exitCode) << restore.output;
    }
}

// Another site's mount path reached at this site's mp1 by a bind mount or a link, that
// site's mount path holding its volume folders or none (they lie elsewhere), this site
// made before or by the backup itself. Today a new site makes its volume folder inside
// the other site's folder and, where the other holds none, backs up into it (exit 0).
// The mount path is refused, naming it, and nothing of the other site changes.
TEST_P(OtherSitesMountPath, IsRefusedAndLeftAsItWas) {
    const OtherSitesCase& c = GetParam();
    if (c.reach == Reach::kBindMount) {
        const std::string ns = OwnMountNamespace();
        if (!ns.empty()) GTEST_SKIP() << "no mount namespace of the test's own here: " << ns;
    }
    const std::vector<std::string> layout = {"--mount-paths", "1", "--mount-path-mb", "64", "--chunk-mb", "1"};
    std::vector<std::string> made = {"/a"};
    if (!c.siteIsNew) made.push_back("/site");
    for (const std::string& s : made) {
        std::vector<std::string> args = {"backup", "--site", here + s, "--source", here + "/source"};
        args.insert(args.end(), layout.begin(), layout.end());
        const auto run = RunDemo(args);
        ASSERT_EQ(0, run.exitCode) << run.output;
    }
    const std::string other = here + "/a/mp1";
    const std::string mp1 = here + "/site/mp1";
    if (!c.otherHoldsVolumes) Shell("mv '" + other + "/TL_MAGNETIC' '" + here + "/a/volumes-elsewhere'");
    const auto before = Snapshot(other);
    // This site's own mp1, if it has one, is set aside while the other's stands there.
    if (c.reach == Reach::kBindMount) {
        Shell("mkdir -p '" + mp1 + "'");
        ASSERT_TRUE(Bind(other, mp1));
    } else {
        if (!c.siteIsNew) Shell("mv '" + mp1 + "' '" + mp1 + ".own'");
        Shell("mkdir -p '" + here + "/site' && ln -s '" + other + "' '" + mp1 + "'");
    }

    std::string why;
    SiteLayout siteLayout;
    siteLayout.mountPaths = 1;
    siteLayout.mountPathRoomMB = 64;
    siteLayout.chunkSizeMB = 1;
    bool ok = false;
    try {
        ok = OpenDemoSite(here + "/site", true, siteLayout, site, why) && Backup("source2", why);
    } catch (const std::exception& e) {
        why = e.what();
    }
    EXPECT_FALSE(ok) << "backed up into the other site's mount path";
    EXPECT_TRUE(Contains(why, mp1)) << why;
    EXPECT_TRUE(Contains(why, c.says)) << why;
    site.site.reset();
    vh::site::Site::CloseCurrent();

    if (c.reach == Reach::kBindMount) {
        EXPECT_TRUE(Unmount(mp1));
    } else {
        Shell("rm '" + mp1 + "'");
        if (!c.siteIsNew) Shell("mv '" + mp1 + ".own' '" + mp1 + "'");
    }
    EXPECT_TRUE(before == Snapshot(other)) << "the other site's mount path changed";
    if (!c.otherHoldsVolumes) Shell("mv '" + here + "/a/volumes-elsewhere' '" + other + "/TL_MAGNETIC'");
    for (const std::string& s : made) {
        const auto restore = RunDemo({"restore", "--site", here + s, "--target", here + s + "-restored", "--backup", "1"});
        EXPECT_EQ(0, restore.exitCode) << restore.output;
        EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + s + "-restored")) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    MountPaths, OtherSitesMountPath,
    ::testing::Values(
        OtherSitesCase{"BoundOtherWithVolumesOverANewSite", Reach::kBindMount, true, true, "whose database"},
        OtherSitesCase{"BoundOtherWithoutVolumesOverANewSite", Reach::kBindMount, false, true, "another site's folder"},
        OtherSitesCase{"BoundOtherWithoutVolumesOverThisSites", Reach::kBindMount, false, false,
                       "another site's folder"},
        OtherSitesCase{"LinkToOtherWithVolumesAsANewSites", Reach::kLink, true, true, "whose database"},
        OtherSitesCase{"LinkToOtherWithoutVolumesAsANewSites", Reach::kLink, false, true, "another site's folder"},
        OtherSitesCase{"LinkToOtherWithoutVolumesInPlaceOfThisSites", Reach::kLink, false, false,
                       "another site's folder"},
        OtherSitesCase{"LinkToOtherWithVolumesInPlaceOfThisSites", Reach::kLink, true, false,
                       "another site's folder"}),
    [](const ::testing::TestParamInfo<OtherSitesCase>& info) { return std::string(info.param.name); });

}  // namespace
