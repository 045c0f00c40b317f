// Marking unreadable deduplicated data bad: what the mover reports reaches the dedup
// database of the store (so no later backup links to it), and the checks that decide
// whether a chunk or a single primary is bad look at the store's folders and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/site/SiteDedup.h"
#include "tests/DataMover2/DedupLinkReadFixture.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

namespace fs = std::filesystem;
using MarkList = std::vector<std::pair<std::string, uint64_t>>;

class DedupBadChunk : public DedupLinkReadTest {
protected:
    std::vector<std::pair<std::string, uint64_t>> Recorded() {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId)) out.emplace_back(m.kind, m.value);
        return out;
    }
    // The folder of a mount path that holds the volume folders.
    std::string StoreRoot() { return site->MountPath(dedup.disk.mountPathIds[0]).path + "/TL_MAGNETIC"; }
    static void Touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
};

// The hook records every list it is given in the store and keeps the mover's error; an
// empty report asks nothing of the database; a refusal is passed on.
TEST_F(DedupBadChunk, StoreBadChunkInfoRecordsInTheStoreAndKeepsTheMoversError) {
    LinkReadMover mover;
    MountForRead(mover, static_cast<uint32_t>(dedup.disk.volumeIds[0]));
    mover.setErrorCode(1204);
    std::vector<int> vols{dedup.disk.volumeIds[1]};
    std::vector<long long> chunks{31, 32};
    std::vector<long long> prims{0x77};
    ASSERT_EQ(0, mover.StoreBadChunkInfoInDB(&vols, &chunks, &prims));
    EXPECT_EQ((MarkList{{"volume", static_cast<uint64_t>(dedup.disk.volumeIds[1])},
                     {"chunk", 31},
                     {"chunk", 32},
                     {"primary", 0x77}}),
              Recorded());
    EXPECT_EQ(1204, mover.getErrorCode()) << "the failure being reported still tells the error";

    const size_t calls = vh::site::DedupCalls(*site, kEngineId).size();
    std::vector<long long> none;
    EXPECT_EQ(0, mover.StoreBadChunkInfoInDB(nullptr, &none, nullptr));
    EXPECT_EQ(calls, vh::site::DedupCalls(*site, kEngineId).size());

    site->SetFault("sidb.storeBad", 53108);
    std::vector<long long> more{33};
    EXPECT_NE(0, mover.StoreBadChunkInfoInDB(nullptr, &more, nullptr));
    EXPECT_EQ(4u, Recorded().size());
}

// The chunk of the open link is marked only with the setting on and a container reader
// open; each marking says so in the log.
TEST_F(DedupBadChunk, MarkSfileChunkBadMarksTheOpenLinksChunk) {
    StreamBuilder s(kAf);
    StoredLink l = BackUpOneObject(s, 1500, 3);
    const uint64_t chunk = l.link.Primary.ChunkId;

    LinkReadMover mover;
    MountForRead(mover, l.link.Primary.Vol);
    ClearCapturedLog();
    EXPECT_EQ(0, mover.MarkSfileChunkBad()) << "no link open: chunk id 0";
    EXPECT_TRUE(Recorded().empty());

    ASSERT_TRUE(mover.OnPlSiLink(&l.tag, l.data.data()));
    mover.m_bMarkInaccessibleDataBad = false;
    EXPECT_EQ(0, mover.MarkSfileChunkBad());
    EXPECT_TRUE(Recorded().empty());
    EXPECT_FALSE(LogContains("MarkChunkBad"));

    mover.m_bMarkInaccessibleDataBad = true;
    EXPECT_EQ(0, mover.MarkSfileChunkBad());
    EXPECT_EQ((MarkList{{"chunk", chunk}}), Recorded());
    EXPECT_TRUE(LogContains("Stored chunk [0, " + std::to_string(l.link.Primary.Vol) + ", " + std::to_string(chunk) +
                            "] as bad in DB"));

    site->SetFault("sidb.storeBad", 53108);
    EXPECT_EQ(-1, mover.MarkSfileChunkBad());
    EXPECT_TRUE(LogContains("Failed to store bad chunks info in DB"));
}

// What a failed open of a primary's data marks, by what the store still holds. The
// legacy layout's per-object file that is still there marks nothing: the open failed
// for another reason, and the copy is not known to be lost.
TEST_F(DedupBadChunk, CheckAndMarkPrimaryRecordsByWhatTheStoreHolds) {
    const uint32_t vol = static_cast<uint32_t>(dedup.disk.volumeIds[0]);
    struct Case {
        const char* what;
        uint32_t vol;
        bool chunkFolder, metadata, primaryFile;
        bool newFormat;
        bool settingOn;
        MarkList want;
        const char* logged;
    };
    const uint64_t chunk = 500;
    const uint64_t prim = 0x1234;
    const Case cases[] = {
        {"volume folder absent", 999, false, false, false, true, true, {{"chunk", chunk}}, "is not present in mount path"},
        {"chunk folder absent", vol, false, false, false, true, true, {{"chunk", chunk}}, "chunkExists [0]"},
        {"metadata absent", vol, true, false, false, false, true, {{"chunk", chunk}}, "metaDataExists [0]"},
        {"container layout", vol, true, true, false, true, true, {{"chunk", chunk}}, "bNewFormat [true]"},
        {"legacy file absent", vol, true, true, false, false, true, {{"primary", prim}}, "does not exist"},
        {"legacy file present", vol, true, true, true, false, true, {}, "exists; not marking"},
        {"setting off", 999, false, false, false, true, false, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkReadMover mover;
        MountForRead(mover, vol);
        mover.m_bMarkInaccessibleDataBad = c.settingOn;
        CPrimaryRecord p;
        p.Vol = c.vol;
        p.ChunkId = chunk;
        p.Id = prim;
        p.AFileOffset = 4096;
        p.MetaOffset = 65536;
        p.Object = 1;
        p.ObjectOffset = 0;
        const fs::path folder = fs::path(StoreRoot()) / SingleInstancer_FS::GetVolumeDirName(c.vol) /
                                SingleInstancer_FS::GetChunkDirName(chunk);
        fs::remove_all(folder);
        if (c.chunkFolder) fs::create_directories(folder);
        if (c.metadata) Touch(folder / SingleInstancer_FS::GetChunkMetadataName(chunk));
        if (c.primaryFile)
            Touch(folder / SingleInstancer_FS::GetSIFileName(p.AFileOffset, p.MetaOffset, 1, p.ObjectOffset, true));
        const MarkList before = Recorded();
        ClearCapturedLog();
        mover.CheckAndMarkPrimarySIDBRecordsBad(0, StoreRoot(), p, c.newFormat);
        const MarkList after = Recorded();
        const MarkList added(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
        EXPECT_EQ(c.want, added);
        if (c.logged != nullptr) {
            EXPECT_TRUE(LogContains(c.logged));
        }
        if (!c.want.empty()) {
            EXPECT_TRUE(LogContains("Stored bad chunks info in QHDB"));
        }
        if (!c.settingOn) {
            EXPECT_FALSE(LogContains("CheckAndMarkPrimarySIDBRecordsBad"));
        }
        fs::remove_all(folder);
    }
}

// A chunk the base mover cannot open is reported with the reserved volume.
TEST_F(DedupBadChunk, MarkChunkBadSpecificReportsTheVolumeAndTheChunk) {
    LinkReadMover mover;
    MountForRead(mover, static_cast<uint32_t>(dedup.disk.volumeIds[0]));
    mover.m_chunkInfo.setChunkId(61);
    EXPECT_EQ(0, mover.MarkChunkBadSpecific());
    EXPECT_EQ((MarkList{{"volume", static_cast<uint64_t>(dedup.disk.volumeIds[0])}, {"chunk", 61}}), Recorded());
}

}  // namespace
}  // namespace test
}  // namespace vh
