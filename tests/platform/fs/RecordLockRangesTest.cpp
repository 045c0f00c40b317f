// The process-wide record-lock table with holders of different byte ranges on one file:
// what another process sees after each lock and unlock, and a refused lock that changes
// nothing of what the process held before.
#include <gtest/gtest.h>

#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/RecordLocks.h"
#include "tests/support/ChildRecordLock.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

using vh::test::ChildRecordLock;
using vh::test::ProbeRecordLockFromChild;

namespace {

const off_t kToEnd = 0;

class RecordLockRangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        vh::fs::ResetAll();
        file.reset(new CFileInterface(CFSInitParams()));
        ASSERT_FALSE(file->Open("r.bin", O_RDWR | O_CREAT, 0600, 0).IsError());
        fd = file->GetFD();
    }
    void TearDown() override { vh::fs::ResetAll(); }

    // What another process is shown for a write lock (`write`) or a read lock on the
    // stretch: 0 free, else the holder's pid.
    pid_t Probe(bool write, off_t start, off_t length) { return ProbeRecordLockFromChild("r.bin", write, start, length); }

    std::unique_ptr<CFileInterface> file;
    int fd = -1;
    const pid_t self = ::getpid();
};

// The container index's read lock on bytes 0 to 1023 and a whole-file write lock of the
// same process, released in either order.
TEST_F(RecordLockRangesTest, HoldersOfDifferentRangesKeepExactlyTheirOwnStretches) {
    for (const bool wholeFirst : {false, true}) {
        SCOPED_TRACE(wholeFirst ? "whole-file lock released first" : "range lock released first");
        ASSERT_EQ(CFSRecordLocks::Lock(fd, false, 0, 1024, nullptr), 0);
        ASSERT_EQ(CFSRecordLocks::Lock(fd, true, 0, kToEnd, nullptr), 0);
        EXPECT_EQ(CFSRecordLocks::Holders(fd), 2);
        EXPECT_EQ(Probe(false, 0, 1024), self);
        EXPECT_EQ(Probe(false, 1 << 20, 1), self);
        if (wholeFirst) {
            ASSERT_EQ(CFSRecordLocks::Unlock(fd, true, 0, kToEnd), 0);
            EXPECT_EQ(Probe(false, 0, 1024), 0);
            EXPECT_EQ(Probe(true, 0, 1024), self);
            EXPECT_EQ(Probe(true, 1024, kToEnd), 0);
            ASSERT_EQ(CFSRecordLocks::Unlock(fd, false, 0, 1024), 0);
        } else {
            ASSERT_EQ(CFSRecordLocks::Unlock(fd, false, 0, 1024), 0);
            EXPECT_EQ(Probe(false, 0, 1024), self);
            EXPECT_EQ(Probe(false, 1 << 20, 1), self);
            ASSERT_EQ(CFSRecordLocks::Unlock(fd, true, 0, kToEnd), 0);
        }
        EXPECT_EQ(Probe(true, 0, kToEnd), 0);
        EXPECT_EQ(CFSRecordLocks::Holders(fd), 0);
    }
}

// A whole-file write lock that another process's read lock beyond byte 1023 refuses:
// the refusal names that process, and the read lock this process held on bytes 0 to
// 1023 is a read lock still (not left turned into a write lock).
TEST_F(RecordLockRangesTest, RefusedLockPutsBackWhatItHadChanged) {
    ASSERT_EQ(CFSRecordLocks::Lock(fd, false, 0, 1024, nullptr), 0);
    pid_t holder = 0;
    {
        ChildRecordLock other("r.bin", false, 4096, 100);
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(CFSRecordLocks::Lock(fd, true, 0, kToEnd, &holder), EAGAIN);
        EXPECT_EQ(holder, other.pid());
        EXPECT_EQ(CFSRecordLocks::Holders(fd), 1);
        EXPECT_EQ(Probe(false, 0, 1024), 0);
        EXPECT_EQ(Probe(true, 0, 1024), self);
        EXPECT_EQ(Probe(true, 1024, 1024), 0);
    }
    EXPECT_EQ(CFSRecordLocks::Unlock(fd, true, 0, kToEnd), EINVAL);  // never held
    ASSERT_EQ(CFSRecordLocks::Unlock(fd, false, 0, 1024), 0);
    EXPECT_EQ(Probe(true, 0, kToEnd), 0);
}

// A descriptor of the file closed while a holder remains is kept open until the last
// holder goes, whichever range that holder has.
TEST_F(RecordLockRangesTest, CloseOfAnotherDescriptorWaitsForTheLastHolder) {
    ASSERT_EQ(CFSRecordLocks::Lock(fd, true, 0, kToEnd, nullptr), 0);
    ASSERT_EQ(CFSRecordLocks::Lock(fd, false, 0, 1024, nullptr), 0);
    {
        CFileInterface other{CFSInitParams()};
        ASSERT_FALSE(other.Open("r.bin", O_RDONLY, 0, 0).IsError());
        ASSERT_FALSE(other.Close().IsError());
    }
    ASSERT_EQ(CFSRecordLocks::Unlock(fd, true, 0, kToEnd), 0);
    EXPECT_EQ(Probe(true, 0, 1024), self);
    ASSERT_EQ(CFSRecordLocks::Unlock(fd, false, 0, 1024), 0);
    EXPECT_EQ(Probe(true, 0, kToEnd), 0);
}

}  // namespace
