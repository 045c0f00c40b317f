// The password in clear of a mount-path user from its stored form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/base/TLPassword.h"
#include "platform/fs/FSInterface.h"
#include "platform/site/Site.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {
namespace {

class MountPathPassword : public ::testing::Test {
protected:
    void SetUp() override {
        temp.reset(new TempSite());
        ASSERT_TRUE(vh::site::Site::Current());
    }
    void TearDown() override {
        vh::site::Site::CloseCurrent();
        temp.reset();
    }
    static std::string Stored(const std::string& clear) {
        TLPassword p;
        EXPECT_TRUE(p.seal(clear));
        return p.sealedText();
    }
    std::unique_ptr<TempSite> temp;
};

TEST_F(MountPathPassword, StoredFormOpensToTheClearPassword) {
    for (const std::string& clear : {std::string("a"), std::string("pass word with spaces"), std::string(200, 'p')}) {
        const std::string stored = Stored(clear);
        if (clear.size() > 2) {
            EXPECT_EQ(std::string::npos, stored.find(clear));
        }
        std::string out = "left over from before";
        ASSERT_FALSE(CFSInterface::GetDPassword(stored, out).IsError());
        EXPECT_EQ(clear, out);
    }
    std::string out = "x";
    ASSERT_FALSE(CFSInterface::GetDPassword("", out).IsError());
    EXPECT_EQ("", out);
}

// A stored form that cannot be opened fails, leaves no password behind, and neither the
// error nor the log shows the stored or the clear form.
TEST_F(MountPathPassword, UnreadableStoredFormFailsWithoutShowingIt) {
    const std::string stored = Stored("hunter22");
    std::string tampered = stored;
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    const std::string cases[] = {"not hexadecimal", "abcd", tampered};
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        std::string out = "previous";
        const CKoError err = CFSInterface::GetDPassword(bad, out);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ("", out);
        EXPECT_EQ(std::string::npos, err.AsString().find(bad));
    }
    // Sealed under another site's key.
    {
        TempSite other;
        vh::site::Site::CloseCurrent();
        ASSERT_TRUE(vh::site::Site::Current());
        std::string out;
        const CKoError err = CFSInterface::GetDPassword(stored, out);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ("", out);
    }
    EXPECT_FALSE(LogContains("hunter22"));
    EXPECT_FALSE(LogContains(stored));
}

TEST(WipeSecret, ClearsTheWholeBuffer) {
    std::string secret(64, 's');
    secret.resize(3);
    const char* data = secret.data();
    vh::fs::WipeSecret(secret);
    EXPECT_TRUE(secret.empty());
    // The buffer is still the string's own; what it held beyond the old size is gone too.
    ASSERT_EQ(data, secret.data());
    for (size_t k = 0; k < 64; ++k) EXPECT_EQ('\0', data[k]) << k;
}

}  // namespace
}  // namespace test
}  // namespace vh
