// Media manager client: tape. Mounts load the medium into a drive of the library's pool
// and unmounts put it back (the site's library robot, platform/site/SiteTapeLibrary.h);
// the tape media's file-mark, soft-error and WORM records of volumes and drives.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/mm/MMSiteCall.h"
#include "platform/mm/MediaManager.h"
#include "platform/scsi/DriveReservations.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/UXScsiSense.h"
#include "platform/site/Site.h"
#include "platform/site/SiteHostJobs.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;

namespace {

void copyText(char* dst, size_t size, const std::string& src) { std::snprintf(dst, size, "%s", src.c_str()); }

void recordVolumeCall(SiteDb& db, int volumeId, const char* call) {
    db.Exec("INSERT INTO volume_calls (volume_id, call) VALUES (?, ?)", {volumeId, std::string(call)});
}

// A drive that has just taken a medium answers the first command of every initiator of
// this host with "medium may have changed", and may still be becoming ready. A library's
// mount waits for it with TEST UNIT READY before it reports the medium mounted, so that
// the mover's first command meets the medium as mounted. The wait is bounded and its end
// is no failure of the mount: a drive that never becomes ready is reported by the mover's
// own commands.
void WaitUntilDriveReady(const std::string& path) {
    UXScsiTarget target(path);
    if (!target.isOpen()) return;
    const vh::scsi::Cdb tur = vh::scsi::TestUnitReady();
    for (int poll = 0; poll < 32; ++poll) {
        vh::scsi::Reply r;
        try {
            r = target.execute(tur.data(), tur.size(), vh::scsi::Direction::kNone, nullptr, 0, 30000);
        } catch (const std::exception&) {
            return;
        }
        if (r.delivery != vh::scsi::Delivery::kDone || r.status != vh::scsi::kStatusCheckCondition) return;
        const UXScsiSense sense(r.sense);
        if (sense.key() == 6) continue;  // a unit attention is given once: ask again
        if (sense.key() == 2 && sense.asc() == 0x04 && (sense.ascq() == 0x01 || sense.ascq() == 0x07)) {
            vh::clk::SleepMs(1000);  // becoming ready
            continue;
        }
        return;
    }
}

// A library that keeps media mounted between jobs (the site's meta value
// "tape_keep_mounted" is 1) leaves a medium in its drive, where the last job left the
// tape, when the job unmounts it; the next mount of the volume finds it there.
bool KeepsMediaMounted(Site& site) {
    std::string value;
    return site.GetMeta("tape_keep_mounted", value) && value == "1";
}

// A library whose drives other hosts use outside this media manager's knowledge (the
// site's meta value "tape_drive_sharing" is 1) hands a medium to every job that asks:
// only the drive's own reservation keeps the jobs apart.
bool SharesDrives(Site& site) {
    std::string value;
    return site.GetMeta("tape_drive_sharing", value) && value == "1";
}

// Whether the process of a reservation still runs: a job that died (killed, crashed)
// holds nothing, whatever its record still says.
bool ProcessAlive(int64_t pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ReservationNoteName(int64_t reservationId) {
    return "reservation_process_started." + std::to_string(reservationId);
}

}  // namespace

namespace vh {
namespace mm {

void NoteReservationProcess(SiteDb& db, int64_t reservationId) {
    const long self = static_cast<long>(::getpid());
    db.Exec("INSERT OR REPLACE INTO meta (name, value) VALUES (?, ?)",
            {ReservationNoteName(reservationId), std::to_string(vh::scsi::ProcessStartTime(self))});
}

bool ReservationProcessLives(SiteDb& db, int64_t reservationId, int64_t pid) {
    DbRow note;
    if (!db.QueryOne("SELECT value FROM meta WHERE name = ?", {ReservationNoteName(reservationId)}, note))
        return ProcessAlive(pid);
    const unsigned long long started = std::strtoull(note.s(0).c_str(), nullptr, 10);
    return started != 0 && vh::scsi::ProcessLives(static_cast<long>(pid), started);
}

void EndReservation(SiteDb& db, int64_t reservationId) {
    db.Exec("DELETE FROM reservations WHERE id = ?", {reservationId});
    db.Exec("DELETE FROM meta WHERE name = ?", {ReservationNoteName(reservationId)});
}

}  // namespace mm
}  // namespace vh

// ------------------------------------------------------------------ mounts

// A tape medium serves one job at a time: its drive reads and writes one stream, and a
// job that appends positions the tape where the job before it left the data. So a job
// takes the volume here, before its medium is loaded, in the same transaction as it
// looks for another holder; while a live job of another process holds the volume
// mounted, the answer is "drive in use", which the mover's mount retry policy waits out.
// The claim is this reservation's record with the volume mounted; its unmount, or the
// end of the reservation, gives the volume back.
int TLMMreserveMount::claimTapeVolume(Site& site, int volumeId, int mediaGroupId, bool& made) {
    made = false;
    SiteDb& db = site.db();
    SiteDb::Tx tx(db);
    if (!SharesDrives(site)) {
        for (const DbRow& r : db.Query("SELECT r.id, r.job_id, r.pid, COALESCE(d.path, '') FROM reservations r"
                                       " LEFT JOIN drives d ON d.id = r.drive_id"
                                       " WHERE r.volume_id = ? AND r.mounted = 1 AND r.valid = 1 AND r.id != ?",
                                       {volumeId, m_reservationId})) {
            // The movers of one process share its drives under the per-drive lock of
            // the tape layer, and a host that mounts again in the same process knows what
            // it holds: only the live jobs of other processes count here.
            if (r.i(2) == static_cast<int64_t>(::getpid())) continue;
            if (!vh::mm::ReservationProcessLives(db, r.i(0), r.i(2))) {
                // The job that made it is gone and will never end it: the reservation
                // ends here, so that nobody else meets it again.
                vh::mm::EndReservation(db, r.i(0));
                continue;
            }
            const std::string drive = r.s(3).empty() ? std::string() : " " + r.s(3);
            return setError(vh::site::kMMErrDriveInUse,
                            "the drive" + drive + " holding volume " + std::to_string(volumeId) +
                                " is in use by job " + std::to_string(r.i(1)) + " (reservation " +
                                std::to_string(r.i(0)) + "); try again when it is done");
        }
    }
    if (m_reservationId == 0) {
        db.Exec("INSERT INTO reservations (rcid, job_id, client, media_group_id, volume_id, drive_id, drive_pool_id,"
                " mounted, valid, pid) VALUES (?, ?, ?, ?, ?, 0, -1, 1, 1, ?)",
                {m_rcid, m_contextId, m_client, mediaGroupId, volumeId, static_cast<int64_t>(::getpid())});
        m_reservationId = static_cast<int>(db.LastInsertId());
        vh::mm::NoteReservationProcess(db, m_reservationId);
        made = true;
    } else {
        db.Exec("UPDATE reservations SET volume_id = ?, mounted = 1 WHERE id = ?", {volumeId, m_reservationId});
    }
    tx.Commit();
    return 0;
}

void TLMMreserveMount::dropTapeClaim(Site& site, bool made) {
    if (m_reservationId == 0) return;
    try {
        if (made) {
            vh::mm::EndReservation(site.db(), m_reservationId);
            m_reservationId = 0;
        } else {
            site.db().Exec("UPDATE reservations SET mounted = 0 WHERE id = ?", {m_reservationId});
        }
    } catch (const vh::site::SiteDbError&) {
        // The mount's own failure is what the caller reports.
    }
}

int TLMMreserveMount::mountTapeMedium(Site& site, int volumeId, int previousVolumeId, int previousDriveId) {
    int error = 0;
    std::string text;
    if (previousVolumeId != 0 && previousVolumeId != volumeId &&
        !vh::site::UnloadTapeMedium(site, previousVolumeId, error, text))
        return setError(error, text);
    // A medium kept mounted is left where the last job left it only while the media
    // manager remembers that position (the cached mark of a write); otherwise the
    // library takes it out and loads it again, so the tape stands at its beginning.
    if (KeepsMediaMounted(site)) {
        const vh::site::TapeVolumeFacts kept = vh::site::TapeVolume(site, volumeId);
        if (kept.driveId != 0 && kept.cachedKind != 1 && !vh::site::UnloadTapeMedium(site, volumeId, error, text))
            return setError(error, text);
    }
    vh::site::TapeMountFacts facts;
    // A drive that a job of another site's library holds (the drive serves both
    // libraries) is waited for here, for the drive itself, as a job of this site waits
    // on the drive's lock: not a whole mount retry, and a restore does not fail for it.
    // The wait is outside the site's transactions, so that the site's other jobs go on.
    const int64_t deadline = vh::clk::MonotonicMs() + static_cast<int64_t>(vh::site::kDriveOfAnotherLibraryWaitMs);
    for (int attempt = 0;; ++attempt) {
        std::string busyDrive;
        if (vh::site::LoadTapeMedium(site, volumeId, previousDriveId, facts, error, text, &busyDrive)) break;
        // A drive found free that still refuses the load (another job took it first) is
        // asked again at the wait's own pace, not at once.
        if (attempt > 0 && !busyDrive.empty()) vh::clk::SleepMs(1000);
        const int64_t left = deadline - vh::clk::MonotonicMs();
        if (busyDrive.empty() || left <= 0 ||
            !vh::site::WaitForDriveOfAnotherLibrary(busyDrive, vh::site::TapeMediumImage(site.db(), volumeId),
                                                    static_cast<uint64_t>(left))) {
            // A drive that keeps another site's medium until its slot folder is back
            // frees when that folder is there again.
            if (!busyDrive.empty()) m_awaited = vh::site::DriveFreedByFolder(busyDrive);
            return setError(error, text);
        }
    }
    m_driveId = facts.driveId;
    m_drivePoolId = facts.drivePoolId;
    m_hwCompression = facts.hwCompression;
    m_driveInfo = MMDriveInfoForDM();
    m_driveInfo.driveId = facts.driveId;
    m_driveInfo.drivePoolId = facts.drivePoolId;
    m_driveInfo.driveType = facts.driveType;
    m_driveInfo.detailOptions = facts.detailOptions;
    copyText(m_driveInfo.drivePath, sizeof(m_driveInfo.drivePath), facts.drivePath);
    copyText(m_driveInfo.serialNumber, sizeof(m_driveInfo.serialNumber), facts.driveSerial);
    copyText(m_mediaInfo.mountPath, sizeof(m_mediaInfo.mountPath), facts.drivePath);
    vh::site::TapeOmlSpec oml;
    if (vh::site::TapeOmlFor(site.db(), volumeId, facts.driveId, oml)) {
        m_omlParams.flags = oml.flags;
        m_omlParams.uniqueMediaId = oml.uniqueMediaId;
        m_omlParams.driveSerialNumber = oml.driveSerial;
        for (int k = 0; k < 3; ++k) m_omlParams.keyNumbers[k] = oml.keyNumbers[k];
    }
    // The numbers of the persistent reservation key, unless the site set some: the
    // drive, the job and the process, so that two jobs reserve under two keys.
    if (m_omlParams.keyNumbers[0] == 0 && m_omlParams.keyNumbers[1] == 0 && m_omlParams.keyNumbers[2] == 0) {
        m_omlParams.keyNumbers[0] = facts.driveId;
        m_omlParams.keyNumbers[1] = static_cast<int32_t>(m_contextId % 1000000);
        m_omlParams.keyNumbers[2] = static_cast<int32_t>(::getpid() % 1000000);
    }
    vh::site::TapeLabel label;
    if (vh::site::TapeLabelOf(site.db(), volumeId, label)) {
        m_omlParams.labelKnown = true;
        m_omlParams.labelVolId = label.volId;
        m_omlParams.labelCreateTime = label.createTime;
        if (m_omlParams.uniqueMediaId.empty()) m_omlParams.uniqueMediaId = label.uniqueMediaId;
    }
    WaitUntilDriveReady(facts.drivePath);
    return 0;
}

int TLMMreserveMount::unloadTapeMedium(int volumeId) {
    return onSite("mm.unloadMedium", [&](Site& site, SiteDb& db) {
        int error = 0;
        std::string text;
        if (!vh::site::IsTapeVolume(db, volumeId) || KeepsMediaMounted(site) ||
            vh::site::UnloadTapeMedium(site, volumeId, error, text)) return 0;
        return setError(error, text);
    });
}

int TLMMreserveMount::loadNextTapeMedium(int mediaGroupId) {
    return onSite("mm.loadMedium", [&](Site& site, SiteDb& db) {
        DbRow next;
        if (!db.QueryOne("SELECT v.id FROM volumes v JOIN tape_media t ON t.volume_id = v.id"
                         " WHERE v.media_group_id = ? AND v.full = 0 ORDER BY v.id LIMIT 1",
                         {mediaGroupId}, next))
            return 0;
        int error = 0;
        std::string text;
        vh::site::TapeMountFacts facts;
        if (!vh::site::LoadTapeMedium(site, static_cast<int>(next.i(0)), m_driveId, facts, error, text))
            return setError(error, text);
        return 0;
    });
}

// ------------------------------------------------------------------ volume records

int TLMMvolInfo::resetFileMarker(int /*flag*/) {
    return onSite("mm.resetFileMarker", [&](Site&, SiteDb& db) {
        if (db.Exec("UPDATE volumes SET cached_fm = -1, cached_fm_kind = 0 WHERE id = ?", {m_volumeId}) == 0)
            return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(m_volumeId) + " does not exist");
        recordVolumeCall(db, m_volumeId, "resetFileMarker");
        return 0;
    });
}

int TLMMvolInfo::incrSoftErrors(int count, int /*kind*/) {
    return onSite("mm.incrSoftErrors", [&](Site&, SiteDb& db) {
        DbRow r;
        if (!db.QueryOne("SELECT 1 FROM volumes WHERE id = ?", {m_volumeId}, r))
            return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(m_volumeId) + " does not exist");
        vh::site::AddVolumeSoftErrors(db, m_volumeId, count);
        recordVolumeCall(db, m_volumeId, "incrSoftErrors");
        return 0;
    });
}

int TLMMvolInfo::setMediaWorm(int type) {
    return onSite("mm.setMediaWorm", [&](Site&, SiteDb& db) {
        DbRow r;
        if (!db.QueryOne("SELECT 1 FROM volumes WHERE id = ?", {m_volumeId}, r))
            return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(m_volumeId) + " does not exist");
        vh::site::SetVolumeWormType(db, m_volumeId, type);
        recordVolumeCall(db, m_volumeId, "setMediaWorm");
        return 0;
    });
}

namespace {

// The opening row `r` (chunk_id, afile_id, chunk_seq_no, file_marker, job_id), with
// whether the archive manager holds the chunk committed and, where it does not, what the
// host's records say of the job.
void TakeOpening(Site& site, SiteDb& db, const DbRow& r, MMTapeChunkOpening& out) {
    out.known = true;
    out.chunkId = r.i(0);
    out.afileId = r.i(1);
    out.chunkSeqNo = r.i(2);
    out.fileMarker = r.i(3);
    out.jobId = r.i(4);
    DbRow c;
    out.committed = db.QueryOne("SELECT 1 FROM chunks WHERE id = ? AND phase = 2", {out.chunkId}, c);
    if (out.committed) return;
    switch (vh::site::AskHostAboutJob(site.Folder(), out.jobId, out.hostWhy)) {
    case vh::site::HostJobState::kNotNamed: out.hostState = 0; break;
    case vh::site::HostJobState::kFinished: out.hostState = 1; break;
    case vh::site::HostJobState::kUnreadable: out.hostState = -1; break;
    }
}

// The opening of a volume at a file mark, or the last one of a chunk id on it.
int FindOpening(Site& site, SiteDb& db, int volumeId, bool byChunkId, int64_t value, MMTapeChunkOpening& out) {
    DbRow r;
    if (db.QueryOne(byChunkId ? "SELECT chunk_id, afile_id, chunk_seq_no, file_marker, job_id FROM tape_chunk_openings"
                                " WHERE volume_id = ? AND chunk_id = ? ORDER BY file_marker DESC LIMIT 1"
                              : "SELECT chunk_id, afile_id, chunk_seq_no, file_marker, job_id FROM tape_chunk_openings"
                                " WHERE volume_id = ? AND file_marker = ?",
                    {volumeId, value}, r))
        TakeOpening(site, db, r, out);
    return 0;
}

}  // namespace

int TLMMvolInfo::recordTapeChunkOpening(int64_t chunkId, int64_t afileId, int64_t chunkSeqNo, int64_t fileMarker,
                                        int64_t jobId) {
    return onSite("mm.recordTapeChunkOpening", [&](Site&, SiteDb& db) {
        db.Exec("INSERT OR REPLACE INTO tape_chunk_openings (volume_id, file_marker, chunk_id, afile_id, chunk_seq_no,"
                " job_id) VALUES (?, ?, ?, ?, ?, ?)",
                {m_volumeId, fileMarker, chunkId, afileId, chunkSeqNo, jobId});
        // On disk before the chunk's first byte reaches the medium: the drive syncs the
        // medium at the chunk's file mark, and a power cut after that with the opening
        // lost would leave a file past the counted ones that no record names, which
        // every later append refuses as another's. With the opening kept, the next
        // append knows the file as the one a dead job of this site left.
        db.Flush();
        return 0;
    });
}

int TLMMvolInfo::tapeChunkOpeningAt(int64_t fileMarker, MMTapeChunkOpening& out) {
    out = MMTapeChunkOpening();
    return onSite("mm.tapeChunkOpening",
                  [&](Site& site, SiteDb& db) { return FindOpening(site, db, m_volumeId, false, fileMarker, out); });
}

int TLMMvolInfo::tapeChunkOpeningOf(int64_t chunkId, MMTapeChunkOpening& out) {
    out = MMTapeChunkOpening();
    return onSite("mm.tapeChunkOpening",
                  [&](Site& site, SiteDb& db) { return FindOpening(site, db, m_volumeId, true, chunkId, out); });
}

int TLMMvolInfo::tapeChunkWithoutOpening(int64_t chunkId, int64_t afileId, int64_t chunkSeqNo,
                                         MMTapeChunkOpening& out) {
    out = MMTapeChunkOpening();
    return onSite("mm.tapeChunkOpening", [&](Site& site, SiteDb& db) {
        DbRow r;
        if (db.QueryOne("SELECT 1 FROM tape_chunk_openings WHERE volume_id = ? LIMIT 1", {m_volumeId}, r)) return 0;
        DbRow c;
        if (chunkId > 0) {
            if (!db.QueryOne("SELECT id, afile_id, job_id FROM chunks WHERE id = ? AND volume_id = ?",
                             {chunkId, m_volumeId}, c))
                return 0;
        } else if (db.QueryOne("SELECT c.id, ca.afile_id, c.job_id FROM chunk_afiles ca"
                               " JOIN chunks c ON c.id = ca.chunk_id"
                               " WHERE ca.afile_id = ? AND ca.seq_no = ? AND c.volume_id = ? AND c.phase = 2"
                               " ORDER BY c.id DESC LIMIT 1",
                               {afileId, chunkSeqNo, m_volumeId}, c)) {
            // The archive file's chunk of that number is committed on this volume.
        } else if (!db.QueryOne("SELECT id, afile_id, job_id FROM chunks WHERE afile_id = ? AND volume_id = ?"
                                " AND phase != 2 ORDER BY id DESC LIMIT 1",
                                {afileId, m_volumeId}, c)) {
            return 0;
        }
        DbRow row;
        row.cols = {c.cols.at(0), c.cols.at(1), vh::site::DbValue(chunkSeqNo), vh::site::DbValue(int64_t(-1)),
                    c.cols.at(2)};
        TakeOpening(site, db, row, out);
        return 0;
    });
}

// ------------------------------------------------------------------ drive records

int TLMMdriveInfo::incrNumSoftErrs(int count) {
    return onSite("mm.incrNumSoftErrs", [&](Site&, SiteDb& db) {
        DbRow r;
        if (!db.QueryOne("SELECT 1 FROM drives WHERE id = ?", {m_driveId}, r))
            return setError(vh::site::kMMErrNoSite, "drive " + std::to_string(m_driveId) + " does not exist");
        vh::site::AddDriveSoftErrors(db, m_driveId, count);
        return 0;
    });
}
