/*
 * Holds one process-wide callback through which site code asks the host about a job, guarded by a
 * mutex so that it can be set and used from different threads.
 */
#include "platform/site/SiteHostJobs.h"

#include <mutex>
#include <utility>

namespace vh {
namespace site {

namespace {

std::mutex& HostJobQueryLock() {
    static std::mutex lock;
    return lock;
}
HostJobQuery& TheHostJobQuery() {
    static HostJobQuery query;
    return query;
}

}  // namespace

void SetHostJobQuery(HostJobQuery query) {
    std::lock_guard<std::mutex> hold(HostJobQueryLock());
    TheHostJobQuery() = std::move(query);
}

HostJobState AskHostAboutJob(const std::string& siteFolder, int64_t jobId, std::string& why) {
    HostJobQuery query;
    {
        std::lock_guard<std::mutex> hold(HostJobQueryLock());
        // The query is copied under the lock and called after its release, so a slow host does not
        // block SetHostJobQuery, and a query may itself set another without deadlock.
        query = TheHostJobQuery();
    }
    why.clear();
    // Job ids of zero or less are answered here without asking the host.
    if (!query || jobId <= 0) return HostJobState::kNotNamed;
    return query(siteFolder, jobId, why);
}

}  // namespace site
}  // namespace vh
