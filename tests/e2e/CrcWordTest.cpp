// The CRC word of a tag on media when the chunk says CRCs were written: a chunk closed
// with CRC on media carries the flag 0x10 in the archive manager's record, and in such a
// chunk a tag whose CRC word reads 0 is as damaged as one whose word does not match.
// (A chunk written before CRC on media was switched on has no flag and holds no CRCs;
// its restore is pinned in RestoreAcrossProcessesTest.)
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "tests/support/E2eHost.h"
#include "tests/e2e/VolumeScan.h"
#include "tests/support/LogCapture.h"
#include "platform/sidb/DataTransferCrc.h"

using vh::test::RestoreArchiveFile;
using vh::test::RestoreOutcome;

namespace {

constexpr int64_t kCrcChunkHeaderSize = 1024;

class CrcWord : public vh::test::E2eSiteTest {
protected:
    void BackupWithCrc() {
        site->SetHostAttribute(kClient, 0x200);
        vh::test::StreamSpec spec;
        spec.seed = 4242;
        spec.archiveFiles = {401};
        spec.bytesPerArchiveFile = 2u * 1048576;
        vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
        const vh::test::ChildResult child = vh::test::RunBackupInChild(Job(), spec);
        ASSERT_TRUE(child.Ok()) << child.Describe();
    }

    // Writes 0 over the stored CRC word of the first data tag of the chunk's second half.
    // Returns the chunk id.
    int64_t ZeroOneCrcWord() {
        const vh::test::VolumeScan scan = vh::test::ScanCommittedChunks(*site, group.copyId, kBlockSize);
        for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
        if (scan.chunks.size() < 2) {
            ADD_FAILURE() << "the backup wrote " << scan.chunks.size() << " chunks";
            return 0;
        }
        const vh::test::ScannedChunk& chunk = scan.chunks[1];
        int64_t at = kCrcChunkHeaderSize;
        for (size_t k = 0; k < chunk.tags.size(); ++k) {
            const vh::test::ScannedTag& t = chunk.tags[k];
            if (k >= chunk.tags.size() / 2 && t.header.buf_type == PL_DATA) {
                std::fstream f(chunk.path, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(at + static_cast<int64_t>(kTagDataCrcOffset));
                const char zero[4] = {0, 0, 0, 0};
                f.write(zero, sizeof zero);
                EXPECT_TRUE(f.good()) << chunk.path;
                return chunk.record.id;
            }
            at += PIPE_LINE_TAG_HEADER_SIZE + static_cast<int64_t>(t.data.size());
        }
        ADD_FAILURE() << "no data tag in chunk " << chunk.record.id;
        return 0;
    }
};

}  // namespace

TEST_F(CrcWord, ChunksWrittenWithCrcAreFlaggedAtTheArchiveManager) {
    BackupWithCrc();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<vh::site::ChunkRecord> chunks = site->Chunks(group.copyId);
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
        if (c.phase == 2) {
            EXPECT_EQ(CHUNK_FLAG_CRC32, c.flags & CHUNK_FLAG_CRC32) << "chunk " << c.id;
        }
    }
}

// A header damaged to a CRC word of 0 in a flagged chunk fails the restore with the CRC
// error and marks the chunk corrupted, like any other mismatch.
TEST_F(CrcWord, ZeroedCrcWordInAFlaggedChunkIsACrcFailure) {
    BackupWithCrc();
    ASSERT_FALSE(HasFatalFailure());
    const int64_t chunkId = ZeroOneCrcWord();
    ASSERT_NE(0, chunkId);

    vh::test::ClearCapturedLog();
    const RestoreOutcome got = RestoreArchiveFile(Job(), 401);
    EXPECT_EQ("read", got.failedStep) << got.Describe();
    EXPECT_EQ(30074, got.errorCode);
    // The failure names the chunk file (relative to the site), the chunk and the archive file.
    EXPECT_EQ(0u, got.errorText.find("CRC failure on the data of mp")) << got.errorText;
    EXPECT_NE(std::string::npos, got.errorText.find("/CHUNK_" + std::to_string(chunkId) + " (chunk " +
                                                    std::to_string(chunkId) + ", archive file " + "401" + ")"))
        << got.errorText;
    EXPECT_TRUE(got.chunkCorrupted);
    EXPECT_TRUE(vh::test::LogContains("Chunk [" + std::to_string(chunkId) + "] is corrupted"));
    EXPECT_FALSE(vh::test::LogContains("no CRC stored with the tag"));
}

// Damage of other shapes in a tag of a chunk: each failure names the chunk file
// (relative to the site) and the chunk, as the CRC failure does, never the chunk by id
// alone.
namespace {

enum class TagHarm { Magic, DataSize };

// The harm, and which chunk of the archive file and which tag of it takes it.
class TagDamageNamed : public CrcWord, public testing::WithParamInterface<std::tuple<TagHarm, size_t, size_t>> {};

}  // namespace

TEST_P(TagDamageNamed, TheFailureNamesTheChunkFile) {
    BackupWithCrc();
    ASSERT_FALSE(HasFatalFailure());
    const vh::test::VolumeScan scan = vh::test::ScanCommittedChunks(*site, group.copyId, kBlockSize);
    ASSERT_GE(scan.chunks.size(), 2u);
    const TagHarm harm = std::get<0>(GetParam());
    const vh::test::ScannedChunk& chunk = scan.chunks[std::get<1>(GetParam())];
    const size_t tag = std::get<2>(GetParam());
    ASSERT_GT(chunk.tags.size(), tag + 1);
    int64_t at = kCrcChunkHeaderSize;
    for (size_t k = 0; k < tag; ++k) at += PIPE_LINE_TAG_HEADER_SIZE + static_cast<int64_t>(chunk.tags[k].data.size());
    {
        std::fstream f(chunk.path, std::ios::in | std::ios::out | std::ios::binary);
        if (harm == TagHarm::Magic) {
            f.seekp(at);
            f.write("XXXXXXXX", 8);
        } else {
            f.seekp(at + static_cast<int64_t>(offsetof(_PIPE_LINE_TAG_HEADER, stored_size)));
            const char big[4] = {0, 0x40, 0, 0};
            f.write(big, sizeof big);
        }
        ASSERT_TRUE(f.good()) << chunk.path;
    }

    const RestoreOutcome got = RestoreArchiveFile(Job(), 401);
    EXPECT_EQ("read", got.failedStep) << got.Describe();
    const std::string id = std::to_string(chunk.record.id);
    EXPECT_EQ(0u, got.errorText.find("**ERROR** mp")) << got.errorText;
    EXPECT_NE(std::string::npos, got.errorText.find("/CHUNK_" + id + " of chunk " + id + ": ")) << got.errorText;
    EXPECT_EQ(std::string::npos, got.errorText.find(temp->folder())) << "relative to the site: " << got.errorText;
}

INSTANTIATE_TEST_SUITE_P(Table, TagDamageNamed,
                         testing::Combine(testing::Values(TagHarm::Magic, TagHarm::DataSize), testing::Values(0u, 1u),
                                          testing::Values(1u, 5u)));
