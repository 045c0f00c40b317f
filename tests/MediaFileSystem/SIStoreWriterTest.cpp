// The store-level writer through the delayed container flushes: many small containers,
// each finished one handed to the file flusher's thread while the writer goes on, with a
// pool of several container file objects. Also the run the thread sanitizer checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/fs/FaultInjection.h"
#include "platform/fs/FileFlusher.h"
#include "tests/MediaFileSystem/SIStoreWriterFixture.h"

namespace vh {
namespace test {
namespace {

class SIStoreWriterRun : public SIStoreWriter {
protected:
    void SetUp() override {
        SIStoreWriter::SetUp();
        temp->SetNumber("Varnhold", "nSIFSCacheSizeKB", 128);
        temp->SetNumber("Varnhold", "nSIFSWriteBlockSizeKB", 64);
        vh::fs::SetSyncToDisk(false);
    }
    void TearDown() override {
        vh::fs::SetSyncToDisk(true);
        SIStoreWriter::TearDown();
    }
};

TEST_F(SIStoreWriterRun, OneObjectPerContainerThroughAPoolOfFour) {
    temp->SetNumber("Varnhold", "MaxSFileContainerItems", 1);
    temp->SetNumber("Varnhold", "MaxDelayedFlushQueueSize", 4);
    WriterLedger ledger;
    std::unique_ptr<SIIndexProbe> store = MakeWriter();
    ASSERT_EQ(0, CreateChunk(*store, 9, false, ledger));
    ASSERT_EQ(4u, store->GetMaxDelayedSfileFlushQSize());
    for (uint32_t i = 0; i < 40; ++i) {
        if (i % 10 == 0) {
            ASSERT_EQ(0, WriteFileHeader(*store, ledger, "file" + std::to_string(i)));
        }
        ASSERT_EQ(0, WriteObject(*store, ledger, 2000 + 3000 * (i % 5), i + 1));
        if (i % 7 == 6) {
            ASSERT_EQ(0, Flush(*store, ledger));
        }
        EXPECT_LE(store->PendingFlushCount() + store->BusyFlushCount(), 4u);
    }
    ASSERT_EQ(0, Flush(*store, ledger));
    ASSERT_EQ(0, Close(*store));
    EXPECT_EQ(4u, store->DataFilePoolSize());
    EXPECT_EQ(0u, store->PendingFlushCount() + store->BusyFlushCount());
    store.reset();
    for (size_t i = 0; i < ledger.objects.size(); ++i) EXPECT_EQ(i + 1, ledger.objects[i].container);
    ExpectChunkHolds(9, ledger, ledger.objects.size(), ledger.headers.size());
}

// An append onto a chunk whose container index compaction was cut short: the index is
// missing, or is the empty file a chunk lock left, beside the complete compacted copy (or
// the older kind's copy and its commit marker). The append recovers the index first and
// continues it, so that every object of the chunk keeps its entry; when the recovery
// fails, the append fails and the chunk is left as it was.
TEST_F(SIStoreWriterRun, AnAppendRecoversACompactedContainerIndexFirst) {
    struct Case {
        const char* what;
        const char* copySuffix;  // the index renamed to this
        bool emptyIndex;         // an empty SFILE_CONTAINER.idx left in its place
        bool marker;             // ".temp" beside it (the older kind's commit)
        bool recoveryFails;
    };
    const Case cases[] = {
        {"index missing beside .compact2", ".compact2", false, false, false},
        {"empty index beside .compact2", ".compact2", true, false, false},
        {"index missing beside .compact and .temp", ".compact", false, true, false},
        {"recovery cannot look at the copy", ".compact2", false, false, true},
    };
    int64_t chunk = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++chunk;
        vh::fs::ClearFaults();
        WriterLedger ledger;
        {
            std::unique_ptr<SIIndexProbe> store = MakeWriter();
            ASSERT_EQ(0, CreateChunk(*store, chunk, false, ledger));
            ASSERT_EQ(0, WriteFileHeader(*store, ledger));
            for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, WriteObject(*store, ledger, 3000, 10 * i + 1));
            ASSERT_EQ(0, Flush(*store, ledger));
            ASSERT_EQ(0, Close(*store));
        }
        const std::string idx = ChunkFolder(chunk) + "/SFILE_CONTAINER.idx";
        ASSERT_EQ(0, ::rename(idx.c_str(), (idx + c.copySuffix).c_str()));
        if (c.emptyIndex) { std::ofstream(idx.c_str()); }
        if (c.marker) { std::ofstream((idx + ".temp").c_str()); }
        if (c.recoveryFails) {
            vh::fs::FsFault f;
            f.op = vh::fs::FsOp::Exists;
            f.pathPart = std::string(".idx") + c.copySuffix;
            f.times = -1;
            vh::fs::InjectFault(f);
        }

        std::unique_ptr<SIIndexProbe> store = MakeWriter();
        if (c.recoveryFails) {
            EXPECT_NE(0, CreateChunk(*store, chunk, true, ledger));
            vh::fs::ClearFaults();
            Close(*store);
            EXPECT_TRUE(std::filesystem::exists(idx + c.copySuffix)) << "the copy is left for a recovery";
            EXPECT_FALSE(std::filesystem::exists(idx)) << "no fresh index";
            continue;
        }
        ASSERT_EQ(0, CreateChunk(*store, chunk, true, ledger));
        EXPECT_EQ(4u, ledger.nextObjectNumber);
        ASSERT_EQ(0, WriteObject(*store, ledger, 3000, 99));
        ASSERT_EQ(0, Flush(*store, ledger));
        ASSERT_EQ(0, Close(*store));
        store.reset();
        EXPECT_FALSE(std::filesystem::exists(idx + c.copySuffix));

        // A later reader, and a recovery it runs, find all four objects.
        std::unique_ptr<SIIndexProbe> reader = ChunkReader(chunk);
        int rc = 0;
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), WalkedObjects(*reader, &rc));
        EXPECT_EQ(1, rc);
        reader.reset();
        ExpectChunkHolds(chunk, ledger, 4, 1);
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
