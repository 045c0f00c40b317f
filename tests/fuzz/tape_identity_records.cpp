// Fuzz target: the tape media's reading of the identities a tape carries, the label
// (media header) and a chunk header's ids, and the naming of any record for a message
// (the tape media's, and the site's when it looks at a medium before labelling it);
// each reads only the bytes it was given, closed or not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // An exact copy: nothing after the bytes read from tape.
    const std::vector<char> record(data, data + size);
    const char* bytes = record.empty() ? "" : record.data();
    TapeLabelOnMedia label;
    TapeChunkHeaderIds ids;
    const bool isLabel = ParseTapeMediaLabel(bytes, record.size(), label);
    const bool isHeader = ParseTapeChunkHeaderIds(bytes, record.size(), ids);
    if (isLabel && isHeader) std::abort();
    if (isHeader && ids.version != 1 && ids.version != 2 && ids.version != 3) std::abort();
    const std::string named = DescribeTapeRecord(bytes, record.size());
    if (named.empty()) std::abort();
    const std::string first = vh::site::DescribeFirstRecord(bytes, static_cast<int>(record.size()));
    if (first.empty() || (first.compare(0, 10, "the label ") == 0) != isLabel) std::abort();
    return 0;
}
