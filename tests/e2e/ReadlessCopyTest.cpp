// A readless copy from one deduplicated store to another, end to end in one process.
//
// Store B already holds 70 % of the objects of an archive file that store A holds. A
// reading mover on A, asking B's database about every link, hands a writing mover on B
// each object B holds as a link carrying B's own record (which the writer adds a
// reference for) and each object B lacks as its data. The restore of the copy from B
// then gives back exactly what the restore from A gives, and B stores nothing twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr int kReadlessHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint32_t kDestEngine = 8;
constexpr uint32_t kSeedAf = 301;   // B's own earlier backup
constexpr uint32_t kCopyAf = 302;   // backed up to A, copied to B

_PIPE_LINE_TAG_HEADER ReadlessHostOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

struct ReadlessTags {
    int rc = 0;
    std::string text;
    std::vector<std::vector<char>> tags;   // header (network order) and data
};

class ReadlessCopy : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        vh::site::DedupDiskLibrarySpec spec;
        spec.disk.name = "DedupLibB";
        spec.disk.mountPaths = {temp->path("bmp1")};
        spec.engineId = kDestEngine;
        spec.digest = "SHA512";  // the suite's streams sign so (StreamBuilder)
        dest = vh::site::AddDedupDiskLibrary(*site, spec);
    }

    vh::test::MoverJob JobB() const {
        vh::test::MoverJob job = Job();
        job.mediaGroupId = dest.group.mediaGroupId;
        job.copyId = dest.group.copyId;
        return job;
    }
    DMInitParams ParamsB(bool writeMode) const {
        DMInitParams params = JobB().InitParams(writeMode);
        params.dedupDeviceParam = 1;
        return params;
    }

    // Objects of 20 to 60 KB in one to three tags behind plain tags and file headers.
    static StreamBuilder MakeStream(uint32_t afId, const std::vector<uint32_t>& seeds) {
        StreamBuilder s(afId);
        s.FileHeader(0, 0, "file-0");
        for (size_t i = 0; i < seeds.size(); ++i) {
            s.DedupObject(20000 + (seeds[i] * 7919u) % 40000, seeds[i], 1 + seeds[i] % 3);
            s.Data(100 + (i * 37) % 900, afId * 1000 + static_cast<uint32_t>(i));
            if (i % 5 == 4) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    // Writes `buffers` as archive file `afId` through a deduplicating mover on B.
    int WriteToB(uint32_t afId, const std::vector<PipelineBuffer>& buffers, std::string& error) {
        DataMoverSingleInstancer writer(true, false);
        const DMInitParams params = ParamsB(true);
        DMArchiveFileInit init = JobB().CreateParams(afId);
        int rc = writer.Init(params, nullptr);
        if (rc == 0) rc = writer.Create(params, init, nullptr);
        if (rc == 0) rc = vh::test::SendBuffers(writer, buffers);
        if (rc == 0) rc = writer.Close(static_cast<int>(afId), nullptr);
        if (rc != 0) error = writer.getErrorString();
        writer.Destroy(nullptr);
        return rc;
    }

    // Every tag of an archive file as a deduplicating reader hands it on; with
    // `readlessTo` set, through readless checking against that store.
    ReadlessTags ReadAll(const DMInitParams& params, const vh::test::MoverJob& job, uint32_t afId, uint32_t readlessTo) {
        ReadlessTags out;
        DataMoverSingleInstancer mover(true, false);
        if (mover.Init(params, nullptr) != 0) {
            out.rc = -1;
            out.text = mover.getErrorString();
            return out;
        }
        if (readlessTo != 0) {
            // The host's switch, as a copy process sets it on the reader it made.
            mover.setSIDBStoreId(static_cast<int>(readlessTo));
            mover.m_bReadlessMode = true;
        }
        if (mover.Open(job.OpenParams(afId)) != 0) {
            out.rc = -1;
            out.text = mover.getErrorString();
            mover.Destroy(nullptr);
            return out;
        }
        out.rc = vh::test::ReadTagsBack(mover, out.tags);
        if (out.rc != 0) out.text = mover.getErrorString();
        mover.Destroy(nullptr);
        return out;
    }

    vh::site::DedupDiskLibrary dest;
};

// The tags a reader handed on, as pipeline buffers for a writer: each tag in a buffer
// of its own, standing alone.
std::vector<PipelineBuffer> AsBuffers(const ReadlessTags& read, uint32_t afId) {
    std::vector<PipelineBuffer> out;
    for (const std::vector<char>& t : read.tags) {
        PipelineBuffer b;
        b.afileId = afId;
        b.bytes = t;
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

TEST_F(ReadlessCopy, CopyToAStoreHoldingMostObjectsRestoresByteForByte) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 20; ++i) seeds.push_back(i);
    std::vector<uint32_t> heldSeeds;
    std::set<uint32_t> lackingSeeds;
    for (uint32_t s : seeds) {
        if (s % 10 == 3 || s % 10 == 6 || s % 10 == 9) {
            lackingSeeds.insert(s);
        } else {
            heldSeeds.push_back(s);
        }
    }
    ASSERT_EQ(14u, heldSeeds.size());

    // B's own earlier backup holds 70 % of the objects; A holds them all.
    RecordArchiveFiles({kSeedAf, kCopyAf});
    std::string error;
    {
        const StreamBuilder seedStream = MakeStream(kSeedAf, heldSeeds);
        std::vector<PipelineBuffer> buffers;
        for (auto& bytes : seedStream.Buffers(256 * 1024)) buffers.push_back({kSeedAf, bytes});
        ASSERT_EQ(0, WriteToB(kSeedAf, buffers, error)) << error;
    }
    const StreamBuilder stream = MakeStream(kCopyAf, seeds);
    ASSERT_FALSE(BackUpArchiveFile(static_cast<int>(kCopyAf), stream).empty());
    const std::vector<vh::site::DedupPrimary> before = vh::site::DedupPrimaries(*site, kDestEngine);
    ASSERT_EQ(heldSeeds.size(), before.size());
    const size_t refsBefore = vh::site::DedupReferences(*site, kDestEngine).size();

    // The copy: A read readless against B, written to B.
    const ReadlessTags copied = ReadAll(Params(false), Job(), kCopyAf, kDestEngine);
    ASSERT_EQ(0, copied.rc) << copied.text;
    size_t links = 0;
    std::set<uint64_t> bIds;
    for (const auto& p : before) bIds.insert(p.record.Id);
    for (const auto& t : copied.tags) {
        if (ReadlessHostOf(t.data()).buf_type != PL_DM_SI_LINK) continue;
        ++links;
        SILinkHdr link;
        std::memcpy(&link, t.data() + kReadlessHdr, sizeof(link));
        ConvertByteOrder(&link.Primary);
        EXPECT_EQ(1u, bIds.count(link.Primary.Id)) << "a link carries one of B's records";
    }
    EXPECT_EQ(heldSeeds.size(), links);
    ASSERT_EQ(0, WriteToB(kCopyAf, AsBuffers(copied, kCopyAf), error)) << error;

    // B's restore of the copy equals A's, tag for tag; only the chunk a tag was read
    // from differs.
    const ReadlessTags fromA = ReadAll(Params(false), Job(), kCopyAf, 0);
    const ReadlessTags fromB = ReadAll(ParamsB(false), JobB(), kCopyAf, 0);
    ASSERT_EQ(0, fromA.rc) << fromA.text;
    ASSERT_EQ(0, fromB.rc) << fromB.text;
    ASSERT_EQ(fromA.tags.size(), fromB.tags.size());
    for (size_t i = 0; i < fromA.tags.size(); ++i) {
        const std::vector<char>& a = fromA.tags[i];
        const std::vector<char>& b = fromB.tags[i];
        ASSERT_EQ(a.size(), b.size()) << "tag " << i;
        for (size_t k = 0; k < a.size(); ++k) {
            if (k >= 8 && k < 16) continue;   // chunk id
            ASSERT_EQ(a[k], b[k]) << "tag " << i << " byte " << k;
        }
    }

    // B stores nothing twice: what is new in B is only objects B lacked, and each held
    // object gained one reference from the copy.
    const std::vector<vh::site::DedupPrimary> after = vh::site::DedupPrimaries(*site, kDestEngine);
    EXPECT_LE(after.size(), before.size() + lackingSeeds.size());
    for (const auto& p : after) {
        if (bIds.count(p.record.Id) != 0) continue;
        bool lacking = false;
        for (const auto& o : stream.Objects()) {
            if (std::memcmp(o.signature.data(), p.record.Signature, 64) != 0) continue;
            for (const auto& h : before) {
                EXPECT_NE(0, std::memcmp(h.record.Signature, p.record.Signature, 64)) << "stored twice in B";
            }
            lacking = true;
        }
        EXPECT_TRUE(lacking) << "B gained an object that is not the copy's";
    }
    size_t addRefs = 0;
    const std::vector<vh::site::DedupReference> refs = vh::site::DedupReferences(*site, kDestEngine);
    for (size_t r = refsBefore; r < refs.size(); ++r) addRefs += refs[r].how == "addReference" ? 1 : 0;
    EXPECT_EQ(heldSeeds.size(), addRefs);
}
