// Tape data encryption through SECURITY PROTOCOL IN/OUT (protocol 20h): the pages the
// drive offers, records stored encrypted with the drive's key, and what a drive without
// the key, or one that cannot decrypt, does with them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/VirtualTapeFixture.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The Set Data Encryption page: encryption and decryption modes, AES-256 key.
Bytes SetDataEncryption(int encryptMode, int decryptMode, const Bytes& key) {
    Bytes p(20 + key.size(), 0);
    vh::scsi::Put16(&p[0], vh::scsi::kSpSetDataEncryption);
    vh::scsi::Put16(&p[2], uint32_t(p.size() - 4));
    p[4] = 0x40;  // scope: all initiators
    p[6] = uint8_t(encryptMode);
    p[7] = uint8_t(decryptMode);
    p[8] = 1;  // algorithm index
    vh::scsi::Put16(&p[18], uint32_t(key.size()));
    std::copy(key.begin(), key.end(), p.begin() + 20);
    return p;
}

std::string DriveFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EncryptionTest : public vh::test::VirtualTapeTest {};

TEST_F(EncryptionTest, PagesTheDriveOffers) {
    drive.Set("decrypt_c", 1);
    auto tape = drive.Open();
    const Bytes in = tape->securityProtocolIn(vh::scsi::kSpInSupportedPages);
    EXPECT_EQ(in, (Bytes{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x20}));
    const Bytes out = tape->securityProtocolIn(vh::scsi::kSpOutSupportedPages);
    EXPECT_EQ(out, (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0x10}));
    const Bytes caps = tape->securityProtocolIn(vh::scsi::kSpDataEncryptionCapabilities);
    ASSERT_EQ(caps.size(), 44u);
    EXPECT_EQ(caps[20], 1);                   // algorithm index
    EXPECT_EQ((caps[24] >> 2) & 3, 1);        // DECRYPT_C as set
    EXPECT_EQ(caps[24] & 3, 2);               // ENCRYPT_C
    EXPECT_EQ(vh::scsi::Get32(&caps[40]), 0x00010014u);
    EXPECT_THROW(tape->securityProtocolIn(0x0099), TlTapeException);
}

TEST_F(EncryptionTest, RecordsAreStoredEncryptedAndReadBackOnlyWithTheKey) {
    auto tape = drive.Open();
    const Bytes key(32, 0x42), other(32, 0x17);
    const std::string secret = "plain text that must not reach the medium as it is";
    tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, SetDataEncryption(2, 2, key));
    tape->write(secret.data(), int(secret.size()));
    tape->writeFileMark();
    const std::string image = DriveFileText(drive.folder() + "/medium.img");
    EXPECT_EQ(image.find(secret), std::string::npos);
    // The key is kept wrapped, never in the clear, in the drive's state.
    const std::string state = DriveFileText(drive.folder() + "/drive.state");
    EXPECT_EQ(state.find(vh::scsi::Hex(key)), std::string::npos);
    EXPECT_EQ(state.find(std::string(32, 0x42)), std::string::npos);
    EXPECT_EQ(DriveFileText(drive.folder() + "/commands.log").find(vh::scsi::Hex(key)), std::string::npos);

    Bytes buf(200);
    tape->rewind();
    ASSERT_EQ(tape->read(buf.data(), 200), int(secret.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(secret.size())), secret);
    // Another key, or no decryption: the record is refused, never handed out garbled.
    tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, SetDataEncryption(2, 2, other));
    tape->rewind();
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_THROW(tape->read(buf.data(), 200), TlTapeException);
    EXPECT_EQ(buf, Bytes(200, 0xEE));
    tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, SetDataEncryption(0, 0, {}));
    tape->rewind();
    EXPECT_THROW(tape->read(buf.data(), 200), TlTapeException);
    // Unencrypted records read as they are.
    tape->rewind();
    tape->write(secret.data(), int(secret.size()));
    tape->rewind();
    EXPECT_EQ(tape->read(buf.data(), 200), int(secret.size()));
    EXPECT_NE(DriveFileText(drive.folder() + "/medium.img").find(secret), std::string::npos);
}

TEST_F(EncryptionTest, ADriveThatCannotDecryptRefusesTheMode) {
    drive.Set("decrypt_c", 0);
    auto tape = drive.Open();
    EXPECT_THROW(tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, SetDataEncryption(2, 2, Bytes(32, 1))),
                 TlTapeException);
    EXPECT_THROW(tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, SetDataEncryption(2, 0, Bytes(16, 1))),
                 TlTapeException);  // a key of the wrong length
    tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, SetDataEncryption(2, 0, Bytes(32, 1)));
    const Bytes status = tape->securityProtocolIn(vh::scsi::kSpDataEncryptionStatus);
    ASSERT_GE(status.size(), 8u);
    EXPECT_EQ(status[5], 2);
    EXPECT_EQ(status[6], 0);
}

}  // namespace
