// Streams of a source that asked the database itself and sends its answers (tag 0x142):
// a threshold for the destination's commits, an object the database inserted (its data
// goes into a container and its records to the commit-and-update call), an object the
// database already holds (only a link, counted as the object's bytes), confirmation
// of a local-cache hit, a copy out of a sealed store, and the refusals: a signature the
// database does not hold, a record naming another primary, data of the wrong size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/DataMover2/DedupRingMover.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SourceDedupClient.h"

namespace vh {
namespace test {
namespace {

constexpr int kFirstAf = 40;      // an ordinary backup that stored objects
constexpr int kSelfDedupAf = 41;  // the source that deduplicated by itself
constexpr int kJprSignatureMissed = 0x2800006E;

class SigMover : public RingMover {
public:
    using DataMoverSingleInstancer::m_bSrcUsesCacheDB;
    using DataMoverSingleInstancer::m_vClonedSIDBKeys;
};

SILinkHdr SignatureLinkOf(const MetaTag& t) {
    SILinkHdr link;
    std::memcpy(static_cast<void*>(&link), t.bytes.data() + PIPE_LINE_TAG_HEADER_SIZE, sizeof link);
    ConvertByteOrder(&link);
    return link;
}

// The data bytes of tags laid back to back, their headers left out.
std::vector<char> DataOf(const std::vector<char>& tags) {
    std::vector<char> out;
    size_t pos = 0;
    while (pos + PIPE_LINE_TAG_HEADER_SIZE <= tags.size()) {
        const _PIPE_LINE_TAG_HEADER h = HostHeader(tags.data() + pos);
        const size_t n = h.stored_size != 0 ? h.stored_size : h.buf_size;
        const size_t from = pos + PIPE_LINE_TAG_HEADER_SIZE;
        const size_t to = std::min(tags.size(), from + n);
        out.insert(out.end(), tags.begin() + static_cast<long>(from), tags.begin() + static_cast<long>(to));
        pos = from + n;
    }
    return out;
}

class ClientSignatureWriteTest : public DedupMoverSite {
protected:
    // Objects of (size, seed) stored and committed by an ordinary backup of kFirstAf.
    void StoreObjects(const std::vector<std::pair<size_t, uint32_t>>& objects) {
        StreamBuilder b(kFirstAf);
        b.FileHeader(0, 0, "stored");
        for (const auto& o : objects) b.DedupObject(o.first, o.second);
        BackUpArchiveFile(kFirstAf, b);
    }

    // Init, Create of kSelfDedupAf, the stream in one buffer, Close: the first failing result.
    int Backup(SigMover& mover, const StreamBuilder& s) {
        if (mover.Init(Params(true), nullptr) != 0 || CreateArchiveFile(mover, kSelfDedupAf) != 0) return -100;
        const int rc = WriteAll(mover, {{kSelfDedupAf, s.Buffer()}});
        if (rc != 0) return rc;
        return mover.Close(kSelfDedupAf, nullptr);
    }

    // The metadata tags of every chunk but those of the first backup.
    std::vector<MetaTag> SourceTags() {
        std::vector<std::string> stored;
        for (const auto& c : site->ArchiveFileChunks(kFirstAf, dedup.group.copyId))
            stored.push_back("CHUNK_" + std::to_string(c.chunkId) + "/");
        std::vector<MetaTag> out;
        for (const auto& m : ReadChunkFiles().metadata) {
            bool skip = false;
            for (const std::string& p : stored) skip = skip || m.first.rfind(p, 0) == 0;
            if (skip) continue;
            for (const MetaTag& t : MetaTags(m.second)) out.push_back(t);
        }
        return out;
    }
    static size_t LinkCount(const std::vector<MetaTag>& tags) {
        return static_cast<size_t>(
            std::count_if(tags.begin(), tags.end(), [](const MetaTag& t) { return t.bufType == PL_DM_SI_LINK; }));
    }
    int64_t SourcePhysicalSize() {
        int64_t n = 0;
        for (const auto& c : site->ArchiveFileChunks(kSelfDedupAf, dedup.group.copyId)) n += c.physicalSize;
        return n;
    }
};

// A tag that only carries a commit threshold sets it (and the switch that counts
// signatures for commits) and nothing else; in cloud mode it changes nothing; a
// threshold of 0 leaves the one in force.
TEST_F(ClientSignatureWriteTest, ThresholdOnlyTags) {
    struct Row {
        uint32_t flags, threshold;
        bool cloud;
        bool result;
        uint64_t thresholdAfter;
        bool switchAfter;
    };
    const Row rows[] = {
        {0x300, 500, false, true, 500, true},
        {0x300, 500, true, true, 16384, false},
        {0x300, 0, false, true, 16384, false},
        {0x300, 16384, false, true, 16384, false},
        // Not threshold-only: the threshold is taken, then the tag goes on (and fails
        // here, as no archive file is open).
        {0x100, 700, false, false, 700, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("flags " + std::to_string(r.flags) + " threshold " + std::to_string(r.threshold) +
                     (r.cloud ? " cloud" : ""));
        SigMover mover;
        mover.m_uSIDBCommitThreshold = 16384;
        mover.m_bWebStorage = r.cloud;
        ResponseOptions opts;
        opts.modeAndFlags = r.flags;
        opts.threshold = r.threshold;
        std::vector<char> data = SourceDedupClient::Response(false, CPrimaryRecord(), CSecondaryRecord(), opts);
        bool closed = false;
        EXPECT_EQ(r.result, mover.OnPlFsCLDedupSignature(data.data(), kSelfDedupAf, closed));
        EXPECT_EQ(r.thresholdAfter, mover.m_uSIDBCommitThreshold);
        EXPECT_EQ(r.switchAfter, mover.m_bSrcUsesCacheDB);
        EXPECT_EQ(nullptr, mover.m_pCurBlk);
    }
}

// An object the database inserted for the source: its data goes into a container of
// the chunk, its link names it there, and its records go to the database through the
// commit-and-update call, which makes the primary visible with its new location.
TEST_F(ClientSignatureWriteTest, InsertedObjectReachesAContainerAndIsCommitted) {
    SourceDedupClient client(kEngineId);
    StreamBuilder s(kSelfDedupAf);
    s.FileHeader(0, 0, "new");
    ResponseOptions opts;
    opts.commitValue = 77;
    opts.commitWord = 5;
    const SourceAnswer a = client.Object(s, kSelfDedupAf, 20000, 5, 2, opts);
    ASSERT_EQ(0, a.rc);
    ASSERT_TRUE(a.inserted);
    s.FileHeader(0, 0, "after");

    SigMover mover;
    ASSERT_EQ(0, Backup(mover, s)) << mover.getErrorString();

    const std::vector<MetaTag> tags = SourceTags();
    ASSERT_EQ(3u, tags.size());
    ASSERT_EQ(PL_DM_SI_LINK, tags[1].bufType);
    const SILinkHdr link = SignatureLinkOf(tags[1]);
    EXPECT_EQ(a.primary.Id, link.Primary.Id);
    EXPECT_EQ(1u, link.Primary.Object);
    EXPECT_NE(0u, link.Primary.Flags & 0x40u);
    const auto chunks = site->ArchiveFileChunks(kSelfDedupAf, dedup.group.copyId);
    ASSERT_EQ(1u, chunks.size());
    EXPECT_EQ(static_cast<uint64_t>(chunks.front().chunkId), link.Primary.ChunkId);

    char name[96];
    std::snprintf(name, sizeof name, "CHUNK_%lld/SFILE_CONTAINER_%03u", static_cast<long long>(chunks.front().chunkId),
                  static_cast<unsigned>(link.Primary.ObjectOffset >> 32));
    const ChunkFiles files = ReadChunkFiles();
    const auto c = files.containers.find(name);
    ASSERT_NE(files.containers.end(), c) << name;
    const BuiltObject run = SourceDedupClient::Run(20000, 5, 2);
    const size_t off = link.Primary.ObjectOffset & 0xFFFFFFFFULL;
    ASSERT_GE(c->second.size(), off + run.Footprint());
    EXPECT_EQ(PL_DM_SI_START, HostHeader(c->second.data() + off).buf_type);
    const std::vector<char> inContainer(c->second.begin() + static_cast<long>(off + 96),
                                        c->second.begin() + static_cast<long>(off + 96 + run.stored.size()));
    EXPECT_TRUE(DataOf(run.stored) == DataOf(inContainer));
    EXPECT_EQ(PL_DM_SI_END, HostHeader(c->second.data() + off + 96 + run.stored.size()).buf_type);

    EXPECT_THAT(Calls(kEngineId), ::testing::Contains(::testing::HasSubstr("commitAndUpdateRecords 1 rc 0")));
    vh::site::DedupPrimary p;
    ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngineId, a.primary.Id, p));
    EXPECT_TRUE(p.committed);
    EXPECT_EQ(link.Primary.ObjectOffset, p.record.ObjectOffset);
    EXPECT_EQ(link.Primary.ChunkId, p.record.ChunkId);
    // The data came in the stream and was counted there, once.
    EXPECT_EQ(static_cast<int64_t>(s.PhysicalSize() - s.Tags()[3].PhysicalSize()), SourcePhysicalSize());
}

// An object the database holds (an ordinary answer, and a hit of the source's local
// cache that the database confirms): only a link is written, carrying the database's
// records, and the archive file grows by the object's bytes although none came.
TEST_F(ClientSignatureWriteTest, HeldObjectsAreLinkedAndCountedWithoutData) {
    StoreObjects({{20000, 5}, {8000, 6}});
    SourceDedupClient client(kEngineId);
    StreamBuilder s(kSelfDedupAf);
    s.FileHeader(0, 0, "held");
    const SourceAnswer a = client.Object(s, kSelfDedupAf, 20000, 5);
    ASSERT_EQ(0, a.rc);
    ASSERT_FALSE(a.inserted);
    // The local cache's record: right signature, nothing else the database's.
    CPrimaryRecord cached = SourceDedupClient::RecordOf(SourceDedupClient::Run(8000, 6), kSelfDedupAf);
    cached.Id = 424242;
    ResponseOptions local;
    local.modeAndFlags = 2;
    s.Tag(PL_FS_SIGNATURE_2, SourceDedupClient::Response(false, cached, CSecondaryRecord(), local));
    s.FileHeader(0, 0, "after");

    SigMover mover;
    ASSERT_EQ(0, Backup(mover, s)) << mover.getErrorString();

    const std::vector<MetaTag> tags = SourceTags();
    ASSERT_EQ(4u, tags.size());
    const std::vector<vh::site::DedupPrimary> primaries = vh::site::DedupPrimaries(*site, kEngineId);
    ASSERT_EQ(2u, primaries.size());
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("link " + std::to_string(k));
        ASSERT_EQ(PL_DM_SI_LINK, tags[k + 1].bufType);
        const SILinkHdr link = SignatureLinkOf(tags[k + 1]);
        const CPrimaryRecord& want = primaries[k].record;
        EXPECT_EQ(want.Id, link.Primary.Id);
        EXPECT_EQ(want.ChunkId, link.Primary.ChunkId);
        EXPECT_EQ(want.ObjectOffset, link.Primary.ObjectOffset);
        EXPECT_EQ(want.Id, link.Secondary.PrimaryId);
    }
    const auto chunks = site->ArchiveFileChunks(kSelfDedupAf, dedup.group.copyId);
    ASSERT_EQ(1u, chunks.size());
    const std::string prefix = "CHUNK_" + std::to_string(chunks.front().chunkId) + "/";
    for (const auto& c : ReadChunkFiles().containers)
        EXPECT_NE(0u, c.first.rfind(prefix, 0)) << "data was written for a held object: " << c.first;
    const uint64_t objects = 20000 + 96 + 8000 + 96;
    EXPECT_EQ(static_cast<int64_t>(s.Tags()[0].PhysicalSize() + s.Tags().back().PhysicalSize() + objects),
              SourcePhysicalSize());
}

// What the database does not hold as the source names it is refused: a local-cache hit
// the database misses, an ordinary "held" record with a signature the database does
// not know, and one naming another primary than the one holding the signature. The
// write fails with the pending reason of a missed signature and nothing is linked.
TEST_F(ClientSignatureWriteTest, RecordsTheDatabaseDoesNotHoldAsNamedAreRefused) {
    struct Row {
        const char* what;
        uint32_t mode;
        bool knownSignature;
        bool otherPrimary;
    };
    const Row rows[] = {
        {"local cache hit the database misses", 2, false, false},
        {"held record with an unknown signature", 0, false, false},
        {"held record naming another client's primary", 0, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (&r != &rows[0]) {
            DedupMoverSite::TearDown();
            DedupMoverSite::SetUp();
            ForgetOffsets();
        }
        StoreObjects({{20000, 5}, {8000, 6}});
        const std::vector<vh::site::DedupPrimary> primaries = vh::site::DedupPrimaries(*site, kEngineId);
        ASSERT_EQ(2u, primaries.size());
        CPrimaryRecord forged = r.knownSignature
                                    ? primaries[0].record
                                    : SourceDedupClient::RecordOf(SourceDedupClient::Run(5000, 99), kSelfDedupAf);
        if (r.otherPrimary) forged = primaries[0].record, forged.Id = primaries[1].record.Id;
        CSecondaryRecord sec;
        sec.PrimaryId = forged.Id;
        ResponseOptions opts;
        opts.modeAndFlags = r.mode;
        StreamBuilder s(kSelfDedupAf);
        s.FileHeader(0, 0, "forged");
        s.Tag(PL_FS_SIGNATURE_2, SourceDedupClient::Response(false, forged, sec, opts));
        s.FileHeader(0, 0, "after");

        SigMover mover;
        EXPECT_NE(0, Backup(mover, s));
        EXPECT_THAT(PendingCodes(), ::testing::Contains(kJprSignatureMissed));
        EXPECT_EQ(0u, LinkCount(SourceTags()));
        EXPECT_THAT(mover.getErrorString(), ::testing::HasSubstr("does not hold the object the source named"));
    }
}

// Data whose size is not the one the answer announces fails the write.
TEST_F(ClientSignatureWriteTest, InsertedObjectOfTheWrongSizeFailsTheWrite) {
    SourceDedupClient client(kEngineId);
    const BuiltObject run = SourceDedupClient::Run(10000, 9);
    const SourceAnswer a = client.Ask(run, kSelfDedupAf);
    ASSERT_TRUE(a.inserted);
    StreamBuilder s(kSelfDedupAf);
    s.FileHeader(0, 0, "wrong");
    s.DedupData(StreamBuilder::PatternBytes(10001, 9));
    s.Tag(PL_FS_SIGNATURE_2, SourceDedupClient::Response(true, a.primary, a.secondary));

    SigMover mover;
    EXPECT_NE(0, Backup(mover, s));
    EXPECT_TRUE(LogContains("Signature size mismatch"));
    EXPECT_EQ(0u, LinkCount(SourceTags()));
}

// Objects the source found in a sealed store are copied from there into a container
// of the chunk; their tags were encrypted, so the store key of the archive file that
// wrote them is cloned for the destination copy, once for any number of its objects.
TEST_F(ClientSignatureWriteTest, SealedStoreObjectsAreCopiedAndTheKeyClonedOnce) {
    // Encrypted objects of kFirstAf: their tags name kFirstAf's key in their key word.
    StreamBuilder sealed(kFirstAf);
    sealed.FileHeader(0, 0, "sealed");
    TagOptions encrypted;
    encrypted.compenc = 0x10000;
    for (uint32_t seed : {31u, 32u}) {
        sealed.DedupData(StreamBuilder::PatternBytes(7000 + seed, seed), encrypted);
        sealed.Signature();
    }
    std::vector<char> bytes = sealed.Buffer();
    WalkPipelineBuffer(bytes.data(), bytes.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* d) {
        if (h.buf_type == PL_DATA) TlStoreBE32(const_cast<char*>(d) - PIPE_LINE_TAG_HEADER_SIZE + 80, kFirstAf);
        return true;
    });
    {
        SigMover first;
        ASSERT_EQ(0, first.Init(Params(true), nullptr));
        ASSERT_EQ(0, CreateArchiveFile(first, kFirstAf));
        ASSERT_EQ(0, WriteAll(first, {{kFirstAf, bytes}}));
        ASSERT_EQ(0, first.Close(kFirstAf, nullptr));
    }
    ForgetOffsets();
    site->SetArchiveFileKey(kFirstAf, 99, 1, 32, std::string(64, 'a'));
    // The store is sealed: its primaries are no longer offered, and the source's
    // database gives the objects new ids for the copies.
    const std::vector<vh::site::DedupPrimary> old = vh::site::DedupPrimaries(*site, kEngineId);
    ASSERT_EQ(2u, old.size());
    SourceDedupClient client(kEngineId);
    std::vector<uint64_t> oldIds = {old[0].record.Id, old[1].record.Id};
    ASSERT_EQ(0, client.Api().StoreBadChunkInfo(nullptr, nullptr, &oldIds));

    StreamBuilder s(kSelfDedupAf);
    s.FileHeader(0, 0, "copied");
    ResponseOptions fromSealed;
    fromSealed.modeAndFlags = 3;
    fromSealed.storeKind = 3;
    std::vector<uint64_t> newIds;
    for (const vh::site::DedupPrimary& p : old) {
        CPrimaryRecord ask = p.record;
        CSecondaryRecord sec;
        ask.AFileId = kSelfDedupAf;
        bool inserted = false;
        uint32_t value = 0;
        ASSERT_EQ(0, client.Api().QueryAndInsert(&ask, &sec, kSIDBModeQueryAndInsert, inserted, value));
        ASSERT_TRUE(inserted);
        newIds.push_back(ask.Id);
        CPrimaryRecord where = p.record;   // the sealed store's location, the new id
        where.Id = ask.Id;
        where.AFileId = kSelfDedupAf;
        s.Tag(PL_FS_SIGNATURE_2, SourceDedupClient::Response(true, where, sec, fromSealed));
    }
    s.FileHeader(0, 0, "after");

    SigMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kSelfDedupAf));
    ASSERT_EQ(0, WriteAll(mover, {{kSelfDedupAf, s.Buffer()}})) << mover.getErrorString();
    EXPECT_EQ(1u, mover.m_vClonedSIDBKeys.size());
    ASSERT_EQ(0, mover.Close(kSelfDedupAf, nullptr)) << mover.getErrorString();

    size_t clones = 0;
    for (const std::string& call : vh::site::MediaManagerCalls(*site)) clones += call.rfind("cloneSIDBKey", 0) == 0;
    EXPECT_EQ(1u, clones);

    const std::vector<MetaTag> tags = SourceTags();
    ASSERT_EQ(4u, tags.size());
    const auto chunks = site->ArchiveFileChunks(kSelfDedupAf, dedup.group.copyId);
    ASSERT_EQ(1u, chunks.size());
    const ChunkFiles files = ReadChunkFiles();
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("object " + std::to_string(k));
        const SILinkHdr link = SignatureLinkOf(tags[k + 1]);
        EXPECT_EQ(newIds[k], link.Primary.Id);
        EXPECT_EQ(static_cast<uint64_t>(chunks.front().chunkId), link.Primary.ChunkId);
        char name[96];
        std::snprintf(name, sizeof name, "CHUNK_%lld/SFILE_CONTAINER_%03u",
                      static_cast<long long>(chunks.front().chunkId), static_cast<unsigned>(link.Primary.ObjectOffset >> 32));
        const auto c = files.containers.find(name);
        ASSERT_NE(files.containers.end(), c) << name;
        const size_t off = link.Primary.ObjectOffset & 0xFFFFFFFFULL;
        const size_t n = old[k].record.Size + 96 * old[k].record.TagHdrs;
        ASSERT_GE(c->second.size(), off + 96 + n);
        EXPECT_TRUE(DataOf(std::vector<char>(c->second.begin() + static_cast<long>(off + 96),
                                             c->second.begin() + static_cast<long>(off + 96 + n))) ==
                    StreamBuilder::PatternBytes(old[k].record.Size, k == 0 ? 31 : 32));
    }
    const uint64_t objects = old[0].record.Size + 96 + old[1].record.Size + 96;
    EXPECT_EQ(static_cast<int64_t>(s.Tags()[0].PhysicalSize() + s.Tags().back().PhysicalSize() + objects),
              SourcePhysicalSize());
}

}  // namespace
}  // namespace test
}  // namespace vh
