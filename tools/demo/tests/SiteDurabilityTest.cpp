// A backup says it is done only once the site's records of it would outlive a power cut,
// and the site syncs its database only where that matters: once per committed chunk,
// closed archive file and finished job, not once per record. The database's files are
// watched through a VFS of the tests' own over the system's (tests/support/PowerCutVfs),
// which counts syncs and can cut the power: every write after a file's last sync is
// dropped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/support/PowerCutVfs.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::test::PowerCutVfs;
using vh::demo::test::Snapshot;

namespace {

struct DurableCase {
    const char* name;
    int64_t sourceMB;
    int archiveFiles;
};

class SiteDurability : public vh::demo::test::DemoBackupRestore, public ::testing::WithParamInterface<DurableCase> {
protected:
    void SetUp() override {
        PowerCutVfs::Install();
        DemoBackupRestore::SetUp();
    }
    int64_t SourceMB() const override { return GetParam().sourceMB; }
};

TEST_P(SiteDurability, ABackupReturnsOnlyWithTheSitesRecordsOfItOnDisk) {
    for (int k = 0; k < 2; ++k) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = GetParam().archiveFiles;
        BackupResult r;
        std::string why;
        ASSERT_TRUE(RunBackup(site, req, r, why)) << why;
        EXPECT_EQ("", PowerCutVfs::Unsynced("site.db")) << "after backup " << r.backup.number;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SiteDurability,
                         ::testing::Values(DurableCase{"OneChunk", 1, 1}, DurableCase{"ManyChunks", 4, 3}),
                         [](const ::testing::TestParamInfo<DurableCase>& info) { return std::string(info.param.name); });

// ---- syncs per backup, and a power cut the moment a backup is done

enum class DurabBackupKind { kDisk, kDedupNew, kDedupAllDuplicate };

struct DurabBackupCase {
    const char* name;
    DurabBackupKind kind;
    int archiveFiles;
};

class SiteDurabilityPerStep : public vh::demo::test::DemoBackupRestore,
                              public ::testing::WithParamInterface<DurabBackupCase> {
protected:
    void SetUp() override {
        PowerCutVfs::Install();
        DemoBackupRestore::SetUp();
    }
    // Room for a deduplicated backup of the tree on each mount path; chunks of 1 MB, so
    // that the tree spans many.
    SiteLayout Layout() const override {
        SiteLayout layout = DemoBackupRestore::Layout();
        layout.mountPathRoomMB = 32;
        return layout;
    }
    bool dedup() const { return GetParam().kind != DurabBackupKind::kDisk; }
    bool BackupOnce(BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = GetParam().archiveFiles;
        req.dedup = dedup();
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
    // The backup the case measures: an all-duplicate one follows a first of the tree.
    bool MeasuredBackup(BackupResult& r, std::string& why) {
        if (GetParam().kind == DurabBackupKind::kDedupAllDuplicate) {
            BackupResult first;
            if (!BackupOnce(first, why)) return false;
        }
        PowerCutVfs::ResetSyncs();
        return BackupOnce(r, why);
    }
    int64_t CommittedChunks(int64_t jobId) {
        vh::site::DbRow row;
        site.site->db().QueryOne("SELECT COUNT(*) FROM chunks WHERE job_id = ? AND phase = 2", {jobId}, row);
        return row.i(0);
    }
};

TEST_P(SiteDurabilityPerStep, ABackupSyncsTheSiteOncePerChunkAndArchiveFileAndAFewTimesBeside) {
    BackupResult r;
    std::string why;
    ASSERT_TRUE(MeasuredBackup(r, why)) << why;
    const uint64_t syncs =
        PowerCutVfs::Syncs("site.db") + PowerCutVfs::Syncs("site.db-wal") + PowerCutVfs::Syncs("site.db-journal");
    const int64_t chunks = CommittedChunks(r.backup.jobId);
    ASSERT_GT(chunks, 0);
    EXPECT_LE(syncs, static_cast<uint64_t>(chunks + GetParam().archiveFiles + 20))
        << chunks << " chunks committed, " << GetParam().archiveFiles << " archive files";
}

TEST_P(SiteDurabilityPerStep, APowerCutAsABackupIsDoneLeavesTheSiteRestoringItExactly) {
    BackupResult r;
    std::string why;
    ASSERT_TRUE(MeasuredBackup(r, why)) << why;
    PowerCutVfs::Cut();
    site.site.reset();
    vh::site::Site::CloseCurrent();
    PowerCutVfs::Resume();
    // What lived only in memory goes with the power.
    ::unlink("site/site.db-shm");
    ASSERT_TRUE(OpenDemoSite("site", false, Layout(), site, why)) << why;
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, r.backup.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored")) << "backup " << r.backup.number;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SiteDurabilityPerStep,
    ::testing::Values(DurabBackupCase{"Disk", DurabBackupKind::kDisk, 3},
                      DurabBackupCase{"DiskOneArchiveFile", DurabBackupKind::kDisk, 1},
                      DurabBackupCase{"DedupNew", DurabBackupKind::kDedupNew, 3},
                      DurabBackupCase{"DedupAllDuplicate", DurabBackupKind::kDedupAllDuplicate, 2}),
    [](const ::testing::TestParamInfo<DurabBackupCase>& info) { return std::string(info.param.name); });

}  // namespace
