#pragma once
// The demo host's command line:
//
//   demo backup   --site DIR --source DIR [--archive-files N] [--dedup]
//                 [--mount-paths N] [--mount-path-mb MB] [--chunk-mb MB]
//                 [--tape vtape:DIR | --tape iscsi://...]... [--tape-mb MB]
//   demo restore  --site DIR --target DIR [--backup N]
//   demo list     --site DIR
//   demo prune    --site DIR
//   demo generate --target DIR [--size MB] [--seed N]
//
// and, for each, --log-level N (default 1), --progress, --help. Values go as
// "--name value" or "--name=value". What --help prints is in Help.h.
#include <cstdint>
#include <string>

#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

struct Options {
    std::string command;
    std::string site;
    std::string source;
    std::string target;
    int archiveFiles = 3;
    int backupNumber = 0;  // 0: the latest
    int64_t sizeMB = 300;
    uint64_t seed = 1;
    int logLevel = 1;
    bool progress = false;
    bool dedup = false;  // backup: to the deduplicated library
    bool help = false;
    SiteLayout layout;
};

// Parses argv; false with `why` for an unknown command or option, a missing or bad
// value, an option the command does not take, or tape drives CheckTapeDrives refuses
// (and --tape-mb with tape LUNs or without --tape, --dedup with --tape, and mount-path
// options with --tape: options that could not be honoured). The layout options given
// are named in `layout.given`.
bool ParseOptions(int argc, const char* const* argv, Options& out, std::string& why);

}  // namespace demo
}  // namespace vh
