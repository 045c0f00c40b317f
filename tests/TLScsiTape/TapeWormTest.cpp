// WORM media through the adapter: the family tests and the conversion, and the search
// for end of data that must leave a WORM tape behind a file mark before an append,
// writing a mark only where the recorded data do not end with one.
#include <gmock/gmock.h>

#include <functional>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/site/Site.h"
#include "tests/TLScsiTape/TapeControlFixture.h"

using vh::test::CountCommands;

namespace {

// The search with a shorter step limit, so that running out of steps can be shown on a
// tape of a few marks.
class ShortSearchAdapter : public TLUnixTapeImpl {
public:
    ShortSearchAdapter(const std::string& path, int steps) : TLUnixTapeImpl(path, 0, 1) { m_wormEodSteps = steps; }
};

class TapeWormTest : public vh::test::TapeControlTest {
protected:
    // Writes the layout: 'R' a record, 'F' a file mark.
    void Lay(const std::string& layout) {
        auto tape = drive.Open();
        try {
            tape->rewind();  // a medium put in since the last command is announced once
        } catch (const TlTapeMediaChanged&) {
        }
        const char record[64] = {'x'};
        for (char c : layout) {
            if (c == 'R') tape->write(record, sizeof record);
            if (c == 'F') tape->writeFileMark();
        }
    }
    // What the medium holds now, read from its beginning.
    std::string Layout() {
        auto tape = drive.Open();
        tape->rewind();
        std::string out;
        char buf[256];
        for (;;) {
            const int n = tape->read(buf, sizeof buf);
            if (tape->isEOD()) return out;
            out += tape->isEOF() ? 'F' : 'R';
            if (n == 0 && !tape->isEOF()) return out;
        }
    }
    size_t MarksWritten() const { return CountCommands(drive, vh::scsi::kWriteFilemarks6); }
};

struct SearchCase {
    const char* name;
    const char* layout;
    int lastFM;
    bool result;
    int actual;
    const char* after;  // the medium after the search
    unsigned long error;
};

TEST_F(TapeWormTest, TheSearchEndsBehindAFileMarkAtEndOfData) {
    drive.Set("worm", 1);  // the drive takes data at end of data only
    const SearchCase cases[] = {
        {"ends with the mark believed last", "RFRF", 2, true, 2, "RFRF", 0},
        {"k more marks than believed", "RFRFRFRF", 1, true, 4, "RFRFRFRF", 0},
        {"marks without data between them", "RFFF", 1, true, 3, "RFFF", 0},
        {"data after the last mark", "RFRFRR", 2, true, 3, "RFRFRRF", 0},
        {"data after a mark beyond the count", "RFRFR", 1, true, 3, "RFRFRF", 0},
        {"counted from the beginning", "RF", 0, true, 1, "RF", 0},
        {"fewer marks than believed", "RF", 3, false, 0, "RF", MM_ERR_TAPE_END_OF_DATA},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        drive.Insert(true);
        Lay(c.layout);
        auto adapter = Adapter();
        drive.ClearLog();
        int actual = -7;
        EXPECT_EQ(adapter->ForwardToEODForWorm(c.lastFM, actual), c.result);
        EXPECT_EQ(actual, c.actual);
        EXPECT_EQ(LastError(*adapter), c.error);
        const bool wrote = std::string(c.after) != c.layout;
        EXPECT_EQ(MarksWritten(), wrote ? 1u : 0u);
        if (c.result && wrote) {
            EXPECT_TRUE(Logged("ForwardToEODForWorm: Wrote a new FM. actualLastFM = " +
                                     std::to_string(c.actual) + "."));
        } else if (c.result) {
            EXPECT_TRUE(Logged("ForwardToEODForWorm: actualLastFM = " + std::to_string(c.actual) + "."));
        }
        adapter.reset();
        EXPECT_EQ(Layout(), c.after);
        log.clear();
    }
}

struct NoMarkCase {
    const char* name;
    std::function<void(vh::test::VirtualTape&)> arrange;
    unsigned long error;
};

// A drive that cannot tell its block position (tgt's tape is one) leaves nobody able to
// say whether the data end with a mark: the search closes them with one at end of data,
// so that the append starts behind a mark, whatever the tape held.
TEST_F(TapeWormTest, WithoutABlockPositionTheSearchWritesAMarkAtEndOfData) {
    drive.Set("worm", 1);
    const SearchCase cases[] = {
        {"data after the last mark", "RFR", 1, true, 2, "RFRF", 0},
        {"data end with the mark believed last", "RFRF", 2, true, 3, "RFRFF", 0},
        {"k more marks than believed", "RFRFRF", 1, true, 4, "RFRFRFF", 0},
        {"fewer marks than believed", "RF", 3, false, 0, "RF", MM_ERR_TAPE_END_OF_DATA},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        drive.Insert(true);
        drive.Unset("position_unknown");
        Lay(c.layout);
        auto adapter = Adapter();
        drive.Set("position_unknown", 1);
        drive.ClearLog();
        int actual = -7;
        EXPECT_EQ(adapter->ForwardToEODForWorm(c.lastFM, actual), c.result);
        EXPECT_EQ(actual, c.actual);
        EXPECT_EQ(LastError(*adapter), c.error);
        EXPECT_EQ(MarksWritten(), c.result ? 1u : 0u);
        if (c.result) {
            EXPECT_TRUE(Logged("ForwardToEODForWorm: Wrote a new FM. actualLastFM = " + std::to_string(c.actual) + "."));
        }
        adapter.reset();
        drive.Unset("position_unknown");
        EXPECT_EQ(Layout(), c.after);
        log.clear();
    }
}

// Whenever the search cannot finish, it writes nothing and answers false: a mark written
// on a WORM tape is there for good.
TEST_F(TapeWormTest, ASearchThatCannotFinishWritesNoMark) {
    const NoMarkCase cases[] = {
        {"the second position read fails",
         [](vh::test::VirtualTape& d) {
             d.FailWithSense(vh::scsi::kReadPosition, vh::test::VirtualTape::FixedSense(3, 0x11, 0x00), 1);
         },
         MM_ERR_TAPE_MEDIUM},
        {"the move to end of data fails",
         [](vh::test::VirtualTape& d) {
             // The load, the count, the step that meets end of data, back, forward: then
             // the space to end of data.
             d.FailWithSense(vh::scsi::kSpace6, vh::test::VirtualTape::FixedSense(3, 0x11, 0x00), 4);
         },
         MM_ERR_TAPE_MEDIUM},
        {"the mark cannot be written",
         [](vh::test::VirtualTape& d) { d.Set("write_protect", 1); }, MM_ERR_TAPE_WRITE_PROTECTED},
    };
    for (const NoMarkCase& c : cases) {
        SCOPED_TRACE(c.name);
        drive.Insert(true);
        drive.Unset("position_unknown");
        drive.Unset("write_protect");
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder());
        Lay("RFR");
        auto adapter = Adapter();
        c.arrange(drive);
        drive.ClearLog();
        int actual = -7;
        EXPECT_FALSE(adapter->ForwardToEODForWorm(1, actual));
        EXPECT_EQ(actual, 0);
        EXPECT_EQ(LastError(*adapter), c.error);
        EXPECT_FALSE(Logged("actualLastFM"));
        adapter.reset();
        drive.Unset("write_protect");
        drive.Unset("position_unknown");
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder());
        EXPECT_EQ(Layout(), "RFR");
    }
}

TEST_F(TapeWormTest, ASearchThatRunsOutOfStepsAnswersEndOfDataNotSuccess) {
    Lay("RFRFRFRF");
    {
        ShortSearchAdapter adapter(drive.path(), 3);
        ASSERT_TRUE(adapter.IsValid());
        drive.ClearLog();
        int actual = -7;
        EXPECT_FALSE(adapter.ForwardToEODForWorm(0, actual));
        EXPECT_EQ(actual, 0);
        EXPECT_EQ(LastError(adapter), unsigned(MM_ERR_TAPE_END_OF_DATA));
        EXPECT_EQ(MarksWritten(), 0u);
    }
    // With room for the step that meets end of data the same tape is searched to its end.
    ShortSearchAdapter wider(drive.path(), 5);
    int actual = -7;
    EXPECT_TRUE(wider.ForwardToEODForWorm(0, actual));
    EXPECT_EQ(actual, 4);
}

TEST_F(TapeWormTest, WithoutATapeObjectTheSearchFailsAndSendsNothing) {
    auto adapter = WithoutTape();
    drive.ClearLog();
    int actual = -7;
    EXPECT_FALSE(adapter->ForwardToEODForWorm(0, actual));
    EXPECT_EQ(actual, 0);
    EXPECT_EQ(LastError(*adapter), 40012u);
    EXPECT_TRUE(drive.CommandBlocks().empty());
}

TEST_F(TapeWormTest, TheFamilyTestsAnswerWhatTheDriveReports) {
    const std::pair<const char*, bool (TLUnixTapeImpl::*)(int&)> tests[] = {
        {"isAITWormCartridge", &TLUnixTapeImpl::isAITWormCartridge},
        {"is3592WormCartridge", &TLUnixTapeImpl::is3592WormCartridge},
        {"isSTKVolSafeWormCartridge", &TLUnixTapeImpl::isSTKVolSafeWormCartridge},
        {"isDLTWormCartridge", &TLUnixTapeImpl::isDLTWormCartridge},
        {"isLTOWormCartridge", &TLUnixTapeImpl::isLTOWormCartridge},
    };
    auto adapter = Adapter();
    for (const auto& t : tests) {
        SCOPED_TRACE(t.first);
        for (bool worm : {false, true}) {
            drive.Set("worm", worm ? 1 : 0);
            log.clear();
            int mediaWorm = -1;
            EXPECT_EQ(((*adapter).*t.second)(mediaWorm), worm);
            EXPECT_EQ(mediaWorm, worm ? 1 : 0);  // as the library filled it in
            EXPECT_TRUE(Logged(std::string("call TLUnixTapeImpl::") + t.first + "()."));
            EXPECT_EQ(Logged("WORM MEDIA DETECTED"), worm);
        }
        // A failing test throws to its caller and stores nothing.
        drive.FailWithSense(vh::scsi::kModeSense6, vh::test::VirtualTape::FixedSense(4, 0x44, 0x00));
        int mediaWorm = -1;
        EXPECT_THROW(((*adapter).*t.second)(mediaWorm), TlTapeHardwareError);
        EXPECT_EQ(LastError(*adapter), 0u);
    }
}

TEST_F(TapeWormTest, ConversionIsAskedOfTheDriveForItsOneMediaTypeOnly) {
    auto adapter = Adapter();
    drive.ClearLog();
    log.clear();
    EXPECT_FALSE(adapter->convertToWormCartridge(203));  // the drive does not convert
    EXPECT_FALSE(Logged("convertToWormCartridge"));
    EXPECT_FALSE(adapter->convertToWormCartridge(204));
    EXPECT_TRUE(Logged("convertToWormCartridge: Operation not supported for mediaType 204."));
    EXPECT_TRUE(drive.CommandBlocks().empty());
    EXPECT_EQ(LastError(*adapter), 0u);
}

}  // namespace
