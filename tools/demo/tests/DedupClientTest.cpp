// The client side of a deduplicated backup: objects are signed with a strong digest,
// padded to the signature field; the hashing threads sign every object handed to them
// exactly as one thread would; the digest measurement offers strong digests only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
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

// An object the pool reads itself holds the file's bytes at its offset, zeros past the
// file's end (and says how many it found), and is signed over exactly those bytes; a
// read that fails leaves the object unsigned with the error. Once signed, the pool holds
// nothing of the file: the descriptor closes with the stream's last reference.
TEST(DedupClient, PoolReadsEachObjectAtItsOffsetAndSignsWhatItRead) {
    char dirTemplate[] = "/tmp/vh-poolread-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    const std::string path = dir + "/file";
    std::string content(300001, '\0');
    for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((k * 131 + k / 7) & 0xff);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), f));
        std::fclose(f);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    auto keep = std::make_shared<int>(0);

    struct Case {
        const char* name;
        bool fromFolder;  // a descriptor no bytes can be read from
        uint64_t offset;
        size_t size;
        size_t found;  // bytes the file holds there
    };
    const Case cases[] = {
        {"whole file", false, 0, 300001, 300001},
        {"first byte", false, 0, 1, 1},
        {"middle", false, 65536, 131072, 131072},
        {"last byte", false, 300000, 1, 1},
        {"across the end", false, 299000, 4096, 1001},
        {"past the end", false, 400000, 4096, 0},
        {"at the end", false, 300001, 10, 0},
        {"read fails", true, 0, 4096, 0},
    };
    HashPool pool("SHA256", 3);
    std::vector<std::shared_ptr<SignedObject>> objects;
    for (const Case& c : cases) {
        auto o = std::make_shared<SignedObject>();
        o->bytes.resize(c.size);
        std::memset(o->bytes.data(), 'x', c.size);  // what a reused buffer may hold
        o->readFd = c.fromFolder ? dirFd : fd;
        o->readOffset = c.offset;
        o->readKeep = keep;
        objects.push_back(o);
        pool.Submit(o);
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        const Case& c = cases[i];
        SignedObject& o = *objects[i];
        pool.Wait(objects[i]);
        SCOPED_TRACE(c.name);
        if (c.fromFolder) {
            EXPECT_NE(0, o.readErrno);
            EXPECT_FALSE(o.ok) << "an object whose read failed is not signed";
            continue;
        }
        EXPECT_EQ(0, o.readErrno);
        EXPECT_EQ(c.found, o.readGot);
        std::string want(c.size, '\0');
        if (c.found > 0) want.replace(0, c.found, content, static_cast<size_t>(c.offset), c.found);
        EXPECT_TRUE(std::string(o.bytes.data(), o.bytes.size()) == want);
        ASSERT_TRUE(o.ok);
        unsigned char sig[kSignatureBytes];
        ASSERT_TRUE(SignBytes("SHA256", want.data(), want.size(), sig));
        EXPECT_EQ(Hex(sig, kSignatureBytes), Hex(o.signature, kSignatureBytes));
    }
    EXPECT_EQ(1, keep.use_count()) << "the pool let go of every file it read";
    ::close(fd);
    ::close(dirFd);
    std::filesystem::remove_all(dir);
}
