// Fuzz target: iSCSI device paths as a drive's configuration gives them, through the
// path reader of the iSCSI transport. A path read as valid must hold a portal with a
// port, a target name and a LUN in range, and must read back the same when rebuilt.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "include/TLlog.h"
#include "platform/scsi/IscsiTransport.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    vh::scsi::IscsiAddress a;
    std::string error;
    if (!vh::scsi::ParseIscsiPath(path, a, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (a.portal.empty() || a.target.empty() || a.lun < 0 || a.lun > 16383) std::abort();
    if (a.portal.find('@') != std::string::npos || a.target.find('/') != std::string::npos) std::abort();
    vh::scsi::IscsiAddress again;
    if (!vh::scsi::ParseIscsiPath(std::string(vh::scsi::IscsiTransport::kPrefix) + a.portal + "/" + a.target + "/" +
                                      std::to_string(a.lun),
                                  again, error) ||
        again.portal != a.portal || again.target != a.target || again.lun != a.lun)
        std::abort();
    return 0;
}
