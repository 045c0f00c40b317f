// The container index lock: another process is excluded (a writer excludes everyone, a
// reader excludes writers), objects of one process share the lock, and the lock stays
// until its last holder in the process lets go.
#include "IndexFileTestUtil.h"

#include "platform/fs/SorrelFS.h"
#include "tests/support/ChildRecordLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace idxtest;

namespace {

// A child process that holds a POSIX record lock on bytes 0 to 1023 of a file until the
// object goes.
class ChildLock : public vh::test::ChildRecordLock {
public:
    ChildLock(const std::string& path, bool write) : ChildRecordLock(path, write, 0, 1024) {}
};

// Asks a child process whether it can take a record lock of the type on bytes 0 to 1023;
// returns 0 when it could, else the pid of the holder it was shown (-1 when unknown).
pid_t ProbeFromChild(const std::string& path, bool write) {
    return vh::test::ProbeRecordLockFromChild(path, write, 0, 1024);
}

class IndexLockTest : public ::testing::Test {
protected:
    FsFaultGuard faults;
    CFSInitParams params = PlainParams();

    void SetUp() override {
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("c.idx"));
        SSfileContainerIndexEntry e = ContEntry(1);
        ASSERT_OK(idx.AddEntry(&e));
        ASSERT_OK(idx.Close());
    }
};

TEST_F(IndexLockTest, AnotherProcessWriterExcludesReadersAndWriters) {
    ChildLock other("c.idx", true);
    ASSERT_TRUE(other.locked());
    for (int mode : {1, 2}) {
        ContIdx idx(nullptr, &params);
        CKoError err = idx.Open("c.idx", mode);
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 13)) << err.AsString();
        EXPECT_NE(err.GetText().find("LockedPID:" + std::to_string(other.pid())), std::string::npos) << err.GetText();
        EXPECT_EQ(err.GetText().find("Unable to aquire the Lock to File [c.idx] ErrorNo:"), 0u) << err.GetText();
        EXPECT_FALSE(idx.IsOpen());
        EXPECT_FALSE(idx.IsValid());
    }
    // A create refused by the lock leaves the holder's index as it was.
    const std::vector<uint8_t> before = FileBytes("c.idx");
    ContIdx creator(nullptr, &params);
    EXPECT_TRUE(FXErrorUtil::IsWin32(creator.Create("c.idx"), 13));
    EXPECT_EQ(FileBytes("c.idx"), before);
}

TEST_F(IndexLockTest, AnotherProcessReaderExcludesOnlyWriters) {
    ChildLock other("c.idx", false);
    ASSERT_TRUE(other.locked());
    ContIdx reader(nullptr, &params);
    ASSERT_OK(reader.Open("c.idx", 1));
    EXPECT_EQ(reader.EntryCount(), 1u);
    ContIdx writer(nullptr, &params);
    CKoError err = writer.Open("c.idx", 2);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 13));
    EXPECT_NE(err.GetText().find("LockedPID:" + std::to_string(other.pid())), std::string::npos) << err.GetText();
}

TEST_F(IndexLockTest, ThisProcessHoldsOffOthersWhileOpen) {
    ContIdx reader(nullptr, &params);
    ASSERT_OK(reader.Open("c.idx", 1));
    EXPECT_EQ(ProbeFromChild("c.idx", true), ::getpid());
    EXPECT_EQ(ProbeFromChild("c.idx", false), 0);  // readers share
    ASSERT_OK(reader.Close());
    EXPECT_EQ(ProbeFromChild("c.idx", true), 0);
}

// Two objects of one process never block each other, and the second one's close does not
// take the lock away from the first.
TEST_F(IndexLockTest, ObjectsOfOneProcessShareTheLockUntilTheLastCloses) {
    ContIdx first(nullptr, &params);
    ASSERT_OK(first.Open("c.idx", 2));
    {
        ContIdx second(nullptr, &params);
        ASSERT_OK(second.Open("c.idx", 2));
        ContIdx third(nullptr, &params);
        ASSERT_OK(third.Open("c.idx", 1));
        ASSERT_OK(third.TryOpen("c.idx"));  // opens and closes a descriptor of its own
        ASSERT_OK(third.Close());
        ASSERT_OK(second.Close());
    }
    EXPECT_EQ(ProbeFromChild("c.idx", false), ::getpid());
    SSfileContainerIndexEntry e = ContEntry(2);
    ASSERT_OK(first.AddEntry(&e));
    ASSERT_OK(first.Close());
    EXPECT_EQ(ProbeFromChild("c.idx", true), 0);

    ContIdx check(nullptr, &params);
    ASSERT_OK(check.Open("c.idx", 1));
    EXPECT_EQ(check.EntryCount(), 2u);
}

TEST_F(IndexLockTest, ReaderLeftAloneAfterWriterKeepsAReadLock) {
    ContIdx reader(nullptr, &params);
    ASSERT_OK(reader.Open("c.idx", 1));
    {
        ContIdx writer(nullptr, &params);
        ASSERT_OK(writer.Open("c.idx", 2));
        EXPECT_EQ(ProbeFromChild("c.idx", false), ::getpid());  // a writer in the process
        ASSERT_OK(writer.Close());
    }
    EXPECT_EQ(ProbeFromChild("c.idx", false), 0);
    EXPECT_EQ(ProbeFromChild("c.idx", true), ::getpid());
}

TEST_F(IndexLockTest, ChunkMetadataIndexIsNeverLocked) {
    {
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("m.idx"));
        ASSERT_OK(idx.Close());
    }
    ChildLock other("m.idx", true);
    ASSERT_TRUE(other.locked());
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("m.idx", 2));
}

TEST_F(IndexLockTest, DataServerFilesLockThroughTheirOwnLock) {
    CFSInitParams ds = PlainParams();
    ds.iType = CFSInitParams::FS_TYPE_DATASERVER;
    ds.iSubType = 4;
    ChildLock other("c.idx", true);
    ASSERT_TRUE(other.locked());
    ContIdx idx(nullptr, &ds);
    CKoError err = idx.Open("c.idx", 1);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 13)) << err.AsString();
    EXPECT_NE(err.GetText().find("LockedPID:" + std::to_string(other.pid())), std::string::npos) << err.GetText();

    ds.iSubType = 1;  // SAN or FC data servers are not locked
    ContIdx unlocked(nullptr, &ds);
    ASSERT_OK(unlocked.Open("c.idx", 2));
}

TEST_F(IndexLockTest, SorrelPathsLockThroughTheSorrelLock) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    CSorrelFS::SetSorrelRoots({cwd});
    const std::string path = std::string(cwd) + "/c.idx";
    ASSERT_TRUE(CSorrelFS::IsSorrelPath(path));
    ContIdx first(nullptr, &params);
    ASSERT_OK(first.Open(path, 2));
    ContIdx second(nullptr, &params);
    CKoError err = second.Open(path, 1);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 13));
    EXPECT_EQ(err.GetText(), "Unable to aquire the Lock to File [" + path + "]. iRet [11]");
    ASSERT_OK(first.Close());
    ASSERT_OK(second.Open(path, 1));
    ASSERT_OK(second.Close());
    CSorrelFS::SetSorrelRoots({});
}

}  // namespace
