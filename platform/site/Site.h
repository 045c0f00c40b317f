// The site: the state of the outside services that the data mover talks to (media
// manager, archive manager, job manager and their neighbours), kept in one SQLite
// database "site.db" (WAL) in a site folder. Backup in one process and restore in
// another see the same site; the stand-ins under platform/mm, platform/am and
// platform/jm answer from it.
//
// A process finds its site through vh::CurrentSiteFolder() (VARNHOLD_SITE or set
// explicitly); Site::Current() opens it once per folder. Hosts and tests configure a
// site with the calls below and read back what the services recorded.
//
// Site semantics (simple on purpose):
// - A disk volume's mount point is <mount path>/TL_MAGNETIC/V_<volume id>; the site
//   creates these folders when a library is configured. TLPI_FileSystemAgent answers a
//   mount path's settings from the site's mount-path table (TLPIFileSystemAgent.cpp).
// - The active volume of a media group is its first volume (lowest id) that is not
//   full; replaceActiveVol marks the reservation's volume full (when the media object has
//   not done so at the end of the media) so the next one becomes active;
//   with no volume left the media manager answers kMMErrNoSpareMedia.
// - A mount path may be given a capacity in bytes: free space then answers capacity
//   minus what the mount path's volume folders hold, else the real free space of the
//   file system. The disk media keep a fixed reserve of 50 MB free, so a capacity
//   below 50 MB leaves no room at all: give the reserve plus the room wanted.
// - Retry advice (shouldBackupRetryOnError, shouldApplicationRetryOnError) answers
//   false unless configured with SetRetryAdvice, so that a refused mount ends.
// - Fault injection: SetFault(op, code, after, times) makes the operation named `op`
//   answer `code` after `after` successful calls, `times` times (-1: for ever). The
//   settings live in site.db, so a child process obeys them too. Operation names are
//   "<service>.<call>", e.g. "mm.mountActiveVol", "am.closeChunk", "jm.setPendingCause"
//   (each stand-in's header lists its names).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/site/SiteDb.h"

namespace vh {
namespace site {

// Media manager error numbers the site gives of its own.
constexpr int kMMErrNoSite = 993;               // no site folder, or the record asked for does not exist
constexpr int kMMErrSiteFailure = 979;          // the site database failed (I/O)
constexpr int kMMErrNoSpareMedia = 901;         // the media group has no volume that is not full
constexpr int kMMErrVolumeNotReserved = 902;    // the reservation does not hold the volume
constexpr int kMMErrMountPathOffline = 68050;   // the volume's mount path is offline
constexpr int kMMErrForeignVolumeFolder = 908;  // the volume folder lies in another site's folder, or is another user's
constexpr int kMMErrNoTapeCanBeGiven = 909;     // every tape of the media group is full for good: no wait helps
constexpr int kMMErrSiteDiskFull = 910;         // the disk that holds the site's database is full
constexpr int kMMErrDriveFolderMissing = 911;   // the folder of every virtual drive the medium could go to is gone
// Whether a mount refused with `error` stays refused however long a job waits: its cause
// is one that only someone's hand changes (a folder of another user, a drive folder
// removed, no tape left to give), so a mover that waited would only fail later.
inline bool MountRefusalOutlastsAWait(int error) {
    return error == kMMErrForeignVolumeFolder || error == kMMErrNoTapeCanBeGiven || error == kMMErrDriveFolderMissing;
}
// Archive manager error numbers.
constexpr int kAMErrNotFound = 0x10000004;      // unknown archive file or chunk
constexpr int kAMErrNoMoreChunks = 0x10000005;  // no further chunk of an archive file
constexpr int kAMErrBadArgs = 0x10000006;       // missing or inconsistent arguments

constexpr int kMediaTypeDisk = 10001;
// The space the disk media keep free on a mount path: a capacity of this much leaves no
// room for data (give kDiskMediaReserveBytes + the room a test wants).
constexpr int64_t kDiskMediaReserveBytes = 50LL * 1048576;

struct DiskLibrarySpec {
    std::string name = "DiskLib";
    std::vector<std::string> mountPaths;    // folders; created when absent
    int volumesPerMountPath = 1;
    int blockSizeKB = 64;
    int64_t capacityBytes = -1;             // per mount path; -1: real free space
    int mountPathType = 0;                  // 0 local disk; 7 cloud
    uint32_t mountPathAttributes = 0;
};

struct DiskLibrary {
    int libraryId = 0;
    int drivePoolId = 0;
    int driveId = 0;
    std::vector<int> mountPathIds;
    std::vector<int> volumeIds;             // in id order
};

// Tape library records (drives and media; the tape stand-ins build on them). Each
// medium gets one volume of the given media type, with no mount path.
struct TapeLibrarySpec {
    std::string name = "TapeLib";
    std::vector<std::string> drivePaths;    // one drive per path (the drive's image or device)
    int media = 2;
    int mediaType = 1;                      // 1..9000: tape
    int blockSizeKB = 256;
};

struct TapeLibrary {
    int libraryId = 0;
    int drivePoolId = 0;
    std::vector<int> driveIds;
    std::vector<int> mediaIds;
    std::vector<int> volumeIds;
};

struct MediaGroup {
    int mediaGroupId = 0;
    int copyId = 0;
};

struct JobSpec {
    int64_t jobId = 0;
    int opType = 1;                         // TLOpType: 1 backup, 2 restore, ...
    std::string client;
    std::string token;
};

struct VolumeRecord {
    int id = 0, mediaId = 0, mediaGroupId = 0, mountPathId = 0, libraryId = 0, mediaType = 0;
    int blockSizeKB = 0;
    int64_t numFiles = 0, fileMarker = 0, usedBytes = 0, logicalBytes = 0, physicalBytes = 0;
    int64_t freeMB = -1, volumeSizeMB = -1, writeTime = 0;
    int streamId = -1;
    bool full = false;
    int fullReason = 0;
    std::string mountPoint;                 // <mount path>/TL_MAGNETIC/V_<id> for disk volumes
};

struct MountPathRecord {
    int id = 0, libraryId = 0, type = 0;
    std::string path;
    int64_t capacity = -1;
    uint32_t attributes = 0;
    bool offline = false;
    int offlineReason = 0;
};

struct ReservationRecord {
    int id = 0, rcid = 0, mediaGroupId = 0, volumeId = 0, driveId = 0, drivePoolId = 0;
    int64_t jobId = 0;
    std::string client;
    bool mounted = false, valid = true;
};

struct ChunkRecord {
    int64_t id = 0, copyId = 0, quenfieldId = 0, volumeId = 0, fileMarker = 0, hdrVersion = 0;
    int64_t physicalSize = 0, logicalSize = 0, writeTime = 0, drivePoolId = 0, jobId = 0;
    uint64_t flags = 0;
    int phase = 0;                          // 0 created, 1 close information asked, 2 committed
};

struct ChunkAfileRecord {
    int64_t chunkId = 0, afileId = 0, copyId = 0, seqNo = 0;
    int64_t physicalOffset = 0, logicalOffset = 0, physicalSize = 0, logicalSize = 0, uncompSize = 0;
    uint64_t flags = 0;
    bool isLast = false;
    int64_t jobId = 0;
};

struct ArchiveFileSpec {
    int64_t id = 0;
    int64_t archGroupId = 1, quenfieldId = 2, jobId = 0, clientId = 1, appId = 1;
    int64_t fileType = 1, flags = 0, backupTime = 0, backupLevel = 1;
    std::string name, nasName = "N/A", clientName;
    int64_t nasVersion = 0;
    int64_t keyKind = 0, encType = 0;
    std::string dataKey, privateKey;
};

struct ArchiveFileRecord {
    ArchiveFileSpec spec;
    bool known = false;
};

struct ArchiveFileCopyRecord {
    int64_t afileId = 0, copyId = 0, lastChunk = 0, totPhysical = 0, totLogical = 0;
    bool closed = false, usedIndexing = false;
};

struct JobRecord {
    int64_t id = 0;
    int opType = 0, state = 0;
    std::string client, token, info;
    bool known = false;
};

struct PendingCauseRecord {
    int64_t jobId = 0;
    int code = 0, type = 0;
    std::string args;                       // arguments as text, '|' between them
    bool withEvent = false;
};

struct EventRecord {
    int64_t jobId = 0;
    int code = 0, type = 0, severity = 0;
    std::string args;
};

struct ChunkCommitRecord {
    int64_t jobId = 0, chunkId = 0, afileId = 0, physicalSize = 0, logicalSize = 0;
};

struct StreamCompletionRecord {
    int64_t jobId = 0;
    int resvId = 0, status = 0;
};

// An inline auxiliary copy of a storage policy copy: a further copy that the backups
// into the source copy feed at the same time, through a writer of its own stream.
struct InlineAuxCopyRecord {
    int sourceCopyId = 0;
    int mediaGroupId = 0, copyId = 0, streamId = 0;
};

// A request of a data mover to set the drive of its reservation offline.
struct DriveOfflineRecord {
    int driveId = 0, reservationId = 0, volumeId = 0, reason = 0;
};

class Site {
public:
    // Opens (creating when absent) the site in `folder`: site.db, registry/, locks/, all
    // owner-only (the database holds the site's key and the network password). Throws
    // SiteDbError when the database cannot be opened, or, changing nothing, when the
    // folder has no site.db but holds the volumes of a site (vh::NewSiteRefusal).
    // With kReadOnly the site is only read: no folder, key or record is made, and the
    // database is opened read-only (SiteDb), so that a reader changes nothing in it.
    explicit Site(const std::string& folder, SiteDbAccess access = SiteDbAccess::kWrite);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // The site of vh::CurrentSiteFolder(), opened once per folder and kept for the
    // process; null when there is no site folder or it cannot be opened. A child made
    // with fork opens its own connection here (pointers kept from before the fork must
    // not be used in the child).
    static std::shared_ptr<Site> Current();
    // How Current() opens a site it has not opened yet in this process: a host whose
    // command only reads sets kReadOnly before it opens its site.
    static void SetProcessAccess(SiteDbAccess access);
    // Creates `path` and its missing parents owner-only, as every folder the site makes
    // (its own, mount paths, volume folders, virtual drives, tape media), and makes the
    // name of each folder it made durable (the folder that holds it synced once); throws
    // SiteDbError when it cannot.
    static void MakeOwnerOnlyFolder(const std::string& path);
    // Why the last Current() of this thread answered null ("" when it did not, or when
    // there was no site folder).
    static std::string LastOpenError();
    // Whether that failure was another process's lock held beyond the site's wait (the
    // site itself is whole).
    static bool LastOpenWasBusy();
    // Forgets the cached site (tests that switch folders).
    static void CloseCurrent();

    const std::string& Folder() const { return m_folder; }
    SiteDb& db() { return *m_db; }

    // ---- configuration
    DiskLibrary AddDiskLibrary(const DiskLibrarySpec& spec);
    TapeLibrary AddTapeLibrary(const TapeLibrarySpec& spec);
    // A media group over every volume of the library not yet in a group, with one copy.
    MediaGroup AddMediaGroup(int libraryId, const std::string& name = "MediaGroup");
    void SetMediaGroupChunkSizeMB(int mediaGroupId, int mb);
    void SetCopyRetention(int copyId, int days, int cycles);
    void AddJob(const JobSpec& job);
    void AddArchiveFile(const ArchiveFileSpec& afile);
    // Registers a job or an archive file under the next free id of the site (above its
    // id base; `jobId` / `id` of the record given are ignored) and returns that id.
    int64_t NewJobId(const JobSpec& job);
    int64_t NewArchiveFileId(const ArchiveFileSpec& afile);
    // Registers a job as NewJobId does, for a job that is to write: first the counters of
    // jobs, archive files and chunks are raised above every id `floor` names and every
    // chunk id that a file or folder in the site's disk volume folders carries, and then
    // on by a step drawn at random for this job. A site.db brought back from an earlier
    // copy would otherwise issue again the ids it issued after that copy was taken (in
    // the history that was put aside), and chunks of the two histories would pass every
    // identity check for each other; what the volumes and the host's own records show
    // rules that out where they still show it, and the random step makes two histories
    // that see the same records part ways. Ids stay within the 32-bit fields on media.
    // Only ids within the site's own range (IsOwnId) raise the counters: one that is not
    // (a damaged catalog line, a stray file in a volume folder) would take them to the end
    // of the 32-bit ids at once and end every later job. Those ids are left out, each
    // named in `leftOut` when it is given ("job id 2147483000 named by the host's records",
    // "chunk id 2147483000 of <path>").
    struct IdFloor {
        int64_t job = 0, archiveFile = 0, chunk = 0;
    };
    int64_t NewWritingJobId(const JobSpec& job, const IdFloor& floor, std::vector<std::string>* leftOut = nullptr);
    // Registers a job that writes nothing on media (a restore): it needs no id that a
    // medium could carry, so it is registered even when the site's ids have come to the
    // end of the 32-bit fields on media, under an id past them (never one a medium holds).
    int64_t NewReadingJobId(const JobSpec& job);
    // Whether `id` may be one of the site's: positive, and not above the room its base
    // leaves (unless its own counters issued it), nor past the 32-bit ids on media.
    bool IsOwnId(int64_t id);
    // Makes every writing job of this process move the counters on by `step` in place of
    // a random step (0: random again). Only tests call it: two histories of a site then
    // issue the same ids for certain, where real jobs meet only by chance, so that a test
    // can show what a restore does when it meets the other history's chunk.
    static void SetIdStepForTest(int64_t step);
    // Throws SiteDbError, naming `what` (the table the id is of), when `id` is past the
    // largest id the 32-bit fields on media hold.
    static void RefuseIdPastLimit(const std::string& what, int64_t id);
    // The highest chunk id a file or folder in the site's disk volume folders is named
    // for (CHUNK_<id>, CHUNKMAP_TRAILER_<id>, CHUNK_META_DATA_<id>); 0 when none.
    // Names outside the site's range (IsOwnId) are left out, each named in `leftOut`
    // when it is given.
    int64_t HighestChunkIdOnVolumes(std::vector<std::string>* leftOut = nullptr);
    // The base above which the site numbers volumes, chunks, archive files and jobs:
    // drawn at random when the site was made (see ensureIdBase).
    int64_t IdBase() const { return m_idBase; }
    // The wrapped key (hexadecimal text) the archive manager gives for an archive file.
    void SetArchiveFileKey(int64_t afileId, int64_t copyId, int cipherType, int keyLength,
                           const std::string& wrappedKeyHex);
    void SetMountPathCapacity(int mountPathId, int64_t bytes);
    void SetMountPathOffline(int mountPathId, bool offline, int reason = 1);
    void SetVolumeFull(int volumeId, bool full, int reason = 0);
    // Drops a chunk from the archive manager's records (its parts in archive files and
    // its drive key with it), for a host that removed the chunk's files from its volume.
    void ForgetChunk(int64_t chunkId);
    void SetRetryAdvice(bool backup, int error, bool retry);
    void SetHostAttribute(const std::string& client, int value);
    void SetClientId(const std::string& client, int64_t id);
    void SetAppParams(int appType, int chunkSizeMB, int updateIntervalSec);
    void SetReservationValid(int reservationId, bool valid);
    // Adds an inline auxiliary copy to the copy `sourceCopyId`: the media manager lists
    // it (in the order added) for the backups into that copy.
    void AddInlineAuxCopy(int sourceCopyId, int mediaGroupId, int copyId, int streamId);
    // Backup-domain numbers: the number of one domain, and the number every domain
    // without its own answers. A site that sets neither numbers each domain by its id.
    void SetQuenfieldNumber(int quenfieldId, uint64_t number);
    void SetDefaultQuenfieldNumber(uint64_t number);
    // The number of a backup domain by the rule above; false for id 0 (no domain).
    bool QuenfieldNumber(int quenfieldId, uint64_t& number);
    // The management server's release version (until set, the default of the
    // "QHVersion" setting, vh::base::kDefaultQHVersion).
    void SetQuenhostVersion(const std::string& version);
    std::string QuenhostVersion();
    void SetMeta(const std::string& name, const std::string& value);
    bool GetMeta(const std::string& name, std::string& value);

    // ---- fault injection
    void SetFault(const std::string& op, int code, int after = 0, int times = 1);
    void ClearFault(const std::string& op);
    void ClearFaults();
    // 0, or the code the operation is to answer now (counts the call).
    int CheckFault(const std::string& op);

    // ---- read back
    VolumeRecord Volume(int volumeId);
    std::vector<VolumeRecord> Volumes(int mediaGroupId = 0);
    MountPathRecord MountPath(int mountPathId);
    std::vector<MountPathRecord> MountPaths();
    bool FindMountPathByPath(const std::string& path, MountPathRecord& out);
    // Free bytes of a mount path as the site answers it (capacity rule above).
    int64_t MountPathFreeBytes(int mountPathId);
    // For the file-system space query: when `path` is a mount path of the site that was
    // given a capacity, or lies inside one, true with its free bytes by the capacity
    // rule; false otherwise (the caller asks the file system).
    bool CapacityFreeBytes(const std::string& path, int64_t& freeBytes);
    std::vector<ReservationRecord> Reservations();
    std::vector<ChunkRecord> Chunks(int64_t copyId = 0);
    bool Chunk(int64_t chunkId, ChunkRecord& out);
    std::vector<ChunkAfileRecord> ChunkArchiveFiles(int64_t chunkId);
    std::vector<ChunkAfileRecord> ArchiveFileChunks(int64_t afileId, int64_t copyId);
    // The chunks of an archive file in every copy, by copy and then as above.
    std::vector<ChunkAfileRecord> ArchiveFileChunksOfEveryCopy(int64_t afileId);
    ArchiveFileRecord ArchiveFile(int64_t afileId);
    ArchiveFileCopyRecord ArchiveFileCopy(int64_t afileId, int64_t copyId);
    JobRecord Job(int64_t jobId);
    std::vector<PendingCauseRecord> PendingCauses(int64_t jobId = 0);
    std::vector<EventRecord> Events(int64_t jobId = 0);
    std::vector<ChunkCommitRecord> ChunkCommits(int64_t jobId = 0);
    std::vector<StreamCompletionRecord> StreamCompletions(int64_t jobId = 0);
    std::vector<std::string> XmlRequests();
    std::vector<DriveOfflineRecord> DriveOfflineRequests();
    std::vector<InlineAuxCopyRecord> InlineAuxCopies(int sourceCopyId);
    // The volume accounting calls that succeeded on a volume, oldest first, by name
    // ("incrNumFiles", "incrNumLogicalBytes", "setFileMarker", ...).
    std::vector<std::string> VolumeCalls(int volumeId);

    // Mount point of a disk volume: <mount path>/TL_MAGNETIC/V_<volume id>.
    static std::string DiskVolumeFolder(const std::string& mountPath, int volumeId);
    // "" when `folder` (a volume folder or mount path) may be read and written by this
    // site; else why not: it lies inside the folder of another site (nearest enclosing
    // folder with a site.db that is not this site's). A site folder moved aside and a new
    // site made at its old path leave the moved site's mount paths naming the new site's
    // folders: its volumes there are not the moved site's to read, fill or prune.
    // The folder is held by what it is (device and inode), not by its name alone: a bind
    // mount of another site's folder shown inside this site's is that site's folder.
    std::string ForeignFolderRefusal(const std::string& folder) const;
    // The same for the folder open at `fd` (reached by `name`, absolute): "" when it is
    // this site's or no site's. The folder is found again by its name, and by its place
    // behind the bind mounts it is shown through, and held to be the open one by device
    // and inode; one that is no longer found there is refused too (it was moved or a
    // mount changed while it was checked).
    std::string HeldFolderRefusal(int fd, const std::string& name) const;
    // A disk mount path's folder opened to make volume folders in, or to find them:
    // made (owner-only) when missing, opened without following a link, and held against
    // other sites' folders (HeldFolderRefusal). The open folder at `fd` (the caller
    // closes it) when "", else why not, naming the mount path; `fd` is then -1.
    std::string OpenMountPathFolder(const std::string& mountPath, bool make, int& fd) const;
    // Makes the volume folder of `volumeId` (TL_MAGNETIC/V_<id>, owner-only) in the
    // mount path's folder open at `fd`, the one checked, whatever its name leads to
    // now; one already there is kept. Throws SiteDbError when it cannot.
    static void MakeVolumeFolderIn(int fd, const std::string& mountPath, int volumeId);
    // True for a mount path of type `type` that the site reaches as a folder of this
    // machine; a data-server path ("IP|...") or cloud storage is reached through its own
    // service, which answers for what is there.
    static bool IsLocalFolderMountPath(const std::string& path, int type);

private:
    void ensureSecrets();
    void ensureIdBase();
    int64_t newId(const char* table);
    void raiseCounter(const std::string& counter, int64_t above);

    std::string m_folder;
    int64_t m_idBase = 0;
    std::unique_ptr<SiteDb> m_db;
};

// Helpers for the stand-ins: the current site or null, and a fault check that is 0
// when there is no site.
std::shared_ptr<Site> CurrentSite();
int Fault(const std::string& op);
// CapacityFreeBytes on the current site; false without a site.
bool SiteCapacityFreeBytes(const std::string& path, int64_t& freeBytes);

}  // namespace site
}  // namespace vh
