#pragma once
// A power cut of the site's database files, for tests: an SQLite VFS over the system's
// that notes, per file, what each write and truncation since the file's last sync
// overwrote. Cut() puts every file back as it was at its last sync (what a power cut
// keeps) and drops every write after it, as a machine without power would; Resume()
// lets writes through again once the cut process's connections are closed. It counts
// the syncs of each file too, and the write transactions of each database.
//
//   PowerCutVfs::Install();            // before the site is opened; once per test
//   ... run the step ...
//   PowerCutVfs::Cut();                // the moment the step returns
//   close every connection of the site; PowerCutVfs::Resume(); open it again
#include <cstdint>
#include <string>

namespace vh {
namespace test {

class PowerCutVfs {
public:
    // Registers the VFS as SQLite's default (the first call) and forgets what earlier
    // tests noted. Files opened before it are not watched.
    static void Install();
    // Syncs so far of the watched files whose names end with `suffix`.
    static uint64_t Syncs(const std::string& suffix);
    // Write transactions so far on the watched databases whose names end with `suffix`
    // (each takes the write-ahead log's write lock once).
    static uint64_t WriteTransactions(const std::string& suffix);
    // Forgets the syncs and write transactions counted so far.
    static void ResetSyncs();
    // The watched files whose names hold `part` and that were changed since their last
    // sync, each with its count of changes ("" when none).
    static std::string Unsynced(const std::string& part);
    static void Cut();
    static void Resume();
};

}  // namespace test
}  // namespace vh
