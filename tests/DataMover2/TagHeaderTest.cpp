// The pipeline tag header converter, the ZN file-header byte-order functions and the
// pipeline stream builder that later tests drive the movers with.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "tests/support/StreamBuilder.h"

namespace {

// A header in network order, built byte by byte as the pipeline sends it.
std::vector<uint8_t> NetworkHeader(uint32_t bufType, uint32_t bufSize, uint32_t storedSize, uint32_t sizeChanged,
                                   const char* magic = "TAGHD01") {
    // A header is 96 bytes, and the writes below cover offsets 0 to 95 without a gap, so a field
    // moved in the layout must be moved here by hand too.
    std::vector<uint8_t> b(96, 0);
    std::memcpy(b.data(), magic, 7);
    b[7] = 0;
    // Shifting from the top byte down gives network order whatever the host's own order, so the
    // input does not depend on the conversion functions under test.
    auto put64 = [&b](size_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    };
    // For example 500 (0x1F4) is stored as 00 00 01 F4.
    auto put32 = [&b](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // The bytes within each of these two values differ, and so do the values, so a half-swapped
    // word or a field read from the wrong offset cannot pass by chance.
    put64(8, 0x0102030405060708ull);   // chunk_id
    put64(16, 0x1112131415161718ull);  // seq_no
    for (int i = 0; i < 8; ++i) b[24 + i] = static_cast<uint8_t>(0xE0 + i);  // enc_param
    put32(32, bufType);
    put32(36, bufSize);
    put32(40, storedSize);
    put32(44, 77);          // afile_id
    put32(48, 0xA1A2A3A4);  // aux_word1
    put32(52, 0xB1B2B3B4);  // aux_word2
    put32(56, 4096);        // next_offset
    put32(60, 0x00050001);  // compenc
    b[64] = 1; b[65] = 2; b[66] = 3; b[67] = 4;  // raw_bytes
    put32(68, sizeChanged);
    put32(72, 0x40);        // flags
    b[76] = 0xC1; b[77] = 0xC2; b[78] = 0xC3; b[79] = 0xC4;  // enc_param2
    for (int i = 0; i < 16; ++i) b[80 + i] = static_cast<uint8_t>(0x90 + i);  // reserved
    return b;
}

// A view into the vector, not a copy: the vector must hold at least 96 bytes and outlive the
// pointer.
const _PIPE_LINE_TAG_HEADER* H(const std::vector<uint8_t>& b) {
    return reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(b.data());
}

}  // namespace

TEST(TagHeaderTest, ConvertsEveryFieldToHostOrderAndCarriesTheRawBytes) {
    const auto in = NetworkHeader(PL_DATA, 500, 0, 0);
    _PIPE_LINE_TAG_HEADER out;
    ASSERT_EQ(0, convertFromntohTagHeader(&out, H(in)));
    // Eight bytes are compared so that the NUL after the seven letters is checked as well.
    EXPECT_EQ(0, std::memcmp(out.magic, "TAGHD01\0", 8));
    EXPECT_EQ(0x0102030405060708ull, out.chunk_id);
    EXPECT_EQ(0x1112131415161718ull, out.seq_no);
    EXPECT_EQ(PL_DATA, out.buf_type);
    EXPECT_EQ(500u, out.buf_size);
    EXPECT_EQ(0u, out.stored_size);
    EXPECT_EQ(77u, out.afile_id);
    EXPECT_EQ(0xA1A2A3A4u, out.aux_word1);
    EXPECT_EQ(0xB1B2B3B4u, out.aux_word2);
    EXPECT_EQ(4096u, out.next_offset);
    EXPECT_EQ(0x00050001u, out.compenc);
    EXPECT_EQ(0x40u, out.flags);
    // Carried unconverted.
    EXPECT_EQ(0, std::memcmp(out.enc_param, in.data() + 24, 8));
    EXPECT_EQ(0, std::memcmp(out.raw_bytes, in.data() + 64, 4));
    EXPECT_EQ(0, std::memcmp(out.enc_param2, in.data() + 76, 4));
    EXPECT_EQ(0, std::memcmp(out.reserved, in.data() + 80, 16));
    // With a stored size of 0 the data size falls back to buf_size.
    EXPECT_EQ(500u, TagDataSize(out));
}

// The converter raises size_changed to 1 only when the stored size is non-zero and differs from
// the buffer size. Otherwise the incoming value passes through, which the inputs 7 and 5 prove: a
// converter that reset the field to 0 would fail on them.
TEST(TagHeaderTest, SizeChangedFollowsStoredAndBufferSize) {
    struct Case {
        uint32_t bufSize, storedSize, sizeChangedIn, expected;
    } cases[] = {
        {500, 0, 0, 0},    // nothing stored apart: keeps its input
        {500, 0, 7, 7},
        {500, 300, 0, 1},  // stored differs: set
        {500, 500, 0, 0},  // equal: keeps its input
        {500, 500, 5, 5},
    };
    for (const auto& c : cases) {
        const auto in = NetworkHeader(PL_DATA, c.bufSize, c.storedSize, c.sizeChangedIn);
        _PIPE_LINE_TAG_HEADER out;
        ASSERT_EQ(0, convertFromntohTagHeader(&out, H(in)));
        EXPECT_EQ(c.expected, out.size_changed) << c.bufSize << "/" << c.storedSize << "/" << c.sizeChangedIn;
    }
}

TEST(TagHeaderTest, RefusesNullAndBadMagicAndLeavesTheOutputAlone) {
    // This magic differs in its seventh character, the last one compared, so a shorter comparison
    // would wrongly accept it.
    auto bad = NetworkHeader(PL_DATA, 10, 0, 0, "TAGHD02");
    _PIPE_LINE_TAG_HEADER out;
    // The fill pattern makes a partial write visible: the magic has to be checked before the first
    // output byte is stored.
    std::memset(&out, 0x5C, sizeof out);
    EXPECT_EQ(-1, convertFromntohTagHeader(&out, H(bad)));
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(0x5C, reinterpret_cast<uint8_t*>(&out)[i]);
    EXPECT_EQ(-1, convertFromntohTagHeader(nullptr, H(bad)));
    EXPECT_EQ(-1, convertFromntohTagHeader(&out, nullptr));

    // Only seven bytes of the magic are compared; the output's eighth is NUL.
    auto letter = NetworkHeader(PL_DATA, 10, 0, 0);
    letter[7] = 'X';
    ASSERT_EQ(0, convertFromntohTagHeader(&out, H(letter)));
    EXPECT_EQ(0, std::memcmp(out.magic, "TAGHD01\0", 8));
}

// Source and destination may be the same header. Converting twice restores the input because a
// byte swap undoes itself, but only for a header like this one: with a differing stored size,
// size_changed would be set from 0 and the last comparison would fail.
TEST(TagHeaderTest, InPlaceEqualsSeparateAndTwiceGivesTheInputBack) {
    auto in = NetworkHeader(PL_FS_HDR, 1160, 0, 0);
    _PIPE_LINE_TAG_HEADER separate;
    ASSERT_EQ(0, convertFromntohTagHeader(&separate, H(in)));
    // The conversion works on a copy, since the untouched input is needed for the final
    // comparison.
    auto inPlace = in;
    auto* p = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(inPlace.data());
    ASSERT_EQ(0, convertFromntohTagHeader(p, p));
    EXPECT_EQ(0, std::memcmp(p, &separate, 96));
    ASSERT_EQ(0, convertFromntohTagHeader(p, p));
    EXPECT_EQ(0, std::memcmp(p, in.data(), 96));
}

// The same function also serves the way out, from host to network order, because the swap is
// symmetric.
TEST(TagHeaderTest, HostHeaderInZeroedMemoryKeepsZerosInTheCarriedBytes) {
    _PIPE_LINE_TAG_HEADER host;
    std::memset(&host, 0, sizeof host);
    std::memcpy(host.magic, "TAGHD01", 7);
    host.buf_type = PL_SDM_PADDING;
    host.buf_size = 1000;
    _PIPE_LINE_TAG_HEADER net;
    ASSERT_EQ(0, convertFromntohTagHeader(&net, &host));
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&net);
    // The three ranges are the byte arrays carried unconverted: enc_param, raw_bytes, then
    // enc_param2 together with reserved.
    for (int i = 24; i < 32; ++i) EXPECT_EQ(0, b[i]);
    for (int i = 64; i < 68; ++i) EXPECT_EQ(0, b[i]);
    for (int i = 76; i < 96; ++i) EXPECT_EQ(0, b[i]);
    EXPECT_EQ(0x00, b[36]);
    EXPECT_EQ(0x03, b[38]);
    EXPECT_EQ(0xE8, b[39]);  // 1000 big-endian
}

TEST(TagHeaderTest, NtohllReversesTheBytesOnThisHost) {
    // The expected value holds on a little-endian host; the round trip below does not depend on
    // the host's order.
    EXPECT_EQ(0x0807060504030201ull, ntohll(0x0102030405060708ull));
    EXPECT_EQ(42ull, ntohll(ntohll(42ull)));
}

TEST(ZNFileHeaderTest, ByteOrderConvertsTheFixedPartAndBoundsTheText) {
    std::vector<uint8_t> src(ZN_FILE_HEADER_SIZE, 0);
    src[3] = 1;                 // version 1
    // The flags are one 64-bit word at offsets 48 to 55, so the lowest byte is the last.
    src[48] = 0x00; src[55] = 0x41;  // flags 0x41
    src[100] = 0xAA; src[103] = 0xBB;  // carried bytes
    src[108 + 2] = 0x02;        // attrFlags 0x200
    src[131] = 43;              // kind 43
    std::memset(src.data() + 132, 'x', ZN_FILE_HEADER_TEXT_SIZE);  // no NUL in the text
    // The non-zero fill shows that the terminating NUL checked below was written by the conversion
    // and not left over from the buffer.
    std::vector<uint8_t> dst(ZN_FILE_HEADER_SIZE, 0x77);
    auto* s = reinterpret_cast<_ZN_FILE_HEADER*>(src.data());
    auto* d = reinterpret_cast<_ZN_FILE_HEADER*>(dst.data());
    EXPECT_EQ(0, ConvertZNFileHeaderByteOrder(s, d));
    EXPECT_EQ(1u, d->version);
    EXPECT_EQ(0x41ull, d->flags);
    EXPECT_EQ(0x200u, d->attrFlags);
    EXPECT_EQ(43u, d->dataKind);
    EXPECT_EQ(0xAA, d->raw100[0]);
    EXPECT_EQ(0xBB, d->raw100[3]);
    EXPECT_EQ('x', d->text[0]);
    EXPECT_EQ('\0', d->text[ZN_FILE_HEADER_TEXT_SIZE - 1]);

    // For version 1 and kind 43 the fix moves flag 0x1 to the top bit and 0x40 to
    // 0x0200000000000000, clearing both old positions.
    ZNFileHeaderVersionFix(d);
    EXPECT_EQ(0x8000000000000000ull | 0x0200000000000000ull, d->flags);

    // In place: the same fixed part, the text untouched.
    ConvertZNFileHeaderByteOrderInPlace(s);
    // Unlike the two-buffer form, this one adds no NUL, so text that fills the field stays
    // unterminated and must not be read as a C string.
    EXPECT_EQ(0x41ull, s->flags);
    EXPECT_EQ('x', s->text[ZN_FILE_HEADER_TEXT_SIZE - 1]);
}

TEST(ZNFileHeaderTest, VersionFixOnlyForOldVersionsOfTheNamedKinds) {
    struct Case {
        uint32_t version, kind;
        uint64_t flags, expected;
    } cases[] = {
        {2, 43, 0x41, 0x41},
        {1, 26, 0x41, 0x41},
        {0, 25, 0x40, 0x0200000000000000ull},
        {1, 96, 0x1, 0x8000000000000000ull},
        {1, 30, 0x8000000000000001ull, 0x8000000000000000ull},
        {1, 43, 0x41, 0x8200000000000000ull},
    };
    // Version 2 and kind 26 keep their flags. In the kind 30 row the top bit is already set, and
    // moving 0x1 onto it must leave it set.
    for (const auto& c : cases) {
        _ZN_FILE_HEADER h;
        InitializeZNFileHeader(&h);
        h.version = c.version;
        h.dataKind = c.kind;
        h.flags = c.flags;
        ZNFileHeaderVersionFix(&h);
        EXPECT_EQ(c.expected, h.flags) << c.version << "/" << c.kind;
    }
    InitializeZNFileHeader(nullptr);  // tolerated
    uint8_t a[ZN_FILE_SIG_OPT_HEADER_SIZE], b[ZN_FILE_SIG_OPT_HEADER_SIZE];
    // Neighbouring bytes differ, so any swapping of this header would show; it is expected to come
    // through byte for byte.
    for (size_t i = 0; i < sizeof a; ++i) a[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(0, NetToHostZNFileSigOptHeader(a, b));
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

TEST(StreamBuilderTest, BuffersChainTagsByNextOffsetInNetworkOrder) {
    vh::test::StreamBuilder sb(9);
    sb.FileHeader(ZN_FH_FLAG_SKIP_DATA, 0x4, "a.txt").Data(1000, 1).Text("hello").Pad(200);
    // Each of the four tags adds a 96-byte header to its payload, while the logical size counts
    // only the data and text, 1000 + 5, without the file header and the padding.
    EXPECT_EQ(4 * 96 + 1160 + 1000 + 5 + 200u, sb.PhysicalSize());
    EXPECT_EQ(1005u, sb.LogicalSize());

    const std::vector<char> buf = sb.Buffer();
    ASSERT_EQ(sb.PhysicalSize(), buf.size());
    // First header on the wire: big-endian type and size, next_offset to the second tag.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf.data());
    // Offset 35 is the low byte of the big-endian buf_type, and offset 56 holds next_offset: 96 +
    // 1160 = 1256.
    EXPECT_EQ(0x80, b[35]);
    EXPECT_EQ(static_cast<uint32_t>(96 + 1160), ntohl(*reinterpret_cast<const uint32_t*>(b + 56)));

    std::vector<uint32_t> types;
    std::vector<uint64_t> seqs;
    // The walker hands over tag headers already in host order and returns the number of tags, but
    // the payload is still as it was on the wire.
    int n = vh::test::WalkPipelineBuffer(buf.data(), buf.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* d) {
        types.push_back(h.buf_type);
        seqs.push_back(h.seq_no);
        EXPECT_EQ(9u, h.afile_id);
        if (h.buf_type == PL_FS_HDR) {
            _ZN_FILE_HEADER zn;
            // The file header is copied out before it is converted, which leaves the const buffer
            // unchanged and gives the struct proper alignment.
            std::memcpy(&zn, d, sizeof zn);
            ConvertZNFileHeaderByteOrderInPlace(&zn);
            EXPECT_EQ(ZN_FH_FLAG_SKIP_DATA, zn.flags);
            EXPECT_EQ(0x4u, zn.attrFlags);
            EXPECT_STREQ("a.txt", zn.text);
        }
        if (h.buf_type == PL_SDM_PADDING) {
            for (uint32_t i = 0; i < h.buf_size; ++i) EXPECT_EQ('\0', d[i]);
        }
        return true;
    });
    EXPECT_EQ(4, n);
    // Text goes out as an ordinary data tag, and file header and padding tags use up sequence
    // numbers too.
    EXPECT_EQ((std::vector<uint32_t>{PL_FS_HDR, PL_DATA, PL_DATA, PL_SDM_PADDING}), types);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), seqs);
}

TEST(StreamBuilderTest, CutsBuffersAndCountsSequencesPerArchiveFile) {
    // The builder starts in archive file 1 at sequence number 5. File 2 also starts at 5, and
    // returning to file 1 resumes at 6.
    vh::test::StreamBuilder sb(1, 5);
    sb.Data(100).ArchiveFile(2).Data(100).ArchiveFile(1).Data(100);
    vh::test::TagOptions stored;
    stored.hasStoredSize = true;
    stored.storedSize = 40;
    sb.Data(100, 3, stored);
    // A tag with 100 data bytes takes 196, so a limit of 392 is filled exactly by two. The other
    // two need 196 + 136 = 332 and share the second buffer.
    const auto buffers = sb.Buffers(2 * 196);
    ASSERT_EQ(2u, buffers.size());
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    for (const auto& buf : buffers)
        vh::test::WalkPipelineBuffer(buf.data(), buf.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char*) {
            seen.emplace_back(h.afile_id, h.seq_no);
            return true;
        });
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint64_t>>{{1, 5}, {2, 5}, {1, 6}, {1, 7}}), seen);
    // The last tag carries 40 stored bytes and says its size changed.
    const auto all = sb.Concatenated();
    // The last tag contributes only its 40 stored bytes, not the 100 of its buffer size: 588 + 136
    // = 724.
    EXPECT_EQ(3 * 196 + 96 + 40u, all.size());
    uint32_t lastChanged = 0;
    EXPECT_EQ(4, vh::test::WalkConcatenatedTags(all.data(), all.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char*) {
        // Overwritten for each tag, so after the walk it holds the value of the fourth.
        lastChanged = h.size_changed;
        return true;
    }));
    EXPECT_EQ(1u, lastChanged);
    // A buffer cut short is refused.
    EXPECT_EQ(-1, vh::test::WalkConcatenatedTags(all.data(), all.size() - 1,
                                                 [](const _PIPE_LINE_TAG_HEADER&, const char*) { return true; }));
}
