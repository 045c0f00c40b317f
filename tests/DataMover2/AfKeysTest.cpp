// The archive-file key cache: one fetch per archive file, cipher reuse, eviction of
// aged idle entries once the cache is full, failures, and concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/AfKeys.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/EvDebug.h"
#include "platform/base/Tlc.h"
#include "platform/util/Clock.h"
#include "tests/support/SiteFixture.h"

namespace {

// Exercises CAfKeys against a simulated site whose archive manager hands out keys encrypted with
// the site's network password. GiveKey stores such a key, GetCipher fetches it or takes it from
// the cache, and ReleaseCipher returns the cipher so that its entry can become idle. A standing
// "am.msg" fault tells a cached answer from a fetched one, since a fetch then fails. Ages come
// from advancing the clock by hand, which lets the eviction tests hit the 30-second boundary
// exactly.
const unsigned char kRawKey[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                   0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                   0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};

class AfKeysTest : public vh::test::SiteFixture {
protected:
    void SetUp() override {
        SiteFixture::SetUp();
        // With the scale at 0 only Advance moves the time, so the test at exactly 30 seconds does
        // not depend on how fast the machine runs.
        vh::clk::SetScale(0);
        password = ArchiveManagerDS::getNetworkPassword();
        // GiveKey encrypts with this password; with an empty one the tests would fail for reasons
        // that have nothing to do with the cache.
        ASSERT_FALSE(password.empty());
    }
    void TearDown() override {
        // The clock is shared by the process, so its scale and advances must not reach the next
        // test.
        vh::clk::Reset();
        SiteFixture::TearDown();
    }

    // Gives archive file `afId` a key for every copy (copy 0 serves them all).
    void GiveKey(int64_t afId, int64_t copyId = 0) {
        // The layers go on in the order encrypt with the password, wrap, hex text. GetCipher has
        // to take them off in reverse, and the failure cases below spoil single layers.
        const std::string wrapped =
            Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(kRawKey, sizeof(kRawKey)), password.c_str())));
        site->SetArchiveFileKey(afId, copyId, Tlc::CIPHER_AES_256, 32, wrapped);
    }

    // Encrypts 16 bytes with the raw key, the way a backup client would.
    static std::vector<char> Encrypt(const char* text) {
        TlcBlockCipher* c = Tlc::createCipher(Tlc::CIPHER_AES_256);
        c->setKey(TlcBucket(kRawKey, sizeof(kRawKey)));
        // The text must hold at least 16 bytes, because exactly that many are read from it.
        std::vector<char> out(16);
        // p2 and p1 must equal the arrays in Decrypt, or the text does not come back even with the
        // right key.
        const unsigned char p2[4] = {1, 2, 3, 4};
        const unsigned char p1[8] = {5, 6, 7, 8, 9, 10, 11, 12};
        Tlc::encryptTagData(text, out.data(), 16, p2, p1, c);
        // The caller owns what createCipher returns; ciphers from CAfKeys go back through
        // ReleaseCipher instead.
        delete c;
        return out;
    }
    static std::string Decrypt(const std::vector<char>& data, TlcBlockCipher* cipher) {
        std::vector<char> out(16);
        const unsigned char p2[4] = {1, 2, 3, 4};
        const unsigned char p1[8] = {5, 6, 7, 8, 9, 10, 11, 12};
        Tlc::decryptTagData(data.data(), out.data(), 16, p2, p1, cipher);
        // The length is given explicitly because the 16 bytes carry no terminating null.
        return std::string(out.data(), 16);
    }

    std::string password;
};

TEST_F(AfKeysTest, FetchesOnceAndServesLaterRequestsFromTheCache) {
    GiveKey(11);
    vh::base::EvDebugCapture log;
    CAfKeys keys(nullptr);
    TlcBlockCipher* first = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 11, &first));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("0123456789abcdef", Decrypt(Encrypt("0123456789abcdef"), first));
    EXPECT_TRUE(log.contains("Successfully got [256] bit ["));
    EXPECT_FALSE(log.contains(password)) << "the network password is never logged";

    // The archive manager now refuses every request; the cache still answers.
    site->SetFault("am.msg", 5, 0, -1);
    TlcBlockCipher* second = nullptr;
    // Success here proves that the second cipher was built from the cached key, for a fetch would
    // meet the fault.
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 11, &second));
    EXPECT_NE(first, second) << "two ciphers out at once are distinct";
    EXPECT_EQ(2u, keys.UseCount(2, 1, 11));
    keys.ReleaseCipher(second);
    TlcBlockCipher* again = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 11, &again));
    EXPECT_EQ(second, again) << "a released cipher is handed out again";
    keys.ReleaseCipher(first);
    keys.ReleaseCipher(again);
    // At a use count of 0 the entry turns idle but stays cached, as the next line shows.
    EXPECT_EQ(0u, keys.UseCount(2, 1, 11));
    EXPECT_EQ(1u, keys.IdleEntries());

    // Another archive file, or another copy, is a separate entry with its own fetch.
    TlcBlockCipher* other = nullptr;
    // The key stored for copy 0 would serve copy 2 as well, so only the standing fault makes this
    // fail. That shows the copy id is part of what identifies an entry.
    EXPECT_EQ(-1, keys.GetCipher(kJobId, 2, 2, 11, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_TRUE(log.contains("Failed to get encryption key for QfId [2], CopyId [2], AfId [11]"));
    EXPECT_EQ(1u, keys.CachedEntries()) << "a failed fetch leaves no entry";
}

TEST_F(AfKeysTest, ReleasingAnUnknownOrTwiceReleasedCipherChangesNothing) {
    GiveKey(12);
    CAfKeys keys(nullptr);
    TlcBlockCipher* c = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 12, &c));
    // This cipher never came from the cache. The release must not take ownership of it, since the
    // test deletes it on the next line but one.
    TlcBlockCipher* stranger = Tlc::createCipher(Tlc::CIPHER_AES_256);
    keys.ReleaseCipher(stranger);
    delete stranger;
    keys.ReleaseCipher(c);
    // If the second release listed the cipher as free once more, the two requests below would both
    // receive it.
    keys.ReleaseCipher(c);
    TlcBlockCipher* a = nullptr;
    TlcBlockCipher* b = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 12, &a));
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 12, &b));
    EXPECT_NE(a, b) << "one cipher is never handed to two holders";
    keys.ReleaseCipher(a);
    keys.ReleaseCipher(b);
}

TEST_F(AfKeysTest, FetchFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* line;
    };
    // The rows share one site, and a key stored by one row is still there for the next. The row
    // without a key therefore has to come first.
    const std::vector<Case> cases = {
        {"no key for the archive file", [] {}, nullptr},
        {"empty key text", [this] { site->SetArchiveFileKey(13, 0, Tlc::CIPHER_AES_256, 32, ""); },
         "Got empty encryption key for QfId [2], CopyId [1], AfId [13]"},
        {"exchange fails", [this] { site->SetFault("am.msg", 77); },
         "Failed to get keys for QfId [2], CopyId [1], AfId [13]. iRet [77], Status [0]"},
        {"key for another password", [this] {
             // Hex text and wrapping are sound here; only the password differs, so the failure
             // comes from the decryption step.
             site->SetArchiveFileKey(13, 0, Tlc::CIPHER_AES_256, 32,
                                     Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(kRawKey, 32), "other"))));
         },
         "Failed to decrypt the encryption key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        vh::base::EvDebugCapture log;
        CAfKeys keys(nullptr);
        // A bogus non-null pointer shows that a failed GetCipher sets the output to null instead
        // of leaving it alone.
        TlcBlockCipher* cipher = reinterpret_cast<TlcBlockCipher*>(1);
        EXPECT_EQ(-1, keys.GetCipher(kJobId, 2, 1, 13, &cipher));
        EXPECT_EQ(nullptr, cipher);
        EXPECT_EQ(0u, keys.CachedEntries());
        // The row without a key names no line of its own; it is held only to the general failure
        // line below.
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line));
        }
        EXPECT_TRUE(log.contains("Failed to get encryption key for QfId [2], CopyId [1], AfId [13]"));
        site->ClearFaults();
    }
}

TEST_F(AfKeysTest, MissingNetworkPasswordIsLookedUpAgainNextTime) {
    GiveKey(14);
    site->SetMeta("network_password", "");
    vh::base::EvDebugCapture log;
    CAfKeys keys(nullptr);
    TlcBlockCipher* c = nullptr;
    EXPECT_EQ(-1, keys.GetCipher(kJobId, 2, 1, 14, &c));
    EXPECT_TRUE(log.contains("Failed to retrieve my own network password."));
    site->SetMeta("network_password", password);
    // The same CAfKeys object succeeds now, so the failed password lookup was not remembered.
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1, 14, &c));
    keys.ReleaseCipher(c);
}

TEST_F(AfKeysTest, GivenDebugLogIsUsed) {
    vh::base::EvDebugCapture capture;
    EvDebug mine(0, 1, 0, "MINE");
    CAfKeys keys(&mine);
    TlcBlockCipher* c = nullptr;
    // Archive file 15 was given no key, so this request fails and produces the line looked for.
    EXPECT_EQ(-1, keys.GetCipher(kJobId, 2, 1, 15, &c));
    EXPECT_TRUE(capture.contains("Failed to get encryption key"));
}

// Eviction: after a new entry, with the cache at its 256-entry limit, the idle entries
// that have been idle for more than 30 seconds go, oldest first.
class AfKeysCleanupTest : public AfKeysTest {
protected:
    // Fills `n` entries (copies 1..n of one archive file) and releases their ciphers.
    void FillIdle(CAfKeys& keys, unsigned int n, unsigned int firstCopy = 1) {
        // Each copy id makes its own entry with its own fetch, and its idle time starts at the
        // release. A failed ASSERT leaves only this helper, not the calling test.
        for (unsigned int k = 0; k < n; ++k) {
            TlcBlockCipher* c = nullptr;
            ASSERT_EQ(0, keys.GetCipher(kJobId, 2, firstCopy + k, 20, &c));
            keys.ReleaseCipher(c);
        }
    }
};

TEST_F(AfKeysCleanupTest, AgedIdleEntriesGoOnceTheCacheIsFull) {
    GiveKey(20);
    CAfKeys keys(nullptr);
    // The counts and advances in these tests are written for exactly these two limits.
    ASSERT_EQ(256u, keys.EntryLimit());
    ASSERT_EQ(30u, keys.IdleSeconds());
    FillIdle(keys, 255);
    ASSERT_EQ(255u, keys.CachedEntries());
    vh::clk::Advance(31000);
    TlcBlockCipher* busy = nullptr;
    // Entries 1 to 255 have been idle for 31 s when this one fills the cache, so all of them go.
    // The new entry stays because its cipher is out.
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1000, 20, &busy));  // the 256th entry
    EXPECT_EQ(1u, keys.CachedEntries()) << "every aged idle entry went";

    // An evicted archive file is fetched again.
    site->SetFault("am.msg", 5, 0, -1);
    TlcBlockCipher* c = nullptr;
    // Copy 1 was evicted, so this request needs a fetch and meets the fault.
    EXPECT_EQ(-1, keys.GetCipher(kJobId, 2, 1, 20, &c));
    keys.ReleaseCipher(busy);
}

TEST_F(AfKeysCleanupTest, EntriesIdleFor30SecondsOrLessStay) {
    GiveKey(20);
    CAfKeys keys(nullptr);
    FillIdle(keys, 200);
    vh::clk::Advance(20000);
    FillIdle(keys, 55, 201);  // these are younger
    vh::clk::Advance(10000);  // the first 200 have been idle exactly 30 s
    TlcBlockCipher* c = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1000, 20, &c));
    // At the 256th entry the ages are 30 s and 10 s. Neither exceeds 30 s, so the cleanup finds
    // nothing to remove.
    EXPECT_EQ(256u, keys.CachedEntries());
    vh::clk::Advance(1000);  // 31 s for the first 200, 11 s for the next 55
    TlcBlockCipher* d = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1001, 20, &d));
    // 257 entries less the 200 idle for 31 s leaves 57: the 55 younger ones and the two whose
    // ciphers are out.
    EXPECT_EQ(57u, keys.CachedEntries()) << "only the 200 aged ones went";
    keys.ReleaseCipher(c);
    keys.ReleaseCipher(d);
}

TEST_F(AfKeysCleanupTest, BelowTheLimitNothingIsEvicted) {
    GiveKey(20);
    CAfKeys keys(nullptr);
    FillIdle(keys, 10);
    // An hour is far beyond the idle limit, but 11 entries do not reach 256, so age alone evicts
    // nothing.
    vh::clk::Advance(3600 * 1000);
    TlcBlockCipher* c = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1000, 20, &c));
    EXPECT_EQ(11u, keys.CachedEntries());
    keys.ReleaseCipher(c);
}

TEST_F(AfKeysCleanupTest, EntriesInUseAreNeverEvicted) {
    GiveKey(20);
    CAfKeys keys(nullptr);
    std::vector<TlcBlockCipher*> out;
    for (unsigned int k = 1; k <= 255; ++k) {
        TlcBlockCipher* c = nullptr;
        ASSERT_EQ(0, keys.GetCipher(kJobId, 2, k, 20, &c));
        // The ciphers are kept instead of released, so none of these entries becomes idle.
        out.push_back(c);
    }
    vh::clk::Advance(60000);
    TlcBlockCipher* c = nullptr;
    ASSERT_EQ(0, keys.GetCipher(kJobId, 2, 1000, 20, &c));
    // The cache is at its limit and a minute has passed, yet 255 + 1 entries remain: the age rule
    // applies to idle entries only.
    EXPECT_EQ(256u, keys.CachedEntries());
    for (TlcBlockCipher* x : out) keys.ReleaseCipher(x);
    keys.ReleaseCipher(c);
}

// Several threads share one cache: each takes a cipher, decrypts with it and gives it
// back, over a few archive files, while new entries keep the cleanup running.
TEST_F(AfKeysTest, ConcurrentCallersShareTheCache) {
    for (int64_t af = 30; af < 34; ++af) GiveKey(af);
    CAfKeys keys(nullptr);
    const std::vector<char> secret = Encrypt("concurrent text!");
    // The workers only count failures; the check follows once they have all been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                TlcBlockCipher* c = nullptr;
                // Example: t = 1, i = 5 gives archive file 30 + 6 % 4 = 32 and copy 1 + 5 % 3 = 3.
                // As 4 and 3 share no factor, any 12 consecutive values of i reach every pair.
                const unsigned long af = 30 + static_cast<unsigned long>((t + i) % 4);
                if (keys.GetCipher(kJobId, 2, 1 + static_cast<unsigned int>(i % 3), af, &c) != 0 || c == nullptr) {
                    ++failures;
                    continue;
                }
                if (Decrypt(secret, c) != "concurrent text!") ++failures;
                keys.ReleaseCipher(c);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    // 4 archive files times 3 copies make 12 entries. A higher count would mean that threads
    // asking for the same pair at once had created it twice.
    EXPECT_EQ(12u, keys.CachedEntries());
    EXPECT_EQ(12u, keys.IdleEntries());
}

}  // namespace
