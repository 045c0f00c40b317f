// Chunk state: states, sizes, remaining space, the half-full rule and the archive
// manager's replies taken into the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "platform/am/ArMgrRecords.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;

namespace {

// Follows a ChunkInfo through its states: Init empties it and takes the stream identity,
// CreateNewChunkInfo starts a chunk to write, and OpenChunkInfo and CloseChunkInfo mark reading
// and the end. Sizes are counted twice, in the record of the archive file and in the totals of the
// chunk; the space questions use the totals and answer only in the CREATED state. Replies of the
// archive manager enter through initChunk for appending and UpdateChunkInfo for reading. Nearly
// all calls address a record by archive file id, so tests add records with this helper first.
CDMArchFileInfo Record(int afId, int64_t jobId = 0, const std::string& token = "") {
    CDMArchFileInfo r;
    r.ArchFileId = afId;
    r.JobId = jobId;
    r.JobToken = token;
    return r;
}

// A chunk being written with a maximum size.
struct WritingChunk : ::testing::Test {
    ChunkInfo chunk;
    // The order matters: Init sets the chunk id back to 0, so the id is set after it, and the
    // chunk is created last to reach the CREATED state that the space questions require. An ASSERT
    // that fails here keeps the test body from running.
    void SetUp() override {
        DMInitParams p;
        p.streamId = 3;
        p.mediaGroupId = 4;
        p.archiveGroupId = 0x100000005ll;  // low 32 bits kept
        p.copyId = 6;
        p.quenfieldId = 2;
        ASSERT_TRUE(chunk.isValidObject());
        ASSERT_TRUE(chunk.Init(p));
        chunk.setChunkId(11);
        ASSERT_TRUE(chunk.CreateNewChunkInfo());
    }
};

TEST(ChunkInfoStateTest, InitTakesTheStreamIdentityAndEmptiesTheChunk) {
    ChunkInfo chunk;
    EXPECT_EQ(CHUNK_INFO_STATE_NONE, chunk.getChunkInfoState());
    // A record, a volume, a file number and a chunk id are set beforehand, so the zeros checked
    // after Init must come from Init and not from a fresh object.
    chunk.addArchFileInfoToMap(Record(1));
    chunk.setVolumeId(9);
    chunk.setFileNumber(8);
    chunk.setChunkId(5);
    DMInitParams p;
    p.streamId = 3;
    p.mediaGroupId = 4;
    p.archiveGroupId = 0x100000005ll;
    p.copyId = 6;
    p.quenfieldId = 2;
    ASSERT_TRUE(chunk.Init(p));
    EXPECT_EQ(CHUNK_INFO_STATE_INITIALISED, chunk.getChunkInfoState());
    EXPECT_EQ(3, chunk.getStreamId());
    // 0x100000005 loses its upper part and leaves 5.
    EXPECT_EQ(5, chunk.getArchGroupid());
    EXPECT_EQ(6, chunk.getCopyId());
    EXPECT_EQ(2, chunk.getQuenfieldId());
    EXPECT_EQ(0, chunk.getArchFileInfoMapSize());
    EXPECT_EQ(0, chunk.getVolumeId());
    EXPECT_EQ(0, chunk.getFileNumber());
    EXPECT_EQ(0, chunk.getChunkId());
    EXPECT_EQ(CHUNK_HEADER_MIN_SIZE, chunk.getChunkHeaderSize());
}

TEST(ChunkInfoStateTest, StatesAndTheirLogLines) {
    ChunkInfo chunk;
    // Works without a preceding Init and without archive files; the state alone changes hands
    // here.
    EXPECT_TRUE(chunk.CreateNewChunkInfo());
    EXPECT_EQ(CHUNK_INFO_STATE_CREATED, chunk.getChunkInfoState());
    EXPECT_EQ(3, chunk.getChunkHeaderVersion());
    EXPECT_TRUE(LogContains("Chunk Info state is: CREATED."));
    // No archive file was ever marked close pending: the close pulses nothing.
    EXPECT_EQ(nullptr, chunk.getChunkCloseEvent());
    EXPECT_TRUE(chunk.CloseChunkInfo());
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, chunk.getChunkInfoState());
    EXPECT_TRUE(LogContains("Chunk Info state is: CLOSED."));
    EXPECT_TRUE(chunk.OpenChunkInfo());
    EXPECT_EQ(CHUNK_INFO_STATE_OPENED, chunk.getChunkInfoState());
    EXPECT_TRUE(LogContains("Chunk Info state is: OPENED."));
}

// The rule holds when twice the total reaches the maximum. With 101, a total of 50 gives 100 and
// is too little, while 51 gives 102 and is enough. Halving 101 in whole numbers to 50 would
// wrongly accept the total of 50.
TEST_F(WritingChunk, HalfFullRule) {
    struct Case {
        int64_t max, total;
        bool expected;
    } cases[] = {{100, 50, true}, {100, 49, false}, {101, 51, true}, {101, 50, false}, {100, 100, true}, {100, 0, false}};
    // incrementSize refuses an id without a record, so one has to exist before any total can be
    // set.
    chunk.addArchFileInfoToMap(Record(1));
    for (const auto& c : cases) {
        chunk.setMaxChunkSize(c.max);
        // The first true replaces the totals instead of adding to them, so the cases do not build
        // on each other.
        ASSERT_TRUE(chunk.incrementSize(1, c.total, 0, 0, true, false));
        EXPECT_EQ(c.expected, chunk.isChunkHalfFilledorMore()) << c.max << "/" << c.total;
    }
}

// The answer is the smaller of the bytes wanted and the bytes left, and not below 0. With 90 of
// 100 used, 25 wanted gives 10; with 10 used, all 25 fit. An overfull chunk, 120 of 100, gives 0
// and not -20, and a negative wish gives 0 too.
TEST_F(WritingChunk, RemainingSpace) {
    struct Case {
        int64_t max, total, wanted, expected;
    } cases[] = {{100, 90, 25, 10}, {100, 10, 25, 25}, {100, 10, 0, 0}, {100, 100, 5, 0}, {100, 120, 5, 0}, {100, 10, -3, 0}};
    chunk.addArchFileInfoToMap(Record(1));
    for (const auto& c : cases) {
        chunk.setMaxChunkSize(c.max);
        ASSERT_TRUE(chunk.incrementSize(1, c.total, 0, 0, true, false));
        EXPECT_EQ(c.expected, chunk.GetRemainingSpaceInChunk(c.wanted)) << c.max << "/" << c.total << "/" << c.wanted;
    }
}

TEST(ChunkInfoStateTest, SpaceQuestionsOutsideCreatedAnswerNothing) {
    ChunkInfo chunk;
    // With a maximum of 100 and nothing written there would be room for the 10 bytes, so the 0
    // below comes from the state alone.
    chunk.setMaxChunkSize(100);
    chunk.CloseChunkInfo();
    EXPECT_EQ(0, chunk.GetRemainingSpaceInChunk(10));
    EXPECT_TRUE(LogContains("GetRemainingSpaceInChunk(): Chunk Info state is not in CREATED state. Returning 0 "
                            "remaining space."));
    // False here means no answer, not a chunk less than half full. The log line is what tells the
    // two apart.
    EXPECT_FALSE(chunk.isChunkHalfFilledorMore());
    EXPECT_TRUE(LogContains("isChunkHalfFilledorMore(void): Chunk Info state is not in CREATED state."));
}

TEST_F(WritingChunk, IncrementAddsToRecordAndTotalsAndSetReplacesTheTotals) {
    chunk.addArchFileInfoToMap(Record(1));
    chunk.addArchFileInfoToMap(Record(2));
    // The sizes are passed as physical, logical and uncompressed, and each has its own total: 300
    // + 100 = 400, 200 + 80 = 280, 250 + 90 = 340.
    ASSERT_TRUE(chunk.incrementSize(1, 300, 200, 250, false, false));
    ASSERT_TRUE(chunk.incrementSize(2, 100, 80, 90, false, true));
    EXPECT_EQ(400, chunk.getTotalPhysicalSize());
    EXPECT_EQ(280, chunk.getTotalLogicalSize());
    EXPECT_EQ(340, chunk.getTotalUnCompBytesSize());
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(2, r));
    EXPECT_EQ(100, r.PhysicalSizeInChunk);
    EXPECT_TRUE(r.isSoftwareCompressed);
    // Set replaces the chunk totals even though archive file 1 has bytes in the chunk.
    ASSERT_TRUE(chunk.incrementSize(2, 7, 6, 5, true, false));
    EXPECT_EQ(7, chunk.getTotalPhysicalSize());
    EXPECT_EQ(6, chunk.getTotalLogicalSize());
    EXPECT_EQ(5, chunk.getTotalUnCompBytesSize());
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(2, r));
    // The call before passed false for compression. Once one write was compressed, the mark stays
    // on the record.
    EXPECT_TRUE(r.isSoftwareCompressed);  // never cleared here

    EXPECT_FALSE(chunk.incrementSize(99, 1, 1, 1, false, false));
    EXPECT_TRUE(LogContains("**ERROR** Could not increment the byte sizes for archive file id = 99"));
    // Adding and setting fail alike for an unknown id but log different texts, which tells them
    // apart in a log.
    EXPECT_FALSE(chunk.incrementSize(99, 1, 1, 1, true, false));
    EXPECT_TRUE(LogContains("**ERROR** Could not set the byte sizes for archive file id = 99"));
    // Both refused calls asked for 1 byte; the totals must not have moved before the record was
    // looked up.
    EXPECT_EQ(7, chunk.getTotalPhysicalSize());
}

TEST_F(WritingChunk, NextChunkStartsWhereThePreviousEnded) {
    CDMArchFileInfo r = Record(1);
    // Added after the fixture created its chunk, so the record keeps the sequence number 2 given
    // here until the next creation.
    r.PhysicalOffsetForChunk = 1000;
    r.LogicalOffsetForChunk = 900;
    r.ChunkSeqNumber = 2;
    r.PhysicalReadOffset = 55;
    r.RestartOffset = 66;
    r.primaryObjects = 3;
    r.SubStoreSizes[15].secondary = 9;
    chunk.addArchFileInfoToMap(r);
    ASSERT_TRUE(chunk.incrementSize(1, 300, 250, 270, false, false));
    chunk.setChunkId(12);
    // Creating the next chunk moves the start offsets on by the bytes just written, 1000 + 300 =
    // 1300 physical and 900 + 250 = 1150 logical, then sets the sizes to 0. In the other order the
    // offsets would stand still and two chunks would claim the same range.
    ASSERT_TRUE(chunk.CreateNewChunkInfo());
    CDMArchFileInfo after;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(1, after));
    EXPECT_EQ(1300, after.PhysicalOffsetForChunk);
    EXPECT_EQ(1150, after.LogicalOffsetForChunk);
    EXPECT_EQ(0, after.PhysicalSizeInChunk);
    EXPECT_EQ(0, after.LogicalSizeInChunk);
    EXPECT_EQ(0, after.UncompSizeInChunk);
    // From 2 to 3: each created chunk counts one up, unless it continues an existing one.
    EXPECT_EQ(3, after.ChunkSeqNumber);
    EXPECT_EQ(0, after.primaryObjects);
    // The last of the substore sizes, as a check that all of them are cleared and not only the
    // first.
    EXPECT_EQ(0u, after.SubStoreSizes[15].secondary);
    EXPECT_EQ(55, after.PhysicalReadOffset);  // read positions and restart offset stay
    EXPECT_EQ(66, after.RestartOffset);
    // The chunk totals start again at 0 with the records, or the new chunk would look partly
    // filled.
    EXPECT_EQ(0, chunk.getTotalPhysicalSize());
}

TEST(ChunkInfoStateTest, AppendingToAnExistingChunkKeepsItsSizes) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(Record(4));
    GetNewChunkIdRetDS_t reply;
    reply.chunkId = 70;
    reply.appendIndicator = 0;  // the chunk exists: append to it
    // The offsets say where the archive file's data starts, and the three chunk sizes say how much
    // the chunk holds already.
    reply.physicalOffset = 5000;
    reply.logicalOffset = 4000;
    reply.chunkPhysicalSize = 800;
    reply.chunkLogicalSize = 700;
    reply.chunkUncompSize = 750;
    // Only prepares the append. The state changes with CreateNewChunkInfo below, which must come
    // second to see the reuse.
    ASSERT_TRUE(chunk.initChunk(4, &reply));
    EXPECT_TRUE(chunk.reuseChunk());
    EXPECT_TRUE(LogContains("Going to append data for Chunk [70] starting at Offset [5000] . Current Phy Size [800]"));
    ASSERT_TRUE(chunk.CreateNewChunkInfo());
    EXPECT_EQ(CHUNK_INFO_STATE_CREATED, chunk.getChunkInfoState());
    EXPECT_EQ(3, chunk.getChunkHeaderVersion());
    // Creation normally clears the totals, but here 800 bytes are in the chunk already and count
    // towards its maximum.
    EXPECT_EQ(800, chunk.getTotalPhysicalSize());
    EXPECT_EQ(750, chunk.getTotalUnCompBytesSize());
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(4, r));
    // The start offset stays at 5000. Moving it on by the 800 bytes, as for a following chunk,
    // would misplace the data.
    EXPECT_EQ(5000, r.PhysicalOffsetForChunk);
    EXPECT_EQ(800, r.PhysicalSizeInChunk);
    // Stays at 0, since the same chunk goes on and none is begun.
    EXPECT_EQ(0, r.ChunkSeqNumber);
    // A new chunk id ends the append.
    chunk.setChunkId(71);
    EXPECT_FALSE(chunk.reuseChunk());

    // With 1 the reply names a new chunk. initChunk still succeeds, but there is nothing to append
    // to.
    reply.appendIndicator = 1;
    EXPECT_TRUE(chunk.initChunk(4, &reply));
    EXPECT_FALSE(chunk.reuseChunk());
    reply.appendIndicator = 0;
    // An archive file has to be in the map before its chunk can be prepared; 5 is not.
    EXPECT_FALSE(chunk.initChunk(5, &reply));
    EXPECT_TRUE(LogContains("initChunk: AfId [5] not found in the chunk map."));
}

TEST(ChunkInfoStateTest, UpdateChunkInfoTakesTheChunkToRead) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(Record(3));
    GetChunkRetDS_t reply;
    reply.chunkId = 90;
    // Keeps the low 32 bits, so the volume id becomes 7.
    reply.volumeId = 0x100000007ll;
    reply.fileMarker = 4;
    reply.chunkHdrVersion = 2;
    reply.totalPhysicalSize = 5000;
    reply.totalLogicalSize = 4500;
    reply.flags = 1;
    MMChunkArchFileMsg_t missing;
    missing.archFileId = 8;
    MMChunkArchFileMsg_t el;
    el.archFileId = 3;
    el.chunkSeqNumber = 2;
    el.physicalOffset = 100;
    el.logicalOffset = 90;
    el.physicalSize = 5000;
    el.logicalSize = 4500;
    el.physicalReadStartOffset = 150;
    el.logicalReadStartOffset = 140;
    // The unknown element stands first, so stopping at it would leave record 3 without its
    // offsets.
    reply.afiles = {missing, el};
    // Leaves something in the read counters, so that the 0 below shows they were reset for the new
    // chunk.
    chunk.IncrementChunkReadSize(10, 10);
    ASSERT_TRUE(chunk.UpdateChunkInfo(reply));
    // Archive file 8 is another stream's in the chunk: skipped, and no error of the read.
    EXPECT_TRUE(LogContains("Archive file id = 8 of the chunk is not read here"));
    EXPECT_FALSE(LogContains("**ERROR**"));
    EXPECT_EQ(90, chunk.getChunkId());
    EXPECT_EQ(7, chunk.getVolumeId());
    EXPECT_EQ(2, chunk.getChunkHeaderVersion());
    EXPECT_EQ(0, chunk.getTotalPhysicalSizeReadFromCurrentChunk());
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(3, r));
    EXPECT_EQ(100, r.PhysicalOffsetForChunk);
    // The read position is set to the start offset of 100, not to the 150 where the wanted data
    // begins; that value has its own field.
    EXPECT_EQ(100, r.PhysicalReadOffset);
    EXPECT_EQ(90, r.LogicalReadOffset);
    EXPECT_EQ(150, r.PhysicalReadStartOffset);
    EXPECT_EQ(2, r.ChunkSeqNumber);
    EXPECT_TRUE(r.IsCloudLaptopAF);
    // The reply names two archive files, yet for this read the chunk counts as not multiplexed,
    // with one record in the map.
    EXPECT_TRUE(chunk.isChunkNonMultiplexedForRead());
    EXPECT_EQ(CHUNK_INFO_STATE_NONE, chunk.getChunkInfoState());  // the caller opens it

    // The end is reached once the physical bytes read come up to the 5000 of the reply: 4000 is
    // too little, and 4000 + 1100 - 100 is exactly 5000. Bytes given back count down again, so the
    // last value decides.
    chunk.IncrementChunkReadSize2(4000, 1);
    EXPECT_FALSE(chunk.IsEndOfChunkReached());
    chunk.IncrementChunkReadSize(1100, 0);
    chunk.DecrementChunkReadSize(100);
    EXPECT_TRUE(chunk.IsEndOfChunkReached());
}

// A chunk's reply lists the archive files of every stream in it; a read holds those it
// reads. Only a chunk of which the read holds none is an error worth a "**ERROR**" line:
// a clean restore of a multiplexed chunk writes none.
TEST(ChunkInfoStateTest, OnlyAChunkOfNoArchiveFileReadHereIsAnError) {
    // Each case lists the ids in the reply; the map holds archive file 3 alone. The position of 3
    // in the list must not matter, and an empty list has nothing that could be missing.
    const struct Case {
        const char* name;
        std::vector<uint32_t> inReply;
        bool error;
    } cases[] = {
        {"every one read", {3}, false},
        {"one read, others not", {8, 3, 9}, false},
        {"one read, listed last", {8, 9, 3}, false},
        {"none read", {8, 9}, true},
        {"no archive file listed", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the error line of one case would still be found in the next one, where
        // none is expected.
        vh::test::ClearCapturedLog();
        ChunkInfo chunk;
        chunk.addArchFileInfoToMap(Record(3));
        GetChunkRetDS_t reply;
        reply.chunkId = 91;
        for (uint32_t af : c.inReply) {
            MMChunkArchFileMsg_t el;
            el.archFileId = af;
            // Gives each archive file its own offset, so a value taken from the wrong element
            // would show: 3 gets 30, while 8 would give 80.
            el.physicalOffset = 10 * af;
            reply.afiles.push_back(el);
        }
        ASSERT_TRUE(chunk.UpdateChunkInfo(reply));
        EXPECT_EQ(c.error, LogContains("**ERROR**"));
        if (c.error) {
            EXPECT_TRUE(LogContains("chunk [91]: none of its 2 archive files is found in the chunk map"));
        }
        CDMArchFileInfo r;
        ASSERT_TRUE(chunk.getArchFileInfoFromMap(3, r));
        const bool listed = std::find(c.inReply.begin(), c.inReply.end(), 3u) != c.inReply.end();
        // Where 3 is not listed, the record must still have the offset of a new one.
        EXPECT_EQ(listed ? 30 : Record(3).PhysicalOffsetForChunk, r.PhysicalOffsetForChunk);
    }
}

TEST(ChunkInfoStateTest, ResetClearsThePerChunkPartAndTheMetadata) {
    ChunkInfo chunk;
    CDMArchFileInfo r = Record(1);
    r.PhysicalSizeInChunk = 10;
    r.ChunkSeqNumber = 4;
    r.PhysicalReadOffset = 7;
    r.RestartOffset = 3;
    r.CloseState = DM_AF_CLOSE_PENDING;
    chunk.addArchFileInfoToMap(r);
    chunk.SetMetaDataString({"m"});
    chunk.IncrementChunkReadSize(5, 5);
    chunk.setChunkId(8);
    // Sizes, sequence number, read positions, metadata and read counters go back to empty. The
    // restart offset, the close state and the chunk id outlive the reset.
    ASSERT_TRUE(chunk.ResetChunkInfo());
    CDMArchFileInfo after;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(1, after));
    EXPECT_EQ(0, after.PhysicalSizeInChunk);
    // CreateNewChunkInfo counts this number up; a reset starts it again at 0.
    EXPECT_EQ(0, after.ChunkSeqNumber);
    EXPECT_EQ(0, after.PhysicalReadOffset);
    EXPECT_EQ(3, after.RestartOffset);
    EXPECT_EQ(DM_AF_CLOSE_PENDING, after.CloseState);
    EXPECT_TRUE(chunk.getMetaDataStrings().empty());
    EXPECT_EQ(0, chunk.getTotalPhysicalSizeReadFromCurrentChunk());
    EXPECT_EQ(8, chunk.getChunkId());
}

TEST(ChunkInfoStateTest, CloseStatesAndTheirCount) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(Record(1));
    chunk.addArchFileInfoToMap(Record(2));
    chunk.addArchFileInfoToMap(Record(3));
    EXPECT_TRUE(chunk.setArchFileClosePending(1));
    EXPECT_TRUE(chunk.setArchFileClosePending(2));
    // An unknown id returns false and does not count: the number below is 2.
    EXPECT_FALSE(chunk.setArchFileClosePending(9));
    EXPECT_EQ(2, chunk.getCloseArchFileCount());
    // Despite its name the call moves a pending record on to closed, not back to open.
    EXPECT_TRUE(chunk.resetArchFileCloseState(1));
    // True means that the record was found, not that its state changed.
    EXPECT_TRUE(chunk.resetArchFileCloseState(3));  // open stays open
    EXPECT_FALSE(chunk.resetArchFileCloseState(9));
    CDMArchFileInfo r;
    chunk.getArchFileInfoFromMap(1, r);
    EXPECT_EQ(DM_AF_CLOSED, r.CloseState);
    chunk.getArchFileInfoFromMap(3, r);
    EXPECT_EQ(DM_AF_OPEN, r.CloseState);
    // Reaches record 2, the one still pending.
    EXPECT_TRUE(chunk.resetAllArchFileCloseState());
    chunk.getArchFileInfoFromMap(2, r);
    EXPECT_EQ(DM_AF_CLOSED, r.CloseState);
    // No record is pending any more, yet the count is still 2: closing an archive file does not
    // lower it.
    EXPECT_EQ(2, chunk.getCloseArchFileCount());
}

TEST(ChunkInfoStateTest, PerArchiveFileSettings) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(Record(1));
    // Not a value under test, so that reading back 4096 shows the call filled it in.
    int64_t off = -1;
    EXPECT_TRUE(chunk.setRestartOffset(1, 4096));
    EXPECT_TRUE(chunk.getRestartOffset(1, off));
    EXPECT_EQ(4096, off);
    EXPECT_FALSE(chunk.getRestartOffset(2, off));
    int bySize = 5, byTime = 5;
    EXPECT_TRUE(chunk.setJobManagerUpdationValues(1, 100, 30));
    EXPECT_TRUE(chunk.getJobManagerUpdationValues(1, bySize, byTime));
    EXPECT_EQ(100, bySize);
    EXPECT_EQ(30, byTime);
    EXPECT_FALSE(chunk.getJobManagerUpdationValues(2, bySize, byTime));
    // For an unknown id both outputs are set to 0, unlike getArchFileInfoFromMap, which leaves its
    // output as it was. A caller cannot keep its own defaults in these variables.
    EXPECT_EQ(0, bySize);
    EXPECT_EQ(0, byTime);

    chunk.setEncryptionKeys(1, 3, "SECRETDATAKEY", "SECRETPRIVATEKEY", 1);
    // Keys are logged by length only, 13 and 16 characters here, and the two checks below make
    // sure that neither text gets into the log.
    EXPECT_TRUE(LogContains("encType=3, dataEncKey=(13 bytes), rsaPriKey=(16 bytes), needPassPhrase=1"));
    EXPECT_FALSE(LogContains("SECRETDATAKEY"));
    EXPECT_FALSE(LogContains("SECRETPRIVATEKEY"));
    chunk.setNASObjNameandVersion(1, 7, "vol0/obj");
    // The object name is also logged by its length, 8 for "vol0/obj".
    EXPECT_TRUE(LogContains("NASObjVersion=7, NASobjNameLength=8"));
    CDMArchFileInfo r;
    chunk.getArchFileInfoFromMap(1, r);
    EXPECT_EQ(3, r.EncryptionType);
    EXPECT_EQ("SECRETDATAKEY", r.DataEncKey);
    EXPECT_EQ("vol0/obj", r.ObjNameForNAS);
    EXPECT_EQ(7u, r.ObjNameVersionForNAS);

    // The log still holds lines from the calls above, and the check needs it to be empty.
    vh::test::ClearCapturedLog();
    chunk.setEncryptionKeys(2, 3, "k", "p", 0);  // absent: nothing, not even a log line
    EXPECT_TRUE(vh::test::CapturedLog().empty());
}

TEST(ChunkInfoStateTest, SiloSwitchAndForeverOpenArchiveFiles) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(Record(1));
    EXPECT_TRUE(chunk.SISiloSrcVolChunkSwitch(1, 5, 100));
    // Same source volume, next chunk: the map holds one chunk for each volume, so 101 takes the
    // place of 100 and the size stays 1.
    EXPECT_TRUE(chunk.SISiloSrcVolChunkSwitch(1, 5, 101));
    EXPECT_TRUE(LogContains("SILO Source CHUNK_101 from V_5 will be marked SILOED with next CloseChunk."));
    EXPECT_FALSE(chunk.SISiloSrcVolChunkSwitch(2, 5, 100));
    CDMArchFileInfo r;
    chunk.getArchFileInfoFromMap(1, r);
    ASSERT_EQ(1u, r.SiloSrcVolChunks.size());
    EXPECT_EQ(101, r.SiloSrcVolChunks[5]);

    EXPECT_FALSE(chunk.HandleEverOpenArchFileSize(1, 0, 50));
    EXPECT_TRUE(LogContains("both logical and physical size passed in is zero"));
    EXPECT_FALSE(chunk.HandleEverOpenArchFileSize(2, 10, 50));
    EXPECT_TRUE(chunk.HandleEverOpenArchFileSize(1, 10, 0));
    chunk.getArchFileInfoFromMap(1, r);
    // The physical offset ends at 10, the first size passed in the accepted call. The refused
    // calls before it left nothing behind.
    EXPECT_EQ(10, r.PhysicalOffsetForChunk);
    EXPECT_EQ(0, r.LogicalOffsetForChunk);
}

TEST(ChunkInfoStateTest, MetadataTextsMergeInTextOrder) {
    ChunkInfo chunk;
    chunk.SetMetaDataString({"b", "d"});
    // Both lists are in order already and are merged into one. Equal texts are kept, so "d"
    // appears twice in the result.
    chunk.SetMetaDataString({"a", "c", "d"});
    EXPECT_EQ((std::list<std::string>{"a", "b", "c", "d", "d"}), chunk.getMetaDataStrings());
    chunk.setQHVersion("");
    chunk.setQHVersion("11.2");
    // An empty version is ignored, so a later call without one cannot wipe out the 11.2.
    chunk.setQHVersion("");
    EXPECT_EQ("11.2", chunk.getQHVersion());
}

TEST(ChunkInfoStateTest, DriveKeyOfTheChunkIsAnIndependentCopy) {
    ChunkInfo chunk;
    EXPECT_TRUE(chunk.getHardwareEncryptionKeyUsed().isEmpty());
    const unsigned char bytes[] = {1, 2, 3, 4};
    TlcBucket key(bytes, sizeof bytes);
    chunk.setHardwareEncryptionKeyUsed(key);
    // Empties the caller's key after handing it over. If the chunk shared its bytes, the copy read
    // next would be empty as well.
    key.clear();
    TlcBucket back = chunk.getHardwareEncryptionKeyUsed();
    ASSERT_EQ(4u, back.getSize());
    EXPECT_EQ(3, back.data()[2]);
    // The same in the other direction: clearing what the chunk returned must not touch the key it
    // holds.
    back.clear();
    EXPECT_EQ(4u, chunk.getHardwareEncryptionKeyUsed().getSize());
}

}  // namespace
