#include "platform/mm/MountPathPresence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/sidb/SIDBRecords.h"
#include "platform/site/SiteDedup.h"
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

// Of a disk at `mountPath` found to lack what the records hold on it.
std::string OlderCopyAdvice(const std::string& mountPath) {
    return " is older than the site's records (an older copy put in its place, or the other disk of two?); it takes "
           "no writes, and what it holds is still read. Put the right disk back at " +
           mountPath + ", or move this copy aside";
}

// "" when the volume folder open as `volume` holds an entry named for chunk `chunkId`
// (its file, or its folder on the deduplicated library); otherwise what it lacks. An
// entry that cannot be looked at is left to the other looks.
std::string ChunkMissing(int volume, int64_t chunkId) {
    const std::string chunk = "CHUNK_" + std::to_string(chunkId);
    struct stat st;
    if (::fstatat(volume, chunk.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return std::string();
    return "lacks " + chunk;
}

// "" when the volume folder open as `volume` holds committed chunk `chunkId` whole: its
// chunk map trailer, written and synced before the commit, and the chunk at the length
// its commit recorded. On the disk library that is the chunk file: its header and data
// in whole blocks of the volume. On the deduplicated library it is the chunk folder's
// metadata file, at the length the store recorded of it as the chunk closed. A copy of
// the disk taken while the chunk was written holds the names, and only a part of the
// bytes. One stat of the chunk, one of its trailer: this runs at every mount.
std::string ChunkNotWhole(Site& site, int volume, int volumeId, int64_t chunkId) {
    const std::string id = std::to_string(chunkId);
    const std::string chunk = "CHUNK_" + id;
    struct stat st;
    if (::fstatat(volume, chunk.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "lacks " + chunk : std::string();
    vh::site::ChunkRecord record;
    if (!site.Chunk(chunkId, record)) return std::string();
    int64_t expected = -1;
    struct stat held {};
    std::string what = chunk;
    if (S_ISREG(st.st_mode)) {
        constexpr int64_t kChunkHeaderBytes = 1024;
        const int64_t block = static_cast<int64_t>(site.Volume(volumeId).blockSizeKB) * 1024;
        expected = record.physicalSize + kChunkHeaderBytes;
        if (block > 0 && expected % block != 0) expected += block - expected % block;
        held = st;
    } else if (S_ISDIR(st.st_mode)) {
        SIDBChunkMetadataRecord metadata;
        const uint32_t engine = vh::site::DedupStoreOfVolume(site, volumeId);
        what = chunk + "/CHUNK_META_DATA_" + id;
        if (engine != 0 && vh::site::FindDedupChunkMetadata(site.db(), engine, static_cast<uint64_t>(chunkId), metadata) &&
            metadata.Recorded) {
            expected = static_cast<int64_t>(metadata.Bytes);
            if (::fstatat(volume, what.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return std::string();
                held.st_size = 0;
            }
        }
    }
    if (expected >= 0 && held.st_size < expected)
        return "holds " + chunk + " cut short (" + (what == chunk ? std::string() : what.substr(chunk.size() + 1) + ": ") +
               std::to_string(static_cast<long long>(held.st_size)) + " of the " +
               std::to_string(static_cast<long long>(expected)) + " bytes its commit recorded)";
    const std::string trailer = "CHUNKMAP_TRAILER_" + id;
    if (::fstatat(volume, trailer.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "holds " + chunk + " without its chunk map trailer " + trailer : std::string();
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "holds " + chunk + " with an empty chunk map trailer " + trailer;
    return std::string();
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

namespace {

// The volume folder of `volumeId` on `mountPath`, opened through the mount path's folder
// as held, never through a link; -1 when it cannot be (left to the other looks).
int OpenVolumeFolderBelow(Site& site, const std::string& mountPath, int volumeId) {
    int fd = -1;
    site.OpenMountPathFolder(mountPath, false, fd);
    if (fd < 0) return -1;
    const int volume = ::openat(fd, ("TL_MAGNETIC/V_" + std::to_string(volumeId)).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    return volume;
}

}  // namespace

std::string VolumeAgeRefusal(Site& site, const std::string& mountPathIn, int mountPathType, int volumeId) {
    if (!Site::IsLocalFolderMountPath(mountPathIn, mountPathType)) return std::string();
    vh::site::SiteDb& db = site.db();
    // The mark is the last committed chunk of a job the host holds finished: prune frees
    // the chunks of jobs that did not finish (and a site's records put back from before a
    // prune still name them), but never those of a finished job, so only such a chunk
    // missing, or not whole, shows a disk older than the records. Each job that did not
    // finish is asked about once and passed by with all its chunks, however many it
    // committed after the mark (a killed backup's may be thousands). Without the host's
    // records (no query set, or unreadable) nothing is refused on a guess.
    int64_t lastId = 0;
    std::string notFinished;
    for (int64_t below = INT64_MAX;;) {
        DbRow r;
        const std::string sql = "SELECT id, job_id FROM chunks WHERE volume_id = ? AND phase = 2 AND id < ?" +
                                (notFinished.empty() ? std::string() : " AND job_id NOT IN (" + notFinished + ")") +
                                " ORDER BY id DESC LIMIT 1";
        if (!db.QueryOne(sql.c_str(), {volumeId, below}, r)) break;
        const int64_t job = r.i(1);
        std::string why;
        if (job != 0 && vh::site::AskHostAboutJob(site.Folder(), job, why) == vh::site::HostJobState::kFinished) {
            lastId = r.i(0);
            break;
        }
        notFinished += (notFinished.empty() ? "" : ",") + std::to_string(job);
        below = r.i(0);
    }
    if (lastId == 0) return std::string();
    const std::string mountPath = Trimmed(mountPathIn);
    const int volume = OpenVolumeFolderBelow(site, mountPath, volumeId);
    if (volume < 0) return std::string();
    const std::string lacking = ChunkNotWhole(site, volume, volumeId, lastId);
    ::close(volume);
    if (lacking.empty()) return std::string();
    return "the volume folder " + Site::DiskVolumeFolder(mountPath, volumeId) + " " + lacking +
           ", the last chunk of a finished backup the site's records hold on volume " + std::to_string(volumeId) +
           ": the disk at mount path " + mountPath + OlderCopyAdvice(mountPath);
}

std::string VolumeLastChunkRefusal(Site& site, const std::string& mountPathIn, int mountPathType, int volumeId) {
    if (!Site::IsLocalFolderMountPath(mountPathIn, mountPathType)) return std::string();
    vh::site::SiteDb& db = site.db();
    DbRow committed;
    const bool anyCommitted =
        db.QueryOne("SELECT id FROM chunks WHERE volume_id = ? AND phase = 2 ORDER BY id DESC LIMIT 1", {volumeId},
                    committed);
    // On the deduplicated library a chunk only opened tells the right disk too: the
    // store placed objects in it once its folder was made (and makes the folder's name
    // durable before it marks the volume full), so a backup that stopped as the disk
    // filled, having committed nothing there, left that folder on the right disk and on
    // no copy taken before it. A chunk whose folder could not be made (the disk full
    // already, its metadata file refused) holds no object of the store, and no folder
    // is looked for. Only the chunks opened after the last committed one are looked at:
    // those of the backups that stopped or were killed since, newest first.
    int64_t opened = 0;
    const uint32_t engine = vh::site::DedupStoreOfVolume(site, volumeId);
    if (engine != 0) {
        const int64_t after = anyCommitted ? committed.i(0) : 0;
        for (const DbRow& r : db.Query("SELECT id FROM chunks WHERE volume_id = ? AND id > ? AND phase < 2 ORDER BY "
                                       "id DESC LIMIT 8",
                                       {volumeId, after})) {
            DbRow placed;
            // Newest first: the objects of a chunk just opened are the last rows.
            if (db.QueryOne("SELECT 1 FROM sidb_primaries WHERE engine_id = ? AND chunk_id = ? ORDER BY seq DESC "
                            "LIMIT 1",
                            {static_cast<int64_t>(engine), r.i(0)}, placed)) {
                opened = r.i(0);
                break;
            }
        }
    }
    if (!anyCommitted && opened == 0) return std::string();
    const std::string mountPath = Trimmed(mountPathIn);
    const int volume = OpenVolumeFolderBelow(site, mountPath, volumeId);
    if (volume < 0) return std::string();
    std::string lacking = anyCommitted ? ChunkMissing(volume, committed.i(0)) : std::string();
    std::string which = "the last chunk the site's records hold committed on volume ";
    if (lacking.empty() && opened != 0) {
        lacking = ChunkMissing(volume, opened);
        which = "the last chunk the site's records hold opened, with objects of the deduplicated store in it, on "
                "volume ";
    }
    ::close(volume);
    if (lacking.empty()) return std::string();
    std::string advice = OlderCopyAdvice(mountPath);
    // Prune frees the chunks of jobs that did not finish: records put back from a copy
    // taken before it still name them, on the right disk as on a copy.
    advice.insert(advice.find(';'), ", unless the site's records are older than a prune that freed that chunk (put "
                                    "back from a copy taken before it: then put back the records that go with the "
                                    "volumes)");
    return "the volume folder " + Site::DiskVolumeFolder(mountPath, volumeId) + " " + lacking + ", " + which +
           std::to_string(volumeId) + ": the disk at mount path " + mountPath + advice;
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
