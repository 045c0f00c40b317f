// Fuzz target: the data of a legacy reference header tag, and the tags of a stored
// object copied out of its container, both from bytes off media.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DataMover2/DmLinkRead.h"
#include "include/TLlog.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input on the heap, so that a read past it is caught.
    std::vector<char> in(data, data + size);
    SIRefHdrFields f;
    const int rc = ParseSIRefHdrData(in.data(), static_cast<uint32_t>(in.size()), f);
    if (size < 132 && rc != SI_REFHDR_TOO_SHORT) std::abort();
    if (rc == SI_REFHDR_OK && f.recordsWord != 0 && !f.hasRecords) std::abort();
    if (f.dataFileName.size() > 128) std::abort();
    (void)IsSIDataFileNameInsideFolder(f.dataFileName);

    std::vector<char> tags(data, data + size);
    uint32_t key = 0;
    uint64_t bad = 0;
    if (RestampSIObjectTags(tags.data(), static_cast<uint32_t>(tags.size()), 7, key, bad) == 0) {
        // Done once, the walk finds nothing more to re-stamp.
        std::vector<char> again = tags;
        if (RestampSIObjectTags(again.data(), static_cast<uint32_t>(again.size()), 7, key, bad) != 0 || again != tags)
            std::abort();
    } else if (bad >= size && size != 0) {
        std::abort();
    }
    return 0;
}
