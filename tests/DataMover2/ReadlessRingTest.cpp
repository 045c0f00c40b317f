// Readless copy through the link-check ring: a reading mover asks a destination store
// about every link of the chunk it reads and hands on, in the place of each object the
// destination holds, the link itself carrying the destination's primary record. What
// the destination lacks comes out as the object's own tags, read from its container.
//
// The source archive file is backed up to the site's store; the destination is a second
// store whose records the test lays down directly, holding 70 % of the source's objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/fs/CallLog.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

using vh::test::StreamBuilder;

namespace {

constexpr int kRingTagHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint32_t kDestEngine = 9;
constexpr int kRingReadAf = 141;

_PIPE_LINE_TAG_HEADER RingTagHeaderOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

class RingReadlessMover : public vh::test::DedupTestMover {
public:
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_LastTagheaderHBO;
    using DataMoverSingleInstancer::m_pCurLinkCheckMsg;
    using DataMoverSingleInstancer::m_pLinkCheckQ;
};

struct CopyRead {
    int rc = 0;
    int error = 0;
    std::string text;
    std::vector<std::vector<char>> tags;   // header (network order) and data
    size_t pendingAtEnd = 0;               // link checks still out after the last tag
};

// A record of the destination: where it keeps the object, and its id.
struct DestObject {
    uint64_t id = 0;
    uint64_t objectOffset = 0;
};

class ReadlessRing : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        vh::site::DedupStoreSpec spec;
        spec.engineId = kDestEngine;
        vh::site::AddDedupStore(*site, spec);
    }

    void TearDown() override {
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        DedupMoverTest::TearDown();
    }

    // Objects of 20 to 60 KB in one to three tags, each followed by a plain tag, file
    // headers now and then.
    static StreamBuilder MakeStream(size_t objects) {
        StreamBuilder s(kRingReadAf);
        s.FileHeader(0, 0, "file-0");
        for (uint32_t i = 0; i < objects; ++i) {
            s.DedupObject(20000 + (i * 7919u) % 40000, 100 + i, 1 + i % 3);
            s.Data(100 + (i * 37) % 900, 5000 + i);
            if (i % 4 == 3) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    // Lays the object down in the destination as a committed primary, as a backup to the
    // destination would have left it.
    DestObject HoldAtDestination(const vh::test::BuiltObject& o, uint32_t n) {
        CSIDBClientApi api;
        EXPECT_EQ(0, api.ConnectByEngineId(kDestEngine));
        CPrimaryRecord p;
        std::memcpy(p.Signature, o.signature.data(), sizeof(p.Signature));
        p.Flags = 0x40;
        p.Size = o.dataSize;
        p.TagHdrs = static_cast<uint32_t>(o.tagCount);
        p.LogicalSize = static_cast<uint32_t>(o.logicalSize);
        p.ChunkId = 7000 + n;
        CSecondaryRecord s;
        bool inserted = false;
        uint32_t value = 0;
        EXPECT_EQ(0, api.QueryAndInsert(&p, &s, kSIDBModeQueryAndInsert, inserted, value));
        EXPECT_TRUE(inserted);
        DestObject d;
        d.id = p.Id;
        d.objectOffset = (static_cast<uint64_t>(n + 1) << 32) | (0x400 + n);
        EXPECT_EQ(0, api.CommitPrimaryRecords({{d.id, d.objectOffset}}, true));
        return d;
    }

    CopyRead ReadReadless(int af, uint32_t destEngine) {
        CopyRead out;
        RingReadlessMover mover;
        if (mover.Init(Params(false), nullptr) != 0) {
            out.rc = -1;
            out.text = mover.getErrorString();
            return out;
        }
        mover.setSIDBStoreId(static_cast<int>(destEngine));
        mover.m_bReadlessMode = true;
        if (mover.Open(Job().OpenParams(static_cast<uint32_t>(af))) != 0) {
            out.rc = -1;
            out.text = mover.getErrorString();
            mover.Destroy(nullptr);
            return out;
        }
        out.rc = vh::test::ReadTagsBack(mover, out.tags);
        out.pendingAtEnd = mover.m_pLinkCheckQ != nullptr ? mover.m_pLinkCheckQ->GetPendingCount() : 0;
        out.error = mover.getErrorCode();
        const char* text = mover.getErrorString();
        out.text = text != nullptr ? text : "";
        mover.Destroy(nullptr);
        return out;
    }

    // What a readless read of `stream` must hand on: every tag as sent, except that an
    // object the destination holds is one link, and signature tags are consumed.
    // Checks `got` against that; `held` maps object index to its destination record.
    static void ExpectCopyStream(const StreamBuilder& stream, const std::map<size_t, DestObject>& held,
                                 const CopyRead& got) {
        ASSERT_EQ(0, got.rc) << got.text;
        const auto& tags = stream.Tags();
        const auto& objects = stream.Objects();
        std::map<size_t, size_t> objectAt;   // first tag index -> object index
        for (size_t k = 0; k < objects.size(); ++k) objectAt[objects[k].firstTag] = k;
        size_t out = 0;
        for (size_t i = 0; i < tags.size(); ++i) {
            auto at = objectAt.find(i);
            if (at != objectAt.end() && held.count(at->second) != 0) {
                const vh::test::BuiltObject& o = objects[at->second];
                const DestObject& d = held.at(at->second);
                ASSERT_LT(out, got.tags.size()) << "object " << at->second << " missing";
                const std::vector<char>& t = got.tags[out++];
                const _PIPE_LINE_TAG_HEADER h = RingTagHeaderOf(t.data());
                ASSERT_EQ(PL_DM_SI_LINK, h.buf_type) << "object " << at->second << " should come as a link";
                ASSERT_EQ(static_cast<size_t>(kRingTagHdr + SI_LINK_RECORD_SIZE), t.size());
                SILinkHdr link;
                std::memcpy(&link, t.data() + kRingTagHdr, sizeof(link));
                ConvertByteOrder(&link.Primary);
                EXPECT_EQ(d.id, link.Primary.Id) << "object " << at->second;
                EXPECT_EQ(d.objectOffset, link.Primary.ObjectOffset) << "object " << at->second;
                EXPECT_EQ(0, std::memcmp(link.Primary.Signature, o.signature.data(), 64));
                EXPECT_EQ(o.dataSize, link.Primary.Size);
                EXPECT_EQ(static_cast<uint32_t>(kRingReadAf), h.afile_id);
                i = o.signatureTag;
                continue;
            }
            if (tags[i].header.buf_type == PL_FS_SIGNATURE) continue;
            ASSERT_LT(out, got.tags.size()) << "tag " << i << " missing";
            const std::vector<char>& t = got.tags[out++];
            const _PIPE_LINE_TAG_HEADER h = RingTagHeaderOf(t.data());
            ASSERT_EQ(tags[i].header.buf_type, h.buf_type) << "tag " << i;
            ASSERT_EQ(tags[i].data.size() + kRingTagHdr, t.size()) << "tag " << i;
            ASSERT_TRUE(std::equal(tags[i].data.begin(), tags[i].data.end(), t.begin() + kRingTagHdr)) << "tag " << i;
        }
        EXPECT_EQ(out, got.tags.size()) << "tags beyond the stream";
    }

    // Objects 0..n-1 the destination holds: all but every third one from the second on
    // (2, 5, 8, ...), 70 % of ten.
    std::map<size_t, DestObject> HoldSeventyPercent(const StreamBuilder& stream) {
        std::map<size_t, DestObject> held;
        for (size_t k = 0; k < stream.Objects().size(); ++k) {
            if (k % 10 == 2 || k % 10 == 5 || k % 10 == 8) continue;
            held[k] = HoldAtDestination(stream.Objects()[k], static_cast<uint32_t>(k));
        }
        return held;
    }
};

// Where the source keeps a held object: its container and the bytes of it there
// (start and end tags included).
struct SourcePlace {
    std::string container;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Answers that come at once and answers held back by the database: either way held
// objects come out as links with the destination's records, in their places, and every
// other tag after the answers of the links before it.
TEST_F(ReadlessRing, HeldObjectsBecomeLinksInStreamOrder) {
    const StreamBuilder stream = MakeStream(20);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    const std::map<size_t, DestObject> held = HoldSeventyPercent(stream);
    ASSERT_EQ(14u, held.size());

    for (int64_t latencyMs : {0, 250, 7000}) {
        SCOPED_TRACE("latency " + std::to_string(latencyMs));
        vh::site::DedupLatency latency;
        latency.fixedMs = latencyMs;
        latency.jitterMs = latencyMs / 2;
        latency.seed = 3;
        vh::site::SetDedupLatency(*site, kDestEngine, latency);
        vh::test::ClearCapturedLog();
        const CopyRead got = ReadReadless(kRingReadAf, kDestEngine);
        ExpectCopyStream(stream, held, got);
        EXPECT_EQ(0u, got.pendingAtEnd);

        uint64_t saved = 0;
        for (const auto& entry : held) {
            const vh::test::BuiltObject& o = stream.Objects()[entry.first];
            saved += o.dataSize + 96ull * o.tagCount;
        }
        EXPECT_TRUE(vh::test::LogContains("Number Of Links Sent in this chunk [14], Total bytes [" +
                                          std::to_string(saved) + "] saved"));
    }
}

// A held object's container is never read: every read of a source container serves an
// object the destination lacks, and with every object held no container is opened at all.
TEST_F(ReadlessRing, NoContainerIsReadForAHeldObject) {
    const StreamBuilder stream = MakeStream(20);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    const std::map<size_t, DestObject> held = HoldSeventyPercent(stream);

    // Where the source keeps the objects the destination lacks: the primaries and the
    // stream's objects pair up by signature (the stream's objects all differ).
    std::vector<SourcePlace> lacking;
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*site, kEngineId)) {
        for (size_t k = 0; k < stream.Objects().size(); ++k) {
            if (held.count(k) != 0 ||
                std::memcmp(p.record.Signature, stream.Objects()[k].signature.data(), 64) != 0) {
                continue;
            }
            SourcePlace s;
            s.container = SingleInstancer_FS::GetSFileContainerName(static_cast<uint32_t>(p.record.ObjectOffset >> 32));
            s.offset = p.record.ObjectOffset & 0xFFFFFFFFull;
            s.length = p.record.Size + 96ull * p.record.TagHdrs + 192;
            lacking.push_back(s);
        }
    }
    ASSERT_EQ(stream.Objects().size() - held.size(), lacking.size());

    vh::fs::CallLog::Clear();
    vh::fs::CallLog::Enable(true);
    const CopyRead got = ReadReadless(kRingReadAf, kDestEngine);
    vh::fs::CallLog::Enable(false);
    ExpectCopyStream(stream, held, got);
    // The container reader reads whole blocks, so a block may hold a held object beside
    // a lacking one; but no block is read that serves only held objects.
    const std::vector<vh::fs::FsCall> reads = vh::fs::CallLog::Snapshot(vh::fs::FsOp::Read, "SFILE_CONTAINER_");
    ASSERT_FALSE(reads.empty()) << "objects the destination lacks are read";
    for (const vh::fs::FsCall& r : reads) {
        // The container's own 128-byte header, read when it is opened.
        if (r.offset >= 0 && static_cast<uint64_t>(r.offset) + r.length <= 128) continue;
        bool needed = false;
        for (const SourcePlace& p : lacking) {
            if (r.path.find(p.container) == std::string::npos) continue;
            needed = needed || (static_cast<uint64_t>(r.offset) < p.offset + p.length &&
                                p.offset < static_cast<uint64_t>(r.offset) + r.length);
        }
        EXPECT_TRUE(needed) << vh::fs::Describe(r) << " serves no object the destination lacks";
    }

    // Every object held: not one container is opened.
    std::map<size_t, DestObject> all = held;
    for (size_t k = 0; k < stream.Objects().size(); ++k) {
        if (all.count(k) == 0) all[k] = HoldAtDestination(stream.Objects()[k], static_cast<uint32_t>(k));
    }
    vh::fs::CallLog::Clear();
    vh::fs::CallLog::Enable(true);
    const CopyRead whole = ReadReadless(kRingReadAf, kDestEngine);
    vh::fs::CallLog::Enable(false);
    ExpectCopyStream(stream, all, whole);
    EXPECT_THAT(vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, "SFILE_CONTAINER"), ::testing::IsEmpty());
}

// The last tags of the metadata are links: the reader does not report the end before
// each of their answers was served, even when every answer comes late.
TEST_F(ReadlessRing, PendingAnswersAreServedBeforeTheEnd) {
    StreamBuilder stream(kRingReadAf);
    stream.FileHeader(0, 0, "only-objects");
    for (uint32_t i = 0; i < 6; ++i) stream.DedupObject(30000, 300 + i, 2);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    std::map<size_t, DestObject> held;
    for (size_t k : {0u, 1u, 3u, 5u}) held[k] = HoldAtDestination(stream.Objects()[k], static_cast<uint32_t>(k));
    vh::site::DedupLatency latency;
    latency.fixedMs = 60000;
    vh::site::SetDedupLatency(*site, kDestEngine, latency);
    const CopyRead got = ReadReadless(kRingReadAf, kDestEngine);
    ExpectCopyStream(stream, held, got);
    EXPECT_EQ(0u, got.pendingAtEnd);
}

// An answer carrying a database error fails the read with that error, whichever answer
// it is; nothing after it is handed on as if the object were there.
TEST_F(ReadlessRing, DatabaseErrorInAnAnswerFailsTheRead) {
    const StreamBuilder stream = MakeStream(10);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    const std::map<size_t, DestObject> held = HoldSeventyPercent(stream);
    for (int k : {1, 4, 10}) {
        SCOPED_TRACE("failing answer " + std::to_string(k));
        site->SetFault("sidb.reply", kSIDBErrCorrupted, k - 1, 1);
        const CopyRead got = ReadReadless(kRingReadAf, kDestEngine);
        EXPECT_EQ(-1, got.rc);
        EXPECT_EQ(kSIDBErrCorrupted, got.error);
        EXPECT_THAT(got.text, ::testing::HasSubstr("failed a link check"));
        // Tags handed on before the failure are links of answers before the failing
        // one, or tags that came before them.
        size_t links = 0;
        for (const auto& t : got.tags) links += RingTagHeaderOf(t.data()).buf_type == PL_DM_SI_LINK ? 1 : 0;
        EXPECT_LT(links, static_cast<size_t>(k));
        site->SetFault("sidb.reply", 0, 0, 0);
    }
}

// An answer that never comes: the read fails after the bounded wait instead of hanging.
TEST_F(ReadlessRing, AnswerThatNeverComesFailsAfterTheBoundedWait) {
    const StreamBuilder stream = MakeStream(6);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    HoldSeventyPercent(stream);
    vh::site::DedupLatency latency;
    latency.fixedMs = 1000LL * 3600 * 1000;   // a thousand hours
    vh::site::SetDedupLatency(*site, kDestEngine, latency);
    const int64_t before = vh::clk::NowMs();
    const CopyRead got = ReadReadless(kRingReadAf, kDestEngine);
    const int64_t waited = vh::clk::NowMs() - before;
    EXPECT_EQ(-1, got.rc);
    EXPECT_EQ(kSIDBErrNotReady, got.error);
    EXPECT_THAT(got.text, ::testing::HasSubstr("did not answer a link check within 3600 seconds"));
    EXPECT_GE(waited, 3600LL * 1000);
    EXPECT_LT(waited, 3LL * 3600 * 1000) << "one bounded wait, not one per retry";
}

// A destination that cannot be reached fails the chunk open with a clear error.
TEST_F(ReadlessRing, UnreachableDestinationFailsTheOpen) {
    const StreamBuilder stream = MakeStream(3);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    const CopyRead got = ReadReadless(kRingReadAf, 4242);
    EXPECT_EQ(-1, got.rc);
    EXPECT_TRUE(got.tags.empty());
    EXPECT_EQ(kSIDBErrStoreNotFound, got.error);
    EXPECT_TRUE(vh::test::LogContains("cannot connect to the destination's deduplication database (copy 0, store 4242)"));
}

// With CRC on media every tag handed on still verifies, the links included: a link that
// now carries the destination's record carries the CRC of that record.
TEST_F(ReadlessRing, LinksCarryingTheDestinationsRecordVerifyTheirCrc) {
    site->SetHostAttribute(kClient, 0x200);   // CRC on media
    const StreamBuilder stream = MakeStream(10);
    ASSERT_FALSE(BackUpArchiveFile(kRingReadAf, stream).empty());
    const std::map<size_t, DestObject> held = HoldSeventyPercent(stream);
    const CopyRead got = ReadReadless(kRingReadAf, kDestEngine);
    ExpectCopyStream(stream, held, got);
    size_t links = 0;
    for (size_t i = 0; i < got.tags.size(); ++i) {
        if (RingTagHeaderOf(got.tags[i].data()).buf_type == PL_DM_SI_LINK) ++links;
        EXPECT_NE(0u, StoredTagCrc32(got.tags[i].data())) << "tag " << i;
        EXPECT_EQ(0, CalcAndCheckCrc32(got.tags[i].data(), nullptr, true)) << "tag " << i;
    }
    EXPECT_EQ(held.size(), links);
}

class ReadlessSignatureTags : public ::testing::Test {};

// The signature tag that stands for an object: a 96-byte header of type 0x140 with 88
// data bytes, nothing stored beyond them, flags 1 and the archive file given; its data
// from the answer's record.
TEST_F(ReadlessSignatureTags, HeaderAndDataOfASignatureTag) {
    RingReadlessMover mover;
    for (uint32_t af : {1u, 141u, 0x7FFFFFFEu}) {
        char h[kRingTagHdr];
        std::memset(h, 0xEE, sizeof(h));
        ASSERT_EQ(0, mover.ConstructSignatureTagNBO(af, h));
        const _PIPE_LINE_TAG_HEADER host = RingTagHeaderOf(h);
        EXPECT_EQ(0, std::memcmp(h, "TAGHD01", 8));
        EXPECT_EQ(PL_FS_SIGNATURE, host.buf_type);
        EXPECT_EQ(88u, host.buf_size);
        EXPECT_EQ(0u, host.stored_size);
        EXPECT_EQ(af, host.afile_id);
        EXPECT_EQ(1u, host.flags);
        EXPECT_EQ(0u, host.chunk_id);
        EXPECT_EQ(0u, StoredTagCrc32(h));
    }

    CAsyncLinkCheckMsg answer;
    answer.uExists = 1;
    answer.m_QueryRec.Flags = 0x43;
    answer.m_QueryRec.TagHdrs = 3;
    answer.m_QueryRec.Size = 0x123456789ull;
    for (int b = 0; b < 64; ++b) answer.m_QueryRec.Signature[b] = static_cast<unsigned char>(b * 5);
    char data[88];
    // A size other than the signature buffer's is refused and the answer stays current.
    mover.m_pCurLinkCheckMsg = &answer;
    EXPECT_EQ(-1, mover.ConstructSignatureTagDataNBO(&answer, data, 87));
    EXPECT_EQ(&answer, mover.m_pCurLinkCheckMsg);
    ASSERT_EQ(88, mover.ConstructSignatureTagDataNBO(&answer, data, 88));
    EXPECT_EQ(nullptr, mover.m_pCurLinkCheckMsg);
    EXPECT_EQ(1u, TlLoadBE32(data + 0));
    EXPECT_EQ(3u, TlLoadBE32(data + 4));
    EXPECT_EQ(3u, TlLoadBE32(data + 8));
    EXPECT_EQ(0u, TlLoadBE32(data + 12));
    EXPECT_EQ(0x123456789ull, TlLoadBE64(data + 16));
    EXPECT_EQ(0, std::memcmp(data + 24, answer.m_QueryRec.Signature, 64));
}

// The data of a served answer is handed out only for the answer's own tag, whole, and
// once.
TEST_F(ReadlessSignatureTags, AnswerDataIsRefusedOutsideItsTag) {
    RingReadlessMover mover;
    CAsyncLinkCheckMsg answer;
    answer.uExists = 1;
    char buffer[SI_LINK_RECORD_SIZE];
    struct Case {
        const char* what;
        uint32_t lastType;
        bool current;
        uint32_t exists;
        int size;
        int result;
    };
    const Case cases[] = {
        {"served", PL_DM_SI_LINK, true, 1, SI_LINK_RECORD_SIZE, SI_LINK_RECORD_SIZE},
        {"another tag", PL_DATA, true, 1, SI_LINK_RECORD_SIZE, -1},
        {"no answer", PL_DM_SI_LINK, false, 1, SI_LINK_RECORD_SIZE, -1},
        {"not held", PL_DM_SI_LINK, true, 0, SI_LINK_RECORD_SIZE, -1},
        {"short", PL_DM_SI_LINK, true, 1, SI_LINK_RECORD_SIZE - 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mover.m_LastTagheaderHBO.buf_type = c.lastType;
        answer.uExists = c.exists;
        mover.m_pCurLinkCheckMsg = c.current ? &answer : nullptr;
        EXPECT_EQ(c.result, mover.ReadLinkInfo(buffer, c.size));
        if (c.result > 0) {
            EXPECT_EQ(nullptr, mover.m_pCurLinkCheckMsg);
        }
    }
}

}  // namespace
