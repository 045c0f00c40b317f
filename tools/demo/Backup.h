#pragma once
// `backup`: sends a folder of files to the demo site's disk library as one job. The
// folder's entries are spread over a few archive files, which travel multiplexed on one
// data mover: each file is a file-header tag (tools/demo/FileRecord.h) followed by data
// tags of its bytes, each folder a file-header tag alone. What the restore needs to find
// the backup goes into the catalog once every archive file is closed.
//
// The folder may change while it is backed up. Nothing below it is reached through a
// link (every open walks down from the folder with O_NOFOLLOW), and a file is read only
// while it is still the regular file the scan saw: one that became a FIFO, a device, a
// link or another file since, or that vanished, is skipped with a note. A file that
// grew is saved up to its scanned size; one that shrank is padded with zeros up to it,
// since its header, already sent, announced that size. Both get a note.
#include <cstdint>
#include <functional>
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
    std::string fullPath;  // for messages
    uint64_t device = 0;   // the entry's identity when scanned
    uint64_t inode = 0;
    // Its change time when scanned: a file opened with another was written to (or its
    // attributes changed) between the scan and its reading.
    int64_t changeSec = 0;
    long changeNsec = 0;
};

// The folders and regular files below `root`, parents before children, in name order.
// Links, special files and entries whose path a file header cannot carry (longer than
// it holds, say) are not backed up: they go to `skipped`, each as its path and the
// reason; so do files and folders the user may not read (a folder with all below it),
// counted in `unreadable` when given. Regular files and folders among them that a file
// header cannot carry are counted in `leftOut` when given. False with `why` when the
// source itself cannot be read.
bool ScanSource(const std::string& root, std::vector<SourceEntry>& entries, std::vector<std::string>& skipped,
                std::string& why, size_t* unreadable = nullptr, size_t* leftOut = nullptr, size_t* changed = nullptr);

// Spreads the entries over `count` archive files, each entry to the one with the fewest
// bytes so far, keeping their order within each.
std::vector<std::vector<SourceEntry>> SpreadOverArchiveFiles(const std::vector<SourceEntry>& entries, int count);

struct BackupRequest {
    std::string source;
    int archiveFiles = 3;
    bool progress = false;
    // To the site's deduplicated library (made on first use, laid out as `layout` says),
    // through a deduplicating data mover; the host cuts and signs the objects.
    bool dedup = false;
    SiteLayout layout;
    // Called after each block of a file is read, with the file's path (as the notes name
    // it) and its bytes read so far: a test changes the file there, as a writer would
    // while the backup reads it. Hosts leave it empty.
    std::function<void(const std::string& path, uint64_t bytesRead)> readHook;
};

// A source folder as scanned for a backup.
struct ScannedSource {
    std::string root;  // absolute, links resolved
    std::vector<SourceEntry> entries;
    std::vector<std::string> skipped;  // "path: reason" of each entry not backed up
    size_t unreadable = 0;             // of them, those the user may not read
    size_t leftOut = 0;                // of them, files and folders a file header cannot carry
    size_t changed = 0;                // of them, those removed or replaced as the scan looked at them
};

struct BackupResult {
    CatalogBackup backup;  // as added to the catalog
    uint64_t files = 0;    // entries sent
    uint64_t folders = 0;
    // Entries not backed up or saved otherwise than scanned, one note each (each also
    // went to stderr and the log as it happened).
    std::vector<std::string> notes;
    // What the backup said that is about no entry (a volume passed over, a deduplicated
    // backup started again as a new job), each also said on stderr and in the log as it
    // happened: kept apart so that `notes` counts entries only.
    std::vector<std::string> notices;
    // Of the notes, the files and folders that could not be read: the backup is incomplete.
    size_t unreadable = 0;
    // Of them, the files and folders a file header cannot carry (a path too long): the
    // backup is incomplete.
    size_t leftOut = 0;
    // Of them, the files that changed between the scan and their reading, or while they
    // were read: what is saved of each may match no version of it, or nothing of it is
    // saved, and the backup is incomplete.
    size_t changed = 0;
    double seconds = 0;    // from the mover's start to its end
    // A deduplicated backup: the digest it signed with, the measurement that chose it
    // when this backup made the library (else empty), and the hashing threads.
    std::string digest;
    std::string digestChosen;
    unsigned hashThreads = 0;
};

// Whether the source is there and is a folder; checked before a new site is made, since
// making one labels its tapes, which overwrites what the drives' media held.
bool SourceIsAFolder(const std::string& source, std::string& why);
// Finds the source (refusing one that holds the site) and scans it.
bool ScanBackupSource(const DemoSite& site, const std::string& source, ScannedSource& out, std::string& why);
// What a failed SendBackup got to: the job it ran (0 when none began) and the data
// mover's error number (0 when the mover did not fail).
struct BackupFailure {
    int64_t jobId = 0;
    int moverError = 0;
};
// Sends what was scanned; false with `why` on the first failure (the catalog is left
// alone), and `failure`, when given, says how far it got.
bool SendBackup(DemoSite& site, const BackupRequest& req, const ScannedSource& scanned, BackupResult& out,
                std::string& why, BackupFailure* failure = nullptr);
// ScanBackupSource, then SendBackup. A deduplicated backup whose mount path another
// program filled under it (the volume then marked full) is sent again, as a new job, while
// the library has a volume that is not full: what the first job stored is deduplicated
// against, and prune frees what it left.
bool RunBackup(DemoSite& site, const BackupRequest& req, BackupResult& out, std::string& why);

// Runs `hook` in the backup's thread right before its catalog line is written, once all
// else is done (tests stop a backup there); an empty one for none.
void CatalogStepHookForTest(const std::function<void()>& hook);

}  // namespace demo
}  // namespace vh
