// A tape backup killed with SIGKILL in the middle of a chunk: the dead job leaves part
// of a chunk file on the tape after the last file the media manager counted, no file
// mark after it, and the medium in its drive. The next job, in another process, appends
// after the last counted file (the dead job's partial file is written over), every chunk
// the archive manager holds committed restores exactly as sent, and the next job's
// archive files restore whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::StreamBuilder;
using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

struct KillPoint {
    const char* what;
    size_t afterBuffers;  // pipeline buffers the mover took before the job dies
};

class TapeKilledBackupTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<KillPoint> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), Killed().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Next().archiveFiles);
    }
    static StreamSpec Killed() {
        StreamSpec spec;
        spec.seed = 71;
        spec.archiveFiles = {101, 102, 103};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    static StreamSpec Next() {
        StreamSpec spec;
        spec.seed = 72;
        spec.archiveFiles = {201, 202};
        spec.bytesPerArchiveFile = 768 * 1024;
        return spec;
    }

    // The bytes of an archive file in committed chunks, each of which the site records
    // under the mark that ends its chunk file: an even one, the label and every chunk
    // taking two files.
    int64_t CommittedBytes(uint32_t af) {
        int64_t n = 0;
        for (const auto& part : site->ArchiveFileChunks(af, lib.group.copyId)) {
            vh::site::ChunkRecord c;
            if (!site->Chunk(part.chunkId, c) || c.phase != 2) continue;
            EXPECT_EQ(0, c.fileMarker % 2) << "chunk " << c.id;
            EXPECT_GE(c.fileMarker, 2) << "chunk " << c.id;
            n += part.physicalSize;
        }
        return n;
    }

    // What the archive manager holds committed of each archive file restores to the
    // stream as sent, up to that size; returns how many archive files had any.
    int ExpectCommittedDataRestores(const StreamSpec& spec) {
        int withData = 0;
        const std::map<uint32_t, StreamBuilder> streams = vh::test::GenerateStreams(spec);
        for (const auto& s : streams) {
            SCOPED_TRACE("archive file " + std::to_string(s.first));
            const int64_t committed = CommittedBytes(s.first);
            if (committed == 0) continue;
            ++withData;
            const std::vector<vh::test::BuiltTag>& sent = s.second.Tags();
            size_t tags = 0;
            int64_t end = 0;
            while (tags < sent.size() && end < committed) end += int64_t(sent[tags++].PhysicalSize());
            EXPECT_EQ(committed, end) << "the committed size cuts a tag";
            const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), s.first);
            EXPECT_TRUE(got.Ok()) << got.Describe();
            const std::vector<vh::test::BuiltTag> prefix(sent.begin(), sent.begin() + long(tags));
            EXPECT_EQ("", vh::test::FirstDifference(prefix, got));
        }
        return withData;
    }
};

TEST_P(TapeKilledBackupTest, TheNextJobAppendsAfterTheLastCountedFileAndCommittedChunksRestore) {
    const KillPoint kill = GetParam();
    vh::test::BackupHooks hooks;
    hooks.afterBuffer = [&](size_t sent) {
        if (sent == kill.afterBuffers) ::raise(SIGKILL);
        return true;
    };
    const vh::test::ChildResult killed = vh::test::RunBackupInChild(Job(), Killed(), hooks);
    ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();

    const int volume = lib.tape.volumeIds[0];
    const vh::site::TapeVolumeFacts left = vh::site::TapeVolume(*site, volume);
    ASSERT_NE(0, left.driveId) << "the dead job's medium is still in its drive";
    std::vector<TapeFileImage> before = vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("before"));
    ASSERT_GT(before.size(), size_t(left.numFiles)) << "the dead job left part of a chunk file after the counted files";
    EXPECT_FALSE(before.back().marked) << "no file mark after the partial chunk file";
    before.resize(size_t(left.numFiles));

    const vh::test::ChildResult next = vh::test::RunBackupInChild(Job(), Next());
    ASSERT_TRUE(next.Ok()) << next.Describe();
    ASSERT_EQ(std::vector<int>{volume}, vh::test::WrittenTapeVolumes(*site, lib));
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
    ASSERT_GT(after.numFiles, left.numFiles);
    vh::test::ExpectChunksInPairsAfter(before, ReadMedium(volume), after.numFiles);

    const int withData = ExpectCommittedDataRestores(Killed());
    if (left.numFiles > 1) {
        EXPECT_GT(withData, 0) << "chunks the dead job committed";
    }
    vh::test::ExpectEveryArchiveFileRestores(Job(), Next());
}

INSTANTIATE_TEST_SUITE_P(Kills, TapeKilledBackupTest,
                         ::testing::Values(KillPoint{"InTheFirstChunk", 2}, KillPoint{"AfterTwoChunks", 12}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.what); });

}  // namespace
