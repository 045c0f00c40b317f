// Closing a deduplicated chunk: what happens to an empty container and an empty container
// index on disk and cloud stores, a second close, a close whose metadata file fails, the
// megabytes reported for cloud stores, and an abandoned chunk whose containers are still
// waiting for or being flushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/FileFlusher.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/MediaFileSystem/SIChunkFixture.h"

namespace vh {
namespace test {
namespace {

// Passed to MakeProbe as the cloud type; 0 there gives a disk store.
constexpr int kCloudType = 3;

class SIStoreClose : public SIChunkTest {
protected:
    // A chunk of `store` whose first object was started (its container and the container
    // index exist); `objects` entries go into the index.
    void StartChunk(SIChunkProbe& store, int objects) {
        // The chunk number is fixed at 9, which is why the paths checked by the tests are those of
        // chunk 9.
        MediaFSArchiveFileId_t id = FileId(9);
        ASSERT_EQ(0, store.Create(&id, 0));
        unsigned int container = 0;
        unsigned long long offset = 0;
        ASSERT_EQ(0, store.StartDataFile2(kEngineId, &container, &offset));
        ASSERT_EQ(1u, container);
        // Only index entries are added, and no object bytes reach the container. A chunk with
        // objects = 1 therefore counts as used through its index alone.
        for (int i = 1; i <= objects; ++i) {
            SSfileContainerIndexEntry entry;
            entry.ObjectNumber = static_cast<uint64_t>(i);
            entry.SFileNumber = 1;
            entry.SFileOffset = 128;
            ASSERT_FALSE(store.ContainerIndex().AddEntry(&entry).IsError());
        }
    }
    // Writes on the file object itself and not through the store's WriteToDataFile, so the bytes
    // do not wait in the store's buffer for a flush.
    static void WriteThrough(CFileInterface* file, size_t bytes) {
        const std::string data(bytes, 'u');
        unsigned int written = 0;
        ASSERT_FALSE(file->Write(data.data(), static_cast<unsigned int>(data.size()), written).IsError());
    }
    // The state between chunks: no container is pending or busy, and both the file objects and the
    // flush requests are back at the full queue size. A file object or request lost on some close
    // path shows up here as a count that is too low.
    static void ExpectWholePool(SIChunkProbe& store) {
        EXPECT_EQ(store.GetMaxDelayedSfileFlushQSize(), store.DataFilePoolSize());
        EXPECT_EQ(0u, store.PendingFlushCount());
        EXPECT_EQ(0u, store.BusyFlushCount());
        EXPECT_EQ(store.GetMaxDelayedSfileFlushQSize(), store.FreeFlushReqCount());
    }
};

// The index decides what is deleted. With no entry, the disk store loses container 1 and the
// index, while the cloud store loses the index only; with one entry both files stay, although the
// container holds no object bytes. The metadata file stays in each case.
TEST_F(SIStoreClose, ChunkThatRecordedNoObjectLosesItsEmptyFiles) {
    struct Case {
        const char* what;
        int cloudType;
        int objects;
        bool containerKept, indexKept;
    };
    const Case cases[] = {
        {"disk, no object", 0, 0, false, false},
        {"cloud, no object: the uploaded container stays", kCloudType, 0, true, false},
        {"disk, one object", 0, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCapturedLog();
        std::unique_ptr<SIChunkProbe> store = MakeProbe(true, c.cloudType);
        StartChunk(*store, c.objects);
        ASSERT_TRUE(Exists(ContainerPath(9, 1)));
        ASSERT_TRUE(Exists(ContainerIndexPath(9)));
        EXPECT_EQ(0, store->Close());
        EXPECT_EQ(c.containerKept, Exists(ContainerPath(9, 1)));
        EXPECT_EQ(c.indexKept, Exists(ContainerIndexPath(9)));
        EXPECT_TRUE(Exists(MetaDataPath(9)));
        // The deletion message must appear exactly when the index is gone, so the case with one
        // object also proves that it is not logged.
        EXPECT_EQ(!c.indexKept, LogContains("Going to delete file [" + ContainerIndexPath(9) +
                                            "] as there are no entries in the data index file"));
        EXPECT_FALSE(store->GetMetaDataFile()->IsValid());
        EXPECT_FALSE(store->GetCurrentDataFile()->IsValid());
        EXPECT_FALSE(store->ContainerIndex().IsOpen());
        EXPECT_EQ(-1, store->MDIdxState());
        ExpectWholePool(*store);
        // The store goes before its folder is removed, and the next case can then create chunk 9
        // afresh.
        store.reset();
        std::filesystem::remove_all(ChunkFolder(9));
    }
}

// The container holds no objects, which would get it deleted after a write on disk. Data mover
// mode 2 opens the store for reading, and there the close must leave the volume as it found it.
TEST_F(SIStoreClose, RestoreCloseDeletesNothing) {
    LayDownChunk(9, "metadata", {});
    WriteBytes(ContainerPath(9, 1), ContainerBytes({}));
    std::unique_ptr<SIChunkProbe> store = MakeProbe(true, 0, 2);
    ASSERT_TRUE(store->InitFileInterfaceCache());
    ASSERT_FALSE(store->GetCurrentDataFile()->Open(ContainerPath(9, 1).c_str(), O_RDONLY, 0, 0).IsError());
    const auto before = VolumeContents();
    EXPECT_EQ(0, store->CloseSpecific(0));
    EXPECT_FALSE(store->GetCurrentDataFile()->IsValid());
    EXPECT_EQ(before, VolumeContents());
}

TEST_F(SIStoreClose, SecondCloseChangesNothing) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    StartChunk(*store, 0);
    ASSERT_EQ(0, store->CloseSpecific(0));
    EXPECT_EQ("", store->GetMetaDataFileName()) << "the closed chunk's metadata path is forgotten";
    const auto after = VolumeContents();
    // Cleared after the first close, whose own deletes and closes would otherwise be counted
    // against the second.
    vh::fs::CallLog::Clear();
    EXPECT_EQ(0, store->CloseSpecific(-1));
    EXPECT_EQ(after, VolumeContents());
    EXPECT_TRUE(vh::fs::CallLog::Snapshot(vh::fs::FsOp::Delete).empty());
    EXPECT_TRUE(vh::fs::CallLog::Snapshot(vh::fs::FsOp::Close).empty());
    ExpectWholePool(*store);
}

// Three steps of one close fail in turn: the flush of the buffered bytes, the close of the
// metadata file and the close of the container. The close must still go through all of them,
// release the whole pool and return -1 with the metadata file's error.
TEST_F(SIStoreClose, FailedMetadataCloseIsTheResultWhileEverythingElseCloses) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    StartChunk(*store, 1);
    // The container's last bytes cannot be written out, and then the metadata file does
    // not close: the metadata file's error is the one reported.
    const std::string tail = "object bytes";
    int eom = 0;
    // The bytes stay in the store's buffer, so the write fault injected below is met by the flush
    // inside the close and not by this call.
    ASSERT_EQ(static_cast<int>(tail.size()), store->WriteToDataFile(tail.data(), static_cast<long>(tail.size()), &eom));
    vh::fs::FsFault writeFault;
    writeFault.op = vh::fs::FsOp::Write;
    writeFault.pathPart = "SFILE_CONTAINER_001";
    writeFault.errNo = ENOSPC;
    const int failedWrite = vh::fs::InjectFault(writeFault);
    vh::fs::FsFault metaFault;
    metaFault.op = vh::fs::FsOp::Close;
    metaFault.pathPart = "CHUNK_META_DATA_9";
    metaFault.errNo = EIO;
    vh::fs::InjectFault(metaFault);
    // A later failure does not take the first one's place as the last error.
    vh::fs::FsFault containerFault = metaFault;
    // The copy keeps the Close operation. Its error differs from the metadata file's EIO, so the
    // last error tells which failure was kept.
    containerFault.pathPart = "SFILE_CONTAINER_001";
    containerFault.errNo = ENOSPC;
    const int later = vh::fs::InjectFault(containerFault);

    EXPECT_EQ(-1, store->CloseSpecific(0));
    EXPECT_EQ(1u, vh::fs::FaultHits(failedWrite));
    EXPECT_EQ(1u, vh::fs::FaultHits(later));
    EXPECT_TRUE(LogContains("CloseSpecific: [ERROR] Cannot Flush cache buffer (-1)"));
    EXPECT_EQ(MMS2BaseError::ConvertToMMError(EIO), store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("CloseSpecific: Cannot close the metadata file, error="));
    EXPECT_TRUE(LogContains("CloseSpecific: Cannot close the data file, error="));
    EXPECT_FALSE(store->GetMetaDataFile()->IsValid());
    EXPECT_FALSE(store->GetCurrentDataFile()->IsValid());
    EXPECT_FALSE(store->ContainerIndex().IsOpen());
    EXPECT_EQ("", store->GetMetaDataFileName());
    // The index has one entry, so even a failed close deletes neither file.
    EXPECT_TRUE(Exists(ContainerPath(9, 1)) && Exists(ContainerIndexPath(9)));
    ExpectWholePool(*store);
}

// The metadata file gets 2 MB and 1000 bytes and the container 1 MB, which is reported as 3 MB in
// total; the odd bytes do not make a fourth.
TEST_F(SIStoreClose, CloudStoreReportsUploadedMegabytesOnce) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe(true, kCloudType);
    StartChunk(*store, 1);
    WriteThrough(store->GetMetaDataFile(), 2 * 1048576 + 1000);
    WriteThrough(store->GetCurrentDataFile(), 1048576);
    // The fault is never lifted here, yet the next close reports successfully: it fails a single
    // report.
    site->SetFault("mm.incrUploadDataForVolume", 4242);
    EXPECT_EQ(0, store->CloseSpecific(0)) << "a failed report does not fail the close";
    EXPECT_TRUE(LogContains("Failed to add [3] MBs to total Uploaded Bytes for the volume."));
    EXPECT_EQ(0, vh::site::VolumeTransferMB(*site, volId).uploadedMB);

    // The counters were kept: the next close reports them, and the one after nothing.
    EXPECT_EQ(0, store->CloseSpecific(0));
    EXPECT_EQ(3, vh::site::VolumeTransferMB(*site, volId).uploadedMB);
    EXPECT_EQ(0, store->CloseSpecific(0));
    EXPECT_EQ(3, vh::site::VolumeTransferMB(*site, volId).uploadedMB);
    EXPECT_EQ(0, vh::site::VolumeTransferMB(*site, volId).downloadedMB);
}

// The file is 2 MB and 10 bytes long. Full reads return 1048576, 1048576, 10 and then 0, which
// ends the loop, and the 10 odd bytes add nothing to the 2 MB reported.
TEST_F(SIStoreClose, CloudStoreReportsDownloadedMegabytesAfterARestore) {
    LayDownChunk(9, std::string(2 * 1048576 + 10, 'm'), {});
    std::unique_ptr<SIChunkProbe> store = MakeProbe(true, kCloudType, 2);
    ASSERT_TRUE(store->InitFileInterfaceCache());
    CFileInterface* file = store->GetMetaDataFile();
    ASSERT_FALSE(file->Open(MetaDataPath(9).c_str(), O_RDONLY, 0, 0).IsError());
    std::string buffer(1048576, '\0');
    unsigned int got = 0;
    do {
        ASSERT_FALSE(file->Read(&buffer[0], static_cast<unsigned int>(buffer.size()), got).IsError());
    } while (got != 0);
    EXPECT_EQ(0, store->CloseSpecific(0));
    EXPECT_EQ(2, vh::site::VolumeTransferMB(*site, volId).downloadedMB);
    EXPECT_TRUE(LogContains("Added [2] MBs to total Downloaded Bytes for the volume."));
    EXPECT_TRUE(Exists(MetaDataPath(9)));
}

TEST_F(SIStoreClose, ReadOnlyChunksAreMarkedOnDiskOnly) {
    for (int cloudType : {0, kCloudType}) {
        SCOPED_TRACE(cloudType);
        std::unique_ptr<SIChunkProbe> store = MakeProbe(true, cloudType);
        store->SetChunkAsReadOnly(30);
        StartChunk(*store, 1);
        ASSERT_EQ(0, store->CloseSpecific(0));
        for (const std::string& path : {MetaDataPath(9), ContainerPath(9, 1), ContainerIndexPath(9)}) {
            // The mask 0222 covers the write bits of owner, group and others, so a disk file
            // passes only with all three cleared, and a cloud file with at least one still set.
            EXPECT_EQ(cloudType == 0, (ModeOf(path) & 0222u) == 0) << path << " is read-only on disk only";
        }
        store.reset();
        // Removing the read-only files works because deletion depends on the permissions of the
        // folder, not on those of the file.
        std::filesystem::remove_all(ChunkFolder(9));
    }
}

// The exception is caught inside CloseSpecific and turned into -1 with the converted error. The
// metadata path is already forgotten by then, so the later close has to finish from the open file
// objects and not from that name.
TEST_F(SIStoreClose, ImpersonationFailureUnderTheIdentityIsReportedAndALaterCloseFinishes) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    StartChunk(*store, 1);
    vh::base::SetImpersonationFaultAfter(EACCES);
    EXPECT_EQ(-1, store->CloseSpecific(0));
    // Lifted before the checks, so that the second close can run to its end.
    vh::base::SetImpersonationFaultAfter(0);
    EXPECT_EQ(MMS2BaseError::ConvertToMMError(EACCES), store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("SingleInstancer_FS::CloseSpecific: Caught exception: "));
    EXPECT_EQ("", store->GetMetaDataFileName());
    // The destructor's close, or the next one, closes what the failed one left open.
    EXPECT_EQ(0, store->CloseSpecific(-1));
    EXPECT_FALSE(store->GetMetaDataFile()->IsValid());
    EXPECT_FALSE(store->ContainerIndex().IsOpen());
    EXPECT_TRUE(Exists(ContainerPath(9, 1)));
}

// The pool starts with four file objects. Three rolls take three of them, and after two hand-overs
// the count is 2 busy, 1 pending and 1 in the pool, again four. The close has to bring back all of
// them from these different states.
TEST_F(SIStoreClose, AbandonedChunkCancelsItsFlushesAndGetsThePoolBack) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    StartChunk(*store, 0);
    ASSERT_EQ(4u, store->GetMaxDelayedSfileFlushQSize());
    // Containers 1 and 2 finished, 3 finished but not handed over, 4 current.
    for (int i = 0; i < 3; ++i) {
        // Each turn parks the current container as pending and opens the next number on a fresh
        // pool object: i = 0 parks container 1 and opens 2, and i = 2 parks 3 and opens 4.
        store->RollCurrentContainerToPending();
        store->TakeNextPoolObject();
        store->SetContainerNumber(static_cast<unsigned int>(i + 2));
        ASSERT_FALSE(store->OpenCurSFile(false).IsError());
    }
    // The flusher's count runs on across chunks, so only the difference from this value is
    // checked.
    const uint64_t flushedBefore = vh::fs::FlusherFlushCount();
    // The hold must be set before the first hand-over, or container 1 could be flushed before the
    // counts are checked.
    vh::fs::SetFlusherHold(true);
    store->FlushOneDelayedSfileAsync();
    // Without this wait, container 1 might still be queued when the close begins and be withdrawn
    // too, and then the lower bound of one flush would not hold.
    ASSERT_TRUE(vh::fs::WaitUntilFlusherHolds()) << "container 1 is being flushed";
    store->FlushOneDelayedSfileAsync();  // container 2 waits in the flusher's queue
    ASSERT_EQ(2u, store->BusyFlushCount());
    ASSERT_EQ(1u, store->PendingFlushCount());
    ASSERT_EQ(1u, store->DataFilePoolSize());

    // The close waits for the flush under way; let it finish a little later.
    std::thread release([] {
        // The release needs its own thread because CloseSpecific blocks this one until the held
        // flush ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vh::fs::SetFlusherHold(false);
    });
    // This is not an ASSERT, since returning before the join would destroy a joinable thread and
    // terminate the program.
    EXPECT_EQ(0, store->CloseSpecific(0));
    release.join();

    ExpectWholePool(*store);
    // Container 1's flush was waited for; container 2 was withdrawn or, had the flusher
    // taken it first, waited for as well.
    EXPECT_LE(flushedBefore + 1, vh::fs::FlusherFlushCount());
    // Container 3 was never handed to the flusher, so two flushes are the most there can be.
    EXPECT_GE(flushedBefore + 2, vh::fs::FlusherFlushCount());
    EXPECT_FALSE(store->AnyPoolFileOpen()) << "every file object is closed and ready for the next chunk";
    // Finished containers stay on disk even though the index has no entry; the deletion of an
    // empty container applies to the current one only.
    for (unsigned int n = 1; n <= 3; ++n) EXPECT_TRUE(Exists(ContainerPath(9, n))) << n;
    EXPECT_FALSE(Exists(ContainerPath(9, 4))) << "the current container held no object";

    // The next chunk starts on the whole pool.
    MediaFSArchiveFileId_t id = FileId(10);
    ASSERT_EQ(0, store->Create(&id, 0));
    // Numbering starts over: Create leaves it at 0, and the first StartDataFile2 makes container
    // 1, as StartChunk checks.
    EXPECT_EQ(0, store->GetSFileNumber());
}

}  // namespace
}  // namespace test
}  // namespace vh
