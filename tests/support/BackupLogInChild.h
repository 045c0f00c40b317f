#pragma once
// A backup in a child process that also tells which log lines it wrote: for tests of
// what a job did on its way (a position confirmed, a seek left out) that only its log
// shows, while the job runs in a process of its own as a host runs it.
//
//   const ChildResult job = BackupInChildLogging(Job(), spec, {"No seek is done"});
//   EXPECT_TRUE(Logged(job, "No seek is done"));
#include <string>
#include <vector>

#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {

// RunBackupInChild whose report tells, after the outcome, which of `lines` the child's
// log holds (one "logged: <line>" each).
inline ChildResult BackupInChildLogging(const MoverJob& job, const StreamSpec& spec,
                                        const std::vector<std::string>& lines) {
    return RunInChild([&](std::string& report) {
        ClearCapturedLog();
        const BackupOutcome outcome = RunBackup(job, spec);
        report = outcome.Describe();
        for (const std::string& line : lines)
            if (LogContains(line)) report += "\nlogged: " + line;
        return outcome.Ok() ? 0 : 1;
    });
}

// Whether the child of BackupInChildLogging logged `line`.
inline bool Logged(const ChildResult& child, const std::string& line) {
    return child.report.find("\nlogged: " + line) != std::string::npos;
}

}  // namespace test
}  // namespace vh
