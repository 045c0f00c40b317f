// Answers some targets give in place of the stream standard's, made on the virtual drive
// through fault injection so that each one is pinned apart from the target that showed
// it: beginning of tape without the EOM bit, end of data on a fixed-block read as MEDIUM
// ERROR 31h/00h, a shorter record of which fewer bytes arrive than it holds. (A file mark
// or end of data with no count at all cannot be made here: the virtual drive's transport
// always tells what it moved. The tape contract meets it on tgt.)
#include <gtest/gtest.h>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::VirtualTape;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kEomBit = 0x40;

Bytes SeededRecord(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
    return b;
}

class SenseFormsTest : public vh::test::VirtualTapeTest {
protected:
    void SetUp() override { tape = drive.Open(); }
    std::unique_ptr<TlTapePT> tape;
};

TEST_F(SenseFormsTest, BeginningOfTapeWithOrWithoutTheEomBitIsNoSuccess) {
    for (uint8_t bits : {uint8_t(kEomBit), uint8_t(0)}) {
        SCOPED_TRACE(int(bits));
        drive.FailWithSense(vh::scsi::kSpace6, VirtualTape::FixedSense(0, 0x00, 0x04, bits));
        EXPECT_THROW(tape->spaceBackward(1), TlTapeException);
    }
}

TEST_F(SenseFormsTest, FixedReadAnsweredMediumFormatCorruptedIsEndOfDataOnlyWhenSpaceSaysSo) {
    const Bytes block = SeededRecord(512, 1);
    tape->setBlockSize(512);
    tape->write(block.data(), 512);
    tape->rewind();
    Bytes buf(1024);
    // A block is there: the SPACE that checks passes it and comes back, so the medium
    // error stands and the block is read next.
    drive.FailWithSense(vh::scsi::kRead6, VirtualTape::FixedSense(3, 0x31, 0x00));
    EXPECT_THROW(tape->read(buf.data(), 512), TlTapeMediumError);
    EXPECT_FALSE(tape->isEOD());
    ASSERT_EQ(tape->read(buf.data(), 512), 512);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 512), block);
    // At end of data: the SPACE meets it too. One block: nothing read, end of data.
    drive.FailWithSense(vh::scsi::kRead6, VirtualTape::FixedSense(3, 0x31, 0x00));
    EXPECT_EQ(tape->read(buf.data(), 512), 0);
    EXPECT_TRUE(tape->isEOD());
    // Two blocks: how many came is not known; reported, never guessed.
    drive.FailWithSense(vh::scsi::kRead6, VirtualTape::FixedSense(3, 0x31, 0x00));
    EXPECT_THROW(tape->read(buf.data(), 1024), TlTapeMediumError);
    EXPECT_TRUE(tape->isEOD());
    // With a count the sense is a plain medium error.
    drive.FailWithSense(vh::scsi::kRead6, VirtualTape::FixedSense(3, 0x31, 0x00, 0, true, 1));
    EXPECT_THROW(tape->read(buf.data(), 512), TlTapeMediumError);
    EXPECT_FALSE(tape->isEOD());
}

TEST_F(SenseFormsTest, ShorterRecordThatArrivesShortIsReadAgainWithItsLength) {
    const Bytes record = SeededRecord(3000, 2), next = SeededRecord(100, 3);
    tape->write(record.data(), int(record.size()));
    tape->write(next.data(), int(next.size()));
    tape->rewind();
    drive.Fail(vh::scsi::kRead6, ScsiFaultKind::kShortTransfer, 0, 1, -1, 1904);
    drive.ClearLog();
    Bytes buf(4096);
    ASSERT_EQ(tape->read(buf.data(), 4096), 3000);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3000), record);
    // Stepped back over the record and read it with its length.
    const auto sent = drive.CommandBlocks();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], (Bytes{vh::scsi::kSpace6, 0x00, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(sent[2], (Bytes{vh::scsi::kRead6, 0x00, 0x00, 0x0B, 0xB8, 0}));
    ASSERT_EQ(tape->read(buf.data(), 4096), 100);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), next);
    // When the second read comes short too, the record is reported lost.
    tape->rewind();
    drive.Fail(vh::scsi::kRead6, ScsiFaultKind::kShortTransfer, 0, 2, -1, 1904);
    EXPECT_THROW(tape->read(buf.data(), 4096), TlTapeMediumError);
}

}  // namespace
