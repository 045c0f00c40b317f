// A readless read through the signature query, the way an auxiliary copy reads: a
// backed-up deduplicated archive file is read back while the destination's store, which
// holds 70 % of its objects, is asked about every link and answers in random batches.
// Held objects come out as client-side signature tags carrying the destination's
// record, the others as their data closed by a signature tag, every object once and in
// the order of the backup. A signature query that is not available here leaves the
// copy readless through the link-check ring, with the output of a ring copy.
//
// The read position is checked after every tag against the archive file the backup
// wrote: a signature tag handed on for an object read stands for nothing (the backup
// counted nothing for it), one for a held object stands for the whole object, so the
// position reaches the archive file's end exactly with its last tag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <thread>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/AuxCopyJob.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

constexpr int kReadlessReadAf = 131;
constexpr uint32_t kReadDestEngine = 9;
constexpr int kReadDestCopy = 77;
constexpr int kObjects = 20;
constexpr int kReadlessTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

class CopyReader : public DedupTestMover {
public:
    CopyReader(bool newReadless) : DedupTestMover(true, false) { m_newReadless = newReadless; }
    // The host turns readless on before the first chunk is opened.
    void TurnReadlessOn() {
        m_bReadlessMode = true;
        m_bNewReadless = m_newReadless;
        setSIDBStoreId(static_cast<int>(kReadDestEngine));
    }
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bNewReadlessSuspended;
    using DataMoverSingleInstancer::IsPendingLinkChecks;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_csSigQuery;
    using DataMoverSingleInstancer::m_LastTagheaderHBO;
    using DataMoverSingleInstancer::m_nLookAheadRestarts;
    using DataMoverSingleInstancer::m_pCurLookAheadLink;
    using DataMoverSingleInstancer::m_pLookAheadReader;
    using DataMoverSingleInstancer::m_vCtrs;

private:
    bool m_newReadless = false;
};

struct Tag {
    _PIPE_LINE_TAG_HEADER host;
    std::vector<char> bytes;   // header (network order) and data
};

// Every tag of archive file `af` (at most `most` of them), header and data, until its
// end or a failure; with `positions`, the archive file's read position after each tag.
int ReadTags(CopyReader& mover, std::vector<Tag>& out, int af = kReadlessReadAf,
             std::vector<int64_t>* positions = nullptr, size_t most = SIZE_MAX) {
    std::vector<char> buf(PIPE_LINE_TAG_MAX_SIZE + kReadlessTagHdr);
    for (size_t read = 0; read < most; ++read) {
        DMReadParams head;
        head.readTagHeader = true;
        head.physicalBytesToBeRead = kReadlessTagHdr;
        if (mover.Read(buf.data(), head, false) != 0 || head.physicalBytesRead < 0) return -1;
        if (head.physicalBytesRead == 0) return 0;
        Tag t;
        convertFromntohTagHeader(&t.host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buf.data()));
        const int n = static_cast<int>(TagDataSize(t.host));
        if (n > 0) {
            DMReadParams data;
            data.readTagHeader = false;
            data.physicalBytesToBeRead = n;
            data.logicalBytesToBeRead = t.host.buf_type == PL_DATA ? static_cast<int>(t.host.buf_size) : 0;
            if (mover.Read(buf.data() + kReadlessTagHdr, data, false) != 0 || data.physicalBytesRead != n) return -1;
        }
        t.bytes.assign(buf.begin(), buf.begin() + kReadlessTagHdr + n);
        out.push_back(std::move(t));
        if (positions != nullptr) {
            const CDMArchFileInfo* record = mover.m_chunkInfo.getArchFilePtrFromMap(af);
            positions->push_back(record != nullptr ? record->PhysicalReadOffset : -1);
        }
    }
    return 0;
}

// A destination store that holds the objects of `objects` whose index is below 7 in
// every ten: their ids there by object (0 for the others).
std::vector<uint64_t> HoldSeventyPercent(const std::vector<BuiltObject>& objects, uint64_t offsetBase) {
    std::vector<uint64_t> ids(objects.size(), 0);
    CSIDBClientApi api;
    EXPECT_EQ(0, api.ConnectByEngineId(kReadDestEngine));
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i % 10 >= 7) continue;
        // The destination's own record of the same object.
        const BuiltObject& o = objects[i];
        CPrimaryRecord p;
        p.Flags = 0x40;
        std::memcpy(p.Signature, o.signature.data(), SIDB_SIGNATURE_SIZE);
        p.Size = o.dataSize;
        p.TagHdrs = static_cast<uint32_t>(o.tagCount);
        p.LogicalSize = static_cast<uint32_t>(o.logicalSize);
        CSecondaryRecord s;
        bool inserted = false;
        uint32_t value = 0;
        EXPECT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
        EXPECT_EQ(0, api.CommitPrimaryRecords({{p.Id, offsetBase + i}}, true));
        ids[i] = p.Id;
    }
    return ids;
}

// What a copy is to show, from the backup: its objects (from `firstObject` on) with
// the destination's ids of those it holds, the file headers, and where the read
// starts and must end in the archive file. `leadingDataTags`: data tags of an object
// that a seek landed in, which come first and alone.
struct Expected {
    const std::vector<BuiltObject>* objects = nullptr;
    std::vector<uint64_t> held;
    size_t firstObject = 0;
    size_t headers = 0;
    size_t leadingDataTags = 0;
    int64_t start = 0;
    int64_t end = 0;
};

class NewReadlessRead : public DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        if (HasFatalFailure()) return;
        SetSetting("DMMBCHUNKSIZE", 1);
        // Objects between file headers, so that answers are due before each header.
        stream.FileHeader(0, 0, "file-0");
        for (int i = 0; i < kObjects; ++i) {
            stream.DedupObject(3000 + 997 * static_cast<size_t>(i), 100 + static_cast<uint32_t>(i), 1 + i % 3);
            if (i % 5 == 4) stream.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        ASSERT_FALSE(BackUpArchiveFile(kReadlessReadAf, stream).empty());

        vh::site::DedupStoreSpec spec;
        spec.engineId = kReadDestEngine;
        spec.copyIds = {kReadDestCopy};
        vh::site::AddDedupStore(*site, spec);
        destIds = HoldSeventyPercent(stream.Objects(), 0x300000000ull);
        vh::sidb::ResetSignatureQueryStats();
    }
    void TearDown() override {
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        DedupMoverTest::TearDown();
    }

    // A readless read of archive file `af` (sought to `seekTo` first when that is not
    // negative); its read position after each tag in `positions`.
    std::vector<Tag> Copy(bool newReadless, int af = kReadlessReadAf, long long seekTo = -1,
                          std::vector<int64_t>* positions = nullptr) {
        CopyReader mover(newReadless);
        DMInitParams params = Params(false);
        params.secondCopyId = kReadDestCopy;
        EXPECT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        mover.TurnReadlessOn();
        EXPECT_EQ(0, mover.Open(Job().OpenParams(static_cast<uint32_t>(af)))) << mover.getErrorString();
        if (seekTo >= 0) {
            EXPECT_EQ(0, mover.Seek(seekTo, false)) << mover.getErrorString();
        }
        std::vector<Tag> tags;
        EXPECT_EQ(0, ReadTags(mover, tags, af, positions)) << mover.getErrorString();
        mover.Destroy(nullptr);
        return tags;
    }

    // A readless read through the signature query that reads `before` tags, lets the
    // reader's thread settle, seeks forward to `seekTo` and reads on to the end, with the
    // reader's look-ahead switched on or off; the look-ahead's mismatches and restarts.
    struct SeekingRead {
        std::vector<Tag> tags;
        uint32_t outOfSync = 0;
        uint32_t restarts = 0;
    };
    SeekingRead CopySeekingForward(bool lookAhead, size_t before, long long seekTo) {
        SeekingRead run;
        CopyReader mover(true);
        mover.SetLookAheadForTest(lookAhead);
        DMInitParams params = Params(false);
        params.secondCopyId = kReadDestCopy;
        EXPECT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        mover.TurnReadlessOn();
        EXPECT_EQ(0, mover.Open(Job().OpenParams(static_cast<uint32_t>(kReadlessReadAf)))) << mover.getErrorString();
        EXPECT_EQ(0, ReadTags(mover, run.tags, kReadlessReadAf, nullptr, before)) << mover.getErrorString();
        EXPECT_EQ(before, run.tags.size());
        // With look-ahead: until the read-ahead thread, behind the links it prepared and
        // with no link free, has sent the questions of its next batch (at most a minute).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lookAhead && std::chrono::steady_clock::now() < until) {
            if (mover.m_pLookAheadReader != nullptr && !mover.m_pLookAheadReader->IsFreeLinkAvailable()) {
                TlCriticalSectionLock lists(&mover.m_csSigQuery);
                if (mover.IsPendingLinkChecks()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(0, mover.Seek(seekTo, false)) << mover.getErrorString();
        EXPECT_EQ(0, ReadTags(mover, run.tags)) << mover.getErrorString();
        run.outOfSync = mover.GetLookAheadOutOfSyncCount();
        run.restarts = mover.m_nLookAheadRestarts;
        mover.Destroy(nullptr);
        return run;
    }

    // A copy reader on the archive file's chunk, opened as a copy host opens it.
    void OpenCopyReader(CopyReader& reader) {
        copyCtx = AddCopyJob(*site, kClient);
        const auto parts = site->ArchiveFileChunks(kReadlessReadAf, dedup.group.copyId);
        ASSERT_EQ(1u, parts.size());
        vh::site::ChunkRecord chunk;
        ASSERT_TRUE(site->Chunk(parts[0].chunkId, chunk));
        DMInitParams params = Params(false);
        params.isAuxCopy = true;
        params.jobId = kCopyJobId;
        params.secondCopyId = kReadDestCopy;
        ASSERT_EQ(0, reader.Init(params, &copyCtx)) << reader.getErrorString();
        reader.TurnReadlessOn();
        DmAuxCopyOpenChunkArgs args;
        std::list<AuxCopyDataInfo> afiles;
        DescribeSourceChunk(*site, chunk, args, afiles);
        ASSERT_EQ(0, reader.Open(args, afiles)) << reader.getErrorString();
    }

    Expected Whole(const std::vector<uint64_t>& held) {
        Expected e;
        e.objects = &stream.Objects();
        e.held = held;
        e.headers = 5;
        e.end = ArchiveFileSize(kReadlessReadAf);
        return e;
    }

    int64_t ArchiveFileSize(int af) {
        int64_t n = 0;
        for (const auto& c : site->ArchiveFileChunks(af, dedup.group.copyId)) n += c.physicalSize;
        return n;
    }

    // Where tag `index` of the backup stream starts in the archive file: the backup
    // counts every tag but the signature tags it consumes.
    int64_t OffsetOfTag(size_t index) const {
        int64_t at = 0;
        for (size_t i = 0; i < index; ++i) {
            const BuiltTag& t = stream.Tags()[i];
            if (t.header.buf_type != PL_FS_SIGNATURE) at += static_cast<int64_t>(t.PhysicalSize());
        }
        return at;
    }

    // The output against the backup: file headers as sent, and each object either one
    // 0x142 tag with the destination's record (held: its id in `held`) or its data tags
    // closed by one 0x140 tag with its signature. With `positions`, the read position
    // after each tag: a held object's tag stands for the object's bytes, a 0x140 tag
    // for none.
    void ExpectObjectsInOrder(const std::vector<Tag>& tags, const Expected& e,
                              const std::vector<int64_t>* positions = nullptr) {
        if (positions != nullptr) {
            ASSERT_EQ(tags.size(), positions->size());
        }
        int64_t position = e.start;
        auto expectPosition = [&](size_t at, int64_t advance) {
            position += advance;
            if (positions != nullptr) {
                ASSERT_EQ(position, (*positions)[at]) << "tag " << at;
            }
        };
        const std::vector<BuiltObject>& objects = *e.objects;
        size_t at = 0, object = e.firstObject, headers = 0;
        for (; at < e.leadingDataTags; ++at) {
            ASSERT_LT(at, tags.size());
            ASSERT_EQ(PL_DATA, tags[at].host.buf_type) << "tag " << at;
            expectPosition(at, static_cast<int64_t>(tags[at].bytes.size()));
        }
        for (; at < tags.size(); ++at) {
            const _PIPE_LINE_TAG_HEADER& h = tags[at].host;
            if (h.buf_type == PL_FS_HDR) {
                ++headers;
                expectPosition(at, static_cast<int64_t>(tags[at].bytes.size()));
                continue;
            }
            ASSERT_LT(object, objects.size()) << "tag " << at;
            const BuiltObject& o = objects[object];
            if (e.held[object] != 0) {
                ASSERT_EQ(PL_FS_SIGNATURE_2, h.buf_type) << "object " << object;
                ASSERT_EQ(static_cast<size_t>(kReadlessTagHdr + 240), tags[at].bytes.size());
                SIDBQueryAndInsertSignaturesResponseParam r;
                std::memcpy(&r, tags[at].bytes.data() + kReadlessTagHdr, sizeof(r));
                ConvertToHostByteOrder(&r.Primary);
                EXPECT_EQ(e.held[object], r.Primary.Id) << "the destination's record, object " << object;
                EXPECT_EQ(0, std::memcmp(r.Primary.Signature, o.signature.data(), SIDB_SIGNATURE_SIZE));
                expectPosition(at, static_cast<int64_t>(o.stored.size()));
            } else {
                for (size_t k = 0; k < o.tagCount; ++k, ++at) {
                    ASSERT_LT(at, tags.size());
                    ASSERT_EQ(PL_DATA, tags[at].host.buf_type) << "object " << object << " tag " << k;
                    expectPosition(at, static_cast<int64_t>(tags[at].bytes.size()));
                }
                ASSERT_LT(at, tags.size());
                ASSERT_EQ(PL_FS_SIGNATURE, tags[at].host.buf_type) << "object " << object;
                ASSERT_EQ(static_cast<size_t>(kReadlessTagHdr + 88), tags[at].bytes.size());
                EXPECT_EQ(0,
                          std::memcmp(tags[at].bytes.data() + kReadlessTagHdr + offsetof(SPlSignatureBuffer, Signature),
                                      o.signature.data(), SIDB_SIGNATURE_SIZE))
                    << "object " << object;
                expectPosition(at, 0);
            }
            ++object;
        }
        EXPECT_EQ(objects.size(), object);
        EXPECT_EQ(e.headers, headers);
        if (positions != nullptr) {
            EXPECT_EQ(e.end, position) << "the read ends at the archive file's end";
        }
    }

    StreamBuilder stream{kReadlessReadAf};
    std::vector<uint64_t> destIds;
    _JobContext copyCtx = _JobContext();
};

TEST_F(NewReadlessRead, EveryObjectComesOutOnceInOrderWhateverTheBatches) {
    for (uint64_t seed : {0u, 11u, 12u}) {
        SCOPED_TRACE(seed);
        // Seed 0: every ready answer at once.
        vh::sidb::SetSignatureQueryBatching(seed != 0 ? 4 : 0, seed, seed != 0);
        std::vector<int64_t> positions;
        ClearCapturedLog();
        const std::vector<Tag> tags = Copy(true, kReadlessReadAf, -1, &positions);
        ExpectObjectsInOrder(tags, Whole(destIds), &positions);
        EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive) << "the query went with the mover";
        // The chunk's close counts what the held objects saved.
        uint64_t saved = 0;
        for (size_t i = 0; i < destIds.size(); ++i) saved += destIds[i] != 0 ? stream.Objects()[i].stored.size() : 0;
        EXPECT_TRUE(LogContains("Number Of Links Sent in this chunk [14], Total bytes [" + std::to_string(saved) +
                                "] saved"));
    }
}

// A synthetic full makes no signature query: every link is read as not held, none is
// lost and the reader never waits for an answer. With every object read, each one's
// signature tag would take the read position 96 bytes past its place if it counted,
// and the last tags of the archive file would be left out.
TEST_F(NewReadlessRead, SyntheticFullReadsEveryObject) {
    vh::site::JobSpec job;
    job.jobId = kJobId;
    job.opType = 14;
    job.client = kClient;
    site->AddJob(job);
    std::vector<int64_t> positions;
    const std::vector<Tag> tags = Copy(true, kReadlessReadAf, -1, &positions);
    ExpectObjectsInOrder(tags, Whole(std::vector<uint64_t>(kObjects, 0)), &positions);
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().made);
}

// A seek before the read: to a file header, and into the second tag of an object.
// What lies behind the offset comes out as from the start, at the same positions; the
// rest of the object sought into comes as its plain data tags, as no question was
// asked about it.
TEST_F(NewReadlessRead, ASeekInsideTheArchiveFileReadsOnFromThere) {
    // Object 10 is the first of the third file (header "file-9"); object 13 has two
    // tags (1 + 13 % 3) and the destination holds it.
    const size_t header = stream.Objects()[10].firstTag - 1;
    ASSERT_EQ(PL_FS_HDR, stream.Tags()[header].header.buf_type);
    const BuiltObject& split = stream.Objects()[13];
    ASSERT_EQ(2u, split.tagCount);
    ASSERT_NE(0u, destIds[13]);
    struct Case {
        const char* name;
        int64_t offset;
        size_t firstObject, headers, leadingDataTags;
    } cases[] = {
        {"a file header", OffsetOfTag(header), 10, 3, 0},
        {"inside an object", OffsetOfTag(split.firstTag + 1), 14, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> positions;
        const std::vector<Tag> tags = Copy(true, kReadlessReadAf, c.offset, &positions);
        Expected e = Whole(destIds);
        e.firstObject = c.firstObject;
        e.headers = c.headers;
        e.leadingDataTags = c.leadingDataTags;
        e.start = c.offset;
        ExpectObjectsInOrder(tags, e, &positions);
        EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
    }
}

// With look-ahead, a host's seek forward leaves the mover behind links the read-ahead
// thread prepared, while the thread is in the middle of a batch with questions sent and
// their answers outstanding (eight links in batches of four: two batches handed over,
// the third waiting for a free link). The mover finds its link among the prepared ones
// and resumes the reader, which discards the outstanding answers and goes on behind the
// links they belonged to; when the mover reaches those links it does not find them and
// starts the reader again where it stands. The output is the read without look-ahead.
TEST_F(NewReadlessRead, LookAheadSeekInTheMiddleOfABatchIsRepairedByARestart) {
    SetSetting("DataMoverLookAheadLinkReaderSlots", 8);
    SetSetting("SILookAheadBatchSize", 4);
    vh::site::DedupLatency latency;
    latency.fixedMs = 20;
    vh::site::SetDedupLatency(*site, kReadDestEngine, latency);
    // The file header of objects 5 to 9; read before the seek: the first file header
    // and object 0, which the destination holds (one tag).
    const size_t header = stream.Objects()[5].firstTag - 1;
    ASSERT_EQ(PL_FS_HDR, stream.Tags()[header].header.buf_type);
    ASSERT_NE(0u, destIds[0]);

    const SeekingRead off = CopySeekingForward(false, 2, OffsetOfTag(header));
    ClearCapturedLog();
    const SeekingRead on = CopySeekingForward(true, 2, OffsetOfTag(header));
    EXPECT_TRUE(LogContains("Discarding them.")) << "the stop came with answers outstanding";
    EXPECT_GE(on.outOfSync, 2u) << "the seek, and the links whose answers were discarded";
    EXPECT_GE(on.restarts, 1u);

    Expected e = Whole(destIds);
    e.firstObject = 5;
    e.headers = 4;
    const std::vector<Tag> afterSeek(off.tags.begin() + 2, off.tags.end());
    ExpectObjectsInOrder(afterSeek, e);
    ASSERT_EQ(off.tags.size(), on.tags.size());
    for (size_t i = 0; i < off.tags.size(); ++i) EXPECT_EQ(off.tags[i].bytes, on.tags[i].bytes) << "tag " << i;
}

// The index-free reader of a copy host, readless through the signature query: the
// same stream, and the offset it reports with each tag is the tag's place in the
// archive file: a 0x140 tag has the offset of the tag behind it, a held object's 0x142
// tag spans the whole object.
// Every tag of the chunk through the index-free reader, header and data, with the
// offset reported for each; `afterFirst` runs once the first header is read.
void ReadIndexFree(CopyReader& reader, std::vector<Tag>& tags, std::vector<int64_t>& offsets,
                   const std::function<void()>& afterFirst = nullptr) {
    std::vector<char> buf(PIPE_LINE_TAG_MAX_SIZE + kReadlessTagHdr);
    for (int guard = 0; guard < 1000; ++guard) {
        DMReadParams head;
        bool end = false;
        unsigned long long offset = 0;
        ASSERT_EQ(0, reader.ReadChunkForIndexFreeRestore(buf.data(), head, end, offset)) << reader.getErrorString();
        if (end) break;
        if (tags.empty() && afterFirst) afterFirst();
        Tag t;
        convertFromntohTagHeader(&t.host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buf.data()));
        const int n = static_cast<int>(TagDataSize(t.host));
        if (n > 0) {
            DMReadParams data;
            data.readTagHeader = false;
            data.physicalBytesToBeRead = n;
            unsigned long long dataOffset = 0;
            ASSERT_EQ(0, reader.ReadChunkForIndexFreeRestore(buf.data() + kReadlessTagHdr, data, end, dataOffset))
                << reader.getErrorString();
            EXPECT_EQ(offset, dataOffset) << "the data reports its header's offset";
        }
        t.bytes.assign(buf.begin(), buf.begin() + kReadlessTagHdr + n);
        tags.push_back(std::move(t));
        offsets.push_back(static_cast<int64_t>(offset));
    }
}

TEST_F(NewReadlessRead, IndexFreeOffsetsAreThePlacesOfTheTags) {
    CopyReader reader(true);
    OpenCopyReader(reader);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<Tag> tags;
    std::vector<int64_t> offsets;   // of each tag, as reported
    ReadIndexFree(reader, tags, offsets);
    ASSERT_FALSE(HasFatalFailure());
    const CDMArchFileInfo* record = reader.m_chunkInfo.getArchFilePtrFromMap(kReadlessReadAf);
    ASSERT_NE(nullptr, record);
    // Where each tag ends is where the next one starts; the last one ends the part.
    std::vector<int64_t> positions(offsets.begin() + 1, offsets.end());
    positions.push_back(record->PhysicalReadOffset);
    Expected e = Whole(destIds);
    e.start = site->ArchiveFileChunks(kReadlessReadAf, dedup.group.copyId).at(0).physicalOffset;
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(e.start, offsets[0]);
    ExpectObjectsInOrder(tags, e, &positions);
    reader.Destroy(nullptr);
}

// A chunk that ends inside dedup-able data (its last tag a data tag with flag 0x1, the
// signature beyond the chunk's end) switches readless through the signature query off
// at its close; nothing else does. The index-free reader switches it on again at the
// first tag without flag 0x1, and the copy goes on readless: held objects come out as
// the destination's records.
TEST_F(NewReadlessRead, AChunkEndInsideSignatureDataRestsNewReadlessUntilAPlainTag) {
    CopyReader reader(true);
    OpenCopyReader(reader);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reader.m_bNewReadless);

    struct Case {
        const char* what;
        bool newReadless;
        uint32_t lastType;
        uint32_t lastFlags;
        bool suspends;
    };
    const Case cases[] = {
        {"plain data last", true, PL_DATA, 0, false},
        {"dedup-able header last", true, PL_FS_HDR, 1, false},
        {"readless through the ring", false, PL_DATA, 1, false},
        {"dedup-able data last", true, PL_DATA, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ClearCapturedLog();
        reader.m_bReadlessMode = true;
        reader.m_bNewReadless = k.newReadless;
        reader.m_LastTagheaderHBO = _PIPE_LINE_TAG_HEADER();
        reader.m_LastTagheaderHBO.buf_type = k.lastType;
        reader.m_LastTagheaderHBO.flags = k.lastFlags;
        EXPECT_TRUE(reader.CloseChunkSpecific());
        EXPECT_EQ(k.suspends, LogContains("Found partial Signature data block at end of chunk. Disabling New-readlss "
                                          "temporarily"));
        EXPECT_EQ(!k.suspends, reader.m_bReadlessMode);
        EXPECT_EQ(!k.suspends && k.newReadless, reader.m_bNewReadless);
        EXPECT_EQ(k.suspends, reader.m_bNewReadlessSuspended);
    }

    // The chunk's first tag is a file header: it resumes the copy readless.
    ClearCapturedLog();
    std::vector<Tag> tags;
    std::vector<int64_t> offsets;
    ReadIndexFree(reader, tags, offsets, [&] {
        EXPECT_TRUE(LogContains("Resuming New-readlss..."));
        EXPECT_TRUE(reader.m_bReadlessMode);
        EXPECT_TRUE(reader.m_bNewReadless);
        EXPECT_FALSE(reader.m_bNewReadlessSuspended);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(1u, LogCount("Resuming New-readlss..."));
    Expected e = Whole(destIds);
    e.start = site->ArchiveFileChunks(kReadlessReadAf, dedup.group.copyId).at(0).physicalOffset;
    ExpectObjectsInOrder(tags, e);
    reader.Destroy(nullptr);
}

// While readless through the signature query rests (a chunk's end cut signature data),
// the mover reads every linked object itself: it neither syncs with the look-ahead
// reader, whose runs ask the destination about links, nor starts it. The copy hands
// out what a reader without look-ahead hands out in the same state: each object as its
// data tags.
TEST_F(NewReadlessRead, WhileTheSignatureQueryRestsLinksAreReadWithoutTheLookAheadReader) {
    std::vector<Tag> byLookAhead[2];
    for (bool lookAhead : {false, true}) {
        SCOPED_TRACE(lookAhead ? "look-ahead on" : "look-ahead off");
        CopyReader mover(true);
        mover.SetLookAheadForTest(lookAhead);
        DMInitParams params = Params(false);
        params.secondCopyId = kReadDestCopy;
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        mover.TurnReadlessOn();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(static_cast<uint32_t>(kReadlessReadAf)))) << mover.getErrorString();
        // As a chunk close that cut signature data leaves it.
        mover.m_bReadlessMode = false;
        mover.m_bNewReadless = false;
        mover.m_bNewReadlessSuspended = true;
        std::vector<Tag>& tags = byLookAhead[lookAhead ? 1 : 0];
        ASSERT_EQ(0, ReadTags(mover, tags)) << mover.getErrorString();
        if (lookAhead) {
            ASSERT_TRUE(mover.m_bUseLookAhead);
            EXPECT_TRUE(mover.m_pLookAheadReader == nullptr || !mover.m_pLookAheadReader->IsStarted())
                << "the look-ahead reader was started";
            EXPECT_EQ(0u, mover.m_vCtrs[DataMoverSingleInstancer::CTR_GET_LINK]->Samples())
                << "a link was taken from the look-ahead reader";
        }
        EXPECT_TRUE(mover.m_bNewReadlessSuspended);
        mover.Destroy(nullptr);
    }
    size_t dataTags = 0;
    for (const BuiltObject& o : stream.Objects()) dataTags += o.tagCount;
    size_t got = 0;
    for (const Tag& t : byLookAhead[0]) {
        EXPECT_NE(PL_FS_SIGNATURE_2, t.host.buf_type) << "no readless answer while it rests";
        got += t.host.buf_type == PL_DATA ? 1 : 0;
    }
    EXPECT_EQ(dataTags, got);
    ASSERT_EQ(byLookAhead[0].size(), byLookAhead[1].size());
    for (size_t i = 0; i < byLookAhead[0].size(); ++i)
        EXPECT_EQ(byLookAhead[0][i].bytes, byLookAhead[1][i].bytes) << "tag " << i;
}

// The copy readers, one tag a call and in batches, readless through the signature
// query: every object once and in order, at its place in the archive file, and the
// chunk's end found where its last tag ends; both readers hand out the same stream.
TEST_F(NewReadlessRead, CopyReadersHandOutEveryObjectAndFindTheChunksEnd) {
    vh::sidb::SetSignatureQueryBatching(4, 21, true);
    std::vector<Tag> single;
    {
        CopyReader reader(true);
        OpenCopyReader(reader);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<int64_t> positions;
        std::vector<char> buf(PIPE_LINE_TAG_MAX_SIZE + kReadlessTagHdr);
        bool end = false;
        for (int guard = 0; guard < 1000 && !end; ++guard) {
            DMReadParams p;
            ASSERT_EQ(0, reader.ReadForAuxCopy(buf.data(), p, end, false)) << reader.getErrorString();
            if (p.physicalBytesRead <= 0) continue;
            Tag t;
            convertFromntohTagHeader(&t.host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buf.data()));
            t.bytes.assign(buf.begin(), buf.begin() + p.physicalBytesRead);
            single.push_back(std::move(t));
            positions.push_back(reader.m_chunkInfo.getArchFilePtrFromMap(kReadlessReadAf)->PhysicalReadOffset);
        }
        ASSERT_TRUE(end);
        ExpectObjectsInOrder(single, Whole(destIds), &positions);
        reader.Destroy(nullptr);
    }
    std::vector<Tag> batched;
    {
        CopyReader reader(true);
        OpenCopyReader(reader);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<char> buf(160000);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams p;
        bool end = false;
        for (int guard = 0; guard < 1000 && !end; ++guard) {
            ASSERT_EQ(0, reader.ReadForAuxCopy(buf.data(), static_cast<int>(buf.size()), saved, p, end, false,
                                               nullptr, nullptr))
                << reader.getErrorString();
            if (p.physicalBytesRead <= 0) continue;
            for (size_t at = 0;;) {
                Tag t;
                convertFromntohTagHeader(&t.host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buf.data() + at));
                const size_t size = kReadlessTagHdr + TagDataSize(t.host);
                t.bytes.assign(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(at + size));
                batched.push_back(std::move(t));
                if (batched.back().host.next_offset == 0) break;
                at = batched.back().host.next_offset;
            }
        }
        ASSERT_TRUE(end);
        reader.Destroy(nullptr);
    }
    // The same tags but for the chain of the batch buffer.
    ASSERT_EQ(single.size(), batched.size());
    for (size_t i = 0; i < single.size(); ++i) {
        std::vector<char> b = batched[i].bytes;
        std::memset(b.data() + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0, 4);
        EXPECT_EQ(single[i].bytes, b) << "tag " << i;
    }
}

// Two archive files multiplexed into shared chunks, their buffers interleaved: each
// one read readless gives its own objects, each once and in order, and no tag of the
// other; its position ends at its own end.
TEST_F(NewReadlessRead, ArchiveFilesMultiplexedInAChunkAreReadEachWhole) {
    constexpr uint32_t kAfA = 151, kAfB = 152;
    struct Af {
        uint32_t id;
        std::vector<std::vector<char>> buffers;   // one a file
        std::vector<BuiltObject> objects;
        std::vector<uint64_t> held;
    } afs[] = {{kAfA, {}, {}, {}}, {kAfB, {}, {}, {}}};
    for (Af& af : afs) {
        uint64_t seq = 0;
        for (uint32_t f = 0; f < 4; ++f) {
            StreamBuilder s(af.id, seq);
            s.FileHeader(0, 0, "af" + std::to_string(af.id) + "-file-" + std::to_string(f));
            for (uint32_t o = 0; o < 3; ++o) {
                const uint32_t seed = af.id * 1000 + f * 10 + o;
                s.DedupObject(2000 + (seed * 7919u) % 20000, seed, 1 + seed % 2);
            }
            seq += 16;
            af.buffers.push_back(s.Buffer());
            af.objects.insert(af.objects.end(), s.Objects().begin(), s.Objects().end());
        }
        af.held = HoldSeventyPercent(af.objects, 0x500000000ull + af.id * 0x1000ull);
    }
    RecordArchiveFiles({kAfA, kAfB});
    {
        DataMoverSingleInstancer writer(true, false);
        const DMInitParams params = Params(true);
        ASSERT_EQ(0, writer.Init(params, nullptr)) << writer.getErrorString();
        writer.EnableMux(true);
        for (const Af& af : afs) {
            DMArchiveFileInit init = Job().CreateParams(af.id);
            ASSERT_EQ(0, writer.Create(params, init, nullptr)) << writer.getErrorString();
        }
        std::vector<PipelineBuffer> buffers;
        for (size_t f = 0; f < 4; ++f) {
            for (const Af& af : afs) buffers.push_back(PipelineBuffer{af.id, af.buffers[f]});
        }
        ASSERT_EQ(0, SendBuffers(writer, buffers)) << writer.getErrorString();
        for (const Af& af : afs) ASSERT_EQ(0, writer.Close(static_cast<int>(af.id), nullptr)) << writer.getErrorString();
        ASSERT_EQ(0, writer.Destroy(nullptr));
    }
    bool shared = false;
    for (const auto& c : site->Chunks(dedup.group.copyId)) {
        size_t parts = 0;
        for (const auto& part : site->ChunkArchiveFiles(c.id)) parts += part.physicalSize > 0 ? 1 : 0;
        shared = shared || parts > 1;
    }
    ASSERT_TRUE(shared) << "the archive files should share a chunk";

    for (const Af& af : afs) {
        SCOPED_TRACE(af.id);
        std::vector<int64_t> positions;
        const std::vector<Tag> tags = Copy(true, static_cast<int>(af.id), -1, &positions);
        for (const Tag& t : tags) ASSERT_EQ(af.id, t.host.afile_id);
        Expected e;
        e.objects = &af.objects;
        e.held = af.held;
        e.headers = 4;
        e.end = ArchiveFileSize(static_cast<int>(af.id));
        ExpectObjectsInOrder(tags, e, &positions);
    }
}

TEST_F(NewReadlessRead, QueryNotAvailableHereFallsBackToTheRingWithItsOutput) {
    const std::vector<Tag> ring = Copy(false);
    site->SetFault("sigquery.init", kSigQueryNotAvailable, 0, -1);
    const std::vector<Tag> fallback = Copy(true);
    ASSERT_EQ(ring.size(), fallback.size());
    size_t links = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        EXPECT_EQ(ring[i].bytes, fallback[i].bytes) << "tag " << i;
        if (ring[i].host.buf_type == PL_DM_SI_LINK) ++links;
    }
    EXPECT_EQ(14u, links) << "the held objects went out as links";
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().initialized);
}

}  // namespace
}  // namespace test
}  // namespace vh
