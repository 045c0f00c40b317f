// Archive-file records of a chunk: stored, found, updated and removed by id, the
// records of a source chunk and of the first close phase, and the sequence rule.
#include <gtest/gtest.h>

#include <cstring>

#include "DataMover2/ChunkInfo.h"
#include "platform/am/ArMgrRecords.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;

namespace {

// Exercises the map of archive-file records inside a ChunkInfo, keyed by archive file id. Records
// enter one by one, from the parameters of a write, or from the source chunk of an auxiliary copy;
// later calls find, update, clear or remove them by that id. Beside the map the chunk keeps a list
// of running jobs, which has to stay in step when records come and go. Tests read results back as
// copies through getArchFileInfoFromMap, and most build their input with this helper, which sets
// only the id, the job and the physical size and leaves the rest at its defaults.
CDMArchFileInfo AfRecord(int afId, int64_t jobId = 0, int64_t physical = 0) {
    CDMArchFileInfo r;
    r.ArchFileId = afId;
    r.JobId = jobId;
    r.PhysicalSizeInChunk = physical;
    return r;
}

}  // namespace

TEST(ChunkInfoRecordsTest, RecordDefaults) {
    CDMArchFileInfo r;
    // A new record expects a first tag header and checks the sequence from there on.
    // TagHeaderSequenceRule below relies on both defaults.
    EXPECT_TRUE(r.IsFirstTagHeader);
    EXPECT_TRUE(r.CheckTagHeaderSeqNumber);
    EXPECT_TRUE(r.UsedIndexing);
    EXPECT_TRUE(r.CountedDataFlag);
    EXPECT_FALSE(r.SkipDataFlag);
    EXPECT_EQ(DM_AF_OPEN, r.CloseState);
    // Looks at the last element, so the whole array has to be zeroed and not just its start.
    EXPECT_EQ(0u, r.SubStoreSizes[DM_MAX_SUBSTORE_SPLITS - 1].primary);
    // Copies own their texts and silo map.
    r.ClientName = "c";
    r.SiloSrcVolChunks[1] = 2;
    CDMArchFileInfo copy(r);
    // Changing the source after the copy shows whether the two share anything.
    r.ClientName = "changed";
    r.SiloSrcVolChunks.clear();
    EXPECT_EQ("c", copy.ClientName);
    EXPECT_EQ(1u, copy.SiloSrcVolChunks.size());
}

TEST(ChunkInfoRecordsTest, AddFindUpdateRemoveById) {
    ChunkInfo chunk;
    // An empty map has no lowest id, so id 0 gives null here, and the id and job questions answer
    // -1.
    EXPECT_EQ(nullptr, chunk.getArchFilePtrFromMap(0));
    EXPECT_EQ(-1, chunk.getLoneArchiveFileId());
    EXPECT_EQ(-1, chunk.getRunningJobId());
    // 7 goes in before 3, so that the answers below depend on the order of ids and not on the
    // order of adding.
    ASSERT_TRUE(chunk.addArchFileInfoToMap(AfRecord(7, 70)));
    ASSERT_TRUE(chunk.addArchFileInfoToMap(AfRecord(3, 30)));
    EXPECT_TRUE(LogContains("Added the arch file info to Map. Archive file id = 7"));
    EXPECT_EQ(2, chunk.getArchFileInfoMapSize());
    // Id 0 answers the lowest id.
    ASSERT_NE(nullptr, chunk.getArchFilePtrFromMap(0));
    EXPECT_EQ(3, chunk.getArchFilePtrFromMap(0)->ArchFileId);
    EXPECT_EQ(3, chunk.getLoneArchiveFileId());
    EXPECT_EQ(30, chunk.getRunningJobId());
    EXPECT_EQ(nullptr, chunk.getArchFilePtrFromMap(8));
    // The pointer reaches the live record.
    chunk.getArchFilePtrFromMap(7)->ClientName = "host7";
    EXPECT_STREQ("host7", chunk.getClientMachineName(7));
    // For an absent id the name is an empty text and not null, so a caller can print it; only the
    // log line tells the two cases apart.
    EXPECT_STREQ("", chunk.getClientMachineName(8));
    EXPECT_TRUE(LogContains("**ERROR** Could not get Client machine name for archive file id = 8"));
    EXPECT_TRUE(chunk.isValidArchFile(3));
    EXPECT_FALSE(chunk.isValidArchFile(4));
    EXPECT_TRUE(chunk.isJobRunning(70));
    EXPECT_FALSE(chunk.isJobRunning(71));

    CDMArchFileInfo out;
    out.ArchFileId = 99;
    EXPECT_FALSE(chunk.getArchFileInfoFromMap(4, out));
    EXPECT_EQ(99, out.ArchFileId);  // untouched

    EXPECT_TRUE(chunk.deleteArchFileInfoFromMap(3));
    // The second removal finds nothing and reports false.
    EXPECT_FALSE(chunk.deleteArchFileInfoFromMap(3));
    EXPECT_EQ(7, chunk.getLoneArchiveFileId());
    std::vector<int64_t> jobs;
    chunk.getListOfJobs(jobs);
    // Job 30 had no other record, so it left the running list together with archive file 3.
    EXPECT_EQ((std::vector<int64_t>{70}), jobs);
}

TEST(ChunkInfoRecordsTest, DuplicateIdKeepsTheFirstRecord) {
    ChunkInfo chunk;
    CDMArchFileInfo first = AfRecord(5, 50, 300);
    first.JobToken = "50:1:1";
    ASSERT_TRUE(chunk.addArchFileInfoToMap(first));
    CDMArchFileInfo second = AfRecord(5, 51, 0);
    second.JobToken = "51:1:2";
    // A duplicate counts as success although nothing is stored. The caller cannot tell from the
    // result, only from the log line.
    EXPECT_TRUE(chunk.addArchFileInfoToMap(second));
    EXPECT_TRUE(LogContains("Archive File Id = 5 already exists in Map"));
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(5, r));
    EXPECT_EQ(50, r.JobId);
    EXPECT_EQ("50:1:1", r.JobToken);
    // The size matters most here: taking over the second record would reset 300 bytes already
    // counted to 0.
    EXPECT_EQ(300, r.PhysicalSizeInChunk);
    std::vector<int64_t> jobs;
    chunk.getListOfJobs(jobs);
    // The job of the refused record must not enter the running list either, as no record would
    // ever take it out again.
    EXPECT_EQ((std::vector<int64_t>{50}), jobs);
}

TEST(ChunkInfoRecordsTest, RecordOfAnArchiveFileBeingWritten) {
    ChunkInfo chunk;
    DMInitParams p;
    p.jobId = 1001;
    std::strcpy(p.jobToken, "1001:2:3:abc");
    p.closeChunkArgsFlag = true;
    DMArchiveFileInit af;
    af.archFileId = 12;
    af.recordFlag = false;
    af.usedIndexing = false;
    GetAfileInfoRet_t info;
    info.afileName = "AF_12";
    info.nasObjName = "N/A";
    info.nasObjNameVersion = 4;
    // Wider than 32 bits on purpose: 0x100000009 keeps its low 32 bits, which gives the 9 expected
    // below.
    info.appId = 0x100000009ll;
    info.fileType = 2;
    info.backupTime = 1700000000;
    info.createJobId = 1000;
    info.backupLevel = 1;
    info.afileFlags = 0x20;
    ASSERT_TRUE(chunk.addArchFileInfoToMap(p, af, info, 13, "clientA"));
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(12, r));
    EXPECT_EQ(1001, r.JobId);
    EXPECT_EQ("1001:2:3:abc", r.JobToken);
    EXPECT_TRUE(r.isNRS);
    EXPECT_EQ(9, r.AppId);
    EXPECT_EQ(2, r.FileType);
    EXPECT_EQ(1000, r.CreateJobId);
    EXPECT_EQ("AF_12", r.ArchiveFileName);
    EXPECT_EQ("N/A", r.ObjNameForNAS);
    EXPECT_EQ(0x20, r.AfileFlags);
    EXPECT_EQ(13, r.AppType);
    EXPECT_EQ("clientA", r.ClientName);
    EXPECT_FALSE(r.CheckTagHeaderSeqNumber);
    EXPECT_FALSE(r.UsedIndexing);
    // Outside a chunk being written the record starts at sequence 0 and the next chunk
    // is its first.
    EXPECT_EQ(0, r.ChunkSeqNumber);
    // Creating a chunk raises the sequence number of the records already in the map, here from 0
    // to 1.
    chunk.CreateNewChunkInfo();
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(12, r));
    EXPECT_EQ(1, r.ChunkSeqNumber);
    // Joining a chunk that is being written: that chunk is its first.
    af.archFileId = 13;
    // The chunk is already created, so no later step would count it for this record. It therefore
    // has to start at 1, or its first chunk would carry number 0.
    ASSERT_TRUE(chunk.addArchFileInfoToMap(p, af, info, 13, "clientA"));
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(13, r));
    EXPECT_EQ(1, r.ChunkSeqNumber);
}

TEST(ChunkInfoRecordsTest, SourceChunkOfAnAuxiliaryCopy) {
    ChunkInfo chunk;
    DmAuxCopyOpenChunkArgs args;
    args.chunkId = 500;
    // The volume id also keeps its low 32 bits: 0x100000006 becomes 6.
    args.volumeId = 0x100000006ll;
    args.fileNumber = 3;
    args.chunkHeaderVersion = 3;
    args.physicalSize = 9000;
    args.logicalSize = 8000;
    AuxCopyDataInfo a;
    a.archFileId = 21;
    a.chunkSeqNumber = 2;
    a.physicalStartOffset = 1000;
    a.logicalStartOffset = 900;
    a.physicalSizeInChunk = 4000;
    a.logicalSizeInChunk = 3500;
    a.physicalReadStartOffset = 1500;
    a.logicalReadStartOffset = 1400;
    a.backupJobId = 77;
    AuxCopyDataInfo bad = a;
    bad.archFileId = 22;
    // Reading cannot begin before the archive file's data in the chunk does: 999 lies below the
    // start offset of 1000. Element 21 with 1500 passes.
    bad.physicalReadStartOffset = 999;  // before the start offset
    std::list<AuxCopyDataInfo> list{a, bad};
    // Into an empty map the bad element is refused; what came before stays.
    EXPECT_FALSE(chunk.addArchFilesToMap(args, list));
    EXPECT_TRUE(LogContains("Failed to insert New Chunk Info: Invalid ReadStartOffset received for Archive FileId [22]"));
    // The list is worked through in order and nothing is rolled back. Record 21 and the chunk's
    // own values stay although the call returns false.
    EXPECT_EQ(1, chunk.getArchFileInfoMapSize());
    EXPECT_EQ(500, chunk.getChunkId());
    EXPECT_EQ(6, chunk.getVolumeId());
    EXPECT_EQ(9000, chunk.getTotalPhysicalSize());
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(21, r));
    EXPECT_EQ(1000, r.PhysicalOffsetForChunk);
    // The current read position begins at the start offset, 1000. The wanted start of 1500 is kept
    // apart in PhysicalReadStartOffset.
    EXPECT_EQ(1000, r.PhysicalReadOffset);
    EXPECT_EQ(900, r.LogicalReadOffset);
    EXPECT_EQ(1500, r.PhysicalReadStartOffset);
    EXPECT_EQ(77, r.CreateJobId);
    std::vector<int64_t> backupJobs{1};
    chunk.getBackupJobIdsForAuxCopy(backupJobs);
    // Job ids are appended to what the caller passes in, so the 1 stays in front of 77.
    EXPECT_EQ((std::vector<int64_t>{1, 77}), backupJobs);
    // Into a map that held records the same element is taken.
    EXPECT_TRUE(chunk.addArchFilesToMap(args, list));
    // Record 21 is there already and is not added twice; only 22 is new, which makes two.
    EXPECT_EQ(2, chunk.getArchFileInfoMapSize());
}

TEST(ChunkInfoRecordsTest, OffsetsOfTheFirstClosePhase) {
    ChunkInfo chunk;
    CDMArchFileInfo r1 = AfRecord(1);
    // Pending before the reply, so that the reply has something to turn back.
    r1.CloseState = DM_AF_CLOSE_PENDING;
    chunk.addArchFileInfoToMap(r1);
    chunk.addArchFileInfoToMap(AfRecord(2));
    CloseChunkInfoRetDS_t reply;
    ChunkAfileOffsetEl_t e1;
    e1.archFileId = 1;
    e1.physicalOffset = 100;
    e1.logicalOffset = 90;
    // A closeState of 0 leads to an open record and 1 to a pending one, whatever the record held
    // before.
    e1.closeState = 0;
    ChunkAfileOffsetEl_t e2;
    e2.archFileId = 2;
    e2.physicalOffset = 200;
    e2.logicalOffset = 190;
    e2.closeState = 1;
    ChunkAfileOffsetEl_t e3;
    e3.archFileId = 3;
    // The unknown id comes last, so the result is false while records 1 and 2 have already been
    // updated.
    reply.afiles = {e1, e2, e3};
    EXPECT_FALSE(chunk.addArchFileDetailsToMapForAuxcopy(reply));
    EXPECT_TRUE(LogContains(
        "ChunkInfo::addArchFileDetailsToMapForAuxcopy : Failed to find the archive File [3] while updating"));
    CDMArchFileInfo r;
    chunk.getArchFileInfoFromMap(1, r);
    EXPECT_EQ(100, r.PhysicalOffsetForChunk);
    EXPECT_EQ(DM_AF_OPEN, r.CloseState);  // back to open: it does not end here
    chunk.getArchFileInfoFromMap(2, r);
    EXPECT_EQ(190, r.LogicalOffsetForChunk);
    EXPECT_EQ(DM_AF_CLOSE_PENDING, r.CloseState);
}

TEST(ChunkInfoRecordsTest, RemovingCommittedRecordsKeepsJobsStillCarried) {
    ChunkInfo chunk;
    CDMArchFileInfo closed = AfRecord(1, 40);
    closed.CloseState = DM_AF_CLOSED;
    chunk.addArchFileInfoToMap(closed);
    chunk.addArchFileInfoToMap(AfRecord(2, 40));
    // Job 41 appears in this record alone, while job 40 is shared by a closed record and an open
    // one.
    CDMArchFileInfo other = AfRecord(3, 41);
    other.CloseState = DM_AF_CLOSED;
    chunk.addArchFileInfoToMap(other);
    // Takes out records 1 and 3. Job 41 goes with record 3, but job 40 stays because record 2
    // still carries it.
    EXPECT_TRUE(chunk.deleteCommitedArchFilesFromMap());
    EXPECT_EQ(1, chunk.getArchFileInfoMapSize());
    EXPECT_TRUE(chunk.isValidArchFile(2));
    std::vector<int64_t> jobs;
    chunk.getListOfJobs(jobs);
    EXPECT_EQ((std::vector<int64_t>{40}), jobs);

    // Emptying the whole map leaves the running list alone.
    chunk.DeleteAllArchFilesFromMap();
    // The records are gone but job 40 is still listed, so code that needs an empty job list cannot
    // rely on this call.
    EXPECT_EQ(0, chunk.getArchFileInfoMapSize());
    chunk.getListOfJobs(jobs);
    EXPECT_EQ((std::vector<int64_t>{40}), jobs);
}

TEST(ChunkInfoRecordsTest, ClearAllKeepsIdentityAndSequence) {
    ChunkInfo chunk;
    CDMArchFileInfo r = AfRecord(4, 9, 100);
    r.ChunkSeqNumber = 3;
    r.ClientName = "c";
    r.ArchiveFileName = "n";
    r.PhysicalReadStartOffset = 5;
    r.RestartOffset = 6;
    r.CloseState = DM_AF_CLOSED;
    chunk.addArchFileInfoToMap(r);
    // Clears the sizes, read starts, restart offset and close state in place. The record keeps its
    // place in the map, its names, its job and its sequence number.
    chunk.ClearAllArchiveFileInfoFromMap();
    CDMArchFileInfo after;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(4, after));
    EXPECT_EQ(3, after.ChunkSeqNumber);
    EXPECT_EQ("c", after.ClientName);
    EXPECT_EQ("n", after.ArchiveFileName);
    EXPECT_EQ(9, after.JobId);
    EXPECT_EQ(0, after.PhysicalSizeInChunk);
    EXPECT_EQ(0, after.PhysicalReadStartOffset);
    // Differs from ResetChunkInfo, which keeps the restart offset and the close state but sets the
    // sequence number to 0.
    EXPECT_EQ(0, after.RestartOffset);
    EXPECT_EQ(DM_AF_OPEN, after.CloseState);
}

TEST(ChunkInfoRecordsTest, ChunkClosedFlagAndCommitMarking) {
    ChunkInfo chunk;
    CDMArchFileInfo empty = AfRecord(1);
    empty.SiloSrcVolChunks[5] = 10;
    CDMArchFileInfo full = AfRecord(2, 0, 50);
    full.SiloSrcVolChunks[6] = 11;
    chunk.addArchFileInfoToMap(empty);
    chunk.addArchFileInfoToMap(full);
    // Starts as true, so the false below proves that the call wrote it.
    bool closed = true;
    EXPECT_EQ(0, chunk.getChunkClosedState(1, closed));
    EXPECT_FALSE(closed);
    closed = true;
    EXPECT_EQ(-1, chunk.getChunkClosedState(3, closed));
    // Also written for an absent id: the caller gets false together with the -1.
    EXPECT_FALSE(closed);
    EXPECT_TRUE(chunk.SetChunkClosedOnArchFiles());
    EXPECT_EQ(0, chunk.getChunkClosedState(2, closed));
    EXPECT_TRUE(closed);
    CDMArchFileInfo r;
    chunk.getArchFileInfoFromMap(1, r);
    // Record 1 has a physical size of 0 and loses its silo entries. Record 2 with 50 bytes keeps
    // its entry for a chunk that really holds its data.
    EXPECT_TRUE(r.SiloSrcVolChunks.empty());  // reported with no chunk: dropped
    chunk.getArchFileInfoFromMap(2, r);
    EXPECT_EQ(1u, r.SiloSrcVolChunks.size());
    EXPECT_EQ(0, chunk.resetChunkClosedState(2));
    EXPECT_EQ(-1, chunk.resetChunkClosedState(3));
    chunk.getChunkClosedState(2, closed);
    EXPECT_FALSE(closed);
}

// The first number is taken as it comes, here 5, and after it each must be one higher. 0 is
// accepted as a fresh start, which is why 8, 0, 1, 0 passes. After that last 0 the rule expects 1
// and refuses 2.
TEST(ChunkInfoRecordsTest, TagHeaderSequenceRule) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(AfRecord(1));
    struct Step {
        int64_t seq;
        bool accepted;
    } steps[] = {{5, true}, {6, true}, {7, true}, {9, false}, {8, true}, {0, true}, {1, true}, {0, true}, {2, false}};
    for (const auto& s : steps) EXPECT_EQ(s.accepted, chunk.checkAndSetTagHeaderSeqNumber(1, s.seq)) << s.seq;
    // A refused number does not move the expectation: after 7 the rule wants 8, refuses 9, and
    // still takes 8 in the next step.
    EXPECT_TRUE(LogContains("**ERROR** Tag Header Sequence Number for archive file id = 1 does not match. Expected [8], Got [9]"));

    CDMArchFileInfo unchecked = AfRecord(2);
    unchecked.CheckTagHeaderSeqNumber = false;
    chunk.addArchFileInfoToMap(unchecked);
    for (int64_t s : {3, 9, 1}) EXPECT_TRUE(chunk.checkAndSetTagHeaderSeqNumber(2, s));
    CDMArchFileInfo r;
    chunk.getArchFileInfoFromMap(2, r);
    // With the check off, 3, 9, 1 all pass and the record does not change, so the flag still says
    // that no tag header was seen.
    EXPECT_TRUE(r.IsFirstTagHeader);
    EXPECT_EQ(0, r.TagHeaderSeqNumber);

    // An absent id is refused even for 0, which a known record would accept.
    EXPECT_FALSE(chunk.checkAndSetTagHeaderSeqNumber(3, 0));
    EXPECT_TRUE(LogContains("Could not check and set tagheader Sequence Number for archive file id = 3"));
}
