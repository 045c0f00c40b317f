#include "tools/demo/List.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <map>
#include <set>
#include <vector>

#include "platform/mm/MountPathPresence.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/PrintableText.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Progress.h"
#include "tools/demo/Prune.h"
#include "tools/demo/Restore.h"

namespace vh {
namespace demo {
namespace {

std::string LocalTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char text[32];
    if (::localtime_r(&tt, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        return std::to_string(t);
    }
    return text;
}

// A tape's files in order, numbered by file mark as drreader numbers them (and as its
// --start-mark takes them): the label at file mark 1, each chunk at the file mark the
// media manager records for it, its chunk map trailer at the next, and the media
// trailer of a tape that was closed full after them.
void ListTapeFiles(DemoSite& site, const vh::site::VolumeRecord& v, std::ostream& out) {
    std::map<int64_t, vh::site::ChunkRecord> byMark;
    for (const vh::site::ChunkRecord& c : site.site->Chunks(site.copyId))
        if (c.volumeId == v.id && c.fileMarker >= 1) byMark[c.fileMarker] = c;  // 0: never written
    out << "    file mark 1: label\n";
    for (const auto& entry : byMark) {
        const vh::site::ChunkRecord& c = entry.second;
        out << "    file mark " << entry.first << ": chunk " << c.id << "  "
            << site.site->ChunkArchiveFiles(c.id).size() << " archive files  "
            << FormatMB(static_cast<uint64_t>(std::max<int64_t>(c.physicalSize, 0)))
            << (c.phase == 2 ? "" : "  NOT COMMITTED") << "\n";
        out << "    file mark " << entry.first + 1 << ": chunk map trailer of chunk " << c.id << "\n";
    }
    if (v.full && v.numFiles > 1) out << "    file mark " << v.numFiles << ": media trailer\n";
}

// The chunk files and chunk folders (and their chunk map trailers) in `folder` whose
// chunk the site's records do not know, added to `unknown`. Only names are read.
void CountUnknownChunks(const std::string& folder, const std::set<int64_t>& recorded, size_t& unknown) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // a volume folder out of reach is the backup's and prune's to name
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const struct dirent* e = ::readdir(dir)) {
        int64_t id = 0;
        struct stat st;
        if (!ChunkIdOfFileName(e->d_name, id) || recorded.count(id) != 0) continue;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            ++unknown;
    }
    ::closedir(dir);
}

// How many chunk files or folders the volume folders of the site's disk libraries (its
// own and the deduplicated one) hold that the site's records do not know: more than
// none shows the records older than the volumes.
size_t ChunksTheRecordsDoNotKnow(DemoSite& plain, bool hasDedup, const DedupLibraryInfo& lib) {
    std::set<int64_t> recorded;
    for (const vh::site::ChunkRecord& c : plain.site->Chunks(0)) recorded.insert(c.id);
    if (hasDedup)
        for (const vh::site::ChunkRecord& c : plain.site->Chunks(lib.copyId)) recorded.insert(c.id);
    size_t unknown = 0;
    if (!plain.tape) {
        for (const vh::site::VolumeRecord& v : plain.site->Volumes(0)) {
            if (vh::site::DedupStoreOfVolume(*plain.site, v.id) != 0) continue;
            const vh::site::MountPathRecord m = plain.site->MountPath(v.mountPathId);
            if (m.id == 0) continue;
            CountUnknownChunks(vh::site::Site::DiskVolumeFolder(m.path, v.id), recorded, unknown);
        }
    }
    if (hasDedup) {
        for (const std::string& mountPath : lib.mountPaths)
            for (const vh::site::VolumeRecord& v : plain.site->Volumes(lib.mediaGroupId))
                CountUnknownChunks(vh::site::Site::DiskVolumeFolder(mountPath, v.id), recorded, unknown);
    }
    return unknown;
}

}  // namespace

bool RunList(DemoSite& plain, std::ostream& out, std::string& why) {
    std::vector<CatalogBackup> backups;
    if (!LoadCatalog(plain.folder, plain.siteId, backups, why)) return false;
    // A volume is named as older than the site's records by the chunks of backups the
    // catalog names finished.
    const CatalogAnswersForJobs catalogAnswers(plain.folder, plain.siteId);
    // Names are escaped as they go in, before the listing is split into lines: a line
    // break in a folder's name must not start a line of its own.
    out << "site " << PrintableText(plain.folder) << "\n";
    DedupLibraryInfo lib;
    std::string chosen;
    std::string noLib;
    const bool hasDedup = OpenDedupLibrary(plain, false, SiteLayout(), lib, chosen, noLib);
    if (backups.empty()) out << "no backups\n";
    for (const CatalogBackup& b : backups) {
        out << "backup " << b.number << "  " << LocalTime(b.startTime) << "  job " << b.jobId << "  " << b.entries
            << " entries  " << FormatMB(b.bytes) << "  from " << PrintableText(b.source)
            << (b.incomplete != 0 ? "  incomplete: " + std::to_string(b.incomplete) + " entries not saved whole" : "")
            << "\n";
        if (b.dedup && !hasDedup) {
            // A site database from before the deduplicated library was made (put back
            // from an older copy): the other backups are listed all the same.
            out << "  deduplicated, but the site's database holds no deduplicated library: its archive files and "
                   "volumes cannot be shown (the database is older than this backup; put back a whole copy of the "
                   "site taken after it)\n";
            continue;
        }
        DemoSite site = b.dedup ? DedupView(plain, lib) : plain;
        // What the restore would refuse, said here already: the catalog and the site's
        // records disagree about this backup (why, and what to do, in the words the
        // restore uses).
        std::string disagree;
        if (!CheckBackupAgainstSite(site, b, disagree)) out << "  " << PrintableText(disagree) << "\n";
        if (b.dedup) {
            out << "  deduplicated: " << FormatMB(b.containerBytes) << " of new container data, "
                << FormatMB(b.bytes > b.containerBytes ? b.bytes - b.containerBytes : 0) << " saved\n";
        }
        for (const CatalogArchiveFile& af : b.archiveFiles) {
            const std::vector<vh::site::ChunkAfileRecord> parts = site.site->ArchiveFileChunks(af.id, site.copyId);
            const vh::site::ArchiveFileCopyRecord copy = site.site->ArchiveFileCopy(af.id, site.copyId);
            std::set<int64_t> volumes;
            int64_t physical = 0;
            for (const auto& p : parts) {
                physical += p.physicalSize;
                vh::site::ChunkRecord c;
                if (site.site->Chunk(p.chunkId, c)) volumes.insert(c.volumeId);
            }
            out << "  archive file " << af.id << "  " << af.entries << " entries  " << FormatMB(af.bytes) << " of data  "
                << parts.size() << " chunks  " << FormatMB(static_cast<uint64_t>(physical)) << " on media  volumes";
            for (int64_t v : volumes) out << " " << v;
            out << (copy.closed ? "  closed" : "  NOT CLOSED") << "\n";
        }
    }
    // Backups the site recorded as finished that the catalog has no line of: a catalog
    // put back from an older copy, or edited. They cannot be restored by number until
    // their lines are back, and no later backup takes their numbers.
    {
        std::set<int64_t> named;
        for (const CatalogBackup& b : backups) named.insert(b.jobId);
        for (const auto& job : RecordedBackups(plain)) {
            if (named.count(job.first) != 0) continue;
            out << "the catalog lacks backup " << job.second << " (job " << job.first
                << "), which the site records as finished\n";
        }
    }
    const auto volumes = [&](const char* title, int mediaGroupId) {
        out << title;
        // The deduplicated library lies on disk whatever the site's own media are.
        const bool tape = plain.tape && mediaGroupId == plain.mediaGroupId;
        for (const vh::site::VolumeRecord& v : plain.site->Volumes(mediaGroupId)) {
            std::string where = v.mountPoint;
            if (tape) {
                where = "tape medium " + std::to_string(v.mediaId);
                const std::string lun = vh::site::TapeVolume(*plain.site, v.id).devicePath;
                if (!lun.empty()) where += " on " + lun;
            }
            out << "  volume " << v.id << "  " << PrintableText(where)
                << "  " << v.numFiles << " files  "
                << FormatMB(static_cast<uint64_t>(std::max<int64_t>(v.physicalBytes, 0))) << (v.full ? "  full" : "")
                << "\n";
            if (tape) ListTapeFiles(plain, v, out);
            // A disk in the mount path's place that is older than the records (it lacks
            // their last chunk on the volume) takes no backups: said where it is listed.
            if (!tape && v.mountPathId != 0) {
                const vh::site::MountPathRecord m = plain.site->MountPath(v.mountPathId);
                const std::string older = vh::mm::VolumeAgeRefusal(*plain.site, m.path, m.type, v.id);
                if (!older.empty()) out << "    " << PrintableText(older) << "\n";
            }
        }
    };
    volumes("volumes:\n", plain.mediaGroupId);
    if (hasDedup) {
        volumes(("deduplicated library (signed with " + lib.digest + "), volumes:\n").c_str(), lib.mediaGroupId);
        out << "  container files: " << FormatMB(ContainerBytes(lib)) << "\n";
    }
    const size_t unknown = ChunksTheRecordsDoNotKnow(plain, hasDedup, lib);
    if (unknown > 0) {
        out << "the volumes hold " << unknown
            << " chunk files or folders that the site's records do not know: the records are older than the volumes "
               "(a site.db put back alone, without the site.db-wal taken with it, or its site.db-wal cut short); see "
               "\"Records older than the volumes\" in the README\n";
    }
    return true;
}

}  // namespace demo
}  // namespace vh
