// A primary marked bad (by itself, by its chunk or by its volume) is never handed out
// again: a new backup of the same data gets a new primary, and readers asking for
// alternates see only the good ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/SiteFixture.h"

namespace {

constexpr uint32_t kBadPrimaryEngine = 6;

CPrimaryRecord object(unsigned char sigByte, uint32_t vol, uint64_t chunk) {
    CPrimaryRecord p;
    p.Flags = 0x41;
    std::memset(p.Signature, sigByte, sizeof(p.Signature));
    p.Vol = vol;
    p.ChunkId = chunk;
    p.AFileId = 40;
    p.AFileOffset = 4096;
    p.Size = 500;
    p.TagHdrs = 1;
    p.Reserved92 = 1;
    return p;
}

class SIDBBadPrimaryTest : public vh::test::SiteFixture {
protected:
    void SetUp() override {
        SiteFixture::SetUp();
        vh::clk::SetScale(0);
        vh::site::DedupStoreSpec spec;
        spec.engineId = kBadPrimaryEngine;
        spec.copyIds = {group.copyId};
        spec.volumeIds = {lib.volumeIds[0]};
        vh::site::AddDedupStore(*site, spec);
        ASSERT_EQ(0, api.ConnectByEngineId(kBadPrimaryEngine, 3600));
    }
    void TearDown() override {
        vh::clk::Reset();
        SiteFixture::TearDown();
    }

    // Inserts and commits; returns the stored record.
    CPrimaryRecord store(CPrimaryRecord p, uint64_t objectOffset) {
        CSecondaryRecord s;
        bool inserted = false;
        uint32_t value = 0;
        EXPECT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
        EXPECT_TRUE(inserted);
        EXPECT_EQ(0, api.CommitPrimaryRecords({{p.Id, objectOffset}}, true));
        p.ObjectOffset = objectOffset;
        return p;
    }

    CSIDBClientApi api;
};

TEST_F(SIDBBadPrimaryTest, ABadPrimaryIsNeverADuplicateAndANewCopyBecomesTheAlternate) {
    struct Case {
        const char* how;
        std::vector<uint32_t> vols;
        std::vector<uint64_t> chunks;
        std::vector<uint64_t> prims;   // filled with the stored id when `byPrimary`
        bool byPrimary;
        const char* kind;
    };
    const Case cases[] = {
        {"by primary", {}, {}, {}, true, "primary"},
        {"by chunk", {}, {910}, {}, false, "chunk"},
        {"by volume", {3}, {}, {}, false, "volume"},
    };
    unsigned char sig = 0x60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ++sig;
        const CPrimaryRecord first = store(object(sig, 3, 910), 0x100);
        std::vector<uint64_t> prims = c.prims;
        if (c.byPrimary) prims.push_back(first.Id);
        const size_t marksBefore = vh::site::DedupBadMarks(*site, kBadPrimaryEngine).size();
        ASSERT_EQ(0, api.StoreBadChunkInfo(c.vols.empty() ? nullptr : &c.vols,
                                           c.chunks.empty() ? nullptr : &c.chunks, prims.empty() ? nullptr : &prims));
        const auto marks = vh::site::DedupBadMarks(*site, kBadPrimaryEngine);
        ASSERT_EQ(marksBefore + 1, marks.size());
        EXPECT_EQ(c.kind, marks.back().kind);

        // Query only: the bad copy does not count as held.
        CPrimaryRecord q = object(sig, 4, 920);
        CSecondaryRecord s;
        bool inserted = false;
        uint32_t value = 0;
        EXPECT_EQ(kSIDBErrSignatureNotFound, api.QueryAndInsert(&q, &s, kSIDBModeQueryOnly, inserted, value));

        // No alternates while the only copy is bad.
        CPrimaryRecord asked = first;
        std::vector<CPrimaryRecord> alt;
        ASSERT_EQ(0, api.QueryAlternatePrimaries(&asked, &s, 0, alt));
        EXPECT_TRUE(alt.empty());

        // A new backup of the same data stores it again, in another chunk.
        const CPrimaryRecord second = store(object(sig, 4, 920), 0x200);
        EXPECT_NE(first.Id, second.Id);

        // The reader of the first link now finds the new copy as its alternate.
        ASSERT_EQ(0, api.QueryAlternatePrimaries(&asked, &s, 0, alt));
        ASSERT_EQ(1u, alt.size());
        EXPECT_EQ(second.Id, alt[0].Id);
        EXPECT_EQ(920u, alt[0].ChunkId);
        EXPECT_EQ(0x200u, alt[0].ObjectOffset);

        // A third backup deduplicates against the good copy.
        CPrimaryRecord third = object(sig, 5, 930);
        ASSERT_EQ(0, api.QueryAndInsert(&third, &s, kSIDBModeQueryAndInsert, inserted, value));
        EXPECT_FALSE(inserted);
        EXPECT_EQ(second.Id, third.Id);
        // Chunk and volume marks of this case must not touch the next case's objects.
        if (!c.byPrimary) {
            std::vector<uint64_t> clean{second.Id};
            ASSERT_EQ(0, api.StoreBadChunkInfo(nullptr, nullptr, &clean));
        }
    }
}

// Volumes sent with chunks say where the chunks lie (a chunk that could not be opened is
// reported with its volume): only the chunks' primaries go bad, the volume's others stay
// duplicates. A volume sent alone still marks the whole volume.
TEST_F(SIDBBadPrimaryTest, VolumesSentWithChunksOnlyLocateThem) {
    struct Case {
        const char* how;
        std::vector<uint32_t> vols;
        std::vector<uint64_t> chunks;
        bool otherChunkBad;
    };
    const Case cases[] = {
        {"a chunk with its volume", {3}, {950}, false},
        {"two chunks with their volumes", {3, 4}, {950, 952}, false},
        {"the volume alone", {3}, {}, true},
    };
    unsigned char sig = 0x80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const CPrimaryRecord inBad = store(object(++sig, 3, 950), 0x100);
        const CPrimaryRecord inOther = store(object(++sig, 3, 951), 0x100);
        ASSERT_EQ(0, api.StoreBadChunkInfo(&c.vols, c.chunks.empty() ? nullptr : &c.chunks, nullptr));
        auto held = [&](const CPrimaryRecord& p) {
            CPrimaryRecord q = object(p.Signature[0], 3, 960);
            CSecondaryRecord s;
            bool inserted = false;
            uint32_t value = 0;
            return api.QueryAndInsert(&q, &s, kSIDBModeQueryOnly, inserted, value) == 0 && q.Id == p.Id;
        };
        EXPECT_FALSE(held(inBad));
        EXPECT_EQ(!c.otherChunkBad, held(inOther));
    }
}

TEST_F(SIDBBadPrimaryTest, AnObjectOfAChunkMarkedBadBeforeItsCommitIsNotCommitted) {
    CPrimaryRecord p = object(0x70, 3, 940);
    CSecondaryRecord s;
    bool inserted = false;
    uint32_t value = 0;
    ASSERT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
    std::vector<uint64_t> chunks{940};
    ASSERT_EQ(0, api.StoreBadChunkInfo(nullptr, &chunks, nullptr));
    EXPECT_EQ(kSIDBErrPrimaryBad, api.CommitPrimaryRecords({{p.Id, 0x300}}, true));
    CPrimaryRecord again = object(0x70, 3, 941);
    ASSERT_EQ(0, api.QueryAndInsert(&again, &s, kSIDBModeQueryAndInsert, inserted, value));
    EXPECT_TRUE(inserted);
}

}  // namespace
