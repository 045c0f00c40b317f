// Closing chunks and archive files with the archive manager: what the site's archive
// manager holds after a commit, chunks without data, the auxiliary copy's phase 1 and
// the failures of each call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ChunkLifeFixture.h"

using vh::test::ChunkLifeTest;
using vh::test::LogContains;

namespace {

// Runs the mover's close calls and then reads the site's records to see what the archive manager
// was told. A test begins a chunk, adds byte counts with CountData and commits, which yields the
// id for the next chunk. To go on, it closes the chunk info, sets that id and creates new chunk
// info, in that order. Faults set on the site make single calls fail, or prove that a call was
// never made. A refused commit or archive-file close leaves the mover invalid, so the tests check
// IsValid as well as the return code.
class ArchMgrClose : public ChunkLifeTest {
protected:
    vh::site::ChunkRecord SiteChunk(int64_t chunkId) {
        vh::site::ChunkRecord c;
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. For an
        // unknown chunk the test goes on with the record as it stands.
        EXPECT_TRUE(site->Chunk(chunkId, c)) << "chunk " << chunkId;
        return c;
    }
    // The result points into `parts` and is valid only while that vector is unchanged; it is null
    // when the archive file has no part in the chunk.
    const vh::site::ChunkAfileRecord* Part(const std::vector<vh::site::ChunkAfileRecord>& parts, int64_t afId) {
        for (const auto& p : parts)
            if (p.afileId == afId) return &p;
        return nullptr;
    }
    // The format must hold exactly one conversion, and it must take a long long, such as "%lld".
    static std::string Line(const char* format, long long value) {
        char text[512];
        std::snprintf(text, sizeof(text), format, value);
        return text;
    }
};

TEST_F(ArchMgrClose, CommitRecordsSizesAndOffsetsAndAnswersTheNextId) {
    BeginChunkWithoutMedia({41, 42, 43});
    const int64_t first = mover->m_chunkInfo.getChunkId();
    // CountData takes the physical size, then the logical one. The chunk totals checked below are
    // 5000 + 3000 = 8000 and 4000 + 3500 = 7500.
    CountData(41, 5000, 4000);
    CountData(42, 3000, 3500);   // 43 received nothing in this chunk

    long long next = -7;
    ASSERT_EQ(0, mover->ArchMgrCloseChunkCommit(false, next));
    EXPECT_GT(next, first);
    vh::site::ChunkRecord c = SiteChunk(first);
    EXPECT_EQ(2, c.phase) << "committed";
    EXPECT_EQ(8000, c.physicalSize);
    EXPECT_EQ(7500, c.logicalSize);
    EXPECT_EQ(volumeId, c.volumeId);
    auto parts = site->ChunkArchiveFiles(first);
    ASSERT_EQ(2u, parts.size()) << "an archive file without data is not part of the chunk";
    EXPECT_EQ(5000, Part(parts, 41)->physicalSize);
    EXPECT_EQ(3500, Part(parts, 42)->logicalSize);
    EXPECT_EQ(nullptr, Part(parts, 43));
    CDMArchFileInfo rec;
    ASSERT_TRUE(mover->m_chunkInfo.getArchFileInfoFromMap(43, rec));
    EXPECT_TRUE(rec.IsChunkClosed) << "every archive file of the chunk learns that it closed";
    EXPECT_TRUE(LogContains("Closed the chunk with Id " + std::to_string(first) + ". Got New Chunk Id " +
                            std::to_string(next) + " from ArMgr"));

    // The next chunk continues each archive file where its part in the first one ended.
    mover->m_chunkInfo.CloseChunkInfo();
    // The id answered by the commit has to be set before CreateNewChunkInfo, so that the new chunk
    // is recorded under it.
    mover->m_chunkInfo.setChunkId(next);
    ASSERT_TRUE(mover->m_chunkInfo.CreateNewChunkInfo());
    CountData(41, 1000, 900);
    long long after = 0;
    ASSERT_EQ(0, mover->ArchMgrCloseChunkCommit(false, after));
    parts = site->ChunkArchiveFiles(next);
    ASSERT_EQ(1u, parts.size());
    // Archive file 41 put 5000 physical and 4000 logical bytes into the first chunk, so its part
    // here starts at those offsets.
    EXPECT_EQ(5000, parts[0].physicalOffset);
    EXPECT_EQ(4000, parts[0].logicalOffset);
    EXPECT_EQ(1000, parts[0].physicalSize);
}

TEST_F(ArchMgrClose, ChunkWithoutDataIsNotCommittedAndKeepsItsId) {
    BeginChunkWithoutMedia({41, 42});
    const int64_t id = mover->m_chunkInfo.getChunkId();
    // Were the archive manager asked, these would fail the close.
    site->SetFault("am.closeChunk", 0x10000004, 0, -1);
    site->SetFault("am.getCloseChunkInfo", 0x10000004, 0, -1);
    // Only an auxiliary copy asks for close information, so without this type the second fault
    // would prove nothing about the empty chunk.
    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;

    EXPECT_EQ(0, mover->ArchMgrCloseChunkGetInfo());
    long long next = 0;
    EXPECT_EQ(0, mover->ArchMgrCloseChunkCommit(false, next));
    // The answer is the chunk's own id, not a new one, so the caller can go on filling the same
    // chunk.
    EXPECT_EQ(id, next);
    EXPECT_EQ(0, SiteChunk(id).phase);
    EXPECT_TRUE(site->ChunkArchiveFiles(id).empty());
    EXPECT_TRUE(LogContains(Line("Reusing chunkd id [ %lld ]", id)));
    EXPECT_TRUE(mover->IsValid());
}

TEST_F(ArchMgrClose, FailedCommitIsReportedAndStopsTheMover) {
    BeginChunkWithoutMedia({41});
    const int64_t id = mover->m_chunkInfo.getChunkId();
    CountData(41, 5000, 5000);
    site->SetFault("am.closeChunk", 0x10000004);

    // The value 99 is a marker: finding it unchanged shows that a failed commit does not write to
    // the output.
    long long next = 99;
    EXPECT_EQ(-1, mover->ArchMgrCloseChunkCommit(false, next));
    EXPECT_EQ(99, next) << "no next id after a failed commit";
    EXPECT_EQ(DM_ERR_CLOSE_CHUNK, mover->getErrorCode());
    std::vector<int> codes = PendingCodes(kJobId);
    // Calling back() on an empty vector is undefined, so the test has to stop here if no reason
    // was recorded.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(DM_JPR_CLOSE_CHUNK, codes.back());
    EXPECT_FALSE(mover->IsValid());
    EXPECT_NE(2, SiteChunk(id).phase);
    EXPECT_TRUE(LogContains("Failed to Update Archive Manager Tables. Failed in Close chunk."));
}

TEST_F(ArchMgrClose, LaptopCommitFlagOnlyForCloudLaptopClientsThatAskForIt) {
    struct Case {
        bool laptopClient, laptopCommit, flagged;
    };
    // The one flagged row comes last, so its log line cannot be found while an unflagged row is
    // being checked.
    const Case cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    BeginChunkWithoutMedia({41});
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.laptopClient) + "/" + std::to_string(k.laptopCommit));
        mover->m_bCloudLaptopClient = k.laptopClient;
        const int64_t id = mover->m_chunkInfo.getChunkId();
        // Each round needs data, because a chunk without data is not committed and would record no
        // flags.
        CountData(41, 100, 100);
        long long next = 0;
        ASSERT_EQ(0, mover->ArchMgrCloseChunkCommit(k.laptopCommit, next));
        EXPECT_EQ(k.flagged, (SiteChunk(id).flags & CLOSECHUNK_FLAG_LAPTOP_COMMIT) != 0);
        EXPECT_EQ(k.flagged, LogContains("Setting commit flag for laptop backup."));
        // A committed chunk is finished, so each round moves on to the id it was answered.
        mover->m_chunkInfo.CloseChunkInfo();
        mover->m_chunkInfo.setChunkId(next);
        ASSERT_TRUE(mover->m_chunkInfo.CreateNewChunkInfo());
    }
}

TEST_F(ArchMgrClose, BackupMoverAsksNoCloseInformation) {
    BeginChunkWithoutMedia({41});
    CountData(41, 100, 100);
    site->SetFault("am.getCloseChunkInfo", 0x10000004, 0, -1);
    // The standing fault would turn this into -1 if the archive manager were asked; 0 shows that a
    // backup mover skips the request.
    EXPECT_EQ(0, mover->ArchMgrCloseChunkGetInfo());
    EXPECT_TRUE(mover->IsValid());
}

TEST_F(ArchMgrClose, AuxiliaryCopyTakesStartOffsetsAndClearsTheRecordsAfterCommit) {
    BeginChunkWithoutMedia({41});
    CountData(41, 6000, 5000);
    long long next = 0;
    // This commit gives the archive manager the totals 6000 and 5000, which phase one has to bring
    // back below.
    ASSERT_EQ(0, mover->ArchMgrCloseChunkCommit(false, next));

    // A copy of the archive file continues in a new chunk of the same copy.
    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    mover->m_bAuxCopyWriter = true;
    mover->m_chunkInfo.CloseChunkInfo();
    mover->m_chunkInfo.setChunkId(next);
    ASSERT_TRUE(mover->m_chunkInfo.CreateNewChunkInfo());
    CDMArchFileInfo rec;
    ASSERT_TRUE(mover->m_chunkInfo.getArchFileInfoFromMap(41, rec));
    rec.PhysicalOffsetForChunk = 0;   // the copy does not know where the archive file stands
    rec.LogicalOffsetForChunk = 0;
    // `rec` is a separate object, so the zeroed offsets take effect only when the map's record is
    // removed and `rec` is added in its place.
    mover->m_chunkInfo.deleteArchFileInfoFromMap(41);
    ASSERT_TRUE(mover->m_chunkInfo.addArchFileInfoToMap(rec));
    CountData(41, 700, 600);

    // Phase one has to run before the commit: it fills in the offsets, which were set to 0 above,
    // that the commit then records.
    ASSERT_EQ(0, mover->ArchMgrCloseChunkGetInfo());
    ASSERT_TRUE(mover->m_chunkInfo.getArchFileInfoFromMap(41, rec));
    EXPECT_EQ(6000, rec.PhysicalOffsetForChunk) << "the archive manager's start offsets reach the record";
    EXPECT_EQ(5000, rec.LogicalOffsetForChunk);

    long long after = 0;
    ASSERT_EQ(0, mover->ArchMgrCloseChunkCommit(false, after));
    // The next chunk starts with what the copy puts into it.
    ASSERT_TRUE(mover->m_chunkInfo.getArchFileInfoFromMap(41, rec));
    EXPECT_EQ(0, rec.PhysicalSizeInChunk);
    EXPECT_EQ(0, rec.PhysicalOffsetForChunk);
    auto parts = site->ChunkArchiveFiles(next);
    ASSERT_EQ(1u, parts.size());
    // The site holds 6000 although the mover's record is back at 0, so the offsets were sent
    // before the record was cleared.
    EXPECT_EQ(6000, parts[0].physicalOffset);
}

TEST_F(ArchMgrClose, FailedCloseInformationFailsPhaseOneWithoutErrorNumber) {
    BeginChunkWithoutMedia({41});
    CountData(41, 100, 100);
    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    site->SetFault("am.getCloseChunkInfo", 0x10000004);
    EXPECT_EQ(-1, mover->ArchMgrCloseChunkGetInfo());
    // A refused commit sets DM_ERR_CLOSE_CHUNK; here only the return value and the log tell of the
    // failure.
    EXPECT_EQ(0, mover->getErrorCode());
    EXPECT_TRUE(LogContains("Failed to Update Archive Manager Tables. Failed in getCloseChunkInfo()."));
}

// ---------------------------------------------------------------------------------
// Archive-file close

TEST_F(ArchMgrClose, ArchiveFileCloseRecordsTotalsAtTheArchiveManager) {
    BeginChunkWithoutMedia({41});
    CountData(41, 4096, 3000);
    ASSERT_EQ(0, mover->ArchMgrCloseArchiveFile(41));
    // Closing is recorded per archive file and copy, hence the lookup with the group's copy id.
    vh::site::ArchiveFileCopyRecord copy = site->ArchiveFileCopy(41, group.copyId);
    EXPECT_TRUE(copy.closed);
    EXPECT_EQ(4096, copy.totPhysical);
    EXPECT_EQ(3000, copy.totLogical);
    EXPECT_TRUE(LogContains("Closing ArchiveFile=41 LastChunkCreated=1 totPhysicalSize=4096 totLogicalSize=3000"));
}

TEST_F(ArchMgrClose, ArchiveFileCloseFailures) {
    BeginChunkWithoutMedia({41});

    // A reading mover closes nothing.
    mover->m_eMode = DM_MODE_READ;
    // The fault stands for the whole test. The reading mover returns 0 in spite of it, so it never
    // asks; the last close meets it.
    site->SetFault("am.closeAfile", 0x10000004, 0, -1);
    EXPECT_EQ(0, mover->ArchMgrCloseArchiveFile(41));
    mover->m_eMode = DM_MODE_WRITE;

    // Not in the chunk: an error number, no pending reason.
    EXPECT_EQ(-1, mover->ArchMgrCloseArchiveFile(77));
    // This number differs from DM_ERR_CLOSE_AFILE, which shows that the unknown archive file is
    // turned down before the archive manager is asked.
    EXPECT_EQ(DM_ERR_AFILE_NOT_IN_CHUNK, mover->getErrorCode());
    EXPECT_TRUE(PendingCodes(kJobId).empty());
    EXPECT_TRUE(mover->IsValid());

    // The archive manager refuses.
    EXPECT_EQ(-1, mover->ArchMgrCloseArchiveFile(41));
    EXPECT_EQ(DM_ERR_CLOSE_AFILE, mover->getErrorCode());
    // Comparing the whole list shows that this failure added exactly one reason and the earlier
    // calls none.
    EXPECT_EQ(std::vector<int>{DM_JPR_CLOSE_AFILE}, PendingCodes(kJobId));
    EXPECT_STREQ(("Failed update the archive file=41 chunk=1 media_group=" + std::to_string(group.mediaGroupId) +
                  " archive_group=1 in the database in DataMover Close")
                     .c_str(),
                 mover->getErrorString());
    EXPECT_FALSE(site->ArchiveFileCopy(41, group.copyId).closed);
    EXPECT_FALSE(mover->IsValid());
}

}  // namespace
