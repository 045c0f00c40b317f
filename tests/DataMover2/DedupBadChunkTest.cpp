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

    // The copy of the object being read is marked, not the chunk that holds it.
    mover.m_bMarkInaccessibleDataBad = true;
    EXPECT_EQ(0, mover.MarkSfileChunkBad());
    EXPECT_EQ((MarkList{{"primary", l.link.Primary.Id}}), Recorded());
    EXPECT_TRUE(LogContains("Stored primary [" + std::to_string(l.link.Primary.Id) + "] of chunk [" +
                            std::to_string(l.link.Primary.MountPathId) + ", " + std::to_string(l.link.Primary.Vol) +
                            ", " + std::to_string(chunk) + "] as bad in DB"));

    site->SetFault("sidb.storeBad", 53108);
    EXPECT_EQ(-1, mover.MarkSfileChunkBad());
    EXPECT_TRUE(LogContains("Failed to store bad primary"));
    site->ClearFault("sidb.storeBad");

    // With the chunk's volume folder away nothing is marked: the data may come back with it.
    const fs::path volume = fs::path(StoreRoot()) / SingleInstancer_FS::GetVolumeDirName(l.link.Primary.Vol);
    const fs::path away = volume.string() + ".away";
    fs::rename(volume, away);
    const MarkList before = Recorded();
    ClearCapturedLog();
    EXPECT_EQ(0, mover.MarkSfileChunkBad());
    fs::rename(away, volume);
    EXPECT_EQ(before, Recorded());
    EXPECT_TRUE(LogContains("marking nothing"));
}

// What a failed open of a primary's data marks, by what the store still holds. Only the
// copy is ever marked, and only when the file that holds it (the container, or the legacy
// layout's per-object file) is missing from a chunk folder that is there. A folder that
// is not there marks nothing (it may be only away); a file that is still there marks
// nothing either: the open failed for another reason, and the copy is not known to be
// lost.
TEST_F(DedupBadChunk, CheckAndMarkPrimaryRecordsByWhatTheStoreHolds) {
    const uint32_t vol = static_cast<uint32_t>(dedup.disk.volumeIds[0]);
    struct Case {
        const char* what;
        uint32_t vol;
        bool chunkFolder, metadata, primaryFile, container;
        bool newFormat;
        bool settingOn;
        MarkList want;
        const char* logged;
    };
    const uint64_t chunk = 500;
    const uint64_t prim = 0x1234;
    const Case cases[] = {
        {"volume folder absent", 999, false, false, false, false, true, true, {}, "is not present in mount path"},
        {"chunk folder absent", vol, false, false, false, false, true, true, {}, "chunkExists [0]"},
        {"legacy metadata and file absent", vol, true, false, false, false, false, true, {{"primary", prim}},
         "does not exist"},
        {"container absent", vol, true, true, false, false, true, true, {{"primary", prim}}, "bNewFormat [true]"},
        {"container present", vol, true, true, false, true, true, true, {}, "exists; not marking"},
        {"legacy file absent", vol, true, true, false, false, false, true, {{"primary", prim}}, "does not exist"},
        {"legacy file present", vol, true, true, true, false, false, true, {}, "exists; not marking"},
        {"setting off", 999, false, false, false, false, true, false, {}, nullptr},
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
        if (c.container) Touch(folder / SingleInstancer_FS::GetSFileContainerName(0));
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

// A chunk the base mover cannot open is reported with the reserved volume, when its
// folder is there to show that the chunk, not the folder, is what failed; a chunk folder
// or volume folder that is not there marks nothing.
TEST_F(DedupBadChunk, MarkChunkBadSpecificReportsTheVolumeAndTheChunk) {
    const uint32_t vol = static_cast<uint32_t>(dedup.disk.volumeIds[0]);
    const fs::path volume = fs::path(StoreRoot()) / SingleInstancer_FS::GetVolumeDirName(vol);
    struct Case {
        const char* what;
        bool chunkFolder, volumeAway;
        MarkList want;
    };
    const Case cases[] = {
        {"chunk folder there", true, false, {{"volume", vol}, {"chunk", 61}}},
        {"chunk folder absent", false, false, {}},
        {"volume folder away", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkReadMover mover;
        MountForRead(mover, vol);
        mover.m_chunkInfo.setChunkId(61);
        const fs::path folder = volume / SingleInstancer_FS::GetChunkDirName(61);
        if (c.chunkFolder) fs::create_directories(folder);
        if (c.volumeAway) fs::rename(volume, volume.string() + ".away");
        const MarkList before = Recorded();
        EXPECT_EQ(0, mover.MarkChunkBadSpecific());
        if (c.volumeAway) fs::rename(volume.string() + ".away", volume);
        const MarkList after = Recorded();
        EXPECT_EQ(c.want, MarkList(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()));
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
