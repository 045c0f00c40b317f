// Recovery on cloud storage and a compactor that is alive in another process: the
// recovery acts on a container's companions only under the chunk lock, the lock the
// compactor holds through its whole run, its cloud switch included. So a recovery never
// runs the switch a second time beside the compactor's own (the two would delete and
// rename the same objects, and the container could end up with neither its original nor
// its copy), and the lock of a compactor that died keeps no one out.
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/util/KoSleep.h"
#include "tests/support/ChildRecordLock.h"
#include "tests/support/CompactChunkFixture.h"
#include "tests/support/SFileFormatHelpers.h"
#include "tests/support/compactor/TestCompactor.h"

#include <gmock/gmock.h>

#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using vh::test::ChildRecordLock;
using vh::test::CompactChunkTest;
using vh::test::SleepsOf;

namespace {

using Files = std::map<std::string, std::string>;

class CompactCloudLock : public CompactChunkTest {
protected:
    void SetUp() override {
        CompactChunkTest::SetUp();
        UseCloud();
        site.SetNumber("Varnhold", "SIFSCompactFileRetryCount", kRetries);
    }

    static constexpr int kRetries = 2;

    CKoError Recover(bool callerHoldsLock = false) {
        return SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                  nullptr, callerHoldsLock);
    }
};

// A container of a few objects, the second of which the compactor drops.
class CompactCloudLockWithCompactor : public CompactCloudLock {
protected:
    void SetUp() override {
        CompactCloudLock::SetUp();
        std::mt19937 rng(5);
        for (size_t i = 0; i < 4; ++i) {
            std::string o(900 + 1300 * i, '\0');
            for (char& ch : o) ch = static_cast<char>(rng());
            m_objects.push_back(o);
        }
        m_original = vh::test::ContainerBytes(m_objects, &m_offsets);
    }

    void Reset() {
        Lay({});
        vh::test::WriteBytes(P(), m_original);
    }

    std::vector<std::string> Args(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--path", P(), "--kind", "2", "--cloud", "--mount-path", params().host.sPath,
                                         "--mount-path-id", "21", "--no-sync", "--drop",
                                         std::to_string(m_offsets[1]) + ":" + std::to_string(m_objects[1].size())};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // P and its companions by name, each with which container bytes it holds.
    std::string Describe(const Files& files) const {
        std::string out;
        for (const auto& f : files) {
            const std::string what = f.second == m_original    ? "original"
                                     : f.second == m_compacted ? "compacted"
                                                               : std::to_string(f.second.size()) + " other bytes";
            out += "[P" + f.first + ": " + what + "] ";
        }
        return out;
    }

    std::string Compacted() {
        Reset();
        std::string out;
        EXPECT_EQ(vh::test::kCompactorDone, vh::test::RunTestCompactor(Args({}), &out)) << out;
        m_compacted = vh::test::ReadBytes(P());
        return m_compacted;
    }

    std::string m_original;
    std::string m_compacted;
    std::vector<std::string> m_objects;
    std::vector<uint64_t> m_offsets;
};

// The compactor held alive at each step of its run, the chunk lock in its hands: a
// recovery beside it changes nothing (refused the lock once it sees the copy; nothing to
// do before the copy exists or after the switch removed it). The compactor then runs on
// and commits as if no one had looked; or it dies there, and the next recovery, no
// longer locked out, leaves the original or the compacted container by the commit
// point, the checkpoint.
TEST_F(CompactCloudLockWithCompactor, ARecoveryBesideALiveCompactorChangesNothingAtAnyStep) {
    const std::string compacted = Compacted();
    ASSERT_NE(m_original, compacted);
    for (const bool dies : {false, true}) {
        bool committed = false;
        for (const std::string& step : vh::test::CompactorStepNames(vh::test::CompactorKind::Kind2Cloud)) {
            SCOPED_TRACE(step + (dies ? ", then killed" : ", then continued"));
            committed = committed || step == "after-checkpoint-create";
            Reset();
            const pid_t pid = vh::test::StartTestCompactor(Args({"--stop-at", step}));
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
            ASSERT_TRUE(WIFSTOPPED(status)) << status;

            const Files atStop = Present();
            vh::KoSleepClear();
            const CKoError rc = Recover();
            if (atStop.count(".compact2") != 0) {
                EXPECT_TRUE(FXErrorUtil::IsMM(rc, 996)) << rc.AsString();
                EXPECT_EQ(static_cast<size_t>(kRetries), SleepsOf(2000));
            } else {
                EXPECT_FALSE(rc.IsError()) << rc.AsString();
            }
            EXPECT_TRUE(atStop == Present()) << Describe(atStop) << "became " << Describe(Present());

            ::kill(pid, dies ? SIGKILL : SIGCONT);
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            if (dies) {
                ASSERT_TRUE(WIFSIGNALED(status));
                ASSERT_EQ(0, RecoverInFreshProcess(P()));
                const Files after = Present();
                ASSERT_EQ(1u, after.count("")) << Describe(after);
                EXPECT_TRUE(after.at("") == (committed ? compacted : m_original)) << Describe(after);
            } else {
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(vh::test::kCompactorDone, WEXITSTATUS(status));
                EXPECT_TRUE((Files{{"", compacted}}) == Present()) << Describe(Present());
            }
        }
        EXPECT_TRUE(committed);
    }
}

// Which lock file keeps a cloud recovery out: the container index for a container, and
// ".compactlock" for the container index itself, as on local storage. A caller that
// holds the lock itself gets one attempt, which goes ahead.
TEST_F(CompactCloudLock, TheCheckpointIsActedOnOnlyUnderTheChunkLock) {
    struct Row {
        const char* name;
        bool index;            // the file recovered is the container index
        const char* lockFile;  // held whole by another process
        bool callerHoldsLock;
        bool refused;
    };
    const Row rows[] = {
        {"container, container index locked", false, "SFILE_CONTAINER.idx", false, true},
        {"container, caller holds the lock", false, "SFILE_CONTAINER.idx", true, false},
        {"container, only .compactlock locked", false, ".compactlock", false, false},
        {"index, .compactlock locked", true, ".compactlock", false, true},
        {"index, only the index locked", true, "SFILE_CONTAINER.idx", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.index ? chunk() + "/SFILE_CONTAINER.idx" : P();
        vh::test::WriteBytes(path, "old");
        vh::test::WriteBytes(path + ".compact2", "new");
        vh::test::WriteBytes(path + ".compact2.checkpoint", "");
        const std::string lockFile = chunk() + "/" + row.lockFile;
        if (::access(lockFile.c_str(), F_OK) != 0) vh::test::WriteBytes(lockFile, "");
        ChildRecordLock holder(lockFile, true, 0, 0);
        ASSERT_TRUE(holder.locked());

        vh::KoSleepClear();
        vh::base::EvDebugCapture log;
        const CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(
            params(), path.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, row.callerHoldsLock);
        if (row.refused) {
            EXPECT_TRUE(FXErrorUtil::IsMM(rc, 996)) << rc.AsString();
            EXPECT_EQ(static_cast<size_t>(kRetries), log.count("Unable to lock path ["));
            EXPECT_EQ(static_cast<size_t>(kRetries), SleepsOf(2000));
            EXPECT_TRUE(log.contains("Comp2Prsnt [1]"));
            EXPECT_EQ("old", vh::test::ReadBytes(path));
            EXPECT_EQ("new", vh::test::ReadBytes(path + ".compact2"));
            EXPECT_EQ(0, ::access((path + ".compact2.checkpoint").c_str(), F_OK));
        } else {
            EXPECT_FALSE(rc.IsError()) << rc.AsString();
            EXPECT_EQ(0u, SleepsOf(2000));
            EXPECT_EQ("new", vh::test::ReadBytes(path));
            EXPECT_NE(0, ::access((path + ".compact2").c_str(), F_OK));
            EXPECT_NE(0, ::access((path + ".compact2.checkpoint").c_str(), F_OK));
        }
        for (const char* s : {"", ".compact2", ".compact2.checkpoint"}) ::unlink((path + s).c_str());
    }
}

// Nothing to recover costs no lock: a container without a copy is not held up by a
// compactor that holds the lock for another container of the chunk.
TEST_F(CompactCloudLock, AContainerWithoutACopyTakesNoLock) {
    Lay({"", ".compact2.checkpoint"});
    vh::test::WriteBytes(chunk() + "/SFILE_CONTAINER.idx", "");
    ChildRecordLock holder(chunk() + "/SFILE_CONTAINER.idx", true, 0, 0);
    ASSERT_TRUE(holder.locked());
    vh::base::EvDebugCapture log;
    EXPECT_FALSE(Recover().IsError());
    EXPECT_FALSE(log.contains("Unable to lock path ["));
    EXPECT_EQ((Files{{"", FileBytes("")}, {".compact2.checkpoint", ""}}), Present());
}

}  // namespace
