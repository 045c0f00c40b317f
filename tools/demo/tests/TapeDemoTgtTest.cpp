// The demo host on tgt's tape over iSCSI, each command a process of its own as a user
// runs them: `demo backup` with two tape LUNs of a target of the test's own (the first
// small, so that the backup reaches its early warning and spans to the second), `demo
// restore` in another process gives the tree back byte for byte, and `demo list` shows
// both media by their LUNs with their files by file mark. A LUN that is no tape, and one
// that holds anything, are refused before the site records or labels anything, so the
// next backup can still make the site.
// Skipped only where the machine cannot run tgtd; the daemon is stopped after each test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/scsi/TlTape.h"
#include "platform/scsi/UXScsi.h"
#include "tests/support/TgtFixture.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/Generate.h"
#include "tools/demo/tests/DemoFixture.h"

using vh::demo::test::Snapshot;
using vh::test::ProgramRun;
using vh::test::TgtTarget;

namespace {

constexpr int kCommandTimeoutMs = 240000;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string LunImageBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TapeDemoTgt : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of the test's own, also when several tests share the working folder.
        here = vh::demo::AbsolutePath(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
        TgtTarget::Options options;
        // The first tape takes a few of the 1 MB chunks before its early warning.
        options.tapeSizesMb = {3, 16};
        tgt.reset(new TgtTarget(here + "/tgt", options));
        TGT_SKIP_UNLESS_AVAILABLE(*tgt);
        vh::demo::GeneratedTree tree;
        std::string why;
        ASSERT_TRUE(vh::demo::GenerateTree(here + "/source", 5, 3, tree, why)) << why;
    }
    void TearDown() override { tgt.reset(); }

    ProgramRun Demo(const std::vector<std::string>& args) {
        ProgramRun run = vh::test::RunProgram(vh::demo::test::DemoBinary(), args, kCommandTimeoutMs);
        EXPECT_TRUE(run.started) << vh::demo::test::DemoBinary();
        EXPECT_FALSE(run.timedOut) << run.output;
        return run;
    }
    ProgramRun Backup(const std::vector<std::string>& drives) {
        std::vector<std::string> args = {"backup", "--site", here + "/site", "--source", here + "/source",
                                         "--chunk-mb", "1"};
        for (const std::string& d : drives) {
            args.push_back("--tape");
            args.push_back(d);
        }
        return Demo(args);
    }

    std::string here;
    std::unique_ptr<TgtTarget> tgt;
};

TEST_F(TapeDemoTgt, ABackupSpansTheLunsAndRestoresInAnotherProcess) {
    const std::string lun1 = tgt->TapePath(0), lun2 = tgt->TapePath(1);
    const ProgramRun backup = Backup({lun1, lun2});
    ASSERT_EQ(0, backup.exitCode) << backup.output;

    const ProgramRun restore = Demo({"restore", "--site", here + "/site", "--target", here + "/restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored")) << "the restored tree differs";

    const ProgramRun list = Demo({"list", "--site", here + "/site"});
    ASSERT_EQ(0, list.exitCode) << list.output;
    const std::string& text = list.output;
    const size_t first = text.find("tape medium 1 on " + lun1 + " ");
    const size_t second = text.find("tape medium 2 on " + lun2 + " ");
    ASSERT_NE(std::string::npos, first) << "the first medium is the first LUN given:\n" << text;
    ASSERT_NE(std::string::npos, second) << "the second medium is the second LUN given:\n" << text;
    ASSERT_LT(first, second) << text;
    const std::string onFirst = text.substr(first, second - first);
    const std::string onSecond = text.substr(second);
    for (const std::string* medium : {&onFirst, &onSecond}) {
        EXPECT_EQ(1u, Count(*medium, "    file mark 1: label\n")) << *medium;
        EXPECT_NE(std::string::npos, medium->find("    file mark 2: chunk ")) << "each tape holds chunks:\n" << *medium;
        EXPECT_NE(std::string::npos, medium->find("    file mark 3: chunk map trailer of chunk ")) << *medium;
    }
    EXPECT_NE(std::string::npos, onFirst.find("  full\n")) << onFirst;
    EXPECT_NE(std::string::npos, onFirst.find(": media trailer\n")) << "the first tape is closed full:\n" << onFirst;
    EXPECT_EQ(std::string::npos, onSecond.find("media trailer")) << onSecond;
    EXPECT_EQ(std::string::npos, text.find("NOT ")) << text;
}

// A LUN that is no tape (the target's disk) is refused before anything is recorded: the
// site is not left half made, and a backup to the tape LUNs makes it afterwards.
TEST_F(TapeDemoTgt, ALunThatIsNoTapeIsRefusedAndLeavesTheSiteToBeMade) {
    const ProgramRun refused = Backup({tgt->TapePath(0), tgt->DiskPath()});
    EXPECT_NE(0, refused.exitCode) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find(tgt->DiskPath() + " is no tape drive")) << refused.output;

    const ProgramRun backup = Backup({tgt->TapePath(0), tgt->TapePath(1)});
    ASSERT_EQ(0, backup.exitCode) << backup.output;
    const ProgramRun restore = Demo({"restore", "--site", here + "/site", "--target", here + "/restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored")) << "the restored tree differs";
}

// A new site never writes over a medium that holds something: each kind of medium a
// set-up may be given, on tgt's LUNs and on virtual drives. Another site's LUNs (one
// holding its backup past the label, one its label alone), a LUN holding data that is no
// label and a virtual drive holding a medium of no slot are refused, naming the drive and
// what it holds, and every drive's bytes stay as they were (a blank LUN given before a
// labelled one too: every LUN is looked at before any is labelled). Blank media make the
// site. The other site's backup still restores, and its next backup appends.
TEST_F(TapeDemoTgt, ANewSiteIsRefusedEveryMediumThatHoldsSomething) {
    tgt.reset();
    TgtTarget::Options options;
    options.tapeSizesMb = {16, 3, 3, 16};
    tgt.reset(new TgtTarget(here + "/tgt4", options));
    TGT_SKIP_UNLESS_AVAILABLE(*tgt);
    const std::string backedUp = tgt->TapePath(0), labelOnly = tgt->TapePath(1), noLabel = tgt->TapePath(2),
                      blank = tgt->TapePath(3);
    // The other site: its backup on the first LUN, its second medium labelled only.
    const ProgramRun other = Backup({backedUp, labelOnly});
    ASSERT_EQ(0, other.exitCode) << other.output;
    {
        // Data of some other program, with no label in front.
        UXScsiTarget target(noLabel);
        ASSERT_TRUE(target.isOpen()) << target.getOpenError();
        TlTapePT tape(target);
        tape.rewind();
        tape.setBlockSize(0);
        const std::string record(4096, 'x');
        ASSERT_EQ(4096, tape.write(record.data(), int(record.size())));
        tape.writeFileMark();
        tape.rewind();
    }
    ASSERT_EQ(0, ::mkdir((here + "/copied-in").c_str(), 0700));
    {
        std::ofstream copied(here + "/copied-in/medium.img", std::ios::binary);
        copied << std::string(65536, 'm');
    }
    const std::string vtapeHolding = "vtape:" + here + "/copied-in", vtapeBlank = "vtape:" + here + "/new-drive";

    const std::string labelText = "holds the label of volume ";
    const std::regex written(", written [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
    const struct Case {
        const char* medium;
        std::string site;
        std::vector<std::string> drives;
        std::string refused;  // the drive named in the refusal; empty: the site is made
        std::string holds;    // what the refusal says the drive holds
    } cases[] = {
        {"another site's label alone", "s1", {labelOnly}, labelOnly, labelText},
        {"another site's label and backup", "s2", {backedUp}, backedUp, labelText},
        {"data that is no label", "s3", {noLabel}, noLabel, "holds data that is no label"},
        {"a blank LUN before a labelled one", "s4", {blank, labelOnly}, labelOnly, labelText},
        {"a virtual drive holding a medium of no slot", "s5", {vtapeHolding}, here + "/copied-in",
         "holds a medium (medium.img, 65536 bytes) of no slot"},
        {"a blank virtual drive", "s6", {vtapeBlank}, "", ""},
        // The site refused above is made on blank media.
        {"a blank LUN", "s4", {blank}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        std::vector<std::string> before;
        for (const std::string& image : tgt->Images()) before.push_back(LunImageBytes(image));
        const std::string copiedBefore = LunImageBytes(here + "/copied-in/medium.img");
        std::vector<std::string> args = {"backup", "--site", here + "/" + c.site, "--source", here + "/source",
                                         "--chunk-mb", "1"};
        for (const std::string& d : c.drives) {
            args.push_back("--tape");
            args.push_back(d);
        }
        const ProgramRun run = Demo(args);
        EXPECT_EQ(std::string::npos, run.output.find("overwritten")) << run.output;
        if (c.refused.empty()) {
            EXPECT_EQ(0, run.exitCode) << run.output;
            EXPECT_EQ(std::string::npos, run.output.find(" holds ")) << run.output;
            continue;
        }
        EXPECT_NE(0, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.refused)) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.holds)) << run.output;
        if (c.refused.compare(0, 8, "iscsi://") == 0) {
            EXPECT_NE(std::string::npos, run.output.find("the tape LUN " + c.refused + " " + c.holds)) << run.output;
            if (c.holds == labelText) {
                EXPECT_TRUE(std::regex_search(run.output, written)) << "the label's date:\n" << run.output;
            }
            // How to give the site a blank medium on purpose.
            EXPECT_NE(std::string::npos, run.output.find("tgtimg --op new")) << run.output;
            EXPECT_NE(std::string::npos, run.output.find("another LUN")) << run.output;
        }
        for (size_t k = 0; k < before.size(); ++k)
            EXPECT_TRUE(before[k] == LunImageBytes(tgt->Images()[k])) << "the refused set-up changed "
                                                                       << tgt->Images()[k];
        EXPECT_TRUE(copiedBefore == LunImageBytes(here + "/copied-in/medium.img")) << "the copied-in medium changed";
    }

    // The other site lost nothing: its backup restores, and it backs up again.
    const ProgramRun restore = Demo({"restore", "--site", here + "/site", "--target", here + "/restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored")) << "the restored tree differs";
    const ProgramRun again = Backup({backedUp, labelOnly});
    EXPECT_EQ(0, again.exitCode) << again.output;
}

// One LUN named twice, the host spelled two ways, is one drive: refused as given twice
// before anything is recorded or labelled (two media that are one LUN, labelled twice,
// would fail every backup). Two LUNs of the target, whatever the spelling, are two.
TEST_F(TapeDemoTgt, OneLunNamedInTwoSpellingsIsGivenTwice) {
    const std::string port = std::to_string(tgt->Port()), target = tgt->TargetName();
    auto lun = [&](const std::string& host, int number) {
        return "iscsi://" + host + ":" + port + "/" + target + "/" + std::to_string(number);
    };
    const struct Case {
        std::string first, second;
    } twice[] = {
        {lun("127.0.0.1", 1), lun("localhost", 1)},
        {lun("localhost", 2), lun("127.0.0.1", 2)},
        {lun("127.0.0.1", 1), lun("[::1]", 1)},
        {lun("127.0.0.1", 1), "iscsi://127.0.0.1:0" + port + "/" + target + "/1"},
        {lun("127.0.0.1", 1), lun("[::ffff:127.0.0.1]", 1)},
        {lun("127.0.0.1", 1), lun("0", 1)},
        {lun("0.0.0.0", 2), lun("localhost", 2)},
    };
    for (const Case& c : twice) {
        SCOPED_TRACE(c.first + " and " + c.second);
        const ProgramRun refused = Backup({c.first, c.second});
        EXPECT_NE(0, refused.exitCode) << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find("the tape drive '" + c.second + "' is given twice"))
            << refused.output;
        struct stat st;
        EXPECT_NE(0, ::stat((here + "/site/site.db").c_str(), &st)) << "the refused backup made the site";
    }
    // Two LUNs, one named through another spelling of the host, make a site.
    const ProgramRun backup = Backup({lun("localhost", 1), lun("127.0.0.1", 2)});
    ASSERT_EQ(0, backup.exitCode) << backup.output;
    const ProgramRun restore = Demo({"restore", "--site", here + "/site", "--target", here + "/restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Snapshot(here + "/source") == Snapshot(here + "/restored")) << "the restored tree differs";
}

// The target's daemon dies in the middle of a backup (killed by its pid once the
// backup's tape image grew by a few MB, the backup held still meanwhile so that it
// cannot finish first): the backup fails, and its error line says that the connection
// to the target was lost, naming the portal and the target as the user gave them. A
// restore started then says that the connection could not be made.
TEST_F(TapeDemoTgt, ALostConnectionIsNamedInTheErrorLine) {
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/big", 12, 5, tree, why)) << why;
    const std::string lun = tgt->TapePath(1);  // the 16 MB LUN
    struct stat st;
    // A first backup completes: the site has something to restore.
    const ProgramRun first = Backup({lun});
    ASSERT_EQ(0, first.exitCode) << first.output;
    ASSERT_EQ(0, ::stat(tgt->Images()[1].c_str(), &st));
    vh::test::StartedProgram backup(vh::demo::test::DemoBinary(), {"backup", "--site", here + "/site", "--source",
                                                                    here + "/big", "--chunk-mb", "1", "--tape", lun});
    ASSERT_TRUE(vh::test::WaitForFileSize(tgt->Images()[1], (long long)st.st_size + 3 * 1048576, backup, 120000))
        << "the backup ended before it wrote 3 MB: " << backup.Finish(1000).output;
    ASSERT_EQ(0, ::kill(backup.Pid(), SIGSTOP));
    tgt->Kill();
    ASSERT_EQ(0, ::kill(backup.Pid(), SIGCONT));
    const ProgramRun run = backup.Finish(kCommandTimeoutMs);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(0, run.exitCode) << run.output;
    const std::string target = "the connection to the iSCSI target " + tgt->TargetName() + " at 127.0.0.1:" +
                               std::to_string(tgt->Port());
    EXPECT_NE(std::string::npos, run.output.find(target + " was lost (")) << run.output;

    // A restore from the target that is gone names it too.
    const ProgramRun restore = Demo({"restore", "--site", here + "/site", "--target", here + "/restored"});
    EXPECT_NE(0, restore.exitCode) << restore.output;
    EXPECT_NE(std::string::npos, restore.output.find(target + " could not be made (")) << restore.output;
}

// A new site's set-up takes the drive as a job does: while another site's backup writes
// on a LUN (held still here, in the middle of its tape), a set-up naming that LUN, alone
// or with a LUN that is not there, is refused naming the job, and leaves the LUN's image
// as it was; the job then ends well, and its backup restores.
TEST_F(TapeDemoTgt, ASetUpLeavesALunAnotherJobHoldsAsItIs) {
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(here + "/big", 12, 5, tree, why)) << why;
    const std::string lun = tgt->TapePath(1);  // the 16 MB LUN
    const std::string image = tgt->Images()[1];
    struct stat st;
    ASSERT_EQ(0, ::stat(image.c_str(), &st));
    vh::test::StartedProgram backup(vh::demo::test::DemoBinary(), {"backup", "--site", here + "/site", "--source",
                                                                    here + "/big", "--chunk-mb", "1", "--tape", lun});
    ASSERT_TRUE(vh::test::WaitForFileSize(image, (long long)st.st_size + 3 * 1048576, backup, 120000))
        << "the backup ended before it wrote 3 MB: " << backup.Finish(1000).output;
    ASSERT_EQ(0, ::kill(backup.Pid(), SIGSTOP));
    const std::string absent = "iscsi://127.0.0.1:" + std::to_string(tgt->Port()) + "/" + tgt->TargetName() + "/7";
    const std::vector<std::vector<std::string>> setUps = {{lun}, {lun, absent}, {tgt->TapePath(0), lun}};
    int k = 0;
    for (const std::vector<std::string>& drives : setUps) {
        SCOPED_TRACE(drives.back());
        const std::string before = LunImageBytes(image);
        const std::string site = here + "/other-site" + std::to_string(++k);
        std::vector<std::string> args = {"backup", "--site", site, "--source", here + "/source", "--chunk-mb", "1"};
        for (const std::string& d : drives) {
            args.push_back("--tape");
            args.push_back(d);
        }
        const ProgramRun refused = Demo(args);
        EXPECT_NE(0, refused.exitCode) << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find("the tape drive " + lun + " is in use by job ")) << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find("(process " + std::to_string(backup.Pid()) + ")"))
            << refused.output;
        EXPECT_TRUE(before == LunImageBytes(image)) << "the set-up changed the LUN under the job";
        EXPECT_EQ(std::string::npos, refused.output.find("it is overwritten")) << refused.output;
    }
    ASSERT_EQ(0, ::kill(backup.Pid(), SIGCONT));
    const ProgramRun run = backup.Finish(kCommandTimeoutMs);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(0, run.exitCode) << run.output;
    const ProgramRun restore = Demo({"restore", "--site", here + "/site", "--target", here + "/restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Snapshot(here + "/big") == Snapshot(here + "/restored")) << "the restored tree differs";
}

}  // namespace
