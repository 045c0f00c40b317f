// The sync of a folder: recorded in the call log as a Flush of the folder's path, failed
// (or killed) by a fault injected on that path, refused while the simulated machine is
// down, and a real fsync of the folder otherwise.
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FolderSync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

class FolderSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vh-foldersync.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        vh::fs::ResetAll();
        vh::fs::CallLog::Clear();
        vh::fs::CallLog::Enable(true);
    }
    void TearDown() override {
        vh::fs::CallLog::Enable(false);
        vh::fs::ResetAll();
        if (fd >= 0) ::close(fd);
        ::rmdir(dir.c_str());
    }
    std::string dir;
    int fd = -1;
};

TEST_F(FolderSyncTest, IsLoggedAndMeetsTheFaultsOfItsPath) {
    EXPECT_EQ(0, vh::fs::SyncFolder(fd, dir));
    const std::vector<vh::fs::FsCall> flushes = vh::fs::CallLog::Snapshot(vh::fs::FsOp::Flush);
    ASSERT_EQ(1u, flushes.size());
    EXPECT_EQ(dir, flushes[0].path);

    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Flush;
    fault.pathPart = dir;
    fault.errNo = ENOSPC;
    const int id = vh::fs::InjectFault(fault);
    EXPECT_EQ(ENOSPC, vh::fs::SyncFolder(fd, dir));
    EXPECT_EQ(1u, vh::fs::FaultHits(id));
    EXPECT_EQ(0, vh::fs::SyncFolder(fd, dir)) << "the fault was for one call";
    EXPECT_EQ(0, vh::fs::SyncFolder(fd, "/elsewhere")) << "a fault matches its path only";

    // A crash armed at 0 bytes brings the machine down at the first byte written.
    vh::fs::ArmCrash(0);
    bool crashNow = false;
    vh::fs::detail::AdmitWrite(dir + "/x", 0, 1, crashNow);
    ASSERT_TRUE(vh::fs::HasCrashed());
    EXPECT_EQ(EIO, vh::fs::SyncFolder(fd, dir)) << "nothing reaches a machine that is down";
}

TEST_F(FolderSyncTest, AFolderThatCannotBeSyncedSaysWhy) {
    EXPECT_EQ(EBADF, vh::fs::SyncFolder(-1, dir));
}

}  // namespace
