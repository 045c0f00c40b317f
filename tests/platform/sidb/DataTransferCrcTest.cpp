/*
 * Builds tagged buffers in memory, stores a CRC in their headers and checks it again after header
 * and data bytes change. A second test covers the client's split lookup and a connect that fails,
 * with no site set up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sidb/DataTransferCrc.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {
// Lays out a 96-byte zeroed header followed by the data. With useStoredSize the real length goes
// to offset 40 and offset 36 gets 999999, so code that trusted 36 would read far past the buffer.
std::vector<unsigned char> tag(const std::string& data, bool useStoredSize) {
    std::vector<unsigned char> buf(96 + data.size(), 0);
    // Eight bytes take in the terminating zero of the seven-character mark.
    std::memcpy(buf.data(), "TAGHD01", 8);
    uint32_t n = htonl(static_cast<uint32_t>(data.size()));
    std::memcpy(&buf[useStoredSize ? 40 : 36], &n, 4);
    if (useStoredSize) {
        uint32_t big = htonl(999999);
        std::memcpy(&buf[36], &big, 4);
    }
    std::memcpy(buf.data() + 96, data.data(), data.size());
    return buf;
}
}  // namespace

TEST(DataTransferCrcTest, CoversTheDataOnlyAndSurvivesHeaderRewrites) {
    for (bool stored : {false, true}) {
        auto buf = tag("123456789", stored);
        ASSERT_EQ(0, CalcAndStoreCrc32(buf.data()));
        // 0xCBF43926 is the standard CRC-32 check value for "123456789", so a header byte in the
        // sum would change it.
        EXPECT_EQ(0xCBF43926u, StoredTagCrc32(buf.data()));
        EXPECT_EQ(0, CalcAndCheckCrc32(buf.data(), nullptr, true));
        // The CRC lies in the second reserved word, big-endian.
        EXPECT_EQ(std::string("\xCB\xF4\x39\x26", 4), std::string(reinterpret_cast<const char*>(&buf[84]), 4));
        // The movers rewrite chunk_id, seq_no, afile_id, next_offset, flags and (the
        // deduplicating restore) the archive-file id word at 80.
        for (size_t off : {8u, 16u, 44u, 56u, 72u, 80u}) buf[off + 3] ^= 0x5A;
        EXPECT_EQ(0, CalcAndCheckCrc32(buf.data(), buf.data() + 96, false));
        // The rest of the reserved area stays untouched.
        for (size_t k : {88u, 89u, 90u, 91u, 92u, 93u, 94u, 95u}) EXPECT_EQ(0, buf[k]);
        // Turns the data's '5' (0x35) into '4'.
        buf[96 + 4] ^= 1;
        EXPECT_NE(0, CalcAndCheckCrc32(buf.data(), nullptr, true));
    }
    auto empty = tag("", false);
    ASSERT_EQ(0, CalcAndStoreCrc32(empty.data()));
    EXPECT_EQ(0, CalcAndCheckCrc32(empty.data(), nullptr, false));
    EXPECT_NE(0, CalcAndCheckCrc32(nullptr, nullptr, false));
    EXPECT_EQ(-1, CalcAndStoreCrc32(nullptr));
}

TEST(SIDBClientApiTest, ConfigurationSplitsAndNoStore) {
    CSIDBClientApi none;
    EXPECT_NE(0, none.Connect(1));
    EXPECT_FALSE(none.IsConnected());
    CSIDBClientApi api(CDBConfig({11, 12}));
    EXPECT_EQ(2, api.GetConfig().GetNumSplits());
    EXPECT_EQ(12, api.GetConfig().GetSplitId(1));
    // Split indexes start at 0, so 2 is past the end and yields 0.
    EXPECT_EQ(0, api.GetConfig().GetSplitId(2));
}
