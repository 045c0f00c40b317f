#pragma once
// The demo host's log: the host supplies TLlog and InitTLlog (HostLog.cpp), as a real
// host process does, so that every line of the library and of the host lands in one
// file, "<site>/logs/demo.log", written through one open stream under one lock, and
// only lines at or below the chosen level are kept.
#include <string>

namespace vh {
namespace demo {

// Opens (appending) "<siteFolder>/logs/demo.log", creating logs/ when absent. Lines
// above `level` are dropped. False, with `why`, when the file cannot be opened; the
// log then drops every line.
bool OpenHostLog(const std::string& siteFolder, int level, std::string& why);
// Flushes and closes the file; later lines are dropped.
void CloseHostLog();
// The file in use ("" when none is open).
std::string HostLogPath();
// The cause of a failure as the log has it: the library's latest lines of the default
// level (whatever the log's level) as far back as they read as errors, at most three,
// oldest first, joined by " / "; "" when the latest line reads as none. The host's own
// lines are not counted.
std::string RecentLogCause();

}  // namespace demo
}  // namespace vh
