#include "platform/site/SiteTapeLibrary.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <openssl/rand.h>

#include "platform/base/TlException.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/util/Clock.h"

namespace vh {
namespace site {

namespace {

const char* const kTapeLibrarySchema = R"SQL(
CREATE TABLE IF NOT EXISTS tape_libraries (
  library_id INTEGER PRIMARY KEY, media_type INTEGER NOT NULL, block_size_kb INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tape_media (
  media_id INTEGER PRIMARY KEY, library_id INTEGER NOT NULL, volume_id INTEGER NOT NULL UNIQUE,
  worm INTEGER NOT NULL DEFAULT 0, device_path TEXT NOT NULL DEFAULT '', image TEXT NOT NULL DEFAULT '',
  drive_id INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tape_drive_facts (
  drive_id INTEGER PRIMARY KEY, detail_options INTEGER NOT NULL DEFAULT 0,
  soft_errors INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tape_volume_facts (
  volume_id INTEGER PRIMARY KEY, soft_errors INTEGER NOT NULL DEFAULT 0, worm_type INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tape_oml (
  scope INTEGER NOT NULL, id INTEGER NOT NULL, flags INTEGER NOT NULL DEFAULT 0,
  drive_serial TEXT NOT NULL DEFAULT '', key1 INTEGER NOT NULL DEFAULT 0, key2 INTEGER NOT NULL DEFAULT 0,
  key3 INTEGER NOT NULL DEFAULT 0, unique_media_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (scope, id));
-- Each chunk a job opened on a tape volume, at the file mark its file follows, written
-- before the chunk's first byte goes on tape: what lies past a volume's counted files
-- is written over only where these name it as a chunk of this site that was never
-- committed. A later opening at the same mark takes the place of the earlier one.
CREATE TABLE IF NOT EXISTS tape_chunk_openings (
  volume_id INTEGER NOT NULL, file_marker INTEGER NOT NULL, chunk_id INTEGER NOT NULL,
  afile_id INTEGER NOT NULL, chunk_seq_no INTEGER NOT NULL, job_id INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (volume_id, file_marker));
CREATE TABLE IF NOT EXISTS tape_labels (
  volume_id INTEGER PRIMARY KEY, label_vol_id INTEGER NOT NULL, create_time INTEGER NOT NULL,
  unique_media_id TEXT NOT NULL DEFAULT '');
)SQL";

// Scopes of an OML record.
constexpr int kOmlOfVolume = 1;
constexpr int kOmlOfDrive = 2;

constexpr const char* kVirtualPrefix = "vtape:";
// The media header as the media file systems write it: text, then blanks to 1,024 bytes.
constexpr const char* kMediaHeaderFormat =
    "MEDIA_HEADER_VERSION 1 \n HeaderSize %d \n VolId %d \n CreateTime %lld \n MEDIA_HEADER_END 1 \n";
constexpr int kMediaHeaderSize = 1024;

bool IsVirtualPath(const std::string& path) { return path.compare(0, 6, kVirtualPrefix) == 0; }
std::string VirtualFolder(const std::string& path) { return path.substr(6); }

std::string MediaFolder(Site& site) { return site.Folder() + "/tape_media"; }

std::shared_ptr<vh::scsi::VirtualTapeDrive> OpenVirtual(const std::string& folder) {
    std::string error;
    auto drive = vh::scsi::VirtualTapeDrive::Open(folder, error);
    if (!drive) throw SiteDbError(error);
    return drive;
}

// The tape of `devicePath` (loaded) gets one file: the media header block of the volume
// and its file mark. Returns the label's CreateTime.
long long WriteLabel(const std::string& devicePath, int volumeId, int blockBytes) {
    std::string block(static_cast<size_t>(blockBytes < kMediaHeaderSize ? kMediaHeaderSize : blockBytes), '0');
    char text[kMediaHeaderSize + 1];
    const long long createTime = static_cast<long long>(std::time(nullptr));
    const int len = std::snprintf(text, sizeof text, kMediaHeaderFormat, kMediaHeaderSize, volumeId, createTime);
    block.replace(0, kMediaHeaderSize, std::string(text, static_cast<size_t>(len)) +
                                           std::string(static_cast<size_t>(kMediaHeaderSize - len), ' '));
    UXScsiTarget target(devicePath);
    if (!target.isOpen()) throw SiteDbError("cannot label the medium of volume " + std::to_string(volumeId) + ": " +
                                            target.getOpenError());
    try {
        TlTapePT tape(target);
        // A drive that has just had a cartridge put in (or a target that has just started)
        // reports it once to each initiator before it takes commands.
        unsigned char sense[32];
        for (int k = 0; k < 5 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        tape.rewind();
        tape.setBlockSize(0);
        tape.write(block.data(), static_cast<int>(block.size()));
        tape.writeFileMark();
        tape.rewind();
    } catch (const TlException& e) {
        throw SiteDbError("cannot label the medium of volume " + std::to_string(volumeId) + ": " + e.formatError());
    }
    return createTime;
}

}  // namespace

std::string DescribeFirstRecord(const char* bytes, int size) {
    if (size < 0 || bytes == nullptr) size = 0;
    const std::string text(size > 0 ? bytes : "", static_cast<size_t>(size < kMediaHeaderSize ? size : kMediaHeaderSize));
    int headerSize = 0, volId = 0;
    long long createTime = 0;
    if (std::sscanf(text.c_str(), " MEDIA_HEADER_VERSION 1 HeaderSize %d VolId %d CreateTime %lld", &headerSize,
                    &volId, &createTime) == 3)
        return "the label VolId " + std::to_string(volId) + " CreateTime " + std::to_string(createTime);
    return "a record of " + std::to_string(size) + " bytes that is no label";
}

// A WORM medium is written once: a label written at its beginning over data would be
// refused by a drive that keeps to that, and would make the data behind it another
// site's to write after by one that does not. A WORM medium that holds data is refused
// before anything is written; a blank one is labelled.
std::string WrittenWormMediumRefusal(const std::string& devicePath, bool declaredWorm) {
    UXScsiTarget target(devicePath);
    if (!target.isOpen()) return std::string();  // the label's write says why
    std::string found;
    bool worm = declaredWorm;
    try {
        TlTapePT tape(target);
        unsigned char sense[32];
        for (int k = 0; k < 5 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        int mediaWorm = 0;
        if (!worm) worm = tape.isLTOWormCartridge(mediaWorm);
        if (!worm) return std::string();
        tape.rewind();
        tape.setBlockSize(0);
        std::vector<char> record(4 * 1048576);
        try {
            // Nothing at all (end of data at the beginning) is a blank medium.
            const int got = tape.read(record.data(), static_cast<int>(record.size()));
            if (got > 0) found = DescribeFirstRecord(record.data(), got);
            else if (!tape.isEOD()) found = "a file mark";
        } catch (const TlTapeEOD&) {
        }
        tape.rewind();
    } catch (const TlException& e) {
        return "cannot look at the medium in " + devicePath + " before labelling it: " + e.formatError();
    }
    if (found.empty()) return std::string();
    return "cannot label the medium in " + devicePath + ": it is a " +
           std::string(declaredWorm ? "WORM medium (as the site is told)" : "WORM medium (as its drive says)") +
           " and holds data (its first file holds " + found +
           "): a WORM medium is written once and is not labelled anew; load a blank medium";
}

namespace {

// A medium's own id, drawn at random when it is labelled: every chunk map trailer written
// on it carries it, so that a trailer on a medium tells which site's medium it was
// written on, even where two sites number their volumes and chunks alike.
std::string NewUniqueMediaId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw SiteDbError("no random bytes for a medium's unique id");
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

// A virtual medium is labelled in a drive of the site's own that no library holds, and
// then put in its slot.
long long LabelVirtualMedium(Site& site, const std::string& image, int volumeId, int blockBytes) {
    const std::string station = MediaFolder(site) + "/label_station";
    std::error_code ec;
    std::filesystem::remove_all(station, ec);
    Site::MakeOwnerOnlyFolder(station);
    const long long createTime = WriteLabel(kVirtualPrefix + station, volumeId, blockBytes);
    std::string error;
    if (!OpenVirtual(station)->OperatorUnloadTo(image, error)) throw SiteDbError(error);
    return createTime;
}

// A drive that holds a medium of another library's slot (a drive another site shares)
// is left as it is: emptying it would wipe that site's medium under its job.
void EmptyVirtualDrive(const std::string& folder) {
    Site::MakeOwnerOnlyFolder(folder);
    auto drive = OpenVirtual(folder);
    std::string error, kept;
    if (!drive->EmptyForLibrary(error, kept)) throw SiteDbError(error);
}

}  // namespace

const char* TapeLibrarySchema() { return kTapeLibrarySchema; }

TapeSiteLibrary AddTapeSiteLibrary(Site& site, const TapeSiteLibrarySpec& spec) {
    TapeLibrarySpec bare = spec.library;
    bare.media = 0;
    TapeSiteLibrary lib;
    lib.tape = site.AddTapeLibrary(bare);
    site.db().Exec("INSERT INTO tape_libraries (library_id, media_type, block_size_kb) VALUES (?, ?, ?)",
                   {lib.tape.libraryId, spec.library.mediaType, spec.library.blockSizeKB});
    for (size_t k = 0; k < spec.library.drivePaths.size(); ++k) {
        const std::string& path = spec.library.drivePaths[k];
        site.db().Exec("INSERT OR IGNORE INTO tape_drive_facts (drive_id) VALUES (?)", {lib.tape.driveIds[k]});
        if (IsVirtualPath(path)) EmptyVirtualDrive(VirtualFolder(path));
    }
    lib.group = site.AddMediaGroup(lib.tape.libraryId, spec.library.name + "_Group");
    std::vector<TapeMediumSpec> media = spec.media;
    if (media.empty()) media.resize(static_cast<size_t>(spec.library.media < 0 ? 0 : spec.library.media));
    for (const TapeMediumSpec& m : media) AddTapeMedium(site, lib.tape, lib.group.mediaGroupId, m);
    lib.tape.volumeIds.clear();
    lib.tape.mediaIds.clear();
    for (const DbRow& r : site.db().Query("SELECT media_id, volume_id FROM tape_media WHERE library_id = ?"
                                          " ORDER BY media_id",
                                          {lib.tape.libraryId})) {
        lib.tape.mediaIds.push_back(static_cast<int>(r.i(0)));
        lib.tape.volumeIds.push_back(static_cast<int>(r.i(1)));
    }
    return lib;
}

int AddTapeMedium(Site& site, const TapeLibrary& library, int mediaGroupId, const TapeMediumSpec& spec) {
    SiteDb& db = site.db();
    DbRow lib;
    if (!db.QueryOne("SELECT l.name, t.media_type, t.block_size_kb,"
                     " (SELECT COUNT(*) FROM tape_media WHERE library_id = l.id) FROM libraries l"
                     " JOIN tape_libraries t ON t.library_id = l.id WHERE l.id = ?",
                     {library.libraryId}, lib))
        throw SiteDbError("no tape library " + std::to_string(library.libraryId) + " made by AddTapeSiteLibrary");
    const int mediaType = static_cast<int>(lib.i(1));
    const int blockKB = static_cast<int>(lib.i(2));
    const std::string barcode =
        spec.barcode.empty() ? lib.s(0) + "_" + std::to_string(lib.i(3) + 1) : spec.barcode;

    if (!spec.devicePath.empty()) {
        const std::string refusal = WrittenWormMediumRefusal(spec.devicePath, spec.worm);
        if (!refusal.empty()) throw SiteDbError(refusal);
    }
    int mediaId = 0, volumeId = 0;
    {
        SiteDb::Tx tx(db);
        db.Exec("INSERT INTO media (barcode, location, container, media_type) VALUES (?, ?, '', ?)",
                {barcode, lib.s(0), mediaType});
        mediaId = static_cast<int>(db.LastInsertId());
        db.Exec("INSERT INTO volumes (media_id, media_group_id, library_id, media_type, block_size_kb, num_files)"
                " VALUES (?, ?, ?, ?, ?, 1)",
                {mediaId, mediaGroupId, library.libraryId, mediaType, blockKB});
        volumeId = static_cast<int>(db.LastInsertId());
        tx.Commit();
    }
    std::string image;
    long long createTime = 0;
    if (spec.devicePath.empty()) {
        Site::MakeOwnerOnlyFolder(MediaFolder(site));
        image = MediaFolder(site) + "/medium_" + std::to_string(mediaId) + ".img";
        createTime = LabelVirtualMedium(site, image, volumeId, blockKB * 1024);
    } else {
        createTime = WriteLabel(spec.devicePath, volumeId, blockKB * 1024);
    }
    db.Exec("INSERT INTO tape_media (media_id, library_id, volume_id, worm, device_path, image) VALUES (?, ?, ?, ?, ?, ?)",
            {mediaId, library.libraryId, volumeId, spec.worm, spec.devicePath, image});
    db.Exec("INSERT OR REPLACE INTO tape_labels (volume_id, label_vol_id, create_time, unique_media_id)"
            " VALUES (?, ?, ?, ?)",
            {volumeId, volumeId, static_cast<int64_t>(createTime), NewUniqueMediaId()});
    db.Exec("INSERT OR IGNORE INTO tape_volume_facts (volume_id) VALUES (?)", {volumeId});
    return volumeId;
}

namespace {
void SetOml(Site& site, int scope, int id, const TapeOmlSpec& o) {
    site.db().Exec("INSERT OR REPLACE INTO tape_oml (scope, id, flags, drive_serial, key1, key2, key3, unique_media_id)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {scope, id, o.flags, o.driveSerial, o.keyNumbers[0], o.keyNumbers[1], o.keyNumbers[2],
                    o.uniqueMediaId});
}
}  // namespace

void SetTapeVolumeOml(Site& site, int volumeId, const TapeOmlSpec& oml) { SetOml(site, kOmlOfVolume, volumeId, oml); }
void SetTapeDriveOml(Site& site, int driveId, const TapeOmlSpec& oml) { SetOml(site, kOmlOfDrive, driveId, oml); }

void SetTapeDriveDetailOptions(Site& site, int driveId, uint32_t options) {
    site.db().Exec("INSERT INTO tape_drive_facts (drive_id, detail_options) VALUES (?, ?)"
                   " ON CONFLICT(drive_id) DO UPDATE SET detail_options = excluded.detail_options",
                   {driveId, options});
}

void SetVolumeFileCount(Site& site, int volumeId, int64_t files) {
    site.db().Exec("UPDATE volumes SET num_files = ? WHERE id = ?", {files, volumeId});
}

void SetVolumeCachedFileMark(Site& site, int volumeId, int64_t mark, int kind) {
    site.db().Exec("UPDATE volumes SET cached_fm = ?, cached_fm_kind = ? WHERE id = ?", {mark, kind, volumeId});
}

void SetVolumeHardwareEncryptedTrailers(Site& site, int volumeId, bool encrypted) {
    site.db().Exec("UPDATE volumes SET hw_encrypted_trailers = ? WHERE id = ?", {encrypted, volumeId});
}

TapeVolumeFacts TapeVolume(Site& site, int volumeId) {
    TapeVolumeFacts f;
    DbRow r;
    if (!site.db().QueryOne(
            "SELECT v.num_files, v.physical_bytes, v.cached_fm, v.cached_fm_kind, COALESCE(tf.soft_errors, 0), v.full,"
            " v.full_reason, COALESCE(tm.worm, 0), COALESCE(tf.worm_type, 0), v.hw_encrypted_trailers,"
            " COALESCE(tm.drive_id, 0), COALESCE(tm.device_path, ''), COALESCE(tm.image, '') FROM volumes v"
            " LEFT JOIN tape_volume_facts tf ON tf.volume_id = v.id LEFT JOIN tape_media tm ON tm.volume_id = v.id"
            " WHERE v.id = ?",
            {volumeId}, r))
        return f;
    f.numFiles = r.i(0);
    f.physicalBytes = r.i(1);
    f.cachedMark = r.i(2);
    f.cachedKind = static_cast<int>(r.i(3));
    f.softErrors = r.i(4);
    f.full = r.i(5) != 0;
    f.fullReason = static_cast<int>(r.i(6));
    f.worm = r.i(7) != 0;
    f.wormType = static_cast<int>(r.i(8));
    f.hwEncryptedTrailers = r.i(9) != 0;
    f.driveId = static_cast<int>(r.i(10));
    f.devicePath = r.s(11);
    f.image = r.s(12);
    return f;
}

TapeDriveFacts TapeDrive(Site& site, int driveId) {
    TapeDriveFacts f;
    DbRow r;
    if (!site.db().QueryOne("SELECT d.path, d.needs_cleaning, COALESCE(tf.soft_errors, 0), d.mb_written, d.mb_read,"
                            " d.seconds, COALESCE((SELECT volume_id FROM tape_media WHERE drive_id = d.id), 0)"
                            " FROM drives d LEFT JOIN tape_drive_facts tf ON tf.drive_id = d.id WHERE d.id = ?",
                            {driveId}, r))
        return f;
    f.path = r.s(0);
    f.needsCleaning = r.i(1) != 0;
    f.softErrors = r.i(2);
    f.mbWritten = r.i(3);
    f.mbRead = r.i(4);
    f.seconds = r.i(5);
    f.loadedVolumeId = static_cast<int>(r.i(6));
    return f;
}

bool IsTapeVolume(SiteDb& db, int volumeId) {
    DbRow r;
    return db.QueryOne("SELECT 1 FROM tape_media WHERE volume_id = ?", {volumeId}, r);
}

namespace {

struct Medium {
    int libraryId = 0, driveId = 0;
    bool worm = false;
    std::string devicePath, image;
};

bool FindMedium(SiteDb& db, int volumeId, Medium& m) {
    DbRow r;
    if (!db.QueryOne("SELECT library_id, drive_id, worm, device_path, image FROM tape_media WHERE volume_id = ?",
                     {volumeId}, r))
        return false;
    m.libraryId = static_cast<int>(r.i(0));
    m.driveId = static_cast<int>(r.i(1));
    m.worm = r.i(2) != 0;
    m.devicePath = r.s(3);
    m.image = r.s(4);
    return true;
}

std::string DrivePath(SiteDb& db, int driveId) {
    DbRow r;
    return db.QueryOne("SELECT path FROM drives WHERE id = ?", {driveId}, r) ? r.s(0) : std::string();
}

// Moves a virtual medium between its slot and a drive; iSCSI media do not move. A drive
// that holds another slot's medium (another site's library shares it, and that site's job
// uses it) is in use: the error is then kMMErrDriveInUse, which the mover's mount retry
// waits out, else kMMErrLibraryRobot.
bool Robot(Site& site, const Medium& m, const std::string& drivePath, bool load, std::string& text, int& error) {
    if (!m.devicePath.empty() || !IsVirtualPath(drivePath)) return true;
    const std::string folder = VirtualFolder(drivePath);
    std::string why;
    bool inUse = false;
    auto drive = vh::scsi::VirtualTapeDrive::Open(folder, why);
    std::string aside;
    bool ok = drive && (load ? drive->LoadMedium(m.image, why, inUse, &aside) : drive->UnloadMedium(m.image, why, inUse));
    if (!aside.empty())
        TapeNotice("the tape drive " + drivePath +
                   " held a medium whose job is gone and whose slot cannot take it back (the slot's folder is"
                   " gone, or the slot holds another medium now): it is set aside as " + aside +
                   " (the name tells the slot it came from), and the drive is free");
    if (!ok) {
        error = inUse ? kMMErrDriveInUse : kMMErrLibraryRobot;
        // A medium whose job is gone is kept by the drive for a reason its own words
        // give (its slot's folder away): no job is to be waited for then.
        bool jobGone = false;
        std::string slot, held;
        if (inUse && drive) drive->HeldMedium(slot, held, nullptr, &jobGone);
        text = std::string(load ? "cannot load" : "cannot unload") + " the medium in " + drivePath + ": " + why +
               (inUse && !jobGone ? ": the drive is in use by another library's job; try again when it is done" : "");
        return false;
    }
    if (load && m.worm)
        SetTapeDriveSetting(site, folder, "worm", "1");
    else
        RemoveTapeDriveSetting(site, folder, "worm");
    return true;
}

// Which slot's medium a virtual drive holds, as the drive itself records it: the drive's
// state is changed in the same step as its bytes, while the site's record of a load or
// an unload is committed after it, so a job killed in between leaves the drive right and
// the site's record behind. False when the drive cannot be asked (nothing is concluded).
// A medium the drive holds under the path of slot `image` whose label is not the one the
// slot holds (a site deleted and made again at the same path while its killed job's
// medium was in the drive) is no medium of that slot: `slot` is then left empty.
bool DriveHolds(const std::string& drivePath, std::string& slot, const std::string& image = std::string()) {
    if (!IsVirtualPath(drivePath)) return false;
    std::string why;
    auto drive = vh::scsi::VirtualTapeDrive::Open(VirtualFolder(drivePath), why);
    if (!drive) return false;
    if (!drive->HeldMedium(slot, why)) return false;
    if (!image.empty() && slot == image && drive->HoldsAnotherMediumAt(image)) slot.clear();
    return true;
}

// Whether the site's record that a virtual medium is in its drive no longer holds: the
// drive holds no medium of that slot (it was put back into its slot by a job killed
// before it recorded that, or by another library that shares the drive once the job
// that had it loaded was gone).
bool PutBackByAnother(const Medium& m, const std::string& drivePath) {
    if (m.driveId == 0 || !m.devicePath.empty() || m.image.empty()) return false;
    std::string slot;
    return DriveHolds(drivePath, slot, m.image) && slot != m.image;
}

// The drive of the library that holds the virtual medium although the site records it
// in its slot (a job killed after the drive took it in, before the site recorded that);
// 0 none.
int DriveHoldingUnrecorded(SiteDb& db, const Medium& m) {
    if (m.driveId != 0 || !m.devicePath.empty() || m.image.empty()) return 0;
    for (const DbRow& r : db.Query("SELECT id, path FROM drives WHERE library_id = ? ORDER BY id", {m.libraryId})) {
        std::string slot;
        if (DriveHolds(r.s(1), slot, m.image) && slot == m.image) return static_cast<int>(r.i(0));
    }
    return 0;
}

// Media of the library that a job left in a drive because their slots could not take
// them back then (a slot's folder moved away for a while): the drive holds the slot's
// medium and the job that loaded it is gone. A job of the library that starts puts them
// back, so that they do not wait for a job of their own volume. A library that keeps its
// media mounted between jobs leaves them; one that still cannot put a medium back leaves
// it in the drive, recorded there.
void PutBackLeftMedia(Site& site, SiteDb& db, int libraryId, int exceptVolumeId) {
    std::string keep;
    if (site.GetMeta("tape_keep_mounted", keep) && keep == "1") return;
    for (const DbRow& r : db.Query("SELECT t.volume_id, d.path FROM tape_media t JOIN drives d ON d.id = t.drive_id"
                                   " WHERE t.library_id = ? AND t.drive_id != 0 AND t.device_path = ''"
                                   " AND t.image != '' AND t.volume_id != ?",
                                   {libraryId, exceptVolumeId})) {
        const int volumeId = static_cast<int>(r.i(0));
        Medium m;
        if (!FindMedium(db, volumeId, m) || !IsVirtualPath(r.s(1))) continue;
        std::string why, slot;
        bool gone = false;
        auto drive = vh::scsi::VirtualTapeDrive::Open(VirtualFolder(r.s(1)), why);
        if (!drive || !drive->HeldMedium(slot, why, nullptr, &gone) || slot != m.image || !gone) continue;
        bool inUse = false;
        if (drive->UnloadMedium(m.image, why, inUse)) {
            db.Exec("UPDATE tape_media SET drive_id = 0 WHERE volume_id = ?", {volumeId});
            db.Exec("UPDATE volumes SET cached_fm = -1, cached_fm_kind = 0 WHERE id = ?", {volumeId});
        }
    }
}

// A medium the site counts in its slot may have been set aside beside a drive of its
// library instead (its slot could not take it back then: it held a medium of another
// label; or a drive of an earlier make took the slot's folder, away for a while, for a
// deleted site's). One with the slot's label goes back into the slot before the medium
// is loaded from there; one that cannot fails the load with a text that names it.
bool FetchSetAside(SiteDb& db, const Medium& m, int volumeId, std::string& text, int& error) {
    if (!m.devicePath.empty() || m.image.empty()) return true;
    for (const DbRow& r : db.Query("SELECT path FROM drives WHERE library_id = ? ORDER BY id", {m.libraryId})) {
        if (!IsVirtualPath(r.s(0))) continue;
        std::string why, found;
        auto drive = vh::scsi::VirtualTapeDrive::Open(VirtualFolder(r.s(0)), why);
        if (!drive) continue;  // the load through it says why
        bool busy = false;
        if (!drive->PutBackSetAside(m.image, found, why, &busy)) {
            error = busy ? kMMErrDriveInUse : kMMErrLibraryRobot;
            text = "volume " + std::to_string(volumeId) + ": " + why;
            return false;
        }
        if (!found.empty())
            TapeNotice("the medium of volume " + std::to_string(volumeId) + " had been set aside beside the tape drive " +
                       r.s(0) + " as " + found + " (its slot could not take it back then): it is put back into its slot " +
                       m.image);
    }
    return true;
}

// Whether the folder of the virtual drive `drivePath` is gone (removed, or renamed away):
// no medium can be loaded into it, and what it held went with it. A folder there but
// refused (another user's, say) is not gone: its load says why.
bool DriveFolderGone(const std::string& drivePath) {
    if (!IsVirtualPath(drivePath)) return false;
    struct stat st;
    return ::lstat(VirtualFolder(drivePath).c_str(), &st) != 0 && errno == ENOENT;
}

// Forgets that the medium is in a drive, and the position the media manager kept for it:
// it is in its slot again and loads at its beginning.
void ForgetPutBack(SiteDb& db, Medium& m, int volumeId) {
    db.Exec("UPDATE tape_media SET drive_id = 0 WHERE volume_id = ?", {volumeId});
    db.Exec("UPDATE volumes SET cached_fm = -1, cached_fm_kind = 0 WHERE id = ?", {volumeId});
    m.driveId = 0;
}

}  // namespace

bool LoadTapeMedium(Site& site, int volumeId, int preferredDriveId, TapeMountFacts& out, int& error,
                    std::string& text, std::string* busyDrive) {
    if (busyDrive != nullptr) busyDrive->clear();
    SiteDb& db = site.db();
    SiteDb::Tx tx(db);
    Medium m;
    if (!FindMedium(db, volumeId, m)) {
        error = kMMErrNoSite;
        text = "volume " + std::to_string(volumeId) + " is no tape medium";
        return false;
    }
    // A job of the library starts: copies of its media back to their slots that a kill
    // cut short are cleared away, also of media that are never loaded again.
    for (const DbRow& r : db.Query("SELECT image FROM tape_media WHERE library_id = ? AND image != ''", {m.libraryId}))
        vh::scsi::VirtualTapeDrive::RemoveCutCopiesOf(r.s(0));
    if (PutBackByAnother(m, DrivePath(db, m.driveId))) ForgetPutBack(db, m, volumeId);
    PutBackLeftMedia(site, db, m.libraryId, volumeId);
    if (const int holding = DriveHoldingUnrecorded(db, m)) {
        // The medium is in that drive, whatever else the site recorded there.
        for (const DbRow& r : db.Query("SELECT volume_id FROM tape_media WHERE drive_id = ?", {holding})) {
            Medium other;
            if (FindMedium(db, static_cast<int>(r.i(0)), other)) ForgetPutBack(db, other, static_cast<int>(r.i(0)));
        }
        // The drive takes the medium in again: it keeps its bytes as the newer medium only
        // when they begin with the slot's (a load that a power cut left partly on disk
        // holds less, and is set aside, the slot's medium loaded anew).
        if (!Robot(site, m, DrivePath(db, holding), true, text, error)) {
            if (busyDrive != nullptr && error == kMMErrDriveInUse) *busyDrive = DrivePath(db, holding);
            return false;
        }
        db.Exec("UPDATE tape_media SET drive_id = ? WHERE volume_id = ?", {holding, volumeId});
        db.Exec("UPDATE volumes SET cached_fm = -1, cached_fm_kind = 0 WHERE id = ?", {volumeId});
        if (m.worm) SetTapeDriveSetting(site, VirtualFolder(DrivePath(db, holding)), "worm", "1");
        m.driveId = holding;
    }
    if (m.driveId != 0 && DriveFolderGone(DrivePath(db, m.driveId))) {
        // The site's record says the medium is in that drive: its bytes, with what the
        // last job wrote, went with the folder. Nothing is loaded from the older copy a
        // slot may hold, and no wait brings the folder back.
        const std::string drivePath = DrivePath(db, m.driveId);
        error = kMMErrDriveFolderMissing;
        text = "the folder " + VirtualFolder(drivePath) + " of the tape drive " + drivePath +
               " is missing, and the site records the medium of volume " + std::to_string(volumeId) +
               " in that drive (its slot is " + m.image + "): put the folder back as it was, with the medium it held "
               "(its medium.img), and run the job again";
        return false;
    }
    if (m.driveId == 0 && !FetchSetAside(db, m, volumeId, text, error)) return false;
    int driveId = m.driveId;
    if (driveId == 0) {
        const std::vector<DbRow> free = db.Query(
            "SELECT d.id, d.path FROM drives d WHERE d.library_id = ? AND NOT EXISTS"
            " (SELECT 1 FROM tape_media t WHERE t.drive_id = d.id) ORDER BY (d.id = ?) DESC, d.id",
            {m.libraryId, preferredDriveId});
        if (free.empty()) {
            error = kMMErrNoFreeDrive;
            text = "no drive of the library is free for volume " + std::to_string(volumeId);
            return false;
        }
        // A drive whose folder is gone is passed over for the next free one; a drive that
        // refuses the load otherwise too (but see below), as long as another one is left
        // to try. What the first refusing drive said is the answer when none takes the
        // medium.
        std::vector<std::string> gone;
        int firstError = 0;
        std::string firstText, firstBusy;
        for (const DbRow& r : free) {
            const std::string path = r.s(1);
            if (DriveFolderGone(path)) {
                gone.push_back(path);
                continue;
            }
            if (Robot(site, m, path, true, text, error)) {
                driveId = static_cast<int>(r.i(0));
                break;
            }
            if (firstError == 0) {
                firstError = error;
                firstText = text;
                if (error == kMMErrDriveInUse) firstBusy = path;
            }
            // A drive a live job of another library holds is waited for itself (it frees
            // when that job puts its medium back); one that keeps a medium whose job is
            // gone frees only when that medium's slot folder is back: the next drive is
            // tried instead.
            if (error == kMMErrDriveInUse && DriveFreedByFolder(path).empty()) break;
        }
        std::string folders, mkdirs;
        for (const std::string& path : gone) {
            folders += (folders.empty() ? "" : ", ") + VirtualFolder(path);
            mkdirs += " " + VirtualFolder(path);
        }
        if (driveId == 0) {
            if (firstError != 0) {
                error = firstError;
                text = firstText;
                if (busyDrive != nullptr) *busyDrive = firstBusy;
                return false;
            }
            error = kMMErrDriveFolderMissing;
            text = std::string(gone.size() > 1 ? "the folders " : "the folder ") + folders + " of the library's " +
                   (gone.size() > 1 ? "tape drives are" : "tape drive is") +
                   " missing (removed or renamed since the site's last job?): no drive can take the medium of volume " +
                   std::to_string(volumeId) + ", which is in its slot " + m.image +
                   "; make the folder again (mkdir -m 700" + mkdirs + ") and run the job again";
            return false;
        }
        for (const std::string& path : gone)
            TapeNotice("the tape drive " + path + " is passed over: its folder " + VirtualFolder(path) +
                       " is missing (make the folder again, mkdir -m 700 " + VirtualFolder(path) +
                       ", for the library to use it); the job goes on with the tape drive " + DrivePath(db, driveId));
        db.Exec("UPDATE tape_media SET drive_id = ? WHERE volume_id = ?", {driveId, volumeId});
    }
    DbRow d;
    db.QueryOne("SELECT d.drive_pool_id, d.media_type, d.path, COALESCE(tf.detail_options, 0), d.hw_compression"
                " FROM drives d LEFT JOIN tape_drive_facts tf ON tf.drive_id = d.id WHERE d.id = ?",
                {driveId}, d);
    out = TapeMountFacts();
    out.driveId = driveId;
    out.drivePoolId = static_cast<int>(d.i(0));
    out.driveType = static_cast<int>(d.i(1));
    out.drivePath = m.devicePath.empty() ? d.s(2) : m.devicePath;
    out.detailOptions = static_cast<uint32_t>(d.i(3));
    out.hwCompression = d.i(4) != 0;
    TapeOmlSpec oml;
    if (TapeOmlFor(db, volumeId, driveId, oml)) out.driveSerial = oml.driveSerial;
    tx.Commit();
    return true;
}

bool WaitForDriveOfAnotherLibrary(const std::string& drivePath, const std::string& image, uint64_t mostMs) {
    if (!IsVirtualPath(drivePath)) return false;
    std::string why;
    auto drive = vh::scsi::VirtualTapeDrive::Open(VirtualFolder(drivePath), why);
    if (!drive) return false;
    const int64_t deadline = vh::clk::MonotonicMs() + static_cast<int64_t>(mostMs);
    bool told = false;
    for (;;) {
        std::string slot;
        bool gone = false;
        int64_t loader = 0;
        if (!drive->HeldMedium(slot, why, nullptr, &gone, &loader)) return false;
        if (slot.empty() || slot == image) return true;
        // A medium whose job is gone waits for nobody: the load puts it back, sets it
        // aside, or says what keeps it there (a slot's folder away for a while); a load
        // that already met it gone is not tried again for it.
        if (gone) return told;
        if (!told) {
            told = true;
            TapeNotice("the tape drive " + drivePath + " is in use by a job of another site's library: it holds that"
                       " library's medium " + slot + ", loaded by process " + std::to_string(loader) +
                       "; waiting for that job to put it back (at most " + std::to_string(mostMs / 60000) +
                       " minutes)");
        }
        if (vh::clk::MonotonicMs() >= deadline) return false;
        vh::clk::SleepMs(1000);
    }
}

std::string DriveFreedByFolder(const std::string& drivePath) {
    if (!IsVirtualPath(drivePath)) return std::string();
    std::string why, slot;
    bool gone = false;
    auto drive = vh::scsi::VirtualTapeDrive::Open(VirtualFolder(drivePath), why);
    if (!drive || !drive->HeldMedium(slot, why, nullptr, &gone) || !gone || slot.empty()) return std::string();
    const size_t cut = slot.rfind('/');
    if (cut == std::string::npos || cut == 0) return std::string();
    const std::string folder = slot.substr(0, cut);
    struct stat st;
    return ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT ? folder : std::string();
}

std::string TapeMediumImage(SiteDb& db, int volumeId) {
    Medium m;
    return FindMedium(db, volumeId, m) && m.devicePath.empty() ? m.image : std::string();
}

bool TapeFullReasonPasses(int reason) {
    switch (reason) {
    case 42008:  // write protected, as the tape media mark it
    case 761:    // drive busy
    case 766:    // write protected, as the drive said it
    case 768:    // medium changed
    case 770:    // no medium
    case 773:    // end of data met while positioning for the append
    case 45002:  // reserved by another
        return true;
    default:
        return false;
    }
}

std::vector<int> GiveBackTapeVolumesFullForAPassingReason(SiteDb& db, int mediaGroupId, int most) {
    std::vector<int> given;
    SiteDb::Tx tx(db);
    for (const DbRow& r : db.Query("SELECT v.id, v.full_reason FROM volumes v JOIN tape_media t ON t.volume_id = v.id"
                                   " WHERE v.full = 1 AND (? = 0 OR v.media_group_id = ?) ORDER BY v.id",
                                   {mediaGroupId, mediaGroupId})) {
        if (most > 0 && static_cast<int>(given.size()) >= most) break;
        if (!TapeFullReasonPasses(static_cast<int>(r.i(1)))) continue;
        db.Exec("UPDATE volumes SET full = 0, full_reason = 0 WHERE id = ?", {r.i(0)});
        given.push_back(static_cast<int>(r.i(0)));
    }
    tx.Commit();
    return given;
}

namespace {

std::mutex& NoticeMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& NoticeSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

// Whether `what` is told for the first time in this process.
bool FirstTold(const std::string& what) {
    static std::mutex m;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> g(m);
    return told.insert(what).second;
}

}  // namespace

void SetTapeNoticeSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(NoticeMutex());
    NoticeSink() = std::move(sink);
}

void TapeNotice(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> g(NoticeMutex());
        sink = NoticeSink();
    }
    if (sink) sink(text);
}

bool UnloadTapeMedium(Site& site, int volumeId, int& error, std::string& text) {
    SiteDb& db = site.db();
    SiteDb::Tx tx(db);
    Medium m;
    if (!FindMedium(db, volumeId, m) || m.driveId == 0) return true;
    if (PutBackByAnother(m, DrivePath(db, m.driveId))) {
        ForgetPutBack(db, m, volumeId);
        tx.Commit();
        return true;
    }
    if (!Robot(site, m, DrivePath(db, m.driveId), false, text, error)) {
        // A job that has done its work does not fail for this, and the medium is safe in
        // the drive; but its user learns that it is not in its slot (a slot's folder
        // moved or unwritable) rather than find it in a log. The site still records the
        // medium in the drive, so that its next job takes it there and puts it back.
        // Told once for the medium (the mover may ask again), and only when the drive is
        // there to keep it: a drive whose folder is missing keeps nothing one can find.
        const std::string drivePath = DrivePath(db, m.driveId);
        struct stat folder;
        const bool driveThere = !IsVirtualPath(drivePath) || ::stat(VirtualFolder(drivePath).c_str(), &folder) == 0;
        if (error != kMMErrDriveInUse && driveThere && FirstTold("put-back " + std::to_string(volumeId) + " " + m.image))
            TapeNotice("the medium of volume " + std::to_string(volumeId) + " could not be put back into its slot " +
                       m.image + " (" + text + "): it stays in the drive " + drivePath +
                       ", and the next job of the site puts it back");
        return false;
    }
    db.Exec("UPDATE tape_media SET drive_id = 0 WHERE volume_id = ?", {volumeId});
    tx.Commit();
    return true;
}

bool TapeOmlFor(SiteDb& db, int volumeId, int driveId, TapeOmlSpec& out) {
    DbRow r;
    if (!db.QueryOne("SELECT flags, drive_serial, key1, key2, key3, unique_media_id FROM tape_oml"
                     " WHERE (scope = ? AND id = ?) OR (scope = ? AND id = ?) ORDER BY scope LIMIT 1",
                     {kOmlOfVolume, volumeId, kOmlOfDrive, driveId}, r))
        return false;
    out.flags = static_cast<uint32_t>(r.i(0));
    out.driveSerial = r.s(1);
    out.keyNumbers[0] = static_cast<int32_t>(r.i(2));
    out.keyNumbers[1] = static_cast<int32_t>(r.i(3));
    out.keyNumbers[2] = static_cast<int32_t>(r.i(4));
    out.uniqueMediaId = r.s(5);
    return true;
}

bool TapeLabelOf(SiteDb& db, int volumeId, TapeLabel& out) {
    DbRow r;
    if (!db.QueryOne("SELECT label_vol_id, create_time, unique_media_id FROM tape_labels WHERE volume_id = ?",
                     {volumeId}, r))
        return false;
    out.volId = static_cast<int32_t>(r.i(0));
    out.createTime = r.i(1);
    out.uniqueMediaId = r.s(2);
    return true;
}

void AddVolumeSoftErrors(SiteDb& db, int volumeId, int count) {
    db.Exec("INSERT INTO tape_volume_facts (volume_id, soft_errors) VALUES (?, ?)"
            " ON CONFLICT(volume_id) DO UPDATE SET soft_errors = soft_errors + excluded.soft_errors",
            {volumeId, count});
}

void AddDriveSoftErrors(SiteDb& db, int driveId, int count) {
    db.Exec("INSERT INTO tape_drive_facts (drive_id, soft_errors) VALUES (?, ?)"
            " ON CONFLICT(drive_id) DO UPDATE SET soft_errors = soft_errors + excluded.soft_errors",
            {driveId, count});
}

void SetVolumeWormType(SiteDb& db, int volumeId, int type) {
    db.Exec("INSERT INTO tape_volume_facts (volume_id, worm_type) VALUES (?, ?)"
            " ON CONFLICT(volume_id) DO UPDATE SET worm_type = excluded.worm_type",
            {volumeId, type});
}

}  // namespace site
}  // namespace vh
