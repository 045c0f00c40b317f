// Fuzz target: splitting a volume folder path from the media manager into the mount path
// and the volume id. Input: the path. The parser must stay inside the text, and when it
// says yes the mount path is a prefix of the path that ends just before the volume folder.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    std::string mountPath = "untouched";
    unsigned int volId = 12345;
    if (!ParseMountPathAndVolId(path, mountPath, volId)) {
        if (mountPath != "untouched" || volId != 12345) std::abort();
        return 0;
    }
    if (path.compare(0, mountPath.size(), mountPath) != 0) std::abort();
    if (path.compare(mountPath.size() + 1, 2, "V_") != 0) std::abort();
    if (mountPath.find("TL_MAGNETIC") == std::string::npos) std::abort();
    return 0;
}
