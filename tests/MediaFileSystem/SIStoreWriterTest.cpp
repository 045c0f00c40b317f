// The store-level writer through the delayed container flushes: many small containers,
// each finished one handed to the file flusher's thread while the writer goes on, with a
// pool of several container file objects. Also the run the thread sanitizer checks.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace test
}  // namespace vh
