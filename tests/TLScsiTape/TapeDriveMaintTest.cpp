// Drive maintenance through the front end: the long erase, the verified device reset,
// TapeAlert texts in the log, and the drive dump that a listed write failure triggers
// (the trigger file, the tool's command line, its outcome and its bounded wait).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/util/Clock.h"
#include "tests/support/TapeDriveFixture.h"
#include "tests/support/TapeFiles.h"

using testing::ElementsAre;
using testing::HasSubstr;
using vh::test::DriveProbe;
using vh::test::LoggedBlocks;
using vh::test::ScriptedTapeImpl;
using vh::test::TapeFiles;
namespace cdb = vh::scsi;

namespace {

// Tapes with known files, faults planted in the virtual drive and scripted answers drive the
// maintenance calls, and the tests compare the command sequence, the log and the state left
// behind. For the dump tests the fixture makes a home directory that holds both the trigger file
// and a shell script standing in for the tool. The script leaves its pid and arguments in files
// there, which are read back once the call has returned. A file that cannot be opened reads as an
// empty string, so a tool that did not run shows up as an empty argument list.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// getline drops the line ends, and a final newline adds no empty entry: "a\nb\n" gives two lines,
// and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

class TapeDriveMaintTest : public vh::test::TapeDriveTest {
protected:
    void SetUp() override {
        home = site.path("home");
        ::mkdir(home.c_str(), 0755);
        // The code under test finds the trigger file and the tool through this setting, so it has
        // to be in place before a test asks for a dump.
        site.SetString("", "sBaseHomeDirectory", home);
    }

    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the drive code reads it. An earlier trigger file is replaced, not extended.
    void WriteTrigger(const std::string& text) { std::ofstream(home + "/senseKeyListToGetDriveDumpOnWriteFailure") << text; }

    // The dump tool: writes its pid, then its arguments one per line, then runs `body`
    // (shell) and exits with `status`.
    void InstallTool(int status, const std::string& body = std::string()) {
        const std::string tool = home + "/drivedumptool";
        // "$@" in quotes keeps an argument with blanks in one piece, and printf with %s writes
        // backslashes unchanged where some shells' echo would interpret them. The path checks rely
        // on both.
        std::ofstream(tool) << "#!/bin/sh\n"
                            << "echo $$ > '" << home << "/tool.pid'\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << home << "/tool.args'\n"
                            << body << "\n"
                            << "exit " << status << "\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::vector<std::string> ToolArgs() const { return Lines(ReadFile(home + "/tool.args")); }

    // Keeps the opcodes of rewind, erase and space in the order they were sent. Other commands,
    // such as status queries, are left out so that they cannot upset the expected sequence.
    std::vector<uint8_t> MoveAndEraseOps() const {
        std::vector<uint8_t> ops;
        for (const auto& c : drive.CommandBlocks())
            if (!c.empty() && (c[0] == cdb::kRewind || c[0] == cdb::kErase6 || c[0] == cdb::kSpace6))
                ops.push_back(c[0]);
        return ops;
    }

    std::string home;
};

// ---------------------------------------------------------------- erase

TEST_F(TapeDriveMaintTest, EraseFromTheBeginningEmptiesTheMedium) {
    // Two files on the tape: the first with two blocks of 100 bytes, the second with one.
    TapeFiles::Write(drive, {{100, 100}, {100}}, true);
    auto d = Drive(0, -1);
    ASSERT_EQ(d->forwardFileMark(0), 0);
    // Moves into the second file, so that an erase without its leading rewind would leave the
    // first file standing and fail the size check.
    ASSERT_EQ(d->seekToFileMark(1), 0);
    drive.ClearLog();
    log.clear();
    EXPECT_EQ(d->eraseTape(true), 0);
    // The first rewind makes the erase cover the whole tape; the second brings the position back
    // to the start, where mark 0 is known to be right.
    EXPECT_THAT(MoveAndEraseOps(), ElementsAre(cdb::kRewind, cdb::kErase6, cdb::kRewind));
    const auto erase = LoggedBlocks(drive, cdb::kErase6);
    ASSERT_EQ(erase.size(), 1u);
    // ERASE(6) with the LONG bit set in byte 1, which asks for an erase to the end of the medium.
    // The immediate bit, 0x02, is clear, so the drive answers when the erase is done.
    EXPECT_EQ(erase[0], (std::vector<uint8_t>{0x19, 0x01, 0x00, 0x00, 0x00, 0x00}));
    struct stat st {};
    ASSERT_EQ(::stat(site.path("drive0/medium.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "nothing left on the medium";
    EXPECT_TRUE(DriveProbe::Known(*d));
    EXPECT_EQ(DriveProbe::Mark(*d), 0);
    EXPECT_EQ(log.count("!!!!Tape Erase Starts From BOT !!!!"), 1u);
    EXPECT_EQ(log.count("!!!!Tape Erase Ends!!!!"), 1u);
    EXPECT_EQ(log.count("call TLScsiTapeDrive::eraseTape"), 0u) << "no call line of its own";
}

TEST_F(TapeDriveMaintTest, EraseFromHereKeepsWhatLiesBefore) {
    TapeFiles::Write(drive, {{100, 100}, {100}}, true);
    auto d = Drive(0, -1);
    ASSERT_EQ(d->seekToFileMark(1), 0);
    // Drops the commands sent by the seek, which would otherwise stand ahead of the erase in the
    // sequence.
    drive.ClearLog();
    EXPECT_EQ(d->eraseTape(false), 0);
    EXPECT_THAT(MoveAndEraseOps(), ElementsAre(cdb::kErase6));
    EXPECT_EQ(log.count("!!!!Tape Erase Starts From Current Position !!!!"), 1u);
    // No rewind follows this kind of erase, so the tape stays behind the first file mark and the
    // count keeps its 1.
    EXPECT_EQ(DriveProbe::Mark(*d), 1);
    EXPECT_TRUE(DriveProbe::Known(*d));
    ASSERT_EQ(d->rewind(), 0);
    // Exactly the size of a block in the first file; a larger buffer would make this a short read,
    // which the front end reports as a failure.
    unsigned char buf[100];
    unsigned long got = 0;
    EXPECT_EQ(d->read(buf, sizeof buf, got), 0) << "the first file is still there";
}

// The erase runs with a twelve-hour limit as a command that moves no data.
TEST_F(TapeDriveMaintTest, EraseCommandShape) {
    auto* impl = new ScriptedTapeImpl;
    auto d = ScriptedDrive(impl, 0);
    EXPECT_EQ(d->eraseTape(false), 0);
    // The scripted implementation records the raw command, so its limit and direction can be
    // checked, which the virtual drive's command log would not show here.
    ASSERT_EQ(impl->scsi.size(), 1u);
    EXPECT_EQ(impl->scsi[0].direction, 1u);
    // Twelve hours in milliseconds: 12 * 3600 * 1000 = 43200000.
    EXPECT_EQ(impl->scsi[0].timeoutMs, 43200000u);
    EXPECT_THAT(impl->scsi[0].cdb, ElementsAre(0x19, 0x01, 0, 0, 0, 0));
}

TEST_F(TapeDriveMaintTest, EraseFailures) {
    {
        SCOPED_TRACE("first rewind fails: no erase");
        auto d = Drive(0, -1);
        // Planted after the drive is built, so that it meets the rewind of the erase. Sense key 4
        // is a hardware error, which arrives here as 764.
        drive.FailWithSense(cdb::kRewind, vh::test::VirtualTape::FixedSense(4, 0x44, 0x00));
        drive.ClearLog();
        EXPECT_EQ(d->eraseTape(true), 1);
        EXPECT_EQ(DriveProbe::LastError(*d), 764);
        EXPECT_THAT(MoveAndEraseOps(), ElementsAre(cdb::kRewind));
        // The closing line is written on the failure path too, so its presence in a log does not
        // mean that the tape was erased.
        EXPECT_EQ(log.count("!!!!Tape Erase Ends!!!!"), 1u);
    }
    {
        // A drive that refuses the erase has not erased anything: that is no success.
        SCOPED_TRACE("write-protected cartridge");
        // The tape has to be written before the protection is switched on, or there would be no
        // data whose survival could be checked.
        TapeFiles::Write(drive, {{100}}, true);
        drive.Set("write_protect", 1);
        auto d = Drive(0, -1);
        EXPECT_EQ(d->eraseTape(true), 1);
        EXPECT_EQ(DriveProbe::LastError(*d), 766);
        struct stat st {};
        ASSERT_EQ(::stat(site.path("drive0/medium.img").c_str(), &st), 0);
        // The error number could be right and the data still lost, so the medium itself is
        // checked.
        EXPECT_GT(st.st_size, 0);
    }
    {
        SCOPED_TRACE("no drive");
        auto d = Drive(0, -1, 4);
        EXPECT_EQ(d->eraseTape(true), 1);
        EXPECT_EQ(DriveProbe::LastErrorText(*d), "TLScsiTapeDrive::eraseTape(): can't access the device.");
    }
}

// ---------------------------------------------------------------- reset

// A refused reset is checked with a RESERVE and a RELEASE: both working mean the drive
// did reset. The flag of a reservation the object does not hold is left alone.
TEST_F(TapeDriveMaintTest, ResetVerification) {
    using A = ScriptedTapeImpl::Answer;
    struct Row {
        const char* what;
        // An empty answer means success. Otherwise the values are success, error number and
        // whether the call throws, so {false, 790} is a plain refusal with error 790.
        A reset, reserve, release;
        int result, error;
        std::vector<std::string> calls;
        const char* line;
    };
    // When a verifying step fails, its error is the one reported: a failed release leaves 764 and
    // a failed reserve 45002, not the 790 of the reset. When both steps work, the 790 is replaced
    // by 0.
    const Row rows[] = {
        {"reset works", {}, {}, {}, 0, 0, {"ResetDrive"}, nullptr},
        {"refused, reserve and release work", {false, 790}, {}, {}, 0, 0,
         {"ResetDrive", "ReserveDrive", "ReleaseDrive"},
         "Successfully verified that Device Reset to drive was successful by sending SCSI Reserve and Release "
         "Commands."},
        {"refused, release fails", {false, 790}, {}, {false, 764}, 1, 764,
         {"ResetDrive", "ReserveDrive", "ReleaseDrive"},
         "While verifying that Device Reset to drive failed, SCSI Release Command to drive failed even though SCSI "
         "Reserve Command succeeded."},
        {"refused, reserve fails", {false, 790}, {false, 45002}, {}, 1, 45002, {"ResetDrive", "ReserveDrive"},
         "Verified that Device Reset to drive actually failied by sending SCSI Reserve Command which also failed."},
        {"reset throws", {false, 0, true}, {}, {}, 1, 101, {"ResetDrive"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        auto* impl = new ScriptedTapeImpl;
        impl->Script("ResetDrive", row.reset);
        impl->Script("ReserveDrive", row.reserve);
        impl->Script("ReleaseDrive", row.release);
        // Starts at mark 4 and not 0, so that a reset which cleared the count would be noticed.
        auto d = ScriptedDrive(impl, 4);
        EXPECT_EQ(d->resetDrive(), row.result);
        EXPECT_EQ(DriveProbe::LastError(*d), row.error);
        // The order matters as well as the calls: RELEASE is sent only after a RESERVE that
        // worked, and a reset that works or throws is not verified.
        EXPECT_EQ(impl->calls, row.calls);
        if (row.line != nullptr) {
            EXPECT_EQ(log.count(row.line), 1u);
        }
        // The flag stays false although the check itself reserved the drive, even in the row where
        // the release that should undo it fails.
        EXPECT_FALSE(DriveProbe::Reserved(*d));
        EXPECT_EQ(DriveProbe::Mark(*d), 4);
        EXPECT_TRUE(DriveProbe::Known(*d)) << "a reset leaves the count as it was";
    }
}

// A reset drops a SCSI-2 reservation (so does the verifying RELEASE): a drive this
// object held is reserved again, so that no other host can slip in and the flag stays
// true.
TEST_F(TapeDriveMaintTest, ResetKeepsTheDriveReserved) {
    auto d = Drive(0, 0);
    ASSERT_EQ(d->reserveDrive(), 0);
    ASSERT_TRUE(DriveProbe::Reserved(*d));
    // Removes the first reserve from the record, so the single RESERVE counted below must have
    // come after the reset.
    drive.ClearLog();
    EXPECT_EQ(d->resetDrive(), 0);
    EXPECT_TRUE(DriveProbe::Reserved(*d));
    EXPECT_EQ(LoggedBlocks(drive, cdb::kReserve6).size(), 1u) << "reserved again after the reset";
    auto other = drive.Open("other-host");
    // The flag could be true with no reservation on the drive; a refused second initiator shows
    // that the drive really holds one.
    EXPECT_ANY_THROW(other->ReserveDrive()) << "another initiator meets our reservation";
}

// The same after a refused reset whose verifying RELEASE gave the drive up; a drive
// taken by another host in between leaves the flag false and the reset failed.
TEST_F(TapeDriveMaintTest, ResetReReserveByScript) {
    using A = ScriptedTapeImpl::Answer;
    struct Row {
        const char* what;
        A reset, reserve;
        std::vector<std::string> calls;
        int error;
        bool reservedAfter;
    };
    // In the second row ReserveDrive appears twice: the first belongs to the check and is given up
    // by the release, and the second takes the drive back for its holder.
    const Row rows[] = {
        {"reset works", {}, {}, {"ResetDrive", "ReserveDrive"}, 0, true},
        {"verified by reserve and release", {false, 790}, {},
         {"ResetDrive", "ReserveDrive", "ReleaseDrive", "ReserveDrive"}, 0, true},
        {"taken in between", {}, {false, 45002}, {"ResetDrive", "ReserveDrive"}, 45002, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto* impl = new ScriptedTapeImpl;
        impl->Script("ResetDrive", row.reset);
        impl->Script("ReserveDrive", row.reserve);
        auto d = ScriptedDrive(impl, 0);
        // Set by hand, since no reserve ran on this object; it is what makes resetDrive reserve
        // again at the end.
        DriveProbe::Reserved(*d) = true;
        // In the last row the reset itself worked, yet the call returns 1 with 45002, because the
        // caller no longer holds the drive it had reserved.
        EXPECT_EQ(d->resetDrive(), row.error == 0 ? 0 : 1);
        EXPECT_EQ(DriveProbe::LastError(*d), row.error);
        EXPECT_EQ(impl->calls, row.calls);
        EXPECT_EQ(DriveProbe::Reserved(*d), row.reservedAfter);
        DriveProbe::Reserved(*d) = false;  // nothing to release at close
    }
}

// ---------------------------------------------------------------- TapeAlert

TEST_F(TapeDriveMaintTest, RaisedTapeAlertsAppearBetweenTheBanners) {
    TapeFiles::Write(drive, {{100}}, true);
    auto d = Drive(0, -1);
    ASSERT_EQ(d->load(), 0);
    // Raised after the load, so that the alerts are pending when the read fails.
    drive.Set("tape_alerts", "3,20");
    // Larger than the 100-byte block on the tape. The mismatch makes the read fail, and that
    // failure brings the alerts into the log.
    unsigned char buf[200];
    unsigned long got = 0;
    log.clear();
    EXPECT_EQ(d->read(buf, sizeof buf, got), 1) << "a short read";
    const auto lines = log.lines();
    // The list's size serves as "not found", which the two ASSERT_LT checks below then reject.
    size_t begin = lines.size(), end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // The text "TAPE ALERT" occurs in both banners, but only the opening one has it right
        // after the hash signs, so this search does not match the closing banner.
        if (lines[i].text.find("##########TAPE ALERT##############") != std::string::npos) begin = i;
        if (lines[i].text.find("##########END OF TAPE ALERT##############") != std::string::npos) end = i;
    }
    ASSERT_LT(begin, lines.size());
    ASSERT_LT(end, lines.size());
    // At least one line must lie between the banners; otherwise the texts would be searched for in
    // an empty string.
    ASSERT_LT(begin + 1, end);
    std::string between;
    for (size_t i = begin + 1; i < end; ++i) between += lines[i].text + "\n";
    EXPECT_THAT(between, HasSubstr(std::string("TapeAlert 3: ") + TlTapeAlert::flagName(3)));
    EXPECT_THAT(between, HasSubstr(std::string("TapeAlert 20: ") + TlTapeAlert::flagName(20)));
    EXPECT_EQ(lines[begin].level, 1);

    // The adapter keeps no flag list of its own: the texts come only through the log.
    log.clear();
    EXPECT_EQ(d->getTapeAlertString(), "");
    EXPECT_EQ(log.count("Tape Alert for this platform is not supported."), 1u);
    // Asking for the unsupported string is not a failure: the last error stays 0.
    EXPECT_EQ(DriveProbe::LastError(*d), 0);
}

// ---------------------------------------------------------------- drive dump

TEST_F(TapeDriveMaintTest, TriggerFileDecidesTheDump) {
    // Computed with the same conversion that gives the sense pairs their error numbers, so the
    // rows hold whatever number 04/00 maps to.
    const int sense0_04_00 = MMS2BaseError::ConvertSCSIErrorToMMError(0, 0x04, 0x00);
    // Long lines are taken in pieces of 511 characters. This filler uses up one whole piece, so
    // the MMError entry after it starts the next piece and is recognised.
    const std::string longLine(511, 'x');
    struct Row {
        const char* what;
        std::string text;  // null: no file
        int error;
        bool dump;
    };
    // The pairs are hexadecimal: "104 100" is cut to 0x04 and 0x00 and so matches 04/00. With 505
    // blanks in front, the first piece ends after "MMErro" (505 + 6 = 511) and the next begins
    // with "r 773", so neither counts as an entry. The keyword must be spelled MMError, as
    // "mmerror 766" and a bare "766" do not match.
    const Row rows[] = {
        {"pairs and a number: the number", "0 0\n4 0\nMMError 766\n", 766, true},
        {"pairs and a number: the pair", "0 0\n4 0\nMMError 766\n", sense0_04_00, true},
        {"zero pair ignored", "0 0\n", MMS2BaseError::ConvertSCSIErrorToMMError(0, 0, 0), false},
        {"not listed", "4 0\nMMError 766\n", 843, false},
        {"only low 8 bits of a pair", "104 100\n", sense0_04_00, true},
        {"garbage lines", "hello\n\nMMError\nmmerror 766\n766\n", 766, false},
        {"number after blanks", "MMError    843", 843, true},
        {"over-long line read in pieces", longLine + "MMError 773\n", 773, true},
        {"over-long line is not one number", std::string(505, ' ') + "MMError 773\n", 773, false},
        {"no file", "", 766, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink((home + "/senseKeyListToGetDriveDumpOnWriteFailure").c_str());
        // The row's name decides that no file is written; its empty text would otherwise create an
        // empty file, which is a different case.
        if (std::string(row.what) != "no file") WriteTrigger(row.text);
        // Type 4 gives an object without an implementation. That is enough here, because the
        // decision needs just the stored error number and the trigger file.
        auto d = Drive(0, -1, 4);
        d->SetErrorCode(row.error, "write failed");
        // 10 is the kind of failure that stands for a write; with 11 the same error and the same
        // file give false.
        EXPECT_EQ(d->isOptionToGetDriveDumpSet(10), row.dump);
        EXPECT_FALSE(d->isOptionToGetDriveDumpSet(11)) << "only write failures";
    }
    WriteTrigger("4 0\nMMError 766\n");
    log.clear();
    auto d = Drive(0, -1, 4);
    d->SetErrorCode(766, "write protected");
    EXPECT_TRUE(d->isOptionToGetDriveDumpSet(10));
    char pairLine[200];
    std::snprintf(pairLine, sizeof pairLine,
                  "User has set option to get Drive Dump on Write Failure with sense keys ASC = 0x04, ASCQ = 0x00 "
                  "which translate to MM Error %d.",
                  sense0_04_00);
    // Entries are logged as they are read, so the pair gets its line although the error that
    // matches in the end is 766.
    EXPECT_EQ(log.count(pairLine), 1u);
    EXPECT_EQ(log.count("User has set option to get Drive Dump on Write Failure for MM Error 766."), 1u);
    EXPECT_EQ(log.count("Error code is 766. So get drive dump for this error code as per user selection"), 1u);
    log.clear();
    EXPECT_FALSE(d->isOptionToGetDriveDumpSet(0));
    EXPECT_EQ(log.count("User has set option"), 0u) << "the file is not read for other kinds";
}

// A write that fails with a listed error closes the drive and runs the tool on the
// device; the drive stays closed and the write reports its own error.
TEST_F(TapeDriveMaintTest, ListedWriteFailureClosesTheDriveAndRunsTheTool) {
    WriteTrigger("MMError 766\n");
    InstallTool(0);
    // Makes the write fail with 766, the number listed in the trigger file.
    drive.Set("write_protect", 1);
    auto d = Drive(0, 0);
    const unsigned char block[64] = {};
    unsigned long put = 0;
    // The clock is read on both sides of the write, because the tool's last argument is a time
    // taken somewhere between them.
    const long long before = vh::clk::Now();
    EXPECT_EQ(d->write(block, sizeof block, put), 1);
    const long long after = vh::clk::Now();
    EXPECT_EQ(DriveProbe::LastError(*d), 766);
    // The implementation is gone once the write returns, so the drive does not hold the device
    // open alongside the tool.
    EXPECT_EQ(DriveProbe::Impl(*d), nullptr) << "closed for the tool";

    const auto args = ToolArgs();
    ASSERT_EQ(args.size(), 5u);
    // The script's "$@" starts after the program name, so the command line carries the tool's name
    // twice: once as the path to run and once as the first argument. The log line checked below
    // shows the same doubling.
    EXPECT_EQ(args[0], "drivedumptool");
    EXPECT_EQ(args[1], "-a");
    EXPECT_EQ(args[2], drive.path());
    EXPECT_EQ(args[3], "-j");
    const long long t = std::stoll(args[4]);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(log.count("Starting new Process to get Drive Dump: " + home + "/drivedumptool drivedumptool -a " +
                        drive.path() + " -j " + args[4] + "."),
              1u);
    EXPECT_EQ(log.count("Successfully generated Drive Dump..."), 1u);

    // The drive is not opened again after the dump. A caller that carries on with the same object
    // gets the access error 40012 until it opens the drive itself.
    EXPECT_EQ(d->rewind(), 1);
    EXPECT_EQ(DriveProbe::LastError(*d), 40012);

    // An error that is not listed leaves the drive open and runs nothing.
    ::unlink((home + "/tool.args").c_str());
    // Lifts the protection, so that the planted medium error is what the second write meets and
    // not 766 again.
    drive.Set("write_protect", 0);
    auto e = Drive(0, 0);
    // Sense key 3 with 0C/00 is a write error on the medium. It becomes 843, which the trigger
    // file does not list.
    drive.FailWithSense(cdb::kWrite6, vh::test::VirtualTape::FixedSense(3, 0x0C, 0x00));
    EXPECT_EQ(e->write(block, sizeof block, put), 1);
    EXPECT_EQ(DriveProbe::LastError(*e), 843);
    EXPECT_NE(DriveProbe::Impl(*e), nullptr);
    // The argument file was deleted above, so its absence shows that the tool was not started a
    // second time.
    EXPECT_FALSE(std::ifstream(home + "/tool.args").good());
}

// The device path reaches the tool as one word whatever it holds; the log shows it as
// it is.
TEST_F(TapeDriveMaintTest, DevicePathIsOneArgumentWord) {
    InstallTool(0);
    // Blanks, quotes and backslashes are the characters that would split or change a word if the
    // command line were put together without care.
    for (const std::string path : {"vtape:/tmp/drive with blanks", "/dev/odd \"quoted\" \\path\\", "/dev/nst0"}) {
        SCOPED_TRACE(path);
        // With type 4 no device is opened, so paths that do not exist can be used.
        std::unique_ptr<TLScsiTapeDrive> d(TLScsiTapeDrive::instance(0, path, kJob, 4, "", "", "", 0));
        log.clear();
        // Called directly, so neither a failed write nor a trigger file is needed.
        d->getDriveDump();
        const auto args = ToolArgs();
        ASSERT_EQ(args.size(), 5u);
        EXPECT_EQ(args[2], path);
        EXPECT_EQ(log.count("drivedumptool -a " + path + " -j " + args[4] + "."), 1u);
    }
}

TEST_F(TapeDriveMaintTest, ToolOutcomes) {
    std::unique_ptr<TLScsiTapeDrive> d(TLScsiTapeDrive::instance(0, "/dev/nst0", kJob, 4, "", "", "", 0));
    // Stored beforehand to show that neither outcome below overwrites the error that led to the
    // dump.
    d->SetErrorCode(766, "write protected");

    InstallTool(3);
    d->getDriveDump();
    EXPECT_EQ(log.count("Failed to Wait for process " + home + "/drivedumptool drivedumptool -a /dev/nst0 -j"), 1u);
    // The tool did start and finish here; its exit status 3 counts as a failure and is passed on
    // in the log.
    EXPECT_EQ(log.count("Completion. Status code: 3"), 1u);

    ::unlink((home + "/drivedumptool").c_str());
    log.clear();
    d->getDriveDump();
    // With the tool deleted the process cannot be started at all, which has a message of its own,
    // apart from the one for a bad exit status.
    const auto failed = log.matching("Failed to Start Process: " + home + "/drivedumptool drivedumptool -a /dev/nst0");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, -1);
    EXPECT_EQ(DriveProbe::LastError(*d), 766) << "the write's error stays";
}

// A tool that hangs is not waited for beyond the bound: it is killed and the wait
// failure is logged.
TEST_F(TapeDriveMaintTest, HangingToolIsKilledAfterTheBound) {
    // exec replaces the shell with sleep under the same pid, so the pid in the file belongs to the
    // process that hangs. Without exec, killing the shell could leave the sleep running.
    InstallTool(0, "exec sleep 60");
    // 1800 seconds times 0.001 is 1.8 seconds of real time.
    vh::clk::SetScale(0.001);  // the half-hour bound passes in under two seconds
    std::unique_ptr<TLScsiTapeDrive> d(TLScsiTapeDrive::instance(0, "/dev/nst0", kJob, 4, "", "", "", 0));
    // Two clocks are needed: the steady clock measures real time, while the scaled clock shows
    // whether the full bound was waited out.
    const auto start = std::chrono::steady_clock::now();
    const long long clockStart = vh::clk::NowMs();
    d->getDriveDump();
    const auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Well below the tool's own 60 seconds, so the call cannot have returned because the tool
    // finished by itself.
    EXPECT_LT(realMs, 30000);
    EXPECT_GE(vh::clk::NowMs() - clockStart, TLScsiTapeDrive::kDriveDumpWaitMs);
    EXPECT_EQ(log.count("Failed to Wait for Command Completion: " + home +
                        "/drivedumptool drivedumptool -a /dev/nst0 -j"),
              1u);
    const int pid = std::stoi(ReadFile(home + "/tool.pid"));
    // Signal 0 delivers nothing and merely tests whether the pid exists. A killed child that
    // nobody has waited for would still be found, so ESRCH shows that the tool was also reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "the tool is gone";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(log.count("Successfully generated Drive Dump..."), 0u);
}

}  // namespace
