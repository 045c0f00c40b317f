// The pieces of the check of deduplicated objects against their links: the strong
// digests taken by name, an object's data taken out of its container bytes, and the
// pool of checking threads, which reports the first failure among many objects and
// waits for all of them before a reader may report an end of data.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/SIObjectCheck.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"

namespace {

constexpr size_t kHdr = PIPE_LINE_TAG_HEADER_SIZE;

std::string Header(uint32_t type, uint32_t size) {
    std::string h(kHdr, '\0');
    std::memcpy(&h[0], "TAGHD01", 8);
    TlStoreBE32(&h[32], type);
    TlStoreBE32(&h[36], size);
    return h;
}

// An object of `parts` tags as its container holds it.
std::string Framed(const std::vector<std::string>& parts) {
    std::string s = Header(PL_DM_SI_START, 0);
    for (const std::string& p : parts) s += Header(PL_DATA, static_cast<uint32_t>(p.size())) + p;
    return s + Header(PL_DM_SI_END, 0);
}

CPrimaryRecord Named(const std::vector<std::string>& parts, const char* digest) {
    CPrimaryRecord p;
    std::string data;
    for (const std::string& s : parts) data += s;
    p.TagHdrs = static_cast<uint32_t>(parts.size());
    p.Size = data.size();
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), p.Signature, &len, SIFindObjectDigest(digest), nullptr);
    return p;
}

TEST(SIObjectCheck, OnlyStrongDigestsAreTaken) {
    for (const char* strong : {"SHA256", "SHA512", "SHA384", "SHA3-256"}) EXPECT_NE(nullptr, SIFindObjectDigest(strong));
    for (const char* weak : {"MD5", "SHA1", "none", "", "sha256"}) EXPECT_EQ(nullptr, SIFindObjectDigest(weak)) << weak;
}

TEST(SIObjectCheck, DigestMatchesOnlyTheBytesItWasMadeOfWithZeroPadding) {
    const std::vector<std::string> parts = {std::string(1000, 'a'), "tail"};
    CPrimaryRecord p = Named(parts, "SHA256");
    const std::string data = parts[0] + parts[1];
    const EVP_MD* md = SIFindObjectDigest("SHA256");
    EXPECT_TRUE(SIObjectDigestMatches(md, data.data(), data.size(), p.Signature));
    std::string other = data;
    other[500] ^= 1;
    EXPECT_FALSE(SIObjectDigestMatches(md, other.data(), other.size(), p.Signature));
    // A SHA-256 signature fills 32 of the 64 bytes: a non-zero byte behind it is not it.
    p.Signature[40] = 1;
    EXPECT_FALSE(SIObjectDigestMatches(md, data.data(), data.size(), p.Signature));
    EXPECT_FALSE(SIObjectDigestMatches(nullptr, data.data(), data.size(), p.Signature));
}

struct FramingCase {
    const char* name;
    int cut;            // bytes cut off the end
    int tagsDelta;      // added to the link's tag count
    int sizeDelta;      // added to the link's size
    uint32_t startType; // the first tag's type
    bool ok;
};

TEST(SIObjectCheck, TheObjectsDataIsTakenOnlyFromWholeFraming) {
    const std::vector<std::string> parts = {std::string(300, 'x'), std::string(20, 'y'), std::string(1, 'z')};
    const FramingCase cases[] = {
        {"whole", 0, 0, 0, PL_DM_SI_START, true},
        {"cut by one byte", 1, 0, 0, PL_DM_SI_START, false},
        {"cut into a tag", 200, 0, 0, PL_DM_SI_START, false},
        {"a tag more named", 0, 1, 0, PL_DM_SI_START, false},
        {"a byte more named", 0, 0, 1, PL_DM_SI_START, false},
        {"a byte less named", 0, 0, -1, PL_DM_SI_START, false},
        {"no start tag", 0, 0, 0, PL_DATA, false},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = Framed(parts);
        TlStoreBE32(&bytes[32], c.startType);
        bytes.resize(bytes.size() - static_cast<size_t>(c.cut));
        CPrimaryRecord p = Named(parts, "SHA256");
        p.TagHdrs = static_cast<uint32_t>(static_cast<int>(p.TagHdrs) + c.tagsDelta);
        p.Size = static_cast<uint64_t>(static_cast<int64_t>(p.Size) + c.sizeDelta);
        std::vector<char> data;
        const std::string why = SIObjectDataFromContainer(bytes.data(), bytes.size(), p, data);
        EXPECT_EQ(c.ok, why.empty()) << why;
        if (c.ok) {
            EXPECT_EQ(parts[0] + parts[1] + parts[2], std::string(data.begin(), data.end()));
        }
    }
}

// Many objects through the pool: one wrong among them is reported, by Drain at the
// latest, with the words that name it; Discard forgets it; a pool of one thread and one
// of many give the same answers.
TEST(SIObjectCheck, ThePoolReportsTheFailedObjectAmongManyAndDrainsAll) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CSIObjectCheckPool pool(threads);
        const EVP_MD* md = SIFindObjectDigest("SHA512");
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 100; ++i) {
                std::unique_ptr<SIObjectCheckJob> job = pool.NewJob();
                EXPECT_TRUE(job->data.empty());
                const std::string data(1000 + static_cast<size_t>(i), static_cast<char>(i));
                const CPrimaryRecord p = Named({data}, "SHA512");
                job->data.assign(data.begin(), data.end());
                if (round == 1 && i == 57) job->data[3] ^= 1;
                std::memcpy(job->signature, p.Signature, sizeof job->signature);
                job->md = md;
                job->digestName = "SHA512";
                job->primaryId = static_cast<uint64_t>(i) + 1;
                job->what = "object " + std::to_string(i);
                pool.Submit(std::move(job));
            }
            std::string text;
            uint64_t primary = 0;
            if (round == 0) {
                EXPECT_TRUE(pool.Drain(text, primary)) << text;
                EXPECT_FALSE(pool.Failed(text, primary));
            } else {
                EXPECT_FALSE(pool.Drain(text, primary));
                EXPECT_EQ(58u, primary);
                EXPECT_NE(std::string::npos, text.find("object 57: the data read there does not match the signature "
                                                       "(SHA512)"))
                    << text;
                EXPECT_TRUE(pool.Failed(text, primary));
                pool.Discard();
                EXPECT_FALSE(pool.Failed(text, primary));
            }
        }
    }
}

}  // namespace
