// Links that a source built itself (tag 0x8D): the mover writes the unit into its block
// as it came and asks the database to add a reference; the answer rewrites the unit with
// the database's records, version 1 and the mover's engine id, and the block reaches
// the metadata file only when every one of its references is answered. The number of
// requests in flight is bounded by "MaxAsyncAddRefQueueLen".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "include/SIDB/SILinkHdr.h"
#include "platform/site/SiteDedup.h"
#include "tests/DataMover2/DedupRingMover.h"
#include "tests/support/SourceDedupClient.h"

namespace vh {
namespace test {
namespace {

constexpr int kLinkStoringAf = 40;  // the backup that stored the objects
constexpr int kLinkSourceAf = 41;   // the source that sends links to them

class LinkMover : public RingMover {
public:
    using DataMoverSingleInstancer::m_AddRefQ;
};

SILinkHdr ClientLinkOf(const MetaTag& t) {
    SILinkHdr link;
    EXPECT_EQ(SI_LINK_UNIT_SIZE, t.bytes.size());
    std::memcpy(static_cast<void*>(&link), t.bytes.data() + PIPE_LINE_TAG_HEADER_SIZE, sizeof link);
    ConvertByteOrder(&link);
    return link;
}

class ClientLinkWriteTest : public DedupMoverSite {
protected:
    // Three objects stored and committed by an ordinary backup of kLinkStoringAf; their
    // primaries as the database holds them.
    std::vector<CPrimaryRecord> StoreObjects() {
        StreamBuilder b(kLinkStoringAf);
        b.FileHeader(0, 0, "stored");
        b.DedupObject(12000, 1, 2).DedupObject(9000, 2).DedupObject(15000, 3, 3);
        BackUpArchiveFile(kLinkStoringAf, b);
        std::vector<CPrimaryRecord> out;
        for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*site, kEngineId)) {
            EXPECT_TRUE(p.committed);
            out.push_back(p.record);
        }
        EXPECT_EQ(3u, out.size());
        return out;
    }

    // The source's record of a held object: the id is the database's, every field the
    // database fills is something else.
    static CPrimaryRecord Forged(const CPrimaryRecord& held) {
        CPrimaryRecord p = held;
        p.Vol = 999;
        p.ChunkId = 123456;
        p.Object = 77;
        p.ObjectOffset = (5ULL << 32) | 4096;
        p.MountPathId = 31;
        return p;
    }

    void Start(LinkMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_EQ(0, CreateArchiveFile(mover, kLinkSourceAf));
    }

    // The metadata tags of the chunk that holds archive file kLinkSourceAf (the newest chunk).
    std::vector<MetaTag> SourceChunkTags() {
        const auto chunks = site->ArchiveFileChunks(kLinkSourceAf, dedup.group.copyId);
        EXPECT_FALSE(chunks.empty());
        if (chunks.empty()) return {};
        const ChunkFiles files = ReadChunkFiles();
        for (const auto& m : files.metadata)
            if (m.first.rfind("CHUNK_" + std::to_string(chunks.front().chunkId) + "/", 0) == 0) return MetaTags(m.second);
        ADD_FAILURE() << "no metadata file for chunk " << chunks.front().chunkId;
        return {};
    }
};

// Whatever the source put into a link, the stored link is the database's: its primary
// and secondary record, version 1 and the mover's engine id; the links stay in their
// places in the stream, and each adds one secondary object to its archive file but
// nothing to its secondary metadata size.
TEST_F(ClientLinkWriteTest, StoredLinkCarriesTheDatabasesRecordsVersionAndEngine) {
    const std::vector<CPrimaryRecord> held = StoreObjects();
    ASSERT_EQ(3u, held.size());

    StreamBuilder s(kLinkSourceAf);
    s.FileHeader(0, 0, "a");
    SourceDedupClient::Link(s, Forged(held[2]), CSecondaryRecord(), 7, 99);
    s.Text("between the links");
    SourceDedupClient::Link(s, Forged(held[0]), CSecondaryRecord(), 1, 1);
    s.FileHeader(0, 0, "b");

    LinkMover mover;
    Start(mover);
    ASSERT_EQ(0, WriteAll(mover, {{kLinkSourceAf, s.Buffer()}})) << mover.getErrorString();
    ASSERT_EQ(0, mover.SubmitDataBlock());
    ASSERT_EQ(0, mover.WaitAndProcessAllBlocks());
    EXPECT_TRUE(mover.m_AddRefQ.empty());
    const CDMArchFileInfo* af = mover.m_chunkInfo.getArchFilePtrFromMap(kLinkSourceAf);
    ASSERT_NE(nullptr, af);
    EXPECT_EQ(2, af->secondaryObjects);
    EXPECT_EQ(static_cast<int64_t>(held[2].Size + 96ULL * held[2].TagHdrs + held[0].Size + 96ULL * held[0].TagHdrs),
              af->secondaryObjSize);
    EXPECT_EQ(0, af->secondaryMetaDataSize);
    ASSERT_EQ(0, mover.Close(kLinkSourceAf, nullptr)) << mover.getErrorString();

    const std::vector<MetaTag> tags = SourceChunkTags();
    ASSERT_EQ(5u, tags.size());
    const uint32_t types[] = {PL_FS_HDR, PL_DM_SI_LINK, PL_DATA, PL_DM_SI_LINK, PL_FS_HDR};
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(types[i], tags[i].bufType) << "tag " << i;

    const CPrimaryRecord* want[] = {&held[2], &held[0]};
    const size_t at[] = {1, 3};
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("link " + std::to_string(k));
        const SILinkHdr link = ClientLinkOf(tags[at[k]]);
        EXPECT_EQ(1u, link.Version);
        EXPECT_EQ(kEngineId, link.EngineId);
        EXPECT_EQ(0, std::memcmp(want[k], &link.Primary, sizeof link.Primary));
        EXPECT_EQ(want[k]->Id, link.Secondary.PrimaryId);
        EXPECT_EQ(static_cast<uint32_t>(kLinkSourceAf), link.Secondary.AFileId);
        EXPECT_EQ(static_cast<uint32_t>(kLinkSourceAf), tags[at[k]].afileId);
    }
    size_t refs = 0;
    for (const vh::site::DedupReference& r : vh::site::DedupReferences(*site, kEngineId))
        if (r.how == "addReference" && r.afileId == static_cast<uint32_t>(kLinkSourceAf)) ++refs;
    EXPECT_EQ(2u, refs);
}

// "MaxAsyncAddRefQueueLen" bounds the requests in flight: with 1 no request goes out
// before the answer to the one before it is taken; 0 is taken as 1.
TEST_F(ClientLinkWriteTest, AddReferenceRequestsInFlightStayWithinTheLimit) {
    struct Row {
        uint64_t setting;
        size_t mostInFlight;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {3, 3}, {8, 7}};
    for (const Row& row : rows) {
        SCOPED_TRACE("MaxAsyncAddRefQueueLen " + std::to_string(row.setting));
        if (&row != &rows[0]) {
            DedupMoverSite::TearDown();
            DedupMoverSite::SetUp();
            ForgetOffsets();
        }
        const std::vector<CPrimaryRecord> held = StoreObjects();
        ASSERT_EQ(3u, held.size());
        SetSetting("MaxAsyncAddRefQueueLen", row.setting);
        // Every answer takes 100 s of clock time: a mere look never finds one.
        vh::site::SetDedupLatency(*site, kEngineId, {100000, 0, 0});
        StreamBuilder s(kLinkSourceAf);
        s.FileHeader(0, 0, "many");
        for (int i = 0; i < 7; ++i) SourceDedupClient::Link(s, held[static_cast<size_t>(i) % held.size()]);
        s.FileHeader(0, 0, "end");

        LinkMover mover;
        Start(mover);
        if (HasFatalFailure()) return;
        size_t most = 0;
        for (const std::vector<char>& tag : s.TagBuffers()) {
            ASSERT_EQ(0, WriteAll(mover, {{kLinkSourceAf, tag}})) << mover.getErrorString();
            if (!mover.m_pSIDBClient) continue;   // connected at the first link
            EXPECT_EQ(mover.m_AddRefQ.size(), mover.m_pSIDBClient->OutstandingCount());
            most = std::max(most, mover.m_pSIDBClient->OutstandingCount());
        }
        EXPECT_EQ(row.mostInFlight, most);
        ASSERT_EQ(0, mover.Close(kLinkSourceAf, nullptr)) << mover.getErrorString();
        EXPECT_EQ(7u, [&] {
            size_t n = 0;
            for (const MetaTag& t : SourceChunkTags()) n += t.bufType == PL_DM_SI_LINK ? 1 : 0;
            return n;
        }());
    }
}

// A block with three links is complete only with the third answer: when the third
// answer fails, nothing of the block reaches the metadata file, not even the two links
// already answered or the file header before them.
TEST_F(ClientLinkWriteTest, ABlockOfThreeLinksIsWrittenOnlyAfterTheThirdAnswer) {
    const std::vector<CPrimaryRecord> held = StoreObjects();
    ASSERT_EQ(3u, held.size());
    StreamBuilder s(kLinkSourceAf);
    s.FileHeader(0, 0, "three");
    for (const CPrimaryRecord& p : held) SourceDedupClient::Link(s, p);
    s.FileHeader(0, 0, "after");

    for (bool failThird : {false, true}) {
        SCOPED_TRACE(failThird ? "third answer fails" : "all answered");
        if (failThird) {
            DedupMoverSite::TearDown();
            DedupMoverSite::SetUp();
            ForgetOffsets();
            ASSERT_EQ(3u, StoreObjects().size());
            site->SetFault("sidb.reply", kSIDBErrCorrupted, 2, 1);
        }
        {
            LinkMover mover;
            Start(mover);
            if (HasFatalFailure()) return;
            const int rc = WriteAll(mover, {{kLinkSourceAf, s.Buffer()}});
            const int closed = rc == 0 ? mover.Close(kLinkSourceAf, nullptr) : -1;
            if (!failThird) {
                ASSERT_EQ(0, rc) << mover.getErrorString();
                ASSERT_EQ(0, closed) << mover.getErrorString();
            } else {
                EXPECT_NE(0, rc == 0 ? closed : rc);
                EXPECT_NE(0, mover.m_iRingError);
            }
        }
        if (failThird) {
            // Only the chunk of the first backup holds tags.
            const auto stored = site->ArchiveFileChunks(kLinkStoringAf, dedup.group.copyId);
            ASSERT_EQ(1u, stored.size());
            const std::string storedChunk = "CHUNK_" + std::to_string(stored.front().chunkId) + "/";
            for (const auto& m : ReadChunkFiles().metadata) {
                if (m.first.rfind(storedChunk, 0) == 0) continue;
                EXPECT_TRUE(MetaTags(m.second).empty()) << m.first << " holds tags of the failed block";
            }
            continue;
        }
        const std::vector<MetaTag> tags = SourceChunkTags();
        ASSERT_EQ(5u, tags.size());
        for (size_t k = 0; k < 3; ++k) {
            ASSERT_EQ(PL_DM_SI_LINK, tags[k + 1].bufType);
            EXPECT_EQ(held[k].Id, ClientLinkOf(tags[k + 1]).Primary.Id) << "link " << k << " moved";
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
