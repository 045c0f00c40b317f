#pragma once
// What prune asks before it frees a chunk of a backup job. The site keeps several
// accounts of a backup: its database (the chunks it committed, the backup number it
// recorded when the backup ended, the end of a job it saw fail), the catalog, the chunk
// map trailers on the volumes (the trailer of the chunk where an archive file ends says
// so: IsArchFileClosed) and the volume folders themselves. The database may be older
// than the others (put back from a copy taken while a backup ran): it then shows a
// backup that exited 0 as one that opened a chunk and never ended. A chunk is garbage
// only when every account agrees; where one says otherwise, or one cannot be read (a
// volume folder that cannot be looked into may hold what would show the database
// older), prune keeps the job's chunks and says which account kept them.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

// What the chunk map trailers in the volume folders say.
struct TrailerAccount {
    // Archive file id -> the job its trailer names, of every archive file a trailer
    // closes (it ends in that trailer's chunk).
    std::map<int64_t, int64_t> closedArchiveFiles;
    // Chunk id (of the file's name) -> why its trailer could not be read.
    std::map<int64_t, std::string> unreadable;
    // The archive files that hold a chunk by the volumes' account: every one a trailer
    // lists (closed or not), and the one each chunk file's header (or chunk folder's
    // metadata header) begins with. An archive file that got no data is in none of them.
    std::set<int64_t> archiveFilesWithData;
    // The chunks (of the entry's name) whose header cannot be read: what archive files
    // they hold cannot be told.
    std::set<int64_t> unreadableHeaders;
    // The chunks (of the file's name) that have a trailer with anything in it, read or not.
    std::set<int64_t> trailerChunks;
    // Chunk id -> the jobs its trailer names, of every trailer taken.
    std::map<int64_t, std::set<int64_t>> jobsOfTrailer;
};

// Reads every chunk map trailer ("CHUNKMAP_TRAILER_<id>", a regular file) of the volume
// folder open as `dirFd` (shown as `folder`) into `out`. A trailer is taken only when it
// parses and names the chunk its file is named for.
void ReadChunkMapTrailers(int dirFd, const std::string& folder, TrailerAccount& out);
// Reads the header of every chunk file ("CHUNK_<id>", a regular file) and chunk folder
// (its "CHUNK_META_DATA_<id>") of the volume folder open as `dirFd` into `out`. An empty
// file or folder holds nothing, and says nothing.
void ReadChunkHeaders(int dirFd, TrailerAccount& out);

// The archive file the header of the chunk file `name` (a regular file of the folder of
// volume `volumeId`, open as `dirFd`; of a chunk folder, its CHUNK_META_DATA_<id>) begins
// with, when the header parses and names that volume; 0 otherwise (an empty file, one
// that cannot be read, another volume's).
int64_t ArchiveFileOfChunkHeader(int dirFd, const std::string& name, int volumeId);

// The site's own record that a backup job failed: the backup saw its end and said so. A
// database copied while the job ran holds no such record, so it never stands for a job
// that went on to finish.
void RecordFailedBackupJob(DemoSite& site, int64_t jobId);
std::set<int64_t> FailedBackupJobs(DemoSite& site);

// Why prune keeps the chunks of a backup job: "" when every account the site has agrees
// that they are garbage.
class JobAccounts {
public:
    // `unseen`: the volume folders (or libraries) that could not be looked into, each
    // with why.
    JobAccounts(DemoSite& site, const std::vector<CatalogBackup>& catalog, const TrailerAccount& trailers,
                const std::map<int64_t, int64_t>& jobOfChunk, const std::vector<std::string>& unseen);

    // For a job the site records as a finished backup, "" (its database then holds all
    // that the job committed). For any other: what keeps it, if anything.
    std::string WhyKept(int64_t job) const;

private:
    std::map<int64_t, int> m_cataloged;
    std::map<int64_t, int> m_recorded;
    std::set<int64_t> m_closedByTrailers;
    std::map<int64_t, std::string> m_unreadableTrailer;
    std::string m_unseen;
};

// Why the entry `name` of the volume folder open as `dirFd` is not what its name says,
// the chunk `chunk` of the site's records ("" when it is). A chunk file's header must name
// an archive file of the chunk's job (`archiveFilesOfJob`) and the chunk's volume, and a
// committed chunk's file must be as long as the media make a chunk of its recorded size
// (the header and the data in whole blocks of `volumeBlockBytes`, when above 0); a chunk
// map trailer must name the chunk; a chunk folder must hold that chunk's metadata file
// (and no other chunk's), whose header is held as a chunk file's. An empty file or folder
// holds nothing to lose. Another user who can rename in a volume folder swaps names,
// never contents, so a name alone proves nothing.
// The names in the folder open as `dirFd`, but for "." and "..", from the start of its
// listing whatever listing went through the same handle before.
std::vector<std::string> FolderNames(int dirFd);

// `recordedDigest` (with `recordedBytes`), when not empty, is the SHA-256 (lower-case
// hexadecimal) the deduplication store recorded of a committed chunk's metadata file as
// the chunk closed: the folder's metadata file must still begin with those bytes.
std::string ChunkIdentityFault(int dirFd, const std::string& name, const vh::site::ChunkRecord& chunk,
                               const std::set<int64_t>& archiveFilesOfJob, int64_t volumeBlockBytes,
                               uint64_t recordedBytes = 0, const std::string& recordedDigest = std::string());

// The note of what prune kept of one job: "kept: <files> files of chunks <ids> of job
// <job>: <why>".
std::string KeptJobNote(int64_t job, const std::set<int64_t>& chunks, uint64_t files, const std::string& why);

}  // namespace demo
}  // namespace vh
