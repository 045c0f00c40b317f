// A host backs up to a disk library through the data-writer interface, the way a backup
// job does: it initialises a mover for writing, creates its archive files, sends their
// pipeline buffers multiplexed on the one mover, closes the archive files and destroys
// the mover. Chunks are small and each mount path has little room, so the backup runs
// over many chunks and spans from the first volume to the second.
//
// Afterwards the volume folders are read without the mover: every chunk the archive
// manager holds as committed must lie whole on its volume, with the chunk header, the
// tags in network order and the '0' fill of the last block, and the tags of each
// archive file, chunk after chunk, must be exactly what the host sent.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "tests/support/E2eHost.h"
#include "tests/e2e/VolumeScan.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::ScanCommittedChunks;
using vh::test::ScannedTag;
using vh::test::StreamBuilder;
using vh::test::VolumeScan;

namespace {


const std::vector<uint32_t> kArchiveFiles = {101, 102, 103};

// The shared end-to-end site: two mount paths with one small volume each, 1 MB chunks.
class BackupToDisk : public vh::test::E2eSiteTest {
protected:
    void SetUp() override {
        E2eSiteTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), kArchiveFiles);
    }
    void TearDown() override {
        mover.reset();
        E2eSiteTest::TearDown();
    }

    // Init and Create of every archive file, as the backup job does at its start.
    void StartBackup() {
        const DMInitParams params = Job().InitParams(true);
        mover.reset(new DataMoverBase);
        ASSERT_EQ(0, mover->Init(params, nullptr)) << mover->getErrorString();
        mover->EnableMux(true);
        for (uint32_t af : kArchiveFiles) {
            DMArchiveFileInit init = Job().CreateParams(af);
            ASSERT_EQ(0, mover->Create(params, init, nullptr)) << mover->getErrorString();
        }
    }

    // Each archive file's stream: a file header, then data tags of many sizes, from tiny
    // ones to the largest the pipeline sends.
    static StreamBuilder MakeStream(uint32_t af, size_t bytes) {
        StreamBuilder s(af, 0);
        s.FileHeader(0, 0, "file-" + std::to_string(af));
        const size_t sizes[] = {65536 - 96, 1, 4000, 65000, 333, 32768, 96, 65536 - 96, 17};
        size_t total = 0;
        for (uint32_t i = 0; total < bytes; ++i) {
            const size_t n = sizes[(i + af) % (sizeof(sizes) / sizeof(sizes[0]))];
            s.Data(n, af * 100000u + i);
            total += n + 96;
        }
        return s;
    }

    // Sends the streams interleaved, one pipeline buffer of each archive file in turn.
    // Returns the first failing result (0 when all went through).
    int SendInterleaved(const std::map<uint32_t, StreamBuilder>& streams, size_t bufferBytes) {
        return vh::test::SendBuffers(*mover, vh::test::RoundRobinBuffers(streams, bufferBytes));
    }

    VolumeScan Scan() { return ScanCommittedChunks(*site, group.copyId, kBlockSize); }

    // The tags of an archive file on the volumes are the first tags that were sent, each
    // with the same header fields and the same data. Returns how many there are.
    static size_t ExpectPrefixOfSent(const VolumeScan& scan, uint32_t af, const StreamBuilder& sent) {
        const std::vector<ScannedTag> got = scan.ArchiveFileTags(af);
        const auto& tags = sent.Tags();
        EXPECT_LE(got.size(), tags.size()) << "archive file " << af;
        const size_t n = std::min(got.size(), tags.size());
        for (size_t i = 0; i < n; ++i) {
            const _PIPE_LINE_TAG_HEADER& h = got[i].header;
            const _PIPE_LINE_TAG_HEADER& want = tags[i].header;
            EXPECT_EQ(want.buf_type, h.buf_type) << "archive file " << af << " tag " << i;
            EXPECT_EQ(want.buf_size, h.buf_size) << "archive file " << af << " tag " << i;
            EXPECT_EQ(want.seq_no, h.seq_no) << "archive file " << af << " tag " << i;
            if (got[i].data != tags[i].data) {
                ADD_FAILURE() << "archive file " << af << " tag " << i << ": data differ";
                break;
            }
        }
        return n;
    }

    std::unique_ptr<DataMoverBase> mover;
};

}  // namespace

TEST_F(BackupToDisk, MultiplexedBackupSpansChunksAndVolumesAndLandsByteForByte) {
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : kArchiveFiles) streams.emplace(af, MakeStream(af, 7u * 1048576));

    StartBackup();
    ASSERT_EQ(0, SendInterleaved(streams, 256 * 1024)) << mover->getErrorString();
    for (uint32_t af : kArchiveFiles) ASSERT_EQ(0, mover->Close(static_cast<int>(af), nullptr)) << af;
    ASSERT_EQ(0, mover->Destroy(nullptr));
    mover.reset();

    const VolumeScan scan = Scan();
    for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    ASSERT_GE(scan.chunks.size(), 15u) << "1 MB chunks for 21 MB of data";

    // Both volumes took chunks, in order: the backup spanned once.
    const int first = lib.volumeIds[0], second = lib.volumeIds[1];
    bool onSecond = false;
    for (const auto& c : scan.chunks) {
        if (c.record.volumeId == second) onSecond = true;
        if (onSecond) {
            EXPECT_EQ(second, c.record.volumeId) << "chunk " << c.record.id << " went back";
        }
    }
    EXPECT_TRUE(onSecond);
    EXPECT_EQ(first, scan.chunks.front().record.volumeId);

    // Every archive file came through whole.
    for (uint32_t af : kArchiveFiles) {
        EXPECT_EQ(streams.at(af).Tags().size(), ExpectPrefixOfSent(scan, af, streams.at(af))) << af;
        int64_t recorded = 0;
        for (const auto& part : site->ArchiveFileChunks(af, group.copyId)) recorded += part.physicalSize;
        EXPECT_GE(recorded, static_cast<int64_t>(streams.at(af).PhysicalSize())) << af;
    }

    // A chunk map trailer beside every committed chunk, and no chunk or trailer file that
    // the archive manager does not know.
    std::map<int, std::vector<std::string>> expected;
    for (const auto& c : scan.chunks) {
        expected[static_cast<int>(c.record.volumeId)].push_back("CHUNK_" + std::to_string(c.record.id));
        expected[static_cast<int>(c.record.volumeId)].push_back("CHUNKMAP_TRAILER_" + std::to_string(c.record.id));
    }
    for (int vol : {first, second}) {
        std::vector<std::string> want = expected[vol];
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, vh::test::FilesStartingWith(site->Volume(vol).mountPoint, "CHUNK")) << "volume " << vol;
    }
}

// A full disk in the middle of a chunk fails the job with "mount path full" (767); what
// was committed before lies whole on the volume and is the start of what was sent.
TEST_F(BackupToDisk, FullDiskInMidChunkFailsTheJobAndKeepsWhatWasCommitted) {
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : kArchiveFiles) streams.emplace(af, MakeStream(af, 3u * 1048576));

    StartBackup();
    vh::fs::FsFault full;
    full.op = vh::fs::FsOp::Write;
    full.pathPart = "CHUNK_";
    full.skip = 40;
    full.times = -1;
    full.errNo = 28;  // ENOSPC
    vh::fs::InjectFault(full);

    EXPECT_EQ(-1, SendInterleaved(streams, 256 * 1024));
    EXPECT_EQ(767, mover->getErrorCode());
    mover->Destroy(nullptr);
    mover.reset();
    vh::fs::ResetAll();

    const VolumeScan scan = Scan();
    for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    for (uint32_t af : kArchiveFiles) ExpectPrefixOfSent(scan, af, streams.at(af));
}

// The archive manager refuses to commit a chunk: the job fails, and the refused chunk
// is not reported committed; every chunk that is, is whole.
TEST_F(BackupToDisk, RefusedChunkCommitFailsTheJobWithoutAHalfCommittedChunk) {
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : kArchiveFiles) streams.emplace(af, MakeStream(af, 3u * 1048576));

    StartBackup();
    site->SetFault("am.closeChunk", 1, /*after=*/2, /*times=*/-1);
    int rc = SendInterleaved(streams, 256 * 1024);
    if (rc == 0) {
        for (uint32_t af : kArchiveFiles) {
            rc = mover->Close(static_cast<int>(af), nullptr);
            if (rc != 0) break;
        }
    }
    EXPECT_NE(0, rc);
    mover->Destroy(nullptr);
    mover.reset();

    const VolumeScan scan = Scan();
    for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(2u, scan.chunks.size());
    for (uint32_t af : kArchiveFiles) ExpectPrefixOfSent(scan, af, streams.at(af));
}

// A host that leaves the reservation monitor on, as production does: the mover registers
// with the process's monitor while its volume is reserved, the backup lands whole, and
// Destroy leaves the monitor with nothing to watch.
TEST_F(BackupToDisk, BackupWithTheReservationMonitorRunning) {
    temp->Remove("Varnhold", "DataMoverDoNotStartMonitoringThread");
    vh::clk::Reset();
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : kArchiveFiles) streams.emplace(af, MakeStream(af, 1u * 1048576));

    StartBackup();
    EXPECT_TRUE(vh::test::LogContains("with the monitoring thread."));
    ASSERT_EQ(0, SendInterleaved(streams, 256 * 1024)) << mover->getErrorString();
    for (uint32_t af : kArchiveFiles) ASSERT_EQ(0, mover->Close(static_cast<int>(af), nullptr)) << af;
    ASSERT_EQ(0, mover->Destroy(nullptr));
    mover.reset();
    EXPECT_TRUE(vh::test::LogContains("Successfully unregistered from the monitoring thread"));

    const VolumeScan scan = Scan();
    for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    for (uint32_t af : kArchiveFiles) {
        EXPECT_EQ(streams.at(af).Tags().size(), ExpectPrefixOfSent(scan, af, streams.at(af))) << af;
    }
}
