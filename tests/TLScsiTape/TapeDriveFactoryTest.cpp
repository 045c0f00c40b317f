// The drive factory and the drive objects it builds: the model chosen by media type with
// its file-mark type, size and timeouts, the NDMP refusal, opening and closing, and a
// drive object without a usable drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/TapeDriveFixture.h"

using testing::HasSubstr;
using vh::test::DriveProbe;
using vh::test::ScriptedTapeImpl;

namespace {

// Drive objects are built here in three ways: by the fixture's Drive on the virtual tape, by
// ScriptedDrive on an implementation that answers as told, and by calling instance directly. Each
// test then reads the outcome from several sides: the return value, the error number and text and
// the state flags seen through DriveProbe, the lines in the log, and the commands that reached the
// drive. The log and the command record gather from the moment a drive is built, so a test that
// counts lines of one operation clears them first.
class TapeDriveFactoryTest : public vh::test::TapeDriveTest {};

TEST_F(TapeDriveFactoryTest, MediaTypeChoosesModelMarksAndTimeouts) {
    struct Row {
        int mediaType;
        // A reference, since type_info cannot be copied; typeid results live until the program
        // ends, so the rows can hold them safely.
        const std::type_info& model;
        unsigned long markType, markSize;
        unsigned long rewind, load, unload, seek;
    };
    // Rows of four equal timeouts hide their order, but media type 44 shows it: rewind 900, load
    // 300, unload 900, seek 900. Swapping two fields of Row would go unseen in most rows and break
    // there.
    const Row rows[] = {
        {42, typeid(TLScsiTapeMammoth), 3, 1024, 600, 600, 600, 600},
        {401, typeid(TLScsiTapeMammoth), 3, 1024, 600, 600, 600, 600},
        {43, typeid(TLScsiTapeMammoth2), 3, 33792, 600, 600, 600, 600},
        {60, typeid(TLScsiTapeExabyte), 0, 3145728, 600, 600, 600, 600},
        {41, typeid(TLScsiTapeExabyte), 0, 3145728, 600, 600, 600, 600},
        {1, typeid(TLScsiTapeDLT), 4, 32768, 300, 300, 300, 300},
        {20, typeid(TLScsiTapeDLT), 4, 32768, 300, 300, 300, 300},
        {61, typeid(TLScsiTapeDDS), 4, 32768, 300, 300, 300, 300},
        {2601, typeid(TLScsiTapeDDS), 4, 32768, 300, 300, 300, 300},
        {45, typeid(TLScsiTapeAIT2), 4, 32768, 300, 300, 300, 300},
        {44, typeid(TLScsiTapeDrive), 4, 32768, 900, 300, 900, 900},
        {190, typeid(TLScsiTapeSTK9840), 4, 32768, 300, 300, 300, 300},
        {141, typeid(TLScsiTapeUltrium), 4, 32768, 300, 300, 300, 300},
        {101, typeid(TLScsiTapeIBM3590), 4, 32768, 300, 300, 300, 300},
        {161, typeid(TLScsiTapeDTF), 4, 32768, 300, 300, 300, 300},
        {2600, typeid(TLScsiTapeSDLT), 4, 32768, 300, 300, 300, 300},
        {201, typeid(TLScsiTapeSDLT), 4, 32768, 300, 300, 300, 300},
        {261, typeid(TLScsiTape3570), 4, 32768, 300, 300, 300, 300},
        {900, typeid(TLScsiTape3570), 4, 32768, 300, 300, 300, 300},
        {0, typeid(TLScsiTapeDrive), 4, 32768, 900, 300, 900, 900},
        {10001, typeid(TLScsiTapeDrive), 4, 32768, 900, 300, 900, 900},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("media type " + std::to_string(row.mediaType));
        auto d = Drive(row.mediaType, 3);
        ASSERT_NE(d, nullptr);
        // typeid of the dereferenced pointer gives the dynamic class and matches exactly. A
        // subclass built for media type 44, where the base class is expected, would therefore
        // fail.
        EXPECT_EQ(typeid(*d), row.model);
        EXPECT_EQ(d->markType(), row.markType);
        EXPECT_EQ(d->markSize(), row.markSize);
        EXPECT_EQ(d->rewindTimeOut(), row.rewind);
        EXPECT_EQ(d->loadTimeOut(), row.load);
        EXPECT_EQ(d->unloadTimeOut(), row.unload);
        EXPECT_EQ(d->seekTimeOut(), row.seek);
        EXPECT_EQ(d->readTimeOut(), 1800u);
        EXPECT_EQ(d->writeTimeOut(), 1800u);
        EXPECT_EQ(d->writeFileMarkTimeOut(), 1800u);
        EXPECT_EQ(d->cleanDriveTimeOut(), 1800u);
        EXPECT_EQ(DriveProbe::MediaType(*d), row.mediaType);
        // The start mark 3 given to Drive has to come back as the current mark, and because it is
        // not negative the position counts as known.
        EXPECT_EQ(DriveProbe::Mark(*d), 3);
        EXPECT_TRUE(DriveProbe::Known(*d));
        EXPECT_TRUE(d->isValid()) << "the factory opened the drive";
    }
}

TEST_F(TapeDriveFactoryTest, NdmpHostBuildsNothingAfterOneCallLine) {
    TLScsiTapeDrive* d = TLScsiTapeDrive::instance(141, drive.path(), kJob, 0, "filer1", "a", "b", 0);
    EXPECT_EQ(d, nullptr);
    // One line in total and one call line together prove that the refusal adds no message of its
    // own.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count("call TLScsiTapeDrive::instance()."), 1u);
    EXPECT_TRUE(drive.CommandBlocks().empty()) << "the drive was not touched";
}

// A start mark of -1 stands for an unknown position. Setting the mark explicitly, even to 0, makes
// the position known again.
TEST_F(TapeDriveFactoryTest, NegativeStartMarkLeavesThePositionUntrusted) {
    auto d = Drive(0, -1);
    EXPECT_FALSE(DriveProbe::Known(*d));
    d->SetCurrFileMark(0);
    EXPECT_TRUE(DriveProbe::Known(*d));
}

// Type 4 builds no implementation object: four attempts, then every operation fails
// with 40012 and its own access text.
TEST_F(TapeDriveFactoryTest, NoImplementationObjectFailsEveryOperationWith40012) {
    auto d = Drive(141, 0, 4);
    ASSERT_NE(d, nullptr);
    // This is the second open, after the one during construction. The log is not cleared in
    // between, which is why the count at the end of the test is 2.
    EXPECT_FALSE(d->open());
    EXPECT_FALSE(d->isValid());
    EXPECT_EQ(DriveProbe::LastError(*d), 40012);
    // isValid records an error of its own, so the text names isValid and not the open that failed
    // just before it.
    EXPECT_EQ(DriveProbe::LastErrorText(*d), "TLScsiTapeDrive::isValid(): no valid handle.");

    struct Op {
        // The name is also part of the expected error text, so it must match the method's name
        // letter for letter.
        const char* name;
        std::function<int(TLScsiTapeDrive&)> call;
    };
    unsigned char buf[16] = {};
    unsigned long n = 0;
    std::string s;
    int i = 0;
    // Some of the lambdas hold buf, n, s and i by reference; these locals must stay declared ahead
    // of the table and outlive the loop.
    const Op ops[] = {
        {"rewind", [](TLScsiTapeDrive& x) { return x.rewind(); }},
        {"checkStatus", [](TLScsiTapeDrive& x) { return x.checkStatus(); }},
        {"forwardFileMark", [](TLScsiTapeDrive& x) { return x.forwardFileMark(1); }},
        {"read", [&](TLScsiTapeDrive& x) { return x.read(buf, sizeof buf, n); }},
        {"write", [&](TLScsiTapeDrive& x) { return x.write(buf, sizeof buf, n); }},
        {"writeFileMark", [](TLScsiTapeDrive& x) { return x.writeFileMark(1); }},
        {"getSerialNumber", [&](TLScsiTapeDrive& x) { return x.getSerialNumber(s); }},
        {"ReadTapePosition", [&](TLScsiTapeDrive& x) { return x.ReadTapePosition(i); }},
        {"cleanDrive", [](TLScsiTapeDrive& x) { return x.cleanDrive(); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(*d), 1);
        EXPECT_EQ(DriveProbe::LastError(*d), 40012);
        EXPECT_EQ(DriveProbe::LastErrorText(*d), std::string("TLScsiTapeDrive::") + op.name +
                                                     "(): can't access the device.");
    }
    EXPECT_FALSE(DriveProbe::Known(*d)) << "a failed rewind leaves the position untrusted";
    EXPECT_EQ(log.count("call TLScsiTapeDrive::open()."), 2u) << "once while built, once asked";
}

// An exception inside an operation never leaves the front end: it becomes 101 with the
// operation's text, logged at level -1 except where the operation keeps quiet.
TEST_F(TapeDriveFactoryTest, ExceptionsBecomeError101) {
    auto* impl = new ScriptedTapeImpl;
    auto d = ScriptedDrive(impl, 0);
    // The three values of an answer are success, error number and whether the call throws. Here
    // the third one counts: the call throws before any result is returned.
    for (const char* op : {"DoRewind", "SetCompression"}) impl->Script(op, {false, 0, true});
    EXPECT_EQ(d->rewind(), 1);
    EXPECT_EQ(DriveProbe::LastError(*d), 101);
    EXPECT_EQ(DriveProbe::LastErrorText(*d), "TLScsiTapeDrive::rewind() caught the exception.");
    EXPECT_FALSE(DriveProbe::Known(*d));
    // This must be an ASSERT, because the next line indexes the first match and would read past an
    // empty list.
    ASSERT_EQ(log.count("rewind() caught the exception."), 1u);
    EXPECT_EQ(log.matching("rewind() caught the exception.")[0].level, -1);

    EXPECT_EQ(d->setCompression(true), 1);
    EXPECT_EQ(DriveProbe::LastError(*d), 101);
    EXPECT_EQ(log.count("setCompression() caught the exception."), 0u) << "setCompression keeps quiet";
}

// Front-end results: a few numbers keep their meaning, every other failure is 1.
TEST_F(TapeDriveFactoryTest, ResultsFromErrorNumbers) {
    // Five numbers have a result of their own: 0 gives 0, 785 gives 2, 786 gives 3, 103 gives 4
    // and 763 gives 5. The remaining three rows stand for the failures that fold into 1.
    const std::pair<unsigned long, int> rows[] = {{0, 0},   {785, 2}, {786, 3},   {103, 4},
                                                  {763, 5}, {773, 1}, {45002, 1}, {764, 1}};
    auto* impl = new ScriptedTapeImpl;
    auto d = ScriptedDrive(impl, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        impl->Script("DoCheckStatus", {row.first == 0, row.first, false});
        EXPECT_EQ(d->checkStatus(), row.second);
        // The result alone cannot tell 773 from 764, as both return 1, so the full number has to
        // stay readable as the last error.
        EXPECT_EQ(DriveProbe::LastError(*d), static_cast<int>(row.first));
    }
}

// The drive's logging carries the device path and the job id.
TEST_F(TapeDriveFactoryTest, LogLinesNameTheDeviceAndJob) {
    auto d = Drive(0, 0);
    // Drops the lines written while the drive was being built, so that what is matched comes from
    // checkStatus.
    log.clear();
    d->checkStatus();
    const auto lines = log.matching("call TLScsiTapeDrive::checkStatus().");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Device [" + drive.path() + "] - call TLScsiTapeDrive::checkStatus().");
    EXPECT_EQ(lines[0].jobId, kJob);
    EXPECT_EQ(lines[0].level, 3);
}

// Clearing an option bit takes only the low 32 bits of the mask; setting takes all.
TEST_F(TapeDriveFactoryTest, OptionWordSetAndClear) {
    // The option word is a static member shared by the drive objects, so the first check holds
    // only when no bit was set on entry. 0x10000 and 0x100 together give 0x10100.
    TLScsiTapeDrive::SetGoblalFlag(0x10000 | 0x100, true);
    EXPECT_EQ(TLScsiTapeDrive::m_giFlag, 0x10100u);
    TLScsiTapeDrive::SetGoblalFlag(0x100, false);
    EXPECT_EQ(TLScsiTapeDrive::m_giFlag, 0x10000u);
    TLScsiTapeDrive::SetGoblalFlag(1ul << 40, true);
    // The mask's low 32 bits are 0x10000, so that bit goes, while bit 40 lies above them and
    // survives: the word ends as 1 shifted left by 40.
    TLScsiTapeDrive::SetGoblalFlag((1ul << 40) | 0x10000, false);
    EXPECT_EQ(TLScsiTapeDrive::m_giFlag, 1ull << 40);
}

}  // namespace

namespace {

// close gives a held SCSI-2 reservation back: up to five RELEASEs while they fail, 3000
// ms of clock apart, and the flag is cleared only by one that worked.
TEST_F(TapeDriveFactoryTest, CloseRetriesTheReleaseAndKeepsTheFlagTrue) {
    struct Row {
        const char* what;
        int failures;  // -1: every release fails
        // One more than the failures, up to the limit of five: two failures need three releases,
        // and four need all five.
        size_t releases;
        bool reservedAfter;
    };
    const Row rows[] = {
        {"first works", 0, 1, false},
        {"third works", 2, 3, false},
        {"fifth works", 4, 5, false},
        {"all five fail", -1, 5, true},
    };
    // With a scale of 0 the 3000 ms pauses cost no real time; they are checked through the
    // recorded sleep calls instead.
    vh::clk::SetScale(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        vh::KoSleepClear();
        auto* impl = new ScriptedTapeImpl;
        impl->journal = std::make_shared<std::vector<std::string>>();
        // The test keeps its own share of the journal, so the calls can be counted after close has
        // detached the implementation from the drive.
        auto journal = impl->journal;
        // The fourth value says how many times the answer is given, with -1 for no end. Unscripted
        // releases succeed, so the first row scripts nothing.
        if (row.failures != 0) impl->Script("ReleaseDrive", {false, 790, false, row.failures});
        auto d = ScriptedDrive(impl, 0);
        // Set by hand because no reserve was made through this object; without the flag there
        // would be no reservation for close to give back.
        DriveProbe::Reserved(*d) = true;
        d->close();
        // The implementation is let go even when all five releases failed; a failed release does
        // not keep the drive open.
        EXPECT_EQ(DriveProbe::Impl(*d), nullptr);
        EXPECT_EQ(static_cast<size_t>(std::count(journal->begin(), journal->end(), "ReleaseDrive")), row.releases);
        const size_t failed = row.failures < 0 ? 5 : static_cast<size_t>(row.failures);
        EXPECT_EQ(log.count("ERROR: Couldn't Release Drive using SCSI Release Command"), failed);
        const auto sleeps = vh::KoSleepCalls();
        // Pauses lie between tries. Two failures give two pauses, since a third try follows; five
        // failures give four.
        EXPECT_EQ(sleeps.size(), std::min<size_t>(failed, 4)) << "no pause after the last try";
        for (const auto& s : sleeps) EXPECT_EQ(s.ms, 3000u);
        EXPECT_EQ(DriveProbe::Reserved(*d), row.reservedAfter);
    }
}

// On the virtual drive: a RELEASE refused twice still frees the drive for others.
TEST_F(TapeDriveFactoryTest, CloseFreesTheDriveAfterRefusedReleases) {
    vh::clk::SetScale(0);
    auto d = Drive(0, 0);
    // The reservation is made on the implementation directly, past the front end, so the front
    // end's flag has to be set separately on the next line.
    ASSERT_TRUE(DriveProbe::Impl(*d)->ReserveDrive());
    DriveProbe::Reserved(*d) = true;
    // 0x17 is RELEASE(6), and sense key 2 with 04/01 means a unit that is becoming ready. The
    // failure is used up after two commands, so the third release gets through.
    drive.FailWithSense(0x17, vh::test::VirtualTape::FixedSense(2, 0x04, 0x01), 0, 2);
    d->close();
    EXPECT_FALSE(DriveProbe::Reserved(*d));
    auto other = drive.Open("other-host");
    // A second initiator can reserve only if the first reservation is really gone on the drive,
    // which the flag alone would not prove.
    EXPECT_NO_THROW(other->ReserveDrive());
    other->ReleaseDrive();
}

}  // namespace

namespace {

// The WORM test belongs to five models; the plain front end answers no without asking,
// and only the SDLT model tries a WORM conversion.
TEST_F(TapeDriveFactoryTest, WormTestsByModel) {
    drive.Set("worm", 1);
    // One media type for each of the AIT2, STK9840, Ultrium, IBM3590 and SDLT models, as mapped in
    // the table of the first test.
    for (int mediaType : {45, 190, 141, 101, 201}) {
        SCOPED_TRACE(mediaType);
        auto d = Drive(mediaType, 0);
        log.clear();
        // A value that no answer gives, so that an untouched status can be told from one that was
        // written.
        int status = -1;
        EXPECT_TRUE(d->isMediaWorm(status));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(log.count("call TLScsiTapeDrive::isMediaWorm()"), 1u);
    }
    auto plain = Drive(44, 0);
    // Building the drive may already have sent commands and written log lines; both records are
    // emptied so that the checks below see isMediaWorm alone.
    drive.ClearLog();
    log.clear();
    int status = -1;
    EXPECT_FALSE(plain->isMediaWorm(status));
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(drive.CommandBlocks().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(plain->convertToWormCartridge());
    EXPECT_EQ(DriveProbe::LastError(*plain), 101);
    EXPECT_EQ(DriveProbe::LastErrorText(*plain), "convertToWormCartridge: Operation not supported for mediaType 44.");
    plain.reset();

    auto sdlt = Drive(2401, 0);
    log.clear();
    EXPECT_FALSE(sdlt->convertToWormCartridge()) << "the library converts nothing";
    EXPECT_EQ(log.count("call TLScsiTapeDrive::convertToWormCartridge()"), 1u);
    EXPECT_EQ(log.count("convertToWormCartridge: Operation not supported for mediaType"), 1u)
        << "the adapter's line only: the model asks the adapter";
}

// A device that cannot be opened still gives a drive object; it is not valid and says
// why with the implementation's error.
TEST_F(TapeDriveFactoryTest, UnopenableDeviceGivesAnInvalidObject) {
    // The parent directory in the path does not exist, so opening must fail. The unique_ptr takes
    // over the object, which the factory returns in spite of that failure.
    std::unique_ptr<TLScsiTapeDrive> d(
        TLScsiTapeDrive::instance(141, site.path("no-such-drive/x"), kJob, 0, "", "", "", 0));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->isValid());
    EXPECT_NE(DriveProbe::LastError(*d), 0);
    EXPECT_EQ(log.count("Drive Handle is not valid. Tape Impl Error code = ["), 1u);
    EXPECT_EQ(d->rewind(), 1);
    EXPECT_EQ(DriveProbe::LastError(*d), 40012) << "the access error replaces the implementation's";
    EXPECT_EQ(DriveProbe::LastErrorText(*d), "TLScsiTapeDrive::rewind(): can't access the device.");
}

}  // namespace
