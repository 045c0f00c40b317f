// What drreader says of its own command line and output: a wrong command line names the
// word at fault (an unknown command, an unknown option also as the last word) with the
// usage and status 2; a place the stream may not go is a failure (status 1) with its
// reason, not a wrong command line; "--out -" is standard output; the help names the exit
// statuses, the iSCSI form of --drive, what the output is, how a spanned archive file is
// read and that disaster recovery leaves VARNHOLD_SITE unset.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestPaths.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::RunDrReader;
using vh::demo::test::ToolRun;

namespace {

std::string DrTextsReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// drreader with its standard output into `out`; its exit status.
int DrTextsRunTo(const std::string& arguments, const std::string& out) {
    const std::string tool = vh::test::TestBinaryDir() + "/../drreader/drreader";
    const std::string command = "env -u VARNHOLD_SITE '" + tool + "' " + arguments + " > '" + out + "' 2> drreader.err";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DrReaderTexts : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 1; }
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
    std::string VolumeFolder() { return site.site->Volumes(site.mediaGroupId).at(0).mountPoint; }
};

TEST_F(DrReaderTexts, AWrongCommandLineNamesTheWordAtFault) {
    const struct {
        std::string arguments;
        std::string said;
        std::string notSaid;
    } cases[] = {
        {"frob", "unknown command 'frob'", "missing value"},
        {"frob --volume x", "unknown command 'frob'", "missing value"},
        {"list --volume x --frob", "unknown option --frob", "missing value"},
        {"list --frob --volume x", "unknown option --frob", "missing value"},
        {"extract --volume x --archive-file 1 --out y --dedupe", "unknown option --dedupe", "missing value"},
        {"list --volume", "missing value after --volume", "unknown option"},
        {"extract --volume x --archive-file 1 --out", "missing value after --out", "unknown option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = RunDrReader(c.arguments);
        EXPECT_EQ(2, run.exitCode) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("drreader: " + c.said)) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find(c.notSaid)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("usage: drreader")) << run.err;
    }
}

TEST_F(DrReaderTexts, ARefusedOutputIsAFailureWithItsReasonAndDashIsStandardOutput) {
    std::string why;
    CatalogBackup b;
    ASSERT_TRUE(Backup(b, why)) << why;
    const std::string volume = VolumeFolder();
    const std::string af = std::to_string(b.archiveFiles.at(0).id);
    for (const std::string& out : {volume + "/extracted.bin", site.folder + "/extracted.bin"}) {
        SCOPED_TRACE(out);
        const ToolRun run = RunDrReader("extract --volume '" + volume + "' --archive-file " + af + " --out '" + out + "'");
        EXPECT_EQ(1, run.exitCode) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("lies inside")) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("usage:")) << run.err;
        EXPECT_FALSE(PathExists(out));
    }

    // The stream to a file, and to standard output by "-": the same bytes, and no file
    // named "-".
    ASSERT_EQ(0, DrTextsRunTo("extract --volume '" + volume + "' --archive-file " + af + " --out file.bin",
                               "file.stdout"))
        << DrTextsReadAll("drreader.err");
    ASSERT_EQ(0, DrTextsRunTo("extract --volume '" + volume + "' --archive-file " + af + " --out -", "dash.stdout"))
        << DrTextsReadAll("drreader.err");
    const std::string stream = DrTextsReadAll("file.bin");
    EXPECT_FALSE(stream.empty());
    EXPECT_TRUE(stream == DrTextsReadAll("dash.stdout")) << "--out - did not write the stream to standard output";
    EXPECT_FALSE(PathExists("-"));
}

TEST_F(DrReaderTexts, TheHelpNamesStatusesDriveFormsOutputSpanningAndTheSite) {
    ASSERT_EQ(0, DrTextsRunTo("--help", "help.txt"));
    const std::string help = DrTextsReadAll("help.txt");
    for (const char* said : {"Exit status: 0 success; 1 failure", "2 wrong command line", "iscsi://HOST:PORT/TARGET/LUN",
                             "tag stream", "one volume (or tape) per run", "leave VARNHOLD_SITE unset",
                             "--out - or /dev/stdout is standard output"}) {
        EXPECT_NE(std::string::npos, help.find(said)) << said << "\n" << help;
    }
}

}  // namespace
