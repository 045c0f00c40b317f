// The file-system access library's call log, its rename methods, the durable delete and
// the exception raised under an impersonated identity.
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/RecordLocks.h"
#include "tests/support/SFileFormatHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vh::fs::CallLog;
using vh::fs::FsCall;
using vh::fs::FsFault;
using vh::fs::FsOp;

namespace {

using vh::test::ReadBytes;

// Uses lstat so that a symbolic link counts as present even when its target is gone. Any lstat
// failure reads as absent.
bool PathPresent(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Hidden copies left in a folder.
int HiddenLeft(const std::string& folder) {
    // Counts the entries whose name begins with ".rename-"; rfind with position 0 can match only
    // at the start. A folder that can't be opened gives 0.
    int n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (struct dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind(".rename-", 0) == 0 ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

// The call log, the fault table and the impersonation fault are shared by the whole process, so
// the fixture clears them around each test. Nothing a test injects or records may reach the next
// one, even when an ASSERT ends it early.
class FsCallLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        vh::fs::ResetAll();
        CallLog::Clear();
        // Recording starts only after the old entries are gone, so what Lines() returns begins
        // with the test's own first call.
        CallLog::Enable(true);
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        // The log shows paths as the caller gave them. Building each path from the working
        // directory gives the tests full paths to compare with.
        dir = cwd;
        fs.reset(CFSInterface::GetFSInterfaceInstance(params));
    }
    void TearDown() override {
        CallLog::Enable(false);
        CallLog::Clear();
        vh::fs::ResetAll();
        // Done here as well as in the test that sets it, because a failed ASSERT there would skip
        // its own reset.
        vh::base::SetImpersonationFaultAfter(0);
    }
    // Writes through a plain stream, so the call adds nothing to the log and meets no injected
    // fault. The stream is a temporary that is closed before the chmod, and the chmod sets the
    // mode exactly, whatever the umask made of it at creation.
    void Put(const std::string& name, const std::string& bytes, mode_t mode = 0660) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        ::chmod((dir + "/" + name).c_str(), mode);
    }
    // Turns the whole log into text in recorded order, so a test can compare the sequence and the
    // arguments in one step.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const FsCall& c : CallLog::Snapshot()) out.push_back(vh::fs::Describe(c));
        return out;
    }

    std::string dir;
    CFSInitParams params;
    std::unique_ptr<CFSInterface> fs;
};

TEST_F(FsCallLogTest, RecordsEveryFileOperationWithItsArguments) {
    const std::string p = dir + "/SFILE_CONTAINER_001";
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    ASSERT_FALSE(f->Open(p.c_str(), O_RDWR | O_CREAT | FSOPEN_HOT_TIER, 0660, 0).IsError());
    unsigned int n = 0;
    char buf[300] = {};
    // The two writes have different lengths so that the logged offsets show the file position: the
    // first is at 0 with 128 bytes, so the second must be at 128. The read after the seek is
    // logged at 100 in the same way.
    ASSERT_FALSE(f->Write(buf, 128, n).IsError());
    ASSERT_FALSE(f->Write(buf, 300, n).IsError());
    ASSERT_FALSE(f->Seek(100, 0).IsError());
    ASSERT_FALSE(f->Read(buf, 50, n).IsError());
    ASSERT_FALSE(f->Flush().IsError());
    ASSERT_FALSE(f->Close().IsError());
    ASSERT_FALSE(fs->Rename(p.c_str(), (p + ".x").c_str(), FSRENAME_BY_COPY).IsError());
    ASSERT_FALSE(fs->Delete((p + ".x").c_str(), FSDELETE_DURABLE).IsError());

    char open[64];
    // The open flags are formatted at run time because the numeric values of the O_ constants
    // differ between platforms.
    std::snprintf(open, sizeof open, " flags 0x%x mode 0660 offset -1 length 0", O_RDWR | O_CREAT | FSOPEN_HOT_TIER);
    // Calls without a position show offset -1. The flags field also carries the rename method and
    // the delete option, which is why the last two lines show 0x4 and 0x8. A rename by copy is one
    // entry; its inner reads and writes are not listed.
    const std::vector<std::string> want = {
        "Open [" + p + "]" + open,
        "Write [" + p + "] flags 0x0 mode 00 offset 0 length 128",
        "Write [" + p + "] flags 0x0 mode 00 offset 128 length 300",
        "Seek [" + p + "] flags 0x0 mode 00 offset 100 length 0",
        "Read [" + p + "] flags 0x0 mode 00 offset 100 length 50",
        "Flush [" + p + "] flags 0x0 mode 00 offset -1 length 0",
        "Close [" + p + "] flags 0x0 mode 00 offset -1 length 0",
        "Rename [" + p + "] -> [" + p + ".x] flags 0x4 mode 00 offset -1 length 0",
        "Delete [" + p + ".x] flags 0x8 mode 00 offset -1 length 0",
    };
    EXPECT_EQ(want, Lines());
    EXPECT_EQ(2u, CallLog::Snapshot(FsOp::Write).size());
    // The second argument narrows the snapshot by path, so the operation and the path must both
    // match.
    EXPECT_EQ(1u, CallLog::Snapshot(FsOp::Delete, ".x").size());

    CallLog::Enable(false);
    bool exists = true;
    ASSERT_FALSE(fs->Exists(p.c_str(), exists).IsError());
    // Switching the log off keeps what it holds: the nine entries are still there, and only
    // Clear() below removes them.
    EXPECT_EQ(want.size(), CallLog::Snapshot().size()) << "nothing is recorded while the log is off";
    CallLog::Clear();
    EXPECT_TRUE(CallLog::Snapshot().empty());
}

TEST_F(FsCallLogTest, RecordsRecordLocksByFileAndRange) {
    const std::string p = dir + "/SFILE_CONTAINER.idx";
    Put("SFILE_CONTAINER.idx", "x");
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    ASSERT_FALSE(f->Open(p.c_str(), O_RDWR, 0, 0).IsError());
    // Drops the entry of the Open above, so that the comparison sees the lock calls alone.
    CallLog::Clear();
    // The call passes only a descriptor, yet the log entry names the file. Taking and giving back
    // are both logged as Lock and differ in the flags: 0x1 for the first and 0x3 for the second.
    ASSERT_EQ(0, CFSRecordLocks::Lock(f->GetFD(), true, 0, 1024, nullptr));
    ASSERT_EQ(0, CFSRecordLocks::Unlock(f->GetFD(), true, 0, 1024));
    const std::vector<std::string> want = {
        "Lock [" + p + "] flags 0x1 mode 00 offset 0 length 1024",
        "Lock [" + p + "] flags 0x3 mode 00 offset 0 length 1024",
    };
    EXPECT_EQ(want, Lines());
}

TEST_F(FsCallLogTest, ThreadsRecordTheirCallsWholeAndInTheirOwnOrder) {
    const int kThreads = 4, kWrites = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own file object and its own path, so the entries of one path are the
        // calls of one thread. Entries of different threads may mix in the full log. A failed open
        // just returns, and the main thread then finds too few writes.
        threads.emplace_back([this, t] {
            std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
            const std::string p = dir + "/t" + std::to_string(t);
            if (f->Open(p.c_str(), O_RDWR | O_CREAT, 0660, 0).IsError()) return;
            char b[8] = {};
            unsigned int n = 0;
            for (int i = 0; i < kWrites; ++i) f->Write(b, 8, n);
            f->Close();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<FsCall> writes = CallLog::Snapshot(FsOp::Write, dir + "/t" + std::to_string(t));
        ASSERT_EQ(static_cast<size_t>(kWrites), writes.size());
        // Each write is 8 bytes, so entry i must be at offset 8 * i: 0, 8, 16 and so on. A lost,
        // doubled or reordered entry would break the series.
        for (int i = 0; i < kWrites; ++i) EXPECT_EQ(8 * i, writes[i].offset);
    }
    // Each thread adds its 200 writes, one open and one close, so four threads make 4 * 202 = 808
    // entries.
    EXPECT_EQ(static_cast<size_t>(kThreads * (kWrites + 2)), CallLog::Snapshot().size());
}

// Both rename methods replace an existing target and leave no source behind.
TEST_F(FsCallLogTest, RenameMethodsMoveTheBytesAndReplaceTheTarget) {
    struct Case {
        int method;
        bool targetExists;
    } cases[] = {{FSRENAME_IN_PLACE, false}, {FSRENAME_IN_PLACE, true}, {FSRENAME_BY_COPY, false}, {FSRENAME_BY_COPY, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + (c.targetExists ? " onto an existing target" : ""));
        // The source differs from the old target in mode (0640 against the default 0660) and is
        // shorter, 15 bytes against 26. A target that kept its own mode, or was overwritten
        // without being cut, would show.
        Put("src", "compacted bytes", 0640);
        if (c.targetExists) Put("dst", "the original, longer bytes");
        const std::string src = dir + "/src", dst = dir + "/dst";
        ASSERT_FALSE(fs->Rename(src.c_str(), dst.c_str(), c.method).IsError());
        EXPECT_FALSE(PathPresent(src));
        EXPECT_EQ("compacted bytes", ReadBytes(dst));
        struct stat st;
        ASSERT_EQ(0, ::stat(dst.c_str(), &st));
        // The mask removes the file type bits and leaves the permission, set-id and sticky bits.
        EXPECT_EQ(0640u, st.st_mode & 07777u) << "the copy keeps the source's permissions";
        ::unlink(dst.c_str());
    }
    EXPECT_EQ(0, HiddenLeft(dir)) << "nothing hidden is left beside the target";
}

TEST_F(FsCallLogTest, RenameFailuresChangeNothing) {
    Put("src", "S");
    Put("dst", "D");
    const std::string src = dir + "/src", dst = dir + "/dst";
    // A method the library does not know.
    CKoError e = fs->Rename(src.c_str(), dst.c_str(), 3);
    // The unknown method is refused although both paths are valid, so the error comes from the
    // method alone.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EINVAL));
    // A missing source, with either method.
    for (int method : {FSRENAME_IN_PLACE, FSRENAME_BY_COPY}) {
        e = fs->Rename((dir + "/missing").c_str(), dst.c_str(), method);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT)) << method << " " << e.AsString();
    }
    // Checked once after all three failed calls, so neither the refused method nor a missing
    // source may have touched an existing file.
    EXPECT_EQ("S", ReadBytes(src));
    EXPECT_EQ("D", ReadBytes(dst));
}

// A fault can name the method it hits, so that a caller's fallback from one method to
// the other can be exercised; a fault without a method hits both.
TEST_F(FsCallLogTest, RenameFaultsHitTheMethodTheyName) {
    struct Case {
        int faultMethod;
        bool inPlaceFails, byCopyFails;
    } cases[] = {{FSRENAME_IN_PLACE, true, false}, {FSRENAME_BY_COPY, false, true}, {-1, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("fault on method " + std::to_string(c.faultMethod));
        // The fault below never runs out, so the one from the previous case would still fire here
        // if it were not cleared.
        vh::fs::ClearFaults();
        FsFault f;
        f.op = FsOp::Rename;
        f.pathPart = "/src";
        f.method = c.faultMethod;
        f.times = -1;
        // EXDEV is what a rename reports when source and target are on different file systems, the
        // usual reason for a caller to fall back to copying.
        f.errNo = EXDEV;
        vh::fs::InjectFault(f);
        Put("src", "S");
        const std::string src = dir + "/src", dst = dir + "/dst";
        CKoError e = fs->Rename(src.c_str(), dst.c_str(), FSRENAME_IN_PLACE);
        EXPECT_EQ(c.inPlaceFails, FXErrorUtil::IsErrNo(e, EXDEV)) << e.AsString();
        // The source must still exist exactly when the rename failed. Comparing two booleans
        // covers both outcomes in one check.
        EXPECT_EQ(c.inPlaceFails, PathPresent(src));
        // A successful first rename has moved the source away, so it is written again to give the
        // second method the same start.
        Put("src", "S");
        e = fs->Rename(src.c_str(), dst.c_str(), FSRENAME_BY_COPY);
        EXPECT_EQ(c.byCopyFails, FXErrorUtil::IsErrNo(e, EXDEV)) << e.AsString();
        EXPECT_EQ(c.byCopyFails, PathPresent(src));
        ::unlink(src.c_str());
        ::unlink(dst.c_str());
    }
}

TEST_F(FsCallLogTest, DurableDeleteRemovesAndCanBeMadeToFailAlone) {
    FsFault f;
    f.op = FsOp::Delete;
    // For a delete, the method field is matched against the delete option, so a caller's step down
    // from a durable to a plain delete can be exercised.
    f.method = FSDELETE_DURABLE;
    f.times = -1;
    vh::fs::InjectFault(f);
    Put("a", "1");
    Put("b", "2");
    EXPECT_TRUE(fs->Delete((dir + "/a").c_str(), FSDELETE_DURABLE).IsError());
    EXPECT_TRUE(PathPresent(dir + "/a"));
    EXPECT_FALSE(fs->Delete((dir + "/b").c_str(), 0).IsError()) << "a plain delete is not hit";
    vh::fs::ClearFaults();
    EXPECT_FALSE(fs->Delete((dir + "/a").c_str(), FSDELETE_DURABLE).IsError());
    EXPECT_FALSE(PathPresent(dir + "/a"));
    // With the faults cleared, this ENOENT comes from the missing file: a durable delete reports
    // it just as a plain one does.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(fs->Delete((dir + "/a").c_str(), FSDELETE_DURABLE), ENOENT));
}

// The exception that follows a taken identity comes from the first file operation made
// under it, once; close (which destructors call) never throws; leaving the identity
// settles it.
TEST_F(FsCallLogTest, ImpersonationFaultAfterTheIdentityThrowsFromTheFirstOperation) {
    Put("f", "x");
    const std::string p = dir + "/f";
    // The setting stays armed for every impersonator created until it is set to 0 near the end, so
    // each block below starts with a new exception owed.
    vh::base::SetImpersonationFaultAfter(EACCES);
    bool exists = false;
    {
        // The file object is made before the impersonator and so destroyed after it: its implicit
        // close runs once the identity has been left.
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        CImpersonator imp(nullptr);
        EXPECT_TRUE(imp.isImpersonating()) << "the identity is taken";
        try {
            f->Open(p.c_str(), O_RDONLY, 0, 0);
            FAIL() << "expected a throw";
        } catch (const TlException& e) {
            EXPECT_EQ(EACCES, e.getErrno());
            EXPECT_THAT(e.getMessage(), ::testing::HasSubstr(p));
        }
        EXPECT_FALSE(fs->Exists(p.c_str(), exists).IsError()) << "only once per impersonator";
        ASSERT_FALSE(f->Open(p.c_str(), O_RDONLY, 0, 0).IsError());
    }
    {
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        ASSERT_FALSE(f->Open(p.c_str(), O_RDONLY, 0, 0).IsError());
        CImpersonator imp(nullptr);
        EXPECT_FALSE(f->Close().IsError()) << "a close does not throw";
        // The close above did not use up the exception, so the next operation, even on another
        // object, still throws it.
        EXPECT_THROW(fs->Exists(p.c_str(), exists), TlException);
    }
    {
        { CImpersonator imp(nullptr); }
        EXPECT_FALSE(fs->Exists(p.c_str(), exists).IsError()) << "nothing owed once the identity is left";
    }
    vh::base::SetImpersonationFaultAfter(0);
    CImpersonator imp(nullptr);
    // With the setting back at 0, a new impersonator owes nothing and the first operation under it
    // succeeds.
    EXPECT_FALSE(fs->Exists(p.c_str(), exists).IsError());
}

}  // namespace
