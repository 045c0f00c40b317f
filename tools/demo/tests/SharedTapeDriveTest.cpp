// Two sites whose tape libraries share one virtual drive folder. What a killed job of one
// site leaves in the drive never holds the other site hostage: a medium whose last record
// the kill cut goes back to its slot as it is, and a medium whose site is gone since is
// set aside beside the drive, named on stderr; the other site's restores and backups go
// on, and the killed site's next backup appends over the cut record.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "tools/demo/Generate.h"
#include "tools/demo/Options.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;

namespace {

class SharedTapeDriveSites : public ::testing::Test {
protected:
    void SetUp() override {
        here = AbsolutePath("shared-drive");
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((here + "/drive").c_str(), 0700));
        std::string why;
        ASSERT_TRUE(GenerateTree(here + "/source", 1, 11, tree, why)) << why;
    }
    void TearDown() override { vh::site::Site::CloseCurrent(); }

    std::vector<std::string> BackupArgs(const std::string& site) const {
        return {"backup", "--site", here + "/" + site, "--source", here + "/source", "--chunk-mb", "1",
                "--tape", "vtape:" + here + "/drive", "--tape-mb", "8"};
    }
    vh::test::ProgramRun Restore(const std::string& site, const std::string& target) const {
        return RunDemo({"restore", "--site", here + "/" + site, "--target", here + "/" + target});
    }

    // A backup of `site` in a child process of this test, killed half way through the
    // write of one of its tape records (the `skip`+1-th record it writes).
    void BackupKilledInsideARecord(const std::string& site, unsigned skip) {
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeMB = 8;
        layout.tapeDrives = {"vtape:" + here + "/drive"};
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DemoSite opened;
            std::string why;
            if (!OpenDemoSite(here + "/" + site, false, layout, opened, why)) ::_exit(3);
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = "vtape-record-half-written";
            kill.kind = vh::fs::FsFaultKind::Kill;
            kill.skip = skip;
            vh::fs::InjectFault(kill);
            BackupRequest req;
            req.source = here + "/source";
            BackupResult r;
            RunBackup(opened, req, r, why);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    std::string here;
    GeneratedTree tree;
};

// Site b's backup killed inside a record: site a restores and backs up at once, and b's
// next backup appends and restores.
TEST_F(SharedTapeDriveSites, ARecordCutByAKillHoldsNoSiteHostage) {
    for (const char* site : {"a", "b"}) {
        const vh::test::ProgramRun made = RunDemo(BackupArgs(site));
        ASSERT_EQ(0, made.exitCode) << made.output;
    }
    ASSERT_NO_FATAL_FAILURE(BackupKilledInsideARecord("b", 3));

    const vh::test::ProgramRun restored = Restore("a", "restored-a");
    ASSERT_EQ(0, restored.exitCode) << restored.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-a"));
    const vh::test::ProgramRun backedUp = RunDemo(BackupArgs("a"));
    ASSERT_EQ(0, backedUp.exitCode) << backedUp.output;

    const vh::test::ProgramRun again = RunDemo(BackupArgs("b"));
    ASSERT_EQ(0, again.exitCode) << again.output;
    const vh::test::ProgramRun restoredB = Restore("b", "restored-b");
    ASSERT_EQ(0, restoredB.exitCode) << restoredB.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-b"));
}

// Site b deleted after its killed backup left its medium in the shared drive: site a's
// jobs set it aside (named on stderr) and go on; a new site made at b's path backs up.
TEST_F(SharedTapeDriveSites, AMediumOfADeletedSiteIsSetAsideAndNamed) {
    for (const char* site : {"a", "b"}) {
        const vh::test::ProgramRun made = RunDemo(BackupArgs(site));
        ASSERT_EQ(0, made.exitCode) << made.output;
    }
    ASSERT_NO_FATAL_FAILURE(BackupKilledInsideARecord("b", 3));
    vh::test::ProgramRun removed = vh::test::RunProgram("/bin/rm", {"-rf", here + "/b"}, 60000);
    ASSERT_EQ(0, removed.exitCode) << removed.output;

    const vh::test::ProgramRun restored = Restore("a", "restored-a");
    ASSERT_EQ(0, restored.exitCode) << restored.output;
    EXPECT_NE(std::string::npos, restored.output.find("it is set aside as " + here + "/drive/set-aside-medium-of"))
        << restored.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-a"));
    std::vector<std::string> aside;
    if (DIR* d = ::opendir((here + "/drive").c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("set-aside-medium-of", 0) == 0) aside.push_back(e->d_name);
        ::closedir(d);
    }
    ASSERT_EQ(1u, aside.size());
    EXPECT_NE(std::string::npos, aside[0].find("_b_")) << aside[0];

    const vh::test::ProgramRun fresh = RunDemo(BackupArgs("b"));
    ASSERT_EQ(0, fresh.exitCode) << fresh.output;
    const vh::test::ProgramRun restoredB = Restore("b", "restored-b");
    ASSERT_EQ(0, restoredB.exitCode) << restoredB.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-b"));
}

}  // namespace
