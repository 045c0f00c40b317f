// "DebugTraceTag" on a stream of a source that deduplicated by itself: the line of a
// client-side signature tag (0x142) tells what the database answered the source (the
// inserted byte, a sealed store, a hit of the source's cache database) and which
// object it names, with the signature's CRC-64 that its link then carries; other tags
// keep their line of sizes, type and flags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/util/KoCRC.h"
#include "tests/DataMover2/DedupRingMover.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SourceDedupClient.h"

namespace vh {
namespace test {
namespace {

constexpr int kTraceStoringAf = 50;  // an ordinary backup that stored an object
constexpr int kTracedAf = 51;        // the source that deduplicated by itself

class ClientSignatureTrace : public DedupMoverSite {};

uint64_t SignatureCrc(const CPrimaryRecord& p) {
    CKoCRC64 crc;
    crc.UpdateCRC64(p.Signature, SIDB_SIGNATURE_SIZE);
    return crc.GetCRC64();
}

std::string TraceOf(int copyId, unsigned inserted, const char* sealed, const char* cacheDb, const CPrimaryRecord& p) {
    return "[DumpTagInfo] Wrote tag header size [96], data size [240], buff type [322] Copy id [" +
           std::to_string(copyId) + "] [inserted primary - " + std::to_string(inserted) + "] [Found sealed-store - " +
           sealed + "] [found CacheDB - " + cacheDb + "] [PrimaryID - " + std::to_string(p.Id) +
           "] [Sig(CRC64) - " + std::to_string(SignatureCrc(p)) + " ] [Primary-size - " + std::to_string(p.Size) +
           "] [Tag-Count - " + std::to_string(p.TagHdrs) + "]";
}

TEST_F(ClientSignatureTrace, AClientSideSignatureIsTracedWithTheAnswerItCarries) {
    {
        StreamBuilder stored(kTraceStoringAf);
        stored.FileHeader(0, 0, "stored");
        stored.DedupObject(8000, 6);
        BackUpArchiveFile(kTraceStoringAf, stored);
    }
    SourceDedupClient client(kEngineId);
    StreamBuilder s(kTracedAf);
    s.FileHeader(0, 0, "source");
    // One the database inserted for the source (its data comes first), and a hit of the
    // source's cache database that the database confirms.
    const SourceAnswer inserted = client.Object(s, kTracedAf, 20000, 5, 2);
    ASSERT_EQ(0, inserted.rc);
    ASSERT_TRUE(inserted.inserted);
    CPrimaryRecord cached = SourceDedupClient::RecordOf(SourceDedupClient::Run(8000, 6), kTracedAf);
    cached.Id = 424242;
    ResponseOptions local;
    local.modeAndFlags = 2;
    s.Tag(PL_FS_SIGNATURE_2, SourceDedupClient::Response(false, cached, CSecondaryRecord(), local));

    SetSetting("DebugTraceTag", 1);
    RingMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr)) << mover.getErrorString();
    ASSERT_EQ(0, CreateArchiveFile(mover, kTracedAf)) << mover.getErrorString();
    ClearCapturedLog();
    ASSERT_EQ(0, WriteAll(mover, {{kTracedAf, s.Buffer()}})) << mover.getErrorString();
    ASSERT_EQ(0, mover.Close(kTracedAf, nullptr)) << mover.getErrorString();

    // The link the inserted object got carries the CRC-64 the line gives.
    std::vector<SILinkHdr> links;
    const auto chunks = site->ArchiveFileChunks(kTracedAf, dedup.group.copyId);
    ASSERT_EQ(1u, chunks.size());
    const std::string folder = "CHUNK_" + std::to_string(chunks.front().chunkId) + "/";
    for (const auto& m : ReadChunkFiles().metadata) {
        if (m.first.rfind(folder, 0) != 0) continue;
        for (const MetaTag& t : MetaTags(m.second)) {
            if (t.bufType != PL_DM_SI_LINK) continue;
            SILinkHdr link;
            std::memcpy(static_cast<void*>(&link), t.bytes.data() + PIPE_LINE_TAG_HEADER_SIZE, sizeof link);
            ConvertByteOrder(&link);
            links.push_back(link);
        }
    }
    ASSERT_EQ(2u, links.size());
    EXPECT_EQ(SignatureCrc(inserted.primary), links[0].Primary.MetaOffset);

    // The answers as the source got them: the first names the record the database made
    // for it, the second the record of the source's cache.
    const int copyId = static_cast<int>(mover.m_uCopyId);
    EXPECT_TRUE(LogContains(TraceOf(copyId, 1, "No", "No", inserted.primary))) << TraceOf(copyId, 1, "No", "No", inserted.primary);
    EXPECT_TRUE(LogContains(TraceOf(copyId, 0, "No", "Yes", cached)));
    EXPECT_EQ(2u, LogCount("buff type [322]"));
    // Every other tag: its sizes, type and flags.
    EXPECT_TRUE(LogContains("[DumpTagInfo] Wrote [tag header size 96], [data size " +
                            std::to_string(s.Tags()[0].data.size()) + "], [buff type 128]"));
    EXPECT_EQ(2u, LogCount("[buff type 2]"));
    EXPECT_EQ(0u, LogCount("[buff type 322] [Copy id"));
    mover.Destroy(nullptr);
}

}  // namespace
}  // namespace test
}  // namespace vh
