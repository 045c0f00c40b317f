// The client side of a deduplicated backup: objects are signed with a strong digest,
// padded to the signature field; the hashing threads sign every object handed to them
// exactly as one thread would; the digest measurement offers strong digests only.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/demo/DedupClient.h"

using vh::demo::HashPool;
using vh::demo::IsSignatureDigest;
using vh::demo::kSignatureBytes;
using vh::demo::MeasureDigests;
using vh::demo::SignBytes;
using vh::demo::SignedObject;

namespace {

std::string Hex(const unsigned char* p, size_t n) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

TEST(DedupClient, SignaturesAreTheDigestPaddedWithZeros) {
    unsigned char sig[kSignatureBytes];
    ASSERT_TRUE(SignBytes("SHA256", "abc", 3, sig));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(sig, 32));
    EXPECT_EQ(std::string(64, '0'), Hex(sig + 32, 32)) << "a 32-byte digest leaves the rest of the field zero";
    ASSERT_TRUE(SignBytes("SHA512", "abc", 3, sig));
    EXPECT_EQ("ddaf35a193617aba", Hex(sig, 8)) << "a 64-byte digest fills the field";

    // Weak or unknown digests are never used for signatures.
    for (const char* name : {"MD5", "SHA1", "nonsense", ""}) {
        EXPECT_FALSE(IsSignatureDigest(name)) << name;
        EXPECT_FALSE(SignBytes(name, "abc", 3, sig)) << name;
    }
}

TEST(DedupClient, MeasurementOffersStrongDigestsFastestFirst) {
    const auto timings = MeasureDigests(1 << 20);
    ASSERT_FALSE(timings.empty());
    std::set<std::string> names;
    for (size_t i = 0; i < timings.size(); ++i) {
        EXPECT_TRUE(IsSignatureDigest(timings[i].name)) << timings[i].name;
        EXPECT_TRUE(names.insert(timings[i].name).second) << timings[i].name << " twice";
        if (i > 0) {
            EXPECT_GE(timings[i - 1].mbPerSecond, timings[i].mbPerSecond);
        }
    }
    EXPECT_TRUE(names.count("SHA256")) << "the crypto library always offers SHA256";
}

TEST(DedupClient, PoolSignsEveryObjectAsOneThreadWould) {
    HashPool pool("SHA256", 4);
    EXPECT_EQ(4u, pool.threads());
    std::vector<std::shared_ptr<SignedObject>> objects;
    for (int i = 0; i < 64; ++i) {
        auto o = std::make_shared<SignedObject>();
        o->bytes.resize(static_cast<size_t>(1 + i * 997));
        for (size_t k = 0; k < o->bytes.size(); ++k) o->bytes[k] = static_cast<char>((k * 31 + static_cast<size_t>(i)) & 0xff);
        objects.push_back(o);
        pool.Submit(o);
    }
    // Waited for in the reverse order: each wait ends on its own object.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        pool.Wait(*it);
        ASSERT_TRUE((*it)->ok);
        unsigned char want[kSignatureBytes];
        ASSERT_TRUE(SignBytes("SHA256", (*it)->bytes.data(), (*it)->bytes.size(), want));
        EXPECT_EQ(0, std::memcmp(want, (*it)->signature, kSignatureBytes));
    }
}
