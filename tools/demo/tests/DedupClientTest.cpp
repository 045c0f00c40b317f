// The client side of a deduplicated backup: objects are signed with a strong digest,
// padded to the signature field; the hashing threads sign every object handed to them
// exactly as one thread would; the digest measurement offers strong digests only.
#include <gtest/gtest.h>

#include <sched.h>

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

// The pool's default is a thread per core the process may run on, not per core of the
// machine: a host pinned to two cores signs with two threads.
TEST(DedupClient, PoolSignsOnEveryCoreTheProcessMayUseAndNoMore) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof before, &before));
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &before)) allowed.push_back(c);
    ASSERT_FALSE(allowed.empty());
    // A table of pinnings: the first allowed core, the last two, every allowed core.
    std::vector<std::vector<int>> pinnings = {{allowed.front()}};
    if (allowed.size() >= 3) pinnings.push_back({allowed[allowed.size() - 2], allowed.back()});
    pinnings.push_back(allowed);
    for (const std::vector<int>& cores : pinnings) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cores) CPU_SET(c, &set);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof set, &set));
        unsigned threads = 0;
        {
            HashPool pool("SHA256");
            threads = pool.threads();
        }
        ASSERT_EQ(0, sched_setaffinity(0, sizeof before, &before));
        EXPECT_EQ(cores.size(), threads) << "pinned to " << cores.size() << " of " << allowed.size() << " cores";
    }
}
