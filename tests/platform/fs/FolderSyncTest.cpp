// The sync of a folder held open: recorded in the call log as a SyncFolder of its path, failed
// (or killed) by a fault injected on that path, refused while the simulated machine is
// down, and a real fsync of the folder otherwise.
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FSInterface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// 0, or the errno of a failed sync.
int Errno(const CKoError& rc) { return rc.IsError() ? static_cast<int>(rc.GetNumber()) : 0; }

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
    EXPECT_EQ(0, Errno(vh::fs::SyncFolderAt(fd, dir)));
    const std::vector<vh::fs::FsCall> flushes = vh::fs::CallLog::Snapshot(vh::fs::FsOp::SyncFolder);
    ASSERT_EQ(1u, flushes.size());
    EXPECT_EQ(dir, flushes[0].path);

    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::SyncFolder;
    fault.pathPart = dir;
    fault.errNo = ENOSPC;
    const int id = vh::fs::InjectFault(fault);
    EXPECT_EQ(ENOSPC, Errno(vh::fs::SyncFolderAt(fd, dir)));
    EXPECT_EQ(1u, vh::fs::FaultHits(id));
    EXPECT_EQ(0, Errno(vh::fs::SyncFolderAt(fd, dir))) << "the fault was for one call";
    EXPECT_EQ(0, Errno(vh::fs::SyncFolderAt(fd, "/elsewhere"))) << "a fault matches its path only";

    // A crash armed at 0 bytes brings the machine down at the first byte written.
    vh::fs::ArmCrash(0);
    bool crashNow = false;
    vh::fs::detail::AdmitWrite(dir + "/x", 0, 1, crashNow);
    ASSERT_TRUE(vh::fs::HasCrashed());
    EXPECT_EQ(EIO, Errno(vh::fs::SyncFolderAt(fd, dir))) << "nothing reaches a machine that is down";
}

TEST_F(FolderSyncTest, AFolderThatCannotBeSyncedSaysWhy) {
    EXPECT_EQ(EBADF, Errno(vh::fs::SyncFolderAt(-1, dir)));
}

}  // namespace
