// A mount path's disk replaced by an older copy of itself (a restored image, the wrong
// disk of two): the copy lacks the chunks written after it was taken. A backup written
// onto it would be lost once the right disk is back, so the copy takes no writes: the
// backup passes over it as over a volume out of reach, saying which and what to do, and
// `list` names it; what the copy holds is restored as before. A copy as new as the
// records, and a fresh volume the records hold nothing on, take writes as ever.
#include <gtest/gtest.h>

#include <dirent.h>

#include <sstream>
#include <string>

#include "tools/demo/Backup.h"
#include "tools/demo/List.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::Shell;
using vh::demo::test::Snapshot;

namespace {

enum class Copy { None, BeforeLastBackup, AfterLastBackup };

struct AgeCase {
    const char* name;
    bool dedup;
    Copy copy;      // when the copy of the mount path put back in its place was taken
    bool refused;   // whether the next backup is refused the copy
};

class VolumeAge : public ::testing::TestWithParam<AgeCase> {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        static int tests = 0;
        here = AbsolutePath("age-" + std::to_string(++tests));
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700)) << here;
        std::string why;
        GeneratedTree t;
        ASSERT_TRUE(GenerateTree(here + "/source", 3, 7, t, why)) << why;
        ASSERT_TRUE(GenerateTree(here + "/source2", 2, 8, t, why)) << why;
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        ASSERT_TRUE(OpenDemoSite(here + "/site", true, layout, site, why)) << why;
        mountPath = here + "/site/" + (GetParam().dedup ? "dmp1" : "mp1");
    }
    void TearDown() override {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }
    bool Backup(const std::string& source, std::string& why) {
        BackupRequest req;
        req.source = here + "/" + source;
        req.archiveFiles = 2;
        req.dedup = GetParam().dedup;
        req.layout.mountPaths = 1;
        req.layout.mountPathRoomMB = 64;
        req.layout.chunkSizeMB = 1;
        BackupResult r;
        ::testing::internal::CaptureStderr();
        const bool ok = RunBackup(site, req, r, why);
        notes = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    void RestoresExactly(int number, const std::string& source) {
        const std::string target = here + "/restored-" + std::to_string(number) + "-" + std::to_string(++restores);
        std::string why;
        ASSERT_TRUE(vh::demo::test::RestoreBackupNumber(site, number, target, why)) << why;
        EXPECT_TRUE(Snapshot(here + "/" + source) == Snapshot(target)) << "backup " << number;
    }
    std::string Listed() {
        std::ostringstream out;
        std::string why;
        EXPECT_TRUE(RunList(site, out, why)) << why;
        return out.str();
    }
    void TakeCopy() { Shell("cp -a '" + mountPath + "' '" + here + "/copy'"); }
    // The copy in the mount path's place; the right disk kept aside.
    void PutCopyInPlace() {
        Shell("mv '" + mountPath + "' '" + here + "/right' && mv '" + here + "/copy' '" + mountPath + "'");
    }
    void PutRightDiskBack() {
        Shell("mv '" + mountPath + "' '" + here + "/copy' && mv '" + here + "/right' '" + mountPath + "'");
    }

    std::string here, mountPath;
    std::string notes;  // what the last backup said on its way (its stderr)
    DemoSite site;
    int restores = 0;
};

}  // namespace

TEST_P(VolumeAge, AnOlderCopyTakesNoWritesAndIsStillRead) {
    const AgeCase& c = GetParam();
    std::string why;
    int backups = 0;
    if (c.copy == Copy::None) {
        // A fresh volume the records hold nothing on.
        ASSERT_TRUE(Backup("source", why)) << why;
        RestoresExactly(1, "source");
        return;
    }
    ASSERT_TRUE(Backup("source", why)) << why;
    ++backups;
    if (c.copy == Copy::BeforeLastBackup) TakeCopy();
    ASSERT_TRUE(Backup("source2", why)) << why;
    ++backups;
    if (c.copy == Copy::AfterLastBackup) TakeCopy();
    PutCopyInPlace();

    const auto before = Snapshot(mountPath);
    const bool wrote = Backup("source", why);
    if (!c.refused) {
        EXPECT_TRUE(wrote) << why;
        RestoresExactly(backups + 1, "source");
        EXPECT_FALSE(Contains(Listed(), "older than the site's records"));
        EXPECT_FALSE(Contains(notes, "is passed over")) << notes;
        return;
    }
    // Refused: nothing written onto the copy, the reason and the way out named.
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(Contains(why, "older than the site's records")) << why;
    EXPECT_TRUE(Contains(why, mountPath)) << why;
    EXPECT_TRUE(Contains(why, "Put the right disk back")) << why;
    EXPECT_TRUE(Contains(notes, "is passed over")) << notes;
    EXPECT_TRUE(Contains(notes, mountPath)) << notes;
    EXPECT_TRUE(before == Snapshot(mountPath)) << "the copy was written to";
    const std::string listed = Listed();
    EXPECT_TRUE(Contains(listed, "older than the site's records")) << listed;
    EXPECT_TRUE(Contains(listed, mountPath)) << listed;
    // What the copy holds is read as ever.
    RestoresExactly(1, "source");
    // The right disk back: the next backup writes, and every backup restores.
    PutRightDiskBack();
    ASSERT_TRUE(Backup("source", why)) << why;
    RestoresExactly(1, "source");
    RestoresExactly(2, "source2");
    EXPECT_FALSE(Contains(Listed(), "older than the site's records"));
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeAge,
    ::testing::Values(AgeCase{"DiskOlderCopy", false, Copy::BeforeLastBackup, true},
                      AgeCase{"DiskSameCopy", false, Copy::AfterLastBackup, false},
                      AgeCase{"DiskFreshVolume", false, Copy::None, false},
                      AgeCase{"DedupOlderCopy", true, Copy::BeforeLastBackup, true},
                      AgeCase{"DedupSameCopy", true, Copy::AfterLastBackup, false},
                      AgeCase{"DedupFreshVolume", true, Copy::None, false}),
    [](const ::testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

namespace {

// The highest "CHUNK_<id>" in a volume folder: the last chunk written there.
std::string LastChunkIn(const std::string& folder) {
    std::string last;
    long long lastId = 0;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return last;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 6, "CHUNK_") != 0 || name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
        const long long id = std::stoll(name.substr(6));
        if (id > lastId) lastId = id, last = name;
    }
    ::closedir(d);
    return last;
}

}  // namespace

// With another mount path that takes writes, a backup passes over the older copy and
// succeeds. Passing over a volume is no entry skipped or changed: it is said on its own
// (stderr, the log, the result's notices), and the count of entries skipped or changed
// that `demo backup` prints stays at nothing.
TEST(VolumeAgePassedOver, ABackupThatPassesOverAnOlderCopyCountsNoEntrySkipped) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "deduplicated" : "disk");
        vh::clk::SetScale(0);
        const std::string here = AbsolutePath(std::string("age-passed-") + (dedup ? "dedup" : "disk"));
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700)) << here;
        std::string why;
        GeneratedTree t;
        ASSERT_TRUE(GenerateTree(here + "/source", 3, 17, t, why)) << why;
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        DemoSite site;
        ASSERT_TRUE(OpenDemoSite(here + "/site", true, layout, site, why)) << why;
        BackupRequest req;
        req.source = here + "/source";
        req.archiveFiles = 2;
        req.dedup = dedup;
        req.layout = layout;
        BackupResult first;
        ASSERT_TRUE(RunBackup(site, req, first, why)) << why;
        // The first volume that holds a chunk loses its last one: an older copy of it.
        std::string hidden, aside;
        for (const vh::site::VolumeRecord& v : site.site->Volumes()) {
            if (v.mountPathId == 0) continue;
            const std::string folder =
                vh::site::Site::DiskVolumeFolder(site.site->MountPath(v.mountPathId).path, static_cast<int>(v.id));
            const std::string last = LastChunkIn(folder);
            if (last.empty()) continue;
            hidden = folder + "/" + last;
            aside = here + "/" + last;
            break;
        }
        ASSERT_FALSE(hidden.empty()) << "no chunk written";
        ASSERT_EQ(0, ::rename(hidden.c_str(), aside.c_str())) << hidden;
        BackupResult r;
        ::testing::internal::CaptureStderr();
        const bool ok = RunBackup(site, req, r, why);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << why;
        EXPECT_TRUE(Contains(said, "is passed over")) << said;
        ASSERT_EQ(1u, r.notices.size());
        EXPECT_TRUE(Contains(r.notices[0], "is passed over")) << r.notices[0];
        EXPECT_TRUE(r.notes.empty()) << r.notes.size() << " entries counted skipped or changed, the first: "
                                     << (r.notes.empty() ? "" : r.notes.front());
        ASSERT_EQ(0, ::rename(aside.c_str(), hidden.c_str())) << hidden;
        const std::string target = here + "/restored";
        ASSERT_TRUE(vh::demo::test::RestoreBackupNumber(site, r.backup.number, target, why)) << why;
        EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(target));
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }
}
