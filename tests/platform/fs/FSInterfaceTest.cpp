// The file-system access stand-in: file and path operations, the factories, the fault
// table (failed calls, errors and short transfers at a byte, store latency, simulated
// crash), the process's record lock table and the Sorrel path test and lock.
#include "platform/fs/DataServerFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/HPStoreOnceFile.h"
#include "platform/fs/RecordLocks.h"
#include "platform/fs/SorrelFS.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vh::fs::FsFault;
using vh::fs::FsFaultKind;
using vh::fs::FsOp;

namespace {

// Reads through a plain stream, past the library, so faults and the simulated crash cannot change
// what a test sees. A missing file gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a child process can take a write lock on bytes 0 to 1023 of the file.
bool ChildCanWriteLock(const std::string& path) {
    // A separate process is needed because POSIX record locks belong to a process: the test's own
    // request would never conflict with a lock it already holds.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // l_start stays 0 from the initialiser, so the range is bytes 0 to 1023. F_SETLK returns
        // at once instead of waiting, and _exit ends the child without running the test program's
        // exit handlers.
        fl.l_len = 1024;
        ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that cannot open the file, or that a signal ends, also counts as unable to lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Faults, the crash state and byte counts are process-wide, so they are reset on both sides of
// each test.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override { vh::fs::ResetAll(); }
    void TearDown() override { vh::fs::ResetAll(); }
    CFSInitParams params;

    // Reads params at the time of the call. A test that changes params affects the objects made
    // afterwards and not those it already has.
    std::unique_ptr<CFileInterface> File() { return std::unique_ptr<CFileInterface>(CFileInterface::GetFileInterfaceInstance(params)); }
    // Asserts nothing itself: a caller that expects a failure or a short write passes pointers for
    // the error and count, and one that passes none ignores the result.
    void Put(CFileInterface& f, const std::string& s, CKoError* err = nullptr, unsigned int* written = nullptr) {
        unsigned int w = 0;
        CKoError e = f.Write(s.data(), static_cast<unsigned int>(s.size()), w);
        if (err != nullptr) *err = e;
        if (written != nullptr) *written = w;
    }
};

TEST_F(FsTest, FileRoundTripAndErrors) {
    auto f = File();
    EXPECT_FALSE(f->IsValid());
    EXPECT_EQ(f->GetFD(), -1);
    ASSERT_FALSE(f->Open("a.bin", O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE | FSOPEN_HOT_TIER, 0640, 0).IsError());
    EXPECT_TRUE(f->IsValid());
    Put(*f, "hello world");
    int64_t pos = -1;
    ASSERT_FALSE(f->Seek(6, 0, &pos).IsError());
    EXPECT_EQ(pos, 6);
    char buf[32] = {};
    unsigned int got = 0;
    // The buffer is larger than what is left, so 5 of 32 bytes arrive without an error. The end of
    // the file is then a successful read of 0 bytes.
    ASSERT_FALSE(f->Read(buf, sizeof buf, got).IsError());
    EXPECT_EQ(std::string(buf, got), "world");
    ASSERT_FALSE(f->Read(buf, sizeof buf, got).IsError());
    EXPECT_EQ(got, 0u);
    uint64_t size = 0;
    ASSERT_FALSE(f->GetSize(size).IsError());
    EXPECT_EQ(size, 11u);
    ASSERT_FALSE(f->Flush().IsError());
    ASSERT_FALSE(f->SetSize(5).IsError());
    ASSERT_FALSE(f->GetSize(size).IsError());
    // Cutting the 11 bytes to 5 leaves "hello", which the read past the library confirms after the
    // close.
    EXPECT_EQ(size, 5u);
    ASSERT_FALSE(f->Close().IsError());
    EXPECT_FALSE(f->Close().IsError());  // closing twice is harmless
    EXPECT_EQ(Slurp("a.bin"), "hello");

    CKoError err = f->Open("missing/none.bin", O_RDONLY, 0, 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    EXPECT_NE(err.GetText().find("missing/none.bin"), std::string::npos);
    // A failed open leaves the object without a descriptor, so a read reports EBADF instead of
    // reaching the file closed earlier.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Read(buf, 1, got), EBADF));
}

TEST_F(FsTest, FactoriesPickTheFileClass) {
    params.iType = CFSInitParams::FS_TYPE_DATASERVER;
    std::unique_ptr<CFileInterface> ds(CFileInterface::GetFileInterfaceInstance(params));
    EXPECT_NE(dynamic_cast<CDataServerFile*>(ds.get()), nullptr);
    params.iType = CFSInitParams::FS_TYPE_PLAIN;
    params.host.sPath = "/appliance/store1";
    std::unique_ptr<CFileInterface> plain(CFileInterface::GetFileInterfaceInstance(params));
    EXPECT_EQ(dynamic_cast<CHPStoreOnceFile*>(plain.get()), nullptr);
    // The type stays plain and only the path prefix changes, which shows that the factory checks
    // it on each call: the object made just before is not an appliance file, the next one is.
    CHPStoreOnceFile::SetAppliancePathPrefix("/appliance/");
    std::unique_ptr<CFileInterface> app(CFileInterface::GetFileInterfaceInstance(params));
    EXPECT_NE(dynamic_cast<CHPStoreOnceFile*>(app.get()), nullptr);
    // The prefix is process-wide and is put back before the test goes on.
    CHPStoreOnceFile::SetAppliancePathPrefix("");
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    EXPECT_EQ(fs->GetType(), 0);
    EXPECT_EQ(fs->GetInitParams().host.sPath, "/appliance/store1");
    EXPECT_EQ(CFSInitParams().iSubType, -1);
}

TEST_F(FsTest, PathOperations) {
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    // Starts with the opposite of the expected answer, so a call that left it alone would be
    // noticed.
    bool exists = true;
    ASSERT_FALSE(fs->Exists("p.bin", exists).IsError());
    EXPECT_FALSE(exists);
    { std::ofstream("p.bin") << "x"; }
    ASSERT_FALSE(fs->Exists("p.bin", exists).IsError());
    EXPECT_TRUE(exists);
    // A mode that a new file would not get under a usual umask, so the check below can't pass by
    // chance.
    ASSERT_FALSE(fs->ChangeMode("p.bin", 0604).IsError());
    struct stat st;
    ASSERT_FALSE(fs->Stat("p.bin", st).IsError());
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_FALSE(fs->Delete("p.bin", 0).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(fs->Delete("p.bin", 0), ENOENT));

    FsFault f;
    // The fault's other fields keep their defaults, which make the call fail once. The path part
    // matches inside "dir/q.bin", and the injected error comes in place of a look at the disk.
    f.op = FsOp::Exists;
    f.pathPart = "q.bin";
    f.errNo = EACCES;
    vh::fs::InjectFault(f);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(fs->Exists("dir/q.bin", exists), EACCES));
    EXPECT_FALSE(fs->Exists("dir/r.bin", exists).IsError());  // other paths are not affected
}

TEST_F(FsTest, FaultsCountSkipAndTimes) {
    auto f = File();
    FsFault fault;
    fault.op = FsOp::Open;
    fault.pathPart = "x.bin";
    // The first matching call passes, the next two fail and the fourth passes again. Only the
    // failed calls count as hits, hence 2.
    fault.skip = 1;
    fault.times = 2;
    int id = vh::fs::InjectFault(fault);
    const int flags = O_RDWR | O_CREAT;
    EXPECT_FALSE(f->Open("x.bin", flags, 0600, 0).IsError());
    EXPECT_TRUE(f->Open("x.bin", flags, 0600, 0).IsError());
    EXPECT_TRUE(f->Open("x.bin", flags, 0600, 0).IsError());
    EXPECT_FALSE(f->Open("x.bin", flags, 0600, 0).IsError());
    EXPECT_EQ(vh::fs::FaultHits(id), 2u);
    vh::fs::RemoveFault(id);

    fault.pathPart = "x.bin";
    // With this set the path must end in the text. "x.bin.change" contains it but does not end in
    // it, so that open goes through.
    fault.pathEnds = true;
    fault.skip = 0;
    // A count of -1 never runs out, so both opens below fail.
    fault.times = -1;
    vh::fs::InjectFault(fault);
    EXPECT_FALSE(f->Open("x.bin.change", flags, 0600, 0).IsError());
    EXPECT_TRUE(f->Open("x.bin", flags, 0600, 0).IsError());
    EXPECT_TRUE(f->Open("x.bin", flags, 0600, 0).IsError());
}

TEST_F(FsTest, WriteErrorAndShortWriteAtAByte) {
    auto f = File();
    ASSERT_FALSE(f->Open("w.bin", O_RDWR | O_CREAT | O_TRUNC, 0600, 0).IsError());
    FsFault fault;
    fault.op = FsOp::Write;
    fault.kind = FsFaultKind::ErrorAt;
    // The byte is a file offset, not a count within one call. The first write covers 0 to 9 and
    // misses it. The second covers 10 to 19, stores the 5 bytes before offset 15 and then fails.
    fault.atByte = 15;
    fault.errNo = ENOSPC;
    int id = vh::fs::InjectFault(fault);
    CKoError err;
    unsigned int written = 0;
    Put(*f, "0123456789", &err, &written);  // before the byte: untouched, no hit
    EXPECT_FALSE(err.IsError());
    EXPECT_EQ(vh::fs::FaultHits(id), 0u);
    Put(*f, "abcdefghij", &err, &written);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOSPC));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(Slurp("w.bin"), "0123456789abcde");

    fault.kind = FsFaultKind::ShortAt;
    // The cut write left the position at 15, so "XYZW" would cover 15 to 18 and stops at 17 with 2
    // bytes. A short transfer reports no error, so callers must compare the count.
    fault.atByte = 17;
    vh::fs::InjectFault(fault);
    Put(*f, "XYZW", &err, &written);
    EXPECT_FALSE(err.IsError());
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Slurp("w.bin"), "0123456789abcdeXY");
}

TEST_F(FsTest, ReadErrorAtAByte) {
    { std::ofstream("r.bin") << "0123456789"; }
    auto f = File();
    ASSERT_FALSE(f->Open("r.bin", O_RDONLY, 0, 0).IsError());
    FsFault fault;
    fault.op = FsOp::Read;
    fault.kind = FsFaultKind::ErrorAt;
    // The 4 bytes before the offset are delivered along with the error, and the position moves
    // past them: the next read starts at offset 4.
    fault.atByte = 4;
    vh::fs::InjectFault(fault);
    char buf[10];
    unsigned int got = 0;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Read(buf, 10, got), EIO));
    EXPECT_EQ(got, 4u);
    EXPECT_FALSE(f->Read(buf, 10, got).IsError());  // fired once
    EXPECT_EQ(std::string(buf, got), "456789");
}

// A store latency: only reads that do not continue the last read of their file wait, per
// file; the bytes are untouched and a fault on the same read still applies.
TEST_F(FsTest, DelayWaitsOnlyForReadsOutOfOrder) {
    { std::ofstream("a.bin") << "0123456789"; }
    { std::ofstream("b.bin") << "abcdefghij"; }
    auto a = File();
    auto b = File();
    ASSERT_FALSE(a->Open("a.bin", O_RDONLY, 0, 0).IsError());
    ASSERT_FALSE(b->Open("b.bin", O_RDONLY, 0, 0).IsError());
    FsFault delay;
    delay.op = FsOp::Read;
    delay.pathPart = ".bin";
    delay.kind = FsFaultKind::Delay;
    delay.times = -1;
    // Kept tiny because the test judges the delay by the number of hits and not by elapsed time.
    delay.delayUs = 100;
    const int id = vh::fs::InjectFault(delay);
    char buf[10];
    unsigned int got = 0;
    struct Step {
        CFileInterface* file;
        int64_t seekTo;   // -1: read on where the last read ended
        unsigned length;
        const char* bytes;
        unsigned hitsAfter;
    };
    // After reading 4 and 3 bytes, a.bin expects offset 7 next, and the read of b.bin between does
    // not disturb that. Later reads at 2 and 6 do not match the expected 10 and 4, so each adds a
    // hit.
    const Step steps[] = {
        {a.get(), -1, 4, "0123", 1},  // a file's first read waits
        {a.get(), -1, 3, "456", 1},   // in order
        {b.get(), -1, 2, "ab", 2},    // another file: its own first read
        {a.get(), -1, 3, "789", 2},   // a's order is kept apart from b's
        {a.get(), 2, 2, "23", 3},     // a seek back
        {a.get(), 6, 2, "67", 4},     // a seek forward
        {b.get(), -1, 2, "cd", 4},
    };
    for (const Step& s : steps) {
        if (s.seekTo >= 0) {
            ASSERT_FALSE(s.file->Seek(s.seekTo, SEEK_SET).IsError());
        }
        ASSERT_FALSE(s.file->Read(buf, s.length, got).IsError());
        EXPECT_EQ(std::string(buf, got), s.bytes);
        EXPECT_EQ(vh::fs::FaultHits(id), s.hitsAfter) << s.bytes;
    }
    FsFault error;
    error.op = FsOp::Read;
    error.kind = FsFaultKind::Fail;
    vh::fs::InjectFault(error);
    // The last read of a.bin ended at offset 8, so going back to 0 is out of order. The delay
    // takes its fifth hit although the second fault fails the same read.
    ASSERT_FALSE(a->Seek(0, SEEK_SET).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(a->Read(buf, 4, got), EIO));
    EXPECT_EQ(vh::fs::FaultHits(id), 5u);
}

TEST_F(FsTest, CrashCutsWritesAndTakesTheMachineDown) {
    auto a = File();
    auto b = File();
    ASSERT_FALSE(a->Open("a.bin", O_RDWR | O_CREAT | O_TRUNC, 0600, 0).IsError());
    ASSERT_FALSE(b->Open("b.bin", O_RDWR | O_CREAT | O_TRUNC, 0600, 0).IsError());
    vh::fs::ResetWrittenBytes();
    // The limit counts bytes over all files: a.bin takes 10, which leaves 3 of the 13 for b.bin.
    // The write that crosses the limit is cut there and fails.
    vh::fs::ArmCrash(13);
    CKoError err;
    Put(*a, "0123456789");
    EXPECT_FALSE(vh::fs::HasCrashed());
    unsigned int written = 0;
    Put(*b, "abcdefghij", &err, &written);
    EXPECT_TRUE(vh::fs::HasCrashed());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(vh::fs::WrittenBytes(), 13u);
    // Down: nothing changes any more, reads still work.
    Put(*a, "more", &err);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(a->Flush().IsError());
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    EXPECT_TRUE(fs->Delete("a.bin", 0).IsError());
    auto c = File();
    // Opening with O_TRUNC would change the file, so it is refused while the machine is down. The
    // read-only open that follows is allowed.
    EXPECT_TRUE(c->Open("a.bin", O_RDWR | O_TRUNC, 0, 0).IsError());
    ASSERT_FALSE(c->Open("a.bin", O_RDONLY, 0, 0).IsError());
    EXPECT_EQ(Slurp("a.bin"), "0123456789");
    EXPECT_EQ(Slurp("b.bin"), "abc");
    vh::fs::ResetCrash();
    // The object opened before the crash is usable again after the reset without being reopened.
    Put(*a, "more", &err);
    EXPECT_FALSE(err.IsError());
}

TEST_F(FsTest, CrashWithSectorGranularityRoundsTheCutDown) {
    auto a = File();
    ASSERT_FALSE(a->Open("s.bin", O_RDWR | O_CREAT | O_TRUNC, 0600, 0).IsError());
    // The limit of 1000 is rounded down to a whole number of 512-byte sectors, so one sector of
    // the 1500 bytes reaches the file.
    vh::fs::ArmCrash(1000, "s.bin", 512);
    std::string block(1500, 'z');
    CKoError err;
    unsigned int written = 0;
    Put(*a, block, &err, &written);
    EXPECT_EQ(written, 512u);
    EXPECT_EQ(Slurp("s.bin").size(), 512u);
}

TEST_F(FsTest, TransferCountersCountOnlyCloudFiles) {
    auto plain = File();
    ASSERT_FALSE(plain->Open("t.bin", O_RDWR | O_CREAT | O_TRUNC, 0600, 0).IsError());
    // 3 << 20 is 3 MiB. The plain file takes as much as the cloud file later, so its count of 0
    // comes from the file type and not from a small transfer.
    Put(*plain, std::string(3 << 20, 'a'));
    EXPECT_EQ(plain->GetUploadedMB(), 0);
    params.iType = CFSInitParams::FS_TYPE_CLOUD;
    auto cloud = File();
    ASSERT_FALSE(cloud->Open("t.bin", O_RDWR | FSOPEN_CLOUD, 0, 0).IsError());
    std::string big(3 << 20, 'b');
    Put(*cloud, big);
    EXPECT_EQ(cloud->GetUploadedMB(), 3);
    ASSERT_FALSE(cloud->Seek(0, 0).IsError());
    unsigned int got = 0;
    // Reads less than was uploaded, so that 2 against 3 shows the two counters are kept apart.
    ASSERT_FALSE(cloud->Read(&big[0], 2 << 20, got).IsError());
    EXPECT_EQ(cloud->GetDownloadedMB(), 2);
    cloud->ResetDownloadedMB();
    cloud->ResetUploadedMB();
    EXPECT_EQ(cloud->GetDownloadedMB(), 0);
    EXPECT_EQ(cloud->GetUploadedMB(), 0);
}

// The process's record lock survives the close of another descriptor of the same file
// and goes with its last holder.
TEST_F(FsTest, RecordLockIsKeptUntilItsLastHolder) {
    auto holder = File();
    ASSERT_FALSE(holder->Open("l.bin", O_RDWR | O_CREAT, 0600, 0).IsError());
    pid_t other = 0;
    ASSERT_EQ(CFSRecordLocks::Lock(holder->GetFD(), true, 0, 1024, &other), 0);
    // The same range is held a second time, now for reading. The table counts holders, so each
    // Lock needs its own Unlock with the same flag.
    ASSERT_EQ(CFSRecordLocks::Lock(holder->GetFD(), false, 0, 1024, &other), 0);  // a second holder
    EXPECT_EQ(CFSRecordLocks::Holders(holder->GetFD()), 2);
    {
        auto reader = File();
        ASSERT_FALSE(reader->Open("l.bin", O_RDONLY, 0, 0).IsError());
        ASSERT_FALSE(reader->Close().IsError());  // would drop a plain POSIX lock
    }
    EXPECT_FALSE(ChildCanWriteLock("l.bin"));
    // Giving up the write holder must not free the range: the remaining read lock still keeps a
    // child from taking a write lock.
    ASSERT_EQ(CFSRecordLocks::Unlock(holder->GetFD(), true, 0, 1024), 0);
    EXPECT_FALSE(ChildCanWriteLock("l.bin"));  // the read holder remains
    ASSERT_EQ(CFSRecordLocks::Unlock(holder->GetFD(), false, 0, 1024), 0);
    EXPECT_TRUE(ChildCanWriteLock("l.bin"));
    // With no holder left there is nothing to give back. The error number is the return value
    // itself.
    EXPECT_EQ(CFSRecordLocks::Unlock(holder->GetFD(), false, 0, 1024), EINVAL);
}

TEST_F(FsTest, DataServerFileLock) {
    params.iType = CFSInitParams::FS_TYPE_DATASERVER;
    params.iSubType = 4;
    CDataServerFile f(params);
    // A lock before the open is refused with the Win32 code 87, an invalid parameter, and the
    // object can still be opened and locked afterwards.
    EXPECT_TRUE(FXErrorUtil::IsWin32(f.Lock(true), 87));
    ASSERT_FALSE(f.Open("d.bin", O_RDWR | O_CREAT, 0600, 0).IsError());
    ASSERT_FALSE(f.Lock(false).IsError());
    EXPECT_TRUE(f.IsLocked());
    EXPECT_FALSE(ChildCanWriteLock("d.bin"));
    ASSERT_FALSE(f.Unlock().IsError());
    EXPECT_TRUE(ChildCanWriteLock("d.bin"));
    // Locked again with no Unlock to follow, so that the close below is the only thing that can
    // release it.
    ASSERT_FALSE(f.Lock(false).IsError());
    ASSERT_FALSE(f.Close().IsError());  // a close gives the lock back
    EXPECT_TRUE(ChildCanWriteLock("d.bin"));
}

TEST_F(FsTest, SorrelPathsOnlyWhenConfigured) {
    EXPECT_FALSE(CSorrelFS::IsSorrelPath("/sorrel/vol/a"));
    // The roots are static state shared by all callers. With none set no path matches, and the
    // test clears them again below.
    CSorrelFS::SetSorrelRoots({"/sorrel/vol"});
    EXPECT_TRUE(CSorrelFS::IsSorrelPath("/sorrel/vol/a"));
    EXPECT_TRUE(CSorrelFS::IsSorrelPath("/sorrel/vol"));
    // A root matches whole path components: "/sorrel/volume" begins with the same text as
    // "/sorrel/vol" but is another folder.
    EXPECT_FALSE(CSorrelFS::IsSorrelPath("/sorrel/volume/a"));
    EXPECT_FALSE(CSorrelFS::IsSorrelPath(static_cast<const char*>(nullptr)));
    CSorrelFS::SetSorrelRoots({});
    EXPECT_FALSE(CSorrelFS::IsSorrelPath("/sorrel/vol/a"));

    { std::ofstream("k.bin") << "x"; }
    CSorrelLock first(params, "k.bin", nullptr);
    CSorrelLock second(params, "k.bin", nullptr);
    EXPECT_EQ(first.TryLock(), 0);
    // Two lock objects in one process exclude each other here, which plain POSIX record locks
    // would not do.
    EXPECT_NE(second.TryLock(), 0);
    EXPECT_EQ(first.Unlock(), 0);
    EXPECT_EQ(second.TryLock(), 0);
    CSorrelLock missing(params, "nope.bin", nullptr);
    // Creating a lock for a missing file raises nothing; the problem shows only as the error
    // number TryLock returns.
    EXPECT_EQ(missing.TryLock(), ENOENT);
}

}  // namespace
