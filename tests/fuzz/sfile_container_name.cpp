// Fuzz target: the container number of a name listed in a cloud chunk folder. Input: the
// name. The parse must stay inside the text; a name without "SFILE_CONTAINER_", or with
// ".SIZE", is no container's, and a number is never negative unless the name writes it so.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const int number = SingleInstancer_FS::SfileNumberFromListedName(name);
    const size_t at = name.find("SFILE_CONTAINER_");
    if (at == std::string::npos || name.find(".SIZE") != std::string::npos) {
        if (number != -1) std::abort();
        return 0;
    }
    if (number < 0 && name.find('-', at) == std::string::npos) std::abort();
    return 0;
}
