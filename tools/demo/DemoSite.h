#pragma once
// The demo host's site: a folder holding the site database, its settings, one disk
// library with several mount paths ("<site>/mp1", "<site>/mp2", ...), or one tape library
// (of virtual drives or of an iSCSI target's tape LUNs), and one media group over it. `backup` makes the site on first use; every command opens it again from the
// records the site keeps ("demo.*" values of its meta table).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/site/Site.h"

namespace vh {
namespace demo {

// The client the demo host backs up and restores as.
constexpr const char* kDemoClient = "demo-client";
// Host attribute bit that has the mover keep a CRC-32 of every tag's data on media and
// check it on reading, so that damaged media fail a restore instead of handing back
// other bytes.
constexpr int kHostAttributeCrcOnMedia = 0x200;

// How a new site is laid out (ignored when the site exists).
struct SiteLayout {
    int mountPaths = 3;
    // Room for data on each mount path beyond the reserve the disk media keep free;
    // 0 leaves the mount paths to the file system's real free space.
    int64_t mountPathRoomMB = 256;
    int chunkSizeMB = 8;
    int blockSizeKB = 64;
    // When not empty, the site's media are tapes in these drives, in place of the disk
    // library, one freshly labelled medium per drive; a backup spans to the next medium
    // at the drive's early warning. Either all virtual drives ("vtape:<folder>"), each
    // medium of `tapeMB` MB, or all tape LUNs of iSCSI targets ("iscsi://..."), each LUN
    // one medium of the size its target gives it (`tapeMB` does not apply).
    std::vector<std::string> tapeDrives;
    int64_t tapeMB = 64;
    // The options the user gave of these ("chunk-mb", "mount-paths", "mount-path-mb",
    // "tape", "tape-mb"): a site that exists already must have each as given, since it
    // cannot be laid out anew (CheckSiteLayout).
    std::set<std::string> given;
    // The backup that makes the site goes to its deduplicated library, which it makes as
    // well: the making holds that library's mount paths to the site's rules too.
    bool dedup = false;
};

// The forms of a tape drive, as messages name them.
constexpr const char* kTapeDriveForms = "vtape:DIR or iscsi://HOST:PORT/TARGET/LUN";

// Checks the drives of one tape library: each a virtual drive "vtape:<folder>" or a tape
// LUN "iscsi://<host>:<port>/<target>/<lun>", all of one kind, none named twice (two
// media on one tape would overwrite each other). `iscsi` tells which kind they are.
// False with `why` otherwise.
bool CheckTapeDrives(const std::vector<std::string>& drives, bool& iscsi, std::string& why);
// `layout` with each virtual drive's folder made absolute (against the working folder
// now), so that a drive is the same drive wherever the host runs later.
SiteLayout AbsoluteLayout(const SiteLayout& layout);

struct DemoSite {
    std::string folder;  // absolute
    std::shared_ptr<vh::site::Site> site;
    int libraryId = 0;
    int mediaGroupId = 0;
    int copyId = 0;
    // The library above is the deduplicated one (see DedupView).
    bool dedup = false;
    bool tape = false;   // the media group's volumes are tapes
    // Drawn at random when the site was made; the catalog is tied to it.
    std::string siteId;
};

// The site's deduplicated disk library: mount paths "<site>/dmp1", "<site>/dmp2", ...,
// one store over its volumes, and the digest its backups sign objects with.
struct DedupLibraryInfo {
    int libraryId = 0;
    int mediaGroupId = 0;
    int copyId = 0;
    uint32_t engineId = 0;
    std::string digest;
    std::vector<std::string> mountPaths;
};

// The deduplicated library of the site, made on first use when `create` is given (laid
// out as `layout` says, its digest chosen by measuring the candidates; `chosen` then
// tells which and how fast each was). False with `why` when there is none and `create`
// is not given, or it cannot be made, or (with `create`) it exists with other mount
// paths or room than the options given in `layout` ask for.
bool OpenDedupLibrary(DemoSite& site, bool create, const SiteLayout& layout, DedupLibraryInfo& out,
                      std::string& chosen, std::string& why);
// Whether the existing site `s` has what the layout options given in `layout` ask for,
// so that none is silently not applied: the chunk size, and for a backup to the site's
// own library (not `dedup`) its kind (disk or tape), its drives in order, their media
// size, its mount paths and their room. False with `why` saying what the site has. The
// deduplicated library's own mount paths are held to the options by OpenDedupLibrary.
bool CheckSiteLayout(DemoSite& s, const SiteLayout& layout, bool dedup, std::string& why);

// The site seen through its deduplicated library: backups and restores given this view
// use that library's media group and copy.
DemoSite DedupView(const DemoSite& site, const DedupLibraryInfo& lib);
// Bytes of the container files on the library's mount paths.
uint64_t ContainerBytes(const DedupLibraryInfo& lib);
// Bytes of the container files in the chunk folders of job `jobId`: what that job stored
// anew, whatever other jobs write into the library at the same time (each chunk, and
// every container in its folder, is written by the job that opened it alone).
uint64_t JobContainerBytes(const DemoSite& site, const DedupLibraryInfo& lib, int64_t jobId);

// Opens the site in `folder` and makes it the process's current site (also for the
// library, through VARNHOLD_SITE). With `create`, a missing or empty folder becomes a
// new site laid out as `layout` says. False with `why` when there is no demo site
// there (and `create` is not given), or it cannot be made or opened; a folder without
// a site database that holds a catalog (of a site whose database was lost) gets no new
// site. The site and its deduplicated library are made under a named lock of the site,
// so that hosts started at once on a new site make one of each between them.
bool OpenDemoSite(const std::string& folder, bool create, const SiteLayout& layout, DemoSite& out, std::string& why);
// Opens the site in `folder` as OpenDemoSite does, for a command that only reads it: the
// database read-only (see vh::site::SiteDb), and nothing of the site is made or written
// (no settings, lock or record). A database that does not open is reported with its
// cause and what the user can do.
bool OpenDemoSiteToRead(const std::string& folder, DemoSite& out, std::string& why);
// Opens the site database in `folder` read-only and lets go of it: false with `why` (the
// cause and what the user can do) when it does not open or is of another format. A
// command that must write its job's records into the site asks this first, so that a
// database it cannot read is reported before anything opens it to write.
bool CheckSiteDatabase(const std::string& folder, std::string& why);

// What a command that met the disk of the site in `folder` full says of it: that disk is
// full, the site's records are whole (nothing is to be put back), and room made there
// is the way on; for a failed backup (`command` "backup") also that prune then frees
// what it wrote. Empty when the site's database met no full disk in this process.
std::string SiteDiskFullAdvice(const std::string& folder, const std::string& command);
// `why`, a failure of `command` on the site in `folder`, with SiteDiskFullAdvice after it
// unless it says that already.
std::string WithSiteDiskFullAdvice(const std::string& folder, const std::string& command, const std::string& why);

// The lock that keeps `prune` away from a running backup: a backup holds it shared on its
// site for as long as it writes, prune holds it alone. A killed backup lets go of it with
// its process, so what it left is fair game for prune afterwards.
class BackupLock {
public:
    // `exclusive`: prune's hold, refused at once (held() false, error() EWOULDBLOCK)
    // while any backup runs; otherwise a backup's hold, which waits for a prune to end.
    BackupLock(const std::string& siteFolder, bool exclusive);
    ~BackupLock();
    BackupLock(const BackupLock&) = delete;
    BackupLock& operator=(const BackupLock&) = delete;
    bool held() const { return m_fd >= 0; }
    int error() const { return m_error; }
    // Refused because another prune holds the site (not a backup).
    bool heldByPrune() const { return m_byPrune; }

private:
    int m_fd = -1;
    int m_error = 0;
    bool m_byPrune = false;
};

// Keeps the jobs of a tape site off each other's tape: every backup or restore of a
// tape site works on the media group's one active tape, so a second job that started
// beside a first would find the drive taken, fail and leave the tape marked full. A job
// holds this for as long as its data mover runs; one that finds it held says so on
// stderr (naming `what`) and waits. Nothing is held on a disk site.
class TapeJobLock {
public:
    TapeJobLock(const DemoSite& site, const char* what);
    ~TapeJobLock();
    TapeJobLock(const TapeJobLock&) = delete;
    TapeJobLock& operator=(const TapeJobLock&) = delete;
    // False with `why` when the lock could not be taken (not for a wait).
    bool ok(std::string& why) const;
    // From now until destroyed, lets go of the lock for the length of each pause of the
    // data mover's mount retry and takes it again before the mover tries again (waiting,
    // as at the start, while a restore holds it): a backup that waits for a medium with
    // room, minutes at a time, keeps no restore of the site away from its tapes.
    void LetGoDuringMountWaits();

private:
    struct Impl;
    Impl* m_impl = nullptr;
    std::string m_error;
};

// Makes `path` absolute (against the working directory), without trailing '/' and
// without resolving links.
std::string AbsolutePath(const std::string& path);
// True when the absolute `path` is `folder` or lies below it.
bool IsInsideFolder(const std::string& path, const std::string& folder);
// `path` made absolute with every link, "." and ".." resolved: its longest part that
// exists resolved by the file system, the rest (which holds no link) by its names.
std::string ResolvedPath(const std::string& path);
// True when `path` is `folder` or lies below it, however either is spelt: the folders
// on `path`'s way up (links and ".." resolved) are held against `folder` by device and
// inode, so that a bind mount of `folder`, or a link to it, is `folder` too. A `folder`
// that does not exist is compared by its resolved name.
bool LiesInside(const std::string& path, const std::string& folder);
// Why `target` may not be written to ("" when it may): it lies inside one of the site's
// mount paths, which hold its volume folders, a virtual tape drive's folder, or a volume
// folder of another site, where restored files would stand in for (or in the way of)
// the volumes' own.
std::string SiteFolderRefusal(const DemoSite& site, const std::string& target);

}  // namespace demo
}  // namespace vh
