// A backup to a deduplicated store that is not in dedup-device mode (the legacy layout:
// each object's data in a data file of its own, reference headers around it in the
// chunk metadata file) runs in a child process; a restore in this process reads the
// archive file back tag by tag and gets the stream that was sent. The only differences
// allowed are the ones every restore stamps: the chunk id with flag 0x40, flag 0x2
// cleared, the archive-file id at 44 (dedup-able tags were sent with 0) and at 80.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr int kLegacyHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint32_t kLegacyAf = 131;
constexpr size_t kBufferBytes = 256 * 1024;

_PIPE_LINE_TAG_HEADER LegacyHostOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

// Empty when the restored tag `got` is the sent tag `wire` up to what a restore stamps.
std::string Difference(const std::vector<char>& wire, const std::vector<char>& got, uint32_t afId = kLegacyAf) {
    if (wire.size() != got.size()) return "size " + std::to_string(got.size()) + " for " + std::to_string(wire.size());
    const _PIPE_LINE_TAG_HEADER want = LegacyHostOf(wire.data());
    const _PIPE_LINE_TAG_HEADER h = LegacyHostOf(got.data());
    if (h.afile_id != afId) return "afile_id " + std::to_string(h.afile_id);
    if ((h.flags & PL_TAG_FLAG_CHUNK_ID_SET) == 0 || h.chunk_id == 0) return "no chunk id";
    if ((h.flags & ~PL_TAG_FLAG_CHUNK_ID_SET) != (want.flags & ~(PL_TAG_FLAG_CLEARED_ON_RESTORE | PL_TAG_FLAG_CHUNK_ID_SET)))
        return "flags " + std::to_string(h.flags);
    // A restored tag stands alone: it names no next tag.
    if (h.next_offset != 0) return "next_offset " + std::to_string(h.next_offset);
    const size_t next = offsetof(_PIPE_LINE_TAG_HEADER, next_offset);
    // A backup with CRCs on media stores each tag's CRC in its header, which the
    // restore hands on: it must be the CRC of the tag's data.
    const bool crcStored = std::memcmp(&wire[kTagDataCrcOffset], &got[kTagDataCrcOffset], 4) != 0;
    if (crcStored && CalcAndCheckCrc32(got.data(), nullptr, true) != 0) return "CRC word does not match the data";
    for (size_t b = 0; b < got.size(); ++b) {
        const bool stamped = (b >= 8 && b < 16) || (b >= 44 && b < 48) || (b >= 72 && b < 76) || (b >= 80 && b < 84) ||
                             (b >= next && b < next + 4) ||
                             (crcStored && b >= kTagDataCrcOffset && b < kTagDataCrcOffset + 4);
        if (!stamped && wire[b] != got[b]) return "byte " + std::to_string(b) + " differs";
    }
    return "";
}

class DedupLegacyRestore : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);   // 1 MB chunks: the backup spans several
    }

    // Objects of `minSize` to `minSize` + 40 KB in one to three dedup-able tags, some
    // closed by a signature, some by a plain tag, a file header every few objects; the
    // stream ends inside an object, which the chunk close leaves without its end.
    static StreamBuilder MakeStream(uint32_t objects = 70, size_t minSize = 20000, uint32_t seed = 0,
                                    uint32_t afId = kLegacyAf) {
        StreamBuilder s(afId);
        vh::test::TagOptions dedupable;
        dedupable.flags = vh::test::kDedupableFlag;
        s.FileHeader(0, 0, "file-0");
        for (uint32_t n = 0; n < objects; ++n) {
            const uint32_t i = n + seed;
            const size_t size = minSize + (i * 7919u) % 40000;
            if (i % 3 == 0) {
                s.DedupObject(size, i, 1 + i % 3);
            } else {
                s.DedupData(StreamBuilder::PatternBytes(size / 2, i));
                if (i % 5 == 1) s.Tag(PL_FS_OPT_HDR, StreamBuilder::PatternBytes(60, i), dedupable);
                s.DedupData(StreamBuilder::PatternBytes(size - size / 2, i + 500));
            }
            if (i % 4 != 0) s.Data(100 + (i * 37) % 900, 1000 + i);
            if (i % 9 == 8) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        s.DedupData(StreamBuilder::PatternBytes(30000, 9999 + seed));
        return s;
    }

    // Backs the buffers up in a child process, as a backup process would; "" or why not.
    std::string BackUpInChild(const std::vector<std::vector<char>>& buffers, uint32_t afId = kLegacyAf) {
        const DMInitParams writeParams = Params(true);
        const DMArchiveFileInit init = Job().CreateParams(afId);
        const vh::test::ChildResult child = vh::test::RunInChild([&](std::string& report) {
            DataMoverSingleInstancer mover(false, false);
            std::vector<PipelineBuffer> pipeline;
            for (const auto& bytes : buffers) {
                PipelineBuffer b;
                b.afileId = afId;
                b.bytes = bytes;
                pipeline.push_back(std::move(b));
            }
            DMArchiveFileInit create = init;
            int rc = mover.Init(writeParams, nullptr);
            if (rc == 0) rc = mover.Create(writeParams, create, nullptr);
            if (rc == 0) rc = vh::test::SendBuffers(mover, pipeline);
            if (rc == 0) rc = mover.Close(afId, nullptr);
            if (rc != 0) report = mover.getErrorString() != nullptr ? mover.getErrorString() : "failed";
            mover.Destroy(nullptr);
            return rc == 0 ? 0 : 1;
        });
        return child.Ok() ? "" : child.Describe();
    }

    // Zeroes the CRC word of every offset tag in the chunk metadata files of the archive
    // file's chunks, as the writer left them before offset tags carried a CRC; the
    // number of tags changed.
    size_t DropOffsetTagCrcs(uint32_t afId) {
        size_t changed = 0;
        for (const auto& chunk : site->ArchiveFileChunks(afId, dedup.group.copyId)) {
            const std::string name = "CHUNK_META_DATA_" + std::to_string(chunk.chunkId);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(temp->folder())) {
                if (entry.path().filename() != name) continue;
                std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
                std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                for (size_t at = 0; at + kLegacyHdr <= bytes.size(); ++at) {
                    if (std::memcmp(&bytes[at], "TAGHD01", 8) != 0) continue;
                    if (LegacyHostOf(&bytes[at]).buf_type != PL_DM_SI_METADATA_OFFSET_HDR) continue;
                    f.seekp(static_cast<std::streamoff>(at + kTagDataCrcOffset));
                    f.write("\0\0\0\0", 4);
                    ++changed;
                }
            }
        }
        return changed;
    }

    // Restores the archive file tag by tag and compares it with what was sent.
    void ExpectRestoredAsSent(const std::vector<std::vector<char>>& buffers, uint32_t afId = kLegacyAf) {
        DataMoverSingleInstancer mover(false, false);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(afId))) << mover.getErrorString();
        const std::vector<std::vector<char>> want = SentTags(buffers);
        std::vector<char> tag;
        size_t got = 0;
        int64_t position = 0;
        for (;;) {
            const int rc = vh::test::ReadNextTag(mover, tag);
            ASSERT_NE(-1, rc) << "tag " << got << ": " << mover.getErrorString();
            if (rc == 0) break;
            ASSERT_LT(got, want.size()) << "more tags than were sent";
            ASSERT_EQ("", Difference(want[got], tag, afId)) << "tag " << got << " of type " << LegacyHostOf(tag.data()).buf_type;
            ++got;
            position = mover.GetCurrentArchiveFileOffset(false);
        }
        EXPECT_EQ(want.size(), got);
        int64_t stream = 0;
        for (const auto& t : want) stream += static_cast<int64_t>(t.size());
        EXPECT_EQ(stream, position) << "the read position counts what the backup counted";
        mover.Destroy(nullptr);
    }

    // The tags as they went over the wire in their pipeline buffers, signatures left out:
    // what a restore must return.
    static std::vector<std::vector<char>> SentTags(const std::vector<std::vector<char>>& buffers) {
        std::vector<std::vector<char>> out;
        for (const auto& buffer : buffers) {
            vh::test::WalkPipelineBuffer(buffer.data(), buffer.size(),
                                         [&](const _PIPE_LINE_TAG_HEADER& h, const char* d) {
                                             if (h.buf_type != PL_FS_SIGNATURE && h.buf_type != PL_FS_SIGNATURE_2)
                                                 out.emplace_back(d - kLegacyHdr, d + TagDataSize(h));
                                             return true;
                                         });
        }
        return out;
    }
};

}  // namespace

TEST_F(DedupLegacyRestore, BackupInAChildRestoresTagForTag) {
    const StreamBuilder s = MakeStream();
    const std::vector<std::vector<char>> buffers = s.Buffers(kBufferBytes);
    RecordArchiveFiles({kLegacyAf});
    ASSERT_EQ("", BackUpInChild(buffers));
    const auto chunks = site->ArchiveFileChunks(kLegacyAf, dedup.group.copyId);
    ASSERT_GE(chunks.size(), 2u) << "the backup spans chunks";
    ExpectRestoredAsSent(buffers);
}

// The same layout written with CRCs on media (the client's host attribute 0x200): every
// tag the writer stores carries the CRC of its data, the offset tags before the file
// headers too, so the restore checks each one and finds nothing wrong; no chunk or
// primary is marked bad. Streams of several sizes over chunks of 1 to 3 MB, with CRCs
// and without.
TEST_F(DedupLegacyRestore, BackupsWithAndWithoutCrcOnMediaRestoreAndMarkNothingBad) {
    struct Case {
        uint32_t objects;
        size_t minSize;
        int chunkMb;
        bool crc;
        bool offsetTagsWithoutCrc;   // as the writer stored them before they carried one
    };
    const Case cases[] = {
        {3, 1000, 1, true, false},    {3, 1000, 1, false, false},  {40, 20000, 1, true, false},
        {40, 20000, 1, false, false}, {70, 20000, 2, true, false}, {25, 24000, 3, true, false},
        {25, 24000, 3, false, false}, {120, 5000, 1, true, false}, {40, 20000, 1, true, true},
        {25, 24000, 3, true, true},
    };
    uint32_t seed = 0;
    uint32_t afId = kLegacyAf;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.objects) + " objects from " + std::to_string(k.minSize) + " bytes, " +
                     std::to_string(k.chunkMb) + " MB chunks, CRC " + (k.crc ? "on" : "off") +
                     (k.offsetTagsWithoutCrc ? ", offset tags without CRC" : ""));
        seed += 1000;
        afId += 1;
        SetSetting("DMMBCHUNKSIZE", k.chunkMb);
        site->SetHostAttribute(kClient, k.crc ? 0x200 : 0);
        const StreamBuilder s = MakeStream(k.objects, k.minSize, seed, afId);
        const std::vector<std::vector<char>> buffers = s.Buffers(kBufferBytes);
        RecordArchiveFiles({afId});
        ASSERT_EQ("", BackUpInChild(buffers, afId));
        if (k.offsetTagsWithoutCrc) {
            ASSERT_GT(DropOffsetTagCrcs(afId), 0u);
        }
        ExpectRestoredAsSent(buffers, afId);
        EXPECT_TRUE(vh::site::DedupBadMarks(*site, kEngineId).empty()) << "a good chunk was marked bad";
        if (HasFatalFailure()) return;
    }
}
