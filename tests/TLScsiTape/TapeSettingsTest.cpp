// Drive settings, identity and resets through the adapter: the serial number that also
// names the per-drive lock, compression and block size as the drive receives them, and
// the two resets.
#include <gmock/gmock.h>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTape.h"
#include "tests/TLScsiTape/TapeControlFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::CountCommands;

namespace {

// Shows the block size that the implementation base records.
class BlockSizeProbe : public TLUnixTapeImpl {
public:
    BlockSizeProbe(const std::string& path, int type) : TLUnixTapeImpl(path, type, 1) {}
    unsigned long BaseBlockSize() const { return m_blockSize; }
};

// Tests settings by the bytes that arrive at the drive as well as by the adapter's answer, since a
// call could report success without sending anything.
class TapeSettingsTest : public vh::test::TapeControlTest {
protected:
    // The parameter bytes of the last MODE SELECT the drive received.
    std::vector<uint8_t> LastModeSelect() const {
        // Each match overwrites the one before, so the newest remains, and an empty result means
        // that none was logged since the last ClearLog(). Resets share this log and are skipped
        // before the first command byte is read.
        std::vector<uint8_t> last;
        for (const auto& c : drive.Commands())
            if (!c.reset && !c.cdb.empty() && c.cdb[0] == vh::scsi::kModeSelect6) last = c.dataOut;
        return last;
    }
};

TEST_F(TapeSettingsTest, TheSerialNumberReplacesWhatTheStringHeldAndNamesTheLock) {
    for (int type : {0, 1, 3}) {
        SCOPED_TRACE(type);
        auto adapter = Adapter(type);
        // The name is already there before GetDeviceSerialNumber() is called, so it is set while
        // the adapter is opened.
        EXPECT_EQ(adapter->driveLockName(), "SNTAPECTL1");
        // Longer than the real serial number, so a leftover tail would show.
        std::string serial = "an older and longer text";
        EXPECT_TRUE(adapter->GetDeviceSerialNumber(serial));
        EXPECT_EQ(serial, "SNTAPECTL1");
        EXPECT_TRUE(Logged("call TLUnixTapeImpl::GetDeviceSerialNumber()."));
    }
}

TEST_F(TapeSettingsTest, AFailedSerialNumberReadLeavesTheStringAsItWas) {
    auto adapter = Adapter();
    // Set up after opening, which needs the serial number itself. The last arguments limit the
    // fault to one INQUIRY for page 0x80, the unit serial number.
    drive.FailWithSense(vh::scsi::kInquiry, vh::test::VirtualTape::FixedSense(2, 0x3A, 0x00), 0, 1, 0x80);
    std::string serial = "kept";
    EXPECT_FALSE(adapter->GetDeviceSerialNumber(serial));
    EXPECT_EQ(serial, "kept");
    EXPECT_EQ(LastError(*adapter), unsigned(MM_ERR_TAPE_NO_MEDIA));
    // The next read succeeds and leaves the failure readable.
    EXPECT_TRUE(adapter->GetDeviceSerialNumber(serial));
    EXPECT_EQ(LastError(*adapter), unsigned(MM_ERR_TAPE_NO_MEDIA));
}

TEST_F(TapeSettingsTest, AnEmptySerialNumberIsAnswerEnoughButNamesNoLock) {
    // Has to precede the opening of the adapter, because the lock name is formed there.
    drive.Set("serial", "");
    auto adapter = Adapter();
    EXPECT_FALSE(adapter->holdsDriveLock());
    std::string serial = "old";
    EXPECT_TRUE(adapter->GetDeviceSerialNumber(serial));
    EXPECT_EQ(serial, "");
}

TEST_F(TapeSettingsTest, EveryCompressionCallReachesTheDrive) {
    auto adapter = Adapter(3);
    drive.ClearLog();
    // Off is sent twice on purpose: a shortcut for an unchanged setting would leave only two MODE
    // SELECT commands instead of three.
    for (bool on : {false, false, true}) {
        SCOPED_TRACE(on);
        EXPECT_TRUE(adapter->SetCompression(on));
        const auto page = LastModeSelect();
        ASSERT_GE(page.size(), 7u);
        // The page follows the 4-byte mode header, so index 6 is byte 2 of the page, whose top bit
        // is DCE.
        EXPECT_EQ((page[6] & 0x80) != 0, on);  // DCE of the data compression page
    }
    EXPECT_EQ(CountCommands(drive, vh::scsi::kModeSelect6), 3u);
}

struct BlockSizeCase {
    const char* name;
    unsigned long size;
    bool result;
    unsigned long error;
    int sentToDrive;  // -1: no MODE SELECT
};

TEST_F(TapeSettingsTest, TheBlockSizeIsRecordedOnlyOnceTheDriveHasTakenIt) {
    drive.Set("max_block", 1048576);
    const BlockSizeCase cases[] = {
        {"a volume block size", 262144, true, 0, 262144},
        {"variable blocks", 0, true, 0, 0},
        {"above the drive's limit", 2097152, false, MM_ERR_TAPE_OTHER, -1},
        {"beyond 31 bits: a negative size for the drive", 0x80000000UL, false, 763, -1},
        {"only the low 32 bits reach the drive", 0x100000200UL, true, 0, 0x200},
    };
    // One adapter serves all rows, so a refused size can be seen to leave the size recorded by an
    // earlier row in place.
    BlockSizeProbe adapter(drive.path(), 0);
    ASSERT_TRUE(adapter.IsValid());
    unsigned long recorded = adapter.BaseBlockSize();
    EXPECT_EQ(recorded, 0u);
    for (const BlockSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        drive.ClearLog();
        // A success keeps the previous error number, so without this the last row would still read
        // 763 instead of 0.
        adapter.SetErrorCode(0, "");
        EXPECT_EQ(adapter.SetBlockSize(c.size), c.result);
        // The whole value is recorded, not the part sent: the last row records 0x100000200 while
        // the drive receives 0x200.
        if (c.result) recorded = c.size;
        EXPECT_EQ(adapter.BaseBlockSize(), recorded);
        if (c.error == MM_ERR_TAPE_OTHER) {
            EXPECT_EQ(LastError(adapter), 710u);  // the library's unsupported size
        } else {
            EXPECT_EQ(LastError(adapter), c.error);
        }
        const auto page = LastModeSelect();
        // Zero is a real value here, sent for variable blocks, so only a negative number stands
        // for nothing sent.
        if (c.sentToDrive < 0) {
            EXPECT_TRUE(page.empty());
        } else {
            ASSERT_GE(page.size(), 12u);
            // A 4-byte header and an 8-byte block descriptor make 12 bytes. The block length is
            // the last three, high byte first: 262144 arrives as 04 00 00.
            EXPECT_EQ(int(vh::scsi::Get24(&page[9])), c.sentToDrive);
        }
    }
}

TEST_F(TapeSettingsTest, ResetsReachTheDriveAndReportWhatFails) {
    auto adapter = Adapter();
    // Without a reservation held here, the later RESERVE by another initiator would prove nothing
    // about the reset.
    ASSERT_TRUE(adapter->ReserveDrive());
    drive.ClearLog();
    EXPECT_TRUE(adapter->ResetDrive());
    EXPECT_TRUE(adapter->ResetBus());
    size_t resets = 0;
    for (const auto& c : drive.Commands()) resets += c.reset ? 1 : 0;
    EXPECT_EQ(resets, 2u);
    // The reset dropped the reservation: another initiator may now take the drive.
    EXPECT_EQ(drive.Open("iqn.2026-01.test:other")->ReserveDrive(), 1);

    // A drive that does not take the reset.
    vh::test::VirtualTape::Busy held(drive);
    // The busy state lasts as long as the object above, to the end of the test, so resets that
    // must succeed have to come earlier.
    EXPECT_FALSE(adapter->ResetDrive());
    EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("device reset"));
}

TEST_F(TapeSettingsTest, ResetsWithoutATapeObjectFailAndSendNothing) {
    auto adapter = WithoutTape();
    drive.ClearLog();
    EXPECT_FALSE(adapter->ResetDrive());
    EXPECT_EQ(LastError(*adapter), 40012u);
    EXPECT_FALSE(adapter->ResetBus());
    EXPECT_EQ(LastError(*adapter), 40012u);
    EXPECT_EQ(LastErrorText(*adapter), "TlTape object has not been initialized yet.");
    // This list includes resets as well as command blocks, so being empty rules out both.
    EXPECT_TRUE(drive.Commands().empty());
}

}  // namespace
