// The stream builder's deduplicated runs: what the dedup tests feed the deduplicating
// mover must be a stream a client could send, with signatures that name the objects
// exactly as they will lie in a container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/SIDB/SILinkHdr.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

SPlSignatureBuffer HostSignature(const BuiltTag& tag) {
    SPlSignatureBuffer buf;
    EXPECT_EQ(tag.data.size(), sizeof buf);
    std::memcpy(&buf, tag.data.data(), sizeof buf);
    ConvertByteOrder(&buf);
    return buf;
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST(DedupStreamBuilder, Sha512IsTheStandardDigest) {
    const std::string abc = "abc";
    const auto d = StreamBuilder::Sha512(std::vector<char>(abc.begin(), abc.end()));
    EXPECT_EQ(Hex(d.data(), d.size()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// A run of three tags closed by its signature: the tags are dedup-able, carry archive
// file 0 and sequence number 0, and the signature buffer describes the run.
TEST(DedupStreamBuilder, SignatureDescribesTheRunAsStored) {
    StreamBuilder b(7);
    b.FileHeader().DedupObject(10000, 3, 3, SignatureOptions{5});
    ASSERT_EQ(b.Tags().size(), 5u);
    ASSERT_EQ(b.Objects().size(), 1u);
    const BuiltObject& obj = b.Objects()[0];
    EXPECT_EQ(obj.firstTag, 1u);
    EXPECT_EQ(obj.tagCount, 3u);
    EXPECT_EQ(obj.signatureTag, 4u);
    EXPECT_EQ(obj.dataSize, 10000u);
    EXPECT_EQ(obj.logicalSize, 10000u);
    EXPECT_EQ(obj.stored.size(), 10000u + 3 * 96);
    EXPECT_EQ(obj.Footprint(), 10000u + 5 * 96);

    std::vector<char> expected;
    for (size_t i = 1; i <= 3; ++i) {
        const BuiltTag& t = b.Tags()[i];
        EXPECT_EQ(t.header.flags & kDedupableFlag, kDedupableFlag);
        EXPECT_EQ(t.header.afile_id, 0u);
        EXPECT_EQ(t.header.seq_no, 0u);
        EXPECT_EQ(t.header.buf_type, PL_DATA);
        const std::vector<char> one = StreamBuilder::Serialize(t, 0);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(obj.stored, expected);

    const BuiltTag& sig = b.Tags()[4];
    EXPECT_EQ(sig.header.buf_type, PL_FS_SIGNATURE);
    EXPECT_EQ(sig.header.flags & kDedupableFlag, 0u);
    EXPECT_EQ(sig.header.afile_id, 7u);
    const SPlSignatureBuffer host = HostSignature(sig);
    EXPECT_EQ(host.SigType, 5u);
    EXPECT_EQ(host.TagHdrCount, 3u);
    EXPECT_EQ(host.DataSize, 10000u);
    // The digest is of the run's data bytes alone, as a client signs an object.
    std::vector<char> data;
    for (size_t i = 1; i <= 3; ++i) data.insert(data.end(), b.Tags()[i].data.begin(), b.Tags()[i].data.end());
    EXPECT_EQ(data.size(), 10000u);
    const auto digest = StreamBuilder::Sha512(data);
    EXPECT_EQ(0, std::memcmp(host.Signature, digest.data(), 64));
    EXPECT_EQ(0, std::memcmp(obj.signature.data(), digest.data(), 64));
}

// Equal data makes equal objects whatever comes before it, in which archive file and
// however the stream is cut into pipeline buffers; other data makes another object.
TEST(DedupStreamBuilder, EqualDataMakesEqualObjects) {
    StreamBuilder a(1);
    a.DedupObject(5000, 9, 2);
    StreamBuilder b(2, 500);
    b.FileHeader().Text("before").DedupObject(4000, 8).DedupObject(5000, 9, 2).DedupObject(5000, 10, 2);
    ASSERT_EQ(b.Objects().size(), 3u);
    EXPECT_EQ(a.Objects()[0].stored, b.Objects()[1].stored);
    EXPECT_EQ(a.Objects()[0].signature, b.Objects()[1].signature);
    EXPECT_NE(b.Objects()[1].signature, b.Objects()[2].signature);

    // As stored, each tag carries the archive file that wrote it; the signature does not
    // depend on it.
    const std::vector<char> forFive = a.Objects()[0].StoredFor(5);
    ASSERT_EQ(a.Objects()[0].stored.size(), forFive.size());
    size_t differing = 0;
    for (size_t i = 0; i < forFive.size(); ++i) differing += forFive[i] != a.Objects()[0].stored[i] ? 1 : 0;
    EXPECT_EQ(2u, differing) << "one byte of the archive-file id in each of the two headers";
    EXPECT_EQ(5u, HostHeader(forFive.data()).afile_id);
    EXPECT_EQ(5u, HostHeader(forFive.data() + a.Objects()[0].headerOffsets[1]).afile_id);

    // Cut into small buffers, the run's tags still carry the bytes the signature covers
    // once next_offset is zeroed, as the mover stores them.
    std::vector<char> fromBuffers;
    for (const auto& buf : b.Buffers(3000)) {
        WalkPipelineBuffer(buf.data(), buf.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
            if ((h.flags & kDedupableFlag) == 0) return true;
            BuiltTag t;
            t.header = h;
            t.data.assign(data, data + TagDataSize(h));
            const std::vector<char> one = StreamBuilder::Serialize(t, 0);
            fromBuffers.insert(fromBuffers.end(), one.begin(), one.end());
            return true;
        });
    }
    std::vector<char> allStored;
    for (const auto& o : b.Objects()) allStored.insert(allStored.end(), o.stored.begin(), o.stored.end());
    EXPECT_EQ(fromBuffers, allStored);

    // Back-to-back tags as a mover keeps them, next_offset of their buffers included.
    std::vector<char> kept = b.Buffers(1000000).front();
    EXPECT_EQ(b.Concatenated(), StreamBuilder::WithoutNextOffsets(kept));
}

// A signature only closes the dedup-able tags after the last tag that is not: data the
// client did not mark stays out of the object.
TEST(DedupStreamBuilder, RunStartsAfterTheLastPlainTag) {
    StreamBuilder b;
    b.DedupData(StreamBuilder::PatternBytes(100, 1)).Text("plain").DedupData(StreamBuilder::PatternBytes(200, 2));
    b.Signature();
    ASSERT_EQ(b.Objects().size(), 1u);
    EXPECT_EQ(b.Objects()[0].firstTag, 2u);
    EXPECT_EQ(b.Objects()[0].tagCount, 1u);
    EXPECT_EQ(b.Objects()[0].dataSize, 200u);
}

// Faulty signatures for the mover's checks: the buffer announces what the options say
// and the run is not recorded as an object; with tag CRCs the signed bytes carry them.
TEST(DedupStreamBuilder, SignatureOptions) {
    StreamBuilder b;
    SignatureOptions off;
    off.dataSizeDelta = 1;
    off.tagCountDelta = -1;
    b.DedupObject(300, 1, 2, off);
    EXPECT_TRUE(b.Objects().empty());
    const SPlSignatureBuffer host = HostSignature(b.Tags().back());
    EXPECT_EQ(host.DataSize, 301u);
    EXPECT_EQ(host.TagHdrCount, 1u);

    SignatureOptions crc;
    crc.tagCrc = true;
    b.DedupObject(300, 2, 1, crc);
    ASSERT_EQ(b.Objects().size(), 1u);
    const std::vector<char>& stored = b.Objects()[0].stored;
    EXPECT_NE(StoredTagCrc32(stored.data()), 0u);
    EXPECT_EQ(CalcAndCheckCrc32(stored.data(), nullptr, true), 0);
    const std::vector<char> data(stored.begin() + 96, stored.end());
    EXPECT_EQ(0, std::memcmp(HostSignature(b.Tags().back()).Signature, StreamBuilder::Sha512(data).data(), 64));
}

}  // namespace
}  // namespace test
}  // namespace vh
