// An appending backup: a second job writes into a deduplicated chunk that an earlier job
// already committed. The new objects continue the chunk's object numbers and go behind
// the objects already stored; nothing of the first job's containers is written again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/am/ArchiveManagerDS.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

namespace fs = std::filesystem;
constexpr size_t kAppendBlock = 64 * 1024;  // the library's volume block: the chunk header

class DedupAppend : public DedupMoverTest {
protected:
    void TearDown() override {
        ArchiveManagerDS::AppendNextChunkTo(0);
        DedupMoverTest::TearDown();
    }

    // One job: archive file `afId` with `s`, closed; the chunk written and its folder.
    void RunJob(int afId, const StreamBuilder& s, int64_t& chunkId, std::string& folder) {
        DedupTestMover mover;
        ASSERT_EQ(0, mover.Init(Params(true), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, CreateArchiveFile(mover, afId)) << mover.getErrorString();
        ASSERT_EQ(0, WriteOneBuffer(mover, afId, s.Buffer())) << mover.getErrorString();
        chunkId = mover.m_chunkInfo.getChunkId();
        const std::string meta = mover.m_pSIFS->GetMetaDataFileName();
        folder = meta.substr(0, meta.rfind('/'));
        ASSERT_EQ(0, mover.Close(afId, nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Destroy(nullptr));
    }

    static std::map<std::string, std::vector<char>> Containers(const std::string& folder) {
        std::map<std::string, std::vector<char>> out;
        for (const auto& f : fs::directory_iterator(folder)) {
            const std::string name = f.path().filename().string();
            if (SingleInstancer_FS::SfileNumberFromListedName(name) > 0 && name.find('.') == std::string::npos)
                out[name] = ReadWholeFile(f.path().string());
        }
        return out;
    }
};

TEST_F(DedupAppend, SecondJobContinuesTheChunksObjectNumbers) {
    StreamBuilder first(41);
    first.FileHeader(0, 0, "a").DedupObject(3000, 1, 2).DedupObject(2500, 2).DedupObject(4000, 3, 3);
    int64_t chunkId = 0;
    std::string folder;
    RunJob(41, first, chunkId, folder);
    ASSERT_FALSE(HasFatalFailure());
    const std::string metaFile = folder + "/CHUNK_META_DATA_" + std::to_string(chunkId);
    const std::vector<SILinkHdr> before = ChunkMetadataLinks(metaFile, kAppendBlock);
    ASSERT_EQ(3u, before.size());
    const std::map<std::string, std::vector<char>> containersBefore = Containers(folder);
    ASSERT_FALSE(containersBefore.empty());

    ArchiveManagerDS::AppendNextChunkTo(chunkId);
    StreamBuilder second(42);
    second.FileHeader(0, 0, "b").DedupObject(3300, 4).DedupObject(3000, 1, 2).DedupObject(1800, 5, 2);
    int64_t secondChunk = 0;
    std::string secondFolder;
    RunJob(42, second, secondChunk, secondFolder);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(chunkId, secondChunk) << "the second job appended to the chunk";
    ASSERT_EQ(folder, secondFolder);

    const std::vector<SILinkHdr> links = ChunkMetadataLinks(metaFile, kAppendBlock);
    ASSERT_EQ(6u, links.size()) << "the first job's links stay, the second's follow";
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(before[i].Primary.ObjectOffset, links[i].Primary.ObjectOffset);
    // The first new object is number 4, right after the chunk's last; the repeated one
    // links to object 1 (its signature still takes a number); the last comes after both.
    EXPECT_EQ(4u, links[3].Primary.Object);
    EXPECT_EQ(links[0].Primary.Id, links[4].Primary.Id);
    EXPECT_GT(links[5].Primary.Object, 4u);

    // Nothing stored before is written over: each container of the first job keeps its
    // bytes, and each new object lies past every object stored before it in its container.
    const std::map<std::string, std::vector<char>> containersAfter = Containers(folder);
    for (const auto& kv : containersBefore) {
        SCOPED_TRACE(kv.first);
        ASSERT_TRUE(containersAfter.count(kv.first));
        const std::vector<char>& now = containersAfter.at(kv.first);
        ASSERT_GE(now.size(), kv.second.size());
        EXPECT_TRUE(std::equal(kv.second.begin(), kv.second.end(), now.begin()));
    }
    const std::vector<SSfileContainerIndexEntry> index = ContainerIndexEntries(folder);
    ASSERT_EQ(5u, index.size()) << "one entry per stored object";
    std::set<uint64_t> numbers;
    for (const SSfileContainerIndexEntry& e : index) numbers.insert(e.ObjectNumber);
    EXPECT_EQ((std::set<uint64_t>{1, 2, 3, 4, links[5].Primary.Object}), numbers);
    for (size_t n : {size_t(3), size_t(5)}) {
        const uint64_t at = links[n].Primary.ObjectOffset;
        for (size_t old = 0; old < 3; ++old) {
            if ((before[old].Primary.ObjectOffset >> 32) != (at >> 32)) continue;
            EXPECT_GT(at, before[old].Primary.ObjectOffset) << "object " << links[n].Primary.Object;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
