/*
 * Answers the media manager's client calls from the current site's database. A writer's
 * mountActiveVol picks a volume with room, claims it if it is a tape, loads its facts into the
 * object and records a reservation row; replaceActiveVol retires a volume in favour of a spare
 * one, and unmountUnreserveVol gives the reservation back. Calls that report an error run between
 * MM_BEGIN and MM_END and return -1 with a last error, while the plain getters fall back to a
 * neutral value such as 0, false or null. The mount lives in the TLMMreserveMount object; the last
 * refusal of a job lies in a process-wide map behind a mutex.
 */
#include "platform/mm/MediaManager.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MMSiteCall.h"
#include "platform/mm/MountPathPresence.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedupLibrary.h"
#include "platform/site/SiteTapeLibrary.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;
using vh::site::SiteDbError;

namespace {

// Cuts the text to size - 1 characters and closes it with a zero byte. The size has to be that of
// the destination array itself, as in sizeof(mi.mountPath).
void copyText(char* dst, size_t size, const std::string& src) { std::snprintf(dst, size, "%s", src.c_str()); }

}  // namespace

// Every site-backed call: the injected fault first, then the site; a missing site or a
// failing database becomes the last error, never an exception.
#define MM_BEGIN(opName)                                                                          \
    const char* const op = opName;                                                                \
    if (int injected = vh::site::Fault(op)) return setError(injected, std::string(op) + ": injected failure"); \
    std::shared_ptr<Site> site = Site::Current();                                                 \
    if (!site) return setError(vh::site::kMMErrNoSite, std::string(op) + ": no site");            \
    SiteDb& db = site->db();                                                                      \
    (void)db;                                                                                     \
    try {
// Closes the try block that MM_BEGIN opened, so both belong in the same function, and the body
// must return on its own before this point. It catches SiteDbError and nothing else. A full
// database disk gets a number apart from other database failures, so that the host can tell the
// user to free space.
#define MM_END                                                                                    \
    }                                                                                             \
    catch (const SiteDbError& e) {                                                                \
        return setError(e.full() ? vh::site::kMMErrSiteDiskFull : vh::site::kMMErrSiteFailure,    \
                        std::string(op) + ": " + e.what());                                       \
    }

namespace {
// `op` is the call's fault name, "mm.<call>"; the log keeps the call's own name.
void logVolumeCall(SiteDb& db, int volumeId, const char* op) {
    // The prefix has three characters, so "mm.markFull" is logged as "markFull"; a name without
    // the prefix is logged whole.
    const char* name = std::strncmp(op, "mm.", 3) == 0 ? op + 3 : op;
    db.Exec("INSERT INTO volume_calls (volume_id, call) VALUES (?, ?)", {volumeId, std::string(name)});
}
}  // namespace

// ------------------------------------------------------------------ MLMMessageInstance

int MLMMessageInstance::Init(int /*type*/, const char* /*text*/) {
    // Hands back the injected number itself, whereas the TLMM calls return -1 and keep the number
    // as their last error. The instance stays uninitialized then.
    if (int injected = vh::site::Fault("mm.MLMMessageInstance.Init")) return injected;
    m_initialized = true;
    return 0;
}

// ------------------------------------------------------------------ TLMMbase

int TLMMbase::GetLastError(int& errorNumber, char* text, int size) const {
    // Reading the error does not clear it, and the return value is 0 whatever the stored number
    // is. The text is cut to fit; a null buffer or a size of 0 asks for the number alone.
    errorNumber = m_lastError;
    if (text != nullptr && size > 0) std::snprintf(text, static_cast<size_t>(size), "%s", m_lastErrorText.c_str());
    return 0;
}

// Pointer form for callers that may pass null; the local gives the reference form something to
// write to in that case.
int TLMMbase::GetLastError(int* errorNumber, char* text, int size) const {
    int n = 0;
    GetLastError(n, text, size);
    if (errorNumber != nullptr) *errorNumber = n;
    return 0;
}

// Returns -1 so that a failing call can be written as "return setError(...)". The cause is then
// read through GetLastError, not from the return value.
int TLMMbase::setError(int code, const std::string& text) {
    m_lastError = code;
    m_lastErrorText = text;
    return -1;
}

// ------------------------------------------------------------------ TLMMreserveMount

TLMMreserveMount::TLMMreserveMount(MLMMessageInstance* msg) : TLMMbase(msg) {}

TLMMreserveMount::TLMMreserveMount(int clientMode) : TLMMbase(nullptr), m_clientMode(clientMode) {}

TLMMreserveMount::~TLMMreserveMount() {
    // OPENSSL_cleanse is used because the compiler may drop an ordinary memset of memory that is
    // about to be freed. The check for empty avoids a wipe of nothing.
    if (!m_userPassword.empty()) OPENSSL_cleanse(&m_userPassword[0], m_userPassword.size());
}

// Takes at most 64 characters. The buffer is zeroed first, so a shorter token leaves nothing of an
// earlier one behind, and null simply clears it.
void TLMMreserveMount::setToken(char* token) {
    std::memset(m_token, 0, sizeof(m_token));
    if (token != nullptr) std::strncpy(m_token, token, 64);
}

void TLMMreserveMount::doNotReserveNextVolume(const REL100MMMediaInfoForDM* media, const MMDriveInfoForDM*,
                                              const MMLibInfoForDM*) {
    // The media record is copied, so the caller's pointer need not outlive the call. Null keeps
    // the m_nextMedia set before; the drive and library arguments are not used.
    m_reserveNextVolume = false;
    if (media != nullptr) m_nextMedia = *media;
}

// Forgets the mounted volume and its drive but keeps the reservation id, the reserved flag and the
// media group, so that a reservation survives the change from one volume to another. A drive pool
// of -1 stands for none, while volume and drive use 0.
void TLMMreserveMount::clearMount() {
    m_mounted = false;
    m_volumeId = 0;
    m_driveId = 0;
    m_drivePoolId = -1;
    m_mediaType = 0;
    m_blockSizeKB = 0;
    m_deviceType = 0;
    m_userName.clear();
    // The wipe has to come before clear(): clear() sets the length to 0 and may leave the
    // characters in the buffer, where the wipe would no longer reach them.
    if (!m_userPassword.empty()) OPENSSL_cleanse(&m_userPassword[0], m_userPassword.size());
    m_userPassword.clear();
    m_mediaInfo = REL100MMMediaInfoForDM();
    m_driveInfo = MMDriveInfoForDM();
    m_omlParams = MMOmlParams();
}

// Fills the object with what the site knows of a volume. A missing volume or an offline mount path
// is refused before clearMount, which leaves the earlier mount as it was; a refusal further down
// clears it. There is no try block here: a SiteDbError passes on to the MM_END of the calling
// method.
int TLMMreserveMount::loadMount(int volumeId, bool forWriting) {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return setError(vh::site::kMMErrNoSite, "no site");
    SiteDb& db = site->db();
    DbRow v;
    // The columns are read by position below, so a change to this list must be followed there: 1
    // is the media type, 6 the path, 9 the offline flag, 12 the chunk size. The left joins and
    // COALESCE keep the row of a volume that has no mount path, as a tape may, or no media group.
    if (!db.QueryOne("SELECT v.id, v.media_type, v.block_size_kb, v.mount_path_id, v.library_id, v.media_group_id,"
                     " COALESCE(mp.path, ''), COALESCE(mp.type, 0), COALESCE(mp.attributes, 0),"
                     " COALESCE(mp.offline, 0), COALESCE(mp.user_name, ''), COALESCE(mp.device_type, 0),"
                     " COALESCE(g.chunk_size_mb, 0) FROM volumes v"
                     " LEFT JOIN mount_paths mp ON mp.id = v.mount_path_id"
                     " LEFT JOIN media_groups g ON g.id = v.media_group_id WHERE v.id = ?",
                     {volumeId}, v))
        return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(volumeId) + " does not exist");
    if (v.i(9) != 0) {
        // Marked offline by an earlier job: looked at again now, before it is refused.
        vh::mm::LookAgainAtOfflineMountPaths(*site);
        // The row v was read before the second look, so the flag is asked for afresh. A mount path
        // whose row is gone counts as offline.
        DbRow again;
        if (!db.QueryOne("SELECT offline FROM mount_paths WHERE id = ?", {v.i(3)}, again) || again.i(0) != 0)
            return setError(vh::site::kMMErrMountPathOffline,
                            "the mount path " + v.s(6) + " of volume " + std::to_string(volumeId) +
                                " is offline: its folder or a volume folder in it cannot be reached");
    }
    // Both are saved before clearMount sets them to 0; mountTapeMedium further down is told which
    // volume and drive the object held before.
    const int previousVolume = m_mounted ? m_volumeId : 0;
    const int previousDrive = m_driveId;
    clearMount();
    m_volumeId = volumeId;
    m_mediaType = static_cast<int>(v.i(1));
    m_blockSizeKB = static_cast<long>(v.i(2));
    m_chunkSizeMB = static_cast<long>(v.i(12));
    m_userName = v.s(10);
    m_deviceType = static_cast<int>(v.i(11));
    // Adopts the volume's group when the object has none yet, as when a reader mounts by volume
    // id. A group that mountActiveVol has already set is kept.
    if (m_mediaGroupId == 0) m_mediaGroupId = static_cast<int>(v.i(5));
    REL100MMMediaInfoForDM& mi = m_mediaInfo;
    mi.mountPathId = static_cast<int32_t>(v.i(3));
    mi.volumeId = volumeId;
    mi.mountPathType = static_cast<int32_t>(v.i(7));
    mi.mediaType = m_mediaType;
    // The site keeps the block size in KB and the record in bytes: 64 becomes 65536.
    mi.blockSize = static_cast<int32_t>(m_blockSizeKB * 1024);
    mi.mountPathAttributes = static_cast<uint32_t>(v.i(8));
    copyText(mi.mountPath, sizeof(mi.mountPath), v.s(6));
    copyText(mi.accessUser, sizeof(mi.accessUser), m_userName);
    DbRow qf;
    int64_t quenfield = 0;
    // The chunk with the lowest id speaks for the whole volume. A volume without chunks, or with a
    // value of 0, leaves mediaInfo empty; a value of 7 gives ",MEDIAQUENFIELDID=7,".
    if (db.QueryOne("SELECT quenfield_id FROM chunks WHERE volume_id = ? ORDER BY id LIMIT 1", {volumeId}, qf))
        quenfield = qf.i(0);
    if (quenfield > 0) copyText(mi.mediaInfo, sizeof(mi.mediaInfo), ",MEDIAQUENFIELDID=" + std::to_string(quenfield) + ",");
    DbRow d;
    // Takes the library's drive with the lowest id. A library without drives is no error: the
    // drive id then stays 0 and the pool -1, as clearMount left them.
    if (db.QueryOne("SELECT id, drive_pool_id, media_type, path, attributes, read_retries, hw_compression FROM drives"
                    " WHERE library_id = ? ORDER BY id LIMIT 1",
                    {v.i(4)}, d)) {
        m_driveId = static_cast<int>(d.i(0));
        m_drivePoolId = static_cast<int>(d.i(1));
        m_driveInfo.driveId = m_driveId;
        m_driveInfo.drivePoolId = m_drivePoolId;
        m_driveInfo.driveType = static_cast<int32_t>(d.i(2));
        m_driveInfo.driveAttributes = static_cast<uint32_t>(d.i(4));
        m_driveInfo.readRetryCount = static_cast<int32_t>(d.i(5));
        m_hwCompression = d.i(6) != 0;
        copyText(m_driveInfo.drivePath, sizeof(m_driveInfo.drivePath), d.s(3));
        // A tape is reached through its drive: the drive path is the mount point.
        if (m_mediaType != vh::site::kMediaTypeDisk) copyText(mi.mountPath, sizeof(mi.mountPath), d.s(3));
    }
    std::string meta;
    // Base 0 lets the stored text be decimal or hexadecimal, so "16" and "0x10" mean the same, but
    // a leading zero makes it octal: "010" is 8. Text that is no number gives 0.
    if (site->GetMeta("oml_flags", meta)) m_omlParams.flags = static_cast<uint32_t>(std::strtoul(meta.c_str(), nullptr, 0));
    if (site->GetMeta("unique_media_id", meta)) m_omlParams.uniqueMediaId = meta;
    // clearMount does not touch the store facts, so they are renewed here. Otherwise a site
    // without a silo_flags value would go on with the flags of the earlier mount.
    m_storeInfo = MMSIDBStoreInfo();
    if (site->GetMeta("silo_flags", meta)) m_storeInfo.siloFlags = static_cast<uint32_t>(std::strtoul(meta.c_str(), nullptr, 0));
    loadStoreFacts(db, v.i(4));
    // The error is not set here: clearMount leaves the last error alone, so one that
    // mountTapeMedium stored is still there for the caller.
    if (vh::site::IsTapeVolume(db, volumeId) && mountTapeMedium(*site, volumeId, previousVolume, previousDrive) != 0) {
        clearMount();
        return -1;
    }
    // Applies to reading as well as writing. The first check that returns a text decides, and its
    // text becomes the reason the user sees.
    if (m_mediaType == vh::site::kMediaTypeDisk) {
        std::string refusal = site->ForeignFolderRefusal(Site::DiskVolumeFolder(v.s(6), volumeId));
        if (refusal.empty()) refusal = vh::mm::VolumeFolderTrustRefusal(v.s(6), static_cast<int>(v.i(7)), volumeId);
        if (!refusal.empty()) {
            clearMount();
            return setError(vh::site::kMMErrForeignVolumeFolder,
                            "volume " + std::to_string(volumeId) + " is not mounted: " + refusal);
        }
    }
    if (m_mediaType == vh::site::kMediaTypeDisk && forWriting) {
        // The volume folder the site made with the library must be there for the media
        // object to write into; it is never made anew (MountPathPresence.h). A mount for
        // reading makes nothing either: what is missing stays missing.
        const std::string refusal = vh::mm::VolumeFolderRefusal(*site, v.s(6), static_cast<int>(v.i(7)), volumeId);
        if (!refusal.empty()) {
            clearMount();
            return setError(vh::site::kMMErrMountPathOffline,
                            "volume " + std::to_string(volumeId) + " is not mounted: " + refusal);
        }
    }
    // Set last, so that none of the refusals above leaves an object that counts as mounted.
    m_mounted = true;
    return 0;
}

namespace {
// Whether no volume can ever be given to a writer of the media group: every volume is a
// tape, and every one is full for a reason that does not pass (a full tape is not written
// again, and a site takes no tape after it is made). A writer that waited for one would
// wait out its mount retries for nothing. The number of tapes, or 0.
size_t TapesFullForGood(SiteDb& db, int mediaGroupId) {
    // Looks at all volumes of the group, full or not, because a single one that can still be
    // written changes the answer.
    const std::vector<DbRow> rows =
        db.Query("SELECT media_type, full, full_reason FROM volumes WHERE media_group_id = ?", {mediaGroupId});
    // A group without volumes is no group of full tapes; with 0 the callers go on to report that
    // there is no spare volume.
    if (rows.empty()) return 0;
    for (const DbRow& r : rows) {
        // All or nothing: of five full tapes, one whose reason passes is enough for the answer 0,
        // and so is one disk volume or one tape with room.
        if (r.i(0) == vh::site::kMediaTypeDisk || r.i(1) == 0) return 0;
        if (vh::site::TapeFullReasonPasses(static_cast<int>(r.i(2)))) return 0;
    }
    return rows.size();
}

std::string TapesFullForGoodText(int mediaGroupId, size_t tapes) {
    return "every one of the " + std::to_string(tapes) + " tape media of media group " + std::to_string(mediaGroupId) +
           " is full, and a full tape is not written again nor a tape added to the site: no tape can be given";
}
}  // namespace

// A tape volume is claimed for this reservation before its medium is loaded (another
// process's job holding it answers "drive in use"); a load that fails gives it back.
int TLMMreserveMount::claimAndLoadMount(Site& site, int volumeId, int mediaGroupId, bool forWriting) {
    const bool tape = vh::site::IsTapeVolume(site.db(), volumeId);
    // Filled in by claimTapeVolume and handed to dropTapeClaim if the load fails. A disk volume
    // goes through neither.
    bool made = false;
    if (tape && claimTapeVolume(site, volumeId, mediaGroupId, made) != 0) return -1;
    if (loadMount(volumeId, forWriting) == 0) return 0;
    if (tape) dropTapeClaim(site, made);
    return -1;
}

namespace {
// Guards the map below: both the mount that writes an entry and the reader that copies one out
// hold it.
std::mutex g_refusalMutex;
// Made on first use and not destroyed, so that a thread still running while the process exits does
// not meet a map that is already gone.
std::map<int64_t, vh::mm::MountRefusalFacts>& refusals() {
    static std::map<int64_t, vh::mm::MountRefusalFacts>* r = new std::map<int64_t, vh::mm::MountRefusalFacts>;
    return *r;
}
std::atomic<uint64_t> g_waitsEndedByTheirCause{0};
}  // namespace

namespace vh {
namespace mm {
// Returns a copy, since another thread may change or erase the entry as soon as the lock is
// released. A job without a recorded refusal gets a default record.
MountRefusalFacts LastMountRefusal(int64_t jobId) {
    std::lock_guard<std::mutex> g(g_refusalMutex);
    const auto it = refusals().find(jobId);
    return it == refusals().end() ? MountRefusalFacts() : it->second;
}
uint64_t MountWaitsEndedByTheirCause() { return g_waitsEndedByTheirCause.load(); }
}  // namespace mm
}  // namespace vh

// Wraps the real attempt to record how it ended: a refusal is stored under the job's id, and a
// later success erases it. The lock is taken after the attempt, so a slow mount does not hold up
// other jobs.
int TLMMreserveMount::mountActiveVol(const char* clientName, int mediaGroupId, int /*mountFlags*/) {
    // A folder noted by an earlier attempt must not end the wait of this one, so the note is
    // dropped before the volumes are looked at.
    m_awaited.clear();
    const int rc = mountActiveVolOnce(clientName, mediaGroupId);
    std::lock_guard<std::mutex> g(g_refusalMutex);
    if (rc != -1) {
        refusals().erase(m_contextId);
    } else {
        vh::mm::MountRefusalFacts& f = refusals()[m_contextId];
        f.jobId = m_contextId;
        f.error = m_lastError;
        f.text = m_lastErrorText;
        f.awaited = m_awaited;
    }
    return rc;
}

// Lets a waiting job retry early: true once the missing folder that the last mountActiveVol noted
// is there again as a directory. Without a noted folder the answer stays false and the full wait
// applies. A true answer is counted each time, as the note is not cleared here.
bool TLMMreserveMount::isMountCauseGone() {
    if (m_awaited.empty()) return false;
    struct stat st;
    if (::stat(m_awaited.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    g_waitsEndedByTheirCause.fetch_add(1);
    return true;
}

// Chooses the volume, tells the user which ones were passed over, then claims and loads the choice
// and records the reservation. The object's group and client are set after a volume is found, so a
// refusal for lack of one leaves them unchanged.
int TLMMreserveMount::mountActiveVolOnce(const char* clientName, int mediaGroupId) {
    MM_BEGIN("mm.mountActiveVol")
    vh::mm::LookAgainAtOfflineMountPaths(*site);
    DbRow v;
    // The first volume with room whose folder is there as the site made it; a disk
    // volume whose mount path lacks its folder (a disk not mounted) is passed over for
    // the next, and when every one is, the first one's reason is the answer.
    std::string passedOver;
    // Entries have the form "volume 7", a newline, then the reason; the loop that sends the
    // notices splits them again.
    std::vector<std::string> passedOverAll;
    // Whether every volume passed over was passed over for a cause no wait changes (a
    // volume folder of another user or another site): the job then fails at once.
    bool passedOverForGood = true;
    // May run twice, the second time after a full tape has been given back. The list for the
    // notices starts afresh so that no volume is reported twice, while passedOver,
    // passedOverForGood and m_awaited carry over from the first run.
    auto usable = [&] {
        passedOverAll.clear();
        for (const DbRow& r : db.Query("SELECT v.id, COALESCE(mp.path, ''), v.media_type, COALESCE(mp.type, 0) FROM volumes v"
                                       " LEFT JOIN mount_paths mp ON mp.id = v.mount_path_id"
                                       " WHERE v.media_group_id = ? AND v.full = 0 AND COALESCE(mp.offline, 0) = 0"
                                       " ORDER BY v.id",
                                       {mediaGroupId})) {
            if (r.i(2) == vh::site::kMediaTypeDisk && !r.s(1).empty()) {
                // What the mount itself would refuse (loadMount) is passed over here as
                // well, so that another mount path without the cause takes the job. A
                // cause a wait may end (a disk not mounted, writes refused) is looked for
                // first; only what no wait changes (a folder of another user or site)
                // after it makes the refusal one for good.
                const int type = static_cast<int>(r.i(3)), id = static_cast<int>(r.i(0));
                std::string refusal = vh::mm::VolumeFolderRefusal(*site, r.s(1), type, id);
                if (refusal.empty()) refusal = vh::mm::VolumeFolderWriteRefusal(r.s(1), type, id);
                // Decided between the two groups of checks: if neither of the passing causes
                // applied, whatever the next two checks find is lasting.
                const bool forGood = refusal.empty();
                if (refusal.empty()) refusal = site->ForeignFolderRefusal(Site::DiskVolumeFolder(r.s(1), id));
                if (refusal.empty()) refusal = vh::mm::VolumeFolderTrustRefusal(r.s(1), type, id);
                if (!refusal.empty()) {
                    if (passedOver.empty()) passedOver = "volume " + r.s(0) + " is not mounted: " + refusal;
                    // A volume folder missing (its disk not mounted) ends the wait by
                    // coming back.
                    const std::string folder = Site::DiskVolumeFolder(r.s(1), id);
                    // Notes the first folder that cannot be found. A folder that is there but
                    // refuses writes is not noted, since its mere presence would say nothing about
                    // whether the cause is gone.
                    struct stat st;
                    if (!forGood && m_awaited.empty() && ::stat(folder.c_str(), &st) != 0) m_awaited = folder;
                    // One passing cause makes the whole refusal a passing one. With volume 3 in a
                    // foreign folder and volume 4 on an unmounted disk the result is false, and
                    // the job gets the offline error instead of failing for good.
                    passedOverForGood = passedOverForGood && forGood;
                    passedOverAll.push_back("volume " + r.s(0) + "\n" + refusal);
                    continue;
                }
            }
            v = r;
            return true;
        }
        return false;
    };
    // Without a volume that has room, a tape marked full for a reason that passes (write
    // protection, a refusal of the drive) is tried again: its job proves it before it
    // writes, and marks it full again where the reason holds.
    const bool found = usable() || (!vh::site::GiveBackTapeVolumesFullForAPassingReason(db, mediaGroupId, 1).empty() &&
                                    usable());
    // Each volume passed over is told to the host's user, every time, with its reason:
    // whether another volume takes the job or the job waits for one.
    for (const std::string& both : passedOverAll) {
        // Cuts at the first newline. The part before it is built from a volume number and has
        // none, so a reason of several lines stays whole.
        const size_t cut = both.find('\n');
        vh::site::TapeNotice(both.substr(0, cut) + (found ? " is passed over: " : " is not mounted: ") +
                             both.substr(cut + 1) + (found ? "; the job goes on to volume " + v.s(0) : std::string()));
    }
    if (!found) {
        // The answers go from the most telling to the least: a volume that was passed over, then
        // tapes that are all full for good, then a plain lack of free space. With another order a
        // disk that is not mounted would be reported as missing space.
        if (!passedOver.empty())
            return setError(passedOverForGood ? vh::site::kMMErrForeignVolumeFolder : vh::site::kMMErrMountPathOffline,
                            passedOver);
        if (const size_t tapes = TapesFullForGood(db, mediaGroupId))
            return setError(vh::site::kMMErrNoTapeCanBeGiven, TapesFullForGoodText(mediaGroupId, tapes));
        return setError(vh::site::kMMErrNoSpareMedia,
                        "media group " + std::to_string(mediaGroupId) + " has no volume with free space");
    }
    // Set before the load, because loadMount takes over the volume's own group when this is still
    // 0.
    m_mediaGroupId = mediaGroupId;
    m_client = clientName ? clientName : "";
    const int volumeId = static_cast<int>(v.i(0));
    // Done before the transaction opens: loading a tape reaches the site again, which must not
    // happen while this thread holds the database.
    if (claimAndLoadMount(*site, volumeId, mediaGroupId, true) != 0) return -1;
    // The reservation row and the note of its process belong together. A row without the note
    // would be judged by its process number alone, which the system may give to another process.
    SiteDb::Tx tx(db);
    // An object keeps one row for its whole life as a reservation; a further mount moves that row
    // to the new volume instead of adding a second.
    if (m_reservationId == 0) {
        db.Exec("INSERT INTO reservations (rcid, job_id, client, media_group_id, volume_id, drive_id, drive_pool_id,"
                " mounted, valid, pid) VALUES (?, ?, ?, ?, ?, ?, ?, 1, 1, ?)",
                {m_rcid, m_contextId, m_client, mediaGroupId, m_volumeId, m_driveId, m_drivePoolId,
                 static_cast<int64_t>(::getpid())});
        m_reservationId = static_cast<int>(db.LastInsertId());
        vh::mm::NoteReservationProcess(db, m_reservationId);
    } else {
        db.Exec("UPDATE reservations SET volume_id = ?, drive_id = ?, drive_pool_id = ?, mounted = 1, media_group_id = ?"
                " WHERE id = ?",
                {m_volumeId, m_driveId, m_drivePoolId, mediaGroupId, m_reservationId});
    }
    tx.Commit();
    // exchangeVolReserve refuses to work until this is set.
    m_reserved = true;
    clearError();
    return 0;
    MM_END
}

int TLMMreserveMount::replaceActiveVol(int mediaGroupId, int /*reservationId*/, int /*flags*/) {
    MM_BEGIN("mm.replaceActiveVol")
    // The volume to replace is the one this reservation writes to; a volume that the
    // media object already marked full (end of media) is simply left behind. Without a
    // volume of its own (its mount failed) the reservation replaces the group's active
    // volume.
    {
        // The transaction ends before a tape medium is loaded: the load reaches the site
        // again, which must not be entered while this thread holds the database.
        SiteDb::Tx tx(db);
        // Full and offline volumes are left out here, so a volume the media already marked full
        // does not appear and is not marked again.
        std::vector<DbRow> usable = db.Query(
            "SELECT v.id FROM volumes v LEFT JOIN mount_paths mp ON mp.id = v.mount_path_id"
            " WHERE v.media_group_id = ? AND v.full = 0 AND COALESCE(mp.offline, 0) = 0 ORDER BY v.id",
            {mediaGroupId});
        int64_t replaced = 0;
        if (m_volumeId == 0) {
            if (!usable.empty()) replaced = usable[0].i(0);
        } else {
            for (const DbRow& r : usable)
                if (r.i(0) == m_volumeId) replaced = m_volumeId;
        }
        // The volume being replaced is no spare for itself. With volumes 4, 5 and 6 usable and 4
        // held, two are spare and 4 is marked full. If 4 was already full, 5 and 6 are both spare
        // and nothing is marked.
        size_t spare = usable.size() - (replaced != 0 ? 1 : 0);
        if (spare == 0 && replaced == 0) {
            if (const size_t tapes = TapesFullForGood(db, mediaGroupId))
                return setError(vh::site::kMMErrNoTapeCanBeGiven, TapesFullForGoodText(mediaGroupId, tapes));
        }
        // Returns before the update, so the current volume is not marked full when there is none
        // to follow it.
        if (spare == 0)
            return setError(vh::site::kMMErrNoSpareMedia,
                            "media group " + std::to_string(mediaGroupId) + " has no spare volume");
        if (replaced != 0)
            db.Exec("UPDATE volumes SET full = 1, full_reason = ? WHERE id = ?", {MM_FULL_REASON_REPLACED, replaced});
        tx.Commit();
    }
    // Runs after the block above has closed, and so without the transaction. The volume replaced
    // is already marked full if this fails.
    if (loadNextTapeMedium(mediaGroupId) != 0) return -1;
    clearError();
    return 0;
    MM_END
}

// Mounts a given volume for reading, so the checks on a writable folder are not made. At a first
// reservation the group may still be 0 when the volume is claimed; loadMount then learns it from
// the volume, and the row below records it.
int TLMMreserveMount::reserveMountVol(const char* clientName, int /*drivePoolId*/, int volumeId, int /*mountFlags*/) {
    MM_BEGIN("mm.reserveMountVol")
    m_client = clientName ? clientName : "";
    if (claimAndLoadMount(*site, volumeId, m_mediaGroupId, false) != 0) return -1;
    SiteDb::Tx tx(db);
    if (m_reservationId == 0) {
        db.Exec("INSERT INTO reservations (rcid, job_id, client, media_group_id, volume_id, drive_id, drive_pool_id,"
                " mounted, valid, pid) VALUES (?, ?, ?, ?, ?, ?, ?, 1, 1, ?)",
                {m_rcid, m_contextId, m_client, m_mediaGroupId, m_volumeId, m_driveId, m_drivePoolId,
                 static_cast<int64_t>(::getpid())});
        m_reservationId = static_cast<int>(db.LastInsertId());
        vh::mm::NoteReservationProcess(db, m_reservationId);
    } else {
        db.Exec("UPDATE reservations SET volume_id = ?, drive_id = ?, drive_pool_id = ?, mounted = 1 WHERE id = ?",
                {m_volumeId, m_driveId, m_drivePoolId, m_reservationId});
    }
    tx.Commit();
    m_reserved = true;
    clearError();
    return 0;
    MM_END
}

// Suppose a reservation with RCIDs 1 and 2 holds volume 5 and moves to 9. The call for RCID 1
// loads 9. The call for RCID 2 still names 5 as current, yet it passes, because 9 is already held
// and the RCID differs from the last one. Repeating that call is refused.
int TLMMreserveMount::exchangeVolReserve(int curVolumeId, int newVolumeId, int /*drivePoolId*/, int reservationId,
                                         int rcid) {
    MM_BEGIN("mm.exchangeVolReserve")
    // A reader that holds its reservation under several RCIDs exchanges once per RCID:
    // after the first, the reservation already holds the new volume for another RCID.
    const bool otherRcidOfDoneExchange = newVolumeId == m_volumeId && rcid != 0 && rcid != m_rcid;
    if (!m_reserved || reservationId != m_reservationId || (curVolumeId != m_volumeId && !otherRcidOfDoneExchange))
        return setError(vh::site::kMMErrVolumeNotReserved,
                        "reservation " + std::to_string(reservationId) + " does not hold volume " +
                            std::to_string(curVolumeId));
    // A failed load returns here, before the RCID and the row are changed.
    if (claimAndLoadMount(*site, newVolumeId, m_mediaGroupId, false) != 0) return -1;
    // An RCID of 0 means that none was given; the one on record stays.
    if (rcid != 0) m_rcid = rcid;
    db.Exec("UPDATE reservations SET volume_id = ?, drive_id = ?, drive_pool_id = ?, mounted = 1, rcid = ? WHERE id = ?",
            {m_volumeId, m_driveId, m_drivePoolId, m_rcid, m_reservationId});
    clearError();
    return 0;
    MM_END
}

// Mounts for reading without claiming a tape or making a reservation. If the object already has
// one, its row follows to the new volume, but the drive columns stay as they were.
int TLMMreserveMount::mountVol(const char* clientName, int volumeId, int /*mountFlags*/) {
    MM_BEGIN("mm.mountVol")
    m_client = clientName ? clientName : "";
    if (loadMount(volumeId, false) != 0) return -1;
    if (m_reservationId != 0)
        db.Exec("UPDATE reservations SET volume_id = ?, mounted = 1 WHERE id = ?", {m_volumeId, m_reservationId});
    clearError();
    return 0;
    MM_END
}

int TLMMreserveMount::unmountVol(const char* /*clientName*/, int volumeId, int /*mountFlags*/, int /*reservationId*/,
                                 bool trailerEncrypted) {
    MM_BEGIN("mm.unmountVol")
    if (!m_mounted || volumeId != m_volumeId)
        return setError(vh::site::kMMErrVolumeNotReserved, "volume " + std::to_string(volumeId) + " is not mounted");
    if (trailerEncrypted) db.Exec("UPDATE volumes SET hw_encrypted_trailers = 1 WHERE id = ?", {volumeId});
    // Unloading comes before the row is changed: if it fails, both the object and the row still
    // say mounted. After success the object keeps its volume id and reservation, so the volume can
    // be asked about or released later.
    if (unloadTapeMedium(volumeId) != 0) return -1;
    if (m_reservationId != 0) db.Exec("UPDATE reservations SET mounted = 0 WHERE id = ?", {m_reservationId});
    m_mounted = false;
    clearError();
    return 0;
    MM_END
}

// Files a request with the drive, reservation and volume concerned. The drive's own row is not
// changed here.
int TLMMreserveMount::setDriveStateOffline(int reason) {
    MM_BEGIN("mm.setDriveStateOffline")
    db.Exec("INSERT INTO drive_offline_requests (drive_id, reservation_id, volume_id, reason) VALUES (?, ?, ?, ?)",
            {m_driveId, m_reservationId, m_volumeId, reason});
    clearError();
    return 0;
    MM_END
}

// Ends the mount and the reservation together. A volume id of 0 means whichever volume is held,
// and calling it with nothing held succeeds.
int TLMMreserveMount::unmountUnreserveVol(const char* /*clientName*/, int /*drivePoolId*/, int volumeId,
                                          int /*reservationId*/, int /*mountFlags*/) {
    MM_BEGIN("mm.unmountUnreserveVol")
    if (volumeId != m_volumeId && volumeId != 0)
        return setError(vh::site::kMMErrVolumeNotReserved, "volume " + std::to_string(volumeId) + " is not reserved");
    // Must come before the reservation ends and the ids are cleared. A failed unload leaves the
    // reservation in place, so that the tape is not offered to others while it may still be in the
    // drive.
    if (m_volumeId != 0 && unloadTapeMedium(m_volumeId) != 0) return -1;
    if (m_reservationId != 0) vh::mm::EndReservation(db, m_reservationId);
    m_reservationId = 0;
    m_reserved = false;
    clearMount();
    clearError();
    return 0;
    MM_END
}

// Answers in the order of the request, one element for one. On success the caller owns the array
// and releases it with delete[], even for a count of 0; after an error the reply is null.
int TLMMreserveMount::isReservationValidForResvOrRCIDList(const MMRCIdAndResvIdInfo* request, int count,
                                                          MMRCIdAndResvIdIsValidInfo*& reply) {
    // Set ahead of MM_BEGIN, which can itself return; the caller would otherwise be left with a
    // stray pointer.
    reply = nullptr;
    MM_BEGIN("mm.isReservationValidForResvOrRCIDList")
    if (count < 0 || (count > 0 && request == nullptr)) return setError(vh::site::kAMErrBadArgs, "bad request list");
    // The unique_ptr frees the array if a query throws halfway. The closing parentheses zero the
    // elements, the reserved field included.
    std::unique_ptr<MMRCIdAndResvIdIsValidInfo[]> out(new MMRCIdAndResvIdIsValidInfo[static_cast<size_t>(count)]());
    for (int k = 0; k < count; ++k) {
        out[k].rcId = request[k].rcId;
        out[k].resvId = request[k].resvId;
        DbRow r;
        // An unknown reservation counts as not valid. The lookup goes by the reservation id; the
        // RCID is copied back but not checked.
        out[k].isValid = db.QueryOne("SELECT valid FROM reservations WHERE id = ?", {request[k].resvId}, r) && r.i(0) != 0
                             ? 1
                             : 0;
    }
    reply = out.release();
    clearError();
    return 0;
    MM_END
}

// For a disk the mount point is the volume's folder inside the mount path; for a tape it is the
// drive path that loadMount put in its place.
int TLMMreserveMount::getMntPnt(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return setError(MM_ERR_INVALID_ARGUMENT, "no buffer");
    if (!m_mounted) return setError(vh::site::kMMErrVolumeNotReserved, "no volume is mounted");
    std::string point = m_mediaType == vh::site::kMediaTypeDisk
                            ? Site::DiskVolumeFolder(m_mediaInfo.mountPath, m_volumeId)
                            : std::string(m_mediaInfo.mountPath);
    // A cut path would name another place, so a short buffer is an error. The closing zero byte
    // needs room too: a path of 10 characters takes a size of 11.
    if (point.size() >= static_cast<size_t>(size)) return setError(MM_ERR_INVALID_ARGUMENT, "mount point does not fit");
    std::memcpy(buffer, point.c_str(), point.size() + 1);
    return 0;
}

// The pointer leads into the object and is good until the next mount or clearMount. Null means
// that no user is set.
const char* TLMMreserveMount::getUserName() const { return m_userName.empty() ? nullptr : m_userName.c_str(); }

// The stored form of the mount-path user's password (a deduplicated library's), or none.
const char* TLMMreserveMount::getUserPassword() const {
    return m_userPassword.empty() ? nullptr : m_userPassword.c_str();
}

// Gives 0 both for a full disk and for a size that cannot be found out, such as when nothing is
// mounted or the database fails; a caller cannot tell the two apart.
int64_t TLMMreserveMount::getFreeBytesKB() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site || !m_mounted) return 0;
    try {
        int64_t free = site->MountPathFreeBytes(m_mediaInfo.mountPathId);
        // A negative size, which cannot be a real amount, becomes 0. The division drops the
        // remainder: 2047 bytes count as 1 KB.
        return free < 0 ? 0 : free / 1024;
    } catch (const SiteDbError&) {
        return 0;
    }
}

// Needs a volume id but no mount, so it still answers after unmountVol.
int64_t TLMMreserveMount::getNumFilesOnVolume() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site || m_volumeId == 0) return 0;
    try {
        return site->Volume(m_volumeId).numFiles;
    } catch (const SiteDbError&) {
        return 0;
    }
}

// A file mark of -1 means that none is known. An unknown volume is no error here: the call returns
// 0 and leaves -1 in place.
int TLMMreserveMount::getNumCachedFileMarkOnVolume(int& fileMark, int& kind) {
    fileMark = -1;
    kind = 0;
    MM_BEGIN("mm.getNumCachedFileMarkOnVolume")
    DbRow r;
    if (db.QueryOne("SELECT cached_fm, cached_fm_kind FROM volumes WHERE id = ?", {m_volumeId}, r)) {
        fileMark = static_cast<int>(r.i(0));
        kind = static_cast<int>(r.i(1));
    }
    return 0;
    MM_END
}

// A site that cannot be read answers false, the same as a volume without the mark. unmountVol sets
// the mark when its caller reports encrypted trailers.
bool TLMMreserveMount::doesVolumeHaveHardwareEncryptedTrailers() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site || m_volumeId == 0) return false;
    try {
        DbRow r;
        return site->db().QueryOne("SELECT hw_encrypted_trailers FROM volumes WHERE id = ?", {m_volumeId}, r) &&
               r.i(0) != 0;
    } catch (const SiteDbError&) {
        return false;
    }
}

namespace {
// The mere presence of a row for this kind and error is the advice. Kind 1 is asked for backups
// and 2 for applications; with no row or no readable site there is no retry.
bool retryAdvised(int kind, int error) {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return false;
    try {
        DbRow r;
        return site->db().QueryOne("SELECT 1 FROM retry_advice WHERE kind = ? AND error = ?", {kind, error}, r);
    } catch (const SiteDbError&) {
        return false;
    }
}
}  // namespace

bool TLMMreserveMount::shouldBackupRetryOnError(int error) { return retryAdvised(1, error); }
bool TLMMreserveMount::shouldApplicationRetryOnError(int error) { return retryAdvised(2, error); }

// Reads the key afresh on each call and returns an empty string, not null, when there is none. The
// pointer is good until the next call, and shouldUseHardwareEncryption and
// shouldEncryptChunkMapTrailer make such a call too.
const char* TLMMreserveMount::getWrappedDriveKey() {
    m_driveKey.clear();
    std::shared_ptr<Site> site = Site::Current();
    if (site) {
        try {
            site->GetMeta("drive_key", m_driveKey);
        } catch (const SiteDbError&) {
            m_driveKey.clear();
        }
    }
    return m_driveKey.c_str();
}

bool TLMMreserveMount::shouldUseHardwareEncryption() { return getWrappedDriveKey()[0] != '\0'; }

// Without a drive key the answer is no. With one, either the site asks for it with the value "1",
// or the volume already has encrypted trailers and goes on with them. If the site's wish cannot be
// read, the volume's mark decides.
bool TLMMreserveMount::shouldEncryptChunkMapTrailer() {
    if (!shouldUseHardwareEncryption()) return false;
    std::shared_ptr<Site> site = Site::Current();
    std::string asked;
    try {
        if (site && site->GetMeta("encrypt_chunk_map_trailers", asked) && asked == "1") return true;
    } catch (const SiteDbError&) {
    }
    return doesVolumeHaveHardwareEncryptedTrailers();
}

// A volume that does not exist is reported as an error, -1 with number 915, and not as a success
// with found set to false.
int TLMMreserveMount::checkMediaFound(int volumeId, bool& found) {
    found = false;
    MM_BEGIN("mm.checkMediaFound")
    DbRow r;
    if (!db.QueryOne("SELECT 1 FROM volumes WHERE id = ?", {volumeId}, r))
        return setError(915, "the search for volume " + std::to_string(volumeId) + " failed");
    found = true;
    return 0;
    MM_END
}

// Goes by the copy id; the other arguments are not used. A copy without inline auxiliary copies is
// a success with found false and an empty list.
int TLMMreserveMount::getInlineAuxCopyInformation(int64_t, int, int, int copyId, bool& found,
                                                  std::vector<MMInlineAuxCopyInfo>& list) {
    found = false;
    list.clear();
    MM_BEGIN("mm.getInlineAuxCopyInformation")
    for (const vh::site::InlineAuxCopyRecord& r : site->InlineAuxCopies(copyId)) {
        MMInlineAuxCopyInfo info = {};
        info.mediaGroupId = r.mediaGroupId;
        info.copyId = r.copyId;
        info.streamId = r.streamId;
        list.push_back(info);
    }
    found = !list.empty();
    return 0;
    MM_END
}

// ------------------------------------------------------------------ TLMMvolInfo

TLMMvolInfo::TLMMvolInfo(int volumeId, MLMMessageInstance* msg) : TLMMbase(msg), m_volumeId(volumeId) {}

// Gives 0 when the media id cannot be read, for lack of a site or through a database error.
int TLMMvolInfo::getMediaID() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return 0;
    try {
        return site->Volume(m_volumeId).mediaId;
    } catch (const SiteDbError&) {
        return 0;
    }
}

// Every volume accounting call that succeeds is also logged in order, so that tests can
// pin the order in which the media bill a volume.
#define VOL_UPDATE(opName, sql, ...)                                                              \
    MM_BEGIN(opName)                                                                              \
    if (db.Exec(sql, {__VA_ARGS__}) == 0)                                                         \
        return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(m_volumeId) + " does not exist"); \
    logVolumeCall(db, m_volumeId, op);                                                            \
    return 0;                                                                                     \
    MM_END

// Written out instead of using VOL_UPDATE, because the flush for a tape has to run between the
// update and the return.
int TLMMvolInfo::incrNumFiles(int count) {
    MM_BEGIN("mm.incrNumFiles")
    if (db.Exec("UPDATE volumes SET num_files = num_files + ? WHERE id = ?", {count, m_volumeId}) == 0)
        return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(m_volumeId) + " does not exist");
    logVolumeCall(db, m_volumeId, op);
    // A tape's count of files is on disk before the next file's first byte reaches the
    // medium (the drive syncs the medium at every file mark): a power cut after the next
    // file's mark would otherwise leave a chunk and its own trailer past the count, which
    // the next append cannot tell from files of a job whose records were taken back.
    if (vh::site::IsTapeVolume(db, m_volumeId)) db.Flush();
    return 0;
    MM_END
}

// The values after the statement fill its question marks in order, so the volume id comes last
// here and in the other VOL_UPDATE calls.
int TLMMvolInfo::incrNumLogicalBytes(int64_t bytes) {
    VOL_UPDATE("mm.incrNumLogicalBytes", "UPDATE volumes SET logical_bytes = logical_bytes + ? WHERE id = ?", bytes,
               m_volumeId)
}

// Bills the bytes to both the physical and the used total. A negative freeBytes means unknown and
// keeps the stored free space; otherwise it is stored in whole MB, so 5242880 becomes 5 and
// 1572864 becomes 1. Both values are passed twice because the statement has two marks for each.
int TLMMvolInfo::incrNumPhysicalBytes(int64_t bytes, int64_t freeBytes) {
    VOL_UPDATE("mm.incrNumPhysicalBytes",
               "UPDATE volumes SET physical_bytes = physical_bytes + ?, used_bytes = used_bytes + ?,"
               " free_mb = CASE WHEN ? < 0 THEN free_mb ELSE ? / 1048576 END WHERE id = ?",
               bytes, bytes, freeBytes, freeBytes, m_volumeId)
}

// With flag 2 the statement sets file_marker to itself: nothing moves, but the count of changed
// rows still shows whether the volume exists. On a tape the given marker and the flag are kept as
// the cached mark, which getNumCachedFileMarkOnVolume reads back.
int TLMMvolInfo::setFileMarker(int64_t fileMarker, int flag, int64_t& usedBytes) {
    MM_BEGIN("mm.setFileMarker")
    // A restore positioning (kind 2) moves no write position: only the tape's cached mark.
    const int64_t changed =
        flag == 2 ? db.Exec("UPDATE volumes SET file_marker = file_marker WHERE id = ?", {m_volumeId})
                  : db.Exec("UPDATE volumes SET file_marker = ? WHERE id = ?", {fileMarker, m_volumeId});
    if (changed == 0)
        return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(m_volumeId) + " does not exist");
    if (vh::site::IsTapeVolume(db, m_volumeId))
        db.Exec("UPDATE volumes SET cached_fm = ?, cached_fm_kind = ? WHERE id = ?", {fileMarker, flag, m_volumeId});
    logVolumeCall(db, m_volumeId, op);
    DbRow r;
    // Tells the caller how much the volume holds; usedBytes is not written when the call fails.
    db.QueryOne("SELECT used_bytes FROM volumes WHERE id = ?", {m_volumeId}, r);
    usedBytes = r.i(0);
    return 0;
    MM_END
}

// The seconds add up over the life of the volume, while the stream id is overwritten by the latest
// writer.
int TLMMvolInfo::setWriteTime(int64_t seconds, int streamId) {
    VOL_UPDATE("mm.setWriteTime", "UPDATE volumes SET write_time = write_time + ?, stream_id = ? WHERE id = ?",
               seconds, streamId, m_volumeId)
}

// The reason matters later: mountActiveVol may give a tape back for writing if it was marked full
// for a reason that passes.
int TLMMvolInfo::markFull(int reason, int64_t /*jobId*/) {
    // What the media made durable before the mark is all a power cut here leaves of
    // them (the step lets a test see the order).
    vh::fs::ReachPoint("mm-mark-full");
    VOL_UPDATE("mm.markFull", "UPDATE volumes SET full = 1, full_reason = ? WHERE id = ?", reason, m_volumeId)
}

// Overwrites the stored figure without the test for a negative value that incrNumPhysicalBytes
// makes.
int TLMMvolInfo::setFreeBytesMB(int64_t mb) {
    VOL_UPDATE("mm.setFreeBytesMB", "UPDATE volumes SET free_mb = ? WHERE id = ?", mb, m_volumeId)
}

// Sets the sizes of all the listed volumes or of none: an unknown one returns before the commit,
// which drops the updates made before it. The ids come from the list, not from this object's own
// volume.
int TLMMvolInfo::setVolumeSize(const std::vector<MMVolumeSize>& sizes) {
    MM_BEGIN("mm.setVolumeSize")
    SiteDb::Tx tx(db);
    for (const MMVolumeSize& s : sizes)
        if (db.Exec("UPDATE volumes SET volume_size_mb = ? WHERE id = ?", {s.sizeMB, s.volumeId}) == 0)
            return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(s.volumeId) + " does not exist");
    // A second loop, so that nothing is logged until all the updates have found their volume.
    for (const MMVolumeSize& s : sizes) {
        logVolumeCall(db, s.volumeId, op);
        vh::site::RecordMediaManagerCall(db, "setVolumeSize", "volume=" + std::to_string(s.volumeId) +
                                                                  " mb=" + std::to_string(s.sizeMB));
    }
    tx.Commit();
    return 0;
    MM_END
}

// Compares the archive manager's view with the volume's. A mismatch is a finding, not a failure:
// the call still returns 0, and result holds 305 with an explaining text.
int TLMMvolInfo::checkFileMarker(int64_t /*jobId*/, int& result, char* text, int size) {
    result = 0;
    if (text != nullptr && size > 0) text[0] = '\0';
    MM_BEGIN("mm.checkFileMarker")
    DbRow r;
    // Looks at chunks in phase 2 and takes the highest marker among them; a volume without such
    // chunks counts as 0.
    db.QueryOne("SELECT (SELECT COALESCE(MAX(file_marker), 0) FROM chunks WHERE volume_id = ? AND phase = 2),"
                " (SELECT file_marker FROM volumes WHERE id = ?)",
                {m_volumeId, m_volumeId}, r);
    // Equal markers are fine. A chunk on marker 12 with the volume at 10 gives 305, since the
    // volume's record does not reach as far as the chunk.
    if (r.i(0) > r.i(1)) {
        result = 305;
        if (text != nullptr && size > 0)
            std::snprintf(text, static_cast<size_t>(size),
                          "The archive manager holds a chunk on file marker %lld of volume %d, beyond the volume's "
                          "file marker %lld",
                          static_cast<long long>(r.i(0)), m_volumeId, static_cast<long long>(r.i(1)));
    }
    return 0;
    MM_END
}

// An answer of 0 may also mean that the site could not be read.
int64_t TLMMvolInfo::getNumFiles() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return 0;
    try {
        return site->Volume(m_volumeId).numFiles;
    } catch (const SiteDbError&) {
        return 0;
    }
}

// False also stands for not known, so it is no promise that the volume has room.
bool TLMMvolInfo::isFull() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return false;
    try {
        return site->Volume(m_volumeId).full;
    } catch (const SiteDbError&) {
        return false;
    }
}

// ------------------------------------------------------------------ TLMMdriveInfo

TLMMdriveInfo::TLMMdriveInfo(int driveId, MLMMessageInstance* msg) : TLMMbase(msg), m_driveId(driveId) {}

// The value 1 counts as reading and any other as writing. The call is recorded before the drive's
// totals change, and a drive without a row is no error.
int TLMMdriveInfo::updateDataTransferInfo(int64_t megabytes, int isRead, int seconds) {
    MM_BEGIN("mm.updateDataTransferInfo")
    vh::site::RecordMediaManagerCall(db, "updateDataTransferInfo",
                                     "drive=" + std::to_string(m_driveId) + " mb=" + std::to_string(megabytes) +
                                         " read=" + std::to_string(isRead) + " seconds=" + std::to_string(seconds));
    if (isRead == 1)
        db.Exec("UPDATE drives SET mb_read = mb_read + ?, seconds = seconds + ? WHERE id = ?",
                {megabytes, seconds, m_driveId});
    else
        db.Exec("UPDATE drives SET mb_written = mb_written + ?, seconds = seconds + ? WHERE id = ?",
                {megabytes, seconds, m_driveId});
    return 0;
    MM_END
}

int TLMMdriveInfo::setDriveNeedsCleaning() {
    MM_BEGIN("mm.setDriveNeedsCleaning")
    db.Exec("UPDATE drives SET needs_cleaning = 1 WHERE id = ?", {m_driveId});
    return 0;
    MM_END
}

// One query fetches both names into the object. Null means an unknown drive or an unreadable site;
// a library without a name gives an empty string. The pointer is good until the next call of this
// method or of getLibAliasName.
const char* TLMMdriveInfo::getDriveAliasName() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return nullptr;
    try {
        DbRow r;
        if (!site->db().QueryOne("SELECT d.alias, COALESCE(l.alias, '') FROM drives d LEFT JOIN libraries l"
                                 " ON l.id = d.library_id WHERE d.id = ?",
                                 {m_driveId}, r))
            return nullptr;
        m_driveAlias = r.s(0);
        m_libAlias = r.s(1);
        return m_driveAlias.c_str();
    } catch (const SiteDbError&) {
        return nullptr;
    }
}

const char* TLMMdriveInfo::getLibAliasName() {
    // Called for its side effect, which is to fill m_libAlias. It also rewrites the drive name, so
    // a pointer taken from either getter before is out of date afterwards.
    if (getDriveAliasName() == nullptr) return nullptr;
    return m_libAlias.c_str();
}

// ------------------------------------------------------------------ media, pools, libraries

int TLMMmedInfo::setMediaId(int mediaId) {
    // Turned off first and on again once all three texts are in. After a failed lookup the texts
    // of the earlier medium are still stored, and this flag is what tells that they do not apply.
    m_known = false;
    MM_BEGIN("mm.setMediaId")
    DbRow r;
    if (!db.QueryOne("SELECT barcode, location, container FROM media WHERE id = ?", {mediaId}, r))
        return setError(vh::site::kMMErrNoSite, "media " + std::to_string(mediaId) + " does not exist");
    m_barcode = r.s(0);
    m_location = r.s(1);
    m_container = r.s(2);
    m_known = true;
    return 0;
    MM_END
}

// A constructor has no return value to report through: with an unknown pool or an unreadable site
// m_libraryId keeps its initial value, and no last error is set.
TLMMdrivePoolInfo::TLMMdrivePoolInfo(int drivePoolId, MLMMessageInstance* msg) : TLMMbase(msg) {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return;
    try {
        DbRow r;
        if (site->db().QueryOne("SELECT library_id FROM drive_pools WHERE id = ?", {drivePoolId}, r))
            m_libraryId = static_cast<int>(r.i(0));
    } catch (const SiteDbError&) {
    }
}

// Looks the name up once, at construction; a later change in the site is not seen. A failure shows
// in m_known, which is then not set.
TLMMlibInfo::TLMMlibInfo(int libraryId, MLMMessageInstance* msg) : TLMMbase(msg) {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return;
    try {
        DbRow r;
        if (site->db().QueryOne("SELECT alias FROM libraries WHERE id = ?", {libraryId}, r)) {
            m_alias = r.s(0);
            m_known = true;
        }
    } catch (const SiteDbError&) {
    }
}

// With a buffer the name is copied, cut if need be, and the buffer is returned; without one the
// pointer leads into the object. An empty name is treated like an unknown library and gives null.
const char* TLMMlibInfo::getLibAliasName(char* buffer, int size) {
    if (!m_known || m_alias.empty()) return nullptr;
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "%s", m_alias.c_str());
        return buffer;
    }
    return m_alias.c_str();
}

// ------------------------------------------------------------------ mount paths

int TLMMmountPath::getMountPathListForCopy(uint32_t copyId, std::vector<MMMountPathStatusInfo>& list) {
    // Goes from the copy to its media group, from there to the volumes and their mount paths.
    // DISTINCT is needed because several volumes can share a path, and volumes without one drop
    // out. Offline paths are listed too, with their flag, after a fresh look at them.
    list.clear();
    MM_BEGIN("mm.getMountPathListForCopy")
    vh::mm::LookAgainAtOfflineMountPaths(*site);
    for (const DbRow& r : db.Query("SELECT DISTINCT mp.id, mp.offline, mp.type, mp.path FROM copies c"
                                   " JOIN volumes v ON v.media_group_id = c.media_group_id"
                                   " JOIN mount_paths mp ON mp.id = v.mount_path_id WHERE c.id = ? ORDER BY mp.id",
                                   {static_cast<int64_t>(copyId)})) {
        MMMountPathStatusInfo m;
        m.mountPathId = static_cast<uint32_t>(r.i(0));
        m.offline = r.i(1) != 0;
        m.type = static_cast<int32_t>(r.i(2));
        m.path = r.s(3);
        list.push_back(m);
    }
    return 0;
    MM_END
}

// The volume serves to find the mount path, and the flag applies to that path as a whole:
// mountActiveVol then passes by the other volumes on it as well. Bringing it back online resets
// the reason to 0. A volume without a mount path changes no row and is an error.
int TLMMmountPath::setMountPathOfflineByVolume(int volumeId, bool offline, int reason) {
    MM_BEGIN("mm.setMountPathOfflineByVolume")
    if (db.Exec("UPDATE mount_paths SET offline = ?, offline_reason = ? WHERE id ="
                " (SELECT mount_path_id FROM volumes WHERE id = ?)",
                {offline, offline ? reason : 0, volumeId}) == 0)
        return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(volumeId) + " has no mount path");
    return 0;
    MM_END
}

// ------------------------------------------------------------------ host facts

TLMMvarnholdInfo::TLMMvarnholdInfo(const char* clientName, MLMMessageInstance* msg)
    : TLMMbase(msg), m_client(clientName ? clientName : "") {}

// Gives -1 for a client without an entry as well as for a missing site or a failing database.
int TLMMvarnholdInfo::getHostAttribute() {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return -1;
    try {
        DbRow r;
        if (!site->db().QueryOne("SELECT value FROM host_attributes WHERE client = ?", {m_client}, r)) return -1;
        return static_cast<int>(r.i(0));
    } catch (const SiteDbError&) {
        return -1;
    }
}
