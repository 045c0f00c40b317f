// Reservation key texts of the library: hexadecimal numbers, or up to eight characters
// that travel as the key's own bytes and read back as the same text; nothing longer is
// sent, so no key is ever cut into another host's.
#include <gtest/gtest.h>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/VirtualTapeFixture.h"

using Bytes = std::vector<uint8_t>;

namespace {

class ReservationKeyTextTest : public vh::test::VirtualTapeTest {};

TEST_F(ReservationKeyTextTest, KeyTextsTravelAsTheirBytesAndReadBackUnchanged) {
    struct Row {
        std::string text;
        Bytes sent;
        std::string readBack;
    };
    const Row rows[] = {
        {"TL010203", {'T', 'L', '0', '1', '0', '2', '0', '3'}, "TL010203"},
        {"TL99", {'T', 'L', '9', '9', 0, 0, 0, 0}, "TL99"},
        // Hexadecimal texts stay numbers, also when they have eight digits.
        {"12345678", {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, "0000000012345678"},
        {"ab12", {0, 0, 0, 0, 0, 0, 0xab, 0x12}, "000000000000ab12"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto tape = drive.Open();
        drive.ClearLog();
        tape->persistentReserveOut("", row.text, TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
        tape->persistentReserveOut(row.text, "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);
        const auto log = drive.Commands();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(Bytes(log[0].dataOut.begin() + 8, log[0].dataOut.begin() + 16), row.sent);
        EXPECT_EQ(Bytes(log[1].dataOut.begin(), log[1].dataOut.begin() + 8), row.sent);

        uint64_t generation = 0;
        std::list<std::string> keys;
        std::list<unsigned char> types;
        tape->persistReserveIn(false, generation, keys, types);
        EXPECT_EQ(keys, std::list<std::string>{row.readBack});
        tape->persistentReserveOut(row.text, "", TlTapePT::PR_CLEAR, TlTapePT::PR_EXCLUSIVE_ACCESS);
    }
}

TEST_F(ReservationKeyTextTest, KeysThatAreNotTextsOfTheirOwnReadBackAsNumbers) {
    // Bytes that a text could not have given (a zero inside, a blank, all digits)
    // read back in the numeric form, which gives the same bytes when sent again.
    auto tape = drive.Open();
    const std::string numbers[] = {"544c000030313233", "544c203031303230", "3031323334353637"};
    for (const std::string& n : numbers) {
        SCOPED_TRACE(n);
        tape->persistentReserveOut("", n, TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
        uint64_t generation = 0;
        std::list<std::string> keys;
        std::list<unsigned char> types;
        tape->persistReserveIn(true, generation, keys, types);
        EXPECT_EQ(keys, std::list<std::string>{n});
    }
}

TEST_F(ReservationKeyTextTest, ATextLongerThanEightCharactersIsRefusedBeforeAnythingIsSent) {
    auto tape = drive.Open();
    drive.ClearLog();
    EXPECT_THROW(tape->persistentReserveOut("", "TL-010203", TlTapePT::PR_REGISTER_IGNORE,
                                            TlTapePT::PR_EXCLUSIVE_ACCESS),
                 TlTapeException);
    EXPECT_THROW(tape->persistentReserveOut("TL-010203", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS),
                 TlTapeException);
    EXPECT_TRUE(drive.CommandBlocks().empty());
}

}  // namespace
