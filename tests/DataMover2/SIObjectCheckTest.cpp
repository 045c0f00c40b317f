// The pieces of the check of deduplicated objects against their links: the strong
// digests taken by name, an object's data taken out of its container bytes, and the
// pool of checking threads, which reports the first failure among many objects and
// waits for all of them before a reader may report an end of data.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/SIObjectCheck.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"

namespace {

constexpr size_t kObjectTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

std::string TagHeaderBytes(uint32_t type, uint32_t size) {
    std::string h(kObjectTagHdr, '\0');
    std::memcpy(&h[0], "TAGHD01", 8);
    TlStoreBE32(&h[32], type);
    TlStoreBE32(&h[36], size);
    return h;
}

// An object of `parts` tags as its container holds it.
std::string Framed(const std::vector<std::string>& parts) {
    std::string s = TagHeaderBytes(PL_DM_SI_START, 0);
    for (const std::string& p : parts) s += TagHeaderBytes(PL_DATA, static_cast<uint32_t>(p.size())) + p;
    return s + TagHeaderBytes(PL_DM_SI_END, 0);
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

// The same framing fed in pieces of any size, as a reader streams an object it does not
// hold whole: the same verdict and the same data, and the streamed proof agrees with the
// proof in place; a piece past the object's end is a failure, not read on.
TEST(SIObjectCheck, FramingStreamedInPiecesJudgesAsTheWholeBytes) {
    const std::vector<std::string> parts = {std::string(300, 'x'), std::string(), std::string(20, 'y'),
                                            std::string(1, 'z')};
    const EVP_MD* md = SIFindObjectDigest("SHA512");
    for (int harm = 0; harm < 6; ++harm) {
        std::string bytes = Framed(parts);
        CPrimaryRecord p = Named(parts, "SHA512");
        if (harm == 1) bytes.resize(bytes.size() - 1);                 // cut short
        if (harm == 2) TlStoreBE32(&bytes[kObjectTagHdr + 36], 400);   // a tag runs into the end tag
        if (harm == 3) bytes[kObjectTagHdr + kObjectTagHdr + 5] ^= 1;  // data changed: only the digest tells
        if (harm == 4) std::memcpy(&bytes[bytes.size() - kObjectTagHdr], "TAGHD02", 7);  // no end tag
        if (harm == 5) bytes += std::string(kObjectTagHdr, 'q');       // more than the object
        std::vector<char> whole;
        const bool wholeOk = SIObjectDataFromContainer(bytes.data(), bytes.size(), p, whole).empty();
        std::string whyInPlace;
        const int inPlace = SIProveObjectBytes(md, bytes.data(), bytes.size(), p, whyInPlace);
        for (size_t piece : {size_t(1), size_t(7), size_t(95), size_t(96), size_t(97), size_t(4096)}) {
            SCOPED_TRACE("harm " + std::to_string(harm) + ", pieces of " + std::to_string(piece));
            std::vector<char> streamed;
            CSIObjectFraming framing(p, [&](const char* d, size_t n) { streamed.insert(streamed.end(), d, d + n); });
            CSIStreamedObjectProof proof(md, p);
            for (size_t at = 0; at < bytes.size(); at += piece) {
                const size_t n = std::min(piece, bytes.size() - at);
                framing.Feed(bytes.data() + at, n);
                proof.Feed(bytes.data() + at, n);
            }
            const std::string why = framing.Finish();
            EXPECT_EQ(wholeOk, why.empty()) << why;
            if (wholeOk) {
                EXPECT_EQ(whole, streamed);
            }
            std::string whyStreamed;
            EXPECT_EQ(inPlace, proof.Finish(whyStreamed)) << whyStreamed;
        }
        EXPECT_EQ(harm == 0 || harm == 3, wholeOk);
        EXPECT_EQ(harm == 0 ? 0 : harm == 3 ? 1 : -1, inPlace);
    }
}

// A failed proof asks which digest made the signature: another one than the store's
// names a wrong record of the store, not a wrong object; changed data is made by none.
TEST(SIObjectCheck, TheDigestThatMadeASignatureIsNamedOnlyWhenItIsAnother) {
    const std::vector<std::string> parts = {std::string(5000, 'd'), "end"};
    const std::string data = parts[0] + parts[1];
    const std::string bytes = Framed(parts);
    for (const char* signer : {"SHA256", "SHA512", "SHA384", "SHA3-256", "BLAKE2b512", "SHA512-256"}) {
        const CPrimaryRecord p = Named(parts, signer);
        for (const char* recorded : {"SHA256", "SHA512", "SHA3-512"}) {
            SCOPED_TRACE(std::string(signer) + " signed, " + recorded + " recorded");
            const EVP_MD* md = SIFindObjectDigest(recorded);
            const std::string expected = std::string(signer) == recorded ? "" : signer;
            EXPECT_EQ(expected, SIDigestThatSigned(data.data(), data.size(), p.Signature, md));
            EXPECT_EQ(expected, SIDigestThatSignedObject(bytes.data(), bytes.size(), p, md));
            std::string other = data;
            other[100] ^= 1;
            EXPECT_EQ("", SIDigestThatSigned(other.data(), other.size(), p.Signature, md));
        }
    }
    // A weak digest names what signed, though nothing is proven with it.
    CPrimaryRecord md5;
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md5.Signature, &len, EVP_md5(), nullptr);
    EXPECT_EQ("MD5", SIDigestThatSigned(data.data(), data.size(), md5.Signature, SIFindObjectDigest("SHA256")));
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
