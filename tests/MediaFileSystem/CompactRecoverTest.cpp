// Recovery of interrupted compactions: what each set of companion files left beside a
// container turns into, on local and on cloud storage; the retries while another process
// holds the chunk lock; the caller that already holds it; containers on gluster paths
// that have a second name.
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TLPassword.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/KoSleep.h"
#include "tests/support/ChildRecordLock.h"
#include "tests/support/CompactChunkFixture.h"
#include "tests/support/SFileFormatHelpers.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <unistd.h>

using vh::test::ChildRecordLock;
using vh::test::CompactChunkTest;
using vh::test::SleepsOf;

namespace {

using Files = std::map<std::string, std::string>;

std::string Describe(const Files& files) {
    std::string out;
    for (const auto& f : files) out += "[P" + f.first + "=" + f.second + "] ";
    return out;
}

// One starting state of a container and its companions, and what recovery makes of it.
struct RecoveryRow {
    const char* name;
    bool cloud;
    int kind;
    std::set<std::string> before;
    uint32_t error;                 // media-manager error expected, 0 for success
    std::set<std::string> after;
    const char* contentOfP;         // suffix whose bytes P holds afterwards
    const char* logLine;            // a line the recovery writes (empty: none checked)
    const char* secondP = nullptr;  // what P holds after a second recovery, which then
                                    // leaves nothing else; null: the second changes nothing
};

std::vector<RecoveryRow> RecoveryRows() {
    return {
        // The older kind: the ".temp" marker commits the ".compact" copy.
        {"Kind1Nothing", false, 1, {""}, 0, {""}, "", ""},
        {"Kind1CopyWithoutMarker", false, 1, {"", ".compact"}, 0, {""}, "",
         "WARNING: Deleted compact file as temp file wasn't found."},
        {"Kind1CopyAndMarker", false, 1, {"", ".compact", ".temp"}, 0, {""}, ".compact",
         "WARNING: Renamed compact to orig file as temp file was found."},
        {"Kind1CopyAndMarkerNoOriginal", false, 1, {".compact", ".temp"}, 0, {""}, ".compact",
         "Successfully recovered file"},
        {"Kind1MarkerOnly", false, 1, {"", ".temp"}, 0, {""}, "", "Deleted temp file"},
        {"Kind1LeavesCompact2", false, 1, {"", ".compact2"}, 0, {"", ".compact2"}, "", ""},
        // The newer kind on local storage: deleting P commits the ".compact2" copy.
        {"Kind2Uncommitted", false, 2, {"", ".compact2"}, 0, {""}, "",
         "Deleted partial compact file as Orig file is present."},
        {"Kind2Committed", false, 2, {".compact2"}, 0, {""}, ".compact2", "Orig Sfile not found. Renaming .compact to"},
        {"Kind2LeavesKind1", false, 2, {"", ".compact", ".temp"}, 0, {"", ".compact", ".temp"}, "", ""},
        // Both kinds: a ".compact2" found keeps the older kind's files for the next recovery.
        {"BothKindsOriginalPresent", false, 0, {"", ".compact2", ".compact", ".temp"}, 0, {"", ".compact", ".temp"}, "",
         "Deleted partial compact file as Orig file is present.", ".compact"},
        {"BothKindsCommitted", false, 0, {".compact2", ".compact", ".temp"}, 0, {"", ".compact", ".temp"}, ".compact2",
         "Orig Sfile not found.", ".compact"},
        {"BothOnlyKind1", false, 0, {"", ".compact", ".temp"}, 0, {""}, ".compact", "Renamed compact to orig file"},
        {"UnknownKind", false, 7, {"", ".compact", ".temp", ".compact2"}, 0, {"", ".compact", ".temp", ".compact2"}, "",
         ""},
        // Cloud storage: the checkpoint commits the ".compact2" copy; the kind is not used.
        {"CloudNothing", true, 0, {""}, 0, {""}, "", ""},
        {"CloudStrayCheckpoint", true, 0, {"", ".compact2.checkpoint"}, 0, {"", ".compact2.checkpoint"}, "", ""},
        {"CloudCommitted", true, 0, {"", ".compact2", ".compact2.checkpoint"}, 0, {""}, ".compact2",
         "Checkpoint file found during recovery."},
        {"CloudCommittedOriginalDeleted", true, 0, {".compact2", ".compact2.checkpoint"}, 0, {""}, ".compact2",
         "Successfully recovered file"},
        // A copy without checkpoint may still be in the making by a compactor that takes
        // the lock only for its switch: it stays, and P stays the container.
        {"CloudUncommittedCopyLeftAlone", true, 0, {"", ".compact2"}, 0, {"", ".compact2"}, "",
         "Compact file left in place as checkpoint file is not present"},
        {"CloudCopyAlone", true, 0, {".compact2"}, 101, {".compact2"}, nullptr,
         "Strange: Both check and original files aren't present."},
        {"CloudIgnoresKind1", true, 1, {"", ".compact", ".temp"}, 0, {"", ".compact", ".temp"}, "", ""},
    };
}

class CompactRecoverTable : public CompactChunkTest {
protected:
    // P and the companions expected to exist afterwards, with their bytes.
    Files Expected(const RecoveryRow& row) {
        Files out;
        for (const std::string& s : row.after) out[s] = FileBytes(s);
        if (row.contentOfP != nullptr && row.after.count("") != 0) out[""] = FileBytes(row.contentOfP);
        return out;
    }
};

TEST_F(CompactRecoverTable, EachStateIsFinishedOrRolledBackAndASecondRecoveryChangesNothing) {
    for (const RecoveryRow& row : RecoveryRows()) {
        SCOPED_TRACE(row.name);
        if (row.cloud && !cloud()) UseCloud();  // the local rows come first
        Lay(row.before);
        vh::base::EvDebugCapture log;
        CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(
            params(), P().c_str(), static_cast<ECompactFileType>(row.kind), nullptr, false);
        if (row.error == 0) {
            EXPECT_FALSE(rc.IsError()) << rc.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsMM(rc, row.error)) << rc.AsString();
        }
        EXPECT_EQ(Expected(row), Present()) << Describe(Present());
        if (*row.logLine != '\0') {
            EXPECT_TRUE(log.contains(row.logLine)) << row.logLine;
        }
        EXPECT_TRUE(Strays().empty());

        // A second recovery finds at most the older kind's companions that waited for
        // it; what it leaves, a third leaves as it is.
        const Files settled = row.secondP != nullptr ? Files{{"", FileBytes(row.secondP)}} : Present();
        CKoError again = SingleInstancer_FS::RecoverCompactableFileByParams(
            params(), P().c_str(), static_cast<ECompactFileType>(row.kind), nullptr, false);
        EXPECT_EQ(rc.IsError(), again.IsError()) << again.AsString();
        EXPECT_EQ(settled, Present());
        EXPECT_EQ(rc.IsError(), SingleInstancer_FS::RecoverCompactableFileByParams(
                                    params(), P().c_str(), static_cast<ECompactFileType>(row.kind), nullptr, false)
                                    .IsError());
        EXPECT_EQ(settled, Present());
    }
}

// ---- errors of the arguments

TEST_F(CompactRecoverTable, MissingInterfaceOrPathIsRefusedWithItsOwnNumber) {
    bool a = false, b = false;
    EXPECT_TRUE(FXErrorUtil::IsMM(
        SingleInstancer_FS::RecoverCompactableFileByInterface(nullptr, P().c_str(), COMPACT_FILE_TYPE_BOTH, nullptr,
                                                              false),
        994));
    EXPECT_TRUE(FXErrorUtil::IsMM(SingleInstancer_FS::RecoverCompactableFileEx(nullptr, P().c_str(), nullptr, false), 994));
    EXPECT_TRUE(
        FXErrorUtil::IsMM(SingleInstancer_FS::RecoverCompactableFileEx2(nullptr, P().c_str(), nullptr, false, a), 994));
    EXPECT_TRUE(FXErrorUtil::IsMM(SingleInstancer_FS::ShouldRecoverCompactableFile(nullptr, P().c_str(), nullptr, a, b),
                                  994));
    EXPECT_TRUE(
        FXErrorUtil::IsMM(SingleInstancer_FS::RecoverCompactableFileByInterfaceCloud(nullptr, P().c_str(), nullptr), 44058));

    UseCloud();
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params()));
    EXPECT_TRUE(FXErrorUtil::IsMM(SingleInstancer_FS::RecoverCompactableFileByInterfaceCloud(fs.get(), nullptr, nullptr),
                                  994));
    EXPECT_TRUE(FXErrorUtil::IsMM(SingleInstancer_FS::RecoverCompactableFileByInterfaceCloud(fs.get(), "", nullptr), 994));
}

// ---- failures of the storage on the way

TEST_F(CompactRecoverTable, AFailedExistenceTestChangesNothingAndIsNotRetried) {
    Lay({"", ".compact", ".temp"});
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Exists;
    f.pathPart = ".temp";
    f.times = -1;
    vh::fs::InjectFault(f);
    vh::base::EvDebugCapture log;
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_COMPACT,
                                                                     nullptr, false);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EIO)) << rc.AsString();
    EXPECT_EQ(3u, Present().size());
    EXPECT_EQ(0u, SleepsOf(2000));
    EXPECT_TRUE(log.contains("Unable to find if compact file is present"));
    EXPECT_TRUE(log.contains("Unable to recover .compact(1) file."));
}

TEST_F(CompactRecoverTable, AMarkerThatCannotBeDeletedDoesNotFailTheRecovery) {
    Lay({"", ".compact", ".temp"});
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Delete;
    f.pathPart = ".temp";
    f.times = 1;
    vh::fs::InjectFault(f);
    vh::base::EvDebugCapture log;
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_COMPACT,
                                                                     nullptr, false);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ((Files{{"", FileBytes(".compact")}, {".temp", ""}}), Present());
    EXPECT_TRUE(log.contains("ERROR: Cannot delete temp file"));
    // The next recovery takes the marker away.
    EXPECT_FALSE(SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                    nullptr, false)
                     .IsError());
    EXPECT_EQ((Files{{"", FileBytes(".compact")}}), Present());
}

// A companion that vanishes between its test and its delete or rename (another recovery
// got there first) makes the pass look again: at once for the older kind, after a
// second for the newer.
TEST_F(CompactRecoverTable, ACompanionThatVanishesUnderThePassIsLookedAtAgain) {
    struct Case {
        const char* name;
        int kind;
        std::set<std::string> before;
        vh::fs::FsOp op;
        const char* pathPart;
        const char* line;
        size_t secondPauses;
        const char* contentOfP;
    };
    const Case cases[] = {
        {"Kind1Rename", 1, {"", ".compact", ".temp"}, vh::fs::FsOp::Rename, ".compact",
         "WARNING: Compact file not found for rename. Running recovery again.", 0, ".compact"},
        {"Kind1Delete", 1, {"", ".compact"}, vh::fs::FsOp::Delete, ".compact",
         "WARNING: Compact file not found for delete. Running recovery again.", 0, ""},
        {"Kind2Delete", 2, {"", ".compact2"}, vh::fs::FsOp::Delete, ".compact2",
         "Error: Compact file not found for delete. Running recovery again.", 1, ""},
        {"Kind2Rename", 2, {".compact2"}, vh::fs::FsOp::Rename, ".compact2",
         "Error: Compact file not found for rename. Running recovery again.", 1, ".compact2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::fs::ClearFaults();
        vh::KoSleepClear();
        Lay(c.before);
        vh::fs::FsFault f;
        f.op = c.op;
        f.pathPart = c.pathPart;
        f.times = 1;
        f.errNo = ENOENT;
        vh::fs::InjectFault(f);
        vh::base::EvDebugCapture log;
        CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(
            params(), P().c_str(), static_cast<ECompactFileType>(c.kind), nullptr, false);
        EXPECT_FALSE(rc.IsError()) << rc.AsString();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(c.secondPauses, SleepsOf(1000));
        EXPECT_EQ(0u, SleepsOf(2000));
        EXPECT_EQ((Files{{"", FileBytes(c.contentOfP)}}), Present());
    }
}

// ---- the chunk lock and the retries

class CompactRecoverLock : public CompactChunkTest {
protected:
    void SetUp() override {
        CompactChunkTest::SetUp();
        // The chunk's container index, for the other process to lock.
        vh::test::WriteBytes(IndexPath(), "");
    }
    std::string IndexPath() const { return chunk() + "/SFILE_CONTAINER.idx"; }
};

// Another process has the container index open (its read lock on bytes 0..1023): every
// attempt is refused the chunk lock and followed by a 2-second pause, the companions stay.
TEST_F(CompactRecoverLock, ALockHeldElsewhereIsRetriedTheSetNumberOfTimes) {
    site.SetNumber("Varnhold", "SIFSCompactFileRetryCount", 3);
    Lay({"", ".compact"});
    ChildRecordLock holder(IndexPath(), false, 0, 1024);
    ASSERT_TRUE(holder.locked());
    vh::base::EvDebugCapture log;
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                     nullptr, false);
    EXPECT_TRUE(FXErrorUtil::IsMM(rc, 996)) << rc.AsString();
    EXPECT_EQ(3u, SleepsOf(2000));
    EXPECT_EQ((Files{{"", FileBytes("")}, {".compact", FileBytes(".compact")}}), Present());
    EXPECT_EQ(3u, log.count("Unable to lock path ["));
    EXPECT_TRUE(log.contains("SI FS compact file max retry count is [3]."));
    EXPECT_TRUE(log.contains("Unable to recover .compact(0) file."));
    EXPECT_TRUE(log.contains("Retries [3], Comp2Prsnt [0]"));
}

TEST_F(CompactRecoverLock, TheDefaultRetryCountIsThirtyAndTheSettingIsReadOnce) {
    Lay({"", ".compact2"});
    {
        ChildRecordLock holder(IndexPath(), false, 0, 1024);
        ASSERT_TRUE(holder.locked());
        vh::base::EvDebugCapture log;
        CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                         nullptr, false);
        EXPECT_TRUE(FXErrorUtil::IsMM(rc, 996)) << rc.AsString();
        // (The lock's own 5 ms pauses crowd the sleep record: the attempts are counted
        // by their lines.)
        EXPECT_EQ(30u, log.count("Unable to lock path ["));
        EXPECT_TRUE(log.contains("Retries [30], Comp2Prsnt [1]"));

        // A value written later is not looked at by this process.
        site.SetNumber("Varnhold", "SIFSCompactFileRetryCount", 2);
        vh::KoSleepClear();
        log.clear();
        rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH, nullptr,
                                                                false);
        EXPECT_EQ(30u, log.count("Unable to lock path ["));
        EXPECT_FALSE(log.contains("max retry count"));
    }
    // Once the other process lets go, the next recovery gets through.
    EXPECT_FALSE(SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                    nullptr, false)
                     .IsError());
    EXPECT_EQ((Files{{"", FileBytes("")}}), Present());
}

TEST_F(CompactRecoverLock, NoAttemptAtAllWithARetryCountOfZero) {
    site.SetNumber("Varnhold", "SIFSCompactFileRetryCount", 0);
    Lay({"", ".compact", ".temp", ".compact2"});
    vh::fs::CallLog::Enable(true);
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                     nullptr, false);
    vh::fs::CallLog::Enable(false);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ(4u, Present().size());
    EXPECT_TRUE(vh::fs::CallLog::Snapshot(vh::fs::FsOp::Exists).empty());
    EXPECT_EQ(0u, vh::KoSleepCount());
}

// A denied access (errno 13) is retried like a refused lock; the attempt that gets
// through ends the recovery.
TEST_F(CompactRecoverLock, ADeniedAccessIsRetriedUntilItPasses) {
    Lay({"", ".compact2", ".compact", ".temp"});
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Delete;
    f.pathPart = ".compact2";
    f.times = 2;
    f.errNo = EACCES;
    vh::fs::InjectFault(f);
    vh::base::EvDebugCapture log;
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                     nullptr, false);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ(2u, SleepsOf(2000));
    EXPECT_TRUE(log.contains("Retries [2], Comp2Prsnt [1]"));
    // The ".compact2" seen on the first attempt keeps the older kind out of every later one.
    EXPECT_EQ((Files{{"", FileBytes("")}, {".compact", FileBytes(".compact")}, {".temp", ""}}), Present());
}

// The caller holds the chunk lock: one attempt, no lock taken, no pause, whatever it gives.
TEST_F(CompactRecoverLock, ACallerHoldingTheLockGetsExactlyOneAttempt) {
    ChildRecordLock holder(IndexPath(), false, 0, 1024);
    ASSERT_TRUE(holder.locked());

    Lay({"", ".compact"});
    EXPECT_FALSE(SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                    nullptr, true)
                     .IsError());
    EXPECT_EQ((Files{{"", FileBytes("")}}), Present());
    EXPECT_EQ(0u, vh::KoSleepCount());

    Lay({"", ".compact2"});
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Delete;
    f.pathPart = ".compact2";
    f.times = -1;
    f.errNo = EACCES;
    vh::fs::InjectFault(f);
    vh::fs::CallLog::Enable(true);
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                     nullptr, true);
    vh::fs::CallLog::Enable(false);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EACCES)) << rc.AsString();
    EXPECT_EQ(1u, vh::fs::CallLog::Snapshot(vh::fs::FsOp::Delete).size());
    EXPECT_EQ(0u, vh::KoSleepCount());
    EXPECT_EQ(2u, Present().size());
}

// The container index is recovered under ".compactlock", since its own lock is what a
// reader of the index holds; a caller that claims to hold the lock for it is reported.
TEST_F(CompactRecoverLock, TheContainerIndexIsRecoveredUnderItsOwnLockFile) {
    site.SetNumber("Varnhold", "SIFSCompactFileRetryCount", 1);
    const std::string idx = IndexPath();
    vh::test::WriteBytes(idx, "old index");
    vh::test::WriteBytes(idx + ".compact", "new index");
    vh::test::WriteBytes(idx + ".temp", "");
    {
        ChildRecordLock reader(idx, false, 0, 1024);
        ASSERT_TRUE(reader.locked());
        CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), idx.c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                         nullptr, false);
        EXPECT_FALSE(rc.IsError()) << rc.AsString();
        EXPECT_EQ("new index", vh::test::ReadBytes(idx));
        EXPECT_EQ(0, ::access((chunk() + "/.compactlock").c_str(), F_OK));
    }
    {
        vh::test::WriteBytes(idx + ".compact2", "newer index");
        ChildRecordLock compactor(chunk() + "/.compactlock", true, 0, 0);
        ASSERT_TRUE(compactor.locked());
        CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), idx.c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                         nullptr, false);
        EXPECT_TRUE(FXErrorUtil::IsMM(rc, 996)) << rc.AsString();
        EXPECT_EQ(0, ::access((idx + ".compact2").c_str(), F_OK));
    }

    vh::base::ResetTlAssertFailureCount();
    vh::base::EvDebugCapture log;
    CKoError rc =
        SingleInstancer_FS::RecoverCompactableFileByParams(params(), idx.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, true);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    EXPECT_TRUE(log.contains("!nIsSfileIdx"));
    EXPECT_EQ("new index", vh::test::ReadBytes(idx));
    EXPECT_NE(0, ::access((idx + ".compact2").c_str(), F_OK));
}

TEST_F(CompactRecoverLock, AnEmptyIndexBesideItsCommittedCopyIsTheLockFileNotTheIndex) {
    // The index's commit deleted it; a container compaction then made an empty index as
    // its lock file before the rename. The copy is all that is left of the index.
    const std::string idx = IndexPath();
    vh::test::WriteBytes(idx, "");
    vh::test::WriteBytes(idx + ".compact2", "newer index");
    CKoError rc =
        SingleInstancer_FS::RecoverCompactableFileByParams(params(), idx.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ("newer index", vh::test::ReadBytes(idx));
    EXPECT_NE(0, ::access((idx + ".compact2").c_str(), F_OK));

    // An empty container is no lock file: its copy is still the uncommitted one.
    vh::test::WriteBytes(P(), "");
    vh::test::WriteBytes(P() + ".compact2", "partial");
    rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ("", vh::test::ReadBytes(P()));
    EXPECT_NE(0, ::access((P() + ".compact2").c_str(), F_OK));
}

// ---- containers on gluster paths

class CompactRecoverGluster : public CompactChunkTest {
protected:
    void SetUp() override {
        CompactChunkTest::SetUp();
        const std::string tag = "_vhtest" + std::to_string(::getpid());
        lower = "/qv/glus" + tag;
        upper = "/QV/GLUS" + tag;
        std::error_code ec;
        std::filesystem::create_directories(lower, ec);
        std::filesystem::create_directories(upper, ec);
        if (!std::filesystem::is_directory(lower) || !std::filesystem::is_directory(upper)) {
            GTEST_SKIP() << "cannot make a folder below /qv here";
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(lower, ec);
        std::filesystem::remove_all(upper, ec);
        ::rmdir("/qv");
        ::rmdir("/QV");
        CompactChunkTest::TearDown();
    }
    // A file at `path`, with a second name when `linked`.
    static void MakeFile(const std::string& path, bool linked) {
        vh::test::WriteBytes(path, "container");
        if (linked) {
            ASSERT_EQ(0, ::link(path.c_str(), (path + ".second").c_str()));
        }
    }
    std::string lower, upper;
};

TEST_F(CompactRecoverGluster, HardLinksCountOnlyOnGlusterPaths) {
    MakeFile(lower + "/single", false);
    MakeFile(lower + "/linked", true);
    MakeFile(upper + "/linked", true);
    MakeFile(site.path("linked"), true);
    struct Case {
        std::string path;
        bool hardLink;
    };
    const Case cases[] = {
        {lower + "/single", false},
        {lower + "/linked", true},
        {upper + "/linked", true},            // the prefix is compared without regard to case
        {site.path("linked"), false},         // not a gluster path
        {lower + "/missing", false},          // nothing there, so no second name either
        {lower + "/single/below", true},      // cannot be looked at (ENOTDIR): counts as one
    };
    vh::base::EvDebugCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(c.hardLink, SingleInstancer_FS::IsSfileHardLink(c.path)) << c.path;
    }
    EXPECT_TRUE(log.contains("IsSfileHardLink: Failed to get stats for file [" + lower + "/single/below]. Err [20], Ret [-1]"));
    EXPECT_TRUE(log.contains("IsSfileHardLink: Sfile validity check is set to [1]"));
}

TEST_F(CompactRecoverGluster, AHardLinkedContainerIsNotTouched) {
    const std::string p = lower + "/SFILE_CONTAINER_001";
    MakeFile(p, true);
    vh::test::WriteBytes(p + ".compact", "copy");
    vh::base::EvDebugCapture log;
    CKoError rc =
        SingleInstancer_FS::RecoverCompactableFileByParams(params(), p.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
    EXPECT_TRUE(FXErrorUtil::IsMM(rc, 1204)) << rc.AsString();
    EXPECT_EQ(0, ::access((p + ".compact").c_str(), F_OK));
    EXPECT_TRUE(log.contains("Error: Cannot open Sfile [" + p + "] as it is hard link"));

    // With its second name gone it is recovered like any container.
    ASSERT_EQ(0, ::unlink((p + ".second").c_str()));
    EXPECT_FALSE(
        SingleInstancer_FS::RecoverCompactableFileByParams(params(), p.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false)
            .IsError());
    EXPECT_NE(0, ::access((p + ".compact").c_str(), F_OK));
}

TEST_F(CompactRecoverGluster, TheValidityCheckSettingTurnsTheTestOff) {
    site.SetNumber("Varnhold", "SIDoSfileValidityCheck", 0);
    MakeFile(lower + "/linked", true);
    EXPECT_FALSE(SingleInstancer_FS::IsSfileHardLink(lower + "/linked"));
    EXPECT_FALSE(SingleInstancer_FS::IsSfileHardLink(lower + "/missing/below"));
}

// ---- settings that are only reported

TEST_F(CompactRecoverTable, PermissionResetIsReportedOnceAndNeverDone) {
    site.SetNumber("Varnhold", "SIFSResetSfilePermissions", 1);
    Lay({""});
    ::chmod(P().c_str(), 0600);
    vh::base::EvDebugCapture log;
    bool done = false;
    EXPECT_FALSE(SingleInstancer_FS::AttemptPermissionsReset(nullptr, P().c_str(), nullptr, false, done).IsError());
    EXPECT_FALSE(done);
    EXPECT_EQ(0, SingleInstancer_FS::GetPermissionsResetFlag(nullptr));
    EXPECT_FALSE(SingleInstancer_FS::SetFilePermissionsForEveryone(P(), false, nullptr));
    EXPECT_EQ(0, SingleInstancer_FS::SetFolderPermissionsForEveryone(chunk(), nullptr));
    EXPECT_EQ(1u, log.count("GetPermResetFlag: SI FS reset Sfile permissions set to [1]. Its NOT HONORED now."));
    struct stat st;
    ASSERT_EQ(0, ::stat(P().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// ---- the cloud switch run again by recovery

// The cloud switch stopped after each of its six steps (the next one fails). From the
// checkpoint on, recovery completes it. Before the checkpoint, and once the checkpoint
// is gone again, no marker tells a finished or abandoned copy from one still being
// written: the copy is left alone and the container is what P holds.
TEST_F(CompactRecoverTable, ACloudSwitchCutAfterEachStepIsCompletedByRecovery) {
    UseCloud();
    const std::string k = P() + ".compact2.checkpoint";
    const std::string c = P() + ".compact2";
    struct Cut {
        const char* after;
        vh::fs::FsOp nextOp;
        std::string nextPath;
        const char* contentOfP;
        bool copyStays;
    };
    // A created object takes its name when its handle is closed: a switch whose close
    // failed has made no checkpoint.
    const Cut cuts[] = {
        {"nothing", vh::fs::FsOp::Open, k, "", true},
        {"checkpoint create", vh::fs::FsOp::Close, k, "", true},
        {"checkpoint close", vh::fs::FsOp::Delete, P(), ".compact2", false},
        {"original delete", vh::fs::FsOp::Rename, c, ".compact2", false},
        {"rename", vh::fs::FsOp::Delete, k, ".compact2", false},
        {"checkpoint delete", vh::fs::FsOp::Delete, c, ".compact2", true},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(std::string("cut after ") + cut.after);
        Lay({"", ".compact2"});
        vh::fs::FsFault f;
        f.op = cut.nextOp;
        f.pathPart = cut.nextPath;
        f.pathEnds = true;
        f.times = 1;
        const int id = vh::fs::InjectFault(f);
        EXPECT_TRUE(SingleInstancer_FS::SwitchCompactableFileCloud(params(), P().c_str(), nullptr).IsError());
        EXPECT_EQ(1u, vh::fs::FaultHits(id));
        vh::fs::ClearFaults();

        CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                         nullptr, false);
        EXPECT_FALSE(rc.IsError()) << rc.AsString();
        Files expected{{"", FileBytes(cut.contentOfP)}};
        if (cut.copyStays) expected[".compact2"] = FileBytes(".compact2");
        EXPECT_EQ(expected, Present()) << Describe(Present());
        EXPECT_TRUE(Strays().empty());
    }
}

// The mount-path password reaches the remote library in clear only for the moment it is
// needed: no log line and no recorded call carries it.
TEST_F(CompactRecoverTable, TheCloudPasswordIsNeverLogged) {
    const std::string clear = "Cl0ud-Pa55word";
    UseCloud();
    TLPassword sealed;
    ASSERT_TRUE(sealed.seal(clear));
    params().user.sUserName = "clouduser";
    params().user.sPassword = sealed.sealedText();
    Lay({"", ".compact2", ".compact2.checkpoint"});
    vh::fs::CallLog::Enable(true);
    vh::base::EvDebugCapture log;
    CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                     nullptr, false);
    vh::fs::CallLog::Enable(false);
    EXPECT_FALSE(rc.IsError()) << rc.AsString();
    EXPECT_EQ((Files{{"", FileBytes(".compact2")}}), Present());
    for (const std::string& line : log.lines()) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(clear)));
    }
    for (const vh::fs::FsCall& c : vh::fs::CallLog::Snapshot()) {
        EXPECT_THAT(vh::fs::Describe(c), ::testing::Not(::testing::HasSubstr(clear)));
    }
}

}  // namespace
