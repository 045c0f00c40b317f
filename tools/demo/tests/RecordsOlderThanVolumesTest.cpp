// The site's records put back from copies taken while a backup ran: the database (as
// `sqlite3 site.db ".backup COPY"` takes it) and the catalog, copied with the backup
// held still after it committed its first chunks. The backup then finished and exited
// 0, so its volumes hold chunks and chunk map trailers the records put back do not know,
// and its chunks the records do know look like those of a backup that did not finish.
// `prune` must free none of them: it names why, and the backup restores whole once the
// newer records are back. The same holds on the deduplicated library, whose chunks are
// folders of containers beside their trailers.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tools/demo/Generate.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"
#include "tests/support/TgtFixture.h"
#include "tests/support/TestPaths.h"

using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;

namespace {

namespace fs = std::filesystem;

void OlderRecordsShell(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

// Every chunk file and chunk map trailer below `folder`, with its size.
std::map<std::string, uintmax_t> ChunkFiles(const std::string& folder) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 6, "CHUNK_") == 0 || name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0)
            out[it->path().string()] = it->is_regular_file(ec) ? it->file_size(ec) : 0;
    }
    return out;
}

// Every file the media wrote below `folder` (in the volume folders of its mount paths),
// with its size: the chunk folders' metadata files, containers and indexes too.
std::map<std::string, uintmax_t> MediaFiles(const std::string& folder) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.find("/TL_MAGNETIC/") != std::string::npos && it->is_regular_file(ec)) out[path] = it->file_size(ec);
    }
    return out;
}

size_t Trailers(const std::string& folder) {
    size_t n = 0;
    for (const auto& f : ChunkFiles(folder)) n += f.first.find("CHUNKMAP_TRAILER_") != std::string::npos ? 1 : 0;
    return n;
}

class RecordsOlderThanVolumes : public ::testing::Test {
protected:
    std::vector<std::string> Backup(const std::string& source) {
        return {"backup", "--site", here + "/site", "--source", here + "/" + source, "--chunk-mb", "1",
                "--archive-files", "1", "--mount-paths", "1", "--mount-path-mb", "0"};
    }
    // Runs `backup` and holds it still once it has committed chunks past `trailersBefore`
    // (the trailer of its next chunk is written after that commit) while the site's records
    // are copied to older/; lets it run to its end, keeps the records it leaves in newer/,
    // and puts the older copy in their place.
    void BackupWithRecordsCopiedMidway(const std::vector<std::string>& backup, size_t trailersBefore) {
        {
            vh::test::StartedProgram run(vh::demo::test::DemoBinary(), backup);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (Trailers(here + "/site") < trailersBefore + 2 && !run.Ended() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_FALSE(run.Ended()) << "the backup ended before it was held: " << run.Finish(1000).output;
            ASSERT_EQ(0, ::kill(run.Pid(), SIGSTOP));
            OlderRecordsShell(
                "mkdir -p older && sqlite3 site/site.db '.backup older/site.db' && cp -a site/demo-catalog older/");
            ASSERT_EQ(0, ::kill(run.Pid(), SIGCONT));
            const vh::test::ProgramRun ended = run.Finish(120000);
            ASSERT_EQ(0, ended.exitCode) << ended.output;
        }
        OlderRecordsShell("mkdir -p newer && cp -a site/site.db* site/demo-catalog newer/");
        OlderRecordsShell("rm -f site/site.db* && cp -a older/site.db older/demo-catalog site/");
    }

    // With the records that go with the volumes back, backup 2 restores whole.
    void ExpectBackup2RestoresWithNewerRecords() {
        OlderRecordsShell("rm -f site/site.db* && cp -a newer/site.db* newer/demo-catalog site/");
        const vh::test::ProgramRun restore =
            RunDemo({"restore", "--site", here + "/site", "--target", here + "/restored", "--backup", "2"});
        ASSERT_EQ(0, restore.exitCode) << restore.output;
        EXPECT_TRUE(Snapshot(here + "/tree2") == Snapshot(here + "/restored")) << "backup 2 came back otherwise";
    }

    // The site's database put back alone beside the newer catalog (the records are then
    // the older side): the restore of backup 2 names both possibilities and where to
    // read how to bring the records and the volumes together, and `list` says that the
    // records and the catalog disagree and that the volumes hold chunks the records do
    // not know.
    void ExpectOlderRecordsNamedBesideANewerCatalog() {
        OlderRecordsShell("cp -a newer/demo-catalog site/");
        const vh::test::ProgramRun restore =
            RunDemo({"restore", "--site", here + "/site", "--target", here + "/refused", "--backup", "2"});
        EXPECT_NE(0, restore.exitCode) << restore.output;
        for (const char* said : {"the catalog disagrees with the site's records: backup 2",
                                 "demo-catalog was changed or damaged, or the site's records are older than the catalog",
                                 "a site.db put back alone", "\"Records older than the volumes\" in the README"}) {
            EXPECT_NE(std::string::npos, restore.output.find(said)) << said << "\n" << restore.output;
        }
        const vh::test::ProgramRun list = RunDemo({"list", "--site", here + "/site"});
        EXPECT_EQ(0, list.exitCode) << list.output;
        for (const char* said : {"  the catalog disagrees with the site's records: backup 2",
                                 "chunk files or folders that the site's records do not know: the records are older "
                                 "than the volumes",
                                 "\"Records older than the volumes\" in the README"}) {
            EXPECT_NE(std::string::npos, list.output.find(said)) << said << "\n" << list.output;
        }
    }

    const std::string here = fs::current_path().string();
};

// A deduplicated backup's records put back from copies taken after its first commits.
struct DedupRecordsCase {
    const char* name;
    int archiveFiles;
    int chunkMB;
};
void PrintTo(const DedupRecordsCase& c, std::ostream* os) { *os << c.name; }

class RecordsOlderThanDedupVolumes : public RecordsOlderThanVolumes,
                                     public ::testing::WithParamInterface<DedupRecordsCase> {
protected:
    std::vector<std::string> DedupBackup(const std::string& source) {
        return {"backup", "--site", here + "/site", "--source", here + "/" + source, "--dedup",
                "--chunk-mb", std::to_string(GetParam().chunkMB), "--archive-files",
                std::to_string(GetParam().archiveFiles), "--mount-paths", "1", "--mount-path-mb", "0"};
    }
};

TEST_F(RecordsOlderThanVolumes, PruneFreesNoChunkOfABackupThatMayHaveFinished) {
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree1", 2, 11, tree, why)) << why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree2", 24, 12, tree, why)) << why;
    const vh::test::ProgramRun first = RunDemo(Backup("tree1"));
    ASSERT_EQ(0, first.exitCode) << first.output;
    const size_t trailersOfFirst = Trailers(here + "/site");

    // Backup 2, held still once its first chunk is committed, while the records are copied.
    BackupWithRecordsCopiedMidway(Backup("tree2"), trailersOfFirst);
    if (HasFatalFailure()) return;
    const std::map<std::string, uintmax_t> before = ChunkFiles(here + "/site");

    const vh::test::ProgramRun prune = RunDemo({"prune", "--site", here + "/site"});
    EXPECT_EQ(0, prune.exitCode) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("older than its volumes")) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("README")) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("removed 0 files of 0 committed chunks")) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("removed 0 files of chunks that were never committed")) << prune.output;
    const std::map<std::string, uintmax_t> after = ChunkFiles(here + "/site");
    for (const auto& f : before) EXPECT_EQ(1u, after.count(f.first)) << f.first << " was pruned";
    EXPECT_TRUE(before == after) << "prune changed the chunk files";

    ExpectBackup2RestoresWithNewerRecords();
}

TEST_F(RecordsOlderThanVolumes, RestoreAndListNameTheOlderRecordsBesideANewerCatalog) {
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree1", 2, 31, tree, why)) << why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree2", 24, 32, tree, why)) << why;
    const vh::test::ProgramRun first = RunDemo(Backup("tree1"));
    ASSERT_EQ(0, first.exitCode) << first.output;
    BackupWithRecordsCopiedMidway(Backup("tree2"), Trailers(here + "/site"));
    if (HasFatalFailure()) return;
    ExpectOlderRecordsNamedBesideANewerCatalog();
    ExpectBackup2RestoresWithNewerRecords();
}

// Backup 2 to the deduplicated library, held still after its first chunks are committed
// while the records are copied, then let go to its end: the records put back know its
// first chunks only, and show it unfinished. Prune frees none of its chunk folders, names
// why, and with the newer records back backup 2 restores whole.
TEST_P(RecordsOlderThanDedupVolumes, PruneFreesNoChunkOfADeduplicatedBackupThatMayHaveFinished) {
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree1", 2, 21, tree, why)) << why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree2", 16, 22, tree, why)) << why;
    const vh::test::ProgramRun first = RunDemo(DedupBackup("tree1"));
    ASSERT_EQ(0, first.exitCode) << first.output;
    const size_t trailersOfFirst = Trailers(here + "/site");
    BackupWithRecordsCopiedMidway(DedupBackup("tree2"), trailersOfFirst);
    if (HasFatalFailure()) return;
    const std::map<std::string, uintmax_t> before = MediaFiles(here + "/site");
    ASSERT_GT(Trailers(here + "/site"), trailersOfFirst + 2) << "backup 2 wrote no chunk after the copy";

    const vh::test::ProgramRun prune = RunDemo({"prune", "--site", here + "/site"});
    EXPECT_EQ(0, prune.exitCode) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("older than its volumes")) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("README")) << prune.output;
    EXPECT_NE(std::string::npos, prune.output.find("removed 0 chunks of deduplicated backups")) << prune.output;
    const std::map<std::string, uintmax_t> after = MediaFiles(here + "/site");
    for (const auto& f : before) EXPECT_EQ(1u, after.count(f.first)) << f.first << " was pruned";
    EXPECT_TRUE(before == after) << "prune changed the library's files";

    ExpectBackup2RestoresWithNewerRecords();
}

TEST_P(RecordsOlderThanDedupVolumes, RestoreAndListNameTheOlderRecordsBesideANewerCatalog) {
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree1", 2, 41, tree, why)) << why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/tree2", 16, 42, tree, why)) << why;
    const vh::test::ProgramRun first = RunDemo(DedupBackup("tree1"));
    ASSERT_EQ(0, first.exitCode) << first.output;
    BackupWithRecordsCopiedMidway(DedupBackup("tree2"), Trailers(here + "/site"));
    if (HasFatalFailure()) return;
    ExpectOlderRecordsNamedBesideANewerCatalog();
    ExpectBackup2RestoresWithNewerRecords();
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordsOlderThanDedupVolumes,
                         ::testing::Values(DedupRecordsCase{"OneArchiveFileChunk1MB", 1, 1},
                                           DedupRecordsCase{"ThreeArchiveFilesChunk1MB", 3, 1},
                                           DedupRecordsCase{"ThreeArchiveFilesChunk2MB", 3, 2}),
                         [](const ::testing::TestParamInfo<DedupRecordsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
