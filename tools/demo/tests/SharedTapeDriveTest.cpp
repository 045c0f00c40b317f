// Two sites whose tape libraries share one virtual drive folder. What a killed job of one
// site leaves in the drive never holds the other site hostage: a medium whose last record
// the kill cut goes back to its slot as it is, and a medium whose site is gone since is
// set aside beside the drive, named on stderr; the other site's restores and backups go
// on, and the killed site's next backup appends over the cut record.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/OtherUser.h"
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
                "--tape", "vtape:" + here + "/" + driveName, "--tape-mb", "8"};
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
        layout.tapeDrives = {"vtape:" + here + "/" + driveName};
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

    // A backup of `site` in a child process that halts at its first tape record; while it
    // is halted, `move` is renamed to `to` (a folder away for a while); the backup then
    // runs to its end. Its exit code and what the tape library told it (one line each).
    int BackupWithAFolderAway(const std::string& site, const std::string& move, const std::string& to,
                              std::string& told) {
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeMB = 8;
        layout.tapeDrives = {"vtape:" + here + "/" + driveName};
        const std::string notices = here + "/" + site + "-notices.txt";
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            vh::site::Site::CloseCurrent();
            vh::site::SetTapeNoticeSink([notices](const std::string& text) {
                std::ofstream(notices, std::ios::app) << text << "\n";
            });
            DemoSite opened;
            std::string why;
            if (!OpenDemoSite(here + "/" + site, false, layout, opened, why)) ::_exit(3);
            vh::fs::FsFault stop;
            stop.op = vh::fs::FsOp::Point;
            stop.pathPart = "vtape-record-half-written";
            stop.kind = vh::fs::FsFaultKind::Stop;
            vh::fs::InjectFault(stop);
            BackupRequest req;
            req.source = here + "/source";
            BackupResult r;
            ::_exit(RunBackup(opened, req, r, why) ? 0 : 4);
        }
        if (child < 0) return -1;
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return -1;
        const int moved = ::rename(move.c_str(), to.c_str());
        ::kill(child, SIGCONT);
        while (::waitpid(child, &status, 0) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        std::ifstream in(notices);
        told.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (moved != 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The medium in the drive set aside beside it for slot `slot`, and the drive left
    // empty, as a drive of an earlier make did while the slot's folder was away.
    void SetAsideAsAnEarlierMakeDid(const std::string& slot) {
        const std::string drive = here + "/" + driveName;
        std::string whose;
        for (char ch : slot)
            whose += std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' ? ch : '_';
        vh::demo::test::Shell("cp " + drive + "/medium.img " + drive + "/set-aside-medium-of" + whose);
        std::string why;
        auto opened = vh::scsi::VirtualTapeDrive::Open(drive, why);
        ASSERT_TRUE(opened) << why;
        ASSERT_TRUE(opened->OperatorEject(why)) << why;
        opened.reset();
        ASSERT_EQ(0, ::truncate((drive + "/medium.img").c_str(), 0));
    }

    std::vector<std::string> SetAside() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir((here + "/" + driveName).c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("set-aside-medium-of", 0) == 0) names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    std::string here;
    std::string driveName = "drive";
    GeneratedTree tree;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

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

// Site a's backup ends while a's tape_media folder is away for a while: the medium stays
// in the drive (told once). Whatever comes next, a's medium is found by a's next job and
// put back, and every restore and backup of a goes on:
// - a's own next job, once the folder is back;
// - site b's job while the folder is still away: it takes it for no deleted site's medium
//   and sets nothing aside (it is told why it cannot have the drive); a job after the
//   folder is back puts the medium back;
// - the medium set aside beside the drive while the folder was away (as a drive of an
//   earlier make did): a's next job puts it back into its slot.
TEST_F(SharedTapeDriveSites, AMediumLeftInTheDriveIsFoundByItsOwnSite) {
    enum class Next { kOwnSite, kOtherSiteWhileAway, kSetAsideByAnEarlierMake };
    const struct {
        const char* what;
        Next next;
    } cases[] = {
        {"a's own next job", Next::kOwnSite},
        {"b's job while the folder is away", Next::kOtherSiteWhileAway},
        {"set aside by an earlier make of the drive", Next::kSetAsideByAnEarlierMake},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        driveName = "drive" + std::to_string(row);
        ASSERT_EQ(0, ::mkdir((here + "/" + driveName).c_str(), 0700));
        const std::string a = "a" + std::to_string(row), b = "b" + std::to_string(row);
        for (const std::string& site : {a, b}) {
            const vh::test::ProgramRun made = RunDemo(BackupArgs(site));
            ASSERT_EQ(0, made.exitCode) << made.output;
        }
        const std::string media = here + "/" + a + "/tape_media";
        std::string told;
        ASSERT_EQ(0, BackupWithAFolderAway(a, media, media + ".away", told)) << told;
        EXPECT_EQ(1u, Count(told, "and the next job of the site puts it back")) << told;

        if (c.next == Next::kOtherSiteWhileAway) {
            // It may wait for the drive, or be refused; it sets nothing aside.
            ASSERT_EQ(0, ::setenv("VARNHOLD_CLOCK_SCALE", "0.01", 1));
            const vh::test::ProgramRun meanwhile = Restore(b, "restored-b-meanwhile" + std::to_string(row));
            ::unsetenv("VARNHOLD_CLOCK_SCALE");
            EXPECT_EQ(std::vector<std::string>(), SetAside()) << meanwhile.output;
            EXPECT_NE(std::string::npos, meanwhile.output.find("\"" + media + "\" is missing")) << meanwhile.output;
        } else if (c.next == Next::kSetAsideByAnEarlierMake) {
            ASSERT_NO_FATAL_FAILURE(SetAsideAsAnEarlierMakeDid(media + "/medium_1.img"));
        }

        ASSERT_EQ(0, ::rename((media + ".away").c_str(), media.c_str()));
        if (c.next == Next::kOtherSiteWhileAway) {
            const vh::test::ProgramRun restoredB = Restore(b, "restored-b" + std::to_string(row));
            ASSERT_EQ(0, restoredB.exitCode) << restoredB.output;
        }
        const vh::test::ProgramRun restored = Restore(a, "restored-a" + std::to_string(row));
        ASSERT_EQ(0, restored.exitCode) << restored.output;
        EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-a" + std::to_string(row)));
        if (c.next == Next::kSetAsideByAnEarlierMake) {
            EXPECT_NE(std::string::npos, restored.output.find("it is put back into its slot")) << restored.output;
        }
        const vh::test::ProgramRun again = RunDemo(BackupArgs(a));
        ASSERT_EQ(0, again.exitCode) << again.output;
        const vh::test::ProgramRun restoredAgain = Restore(a, "restored-a-again" + std::to_string(row));
        ASSERT_EQ(0, restoredAgain.exitCode) << restoredAgain.output;
        EXPECT_EQ(std::vector<std::string>(), SetAside());
    }
}

// Site a's medium set aside beside the drive while a's folder was away, and then site b's
// job killed with b's medium in the drive: a's next job, once a's folder is back, does
// not wait for a job of b. As a load does, it puts b's medium (whose job is gone) back
// into b's slot, then a's set-aside medium into a's; b's jobs go on after it.
TEST_F(SharedTapeDriveSites, ASetAsideMediumIsPutBackPastAKilledJobsMediumOfTheOtherSite) {
    const struct {
        const char* what;
        bool backup;  // a's next job: a backup (else a restore)
    } cases[] = {{"a's restore", false}, {"a's backup", true}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        driveName = "killed-drive" + std::to_string(row);
        ASSERT_EQ(0, ::mkdir((here + "/" + driveName).c_str(), 0700));
        const std::string a = "ka" + std::to_string(row), b = "kb" + std::to_string(row);
        for (const std::string& site : {a, b}) {
            const vh::test::ProgramRun made = RunDemo(BackupArgs(site));
            ASSERT_EQ(0, made.exitCode) << made.output;
        }
        const std::string media = here + "/" + a + "/tape_media";
        std::string told;
        ASSERT_EQ(0, BackupWithAFolderAway(a, media, media + ".away", told)) << told;
        ASSERT_NO_FATAL_FAILURE(SetAsideAsAnEarlierMakeDid(media + "/medium_1.img"));
        ASSERT_NO_FATAL_FAILURE(BackupKilledInsideARecord(b, 3));
        ASSERT_EQ(0, ::rename((media + ".away").c_str(), media.c_str()));

        // A job that waited for the drive would wait minutes: the waits pass at once.
        ASSERT_EQ(0, ::setenv("VARNHOLD_CLOCK_SCALE", "0", 1));
        const std::string restoredA = "killed-restored-a" + std::to_string(row);
        const vh::test::ProgramRun next = c.backup ? RunDemo(BackupArgs(a)) : Restore(a, restoredA);
        ::unsetenv("VARNHOLD_CLOCK_SCALE");
        ASSERT_EQ(0, next.exitCode) << next.output;
        EXPECT_NE(std::string::npos, next.output.find("it is put back into its slot")) << next.output;
        EXPECT_EQ(std::vector<std::string>(), SetAside());
        if (!c.backup) {
            EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/" + restoredA));
        }
        const vh::test::ProgramRun again = Restore(a, "killed-restored-a-again" + std::to_string(row));
        ASSERT_EQ(0, again.exitCode) << again.output;
        EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/killed-restored-a-again" + std::to_string(row)));

        // b's medium went back to its slot whole: b's next backup appends, and b restores.
        const vh::test::ProgramRun backedUpB = RunDemo(BackupArgs(b));
        ASSERT_EQ(0, backedUpB.exitCode) << backedUpB.output;
        const vh::test::ProgramRun restoredB = Restore(b, "killed-restored-b" + std::to_string(row));
        ASSERT_EQ(0, restoredB.exitCode) << restoredB.output;
        EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/killed-restored-b" + std::to_string(row)));
    }
}

// The drive's own folder away when the backup ends: the medium is not "in the drive" as
// far as anyone can find it, and the library does not say it stays there.
TEST_F(SharedTapeDriveSites, NoPutBackNoticeWhenTheDriveFolderIsMissing) {
    const vh::test::ProgramRun made = RunDemo(BackupArgs("a"));
    ASSERT_EQ(0, made.exitCode) << made.output;
    std::string told;
    BackupWithAFolderAway("a", here + "/drive", here + "/drive.away", told);
    EXPECT_EQ(0u, Count(told, "stays in the drive")) << told;
    ASSERT_EQ(0, ::rename((here + "/drive.away").c_str(), (here + "/drive").c_str()));
}

// A site deleted while its killed job's medium is in the shared drive, and made again at
// its path: the new site's first job compares labels, sets the old medium aside (named)
// and goes on with its own; the other site's jobs go on too.
TEST_F(SharedTapeDriveSites, ANewSiteAtADeletedSitesPathSetsTheOldMediumAside) {
    for (const char* site : {"a", "b"}) {
        const vh::test::ProgramRun made = RunDemo(BackupArgs(site));
        ASSERT_EQ(0, made.exitCode) << made.output;
    }
    ASSERT_NO_FATAL_FAILURE(BackupKilledInsideARecord("b", 3));
    vh::test::ProgramRun removed = vh::test::RunProgram("/bin/rm", {"-rf", here + "/b"}, 60000);
    ASSERT_EQ(0, removed.exitCode) << removed.output;

    const vh::test::ProgramRun fresh = RunDemo(BackupArgs("b"));
    ASSERT_EQ(0, fresh.exitCode) << fresh.output;
    EXPECT_NE(std::string::npos, fresh.output.find("of a site that was at this site's path before")) << fresh.output;
    EXPECT_NE(std::string::npos, fresh.output.find("it is set aside as " + here + "/drive/set-aside-medium-of"))
        << fresh.output;
    const std::vector<std::string> aside = SetAside();
    ASSERT_EQ(1u, aside.size());
    EXPECT_NE(std::string::npos, aside[0].find("_b_tape_media_")) << aside[0];
    const vh::test::ProgramRun freshAgain = RunDemo(BackupArgs("b"));
    ASSERT_EQ(0, freshAgain.exitCode) << freshAgain.output;
    const vh::test::ProgramRun restoredB = Restore("b", "restored-b");
    ASSERT_EQ(0, restoredB.exitCode) << restoredB.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-b"));

    const vh::test::ProgramRun restored = Restore("a", "restored-a");
    ASSERT_EQ(0, restored.exitCode) << restored.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored-a"));
    const vh::test::ProgramRun backedUp = RunDemo(BackupArgs("a"));
    ASSERT_EQ(0, backedUp.exitCode) << backedUp.output;
}

// A medium copied into a drive's folder after an earlier site's last job took its own
// medium out (the drive's state says it is empty): a new tape site made on that drive is
// refused, and the copied medium is left as it is.
TEST_F(SharedTapeDriveSites, ANewSiteIsRefusedADriveHoldingAMediumItsStateDoesNotKnow) {
    const vh::test::ProgramRun made = RunDemo(BackupArgs("a"));
    ASSERT_EQ(0, made.exitCode) << made.output;
    vh::demo::test::Shell("cp " + here + "/a/tape_media/medium_1.img " + here + "/drive/medium.img");
    std::ifstream in(here + "/drive/medium.img", std::ios::binary);
    const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(copied.empty());

    const vh::test::ProgramRun refused = RunDemo(BackupArgs("c"));
    EXPECT_NE(0, refused.exitCode) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("holds a medium (medium.img, " + std::to_string(copied.size()) +
                                                     " bytes) of no slot"))
        << refused.output;
    std::ifstream again(here + "/drive/medium.img", std::ios::binary);
    EXPECT_TRUE(copied == std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()))
        << "the copied medium was emptied";

    // The medium moved out, as the refusal says, the site is made.
    ASSERT_EQ(0, ::rename((here + "/drive/medium.img").c_str(), (here + "/copied.img").c_str()));
    const vh::test::ProgramRun madeC = RunDemo(BackupArgs("c"));
    ASSERT_EQ(0, madeC.exitCode) << madeC.output;
    const vh::test::ProgramRun restoredC = Restore("c", "restored-c");
    ASSERT_EQ(0, restoredC.exitCode) << restoredC.output;
}

// What a backup waits for, and what it does not wait for. A cause that waiting cannot
// change (a virtual drive's folder removed between jobs; a volume folder another user
// owns, or made first in a mount path others may write) fails the backup at once,
// naming the cause and the way out, or lets it go on to another drive or mount path that
// does not share the cause; a wait that can end (a drive holding another site's medium
// whose slot folder is away for a while) says what it waits for and ends once that is
// gone. The mover's pauses are a twentieth of their length here: a backup that waited
// prints a wait line, which the rows that must not wait check for.
TEST_F(SharedTapeDriveSites, AWaitNamesItsCauseAndWhatWaitingCannotChangeFailsAtOnce) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    enum class Cause { kDriveFolderRemoved, kVolumeFolderOfAnotherUser, kMadeFirstByAnotherUser, kOtherSitesMedium };
    const struct {
        const char* what;
        Cause cause;
        bool another;  // a second drive or mount path, without the cause
        std::vector<std::string> said;
    } rows[] = {
        {"drive folder removed, one drive", Cause::kDriveFolderRemoved, false,
         {"/drv1", "is missing", "make the folder again"}},
        {"drive folder removed, another drive", Cause::kDriveFolderRemoved, true, {"/drv1", "is passed over"}},
        // A folder of the new site's that another user owns or may write is refused by the
        // making itself, as every later command would refuse the site: a second mount path
        // does not make the site usable.
        {"volume folder of another user, one mount path", Cause::kVolumeFolderOfAnotherUser, false,
         {"/mp1/TL_MAGNETIC", "belongs to nobody", "the site is not used"}},
        {"volume folder of another user, another mount path", Cause::kVolumeFolderOfAnotherUser, true,
         {"/mp1/TL_MAGNETIC", "belongs to nobody", "the site is not used"}},
        {"made first by another user, one mount path", Cause::kMadeFirstByAnotherUser, false,
         {"/mp1 ", "can be written by other users (mode 1777)", "chmod go-w"}},
        {"made first by another user, another mount path", Cause::kMadeFirstByAnotherUser, true,
         {"/mp1 ", "can be written by other users (mode 1777)", "chmod go-w"}},
        {"another site's medium held, one drive", Cause::kOtherSitesMedium, false,
         {"waits for the folder ", "/a/tape_media to be there again", "backup goes on: ",
          "/a/tape_media is there again"}},
        {"another site's medium held, another drive", Cause::kOtherSitesMedium, true, {}},
    };
    vh::test::LetOtherUsersIn();
    ASSERT_EQ(0, ::chmod(here.c_str(), 0711));
    int row = 0;
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        const std::string at = here + "/row" + std::to_string(++row);
        ASSERT_EQ(0, ::mkdir(at.c_str(), 0711));
        const std::string site = at + "/site";
        std::vector<std::string> args = {"backup", "--site", site, "--source", here + "/source", "--chunk-mb", "1"};
        std::string slotFolder;  // (d): the slot folder away while the backup runs
        if (c.cause == Cause::kDriveFolderRemoved || c.cause == Cause::kOtherSitesMedium) {
            const bool shared = c.cause == Cause::kOtherSitesMedium;
            for (const char* d : {"/drv1", "/drv2"}) ASSERT_EQ(0, ::mkdir((at + d).c_str(), 0700));
            for (const std::string& d : c.another ? std::vector<std::string>{"/drv1", "/drv2"} : std::vector<std::string>{"/drv1"})
                args.insert(args.end(), {"--tape", "vtape:" + at + d});
            args.insert(args.end(), {"--tape-mb", "8"});
            const vh::test::ProgramRun made = RunDemo(args);
            ASSERT_EQ(0, made.exitCode) << made.output;
            if (shared) {
                // Site a shares drv1; its backup ends while its slot folder is away, and
                // its medium stays in the drive.
                vh::demo::test::Shell("cp -a '" + here + "/source' '" + at + "/source'");
                here = at;
                driveName = "drv1";
                const vh::test::ProgramRun other = RunDemo(BackupArgs("a"));
                ASSERT_EQ(0, other.exitCode) << other.output;
                slotFolder = at + "/a/tape_media";
                std::string told;
                ASSERT_EQ(0, BackupWithAFolderAway("a", slotFolder, slotFolder + ".away", told)) << told;
                here = at.substr(0, at.rfind('/'));
            } else {
                vh::demo::test::Shell("rm -rf '" + at + "/drv1'");
            }
        } else {
            // A new site whose mount path mp1 holds a volume folder of another user.
            const std::string mp1 = site + "/mp1";
            ASSERT_EQ(0, ::mkdir(site.c_str(), 0711));
            ASSERT_EQ(0, ::mkdir(mp1.c_str(), c.cause == Cause::kMadeFirstByAnotherUser ? 0777 : 0700));
            ASSERT_EQ(0, ::chmod(mp1.c_str(), c.cause == Cause::kMadeFirstByAnotherUser ? 01777 : 0700));
            if (c.cause == Cause::kMadeFirstByAnotherUser) {
                const std::string magnetic = mp1 + "/TL_MAGNETIC";
                ASSERT_EQ(0, vh::test::AsUser(nobody, [&] { return ::mkdir(magnetic.c_str(), 0755) == 0 ? 0 : 1; }));
            } else {
                ASSERT_EQ(0, ::mkdir((mp1 + "/TL_MAGNETIC").c_str(), 0700));
                ASSERT_EQ(0, ::chown((mp1 + "/TL_MAGNETIC").c_str(), nobody.uid, nobody.gid));
            }
            args.insert(args.end(), {"--mount-paths", c.another ? "2" : "1", "--mount-path-mb", "64"});
        }

        ASSERT_EQ(0, ::setenv("VARNHOLD_CLOCK_SCALE", "0.05", 1));
        vh::test::ProgramRun run;
        std::thread backup([&] { run = RunDemo(args); });
        if (!slotFolder.empty()) {
            // Away for a few seconds more while the backup runs, then back.
            ::sleep(3);
            EXPECT_EQ(0, ::rename((slotFolder + ".away").c_str(), slotFolder.c_str()));
        }
        backup.join();
        ::unsetenv("VARNHOLD_CLOCK_SCALE");

        const bool ownFolders = c.cause == Cause::kVolumeFolderOfAnotherUser || c.cause == Cause::kMadeFirstByAnotherUser;
        const bool goesOn = (c.another && !ownFolders) || c.cause == Cause::kOtherSitesMedium;
        EXPECT_EQ(goesOn ? 0 : 1, run.exitCode) << run.output;
        const size_t waits = Count(run.output, "demo: backup waits for ");
        if (c.cause == Cause::kOtherSitesMedium && !c.another) {
            EXPECT_LE(waits, 1u) << run.output;
            EXPECT_EQ(0u, Count(run.output, "waits for a volume to mount")) << run.output;
            // The medium's job is gone: no job is named to wait for.
            EXPECT_EQ(0u, Count(run.output, "try again when it is done")) << run.output;
        } else {
            EXPECT_EQ(0u, waits) << "a wait for what waiting cannot change: " << run.output;
        }
        for (const std::string& text : c.said) EXPECT_NE(std::string::npos, run.output.find(text)) << text << "\n" << run.output;
        if (ownFolders) {
            // Nothing was made of the site; the other user's folder moved aside and the
            // mount path closed to others, the backup makes it.
            EXPECT_FALSE(std::filesystem::exists(site + "/site.db")) << run.output;
            ASSERT_EQ(0, ::rename((site + "/mp1/TL_MAGNETIC").c_str(), (at + "/moved-aside").c_str()));
            ASSERT_EQ(0, ::chmod((site + "/mp1").c_str(), 0700));
            const vh::test::ProgramRun made = RunDemo(args);
            ASSERT_EQ(0, made.exitCode) << made.output;
        }
        if (goesOn || ownFolders) {
            const vh::test::ProgramRun restored =
                RunDemo({"restore", "--site", site, "--target", at + "/restored"});
            EXPECT_EQ(0, restored.exitCode) << restored.output;
            EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(at + "/restored"));
        }
        driveName = "drive";
    }
}

}  // namespace
