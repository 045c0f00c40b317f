// Fuzz target: the demo host's catalog parser, over catalog files as they are found in
// a site folder. What is accepted must format and parse back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/TLlog.h"
// The parser is the host's own code, not the library's: taken in whole here.
#include "tools/demo/Catalog.cpp"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<vh::demo::CatalogBackup> backups;
    std::string why;
    std::string site;
    if (!vh::demo::ParseCatalog(text, backups, why, &site)) {
        if (why.empty()) std::abort();
        return 0;
    }
    std::vector<vh::demo::CatalogBackup> again;
    std::string siteAgain;
    if (!vh::demo::ParseCatalog(vh::demo::FormatCatalog(backups, site), again, why, &siteAgain)) std::abort();
    if (again.size() != backups.size() || siteAgain != site) std::abort();
    for (size_t i = 0; i < again.size(); ++i) {
        if (again[i].number != backups[i].number || again[i].source != backups[i].source ||
            again[i].bytes != backups[i].bytes || again[i].archiveFiles.size() != backups[i].archiveFiles.size()) {
            std::abort();
        }
    }
    return 0;
}
