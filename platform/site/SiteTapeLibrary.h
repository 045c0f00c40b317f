// Tape libraries of the site: drives, media and what the media manager keeps about them,
// with the library's robot (loading and unloading media) for the media manager stand-in.
//
// Site semantics of tape:
// - A tape library has drives (device paths "vtape:<folder>" or "iscsi://...") in one
//   drive pool, and media; each medium is one volume of the library's media type.
// - Adding a medium labels it as the media manager does: the tape holds one file, the
//   media header (one volume block: the 1,024-byte header text, then '0' filler), and its
//   file mark; the volume's file count is 1. The site keeps the label it wrote (VolId
//   and CreateTime) and gives the medium a unique media id drawn at random; a mount hands
//   both over with the OML record (the unique id unless the OML record names one), so
//   that the tape media can tell this site's medium from any other.
// - Virtual media (a library of "vtape:" drives) are kept, while in their slot, as image
//   files "tape_media/medium_<media id>.img" in the site folder. A mount loads the
//   medium into the drive that already holds it, else into a free drive of the pool (the
//   image's bytes become the drive's medium; the drive's "worm" setting follows the
//   medium); an unmount unloads it back into its slot. Drives with no medium are empty
//   (no cartridge present). A drive remembers the slot its medium came from: one that
//   holds another slot's medium (a library of another site shares the drive) takes no
//   medium and gives none back (kMMErrDriveInUse, which the mount retry waits out), and
//   a library made over it leaves it as it is. A medium in its slot goes into the first
//   free drive that takes it: a drive whose folder is gone is passed over (named), as is
//   one that keeps a medium whose job is gone until that medium's slot folder is back;
//   with no drive left, a load fails with kMMErrDriveFolderMissing, which no wait ends,
//   naming the folders to make again. What the drive records it holds is the
//   truth the site's record is brought back to before a mount or an unmount: the drive
//   records a move in the same step as its bytes, the site after it, so a job killed in
//   between leaves the site's record behind (a medium recorded in a drive that no longer
//   holds it is in its slot; one recorded in its slot that a drive holds is in that
//   drive, with everything written to it there).
// - On an iSCSI library each medium is its own tape LUN of a tgt target (its device
//   path): a mount takes a free drive of the pool for it and hands over the LUN's path as
//   the drive path; nothing moves.
// - A tape volume serves one job at a time: a mount of a volume that another live job's
//   reservation holds mounted fails with kMMErrDriveInUse (the mover's mount retry waits
//   it out), unless the site's meta value "tape_drive_sharing" is 1 (hosts that share a
//   drive outside this media manager: only the drive's reservation keeps them apart).
// - replaceActiveVol leaves the replaced volume behind and loads the group's next medium
//   into the drive the reservation held, so that the next mount finds it there.
// - The OML record of a mount (option word, expected drive serial, the three numbers
//   of the persistent reservation key, unique media id) is the volume's own when one was
//   set, else its drive's, else the site's meta values "oml_flags" and
//   "unique_media_id". The drive details option word is set per drive.
// - The media manager's cached file mark of a tape volume (kind 1 after a write, kind 2
//   after a restore positioning) is what setFileMarker stored last; resetFileMarker
//   forgets it (mark -1, kind 0). Disk volumes keep none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/site/Site.h"

namespace vh {
namespace site {

// Media manager error numbers of the tape library.
constexpr int kMMErrNoFreeDrive = 903;    // every drive of the pool holds another medium
constexpr int kMMErrLibraryRobot = 904;   // the medium could not be loaded or unloaded
constexpr int kMMErrDriveInUse = 905;     // another job holds the medium's drive (retry later)

struct TapeMediumSpec {
    std::string barcode;           // "": "<library name>_<n>"
    bool worm = false;
    // iSCSI library: the medium's own tape LUN ("iscsi://..."); empty for a virtual medium.
    std::string devicePath;
};

struct TapeSiteLibrarySpec {
    TapeLibrarySpec library;       // `library.media` virtual media are added when `media` is empty
    std::vector<TapeMediumSpec> media;
};

struct TapeSiteLibrary {
    TapeLibrary tape;              // volumeIds: the media added here, in order
    MediaGroup group;
};

// Adds the library, its media group (one copy) and its media, each labelled. Virtual
// drives' folders are made and left empty. Throws SiteDbError when the site cannot
// record it or a medium cannot be labelled.
TapeSiteLibrary AddTapeSiteLibrary(Site& site, const TapeSiteLibrarySpec& spec);
// Adds and labels one more medium of a library made by AddTapeSiteLibrary, in media
// group `mediaGroupId` (0: none); returns its volume id.
int AddTapeMedium(Site& site, const TapeLibrary& library, int mediaGroupId, const TapeMediumSpec& spec);

// The OML record of a volume or of a drive (see above).
struct TapeOmlSpec {
    uint32_t flags = 0;
    std::string driveSerial;       // expected drive serial number; "" no check
    int32_t keyNumbers[3] = {0, 0, 0};
    std::string uniqueMediaId;
};
void SetTapeVolumeOml(Site& site, int volumeId, const TapeOmlSpec& oml);
void SetTapeDriveOml(Site& site, int driveId, const TapeOmlSpec& oml);
// The drive details option word of a drive (0x2 SCSI-2 reservation, 0x8 WORM detection).
void SetTapeDriveDetailOptions(Site& site, int driveId, uint32_t options);

// Set-up of the media manager's counts for tests of append positioning.
void SetVolumeFileCount(Site& site, int volumeId, int64_t files);
void SetVolumeCachedFileMark(Site& site, int volumeId, int64_t mark, int kind);
void SetVolumeHardwareEncryptedTrailers(Site& site, int volumeId, bool encrypted);

// What the media manager recorded of a tape volume.
struct TapeVolumeFacts {
    int64_t numFiles = 0, physicalBytes = 0;
    int64_t cachedMark = -1;
    int cachedKind = 0;            // 0 none, 1 write, 2 restore
    int64_t softErrors = 0;
    bool full = false;
    int fullReason = 0;
    bool worm = false;             // the medium is WORM (as configured)
    int wormType = 0;              // what setMediaWorm recorded; 0 none
    bool hwEncryptedTrailers = false;
    int driveId = 0;               // the drive that holds the medium; 0 in its slot
    std::string devicePath;        // iSCSI: the medium's LUN; virtual: ""
    std::string image;             // virtual: where the medium is kept in its slot
};
TapeVolumeFacts TapeVolume(Site& site, int volumeId);

// What the media manager recorded of a drive.
struct TapeDriveFacts {
    std::string path;
    bool needsCleaning = false;
    int64_t softErrors = 0, mbWritten = 0, mbRead = 0, seconds = 0;
    int loadedVolumeId = 0;        // 0: no medium
};
TapeDriveFacts TapeDrive(Site& site, int driveId);

// ---- the library's robot, for the media manager stand-in (inside its transaction)

// Whether the volume is a medium of a tape library of the site.
bool IsTapeVolume(SiteDb& db, int volumeId);
struct TapeMountFacts {
    int driveId = 0, drivePoolId = 0, driveType = 0;
    uint32_t detailOptions = 0;
    bool hwCompression = false;
    std::string drivePath;         // what the mount hands over
    std::string driveSerial;       // the drive's expected serial (its OML record)
};
// Loads the volume's medium: into the drive that holds it, else into `preferredDriveId`
// when that drive is free (0: any), else into the first free drive of the pool. False
// with a media manager error number and text. A virtual drive that holds another
// library's medium (a library of another site shares it) fails the load with
// kMMErrDriveInUse; `busyDrive` (when given) then receives that drive's path, so that
// the caller can wait for the drive itself (WaitForDriveOfAnotherLibrary) and load again.
bool LoadTapeMedium(Site& site, int volumeId, int preferredDriveId, TapeMountFacts& out, int& error,
                    std::string& text, std::string* busyDrive = nullptr);
// The longest wait for a drive another library's job holds: the per-drive lock's own
// bound, so that a job of another site is waited for as long as a job of this one.
constexpr uint64_t kDriveOfAnotherLibraryWaitMs = 1800ULL * 1000ULL;
// Waits while the virtual drive `drivePath` holds another library's medium (not slot
// `image`) that a job still running loaded: that job ends its use and puts the medium
// back, as two jobs of one site wait for each other on the drive's lock. The wait is
// told at once through TapeNotice, naming the drive, the medium's slot and the process
// that holds it; it is bounded by `mostMs` of the clock (platform/util, which tests
// scale). Call it outside every transaction of the site: the site's other writers go
// on meanwhile. True when the drive no longer holds such a medium (a load may be tried
// again); false when the wait ran out, the drive cannot be asked, or the medium's job is
// gone (the load itself then says what keeps it).
bool WaitForDriveOfAnotherLibrary(const std::string& drivePath, const std::string& image,
                                  uint64_t mostMs = kDriveOfAnotherLibraryWaitMs);
// The slot image of the volume's medium ("" : none, an iSCSI medium).
std::string TapeMediumImage(SiteDb& db, int volumeId);
// The folder whose return ends the wait for the virtual drive `drivePath`: the drive
// holds another slot's medium whose job is gone, and that slot's folder is missing (away
// for a while), so the medium stays in the drive until the folder is back. "" when the
// drive is not held so (nothing of the drive tells when it frees).
std::string DriveFreedByFolder(const std::string& drivePath);
// Whether a tape volume marked full for `reason` may be written again once the reason
// is gone: the medium or its drive was write protected, or the append was refused for a
// state of the drive that passes (busy, no medium, a medium change, the end of data met
// while positioning, the drive reserved by another). The end of the medium, and files on
// it that are not the site's, are no such reason.
bool TapeFullReasonPasses(int reason);
// Marks tape volumes marked full for a reason that passes not full again (of one media
// group, or of all with 0; at most `most`, 0: all); their ids. The job that mounts one
// proves the medium again before it writes, and marks it full again where the reason
// still holds.
std::vector<int> GiveBackTapeVolumesFullForAPassingReason(SiteDb& db, int mediaGroupId, int most = 0);
// What the tape library has to tell its user beside an error: a medium it set aside,
// a medium it could not put back into its slot (and what the media manager passed over:
// a disk volume whose mount path refuses writes or lacks its folder). Each text goes to the sink the host
// process sets (none set: nowhere), from the thread of the job.
void SetTapeNoticeSink(std::function<void(const std::string&)> sink);
void TapeNotice(const std::string& text);
// Unloads the volume's medium into its slot (nothing when it is in no drive).
bool UnloadTapeMedium(Site& site, int volumeId, int& error, std::string& text);
// The OML record that applies to a mount of the volume in the drive; false when neither
// has one.
bool TapeOmlFor(SiteDb& db, int volumeId, int driveId, TapeOmlSpec& out);
// The label the site wrote on a volume's medium, and the medium's unique id; false for
// a medium the site keeps no label of.
struct TapeLabel {
    int32_t volId = 0;
    int64_t createTime = 0;
    std::string uniqueMediaId;
};
bool TapeLabelOf(SiteDb& db, int volumeId, TapeLabel& out);
// Why the medium of `devicePath` may not be labelled ("" when it may): it is WORM (its
// drive says so, or `declaredWorm`) and holds data, which a label at its beginning would
// be written over. Names the drive and what the medium's first file holds.
std::string WrittenWormMediumRefusal(const std::string& devicePath, bool declaredWorm);
// What a medium's first record (`size` bytes, not closed) is, for messages: a label by
// its VolId and CreateTime, else its size.
std::string DescribeFirstRecord(const char* bytes, int size);
// Adds soft errors to a volume or a drive.
void AddVolumeSoftErrors(SiteDb& db, int volumeId, int count);
void AddDriveSoftErrors(SiteDb& db, int driveId, int count);
void SetVolumeWormType(SiteDb& db, int volumeId, int type);

// The tables, created with the rest of the site's schema.
const char* TapeLibrarySchema();

}  // namespace site
}  // namespace vh
