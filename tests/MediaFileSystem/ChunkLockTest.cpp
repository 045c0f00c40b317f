// The chunk lock of compactions: an exclusive lock between processes on one file of the
// chunk folder, taken without blocking (400 attempts 5 ms apart), shared with the
// container index's own lock on bytes 0 to 1023 inside one process, and released
// without dropping that lock.
#include "IndexFileTestUtil.h"

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/DataServerFile.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/ChildRecordLock.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace idxtest;
using ::testing::HasSubstr;
using vh::test::ChildRecordLock;
using vh::test::ProbeRecordLockFromChild;

namespace {

const off_t kToEnd = 0;           // a record lock's length that reaches to the end of the file
const off_t kFar = 1 << 20;       // an offset well beyond the container index's 1024 bytes

class ChunkLockTest : public IndexFileTest {
protected:
    std::string folder;
    std::string idxPath;
    std::string compactLockPath;

    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        folder = std::string(cwd) + "/CHUNK_7";
        ASSERT_EQ(::mkdir(folder.c_str(), 0770), 0);
        idxPath = folder + "/SFILE_CONTAINER.idx";
        compactLockPath = folder + "/.compactlock";
    }
    void TearDown() override {
        vh::clk::Reset();
        vh::fs::CallLog::Enable(false);
    }

    // A container index with one entry, as the store writes it.
    void MakeContainerIndex() {
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create(idxPath));
        SSfileContainerIndexEntry e = ContEntry(1);
        ASSERT_OK(idx.AddEntry(&e));
        ASSERT_OK(idx.Close());
    }
};

TEST_F(ChunkLockTest, NullContextIsRefusedWithoutALine) {
    vh::base::EvDebugCapture log;
    const CKoError err = SingleInstancer_FS::LockChunkForCompaction(nullptr, nullptr, true);
    EXPECT_TRUE(FXErrorUtil::IsMM(err, 103)) << err.AsString();
    EXPECT_TRUE(log.lines().empty());
}

// The lock file is made when absent, for the store's user only (whatever the umask), and stays
// after the unlock; the lock covers the whole file for other processes.
TEST_F(ChunkLockTest, LockCreatesTheLockFileAndUnlockKeepsIt) {
    for (const bool useSfileIdx : {true, false}) {
        SCOPED_TRACE(useSfileIdx ? "SFILE_CONTAINER.idx" : ".compactlock");
        const std::string& path = useSfileIdx ? idxPath : compactLockPath;
        const mode_t oldMask = ::umask(0);
        SCmpctChnkLockCtx ctx(params, folder, nullptr);
        ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, useSfileIdx));
        ::umask(oldMask);
        EXPECT_TRUE(ctx.IsLocked());
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ProbeRecordLockFromChild(path, false, 0, 1024), ::getpid());
        EXPECT_EQ(ProbeRecordLockFromChild(path, false, kFar, 1), ::getpid());

        EXPECT_EQ(ctx.Unlock(), 0);
        EXPECT_FALSE(ctx.IsLocked());
        EXPECT_TRUE(ctx.m_sChunkFolder.empty());
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(ProbeRecordLockFromChild(path, true, 0, kToEnd), 0);
        EXPECT_EQ(ctx.Unlock(), 0);  // not locked: nothing to do
    }
}

TEST_F(ChunkLockTest, LockedContextSucceedsAtOnceWhicheverFileIsAsked) {
    SCmpctChnkLockCtx ctx(params, folder, nullptr);
    ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true));
    vh::fs::CallLog::Enable(true);
    EXPECT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, false));
    EXPECT_TRUE(vh::fs::CallLog::Snapshot().empty());
    EXPECT_NE(::access(compactLockPath.c_str(), F_OK), 0);
    EXPECT_EQ(ctx.GetLockFilePath(false), compactLockPath);
}

// Another process that has the container index open (its read lock on bytes 0 to 1023)
// keeps the chunk lock off: 400 attempts, 399 pauses of 5 ms, then the line with the
// system's errno and the holder's process id.
TEST_F(ChunkLockTest, AnotherProcessReadingTheIndexMakesTheLockGiveUp) {
    MakeContainerIndex();
    ChildRecordLock reader(idxPath, false, 0, 1024);
    ASSERT_TRUE(reader.locked());
    vh::clk::SetScale(0);
    vh::KoSleepClear();
    vh::fs::CallLog::Enable(true);
    EvDebug log;
    vh::base::EvDebugCapture lines;

    SCmpctChnkLockCtx ctx(params, folder, &log);
    const CKoError err = SingleInstancer_FS::LockChunkForCompaction(&ctx, &log, true);

    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EACCES)) << err.AsString();
    EXPECT_FALSE(ctx.IsLocked());
    EXPECT_EQ(vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, "SFILE_CONTAINER.idx").size(), 400u);
    EXPECT_EQ(vh::KoSleepCount(), 399u);
    EXPECT_EQ(vh::KoSleepTotalMs(), 399u * 5);
    ASSERT_EQ(lines.count("Cannot create/open lock file at [" + idxPath + "]"), 1u);
    const std::string line = lines.lines().back();
    EXPECT_THAT(line, HasSubstr("LockChunkForComp"));
    EXPECT_THAT(line, ::testing::AnyOf(HasSubstr("Errno [11]"), HasSubstr("Errno [13]")));
    EXPECT_THAT(line, HasSubstr("Locking pid [" + std::to_string(reader.pid()) + "]"));
    // Nothing of the failed attempts is left locked.
    EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, kFar, 1), 0);
}

// Descriptors this process has open.
size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// A refused chunk lock leaves no descriptor behind, also while this process has the
// container index open (its lock keeps any descriptor of the file from being closed):
// however many attempts, calls and recovery tries another process's read lock refuses,
// the process keeps at most the one descriptor the index's lock holds, and none once the
// index is closed.
TEST_F(ChunkLockTest, RefusedLocksLeaveNoDescriptorsBehind) {
    struct Case {
        const char* what;
        int calls;        // refused LockChunkForCompaction calls
        bool recovery;    // then a recovery of a container with a ".compact2" companion
    };
    const Case cases[] = {
        {"one refused lock", 1, false},
        {"ten refused locks", 10, false},
        {"a recovery that tries 30 times", 0, true},
    };
    MakeContainerIndex();
    const std::string container = folder + "/SFILE_CONTAINER_001";
    WriteBytes(container, std::vector<uint8_t>(200, 1));
    WriteBytes(container + ".compact2", std::vector<uint8_t>(100, 2));
    vh::clk::SetScale(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = OpenDescriptors();
        {
            ContIdx idx(nullptr, &params);
            ASSERT_OK(idx.Open(idxPath, 1));
            ChildRecordLock reader(idxPath, false, 0, 1024);
            ASSERT_TRUE(reader.locked());
            const size_t indexOpen = OpenDescriptors();
            for (int i = 0; i < c.calls; ++i) {
                SCmpctChnkLockCtx ctx(params, folder, nullptr);
                EXPECT_TRUE(FXErrorUtil::IsErrNo(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true), EACCES));
                EXPECT_LE(OpenDescriptors(), indexOpen + 1) << "after call " << i + 1;
            }
            if (c.recovery) {
                vh::KoSleepClear();
                const CKoError err = SingleInstancer_FS::RecoverCompactableFileByParams(
                    params, container.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
                EXPECT_TRUE(err.IsError());
                EXPECT_GE(vh::KoSleepCount(), 30u * 399u) << "30 tries of 400 attempts";
                EXPECT_LE(OpenDescriptors(), indexOpen + 1);
                EXPECT_TRUE(std::filesystem::exists(container + ".compact2")) << "nothing recovered without the lock";
            }
            ASSERT_OK(idx.Close());
        }
        EXPECT_EQ(OpenDescriptors(), before) << "nothing is left once the index is closed";
    }
}

// On a data server the lock file is the data server's file, locked with its own lock.
TEST_F(ChunkLockTest, DataServerLockFileUsesItsOwnLock) {
    params.iType = CFSInitParams::FS_TYPE_DATASERVER;
    SCmpctChnkLockCtx ctx(params, folder, nullptr);
    ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, false));
    EXPECT_NE(dynamic_cast<CDataServerFile*>(ctx.m_pLockFile), nullptr);
    EXPECT_EQ(ProbeRecordLockFromChild(compactLockPath, false, kFar, 1), ::getpid());
    {
        ChildRecordLock other(compactLockPath, false, 0, 1);
        EXPECT_FALSE(other.locked());
    }
    EXPECT_EQ(ctx.Unlock(), 0);
    EXPECT_EQ(ProbeRecordLockFromChild(compactLockPath, true, 0, kToEnd), 0);
}

// Errors that are not "held by another process" end at the first attempt.
TEST_F(ChunkLockTest, OtherOpenErrorsAreNotRetried) {
    vh::fs::CallLog::Enable(true);
    vh::KoSleepClear();
    SCmpctChnkLockCtx ctx(params, folder + "/missing", nullptr);
    const CKoError err = SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT)) << err.AsString();
    EXPECT_EQ(vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open).size(), 1u);
    EXPECT_EQ(vh::KoSleepCount(), 0u);
}

TEST_F(ChunkLockTest, FailedFlushKeepsNoLock) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Flush;
    f.pathPart = "SFILE_CONTAINER.idx";
    vh::fs::InjectFault(f);
    vh::base::EvDebugCapture lines;
    SCmpctChnkLockCtx ctx(params, folder, nullptr);
    const CKoError err = SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO)) << err.AsString();
    EXPECT_FALSE(ctx.IsLocked());
    EXPECT_TRUE(lines.contains("Cannot flush lock file at [" + idxPath + "]"));
    EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 0, kToEnd), 0);
}

// One process: the container index open and the chunk lock share the file. Whichever
// goes first, the other's lock stays exactly as it was, and nothing is left locked once
// both are gone.
TEST_F(ChunkLockTest, ChunkLockAndIndexLockOfOneProcessNeverDropEachOther) {
    MakeContainerIndex();
    const pid_t self = ::getpid();
    {
        SCOPED_TRACE("index first, chunk lock released first");
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Open(idxPath, 1));
        SCmpctChnkLockCtx ctx(params, folder, nullptr);
        ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true));
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, 0, 1024), self);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, kFar, 1), self);
        EXPECT_EQ(ctx.Unlock(), 0);
        // The index's read lock is left, and only it.
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, 0, 1024), 0);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 0, 1024), self);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 1024, kToEnd), 0);
        ASSERT_OK(idx.Close());
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 0, kToEnd), 0);
    }
    {
        SCOPED_TRACE("chunk lock first, released while the index is open");
        SCmpctChnkLockCtx ctx(params, folder, nullptr);
        ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true));
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Open(idxPath, 1));
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, kFar, 1), self);
        EXPECT_EQ(ctx.Unlock(), 0);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 0, 1024), self);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 1024, kToEnd), 0);
        ASSERT_OK(idx.Close());
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 0, kToEnd), 0);
    }
    {
        SCOPED_TRACE("index closed while the chunk lock is held");
        SCmpctChnkLockCtx ctx(params, folder, nullptr);
        ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&ctx, nullptr, true));
        {
            ContIdx idx(nullptr, &params);
            ASSERT_OK(idx.Open(idxPath, 2));
            ASSERT_OK(idx.Close());
        }
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, 0, 1024), self);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, false, kFar, 1), self);
        EXPECT_EQ(ctx.Unlock(), 0);
        EXPECT_EQ(ProbeRecordLockFromChild(idxPath, true, 0, kToEnd), 0);
    }
}

}  // namespace
