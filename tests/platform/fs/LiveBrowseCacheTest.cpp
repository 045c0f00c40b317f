// The live browse cache stand-in: absent until a host creates it, whole extents keyed by
// archive file, backup domain and copy.
#include <gtest/gtest.h>

#include "platform/fs/LiveBrowseCache.h"

namespace vh {
namespace test {
namespace {

class LiveBrowseCache : public ::testing::Test {
protected:
    void TearDown() override { CLiveBrowseCache::DestroyInstance(); }
};

TEST_F(LiveBrowseCache, AbsentUntilCreatedAndAfterDestroyed) {
    EXPECT_EQ(nullptr, CLiveBrowseCache::GetInstance());
    CLiveBrowseCache* cache = CLiveBrowseCache::CreateInstance();
    ASSERT_NE(nullptr, cache);
    EXPECT_EQ(cache, CLiveBrowseCache::GetInstance());
    EXPECT_EQ(cache, CLiveBrowseCache::CreateInstance());
    CLiveBrowseCache::DestroyInstance();
    EXPECT_EQ(nullptr, CLiveBrowseCache::GetInstance());
    CLiveBrowseCache::DestroyInstance();
}

TEST_F(LiveBrowseCache, AnOffsetIsCachedOnlyInsideAnExtentOfItsFileDomainAndCopy) {
    CLiveBrowseCache* cache = CLiveBrowseCache::CreateInstance();
    cache->AddExtent(7, 1000, 500, 42, 1);
    struct Case {
        uint32_t afId;
        uint64_t offset;
        uint64_t domain;
        int copy;
        bool cached;
    } const cases[] = {
        {7, 1000, 42, 1, true},   // first byte
        {7, 1499, 42, 1, true},   // last byte
        {7, 1500, 42, 1, false},  // one past the end
        {7, 999, 42, 1, false},   // one before
        {8, 1200, 42, 1, false},  // other archive file
        {7, 1200, 43, 1, false},  // other backup domain
        {7, 1200, 42, 2, false},  // other copy
    };
    for (const Case& c : cases) {
        bool inCache = !c.cached;
        bool partial = true;
        EXPECT_EQ(0, cache->IsExtentInCache(c.afId, c.offset, c.domain, c.copy, inCache, partial));
        EXPECT_EQ(c.cached, inCache) << c.afId << " " << c.offset << " " << c.domain << " " << c.copy;
        EXPECT_FALSE(partial);
    }
    EXPECT_EQ(7u, cache->GetLookups());
}

TEST_F(LiveBrowseCache, ALookupErrorAnswersNotCached) {
    CLiveBrowseCache* cache = CLiveBrowseCache::CreateInstance();
    cache->AddExtent(7, 0, 100, 1, 1);
    cache->SetLookupError(5);
    bool inCache = true, partial = true;
    EXPECT_EQ(5, cache->IsExtentInCache(7, 10, 1, 1, inCache, partial));
    EXPECT_FALSE(inCache);
    cache->Clear();
    EXPECT_EQ(0, cache->IsExtentInCache(7, 10, 1, 1, inCache, partial));
    EXPECT_FALSE(inCache);
    EXPECT_EQ(1u, cache->GetLookups());
}

}  // namespace
}  // namespace test
}  // namespace vh
