#pragma once
// Captures the library's log lines in test executables: the executable defines TLlog and
// InitTLlog itself, exactly as a host process does, so every line lands here.
#include <string>
#include <vector>

namespace vh {
namespace test {

struct LogLine {
    std::string module;  // from the log definition, as InitTLlog was given it
    int level;
    std::string text;
};

std::vector<LogLine> CapturedLog();
void ClearCapturedLog();
// True when some captured line contains `needle`.
bool LogContains(const std::string& needle);
// Number of captured lines that contain `needle`.
size_t LogCount(const std::string& needle);

}  // namespace test
}  // namespace vh
