// A deduplicated backup of a tree with fewer entries than the job has archive files: a
// host that multiplexes over three archive files (the default) creates and closes some
// of them without a single tag, and a chunk never holds them. The backup runs in another
// process; every archive file of the job then restores, the ones with data tag for tag,
// the ones without as a clean read of nothing (also after a Seek to 0), while the
// archive manager still knows each of them as closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr uint32_t kFirstTreeAf = 101;

// What the tree gives each archive file; the rest of the three get nothing.
enum class Tree { OneFile, TwoFiles, EmptyFolder, SparseFile, OneEmptyAmongFilled };

struct EmptyCase {
    Tree tree;
    const char* name;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

// A file: its header, then its bytes cut into objects of `objectBytes` (the last one
// shorter), each sent as tags of at most 60,000 bytes and closed by its signature.
void AddFile(StreamBuilder& s, const std::string& name, size_t bytes, size_t objectBytes, uint32_t seed) {
    s.FileHeader(0, 0, name);
    for (size_t at = 0; at < bytes; at += objectBytes) {
        const size_t size = std::min(objectBytes, bytes - at);
        s.DedupObject(size, seed, (size + 59999) / 60000);
    }
}

std::map<uint32_t, StreamBuilder> TreeStreams(Tree tree) {
    std::map<uint32_t, StreamBuilder> out;
    for (uint32_t af = kFirstTreeAf; af < kFirstTreeAf + 3; ++af) out.emplace(af, StreamBuilder(af));
    switch (tree) {
        case Tree::OneFile:
            AddFile(out.at(kFirstTreeAf), "only-file", 150000, 100000, 7);
            break;
        case Tree::TwoFiles:
            AddFile(out.at(kFirstTreeAf), "file-a", 70000, 100000, 8);
            AddFile(out.at(kFirstTreeAf + 1), "file-b", 90000, 100000, 9);
            break;
        case Tree::EmptyFolder:
            out.at(kFirstTreeAf).FileHeader(0, 0, "empty-folder");
            break;
        case Tree::SparseFile:
            // One file of holes: every object holds the same bytes, stored once.
            AddFile(out.at(kFirstTreeAf), "sparse-file", 600000, 120000, 0);
            break;
        case Tree::OneEmptyAmongFilled:
            // Two archive files over several chunks beside one that gets nothing.
            out.at(kFirstTreeAf) = vh::test::RestoreScenarioStream(kFirstTreeAf, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                                      15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
            out.at(kFirstTreeAf + 2) = vh::test::RestoreScenarioStream(
                kFirstTreeAf + 2, {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50});
            break;
    }
    return out;
}

class DedupEmptyArchiveFile : public vh::test::DedupRestoreFixture, public ::testing::WithParamInterface<EmptyCase> {
protected:
    // The tree of the case backed up in a child process by one mover multiplexing the
    // three archive files, each created before the first buffer and closed after the last.
    void BackUpTree() {
        const std::map<uint32_t, StreamBuilder> streams = TreeStreams(GetParam().tree);
        for (const auto& s : streams) afIds.push_back(s.first);
        buffers = vh::test::ObjectWiseInterleaved(streams, 64 * 1024);
        BackupInChild(buffers, afIds, true);
    }

    std::vector<uint32_t> afIds;
    std::vector<PipelineBuffer> buffers;
};

TEST_P(DedupEmptyArchiveFile, EveryArchiveFileOfTheJobRestores) {
    BackUpTree();
    ASSERT_FALSE(HasFatalFailure());

    for (uint32_t af : afIds) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        EXPECT_TRUE(site->ArchiveFileCopy(af, dedup.group.copyId).closed);
        const std::vector<std::vector<char>> sent = vh::test::SentDedupTags(buffers, af);
        if (sent.empty()) {
            EXPECT_TRUE(site->ArchiveFileChunks(af, dedup.group.copyId).empty()) << "no chunk holds data of it";
        }
        const vh::test::DedupRestored got = Restore(af);
        vh::test::ExpectRestoredAsSent(sent, got, af);
        EXPECT_EQ(0, got.error) << got.text;
    }
}

// Open, a Seek to 0 (physical or logical) and every later Read of an archive file
// without tags end at once with zero bytes, however often the read is asked.
TEST_P(DedupEmptyArchiveFile, SeekAndReadOfAnArchiveFileWithoutTagsEndAtOnce) {
    BackUpTree();
    ASSERT_FALSE(HasFatalFailure());

    const uint32_t empty = kFirstTreeAf + 1 + (GetParam().tree == Tree::TwoFiles ? 1 : 0);
    ASSERT_TRUE(vh::test::SentDedupTags(buffers, empty).empty());
    for (bool logical : {false, true}) {
        SCOPED_TRACE(logical ? "logical seek" : "physical seek");
        DataMoverSingleInstancer mover(true, false);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(empty))) << mover.getErrorString();
        EXPECT_EQ(0, mover.Seek(0, logical)) << mover.getErrorString();
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + PIPE_LINE_TAG_HEADER_SIZE);
        for (int round = 0; round < 2; ++round) {
            DMReadParams params;
            params.physicalBytesToBeRead = -1;
            params.readTagHeader = true;
            EXPECT_EQ(0, mover.Read(buffer.data(), params, false)) << mover.getErrorString();
            EXPECT_EQ(0, params.physicalBytesRead);
        }
        EXPECT_TRUE(mover.IsValid());
        EXPECT_EQ(0, mover.getErrorCode()) << mover.getErrorString();
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, DedupEmptyArchiveFile,
                         ::testing::Values(EmptyCase{Tree::OneFile, "OneFile"}, EmptyCase{Tree::TwoFiles, "TwoFiles"},
                                           EmptyCase{Tree::EmptyFolder, "EmptyFolder"},
                                           EmptyCase{Tree::SparseFile, "SparseFile"},
                                           EmptyCase{Tree::OneEmptyAmongFilled, "OneEmptyAmongFilled"}),
                         [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

}  // namespace
