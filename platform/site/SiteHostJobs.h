#pragma once
// What the host that runs a site's jobs holds of them in records of its own (a catalog of
// the backups it finished, say), apart from the site's database. The site's database may
// be older than what the jobs did (put back from a copy taken while a job ran, its log
// cut): a chunk it names as opened and never committed may belong to a job the host
// holds finished. Before anything of such a chunk is written over, the host is asked.
#include <cstdint>
#include <functional>
#include <string>

namespace vh {
namespace site {

// What the host's records say of a job.
enum class HostJobState {
    kNotNamed,    // the host names no such job finished (or keeps no records)
    kFinished,    // the host names the job finished
    kUnreadable,  // the host's records could not be read: `why` says why
};

// The host's answer for the job `jobId` of the site in `siteFolder`.
using HostJobQuery = std::function<HostJobState(const std::string& siteFolder, int64_t jobId, std::string& why)>;

// Sets the query of this process (an empty one: the host keeps no records of its jobs).
void SetHostJobQuery(HostJobQuery query);
// Asks the query set; kNotNamed without one.
HostJobState AskHostAboutJob(const std::string& siteFolder, int64_t jobId, std::string& why);

}  // namespace site
}  // namespace vh
