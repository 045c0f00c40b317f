// The remote file library over a local folder: root folder, connection, whole-object
// create, copy-rename, delete, listing, paths confined to the root, faults at every
// step, and the password that is never recorded.
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/RemoteFile.h"
#include "tests/support/SFileFormatHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vh::fs::CallLog;
using vh::fs::FsFault;
using vh::fs::FsOp;

namespace {

// Runs the remote file library on a "cloud" folder made under the working directory, checking
// results both through the library and straight on disk. SetUp resolves the root and opens one
// connection, which the tests use directly or through the Create and List helpers. That connection
// carries one open handle and a last error, so an open must be closed before the next one, and an
// error read right after the call that failed. Faults and the call log belong to the process and
// are cleared around the tests. The password is a distinctive text so that a search of the log
// lines for it is meaningful.
const char kPassword[] = "pa55-w0rd-in-clear";

using vh::test::ReadBytes;

// Looks at the disk directly, so it does not depend on the library under test. lstat does not
// follow links, so a dangling link counts as present; any lstat failure counts as absent.
bool Present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Holds the connection and the root in two forms: root is built by the test, rootFolder is what
// the library returned for it. The connection is destroyed after TearDown has run, when recording
// is off and no fault is left to hit its destruction.
class RemoteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        vh::fs::ResetAll();
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        root = std::string(cwd) + "/cloud";
        // The folder must not exist yet: mkdir fails on one left in the same working directory,
        // and the test stops here.
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0770));
        std::string other;
        // The trailing slash is deliberate; the resolved root must come back without it, which
        // RootFolderAndConnection checks.
        ASSERT_TRUE(TLBaseRemoteFile::GetRootFolderForRemoteHost((root + "/").c_str(), rootFolder, other));
        rf.reset(TLBaseRemoteFile::GetRemoteFileInstance(3, "access-key", kPassword, rootFolder.c_str(), 42, -1));
        ASSERT_NE(nullptr, rf);
    }
    void TearDown() override {
        CallLog::Enable(false);
        CallLog::Clear();
        vh::fs::ResetAll();
    }
    // Creates an object with the given bytes through the library.
    bool Create(const std::string& path, const std::string& bytes) {
        // The size is announced at open, and an empty object skips the write, so open and close
        // alone create it. The object appears only at the close, so the result of CloseFile
        // decides whether the helper succeeded.
        if (!rf->OpenFile(path.c_str(), 0x405, bytes.size())) return false;
        unsigned int n = 0;
        if (!bytes.empty() && !rf->WriteFile(bytes.data(), static_cast<unsigned int>(bytes.size()), n)) return false;
        return rf->CloseFile();
    }
    // Turns a listing into sorted text: a folder becomes "sub/", an object "name:size". It also
    // checks that the two lists filled by GetFileList carry the same names.
    std::vector<std::string> List(const std::string& folder, int filesOnly, int recursive) {
        std::vector<TLRemoteFileInfo> files;
        std::vector<std::string> names;
        // A failed listing is reported here, so it cannot pass for an empty folder. It has to be
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(rf->GetFileList(folder.c_str(), files, names, filesOnly, recursive));
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.sName + (f.bFolder ? "/" : ":" + std::to_string(f.ullSize)));
        // Sorting removes any dependence on the order of the directory. The size suffix takes
        // part: '.' sorts before ':', so "SFILE_CONTAINER_012.SIZE:2" comes ahead of
        // "SFILE_CONTAINER_012:1000".
        std::sort(out.begin(), out.end());
        std::sort(names.begin(), names.end());
        std::vector<std::string> plain;
        for (const auto& f : files) plain.push_back(f.sName);
        std::sort(plain.begin(), plain.end());
        EXPECT_EQ(plain, names);
        return out;
    }

    std::string root, rootFolder;
    std::unique_ptr<TLBaseRemoteFile> rf;
};

TEST_F(RemoteFileTest, RootFolderAndConnection) {
    EXPECT_EQ(root, rootFolder) << "trailing slashes go";
    EXPECT_EQ(root, rf->GetRootFolder());
    // Filled beforehand so that the checks below prove a failed call empties both outputs instead
    // of leaving old text in them.
    std::string r = "x", other = "y";
    EXPECT_FALSE(TLBaseRemoteFile::GetRootFolderForRemoteHost((root + "/none").c_str(), r, other));
    EXPECT_EQ("", r);
    EXPECT_EQ("", other);
    EXPECT_FALSE(TLBaseRemoteFile::GetRootFolderForRemoteHost(nullptr, r, other));
    EXPECT_FALSE(TLBaseRemoteFile::GetRootFolderForRemoteHost("", r, other));
    std::unique_ptr<TLBaseRemoteFile> none(
        TLBaseRemoteFile::GetRemoteFileInstance(3, "u", kPassword, (root + "/none").c_str(), 0, -1));
    EXPECT_EQ(nullptr, none);
}

// A created object shows only once its handle is closed, whole; a failed close leaves no
// object and no upload behind.
TEST_F(RemoteFileTest, CreatedObjectsAppearWholeAtClose) {
    const std::string k = root + "/V_1/CHUNK_9/SFILE_CONTAINER_001.compact2.checkpoint";
    // Neither V_1 nor CHUNK_9 exists at this point, so creating an object must also provide the
    // folders above it.
    ASSERT_TRUE(rf->OpenFile(k.c_str(), 0x405, 0));
    EXPECT_TRUE(rf->IsOpen());
    EXPECT_FALSE(Present(k));
    EXPECT_TRUE(List("V_1/CHUNK_9", 1, 0).empty()) << "an upload is not listed";
    EXPECT_FALSE(rf->OpenFile((root + "/other").c_str(), 0x405, 0)) << "one handle at a time";
    // The refused second open must leave the first handle intact: this close still commits the
    // first object.
    ASSERT_TRUE(rf->CloseFile());
    EXPECT_TRUE(Present(k));
    EXPECT_EQ(0u, ReadBytes(k).size());
    EXPECT_FALSE(rf->CloseFile()) << "no handle left to close";
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rf->GetLastError(), EBADF));

    FsFault f;
    f.op = FsOp::Close;
    // Limits the fault to the second container; open and write go through, and the close is what
    // fails.
    f.pathPart = "SFILE_CONTAINER_002";
    vh::fs::InjectFault(f);
    const std::string p2 = root + "/V_1/CHUNK_9/SFILE_CONTAINER_002";
    EXPECT_FALSE(Create(p2, "data"));
    EXPECT_FALSE(Present(p2));
    EXPECT_EQ(std::vector<std::string>{"SFILE_CONTAINER_001.compact2.checkpoint:0"}, List("V_1/CHUNK_9", 1, 0));

    // An object opened without the create flag is read back; a missing one is ENOENT.
    ASSERT_TRUE(Create(p2, "payload"));
    // The create just before this succeeded under the same name because the fault was spent on the
    // earlier close.
    ASSERT_TRUE(rf->OpenFile(p2.c_str(), TLBaseRemoteFile::RFOPEN_READ, 0));
    char buf[16] = {};
    unsigned int n = 0;
    ASSERT_TRUE(rf->ReadFile(buf, sizeof buf, n));
    // The read asks for 16 bytes and gets the 7 there are; n, not the buffer size, marks the end.
    EXPECT_EQ("payload", std::string(buf, n));
    ASSERT_TRUE(rf->CloseFile());
    EXPECT_FALSE(rf->OpenFile((root + "/missing").c_str(), TLBaseRemoteFile::RFOPEN_READ, 0));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rf->GetLastError(), ENOENT));
}

TEST_F(RemoteFileTest, ObjectsGoneWithTheirHandleAreNeverCommitted) {
    const std::string p = root + "/half";
    ASSERT_TRUE(rf->OpenFile(p.c_str(), 0x405, 10));
    unsigned int n = 0;
    ASSERT_TRUE(rf->WriteFile("12345", 5, n));
    // Destroys the connection with 5 of the 10 announced bytes written and no CloseFile, which
    // must not count as a commit.
    rf.reset();
    EXPECT_FALSE(Present(p));
    rf.reset(TLBaseRemoteFile::GetRemoteFileInstance(3, "access-key", kPassword, rootFolder.c_str(), 42, -1));
    EXPECT_TRUE(List("", 0, 1).empty());
}

// Rename copies: the source stays, an existing target is replaced only when asked.
TEST_F(RemoteFileTest, RenameCopiesAndDeleteOfNothingSucceeds) {
    const std::string p = root + "/V_1/C/SFILE_CONTAINER_001", c = p + ".compact2";
    ASSERT_TRUE(Create(p, "original"));
    ASSERT_TRUE(Create(c, "compacted"));
    EXPECT_FALSE(rf->Rename(c.c_str(), p.c_str(), false));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rf->GetLastError(), EEXIST));
    EXPECT_EQ("original", ReadBytes(p));
    ASSERT_TRUE(rf->Rename(c.c_str(), p.c_str(), true));
    EXPECT_EQ("compacted", ReadBytes(p));
    EXPECT_EQ("compacted", ReadBytes(c)) << "the source stays until deleted";
    // V_2 does not exist before this, so the copy also has to create the target's folder.
    ASSERT_TRUE(rf->Rename("V_1/C/SFILE_CONTAINER_001", "V_2/copy", false)) << "relative to the root";
    EXPECT_EQ("compacted", ReadBytes(root + "/V_2/copy"));
    EXPECT_FALSE(rf->Rename((root + "/missing").c_str(), p.c_str(), true));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rf->GetLastError(), ENOENT));

    ASSERT_TRUE(rf->Delete(c.c_str()));
    EXPECT_FALSE(Present(c));
    EXPECT_TRUE(rf->Delete(c.c_str())) << "deleting a missing object is no error";
    EXPECT_TRUE(rf->Delete((root + "/no/such/folder/x").c_str()));
    EXPECT_FALSE(rf->Delete((root + "/V_1").c_str())) << "a folder is no object";
    // Recursive names are relative to the listed folder, and the folder itself is an entry when
    // files only is off. The 9 is the length of "compacted", showing that the replaced content
    // stayed.
    EXPECT_EQ(std::vector<std::string>({"C/", "C/SFILE_CONTAINER_001:9"}), List(root + "/V_1", 0, 1));
}

TEST_F(RemoteFileTest, ListingGivesSizesAndHonoursItsFlags) {
    ASSERT_TRUE(Create(root + "/V_1/CHUNK_1/SFILE_CONTAINER_012", std::string(1000, 'a')));
    ASSERT_TRUE(Create(root + "/V_1/CHUNK_1/SFILE_CONTAINER_012.SIZE", "12"));
    ASSERT_TRUE(Create(root + "/V_1/CHUNK_1/sub/deep", "xyz"));
    EXPECT_EQ(std::vector<std::string>({"SFILE_CONTAINER_012.SIZE:2", "SFILE_CONTAINER_012:1000"}),
              List(root + "/V_1/CHUNK_1", 1, 0));
    EXPECT_EQ(std::vector<std::string>({"SFILE_CONTAINER_012.SIZE:2", "SFILE_CONTAINER_012:1000", "sub/"}),
              List(root + "/V_1/CHUNK_1", 0, 0));
    // Files only drops the "sub/" entry but does not stop the descent, so "sub/deep" is still
    // found.
    EXPECT_EQ(std::vector<std::string>({"SFILE_CONTAINER_012.SIZE:2", "SFILE_CONTAINER_012:1000", "sub/deep:3"}),
              List(root + "/V_1/CHUNK_1", 1, 1));
    EXPECT_TRUE(List(root + "/V_9", 1, 0).empty()) << "an empty prefix lists nothing";
}

// Names read from media must not reach outside the store.
TEST_F(RemoteFileTest, PathsOutsideTheRootAreRefused) {
    // The sibling's path begins with the very text of the root path, so a plain prefix comparison
    // would accept it; the match has to end at a path separator.
    ASSERT_EQ(0, ::mkdir((root + "-sibling").c_str(), 0770));
    std::ofstream(root + "-sibling/victim") << "keep";
    // Covers relative and absolute paths, with and without dots. The last one enters "a", returns
    // to the root, climbs above it and comes down in the sibling.
    const std::string bad[] = {"../cloud-sibling/victim", root + "/../cloud-sibling/victim", root + "-sibling/victim",
                               "/etc/passwd", "a/../../cloud-sibling/victim"};
    for (const std::string& p : bad) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(rf->Delete(p.c_str()));
        EXPECT_TRUE(FXErrorUtil::IsErrNo(rf->GetLastError(), EACCES));
        EXPECT_FALSE(rf->OpenFile(p.c_str(), 0x405, 0));
        // Both ends of a rename are checked, since a source outside the root would leak data in
        // and a target outside would write there.
        EXPECT_FALSE(rf->Rename(p.c_str(), "x", true));
        EXPECT_FALSE(rf->Rename("x", p.c_str(), true));
    }
    EXPECT_EQ("keep", ReadBytes(root + "-sibling/victim"));
}

// Each step can be made to fail through the fault table, with the errno asked for.
TEST_F(RemoteFileTest, FaultsReachEveryStep) {
    const std::string p = root + "/obj";
    ASSERT_TRUE(Create(p, "x"));
    struct Step {
        FsOp op;
        const char* name;
    } steps[] = {{FsOp::RemoteRoot, "root"}, {FsOp::RemoteConnect, "connect"}, {FsOp::Open, "open"},
                 {FsOp::Close, "close"},     {FsOp::Delete, "delete"},          {FsOp::Rename, "rename"},
                 {FsOp::RemoteList, "list"}};
    // The steps share one object, and every failed step must leave it in place: had the delete
    // removed it, the rename after it would fail with ENOENT instead of the injected ENOSPC.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        vh::fs::ClearFaults();
        FsFault f;
        f.op = s.op;
        f.errNo = ENOSPC;
        vh::fs::InjectFault(f);
        std::string r, other;
        // Connects after the fault is set so that the RemoteConnect step meets it here; for the
        // other steps this connection plays no part.
        std::unique_ptr<TLBaseRemoteFile> conn(
            TLBaseRemoteFile::GetRemoteFileInstance(3, "u", kPassword, rootFolder.c_str(), 0, -1));
        bool ok = true;
        switch (s.op) {
            case FsOp::RemoteRoot: ok = TLBaseRemoteFile::GetRootFolderForRemoteHost(root.c_str(), r, other); break;
            case FsOp::RemoteConnect: ok = conn != nullptr; break;
            case FsOp::Open: ok = rf->OpenFile((p + "2").c_str(), 0x405, 0); break;
            case FsOp::Close:
                // The open must succeed, as only the close is faulted; the handle is gone
                // afterwards, so the later steps start without one.
                ASSERT_TRUE(rf->OpenFile((p + "2").c_str(), 0x405, 0));
                ok = rf->CloseFile();
                break;
            case FsOp::Delete: ok = rf->Delete(p.c_str()); break;
            case FsOp::Rename: ok = rf->Rename(p.c_str(), (p + "2").c_str(), true); break;
            default: {
                std::vector<TLRemoteFileInfo> files;
                std::vector<std::string> names;
                ok = rf->GetFileList(root.c_str(), files, names, 1, 0);
            }
        }
        EXPECT_FALSE(ok);
        // Root lookup and connecting are static calls that do not go through rf, so its last error
        // says nothing about them.
        if (s.op != FsOp::RemoteRoot && s.op != FsOp::RemoteConnect) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(rf->GetLastError(), ENOSPC)) << rf->GetLastError().AsString();
        }
        EXPECT_TRUE(Present(p));
        // Holds for the failed open, close and rename alike: none may leave a partial or finished
        // target.
        EXPECT_FALSE(Present(p + "2"));
    }
}

// The calls are recorded as remote calls, with the user but never the password.
TEST_F(RemoteFileTest, CallLogRecordsTheStepsButNeverThePassword) {
    CallLog::Clear();
    CallLog::Enable(true);
    // A second connection is needed because the fixture's own was made before recording began, and
    // the connect step must be in the log.
    std::unique_ptr<TLBaseRemoteFile> conn(
        TLBaseRemoteFile::GetRemoteFileInstance(3, "access-key", kPassword, rootFolder.c_str(), 0, -1));
    ASSERT_NE(nullptr, conn);
    const std::string k = root + "/k";
    ASSERT_TRUE(conn->OpenFile(k.c_str(), 0x405, 0));
    ASSERT_TRUE(conn->CloseFile());
    ASSERT_TRUE(conn->Rename(k.c_str(), (k + "2").c_str(), true));
    ASSERT_TRUE(conn->Delete(k.c_str()));
    std::vector<std::string> lines;
    for (const auto& c : CallLog::Snapshot()) {
        EXPECT_TRUE(c.remote);
        lines.push_back(vh::fs::Describe(c));
        EXPECT_EQ(std::string::npos, lines.back().find(kPassword));
    }
    // The whole sequence is compared in order, so an extra or missing record fails too. The
    // rename's 0x1 goes with its replace argument being true, and the open's 0x405 is the value
    // passed in.
    const std::vector<std::string> want = {
        "Remote RemoteConnect [" + root + "] -> [access-key] flags 0x3 mode 00 offset -1 length 0",
        "Remote Open [" + k + "] flags 0x405 mode 00 offset -1 length 0",
        "Remote Close [" + k + "] flags 0x0 mode 00 offset -1 length 0",
        "Remote Rename [" + k + "] -> [" + k + "2] flags 0x1 mode 00 offset -1 length 0",
        "Remote Delete [" + k + "] flags 0x0 mode 00 offset -1 length 0",
    };
    EXPECT_EQ(want, lines);
}

}  // namespace
