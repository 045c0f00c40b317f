// A tape backup killed with SIGKILL in the middle of a chunk: the dead job leaves part
// of a chunk file on the tape after the last file the media manager counted, no file
// mark after it, and the medium in its drive. The next job, in another process, appends
// after the last counted file (the dead job's partial file is written over), every chunk
// the archive manager holds committed restores exactly as sent, and the next job's
// archive files restore whole. The fixed kill points run in the suite; the seeded case
// (TapeCrashSeeded, its seed printed, VH_CRASH_SEED=<n> replays it) draws the streams
// and the kill point from a seed, for scripts/soak to run under fresh seeds.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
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

struct TapeKillPoint {
    const char* what;
    size_t afterBuffers;  // pipeline buffers the mover took before the job dies
};

class TapeKilledBackup : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), Killed().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Next().archiveFiles);
    }
    static StreamSpec Killed(uint64_t seed = 71, size_t bytesPerArchiveFile = 1536 * 1024) {
        StreamSpec spec;
        spec.seed = seed;
        spec.archiveFiles = {101, 102, 103};
        spec.bytesPerArchiveFile = bytesPerArchiveFile;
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

    // A backup of `spec` killed after `afterBuffers` buffers, then the next job: the next
    // job appends after the last counted file, and nothing committed is lost. With
    // `partialFileLeft` the dead job must have left part of a chunk file, unmarked, after
    // the counted files (a kill point inside a chunk); else it may have died anywhere.
    void KillThenBackUpTheNextJob(const StreamSpec& spec, size_t afterBuffers, bool partialFileLeft = true) {
        vh::test::BackupHooks hooks;
        hooks.afterBuffer = [&](size_t sent) {
            if (sent == afterBuffers) ::raise(SIGKILL);
            return true;
        };
        const vh::test::ChildResult killed = vh::test::RunBackupInChild(Job(), spec, hooks);
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();

        const int volume = lib.tape.volumeIds[0];
        const vh::site::TapeVolumeFacts left = vh::site::TapeVolume(*site, volume);
        ASSERT_NE(0, left.driveId) << "the dead job's medium is still in its drive";
        std::vector<TapeFileImage> before = vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("before"));
        if (partialFileLeft) {
            ASSERT_GT(before.size(), size_t(left.numFiles)) << "the dead job left part of a chunk file after the counted files";
            EXPECT_FALSE(before.back().marked) << "no file mark after the partial chunk file";
        }
        ASSERT_GE(before.size(), size_t(left.numFiles)) << "the media manager counts files that are not on the tape";
        before.resize(size_t(left.numFiles));

        const vh::test::ChildResult next = vh::test::RunBackupInChild(Job(), Next());
        ASSERT_TRUE(next.Ok()) << next.Describe();
        ASSERT_EQ(std::vector<int>{volume}, vh::test::WrittenTapeVolumes(*site, lib));
        const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
        ASSERT_GT(after.numFiles, left.numFiles);
        vh::test::ExpectChunksInPairsAfter(before, ReadMedium(volume), after.numFiles);

        const int withData = ExpectCommittedDataRestores(spec);
        if (left.numFiles > 1) {
            EXPECT_GT(withData, 0) << "chunks the dead job committed";
        }
        vh::test::ExpectEveryArchiveFileRestores(Job(), Next());
    }
};

class TapeKilledBackupTest : public TapeKilledBackup, public ::testing::WithParamInterface<TapeKillPoint> {};

TEST_P(TapeKilledBackupTest, TheNextJobAppendsAfterTheLastCountedFileAndCommittedChunksRestore) {
    KillThenBackUpTheNextJob(Killed(), GetParam().afterBuffers);
}

INSTANTIATE_TEST_SUITE_P(Kills, TapeKilledBackupTest,
                         ::testing::Values(TapeKillPoint{"InTheFirstChunk", 2}, TapeKillPoint{"AfterTwoChunks", 12}),
                         [](const ::testing::TestParamInfo<TapeKillPoint>& info) { return std::string(info.param.what); });

uint64_t SeedFromEnvironment() {
    const char* text = std::getenv("VH_CRASH_SEED");
    if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 10);
    return (static_cast<uint64_t>(std::random_device()()) << 32) ^ std::random_device()();
}

// The streams' sizes and contents and the buffer after which the job dies, from a seed.
class TapeCrashSeeded : public TapeKilledBackup {};

TEST_F(TapeCrashSeeded, KilledAtASeededPointLosesNothingCommitted) {
    const uint64_t seed = SeedFromEnvironment();
    std::printf("tape crash test seed %llu (replay with VH_CRASH_SEED=%llu)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    const size_t bytes = 64 * 1024 + size_t(rng() % (3 * 1048576));
    const StreamSpec spec = Killed(rng(), bytes);
    const size_t buffers =
        vh::test::InterleavedBuffers(vh::test::GenerateStreams(spec), spec.bufferBytes, spec.seed).size();
    ASSERT_GT(buffers, 0u);
    const size_t afterBuffers = 1 + size_t(rng() % buffers);
    std::printf("tape crash test: %zu bytes per archive file, killed after buffer %zu of %zu\n", bytes, afterBuffers,
                buffers);
    KillThenBackUpTheNextJob(spec, afterBuffers, false);
    // The soak script adds these up across runs.
    std::printf("crash test: 1 kill points tried\n");
}

}  // namespace
