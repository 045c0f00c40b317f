// Fuzz target: the settings file text of a site (edited by hand, so outside input) and
// the argument text of a child process. Input: "<name>\0<file text>", or a file text
// alone (looked up for "nValue").
#include "platform/base/SettingsStore.h"
#include "platform/base/TlProcess.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string name = "nValue";
    std::string text = input;
    const size_t nul = input.find('\0');
    if (nul != std::string::npos) {
        name = input.substr(0, nul);
        text = input.substr(nul + 1);
    }
    std::string value;
    if (vh::base::settings::Lookup(text, name.c_str(), &value) == 0) {
        uint64_t n = 0;
        vh::base::settings::ParseNumber(value, &n);
    }
    vh::base::settings::SectionFile(name.c_str());
    TlProcess::SplitArguments(text.c_str());
    return 0;
}
