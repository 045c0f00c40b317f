// Block buffers and the database commit of the deduplicating mover: how blocks grow and
// where they stop, writes refused outside a backup, and the order of flush, cloud close
// and commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/TlAssert.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "tests/DataMover2/DedupMoverProbe.h"
#include "tests/support/DedupSiteFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

class DedupBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        store.reset(new CaptureStore(&ctx));
        mover.reset(new DedupMoverProbe());
        mover->m_pSIFS = store.get();
    }
    void TearDown() override {
        mover.reset();
        store.reset();
    }
    _JobContext ctx{};
    std::unique_ptr<CaptureStore> store;
    std::unique_ptr<DedupMoverProbe> mover;
};

// A block grows to the next 4 KiB page above what it needs (one more page at an exact
// multiple), never past its limit, and keeps its bytes while it grows.
TEST_F(DedupBuffers, BlocksGrowByPagesUpToTheirLimit) {
    struct Case {
        int type;
        uint32_t limit;
        int first, second;
        uint64_t capacityFirst, capacitySecond;
    };
    const Case cases[] = {
        {DATA_BLOCK_TYPE_DEDUP, 1u << 20, 4000, 96, 4096, 4096},
        {DATA_BLOCK_TYPE_DEDUP, 1u << 20, 4000, 97, 4096, 8192},
        {DATA_BLOCK_TYPE_DEDUP, 1u << 20, 4096, 4097, 8192, 12288},
        {DATA_BLOCK_TYPE_DEDUP, 10000, 4096, 4097, 8192, 10000},
        {DATA_BLOCK_TYPE_NON_DEDUP, 1u << 20, 4000, 96, 4096, 4096},
        {DATA_BLOCK_TYPE_NON_DEDUP, 10000, 8192, 1808, 10000, 10000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " limit " << k.limit << " " << k.first << "+"
                                        << k.second);
        SDataBlock& b = mover->CurrentBlock(k.type, k.limit);
        mover->m_BytesInMetadataBuf = 0;
        const std::vector<char> one = StreamBuilder::PatternBytes(static_cast<size_t>(k.first), 1);
        const std::vector<char> two = StreamBuilder::PatternBytes(static_cast<size_t>(k.second), 2);
        auto write = [&](const std::vector<char>& v) {
            return k.type == DATA_BLOCK_TYPE_DEDUP ? mover->WriteToDataFileCache(v.data(), static_cast<int>(v.size()), nullptr)
                                                   : mover->WriteToMetaDataCache(v.data(), static_cast<int>(v.size()), nullptr);
        };
        ASSERT_EQ(k.first, write(one));
        EXPECT_EQ(k.capacityFirst, b.Buffer.Size());
        ASSERT_EQ(k.second, write(two));
        EXPECT_EQ(k.capacitySecond, b.Buffer.Size());
        ASSERT_EQ(static_cast<uint32_t>(k.first + k.second), b.BytesUsed);
        EXPECT_EQ(0, std::memcmp(b.Buffer.Ptr(), one.data(), one.size()));
        EXPECT_EQ(0, std::memcmp(b.Buffer.Ptr() + one.size(), two.data(), two.size()));
        // Only metadata is held back for the metadata file; a dedup block's link is
        // counted when it is submitted.
        EXPECT_EQ(k.type == DATA_BLOCK_TYPE_NON_DEDUP ? k.first + k.second : 0, mover->m_BytesInMetadataBuf);
    }
    EXPECT_TRUE(store->metadata.empty());
    EXPECT_TRUE(store->data.empty());
}

// A block filled by many small tags moves its bytes to a larger buffer only a few times
// (its room doubles), not once per page it grows by: an object of 65,537 tags in a 16 MiB
// block otherwise copied its bytes hundreds of times over. Each move shows as a new
// buffer address; the bytes stay whole across them.
TEST_F(DedupBuffers, ManySmallTagsMoveTheBlockOnlyAsItsRoomDoubles) {
    struct Case {
        int type;
        uint32_t limit;
        int tagBytes;
        int tags;
    };
    const Case cases[] = {
        {DATA_BLOCK_TYPE_DEDUP, 16u << 20, 32, 0x10001},     // 2 MiB in 65,537 tags
        {DATA_BLOCK_TYPE_DEDUP, 16u << 20, 8, 0x20000},      // 1 MiB in 131,072 tags
        {DATA_BLOCK_TYPE_DEDUP, 1u << 20, 100, 10000},       // up to the limit
        {DATA_BLOCK_TYPE_DEDUP, 8u << 20, 4097, 2000},       // tags above a page
        {DATA_BLOCK_TYPE_NON_DEDUP, 4u << 20, 96, 30000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " limit " << k.limit << ", " << k.tags << " tags of "
                                        << k.tagBytes << " bytes");
        SDataBlock& b = mover->CurrentBlock(k.type, k.limit);
        b.Buffer.Release();
        const std::vector<char> bytes = StreamBuilder::PatternBytes(static_cast<size_t>(k.tagBytes) * k.tags, 7);
        const char* at = nullptr;
        int moves = 0;
        for (int i = 0; i < k.tags; ++i) {
            const char* tag = bytes.data() + static_cast<size_t>(i) * k.tagBytes;
            const int rc = k.type == DATA_BLOCK_TYPE_DEDUP ? mover->WriteToDataFileCache(tag, k.tagBytes, nullptr)
                                                           : mover->WriteToMetaDataCache(tag, k.tagBytes, nullptr);
            ASSERT_EQ(k.tagBytes, rc) << "tag " << i;
            if (b.Buffer.Ptr() != at) ++moves;
            at = b.Buffer.Ptr();
        }
        ASSERT_EQ(bytes.size(), b.BytesUsed);
        EXPECT_EQ(0, std::memcmp(b.Buffer.Ptr(), bytes.data(), bytes.size()));
        // Doubling from one page to the limit: at most one move per doubling, and the
        // first allocation.
        int doublings = 1;
        for (uint64_t room = 4096; room < k.limit; room *= 2) ++doublings;
        EXPECT_LE(moves, doublings);
    }
}

// One object is one block: bytes that would take a dedup block past its limit fail the
// write with an error (no assertion) and leave the block as it was.
TEST_F(DedupBuffers, DedupBlockNeverSpills) {
    SDataBlock& b = mover->CurrentBlock(DATA_BLOCK_TYPE_DEDUP, 1000);
    const std::vector<char> bytes(900, 'x');
    ASSERT_EQ(900, mover->WriteToDataFileCache(bytes.data(), 900, nullptr));
    vh::base::ResetTlAssertFailureCount();
    EXPECT_EQ(-1, mover->WriteToDataFileCache(bytes.data(), 101, nullptr));
    EXPECT_TRUE(LogContains("Internal error. Data offset [900] >= Max block size [1000]"));
    EXPECT_EQ(900u, b.BytesUsed);
    EXPECT_EQ(0u, vh::base::TlAssertFailureCount());
    EXPECT_EQ(100, mover->WriteToDataFileCache(bytes.data(), 100, nullptr)) << "exactly up to the limit";
}

// A plain tag larger than a whole non-dedup block cannot be held: the write fails with
// an error instead of an assertion, and nothing reaches the block.
TEST_F(DedupBuffers, PlainTagLargerThanABlockFailsTheWrite) {
    mover->m_uMinDedupBlkSize = 1000;
    mover->m_uMaxDedupBlkSize = 3000;
    mover->CurrentBlock(DATA_BLOCK_TYPE_NON_DEDUP, 1000);
    const std::vector<char> bytes(1500, 'x');
    vh::base::ResetTlAssertFailureCount();
    EXPECT_EQ(-1, mover->WriteToMetaDataCache(bytes.data(), 1500, nullptr));
    EXPECT_EQ(0u, vh::base::TlAssertFailureCount());
    EXPECT_EQ(DataMoverSingleInstancer::SI_ERR_INVALID_TAG_SIZE, mover->getErrorCode());
    EXPECT_TRUE(LogContains("A tag of [1500] bytes does not fit into a block of at most [1000] bytes"));
    ASSERT_NE(nullptr, mover->m_pCurBlk);
    EXPECT_EQ(0u, mover->m_pCurBlk->BytesUsed);
    EXPECT_EQ(0, mover->m_BytesInMetadataBuf);
    EXPECT_EQ(1000, mover->WriteToMetaDataCache(bytes.data(), 1000, nullptr)) << "a whole block still fits";
}

// Writes reach a block only while the mover writes a backup, and only into a block of
// their kind.
TEST_F(DedupBuffers, WritesOutsideABackupOrIntoTheWrongBlockFail) {
    const std::vector<char> bytes(100, 'x');
    mover->CurrentBlock(DATA_BLOCK_TYPE_NON_DEDUP, 1u << 20);
    mover->m_eMode = DM_MODE_READ;
    EXPECT_EQ(-1, mover->WriteToMetaDataCache(bytes.data(), 100, nullptr));
    mover->CurrentBlock(DATA_BLOCK_TYPE_DEDUP, 1u << 20);
    EXPECT_EQ(-1, mover->WriteToDataFileCache(bytes.data(), 100, nullptr));
    EXPECT_EQ(0u, mover->m_pCurBlk->BytesUsed);
    EXPECT_EQ(DataMoverSingleInstancer::SI_ERR_NOT_WRITING, mover->getErrorCode());
    EXPECT_EQ(2u, LogCount("We are trying to write to the tape during WRITE..Exiting"));

    mover->m_eMode = DM_MODE_WRITE;
    vh::base::ResetTlAssertFailureCount();
    EXPECT_EQ(-1, mover->WriteToMetaDataCache(bytes.data(), 100, nullptr)) << "metadata into a dedup block";
    mover->CurrentBlock(DATA_BLOCK_TYPE_NON_DEDUP, 1u << 20);
    EXPECT_EQ(-1, mover->WriteToDataFileCache(bytes.data(), 100, nullptr)) << "object data into a non-dedup block";
    mover->m_pCurBlk = nullptr;
    EXPECT_EQ(-1, mover->WriteToMetaDataCache(bytes.data(), 100, nullptr)) << "no block";
    EXPECT_EQ(3u, vh::base::TlAssertFailureCount());
}

// ---------------------------------------------------------------------------------
// The commit point

class DedupCommit : public DedupSiteFixture {
protected:
    void SetUp() override {
        DedupSiteFixture::SetUp();
        store.reset(new CaptureStore(&ctx));
        mover.reset(new DedupMoverProbe(true));
        mover->m_pSIFS = store.get();
        mover->m_pSIDBClient.reset(new CSIDBClientApi());
        ASSERT_EQ(0, mover->m_pSIDBClient->ConnectByEngineId(kEngineId));
        mover->m_uCurEngineId = kEngineId;
    }
    void TearDown() override {
        vh::site::SetDedupCommitHook(nullptr);
        mover.reset();
        store.reset();
        DedupSiteFixture::TearDown();
    }

    // Inserts `n` new primaries and queues them for the commit, as completed blocks do.
    void QueueNewPrimaries(int n) {
        for (int i = 0; i < n; ++i) {
            CPrimaryRecord pri;
            CSecondaryRecord sec;
            pri.Flags = 0x40;
            pri.Size = 100;
            pri.Signature[0] = static_cast<unsigned char>(i + 1);
            bool inserted = false;
            uint32_t value = 0;
            ASSERT_EQ(0, mover->m_pSIDBClient->QueryAndInsert(&pri, &sec, kSIDBModeQueryAndInsert, inserted, value));
            ASSERT_TRUE(inserted);
            mover->m_CommitPrimaryList.push_back(SIDBCommitPrimaryData{pri.Id, (1ull << 32) | (128u + 1000u * i)});
        }
    }

    _JobContext ctx{};
    std::unique_ptr<CaptureStore> store;
    std::unique_ptr<DedupMoverProbe> mover;
};

// On cloud storage the store's files are closed before the database sees the commit;
// committed primaries are then visible and the list is empty.
TEST_F(DedupCommit, CloudClosesFilesBeforeTheCommit) {
    QueueNewPrimaries(2);
    std::vector<std::vector<std::string>> seenAtCommit;
    vh::site::SetDedupCommitHook([&](uint32_t, const std::vector<SIDBCommitPrimaryData>& list) {
        EXPECT_EQ(2u, list.size());
        seenAtCommit.push_back(store->events);
    });
    ASSERT_EQ(0, mover->FlushAndUpdateDDB());
    ASSERT_EQ(1u, seenAtCommit.size());
    EXPECT_THAT(seenAtCommit[0], testing::Contains("close 0"));
    EXPECT_TRUE(mover->m_CommitPrimaryList.empty());
    int committed = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) committed += p.committed ? 1 : 0;
    EXPECT_EQ(2, committed);
    EXPECT_TRUE(LogContains("Going to commit info in DDB. PriIds [0], Recs [0], PriCommitData [2]"));

    // Nothing queued: the files are still flushed and closed, nothing is committed.
    store->events.clear();
    ASSERT_EQ(0, mover->FlushAndUpdateDDB());
    EXPECT_EQ(1u, seenAtCommit.size());
    EXPECT_THAT(store->events, testing::Contains("close 0"));
}

// A failed close or a refused commit keeps the list for the next attempt and fails with
// the database's code; a close failure commits nothing.
TEST_F(DedupCommit, FailuresKeepTheList) {
    QueueNewPrimaries(3);
    int commits = 0;
    vh::site::SetDedupCommitHook([&](uint32_t, const std::vector<SIDBCommitPrimaryData>&) { ++commits; });

    store->closeResult = -1;
    EXPECT_NE(0, mover->FlushAndUpdateDDB());
    EXPECT_TRUE(LogContains("Unable to close the media file handles for cloud"));
    EXPECT_EQ(0, commits);
    EXPECT_EQ(3u, mover->m_CommitPrimaryList.size());

    store->closeResult = 0;
    site->SetFault("sidb.commit", kSIDBErrDatabase);
    EXPECT_EQ(-1, mover->FlushAndUpdateDDB());
    EXPECT_TRUE(LogContains("CommitPrimaryRecords failed. iRet [53108]"));
    EXPECT_EQ(kSIDBErrDatabase, mover->getErrorCode());
    EXPECT_EQ(3u, mover->m_CommitPrimaryList.size());
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) EXPECT_FALSE(p.committed);

    ASSERT_EQ(0, mover->FlushAndUpdateDDB());
    EXPECT_TRUE(mover->m_CommitPrimaryList.empty());
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) EXPECT_TRUE(p.committed);
}

}  // namespace
}  // namespace test
}  // namespace vh
