// Committing a compacted container: the local switch (delete P, then rename the copy),
// the cloud switch with its checkpoint (every step safe to run again), the rename of
// compaction files with the method learnt per mount path, and the remote file object.
#include "IndexFileTestUtil.h"

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TLPassword.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/RemoteFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SFileFormatHelpers.h"
#include "tests/support/TempSite.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace idxtest;
using ::testing::HasSubstr;
using vh::fs::CallLog;
using vh::fs::FsCall;
using vh::fs::FsOp;
using vh::test::ReadBytes;

namespace {

// A path that access cannot reach for whatever reason counts as absent, not just one that is
// missing.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Builds a fault without arming it; a test passes it to InjectFault. With method left at -1 the
// fault hits the operation whatever its flags are, while a rename method such as FSRENAME_IN_PLACE
// limits it to that one. The tests rely on the defaults of the other fields: the error is EIO and
// the fault fires once.
vh::fs::FsFault FailOn(FsOp op, const std::string& path, bool pathEnds = true, int method = -1) {
    vh::fs::FsFault f;
    f.op = op;
    f.pathPart = path;
    f.pathEnds = pathEnds;
    f.method = method;
    return f;
}

// Lays a small mount path under the working directory with one container P, its compacted copy C
// and its checkpoint K. The files are real even for the cloud tests, so each test can compare the
// bytes on disk with the calls that CallLog recorded.
class CompactCommitTest : public IndexFileTest {
protected:
    std::string root;  // the mount path
    std::string P, C, K;
    EvDebug log;

    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        root = std::string(cwd) + "/mp";
        // Each mkdir must return 0, so SetUp needs a working directory that has no "mp" folder
        // yet.
        const std::string chunk = root + "/V_1/CHUNK_9";
        ASSERT_EQ(::mkdir(root.c_str(), 0770), 0);
        ASSERT_EQ(::mkdir((root + "/V_1").c_str(), 0770), 0);
        ASSERT_EQ(::mkdir(chunk.c_str(), 0770), 0);
        P = chunk + "/SFILE_CONTAINER_001";
        C = SCompactCompanions::Compact2(P);
        K = SCompactCompanions::Checkpoint(P);
        params.host.sPath = root;
        params.iMountPathID = 3;
    }
    // Recording is switched by static calls and outlives the fixture, so a test that leaves it on
    // would pass it on to the next one.
    void TearDown() override { CallLog::Enable(false); }

    // Only the type changes: root stays a local directory, which is why ReadBytes and Exists still
    // work after a cloud switch.
    void Cloud() { params.iType = CFSInitParams::FS_TYPE_CLOUD; }

    // The original and its complete compacted copy.
    void Prepare() {
        // The two texts differ so that reading P afterwards tells which of the two containers it
        // holds.
        vh::test::WriteBytes(P, "original container");
        vh::test::WriteBytes(C, "compacted copy");
    }

    // Leaves out the calls that set up the remote object, so that index i of the result is the
    // i-th file operation of the switch.
    std::vector<FsCall> Calls() {
        std::vector<FsCall> calls;
        for (const FsCall& c : CallLog::Snapshot()) {
            if (c.op != FsOp::RemoteRoot && c.op != FsOp::RemoteConnect) calls.push_back(c);
        }
        return calls;
    }
};

// Deletes and renames are fetched apart, so their order follows from the end state: P was deleted
// exactly once, and had that come after the rename, P would be gone instead of holding the
// compacted bytes.
TEST_F(CompactCommitTest, LocalSwitchDeletesTheOriginalDurablyThenRenamesTheCopy) {
    Prepare();
    CallLog::Enable(true);
    ASSERT_OK(SingleInstancer_FS::SwitchCompactableFile(params, P.c_str(), &log));
    EXPECT_EQ(ReadBytes(P), "compacted copy");
    EXPECT_FALSE(Exists(C));
    const std::vector<FsCall> deletes = CallLog::Snapshot(FsOp::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].path, P);
    EXPECT_EQ(deletes[0].flags, FSDELETE_DURABLE);
    const std::vector<FsCall> renames = CallLog::Snapshot(FsOp::Rename);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].path, C);
    EXPECT_EQ(renames[0].target, P);
    EXPECT_EQ(renames[0].flags, FSRENAME_IN_PLACE);
}

// Before the commit point nothing changes: a delete that fails, or a copy that is not
// there (deleting P then would lose the container).
TEST_F(CompactCommitTest, LocalSwitchThatCannotCommitLeavesBothFiles) {
    struct Case {
        const char* name;
        bool withCopy;
        bool failDelete;
        // EIO comes from the injected fault, ENOENT from the copy that was never written.
        int errNo;
    };
    for (const Case& c : {Case{"delete fails", true, true, EIO}, Case{"no copy", false, false, ENOENT}}) {
        SCOPED_TRACE(c.name);
        vh::fs::ResetAll();
        vh::test::WriteBytes(P, "original container");
        if (c.withCopy) vh::test::WriteBytes(C, "compacted copy");
        if (c.failDelete) vh::fs::InjectFault(FailOn(FsOp::Delete, P));
        CallLog::Enable(true);
        CallLog::Clear();
        const CKoError err = SingleInstancer_FS::SwitchCompactableFile(params, P.c_str(), &log);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, c.errNo)) << err.AsString();
        EXPECT_EQ(ReadBytes(P), "original container");
        EXPECT_EQ(Exists(C), c.withCopy);
        // The rename must not even be tried: in both cases the original is still in place at P.
        EXPECT_TRUE(CallLog::Snapshot(FsOp::Rename).empty());
        ::unlink(C.c_str());
    }
}

TEST_F(CompactCommitTest, CloudSwitchRunsItsSixStepsInOrder) {
    Cloud();
    Prepare();
    CallLog::Enable(true);
    // The local entry point hands cloud mount paths to the cloud switch.
    ASSERT_OK(SingleInstancer_FS::SwitchCompactableFile(params, P.c_str(), &log));
    EXPECT_EQ(ReadBytes(P), "compacted copy");
    EXPECT_FALSE(Exists(C));
    EXPECT_FALSE(Exists(K));
    const std::vector<FsCall> calls = Calls();
    // The order protects the data: the checkpoint exists before the original is deleted, and it
    // goes only after the copy has been renamed to P. The last step deletes C even though the
    // rename has normally consumed it, so the switch has to succeed when there is nothing left to
    // delete there.
    const std::vector<std::pair<FsOp, std::string>> want = {{FsOp::Open, K},   {FsOp::Close, K},  {FsOp::Delete, P},
                                                            {FsOp::Rename, C}, {FsOp::Delete, K}, {FsOp::Delete, C}};
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(calls[i].remote);
        EXPECT_EQ(calls[i].op, want[i].first);
        // Recorded remote paths are compared only by the part below the mount path, so for P the
        // call has to end with "/V_1/CHUNK_9/SFILE_CONTAINER_001".
        EXPECT_THAT(calls[i].path, ::testing::EndsWith(want[i].second.substr(root.size())));
    }
    EXPECT_EQ(calls[0].flags, 0x405);
    // Unlike the path, the rename target is compared whole, mount path included.
    EXPECT_EQ(calls[3].target, P);
    EXPECT_EQ(calls[3].flags, 1);  // replaces the target
}

// A switch cut at any step leaves the container either in P or in the copy, and running
// it again from the start (what a recovery does once the checkpoint exists) completes it.
TEST_F(CompactCommitTest, CloudSwitchCutAtAnyStepCompletesWhenRunAgain) {
    Cloud();
    const std::vector<std::pair<const char*, vh::fs::FsFault>> cuts = {
        {"create checkpoint", FailOn(FsOp::Open, K)},  {"close checkpoint", FailOn(FsOp::Close, K)},
        {"delete original", FailOn(FsOp::Delete, P)},  {"rename copy", FailOn(FsOp::Rename, C)},
        {"delete checkpoint", FailOn(FsOp::Delete, K)}, {"delete copy", FailOn(FsOp::Delete, C)},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.first);
        vh::fs::ResetAll();
        // Written anew for every cut, because the round before ended with the compacted bytes in P
        // and no copy.
        Prepare();
        vh::fs::InjectFault(cut.second);
        vh::base::EvDebugCapture lines;
        const CKoError err = SingleInstancer_FS::SwitchCompactableFileCloud(params, P.c_str(), &log);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO)) << err.AsString();
        EXPECT_TRUE(lines.contains("Error: Cannot")) << "no line for the failed step";
        // Which alternative holds depends on the cut. Up to a failed delete of P the original is
        // still there; if the rename fails, P is already gone and only C has the data; at the last
        // two cuts P holds the compacted bytes.
        EXPECT_TRUE(ReadBytes(P) == "original container" || ReadBytes(P) == "compacted copy" ||
                    ReadBytes(C) == "compacted copy");

        vh::fs::ResetAll();
        // After the last two cuts this second run starts with the compacted container already in
        // P, and it must not lose it by repeating the delete of the original.
        ASSERT_OK(SingleInstancer_FS::SwitchCompactableFileCloud(params, P.c_str(), &log));
        EXPECT_EQ(ReadBytes(P), "compacted copy");
        EXPECT_FALSE(Exists(C));
        EXPECT_FALSE(Exists(K));
    }
}

TEST_F(CompactCommitTest, CloudSwitchRefusesWhatItCannotServe) {
    Prepare();
    struct Case {
        const char* name;
        int type;
        bool withPath;
        std::string hostPath;
        uint32_t mmError;
        const char* line;
    };
    // Unusable arguments give 103, and a mount path whose root folder does not exist gives 124.
    // The number in the fstype lines is the value of iType, so 0 and 4 are the plain and the
    // hybrid type.
    const Case cases[] = {
        {"not a cloud mount path", CFSInitParams::FS_TYPE_PLAIN, true, root, 103, "Error: Incompatible fstype [0]."},
        {"hybrid cloud is not cloud", CFSInitParams::FS_TYPE_HYBRID_CLOUD, true, root, 103,
         "Error: Incompatible fstype [4]."},
        {"no path", CFSInitParams::FS_TYPE_CLOUD, false, root, 103, "Error: szPath is null."},
        {"host without root folder", CFSInitParams::FS_TYPE_CLOUD, true, root + "/gone", 124,
         "Error: Cannot create cloud interface."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params.iType = c.type;
        params.host.sPath = c.hostPath;
        vh::base::EvDebugCapture lines;
        // The log argument is null here, and the line is still expected in the capture: the cloud
        // switch can do without a log, whereas RenameCompactableFile refuses a null one.
        const CKoError err = SingleInstancer_FS::SwitchCompactableFileCloud(params, c.withPath ? P.c_str() : nullptr, nullptr);
        EXPECT_TRUE(FXErrorUtil::IsMM(err, c.mmError)) << err.AsString();
        EXPECT_TRUE(lines.contains(c.line));
        // Both files were written once before the loop, so a case that touched either of them
        // would also fail the cases after it.
        EXPECT_EQ(ReadBytes(P), "original container");
        EXPECT_EQ(ReadBytes(C), "compacted copy");
    }
}

// Every Rename call makes a new CFSInterface, so what is learnt is tied to the mount path id and
// not to the interface object. Several tests use id 5 and count on nothing being learnt for it at
// their start.
class RenameMemoryTest : public CompactCommitTest {
protected:
    // A file-system interface on mount path `id`.
    std::unique_ptr<CFSInterface> OnMountPath(int id) {
        // Works on a copy, so the fixture's own params keep mount path 3. All ids share the same
        // folder and differ only in what has been learnt for them.
        CFSInitParams p = params;
        p.iMountPathID = id;
        return std::unique_ptr<CFSInterface>(CFSInterface::GetFSInterfaceInstance(p));
    }
    // Renames a fresh copy over P on mount path `id`; the methods tried, in order.
    std::vector<int> Rename(int id, CKoError* result = nullptr) {
        vh::test::WriteBytes(C, "compacted copy");
        CallLog::Enable(true);
        CallLog::Clear();
        std::unique_ptr<CFSInterface> fs = OnMountPath(id);
        const CKoError err = SingleInstancer_FS::RenameCompactableFile(C, P, fs.get(), &log);
        if (result != nullptr) *result = err;
        std::vector<int> methods;
        // A failed attempt is recorded too, so a fallback shows up as two entries: in place, then
        // by copy.
        for (const FsCall& c : CallLog::Snapshot(FsOp::Rename)) methods.push_back(c.flags);
        CallLog::Enable(false);
        return methods;
    }
    // Fires for one rename only, on whichever mount path comes first. The returned id is what
    // RemoveFault takes.
    int FailInPlace() { return vh::fs::InjectFault(FailOn(FsOp::Rename, C, true, FSRENAME_IN_PLACE)); }
};

TEST_F(RenameMemoryTest, ByCopyIsLearntPerMountPath) {
    FailInPlace();
    CKoError err;
    // The in-place attempt fails with EIO and the one by copy succeeds; the caller sees only the
    // success.
    EXPECT_EQ(Rename(5, &err), (std::vector<int>{FSRENAME_IN_PLACE, FSRENAME_BY_COPY}));
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(ReadBytes(P), "compacted copy");
    EXPECT_FALSE(Exists(C));
    EXPECT_EQ(Rename(5), std::vector<int>{FSRENAME_BY_COPY});
    // Mount path 6 still starts in place, although the same folder has just been learnt as by copy
    // under id 5.
    EXPECT_EQ(Rename(6), std::vector<int>{FSRENAME_IN_PLACE});
}

// Once learnt, by copy is the only method tried there: its failure is the result, and
// the mount path keeps it.
TEST_F(RenameMemoryTest, LearntMethodThatFailsIsNotFallenBackFrom) {
    FailInPlace();
    Rename(5);
    // Clears faults but not the learnt methods; otherwise the next rename would begin in place
    // again.
    vh::fs::ResetAll();
    vh::fs::InjectFault(FailOn(FsOp::Rename, C, true, FSRENAME_BY_COPY));
    vh::base::EvDebugCapture lines;
    CKoError err;
    EXPECT_EQ(Rename(5, &err), std::vector<int>{FSRENAME_BY_COPY});
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EIO)) << err.AsString();
    // The line names the flag of the method that was tried, here 4 for by copy.
    EXPECT_TRUE(lines.contains("Unable to rename file. Flg [4], [" + C + "] to [" + P + "]."));
    vh::fs::ResetAll();
    EXPECT_EQ(Rename(5), std::vector<int>{FSRENAME_BY_COPY});
}

// Calls RenameCompactableFile directly because the Rename helper would first create C. An EIO
// leads to a second attempt by copy, but ENOENT ends the rename after one.
TEST_F(RenameMemoryTest, MissingSourceIsReportedWithoutFallback) {
    std::unique_ptr<CFSInterface> fs = OnMountPath(5);
    CallLog::Enable(true);
    vh::base::EvDebugCapture lines;
    const CKoError err = SingleInstancer_FS::RenameCompactableFile(C, P, fs.get(), &log);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT)) << err.AsString();
    EXPECT_EQ(CallLog::Snapshot(FsOp::Rename).size(), 1u);
    EXPECT_TRUE(lines.contains("Error: Compact file not found for rename. [" + C + "]."));
}

// The memory holds at most 129 mount paths: a rename that finds more than 128 entries
// forgets them all first.
TEST_F(RenameMemoryTest, MemoryIsClearedOnceItHoldsMoreThan128MountPaths) {
    const int learnAll = vh::fs::InjectFault([this] {
        vh::fs::FsFault f = FailOn(FsOp::Rename, C, true, FSRENAME_IN_PLACE);
        // With -1 the fault keeps firing, as all 128 renames below must fail in place; the default
        // would cover only the first.
        f.times = -1;
        return f;
    }());
    // Two methods tried means that the id was learnt, so the loop leaves exactly 128 entries.
    for (int id = 1; id <= 128; ++id) ASSERT_EQ(Rename(id).size(), 2u) << id;
    vh::fs::RemoveFault(learnAll);
    // 128 entries: kept.
    EXPECT_EQ(Rename(1), std::vector<int>{FSRENAME_BY_COPY});
    const int learnOne = FailInPlace();
    // On entry there are 128 entries, which is not more than 128, so nothing is cleared and this
    // id becomes the 129th.
    ASSERT_EQ(Rename(129).size(), 2u);
    vh::fs::RemoveFault(learnOne);
    // 129 entries: this rename clears them before it looks.
    EXPECT_EQ(Rename(1), std::vector<int>{FSRENAME_IN_PLACE});
    // The clearing spares no entry, not even 129, the one learnt last.
    EXPECT_EQ(Rename(129), std::vector<int>{FSRENAME_IN_PLACE});
}

TEST_F(RenameMemoryTest, RenameWithoutLogOrInterfaceIsRefused) {
    vh::test::WriteBytes(C, "compacted copy");
    std::unique_ptr<CFSInterface> fs = OnMountPath(5);
    // Each refused call adds one assert failure, so the count has to start from zero for the 2
    // below to hold.
    vh::base::ResetTlAssertFailureCount();
    EXPECT_TRUE(FXErrorUtil::IsMM(SingleInstancer_FS::RenameCompactableFile(C, P, fs.get(), nullptr), 103));
    EXPECT_TRUE(FXErrorUtil::IsMM(SingleInstancer_FS::RenameCompactableFile(C, P, nullptr, &log), 103));
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 2u);
    EXPECT_TRUE(Exists(C));
}

class RemoteFileObjectTest : public CompactCommitTest {
protected:
    // Has to exist before a test calls seal, since sealing needs the site key.
    vh::test::TempSite site;  // the site key that seals mount-path passwords
};

// The password in clear reaches the remote library only: no log line, no recorded call
// carries it or its stored form.
TEST_F(RemoteFileObjectTest, RemoteObjectForTheMountPathNeverShowsThePassword) {
    Cloud();
    const std::string clear = "s3cret-Pa55word";
    TLPassword sealed;
    ASSERT_TRUE(sealed.seal(clear));
    params.user.sUserName = "mpuser";
    params.user.sPassword = sealed.sealedText();
    // Recording and capture start before the remote object is made, so what it does while being
    // set up is searched as well.
    CallLog::Enable(true);
    vh::base::EvDebugCapture lines;
    std::unique_ptr<TLBaseRemoteFile> remote(SingleInstancer_FS::GetTLRemoteFile(params));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->GetRootFolder(), root);
    Prepare();
    ASSERT_OK(SingleInstancer_FS::SwitchCompactableFileCloud(params, P.c_str(), &log));
    for (const std::string& secret : {clear, params.user.sPassword}) {
        for (const std::string& line : lines.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (const vh::test::LogLine& line : vh::test::CapturedLog()) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
        // Takes the whole snapshot and not Calls(), which would leave out the connect and root
        // calls.
        for (const FsCall& c : CallLog::Snapshot()) {
            EXPECT_EQ(vh::fs::Describe(c).find(secret), std::string::npos);
            EXPECT_EQ(c.target.find(secret), std::string::npos);
        }
    }
}

TEST_F(RemoteFileObjectTest, NoRemoteObjectWithoutRootFolderOrReadablePassword) {
    Cloud();
    params.host.sPath = root + "/gone";
    EXPECT_EQ(SingleInstancer_FS::GetTLRemoteFile(params), nullptr);
    // The root folder is valid again, so only the unreadable password can be the reason for the
    // second null.
    params.host.sPath = root;
    params.user.sPassword = "not a stored password";
    EXPECT_EQ(SingleInstancer_FS::GetTLRemoteFile(params), nullptr);
}

}  // namespace
