// In a deduplicated chunk the stream's own tags (file headers, data the client did not
// mark dedup-able) stay in the chunk metadata file with the numbers the client gave
// them, and each link, standing for its object and the object's signature tag, carries
// that tag's number. Two plain tags of one size, or two links, swapped in place, or one
// written twice over the next, must fail the restore naming the chunk and the tag, with
// one and with three multiplexed archive files; the untouched backup (whose objects'
// tags carry no number of this stream) restores as sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/TlByteOrder.h"
#include "platform/site/Site.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/DedupStoreChecks.h"

using namespace vh::test;

namespace {

constexpr size_t kHdr = PIPE_LINE_TAG_HEADER_SIZE;

struct DedupOrderCase {
    const char* name;
    int archiveFiles;
    uint32_t type;  // PL_DATA or PL_DM_SI_LINK
    bool twice;     // one tag written over the next, else the two swapped
};

class TagOrderDedup : public DedupRestoreFixture, public ::testing::WithParamInterface<DedupOrderCase> {};

// An object, then a plain data tag of 500 bytes, thirty times.
StreamBuilder PlainBetweenObjects(uint32_t afId) {
    StreamBuilder s(afId);
    s.FileHeader(0, 0, "file-" + std::to_string(afId));
    for (uint32_t i = 0; i < 30; ++i) {
        s.DedupObject(30000 + (i * 7919u) % 20000, afId * 100 + i, 1 + i % 2);
        s.Data(500, afId * 1000 + i);
    }
    return s;
}

struct MetaTag {
    size_t at, size;
    uint32_t type, afId;
    uint64_t seqNo;
};

std::vector<MetaTag> TagsOf(const std::string& b) {
    std::vector<MetaTag> tags;
    for (size_t at = b.find("TAGHD01"); at != std::string::npos && at + kHdr <= b.size() &&
                                        b.compare(at, 7, "TAGHD01") == 0;) {
        const char* h = b.data() + at;
        const uint32_t stored = TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
        const uint32_t data = stored != 0 ? stored : TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
        tags.push_back({at, kHdr + data, TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)),
                        TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, afile_id)),
                        TlLoadBE64(h + offsetof(_PIPE_LINE_TAG_HEADER, seq_no))});
        at += kHdr + data;
    }
    return tags;
}

}  // namespace

TEST_P(TagOrderDedup, PlainTagsMovedInTheMetadataFailTheRestore) {
    const DedupOrderCase& c = GetParam();
    std::map<uint32_t, StreamBuilder> streams;
    std::vector<uint32_t> afIds;
    for (int i = 0; i < c.archiveFiles; ++i) {
        afIds.push_back(171 + static_cast<uint32_t>(i));
        streams.emplace(afIds.back(), PlainBetweenObjects(afIds.back()));
    }
    const std::vector<PipelineBuffer> buffers = ObjectWiseInterleaved(streams, 200000);
    BackupInChild(buffers, afIds, c.archiveFiles > 1);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = afIds.front();
    ExpectRestoredAsSent(SentDedupTags(buffers, af), Restore(af), af);

    // Two tags of the case's type of the first archive file, one after the other in its
    // stream, in its second chunk (the first that continues it) or its only one.
    const auto chunks = site->ArchiveFileChunks(af, dedup.group.copyId);
    ASSERT_FALSE(chunks.empty());
    const int64_t chunkId = chunks[chunks.size() > 1 ? 1 : 0].chunkId;
    const std::string md =
        (DedupChunkFolder(temp->path(""), static_cast<uint64_t>(chunkId)) / ("CHUNK_META_DATA_" + std::to_string(chunkId)))
            .string();
    const std::vector<char> raw = ReadWholeFile(md);
    std::string bytes(raw.begin(), raw.end());
    const std::vector<MetaTag> tags = TagsOf(bytes);
    size_t i = tags.size(), j = tags.size();
    for (size_t k = 0; k < tags.size() && i == tags.size(); ++k) {
        if (tags[k].type != c.type || tags[k].afId != af) continue;
        for (size_t l = k + 1; l < tags.size(); ++l) {
            if (tags[l].type == c.type && tags[l].afId == af && tags[l].seqNo > tags[k].seqNo) {
                i = k;
                j = l;
                break;
            }
        }
    }
    ASSERT_LT(j, tags.size()) << "no two tags of type " << c.type << " of archive file " << af << " in " << md;
    ASSERT_EQ(tags[i].size, tags[j].size);
    const std::string a = bytes.substr(tags[i].at, tags[i].size), b = bytes.substr(tags[j].at, tags[j].size);
    bytes.replace(tags[j].at, a.size(), a);
    if (!c.twice) bytes.replace(tags[i].at, b.size(), b);
    {
        std::ofstream out(md, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Read as a chunk committed before its metadata file was recorded.
    ForgetChunkMetadataRecords(*site);

    const DedupRestored r = Restore(af);
    EXPECT_EQ(-1, r.rc) << "a restore over tags out of order succeeded";
    EXPECT_NE(std::string::npos, r.text.find("of chunk " + std::to_string(chunkId))) << r.text;
    // Swapped, the tag read after the moved one comes after a later one; written twice,
    // the copy comes after its own number or a later one.
    const std::string named = c.twice ? "the tag numbered " + std::to_string(tags[i].seqNo) + " of archive file " +
                                            std::to_string(af)
                                      : " of archive file " + std::to_string(af);
    EXPECT_NE(std::string::npos, r.text.find(named)) << r.text;
    if (!c.twice) {
        EXPECT_NE(std::string::npos, r.text.find("follows its tag numbered " + std::to_string(tags[j].seqNo))) << r.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TagOrderDedup,
                         ::testing::Values(DedupOrderCase{"OneArchiveFileDataSwapped", 1, PL_DATA, false},
                                           DedupOrderCase{"OneArchiveFileDataWrittenTwice", 1, PL_DATA, true},
                                           DedupOrderCase{"ThreeArchiveFilesDataSwapped", 3, PL_DATA, false},
                                           DedupOrderCase{"OneArchiveFileLinksSwapped", 1, PL_DM_SI_LINK, false},
                                           DedupOrderCase{"ThreeArchiveFilesLinkWrittenTwice", 3, PL_DM_SI_LINK,
                                                          true}),
                         [](const ::testing::TestParamInfo<DedupOrderCase>& info) {
                             return std::string(info.param.name);
                         });
