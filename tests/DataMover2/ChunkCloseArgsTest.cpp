// The archive manager's close records as the chunk record fills them: what a chunk
// really received per archive file, keys, splits, silo volumes, tokens, and freeing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DataMover2/ChunkInfo.h"
#include "platform/am/ArMgrRecords.h"
#include "platform/sidb/SIDBClientApi.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempSite.h"

using vh::test::LogContains;

namespace {

// A chunk of a stream with two archive files written into it.
struct ChunkToClose : ::testing::Test {
    std::unique_ptr<vh::test::TempSite> temp;
    std::unique_ptr<ChunkInfo> chunk;
    // Owned by the fixture once filled: fillChunkAfileDetails allocates the record through this
    // reference, and freeChunkAfileDetails releases it and sets the pointer back to null. It has
    // to stay null or valid between calls, because TearDown hands it over once more.
    CloseChunkArgsDS_t* args = nullptr;

    void SetUp() override {
        temp.reset(new vh::test::TempSite());
    }
    void TearDown() override {
        // Frees a record that a failed ASSERT left behind. After a test that already freed its
        // own, args is null and the call does nothing.
        if (chunk) chunk->freeChunkAfileDetails(args);
    }
    // Replaces the chunk but leaves args alone, so a test that calls this repeatedly has to free
    // the filled record before the next round. The ids are all different, so a close record with
    // two fields swapped would fail the comparisons.
    void MakeChunk() {
        chunk.reset(new ChunkInfo());
        DMInitParams p;
        p.quenfieldId = 2;
        p.copyId = 6;
        p.archiveGroupId = 3;
        p.mediaGroupId = 9;
        chunk->Init(p);
        chunk->setChunkId(55);
        chunk->setVolumeId(17);
        chunk->setFileNumber(8);
        chunk->setChunkWriteTime(1234);
        chunk->setChunkAsCRC32Checked();
    }
    // Registers a record with no bytes in it; sizes come only from later incrementSize calls. An
    // empty token ends up as a null JobToken in the close element, not as an empty string.
    void AddFile(int afId, int64_t jobId, const std::string& token) {
        CDMArchFileInfo r;
        r.ArchFileId = afId;
        r.JobId = jobId;
        r.JobToken = token;
        chunk->addArchFileInfoToMap(r);
    }
};

TEST_F(ChunkToClose, ElementsCarryWhatTheChunkReallyReceived) {
    MakeChunk();
    AddFile(1, 1001, "1001:7:2:SECRETPART");
    AddFile(2, 1001, "1001:7:2:SECRETPART");
    AddFile(3, 1002, "");
    // First chunk: file 1 gets 300 bytes and ends in it; file 2 nothing; file 3 700.
    chunk->CreateNewChunkInfo();
    // The three numbers are physical, logical and uncompressed bytes, in that order; they come
    // back as 300, 200 and 250 in the first element.
    chunk->incrementSize(1, 300, 200, 250, false, true);
    chunk->incrementSize(3, 700, 600, 650, false, false);
    chunk->setArchFileClosePending(1);
    // Volume 40 is reported before volume 30 on purpose: the element must list 30 first, which
    // shows that the order comes from the volume id and not from the order of the calls.
    chunk->SISiloSrcVolChunkSwitch(3, 40, 400);
    chunk->SISiloSrcVolChunkSwitch(3, 30, 300);
    CDMArchFileInfo* three = chunk->getArchFilePtrFromMap(3);
    three->isTLSingleInstanced = true;
    // This bit is passed on into the element's flags, where it is combined with 0x10 to give 0x30;
    // file 1, which has neither setting, shows just 0x1.
    three->AfileFlags = 0x20;
    three->primaryObjects = 4;
    three->secondaryObjSize = 99;
    ASSERT_TRUE(chunk->CheckWhetherChunkWillBeCommitted());

    // The null first argument means no deduplication client, hence no substores in the elements.
    // The first false leaves out files without bytes, so three records give two elements and file
    // 3 sits at index 1.
    ASSERT_TRUE(chunk->fillChunkAfileDetails(nullptr, args, 2, false, false));
    ASSERT_NE(nullptr, args);
    EXPECT_EQ(2, args->quenfieldId);
    EXPECT_EQ(6, args->copyId);
    EXPECT_EQ(55, args->chunkId);
    EXPECT_EQ(1, args->closeKind);
    EXPECT_EQ(17, args->volumeId);
    EXPECT_EQ(8, args->fileMarker);
    EXPECT_EQ(3, args->chunkHdrVersion);
    EXPECT_EQ(1234, args->chunkWriteTime);
    EXPECT_EQ(CLOSECHUNK_FLAG_CRC32, args->flags);
    EXPECT_EQ(nullptr, args->hwEncKey);
    EXPECT_EQ(nullptr, args->hwEncClientName);
    ASSERT_EQ(2u, args->numArchFiles);  // the empty archive file is skipped
    EXPECT_TRUE(LogContains("Skipping the updation of archive file [2] as the physical size is zero "));

    const CloseChunkArchFile110Msg_t& e1 = args->archFiles[0];
    EXPECT_EQ(1, e1.ArchFileId);
    EXPECT_EQ(1, e1.chunkSeqNumber);
    EXPECT_EQ(0, e1.PhysicalOffset);
    EXPECT_EQ(300, e1.physicalSize);
    EXPECT_EQ(200, e1.logicalSize);
    EXPECT_EQ(250, e1.uncompSize);
    EXPECT_EQ(0x1u, e1.flags);
    EXPECT_EQ(1u, e1.isLastChunk);
    EXPECT_EQ(0, e1.numSiloVolumes);
    EXPECT_EQ(0, e1.numSubStores);
    EXPECT_EQ(nullptr, e1.subStores);
    ASSERT_NE(nullptr, e1.JobToken);
    // The element carries the token in full; only the log line masks what follows the job id.
    EXPECT_STREQ("1001:7:2:SECRETPART", e1.JobToken);

    const CloseChunkArchFile110Msg_t& e3 = args->archFiles[1];
    EXPECT_EQ(3, e3.ArchFileId);
    EXPECT_EQ(700, e3.physicalSize);
    EXPECT_EQ(0x10u | 0x20u, e3.flags);
    EXPECT_EQ(0u, e3.isLastChunk);
    EXPECT_EQ(4, e3.primaryObjects);
    EXPECT_EQ(99, e3.secondaryObjSize);
    EXPECT_EQ(nullptr, e3.JobToken);
    ASSERT_EQ(2, e3.numSiloVolumes);
    EXPECT_EQ(30, e3.siloVolumes[0].srcVolumeId);  // ascending volume id
    EXPECT_EQ(300, e3.siloVolumes[0].lastSiloedChunkId);
    EXPECT_EQ(40, e3.siloVolumes[1].srcVolumeId);
    EXPECT_TRUE(LogContains("SILO SRC V_30   <-->   Last completely SILOED CHUNK_300."));
    EXPECT_TRUE(LogContains("Total No. of ArchFiles in Chunk [3], No. of ArchFiles with NonZero size [2]"));
    // The token's secret fields never reach the log.
    EXPECT_TRUE(LogContains("JobToken[1001:***]."));
    EXPECT_FALSE(LogContains("SECRETPART"));
    EXPECT_TRUE(LogContains("JobToken[null]."));
    // The same pointer receives the second chunk's record below, so the first one is released
    // before it is overwritten.
    chunk->freeChunkAfileDetails(args);
    EXPECT_EQ(nullptr, args);

    // Commit, then the second chunk: file 1 is gone, file 3 continues where it stopped.
    chunk->SetChunkClosedOnArchFiles();
    // The closed state is put on the records before the chunk itself is closed, and finished files
    // are dropped before the next chunk opens. File 3 is unfinished, so its record survives and
    // carries its running offsets over.
    chunk->CloseChunkInfo();
    chunk->resetAllArchFileCloseState();
    chunk->deleteCommitedArchFilesFromMap();
    chunk->setChunkId(56);
    chunk->CreateNewChunkInfo();
    chunk->incrementSize(3, 50, 40, 45, false, false);
    ASSERT_TRUE(chunk->fillChunkAfileDetails(nullptr, args, 1, false, false));
    ASSERT_EQ(1u, args->numArchFiles);
    EXPECT_EQ(3, args->archFiles[0].ArchFileId);
    EXPECT_EQ(2, args->archFiles[0].chunkSeqNumber);
    // The offsets are the sums of the earlier chunks: 700 physical and 600 logical bytes from the
    // first one. The size next to them counts this chunk only, so it is 50 and not 750.
    EXPECT_EQ(700, args->archFiles[0].PhysicalOffset);
    EXPECT_EQ(600, args->archFiles[0].logicalOffset);
    EXPECT_EQ(50, args->archFiles[0].physicalSize);
    EXPECT_EQ(2, args->archFiles[0].numSiloVolumes);  // kept: reported with the chunk that had data

    CloseAfileArgsDS_t close;
    ASSERT_TRUE(chunk->fillArchivefileCloseArgs(3, close));
    EXPECT_EQ(2, close.quenfieldId);
    EXPECT_EQ(3, close.archGroupId);
    EXPECT_EQ(3, close.archFileId);
    EXPECT_EQ(2, close.LastChunkCreated);
    EXPECT_EQ(6, close.copyId);
    // Offset plus size in the current chunk: 700 + 50 = 750 physical, and 600 + 40 = 640 logical.
    EXPECT_EQ(750, close.totPhysicalSize);
    EXPECT_EQ(640, close.totLogicalSize);
    EXPECT_TRUE(close.isTLSingleInstanced);
}

TEST_F(ChunkToClose, IncludeEmptyGivesEveryRecordAnElement) {
    MakeChunk();
    AddFile(1, 0, "");
    AddFile(2, 0, "");
    chunk->CreateNewChunkInfo();
    chunk->incrementSize(2, 500, 500, 500, false, false);
    // The fourth argument, true here, keeps files without bytes. File 1 received nothing and still
    // gets an element, with size 0, ahead of file 2.
    ASSERT_TRUE(chunk->fillChunkAfileDetails(nullptr, args, 2, true, false));
    EXPECT_EQ(2u, args->numArchFiles);
    EXPECT_EQ(0, args->archFiles[0].physicalSize);
}

TEST_F(ChunkToClose, ChunkWithoutDataIsNotCommitted) {
    MakeChunk();
    AddFile(1, 0, "");
    chunk->CreateNewChunkInfo();
    EXPECT_FALSE(chunk->CheckWhetherChunkWillBeCommitted());
    EXPECT_TRUE(LogContains("ChunkInfo::CheckWhetherChunkWillBeCommitted : Found that the following chunk Chunk Id "
                            "[55],  QuenfieldId [2], CopyId[6], VolumeId [17], FileNumber [8] does not have any data"));
    // Filling succeeds even for a chunk without data and yields a record with zero elements. The
    // result therefore does not tell whether to commit; CheckWhetherChunkWillBeCommitted does.
    ASSERT_TRUE(chunk->fillChunkAfileDetails(nullptr, args, 2, false, false));
    EXPECT_EQ(0u, args->numArchFiles);
}

TEST_F(ChunkToClose, DriveKeyCases) {
    struct Case {
        const char* key;
        const char* client;
        bool shared;
        // What the record should hold. A key without a client name, or a name without a key, gives
        // neither text. With both, the key text is sent unless the key is shared on the media;
        // then the flag takes its place and only the name is sent.
        bool keyText, clientText, sharedFlag;
    } cases[] = {
        {"KEY", "", false, false, false, false},
        {"", "cl", false, false, false, false},
        {"KEY", "cl", false, true, true, false},
        {"KEY", "cl", true, false, true, true},
    };
    for (const auto& c : cases) {
        // A new chunk for each row, so that the key settings of the previous row cannot carry
        // over.
        MakeChunk();
        chunk->setHardwareEncryptionKeyAndClientNameUsed(c.key, "T", c.client, "pw", c.shared);
        ASSERT_TRUE(chunk->fillChunkAfileDetails(nullptr, args, 2, false, false));
        EXPECT_EQ(c.keyText, args->hwEncKey != nullptr) << c.key << "/" << c.client << "/" << c.shared;
        if (c.keyText) {
            EXPECT_STREQ("KEY", args->hwEncKey);
        }
        EXPECT_EQ(c.clientText, args->hwEncClientName != nullptr);
        // Tested with a mask because MakeChunk also turns on the CRC32 flag in the same field.
        EXPECT_EQ(c.sharedFlag, (args->flags & CLOSECHUNK_FLAG_KEY_SHARED_ON_MEDIA) != 0);
        chunk->freeChunkAfileDetails(args);
        EXPECT_EQ(nullptr, args);
    }
}

TEST_F(ChunkToClose, CloudLaptopClientClosesWithKindTwoAndNoTokens) {
    // Set before the chunk is built, so the setting holds whenever the chunk reads it.
    temp->SetNumber("", "bCloudLaptopClient", 1);
    MakeChunk();
    AddFile(1, 1001, "1001:7:2:x");
    chunk->CreateNewChunkInfo();
    chunk->incrementSize(1, 10, 10, 10, false, false);
    ASSERT_TRUE(chunk->fillChunkAfileDetails(nullptr, args, 2, false, false));
    EXPECT_EQ(2, args->closeKind);
    EXPECT_EQ(nullptr, args->archFiles[0].JobToken);
    // Only the token is withheld; the job id still goes into the element.
    EXPECT_EQ(1001, args->archFiles[0].JobId);

    // A cloud laptop client refuses to start a chunk without an id.
    chunk->setChunkId(0);
    chunk->CloseChunkInfo();
    EXPECT_FALSE(chunk->CreateNewChunkInfo());
    EXPECT_TRUE(LogContains("newChunkId is [0]. Failing the stream."));
    // The refused start leaves the chunk closed, as CloseChunkInfo left it, and not half open.
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, chunk->getChunkInfoState());
}

TEST_F(ChunkToClose, SplitSizesPerSubstore) {
    MakeChunk();
    AddFile(1, 0, "");
    chunk->CreateNewChunkInfo();
    chunk->incrementSize(1, 10, 10, 10, false, false);
    CDMArchFileInfo* r = chunk->getArchFilePtrFromMap(1);
    // Sizes are kept by split number. Only splits 0 and 2 get any, yet the element has three
    // entries, so an entry's index stays equal to its split number.
    r->SubStoreSizes[0].primary = 100;
    r->SubStoreSizes[0].secondary = 10;
    r->SubStoreSizes[2].primary = 300;
    // The position in this list is the split number: split 0 is substore 501 and split 2 is
    // substore 503.
    CSIDBClientApi dedup(CDBConfig({501, 502, 503}));
    ASSERT_TRUE(chunk->fillChunkAfileDetails(&dedup, args, 1, false, false));
    const CloseChunkArchFile110Msg_t& e = args->archFiles[0];
    ASSERT_EQ(3, e.numSubStores);
    EXPECT_EQ(501, e.subStores[0].subStoreId);
    EXPECT_EQ(100, e.subStores[0].primaryBytes);
    EXPECT_EQ(10, e.subStores[0].secondaryBytes);
    EXPECT_EQ(503, e.subStores[2].subStoreId);
    EXPECT_EQ(300, e.subStores[2].primaryBytes);
    EXPECT_TRUE(LogContains("Split [2], SubStore [503], Primary [300], Secondary [0]"));
}

TEST_F(ChunkToClose, MoreSplitsThanTheRecordHoldsIsAnError) {
    MakeChunk();
    AddFile(1, 0, "");
    chunk->CreateNewChunkInfo();
    chunk->incrementSize(1, 10, 10, 10, false, false);
    std::vector<int64_t> ids;
    for (int i = 0; i < DM_MAX_SUBSTORE_SPLITS + 1; ++i) ids.push_back(1000 + i);
    // The braces matter: with parentheses, CDBConfig(ids) would be parsed as a parameter named
    // ids, and the line would declare a function instead of an object.
    CSIDBClientApi dedup{CDBConfig(ids)};
    EXPECT_FALSE(chunk->fillChunkAfileDetails(&dedup, args, 1, false, false));
    EXPECT_TRUE(LogContains("**ERROR** The deduplication database has 17 splits"));
    ASSERT_NE(nullptr, args);  // the caller frees what was made
    chunk->freeChunkAfileDetails(args);
    EXPECT_EQ(nullptr, args);

    // Exactly sixteen is fine.
    ids.pop_back();
    CSIDBClientApi sixteen{CDBConfig(ids)};
    // The same chunk is filled again after the failure, which shows that the failed attempt did
    // not spoil its records.
    ASSERT_TRUE(chunk->fillChunkAfileDetails(&sixteen, args, 1, false, false));
    EXPECT_EQ(DM_MAX_SUBSTORE_SPLITS, args->archFiles[0].numSubStores);
}

TEST_F(ChunkToClose, FreeToleratesNullAndPartialRecords) {
    MakeChunk();
    CloseChunkArgsDS_t* none = nullptr;
    chunk->freeChunkAfileDetails(none);
    EXPECT_EQ(nullptr, none);
    // A record whose element array was never made: the record and its texts go.
    CloseChunkArgsDS_t* partial = new CloseChunkArgsDS_t();
    // Allocated on the heap because the freeing call takes over the record together with its
    // texts.
    partial->hwEncClientName = new char[3]{'c', 'l', '\0'};
    chunk->freeChunkAfileDetails(partial);
    EXPECT_EQ(nullptr, partial);
}

TEST_F(ChunkToClose, ArchiveFileCloseRecord) {
    MakeChunk();
    CDMArchFileInfo r;
    r.ArchFileId = 4;
    r.AppType = DM_APP_TYPE_NDMP;
    // Set to false so that the true expected below can only come from the NDMP application type.
    r.UsedIndexing = false;
    r.ChunkSeqNumber = 3;
    // No chunk is opened here; the totals come from the record alone, 1000 + 24 = 1024, and the
    // last chunk is its sequence number, 3.
    r.PhysicalOffsetForChunk = 1000;
    r.PhysicalSizeInChunk = 24;
    chunk->addArchFileInfoToMap(r);
    CloseAfileArgsDS_t close;
    ASSERT_TRUE(chunk->fillArchivefileCloseArgs(4, close));
    EXPECT_TRUE(close.UsedIndexing);  // NDMP always reports indexing
    EXPECT_EQ(1024, close.totPhysicalSize);
    EXPECT_EQ(3, close.LastChunkCreated);

    CloseAfileArgsDS_t untouched;
    // A marker value: a lookup that fails must return false without writing to the caller's
    // structure, so 77 has to survive.
    untouched.archFileId = 77;
    EXPECT_FALSE(chunk->fillArchivefileCloseArgs(5, untouched));
    EXPECT_EQ(77, untouched.archFileId);
    EXPECT_TRUE(LogContains("Failed to get Arch file info for Id = 5 from the chunk info"));
}

}  // namespace
