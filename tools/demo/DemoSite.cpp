#include "tools/demo/DemoSite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <iomanip>
#include <set>
#include <sstream>

#include "platform/base/MDLock.h"
#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/scsi/IscsiTransport.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/UXScsi.h"
#include "platform/site/SiteDedup.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteDedupLibrary.h"
#include "platform/util/BindMounts.h"
#include "platform/util/KoSleep.h"
#include "platform/util/PrintableText.h"
#include "tools/demo/DedupClient.h"
#include "tools/demo/FolderTree.h"
#include "tools/demo/SiteTrust.h"
#include "tools/demo/MoverHost.h"
#include "platform/site/SiteDb.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/SiteFolder.h"

namespace vh {
namespace demo {
namespace {

// Values of the site's meta table that make a folder a demo site. "demo.copyId" is
// written last, in the same run as the library, so a site whose set-up was cut short is
// told apart from a whole one.
const char* const kMetaLibrary = "demo.libraryId";
const char* const kMetaMediaGroup = "demo.mediaGroupId";
const char* const kMetaCopy = "demo.copyId";
// The deduplicated library, made by the first deduplicated backup. "demo.dedupCopyId"
// is written last, as for the disk library.
const char* const kMetaDedupLibrary = "demo.dedupLibraryId";
const char* const kMetaDedupMediaGroup = "demo.dedupMediaGroupId";
const char* const kMetaDedupEngine = "demo.dedupEngineId";
const char* const kMetaDedupDigest = "demo.dedupDigest";
const char* const kMetaDedupCopy = "demo.dedupCopyId";
// The store's engine id and its objects' size: whole objects of this many bytes are what
// the client cuts files into and signs.
constexpr uint32_t kDedupEngineId = 1;
constexpr uint32_t kDedupBlockBytes = 1048576;
// Data blocks the deduplicating mover may keep queued ahead of its store.
constexpr uint64_t kDedupQueuedBlocks = 2;
// "1" when the site's media are tapes.
const char* const kMetaTape = "demo.tape";
// The site's own name, drawn at random when the site is made: the catalog carries it,
// so that a catalog is never read against another site (one made afresh in the same
// folder after the database was lost issues the same job and archive-file ids).
const char* const kMetaSiteId = "demo.siteId";
// The named lock under which a site and its libraries are made: two backups started at
// once on a new site would otherwise each find no library and make one of their own over
// the same mount paths or drives.
const char* const kSetUpLockName = "demo-site-setup";
const char* const kCatalogFile = "demo-catalog";
// The settings-file line that would set the chunk size of every data mover of the site.
const char* const kChunkSizeSetting = "DMMBCHUNKSIZE";
const char* const kVirtualDrive = "vtape:";
const char* const kIscsiDrive = "iscsi://";

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Syncs the folder `path`, in which the folder `made` was just made: until then a power
// cut may take the new name away with all that is made below it.
bool SyncFolderOf(const std::string& path, const std::string& made, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot make the folder " + made + " durable: " + std::strerror(errno);
        return false;
    }
    const CKoError rc = vh::fs::SyncFolderAt(fd, path);
    ::close(fd);
    if (rc.IsError()) {
        why = "cannot make the folder " + made + " durable: " + rc.AsString();
        return false;
    }
    return true;
}

bool MakeDirs(const std::string& path, std::string& why) {
    std::string sofar;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        sofar = path.substr(0, pos);
        if (sofar.empty() || IsDirectory(sofar)) continue;
        // Owner-only, as everything the site keeps.
        if (::mkdir(sofar.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            why = "cannot create " + sofar + ": " + std::strerror(errno);
            return false;
        }
        // The folder that holds the new one is synced: a site whose first backup
        // finished keeps its folder's name, and with it all of the site.
        const size_t slash = sofar.find_last_of('/');
        if (!SyncFolderOf(slash == 0 ? std::string("/") : sofar.substr(0, slash), sofar, why)) return false;
    }
    return true;
}

bool ReadMetaInt(vh::site::Site& site, const char* name, int& value) {
    std::string text;
    if (!site.GetMeta(name, text)) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v <= 0 || v > 0x7fffffff) return false;
    value = static_cast<int>(v);
    return true;
}

// 128 random bits as hexadecimal text.
bool NewSiteId(std::string& id, std::string& why) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("no random bytes for the site's id: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    id.clear();
    for (unsigned char b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return true;
}

// Holds the site's set-up lock for as long as it lives.
class SetUpLock {
public:
    SetUpLock() : m_lock(kSetUpLockName) {}
    // Waits for another process that is making the site or one of its libraries.
    bool Take(const std::string& folder, std::string& why) {
        if (m_lock.set(0xFFFFFFFFUL)) return true;
        why = "cannot lock the site in " + folder + "/locks to set it up: " + std::strerror(m_lock.getLastError());
        return false;
    }

private:
    MDLock m_lock;
};

bool SetSetting(const std::string& folder, const char* name, uint64_t value, std::string& why) {
    const std::string v = std::to_string(value);
    const int rc = vh::base::settings::Write(folder, "Varnhold", name, &v);
    if (rc != 0) {
        why = std::string("cannot write the setting ") + name + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

// The drives a new site's set-up holds, each by its per-drive lock (the lock every job and
// reader of the drive takes, whichever site it is of), from before it looks at the first
// of them until their media are labelled: looking at a drive rewinds it, and labelling
// writes over it, which under another site's job would cut that job's tape short.
class SetUpDrives {
public:
    // Takes the lock of `drive` without waiting: a drive in use by another job or reader
    // refuses the set-up, naming the holder, before anything is written on any drive.
    bool Take(const std::string& drive, const std::string& siteFolder, std::string& why) {
        UXScsiTarget target(drive);
        if (!target.isOpen()) {
            why = "cannot reach the tape drive " + drive + ": " + target.getOpenError();
            return false;
        }
        std::string serial;
        try {
            TlTapePT tape(target);
            serial = tape.getSerialNumber();
        } catch (const TlException& e) {
            why = drive + " is no tape drive: " + e.formatError();
            return false;
        }
        if (serial.empty()) return true;  // a drive without a serial number has no lock (as for a job)
        std::unique_ptr<MDLock> lock(
            new MDLock(vh::scsi::DriveLockName(serial, target.getIdentity()), vh::scsi::DriveLockFolder()));
        lock->setHolderText("the set-up of the site in " + siteFolder + " (process " +
                            std::to_string(static_cast<long>(::getpid())) + ")");
        if (lock->set(0)) {
            m_locks.push_back(std::move(lock));
            return true;
        }
        if (lock->getLastError() == ETIMEDOUT) {
            const std::string holder = lock->heldBy();
            why = "the tape drive " + drive + " is in use by " +
                  (holder.empty() ? std::string("another job or reader") : holder) + " (its lock " + lock->getPath() +
                  " is held): the new site is not set up and nothing was written on its drives; run the backup "
                  "again when that job is done, or give the new site drives of its own";
        } else {
            why = "cannot take the lock of the tape drive " + drive + ": " +
                  (lock->getLastErrorText().empty() ? std::string(std::strerror(lock->getLastError()))
                                                    : lock->getLastErrorText());
        }
        return false;
    }

private:
    std::vector<std::unique_ptr<MDLock>> m_locks;
};

// A tape LUN answers and is a tape drive, and what it holds is looked at before the site
// writes its label there. Asked before the library is recorded: a target that cannot be
// reached, or a LUN of another kind, leaves the site as empty as it was, and the next
// backup can make it. `held` names what the LUN holds ("" for a blank tape): the label of
// a volume (of this or another site) or data that is no label.
bool ProbeTapeLun(const std::string& lun, std::string& held, std::string& why) {
    held.clear();
    UXScsiTarget target(lun);
    if (!target.isOpen()) {
        why = "cannot reach the tape LUN " + lun + ": " + target.getOpenError();
        return false;
    }
    try {
        TlTapePT tape(target);
        unsigned char sense[32];
        for (int k = 0; k < 5 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        tape.rewind();
        tape.setBlockSize(0);
        std::vector<char> record(4 * 1048576);
        const int got = tape.read(record.data(), static_cast<int>(record.size()));
        const bool blank = tape.isEOD();
        tape.rewind();
        if (blank) return true;
        const std::string head(record.data(), got > 0 ? static_cast<size_t>(got) : 0);
        int volumeId = 0;
        long long made = 0;
        const size_t at = head.find(" VolId ");
        if (head.compare(0, 20, "MEDIA_HEADER_VERSION") == 0 && at != std::string::npos &&
            std::sscanf(head.c_str() + at, " VolId %d \n CreateTime %lld", &volumeId, &made) >= 1) {
            held = "the label of volume " + std::to_string(volumeId);
            if (made > 0) {
                char when[64];
                const time_t t = static_cast<time_t>(made);
                struct tm tm;
                gmtime_r(&t, &tm);
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
                held += std::string(", written ") + when;
            }
            held += " (and whatever was backed up after it)";
        } else {
            held = "data that is no label of this product";
        }
    } catch (const TlException& e) {
        why = lun + " is no tape drive: " + e.formatError();
        return false;
    }
    return true;
}

// The tape library: one drive and one fresh medium per given drive, in order.
// - Virtual drives: each drive reports its early warning a tenth of a medium before the
//   medium's physical end, so that a backup closes the tape with room to spare and goes
//   on on the next one.
// - Tape LUNs: each LUN is its own medium, of the size the target gives it, and reports
//   its early warning where the target puts it; the drives are names of the pool, and a
//   mount hands the mover the medium's LUN.
// Either way the medium gets a new label. A LUN that holds anything (a label, or data
// that is no label) is refused; a virtual drive's medium of no slot is refused as well
// (when the library empties the drives).
bool ConfigureTape(DemoSite& s, const SiteLayout& layout, vh::site::TapeSiteLibrary& lib, std::string& why) {
    bool iscsi = false;
    if (!CheckTapeDrives(layout.tapeDrives, iscsi, why)) return false;
    if (!iscsi && layout.tapeMB < 2) {
        why = "a tape medium needs at least 2 MB";
        return false;
    }
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "DemoTapeLibrary";
    spec.library.media = static_cast<int>(layout.tapeDrives.size());
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = layout.blockSizeKB;
    std::vector<std::string> folders;
    // Every drive is held before the first is looked at, and until the last is labelled.
    SetUpDrives held;
    for (const std::string& drive : layout.tapeDrives) {
        // A virtual drive whose folder is not there yet is used by nobody: the set-up makes it.
        struct stat there;
        const std::string folder = iscsi ? std::string() : AbsolutePath(drive.substr(std::strlen(kVirtualDrive)));
        if (!iscsi && ::stat(folder.c_str(), &there) != 0) continue;
        if (!held.Take(iscsi ? drive : kVirtualDrive + folder, s.folder, why)) return false;
    }
    for (const std::string& drive : layout.tapeDrives) {
        if (iscsi) {
            std::string held;
            if (!ProbeTapeLun(drive, held, why)) return false;
            // Before the site records anything.
            why = vh::site::WrittenWormMediumRefusal(drive, false);
            if (!why.empty()) return false;
            // A LUN is one medium that stays in its drive: whatever it holds is a volume
            // of another site (or of a set-up cut short) or data of another program, which
            // a label at its beginning would destroy. Every LUN is looked at before any is
            // labelled, so a refusal leaves all of them as they were.
            if (!held.empty()) {
                why = "the tape LUN " + drive + " holds " + held +
                      ": a new site does not write its label over a medium that holds something; the new site is "
                      "not set up and nothing was written on its drives. To give the site a blank medium on "
                      "purpose, serve the LUN from a new image (tgtimg --op new --device-type tape ... "
                      "--file=NEW.img, and a logicalunit line with -b NEW.img), or give the new site another LUN";
                return false;
            }
            spec.library.drivePaths.push_back("iscsi-drive-" + std::to_string(spec.media.size() + 1));
            spec.media.emplace_back();
            spec.media.back().devicePath = drive;
        } else {
            folders.push_back(AbsolutePath(drive.substr(std::strlen(kVirtualDrive))));
            spec.library.drivePaths.push_back(kVirtualDrive + folders.back());
            // A drive that holds another site's medium is shared, never emptied: its
            // medium stays, and the new site's jobs wait for the drive while it is there.
            std::string error;
            auto virtualDrive = vh::scsi::VirtualTapeDrive::Open(folders.back(), error);
            const std::string other = virtualDrive ? virtualDrive->MediumSlot() : std::string();
            // A medium under a slot path of this very site is a deleted site's that was
            // made at this path before (its killed job left it in the drive): the first job
            // of this site tells it from its own by its label and sets it aside.
            const std::string own = s.site->Folder() + "/tape_media/";
            if (!other.empty() && other.compare(0, own.size(), own) == 0)
                vh::PrintSafely(stderr,
                             "demo: the virtual drive %s holds the medium %s of a site that was at this site's path "
                             "before: it is not this site's medium, and this site's first job sets it aside beside "
                             "the drive (in a file named after that slot)\n",
                             folders.back().c_str(), other.c_str());
            else if (!other.empty())
                vh::PrintSafely(stderr,
                             "demo: the virtual drive %s holds the medium %s of another site: it is left there, and "
                             "this site's jobs wait for the drive while it is in use\n",
                             folders.back().c_str(), other.c_str());
        }
    }
    try {
        lib = vh::site::AddTapeSiteLibrary(*s.site, spec);
        const int64_t end = layout.tapeMB * 1048576;
        for (const std::string& folder : folders) {
            vh::site::SetTapeDriveSetting(*s.site, folder, "physical_end", std::to_string(end));
            vh::site::SetTapeDriveSetting(*s.site, folder, "early_warning", std::to_string(end - end / 10));
        }
    } catch (const vh::site::SiteDbError& e) {
        why = std::string("cannot set up the tape library: ") + e.what();
        return false;
    }
    return true;
}

// What tells two names of one tape drive apart from two drives: a virtual drive by its
// folder made absolute with links and ".." resolved, a LUN as its transport reaches it:
// its portal with the host resolved to its address (127.0.0.1 and localhost are one
// host), its target and its number.
std::string TapeDriveKey(const std::string& drive) {
    if (drive.compare(0, std::strlen(kVirtualDrive), kVirtualDrive) == 0) {
        return kVirtualDrive + ResolvedPath(drive.substr(std::strlen(kVirtualDrive)));
    }
    vh::scsi::IscsiAddress address;
    std::string error;
    if (drive.compare(0, std::strlen(kIscsiDrive), kIscsiDrive) == 0 && vh::scsi::ParseIscsiPath(drive, address, error)) {
        return vh::scsi::IscsiDriveIdentity(address);
    }
    return drive;
}

// The refusal of a layout option the site cannot take.
bool RefuseOption(const DemoSite& s, const std::string& option, const std::string& has, std::string& why) {
    why = "the site in " + s.folder + " " + has + ", and cannot take " + option +
          ": layout options apply when a backup makes the site (leave it out, or give another --site)";
    return false;
}

std::string RoomText(int64_t capacity) {
    if (capacity < 0) return "the file system's free space";
    const int64_t room = capacity > vh::site::kDiskMediaReserveBytes ? capacity - vh::site::kDiskMediaReserveBytes : 0;
    return std::to_string(room / 1048576) + " MB of room each";
}

// Holds the mount paths of one of the site's disk libraries to --mount-paths and
// --mount-path-mb when they were given.
bool CheckMountPaths(const DemoSite& s, const SiteLayout& layout, int libraryId, const char* library,
                     std::string& why) {
    std::vector<vh::site::MountPathRecord> mps;
    for (const vh::site::MountPathRecord& m : s.site->MountPaths()) {
        if (m.libraryId == libraryId) mps.push_back(m);
    }
    const int64_t capacity = mps.empty() ? -1 : mps.front().capacity;
    const std::string has = "has " + std::string(library) + " of " + std::to_string(mps.size()) +
                            " mount paths with " + RoomText(capacity);
    if (layout.given.count("mount-paths") != 0 && static_cast<size_t>(layout.mountPaths) != mps.size()) {
        return RefuseOption(s, "--mount-paths " + std::to_string(layout.mountPaths), has, why);
    }
    const int64_t wanted =
        layout.mountPathRoomMB > 0 ? vh::site::kDiskMediaReserveBytes + layout.mountPathRoomMB * 1048576 : -1;
    if (layout.given.count("mount-path-mb") != 0 && wanted != capacity) {
        return RefuseOption(s, "--mount-path-mb " + std::to_string(layout.mountPathRoomMB), has, why);
    }
    return true;
}

// The chunk size the site records for a media group (0: none).
int RecordedChunkSizeMB(DemoSite& s, int mediaGroupId) {
    vh::site::DbRow r;
    if (!s.site->db().QueryOne("SELECT chunk_size_mb FROM media_groups WHERE id = ?", {mediaGroupId}, r)) return 0;
    return static_cast<int>(r.i(0));
}

// The chunk size as the settings file gives it: 0 when it names none, -1 when the line is
// there but no number the data mover reads.
int SettingChunkSizeMB(const std::string& folder) {
    std::string text;
    if (vh::base::settings::Read(folder, "Varnhold", kChunkSizeSetting, &text) != 0) return 0;
    uint64_t mb = 0;
    if (!vh::base::settings::ParseNumber(text, &mb) || mb == 0 || mb > 0x7fffffff) return -1;
    return static_cast<int>(mb);
}

// The layout lives in the site's database, where it is held to the site's format and
// comes back with the database when a copy of the site is put back: the chunk size with
// each media group (the media manager answers it, and the data mover takes it where the
// settings file names none), the mount paths, drives and media kind in the site's own
// tables. A site made before the chunk size was kept there had it only in the settings
// file: it is taken from there once, when that file still gives a number. A settings
// file that names another chunk size than the site records would have the data mover
// cut chunks of that size: refused, with both named.
bool AdoptLayoutRecords(DemoSite& s, std::string& why) {
    const int setting = SettingChunkSizeMB(s.folder);
    const std::string file = s.folder + "/registry/Varnhold";
    int recorded = RecordedChunkSizeMB(s, s.mediaGroupId);
    if (recorded <= 0) {
        if (setting <= 0) {
            why = "the site in " + s.folder + " records no chunk size, and its settings file " + file +
                  (setting == 0 ? " names none" : " names none the data mover reads") +
                  ": put back the site's registry folder from a copy of the site";
            return false;
        }
        vh::site::SiteDb::Tx tx(s.site->db());
        for (const vh::site::DbRow& r : s.site->db().Query("SELECT id FROM media_groups WHERE chunk_size_mb = 0"))
            s.site->SetMediaGroupChunkSizeMB(static_cast<int>(r.i(0)), setting);
        tx.Commit();
        recorded = setting;
    }
    if (setting != 0 && setting != recorded) {
        why = "the site in " + s.folder + " records chunks of " + std::to_string(recorded) + " MB, but its settings file " +
              file + (setting < 0 ? " names a chunk size the data mover cannot read"
                                  : " names chunks of " + std::to_string(setting) + " MB") +
              " (" + kChunkSizeSetting + "): put the line back as the site records it, or remove it";
        return false;
    }
    return true;
}

// The mount paths a new library of the site in `siteFolder` takes: `prefix`1 to
// `prefix``count` in the site's folder ("mp" for the disk library, "dmp" for the
// deduplicated one).
std::vector<std::string> NewMountPaths(const std::string& siteFolder, const char* prefix, int count) {
    std::vector<std::string> out;
    for (int k = 1; k <= count; ++k) out.push_back(siteFolder + "/" + prefix + std::to_string(k));
    return out;
}

// Why a new library may not take the mount paths `paths` of the site in `siteFolder`:
// one that is there already is held to the rule every later command holds the site's
// mount paths to, so that the backup that would make the library refuses it with their
// words before anything of it is recorded, instead of making a site no command takes.
std::string NewMountPathsRefusal(const std::string& siteFolder, const std::vector<std::string>& paths) {
    for (const std::string& mp : paths) {
        const std::string why = MountPathFolderTrustRefusal(mp, siteFolder);
        if (!why.empty()) return why;
    }
    return std::string();
}

// The mount paths' folders of a library being made are cleared of what a making of it
// that never finished left: the volume folders of a library are made (and made durable)
// as its records are written, but those records reach the disk only with the next sync
// of the database's log, so a power cut in between leaves empty volume folders that no
// record names. The library made now draws other ids, and the media manager refuses a
// mount path that holds a volume folder no record of the site names (another site's,
// shown there by a bind mount or a link), so every backup would fail. Such a folder is
// removed only when it is empty and lies in a mount path's folder of the site's own
// (held without following a link, and no other site's), under the set-up lock.
bool ClearUnfinishedMaking(DemoSite& s, const std::vector<std::string>& paths, std::string& why) {
    std::set<long long> own;
    for (const vh::site::DbRow& r : s.site->db().Query("SELECT id FROM volumes")) own.insert(r.i(0));
    for (const std::string& mp : paths) {
        int fd = -1;
        // A mount path that is not there, or not the site's own, holds no leftover of
        // this site: the library's making finds it and refuses what it has to.
        if (!Exists(mp) || !s.site->OpenMountPathFolder(mp, false, fd).empty() || fd < 0) continue;
        const int magnetic = ::openat(fd, "TL_MAGNETIC", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (magnetic < 0) continue;
        std::vector<std::string> names;
        if (DIR* dir = ::fdopendir(::dup(magnetic))) {
            while (const struct dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name.size() < 3 || name.compare(0, 2, "V_") != 0 ||
                    name.find_first_not_of("0123456789", 2) != std::string::npos)
                    continue;
                if (own.count(std::strtoll(name.c_str() + 2, nullptr, 10)) == 0) names.push_back(name);
            }
            ::closedir(dir);
        }
        bool removed = false;
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(magnetic, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            // A folder that holds anything is no leftover of a making: left for the
            // checks that name it.
            if (::unlinkat(magnetic, name.c_str(), AT_REMOVEDIR) != 0) continue;
            removed = true;
            vh::PrintSafely(stderr,
                            "demo: removed the empty volume folder %s/TL_MAGNETIC/%s, which no record of the site "
                            "names: a making of the library that a power cut or crash stopped left it\n",
                            mp.c_str(), name.c_str());
        }
        const CKoError rc = removed ? vh::fs::SyncFolderAt(magnetic, mp + "/TL_MAGNETIC") : CKoError::Success();
        ::close(magnetic);
        if (rc.IsError()) {
            why = "cannot make the removal of a volume folder in " + mp + "/TL_MAGNETIC durable: " + rc.AsString();
            return false;
        }
    }
    return true;
}

bool Configure(DemoSite& s, const SiteLayout& layout, std::string& why) {
    if (layout.mountPaths < 1 || layout.chunkSizeMB < 1 || layout.mountPathRoomMB < 0) {
        why = "the site layout needs at least one mount path, a chunk size of 1 MB or more and no negative room";
        return false;
    }
    const std::vector<std::string> mountPaths = NewMountPaths(s.folder, "mp", layout.mountPaths);
    if (layout.tapeDrives.empty()) {
        why = NewMountPathsRefusal(s.folder, mountPaths);
        if (!why.empty() || !ClearUnfinishedMaking(s, mountPaths, why)) return false;
    }
    // The site's records are made in one transaction: a making cut short (a kill while
    // the media are labelled, a crash) leaves none of them, and the next backup makes
    // the site afresh (labelling the media again) instead of finding a site that is
    // neither made nor empty.
    vh::site::SiteDb::Tx tx(s.site->db());
    if (!NewSiteId(s.siteId, why)) return false;
    s.site->SetMeta(kMetaSiteId, s.siteId);
    s.site->SetHostAttribute(kDemoClient, kHostAttributeCrcOnMedia);
    if (!layout.tapeDrives.empty()) {
        vh::site::TapeSiteLibrary lib;
        if (!ConfigureTape(s, layout, lib, why)) return false;
        s.libraryId = lib.tape.libraryId;
        s.mediaGroupId = lib.group.mediaGroupId;
        s.copyId = lib.group.copyId;
        s.site->SetMediaGroupChunkSizeMB(s.mediaGroupId, layout.chunkSizeMB);
        s.tape = true;
        s.site->SetMeta(kMetaTape, "1");
        s.site->SetMeta(kMetaLibrary, std::to_string(s.libraryId));
        s.site->SetMeta(kMetaMediaGroup, std::to_string(s.mediaGroupId));
        s.site->SetMeta(kMetaCopy, std::to_string(s.copyId));
        tx.Commit();
        return true;
    }

    vh::site::DiskLibrarySpec spec;
    spec.name = "DemoDiskLibrary";
    spec.mountPaths = mountPaths;
    spec.volumesPerMountPath = 1;
    spec.blockSizeKB = layout.blockSizeKB;
    spec.capacityBytes =
        layout.mountPathRoomMB > 0 ? vh::site::kDiskMediaReserveBytes + layout.mountPathRoomMB * 1048576 : -1;
    const vh::site::DiskLibrary lib = s.site->AddDiskLibrary(spec);
    const vh::site::MediaGroup group = s.site->AddMediaGroup(lib.libraryId, "DemoMediaGroup");
    s.site->SetMediaGroupChunkSizeMB(group.mediaGroupId, layout.chunkSizeMB);
    s.libraryId = lib.libraryId;
    s.mediaGroupId = group.mediaGroupId;
    s.copyId = group.copyId;
    s.site->SetMeta(kMetaLibrary, std::to_string(s.libraryId));
    s.site->SetMeta(kMetaMediaGroup, std::to_string(s.mediaGroupId));
    s.site->SetMeta(kMetaCopy, std::to_string(s.copyId));
    tx.Commit();
    return true;
}

// Why no library may be made in `folder` (the site folder, or one mount path of a new
// library) of the site in `siteFolder` whose database holds none: the volume folders of
// a site with data in them, or the site's catalog, lie there. A site.db present but
// empty (copied without its -wal file, or emptied) has forgotten them as a missing one
// has, and a new library would issue their volume and chunk ids again.
std::string LostLibraryRefusal(const std::string& siteFolder, const std::string& folder) {
    std::string holds;
    const std::string volume = vh::VolumeFolderWithData(folder);
    if (!volume.empty()) {
        holds = "the volume folder [" + volume + "] of a site";
    } else if (folder == siteFolder && Exists(siteFolder + "/" + kCatalogFile)) {
        holds = "the catalog [" + siteFolder + "/" + kCatalogFile + "] of a site";
    } else {
        return std::string();
    }
    return "cannot make a new library in [" + folder + "]: it holds " + holds + ", but the site's database [" +
           siteFolder + "/site.db] holds no library; a new library would reuse their ids. Bring the site's database "
           "back whole (site.db with its -wal and -shm files), or move the volumes and the catalog out of the folder";
}

// Why no new site may be made in `folder`, which holds no site.db: it holds what a
// site leaves there besides its database and disk volumes (those NewSiteRefusal and the
// catalog check name): the write-ahead log or shared-memory file of a database, the
// media of a tape site, the settings file that names the lost site's chunk size (as a
// site made by an earlier build keeps it there, and the data mover would take it). A new
// site there would lay itself out anew over the lost site's layout (a disk site in the
// folder of a tape site, other chunk sizes) and would be taken for it. Each of these is
// made only after the site's database, so a folder that holds one and no database is
// checked again for the database before it is refused: another host may be making the
// site in it at this moment.
std::string SiteRemainsRefusal(const std::string& folder) {
    std::string found;
    for (const char* name : {"site.db-wal", "site.db-shm", "site.db-journal", "tape_media"}) {
        if (Exists(folder + "/" + name)) {
            found = folder + "/" + name;
            break;
        }
    }
    if (found.empty() && SettingChunkSizeMB(folder) != 0) found = folder + "/registry/Varnhold";
    if (found.empty() || Exists(folder + "/site.db")) return std::string();
    return "cannot create a new site in [" + folder + "]: it holds [" + found + "], left by a site whose database [" +
           folder + "/site.db] is missing; a new site would be laid out over what is left of it. Bring the site's "
           "database back (a whole copy of the site), or use an empty folder for a new site";
}

}  // namespace

struct TapeJobLock::Impl {
    MDLock lock{"demo-tape-job"};
    std::string what;
    bool aroundWaits = false;

    // Takes the lock, waiting (and saying so) while another job holds it.
    bool Take() {
        if (lock.set(0)) return true;
        if (lock.getLastError() != ETIMEDOUT) return false;
        vh::PrintSafely(stderr, "demo: %s waits for another job of the site to finish with the tape drive\n",
                        what.c_str());
        return lock.set(0xFFFFFFFFUL);
    }
};

TapeJobLock::TapeJobLock(const DemoSite& site, const char* what) {
    if (!site.tape || site.dedup) return;
    m_impl = new Impl;
    m_impl->what = what;
    if (m_impl->Take()) return;
    m_error = "cannot lock the tape drive of the site in " + site.folder + "/locks: " +
              std::strerror(m_impl->lock.getLastError());
}

TapeJobLock::~TapeJobLock() {
    if (m_impl != nullptr && m_impl->aroundWaits) vh::SetKoSleepAround(nullptr);
    delete m_impl;
}

void TapeJobLock::LetGoDuringMountWaits() {
    if (m_impl == nullptr || !m_error.empty()) return;
    m_impl->aroundWaits = true;
    Impl* impl = m_impl;
    vh::SetKoSleepAround([impl](const vh::KoSleepCall& call, bool ending) {
        static const std::string kRetrySource = "DataMoverBaseMountRetry.cpp";
        if (call.file.size() < kRetrySource.size() ||
            call.file.compare(call.file.size() - kRetrySource.size(), kRetrySource.size(), kRetrySource) != 0)
            return;
        if (!ending) {
            impl->lock.unset();
        } else if (!impl->Take()) {
            // The media manager still keeps two jobs off one medium; the lock only spares
            // the later one a failed mount.
            TLlog(HostLogDef(), 1, "The tape drive lock of the site was not taken again after a mount wait: %s",
                  std::strerror(impl->lock.getLastError()));
        }
    });
}

bool TapeJobLock::ok(std::string& why) const {
    if (m_error.empty()) return true;
    why = m_error;
    return false;
}

BackupLock::BackupLock(const std::string& siteFolder, bool exclusive) {
    const std::string path = siteFolder + "/locks/demo-backup.lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    int rc;
    do {
        rc = ::flock(m_fd, exclusive ? LOCK_EX | LOCK_NB : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        m_error = errno;
        // Backups hold the lock shared, prune alone: one that a shared hold is refused
        // too is held by another prune.
        if (exclusive && m_error == EWOULDBLOCK) {
            do {
                rc = ::flock(m_fd, LOCK_SH | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
            m_byPrune = rc != 0 && errno == EWOULDBLOCK;
        }
        ::close(m_fd);
        m_fd = -1;
    }
}

BackupLock::~BackupLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing lets go of the lock
}

std::string AbsolutePath(const std::string& path) {
    std::string out;
    if (!path.empty() && path.front() == '/') {
        out = path;
    } else {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
        std::string rel = path;
        while (rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
        out = cwd;
        if (!rel.empty() && rel != ".") out += "/" + rel;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

SiteLayout AbsoluteLayout(const SiteLayout& layout) {
    SiteLayout out = layout;
    for (std::string& drive : out.tapeDrives) {
        if (drive.compare(0, std::strlen(kVirtualDrive), kVirtualDrive) == 0 && drive.size() > std::strlen(kVirtualDrive)) {
            drive = kVirtualDrive + AbsolutePath(drive.substr(std::strlen(kVirtualDrive)));
        }
    }
    return out;
}

std::string ResolvedPath(const std::string& pathIn) {
    const std::string path = AbsolutePath(pathIn);
    // The longest leading part that exists, resolved; the names after it kept.
    std::string head = path;
    std::vector<std::string> rest;
    char* real = nullptr;
    while ((real = ::realpath(head.c_str(), nullptr)) == nullptr && head.size() > 1) {
        const size_t slash = head.find_last_of('/');
        rest.insert(rest.begin(), head.substr(slash + 1));
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    std::string out = real != nullptr ? real : head;
    std::free(real);
    for (const std::string& name : rest) {
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            const size_t slash = out.find_last_of('/');
            out = slash == 0 || slash == std::string::npos ? "/" : out.substr(0, slash);
            continue;
        }
        out += (out == "/" ? "" : "/") + name;
    }
    return out;
}

bool LiesInside(const std::string& path, const std::string& folder) {
    struct stat want;
    if (::stat(folder.c_str(), &want) != 0) return IsInsideFolder(ResolvedPath(path), ResolvedPath(folder));
    for (std::string at = ResolvedPath(path);;) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
        if (at == "/" || at.empty()) return false;
        const size_t slash = at.find_last_of('/');
        at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    }
}

namespace {

// The volume folder (or the folder of volume folders) of a disk mount path that `path`
// lies in, by the names the media manager gives them (.../TL_MAGNETIC/V_<id>); "" when
// it lies in none.
std::string VolumeFolderAbove(const std::string& path) {
    for (std::string at = ResolvedPath(path); !at.empty() && at != "/";) {
        const size_t slash = at.find_last_of('/');
        if (at.compare(slash + 1, std::string::npos, "TL_MAGNETIC") == 0) return at;
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return std::string();
}

}  // namespace

std::string SiteFolderRefusal(const DemoSite& site, const std::string& target) {
    std::vector<std::pair<std::string, std::string>> folders;  // what, path
    for (const vh::site::MountPathRecord& m : site.site->MountPaths()) folders.emplace_back("mount path", m.path);
    for (const vh::site::DbRow& r : site.site->db().Query("SELECT path FROM drives", {})) {
        const std::string drive = r.s(0);
        if (drive.compare(0, std::strlen(kVirtualDrive), kVirtualDrive) == 0) {
            folders.emplace_back("virtual tape drive's folder", drive.substr(std::strlen(kVirtualDrive)));
        }
    }
    for (const auto& f : folders) {
        if (LiesInsideTree(target, f.second)) {
            return target + " lies inside " + f.second + ", a " + f.first + " of the site in " + site.folder +
                   ", which holds its volumes: restored files there would stand in the way of the volumes' own; "
                   "give a target outside it";
        }
    }
    // Another site's volumes are no place for restored files either, nor are they when
    // a bind mount of one of their folders shows them elsewhere.
    std::string volumes = VolumeFolderAbove(target);
    if (volumes.empty()) volumes = VolumeFolderAbove(PathBehindBindMounts(ResolvedPath(target)));
    if (!volumes.empty()) {
        return target + " lies inside " + volumes +
               ", which holds the volume folders of a site: restored files there would stand in the way of the "
               "volumes' own; give a target outside it";
    }
    return std::string();
}

bool CheckTapeDrives(const std::vector<std::string>& drives, bool& iscsi, std::string& why) {
    iscsi = false;
    bool anyVirtual = false;
    std::set<std::string> seen;
    for (const std::string& drive : drives) {
        std::string same;  // what tells two names of one drive apart from two drives
        if (drive.compare(0, std::strlen(kVirtualDrive), kVirtualDrive) == 0) {
            const std::string folder = drive.substr(std::strlen(kVirtualDrive));
            if (folder.empty()) {
                why = "the virtual drive '" + drive + "' names no folder (give " + kTapeDriveForms + ")";
                return false;
            }
            anyVirtual = true;
            same = TapeDriveKey(drive);
        } else if (drive.compare(0, std::strlen(kIscsiDrive), kIscsiDrive) == 0) {
            vh::scsi::IscsiAddress address;
            std::string error;
            if (!vh::scsi::ParseIscsiPath(drive, address, error)) {
                // The parser's text repeats the path, and a path with credentials in it
                // is not shown again: the reason alone follows the path as given, or
                // with what stands before '@' left out.
                const std::string quoted = "iSCSI device path \"" + drive + "\": ";
                if (error.compare(0, quoted.size(), quoted) == 0) error.erase(0, quoted.size());
                const size_t at = drive.rfind('@');
                const std::string shown =
                    at == std::string::npos ? drive : std::string(kIscsiDrive) + "...@" + drive.substr(at + 1);
                why = "the tape LUN '" + shown + "': " + error + " (give " + kTapeDriveForms + ")";
                return false;
            }
            iscsi = true;
            same = TapeDriveKey(drive);
        } else {
            why = "'" + drive + "' is no tape drive the demo takes: give " + kTapeDriveForms;
            return false;
        }
        if (!seen.insert(same).second) {
            why = "the tape drive '" + drive + "' is given twice";
            return false;
        }
    }
    if (iscsi && anyVirtual) {
        why = "the tape drives of a site are all virtual (vtape:DIR) or all tape LUNs (iscsi://...), not both";
        return false;
    }
    return true;
}

namespace {

// What a user can do about a site database that does not open.
const char* const kDatabaseHint =
    "Put back a whole copy of the site (site.db with its -wal and -shm files, taken together); drreader reads the "
    "volumes without it";

// Whether another process holds the site's set-up lock in `folder` (it is making the
// site, or one of its libraries), looked at without making or changing a file: a reader
// writes nothing into the site.
bool SetUpLockHeldElsewhere(const std::string& folder) {
    const std::string path = folder + "/locks/" + vh::base::SanitizeLockName(kSetUpLockName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (!held && ::flock(fd, LOCK_SH | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Whether `folder` holds anything a site leaves beside its database once it is made: the
// catalog, a database log that holds records, tape media, the chunk-size setting, a
// volume folder with data. A database without records beside none of these is a site
// whose making never finished, not one whose records were lost. The database's own side
// files are made with it and say nothing of a site: the rollback journal of its switch
// to the write-ahead log, and a log without a whole frame (empty, its header alone, or
// its first frame cut short) with its index, are what a first backup stopped a moment
// after it made the file leaves.
bool HoldsRemainsOfASite(const std::string& folder) {
    for (const std::string& name : {std::string(kCatalogFile), std::string("tape_media")}) {
        if (Exists(folder + "/" + name)) return true;
    }
    if (vh::site::WriteAheadLogHoldsAFrame(folder + "/site.db-wal")) return true;
    return SettingChunkSizeMB(folder) != 0 || !vh::VolumeFolderWithData(folder).empty();
}

std::string DatabaseRefusal(const std::string& folder, const std::string& cause) {
    // Another process's lock says nothing of the site: putting back a copy would undo
    // records that are whole.
    if (vh::site::Site::LastOpenWasBusy())
        return "cannot open the site database in " + folder + ": " + cause +
               ". Another backup, restore or prune of the site holds it; run this again when that one is done";
    // Nor does a disk without room: SQLite wrote nothing of what did not fit, and an older
    // copy put back would drop the backups made since it was taken.
    const std::string full = SiteDiskFullAdvice(folder, std::string());
    if (!full.empty()) return "cannot open the site database in " + folder + ": " + cause + ". " + full;
    // A database that holds no records yet is one being made, or one whose making was
    // cut short: putting back a copy would bring older records in place of a site that
    // the next backup makes. Only where the folder shows a site was made are its
    // records lost.
    const bool noRecords = cause.find("holds no site records") != std::string::npos ||
                           cause.find("the file is empty (0 bytes)") != std::string::npos;
    if (noRecords && SetUpLockHeldElsewhere(folder))
        return "the site in " + folder + " is being made by a backup at this moment (its database holds no records "
               "yet); run this again once that backup has made it";
    if (noRecords && !HoldsRemainsOfASite(folder))
        return "the making of the site in " + folder + " never finished: its database holds no records (a first "
               "backup stopped before it made the site), and the folder holds nothing else of a site. The next "
               "backup to it makes the site; there is nothing in it yet";
    return "cannot open the site database in " + folder + ": " + (cause.empty() ? std::string("no cause given") : cause) +
           ". " + kDatabaseHint;
}

}  // namespace

std::string SiteDiskFullAdvice(const std::string& folder, const std::string& command) {
    if (!vh::site::SiteDbError::DiskFullSeen()) return std::string();
    std::string advice = "The disk that holds the site in " + folder +
                         " is full: the site's database could not write its records there. Its records are whole as "
                         "the last step that fitted left them: put no copy of the site back. Make room on that disk "
                         "(the site's folder and what else it holds), then ";
    if (command == "backup")
        return advice + "run `demo prune`, which frees what this backup wrote (it is not in the catalog), and back up "
                        "again";
    return advice + "run this again";
}

std::string WithSiteDiskFullAdvice(const std::string& folder, const std::string& command, const std::string& why) {
    const std::string full = SiteDiskFullAdvice(folder, command);
    if (full.empty() || why.find("is full: the site's database could not write") != std::string::npos) return why;
    return why + ". " + full;
}

namespace {

bool OpenSite(const std::string& folderIn, bool create, bool readOnly, const SiteLayout& layout, DemoSite& out,
              std::string& why) {
    std::string folder = AbsolutePath(folderIn);
    struct stat st;
    const bool hasDb = ::lstat((folder + "/site.db").c_str(), &st) == 0;
    if (!hasDb && errno != ENOENT && errno != ENOTDIR) {
        // A folder the user may not enter (or read) is no missing site.
        why = "cannot read the site in " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Before anything else is read from the folder or written to it.
    why = SiteFolderTrustRefusal(folder);
    if (!why.empty()) return false;
    // The folder is known by its one spelling from here on ("..", ".", doubled slashes
    // and links resolved, once the links on the way were held to the rule above): the
    // site's records name its mount paths as below it, and every command compares those
    // with the folder it was given, whichever way the user spelled it.
    folder = ResolvedPath(folder);
    if (!hasDb) {
        why = vh::NewSiteRefusal(folder);  // the volumes of a site whose database is lost
        if (!why.empty()) return false;
    }
    if (!hasDb && !create) {
        why = "no site in " + folder + " (a backup makes one)";
        return false;
    }
    if (!hasDb && Exists(folder + "/" + kCatalogFile)) {
        // Its backups would be taken for the new site's, whose jobs get the same ids.
        why = "cannot create a new site in [" + folder + "]: it holds the catalog [" + folder + "/" + kCatalogFile +
              "] of a site whose database [" + folder +
              "/site.db] is missing. Bring the site's database back, or move the catalog out of the folder";
        return false;
    }
    if (!hasDb && !(why = SiteRemainsRefusal(folder)).empty()) return false;
    if (!hasDb && create && !readOnly) {
        // The mount paths the making is to take, before the site's database is made: a
        // refused making leaves the folder as it found it.
        std::vector<std::string> paths;
        if (layout.tapeDrives.empty()) paths = NewMountPaths(folder, "mp", layout.mountPaths);
        if (layout.dedup) {
            const std::vector<std::string> more = NewMountPaths(folder, "dmp", layout.mountPaths);
            paths.insert(paths.end(), more.begin(), more.end());
        }
        why = NewMountPathsRefusal(folder, paths);
        if (!why.empty()) return false;
    }
    if (!hasDb && !MakeDirs(folder, why)) return false;
    vh::SetCurrentSiteFolder(folder);
    ::setenv("VARNHOLD_SITE", folder.c_str(), 1);
    vh::site::Site::SetProcessAccess(readOnly ? vh::site::SiteDbAccess::kReadOnly : vh::site::SiteDbAccess::kWrite);
    // A backup that makes the site holds its set-up lock from before the database is
    // made until the site is laid out: a reader that finds the database without records
    // meanwhile tells a site being made from one whose making never finished.
    SetUpLock lock;
    bool setUpLocked = false;
    if (!hasDb && create && !readOnly) {
        if (!lock.Take(folder, why)) return false;
        setUpLocked = true;
    }

    DemoSite s;
    s.folder = folder;
    // The database is opened (and held against its format) before anything else of the
    // site is written: a database that is refused leaves the folder as it was.
    s.site = vh::site::Site::Current();
    if (!s.site) {
        why = DatabaseRefusal(folder, vh::site::Site::LastOpenError());
        return false;
    }
    why = MountPathTrustRefusal(s);
    if (!why.empty()) return false;
    if (!readOnly) {
        if (!vh::base::CreateSiteRegistry(folder)) {
            why = "cannot write the settings of the site in " + folder;
            return false;
        }
        if (!setUpLocked && !lock.Take(folder, why)) return false;
    }
    int copy = 0;
    if (ReadMetaInt(*s.site, kMetaCopy, copy)) {
        if (!ReadMetaInt(*s.site, kMetaLibrary, s.libraryId) || !ReadMetaInt(*s.site, kMetaMediaGroup, s.mediaGroupId)) {
            why = "the site in " + folder + " has damaged demo records";
            return false;
        }
        s.copyId = copy;
        std::string tape;
        s.tape = s.site->GetMeta(kMetaTape, tape) && tape == "1";
        if (!s.site->GetMeta(kMetaSiteId, s.siteId) && !readOnly) {
            // A site made before sites had ids gets one now; its catalog takes it on.
            if (!NewSiteId(s.siteId, why)) return false;
            s.site->SetMeta(kMetaSiteId, s.siteId);
        }
        if (create && !AdoptLayoutRecords(s, why)) return false;
    } else if (!s.site->Volumes().empty()) {
        std::string made;
        if (s.site->GetMeta(kMetaSiteId, made) && s.site->Chunks(0).empty()) {
            // A making cut short by a build that did not make the site in one step.
            why = "the making of the site in " + folder +
                  " was cut short before it finished (it holds no backup): move the folder aside or remove it, and "
                  "back up again to make the site afresh";
            return false;
        }
        why = "the site in " + folder + " was not made by the demo host";
        return false;
    } else if (!create) {
        why = "the site in " + folder + " holds no disk library yet (a backup makes one)";
        return false;
    } else if (!(why = LostLibraryRefusal(folder, folder)).empty()) {
        return false;
    } else if (!Configure(s, layout, why)) {
        return false;
    }
    out = s;
    return true;
}

}  // namespace

bool OpenDemoSite(const std::string& folder, bool create, const SiteLayout& layout, DemoSite& out, std::string& why) {
    return OpenSite(folder, create, false, layout, out, why);
}

bool OpenDemoSiteToRead(const std::string& folder, DemoSite& out, std::string& why) {
    return OpenSite(folder, false, true, SiteLayout(), out, why);
}

bool CheckSiteDatabase(const std::string& folderIn, std::string& why) {
    const std::string folder = AbsolutePath(folderIn);
    // Before the database is opened: SQLite takes its log and index as they are (and,
    // for root, gives them the database's owner), so another user's are refused first.
    why = SiteFolderTrustRefusal(folder);
    if (!why.empty()) return false;
    try {
        vh::site::SiteDb probe(folder + "/site.db", vh::site::SiteDbAccess::kReadOnly);
    } catch (const std::exception& e) {
        if (!Exists(folder + "/site.db")) return true;  // told apart by the open that follows
        why = DatabaseRefusal(folder, e.what());
        return false;
    }
    return true;
}

bool OpenDedupLibrary(DemoSite& s, bool create, const SiteLayout& layout, DedupLibraryInfo& out, std::string& chosen,
                      std::string& why) {
    chosen.clear();
    DedupLibraryInfo lib;
    int copy = 0;
    int engine = 0;
    SetUpLock lock;
    if (create && !lock.Take(s.folder, why)) return false;
    // The deduplicating mover keeps data blocks queued ahead of its store, and once the
    // store sees the disk media's reserve the chunk it was writing still takes every
    // block queued: a short queue keeps what goes below the reserve to about a block,
    // as the disk library's last step, instead of eight.
    if (create && !SetSetting(s.folder, "MaxAsyncDedupBufQueueLen", kDedupQueuedBlocks, why)) return false;
    if (ReadMetaInt(*s.site, kMetaDedupCopy, copy)) {
        if (!ReadMetaInt(*s.site, kMetaDedupLibrary, lib.libraryId) ||
            !ReadMetaInt(*s.site, kMetaDedupMediaGroup, lib.mediaGroupId) ||
            !ReadMetaInt(*s.site, kMetaDedupEngine, engine) || !s.site->GetMeta(kMetaDedupDigest, lib.digest)) {
            why = "the site in " + s.folder + " has damaged records of its deduplicated library";
            return false;
        }
        if (!IsSignatureDigest(lib.digest)) {
            why = "the deduplicated library of the site in " + s.folder + " signs with \"" + lib.digest +
                  "\", which this build does not offer";
            return false;
        }
        lib.copyId = copy;
        lib.engineId = static_cast<uint32_t>(engine);
        // A store made before the site's store records kept its digest gets it from the
        // demo's own record, so that every reader of the store can check its objects.
        std::string recorded;
        if (!vh::site::DedupStoreDigest(*s.site, lib.engineId, recorded)) {
            // A reader leaves that to the next command that writes.
            if (!s.site->db().readOnly()) vh::site::SetDedupStoreDigest(*s.site, lib.engineId, lib.digest);
        } else if (recorded != lib.digest) {
            why = "the deduplicated library of the site in " + s.folder + " signs with " + lib.digest +
                  " but its store is recorded as signing with " + recorded;
            return false;
        }
        if (create && !CheckMountPaths(s, layout, lib.libraryId, "a deduplicated library", why)) return false;
    } else if (!create) {
        why = "the site in " + s.folder + " holds no deduplicated library yet (a backup with --dedup makes one)";
        return false;
    } else {
        const std::vector<DigestTiming> timings = MeasureDigests();
        if (timings.empty()) {
            why = "the crypto library offers none of the strong digests a deduplicated backup signs with";
            return false;
        }
        std::ostringstream text;
        text << timings.front().name << " (measured on one core:";
        for (const DigestTiming& t : timings) text << " " << t.name << " " << std::fixed << std::setprecision(0)
                                                   << t.mbPerSecond << " MB/s";
        text << ")";
        chosen = text.str();
        lib.digest = timings.front().name;

        vh::site::DedupDiskLibrarySpec spec;
        spec.disk.name = "DemoDedupLibrary";
        spec.disk.mountPaths = NewMountPaths(s.folder, "dmp", layout.mountPaths);
        for (const std::string& mp : spec.disk.mountPaths) {
            why = LostLibraryRefusal(s.folder, mp);
            if (!why.empty()) return false;
        }
        why = NewMountPathsRefusal(s.folder, spec.disk.mountPaths);
        if (!why.empty() || !ClearUnfinishedMaking(s, spec.disk.mountPaths, why)) return false;
        spec.disk.volumesPerMountPath = 1;
        spec.disk.blockSizeKB = layout.blockSizeKB;
        spec.disk.capacityBytes =
            layout.mountPathRoomMB > 0 ? vh::site::kDiskMediaReserveBytes + layout.mountPathRoomMB * 1048576 : -1;
        spec.dedupBlockSize = kDedupBlockBytes;
        spec.engineId = kDedupEngineId;
        spec.digest = lib.digest;
        vh::site::DedupDiskLibrary made;
        try {
            made = vh::site::AddDedupDiskLibrary(*s.site, spec);
        } catch (const std::exception& e) {
            why = std::string("cannot make the deduplicated library: ") + e.what();
            return false;
        }
        lib.libraryId = made.disk.libraryId;
        lib.mediaGroupId = made.group.mediaGroupId;
        s.site->SetMediaGroupChunkSizeMB(lib.mediaGroupId, RecordedChunkSizeMB(s, s.mediaGroupId));
        lib.copyId = made.group.copyId;
        lib.engineId = made.engineId;
        s.site->SetMeta(kMetaDedupLibrary, std::to_string(lib.libraryId));
        s.site->SetMeta(kMetaDedupMediaGroup, std::to_string(lib.mediaGroupId));
        s.site->SetMeta(kMetaDedupEngine, std::to_string(lib.engineId));
        s.site->SetMeta(kMetaDedupDigest, lib.digest);
        s.site->SetMeta(kMetaDedupCopy, std::to_string(lib.copyId));
    }
    for (const vh::site::MountPathRecord& m : s.site->MountPaths()) {
        if (m.libraryId == lib.libraryId) lib.mountPaths.push_back(m.path);
    }
    out = lib;
    return true;
}

bool CheckSiteLayout(DemoSite& s, const SiteLayout& layout, bool dedup, std::string& why) {
    if (layout.given.count("chunk-mb") != 0) {
        const int recorded = RecordedChunkSizeMB(s, s.mediaGroupId);
        if (recorded != layout.chunkSizeMB) {
            return RefuseOption(s, "--chunk-mb " + std::to_string(layout.chunkSizeMB),
                                "has chunks of " + (recorded <= 0 ? std::string("the library's default size")
                                                                  : std::to_string(recorded) + " MB"),
                                why);
        }
    }
    if (dedup) return true;  // the deduplicated library's mount paths: OpenDedupLibrary
    if (!s.tape) {
        if (layout.given.count("tape") != 0 || layout.given.count("tape-mb") != 0) {
            return RefuseOption(s, layout.given.count("tape") != 0 ? "--tape" : "--tape-mb",
                                "keeps its backups on a disk library, not on tapes", why);
        }
        return CheckMountPaths(s, layout, s.libraryId, "a disk library", why);
    }
    // A tape site: its drives in order, as the virtual drives' folders or the LUNs.
    std::vector<std::string> drives;
    for (const vh::site::DbRow& r :
         s.site->db().Query("SELECT path FROM drives WHERE library_id = ? ORDER BY id", {s.libraryId})) {
        drives.push_back(r.s(0));
    }
    bool iscsi = !drives.empty() && drives.front().compare(0, std::strlen(kVirtualDrive), kVirtualDrive) != 0;
    if (iscsi) {
        drives.clear();
        for (const vh::site::DbRow& r : s.site->db().Query(
                 "SELECT device_path FROM tape_media WHERE library_id = ? ORDER BY media_id", {s.libraryId})) {
            drives.push_back(r.s(0));
        }
    }
    std::string named;
    for (const std::string& d : drives) named += (named.empty() ? "" : ", ") + d;
    const std::string has = "has a tape library of " + std::to_string(drives.size()) + " drives (" + named + ")";
    if (layout.given.count("mount-paths") != 0 || layout.given.count("mount-path-mb") != 0) {
        return RefuseOption(s, layout.given.count("mount-paths") != 0 ? "--mount-paths" : "--mount-path-mb",
                            has + " and no disk library", why);
    }
    if (layout.given.count("tape") != 0) {
        std::vector<std::string> wanted, present;
        for (const std::string& d : layout.tapeDrives) wanted.push_back(TapeDriveKey(d));
        for (const std::string& d : drives) present.push_back(TapeDriveKey(d));
        if (wanted != present) {
            std::string given;
            for (const std::string& d : layout.tapeDrives) given += (given.empty() ? "--tape " : " --tape ") + d;
            return RefuseOption(s, given, has, why);
        }
    }
    if (layout.given.count("tape-mb") != 0 && !iscsi && !drives.empty()) {
        const auto settings = vh::site::TapeDriveSettings(*s.site, drives.front().substr(std::strlen(kVirtualDrive)));
        const auto end = settings.find("physical_end");
        const int64_t mb = end == settings.end() ? 0 : std::strtoll(end->second.c_str(), nullptr, 10) / 1048576;
        if (mb != layout.tapeMB) {
            return RefuseOption(s, "--tape-mb " + std::to_string(layout.tapeMB),
                                has + " with media of " + std::to_string(mb) + " MB", why);
        }
    }
    return true;
}

DemoSite DedupView(const DemoSite& site, const DedupLibraryInfo& lib) {
    DemoSite v = site;
    v.libraryId = lib.libraryId;
    v.mediaGroupId = lib.mediaGroupId;
    v.copyId = lib.copyId;
    v.dedup = true;
    return v;
}

namespace {

uint64_t ContainerBytesBelow(const std::string& folder, int depth) {
    if (depth > 8) return 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    uint64_t total = 0;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            total += ContainerBytesBelow(path, depth + 1);
        } else if (S_ISREG(st.st_mode) && name.compare(0, 16, "SFILE_CONTAINER_") == 0) {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    ::closedir(dir);
    return total;
}

}  // namespace

uint64_t JobContainerBytes(const DemoSite& site, const DedupLibraryInfo& lib, int64_t jobId) {
    uint64_t total = 0;
    for (const vh::site::ChunkRecord& c : site.site->Chunks(lib.copyId)) {
        if (c.jobId != jobId) continue;
        for (const std::string& mp : lib.mountPaths) {
            const std::string folder = vh::site::Site::DiskVolumeFolder(mp, static_cast<int>(c.volumeId)) + "/CHUNK_" +
                                       std::to_string(c.id);
            total += ContainerBytesBelow(folder, 8);
        }
    }
    return total;
}

uint64_t ContainerBytes(const DedupLibraryInfo& lib) {
    uint64_t total = 0;
    for (const std::string& mp : lib.mountPaths) total += ContainerBytesBelow(mp, 0);
    return total;
}

}  // namespace demo
}  // namespace vh
