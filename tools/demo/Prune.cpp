#include "tools/demo/Prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <set>

#include "MediaFileSystem/RealMagnetic.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/mm/MountPathPresence.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/PruneAccounts.h"
#include "tools/demo/PruneIntent.h"

namespace vh {
namespace demo {
namespace {

// Opens `rel` (components below the folder `baseFd`) as a folder without following a
// link on the way; -1 with errno otherwise.
int OpenFolderBelow(int baseFd, const std::string& rel) {
    int fd = ::dup(baseFd);
    size_t start = 0;
    while (fd >= 0 && start <= rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        const std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

std::string DeleteErrorText(const CKoError& rc) {
    const int e = FXErrorUtil::GetErrNo(rc);
    return e != 0 ? std::string(std::strerror(e)) : rc.AsString();
}

// What one pass of prune shares: the file-system interface whose delete removes files
// (the media's own), whether paths can go through the process's handle of a folder, and
// the first removal that failed.
//
// The order of a removal is what lets a prune cut at any moment (a kill, a power cut) be
// finished by the next one: its intent is on disk before the file goes (NotePruneRemovals
// syncs the site's records), and the folder that held the file is synced before the
// records that follow the removal (the volume's size, the chunk's record) drop, as a
// power cut undoes a removal whose folder was not synced.
struct Remover {
    CFSInterface* fs = nullptr;
    bool viaHandle = false;
    std::string firstError;
    uint64_t failed = 0;
    // The files removed whose bytes are not yet given back to their volume.
    std::vector<std::string> removed;
    // A folder sync failed: the removals in it may not outlive a power cut, so their
    // intents stay for the next prune and their records are not dropped.
    bool unsynced = false;
    // Chunks that keep their records whatever this prune finds of them: a stopped prune
    // removed files of theirs whose folders could not be synced since.
    std::set<int64_t> keptChunks;

    void Fail(const std::string& text) {
        ++failed;
        if (firstError.empty()) firstError = text;
    }

    // Removes the file `name` of the folder open as `dirFd` (shown as `path`) through the
    // media's delete; false (counted) when it stays. Its intent is on disk already.
    bool RemoveFile(int dirFd, const std::string& name, const std::string& path) {
        PruneStep("removing");
        const std::string deletePath = viaHandle ? "/proc/self/fd/" + std::to_string(dirFd) + "/" + name : path;
        const CKoError rc = RealMagneticFS::DeleteFile(fs, deletePath.c_str(), nullptr);
        if (!rc.IsError()) {
            removed.push_back(path);
            return true;
        }
        Fail("cannot remove " + path + ": " + DeleteErrorText(rc));
        return false;
    }

    // Makes the removals in the folder open as `dirFd` (shown as `path`) outlive a power
    // cut; false (counted) when it cannot be told that they do.
    bool SyncFolder(int dirFd, const std::string& path) {
        const CKoError rc = vh::fs::SyncFolderAt(dirFd, path);
        if (!rc.IsError()) return true;
        unsynced = true;
        const std::string cause = rc.GetClass() == CKoError::ClassErrNo ? std::strerror(static_cast<int>(rc.GetNumber()))
                                                                        : rc.AsString();
        Fail("cannot sync the folder " + path + " after removals in it: " + cause +
             " (the site keeps the records of those removals; prune again once the disk answers, and it finishes "
             "them)");
        return false;
    }
};

// The names of the path `folder` below the site folder (open as `siteFd`), false when it
// lies in no folder below it. The site folder is found among the leading parts of the
// path as the same folder (device and inode), not by its text: the records name the
// mount paths as the site was spelled when it was made, and the user may spell it
// another way now ("..", doubled slashes, a link to it). The first leading part that
// is the site folder counts, so that a link below it never stands in for it; what
// follows may not climb out of it ("..").
bool PartBelowSiteFolder(int siteFd, const std::string& folder, std::string& rel) {
    struct stat site;
    if (::fstat(siteFd, &site) != 0 || folder.empty() || folder.front() != '/') return false;
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string head = slash == std::string::npos ? folder : folder.substr(0, slash);
        struct stat st;
        if (::stat(head.c_str(), &st) == 0 && st.st_dev == site.st_dev && st.st_ino == site.st_ino) {
            const std::string tail = slash == std::string::npos ? std::string() : folder.substr(slash + 1);
            bool climbs = false, names = false;
            size_t start = 0;
            while (start <= tail.size()) {
                size_t end = tail.find('/', start);
                if (end == std::string::npos) end = tail.size();
                const std::string part = tail.substr(start, end - start);
                climbs = climbs || part == "..";
                names = names || (!part.empty() && part != ".");
                start = end + 1;
            }
            if (!climbs && names) {
                rel = tail;
                return true;
            }
        }
        if (slash == std::string::npos) return false;
    }
}

// Opens the volume folder `folder` without following a link on the way from the site
// folder (open as `siteFd`), and counts it; -1 when it cannot be, with a note (naming it
// as `shown`) unless it does not exist. One that is not where its volume's folder is
// (`inPlace` false) or not inside the site folder is not looked into.
//
// Every volume folder the site made is there while its mount path is: one that is not
// (its disk gone, or unreadable) is added to `unseen`, as what it holds may be what
// shows the site's records older than the volumes.
int OpenVolumeFolder(int siteFd, const std::string& folder, bool inPlace, const std::string& shown,
                     PruneResult& result, std::vector<std::string>& unseen) {
    std::string rel;
    if (!inPlace || !PartBelowSiteFolder(siteFd, folder, rel)) {
        result.notes.push_back("not looked into: " + shown + " (not a volume folder inside the site folder)");
        unseen.push_back(shown + " is not a volume folder inside the site folder");
        return -1;
    }
    const int dirFd = OpenFolderBelow(siteFd, rel);
    if (dirFd < 0) {
        const int err = errno;
        if (err != ENOENT) {
            result.notes.push_back("not looked into: " + folder + ": " + std::strerror(err) +
                                   (err == ELOOP || err == ENOTDIR ? " (a link or a file on the way)" : ""));
        }
        const std::string missing = "it is missing (its mount path's disk gone?); a missing folder is not an empty one";
        unseen.push_back(folder + ": " + (err == ENOENT ? missing : std::string(std::strerror(err))));
        return -1;
    }
    ++result.volumeFolders;
    return dirFd;
}

// The archive files the site records of each job asked for, looked up once.
class ArchiveFilesOfJobs {
public:
    explicit ArchiveFilesOfJobs(DemoSite& site) : m_site(site) {}
    const std::set<int64_t>& Of(int64_t job) {
        const auto known = m_of.find(job);
        if (known != m_of.end()) return known->second;
        std::set<int64_t>& out = m_of[job];
        for (const vh::site::DbRow& r :
             m_site.site->db().Query("SELECT id FROM archive_files WHERE job_id = ?", {job}))
            out.insert(r.i(0));
        return out;
    }

private:
    DemoSite& m_site;
    std::map<int64_t, std::set<int64_t>> m_of;
};

// The note of an entry named for a chunk that does not hold it.
std::string NotThatChunkNote(const std::string& path, const std::string& fault) {
    return "left alone: " + path + ": " + fault +
           " (it is not what its name says: renamed in the volume folder by someone who may write to it?)";
}

struct ChunkEntry {
    std::string name, path;
    int64_t id = 0;
};

// A chunk that found no room on its volume moves on: the mover copies it to the next
// volume, records the chunk there and then removes the part it left on the full one. A
// backup that died between the copy and the removal leaves that part: a chunk file in
// the full volume's folder whose header names that very volume and an archive file of
// the chunk's job, while the chunk's records place it on another volume. It is garbage
// when the chunk was never committed (the backup failed with it), or when the chunk is
// whole on the volume its records name. "" when the file `name` of the folder of volume
// `volumeId` (open as `dirFd`) is such a part; otherwise why not. `recordedFolderFd` is
// the folder of the chunk's recorded volume (-1 when not looked into).
std::string NotAMoveLeftover(int dirFd, const std::string& name, int volumeId, const vh::site::ChunkRecord& chunk,
                             const std::set<int64_t>& archiveFilesOfJob, int recordedFolderFd,
                             int64_t recordedBlockBytes) {
    if (name.compare(0, 6, "CHUNK_") != 0 || chunk.volumeId == volumeId) return "it is no chunk file moved off";
    const int64_t archiveFile = ArchiveFileOfChunkHeader(dirFd, name, volumeId);
    if (archiveFile == 0) return "its header does not name the volume it lies on";
    if (archiveFilesOfJob.count(archiveFile) == 0) return "its header names an archive file of another job";
    if (chunk.phase != 2) return std::string();
    struct stat st;
    if (recordedFolderFd < 0 || ::fstatat(recordedFolderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size == 0 ||
        !ChunkIdentityFault(recordedFolderFd, name, chunk, archiveFilesOfJob, recordedBlockBytes).empty())
        return "the chunk is not whole on the volume its records name";
    return std::string();
}

// An entry named for a chunk the site has no record of, as the media make them (a
// regular file or a folder), with the note that names it.
struct UnknownEntry {
    std::string name, path, note;
    int64_t id = 0;
    bool regular = false;
    int64_t bytes = 0;
};

// The entries of the volume folder `folder` (open as `dirFd`) named for a chunk the site
// recorded. One named for a chunk the site has no record of is not the site's: it is
// of another history of the site (its database put back from an older copy), and a
// catalog may still name it; it is left alone, with a note, and counted in `unknown`
// (when given) if it is a file or folder as the media make them.
std::vector<ChunkEntry> RecordedChunkEntries(int dirFd, const std::string& folder,
                                             const std::map<int64_t, vh::site::ChunkRecord>& recorded,
                                             PruneResult& result, size_t* unknown = nullptr,
                                             std::vector<UnknownEntry>* unknownEntries = nullptr) {
    std::vector<ChunkEntry> out;
    for (const std::string& name : FolderNames(dirFd)) {
        int64_t id = 0;
        if (!ChunkIdOfFileName(name, id)) continue;
        const std::string path = folder + "/" + name;
        if (recorded.count(id) == 0) {
            result.notes.push_back("left alone: " + path + ": chunk " + std::to_string(id) +
                                   " is not in the site's records (the site's records are older than its volumes?)");
            struct stat st;
            if (unknown != nullptr && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                ++*unknown;
                if (unknownEntries != nullptr)
                    unknownEntries->push_back({name, path, result.notes.back(), id, S_ISREG(st.st_mode) != 0,
                                               static_cast<int64_t>(st.st_size)});
            }
            continue;
        }
        out.push_back({name, path, id});
    }
    return out;
}

// A volume folder open as `dirFd`, and the entries in it of chunks the site recorded.
struct VolumeFolder {
    int volumeId;
    int dirFd;
    std::vector<ChunkEntry> entries;
    std::string path;
    std::vector<UnknownEntry> unknown;
};

// What the media wrote to a volume counts in its size (`list`) until prune frees it; a
// record that counted less than prune removed (files of a job killed before it closed
// them) is taken to 0, never below. The removals' intents go in the same transaction.
void GiveBackVolumeBytes(DemoSite& site, const std::map<int, int64_t>& freedOfVolume, Remover& remover) {
    AccountPruneRemovals(site, freedOfVolume, remover.removed);
    remover.removed.clear();
}

// The note of what prune keeps because the site's records are older than its volumes:
// `kept` (what, of `jobs`) and the count of chunk files and folders the records do not know.
std::string OlderRecordsNote(const std::string& kept, const std::set<int64_t>& jobs, size_t unknown) {
    std::string names;
    for (int64_t job : jobs) names += (names.empty() ? "" : ", ") + std::to_string(job);
    return "kept: " + kept + " of jobs " + names +
           ", which the site's records do not show finished: the volumes hold " + std::to_string(unknown) +
           " chunk files or folders the records do not know, so the site's records are older than its volumes and "
           "those jobs may have finished since; prune frees none of them until the records and the volumes agree (see "
           "\"Records older than the volumes\" in the README)";
}

// The deduplicated library and its volume folders on every one of its mount paths, with
// the entries of the chunks its records know; looked at before anything is freed, so that
// the chunks it holds that the records do not know hold back both libraries.
struct DedupLibraryScan {
    bool present = false;
    DedupLibraryInfo lib;
    std::map<int64_t, vh::site::ChunkRecord> recorded;
    std::vector<VolumeFolder> folders;
};

DedupLibraryScan ScanDedupLibrary(DemoSite& site, int siteFd, PruneResult& result, size_t& unknown,
                                  std::vector<std::string>& unseen, const std::map<int, std::string>& olderCopies) {
    DedupLibraryScan scan;
    std::string chosen, why;
    if (!OpenDedupLibrary(site, false, SiteLayout(), scan.lib, chosen, why)) {
        vh::site::DbRow any;
        if (site.site->db().QueryOne("SELECT engine_id FROM sidb_stores LIMIT 1", {}, any)) {
            result.notes.push_back("not looked into: the deduplicated library: " + why);
            unseen.push_back("the deduplicated library: " + why);
        }
        return scan;
    }
    scan.present = true;
    for (const vh::site::ChunkRecord& c : site.site->Chunks(scan.lib.copyId)) scan.recorded[c.id] = c;
    for (const std::string& mountPath : scan.lib.mountPaths) {
        for (const vh::site::VolumeRecord& v : site.site->Volumes(scan.lib.mediaGroupId)) {
            if (olderCopies.count(v.id) != 0) continue;
            const std::string folder = vh::site::Site::DiskVolumeFolder(mountPath, v.id);
            const int dirFd = OpenVolumeFolder(siteFd, folder, true, folder, result, unseen);
            if (dirFd < 0) continue;
            VolumeFolder vf{v.id, dirFd, {}, folder, {}};
            vf.entries = RecordedChunkEntries(dirFd, folder, scan.recorded, result, &unknown, &vf.unknown);
            scan.folders.push_back(std::move(vf));
        }
    }
    return scan;
}

// The chunks of the deduplicated library whose backups did not finish. Their folders
// ("CHUNK_<id>" in the volume's folder on any mount path of the library, with the chunk
// map trailer "CHUNKMAP_TRAILER_<id>" beside it) hold a metadata file, container files
// and their indexes. Later backups may have linked to the objects in them: the store's
// references say which, and a chunk that a kept backup links into stays. For the others
// the store's records go first (in one transaction with the look at the references, on
// disk before the first file goes), the files after: a prune cut short leaves files that
// nothing names, which the next prune removes, never a primary that names removed files.
// A chunk kept whose folder is on none of the library's mount paths (`allSeen`: every
// volume folder of the site was looked into) is named as one whose objects are gone.
//
// Where the volumes hold chunks the records do not know (`unknownInAll`, on either
// library), the records are older than the volumes: a job they show unfinished may have
// finished since, its references and commits lost with the newer records, so none of its
// chunks is taken for garbage and no record of the store is dropped.
//
// A job another account keeps (`accounts`: the trailers close its archive files, one of
// its trailers cannot be read, a volume folder cannot be looked into) is no candidate:
// its chunks and the store's records of them stay, named.
void PruneDedupLibrary(DemoSite& site, DedupLibraryScan& scan, const std::set<int64_t>& unfinished,
                       const std::vector<CatalogBackup>& catalog, size_t unknownInAll, const JobAccounts& accounts,
                       bool allSeen, const std::set<int64_t>& cutChunks, Remover& remover, PruneResult& result) {
    if (!scan.present) return;
    const DedupLibraryInfo& lib = scan.lib;
    std::map<int64_t, vh::site::ChunkRecord>& recorded = scan.recorded;
    std::set<uint64_t> candidates;
    std::set<int64_t> candidateJobs;
    std::map<int64_t, std::set<int64_t>> keptOfJob;
    for (const auto& c : recorded) {
        if (unfinished.count(c.second.jobId) == 0) continue;
        if (unknownInAll == 0 && !accounts.WhyKept(c.second.jobId).empty()) {
            keptOfJob[c.second.jobId].insert(c.first);
            continue;
        }
        candidates.insert(static_cast<uint64_t>(c.first));
        candidateJobs.insert(c.second.jobId);
    }
    // A chunk folder is freed only when it, and its trailer beside it, hold that chunk:
    // one whose name was swapped with another's may hold a kept backup's objects.
    if (unknownInAll == 0 && !candidates.empty()) {
        ArchiveFilesOfJobs afilesOf(site);
        for (const VolumeFolder& vf : scan.folders)
            for (const ChunkEntry& e : vf.entries) {
                if (candidates.count(static_cast<uint64_t>(e.id)) == 0) continue;
                const vh::site::ChunkRecord& rec = recorded[e.id];
                SIDBChunkMetadataRecord metadata;
                if (rec.phase != 2 ||
                    !vh::site::FindDedupChunkMetadata(site.site->db(), lib.engineId, static_cast<uint64_t>(e.id),
                                                      metadata) ||
                    !metadata.Recorded)
                    metadata = SIDBChunkMetadataRecord();
                const std::string fault = ChunkIdentityFault(vf.dirFd, e.name, rec, afilesOf.Of(rec.jobId), 0,
                                                             metadata.Bytes, metadata.Digest);
                if (fault.empty()) continue;
                result.notes.push_back(NotThatChunkNote(e.path, fault));
                TLlog(HostLogDef(), 1, "Prune %s", result.notes.back().c_str());
                candidates.erase(static_cast<uint64_t>(e.id));
            }
    }
    if (!keptOfJob.empty()) {
        std::map<int64_t, uint64_t> entriesOfJob;
        for (const VolumeFolder& vf : scan.folders)
            for (const ChunkEntry& e : vf.entries) {
                const auto rec = recorded.find(e.id);
                if (rec != recorded.end() && keptOfJob.count(rec->second.jobId) != 0 &&
                    keptOfJob[rec->second.jobId].count(e.id) != 0)
                    ++entriesOfJob[rec->second.jobId];
            }
        for (const auto& kept : keptOfJob) {
            const std::string text =
                KeptJobNote(kept.first, kept.second, entriesOfJob[kept.first], accounts.WhyKept(kept.first));
            result.notes.push_back(text);
            TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
        }
    }
    if (unknownInAll > 0) {
        if (candidates.empty()) return;
        const std::string text = OlderRecordsNote(
            std::to_string(candidates.size()) + " chunks of the deduplicated library", candidateJobs, unknownInAll);
        result.notes.push_back(text);
        TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
        return;
    }
    // The references of a job kept are kept with it: they may be all that holds the
    // objects it links to.
    std::set<int64_t> goneAfiles;
    for (int64_t job : unfinished) {
        if (keptOfJob.count(job) != 0 || !accounts.WhyKept(job).empty()) continue;
        for (const vh::site::DbRow& r : site.site->db().Query("SELECT id FROM archive_files WHERE job_id = ?", {job}))
            goneAfiles.insert(r.i(0));
    }
    const vh::site::DedupChunkRelease released =
        vh::site::ReleaseDedupChunks(*site.site, lib.engineId, candidates, goneAfiles);
    result.dedupPrimaries = released.primaries;

    // Which backup each archive file that links into a kept chunk belongs to.
    std::map<int64_t, int> numberOfJob;
    for (const CatalogBackup& b : catalog) numberOfJob[b.jobId] = b.number;
    for (const auto& job : RecordedBackups(site)) numberOfJob.emplace(job.first, job.second);
    // The backups (or archive files) of `afiles`, named and counted.
    const auto backupsOf = [&](const std::set<int64_t>& afiles, size_t& count) {
        std::set<std::string> who;
        for (int64_t afile : afiles) {
            const vh::site::ArchiveFileRecord af = site.site->ArchiveFile(afile);
            const auto number = af.known ? numberOfJob.find(af.spec.jobId) : numberOfJob.end();
            who.insert(number != numberOfJob.end() ? "backup " + std::to_string(number->second)
                                                   : "archive file " + std::to_string(afile));
        }
        std::string names;
        for (const std::string& w : who) names += (names.empty() ? "" : ", ") + w;
        count = who.size();
        return names;
    };
    for (const auto& kept : released.keptFor) {
        const auto alternates = released.keptForAlternates.find(kept.first);
        std::set<int64_t> linking = kept.second;
        if (alternates != released.keptForAlternates.end())
            for (int64_t afile : alternates->second) linking.erase(afile);
        std::string why;
        size_t count = 0;
        if (!linking.empty()) {
            const std::string names = backupsOf(linking, count);
            why = names + (count > 1 ? " link" : " links") + " to objects in it";
        }
        if (alternates != released.keptForAlternates.end()) {
            const std::string names = backupsOf(alternates->second, count);
            why += (why.empty() ? "" : "; ") + names + (count > 1 ? " are" : " is") +
                   " read through copies in it that stand in for copies marked bad";
        }
        const vh::site::ChunkRecord& c = recorded[static_cast<int64_t>(kept.first)];
        // The store's records of a chunk whose folder is gone: an earlier prune removed it,
        // and the records of that removal did not outlive a power cut (a prune before its
        // removals were made to last). The links into it lead nowhere; they stay, as the
        // store's account and the volumes' disagree, but the note says so.
        bool onVolumes = !allSeen;
        for (const VolumeFolder& vf : scan.folders)
            for (const ChunkEntry& e : vf.entries) onVolumes = onVolumes || e.id == static_cast<int64_t>(kept.first);
        if (!onVolumes)
            why += "; but its folder is on none of the library's mount paths, so the objects linked to in it are "
                   "gone (an earlier prune removed it, and a power cut took back the records of that removal?): back "
                   "up the sources of those backups again, as a restore of them lacks what they link to there";
        result.notes.push_back("kept: chunk " + std::to_string(kept.first) + " of job " + std::to_string(c.jobId) +
                               ", a deduplicated backup that did not finish: " + why);
        TLlog(HostLogDef(), 1, "Prune keeps chunk %llu of job %lld: %s", static_cast<unsigned long long>(kept.first),
              static_cast<long long>(c.jobId), why.c_str());
        ++result.dedupKeptChunks;
    }

    // The files of the chunks whose records went, in the volume folders of the library's
    // volumes on every one of its mount paths. Every removal's intent is on disk first
    // (with the store's records dropped above), each chunk folder is synced before it is
    // removed, and each volume folder after its removals, before the records follow. In
    // a chunk folder its metadata file goes last: it is what shows the folder to be the
    // chunk's, and a prune cut short must leave a folder the next one still proves.
    struct DedupFile {
        std::string name, path;
        int64_t bytes;
    };
    struct DedupRemoval {
        const VolumeFolder* folder;
        int64_t id;
        std::string name, path;
        int chunkFd;                  // a chunk folder, open; -1 for a file (its trailer)
        std::vector<DedupFile> files;  // the folder's files, or the one file
        bool whole;
        // Whether the volume's recorded size counts it: not a chunk whose opening the
        // records lost (see CutChunksOfUnfinishedJobs), whose bytes they never counted.
        bool counted;
        // Whether the volume's file count counts it: the store counts a chunk folder once,
        // when it closes it, and a trailer once; not every file of the folder, and not a
        // folder never closed (a backup killed while it wrote there).
        bool countedFile;
    };
    std::vector<DedupRemoval> planned;
    std::set<uint64_t> leftOver;
    std::map<int, int64_t> freedOfVolume;
    for (const VolumeFolder& vf : scan.folders) {
        const int dirFd = vf.dirFd;
        // The entries of the chunks whose records went, and those of the chunks a cut left
        // that no record names.
        std::vector<std::pair<ChunkEntry, bool>> entries;
        for (const ChunkEntry& entry : vf.entries)
            if (released.dropped.count(static_cast<uint64_t>(entry.id)) != 0) entries.push_back({entry, true});
        for (const UnknownEntry& u : vf.unknown)
            if (cutChunks.count(u.id) != 0) entries.push_back({ChunkEntry{u.name, u.path, u.id}, false});
        for (const auto& listed : entries) {
            const ChunkEntry& entry = listed.first;
            const bool counted = listed.second;
            const std::string &name = entry.name, &path = entry.path;
            const int64_t id = entry.id;
            struct stat st;
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                planned.push_back(
                    {&vf, id, name, path, -1, {{name, path, static_cast<int64_t>(st.st_size)}}, true, counted, counted});
                continue;
            }
            const int chunkFd = S_ISDIR(st.st_mode)
                                    ? ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1;
            if (chunkFd < 0) {
                result.notes.push_back("left alone: " + path + " is neither a regular file nor a folder");
                leftOver.insert(static_cast<uint64_t>(id));
                continue;
            }
            // The store closed the chunk folder before its close was asked of the archive
            // manager (phase 1) and before its trailer was made.
            vh::site::ChunkRecord chunkRec;
            struct stat trailerSt;
            const bool closed = counted && ((site.site->Chunk(id, chunkRec) && chunkRec.phase >= 1) ||
                                            ::fstatat(dirFd, ("CHUNKMAP_TRAILER_" + std::to_string(id)).c_str(),
                                                      &trailerSt, AT_SYMLINK_NOFOLLOW) == 0);
            DedupRemoval folder{&vf, id, name, path, chunkFd, {}, true, counted, closed};
            const std::string metadata = "CHUNK_META_DATA_" + std::to_string(id);
            std::vector<std::string> inners = FolderNames(chunkFd);
            std::stable_partition(inners.begin(), inners.end(),
                                  [&metadata](const std::string& inner) { return inner != metadata; });
            for (const std::string& inner : inners) {
                const std::string innerPath = path + "/" + inner;
                struct stat ist;
                if (::fstatat(chunkFd, inner.c_str(), &ist, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (!S_ISREG(ist.st_mode)) {
                    result.notes.push_back("left alone: " + innerPath + " is not a regular file");
                    folder.whole = false;
                    continue;
                }
                folder.files.push_back({inner, innerPath, static_cast<int64_t>(ist.st_size)});
            }
            planned.push_back(std::move(folder));
        }
    }
    {
        std::vector<PruneRemovalIntent> intents;
        for (const DedupRemoval& p : planned)
            for (const DedupFile& f : p.files)
                // A closed folder's one count goes with its last file (its metadata file).
                intents.push_back({p.folder->volumeId, p.id, p.counted, f.path, p.counted ? f.bytes : 0,
                                   p.countedFile && &f == &p.files.back()});
        NotePruneRemovals(site, intents);
    }
    PruneStep("dedup noted");
    // The bytes of the files removed, by the folder whose sync makes their removal last.
    std::map<const VolumeFolder*, std::vector<std::pair<const DedupRemoval*, const DedupFile*>>> removedIn;
    std::vector<std::pair<const DedupRemoval*, const DedupFile*>> removedInChunkFolders;
    for (DedupRemoval& p : planned) {
        if (p.chunkFd < 0) {
            if (remover.RemoveFile(p.folder->dirFd, p.name, p.path))
                removedIn[p.folder].push_back({&p, &p.files[0]});
            else
                p.whole = false;
            continue;
        }
        std::vector<std::pair<const DedupRemoval*, const DedupFile*>> gone;
        for (const DedupFile& f : p.files) {
            if (remover.RemoveFile(p.chunkFd, f.name, f.path))
                gone.push_back({&p, &f});
            else
                p.whole = false;
        }
        if (!gone.empty() && !remover.SyncFolder(p.chunkFd, p.path)) {
            for (const auto& g : gone)
                remover.removed.erase(std::remove(remover.removed.begin(), remover.removed.end(), g.second->path),
                                      remover.removed.end());
            gone.clear();
            p.whole = false;
        }
        removedInChunkFolders.insert(removedInChunkFolders.end(), gone.begin(), gone.end());
        ::close(p.chunkFd);
        p.chunkFd = -1;
        if (!p.whole) continue;
        PruneStep("removing");
        if (::unlinkat(p.folder->dirFd, p.name.c_str(), AT_REMOVEDIR) != 0) {
            p.whole = false;
            remover.Fail("cannot remove " + p.path + ": " + std::strerror(errno));
            continue;
        }
        removedIn[p.folder];
    }
    for (auto& in : removedIn) {
        if (remover.SyncFolder(in.first->dirFd, in.first->path)) continue;
        for (const auto& g : in.second)
            remover.removed.erase(std::remove(remover.removed.begin(), remover.removed.end(), g.second->path),
                                  remover.removed.end());
        in.second.clear();
        for (DedupRemoval& p : planned)
            if (p.folder == in.first) p.whole = false;
    }
    for (const auto& in : removedIn) removedInChunkFolders.insert(removedInChunkFolders.end(), in.second.begin(), in.second.end());
    for (const auto& g : removedInChunkFolders) {
        ++result.dedupFiles;
        result.dedupBytes += static_cast<uint64_t>(g.second->bytes);
        if (g.first->counted) freedOfVolume[g.first->folder->volumeId] += g.second->bytes;
    }
    for (const DedupRemoval& p : planned)
        if (!p.whole) leftOver.insert(static_cast<uint64_t>(p.id));
    PruneStep("dedup removed");
    GiveBackVolumeBytes(site, freedOfVolume, remover);
    // The site forgets a chunk once nothing of it is left on the volumes (a chunk that
    // never wrote a file has nothing to remove); one with files left keeps its record, so
    // that the next prune takes them.
    for (uint64_t id : released.dropped) {
        const int64_t chunk = static_cast<int64_t>(id);
        if (leftOver.count(id) != 0 || remover.keptChunks.count(chunk) != 0) continue;
        TLlog(HostLogDef(), 1, "Pruned chunk %lld of job %lld, a deduplicated backup that did not finish",
              static_cast<long long>(chunk), static_cast<long long>(recorded[chunk].jobId));
        ForgetPrunedChunk(site, chunk);
        ++result.dedupChunks;
    }
}

// A chunk file of a chunk id the records do not know, judged what a cut left of a chunk of
// a backup job that did not finish.
struct CutChunk {
    int64_t job = 0, archiveFile = 0;
};

// The chunks on the volumes that the records do not know, each judged by the media's own
// marks: a backup whose chunk opening a power cut took from the records (it was not yet
// on disk) leaves a chunk file (or, on the deduplicated library, a chunk folder) whose
// header (the folder's metadata file's) names an archive file of that job and the volume
// it lies on, and at most a trailer that names that job alone. Where that job is one the
// records show unfinished and no other account keeps (PruneAccounts.h: a trailer that
// closes every archive file of it with data keeps it), the chunk is garbage of that job.
// Only where every entry the records do not know is of such a chunk are any of them
// taken: an entry of another history of the records shows the records older than the
// volumes, and then a job they show unfinished may have finished since.
// `folders`: each volume folder, and whether its chunks are folders (the deduplicated
// library's) or files (the disk library's).
std::map<int64_t, CutChunk> CutChunksOfUnfinishedJobs(DemoSite& site,
                                                      const std::vector<std::pair<const VolumeFolder*, bool>>& folders,
                                                      const std::set<int64_t>& unfinished,
                                                      const JobAccounts& accounts, const TrailerAccount& trailers) {
    std::map<int64_t, CutChunk> out;
    for (const auto& listed : folders) {
        const VolumeFolder* pf = listed.first;
        for (const UnknownEntry& u : pf->unknown) {
            const bool trailer = u.name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0;
            if (u.regular != (trailer || !listed.second)) return {};
            if (trailer) continue;
            CutChunk cut;
            cut.archiveFile = ArchiveFileOfChunkHeader(pf->dirFd, u.name, pf->volumeId);
            const vh::site::ArchiveFileRecord af =
                cut.archiveFile != 0 ? site.site->ArchiveFile(cut.archiveFile) : vh::site::ArchiveFileRecord();
            if (!af.known) return {};
            cut.job = af.spec.jobId;
            if (unfinished.count(cut.job) == 0 || !accounts.WhyKept(cut.job).empty()) return {};
            if (out.count(u.id) != 0 && out[u.id].job != cut.job) return {};
            out[u.id] = cut;
        }
    }
    // Every entry of such a chunk: its trailer, empty or naming the chunk's job alone.
    for (const auto& listed : folders) {
        for (const UnknownEntry& u : listed.first->unknown) {
            const auto cut = out.find(u.id);
            if (cut == out.end()) return {};
            if (u.name.compare(0, 17, "CHUNKMAP_TRAILER_") != 0 || u.bytes == 0) continue;
            const auto jobs = trailers.jobsOfTrailer.find(u.id);
            if (trailers.unreadable.count(u.id) != 0 || jobs == trailers.jobsOfTrailer.end() ||
                jobs->second != std::set<int64_t>{cut->second.job})
                return {};
        }
    }
    return out;
}

}  // namespace

std::set<int64_t> UnfinishedBackupJobs(DemoSite& site, const std::vector<CatalogBackup>& catalog) {
    std::set<int64_t> named;
    for (const CatalogBackup& b : catalog) named.insert(b.jobId);
    const std::map<int64_t, int> finished = RecordedBackups(site);
    std::set<int64_t> out;
    for (const vh::site::DbRow& r : site.site->db().Query("SELECT id FROM jobs WHERE op_type = 1", {})) {
        const int64_t job = r.i(0);
        if (named.count(job) != 0 || finished.count(job) != 0) continue;
        out.insert(job);
    }
    return out;
}

// The volumes whose disks are older than the site's records (vh::mm::VolumeAgeRefusal:
// an older copy put in the place of the right disk), each with why. A volume marked full
// whose disk lacks the last chunk committed on it (vh::mm::VolumeLastChunkRefusal) is
// one too: the copy of a disk that filled under a deduplicated backup, taken before it,
// lacks what the stopped job committed there, though the last finished backup's chunk
// is on it whole. What such a disk lacks is no sign of garbage: the chunks it lacks, and
// their records, are on the right disk, and its free room is not the volume's. Prune
// looks into none of them, as into a volume folder it cannot reach: it frees no chunk of
// a job that did not finish and drops no record while one is in place, and hands none of
// them out again. The host's catalog says which jobs finished, as it does for a mount.
std::map<int, std::string> OlderCopiesInPlace(DemoSite& site, PruneResult& result, std::vector<std::string>& unseen) {
    std::map<int, std::string> out;
    const CatalogAnswersForJobs catalogAnswers(site.folder, site.siteId);
    for (const vh::site::VolumeRecord& v : site.site->Volumes(0)) {
        if (v.mountPathId == 0) continue;
        const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
        if (m.id == 0) continue;
        std::string older = vh::mm::VolumeAgeRefusal(*site.site, m.path, m.type, v.id);
        if (older.empty() && v.full) older = vh::mm::VolumeLastChunkRefusal(*site.site, m.path, m.type, v.id);
        if (older.empty()) continue;
        out[v.id] = older;
        result.notes.push_back("not looked into, and kept whole with every record of it: volume " + std::to_string(v.id) +
                               ": " + older);
        unseen.push_back("volume " + std::to_string(v.id) + ": " + older);
        TLlog(HostLogDef(), 1, "Prune %s", result.notes.back().c_str());
    }
    return out;
}

bool RunPrune(DemoSite& site, PruneResult& out, std::string& why) {
    PruneResult result;
    BackupLock lock(site.folder, true);
    if (!lock.held()) {
        if (lock.error() != EWOULDBLOCK) {
            why = "cannot lock the site in " + site.folder + "/locks: " + std::strerror(lock.error());
        } else if (lock.heldByPrune()) {
            why = "another prune is running on the site in " + site.folder + "; prune again after it ends";
        } else {
            why = "a backup is running on the site in " + site.folder + "; prune after it ends";
        }
        return false;
    }
    // A prune stopped after it removed files, before the site's records caught up.
    KilledPruneKept killedPruneKept;
    const bool killedPruneFinished = FinishKilledPrune(site, result, killedPruneKept);
    if (site.tape) {
        // A tape is appended to, never cut: what a failed backup wrote stays on it, and
        // the next append writes over it. Tapes marked full for a reason that passes
        // (write protection, a refusal of the drive) are handed out again; the job that
        // mounts one proves it before it writes and marks it full again where the
        // reason holds.
        result.volumesWithRoomAgain = vh::site::GiveBackTapeVolumesFullForAPassingReason(site.site->db(), 0);
        result.notes.push_back("the media of the site in " + site.folder +
                               " are tapes: prune removes no files from them");
        out = result;
        return true;
    }
    // What the site recorded of each chunk, and the backup jobs whose committed chunks
    // are given back: ended without a backup (failed, or killed: no backup runs while
    // prune holds the lock) and named by no catalog line.
    std::vector<CatalogBackup> catalog;
    if (!LoadCatalog(site.folder, site.siteId, catalog, why)) return false;
    std::map<int64_t, vh::site::ChunkRecord> recorded;
    for (const vh::site::ChunkRecord& c : site.site->Chunks(0)) recorded[c.id] = c;
    const std::set<int64_t> unfinished = UnfinishedBackupJobs(site, catalog);
    std::set<int64_t> freedChunks, keptChunks;
    const int siteFd = ::open(site.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (siteFd < 0) {
        why = "cannot open the site folder " + site.folder + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
    // The media's delete takes a path. Through the process's own handle of the volume
    // folder, that path cannot be led elsewhere by a link put in place of a folder on
    // the way after the folder was opened.
    Remover remover;
    remover.fs = fs.get();
    remover.viaHandle = ::access("/proc/self/fd", X_OK) == 0;
    // Removals of a stopped prune whose folders could not be synced: their intents stay
    // to the end of this one, and it fails as for a sync of its own.
    if (!killedPruneFinished) {
        remover.unsynced = true;
        remover.Fail(killedPruneKept.why);
        remover.keptChunks = killedPruneKept.chunks;
        keptChunks.insert(killedPruneKept.chunks.begin(), killedPruneKept.chunks.end());
    }

    // The disk library's volume folders and the entries of its recorded chunks. Files of
    // chunks the records do not know show that the records are older than the volumes
    // (put back from a copy taken before those chunks were written): a job the records
    // do not show finished may then have finished after them, its later commits and its
    // end lost with the newer records, and none of its chunks, committed or not, is
    // taken for garbage. The deduplicated library's folders are looked into as well
    // before anything is freed: one history of records serves both libraries.
    std::vector<VolumeFolder> folders;
    std::vector<std::string> unseen;
    const std::map<int, std::string> olderCopies = OlderCopiesInPlace(site, result, unseen);
    size_t unknownFiles = 0;
    for (const vh::site::VolumeRecord& v : site.site->Volumes(0)) {
        // The deduplicated library's volumes hold chunk folders, taken below.
        if (vh::site::DedupStoreOfVolume(*site.site, v.id) != 0 || olderCopies.count(v.id) != 0) continue;
        const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
        const std::string folder = vh::site::Site::DiskVolumeFolder(m.path, v.id);
        const int dirFd = OpenVolumeFolder(siteFd, folder, m.id != 0 && v.mountPoint == folder,
                                           "volume " + std::to_string(v.id) + " at " + v.mountPoint, result, unseen);
        if (dirFd < 0) continue;
        VolumeFolder vf{v.id, dirFd, {}, folder, {}};
        vf.entries = RecordedChunkEntries(dirFd, folder, recorded, result, &unknownFiles, &vf.unknown);
        folders.push_back(std::move(vf));
    }
    DedupLibraryScan dedup = ScanDedupLibrary(site, siteFd, result, unknownFiles, unseen, olderCopies);
    if (result.volumeFolders == 0 && !unseen.empty()) {
        // Knowing nothing of what the volumes hold, prune frees nothing, and says so
        // rather than end as one that found nothing to free.
        ::close(siteFd);
        why = "could look into none of the site's " + std::to_string(unseen.size()) + " volume folders (" + unseen.front() +
              (unseen.size() > 1 ? "; and " + std::to_string(unseen.size() - 1) + " more, named above" : "") +
              "), so nothing was freed. Give --site the folder that holds the site's mount paths, or bring back "
              "their disks, and prune again";
        out = result;
        return false;
    }
    // The other accounts of the jobs the records show unfinished: what the chunk map
    // trailers in every folder looked into say, and which folders could not be.
    TrailerAccount trailers;
    for (const VolumeFolder& pf : folders) {
        ReadChunkMapTrailers(pf.dirFd, pf.path, trailers);
        ReadChunkHeaders(pf.dirFd, trailers);
    }
    for (const VolumeFolder& vf : dedup.folders) {
        ReadChunkMapTrailers(vf.dirFd, vf.path, trailers);
        ReadChunkHeaders(vf.dirFd, trailers);
    }
    std::map<int64_t, int64_t> jobOfChunk;
    for (const auto& c : recorded) jobOfChunk[c.first] = c.second.jobId;
    for (const auto& c : dedup.recorded) jobOfChunk[c.first] = c.second.jobId;
    const JobAccounts accounts(site, catalog, trailers, jobOfChunk, unseen);
    // Chunk files the records do not know, each judged by the media's own marks: a chunk
    // a backup opened and a power cut took from the records (its opening was not yet on
    // disk) left a file whose header names an archive file of that job.
    std::vector<std::pair<const VolumeFolder*, bool>> allFolders;
    for (const VolumeFolder& pf : folders) allFolders.push_back({&pf, false});
    for (const VolumeFolder& vf : dedup.folders) allFolders.push_back({&vf, true});
    const std::map<int64_t, CutChunk> cutChunks =
        CutChunksOfUnfinishedJobs(site, allFolders, unfinished, accounts, trailers);
    std::set<int64_t> cutChunkIds;
    if (!cutChunks.empty()) {
        unknownFiles = 0;
        for (const auto& f : allFolders)
            for (const UnknownEntry& u : f.first->unknown) {
                result.notes.erase(std::remove(result.notes.begin(), result.notes.end(), u.note), result.notes.end());
                const auto cutChunk = cutChunks.find(u.id);
                const std::string text = "removing " + u.path + ": chunk " + std::to_string(u.id) +
                                         " is in no record of the site; its header names archive file " +
                                         std::to_string(cutChunk->second.archiveFile) + " of job " +
                                         std::to_string(cutChunk->second.job) +
                                         ", which the site's records show did not finish: a chunk that job opened "
                                         "whose record a power cut took";
                result.notes.push_back(text);
                TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
                cutChunkIds.insert(u.id);
            }
    }
    std::map<int64_t, std::set<int64_t>> keptChunksOfJob;
    std::map<int64_t, uint64_t> keptFilesOfJob;
    ArchiveFilesOfJobs afilesOfJobs(site);
    const std::map<int64_t, int> finishedJobs = RecordedBackups(site);
    std::set<int64_t> olderRecordsChunks, olderRecordsJobs;
    uint64_t olderRecordsFiles = 0;
    std::map<int, int64_t> freedOfVolume;
    // The files to remove, each with the folder it lies in.
    struct DiskRemoval {
        const VolumeFolder* folder;
        std::string name, path;
        int64_t id, jobId;
        bool unfinishedJob;  // of a committed chunk of a job that did not finish: its record goes too
        int64_t bytes;
        // What the volume's recorded size counts of it: none of a chunk whose opening the
        // records lost (the media count a chunk's bytes after its opening is recorded).
        int64_t counted;
        // Whether the volume's file count counts it, and whether it is what a failed move
        // of its chunk left on a full volume.
        bool countedFile = true;
        bool leftover = false;
    };
    std::vector<DiskRemoval> planned;
    for (const VolumeFolder& pf : folders) {
        const int dirFd = pf.dirFd;
        const int64_t blockBytes = static_cast<int64_t>(site.site->Volume(pf.volumeId).blockSizeKB) * 1024;
        for (const ChunkEntry& entry : pf.entries) {
            const std::string &name = entry.name, &path = entry.path;
            const int64_t id = entry.id;
            const auto rec = recorded.find(id);
            const bool unfinishedJobs = rec->second.phase == 2 && unfinished.count(rec->second.jobId) != 0 &&
                                        rec->second.copyId == site.copyId;
            // A chunk file in another volume's folder than its chunk's may be what a
            // failed move left there, also of a chunk committed since.
            const bool movedOff = rec->second.volumeId != pf.volumeId && name.compare(0, 6, "CHUNK_") == 0;
            if (rec->second.phase == 2 && !unfinishedJobs && (!movedOff || unknownFiles > 0)) continue;
            struct stat st;
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                result.notes.push_back("left alone: " + path + " is not a regular file");
                continue;
            }
            if (unknownFiles > 0 && finishedJobs.count(rec->second.jobId) == 0) {
                olderRecordsChunks.insert(id);
                olderRecordsJobs.insert(rec->second.jobId);
                ++olderRecordsFiles;
                continue;
            }
            if (!accounts.WhyKept(rec->second.jobId).empty()) {
                keptChunksOfJob[rec->second.jobId].insert(id);
                ++keptFilesOfJob[rec->second.jobId];
                continue;
            }
            if (movedOff) {
                const VolumeFolder* recordedFolder = nullptr;
                for (const VolumeFolder& other : folders)
                    if (other.volumeId == rec->second.volumeId) recordedFolder = &other;
                const std::string notLeftover = NotAMoveLeftover(
                    dirFd, name, pf.volumeId, rec->second, afilesOfJobs.Of(rec->second.jobId),
                    recordedFolder != nullptr ? recordedFolder->dirFd : -1,
                    static_cast<int64_t>(site.site->Volume(static_cast<int>(rec->second.volumeId)).blockSizeKB) * 1024);
                if (notLeftover.empty()) {
                    // The media bill a volume for a chunk file as they close it there: a
                    // part moved off whole (its trailer found no room) left the start of
                    // its trailer beside it; one cut off mid-chunk was never billed.
                    struct stat trailer;
                    const bool billed = ::fstatat(dirFd, ("CHUNKMAP_TRAILER_" + std::to_string(id)).c_str(), &trailer,
                                                  AT_SYMLINK_NOFOLLOW) == 0;
                    const std::string text =
                        "removing " + path + ": what a failed move of chunk " + std::to_string(id) + " left on volume " +
                        std::to_string(pf.volumeId) + " (its header names this volume and an archive file of job " +
                        std::to_string(rec->second.jobId) + "; the chunk's records place it on volume " +
                        std::to_string(rec->second.volumeId) +
                        (rec->second.phase == 2 ? ", where it is whole)" : ", and it was never committed)");
                    result.notes.push_back(text);
                    TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
                    DiskRemoval removal{&pf, name, path, id, rec->second.jobId, false,
                                        static_cast<int64_t>(st.st_size), billed ? static_cast<int64_t>(st.st_size) : 0};
                    removal.countedFile = billed;
                    removal.leftover = true;
                    planned.push_back(removal);
                    continue;
                }
                if (rec->second.phase == 2 && !unfinishedJobs) continue;
            }
            const std::string fault =
                ChunkIdentityFault(dirFd, name, rec->second, afilesOfJobs.Of(rec->second.jobId), blockBytes);
            if (!fault.empty()) {
                result.notes.push_back(NotThatChunkNote(path, fault));
                TLlog(HostLogDef(), 1, "Prune %s", result.notes.back().c_str());
                if (unfinishedJobs) keptChunks.insert(id);
                continue;
            }
            planned.push_back({&pf, name, path, id, rec->second.jobId, unfinishedJobs, static_cast<int64_t>(st.st_size),
                               static_cast<int64_t>(st.st_size)});
        }
    }
    for (const VolumeFolder& pf : folders) {
        for (const UnknownEntry& u : pf.unknown) {
            const auto cutChunk = cutChunks.find(u.id);
            if (cutChunk == cutChunks.end()) continue;
            planned.push_back({&pf, u.name, u.path, u.id, cutChunk->second.job, false, u.bytes, 0});
        }
    }
    // Every removal's intent on disk before the first file goes; the files; each folder
    // that lost one synced before the records follow.
    {
        std::vector<PruneRemovalIntent> intents;
        for (const DiskRemoval& p : planned)
            intents.push_back({p.folder->volumeId, p.id, p.unfinishedJob, p.path, p.counted, p.countedFile});
        NotePruneRemovals(site, intents);
    }
    PruneStep("noted");
    std::map<const VolumeFolder*, std::vector<const DiskRemoval*>> removedIn;
    for (const DiskRemoval& p : planned) {
        if (!remover.RemoveFile(p.folder->dirFd, p.name, p.path)) {
            // A chunk keeps its record while a file of it stays, a part a move left too:
            // the record is what lets the next prune know that file.
            if (p.unfinishedJob || p.leftover) keptChunks.insert(p.id);
            continue;
        }
        removedIn[p.folder].push_back(&p);
    }
    for (const auto& in : removedIn) {
        if (!remover.SyncFolder(in.first->dirFd, in.first->path)) {
            // Not known to outlive a power cut: the intents stay, and so do the records.
            for (const DiskRemoval* p : in.second) {
                remover.removed.erase(std::remove(remover.removed.begin(), remover.removed.end(), p->path),
                                      remover.removed.end());
                if (p->unfinishedJob || p->leftover) keptChunks.insert(p->id);
            }
            continue;
        }
        for (const DiskRemoval* p : in.second) {
            freedOfVolume[in.first->volumeId] += p->counted;
            if (p->unfinishedJob) {
                TLlog(HostLogDef(), 1, "Pruned [%s], %lld bytes: chunk %lld of job %lld, a backup that did not finish",
                      p->path.c_str(), static_cast<long long>(p->bytes), static_cast<long long>(p->id),
                      static_cast<long long>(p->jobId));
                freedChunks.insert(p->id);
                ++result.unfinishedFiles;
                result.unfinishedBytes += static_cast<uint64_t>(p->bytes);
                continue;
            }
            if (p->leftover)
                TLlog(HostLogDef(), 1, "Pruned [%s], %lld bytes: what a failed move of chunk %lld left on volume %d",
                      p->path.c_str(), static_cast<long long>(p->bytes), static_cast<long long>(p->id),
                      p->folder->volumeId);
            else
                TLlog(HostLogDef(), 1, "Pruned [%s], %lld bytes: a chunk the site never committed", p->path.c_str(),
                      static_cast<long long>(p->bytes));
            ++result.files;
            result.bytes += static_cast<uint64_t>(p->bytes);
        }
    }
    for (const VolumeFolder& pf : folders) ::close(pf.dirFd);
    if (olderRecordsFiles != 0) {
        const std::string text = OlderRecordsNote(std::to_string(olderRecordsFiles) + " files of " +
                                                      std::to_string(olderRecordsChunks.size()) + " chunks",
                                                  olderRecordsJobs, unknownFiles);
        result.notes.push_back(text);
        TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
    }
    for (const auto& kept : keptChunksOfJob) {
        const std::string text =
            KeptJobNote(kept.first, kept.second, keptFilesOfJob[kept.first], accounts.WhyKept(kept.first));
        result.notes.push_back(text);
        TLlog(HostLogDef(), 1, "Prune %s", text.c_str());
    }
    PruneStep("removed");
    GiveBackVolumeBytes(site, freedOfVolume, remover);
    PruneDedupLibrary(site, dedup, unfinished, catalog, unknownFiles, accounts, unseen.empty(), cutChunkIds, remover,
                      result);
    for (const VolumeFolder& vf : dedup.folders) ::close(vf.dirFd);
    ::close(siteFd);
    // The records of the committed chunks whose files are gone go too, so that nothing
    // reads them again. A chunk one of whose files could not be removed keeps its record.
    PruneStep("forgetting");
    for (int64_t id : freedChunks) {
        if (keptChunks.count(id) != 0) continue;
        ForgetPrunedChunk(site, id);
        ++result.unfinishedChunks;
    }
    // Every removal is accounted for: what intents are left name files that stayed and
    // chunks whose records stay with them. Where a folder's sync failed, the removals in
    // it are not known to last: their intents stay for the next prune to finish them.
    if (!remover.unsynced) EndPruneIntents(site);

    // The disk media marked these volumes full when their mount path ran out of room
    // (its own, or its file system's free space); with the room back, whether prune
    // freed it or something else on the file system did, the media manager may hand
    // them out again. The room is asked as the media ask it, so that a volume given
    // back is not at once found full again. The room of an older copy in the place of
    // the right disk is not the volume's: its mark stays (said above).
    for (const vh::site::VolumeRecord& v : site.site->Volumes(0)) {
        if (!v.full || (v.fullReason != MM_FULL_REASON_SPACE && v.fullReason != MM_FULL_REASON_REPLACED)) continue;
        if (olderCopies.count(v.id) != 0) continue;
        const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
        uint64_t total = 0, freeBytes = 0;
        if (m.id == 0 || m.offline || fs->GetSpace(m.path.c_str(), total, freeBytes).IsError()) continue;
        if (freeBytes > static_cast<uint64_t>(vh::site::kDiskMediaReserveBytes)) {
            site.site->SetVolumeFull(v.id, false);
            result.volumesWithRoomAgain.push_back(v.id);
        }
    }
    TLlog(HostLogDef(), 1,
          "Prune removed %llu files, %llu bytes, from %d volume folders; %llu chunks of deduplicated backups that did "
          "not finish, %llu bytes, %llu kept",
          static_cast<unsigned long long>(result.files), static_cast<unsigned long long>(result.bytes),
          result.volumeFolders, static_cast<unsigned long long>(result.dedupChunks),
          static_cast<unsigned long long>(result.dedupBytes), static_cast<unsigned long long>(result.dedupKeptChunks));
    out = result;
    if (remover.failed != 0) {
        why = remover.firstError +
              (remover.failed > 1 ? " (and " + std::to_string(remover.failed - 1) + " more files)" : "");
        return false;
    }
    return true;
}

}  // namespace demo
}  // namespace vh
