// The block ring and the insert pipeline of the deduplicating mover, through whole
// backups: objects go to the database as asynchronous queries whose replies come back
// late, yet the chunk metadata file holds every non-dedup tag and every link in stream
// order, and the bytes do not depend on how many blocks are in flight or how slow the
// database is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "include/SIDB/SILinkHdr.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/AutoMemory.h"
#include "tests/DataMover2/DedupRingMover.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

constexpr int kRingAf = 41;

struct RingConfig {
    int slots;
    vh::site::DedupLatency latency;
};

// The link record of a 304-byte link unit, in host order.
SILinkHdr LinkOf(const MetaTag& t) {
    SILinkHdr link;
    EXPECT_EQ(SI_LINK_UNIT_SIZE, t.bytes.size());
    std::memcpy(&link, t.bytes.data() + PIPE_LINE_TAG_HEADER_SIZE, sizeof link);
    ConvertByteOrder(&link);
    return link;
}

uint32_t TagTypeAt(const std::vector<char>& bytes, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), sizeof v);
    return ntohl(v);
}

// The data of an object's tags without their headers (the writer may fill header
// fields such as the archive file that the stream left 0), and the tag count.
std::pair<std::vector<char>, int> DataAndTagCountOf(const std::vector<char>& tags) {
    std::pair<std::vector<char>, int> out;
    size_t pos = 0;
    while (pos + PIPE_LINE_TAG_HEADER_SIZE <= tags.size()) {
        uint32_t stored = 0, size = 0;
        std::memcpy(&stored, tags.data() + pos + offsetof(_PIPE_LINE_TAG_HEADER, stored_size), 4);
        std::memcpy(&size, tags.data() + pos + offsetof(_PIPE_LINE_TAG_HEADER, buf_size), 4);
        const size_t n = ntohl(stored) != 0 ? ntohl(stored) : ntohl(size);
        const size_t from = pos + PIPE_LINE_TAG_HEADER_SIZE;
        const size_t to = std::min(tags.size(), from + n);
        out.first.insert(out.first.end(), tags.begin() + static_cast<long>(from), tags.begin() + static_cast<long>(to));
        out.second += 1;
        pos = from + n;
    }
    return out;
}

std::string ContainerKey(const std::string& chunkFolder, uint64_t objectOffset) {
    char name[64];
    std::snprintf(name, sizeof name, "/SFILE_CONTAINER_%03u", static_cast<unsigned>(objectOffset >> 32));
    return chunkFolder + name;
}

class DedupBlockRingTest : public DedupMoverSite {
protected:
    // The runs of one test compare the files of fresh sites byte for byte: every site
    // numbers its volumes and chunks alike.
    void SetUp() override {
        vh::test::TempSite::PinIdBase(1000);
        DedupMoverSite::SetUp();
    }
    // File headers, plain data and objects of archive file `afId`; object 3 repeats
    // object 1 while both may be in flight, object 6 repeats object 0 further on.
    static StreamBuilder Stream(int afId = kRingAf, uint32_t seedBase = 0) {
        StreamBuilder b(static_cast<uint32_t>(afId));
        const uint32_t seeds[] = {1, 2, 3, 2, 5, 6, 1, 8, 9, 10, 11};
        for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; ++i) {
            b.FileHeader(0, 0, "file" + std::to_string(i));
            if (i % 3 == 1) b.Data(700 + 10 * i, 100 + static_cast<uint32_t>(i));
            b.DedupObject(3000 + 1000 * (seeds[i] % 4), seedBase + seeds[i], 1 + seeds[i] % 3);
        }
        b.FileHeader(0, 0, "last");
        return b;
    }

    void Configure(const RingConfig& cfg) {
        SetSetting("MaxAsyncDedupBufQueueLen", static_cast<uint64_t>(cfg.slots));
        vh::site::SetDedupLatency(*site, kEngineId, cfg.latency);
    }

    // The ring and the database as `cfg` says, then Init and Create of archive file kRingAf.
    void Start(RingMover& mover, const RingConfig& cfg) {
        Configure(cfg);
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_EQ(0, CreateArchiveFile(mover, kRingAf));
    }

    // Start, the buffers, Close.
    void Backup(RingMover& mover, const RingConfig& cfg, const std::vector<std::vector<char>>& buffers) {
        Start(mover, cfg);
        if (HasFatalFailure()) return;
        std::vector<std::pair<int, std::vector<char>>> writes;
        for (const auto& b : buffers) writes.emplace_back(kRingAf, b);
        ASSERT_EQ(0, WriteAll(mover, writes));
        ASSERT_EQ(0, mover.Close(kRingAf, nullptr));
    }

    // A fresh site for the next run in the same test: the same ids, the same files.
    void FreshSite() {
        DedupMoverSite::TearDown();
        DedupMoverSite::SetUp();
        ForgetOffsets();
    }

    // Every committed primary lies wholly inside its container as the files now stand.
    void ExpectCommittedPrimariesOnDisk(const ChunkFiles& files) {
        for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*site, kEngineId)) {
            if (!p.committed) continue;
            const uint64_t off = p.record.ObjectOffset;
            auto it = files.containers.find(ContainerKey("CHUNK_" + std::to_string(p.record.ChunkId), off));
            ASSERT_NE(files.containers.end(), it) << "primary " << p.record.Id << " has no container";
            const uint64_t footprint = p.record.Size + 96ULL * (p.record.TagHdrs + 2);
            EXPECT_GE(it->second.size(), (off & 0xFFFFFFFFULL) + footprint) << "primary " << p.record.Id;
        }
    }
};

// The metadata file holds the stream in order, each object replaced by its link at the
// object's place; each link names its object framed in a container. Ring lengths and
// database latencies change nothing in the bytes.
TEST_F(DedupBlockRingTest, StreamOrderAndBytesDoNotDependOnRingLengthOrLatency) {
    const StreamBuilder s = Stream();
    const std::vector<RingConfig> configs = {
        {1, {0, 0, 0}},  {8, {0, 0, 0}},  {32, {0, 0, 0}},
        {1, {5, 400, 7}}, {8, {5, 400, 7}}, {32, {5, 400, 11}},
    };
    ChunkFiles reference;
    for (size_t k = 0; k < configs.size(); ++k) {
        SCOPED_TRACE("ring " + std::to_string(configs[k].slots) + " jitter " +
                     std::to_string(configs[k].latency.jitterMs));
        if (k > 0) FreshSite();
        {
            RingMover mover;
            Backup(mover, configs[k], s.Buffers(16384));
            if (HasFatalFailure()) return;
            EXPECT_EQ(0, mover.m_BytesInMetadataBuf);
            EXPECT_EQ(0, mover.m_BlkQ.iPendingBlks);
        }
        const ChunkFiles files = ReadChunkFiles();
        if (k == 0) {
            reference = files;
            continue;
        }
        EXPECT_TRUE(files.metadata == reference.metadata);
        EXPECT_TRUE(files.containers == reference.containers);
    }

    ASSERT_EQ(1u, reference.metadata.size());
    const std::string chunkFolder = reference.metadata.begin()->first.substr(0, reference.metadata.begin()->first.find('/'));
    const std::vector<MetaTag> tags = MetaTags(reference.metadata.begin()->second);
    size_t at = 0;
    size_t object = 0;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < s.Tags().size(); ++i) {
        const BuiltTag& t = s.Tags()[i];
        const bool inRun = object < s.Objects().size() && i >= s.Objects()[object].firstTag &&
                           i < s.Objects()[object].signatureTag;
        if (inRun) continue;
        ASSERT_LT(at, tags.size()) << "tag " << i;
        const MetaTag& m = tags[at++];
        if (object < s.Objects().size() && i == s.Objects()[object].signatureTag) {
            const BuiltObject& obj = s.Objects()[object++];
            ASSERT_EQ(0x8Du, m.bufType) << "tag " << i;
            EXPECT_EQ(static_cast<uint32_t>(kRingAf), m.afileId);
            const SILinkHdr link = LinkOf(m);
            EXPECT_EQ(kEngineId, link.EngineId);
            EXPECT_EQ(link.Primary.Id, link.Secondary.PrimaryId);
            ids.push_back(link.Primary.Id);
            const auto c = reference.containers.find(ContainerKey(chunkFolder, link.Primary.ObjectOffset));
            ASSERT_NE(reference.containers.end(), c);
            const size_t off = link.Primary.ObjectOffset & 0xFFFFFFFFULL;
            ASSERT_GE(c->second.size(), off + obj.Footprint());
            EXPECT_EQ(0x8Eu, TagTypeAt(c->second, off));
            std::vector<char> inContainer(c->second.begin() + static_cast<long>(off) + 96,
                                          c->second.begin() + static_cast<long>(off + 96 + obj.stored.size()));
            EXPECT_TRUE(DataAndTagCountOf(obj.stored) == DataAndTagCountOf(inContainer)) << "object " << object - 1;
            EXPECT_EQ(0x8Fu, TagTypeAt(c->second, off + 96 + obj.stored.size()));
            continue;
        }
        EXPECT_EQ(t.header.buf_type, m.bufType) << "tag " << i;
        EXPECT_TRUE(m.bytes.size() == 96 + t.data.size() &&
                    std::equal(t.data.begin(), t.data.end(), m.bytes.begin() + 96))
            << "tag " << i << " type " << m.bufType << " size " << m.bytes.size() << " want " << 96 + t.data.size();
    }
    EXPECT_EQ(tags.size(), at);
    ASSERT_EQ(s.Objects().size(), ids.size());
    // The repeated objects were still uncommitted: each became a primary of its own.
    EXPECT_NE(ids[1], ids[3]);
    EXPECT_NE(ids[0], ids[6]);
    EXPECT_EQ(s.Objects().size(), vh::site::DedupPrimaries(*site, kEngineId).size());
}

// The k-th reply carries an error: the write that took it fails and so does every later
// call; the files hold what came before object k and nothing of it or after it.
TEST_F(DedupBlockRingTest, AFailedReplyLeavesOnlyThePrefixBeforeItsBlock) {
    const StreamBuilder s = Stream();
    const RingConfig cfg{4, {0, 0, 0}};
    ChunkFiles reference;
    {
        RingMover mover;
        Backup(mover, cfg, s.Buffers(4096));
        if (HasFatalFailure()) return;
        reference = ReadChunkFiles();
    }
    const std::string metaKey = reference.metadata.begin()->first;
    const std::string chunkFolder = metaKey.substr(0, metaKey.find('/'));
    const std::vector<MetaTag> refTags = MetaTags(reference.metadata.begin()->second);
    std::vector<MetaTag> refLinks;
    for (const MetaTag& t : refTags)
        if (t.bufType == 0x8D) refLinks.push_back(t);

    for (int k : {1, 3, 6}) {
        SCOPED_TRACE("failing reply " + std::to_string(k));
        FreshSite();
        site->SetFault("sidb.reply", kSIDBErrCorrupted, k - 1, 1);
        {
            RingMover mover;
            Start(mover, cfg);
            if (HasFatalFailure()) return;
            std::vector<std::pair<int, std::vector<char>>> writes;
            for (const auto& b : s.Buffers(4096)) writes.emplace_back(kRingAf, b);
            EXPECT_LT(WriteAll(mover, writes), 0);
            EXPECT_NE(0, mover.m_iRingError);
            EXPECT_LT(WriteAll(mover, {writes.back()}), 0);
            EXPECT_NE(0, mover.Close(kRingAf, nullptr));
        }
        const ChunkFiles files = ReadChunkFiles();
        // Object k's link and container bytes, as the sound backup placed them.
        const SILinkHdr failed = LinkOf(refLinks.at(static_cast<size_t>(k - 1)));
        for (const auto& m : files.metadata) {
            const std::vector<char>& ref = reference.metadata.at(m.first);
            ASSERT_LE(m.second.size(), ref.size());
            EXPECT_TRUE(std::equal(m.second.begin(), m.second.end(), ref.begin())) << "not a prefix";
            EXPECT_LE(m.second.size(), refLinks.at(static_cast<size_t>(k - 1)).offset);
        }
        for (const auto& c : files.containers) {
            const std::vector<char>& ref = reference.containers.at(c.first);
            ASSERT_LE(c.second.size(), ref.size());
            EXPECT_TRUE(std::equal(c.second.begin(), c.second.end(), ref.begin())) << "not a prefix";
            if (c.first == ContainerKey(chunkFolder, failed.Primary.ObjectOffset)) {
                EXPECT_LE(c.second.size(), failed.Primary.ObjectOffset & 0xFFFFFFFFULL);
            }
        }
        ExpectCommittedPrimariesOnDisk(files);
    }
}

// Four archive files written in turn through one mover while the database answers late:
// every link and every counter belongs to the archive file whose tags made the object,
// not to the one being written when its reply came in.
TEST_F(DedupBlockRingTest, MultiplexedArchiveFilesKeepTheirLinksAndCounters) {
    const std::vector<int> afs = {41, 42, 43, 44};
    Configure({8, {50, 0, 0}});
    RingMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    for (int af : afs) ASSERT_EQ(0, CreateArchiveFile(mover, af));
    std::vector<std::pair<int, std::vector<char>>> writes;
    std::map<int, int64_t> expectedSize;
    std::map<int, int> expectedObjects;
    for (uint32_t round = 0; round < 3; ++round) {
        for (int af : afs) {
            StreamBuilder b(static_cast<uint32_t>(af));
            b.FileHeader(0, 0, "f" + std::to_string(round));
            b.DedupObject(2000 + 500 * static_cast<size_t>(af - 40), 1000 * static_cast<uint32_t>(af) + round,
                          1 + (af + round) % 3);
            writes.emplace_back(af, b.Buffer());
            expectedObjects[af] += 1;
            expectedSize[af] += static_cast<int64_t>(b.Objects()[0].stored.size());
        }
    }
    ASSERT_EQ(0, WriteAll(mover, writes));
    ASSERT_EQ(0, mover.WaitAndProcessAllBlocks());
    for (int af : afs) {
        SCOPED_TRACE(af);
        const CDMArchFileInfo* rec = mover.m_chunkInfo.getArchFilePtrFromMap(af);
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(expectedObjects[af], rec->primaryObjects);
        EXPECT_EQ(expectedSize[af], rec->primaryObjSize);
        EXPECT_EQ(expectedObjects[af] * (304 + 192), rec->primaryMetaDataSize);
        EXPECT_EQ(0, rec->secondaryObjects);
    }
    for (int af : afs) ASSERT_EQ(0, mover.Close(af, nullptr));

    const ChunkFiles files = ReadChunkFiles();
    ASSERT_EQ(1u, files.metadata.size());
    uint32_t lastHeaderAf = 0;
    int links = 0;
    for (const MetaTag& t : MetaTags(files.metadata.begin()->second)) {
        if (t.bufType != 0x8D) {
            lastHeaderAf = t.afileId;
            continue;
        }
        ++links;
        EXPECT_EQ(lastHeaderAf, t.afileId) << "link at " << t.offset;
        EXPECT_EQ(lastHeaderAf, LinkOf(t).Primary.AFileId) << "link at " << t.offset;
    }
    EXPECT_EQ(12, links);
}

// A connect that replaces the client while queries are in flight writes those blocks out
// through the client that holds their replies first; a reconnect that fails leaves the
// ring with a client that exists, and the backup goes on after the next connect.
TEST_F(DedupBlockRingTest, ReconnectDrainsTheRingBeforeTheOldClientGoes) {
    vh::site::DedupStoreSpec other;
    other.engineId = 8;
    vh::site::AddDedupStore(*site, other);
    const StreamBuilder first = Stream(kRingAf, 0);
    const StreamBuilder second = Stream(kRingAf, 500);
    RingMover mover;
    Start(mover, {8, {1000, 0, 0}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, WriteAll(mover, {{kRingAf, first.Buffer()}}));
    ASSERT_GT(mover.m_InsertQ.GetPendingCount(), 0u);

    mover.setSIDBStoreId(8);
    site->SetFault("sidb.connect", kSIDBErrPathNotMounted);
    EXPECT_EQ(kSIDBErrPathNotMounted, mover.ConnectSIDB());
    EXPECT_EQ(0u, mover.m_InsertQ.GetPendingCount());
    EXPECT_EQ(0, mover.m_BlkQ.iPendingBlks);
    EXPECT_EQ(mover.m_pSIDBClient.get(), mover.m_InsertQ.GetApiPtr());

    mover.setSIDBStoreId(static_cast<int>(kEngineId));
    ASSERT_EQ(0, mover.ConnectSIDB());
    EXPECT_EQ(mover.m_pSIDBClient.get(), mover.m_InsertQ.GetApiPtr());
    ASSERT_EQ(0, WriteAll(mover, {{kRingAf, second.Buffer()}}));
    ASSERT_EQ(0, mover.Close(kRingAf, nullptr));

    size_t links = 0;
    const ChunkFiles files = ReadChunkFiles();
    for (const MetaTag& t : MetaTags(files.metadata.begin()->second)) links += t.bufType == 0x8D ? 1 : 0;
    EXPECT_EQ(first.Objects().size() + second.Objects().size(), links);
    size_t committed = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) committed += p.committed ? 1 : 0;
    EXPECT_EQ(links, committed);
}

// The disk fills under the containers: the write or the chunk close that meets it
// fails with the disk-full error, and nothing the database holds as committed points
// at bytes that did not reach the disk.
TEST_F(DedupBlockRingTest, DiskFullUnderTheContainersCommitsNothingThatIsMissing) {
    const StreamBuilder s = Stream();
    SetSetting("SIDBCommitThreshold", 2);
    vh::fs::FsFault full;
    full.op = vh::fs::FsOp::Write;
    full.pathPart = "SFILE_CONTAINER_";
    full.skip = 1;
    full.times = -1;
    full.errNo = ENOSPC;
    vh::fs::InjectFault(full);
    {
        RingMover mover;
        Start(mover, {8, {5, 50, 3}});
        if (HasFatalFailure()) return;
        std::vector<std::pair<int, std::vector<char>>> writes;
        for (int round = 0; round < 4; ++round) {
            const StreamBuilder more = Stream(kRingAf, 100 * static_cast<uint32_t>(round));
            for (const auto& b : more.Buffers(8192)) writes.emplace_back(kRingAf, b);
        }
        int rc = WriteAll(mover, writes);
        if (rc == 0) rc = mover.Close(kRingAf, nullptr);
        EXPECT_NE(0, rc);
        EXPECT_EQ(MM_ERR_DISK_FULL, mover.getErrorCode());
    }
    vh::fs::ClearFaults();
    ExpectCommittedPrimariesOnDisk(ReadChunkFiles());
}

class DedupRingLowWaterTest : public DedupBlockRingTest {
protected:
    // Two mount paths with a volume each and little room beyond what the store keeps free.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupBlockRingTest::DedupSpec();
        spec.disk.capacityBytes = vh::site::kDiskMediaReserveBytes + 12LL * 1048576;
        return spec;
    }
};

// The first volume runs low while objects are in flight: the chunk is closed with every
// object of it written and committed, the mover spans to the next volume, and each
// link's object lies in the chunk of its link.
TEST_F(DedupRingLowWaterTest, LowWaterSpansToANewVolumeWithEveryObjectInPlace) {
    RingMover mover;
    Start(mover, {8, {5, 50, 5}});
    if (HasFatalFailure()) return;
    const int firstVolume = mover.m_nVolumeId;
    size_t objects = 0;
    bool spanned = false;
    for (uint32_t round = 0; round < 200 && !spanned; ++round) {
        StreamBuilder b(kRingAf);
        b.FileHeader(0, 0, "f" + std::to_string(round));
        b.DedupObject(240000, 5000 + round, 6);
        ASSERT_EQ(0, WriteAll(mover, {{kRingAf, b.Buffer()}})) << round;
        ++objects;
        spanned = mover.m_nVolumeId != firstVolume;
    }
    ASSERT_TRUE(spanned) << "the first volume never ran low";
    StreamBuilder last(kRingAf);
    last.FileHeader(0, 0, "after").DedupObject(240000, 9999, 6).FileHeader(0, 0, "end");
    ASSERT_EQ(0, WriteAll(mover, {{kRingAf, last.Buffer()}}));
    ++objects;
    ASSERT_EQ(0, mover.Close(kRingAf, nullptr));

    const ChunkFiles files = ReadChunkFiles();
    EXPECT_EQ(2u, files.metadata.size());
    size_t links = 0;
    for (const auto& m : files.metadata) {
        const std::string chunk = m.first.substr(0, m.first.find('/'));
        for (const MetaTag& t : MetaTags(m.second)) {
            if (t.bufType != 0x8D) continue;
            ++links;
            const SILinkHdr link = LinkOf(t);
            EXPECT_EQ(chunk, "CHUNK_" + std::to_string(link.Primary.ChunkId));
            EXPECT_NE(files.containers.end(), files.containers.find(ContainerKey(chunk, link.Primary.ObjectOffset)));
        }
    }
    EXPECT_EQ(objects, links);
    size_t committed = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) committed += p.committed ? 1 : 0;
    EXPECT_EQ(objects, committed);
    ExpectCommittedPrimariesOnDisk(files);
}

// The ring's account of what it holds back from the metadata file, an empty block that
// is submitted, and a head block out of sequence, on a mover mid-chunk whose database
// answers late.
TEST_F(DedupBlockRingTest, HeldBackBytesEmptySubmitsAndSequenceChecks) {
    RingMover mover;
    Start(mover, {8, {1000, 0, 0}});
    if (HasFatalFailure()) return;
    StreamBuilder b(kRingAf);
    b.FileHeader(0, 0, "a").DedupObject(3000, 1, 1).DedupObject(4000, 2, 2).Data(404, 3);
    ASSERT_EQ(0, WriteAll(mover, {{kRingAf, b.Buffer()}}));
    ASSERT_EQ(2u, mover.m_InsertQ.GetPendingCount());
    ASSERT_NE(nullptr, mover.m_pCurBlk);
    ASSERT_EQ(500u, mover.m_pCurBlk->BytesUsed);
    // The file header's block went out at once; two links and 500 bytes are held back.
    ASSERT_EQ(0, mover.WaitAndProcessHeadBlock());
    EXPECT_EQ(304 + 304 + 500, mover.m_BytesInMetadataBuf);
    ASSERT_EQ(0, mover.WaitAndProcessAllBlocks());
    EXPECT_EQ(500, mover.m_BytesInMetadataBuf);
    ASSERT_EQ(0, mover.SubmitDataBlock());
    ASSERT_EQ(0, mover.WaitAndProcessAllBlocks());
    EXPECT_EQ(0, mover.m_BytesInMetadataBuf);

    // An empty block goes nowhere: no sequence number, no slot.
    ASSERT_EQ(0, mover.AllocDataBlock(0, __LINE__));
    const int tail = mover.m_BlkQ.iTail;
    const uint64_t seq = mover.m_uLastSubmitSeqNo;
    ASSERT_EQ(0, mover.SubmitDataBlock());
    EXPECT_EQ(nullptr, mover.m_pCurBlk);
    EXPECT_EQ(tail, mover.m_BlkQ.iTail);
    EXPECT_EQ(seq, mover.m_uLastSubmitSeqNo);
    EXPECT_EQ(0, mover.m_BlkQ.iPendingBlks);

    // A head block that does not carry the expected number stops the ring.
    StreamBuilder c(kRingAf);
    c.FileHeader(0, 0, "b").DedupObject(5000, 4, 1).FileHeader(0, 0, "c");
    ASSERT_EQ(0, WriteAll(mover, {{kRingAf, c.Buffer()}}));
    ASSERT_GT(mover.m_BlkQ.iPendingBlks, 0);
    mover.m_BlkQ.vBlocks[static_cast<size_t>(mover.m_BlkQ.iHead)].SeqNo += 100;
    ClearCapturedLog();
    EXPECT_EQ(-1, mover.WaitAndProcessAllBlocks());
    EXPECT_TRUE(LogContains("Block sequence number inconsistency. Expected ["));
    EXPECT_NE(0, mover.m_iRingError);
    EXPECT_NE(0, mover.ProcessCompletedBlocks());
    EXPECT_NE(0, mover.AllocDataBlock(0, __LINE__));
}

// With one slot every object is queried, stored and linked before the next block is
// filled.
TEST_F(DedupBlockRingTest, OneSlotFinishesEachObjectBeforeTheNext) {
    RingMover mover;
    Start(mover, {1, {1000, 0, 0}});
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < 4; ++i) {
        StreamBuilder b(kRingAf);
        b.FileHeader(0, 0, "f" + std::to_string(i)).DedupObject(3000, 10 + i, 1);
        ASSERT_EQ(0, WriteAll(mover, {{kRingAf, b.Buffer()}}));
        EXPECT_EQ(0u, mover.m_InsertQ.GetPendingCount()) << i;
        EXPECT_EQ(0, mover.m_BlkQ.iPendingBlks) << i;
        EXPECT_EQ(static_cast<int64_t>(i + 1), mover.m_chunkInfo.getArchFilePtrFromMap(kRingAf)->primaryObjects);
    }
    ASSERT_EQ(0, mover.Close(kRingAf, nullptr));
}

// A second backup of the same stream finds every object: it stores nothing, its links
// carry the first backup's locations and each object gains a reference.
TEST_F(DedupBlockRingTest, SecondBackupLinksToTheFirstAndStoresNothing) {
    const StreamBuilder s = Stream();
    {
        RingMover mover;
        Backup(mover, {8, {5, 50, 9}}, s.Buffers(16384));
        if (HasFatalFailure()) return;
    }
    const ChunkFiles first = ReadChunkFiles();
    std::map<uint64_t, int64_t> refsBefore;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) refsBefore[p.record.Id] = p.references;

    constexpr int kAf2 = 42;
    RingMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kAf2));
    // The same objects (dedup-able tags carry no archive file) in archive file kAf2.
    const StreamBuilder again = Stream(kAf2);
    std::vector<std::pair<int, std::vector<char>>> writes;
    for (const auto& buf : again.Buffers(16384)) writes.emplace_back(kAf2, buf);
    ASSERT_EQ(0, WriteAll(mover, writes));
    ASSERT_EQ(0, mover.WaitAndProcessAllBlocks());
    const CDMArchFileInfo* rec = mover.m_chunkInfo.getArchFilePtrFromMap(kAf2);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, rec->primaryObjects);
    EXPECT_EQ(static_cast<int64_t>(s.Objects().size()), rec->secondaryObjects);
    EXPECT_EQ(static_cast<int64_t>(s.Objects().size()) * 304, rec->secondaryMetaDataSize);
    ASSERT_EQ(0, mover.Close(kAf2, nullptr));

    const ChunkFiles both = ReadChunkFiles();
    EXPECT_EQ(first.containers, both.containers) << "the second backup wrote container bytes";
    ASSERT_EQ(2u, both.metadata.size());
    std::map<uint64_t, int> linksTo;
    for (const auto& m : both.metadata) {
        if (first.metadata.count(m.first) != 0) continue;
        for (const MetaTag& t : MetaTags(m.second)) {
            if (t.bufType != 0x8D) continue;
            const SILinkHdr link = LinkOf(t);
            EXPECT_EQ(static_cast<uint32_t>(kAf2), t.afileId);
            EXPECT_NE(first.containers.end(),
                      first.containers.find(ContainerKey("CHUNK_" + std::to_string(link.Primary.ChunkId),
                                                         link.Primary.ObjectOffset)));
            linksTo[link.Primary.Id] += 1;
        }
    }
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
        EXPECT_EQ(refsBefore[p.record.Id] + linksTo[p.record.Id], p.references) << p.record.Id;
    size_t total = 0;
    for (const auto& l : linksTo) total += static_cast<size_t>(l.second);
    EXPECT_EQ(s.Objects().size(), total);
}

// A block buffer that cannot grow: the write fails for want of memory with its pending
// reason, every later call fails, and nothing of the object reaches the files.
TEST_F(DedupBlockRingTest, ABlockBufferThatCannotGrowFailsTheWriteForWantOfMemory) {
    RingMover mover;
    Start(mover, {8, {0, 0, 0}});
    if (HasFatalFailure()) return;
    StreamBuilder before(kRingAf);
    before.FileHeader(0, 0, "small").DedupObject(3000, 1, 1).FileHeader(0, 0, "big");
    ASSERT_EQ(0, WriteAll(mover, {{kRingAf, before.Buffer()}}));
    StreamBuilder big(kRingAf);
    big.DedupObject(120000, 2, 3).FileHeader(0, 0, "after");
    vh::util::SetAutoMemoryLimit(100000);
    const int rc = WriteAll(mover, {{kRingAf, big.Buffer()}});
    vh::util::SetAutoMemoryLimit(0);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(104, mover.getErrorCode());
    EXPECT_THAT(PendingCodes(), ::testing::Contains(0x28000013));
    EXPECT_LT(WriteAll(mover, {{kRingAf, big.Buffer()}}), 0);
    (void)mover.Close(kRingAf, nullptr);

    const ChunkFiles files = ReadChunkFiles();
    for (const auto& m : files.metadata) {
        for (const MetaTag& t : MetaTags(m.second)) {
            EXPECT_NE(static_cast<uint32_t>(PL_DATA), t.bufType) << "a tag of the object at " << t.offset;
            EXPECT_TRUE(t.bufType != 0x8D || LinkOf(t).Primary.Size == 3000) << "a link to the object";
        }
    }
    ExpectCommittedPrimariesOnDisk(files);
}

}  // namespace
}  // namespace test
}  // namespace vh
