// The deduplicated store's media object from construction to destruction: what each
// setting changes, the file object and delayed flush pools of a reader and of a writer,
// the file flusher (shared, not startable, on cloud stores), the statistics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <list>
#include <memory>
#include <string>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FileFlusher.h"
#include "platform/perf/JobPerfCounters.h"
#include "platform/util/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MountedVolume.h"

namespace vh {
namespace test {
namespace {

// The store object with the pool state a test sets up by hand.
class SIProbe : public SingleInstancer_FS {
public:
    using SingleInstancer_FS::SingleInstancer_FS;

    // Lets a test turn a store whose pools were built by a read open into a writer without going
    // through Create, which would fetch a flusher on the way.
    void SetWriteMode(bool on) { m_bWriteMode = on; }
    // Takes the current container's file object out of the pool, as a rollover does.
    CFileInterface* TakeCurrentContainer() {
        // The pool must hold at least one file object, since front() on an empty list is
        // undefined. The current container is taken to be the one at the front. m_pFdDataFile is
        // cleared along with it, so the store keeps no pointer to a file that is out of its pool.
        // The caller then passes the file on in a flush request, which is how it gets back into
        // the pool.
        CFileInterface* file = m_lstDataFileCache.front();
        m_lstDataFileCache.pop_front();
        m_pFdDataFile = nullptr;
        return file;
    }
    // The request waits in the pending list until FlushOneDelayedSfileAsync moves it on to the
    // busy ones.
    void AddPending(SFlushReq* request) { m_lstPendingFlushReqs.push_back(request); }
};

// Fixture for the tests of store settings, pools and flusher. The clock scale, injected faults and
// flusher switches are process-wide, so they are set to a known state before each test and put
// back after it.
class SIStoreInit : public MountedVolumeTest {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        vh::fs::ResetAll();
        vh::fs::ResetFlusherSwitches();
        MountedVolumeTest::SetUp();
        // Cleared last, so that messages logged while the volume is mounted don't count in a
        // test's LogCount checks.
        ClearCapturedLog();
    }
    void TearDown() override {
        // Faults and flusher switches are dropped before the volume is torn down. A test that
        // stops at a failed ASSERT may leave one set, and it would otherwise act on the teardown
        // and on the next test.
        vh::fs::ResetFlusherSwitches();
        vh::fs::ResetAll();
        MountedVolumeTest::TearDown();
        vh::clk::Reset();
    }

    // A store object on the mounted volume, initialised for writing (data mover mode 1) or
    // for reading (2); `cloudType` 0 is a disk mount path.
    std::unique_ptr<SIProbe> MakeStore(int dataMoverMode, int cloudType = 0) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(lib.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        fsParams.user.sUserName = "STORE\\mover";
        fsParams.user.sPassword = "secret";
        std::unique_ptr<SIProbe> store(new SIProbe(&ctx, fsParams, true, cloudType));
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
        // Init the caller still gets the object, and the test goes on with the failure recorded.
        EXPECT_EQ(0, store->Init(MediaParams(dataMoverMode), false));
        return store;
    }
    static MediaFSArchiveFileId_t ChunkId(int64_t chunkId) {
        MediaFSArchiveFileId_t id;
        id.type = ARCHIVE_CHUNK;
        id.chunkId = chunkId;
        id.formatVersion = 4;
        return id;
    }
    // What a chunk create does first: build the pools for writing.
    static int CreateChunk(SingleInstancer_FS& store) {
        // The result matters only to the test that makes the flusher fail. The other callers
        // ignore it and look at the state of the pools, which are built before the rest of the
        // create runs.
        MediaFSArchiveFileId_t id = ChunkId(9);
        return store.Create(&id, 0);
    }
    // A negative value removes the setting, so a stored negative number can't be passed as such.
    // It has to be given as its 32-bit pattern: 0xFFFFFFFB stands for -5.
    void SetOrRemove(const char* name, long long value) {
        if (value < 0) {
            temp->Remove("Varnhold", name);
        } else {
            temp->SetNumber("Varnhold", name, static_cast<uint64_t>(value));
        }
    }
};

constexpr long long kAbsent = -1;

// The cache must be larger than one write block. With the default block of 512 KB, a setting of
// 512 gives 512 + 64 = 576 KB, while 513 is kept as it is. With the block raised from 32 to 64 KB,
// a setting of 10 gives 64 + 64 = 128 KB.
TEST_F(SIStoreInit, CacheSettingsSizeTheWriteCaches) {
    struct Case {
        long long cacheKB;   // "nSIFSCacheSizeKB"
        long long blockKB;   // "nSIFSWriteBlockSizeKB"
        long long incr;      // "bSIFSDoIncrChunk"
        unsigned int wantCacheKB;
        unsigned int wantBlock;
        int wantIncr;
    };
    const Case cases[] = {
        {kAbsent, kAbsent, kAbsent, 1024, 524288, 0},
        {100, kAbsent, kAbsent, 576, 524288, 0},     // no larger than a block: block + 64 KB
        {512, kAbsent, kAbsent, 576, 524288, 0},
        {513, kAbsent, kAbsent, 513, 524288, 0},
        {0xFFFFFFFBLL, kAbsent, kAbsent, 1024, 524288, 0},  // -5 as a signed value: the default
        {kAbsent, 0, kAbsent, 1024, 524288, 0},      // 0 keeps the default block
        {kAbsent, 32, kAbsent, 1024, 65536, 0},      // raised to 64 KB
        {10, 32, kAbsent, 128, 65536, 0},
        {kAbsent, kAbsent, 1, 1024, 524288, 1},
    };
    for (const Case& c : cases) {
        // Each row sets or removes all three settings, so nothing carries over from the row
        // before. This must precede MakeStore, as Init reads them.
        SetOrRemove("nSIFSCacheSizeKB", c.cacheKB);
        SetOrRemove("nSIFSWriteBlockSizeKB", c.blockKB);
        SetOrRemove("bSIFSDoIncrChunk", c.incr);
        ClearCapturedLog();
        std::unique_ptr<SIProbe> store = MakeStore(1);
        // The table holds the cache size in KB and the block size in bytes, hence the factor here
        // and the division by 1024 in the log line below.
        EXPECT_EQ(c.wantCacheKB * 1024U, store->GetCacheSize()) << c.cacheKB << "/" << c.blockKB;
        EXPECT_EQ(c.wantBlock, store->GetWriteBlockSize()) << c.cacheKB << "/" << c.blockKB;
        EXPECT_EQ(c.wantIncr == 1, store->IsAllowIncrChunk());
        // The volume block size is taken from the store, because the table doesn't fix it. The
        // whole line must match, so a change to the wording of the message breaks this test.
        const std::string line = "Setting SIFS cache size to [" + std::to_string(c.wantCacheKB) + "] KB, VolBlkSize is [" +
                                 std::to_string(store->GetVolBlockSize() / 1024) + "] KB, WriteBlkSize is [" +
                                 std::to_string(c.wantBlock / 1024) + "] KB, AllowIncrChunk [" +
                                 std::to_string(c.wantIncr) + "]";
        EXPECT_EQ(1u, LogCount(line)) << line;
    }
}

// The limit is in MB and the result in bytes: 26 * 1048576 = 27262976. The default is 25 MB, or
// 26214400 bytes, and a smaller setting such as 10 leaves it in place without a log line.
TEST_F(SIStoreInit, SpaceCheckIntervalIsRaisedOnlyAboveItsDefault) {
    struct Case {
        long long limitMB;  // "nSpaceCheckLimitMB"
        unsigned long long want;
        bool logged;
    };
    const Case cases[] = {
        {kAbsent, 26214400ULL, false},
        {10, 26214400ULL, false},
        {25, 26214400ULL, false},  // equal to the default is not above it
        {26, 27262976ULL, true},
        {100, 104857600ULL, true},
    };
    for (const Case& c : cases) {
        SetOrRemove("nSpaceCheckLimitMB", c.limitMB);
        ClearCapturedLog();
        std::unique_ptr<SIProbe> store = MakeStore(1);
        EXPECT_EQ(c.want, store->GetSpaceCheckLimit()) << c.limitMB;
        EXPECT_EQ(c.logged ? 1u : 0u, LogCount("DiskSpaceCheckLimit Set to " + std::to_string(c.want))) << c.limitMB;
    }
}

TEST_F(SIStoreInit, ReaderBuildsOneFileObjectNoFlushRequestAndNoFlusher) {
    // Both settings differ from their defaults on purpose: a reader that took them over would show
    // a pool of 8 and a space check message.
    temp->SetNumber("Varnhold", "MaxDelayedFlushQueueSize", 8);
    temp->SetNumber("Varnhold", "nSpaceCheckLimitMB", 100);
    std::unique_ptr<SIProbe> store = MakeStore(2);
    EXPECT_EQ(0u, store->GetCacheSize()) << "a reader has no write caches";
    EXPECT_FALSE(LogContains("DiskSpaceCheckLimit"));
    MediaFSArchiveFileId_t id = ChunkId(9);
    // The result of the open is not checked, since the test is about the pools, and those are in
    // place whatever becomes of the open.
    store->Open(&id, false);  // the open builds the pools first
    EXPECT_TRUE(store->IsFilePoolBuilt());
    EXPECT_EQ(1u, store->DataFilePoolSize());
    EXPECT_EQ(1u, store->GetMaxDelayedSfileFlushQSize());
    EXPECT_EQ(0u, store->FreeFlushReqCount());
    EXPECT_FALSE(store->HasFileFlusher());
    EXPECT_FALSE(vh::fs::FlusherRunning());
    EXPECT_NE(nullptr, store->GetCurrentDataFile());
    EXPECT_NE(nullptr, store->GetMetaDataFile());
    EXPECT_FALSE(LogContains("Max delayed flush queue size"));
}

// The one setting gives three equal numbers: file objects, free flush requests and the queue
// limit. A setting of 0 is raised to 1, and without a setting the size is 4.
TEST_F(SIStoreInit, WriterPoolSizeComesFromTheSetting) {
    struct Case {
        long long setting;  // "MaxDelayedFlushQueueSize"
        unsigned int want;
    };
    const Case cases[] = {
        {kAbsent, 4},
        {2, 2},
        {0, 1},  // a writer needs the file object of its current container
        {7, 7},
    };
    for (const Case& c : cases) {
        SetOrRemove("MaxDelayedFlushQueueSize", c.setting);
        ClearCapturedLog();
        std::unique_ptr<SIProbe> store = MakeStore(1);
        EXPECT_FALSE(store->IsFilePoolBuilt()) << "built at the first create, not at Init";
        CreateChunk(*store);
        EXPECT_TRUE(store->IsFilePoolBuilt());
        EXPECT_EQ(c.want, store->DataFilePoolSize()) << c.setting;
        EXPECT_EQ(c.want, store->FreeFlushReqCount()) << c.setting;
        EXPECT_EQ(c.want, store->GetMaxDelayedSfileFlushQSize()) << c.setting;
        EXPECT_TRUE(store->HasFileFlusher());
        EXPECT_TRUE(vh::fs::FlusherRunning());
        EXPECT_NE(nullptr, store->GetCurrentDataFile());
        EXPECT_EQ(1u, LogCount("Max delayed flush queue size set to [" + std::to_string(c.want) + "]")) << c.setting;
        EXPECT_EQ(1u, LogCount("Initializing file interface cache."));
        // Destroyed here and not at the end of the loop body, so that the flusher can be seen to
        // stop. This store is its only holder.
        store.reset();
        EXPECT_FALSE(vh::fs::FlusherRunning()) << "the last holder released it";
    }
}

TEST_F(SIStoreInit, FlusherThatCannotStartFailsTheCreateAndLeavesThePoolsEmpty) {
    std::unique_ptr<SIProbe> store = MakeStore(1);
    // The fault has to be set before the create, because the flusher is fetched while the pools
    // are built and not at Init.
    vh::fs::SetFlusherStartFault(true);
    EXPECT_EQ(-1, CreateChunk(*store));
    EXPECT_EQ(1u, LogCount("Failed to start the file flusher thread."));
    // This message comes from a later step of the create. Its absence shows that the failure ended
    // the create early instead of being passed over.
    EXPECT_FALSE(LogContains("CreateSpecific: not available")) << "the create stopped at its pools";
    EXPECT_FALSE(store->IsFilePoolBuilt());
    EXPECT_EQ(0u, store->DataFilePoolSize());
    EXPECT_EQ(0u, store->FreeFlushReqCount());
    EXPECT_EQ(nullptr, store->GetCurrentDataFile());
    EXPECT_EQ(nullptr, store->GetMetaDataFile());
    EXPECT_FALSE(store->HasFileFlusher());

    // Once the flusher can start, the next create builds the pools in full.
    vh::fs::SetFlusherStartFault(false);
    // Without this the message of the first, failed create would still be found below.
    ClearCapturedLog();
    CreateChunk(*store);
    EXPECT_FALSE(LogContains("Failed to start the file flusher thread."));
    EXPECT_TRUE(store->IsFilePoolBuilt());
    EXPECT_EQ(4u, store->DataFilePoolSize());
    EXPECT_EQ(4u, store->FreeFlushReqCount());
    EXPECT_TRUE(store->HasFileFlusher());
    // A second call on built pools succeeds and adds nothing: the count stays at 4 and does not
    // become 8.
    EXPECT_TRUE(store->InitFileInterfaceCache()) << "built pools are kept";
    EXPECT_EQ(4u, store->DataFilePoolSize());
}

TEST_F(SIStoreInit, CloudStoreLogsNoUserOnAndStartsNoFlusher) {
    struct Case {
        int cloudType;
        const char* user;
        bool flusher;
    };
    const Case cases[] = {
        {0, "mover", true},  // a disk mount path: its user, and the shared flusher
        {3, "", false},      // cloud storage: neither
    };
    for (const Case& c : cases) {
        std::unique_ptr<SIProbe> store = MakeStore(1, c.cloudType);
        EXPECT_EQ(c.cloudType, store->GetWebStorageDeviceType());
        // MakeStore passes the same STORE\mover to both rows. The disk store reports the name
        // without its domain part, the cloud store an empty name.
        EXPECT_STREQ(c.user, store->GetLoggedOnUser()->GetUser()) << c.cloudType;
        CreateChunk(*store);
        EXPECT_EQ(4u, store->DataFilePoolSize()) << c.cloudType;
        EXPECT_EQ(4u, store->FreeFlushReqCount()) << c.cloudType;
        EXPECT_EQ(c.flusher, store->HasFileFlusher()) << c.cloudType;
        // The store of the row before is gone by now, as it ends with its loop pass. A flusher
        // seen running here would therefore belong to this row's store.
        EXPECT_EQ(c.flusher, vh::fs::FlusherRunning()) << c.cloudType;
    }
}

TEST_F(SIStoreInit, PerformanceLogSwitch) {
    struct Case {
        long long setting;  // "SIFilePerfLogEnabled"
        bool on;
    };
    const Case cases[] = {{kAbsent, true}, {1, true}, {0, false}};
    for (const Case& c : cases) {
        SetOrRemove("SIFilePerfLogEnabled", c.setting);
        ClearCapturedLog();
        std::unique_ptr<SIProbe> store = MakeStore(1);
        EXPECT_EQ(c.on, store->IsPerfLogEnabled());
        EXPECT_EQ(c.on ? 0u : 1u, LogCount("Disabling SI-File I/O performance log..."));
        // Feeds one sample of 2 seconds and 4194304 bytes, which must come back unchanged in the
        // counter below. The 7 passed to UpdatePerfCounters comes back as uValue.
        store->WriteSpeed().UpdateTimeDeltaAndBytes(2.0, 4194304);
        _JobPerfCounterCollection counters;
        store->UpdatePerfCounters(&counters, 7);
        // ASSERT, because the code below reads element 0. With the log switched off the store adds
        // no counter at all.
        ASSERT_EQ(c.on ? 1u : 0u, counters.counters.size()) << c.setting;
        if (c.on) {
            // A copy is converted, and its fields can then be compared as plain numbers. The entry
            // in the collection stays as the store wrote it.
            _JobPerfCounter counter = counters.counters[0];
            TLJobPerfManager::ConvertToHBO(&counter);
            EXPECT_EQ(6014u, counter.uCounterId);
            EXPECT_EQ(7u, counter.uValue);
            EXPECT_EQ(2u, counter.uSeconds);
            EXPECT_EQ(4194304u, counter.ullBytes);
        }
        // The statistics line is written when the store is destroyed, so the store has to go
        // before the log is searched.
        store.reset();
        EXPECT_EQ(c.on ? 1u : 0u, LogCount("stat- ID [SI-FS Write Speed]")) << c.setting;
    }
}

// A read open builds a pool of one file object without a flusher. A create on the same store must
// not take that pool as finished: it grows it from 1 to 4, adds 4 flush requests and fetches the
// flusher.
TEST_F(SIStoreInit, PoolsBuiltForReadingGetTheirFlusherBeforeTheFirstContainer) {
    std::unique_ptr<SIProbe> store = MakeStore(1);
    MediaFSArchiveFileId_t id = ChunkId(9);
    store->Open(&id, false);
    ASSERT_EQ(1u, store->DataFilePoolSize());
    ASSERT_FALSE(store->HasFileFlusher());
    CreateChunk(*store);
    EXPECT_EQ(4u, store->DataFilePoolSize());
    EXPECT_EQ(4u, store->FreeFlushReqCount());
    EXPECT_TRUE(store->HasFileFlusher());
}

// A finished container handed over for its delayed flush, on pools that never got a
// flusher: the request is never given to a null flusher.
TEST_F(SIStoreInit, DelayedFlushWithoutAFlusherYetIsNeverLost) {
    struct Case {
        bool flusherCanStart;
    };
    // With a flusher that can start, the hand-over fetches it late and the flush count rises by
    // one. With one that can't, the count stays put, yet the file must still end up closed and
    // back in the pool.
    for (const Case c : {Case{true}, Case{false}}) {
        std::unique_ptr<SIProbe> store = MakeStore(1);
        MediaFSArchiveFileId_t id = ChunkId(9);
        store->Open(&id, false);
        // Set after the open, so the store is a writer whose pools were built for reading. That is
        // the only state here in which a pending request meets no flusher.
        store->SetWriteMode(true);
        ASSERT_FALSE(store->HasFileFlusher());
        CFileInterface* file = store->TakeCurrentContainer();
        ASSERT_FALSE(file->Open("container.dat", O_WRONLY | O_CREAT | O_TRUNC, 0660, 0).IsError());
        SingleInstancer_FS::SFlushReq* request = store->AllocFlushReq();
        request->pFile = file;
        request->sFileName = "container.dat";
        store->AddPending(request);
        vh::fs::SetFlusherStartFault(!c.flusherCanStart);
        // Compared as a difference, because the count isn't taken to start at zero: the first row
        // may already have raised it.
        const uint64_t flushed = vh::fs::FlusherFlushCount();
        store->FlushOneDelayedSfileAsync();
        EXPECT_EQ(c.flusherCanStart, store->HasFileFlusher());
        // The lambda waits first and reads the count afterwards, so a flush still under way on the
        // other thread can't be missed. The expected value uses only the number saved earlier, so
        // the order in which the two arguments are evaluated doesn't matter.
        EXPECT_EQ(c.flusherCanStart ? flushed + 1 : flushed, [&] {
            store->WaitAndProcessSfileFlush(0xFFFFFFFFU);
            return vh::fs::FlusherFlushCount();
        }()) << "flushed on the flusher thread, or else on the writer's";
        EXPECT_EQ(0u, store->BusyFlushCount());
        EXPECT_FALSE(file->IsValid()) << "closed once flushed";
        EXPECT_EQ(1u, store->DataFilePoolSize()) << "back in the pool";
        vh::fs::SetFlusherStartFault(false);
    }
}

// Fixture that brings a writer to the point where one flush request is busy. Each test then
// decides how that request ends: done, failed, held up or withdrawn.
class SIStoreDelayedFlush : public SIStoreInit {
protected:
    // A writer with two file objects; the current container (a scratch file) handed over
    // for its delayed flush.
    void HandOver(bool keepOpen) {
        temp->SetNumber("Varnhold", "MaxDelayedFlushQueueSize", 2);
        store = MakeStore(1);
        CreateChunk(*store);
        ASSERT_TRUE(store->HasFileFlusher());
        // A file kept open stays in the pool as the current container, so the pool still counts 2.
        // Otherwise it is taken out, and the pool counts 1 until the flush has been collected.
        file = keepOpen ? store->GetCurrentDataFile() : store->TakeCurrentContainer();
        ASSERT_FALSE(file->Open("SFILE_CONTAINER_001", O_WRONLY | O_CREAT | O_TRUNC, 0660, 0).IsError());
        SingleInstancer_FS::SFlushReq* request = store->AllocFlushReq();
        request->pFile = file;
        request->sFileName = "SFILE_CONTAINER_001";
        request->bKeepOpen = keepOpen;
        store->AddPending(request);
        store->FlushOneDelayedSfileAsync();
        EXPECT_EQ(0u, store->PendingFlushCount());
        // Safe to expect even if the flusher thread is already done: a request counts as busy
        // until WaitAndProcessSfileFlush collects it.
        EXPECT_EQ(1u, store->BusyFlushCount());
    }
    std::unique_ptr<SIProbe> store;
    // Borrowed from the store's pool, so tests must not delete it or use it once the store is
    // gone.
    CFileInterface* file = nullptr;
};

TEST_F(SIStoreDelayedFlush, FinishedContainerIsClosedAndReturnsToThePool) {
    HandOver(false);
    EXPECT_EQ(1u, store->DataFilePoolSize());
    EXPECT_EQ(0, store->WaitAndProcessSfileFlush(0xFFFFFFFFU));
    EXPECT_FALSE(file->IsValid());
    EXPECT_EQ(2u, store->DataFilePoolSize());
    EXPECT_EQ(2u, store->FreeFlushReqCount());
    // A wait of 0 is a poll. It returns 0 here because nothing is busy, and would return 1 for a
    // flush that is not finished.
    EXPECT_EQ(0, store->WaitAndProcessSfileFlush(0)) << "nothing busy";
}

TEST_F(SIStoreDelayedFlush, KeptOpenContainerStaysOpenAndCurrent) {
    HandOver(true);
    EXPECT_EQ(0, store->WaitAndProcessSfileFlush(0xFFFFFFFFU));
    EXPECT_TRUE(file->IsValid());
    EXPECT_EQ(file, store->GetCurrentDataFile());
    // The count was 2 all along, so finishing the flush must not put the file into the pool a
    // second time.
    EXPECT_EQ(2u, store->DataFilePoolSize());
}

TEST_F(SIStoreDelayedFlush, FailedFlushIsReportedAndTheFileStillReturns) {
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Flush;
    fault.pathPart = "SFILE_CONTAINER_001";
    fault.errNo = EIO;
    // Injected before HandOver, which already gives the request to the flusher thread. The error
    // only shows up at the later wait, which returns -1, and the file is closed and reused all the
    // same.
    vh::fs::InjectFault(fault);
    HandOver(false);
    EXPECT_EQ(-1, store->WaitAndProcessSfileFlush(0xFFFFFFFFU));
    EXPECT_TRUE(LogContains("Unable to flush data file [SFILE_CONTAINER_001]"));
    EXPECT_NE(0, store->MediaFSGetLastError());
    EXPECT_FALSE(file->IsValid());
    EXPECT_EQ(2u, store->DataFilePoolSize());
}

TEST_F(SIStoreDelayedFlush, UnfinishedFlushIsLeftBusyWhenPolled) {
    vh::fs::SetFlusherHold(true);
    HandOver(false);
    // Makes sure the flusher thread has reached the hold before the polls, so that their result
    // doesn't depend on timing.
    ASSERT_TRUE(vh::fs::WaitUntilFlusherHolds());
    EXPECT_EQ(1, store->WaitAndProcessSfileFlush(0));
    // A short wait that runs out gives the same 1 as a poll and leaves the request busy, so the
    // caller can simply ask again later.
    EXPECT_EQ(1, store->WaitAndProcessSfileFlush(20));
    EXPECT_EQ(1u, store->BusyFlushCount());
    EXPECT_EQ(1u, store->DataFilePoolSize());
    vh::fs::SetFlusherHold(false);
    EXPECT_EQ(0, store->WaitAndProcessSfileFlush(0xFFFFFFFFU));
    EXPECT_EQ(2u, store->DataFilePoolSize());
}

TEST_F(SIStoreDelayedFlush, DestroyingTheStoreWithdrawsWhatTheFlusherStillHolds) {
    // Another writer's flush occupies the thread, so the store's request stays queued.
    CFileFlusher* other = CFileFlusher::Get(nullptr);
    ASSERT_NE(nullptr, other);
    CFileInterface otherFile{CFSInitParams()};
    ASSERT_FALSE(otherFile.Open("other.dat", O_WRONLY | O_CREAT | O_TRUNC, 0660, 0).IsError());
    // The request and its file live on the stack while the flusher thread uses them, so the test
    // has to wait for this flush before they go out of scope.
    CFileFlusher::SRequest occupying;
    occupying.pFile = &otherFile;
    vh::fs::SetFlusherHold(true);
    other->Submit(&occupying);
    ASSERT_TRUE(vh::fs::WaitUntilFlusherHolds());
    HandOver(false);
    // Only the store's request is counted. The occupying one has already been taken off the queue
    // by the thread.
    EXPECT_EQ(1u, other->QueuedCount());
    // The hold is still on, so the destructor can't rely on the flush being carried out. It has to
    // take its request back from the queue.
    store.reset();
    EXPECT_EQ(0u, other->QueuedCount()) << "the store's request was withdrawn";
    vh::fs::SetFlusherHold(false);
    EXPECT_EQ(0, other->Wait(&occupying, 0xFFFFFFFFU));
    // The store gave up its share when it was destroyed, so this releases the last one and the
    // thread stops.
    CFileFlusher::Release(other);
    EXPECT_FALSE(vh::fs::FlusherRunning());
}

// This constructor gets no mount path and Init isn't called. The write block already has its
// default of 524288 bytes, while the cache size stays 0 until a writer is initialised.
TEST_F(SIStoreInit, ObjectOfAJobContextOnlyHasDefaults) {
    SingleInstancer_FS store(&ctx);
    EXPECT_FALSE(store.IsTLSIDevice());
    EXPECT_EQ(0, store.GetWebStorageDeviceType());
    EXPECT_EQ(0u, store.GetChunkId());
    EXPECT_TRUE(store.GetChunkDirName().empty());
    EXPECT_TRUE(store.GetMetaDataFileName().empty());
    EXPECT_FALSE(store.IsSiloRetrievalFailure());
    EXPECT_EQ(524288u, store.GetWriteBlockSize());
    EXPECT_EQ(0u, store.GetCacheSize());
    EXPECT_FALSE(store.IsFilePoolBuilt());
}

// Checked both before and after an open, whose own result is ignored, so the open must not change
// the answer.
TEST_F(SIStoreInit, SiloRetrievalNeverFails) {
    std::unique_ptr<SIProbe> store = MakeStore(2);
    EXPECT_FALSE(store->IsSiloRetrievalFailure());
    MediaFSArchiveFileId_t id = ChunkId(9);
    store->Open(&id, false);
    EXPECT_FALSE(store->IsSiloRetrievalFailure());
}

}  // namespace
}  // namespace test
}  // namespace vh
