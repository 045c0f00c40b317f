// The process-wide hybrid volumes index.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/fs/HybridVolumesIndex.h"

namespace vh {
namespace test {
namespace {

// Drives the index singleton through opening, caching, lookups and counters. The instance outlives
// each test, so the fixture resets it before and after, and clears the fault table too; otherwise
// records, counts or an unspent fault would carry over into the next test.
class HybridVolumesIndex : public ::testing::Test {
protected:
    void SetUp() override { index->Reset(); }
    void TearDown() override {
        vh::fs::ResetAll();
        index->Reset();
    }
    CHybridVolumesIndexFile* index = CHybridVolumesIndexFile::GetInstance();
};

TEST_F(HybridVolumesIndex, OneIndexPerProcessCachesRecordsByVolume) {
    EXPECT_EQ(index, CHybridVolumesIndexFile::GetInstance());
    ASSERT_EQ(0, index->Open(true));
    EXPECT_EQ(-1, index->GetCacheMPId(12));
    SHybridVolumeRecord r;
    r.ullVolumeId = 12;
    r.ullCacheMountPathId = 4;
    index->Cache(12, &r, "first");
    r.ullCacheMountPathId = 6;
    index->Cache(12, &r, "again");
    // A null record stores nothing and leaves no reason, so volume 13 still answers -1 and the
    // reasons list holds two entries, not three.
    index->Cache(13, nullptr, "nothing");
    EXPECT_EQ(6, index->GetCacheMPId(12));
    EXPECT_EQ(-1, index->GetCacheMPId(13));
    index->UpdateStats(2, 0.5);
    const CHybridVolumesIndexFile::Stats s = index->GetStats();
    EXPECT_EQ(1u, s.opens);
    // Misses count as well: 12 before caching, 12 after it and 13 make three.
    EXPECT_EQ(3u, s.lookups);
    EXPECT_EQ(2u, s.fetchedRecords);
    EXPECT_EQ((std::vector<std::string>{"first", "again"}), s.cachedWhy);
}

TEST_F(HybridVolumesIndex, OpenFailsThroughTheFaultTable) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Open;
    f.pathPart = "HybridVolumes.idx";
    f.errNo = 13;
    vh::fs::InjectFault(f);
    EXPECT_EQ(13, index->Open(false));
    EXPECT_EQ(0u, index->GetStats().opens);
    // The injected fault was used up by the failed open, so the same call now succeeds.
    EXPECT_EQ(0, index->Open(false));
}

TEST_F(HybridVolumesIndex, ThreadsShareTheIndex) {
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (uint64_t v = 0; v < 100; ++v) {
                SHybridVolumeRecord r;
                // Each thread has its own volume ids (thread 3 uses 3000 to 3099), so every lookup
                // must return the thread's own number and no record is replaced.
                r.ullVolumeId = t * 1000 + v;
                r.ullCacheMountPathId = t;
                index->Cache(r.ullVolumeId, &r, "t");
                EXPECT_EQ(static_cast<int64_t>(t), index->GetCacheMPId(r.ullVolumeId));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(400u, index->GetStats().cachedWhy.size());
}

}  // namespace
}  // namespace test
}  // namespace vh
