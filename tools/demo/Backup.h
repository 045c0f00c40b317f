#pragma once
// `backup`: sends a folder of files to the demo site's disk library as one job. The
// folder's entries are spread over a few archive files, which travel multiplexed on one
// data mover: each file is a file-header tag (tools/demo/FileRecord.h) followed by data
// tags of its bytes, each folder a file-header tag alone. What the restore needs to find
// the backup goes into the catalog once every archive file is closed.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/FileRecord.h"

namespace vh {
namespace demo {

// One entry of the folder backed up.
struct SourceEntry {
    FileRecord record;     // path relative to the folder
    std::string fullPath;  // where to read it
};

// The folders and regular files below `root`, parents before children, in name order.
// Links and special files are not backed up: they go to `skipped`. False with `why`
// when a folder cannot be read or a path cannot be carried in a file header.
bool ScanSource(const std::string& root, std::vector<SourceEntry>& entries, std::vector<std::string>& skipped,
                std::string& why);

// Spreads the entries over `count` archive files, each entry to the one with the fewest
// bytes so far, keeping their order within each.
std::vector<std::vector<SourceEntry>> SpreadOverArchiveFiles(const std::vector<SourceEntry>& entries, int count);

struct BackupRequest {
    std::string source;
    int archiveFiles = 3;
    bool progress = false;
};

// Runs the backup; false with `why` on the first failure (the catalog is left alone).
// `seconds` is the time from the mover's start to its end.
bool RunBackup(DemoSite& site, const BackupRequest& req, CatalogBackup& done, double& seconds, std::string& why);

}  // namespace demo
}  // namespace vh
