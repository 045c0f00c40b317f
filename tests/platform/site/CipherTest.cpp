/*
 * Checks the layers that protect keys and tag data, the MD5 digest and the stored network
 * password. A key is encrypted under the password, wrapped and written as hex text, then recovered
 * by undoing the steps in reverse order. Tag data passes through separate cipher objects for each
 * direction, so only the key and the two byte arrays link them. The password comes from the site
 * that the fixture sets up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/TLPassword.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/Tlc.h"
#include "platform/base/TlException.h"
#include "tests/support/SiteFixture.h"

class CipherTest : public vh::test::SiteFixture {};

TEST_F(CipherTest, KeyLayersRoundTripWithTheSiteKeyAndNetworkPassword) {
    unsigned char raw[32];
    // The largest value is 31 * 7 + 1 = 218, so nothing wraps and all 32 bytes differ; a swapped
    // or lost byte would show.
    for (int k = 0; k < 32; ++k) raw[k] = static_cast<unsigned char>(k * 7 + 1);
    TlcBucket key(raw, 32);
    std::string pw = ArchiveManagerDS::getNetworkPassword();
    ASSERT_FALSE(pw.empty());
    std::string text = Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(key, pw.c_str())));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find(Tlc::bin2hex(key)));

    TlcBucket unwrapped = Tlc::unWrapKey(text.c_str());
    ASSERT_FALSE(unwrapped.isEmpty());
    TlcBucket back = Tlc::netDecrypt(unwrapped, pw.c_str());
    EXPECT_TRUE(back == key);
    // A wrong password throws, whereas a text that cannot be unwrapped gives an empty bucket, so
    // callers have to handle both.
    EXPECT_THROW(Tlc::netDecrypt(unwrapped, "wrong"), TlException);

    // Damaged or foreign texts unwrap to nothing.
    std::string bad = text;
    // Swapping in another digit guarantees a change while the text stays valid hex of the same
    // length.
    bad[4] = bad[4] == '0' ? '1' : '0';
    EXPECT_TRUE(Tlc::unWrapKey(bad.c_str()).isEmpty());
    EXPECT_TRUE(Tlc::unWrapKey("xyz").isEmpty());
    EXPECT_TRUE(Tlc::unWrapKey("").isEmpty());
}

TEST_F(CipherTest, TagDataDecryptsWithTheKeyAndIvBytes) {
    unsigned char raw[32] = {1, 2, 3};
    TlcBucket key(raw, 32);
    std::unique_ptr<TlcBlockCipher> enc(Tlc::createCipher(Tlc::CIPHER_AES_256));
    std::unique_ptr<TlcBlockCipher> dec(Tlc::createCipher(Tlc::CIPHER_AES_256));
    ASSERT_TRUE(enc && dec);
    // AES-256 takes a 32-byte key, so 16 bytes are refused. The refusal does not spoil the cipher,
    // which accepts the full key next.
    EXPECT_FALSE(enc->setKey(TlcBucket(raw, 16)));
    ASSERT_TRUE(enc->setKey(key));
    ASSERT_TRUE(dec->setKey(key));
    const unsigned char p2[4] = {9, 8, 7, 6}, p1[8] = {1, 1, 2, 3, 5, 8, 13, 21};
    // 1160 is 72 blocks of 16 bytes and 8 more, so the round trip also covers a partial last block
    // with no room for padding.
    std::string clear(1160, '\0');
    for (size_t k = 0; k < clear.size(); ++k) clear[k] = static_cast<char>(k);
    std::string ct(clear.size(), '\0'), back(clear.size(), '\0');
    Tlc::encryptTagData(clear.data(), &ct[0], static_cast<unsigned>(clear.size()), p2, p1, enc.get());
    EXPECT_NE(clear, ct);
    Tlc::decryptTagData(ct.data(), &back[0], static_cast<unsigned>(ct.size()), p2, p1, dec.get());
    EXPECT_EQ(clear, back);
    // Differs from p2 in the first byte only, which is enough to make the decryption give other
    // data.
    const unsigned char other[4] = {0, 8, 7, 6};
    Tlc::decryptTagData(ct.data(), &back[0], static_cast<unsigned>(ct.size()), other, p1, dec.get());
    EXPECT_NE(clear, back);

    std::unique_ptr<TlcBlockCipher> nokey(Tlc::createCipher(Tlc::CIPHER_AES_128));
    EXPECT_THROW(Tlc::decryptTagData(ct.data(), &back[0], 16, p2, p1, nokey.get()), TlException);
    EXPECT_EQ(nullptr, Tlc::createCipher(Tlc::CIPHER_NONE));
    EXPECT_STREQ("AES", Tlc::getCipherName(Tlc::CIPHER_AES_256));
}

TEST_F(CipherTest, Md5OfKnownMessages) {
    struct Case {
        const char* msg;
        const char* hex;
    } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"}};
    for (const Case& c : cases) {
        TlcMD5 md5;
        md5.addData(c.msg, std::strlen(c.msg));
        unsigned char d[16];
        ASSERT_TRUE(md5.finish(d, sizeof(d)));
        EXPECT_EQ(c.hex, Tlc::bin2hex(TlcBucket(d, 16)));
    }
    TlcMD5 md5;
    unsigned char small[8];
    // An MD5 digest has 16 bytes, so a buffer of 8 is refused.
    EXPECT_FALSE(md5.finish(small, sizeof(small)));
}

TEST_F(CipherTest, NetworkPasswordRecordDecryptsToTheSitesPassword) {
    TLPlatformInfo pi;
    TLPassword rec;
    ASSERT_TRUE(pi.findNetworkPassword(kClient, rec));
    char buf[512];
    // The length goes in as the capacity and comes back as the password's length. When the buffer
    // is too small, it comes back as the size needed, one more than that length.
    unsigned int len = sizeof(buf);
    ASSERT_TRUE(rec.decrypt(buf, len));
    EXPECT_EQ(ArchiveManagerDS::getNetworkPassword(), std::string(buf, len));
    char tiny[4];
    unsigned int tinyLen = sizeof(tiny);
    EXPECT_FALSE(rec.decrypt(tiny, tinyLen));
    EXPECT_EQ(len + 1, tinyLen);
    TLPassword empty;
    len = sizeof(buf);
    EXPECT_FALSE(empty.decrypt(buf, len));
}
