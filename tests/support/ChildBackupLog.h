#pragma once
// A backup in a child process whose report tells which of some log lines the child's
// log held: what a test learns of a job that ran in another process.
#include <string>
#include <vector>

#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {

// RunBackup in a child; its report is the outcome's description and, after it, one
// "logged: <line>" for each of `lines` that the child's log holds.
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

// Whether the child's log held `line` (one of the lines it was asked about).
inline bool Logged(const ChildResult& child, const std::string& line) {
    return child.report.find("\nlogged: " + line) != std::string::npos;
}

}  // namespace test
}  // namespace vh
