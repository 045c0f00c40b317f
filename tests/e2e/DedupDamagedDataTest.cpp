// Damaged and lost deduplicated data, end to end through the movers. A restore never
// hands back bytes other than the ones backed up while it reports success: objects that
// a later backup reached through links are checked exactly like the ones the first
// backup wrote. What a restore finds damaged is marked, and the next backup of the same
// data stores a fresh copy of what the damage made unreadable; a container or chunk that
// is gone from disk is never linked to, so a backup that reports success restores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::DedupRestored;

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kCrcFailureOnMedia = 30074;

// Objects of 20 to 60 KB (about 2.4 MB in all), each followed by a plain tag; equal
// seeds make equal objects in every archive file.
vh::test::StreamBuilder Stream(uint32_t af) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 60; ++i) seeds.push_back(i);
    return vh::test::RestoreScenarioStream(af, seeds);
}

class DedupDamagedData : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        site->SetHostAttribute(kClient, 0x200);  // CRC on media
    }

    void ChunkMb(int mb) { SetSetting("DMMBCHUNKSIZE", static_cast<uint64_t>(mb)); }

    // A whole backup of the same data as archive file `af`; its chunks.
    std::vector<int64_t> Backup(uint32_t af) { return BackUpArchiveFile(static_cast<int>(af), Stream(af)); }

    DedupRestored Restore(uint32_t af) { return vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af)); }

    // A restore either fails or gives back what was sent; `ok` says which one the test
    // wants. Whatever came back before a failure is what was sent. (Headers are compared
    // by type: with CRC on media the write path keeps a CRC word in each.)
    void ExpectRestores(uint32_t af, bool ok, const std::string& when) {
        SCOPED_TRACE(when + ": restore of archive file " + std::to_string(af));
        const DedupRestored r = Restore(af);
        std::vector<vh::test::PipelineBuffer> buffers;
        for (auto& bytes : Stream(af).Buffers(256 * 1024)) buffers.push_back({af, std::move(bytes)});
        const std::vector<std::vector<char>> sent = vh::test::SentDedupTags(buffers, af);
        if (ok) {
            EXPECT_EQ(0, r.rc) << "error " << r.error << ": " << r.text;
            EXPECT_EQ(sent.size(), r.tags.size());
        } else {
            EXPECT_EQ(-1, r.rc) << "the restore reported success";
        }
        ASSERT_LE(r.tags.size(), sent.size());
        for (size_t i = 0; i < r.tags.size(); ++i) {
            ASSERT_EQ(std::string(sent[i].begin() + 32, sent[i].begin() + 36),
                      std::string(r.tags[i].begin() + 32, r.tags[i].begin() + 36))
                << "type of tag " << i;
            ASSERT_TRUE(std::equal(sent[i].begin() + kHdr, sent[i].end(), r.tags[i].begin() + kHdr, r.tags[i].end()))
                << "data of tag " << i << " differs";
        }
    }

    // The committed primaries that archive file `af` stored, by object number.
    std::vector<CPrimaryRecord> StoredBy(uint32_t af) {
        std::vector<CPrimaryRecord> out;
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
            if (p.committed && p.record.AFileId == af) out.push_back(p.record);
        std::sort(out.begin(), out.end(), [](const CPrimaryRecord& a, const CPrimaryRecord& b) {
            return a.ChunkId != b.ChunkId ? a.ChunkId < b.ChunkId : a.ObjectOffset < b.ObjectOffset;
        });
        return out;
    }

    fs::path ContainerOf(const CPrimaryRecord& r) {
        return vh::test::DedupChunkFolder(temp->folder(), r.ChunkId) /
               SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(r.ObjectOffset >> 32));
    }

    // Flips one bit of the byte `at` bytes into the stored tags of object `r` (past its
    // start tag).
    void FlipByte(const CPrimaryRecord& r, uint64_t at) {
        const fs::path container = ContainerOf(r);
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << container;
        const std::streamoff pos = static_cast<std::streamoff>((r.ObjectOffset & 0xFFFFFFFFull) + kHdr + at);
        f.seekg(pos);
        char c = 0;
        f.read(&c, 1);
        ASSERT_TRUE(f.good());
        c = static_cast<char>(c ^ 0x10);
        f.seekp(pos);
        f.write(&c, 1);
        ASSERT_TRUE(f.good());
    }

    // The primaries marked bad.
    std::set<uint64_t> BadCopies() {
        std::set<uint64_t> out;
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId))
            if (m.kind == "primary") out.insert(m.value);
        return out;
    }

    std::set<uint64_t> BadChunks() {
        std::set<uint64_t> out;
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId))
            if (m.kind == "chunk") out.insert(m.value);
        return out;
    }
};

// ---------------------------------------------------------------------------------
// One flipped byte inside an object that the first backup stored.

enum class Where { FirstDataByte, LastDataByte };

struct FlipCase {
    int chunkMb;
    int object;     // 0 first, 1 middle, 2 last object the first backup stored
    Where where;
};

std::string FlipCaseName(const testing::TestParamInfo<FlipCase>& info) {
    static const char* const kObject[] = {"First", "Middle", "Last"};
    return std::to_string(info.param.chunkMb) + "MbChunks" + kObject[info.param.object] + "Object" +
           (info.param.where == Where::FirstDataByte ? "FirstDataByte" : "LastDataByte");
}

class DedupFlippedByte : public DedupDamagedData, public testing::WithParamInterface<FlipCase> {};

TEST_P(DedupFlippedByte, FailsTheRestoreOfEveryBackupThatReachesIt) {
    const FlipCase c = GetParam();
    ChunkMb(c.chunkMb);
    const std::vector<int64_t> first = Backup(201);
    const std::vector<int64_t> second = Backup(202);
    ASSERT_FALSE(HasFailure());
    for (int64_t chunk : second) ASSERT_EQ(0u, std::count(first.begin(), first.end(), chunk));
    ASSERT_EQ(0u, StoredBy(202).size()) << "the second backup only links";
    const std::vector<CPrimaryRecord> stored = StoredBy(201);
    ASSERT_GE(stored.size(), 50u);

    const size_t index = c.object == 0 ? 0 : c.object == 1 ? stored.size() / 2 : stored.size() - 1;
    const CPrimaryRecord& victim = stored[index];
    // Behind the start tag: the first stored tag's header, then its data; the last data
    // byte lies just before the end tag.
    const uint64_t at = c.where == Where::FirstDataByte ? kHdr : victim.Size + kHdr * victim.TagHdrs - 1;
    FlipByte(victim, at);
    ASSERT_FALSE(HasFatalFailure());

    for (uint32_t af : {202u, 201u}) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        ExpectRestores(af, false, "flipped byte");
        EXPECT_EQ(kCrcFailureOnMedia, Restore(af).error);
    }
    // The damaged object's copy is the one marked: not the chunk of the link that reached
    // it, nor the chunk that holds it (its other objects are good).
    EXPECT_EQ(std::set<uint64_t>{victim.Id}, BadCopies());
    EXPECT_EQ(std::set<uint64_t>{}, BadChunks());
}

INSTANTIATE_TEST_SUITE_P(Table, DedupFlippedByte,
                         testing::Values(FlipCase{1, 0, Where::FirstDataByte}, FlipCase{1, 1, Where::LastDataByte},
                                         FlipCase{1, 2, Where::FirstDataByte}, FlipCase{1, 2, Where::LastDataByte},
                                         FlipCase{2, 0, Where::LastDataByte}, FlipCase{2, 1, Where::FirstDataByte},
                                         FlipCase{4, 1, Where::LastDataByte}, FlipCase{4, 2, Where::FirstDataByte}),
                         FlipCaseName);

// Objects stored while CRC on media was off carry no CRCs; a later backup with CRCs
// that links to them restores, while a flipped byte in an object stored with CRCs still
// fails it. An object is written whole by one backup, so its tags all carry a CRC or none.
TEST_F(DedupDamagedData, ObjectsStoredWithoutCrcsRestoreThroughTheLinksOfABackupWithCrcs) {
    ChunkMb(1);
    site->SetHostAttribute(kClient, 0);
    Backup(201);
    site->SetHostAttribute(kClient, 0x200);
    Backup(202);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0u, StoredBy(202).size());
    ExpectRestores(202, true, "links of a backup with CRCs to objects without");
    ExpectRestores(201, true, "the backup without CRCs, with CRC checks on");
}

// A CRC word lost to damage (set to 0) inside an object stored with CRCs: the restore of
// the backup that stored it fails; so does the restore of a later backup that links to
// it, once a tag of the object before the damaged one carried its CRC.
TEST_F(DedupDamagedData, AZeroedCrcWordOfAnObjectStoredWithCrcsFailsTheRestore) {
    ChunkMb(1);
    Backup(201);
    Backup(202);
    ASSERT_FALSE(HasFailure());
    const std::vector<CPrimaryRecord> stored = StoredBy(201);
    const auto multi = std::find_if(stored.begin(), stored.end(), [](const CPrimaryRecord& r) { return r.TagHdrs >= 2; });
    ASSERT_NE(stored.end(), multi);
    const fs::path container = ContainerOf(*multi);
    std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << container;
    // The object's first tag lies behind its start tag; the second behind the first's data.
    const std::streamoff first = static_cast<std::streamoff>((multi->ObjectOffset & 0xFFFFFFFFull) + kHdr);
    char header[kHdr];
    f.seekg(first);
    f.read(header, kHdr);
    ASSERT_TRUE(f.good());
    const std::streamoff second = first + kHdr + static_cast<std::streamoff>(TagDataSizeNBO(header));
    const char zeros[4] = {};
    f.seekp(second + static_cast<std::streamoff>(kTagDataCrcOffset));
    f.write(zeros, sizeof zeros);
    f.close();

    for (uint32_t af : {202u, 201u}) {
        ExpectRestores(af, false, "zeroed CRC word");
        EXPECT_EQ(kCrcFailureOnMedia, Restore(af).error);
    }
}

// ---------------------------------------------------------------------------------
// Containers and chunk folders that the database still names, gone from disk.

enum class Loss { OneContainer, OneChunkFolder, TwoChunkFolders, AllChunkFolders };

std::string LossName(const testing::TestParamInfo<Loss>& info) {
    switch (info.param) {
    case Loss::OneContainer: return "OneContainer";
    case Loss::OneChunkFolder: return "OneChunkFolder";
    case Loss::TwoChunkFolders: return "TwoChunkFolders";
    case Loss::AllChunkFolders: return "AllChunkFolders";
    }
    return "";
}

class DedupLostData : public DedupDamagedData, public testing::WithParamInterface<Loss> {
protected:
    void SetUp() override {
        DedupDamagedData::SetUp();
        ChunkMb(1);
    }

    // Removes what the case loses of the chunks `chunks` (in backup order); the
    // primaries whose objects went with it.
    std::set<uint64_t> Lose(const std::vector<int64_t>& chunks) {
        std::set<uint64_t> gone;
        std::vector<uint64_t> folders;
        const Loss loss = GetParam();
        if (loss == Loss::OneContainer) {
            const CPrimaryRecord some = StoredBy(201)[StoredBy(201).size() / 2];
            const fs::path container = ContainerOf(some);
            EXPECT_TRUE(fs::remove(container)) << container;
            for (const CPrimaryRecord& r : StoredBy(201))
                if (r.ChunkId == some.ChunkId && (r.ObjectOffset >> 32) == (some.ObjectOffset >> 32)) gone.insert(r.Id);
            return gone;
        }
        if (loss == Loss::OneChunkFolder) folders = {static_cast<uint64_t>(chunks[1])};
        if (loss == Loss::TwoChunkFolders) folders = {static_cast<uint64_t>(chunks[0]), static_cast<uint64_t>(chunks[2])};
        if (loss == Loss::AllChunkFolders) folders.assign(chunks.begin(), chunks.end());
        for (uint64_t chunk : folders) {
            const fs::path folder = vh::test::DedupChunkFolder(temp->folder(), chunk);
            EXPECT_FALSE(folder.empty()) << "chunk " << chunk;
            fs::remove_all(folder);
        }
        for (const CPrimaryRecord& r : StoredBy(201))
            if (std::count(folders.begin(), folders.end(), r.ChunkId) != 0) gone.insert(r.Id);
        return gone;
    }

    size_t Objects() { return StoredBy(201).size(); }
};

// A backup after the loss reports success only when it restores: it stores a fresh copy
// of every lost object, and only of those, and links to the rest.
TEST_P(DedupLostData, TheNextBackupStoresTheLostObjectsAnewAndRestores) {
    const std::vector<int64_t> first = Backup(201);
    ASSERT_EQ(3u, first.size()) << "1 MB chunks";
    const size_t objects = Objects();
    const std::set<uint64_t> gone = Lose(first);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(gone.empty());

    Backup(202);
    ASSERT_FALSE(HasFailure()) << "the backup after the loss failed";
    EXPECT_EQ(gone.size(), StoredBy(202).size()) << "fresh copies of the lost objects, and only of those";
    EXPECT_EQ(objects, StoredBy(201).size());
    ExpectRestores(202, true, "after the loss");
    // The first backup's own chunk metadata went with a lost chunk folder; a lost
    // container leaves it readable, and its links find the fresh copies.
    if (GetParam() == Loss::OneContainer) ExpectRestores(201, true, "the first backup, through the fresh copies");
    // A further backup finds every object where the database says it is.
    Backup(203);
    EXPECT_EQ(0u, StoredBy(203).size());
    ExpectRestores(203, true, "the backup after that");
}

// Damage that a restore finds is marked; the next backup stores a fresh copy of every
// object the damage made unreadable, however many chunks it took, and that backup
// restores. So do the backups made before it, through the fresh copies.
TEST_P(DedupLostData, ARestoreThatMeetsTheLossIsFollowedByABackupThatRestores) {
    const std::vector<int64_t> first = Backup(201);
    ASSERT_EQ(3u, first.size()) << "1 MB chunks";
    Backup(202);
    ASSERT_FALSE(HasFailure());
    const std::set<uint64_t> gone = Lose(first);
    ASSERT_FALSE(HasFailure());

    ExpectRestores(202, false, "after the loss");
    // A container gone from its chunk folder marks the copy the restore met in it; a
    // chunk folder that is not there marks nothing (it may be only away).
    if (GetParam() == Loss::OneContainer) {
        EXPECT_FALSE(BadCopies().empty()) << "the restore marked what it met";
    } else {
        EXPECT_TRUE(vh::site::DedupBadMarks(*site, kEngineId).empty()) << "a missing folder marks nothing";
    }
    EXPECT_TRUE(BadChunks().empty());

    Backup(203);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(gone.size(), StoredBy(203).size());
    ExpectRestores(203, true, "the next backup");
    ExpectRestores(202, true, "the backup the restore failed on, through the fresh copies");
}

INSTANTIATE_TEST_SUITE_P(Table, DedupLostData,
                         testing::Values(Loss::OneContainer, Loss::OneChunkFolder, Loss::TwoChunkFolders,
                                         Loss::AllChunkFolders),
                         LossName);

// One flipped byte: the restore that meets it marks the damaged object's copy, and the
// next backup stores that object anew (the other objects of its container are proven and
// linked to) and restores.
TEST_P(DedupFlippedByte, TheBackupAfterTheFailedRestoreStoresTheMarkedCopyAnewAndRestores) {
    const FlipCase c = GetParam();
    ChunkMb(c.chunkMb);
    Backup(201);
    Backup(202);
    ASSERT_FALSE(HasFailure());
    const std::vector<CPrimaryRecord> stored = StoredBy(201);
    const size_t index = c.object == 0 ? 0 : c.object == 1 ? stored.size() / 2 : stored.size() - 1;
    const CPrimaryRecord victim = stored[index];
    FlipByte(victim, c.where == Where::FirstDataByte ? kHdr : victim.Size + kHdr * victim.TagHdrs - 1);
    ASSERT_FALSE(HasFatalFailure());
    ExpectRestores(202, false, "flipped byte");
    ASSERT_EQ(std::set<uint64_t>{victim.Id}, BadCopies());
    ASSERT_EQ(std::set<uint64_t>{}, BadChunks());

    Backup(203);
    ASSERT_FALSE(HasFailure());
    const std::vector<CPrimaryRecord> again = StoredBy(203);
    ASSERT_EQ(1u, again.size()) << "only the damaged object is stored anew";
    EXPECT_TRUE(std::equal(std::begin(victim.Signature), std::end(victim.Signature), std::begin(again[0].Signature)));
    ExpectRestores(203, true, "the next backup");
}

}  // namespace
