// Fuzz target: the drive-dump trigger file, a text file the user writes by hand into
// the base home directory and the tape drive front end reads after a failed write;
// also the argument text of the dump tool for a device path of any bytes.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/base/TlProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* file = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
    if (file != nullptr) {
        std::set<int> numbers;
        std::vector<std::string> lines;
        TLScsiTapeDrive::ReadDriveDumpTriggers(file, numbers, lines);
        std::fclose(file);
    }
    const std::string path = text.substr(0, text.find('\0'));
    const std::vector<std::string> words =
        TlProcess::SplitArguments(TLScsiTapeDrive::DriveDumpArguments(path, 1234, true).c_str());
    if (words.size() != 5 || words[2] != path) __builtin_trap();
    return 0;
}
