/*
 * Collects what the volume folders, the catalog and the site's database say about backup jobs, and
 * turns it into a reason to keep a job's chunks, or an empty string when nothing speaks for
 * keeping them. ReadChunkMapTrailers and ReadChunkHeaders add to a TrailerAccount without clearing
 * it, so one account can gather several folders. JobAccounts has to be built after both have run:
 * its constructor works everything out once and keeps no reference to the account, and WhyKept
 * only looks up the results. ChunkIdentityFault stands apart from that path and holds a single
 * folder entry against its chunk record.
 */
#include "tools/demo/PruneAccounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "DataMover2/ChunkInfo.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Prune.h"

namespace vh {
namespace demo {
namespace {

// No chunk map trailer the media write comes near this: one block of 10 KB per archive
// file of the chunk.
constexpr off_t kLargestTrailerBytes = 64 * 1024 * 1024;

// The job id in decimal follows this prefix, so job 42 is stored as "demo.failedBackupJob.42".
// RecordFailedBackupJob writes such names and FailedBackupJobs takes them apart again; with a
// changed prefix, records already in a database would no longer be found.
const char* const kFailedJobMetaPrefix = "demo.failedBackupJob.";

std::vector<std::string> TrailerNamesIn(int dirFd) {
    std::vector<std::string> names;
    // 17 is the length of the prefix. A name that is only the prefix passes here too, and is left
    // to ChunkIdOfFileName to judge.
    for (const std::string& name : FolderNames(dirFd))
        if (name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0) names.push_back(name);
    return names;
}

// The file `name` of the folder open as `dirFd`, opened without following a link and
// held to being a regular file (its status in `st`): every look at it goes through this
// one descriptor. -1 with `why`.
int OpenRegularBelow(int dirFd, const std::string& name, struct stat& st, std::string& why) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_NONBLOCK keeps the open
    // of a FIFO from waiting for a writer, which would hang before the type check below could
    // refuse it.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    // Both refusals fall through to the close below, with `why` filled before close can change
    // errno. The descriptor leaves this function only on success, and the caller must then close
    // it.
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// The first bytes (up to `size`) of the open file `fd`; false with `why`.
bool ReadStart(int fd, size_t size, std::string& text, std::string& why) {
    text.assign(size, '\0');
    size_t got = 0;
    while (got < size) {
        // pread takes its own offset and leaves the descriptor's position alone, so the same
        // descriptor can be read from byte 0 again, as ChunkIdentityFault does when it takes a
        // digest after the header.
        const ssize_t n = ::pread(fd, &text[got], size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        // A file shorter than `size` is no failure: `text` is cut to what was there and the result
        // is true. A caller that needs the full length has to compare sizes itself, as
        // ReadTrailerFile does.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return true;
}

// The whole file `name` of the folder open as `dirFd`, a regular file reached without a
// link; false with `why`.
bool ReadTrailerFile(int dirFd, const std::string& name, std::string& text, std::string& why) {
    struct stat st;
    const int fd = OpenRegularBelow(dirFd, name, st, why);
    if (fd < 0) return false;
    bool ok = false;
    // The size is checked before ReadStart allocates a buffer of that size. An empty file is
    // refused, and a file of exactly 67108864 bytes still passes.
    if (st.st_size <= 0 || st.st_size > kLargestTrailerBytes) {
        why = "a file of " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
    } else if (ReadStart(fd, static_cast<size_t>(st.st_size), text, why)) {
        // The size came from fstat, so a file cut short between that call and the read gives fewer
        // bytes and is refused rather than parsed in part.
        ok = text.size() == static_cast<size_t>(st.st_size);
        if (!ok) why = "the file ends early";
    }
    ::close(fd);
    return ok;
}

// Why the chunk header at the start of `text` is not one of `chunk`'s ("" when it is).
std::string ChunkHeaderFault(const std::string& text, const vh::site::ChunkRecord& chunk,
                             const std::set<int64_t>& archiveFilesOfJob) {
    ChunkInfo parser;
    ChunkHeaderOnMedia header;
    // ParseHeader returns 0 on success. The fields of `header` are looked at only after that.
    if (parser.ParseHeader(text.data(), text.size(), header) != 0) return "it begins with no chunk header";
    // Both volume ids are brought to 32 unsigned bits before they are compared, so a difference in
    // width or sign between the two types cannot make equal ids look different: -1 and 4294967295
    // count as the same.
    if (static_cast<uint32_t>(header.ChunkVol) != static_cast<uint32_t>(chunk.volumeId))
        return "its chunk header names volume " + std::to_string(static_cast<uint32_t>(header.ChunkVol)) +
               ", not the chunk's volume " + std::to_string(chunk.volumeId);
    if (archiveFilesOfJob.count(static_cast<int64_t>(header.FileId)) == 0)
        return "its chunk header names archive file " + std::to_string(header.FileId) + ", which is not of job " +
               std::to_string(chunk.jobId);
    return std::string();
}

// A set is walked in ascending order, so {12, 3, 7} gives "3, 7, 12". An empty set gives an empty
// string.
std::string JoinIds(const std::set<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

}  // namespace

std::vector<std::string> FolderNames(int dirFd) {
    std::vector<std::string> names;
    // closedir also closes the descriptor the listing was opened on, so the listing gets a
    // duplicate and the caller's `dirFd` stays open. When fdopendir fails it has not taken the
    // duplicate over, which is why that path closes it by hand.
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) ::close(listFd);
        return names;
    }
    // The copy of the handle shares its place in the listing with every other copy: a
    // listing made before through the same folder handle left it at the end.
    ::rewinddir(dir);
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

void ReadChunkMapTrailers(int dirFd, const std::string& folder, TrailerAccount& out) {
    ChunkInfo parser;
    for (const std::string& name : TrailerNamesIn(dirFd)) {
        int64_t id = 0;
        if (!ChunkIdOfFileName(name, id)) continue;
        std::string text, why;
        struct stat st;
        // This test comes before the chunk is entered in `trailerChunks`, so an empty trailer
        // leaves no mark in the account. When the status cannot be had, or the entry is no regular
        // file, the code goes on and ReadTrailerFile supplies the reason.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            continue;  // made, and its writer gone before it wrote a byte: it says nothing
        // Entered before the read, so the set also holds chunks whose trailer then turns out
        // unreadable.
        out.trailerChunks.insert(id);
        if (!ReadTrailerFile(dirFd, name, text, why)) {
            out.unreadable[id] = folder + "/" + name + ": " + why;
            continue;
        }
        ChunkMapTrailerInfo info;
        std::string fault;
        // The parser cuts the text into names and values in place; it ends at a NUL byte.
        text.push_back('\0');
        // The length passed leaves out the NUL just added. The cast to int cannot overflow, since
        // ReadTrailerFile refuses anything above 64 MiB.
        if (parser.parseChunkMapTrailer(&text[0], static_cast<int>(text.size() - 1), info, fault) != 0) {
            out.unreadable[id] =
                folder + "/" + name + ": it does not parse" + (fault.empty() ? "" : " (" + fault + ")");
            continue;
        }
        // The file name alone is not believed: a trailer that names another chunk counts as
        // unreadable for the chunk in the file name, and nothing it lists enters the account.
        if (info.ChunkId != id) {
            out.unreadable[id] = folder + "/" + name + ": it is the trailer of chunk " + std::to_string(info.ChunkId);
            continue;
        }
        // The entry is created even when the trailer lists no archive files, so a trailer that was
        // taken but names no job differs from a chunk with no entry.
        std::set<int64_t>& jobs = out.jobsOfTrailer[id];
        for (const CDMArchFileInfo& af : info.ArchFileList) {
            jobs.insert(af.JobId);
            out.archiveFilesWithData.insert(af.ArchFileId);
            // Listed archive files count as holding data whether closed or not, but only a nonzero
            // CloseState marks one as ended. JobAccounts depends on that difference: a file with
            // data that nothing closes speaks against the job having finished.
            if (af.CloseState != 0) out.closedArchiveFiles[af.ArchFileId] = af.JobId;
        }
    }
}

void ReadChunkHeaders(int dirFd, TrailerAccount& out) {
    constexpr size_t kHeaderBytes = 1024;
    ChunkInfo parser;
    for (const std::string& name : FolderNames(dirFd)) {
        int64_t id = 0;
        // ChunkIdOfFileName is also used on trailer names, so these are ruled out by prefix first;
        // otherwise a trailer would be parsed as a chunk header and its chunk marked unreadable.
        if (name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0 || !ChunkIdOfFileName(name, id)) continue;
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.unreadableHeaders.insert(id);
            continue;
        }
        // The file that begins with the chunk's header: the chunk file, or a chunk
        // folder's metadata file.
        int headerFd = -1;
        std::string why;
        struct stat hst;
        if (S_ISREG(st.st_mode)) {
            if (st.st_size == 0) continue;
            // If the open fails, `headerFd` stays -1 and the chunk ends up in `unreadableHeaders`
            // below. The same happens to an entry that is neither a regular file nor a folder.
            headerFd = OpenRegularBelow(dirFd, name, hst, why);
        } else if (S_ISDIR(st.st_mode)) {
            const int chunkFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (chunkFd >= 0 && FolderNames(chunkFd).empty()) {
                ::close(chunkFd);
                continue;
            }
            if (chunkFd >= 0) {
                // The metadata file is opened relative to the chunk folder's own descriptor, which
                // can be closed straight after: the file's descriptor does not depend on it.
                headerFd = OpenRegularBelow(chunkFd, "CHUNK_META_DATA_" + std::to_string(id), hst, why);
                ::close(chunkFd);
            }
        }
        std::string text;
        ChunkHeaderOnMedia header;
        const bool read = headerFd >= 0 && ReadStart(headerFd, kHeaderBytes, text, why);
        if (headerFd >= 0) ::close(headerFd);
        // Fewer than 1024 bytes may have been read. The real length is passed, and the parser
        // decides whether that is enough for a header.
        if (read && parser.ParseHeader(text.data(), text.size(), header) == 0) {
            out.archiveFilesWithData.insert(static_cast<int64_t>(header.FileId));
        } else {
            // In JobAccounts such a chunk makes its whole job uncertain: an archive file of the
            // job that no trailer closes can then no longer be passed over as having no data.
            out.unreadableHeaders.insert(id);
        }
    }
}

int64_t ArchiveFileOfChunkHeader(int dirFd, const std::string& name, int volumeId) {
    struct stat st;
    std::string why, text;
    int64_t id = 0;
    // 0 stands for "no answer" on every failing path, so a caller cannot tell a missing entry from
    // an unreadable one or one of another volume.
    if (!ChunkIdOfFileName(name, id) || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    int fd = -1;
    if (S_ISDIR(st.st_mode)) {
        // A chunk folder: its metadata file begins with the chunk's header.
        const int chunkFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (chunkFd < 0) return 0;
        fd = OpenRegularBelow(chunkFd, "CHUNK_META_DATA_" + std::to_string(id), st, why);
        ::close(chunkFd);
    } else {
        // Whatever is not a folder comes here, and OpenRegularBelow turns away links and special
        // files. It also overwrites `st`, so the size tested below is that of the opened file and
        // not of the name looked up earlier.
        fd = OpenRegularBelow(dirFd, name, st, why);
    }
    if (fd < 0) return 0;
    const bool read = st.st_size > 0 && ReadStart(fd, 1024, text, why);
    ::close(fd);
    ChunkInfo parser;
    ChunkHeaderOnMedia header;
    if (!read || parser.ParseHeader(text.data(), text.size(), header) != 0) return 0;
    // A header that parses but names another volume gives no archive file id. The ids are compared
    // as 32-bit values, as in ChunkHeaderFault.
    if (static_cast<uint32_t>(header.ChunkVol) != static_cast<uint32_t>(volumeId)) return 0;
    return static_cast<int64_t>(header.FileId);
}

void RecordFailedBackupJob(DemoSite& site, int64_t jobId) {
    // Only the name carries information: FailedBackupJobs never looks at the value. Recording the
    // same job again uses the same name.
    site.site->SetMeta(kFailedJobMetaPrefix + std::to_string(jobId), "1");
}

std::set<int64_t> FailedBackupJobs(DemoSite& site) {
    std::set<int64_t> out;
    const std::string prefix = kFailedJobMetaPrefix;
    for (const vh::site::DbRow& r :
         site.site->db().Query("SELECT name FROM meta WHERE substr(name, 1, ?) = ?",
                               {static_cast<int64_t>(prefix.size()), prefix})) {
        // The prefix has 21 characters, so "demo.failedBackupJob.42" leaves "42".
        const std::string digits = r.s(0).substr(prefix.size());
        // At most 18 digits are taken, since 999999999999999999 fits in 64 bits, so stoll cannot
        // throw. A name with anything but digits after the prefix is passed over.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        out.insert(std::stoll(digits));
    }
    return out;
}

JobAccounts::JobAccounts(DemoSite& site, const std::vector<CatalogBackup>& catalog, const TrailerAccount& trailers,
                         const std::map<int64_t, int64_t>& jobOfChunk, const std::vector<std::string>& unseen) {
    // If the catalog lists a job more than once, the last entry gives the backup number that
    // WhyKept reports.
    for (const CatalogBackup& b : catalog) m_cataloged[b.jobId] = b.number;
    m_recorded = RecordedBackups(site);
    // A job whose trailers close every archive file that holds a chunk wrote all of its
    // data: it may have finished after the site's records were copied. An archive file
    // that got no data (a backup of fewer files than archive files) has no trailer to
    // close it, and counts for nothing either way, unless a chunk of the job cannot be
    // read to tell what it holds. One the site saw fail did not finish.
    const std::set<int64_t> failed = FailedBackupJobs(site);
    std::set<int64_t> trailerJobs;
    // Only jobs with at least one closed archive file are examined below; any other could not meet
    // the `any` condition.
    for (const auto& closed : trailers.closedArchiveFiles) trailerJobs.insert(closed.second);
    std::set<int64_t> jobsUntold;
    for (int64_t chunk : trailers.unreadableHeaders) {
        const auto job = jobOfChunk.find(chunk);
        // An unreadable chunk that `jobOfChunk` does not know cannot be tied to a job and has no
        // effect here.
        if (job != jobOfChunk.end()) jobsUntold.insert(job->second);
    }
    for (int64_t job : trailerJobs) {
        // The failure record rules out only the conclusion drawn from trailers. The catalog, an
        // unreadable trailer or an unseen folder can still keep a failed job's chunks.
        if (failed.count(job) != 0) continue;
        // A fresh copy for each job, widened with the archive files the database ties to that
        // job's chunks, so either account is enough to show that a file holds data.
        std::set<int64_t> withData = trailers.archiveFilesWithData;
        for (const vh::site::DbRow& r :
             site.site->db().Query("SELECT afile_id FROM chunks WHERE job_id = ? UNION "
                                   "SELECT afile_id FROM chunk_afiles WHERE job_id = ?",
                                   {job, job}))
            withData.insert(r.i(0));
        // Example: a job has archive files 1, 2 and 3, and trailers close 1 and 2. If 3 holds no
        // data, `any` and `all` are both true and the job counts as closed. If the volumes or the
        // database show data for 3, or a chunk of the job has an unreadable header, `all` turns
        // false. `any` keeps a job with nothing closed from passing merely because nothing spoke
        // against it.
        bool all = true, any = false;
        for (const vh::site::DbRow& r :
             site.site->db().Query("SELECT id FROM archive_files WHERE job_id = ?", {job})) {
            // The closing trailer must name this same job. An archive file closed under another
            // job's id is treated as not closed.
            const auto closed = trailers.closedArchiveFiles.find(r.i(0));
            if (closed != trailers.closedArchiveFiles.end() && closed->second == job) {
                any = true;
            } else if (withData.count(r.i(0)) != 0 || jobsUntold.count(job) != 0) {
                all = false;
            }
        }
        if (any && all) m_closedByTrailers.insert(job);
    }
    for (const auto& bad : trailers.unreadable) {
        const auto job = jobOfChunk.find(bad.first);
        // The map runs by chunk id, so a job with several unreadable trailers is reported with the
        // lowest chunk only. One is enough to keep the job.
        if (job != jobOfChunk.end() && m_unreadableTrailer.count(job->second) == 0)
            m_unreadableTrailer[job->second] = "the chunk map trailer of its chunk " + std::to_string(bad.first) +
                                               " cannot be read, so the volumes cannot tell whether it finished: " +
                                               bad.second;
    }
    for (const std::string& u : unseen) m_unseen += (m_unseen.empty() ? "" : "; ") + u;
}

std::string JobAccounts::WhyKept(int64_t job) const {
    // The order of the tests matters. A job recorded as finished gets "" before anything else is
    // asked, so neither a catalog entry nor an unseen folder holds it back. After that the reasons
    // go from the most specific to `m_unseen`, which applies to every job not yet answered for.
    if (m_recorded.count(job) != 0) return std::string();
    const auto cataloged = m_cataloged.find(job);
    if (cataloged != m_cataloged.end())
        return "the catalog names the job as backup " + std::to_string(cataloged->second) +
               ", which the site's database does not show finished (the database is older than the catalog?)";
    if (m_closedByTrailers.count(job) != 0)
        return "the chunk map trailers on the volumes close every archive file of the job that holds data, which "
               "the site's database does not show finished: it wrote all of its data and may have finished after the database "
               "was copied";
    const auto unreadable = m_unreadableTrailer.find(job);
    if (unreadable != m_unreadableTrailer.end()) return unreadable->second;
    if (!m_unseen.empty())
        return "not every volume folder of the site can be looked into, and what they hold may show that the job "
               "finished: " +
               m_unseen;
    return std::string();
}

namespace {

// The SHA-256 (lower-case hexadecimal) of the first `limit` bytes of the open file
// `fd`, and how many bytes it had of them; false with `why`.
bool DigestStart(int fd, uint64_t limit, uint64_t& bytes, std::string& digest, std::string& why) {
    // The smart pointer frees the digest context on every return, including those after a failed
    // read.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        why = "no SHA-256 digest can be made";
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bytes = 0;
    while (bytes < limit) {
        // Never asks for more than is left, so bytes past `limit` stay out of the digest. A limit
        // of 2500000 is read in steps of at most 1048576, 1048576 and 402848 bytes.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - bytes));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(bytes));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        // A file that ends before `limit` still gives a digest and true. `bytes` then shows the
        // shortfall, and the caller has to compare it.
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
        bytes += static_cast<uint64_t>(got);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &mdLength);
    static const char kHex[] = "0123456789abcdef";
    digest.clear();
    for (unsigned int i = 0; i < mdLength; ++i) {
        // The high four bits come first, so byte 0x3f becomes "3f" and the 32 bytes of SHA-256
        // become 64 characters.
        digest.push_back(kHex[md[i] >> 4]);
        digest.push_back(kHex[md[i] & 15]);
    }
    return true;
}

}  // namespace

std::string ChunkIdentityFault(int dirFd, const std::string& name, const vh::site::ChunkRecord& chunk,
                               const std::set<int64_t>& archiveFilesOfJob, int64_t volumeBlockBytes,
                               uint64_t recordedBytes, const std::string& recordedDigest) {
    constexpr size_t kHeaderBytes = 1024;
    const std::string id = std::to_string(chunk.id);
    struct stat st;
    // The status is taken without following a link, so a link is neither a regular file nor a
    // folder here and is reported as a fault.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
    if (S_ISREG(st.st_mode)) {
        if (st.st_size == 0) return std::string();
        std::string text, why;
        // Trailers are settled entirely in this branch: they carry the chunk's id in their text,
        // while the length and header checks below apply to chunk files only.
        if (name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0) {
            if (!ReadTrailerFile(dirFd, name, text, why)) return "it cannot be read: " + why;
            ChunkMapTrailerInfo info;
            std::string fault;
            text.push_back('\0');
            ChunkInfo parser;
            if (parser.parseChunkMapTrailer(&text[0], static_cast<int>(text.size() - 1), info, fault) != 0)
                return "it is no chunk map trailer that parses";
            if (info.ChunkId != chunk.id) return "it is the chunk map trailer of chunk " + std::to_string(info.ChunkId);
            return std::string();
        }
        // Its length and its header are taken of one open file: the name may be given
        // to another file between two looks.
        const int fd = OpenRegularBelow(dirFd, name, st, why);
        if (fd < 0) return "it cannot be read: " + why;
        const bool read = ReadStart(fd, kHeaderBytes, text, why);
        ::close(fd);
        // Only a chunk in phase 2 is held to its recorded size, and only when the block size is
        // known. A chunk in another phase is judged by its header alone.
        if (chunk.phase == 2 && volumeBlockBytes > 0) {
            int64_t expected = chunk.physicalSize + static_cast<int64_t>(kHeaderBytes);
            // Rounds up to whole blocks. With 65536-byte blocks and a physical size of 100000, the
            // header brings it to 101024, which becomes 131072. A sum that is already a multiple,
            // such as 64512 + 1024 = 65536, stays as it is.
            if (expected % volumeBlockBytes != 0) expected += volumeBlockBytes - expected % volumeBlockBytes;
            if (st.st_size != expected)
                return "it is " + std::to_string(static_cast<long long>(st.st_size)) + " bytes long, and the chunk's "
                       "file " + std::to_string(expected);
        }
        // The read result is looked at after the length, so a file of the wrong length is reported
        // as such even if reading it failed too.
        if (!read) return "it cannot be read: " + why;
        return ChunkHeaderFault(text, chunk, archiveFilesOfJob);
    }
    if (!S_ISDIR(st.st_mode)) return "it is neither a regular file nor a folder";
    const int chunkFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (chunkFd < 0) return std::string("it cannot be opened: ") + std::strerror(errno);
    const std::string metadata = "CHUNK_META_DATA_" + id;
    bool empty = true, hasMetadata = false;
    std::string other;
    {
        // Listing goes through a duplicate because closedir closes what it was given, and
        // `chunkFd` is needed afterwards to open the metadata file.
        const int listFd = ::dup(chunkFd);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (dir == nullptr) {
            if (listFd >= 0) ::close(listFd);
            ::close(chunkFd);
            return "it cannot be listed";
        }
        while (struct dirent* e = ::readdir(dir)) {
            const std::string inner = e->d_name;
            if (inner == "." || inner == "..") continue;
            empty = false;
            // For chunk 12, "CHUNK_META_DATA_12" is the file looked for and
            // "CHUNK_META_DATA_12.idx" is let through, while "CHUNK_META_DATA_13" is remembered as
            // foreign. Other names only show that the folder is not empty.
            if (inner == metadata) hasMetadata = true;
            else if (inner.compare(0, 16, "CHUNK_META_DATA_") == 0 && inner != metadata + ".idx" && other.empty())
                other = inner;
        }
        ::closedir(dir);
    }
    std::string fault;
    // Foreign metadata is a fault even when the chunk's own metadata file is there as well.
    if (!other.empty()) {
        fault = "it holds " + other + ", the metadata of another chunk";
    } else if (!hasMetadata) {
        // An empty folder leaves `fault` empty and so passes, as an empty file does above.
        if (!empty) fault = "it holds no " + metadata + " that would show it is that chunk";
    } else {
        // Its header and its digest are taken of one open file.
        std::string text, why;
        struct stat metaSt;
        const int metaFd = OpenRegularBelow(chunkFd, metadata, metaSt, why);
        if (metaFd < 0 || !ReadStart(metaFd, kHeaderBytes, text, why)) {
            fault = metadata + " cannot be read: " + why;
        } else if (!text.empty()) {
            // An empty metadata file skips the header check, but it still goes through the digest
            // comparison below when a digest was recorded.
            fault = ChunkHeaderFault(text, chunk, archiveFilesOfJob);
            if (!fault.empty()) fault = metadata + ": " + fault;
        }
        // A committed chunk's metadata file is what the store recorded of it as it closed:
        // a header that names the chunk is not enough where the bytes can be held to that.
        if (fault.empty() && !recordedDigest.empty()) {
            uint64_t bytes = 0;
            std::string digest;
            // Only the first `recordedBytes` bytes are hashed. With 4096 recorded, a file of 5000
            // bytes passes if its first 4096 match, and one of 4000 fails on the count whatever it
            // holds.
            if (!DigestStart(metaFd, recordedBytes, bytes, digest, why)) {
                fault = metadata + " cannot be read: " + why;
            } else if (bytes != recordedBytes || digest != recordedDigest) {
                fault = metadata + " is not what the store recorded of chunk " + id + " as it closed (" +
                        std::to_string(static_cast<unsigned long long>(recordedBytes)) + " bytes of SHA-256 " +
                        recordedDigest.substr(0, 16) + "...; it holds " + std::to_string(static_cast<unsigned long long>(bytes)) +
                        (bytes == recordedBytes ? " bytes of SHA-256 " + digest.substr(0, 16) + "..." : " bytes") + ")";
            }
        }
        // Closed only here, because the header read and the digest share this descriptor. It is -1
        // when the open failed.
        if (metaFd >= 0) ::close(metaFd);
    }
    ::close(chunkFd);
    return fault;
}

// For job 9 with chunks {3, 4} and 12 files, the note begins "kept: 12 files of chunks 3, 4 of job
// 9: ". `why` is put in as given, so callers should pass a reason that is not empty, such as one
// from WhyKept.
std::string KeptJobNote(int64_t job, const std::set<int64_t>& chunks, uint64_t files, const std::string& why) {
    return "kept: " + std::to_string(files) + " files of " + (chunks.size() == 1 ? "chunk " : "chunks ") +
           JoinIds(chunks) + " of job " + std::to_string(job) + ": " + why +
           "; prune frees none of them until the accounts agree (see \"Records older than the volumes\" in the README)";
}

}  // namespace demo
}  // namespace vh
