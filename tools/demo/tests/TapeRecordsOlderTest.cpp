// A tape site whose records are older than its medium: backup 1, then backup 2 appends
// its chunk and trailer, and the site's records are taken back to what they were before
// backup 2 while the medium keeps backup 2's files (site.db with its -wal and -shm put
// back from a copy; the whole site folder put back with the current medium in its slot;
// the database's write-ahead log cut back to its length before backup 2, as a power cut
// leaves it). The files past the site's last counted file are then not known to the
// records as chunks the site opened there and never committed: backup 3 fails and
// writes nothing, naming the files and the records as older than the medium, and the
// volume is not marked full. With the newer records back, backup 2 restores byte for
// byte and the next backup appends after it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TgtFixture.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::Snapshot;

namespace {

enum class Rollback { Database, WholeSite, WalCut };

void PrintTo(Rollback r, std::ostream* os) {
    *os << (r == Rollback::Database ? "Database" : r == Rollback::WholeSite ? "WholeSite" : "WalCut");
}

void TapeOlderShell(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

long long SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The bytes of a virtual medium (the drive's loaded image or a slot's).
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TapeRecordsOlderSite : public ::testing::Test {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        std::string why;
        for (int k = 1; k <= 4; ++k) {
            GeneratedTree t;
            ASSERT_TRUE(GenerateTree("tree" + std::to_string(k), 2, static_cast<uint64_t>(k) * 11, t, why)) << why;
        }
    }
    void TearDown() override {
        Close();
        vh::clk::Reset();
    }

    SiteLayout Layout() const {
        SiteLayout layout;
        // Each backup's 2 MB in one chunk: backup 2 leaves its chunk and its trailer at
        // the next two marks, as a job of the site that died after them would.
        layout.chunkSizeMB = 4;
        layout.tapeDrives = {drive};
        layout.tapeMB = 64;
        return layout;
    }
    void Open() {
        Close();
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, Layout(), site, why)) << why;
    }
    void Close() {
        site.site.reset();
        vh::site::Site::CloseCurrent();
    }
    bool Backup(const std::string& source, CatalogBackup& b, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 1;
        req.layout = Layout();
        BackupResult r;
        if (!RunBackup(site, req, r, why)) return false;
        b = r.backup;
        return true;
    }
    void BackupOk(const std::string& source, CatalogBackup& b) {
        std::string why;
        ASSERT_TRUE(Backup(source, b, why)) << why;
    }
    void RestoresAs(int number, const std::string& tree) {
        std::string why;
        const std::string target = "restored-" + std::to_string(++restores) + "-" + tree;
        ASSERT_TRUE(vh::demo::test::RestoreBackupNumber(site, number, target, why)) << "backup " << number << ": " << why;
        EXPECT_TRUE(Snapshot(tree) == Snapshot(target)) << "backup " << number << " came back with other bytes";
    }
    // The one tape volume of the site, as its records have it now.
    vh::site::VolumeRecord Tape() {
        const std::vector<vh::site::VolumeRecord> tapes = site.site->Volumes(site.mediaGroupId);
        EXPECT_EQ(1u, tapes.size());
        return tapes.empty() ? vh::site::VolumeRecord() : tapes[0];
    }
    // The bytes of every medium image: the drive's and those in the site's slots.
    static std::string Media() {
        TapeOlderShell("ls drive1/medium.img site/tape_media/*.img 2>/dev/null | sort | xargs cat > media.bytes");
        return Bytes("media.bytes");
    }

    DemoSite site;
    int restores = 0;
    std::string drive = "vtape:drive1";  // the site's one drive
};

class TapeRecordsOlder : public TapeRecordsOlderSite, public ::testing::WithParamInterface<Rollback> {};

TEST_P(TapeRecordsOlder, TheNextBackupDoesNotWriteOverFilesTheRecordsDoNotKnow) {
    const Rollback rollback = GetParam();
    Open();
    CatalogBackup b1, b2, b3, b4;
    BackupOk("tree1", b1);
    long long walBefore = -1;
    if (rollback == Rollback::WalCut) {
        // The site stays open: its log holds every commit since the last checkpoint, which
        // is made here, so that backup 2's commits are all in the log after it.
        site.site->db().Query("PRAGMA wal_checkpoint(TRUNCATE)");
        walBefore = SizeOf("site/site.db-wal");
        ASSERT_GE(walBefore, 0) << "the site keeps a write-ahead log";
    } else {
        Close();
        if (rollback == Rollback::Database)
            TapeOlderShell("mkdir -p older && cp -a site/site.db* older/");
        else
            TapeOlderShell("cp -a site older-site");
        Open();
    }
    BackupOk("tree2", b2);
    const int64_t filesWithBackup2 = Tape().numFiles;

    // The records taken back to before backup 2; the medium keeps backup 2's files.
    if (rollback == Rollback::WalCut) {
        // What a power cut leaves: the database and its log as they are on disk, the log
        // without the commits made since it was `walBefore` bytes long.
        TapeOlderShell("mkdir -p newer cut && cp -a site/site.db site/site.db-wal newer/ && cp -a site/site.db site/site.db-wal cut/");
        ASSERT_EQ(0, ::truncate("cut/site.db-wal", walBefore));
        Close();
        TapeOlderShell("rm -f site/site.db* && cp -a cut/site.db* site/");
    } else {
        Close();
        if (rollback == Rollback::Database) {
            TapeOlderShell("mkdir -p newer && cp -a site/site.db* newer/");
            TapeOlderShell("rm -f site/site.db* && cp -a older/site.db* site/");
        } else {
            TapeOlderShell("cp -a site newer-site && rm -rf site && cp -a older-site site");
            TapeOlderShell("rm -rf site/tape_media && cp -a newer-site/tape_media site/");
        }
    }
    Open();
    ASSERT_LT(Tape().numFiles, filesWithBackup2) << "the records put back do not count backup 2's files";
    const std::string mediaBefore = Media();

    std::string why;
    EXPECT_FALSE(Backup("tree3", b3, why)) << "backup 3 wrote over backup 2's files";
    for (const char* words : {"files follow file mark", "not this site's to write over",
                              "the site's records are older than the medium", "is not marked full"})
        EXPECT_NE(std::string::npos, why.find(words)) << words << "\n" << why;
    EXPECT_FALSE(Tape().full) << "the volume is marked full for good, reason " << Tape().fullReason;
    EXPECT_EQ(mediaBefore, Media()) << "backup 3 wrote on the medium";

    // The newer records back: backup 2 is as it was made, and the next backup appends.
    Close();
    if (rollback == Rollback::WholeSite)
        TapeOlderShell("rm -rf site && cp -a newer-site site");
    else
        TapeOlderShell("rm -f site/site.db* && cp -a newer/site.db* site/");
    Open();
    EXPECT_EQ(filesWithBackup2, Tape().numFiles);
    RestoresAs(b2.number, "tree2");
    BackupOk("tree4", b4);
    RestoresAs(b1.number, "tree1");
    RestoresAs(b2.number, "tree2");
    RestoresAs(b4.number, "tree4");
}

// What the site's records put back hold of backup 2: a copy of them taken while backup 2
// wrote its chunk (the chunk named as opened, neither it nor its trailer counted), or
// once its chunk was counted and before its trailer was (the trailer file the only one
// past the count). `catalogKept`: the catalog stays as it is, naming backup 2 finished.
// `withoutOpenings`: the records hold no chunk openings of the volume, as a site made by
// a build that kept none.
struct TapeOpenedCase {
    const char* name;
    bool chunkCounted;
    bool catalogKept;
    bool withoutOpenings;
};
void PrintTo(const TapeOpenedCase& c, std::ostream* os) { *os << c.name; }

class TapeRecordsOfOpeningCases : public TapeRecordsOlderSite,
                                  public ::testing::WithParamInterface<TapeOpenedCase> {};

// The site's records name backup 2's chunk as opened and never committed, as a copy of
// them taken while backup 2 ran does; backup 2 finished. An opening says a job began the
// chunk, not that it died: where the chunk is followed by its own trailer on the tape,
// or the catalog names the job finished, backup 3 writes nothing, says the records are
// older than the medium, and leaves the volume open; with the newer records back every
// backup restores.
TEST_P(TapeRecordsOfOpeningCases, AChunkTheRecordsNameOpenedIsNotWrittenOverWhenItsJobFinished) {
    const TapeOpenedCase tc = GetParam();
    Open();
    CatalogBackup b1, b2, b3, b4;
    BackupOk("tree1", b1);
    Close();
    TapeOlderShell("cp -a site older-site");
    Open();
    BackupOk("tree2", b2);
    const int64_t filesWithBackup2 = Tape().numFiles;
    const int volume = Tape().id;
    std::vector<vh::site::DbRow> openings =
        site.site->db().Query("SELECT volume_id, file_marker, chunk_id, afile_id, chunk_seq_no, job_id"
                              " FROM tape_chunk_openings WHERE volume_id = ? ORDER BY file_marker",
                              {volume});
    Close();
    TapeOlderShell("cp -a site newer-site");

    if (tc.chunkCounted) {
        // The newer records, as they were before backup 2's trailer was counted: its chunk
        // counted, not committed.
        Open();
        site.site->db().Exec("UPDATE volumes SET num_files = num_files - 1 WHERE id = ?", {volume});
        site.site->db().Exec("UPDATE chunks SET phase = 1 WHERE job_id = ? AND volume_id = ?", {b2.jobId, volume});
    } else {
        // The older records with the opening of backup 2's chunk, which a job records
        // before its first byte goes on tape.
        TapeOlderShell("rm -f site/site.db* && cp -a older-site/site.db* site/");
        if (!tc.catalogKept) TapeOlderShell("cp -a older-site/demo-catalog site/demo-catalog");
        Open();
        for (const vh::site::DbRow& r : openings)
            site.site->db().Exec("INSERT OR REPLACE INTO tape_chunk_openings (volume_id, file_marker, chunk_id,"
                                 " afile_id, chunk_seq_no, job_id) VALUES (?, ?, ?, ?, ?, ?)",
                                 {r.i(0), r.i(1), r.i(2), r.i(3), r.i(4), r.i(5)});
    }
    const int64_t counted = Tape().numFiles;
    ASSERT_LT(counted, filesWithBackup2);
    if (tc.withoutOpenings) site.site->db().Exec("DELETE FROM tape_chunk_openings WHERE volume_id = ?", {volume});
    const bool openingNamed =
        !site.site->db()
             .Query("SELECT 1 FROM tape_chunk_openings o LEFT JOIN chunks c ON c.id = o.chunk_id"
                    " WHERE o.volume_id = ? AND o.job_id = ? AND COALESCE(c.phase, 0) != 2",
                    {volume, b2.jobId})
             .empty();
    ASSERT_TRUE(tc.withoutOpenings || openingNamed)
        << "the records put back do not name backup 2's chunk as opened and never committed";
    const std::string mediaBefore = Media();

    std::string why;
    EXPECT_FALSE(Backup("tree3", b3, why)) << "backup 3 wrote over backup 2, which exited 0";
    for (const char* words : {"files follow file mark", "not this site's to write over",
                              "the site's records are older than the medium", "is not marked full"})
        EXPECT_NE(std::string::npos, why.find(words)) << words << "\n" << why;
    EXPECT_FALSE(Tape().full) << "the volume is marked full for good, reason " << Tape().fullReason;
    EXPECT_TRUE(mediaBefore == Media()) << "backup 3 wrote on the medium";

    Close();
    TapeOlderShell("rm -rf site && cp -a newer-site site");
    Open();
    EXPECT_EQ(filesWithBackup2, Tape().numFiles);
    BackupOk("tree4", b4);
    RestoresAs(b1.number, "tree1");
    RestoresAs(b2.number, "tree2");
    RestoresAs(b4.number, "tree4");
}

INSTANTIATE_TEST_SUITE_P(
    CopiedWhileBackup2Ran, TapeRecordsOfOpeningCases,
    ::testing::Values(TapeOpenedCase{"ChunkUncountedCatalogKept", false, true, false},
                      TapeOpenedCase{"ChunkUncountedCatalogOlder", false, false, false},
                      TapeOpenedCase{"TrailerUncountedCatalogKept", true, true, false},
                      TapeOpenedCase{"ChunkUncountedCatalogOlderWithoutOpenings", false, false, true},
                      TapeOpenedCase{"TrailerUncountedCatalogKeptWithoutOpenings", true, true, true}),
    [](const ::testing::TestParamInfo<TapeOpenedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(PutBack, TapeRecordsOlder,
                         ::testing::Values(Rollback::Database, Rollback::WholeSite, Rollback::WalCut),
                         [](const ::testing::TestParamInfo<Rollback>& info) {
                             std::ostringstream os;
                             PrintTo(info.param, &os);
                             return os.str();
                         });


// ---------------------------------------------------------------- records copied while backup 2 closed its chunk

// Where the copy of the site's records put back was taken while backup 2 closed its one
// chunk: before the chunk was counted (its opening recorded), once it was counted and
// before its trailer was (the trailer file past the count, the chunk not committed), once
// the trailer was counted too and before the commit, or after the commit. The catalog
// put back with them is the one of before backup 2, or none. The site's drive is a
// virtual one or a LUN of a tgt target of the test's own.
enum class CopyPoint { BeforeCount, AfterCountBeforeCommit, AfterTrailerCountBeforeCommit, AfterCommit };
enum class CatalogPutBack { Gone, Older };
enum class DriveKind { Vtape, Tgt };

void PrintTo(CopyPoint p, std::ostream* os) {
    *os << (p == CopyPoint::BeforeCount                     ? "BeforeCount"
            : p == CopyPoint::AfterCountBeforeCommit        ? "AfterCountBeforeCommit"
            : p == CopyPoint::AfterTrailerCountBeforeCommit ? "AfterTrailerCountBeforeCommit"
                                                            : "AfterCommit");
}
void PrintTo(DriveKind d, std::ostream* os) { *os << (d == DriveKind::Vtape ? "Vtape" : "Tgt"); }
void PrintTo(CatalogPutBack c, std::ostream* os) { *os << (c == CatalogPutBack::Gone ? "CatalogGone" : "CatalogOlder"); }

struct TapeCopyCase {
    CopyPoint point;
    DriveKind drive;
    CatalogPutBack catalog;
};

std::string CopyCaseName(const ::testing::TestParamInfo<std::tuple<CopyPoint, DriveKind, CatalogPutBack>>& info) {
    std::ostringstream os;
    PrintTo(std::get<0>(info.param), &os);
    PrintTo(std::get<1>(info.param), &os);
    PrintTo(std::get<2>(info.param), &os);
    return os.str();
}

class TapeRecordsCopiedWhileClosing
    : public TapeRecordsOlderSite,
      public ::testing::WithParamInterface<std::tuple<CopyPoint, DriveKind, CatalogPutBack>> {
protected:
    void SetUp() override {
        TapeRecordsOlderSite::SetUp();
        if (HasFatalFailure()) return;
        tc = TapeCopyCase{std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam())};
        if (tc.drive == DriveKind::Tgt) {
            tgt.reset(new vh::test::TgtTarget(vh::demo::AbsolutePath("tgt"), vh::test::TgtTarget::Options()));
            TGT_SKIP_UNLESS_AVAILABLE(*tgt);
            drive = tgt->TapePath(0);
        }
    }
    void TearDown() override {
        TapeRecordsOlderSite::TearDown();
        tgt.reset();
    }
    // Where drreader finds the medium as it is now, as after a disaster: a virtual
    // medium copied into a drive folder of its own, a LUN as it is.
    std::string MediumForReader(const std::string& name) {
        if (tc.drive == DriveKind::Tgt) return drive;
        const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site.site, Tape().id);
        const std::string image = facts.driveId != 0 ? "drive1/medium.img" : facts.image;
        const std::string folder = vh::demo::AbsolutePath(name);
        EXPECT_EQ(0, ::mkdir(folder.c_str(), 0700)) << folder;
        TapeOlderShell("cp '" + image + "' '" + folder + "/medium.img'");
        return "vtape:" + folder;
    }
    // drreader's extract of every archive file of `b` from the medium: each must come out
    // whole (exit 0); the streams by archive file.
    std::map<int64_t, std::string> Extracts(const std::string& medium, const CatalogBackup& b) {
        std::map<int64_t, std::string> out;
        for (const CatalogArchiveFile& af : b.archiveFiles) {
            const std::string file = "extract-" + std::to_string(++extracts) + ".bin";
            const vh::demo::test::ToolRun dr = vh::demo::test::RunDrReader(
                "extract --drive '" + medium + "' --media-type 1 --archive-file " + std::to_string(af.id) +
                " --out '" + file + "'");
            EXPECT_EQ(0, dr.exitCode) << "backup " << b.number << ", archive file " << af.id << ":\n" << dr.err;
            out[af.id] = Bytes(file);
            EXPECT_FALSE(out[af.id].empty()) << "archive file " << af.id;
        }
        return out;
    }

    TapeCopyCase tc{};
    std::unique_ptr<vh::test::TgtTarget> tgt;
    int extracts = 0;
};

// Backup 1, backup 2, then the site's records (and the catalog) put back from a copy
// taken at `point`, and backup 3. A chunk the records count is followed on the tape by
// its own chunk map trailer, the medium's account that the chunk closed: backup 3
// writes after that trailer or not at all (where the chunk is not counted either: the
// records are older than the medium), never over it. drreader then still extracts every
// archive file of every backup that exited 0, byte for byte as before backup 3, and the
// backups the catalog holds restore.
TEST_P(TapeRecordsCopiedWhileClosing, TheNextBackupNeverWritesOverATrailerOnTheTape) {
    Open();
    CatalogBackup b1, b2, b3;
    BackupOk("tree1", b1);
    Close();
    TapeOlderShell("cp -a site older-site");
    Open();
    BackupOk("tree2", b2);
    const int volume = Tape().id;
    const std::vector<vh::site::DbRow> openings =
        site.site->db().Query("SELECT volume_id, file_marker, chunk_id, afile_id, chunk_seq_no, job_id"
                              " FROM tape_chunk_openings WHERE volume_id = ? ORDER BY file_marker",
                              {volume});
    const std::string before = MediumForReader("reader-before");
    const std::map<int64_t, std::string> first = Extracts(before, b1), second = Extracts(before, b2);
    Close();

    switch (tc.point) {
    case CopyPoint::BeforeCount:
        // The records of before backup 2 with the opening of its chunk, which a job
        // records before the chunk's first byte goes on tape.
        TapeOlderShell("rm -f site/site.db* && cp -a older-site/site.db* site/");
        Open();
        for (const vh::site::DbRow& r : openings)
            site.site->db().Exec("INSERT OR REPLACE INTO tape_chunk_openings (volume_id, file_marker, chunk_id,"
                                 " afile_id, chunk_seq_no, job_id) VALUES (?, ?, ?, ?, ?, ?)",
                                 {r.i(0), r.i(1), r.i(2), r.i(3), r.i(4), r.i(5)});
        break;
    case CopyPoint::AfterCountBeforeCommit:
        // The chunk counted, its trailer not, the chunk not committed.
        Open();
        site.site->db().Exec("UPDATE volumes SET num_files = num_files - 1 WHERE id = ?", {volume});
        site.site->db().Exec("UPDATE chunks SET phase = 1 WHERE job_id = ? AND volume_id = ?", {b2.jobId, volume});
        break;
    case CopyPoint::AfterTrailerCountBeforeCommit:
        // The chunk and its trailer counted, the chunk not committed.
        Open();
        site.site->db().Exec("UPDATE chunks SET phase = 1 WHERE job_id = ? AND volume_id = ?", {b2.jobId, volume});
        break;
    case CopyPoint::AfterCommit:
        Open();
        break;
    }
    Close();
    if (tc.catalog == CatalogPutBack::Gone)
        TapeOlderShell("rm -f site/demo-catalog");
    else
        TapeOlderShell("cp -a older-site/demo-catalog site/demo-catalog");
    Open();

    std::string why;
    const bool thirdOk = Backup("tree3", b3, why);
    // Where the records count neither backup 2's chunk nor its trailer, nothing tells the
    // chunk from a file of a job of theirs that died but the trailer after it.
    EXPECT_EQ(tc.point != CopyPoint::BeforeCount, thirdOk) << why;
    if (!thirdOk) {
        const std::vector<std::string> words = {"Volume " + std::to_string(volume) + ": ",
                                                "followed by its own chunk map trailer",
                                                "the site's records are older than the medium", "is not marked full"};
        for (const std::string& w : words) EXPECT_NE(std::string::npos, why.find(w)) << w << "\n" << why;
    }
    EXPECT_FALSE(Tape().full) << "the volume is marked full, reason " << Tape().fullReason;

    const std::string after = MediumForReader("reader-after");
    EXPECT_TRUE(first == Extracts(after, b1)) << "backup 1 comes off the tape otherwise after backup 3";
    EXPECT_TRUE(second == Extracts(after, b2)) << "backup 2 comes off the tape otherwise after backup 3";
    if (thirdOk) Extracts(after, b3);

    if (tc.catalog == CatalogPutBack::Older) RestoresAs(b1.number, "tree1");
    if (thirdOk) RestoresAs(b3.number, "tree3");
}

INSTANTIATE_TEST_SUITE_P(Points, TapeRecordsCopiedWhileClosing,
                         ::testing::Combine(::testing::Values(CopyPoint::BeforeCount,
                                                              CopyPoint::AfterCountBeforeCommit,
                                                              CopyPoint::AfterTrailerCountBeforeCommit,
                                                              CopyPoint::AfterCommit),
                                            ::testing::Values(DriveKind::Vtape, DriveKind::Tgt),
                                            ::testing::Values(CatalogPutBack::Gone, CatalogPutBack::Older)),
                         CopyCaseName);

}  // namespace
