#include "tools/demo/MountWait.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/base/TLPI.h"
#include "platform/jm/JobManager.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/mm/MediaManager.h"
#include "platform/mm/MountPathPresence.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tools/demo/MoverHost.h"

namespace vh {
namespace demo {
namespace {

// How often the watcher looks (real time): often enough for a countdown by the second.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
// The source file of the mover whose pauses are mount retries.
const char* const kRetrySource = "DataMoverBaseMountRetry.cpp";

bool EndsWith(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

namespace {

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How long the mover's mount retries wait before a backup fails, as its settings make it.
std::string RetryLength() {
    TLPI_Varnhold settings;
    const int tries = std::max(0, settings.getDMMaxMountRetry(true));
    const int minutes = settings.getDMMaxRetrySleepTime(true);
    const int seconds = minutes >= 1 ? minutes * 60 : 120;
    return "the backup tries again " + std::to_string(tries) + " times, " + std::to_string(seconds) +
           " s apart, then fails";
}

}  // namespace

std::string MountWaitReason(const DemoSite& site) {
    try {
        const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
        size_t full = 0;
        for (const auto& v : volumes) full += v.full ? 1 : 0;
        // A disk volume whose folder is not on its mount path (a disk not mounted, a
        // folder renamed away) is missing, whatever it is marked: counted among the full
        // ones, it would send the user to make room rather than to bring the disk back.
        std::vector<std::string> missing;
        std::string olderCopy;  // why a volume older than the records takes no writes
        size_t missingVolumes = 0, fullOthers = 0, others = 0;
        if (!site.tape) {
            for (const auto& v : volumes) {
                const vh::site::MountPathRecord mp =
                    v.mountPathId != 0 ? site.site->MountPath(v.mountPathId) : vh::site::MountPathRecord();
                const bool gone = !mp.path.empty() && mp.type == 0 &&
                                  !IsFolder(vh::site::Site::DiskVolumeFolder(mp.path, v.id));
                const std::string older =
                    gone || mp.path.empty() ? std::string() : vh::mm::VolumeAgeRefusal(*site.site, mp.path, mp.type, v.id);
                if (gone) {
                    ++missingVolumes;
                    if (std::find(missing.begin(), missing.end(), mp.path) == missing.end()) missing.push_back(mp.path);
                } else if (!older.empty()) {
                    if (olderCopy.empty()) olderCopy = older;
                } else {
                    ++others;
                    fullOthers += v.full ? 1 : 0;
                }
            }
        }
        if (!olderCopy.empty() && missing.empty() && fullOthers == others) return "the right disk: " + olderCopy;
        if (!missing.empty() && fullOthers == others) {
            std::string names;
            for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
            std::string text = "mount path" + std::string(missing.size() > 1 ? "s " : " ") + names +
                               (missing.size() > 1 ? " are" : " is") +
                               " missing (the volume folder the site made there is not there: is its disk mounted?)"
                               " to come back";
            if (others > 0)
                text += others == 1 ? "; the other volume is full"
                                    : "; the other " + std::to_string(others) + " volumes are full";
            return text;
        }
        if (!volumes.empty() && full == volumes.size()) {
            if (site.tape) {
                bool passing = false;
                for (const auto& v : volumes) passing = passing || vh::site::TapeFullReasonPasses(v.fullReason);
                if (passing) {
                    // A tape marked full for a reason that passes (write protection, a
                    // drive busy) is handed out again by prune, which does not run beside
                    // a backup.
                    return "a tape medium with room: every one of the site's " + std::to_string(volumes.size()) +
                           " tape media is full, some for a reason that passes (a write-protected tape, a busy "
                           "drive): " + RetryLength() + "; or stop this backup (Ctrl-C), clear the cause, run `demo "
                           "prune --site " + site.folder + "` (which hands those tapes out again) and back up again, "
                           "or back up to a new site. Restores of this site run meanwhile";
                }
                // A full tape is not written again, and a site takes no tapes after it
                // is made: the wait ends only in the mover's failure. Say so at once.
                // (A backup that finds them so before it begins fails at once:
                // TapeSiteFullRefusal.)
                return "a tape medium with room: every one of the site's " + std::to_string(volumes.size()) +
                       " tape media is full, and a full tape is not written again nor a tape added to a site;"
                       " stop this backup (Ctrl-C) and back up to a new site with more --tape drives or a larger"
                       " --tape-mb. Restores of this site run meanwhile";
            }
            // Room comes back only by someone's hand: say which, and how long the wait
            // is. Prune frees what failed backups left, but not beside a running backup.
            return "a volume with free space (all " + std::to_string(volumes.size()) +
                   " volumes of the media group are full): " + RetryLength() +
                   "; room made on the mount paths ends the wait. Or stop this backup (Ctrl-C), then run `demo prune "
                   "--site " + site.folder + "` (which frees what failed or killed backups left) and back up again, "
                   "or back up to a new site with more room";
        }
        for (const auto& m : site.site->MountPaths()) {
            if (m.offline) return "mount path " + m.path + " to come online";
        }
    } catch (const std::exception&) {
        // The reason is only a hint; the wait itself is reported all the same.
    }
    return "a volume to mount";
}

namespace {

// The number of the site's tapes when every one is full for good, else 0.
size_t TapesFullForGood(const DemoSite& site) {
    if (!site.tape) return 0;
    const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
    for (const auto& v : volumes) {
        if (!v.full || vh::site::TapeFullReasonPasses(v.fullReason)) return 0;
    }
    return volumes.size();
}

const char* const kNewTapeSite =
    "back up to a new site (another --site) with more --tape drives or a larger --tape-mb. Restores and lists of "
    "this site still run";

}  // namespace

std::string TapeSiteFullRefusal(const DemoSite& site) {
    const size_t tapes = TapesFullForGood(site);
    if (tapes == 0) return std::string();
    return "every one of the site's " + std::to_string(tapes) +
           " tape media is full, and a full tape is not written again nor a tape added to a site, so the backup "
           "would wait for a tape nothing can give: " + kNewTapeSite;
}

std::string TapeSiteFullAdvice(const DemoSite& site) {
    size_t tapes = 0;
    try {
        tapes = TapesFullForGood(site);
    } catch (const std::exception&) {
        return std::string();  // only a hint beside the mover's own words
    }
    if (tapes == 0) return std::string();
    return "every one of the site's " + std::to_string(tapes) +
           " tape media is full, and a full tape is not written again nor a tape added to a site, so the backup "
           "failed at once rather than wait for a tape nothing can give; nothing of it is in the catalog: " +
           kNewTapeSite;
}

MountWaitWatcher::MountWaitWatcher(const DemoSite& site, int64_t jobId, Progress& progress)
    : m_site(site),
      m_jobId(jobId),
      m_progress(progress),
      m_sleepsSeen(vh::KoSleepCount()),
      m_endedByCauseSeen(vh::mm::MountWaitsEndedByTheirCause()) {
    m_thread = std::thread([this] { Run(); });
}

MountWaitWatcher::~MountWaitWatcher() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void MountWaitWatcher::Run() {
    std::unique_lock<std::mutex> lk(m_mutex);
    while (!m_stop) {
        // Real time on purpose: the library's clock may be scaled, and the library's own
        // sleep would count this pause among the mover's.
        m_cv.wait_for(lk, kPollPeriod, [this] { return m_stop; });
        if (m_stop) break;
        lk.unlock();
        Poll();
        lk.lock();
    }
}

void MountWaitWatcher::Poll() {
    // A pause of the retry policy that began since the last look: its end is now plus its
    // length, paced as the library's clock paces it.
    const uint64_t sleeps = vh::KoSleepCount();
    bool freshPause = false;
    if (sleeps != m_sleepsSeen) {
        const std::vector<vh::KoSleepCall> calls = vh::KoSleepCalls();
        const uint64_t fresh = std::min<uint64_t>(sleeps - m_sleepsSeen, calls.size());
        for (size_t k = calls.size() - static_cast<size_t>(fresh); k < calls.size(); ++k) {
            if (!EndsWith(calls[k].file, kRetrySource)) continue;
            const double scale = vh::clk::GetScale();
            m_knowEnd = true;
            freshPause = true;
            m_end = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(std::llround(calls[k].ms * scale)));
        }
        m_sleepsSeen = sleeps;
    }

    bool waiting = false;
    try {
        const vh::site::JobRecord job = m_site.site->Job(m_jobId);
        waiting = job.known && job.state == TL_JOB_STATE_WAITING;
    } catch (const std::exception&) {
        return;  // the site is busy: look again next time
    }
    if (!waiting) {
        if (m_waiting) {
            if (!m_awaited.empty() && vh::mm::MountWaitsEndedByTheirCause() != m_endedByCauseSeen)
                m_progress.ResumedBecause(m_awaited + " is there again, and the mount is tried again at once");
            else
                m_progress.Resumed();
        }
        m_waiting = false;
        m_awaited.clear();
        // Counted while the job runs: a wait that begins next is told whether its own
        // cause ended it.
        m_endedByCauseSeen = vh::mm::MountWaitsEndedByTheirCause();
        m_knowEnd = false;
        m_pollsWithoutEnd = 0;
        return;
    }
    // The mover records the job as waiting just before its pause begins: give the pause
    // a moment to show, so that the wait is told with its end.
    if (!m_knowEnd && ++m_pollsWithoutEnd <= 3) return;
    // A retry that failed again starts a new pause, possibly before this watcher saw the
    // job running in between: a new wait all the same.
    const bool newWait = !m_waiting || freshPause;
    // A refusal whose cause ends by a folder coming back names that folder and the
    // media manager's words; others are told from the site's records.
    const vh::mm::MountRefusalFacts refusal = vh::mm::LastMountRefusal(m_jobId);
    std::string what;
    if (!refusal.awaited.empty()) {
        what = "the folder " + refusal.awaited + " to be there again (" + refusal.text +
               "); the backup goes on as soon as it is, or fails once its tries are used up";
        m_awaited = refusal.awaited;
    } else {
        what = MountWaitReason(m_site);
    }
    std::string retry;
    if (m_knowEnd) {
        // Seconds of the library's clock, which a scaled clock shortens in real time.
        const double scale = vh::clk::GetScale();
        const auto left = std::chrono::duration<double>(m_end - std::chrono::steady_clock::now()).count();
        const long seconds = left <= 0 || scale <= 0 ? 0 : std::lround(left / scale);
        retry = "in " + std::to_string(seconds) + " s";
    }
    if (newWait) {
        ++m_waits;
        TLlog(HostLogDef(), 1, "Job %lld waits for %s%s", static_cast<long long>(m_jobId), what.c_str(),
              retry.empty() ? "" : ("; next try " + retry).c_str());
    }
    m_waiting = true;
    m_progress.Waiting(what, retry, newWait);
}

}  // namespace demo
}  // namespace vh
