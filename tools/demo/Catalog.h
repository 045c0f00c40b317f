#pragma once
// The demo host's catalog: what a restore needs to find a backup again, kept in the
// site folder as "<site>/demo-catalog", one line per record:
//
//   site <site id>
//   backup <number> <job id> <start time> <entries> <bytes> <source folder>
//   afile <number> <archive file id> <entries> <bytes>
//   dedup <number> <container bytes added>
//   root <number> <permission bits> <modification time>
//   incomplete <number> <entries not saved whole>
//
// ("site", once, before the backups: the id of the site the catalog was written for, so
// that it is never read against another site, such as one made afresh in the same
// folder after the database was lost, whose jobs get the same ids; a catalog written
// before sites had ids lacks it and is taken by the site it lies in. "afile" and
// "dedup" lines follow their backup; a "dedup" line marks a backup made to
// the site's deduplicated library, with the container bytes it added to the store; a
// "root" line keeps the backed-up folder's own permissions and time, which a restore
// gives its target, and is missing from backups made before it was kept; an
// "incomplete" line marks a backup that left out entries it could not read or saved
// files that changed while it read them, and a catalog written before the line existed
// reads as whole; the source folder is the rest of the line). The file is rewritten
// whole into a temporary file and renamed over the old one, under a lock in the site's
// lock folder, so a reader always sees a whole catalog and two hosts adding backups at
// once lose neither.
#include <cstdint>
#include <string>
#include <vector>

namespace vh {
namespace demo {

struct CatalogArchiveFile {
    int64_t id = 0;
    uint64_t entries = 0;  // file and folder headers sent
    uint64_t bytes = 0;    // file data bytes sent
};

struct CatalogBackup {
    int number = 0;
    int64_t jobId = 0;
    int64_t startTime = 0;  // seconds since the epoch
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::string source;
    std::vector<CatalogArchiveFile> archiveFiles;
    bool dedup = false;              // made to the deduplicated library
    uint64_t containerBytes = 0;     // container bytes it added to the store (dedup)
    // The backed-up folder itself: its permission bits and modification time, when the
    // backup kept them.
    bool hasRoot = false;
    uint32_t rootMode = 0;
    int64_t rootMtime = 0;
    uint64_t incomplete = 0;         // entries not saved whole: unreadable, or changed while read
};

// Parses catalog text. False with `why` (naming the line) when a line is not one of the
// records above. `siteId`, when given, receives the site line's id ("" without one).
bool ParseCatalog(const std::string& text, std::vector<CatalogBackup>& out, std::string& why,
                  std::string* siteId = nullptr);
// The catalog's text, with a site line when `siteId` is not empty.
std::string FormatCatalog(const std::vector<CatalogBackup>& backups, const std::string& siteId = std::string());

// The catalog of a site: an absent file is an empty catalog. Given the site's id, a
// catalog written for another site is refused (one without a site line is taken).
bool LoadCatalog(const std::string& siteFolder, std::vector<CatalogBackup>& out, std::string& why);
bool LoadCatalog(const std::string& siteFolder, const std::string& siteId, std::vector<CatalogBackup>& out,
                 std::string& why);
// Adds `backup` under the next free number, and not below the number it comes with (set
// in it), and writes the catalog back,
// tied to the site `siteId` (refused, as by LoadCatalog, when it is another site's).
bool AppendToCatalog(const std::string& siteFolder, CatalogBackup& backup, std::string& why);
bool AppendToCatalog(const std::string& siteFolder, const std::string& siteId, CatalogBackup& backup,
                     std::string& why);

// While one lives, the site's services ask the catalog of the site in `folder` whether it
// names a job finished (vh::site::SetHostJobQuery): the site's database may be older than
// the catalog (put back from a copy taken while a backup ran), and a job the catalog names
// finished did not die, whatever that database says.
class CatalogAnswersForJobs {
public:
    CatalogAnswersForJobs(const std::string& folder, const std::string& siteId);
    ~CatalogAnswersForJobs();
    CatalogAnswersForJobs(const CatalogAnswersForJobs&) = delete;
    CatalogAnswersForJobs& operator=(const CatalogAnswersForJobs&) = delete;
};

}  // namespace demo
}  // namespace vh
