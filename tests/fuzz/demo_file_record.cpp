// Fuzz target: the demo host's file-header decoder and path check, over headers as a
// restore reads them back from media. A header that is accepted must name a path that
// stays inside the restore folder and must encode back to the same bytes' meaning.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/TLlog.h"
#include "tools/demo/FileRecord.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input on the heap, so that a read past it is caught.
    std::vector<char> in(data, data + size);
    vh::demo::FileRecord rec;
    std::string why;
    if (!vh::demo::DecodeFileRecord(in.data(), in.size(), rec, why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    // Every component of an accepted path is a plain name: nothing leads out.
    if (rec.path.empty() || rec.path[0] == '/') std::abort();
    size_t from = 0;
    for (;;) {
        const size_t slash = rec.path.find('/', from);
        const std::string part = rec.path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) std::abort();
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    const std::vector<char> again = vh::demo::EncodeFileRecord(rec);
    vh::demo::FileRecord back;
    if (!vh::demo::DecodeFileRecord(again.data(), again.size(), back, why)) std::abort();
    if (back.path != rec.path || back.size != rec.size || back.kind != rec.kind || back.mode != rec.mode ||
        back.mtime != rec.mtime) {
        std::abort();
    }
    return 0;
}
