// The demo host on a tape library: a backup to virtual drives with small media spans
// from the first tape to the second at the drive's early warning, a restore in the same
// site brings the tree back byte for byte, `list` shows each medium's files by file mark
// (the label, each chunk with its chunk map trailer, the media trailer of the full tape),
// and prune removes nothing from tapes but hands out again those marked full for a
// reason that passes. A backup whose source is missing makes no site and
// labels no tape.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "platform/fs/FaultInjection.h"
#include "tests/support/TapeMediumOnBench.h"
#include "tests/support/TgtFixture.h"
#include "tools/demo/List.h"
#include "tools/demo/Generate.h"
#include "tools/demo/Options.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

// Chunk id -> file mark, from `list`'s lines "    file mark M: chunk N ...".
std::map<int64_t, int64_t> ListedMarks(const std::string& text) {
    std::map<int64_t, int64_t> out;
    std::istringstream lines(text);
    long long mark = 0, chunk = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::sscanf(line.c_str(), "    file mark %lld: chunk %lld", &mark, &chunk) == 2) out[chunk] = mark;
    }
    return out;
}

// Chunk id -> file mark in the order drreader lists them ("Chunk N: ..." followed by
// "  at file mark M, ...").
std::vector<std::pair<int64_t, int64_t>> DrReaderMarks(const std::string& text) {
    std::vector<std::pair<int64_t, int64_t>> out;
    std::istringstream lines(text);
    long long chunk = -1, mark = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::sscanf(line.c_str(), "Chunk %lld:", &chunk) == 1) continue;
        if (chunk >= 0 && std::sscanf(line.c_str(), "  at file mark %lld", &mark) == 1) {
            out.emplace_back(chunk, mark);
            chunk = -1;
        }
    }
    return out;
}

// The files of a folder, by name, with their sizes.
std::map<std::string, long long> Files(const std::string& folder) {
    std::map<std::string, long long> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            struct stat st;
            if (::lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out[e->d_name] = st.st_size;
        }
        ::closedir(d);
    }
    return out;
}

// drreader's listing of the tape in `drive` from a file mark on.
vh::test::ProgramRun DrReader(const std::string& drive, const std::string& startMark) {
    return vh::test::RunProgram(vh::test::TestBinaryDir() + "/../drreader/drreader",
                                {"list", "--drive", drive, "--media-type", "1", "--start-mark", startMark}, 120000);
}

class TapeDemo : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeDrives = {"vtape:drive1", "vtape:drive2"};
        layout.tapeMB = 5;
        return layout;
    }
    int64_t SourceMB() const override { return 6; }
};

TEST_F(TapeDemo, ABackupSpansTapesAndRestoresByteForByte) {
    ASSERT_TRUE(site.tape);
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    std::set<int64_t> volumes;
    for (const CatalogArchiveFile& af : b.archiveFiles) {
        for (const auto& part : site.site->ArchiveFileChunks(af.id, site.copyId)) {
            vh::site::ChunkRecord c;
            ASSERT_TRUE(site.site->Chunk(part.chunkId, c));
            volumes.insert(c.volumeId);
        }
    }
    EXPECT_EQ(2u, volumes.size()) << "the backup spans to the second tape";

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    const std::string text = listing.str();
    EXPECT_NE(std::string::npos, text.find("tape medium")) << text;
    EXPECT_NE(std::string::npos, text.find("    file mark 1: label\n")) << text;
    EXPECT_NE(std::string::npos, text.find("    file mark 2: chunk ")) << text;
    EXPECT_NE(std::string::npos, text.find("    file mark 3: chunk map trailer of chunk ")) << text;
    EXPECT_NE(std::string::npos, text.find(": media trailer\n")) << "the first tape was closed full:\n" << text;
    EXPECT_EQ(std::string::npos, text.find("file mark -")) << text;
    EXPECT_EQ(std::string::npos, text.find("file mark 0")) << text;

    // drreader, walking each drive's tape, finds every chunk at the file mark `list`
    // gives it, and a --start-mark taken from `list` starts its walk at that chunk.
    const std::map<int64_t, int64_t> listed = ListedMarks(text);
    EXPECT_GE(listed.size(), 2u) << text;
    std::map<int64_t, int64_t> walked;
    std::map<int64_t, std::string> driveOf;
    std::vector<std::unique_ptr<vh::test::VirtualTape>> benches;  // each tape in a drive of its own
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        benches.emplace_back(new vh::test::VirtualTape(
            vh::test::LoadMediumOnBench(*site.site, static_cast<int>(v.id), AbsolutePath("bench-" + std::to_string(v.id)))));
        const std::string drive = benches.back()->path();
        const vh::test::ProgramRun run = DrReader(drive, "2");
        ASSERT_EQ(0, run.exitCode) << run.output;
        for (const auto& m : DrReaderMarks(run.output)) {
            walked.insert(m);
            driveOf[m.first] = drive;
        }
    }
    EXPECT_EQ(listed, walked) << text;
    for (const auto& chunk : walked) {
        SCOPED_TRACE("chunk " + std::to_string(chunk.first));
        const int64_t mark = listed.count(chunk.first) != 0 ? listed.at(chunk.first) : 1;
        const vh::test::ProgramRun from = DrReader(driveOf[chunk.first], std::to_string(mark));
        const auto found = DrReaderMarks(from.output);
        ASSERT_FALSE(found.empty()) << from.output;
        EXPECT_EQ(chunk.first, found.front().first) << from.output;
    }

    // Prune removes nothing from tapes; of the tapes marked full it hands out again
    // only those whose reason passes (write protection), not those at their end.
    const std::vector<vh::site::VolumeRecord> tapes = site.site->Volumes(site.mediaGroupId);
    ASSERT_EQ(2u, tapes.size());
    site.site->SetVolumeFull(static_cast<int>(tapes[0].id), true, 42001);
    site.site->SetVolumeFull(static_cast<int>(tapes[1].id), true, 42008);
    PruneResult pruned;
    EXPECT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(0u, pruned.files);
    EXPECT_EQ(std::vector<int>{static_cast<int>(tapes[1].id)}, pruned.volumesWithRoomAgain);
    bool firstFull = false, secondFull = true;
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        if (v.id == tapes[0].id) firstFull = v.full;
        if (v.id == tapes[1].id) secondFull = v.full;
    }
    EXPECT_TRUE(firstFull) << "a tape at its end stays full";
    EXPECT_FALSE(secondFull) << "a tape no longer write protected is handed out again";
}

// The drill the README gives for a tape site without its database: drreader takes a
// slot's medium (SITE/tape_media/medium_N.img) copied as medium.img into a folder of
// its own, with the media type the demo's tape sites use (1), and lists its chunks;
// the tape_media folder itself is no drive's folder: refused, and nothing is written
// there.
TEST_F(TapeDemo, DrReaderReadsASlotsMediumCopiedIntoAFolderOfItsOwn) {
    ASSERT_TRUE(site.tape);
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    const std::string slots = site.folder + "/tape_media";
    const std::string tool = vh::test::TestBinaryDir() + "/../drreader/drreader";
    int listed = 0;
    for (int n = 1; n <= 8; ++n) {
        const std::string medium = slots + "/medium_" + std::to_string(n) + ".img";
        struct stat st;
        if (::stat(medium.c_str(), &st) != 0 || st.st_size == 0) continue;
        SCOPED_TRACE(medium);
        const std::string folder = AbsolutePath("read-medium-" + std::to_string(n));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, std::system(("cp '" + medium + "' '" + folder + "/medium.img'").c_str()));
        const vh::test::ProgramRun run =
            vh::test::RunProgram(tool, {"list", "--drive", "vtape:" + folder, "--media-type", "1"}, 120000);
        EXPECT_EQ(0, run.exitCode) << run.output;
        if (run.output.find("\nChunk ") != std::string::npos) ++listed;
    }
    EXPECT_GT(listed, 0) << "no slot's medium listed a chunk";
    const std::map<std::string, long long> before = Files(slots);
    const vh::test::ProgramRun refused =
        vh::test::RunProgram(tool, {"list", "--drive", "vtape:" + slots, "--media-type", "1"}, 120000);
    EXPECT_EQ(1, refused.exitCode) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("names no virtual drive's folder")) << refused.output;
    EXPECT_EQ(before, Files(slots)) << "something was written into " << slots;
}

// --tape comes once per drive; a drive of no form the demo knows is refused when the
// site is made too.
TEST(TapeDemoOptions, TapeDrivesAreGivenOncePerDriveAndOfAKnownForm) {
    const char* argv[] = {"demo", "backup", "--site", "s", "--source", "src", "--tape", "vtape:a",
                          "--tape=vtape:b", "--tape-mb", "16"};
    Options o;
    std::string why;
    ASSERT_TRUE(ParseOptions(11, argv, o, why)) << why;
    EXPECT_EQ((std::vector<std::string>{"vtape:a", "vtape:b"}), o.layout.tapeDrives);
    EXPECT_EQ(16, o.layout.tapeMB);

    const char* luns[] = {"demo", "backup", "--site", "s", "--source", "src", "--tape", "iscsi://127.0.0.1:3261/iqn.x:t/2",
                          "--tape", "iscsi://127.0.0.1:3261/iqn.x:t/1"};
    ASSERT_TRUE(ParseOptions(10, luns, o, why)) << why;
    EXPECT_EQ((std::vector<std::string>{"iscsi://127.0.0.1:3261/iqn.x:t/2", "iscsi://127.0.0.1:3261/iqn.x:t/1"}),
              o.layout.tapeDrives)
        << "the media follow the order of the drives given";

    const char* restoreArgv[] = {"demo", "restore", "--site", "s", "--target", "t", "--tape", "vtape:a"};
    EXPECT_FALSE(ParseOptions(8, restoreArgv, o, why));

    SiteLayout layout;
    layout.tapeDrives = {"/dev/nst0"};
    DemoSite s;
    EXPECT_FALSE(OpenDemoSite("othersite", true, layout, s, why));
    EXPECT_NE(std::string::npos, why.find("give vtape:DIR or iscsi://HOST:PORT/TARGET/LUN")) << why;
    vh::site::Site::CloseCurrent();
}

// Tape drives the demo refuses, each with a reason that names what it takes.
TEST(TapeDemoOptions, WrongTapeDrivesAreRefused) {
    struct Case {
        std::vector<const char*> tapeArgs;
        const char* reason;
    };
    const Case cases[] = {
        {{"--tape", ""}, "--tape needs a drive (vtape:DIR or iscsi://HOST:PORT/TARGET/LUN)"},
        {{"--tape", "/dev/nst0"}, "'/dev/nst0' is no tape drive the demo takes: give vtape:DIR or iscsi://"},
        {{"--tape", "drive1"}, "give vtape:DIR or iscsi://HOST:PORT/TARGET/LUN"},
        {{"--tape", "vtape:"}, "names no folder"},
        {{"--tape", "iscsi://127.0.0.1/iqn.x:t/1"}, "the portal needs a host and a port"},
        {{"--tape", "iscsi://127.0.0.1:3260/iqn.x:t"}, "expected iscsi://<host>:<port>/<target name>/<lun>"},
        {{"--tape", "iscsi://127.0.0.1:3260/iqn.x:t/lun1"}, "the LUN must be"},
        {{"--tape", "iscsi://user:secret@127.0.0.1:3260/iqn.x:t/1"}, "credentials are not taken"},
        {{"--tape", "vtape:a", "--tape", "iscsi://127.0.0.1:3260/iqn.x:t/1"}, "not both"},
        {{"--tape", "iscsi://127.0.0.1:3260/iqn.x:t/1", "--tape", "vtape:a"}, "not both"},
        {{"--tape", "iscsi://127.0.0.1:3260/iqn.x:t/1", "--tape", "iscsi://127.0.0.1:3260/iqn.x:t/01"},
         "given twice"},
        {{"--tape", "vtape:a", "--tape", "vtape:./a/"}, "given twice"},
        {{"--tape", "iscsi://127.0.0.1:3377/iqn.x:t/1", "--tape", "iscsi://127.0.0.1:03377/iqn.x:t/1"}, "given twice"},
        {{"--tape", "iscsi://127.0.0.1:3377/iqn.x:t/1", "--tape", "iscsi://[::ffff:127.0.0.1]:3377/iqn.x:t/1"},
         "given twice"},
        {{"--tape", "iscsi://127.0.0.1:3377/iqn.x:t/1", "--tape", "iscsi://127.0.0.1:3377/IQN.X:T/1"}, "given twice"},
        {{"--tape", "iscsi://127.0.0.1:3260/iqn.x:t/1", "--tape-mb", "16"}, "--tape-mb sizes virtual media only"},
        {{"--tape-mb", "16", "--tape", "iscsi://127.0.0.1:3260/iqn.x:t/1"}, "--tape-mb sizes virtual media only"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> args = {"demo", "backup", "--site", "s", "--source", "src"};
        args.insert(args.end(), c.tapeArgs.begin(), c.tapeArgs.end());
        std::string line;
        for (const char* a : c.tapeArgs) line += std::string(a) + " ";
        Options o;
        std::string why;
        EXPECT_FALSE(ParseOptions(static_cast<int>(args.size()), args.data(), o, why)) << line;
        EXPECT_NE(std::string::npos, why.find(c.reason)) << line << "-> " << why;
        EXPECT_EQ(std::string::npos, why.find("secret")) << "a password is never repeated: " << why;
    }
}

// Making a site labels its tapes, which overwrites whatever a drive's medium held (a tgt
// LUN is some other user's tape): a source that is not there, or is no folder, fails the
// backup before that, and the drives are left as they were.
TEST(TapeDemoCommand, ABackupOfAMissingSourceLabelsNoTape) {
    const std::string here = AbsolutePath("missing-source");
    ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((here + "/drive1").c_str(), 0700));
    { std::ofstream(here + "/file") << "not a folder"; }
    struct Case {
        std::string source;
        const char* reason;
    };
    const Case cases[] = {
        {here + "/nothing-here", "cannot find the source"},
        {here + "/file", "is not a folder"},
    };
    for (const Case& c : cases) {
        const vh::test::ProgramRun run = vh::test::RunProgram(
            vh::demo::test::DemoBinary(),
            {"backup", "--site", here + "/site", "--source", c.source, "--tape", "vtape:" + here + "/drive1"}, 60000);
        ASSERT_TRUE(run.started);
        EXPECT_NE(0, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.reason)) << run.output;
        EXPECT_FALSE(vh::demo::test::PathExists(here + "/site/site.db")) << c.source;
        DIR* d = ::opendir((here + "/drive1").c_str());
        ASSERT_NE(nullptr, d);
        int entries = 0;
        while (struct dirent* e = ::readdir(d)) entries += e->d_name[0] == '.' ? 0 : 1;
        ::closedir(d);
        EXPECT_EQ(0, entries) << "the drive holds a medium after " << c.source;
    }
}

// The first backup of a site killed while it labels the site's forty media (before the
// first, in the middle, at the last one): the next backup makes the site afresh, backs
// up and restores, instead of every later command finding a site the demo host did not
// make.
TEST(TapeDemoCommand, ASiteWhoseMakingWasCutShortIsMadeByTheNextBackup) {
    const std::string here = AbsolutePath("cut-making");
    ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
    GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(GenerateTree(here + "/source", 1, 7, tree, why)) << why;
    for (unsigned killedAfter : {0u, 17u, 39u}) {
        SCOPED_TRACE("killed after " + std::to_string(killedAfter) + " media were put in their slots");
        const std::string folder = here + "/" + std::to_string(killedAfter);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeMB = 2;
        std::vector<std::string> args = {"backup", "--site", folder + "/site", "--source", here + "/source",
                                         "--tape-mb", "2"};
        for (int d = 1; d <= 40; ++d) {
            layout.tapeDrives.push_back("vtape:" + folder + "/drive" + std::to_string(d));
            args.push_back("--tape");
            args.push_back(layout.tapeDrives.back());
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = "vtape-copy-to-slot";
            kill.kind = vh::fs::FsFaultKind::Kill;
            kill.skip = killedAfter;
            vh::fs::InjectFault(kill);
            DemoSite made;
            std::string error;
            OpenDemoSite(folder + "/site", true, layout, made, error);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        const vh::test::ProgramRun backup = vh::test::RunProgram(vh::demo::test::DemoBinary(), args, 240000);
        ASSERT_EQ(0, backup.exitCode) << backup.output;
        const vh::test::ProgramRun restore = vh::test::RunProgram(
            vh::demo::test::DemoBinary(), {"restore", "--site", folder + "/site", "--target", folder + "/restored"},
            240000);
        ASSERT_EQ(0, restore.exitCode) << restore.output;
        EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(folder + "/restored"));
        const vh::test::ProgramRun list = vh::test::RunProgram(vh::demo::test::DemoBinary(),
                                                               {"list", "--site", folder + "/site"}, 240000);
        ASSERT_EQ(0, list.exitCode) << list.output;
        EXPECT_EQ(40, [&] {
            int media = 0;
            for (size_t at = 0; (at = list.output.find("tape medium", at)) != std::string::npos; ++at) ++media;
            return media;
        }()) << list.output;
    }
}

}  // namespace
