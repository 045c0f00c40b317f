// Crash safety of the deduplicated store: a store-level backup run (file headers, objects
// rolling over small containers, periodic commit points) is cut by a machine crash at
// many points of its writes. After the reboot every object and file header that a commit
// point reported must be whole where its index entries say, and an append to the chunk
// must continue its container numbers and overwrite nothing that was reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/fs/FileFlusher.h"
#include "tests/MediaFileSystem/SIStoreWriterFixture.h"

namespace vh {
namespace test {
namespace {

class SIStoreCrash : public SIStoreWriter {
protected:
    void SetUp() override {
        SIStoreWriter::SetUp();
        // Small caches and containers, so that the caches spill between commit points and
        // containers roll over and go through the delayed flushes.
        temp->SetNumber("Varnhold", "nSIFSCacheSizeKB", 128);
        temp->SetNumber("Varnhold", "nSIFSWriteBlockSizeKB", 64);
        temp->SetNumber("Varnhold", "MaxSFileContainerItems", 3);
        temp->SetNumber("Varnhold", "MaxDelayedFlushQueueSize", 2);
        vh::fs::SetSyncToDisk(false);
    }
    void TearDown() override {
        vh::fs::ResetCrash();
        vh::fs::SetSyncToDisk(true);
        SIStoreWriter::TearDown();
    }

    // Byte counts (of WrittenBytes) at which the commit points of a run began and ended.
    struct Marks {
        uint64_t total = 0;
        std::vector<std::pair<uint64_t, uint64_t>> commits;
    };

    // A backup of two files into chunk `chunkId`: each file's header, then objects of
    // varied sizes, a commit point after every fourth object and at the end, then the
    // close. Stops at the first failure (the crash), leaving the store to be torn down.
    void Run(int64_t chunkId, WriterLedger& ledger, Marks* marks) {
        std::unique_ptr<SIIndexProbe> store = MakeWriter();
        if (CreateChunk(*store, chunkId, false, ledger) != 0) return;
        auto commit = [&]() {
            const uint64_t start = vh::fs::WrittenBytes();
            if (Flush(*store, ledger) != 0) return false;
            if (marks != nullptr) marks->commits.emplace_back(start, vh::fs::WrittenBytes());
            return true;
        };
        uint32_t seed = 1;
        for (int file = 0; file < 2; ++file) {
            if (WriteFileHeader(*store, ledger, "file" + std::to_string(file)) != 0) return;
            for (int i = 0; i < 8; ++i) {
                const size_t size = 3000 + (seed * 7919u) % 90000u;
                if (WriteObject(*store, ledger, size, seed++) != 0) return;
                if (i % 4 == 3 && !commit()) return;
            }
        }
        if (!commit()) return;
        if (Close(*store) != 0) return;
        if (marks != nullptr) marks->total = vh::fs::WrittenBytes();
    }

    // An append to chunk `chunkId` after the reboot: one more file of three objects,
    // committed and closed. The ledger keeps only what was reported before.
    void Append(int64_t chunkId, WriterLedger& ledger, uint32_t lastContainer) {
        ledger.objects.resize(ledger.objectsReported);
        ledger.headers.resize(ledger.headersReported);
        std::unique_ptr<SIIndexProbe> store = MakeWriter();
        ASSERT_EQ(0, CreateChunk(*store, chunkId, true, ledger)) << store->GetErrorString();
        const size_t first = ledger.objects.size();
        ASSERT_EQ(0, WriteFileHeader(*store, ledger, "appended"));
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, WriteObject(*store, ledger, 5000 + 1000 * i, 900 + i));
        ASSERT_EQ(0, Flush(*store, ledger));
        ASSERT_EQ(0, Close(*store));
        ASSERT_GT(ledger.objects.size(), first);
        EXPECT_EQ(lastContainer + 1, ledger.objects[first].container) << "the append continues the container numbers";
    }
};

TEST_F(SIStoreCrash, UncutRunAndAppendHoldEverything) {
    WriterLedger ledger;
    Marks marks;
    vh::fs::ResetWrittenBytes();
    Run(9, ledger, &marks);
    ASSERT_EQ(16u, ledger.objects.size());
    ASSERT_EQ(16u, ledger.objectsReported);
    EXPECT_EQ(5u, marks.commits.size());
    EXPECT_EQ(6u, ledger.objects.back().container);  // three objects a container
    uint32_t last = 0;
    ExpectChunkHolds(9, ledger, 16, 2, &last);
    EXPECT_EQ(6u, last);
    Append(9, ledger, last);
    ExpectChunkHolds(9, ledger, ledger.objects.size(), ledger.headers.size());
    EXPECT_EQ(17u, ledger.objects[16].objectNumber);
}

// The cut points of a run: a stride through all its writes and the bytes around the
// start and the end of every commit point.
TEST_F(SIStoreCrash, ReportedObjectsSurviveACutAtManyPoints) {
    Marks marks;
    {
        WriterLedger ledger;
        vh::fs::ResetWrittenBytes();
        Run(9, ledger, &marks);
        ASSERT_EQ(16u, ledger.objectsReported);
        ASSERT_GT(marks.total, 0u);
    }
    std::set<uint64_t> cuts;
    for (uint64_t c = 0; c < marks.total; c += marks.total / 40) cuts.insert(c);
    for (const auto& m : marks.commits) {
        for (uint64_t edge : {m.first, m.second}) {
            for (uint64_t c = edge > 2 ? edge - 2 : 0; c <= edge + 2 && c < marks.total; ++c) cuts.insert(c);
        }
    }
    int64_t chunkId = 100;
    size_t runsWithReports = 0;
    size_t runsWithLeftovers = 0;
    for (uint64_t cut : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(marks.total));
        ++chunkId;
        WriterLedger ledger;
        vh::fs::ArmCrash(cut, ChunkFolder(chunkId), 512);
        Run(chunkId, ledger, nullptr);
        ASSERT_TRUE(vh::fs::HasCrashed());
        vh::fs::ResetCrash();
        ClearCapturedLog();
        if (ledger.objectsReported > 0) ++runsWithReports;
        uint32_t last = 0;
        ExpectChunkHolds(chunkId, ledger, ledger.objectsReported, ledger.headersReported, &last);
        if (HasFatalFailure()) return;

        // Append to the rebooted chunk: it goes through, writes over nothing the run
        // reported, and numbers its containers past every container on disk (the run may
        // have begun some whose entries never reached the index).
        uint32_t onDisk = last;
        while (::access(ContainerPath(chunkId, onDisk + 1).c_str(), F_OK) == 0) ++onDisk;
        if (onDisk > last) ++runsWithLeftovers;
        ledger.objects.resize(ledger.objectsReported);
        ledger.headers.resize(ledger.headersReported);
        const size_t headersBefore = ledger.headersReported;
        std::unique_ptr<SIIndexProbe> store = MakeWriter();
        ASSERT_EQ(0, CreateChunk(*store, chunkId, true, ledger)) << store->GetErrorString();
        const size_t first = ledger.objects.size();
        bool appended = WriteFileHeader(*store, ledger, "appended") == 0;
        for (uint32_t i = 0; appended && i < 3; ++i) appended = WriteObject(*store, ledger, 5000 + 1000 * i, 900 + i) == 0;
        appended = appended && Flush(*store, ledger) == 0;
        Close(*store);
        store.reset();
        ASSERT_TRUE(appended) << "the append after the crash is refused";
        EXPECT_EQ(onDisk + 1, ledger.objects[first].container) << "the append continues the container numbers";
        // A chunk metadata index cut before its header reached the disk cannot be opened;
        // the append goes on without index entries for its file headers, as it does for
        // any index it cannot open. Only a run that had reported no file header leaves one.
        const bool indexUnreadable = LogContains("InitExistingChunkForWriting: Cannot open index file");
        if (indexUnreadable) {
            EXPECT_EQ(0u, headersBefore);
        }
        ExpectChunkHolds(chunkId, ledger, ledger.objects.size(), indexUnreadable ? headersBefore : ledger.headers.size());
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(runsWithReports, cuts.size() / 2);
    EXPECT_GT(runsWithLeftovers, 0u) << "no cut left a container beyond the index";
}

// A run cut after its first commit point: containers begun after that point are on disk
// without index entries. An append must number its containers past them.
TEST_F(SIStoreCrash, AppendAfterACrashNumbersPastContainersOnDisk) {
    Marks marks;
    {
        WriterLedger ledger;
        vh::fs::ResetWrittenBytes();
        Run(9, ledger, &marks);
        ASSERT_GE(marks.commits.size(), 2u);
    }
    WriterLedger ledger;
    vh::fs::ArmCrash(marks.commits[1].first + 1, ChunkFolder(10), 512);
    Run(10, ledger, nullptr);
    ASSERT_TRUE(vh::fs::HasCrashed());
    vh::fs::ResetCrash();
    ASSERT_EQ(4u, ledger.objectsReported);
    uint32_t last = 0;
    ExpectChunkHolds(10, ledger, ledger.objectsReported, ledger.headersReported, &last);
    uint32_t onDisk = last;
    while (::access(ContainerPath(10, onDisk + 1).c_str(), F_OK) == 0) ++onDisk;
    ASSERT_GT(onDisk, last);
    Append(10, ledger, onDisk);
    ExpectChunkHolds(10, ledger, ledger.objects.size(), ledger.headers.size());
}

}  // namespace
}  // namespace test
}  // namespace vh
