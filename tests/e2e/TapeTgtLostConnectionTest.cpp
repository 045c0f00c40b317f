// The iSCSI target goes away in the middle of a job (tgtd killed): the job fails fast,
// and the error text the mover gives its host names the cause the connection reported
// (reset by peer, closed, refused), not only a number, so that whoever reads the job's failure sees that the target's
// connection was lost rather than a drive or medium fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMediaFixture.h"
#include "tests/support/TgtTapeMoverFixture.h"

using ::testing::ContainsRegex;
using vh::test::StreamSpec;

namespace {

struct LostConnectionRow {
    const char* what;
    bool restore;        // the restore loses the target, else the backup
    size_t afterBuffers; // the backup's buffers sent before the daemon is killed
    const char* cause;   // what the error text names (a regular expression)
};

void PrintTo(const LostConnectionRow& row, std::ostream* os) { *os << row.what; }

const LostConnectionRow kLostConnectionRows[] = {
    // A connection in use ends with the daemon: closed or reset, as the kernel had it.
    {"backup in its first chunk", false, 1, "connection lost: (Connection reset by peer|the target closed the connection)"},
    {"backup after chunks were committed", false, 7,
     "connection lost: (Connection reset by peer|the target closed the connection)"},
    // The restore's new connection finds nobody at the portal.
    {"restore", true, 0, "Connection refused"},
};

StreamSpec LostConnectionSpec() {
    StreamSpec spec;
    spec.seed = 551;
    spec.archiveFiles = {101};
    spec.bytesPerArchiveFile = 3 * 1024 * 1024;
    return spec;
}

class TapeTgtLostConnectionTest : public vh::test::TgtTapeMoverTest,
                                  public ::testing::WithParamInterface<LostConnectionRow> {
protected:
    void SetUp() override {
        TgtTapeMoverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vh::test::AddArchiveFiles(*site, Job(), LostConnectionSpec().archiveFiles);
    }
    // The daemon dies as a crashed one does: no goodbye on its connections.
    void KillDaemon() {
        ASSERT_GT(tgt->Pid(), 0);
        ASSERT_EQ(0, ::kill(tgt->Pid(), SIGKILL));
        ::waitpid(tgt->Pid(), nullptr, 0);
    }
};

TEST_P(TapeTgtLostConnectionTest, TheErrorTheHostSeesNamesTheLostConnection) {
    const LostConnectionRow& row = GetParam();
    std::string errorText;
    if (row.restore) {
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), LostConnectionSpec());
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        vh::test::RestoreOptions options;
        options.beforeOpen = [&](DataMoverBase&) { KillDaemon(); };
        const vh::test::RestoreOutcome restore = vh::test::RestoreArchiveFile(Job(), 101, options);
        ASSERT_FALSE(restore.Ok()) << "a restore from a target that is gone";
        errorText = restore.errorText;
    } else {
        vh::test::BackupHooks hooks;
        hooks.afterBuffer = [&](size_t sent) {
            if (sent == row.afterBuffers) KillDaemon();
            return true;
        };
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), LostConnectionSpec(), hooks);
        ASSERT_FALSE(backup.Ok()) << "a backup to a target that is gone";
        ASSERT_GE(backup.buffersSent, row.afterBuffers);
        errorText = backup.errorText;
    }
    EXPECT_THAT(errorText, ContainsRegex(row.cause)) << errorText;
}

INSTANTIATE_TEST_SUITE_P(Rows, TapeTgtLostConnectionTest, ::testing::ValuesIn(kLostConnectionRows),
                         [](const ::testing::TestParamInfo<LostConnectionRow>& info) {
                             return vh::test::RowTestName(info.param.what);
                         });

}  // namespace
