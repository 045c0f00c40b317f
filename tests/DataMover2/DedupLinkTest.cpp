// Link units, the framing of stored objects and the signature checks of the
// deduplicating mover: what lands in the chunk metadata file and in containers, and what
// is refused before it reaches the database or media.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/DataMover2/DedupMoverProbe.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

constexpr uint32_t kEngine = 7;
constexpr int kAfile = 41;

class DedupLink : public ::testing::Test {
protected:
    void SetUp() override {
        store.reset(new CaptureStore(&ctx));
        mover.reset(new DedupMoverProbe());
        mover->m_pSIFS = store.get();
        mover->m_uCurEngineId = kEngine;
        mover->m_iCurArchFileId = kAfile;
    }
    void TearDown() override {
        mover.reset();
        store.reset();
    }

    // A primary record and its secondary that every rule accepts.
    static void ValidRecords(CPrimaryRecord& pri, CSecondaryRecord& sec) {
        pri = CPrimaryRecord();
        sec = CSecondaryRecord();
        pri.Flags = 0x40 | 3;
        pri.Id = (2ull << 60) | 77;
        pri.ChunkId = 9001;
        pri.Size = 5000;
        pri.TagHdrs = 2;
        pri.ObjectOffset = (3ull << 32) | 4096;
        pri.Object = 5;
        pri.Signature[0] = 0xAB;
        pri.Signature[63] = 0xCD;
        sec.PrimaryId = pri.Id;
        sec.AFileOffset = 1234;
    }

    _JobContext ctx{};
    std::unique_ptr<CaptureStore> store;
    std::unique_ptr<DedupMoverProbe> mover;
};

// A valid link becomes one 304-byte unit: a PL_DM_SI_LINK tag of the archive file being
// written, version 1, the mover's engine, both records in network order.
TEST_F(DedupLink, ValidLinkIsOneUnitInNetworkOrder) {
    CPrimaryRecord pri;
    CSecondaryRecord sec;
    ValidRecords(pri, sec);
    int written = 0;
    ASSERT_EQ(0, mover->WriteLinkTag(&pri, &sec, &written));
    EXPECT_EQ(304, written);
    ASSERT_EQ(304u, store->metadata.size());
    EXPECT_TRUE(store->data.empty());

    const _PIPE_LINE_TAG_HEADER h = HostHeader(store->metadata.data());
    EXPECT_EQ(0, std::memcmp(h.magic, "TAGHD01", 8));
    EXPECT_EQ(PL_DM_SI_LINK, h.buf_type);
    EXPECT_EQ(208u, h.buf_size);
    EXPECT_EQ(0u, h.stored_size);
    EXPECT_EQ(static_cast<uint32_t>(kAfile), h.afile_id);
    EXPECT_EQ(0u, h.flags);

    SILinkHdr link;
    ASSERT_EQ(0, ParseLinkUnit(store->metadata.data(), store->metadata.size(), &link));
    EXPECT_EQ(kEngine, link.EngineId);
    EXPECT_EQ(0, std::memcmp(&pri, &link.Primary, sizeof pri));
    EXPECT_EQ(0, std::memcmp(&sec, &link.Secondary, sizeof sec));
    // Spot check of the byte order on media: Size at unit offset 104 + 112, big-endian.
    EXPECT_EQ(5000u, TlLoadBE64(reinterpret_cast<const unsigned char*>(store->metadata.data()) + 216));
}

// The rules, in their order, at and just past each limit: a refused link writes nothing,
// names itself in the log and is reported bad only while the setting asks for it.
TEST_F(DedupLink, LinkRulesAtTheirLimits) {
    struct Case {
        const char* name;
        uint64_t objectOffset;
        uint64_t size;
        bool idMismatch;
        bool valid;
    };
    const Case cases[] = {
        {"highest container and offset", (0x4000ull << 32) | 0x40000000ull, 5000, false, true},
        {"exactly 2 MiB", (1ull << 32) | 128, 0x200000, false, true},
        {"object offset 0", 0, 5000, false, false},
        {"container one too high", (0x4001ull << 32) | 128, 5000, false, false},
        {"offset one too high", (1ull << 32) | 0x40000001ull, 5000, false, false},
        {"one byte above 2 MiB", (1ull << 32) | 128, 0x200001, false, false},
        {"secondary names another primary", (1ull << 32) | 128, 5000, true, false},
    };
    for (bool markBad : {true, false}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (markBad ? " (mark bad)" : ""));
            ClearCapturedLog();
            store->metadata.clear();
            mover->badChunkReports.clear();
            mover->m_bMarkInaccessibleDataBad = markBad;
            CPrimaryRecord pri;
            CSecondaryRecord sec;
            ValidRecords(pri, sec);
            pri.ObjectOffset = k.objectOffset;
            pri.Size = k.size;
            if (k.idMismatch) sec.PrimaryId = pri.Id + 1;
            int written = -5;
            const int rc = mover->WriteLinkTag(&pri, &sec, &written);
            if (k.valid) {
                EXPECT_EQ(0, rc);
                EXPECT_EQ(304u, store->metadata.size());
                EXPECT_TRUE(mover->badChunkReports.empty());
                continue;
            }
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(0, written);
            EXPECT_TRUE(store->metadata.empty());
            EXPECT_TRUE(LogContains("Got invalid link params: Id [" + std::to_string(pri.Id) + "], ChnkId [9001]"));
            if (markBad) {
                ASSERT_EQ(1u, mover->badChunkReports.size());
                EXPECT_EQ(std::vector<long long>{9001}, mover->badChunkReports[0]);
                EXPECT_TRUE(LogContains("Stored bad chunk info in QHDB"));
            } else {
                EXPECT_TRUE(mover->badChunkReports.empty());
                EXPECT_FALSE(LogContains("bad chunk info"));
            }
        }
    }
}

// Without an engine no link is written, and nothing is reported bad: the fault is the
// mover's, not the chunk's. A short write of the unit fails the link.
TEST_F(DedupLink, NoEngineOrShortWriteFailsTheLink) {
    CPrimaryRecord pri;
    CSecondaryRecord sec;
    ValidRecords(pri, sec);
    mover->m_bMarkInaccessibleDataBad = true;
    mover->m_uCurEngineId = 0;
    vh::base::ResetTlAssertFailureCount();
    EXPECT_EQ(-1, mover->WriteLinkTag(&pri, &sec, nullptr));
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    EXPECT_TRUE(store->metadata.empty());
    EXPECT_TRUE(mover->badChunkReports.empty());

    mover->m_uCurEngineId = kEngine;
    store->shortAfter = 100;
    EXPECT_EQ(-1, mover->WriteLinkTag(&pri, &sec, nullptr));
    EXPECT_TRUE(LogContains("Failed to write [304] bytes to the meta data file"));
    EXPECT_EQ(767, mover->getErrorCode());
}

// The tag CRC switch: the link unit and the framing tags carry the CRC their (empty or
// 208-byte) data gives, and still read back.
TEST_F(DedupLink, TagCrcOnLinksAndFramingTags) {
    mover->m_bCrc32OnMedia = true;
    CPrimaryRecord pri;
    CSecondaryRecord sec;
    ValidRecords(pri, sec);
    ASSERT_EQ(0, mover->WriteLinkTag(&pri, &sec, nullptr));
    ASSERT_EQ(0, mover->WriteDedupStartTag(nullptr));
    ASSERT_EQ(0, mover->WriteDedupEndTag(nullptr));
    EXPECT_EQ(0, CalcAndCheckCrc32(store->metadata.data(), nullptr, true));
    EXPECT_NE(0u, StoredTagCrc32(store->metadata.data()));
    SILinkHdr link;
    EXPECT_EQ(0, ParseLinkUnit(store->metadata.data(), store->metadata.size(), &link));
    ASSERT_EQ(192u, store->data.size());
    EXPECT_EQ(0, CalcAndCheckCrc32(store->data.data(), nullptr, true));
    EXPECT_EQ(0, CalcAndCheckCrc32(store->data.data() + 96, nullptr, true));
}

// The framing tags: 96 bytes each, header only, of the archive file being written;
// every other byte 0. A short write fails with the media error.
TEST_F(DedupLink, FramingTags) {
    int written = 0;
    ASSERT_EQ(0, mover->WriteDedupStartTag(&written));
    EXPECT_EQ(96, written);
    ASSERT_EQ(0, mover->WriteDedupEndTag(nullptr));
    ASSERT_EQ(192u, store->data.size());
    EXPECT_TRUE(store->metadata.empty());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const char* tag = store->data.data() + 96 * i;
        _PIPE_LINE_TAG_HEADER expected;
        std::memset(&expected, 0, sizeof expected);
        std::memcpy(expected.magic, "TAGHD01", 8);
        expected.buf_type = TlHostToNet32(i == 0 ? PL_DM_SI_START : PL_DM_SI_END);
        expected.afile_id = TlHostToNet32(kAfile);
        EXPECT_EQ(0, std::memcmp(&expected, tag, 96));
    }
    store->shortAfter = 200;
    EXPECT_EQ(-1, mover->WriteDedupStartTag(&written));
    EXPECT_EQ(0, written);
    EXPECT_EQ(767, mover->getErrorCode());
    EXPECT_TRUE(LogContains("WriteDedupStartTag ["));
    EXPECT_TRUE(LogContains("Cannot write [96] bytes to the data file. iRet [-1]"));
}

// ---------------------------------------------------------------------------------
// Signatures refused before anything leaves the mover

class DedupSignature : public DedupLink {
protected:
    // A dedup block holding the object's tags, as the write path gathers them.
    void Gather(const BuiltObject& obj) {
        SDataBlock& b = mover->CurrentBlock(DATA_BLOCK_TYPE_DEDUP, 4u << 20);
        b.Buffer.Allocate(obj.stored.size());
        std::memcpy(b.Buffer.Ptr(), obj.stored.data(), obj.stored.size());
        b.BytesUsed = static_cast<uint32_t>(obj.stored.size());
        mover->m_bIsSIData = true;
    }
    SPlSignatureBuffer SignatureOf(const StreamBuilder& s) {
        SPlSignatureBuffer sig;
        std::memcpy(&sig, s.Tags().back().data.data(), sizeof sig);
        return sig;
    }
};

// The announced size must be the gathered bytes exactly, the type at most 15, and an
// object above the link limit is refused with the link's own message: in each case the
// block stays as it was and no database call is made.
TEST_F(DedupSignature, RefusedSignaturesLeaveTheBlockAlone) {
    struct Case {
        const char* name;
        size_t dataSize;
        SignatureOptions opts;
        const char* logged;
    };
    SignatureOptions plusOne;
    plusOne.dataSizeDelta = 1;
    SignatureOptions minusOne;
    minusOne.dataSizeDelta = -1;
    SignatureOptions oneTagMore;
    oneTagMore.tagCountDelta = 1;
    SignatureOptions type16;
    type16.sigType = 16;
    const Case cases[] = {
        {"one byte more announced", 3000, plusOne, "Invalid size of SI-Data [Expected - 3193] [returned - 3192]"},
        {"one byte less announced", 3000, minusOne, "Invalid size of SI-Data [Expected - 3191] [returned - 3192]"},
        {"one tag more announced", 3000, oneTagMore, "Invalid size of SI-Data [Expected - 3288] [returned - 3192]"},
        {"signature type 16", 3000, type16, nullptr},
        {"one byte above 2 MiB", 0x200001, SignatureOptions(),
         "Got invalid link params: Id [0], ChnkId [0], Size [2097153], Tag [2]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClearCapturedLog();
        StreamBuilder s(kAfile);
        s.DedupData(StreamBuilder::PatternBytes(k.dataSize / 2, 1));
        s.DedupData(StreamBuilder::PatternBytes(k.dataSize - k.dataSize / 2, 2));
        s.Signature(k.opts);
        BuiltObject obj;
        for (size_t i = 0; i < 2; ++i) {
            const std::vector<char> one = StreamBuilder::Serialize(s.Tags()[i], 0);
            obj.stored.insert(obj.stored.end(), one.begin(), one.end());
        }
        Gather(obj);
        SPlSignatureBuffer sig = SignatureOf(s);
        vh::base::ResetTlAssertFailureCount();
        EXPECT_FALSE(mover->OnPlFsSignature(&sig, kAfile));
        if (k.logged != nullptr) {
            EXPECT_TRUE(LogContains(k.logged));
            EXPECT_EQ(0u, vh::base::TlAssertFailureCount());
        } else {
            EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
        }
        EXPECT_EQ(&mover->m_BlkQ.vBlocks[0], mover->m_pCurBlk) << "nothing was submitted";
        EXPECT_EQ(obj.stored.size(), mover->m_pCurBlk->BytesUsed);
        EXPECT_EQ(DATA_BLOCK_STATE_NONE, mover->m_pCurBlk->State);
        EXPECT_FALSE(LogContains("ConnectSIDB")) << "the database was not asked";
        EXPECT_EQ(nullptr, mover->m_pSIDBClient.get());
        EXPECT_TRUE(store->data.empty());
        EXPECT_TRUE(store->metadata.empty());
    }
    EXPECT_EQ(DataMoverSingleInstancer::SI_ERR_INVALID_LINK_PARAMS, mover->getErrorCode());
}

}  // namespace
}  // namespace test
}  // namespace vh
