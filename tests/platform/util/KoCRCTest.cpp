/*
 * Checks the CRC-32 and CRC-64 classes against known values, and that the result depends on the
 * bytes alone, not on how they are split over updates. Each object keeps a running register that
 * updates extend, a getter reads and Reset puts back to its starting state.
 */
#include "platform/util/KoCRC.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(KoCRCTest, Crc32StandardValues) {
    struct {
        const char* text;
        uint32_t crc;
    } const cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        CKoCRC32 crc;
        // The empty text makes an update of length zero, which must leave the CRC at 0.
        crc.UpdateCRC32(bytes(c.text), static_cast<unsigned>(std::strlen(c.text)));
        EXPECT_EQ(c.crc, crc.GetCRC32()) << c.text;
    }
}

TEST(KoCRCTest, Crc32UpdatesInPiecesEqualOneUpdateAndResetStartsOver) {
    std::vector<unsigned char> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    CKoCRC32 whole;
    whole.UpdateCRC32(data.data(), static_cast<unsigned>(data.size()));
    CKoCRC32 pieces;
    size_t at = 0;
    // The uneven steps take 4181 bytes in all and leave 95819 for the last update, so short, odd
    // and long pieces all continue the same register.
    for (size_t step : {1u, 3u, 64u, 4095u, 1u, 17u}) {
        pieces.UpdateCRC32(data.data() + at, static_cast<unsigned>(step));
        at += step;
    }
    pieces.UpdateCRC32(data.data() + at, static_cast<unsigned>(data.size() - at));
    EXPECT_EQ(whole.GetCRC32(), pieces.GetCRC32());
    EXPECT_EQ(whole.GetCRC32(), whole.GetCRC32());  // reading leaves the register alone

    // After Reset no trace of the 100000 bytes may remain, so the digits give the same CRC as in a
    // new object.
    pieces.Reset();
    EXPECT_EQ(0u, pieces.GetCRC32());
    pieces.UpdateCRC32(bytes("123456789"), 9);
    EXPECT_EQ(0xCBF43926u, pieces.GetCRC32());
}

TEST(KoCRCTest, Crc64EcmaReflectedValues) {
    CKoCRC64 empty;
    EXPECT_EQ(0u, empty.GetCRC64());
    CKoCRC64 crc;
    crc.UpdateCRC64(bytes("123456789"), 9);
    EXPECT_EQ(0x995DC9BBDF1939FAull, crc.GetCRC64());

    CKoCRC64 pieces;
    pieces.UpdateCRC64(bytes("1234"), 4);
    pieces.UpdateCRC64(bytes("56789"), 5);
    EXPECT_EQ(crc.GetCRC64(), pieces.GetCRC64());
    pieces.Reset();
    EXPECT_EQ(0u, pieces.GetCRC64());
}

}  // namespace

TEST(KoCRCTest, Crc32IsNotComputedWordByWord) {
    // The mover logs this choice; ISA-L folds blocks rather than running slice-by-8.
    EXPECT_FALSE(CKoCRC32::CheckWordByWord());
}
