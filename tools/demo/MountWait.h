#pragma once
// Tells the user when the data mover stands still in its mount retry policy. The mover
// waits there on the host's own thread (inside WritePipeLineBuffer, Open or a read) for
// minutes at a time, so the host cannot ask it anything meanwhile; it learns of the
// wait from what the wait leaves behind instead:
//   - the job manager's record of the job turns to "waiting" for the length of it
//     (the site's job state), and
//   - the utility library's sleep records every pause with its length and the source
//     file that asked for it, so the retry's pause tells when the next try comes.
// What the mover waits for is read from the site: a media group whose volumes are all
// full, a mount path set offline, or else a refused mount.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/demo/DemoSite.h"
#include "tools/demo/Progress.h"

namespace vh {
namespace demo {

// Watches job `jobId` on a thread of its own from construction to destruction and
// reports its waits to `progress` (and to the host log, once per wait).
class MountWaitWatcher {
public:
    MountWaitWatcher(const DemoSite& site, int64_t jobId, Progress& progress);
    ~MountWaitWatcher();
    MountWaitWatcher(const MountWaitWatcher&) = delete;
    MountWaitWatcher& operator=(const MountWaitWatcher&) = delete;

    // Waits seen so far.
    int waits() const { return m_waits.load(); }

private:
    void Run();
    void Poll();

    DemoSite m_site;
    int64_t m_jobId;
    Progress& m_progress;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::atomic<int> m_waits{0};
    // The retry pause last seen: how many sleeps the process had made, and when the
    // pause ends (steady clock, real time).
    uint64_t m_sleepsSeen = 0;
    bool m_waiting = false;
    bool m_knowEnd = false;
    int m_pollsWithoutEnd = 0;
    std::chrono::steady_clock::time_point m_end;
    // The folder the wait waits for (the media manager's refusal names it; "" none), and
    // how many waits of the process had ended because such a folder came back when the
    // job was last seen running.
    std::string m_awaited;
    uint64_t m_endedByCauseSeen = 0;
    std::thread m_thread;
};

// What a mover that cannot mount a volume of the site waits for, from the site's
// records: "a volume with free space (all 3 volumes of the media group are full)",
// "mount path /x to come online", or "a volume to mount".
std::string MountWaitReason(const DemoSite& site);

// Why a backup of the tape site `site` cannot begin: every one of its tapes is full for
// good (nothing frees a tape, and a site takes no tape after it is made), so the mover
// would only wait out its mount retries; "" when a tape may take it.
std::string TapeSiteFullRefusal(const DemoSite& site);
// What to do when the tapes of the site `site` filled up for good while a backup wrote
// (the media manager then gives no tape, and the mover fails at once); "" when a tape
// may still take data.
std::string TapeSiteFullAdvice(const DemoSite& site);

}  // namespace demo
}  // namespace vh
