#include "platform/mm/MountPathPresence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/site/SiteHostJobs.h"

namespace vh {
namespace mm {
namespace {

using vh::site::DbRow;
using vh::site::Site;

// The reason the disk media give when they cannot reach a mount path.
constexpr int kOfflinePathUnreachable = 1;

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Ids of the volume folders ("V_<id>") in the folder of volume folders open at `magnetic`
// (which it closes); false when that folder cannot be read.
bool VolumeFolderIds(int magnetic, std::vector<long long>& ids) {
    DIR* dir = ::fdopendir(magnetic);
    if (dir == nullptr) {
        const int err = errno;
        ::close(magnetic);
        errno = err;
        return false;
    }
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 3 || name.compare(0, 2, "V_") != 0) continue;
        char* end = nullptr;
        const long long id = std::strtoll(name.c_str() + 2, &end, 10);
        if (end != nullptr && *end == '\0' && id > 0) ids.push_back(id);
    }
    ::closedir(dir);
    return true;
}

}  // namespace

void LookAgainAtOfflineMountPaths(Site& site) {
    vh::site::SiteDb& db = site.db();
    // Only what the disk media marked: with the mount path offline they mark the volume
    // they could not reach full for that reason. A mount path set offline otherwise (by
    // an operator) is left so.
    for (const DbRow& mp : db.Query("SELECT DISTINCT mp.id, mp.path FROM mount_paths mp JOIN volumes v"
                                    " ON v.mount_path_id = mp.id WHERE mp.offline != 0 AND mp.offline_reason = ?"
                                    " AND v.full != 0 AND v.full_reason = ?",
                                    {kOfflinePathUnreachable, static_cast<int>(MM_FULL_REASON_PATH_OFFLINE)})) {
        const std::string path = mp.s(1);
        if (!IsDirectory(path)) continue;
        bool whole = true;
        for (const DbRow& v : db.Query("SELECT id FROM volumes WHERE mount_path_id = ?", {mp.i(0)}))
            whole = whole && IsDirectory(Site::DiskVolumeFolder(path, static_cast<int>(v.i(0))));
        if (!whole) continue;
        vh::site::SiteDb::Tx tx(db);
        db.Exec("UPDATE mount_paths SET offline = 0, offline_reason = 0 WHERE id = ? AND offline != 0", {mp.i(0)});
        db.Exec("UPDATE volumes SET full = 0, full_reason = 0 WHERE mount_path_id = ? AND full != 0 AND full_reason = ?",
                {mp.i(0), static_cast<int>(MM_FULL_REASON_PATH_OFFLINE)});
        tx.Commit();
    }
}

std::string VolumeFolderRefusal(Site& site, const std::string& mountPathIn, int mountPathType, int volumeId) {
    if (!Site::IsLocalFolderMountPath(mountPathIn, mountPathType)) return std::string();
    const std::string mountPath = Trimmed(mountPathIn);
    const std::string folder = Site::DiskVolumeFolder(mountPath, volumeId);
    const std::string lacks = "the mount path " + mountPath + " lacks the volume folder " + folder +
                              " that the site made there: is its disk mounted? (the site makes no volume folder anew, "
                              "which would leave its backups behind on the disk it cannot see)";
    // The mount path's folder is held (never through a link) and looked into through
    // that hold: what is checked is the folder the volume folder lies in.
    int fd = -1;
    const std::string why = site.OpenMountPathFolder(mountPath, false, fd);
    if (fd < 0) {
        struct stat st;
        return ::lstat(mountPath.c_str(), &st) != 0 && errno == ENOENT ? lacks : why;
    }
    const int magnetic = ::openat(fd, "TL_MAGNETIC", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (magnetic < 0) return lacks;
    struct stat st;
    const bool there = ::fstatat(magnetic, ("V_" + std::to_string(volumeId)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
    std::vector<long long> ids;
    if (!VolumeFolderIds(magnetic, ids))
        return "the mount path " + mountPath + ": its folder of volume folders cannot be read (" +
               std::strerror(errno) + "); nothing is written there";
    std::set<long long> own;
    for (const DbRow& r : site.db().Query("SELECT id FROM volumes")) own.insert(r.i(0));
    for (long long id : ids) {
        if (own.count(id) != 0) continue;
        return "the mount path " + mountPath + " holds the volume folder V_" + std::to_string(id) +
               ", which is no volume of this site: it is another site's folder (a bind mount or a link to it?); "
               "nothing is written there";
    }
    return there ? VolumeAgeRefusal(site, mountPath, mountPathType, volumeId) : lacks;
}

std::string VolumeAgeRefusal(Site& site, const std::string& mountPathIn, int mountPathType, int volumeId) {
    if (!Site::IsLocalFolderMountPath(mountPathIn, mountPathType)) return std::string();
    // The mark is the last committed chunk of a job the host holds finished: prune frees
    // the chunks of jobs that did not finish (and a site's records put back from before a
    // prune still name them), but never those of a finished job, so only the absence of
    // such a chunk shows a disk older than the records. Without the host's records (no
    // query set, or unreadable) nothing is refused on a guess.
    int64_t lastId = 0;
    std::map<int64_t, bool> finished;
    for (const DbRow& r : site.db().Query(
             "SELECT id, job_id FROM chunks WHERE volume_id = ? AND phase = 2 ORDER BY id DESC LIMIT 256", {volumeId})) {
        const int64_t job = r.i(1);
        auto known = finished.find(job);
        if (known == finished.end()) {
            std::string why;
            known = finished.emplace(job, job != 0 && vh::site::AskHostAboutJob(site.Folder(), job, why) ==
                                                          vh::site::HostJobState::kFinished).first;
        }
        if (known->second) {
            lastId = r.i(0);
            break;
        }
    }
    if (lastId == 0) return std::string();
    const std::string mountPath = Trimmed(mountPathIn);
    const std::string folder = Site::DiskVolumeFolder(mountPath, volumeId);
    // Looked into through the mount path's folder as held, never through a link.
    int fd = -1;
    site.OpenMountPathFolder(mountPath, false, fd);
    if (fd < 0) return std::string();
    const int volume = ::openat(fd, ("TL_MAGNETIC/V_" + std::to_string(volumeId)).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (volume < 0) return std::string();
    const std::string chunk = "CHUNK_" + std::to_string(lastId);
    struct stat st;
    const bool there = ::fstatat(volume, chunk.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int err = errno;
    ::close(volume);
    if (there || err != ENOENT) return std::string();
    return "the volume folder " + folder + " lacks " + chunk + ", the last chunk of a finished backup the site's records hold on volume " +
           std::to_string(volumeId) + ": the disk at mount path " + mountPath +
           " is older than the site's records (an older copy put in its place, or the other disk of two?); it takes "
           "no writes, and what it holds is still read. Put the right disk back at " + mountPath +
           ", or move this copy aside";
}

std::string VolumeFolderWriteRefusal(const std::string& mountPathIn, int mountPathType, int volumeId) {
    if (!Site::IsLocalFolderMountPath(mountPathIn, mountPathType)) return std::string();
    const std::string mountPath = Trimmed(mountPathIn);
    const std::string probe = Site::DiskVolumeFolder(mountPath, volumeId) + "/ReadWriteTest.txt";
    CFSInitParams params;
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(params));
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!file || !fs) return std::string();  // nothing to probe with: the media find out
    const CKoError rc = file->Open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, 0);
    if (!rc.IsError()) {
        file->Close();
        fs->Delete(probe.c_str(), 0);
        return std::string();
    }
    // Only a refusal to write passes the mount path over; any other failure is the
    // media's to meet and report.
    const uint32_t number = rc.GetNumber();
    if (rc.GetClass() != CKoError::ClassErrNo || (number != EROFS && number != EACCES && number != EPERM))
        return std::string();
    return "the mount path " + mountPath + " refuses writes (" + std::strerror(static_cast<int>(number)) +
           "): its volume " + std::to_string(volumeId) + " is passed over, and tried again by the next job";
}

std::string VolumeFolderTrustRefusal(const std::string& mountPathIn, int mountPathType, int volumeId) {
    if (!Site::IsLocalFolderMountPath(mountPathIn, mountPathType)) return std::string();
    const std::string magnetic = Trimmed(mountPathIn) + "/TL_MAGNETIC";
    for (const std::string& folder : {magnetic, magnetic + "/V_" + std::to_string(volumeId)}) {
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            return "the volume folder " + folder + " is a link (made by uid " + std::to_string(st.st_uid) +
                   "): the site makes its volume folders itself and follows no link in their place";
        }
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            // Ownership does not change by itself: the way out is the user's to take.
            return "the volume folder " + folder + " belongs to another user (uid " + std::to_string(st.st_uid) +
                   "), who could move its chunks aside or read them; it is not used: take it back (chown -R " +
                   std::to_string(::geteuid()) + " " + folder +
                   ") once you have looked at what that user put there, or move it aside and give the site a mount "
                   "path of its own";
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return "the volume folder " + folder + " can be written by other users (mode " + mode +
                   "), who could move its chunks aside; it is not used (chmod go-w " + folder + ")";
        }
    }
    return std::string();
}

}  // namespace mm
}  // namespace vh
