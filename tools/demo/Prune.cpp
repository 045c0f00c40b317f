#include "tools/demo/Prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <map>
#include <set>

#include "MediaFileSystem/RealMagnetic.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tools/demo/MoverHost.h"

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

bool RunPrune(DemoSite& site, PruneResult& out, std::string& why) {
    PruneResult result;
    BackupLock lock(site.folder, true);
    if (!lock.held()) {
        why = lock.error() == EWOULDBLOCK ? "a backup is running on the site in " + site.folder + "; prune after it ends"
                                          : "cannot lock the site in " + site.folder + "/locks: " +
                                                std::strerror(lock.error());
        return false;
    }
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
    const bool viaHandle = ::access("/proc/self/fd", X_OK) == 0;
    std::string firstError;
    uint64_t failed = 0;

    for (const vh::site::VolumeRecord& v : site.site->Volumes(0)) {
        const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
        const std::string folder = vh::site::Site::DiskVolumeFolder(m.path, v.id);
        if (m.id == 0 || v.mountPoint != folder || !IsInsideFolder(folder, site.folder) || folder == site.folder) {
            result.notes.push_back("not looked into: volume " + std::to_string(v.id) + " at " + v.mountPoint +
                                   " (not a volume folder inside the site folder)");
            continue;
        }
        const int dirFd = OpenFolderBelow(siteFd, folder.substr(site.folder.size() + 1));
        if (dirFd < 0) {
            if (errno != ENOENT) {
                result.notes.push_back("not looked into: " + folder + ": " + std::strerror(errno) +
                                       (errno == ELOOP || errno == ENOTDIR ? " (a link or a file on the way)" : ""));
            }
            continue;
        }
        ++result.volumeFolders;
        std::vector<std::string> names;
        {
            const int listFd = ::dup(dirFd);
            DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
            if (dir == nullptr) {
                if (listFd >= 0) ::close(listFd);
            } else {
                while (struct dirent* e = ::readdir(dir)) names.push_back(e->d_name);
                ::closedir(dir);
            }
        }
        for (const std::string& name : names) {
            int64_t id = 0;
            if (!ChunkIdOfFileName(name, id)) continue;
            const std::string path = folder + "/" + name;
            const auto rec = recorded.find(id);
            if (rec == recorded.end()) {
                // Not one of the site's: a file of another history of the site (its
                // database put back from an older copy) that a catalog may still name.
                result.notes.push_back("left alone: " + path + ": chunk " + std::to_string(id) +
                                       " is not in the site's records (the site's records are older than its volumes?)");
                continue;
            }
            const bool unfinishedJobs = rec->second.phase == 2 && unfinished.count(rec->second.jobId) != 0 &&
                                        rec->second.copyId == site.copyId;
            if (rec->second.phase == 2 && !unfinishedJobs) continue;
            struct stat st;
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                result.notes.push_back("left alone: " + path + " is not a regular file");
                continue;
            }
            const std::string deletePath =
                viaHandle ? "/proc/self/fd/" + std::to_string(dirFd) + "/" + name : path;
            const CKoError rc = RealMagneticFS::DeleteFile(fs.get(), deletePath.c_str(), nullptr);
            if (rc.IsError()) {
                if (unfinishedJobs) keptChunks.insert(id);
                ++failed;
                if (firstError.empty()) firstError = "cannot remove " + path + ": " + DeleteErrorText(rc);
                continue;
            }
            if (unfinishedJobs) {
                TLlog(HostLogDef(), 1, "Pruned [%s], %lld bytes: chunk %lld of job %lld, a backup that did not finish",
                      path.c_str(), static_cast<long long>(st.st_size), static_cast<long long>(id),
                      static_cast<long long>(rec->second.jobId));
                freedChunks.insert(id);
                ++result.unfinishedFiles;
                result.unfinishedBytes += static_cast<uint64_t>(st.st_size);
                continue;
            }
            TLlog(HostLogDef(), 1, "Pruned [%s], %lld bytes: a chunk the site never committed", path.c_str(),
                  static_cast<long long>(st.st_size));
            ++result.files;
            result.bytes += static_cast<uint64_t>(st.st_size);
        }
        ::close(dirFd);
    }
    ::close(siteFd);
    // The records of the committed chunks whose files are gone go too, so that nothing
    // reads them again. A chunk one of whose files could not be removed keeps its record.
    for (int64_t id : freedChunks) {
        if (keptChunks.count(id) != 0) continue;
        site.site->ForgetChunk(id);
        ++result.unfinishedChunks;
    }

    // The disk media marked these volumes full when their mount path ran out of room
    // (its own, or its file system's free space); with the room back, whether prune
    // freed it or something else on the file system did, the media manager may hand
    // them out again. The room is asked as the media ask it, so that a volume given
    // back is not at once found full again.
    for (const vh::site::VolumeRecord& v : site.site->Volumes(0)) {
        if (!v.full || (v.fullReason != MM_FULL_REASON_SPACE && v.fullReason != MM_FULL_REASON_REPLACED)) continue;
        const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
        uint64_t total = 0, freeBytes = 0;
        if (m.id == 0 || m.offline || fs->GetSpace(m.path.c_str(), total, freeBytes).IsError()) continue;
        if (freeBytes > static_cast<uint64_t>(vh::site::kDiskMediaReserveBytes)) {
            site.site->SetVolumeFull(v.id, false);
            result.volumesWithRoomAgain.push_back(v.id);
        }
    }
    TLlog(HostLogDef(), 1, "Prune removed %llu files, %llu bytes, from %d volume folders",
          static_cast<unsigned long long>(result.files), static_cast<unsigned long long>(result.bytes),
          result.volumeFolders);
    out = result;
    if (failed != 0) {
        why = firstError + (failed > 1 ? " (and " + std::to_string(failed - 1) + " more files)" : "");
        return false;
    }
    return true;
}

}  // namespace demo
}  // namespace vh
