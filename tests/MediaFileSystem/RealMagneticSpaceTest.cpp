// The disk media's space: the reserve at chunk creation, a disk that fills while writing
// (the error and the periodic check), accounting at close; the chunk size that the
// database expects; the chunk collect file of the standalone reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/MediaFileSystem/RealMagneticFixture.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

using vh::site::kDiskMediaReserveBytes;

// Adds control of the mount path's capacity to the disk fixture. Tests state the capacity relative
// to kDiskMediaReserveBytes, so the room left for chunks is the difference: the reserve plus 20
// MiB gives 20 MiB to write.
class RealMagneticSpace : public RealMagneticFixture {
protected:
    void SetCapacity(int64_t bytes) { site->SetMountPathCapacity(lib.mountPathIds[0], bytes); }

    // Splits at newlines. A closing newline adds no empty entry, so "a\nb\n" gives two lines and
    // an empty text none, while an empty line in the middle is kept. A last line without a newline
    // still counts.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
};

// ---- free space at chunk creation

TEST_F(RealMagneticSpace, ChunkCreationKeepsTheReserveFree) {
    struct Case {
        int64_t capacity;
        int expected;
    };
    const Case cases[] = {
        {kDiskMediaReserveBytes - 4096, MEDIAFS_VOLUME_FULL},
        {kDiskMediaReserveBytes, MEDIAFS_VOLUME_FULL},  // exactly the reserve counts as full
        {kDiskMediaReserveBytes + 1, 0},
    };
    for (const Case& c : cases) {
        // The rows share one volume, and the rows before may have marked it full; without this the
        // last row would not start from a usable volume.
        site->SetVolumeFull(volId, false);
        SetCapacity(c.capacity);
        auto media = MakeMedia(1);
        MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 5);
        EXPECT_EQ(c.expected, media->Create(&id, 0)) << c.capacity;
        const vh::site::VolumeRecord vol = site->Volume(volId);
        if (c.expected == MEDIAFS_VOLUME_FULL) {
            EXPECT_FALSE(Exists(VolumePath("CHUNK_5"))) << c.capacity;
            EXPECT_TRUE(vol.full);
            EXPECT_EQ(MM_FULL_REASON_SPACE, vol.fullReason);
            // The record keeps whole MiB, rounded down, so the expected figure is made by the same
            // integer division.
            EXPECT_EQ(c.capacity / 1048576, vol.freeMB);
            EXPECT_EQ(0, media->GetRemainingSpace());
            EXPECT_TRUE(media->EndOfMedia());
        } else {
            EXPECT_TRUE(Exists(VolumePath("CHUNK_5"))) << c.capacity;
            EXPECT_FALSE(vol.full);
            EXPECT_EQ(RMFS_MIN_SPACE_MB, media->MinSpaceMB());
        }
        ::unlink(VolumePath("CHUNK_5").c_str());
    }
}

TEST_F(RealMagneticSpace, FailedCreationMarksTheVolumeFullOnlyForAFullOrForbiddenDisk) {
    struct Case {
        int errNo;
        long long mmError;
        bool full;
    };
    // An mmError of 0 means that the number is not compared for that row, not that no error is
    // expected: the EIO creation still has to return -1.
    const Case cases[] = {
        {ENOSPC, RMFS_ERR_DISK_FULL, true},
        {EACCES, RMFS_ERR_PERMISSION, true},
        {EIO, 0, false},
    };
    for (const Case& c : cases) {
        site->SetVolumeFull(volId, false);
        auto media = MakeMedia(1);
        vh::fs::FsFault fault;
        fault.op = vh::fs::FsOp::Open;
        fault.pathPart = "CHUNK_8";
        fault.errNo = c.errNo;
        vh::fs::InjectFault(fault);
        MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 8);
        EXPECT_EQ(-1, media->Create(&id, 0)) << c.errNo;
        if (c.mmError != 0) {
            EXPECT_EQ(c.mmError, media->MediaFSGetLastError()) << c.errNo;
        }
        EXPECT_EQ(c.full, media->DiskFull()) << c.errNo;
        EXPECT_EQ(c.full, site->Volume(volId).full) << c.errNo;
        // A failed creation must not leave the name of a chunk that was never opened in the
        // object.
        EXPECT_STREQ("", media->FileName());
        // Takes away any fault still waiting, so that it cannot reach the next row's creation.
        vh::fs::ClearFaults();
    }
}

TEST_F(RealMagneticSpace, DiskMarkFullActsOnFullAndPermissionErrorsOnly) {
    // A refused write marks the volume full only for being out of reach, with its mount
    // path offline, which the next job looks at again; a full disk marks it full for space.
    struct Case {
        unsigned int error;
        int mode;
        bool full;
        int reason;
    };
    const Case cases[] = {
        {767, 0, true, MM_FULL_REASON_SPACE},
        {996, 0, true, MM_FULL_REASON_PATH_OFFLINE},
        {993, 0, false, 0},
        {0, 0, false, 0},
        {767, MEDIAFS_MODE_STANDALONE, false, 0},
    };
    for (const Case& c : cases) {
        site->SetVolumeFull(volId, false);
        const int mountPathId = site->Volume(volId).mountPathId;
        // The 996 row takes the mount path offline. Without bringing it back here, the 993 row
        // after it would find it offline and fail the last check of the loop.
        site->SetMountPathOffline(mountPathId, false, 0);
        auto media = MakeMedia(1, c.mode);
        media->diskMarkFull(c.error);
        EXPECT_EQ(c.full, media->DiskFull()) << c.error << " mode " << c.mode;
        EXPECT_EQ(c.full, site->Volume(volId).full) << c.error << " mode " << c.mode;
        if (c.full) {
            EXPECT_EQ(c.reason, site->Volume(volId).fullReason) << c.error;
        }
        // The offline state is checked in each row, so a full disk (767) must leave the path
        // online although it marks the volume full. Rows with reason 0 expect it online too.
        EXPECT_EQ(c.reason == MM_FULL_REASON_PATH_OFFLINE, site->MountPath(mountPathId).offline) << c.error;
    }
    site->SetMountPathOffline(site->Volume(volId).mountPathId, false, 0);
}

// ---- a disk that fills while writing

TEST_F(RealMagneticSpace, AFullDiskOnWriteFailsTheBlockAndMarksTheVolumeFull) {
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 9);
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::string block(kBlock, 'w');
    bool eom = true;
    ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));

    // The fault is set after one good block, so the error meets a chunk that is already being
    // written, not its creation.
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Write;
    fault.pathPart = "CHUNK_9";
    fault.errNo = ENOSPC;
    vh::fs::InjectFault(fault);
    // Starts at a value the call would not give, so the 0 checked below proves that the failed
    // write sets the flag itself.
    int eomOut = 5;
    EXPECT_EQ(-1, media->WriteToMedia(block.data(), static_cast<long>(kBlock), &eomOut));
    EXPECT_EQ(0, eomOut);
    EXPECT_EQ(RMFS_ERR_DISK_FULL, media->MediaFSGetLastError());
    EXPECT_EQ(-1, media->BytesWritten());
    EXPECT_TRUE(media->DiskFull());
    // This differs from reaching the reserve, where the write succeeds and the flag is true: here
    // the block was not written.
    EXPECT_FALSE(media->GetCloseChunkFlag());
    EXPECT_EQ(0, media->GetRemainingSpace());
    const vh::site::VolumeRecord vol = site->Volume(volId);
    EXPECT_TRUE(vol.full);
    EXPECT_EQ(MM_FULL_REASON_SPACE, vol.fullReason);

    // Through media_fs: the block is refused.
    vh::fs::InjectFault(fault);
    EXPECT_EQ(-1, media->Write2(block.data(), kBlock, eom));
    EXPECT_EQ(RMFS_ERR_DISK_FULL, media->MediaFSGetLastError());
}

TEST_F(RealMagneticSpace, ReserveReachedWhileWritingEndsTheMediaAfterASuccessfulWrite) {
    // Room for 20 MiB above the reserve, less than one regular interval (25 MiB): the
    // looks come closer together as the room shrinks, and the write that finds it gone
    // succeeds and ends the media, within a MiB of the reserve.
    const long long room = 20 * 1048576LL;
    SetCapacity(kDiskMediaReserveBytes + room);
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 10);
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::string block(kBlock, 'p');
    bool eom = false;
    long long blocks = 0;
    // The second condition ends the loop if the end of the media is never reported: 2 * room is 40
    // MiB, or 640 blocks of 64 KiB. The assert after the loop then fails instead of the test
    // running on.
    while (!eom && blocks * static_cast<long long>(kBlock) < 2 * room) {
        EXPECT_FALSE(site->Volume(volId).full) << blocks;
        ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom)) << blocks;
        ++blocks;
    }
    ASSERT_TRUE(eom);
    const long long written = blocks * static_cast<long long>(kBlock);
    // The media may not end early: 20 MiB is 320 blocks, so at least that many must have been
    // taken. The upper bound allows for the shortest distance between two looks plus the block
    // that crosses it.
    EXPECT_GE(written, room);
    EXPECT_LE(written, room + static_cast<long long>(MEDIAFS_MIN_SPACE_CHECK_BYTES) + static_cast<long long>(kBlock));
    EXPECT_TRUE(media->DiskFull());
    EXPECT_TRUE(media->GetCloseChunkFlag());
    EXPECT_EQ(0, media->GetRemainingSpace());
    EXPECT_TRUE(site->Volume(volId).full);

    // Every later successful write reports the end of the media too.
    ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
    EXPECT_TRUE(eom);

    // The close records the volume folder's size, since the volume is at its end.
    media->setChunkPhysicalSizeInDB((blocks + 1) * static_cast<long long>(kBlock) - RMFS_CHUNK_HEADER_SIZE);
    ASSERT_EQ(0, media->Close());
    const vh::site::VolumeRecord vol = site->Volume(volId);
    // The size in MB is rounded down while physicalBytes is exact: 321 blocks of 64 KiB are 20.06
    // MiB and would be recorded as 20.
    EXPECT_EQ(static_cast<int64_t>((blocks + 1) * kBlock / 1048576), vol.volumeSizeMB);
    EXPECT_EQ(static_cast<int64_t>((blocks + 1) * kBlock), vol.physicalBytes);
    EXPECT_EQ(static_cast<size_t>(blocks + 1) * kBlock, ReadAll(VolumePath("CHUNK_10")).size());
}

TEST_F(RealMagneticSpace, FarFromTheReserveTheFreeSpaceIsAskedOncePerInterval) {
    // Plenty of room: one look at the creation, then one per 25 MiB written.
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 11);
    vh::fs::CallLog::Enable(true);
    // Cleared before the creation, not after it, because the look made by Create is one of the
    // three counted below.
    vh::fs::CallLog::Clear();
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::string block(kBlock, 'q');
    // Two intervals of 25 MiB in blocks of 64 KiB make 800 writes. With the look at the creation
    // that gives 1 + 2 = 3 queries; a query per write would give hundreds.
    const int blocks = static_cast<int>(2 * RMFS_DEFAULT_SPACE_CHECK_LIMIT / kBlock);
    bool eom = false;
    for (int i = 0; i < blocks; ++i) ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
    EXPECT_FALSE(eom);
    EXPECT_EQ(3u, vh::fs::CallLog::Snapshot(vh::fs::FsOp::Space).size());
    vh::fs::CallLog::Enable(false);
    vh::fs::CallLog::Clear();
}

// A mount path on a file system of `fsMB` that holds `otherMB` of other files; its room
// (capacity beyond the reserve) is `roomMB` (-1: none configured). Blocks of `blockKB`.
struct FileSystemCase {
    // Becomes the suffix of the test's name, so it has to be unique among the rows and made of
    // letters and digits, as GoogleTest requires.
    const char* name;
    int64_t fsMB;
    int64_t otherMB;
    int64_t roomMB;
    long blockKB;
};

// Runs the growing chunk against a simulated file system size as well as a configured capacity, so
// that either of the two can be the limit that ends the media.
class RealMagneticFileSystem : public RealMagneticSpace, public ::testing::WithParamInterface<FileSystemCase> {
protected:
    // The simulated sizes and the call log outlive a test object, so they are undone here and not
    // at the end of the test body, which returns early when there is no room or when an assert
    // fails.
    void TearDown() override {
        vh::fs::ClearFileSystemSizes();
        vh::fs::CallLog::Enable(false);
        RealMagneticSpace::TearDown();
    }
    // Asks through an interface of its own, so the result does not depend on figures the media
    // object has cached. mountPath must be set before the call.
    uint64_t FileSystemFree() {
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
        uint64_t total = 0, freeBytes = 0;
        EXPECT_FALSE(fs->GetSpace(mountPath.c_str(), total, freeBytes).IsError());
        return freeBytes;
    }
    std::string mountPath;
};

TEST_P(RealMagneticFileSystem, AGrowingChunkEndsTheMediaAtTheFileSystemsReserve) {
    const FileSystemCase& c = GetParam();
    const long long kMB = 1048576;
    mountPath = site->MountPath(lib.mountPathIds[0]).path;
    vh::fs::SetFileSystemSize(mountPath, static_cast<uint64_t>(c.fsMB * kMB));
    // These bytes are really written beside the volume folder, so they use up space that the chunk
    // does not account for itself.
    if (c.otherMB > 0) RealMagneticFixture::WriteFile(mountPath + "/other", std::string(c.otherMB * kMB, 'o'));
    if (c.roomMB >= 0) SetCapacity(kDiskMediaReserveBytes + c.roomMB * kMB);
    const long long freeAtStart = static_cast<long long>(FileSystemFree());
    // Worked out from the reported free space and not from c.roomMB, since the configured room may
    // be larger than the file system: with 80 MB and a room of 200 MB, the 80 MB decide.
    const long long room = freeAtStart - kDiskMediaReserveBytes;

    auto media = MakeMedia(1);
    vh::fs::CallLog::Enable(true);
    vh::fs::CallLog::Clear();
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 21);
    const int created = media->Create(&id, 0);
    if (room <= 0) {
        // No room at all: the chunk does not start and the volume is full.
        EXPECT_EQ(MEDIAFS_VOLUME_FULL, created);
        EXPECT_FALSE(Exists(VolumePath("CHUNK_21")));
        EXPECT_TRUE(site->Volume(volId).full);
        return;
    }
    ASSERT_EQ(0, created);
    const long block = c.blockKB * 1024;
    const std::string data(static_cast<size_t>(block), 'g');
    long long written = 0;
    int eom = 0;
    // Gives up 64 MiB past the expected end, so a media end that is never reported fails the
    // assert below instead of looping without limit.
    while (eom == 0 && written <= room + 64 * kMB) {
        const long n = media->WriteToMedia(data.data(), block, &eom);
        // Also holds for the write that reports the end: it must have taken its whole block, or
        // data would be missing from a chunk that is then closed as good.
        ASSERT_EQ(block, n) << "after " << written << " bytes: " << media->GetErrorString();
        written += n;
    }
    ASSERT_EQ(1, eom);
    EXPECT_TRUE(site->Volume(volId).full);
    EXPECT_EQ(MM_FULL_REASON_SPACE, site->Volume(volId).fullReason);
    // Everything up to the reserve was used, and no more than a look's step past it.
    EXPECT_GE(written, room);
    const long long freeNow = static_cast<long long>(FileSystemFree());
    EXPECT_LE(freeNow, kDiskMediaReserveBytes);
    // The reserve may be entered by at most the shortest distance between two looks plus one
    // block, since the block that crosses the limit is written before the look that notices it.
    EXPECT_GE(freeNow, kDiskMediaReserveBytes - static_cast<long long>(MEDIAFS_MIN_SPACE_CHECK_BYTES) - block);
    // Looks: one at creation, one per regular interval and a few as the room shrinks.
    const size_t looks = vh::fs::CallLog::Snapshot(vh::fs::FsOp::Space).size();
    // Catches a return to asking at every block. With 20 MiB of room the quotient by 25 MiB is 0,
    // so at most 16 looks are allowed for the 320 or more blocks of 64 KiB.
    EXPECT_LE(looks, static_cast<size_t>(written / static_cast<long long>(RMFS_DEFAULT_SPACE_CHECK_LIMIT)) + 16) << looks;
}

// The rows cover a file system without a set room, one smaller than the room, one larger than it,
// space taken by other files, blocks of 1 MiB, and sizes just above and below what the reserve
// needs.
INSTANTIATE_TEST_SUITE_P(
    SizesRoomsBlocks, RealMagneticFileSystem,
    ::testing::Values(FileSystemCase{"Fs80MbNoRoomSet", 80, 0, -1, 64},
                      FileSystemCase{"Fs80MbRoom200Mb", 80, 0, 200, 64},
                      FileSystemCase{"Fs100MbRoom200MbOthers10Mb", 100, 10, 200, 256},
                      FileSystemCase{"Fs200MbRoom20Mb", 200, 0, 20, 64},
                      FileSystemCase{"Fs52MbBlocks1Mb", 52, 0, 200, 1024},
                      FileSystemCase{"Fs51MbBlocks64Kb", 51, 0, -1, 64},
                      FileSystemCase{"Fs49MbNoRoomAtAll", 49, 0, 200, 64},
                      FileSystemCase{"Fs90MbFilledByOthers", 90, 40, 200, 64}),
    [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

TEST_F(RealMagneticSpace, RemainingSpaceIsComputedFromTheCachedFigures) {
    auto media = MakeMedia(1);
    // A cached figure of 0 KB gives 0 whatever the physical bytes are, not -4096. Otherwise the
    // result is KB * 1024 less the physical bytes, and may be negative: 10 * 1024 - 20480 =
    // -10240.
    media->KBRemaining() = 0;
    media->PhysicalBytes() = 4096;
    EXPECT_EQ(0, media->GetRemainingSpace());
    media->KBRemaining() = 10;
    media->PhysicalBytes() = 20480;
    EXPECT_EQ(-10240, media->GetRemainingSpace());
    media->PhysicalBytes() = 0;
    EXPECT_EQ(10240, media->GetRemainingSpace());
}

TEST_F(RealMagneticSpace, FreeSpaceQueryFailureIsReported) {
    auto media = MakeMedia(1);
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Space;
    fault.errNo = EIO;
    vh::fs::InjectFault(fault);
    // Starts at 99 so that the 0 checked below shows that a failed query clears the caller's value
    // and does not leave an old one standing.
    unsigned long long freeBytes = 99;
    EXPECT_EQ(-1, media->getFreeSpaceFromMedia(freeBytes));
    EXPECT_EQ(0u, freeBytes);
    EXPECT_NE(0, media->MediaFSGetLastError());

    // A chunk is still created when the space cannot be told.
    vh::fs::InjectFault(fault);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 12);
    EXPECT_EQ(0, media->Create(&id, 0));
}

// ---- chunk finalisation and size

TEST_F(RealMagneticSpace, ChunkSizeMustMatchTheDatabaseRoundedUpToBlocks) {
    auto media = MakeMedia(1);
    struct Case {
        long long dbSize;
        size_t onDisk;
        int valid;
    };
    // The expected size is the database size plus a header of 1024 bytes, rounded up to blocks of
    // 65536. So 1000 gives 2024 and one block, 64512 gives exactly 65536 and one block, and 64513
    // gives 65537 and therefore two blocks, 131072.
    const Case cases[] = {
        {1000, 65536, 1},
        {1000, 66560, 0},
        {64512, 65536, 1},        // already a multiple once the header is added
        {64513, 65536, 0},
        {64513, 131072, 1},
        {0, 65536, 1},            // a database size of 0 expects one block
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        RealMagneticFixture::WriteFile(VolumePath("CHUNK_77"), std::string(c.onDisk, 'c'));
        media->setChunkPhysicalSizeInDB(c.dbSize);
        // The error is set back for each row, because a valid row that follows a failed one checks
        // for 0 and would otherwise see the number left by the row before.
        media->MediaFSSetLastError(0);
        EXPECT_EQ(c.valid, media->validateChunkSize(VolumePath("CHUNK_77").c_str())) << c.dbSize << "/" << c.onDisk;
        EXPECT_EQ(c.valid ? 0 : RMFS_ERR_CHUNK_SIZE, media->MediaFSGetLastError()) << c.dbSize << "/" << c.onDisk;
    }
    // A missing file returns the same 0 as a wrong size; only the error number tells the two
    // apart.
    EXPECT_EQ(0, media->validateChunkSize(VolumePath("CHUNK_missing").c_str()));
    EXPECT_EQ(RMFS_ERR_NOT_FOUND, media->MediaFSGetLastError());
}

TEST_F(RealMagneticSpace, FinalizingFlushesTheFileBeingWritten) {
    auto media = MakeMedia(1);
    // Without a file open for writing there is nothing to flush, and that counts as success.
    EXPECT_EQ(0, media->FinalizeChunkForBackup());  // never wrote

    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK_MAP_TRAILER, 13);
    ASSERT_EQ(0, media->Create(&id, 0));
    EXPECT_EQ(0, media->FinalizeChunkForBackup());
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Flush;
    fault.errNo = EIO;
    vh::fs::InjectFault(fault);
    // The flush error has to come back to the caller, since data not yet on disk must not pass for
    // a finished chunk.
    EXPECT_EQ(-1, media->FinalizeChunkForBackup());
    EXPECT_NE(0, media->MediaFSGetLastError());

    // A failed flush fails the close.
    vh::fs::InjectFault(fault);
    EXPECT_EQ(-1, media->Close());
}

// ---- the chunk collect file of the standalone reader

class RealMagneticCatalog : public RealMagneticSpace {
protected:
    std::unique_ptr<RealMagneticProbe> Reader() {
        auto media = MakeMedia(2, MEDIAFS_MODE_STANDALONE);
        EXPECT_EQ(0, media->SetDiVeraviVolumeBlockSize(64));
        return media;
    }
    // Opens the next chunk of the scan; the media error number, 0 on success.
    static long long OpenNext(RealMagneticFS& media) {
        MediaFSArchiveFileId_t id;
        // The id names no particular chunk. Which file is opened is decided by the next line of
        // the collect file, so the order of the calls matters and every call uses up a line.
        id.archFileId = 0;
        id.physicalSize = 10 * 65536;
        if (media.Open(&id, false) == 0) return 0;
        return media.MediaFSGetLastError();
    }
};

TEST_F(RealMagneticCatalog, ScanListsEveryChunkFileBelowTheVolumeFolder) {
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_5"), "five");
    RealMagneticFixture::WriteFile(VolumePath("CHUNKMAP_TRAILER_5"), "trailer");
    RealMagneticFixture::WriteFile(VolumePath("MEDIA_TRAILER"), "media");
    ASSERT_EQ(0, ::mkdir(VolumePath("AF_3").c_str(), 0770));
    // A folder whose name begins like a chunk file must not be listed. MEDIA_TRAILER and the
    // lower-case name are the other two that the scan has to leave out, while the file inside AF_3
    // shows that it goes down into folders.
    ASSERT_EQ(0, ::mkdir(VolumePath("CHUNK_DIR").c_str(), 0770));
    RealMagneticFixture::WriteFile(VolumePath("AF_3/CHUNK_2"), "two");
    RealMagneticFixture::WriteFile(VolumePath("chunk_lower"), "x");

    auto media = Reader();
    ASSERT_EQ(0, media->InitCatalogOperation(0));
    ASSERT_TRUE(media->HasCollectFile());
    const std::vector<std::string> lines = Lines(ReadAll(media->CollectFilePath()));
    const std::set<std::string> listed(lines.begin(), lines.end());
    // Counted on the vector because the set below would hide a file that was listed twice.
    EXPECT_EQ(3u, lines.size());
    EXPECT_EQ((std::set<std::string>{VolumePath("CHUNK_5"), VolumePath("CHUNKMAP_TRAILER_5"),
                                     VolumePath("AF_3/CHUNK_2")}),
              listed);

    // Each open takes the next line, in the file's order, until none is left.
    std::set<std::string> read;
    for (size_t k = 0; k < lines.size(); ++k) {
        ASSERT_EQ(0, OpenNext(*media)) << k;
        char buf[16] = {0};
        int n = media->Read(buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        // Collected in a set since the walk promises no order; the test asks only that each file
        // is read once and whole.
        read.insert(std::string(buf, static_cast<size_t>(n)));
        ASSERT_EQ(0, media->Close());
    }
    EXPECT_EQ((std::set<std::string>{"five", "trailer", "two"}), read);
    EXPECT_EQ(RMFS_ERR_COLLECT_END, OpenNext(*media));
}

TEST_F(RealMagneticCatalog, CatalogNumbersNameTheirOwnFiles) {
    EXPECT_EQ("ChunkCollectFile.Txt", RealMagneticFS::ChunkCollectFileName(0));
    EXPECT_EQ("3_ChunkCollectFile.Txt", RealMagneticFS::ChunkCollectFileName(3));
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_1"), "one");
    auto media = Reader();
    ASSERT_EQ(0, media->InitCatalogOperation(3));
    const std::string list = media->CollectFilePath();
    // 23 is the length of the name with its slash: 1 + 2 for "3_" + 16 for "ChunkCollectFile" + 4
    // for ".Txt". The check keeps the substr below from starting before the string.
    ASSERT_GT(list.size(), 23u);
    EXPECT_EQ("/3_ChunkCollectFile.Txt", list.substr(list.size() - 23));
    EXPECT_EQ(VolumePath("CHUNK_1") + "\n", ReadAll(list));
}

TEST_F(RealMagneticCatalog, EmptyVolumeGivesAnEmptyListAndTheFirstOpenEndsIt) {
    auto media = Reader();
    ASSERT_EQ(0, media->InitCatalogOperation(0));
    EXPECT_EQ("", ReadAll(media->CollectFilePath()));
    // A scan that found nothing is a success, and the first open reports the end of the list. An
    // open with no scan at all gives RMFS_ERR_NO_COLLECT_FILE instead.
    EXPECT_EQ(RMFS_ERR_COLLECT_END, OpenNext(*media));
}

TEST_F(RealMagneticCatalog, OpenWithoutAScanHasNoWayToFindTheFile) {
    auto media = Reader();
    EXPECT_EQ(RMFS_ERR_NO_COLLECT_FILE, OpenNext(*media));
}

TEST_F(RealMagneticCatalog, LinesEndingInCarriageReturnAndNewlineAreUsedWithoutThem) {
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_1"), "one");
    auto media = Reader();
    ASSERT_EQ(0, media->InitCatalogOperation(0));
    // The list, rewritten in place before the first read, as another program might.
    RealMagneticFixture::WriteFile(media->CollectFilePath(), VolumePath("CHUNK_1") + "\r\n");
    EXPECT_EQ(0, OpenNext(*media));
    // The line ending counts as one, so no empty line is left over that a second open would take
    // as a path.
    EXPECT_EQ(RMFS_ERR_COLLECT_END, OpenNext(*media));
}

TEST_F(RealMagneticCatalog, PathsOutsideTheScannedFolderAreRefused) {
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_1"), "one");
    const std::string outside = temp->path("secret");
    RealMagneticFixture::WriteFile(outside, "secret");
    ASSERT_EQ(0, ::mkdir((volumeFolder + "X").c_str(), 0770));
    RealMagneticFixture::WriteFile(volumeFolder + "X/CHUNK_1", "neighbour");

    auto media = Reader();
    ASSERT_EQ(0, media->InitCatalogOperation(0));
    // Each line fails in its own way: a full path elsewhere, two that begin with the folder but
    // climb out through "..", a neighbour that a plain prefix comparison would let through, the
    // folder itself, and an empty line.
    const std::vector<std::string> planted = {
        outside,
        volumeFolder + "/../../secret",
        volumeFolder + "/AF_1/../../../secret",
        volumeFolder + "X/CHUNK_1",   // a neighbour whose name begins like the folder
        volumeFolder,
        "",
    };
    std::string text;
    for (const std::string& line : planted) text += line + "\n";
    text += VolumePath("CHUNK_1") + "\n";
    RealMagneticFixture::WriteFile(media->CollectFilePath(), text);

    for (const std::string& line : planted) {
        // A refused line is still used up. If it were not, the next open would meet it again and
        // the good line at the end would never be reached.
        EXPECT_EQ(RMFS_ERR_PERMISSION, OpenNext(*media)) << line;
    }
    EXPECT_EQ(0, OpenNext(*media));
    char buf[8] = {0};
    // The buffer is zeroed and larger than the three bytes read, so it is a terminated string for
    // the comparison below.
    EXPECT_EQ(3, media->Read(buf, 3));
    EXPECT_STREQ("one", buf);
}

// The list lives in a folder of its own that only this user may enter, never in the
// working directory (where a link planted under its name is left alone), and goes with
// its folder when the media object goes.
TEST_F(RealMagneticCatalog, TheListIsPrivateAndLeavesNothingBehind) {
    const std::string victim = temp->path("victim.txt");
    RealMagneticFixture::WriteFile(victim, "precious");
    // This is the name the list has for catalog number 0. Written in the working directory, the
    // list would go through the link and replace the victim's text, which is compared after the
    // scan.
    ASSERT_EQ(0, ::symlink(victim.c_str(), "ChunkCollectFile.Txt"));
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_1"), "one");

    auto media = Reader();
    ASSERT_EQ(0, media->InitCatalogOperation(0));
    const std::string list = media->CollectFilePath();
    const std::string folder = list.substr(0, list.rfind('/'));
    struct stat st;
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check. The mask
    // 07777 compares the special bits as well as the permissions, so the mode has to be exactly
    // 0700.
    ASSERT_EQ(0, ::lstat(folder.c_str(), &st)) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(::getuid(), st.st_uid);
    EXPECT_EQ(VolumePath("CHUNK_1") + "\n", ReadAll(list));
    EXPECT_EQ("precious", ReadAll(victim));

    // A second scan replaces the first one's list and folder.
    ASSERT_EQ(0, media->InitCatalogOperation(0));
    EXPECT_NE(-1, ::lstat(media->CollectFilePath().c_str(), &st));
    EXPECT_EQ(-1, ::lstat(folder.c_str(), &st)) << folder << " was left behind";
    // A copy is needed: CollectFilePath returns a reference into the media object, which the next
    // line destroys.
    const std::string second = media->CollectFilePath();
    media.reset();
    EXPECT_EQ(-1, ::lstat(second.c_str(), &st)) << second << " was left behind";
    EXPECT_EQ(-1, ::lstat(second.substr(0, second.rfind('/')).c_str(), &st));
}

TEST_F(RealMagneticCatalog, AFailedWalkFailsTheScan) {
    auto media = Reader();
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Walk;
    fault.errNo = EIO;
    vh::fs::InjectFault(fault);
    EXPECT_EQ(-1, media->InitCatalogOperation(0));
    EXPECT_EQ(RMFS_ERR_COLLECT_WALK, media->MediaFSGetLastError());
    // A partly written list must not stay usable, or later opens would read an incomplete catalog
    // as if it were whole.
    EXPECT_FALSE(media->HasCollectFile());
    EXPECT_EQ("", media->CollectFilePath()) << "the failed scan's list was left behind";
    // The error names the folder and the system's reason.
    const std::string text = media->GetErrorString();
    EXPECT_NE(std::string::npos, text.find(volumeFolder)) << text;
    EXPECT_NE(std::string::npos, text.find(std::strerror(EIO))) << text;
}

// Where the list cannot be made, the error names the folder and the system's reason.
TEST_F(RealMagneticCatalog, AListThatCannotBeMadeIsAClearError) {
    const std::string unusable = temp->path("not-a-folder");
    RealMagneticFixture::WriteFile(unusable, "x");
    // The folder for the list is made below TMPDIR. A plain file in that place makes the creation
    // fail with ENOTDIR, the reason whose text is looked for below.
    ASSERT_EQ(0, ::setenv("TMPDIR", unusable.c_str(), 1));
    auto media = Reader();
    EXPECT_EQ(-1, media->InitCatalogOperation(0));
    EXPECT_EQ(RMFS_ERR_COLLECT_CREATE, media->MediaFSGetLastError());
    EXPECT_FALSE(media->HasCollectFile());
    const std::string text = media->GetErrorString();
    EXPECT_NE(std::string::npos, text.find(unusable)) << text;
    EXPECT_NE(std::string::npos, text.find(std::strerror(ENOTDIR))) << text;
}

}  // namespace
}  // namespace test
}  // namespace vh
