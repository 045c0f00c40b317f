// The media error library's SCSI rows: sense, status and tape-layer numbers.
#include <gtest/gtest.h>

#include "platform/mm/MMS2BaseError.h"

namespace {

TEST(ScsiErrorConversionTest, SenseStatusAndTapeNumbers) {
    // Plain int fields make the rows easy to write and print as numbers; the call narrows them to
    // uint8_t.
    struct SenseRow { int key, asc, ascq, expected; };
    // The same asc and ascq can depend on the key: 0x00/0x02 gives 785 with key 0 but 974 with key
    // 0xD. Key 3 with the unlisted 0x99/0x99 still gives 843, while 0xFF/0xFF with key 0 falls to
    // 47999.
    const SenseRow sense[] = {
        {0, 0x00, 0x00, 0},     {1, 0x00, 0x00, 0},     {0, 0x00, 0x01, 786},   {0, 0x00, 0x02, 785},
        {0xD, 0x00, 0x02, 974}, {8, 0x00, 0x05, 773},   {0, 0x00, 0x05, 773},   {8, 0x14, 0x03, 773},
        {2, 0x3A, 0x00, 770},   {0, 0x3A, 0x00, 770},   {6, 0x28, 0x00, 768},   {6, 0x29, 0x00, 768},
        {7, 0x27, 0x00, 766},   {7, 0x30, 0x0C, 766},   {2, 0x30, 0x03, 40032}, {3, 0x30, 0x00, 40067},
        {2, 0x04, 0x01, 761},   {3, 0x11, 0x00, 843},   {3, 0x99, 0x99, 843},   {4, 0x44, 0x00, 764},
        {4, 0x53, 0x00, 47999}, {6, 0x2A, 0x03, 45002}, {2, 0x00, 0x17, 793},   {5, 0x24, 0x00, 47999},
        {0xB, 0x4B, 0x00, 47999}, {0, 0xFF, 0xFF, 47999},
        {0xB, 0x47, 0x03, 762}, {4, 0x47, 0x01, 762},
    };
    for (const SenseRow& r : sense) {
        // The key is written before std::hex takes effect, so a failure shows it in decimal and
        // the other two in hex.
        SCOPED_TRACE(testing::Message() << r.key << "/" << std::hex << r.asc << "/" << r.ascq);
        EXPECT_EQ(MMS2BaseError::ConvertSCSIErrorToMMError(uint8_t(r.key), uint8_t(r.asc), uint8_t(r.ascq)),
                  r.expected);
    }
    const int status[][2] = {{0x00, 0}, {0x02, 790}, {0x08, 761}, {0x28, 761}, {0x18, 45002}, {0x40, 790}, {-1, 790}};
    for (const auto& s : status) EXPECT_EQ(MMS2BaseError::ConvertSCSIStatusToMMError(s[0]), s[1]) << s[0];
    for (unsigned long n : {0ul, 764ul, 773ul, 785ul, 786ul, 974ul, 40012ul, 45002ul, 47999ul})
        EXPECT_EQ(MMS2BaseError::TLScsiTapeErrorConvertToMMError(n), int(n));
    EXPECT_EQ(MMS2BaseError::TLScsiTapeErrorConvertToMMError(static_cast<unsigned long>(-1L)), -1);
    // Narrowed to 32 bits this value would be 0 and look like success, so it must become 790
    // instead.
    EXPECT_EQ(MMS2BaseError::TLScsiTapeErrorConvertToMMError(0x100000000ul), 790);
}

}  // namespace
