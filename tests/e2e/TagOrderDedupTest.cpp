// In a deduplicated chunk the stream's own tags (file headers, data the client did not
// mark dedup-able) stay in the chunk metadata file with the numbers the client gave
// them, and each link, standing for its object and the object's signature tag, carries
// that tag's number. Two plain tags of one size, or two links, swapped in place, or one
// written twice over the next, must fail the restore naming the chunk and the tag, with
// one and with three multiplexed archive files; the untouched backup (whose objects'
// tags carry no number of this stream) restores as sent. drreader's deduplicated
// extract reads each archive file from its own tags and links: it must fail the damaged
// archive file the same way and still extract every other one as the restore gave it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/site/Site.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/TestPaths.h"

using vh::test::DedupChunkFolder;
using vh::test::DedupRestoreFixture;
using vh::test::DedupRestored;
using vh::test::ExpectRestoredAsSent;
using vh::test::ForgetChunkMetadataRecords;
using vh::test::MetadataTag;
using vh::test::MoveTagsInMetadata;
using vh::test::ObjectWiseInterleaved;
using vh::test::PipelineBuffer;
using vh::test::SentDedupTags;
using vh::test::StreamBuilder;
using vh::test::TestBinaryDir;

namespace {

struct DedupOrderCase {
    const char* name;
    int archiveFiles;
    uint32_t type;  // PL_DATA or PL_DM_SI_LINK
    bool twice;     // one tag written over the next, else the two swapped
};

class TagOrderDedup : public DedupRestoreFixture, public ::testing::WithParamInterface<DedupOrderCase> {
protected:
    // One mount path: every chunk of the backup lies in the one volume folder that
    // drreader walks.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupRestoreFixture::DedupSpec();
        spec.disk.mountPaths.resize(1);
        return spec;
    }
};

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

std::string TagOrderFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// drreader's deduplicated extract of archive file `af` from the volume folder `volume`,
// with the site of the test at hand for the store's digest: its exit status, its
// messages in `err` and what it wrote in `out`.
int ExtractDedup(const std::string& volume, uint32_t af, std::string& err, std::string& out) {
    const std::string file = "extracted-" + std::to_string(af) + ".bin";
    std::filesystem::remove(file);
    std::string command = "'" + TestBinaryDir() + "/../tools/drreader/drreader' extract --volume '" + volume +
                          "' --dedup --archive-file " + std::to_string(af) + " --out " + file;
    const int status = std::system((command + " > extract.txt 2>&1").c_str());
    err = TagOrderFileText("extract.txt");
    out = std::filesystem::exists(file) ? TagOrderFileText(file) : std::string();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_P(TagOrderDedup, TagsMovedInTheMetadataFailTheRestoreAndTheExtract) {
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
    std::map<uint32_t, std::string> restored;  // each archive file's tags as the restore gives them
    for (uint32_t id : afIds) {
        const DedupRestored r = Restore(id);
        ExpectRestoredAsSent(SentDedupTags(buffers, id), r, id);
        for (const auto& tag : r.tags) restored[id].append(tag.begin(), tag.end());
    }

    // Two tags of the case's type of the first archive file, one after the other in its
    // stream, in its second chunk (the first that continues it) or its only one.
    const auto chunks = site->ArchiveFileChunks(af, dedup.group.copyId);
    ASSERT_FALSE(chunks.empty());
    const int64_t chunkId = chunks[chunks.size() > 1 ? 1 : 0].chunkId;
    const std::string md =
        (DedupChunkFolder(temp->path(""), static_cast<uint64_t>(chunkId)) / ("CHUNK_META_DATA_" + std::to_string(chunkId)))
            .string();
    MetadataTag first, second;
    ASSERT_TRUE(MoveTagsInMetadata(md, c.type, af, c.twice, first, second))
        << "no two tags of type " << c.type << " of archive file " << af << " of one size in " << md;
    // Read as a chunk committed before its metadata file was recorded.
    ForgetChunkMetadataRecords(*site);

    const DedupRestored r = Restore(af);
    EXPECT_EQ(-1, r.rc) << "a restore over tags out of order succeeded";
    EXPECT_NE(std::string::npos, r.text.find("of chunk " + std::to_string(chunkId))) << r.text;
    // Swapped, the tag read after the moved one comes after a later one; written twice,
    // the copy comes after its own number or a later one.
    const std::string named = c.twice ? "the tag numbered " + std::to_string(first.seqNo) + " of archive file " +
                                            std::to_string(af)
                                      : " of archive file " + std::to_string(af);
    EXPECT_NE(std::string::npos, r.text.find(named)) << r.text;
    if (!c.twice) {
        EXPECT_NE(std::string::npos, r.text.find("follows its tag numbered " + std::to_string(second.seqNo))) << r.text;
    }

    // drreader fails the damaged archive file alike, and only that one.
    const std::string volume = DedupChunkFolder(temp->path(""), static_cast<uint64_t>(chunkId)).parent_path().string();
    for (uint32_t id : afIds) {
        std::string err, out;
        const int rc = ExtractDedup(volume, id, err, out);
        if (id != af) {
            // Every chunk is read through for it and it comes out whole. (The test's host
            // closes the archive files one after the other without registering their
            // closes first: the chunk map trailers mark only the first as ended, which
            // the extract reports, having written all of the others.)
            EXPECT_EQ(std::string::npos, err.find("cannot read chunk")) << "archive file " << id << ":\n" << err;
            EXPECT_TRUE(rc == 0 || err.find("no chunk of the volume folder is marked as its end") != std::string::npos)
                << "archive file " << id << ", untouched, was not extracted:\n" << err;
            EXPECT_TRUE(restored[id] == out) << "archive file " << id << " extracted otherwise than restored\n" << err;
            continue;
        }
        EXPECT_EQ(1, rc) << "drreader extracted tags out of order:\n" << err;
        EXPECT_TRUE(out.empty()) << "a failed extract leaves no output";
        EXPECT_NE(std::string::npos, err.find("of chunk " + std::to_string(chunkId))) << err;
        EXPECT_NE(std::string::npos, err.find(named)) << err;
        if (!c.twice) {
            EXPECT_NE(std::string::npos, err.find("follows its tag numbered " + std::to_string(second.seqNo))) << err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TagOrderDedup,
                         ::testing::Values(DedupOrderCase{"OneArchiveFileDataSwapped", 1, PL_DATA, false},
                                           DedupOrderCase{"OneArchiveFileDataWrittenTwice", 1, PL_DATA, true},
                                           DedupOrderCase{"ThreeArchiveFilesDataSwapped", 3, PL_DATA, false},
                                           DedupOrderCase{"ThreeArchiveFilesDataWrittenTwice", 3, PL_DATA, true},
                                           DedupOrderCase{"OneArchiveFileLinksSwapped", 1, PL_DM_SI_LINK, false},
                                           DedupOrderCase{"OneArchiveFileLinkWrittenTwice", 1, PL_DM_SI_LINK, true},
                                           DedupOrderCase{"ThreeArchiveFilesLinksSwapped", 3, PL_DM_SI_LINK, false},
                                           DedupOrderCase{"ThreeArchiveFilesLinkWrittenTwice", 3, PL_DM_SI_LINK,
                                                          true}),
                         [](const ::testing::TestParamInfo<DedupOrderCase>& info) {
                             return std::string(info.param.name);
                         });
