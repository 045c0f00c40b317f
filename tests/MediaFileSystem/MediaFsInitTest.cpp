// The media object's one-time set-up and the small operations around it.
#include <gtest/gtest.h>

#include <string>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/LoggedOnUser.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// Drives a media object through Init and checks the state that is left: sizes, path, last error,
// free space and the default answers of the virtual operations. The inherited fixture makes a
// fresh object on a mounted volume for each test. A test puts its settings and preset answers in
// place, calls Init and then reads the results back. Where a test needs a second configuration, it
// makes another TestMedia on the same context, because a plain Init is accepted only once per
// object.
class MediaFsInit : public MediaFsFixture {};

TEST_F(MediaFsInit, SetsUpRecordsBuffersAndBlockSizeFromTheReservation) {
    EXPECT_FALSE(media->isInitialized());
    // This signed getter answers -1 while no block size is known, whereas the unsigned
    // GetVolBlockSize answers 0 after a refused Init.
    EXPECT_EQ(-1, media->getBlockSize());
    InitMedia();
    EXPECT_TRUE(media->isInitialized());
    EXPECT_EQ(65536u, media->GetVolBlockSize());
    EXPECT_EQ(65536u, media->WriteBufferSize());
    EXPECT_EQ(65536u, media->ReadBufferSize());
    EXPECT_EQ(-1, media->GetFileNumber());
    EXPECT_FALSE(media->WriteMode());
    EXPECT_EQ(std::string(site->Volume(mount->getVolumeID()).mountPoint), media->GetPath());
    EXPECT_FALSE(media->QuenhostName().empty());
    // Must stop the test here if nothing was recorded, since back() on an empty container is
    // undefined.
    ASSERT_FALSE(media->calls.empty());
    EXPECT_EQ("InitSpecific", media->calls.back());
    EXPECT_TRUE(LogContains("The volume will be recorded with the block size [64] KB"));
}

TEST_F(MediaFsInit, SecondInitIsRefusedAndLeavesNoBlockSize) {
    InitMedia();
    EXPECT_EQ(-1, media->Init(Params(), false));
    EXPECT_EQ(30042, media->MediaFSGetLastError());
    EXPECT_EQ("Trying to re-initialize an already initialized media", media->GetLastErrorMessage());
    EXPECT_TRUE(LogContains("Media FS Init method had already been invoked."));
    // The refusal is not free of side effects: the 65536 set by the first Init is gone, so the
    // object can no longer write.
    EXPECT_EQ(0u, media->GetVolBlockSize());
    // Every later block write is refused without touching the medium.
    bool eom = false;
    char block[1] = {0};
    // The length 0 equals the block size now in force, so a length mismatch cannot be the reason
    // for the refusal.
    EXPECT_EQ(-1, media->Write2(block, 0, eom));
    EXPECT_EQ(0, media->writeCalls);
}

TEST_F(MediaFsInit, RecycledInitSetsUpAgainWithoutInitSpecific) {
    InitMedia();
    // Drops the InitSpecific entry of the first Init, so that the check below sees only what the
    // recycled one calls.
    media->calls.clear();
    EXPECT_EQ(0, media->Init(Params(), true));
    EXPECT_TRUE(media->isInitialized());
    EXPECT_TRUE(media->calls.empty());  // InitRecycled, not InitSpecific
}

TEST_F(MediaFsInit, BlockSizeAnswers) {
    struct Case {
        std::deque<long> answers;
        int result;
        unsigned long blockSize;
    };
    // Answers are in KB. After a -1 a second answer is asked for, so {-1, 128} gives 128 * 1024 =
    // 131072 bytes. Two -1 answers, or a single 0, fail Init and leave the block size at 0.
    const Case cases[] = {
        {{-1, 128}, 0, 131072},
        {{-1, -1}, -1, 0},
        {{0}, -1, 0},
    };
    for (const Case& c : cases) {
        TestMedia m(&ctx);
        m.blockSizeAnswers = c.answers;
        EXPECT_EQ(c.result, m.Init(Params(), false));
        EXPECT_EQ(c.blockSize, m.GetVolBlockSize());
        if (c.result != 0) {
            EXPECT_EQ(30043, m.MediaFSGetLastError());
            EXPECT_EQ("Failed to determine the block size that will be used to write or read from the media",
                      m.GetLastErrorMessage());
        }
    }
}

TEST_F(MediaFsInit, FreeSpaceForABackup) {
    // The medium cannot tell and the media manager reports nothing free: 1 KB, not 0.
    site->SetMountPathCapacity(lib.mountPathIds[0], 0);
    media->freeSpaceResult = -1;
    InitMedia();
    EXPECT_EQ(1, media->KBRemaining());

    TestMedia fromDisk(&ctx);
    fromDisk.freeSpaceResult = 0;
    // The medium's own answer is in bytes and wins over the mount path capacity, which is still 0
    // here: 10 * 1024 * 1024 / 1024 = 10240 KB.
    fromDisk.freeSpaceBytes = 10 * 1024 * 1024;
    ASSERT_EQ(0, fromDisk.Init(Params(), false));
    EXPECT_EQ(10240, fromDisk.KBRemaining());

    TestMedia reader(&ctx);
    MediaFsInitParams p = Params();
    // In this mode Init succeeds but the free space is a plain 0, without the 1 KB floor of the
    // first case.
    p.dataMoverMode = 2;
    ASSERT_EQ(0, reader.Init(p, false));
    EXPECT_EQ(0, reader.KBRemaining());
}

TEST_F(MediaFsInit, StandaloneReaderHasNoRecordsAndReadsNoBufferSettings) {
    // Set only to show that it is ignored: were it read, the read buffer below would be 1048576
    // bytes instead of 32768.
    temp->SetNumber("Varnhold", "dwReadBufferKB", 1024);
    MediaFsInitParams p;
    p.mode = MEDIAFS_MODE_STANDALONE;
    p.path = temp->path("image");
    ASSERT_EQ(0, media->Init(p, false));
    EXPECT_FALSE(media->HasVolumeRecord());
    // Init returned 0, yet the object does not count as initialised. Callers must not take the one
    // for the other.
    EXPECT_FALSE(media->isInitialized());
    EXPECT_EQ(32768u, media->GetVolBlockSize());
    EXPECT_EQ(32768u, media->ReadBufferSize());
    EXPECT_EQ(32768u, media->WriteBufferSize());
    // It reads, but cannot close a written file.
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    EXPECT_EQ(-1, media->Close());
    EXPECT_EQ(30046, media->MediaFSGetLastError());
    EXPECT_STREQ("The media was never initialized to perform the backup", media->GetLastErrorMessage().c_str());
}

TEST_F(MediaFsInit, BufferSettingsHoldWholeBlocks) {
    temp->SetNumber("Varnhold", "dwWriteBufferKB", 1024);
    temp->SetNumber("Varnhold", "dwReadBufferKB", 100);  // not a whole number of 64 KB blocks
    InitMedia();
    EXPECT_EQ(1048576u, media->WriteBufferSize());
    EXPECT_EQ(65536u, media->GetVolBlockSize());
    // 100 KB is 102400 bytes, about 1.56 blocks, and is rounded up to two: 2 * 65536 = 131072. The
    // 1024 KB setting is exactly 16 blocks and stays as it is.
    EXPECT_EQ(131072u, media->ReadBufferSize());
}

TEST_F(MediaFsInit, SettingsOfTheObject) {
    temp->SetNumber("Varnhold", "DataMoverDoNotWriteToMedia", 1);
    InitMedia();
    EXPECT_TRUE(media->DoNotWriteToMedia());
    // A volume with a drive keeps reporting read transfers without the setting.
    EXPECT_TRUE(media->UpdTransferForRestores());

    TestMedia driveless(&ctx);
    MediaFsInitParams p = Params();
    p.driveId = 0;
    ASSERT_EQ(0, driveless.Init(p, false));
    EXPECT_FALSE(driveless.UpdTransferForRestores());
}

TEST_F(MediaFsInit, LogonFailure) {
    vh::base::SetLogonFault(vh::base::UserFault::kFail);
    EXPECT_EQ(-1, media->Init(Params(), false));
    // Cleared straight after the call, so that the fault cannot reach teardown or a later test.
    vh::base::SetLogonFault(vh::base::UserFault::kNone);
    EXPECT_EQ(751, media->MediaFSGetLastError());
    EXPECT_EQ("Impersonate user has failed.", media->GetLastErrorMessage());
}

TEST_F(MediaFsInit, OverLongPathIsAnErrorNotAnOverflow) {
    MediaFsInitParams p = Params();
    // One character over the longest accepted path of 1024, which is tried below.
    p.path = std::string(1025, 'p');
    EXPECT_EQ(-1, media->Init(p, false));
    EXPECT_EQ(MEDIAFS_ERR_INVALID_PATH, media->MediaFSGetLastError());
    EXPECT_STREQ("", media->GetPath());

    std::string longest(1024, 'q');
    EXPECT_TRUE(media->SetPath(longest.c_str()));
    EXPECT_EQ(longest, media->GetPath());
    EXPECT_FALSE(media->SetPath(std::string(5000, 'r').c_str()));
    // A refused path leaves the earlier one whole; it is neither cut to fit nor cleared.
    EXPECT_EQ(longest, media->GetPath());
}

TEST_F(MediaFsInit, LastErrorWithoutAnObject) {
    const media_fs* none = nullptr;
    // The static form takes the object as an argument, so it can answer 40012 for a null pointer.
    EXPECT_EQ(40012, media_fs::MediaFSGetLastError(none));
    media->MediaFSSetLastError(993);
    EXPECT_EQ(993, media_fs::MediaFSGetLastError(media.get()));
}

TEST_F(MediaFsInit, BlockWriteRemainderAndLowWater) {
    InitMedia();
    // The remainder is what fills up the last block: 65536 - 10 = 65526, and 65537 is one byte
    // into a second block, leaving 65535. Whole multiples, 0 included, need no padding and give 0,
    // not a full block.
    EXPECT_EQ(0u, media->getBlockWriteRemainder(0));
    EXPECT_EQ(65526u, media->getBlockWriteRemainder(10));
    EXPECT_EQ(0u, media->getBlockWriteRemainder(65536));
    EXPECT_EQ(65535u, media->getBlockWriteRemainder(65537));

    media->SetMinFreeKb(-1);
    EXPECT_TRUE(LogContains("Negative low water specified.  Using 64 Kb instead."));
}

TEST_F(MediaFsInit, BaseBodiesOfTheVirtualOperations) {
    InitMedia();
    media_fs& base = *media;
    EXPECT_FALSE(base.CheckQuitFlag());
    base.SetQuitFlag();
    EXPECT_TRUE(base.CheckQuitFlag());
    // The media_fs:: qualifier switches off virtual dispatch, so the base body runs even where the
    // test object overrides it.
    EXPECT_EQ(0, base.media_fs::WriteIntercept("x", 1, DM_DATA_TYPE_PIPELINE_DATA));
    EXPECT_EQ(0, base.media_fs::WriteInterceptPadding(5));
    EXPECT_TRUE(base.shouldFlushBuffer());
    EXPECT_FALSE(base.isNAS());
    EXPECT_EQ(0, base.media_fs::WriteRetrySupported());
    EXPECT_EQ(0, base.WriteFileMark());
    EXPECT_EQ(-1, base.ReInitializeMedia());
    // Starts as true so that the check below proves the call wrote false, telling the caller not
    // to try again.
    bool again = true;
    EXPECT_EQ(-1, base.media_fs::RepositionMediaForWrite(again));
    EXPECT_FALSE(again);
    EXPECT_EQ(0, base.SetSeekOffset(1));
    EXPECT_TRUE(base.validateChunkSize());
    EXPECT_FALSE(base.isHardWareEncryptionSupported());
    unsigned int a = 0, b = 0;
    EXPECT_EQ(1, base.CheckAndRecallVolumeFromTape("", 0, 0, 0, 0, a, b, nullptr, false));
    EXPECT_EQ(1, base.ReleaseSiloVolResourceLock(0, false, false));
    EXPECT_EQ(1, base.LocateChunk(3));
    EXPECT_EQ(1024, base.GetHeaderSize());
    EXPECT_EQ(1024, base.GetTrailerSize());
    EXPECT_EQ(0, base.InitLowFragmentationParams(true));
}

}  // namespace
}  // namespace test
}  // namespace vh
