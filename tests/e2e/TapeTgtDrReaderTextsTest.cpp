// The disaster-recovery reader's texts on tgt's tape over iSCSI, from the command line
// with no site, as an operator runs it:
// - the target's daemon killed while an extract holds the tape (at the extract's hold
//   point, after its walk, before it reads the archive file's chunks): the extract
//   fails saying that the connection to the target was lost, naming the target and the
//   portal as the device path gave them; a listing started afterwards says that the
//   connection could not be made;
// - --block-kb other than the tape's block size: the tool says that the block size given
//   does not match the tape's and what the tape's is, not that the drive failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/E2eHost.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::ProgramRun;
using vh::test::StartedProgram;
using vh::test::StreamSpec;

namespace {

constexpr int kToolTimeoutMs = 120000;

std::string Tool() { return vh::test::TestBinaryDir() + "/../tools/drreader/drreader"; }

// The tool with `args`, without the test's site.
std::vector<std::string> ToolArgs(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-u", "VARNHOLD_SITE", Tool()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ProgramRun RunTgtDrReader(const std::vector<std::string>& args) {
    return vh::test::RunProgram("/usr/bin/env", ToolArgs(args), kToolTimeoutMs);
}

StreamSpec TgtDrReaderSpec(int blockKB = 64) {
    StreamSpec spec;
    spec.seed = 4701 + uint64_t(blockKB);
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 2 * 1024 * 1024;
    return spec;
}

class TapeTgtDrReaderTextsTest : public vh::test::TgtTapeMoverTest {
protected:
    std::vector<int> TapeSizesMb() override { return {64}; }
    void SetUp() override {
        TgtTapeMoverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vh::test::AddArchiveFiles(*site, Job(), TgtDrReaderSpec(BlockKB()).archiveFiles);
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), TgtDrReaderSpec(BlockKB()));
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        lun = tgt->TapePath(0);
    }
    virtual int BlockKB() { return 64; }
    std::vector<std::string> Tape() const { return {"--drive", lun, "--media-type", "1"}; }
    std::string Connection() const {
        return "the connection to the iSCSI target " + tgt->TargetName() + " at 127.0.0.1:" + std::to_string(tgt->Port());
    }
    std::string lun;
};

TEST_F(TapeTgtDrReaderTextsTest, ALostConnectionIsNamedInTheErrorLine) {
    const std::string hold = temp->path("hold.fifo");
    ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
    const int holdFd = ::open(hold.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holdFd, 0);
    std::vector<std::string> args = {"extract"};
    for (const std::string& a : Tape()) args.push_back(a);
    for (const std::string a : {"--archive-file", "101", "--out"}) args.push_back(a);
    // Outside the site's folder, where the tool writes nothing.
    std::string outFolder = "/tmp/vh-drreader-out.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&outFolder[0]));
    const std::string out = outFolder + "/101.bin";
    args.push_back(out);
    ::setenv("VH_DRREADER_TEST_HOLD", hold.c_str(), 1);
    StartedProgram extract("/usr/bin/env", ToolArgs(args));
    ::unsetenv("VH_DRREADER_TEST_HOLD");
    // The extract says that it holds (its walk done, its output open) by a byte.
    bool held = false;
    for (int waited = 0; !held && !extract.Ended() && waited < kToolTimeoutMs; waited += 10) {
        pollfd p{holdFd, POLLIN, 0};
        if (::poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
            char byte = 0;
            held = ::read(holdFd, &byte, 1) == 1 && byte == 'h';
        }
    }
    ASSERT_TRUE(held) << "the extract did not stop at its hold point: " << extract.Finish(1000).output;
    tgt->Kill();
    // The byte that lets it go on; the write end stays open until it ended.
    const int go = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(go, 0);
    ASSERT_EQ(1, ::write(go, "g", 1));
    const ProgramRun run = extract.Finish(kToolTimeoutMs);
    ::close(go);
    ::close(holdFd);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(Connection() + " was lost (")) << run.output;
    struct stat st;
    EXPECT_NE(0, ::stat(out.c_str(), &st)) << "a failed extract leaves no file";
    ::unlink(out.c_str());
    ::rmdir(outFolder.c_str());

    // A listing started now finds nobody at the portal.
    std::vector<std::string> list = {"list"};
    for (const std::string& a : Tape()) list.push_back(a);
    const ProgramRun listed = RunTgtDrReader(list);
    EXPECT_EQ(1, listed.exitCode) << listed.output;
    EXPECT_NE(std::string::npos, listed.output.find(Connection() + " could not be made (")) << listed.output;
}

// Tapes written with one block size, read with --block-kb of another.
struct TgtBlockSizeRow {
    int writtenKB, givenKB;
};

class TapeTgtDrReaderBlockSizeTest : public TapeTgtDrReaderTextsTest,
                                     public ::testing::WithParamInterface<TgtBlockSizeRow> {
protected:
    int BlockKB() override { return GetParam().writtenKB; }
    vh::site::TapeSiteLibrarySpec LibrarySpec() override {
        vh::site::TapeSiteLibrarySpec spec = TapeTgtDrReaderTextsTest::LibrarySpec();
        spec.library.blockSizeKB = GetParam().writtenKB;
        return spec;
    }
};

TEST_P(TapeTgtDrReaderBlockSizeTest, AnotherBlockSizeThanTheTapesIsNamed) {
    const TgtBlockSizeRow row = GetParam();
    std::vector<std::string> args = {"list"};
    for (const std::string& a : Tape()) args.push_back(a);
    args.push_back("--block-kb");
    std::vector<std::string> given = args, written = args;
    given.push_back(std::to_string(row.givenKB));
    written.push_back(std::to_string(row.writtenKB));
    const ProgramRun wrong = RunTgtDrReader(given);
    EXPECT_EQ(1, wrong.exitCode) << wrong.output;
    EXPECT_NE(std::string::npos, wrong.output.find("the block size given (" + std::to_string(row.givenKB) +
                                                   " KB) does not match the tape's: the tape's blocks at file mark 2 "
                                                   "are " + std::to_string(row.writtenKB) + " KB"))
        << wrong.output;
    EXPECT_EQ(std::string::npos, wrong.output.find("hardware")) << wrong.output;
    const ProgramRun right = RunTgtDrReader(written);
    EXPECT_EQ(0, right.exitCode) << right.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, TapeTgtDrReaderBlockSizeTest,
                         ::testing::Values(TgtBlockSizeRow{64, 32}, TgtBlockSizeRow{64, 128}, TgtBlockSizeRow{128, 64}),
                         [](const ::testing::TestParamInfo<TgtBlockSizeRow>& info) {
                             return "Written" + std::to_string(info.param.writtenKB) + "Given" +
                                    std::to_string(info.param.givenKB);
                         });

}  // namespace
