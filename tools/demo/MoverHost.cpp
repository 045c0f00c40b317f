#include "tools/demo/MoverHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace vh {
namespace demo {
namespace {

// Serialises id allocation between demo hosts on one site: the ids are taken by
// registering them, so the lock is held only from the look-up to the insert.
class IdLock {
public:
    explicit IdLock(const std::string& siteFolder) {
        const std::string path = siteFolder + "/locks/demo-ids.lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~IdLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    IdLock(const IdLock&) = delete;
    IdLock& operator=(const IdLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace

DMInitParams StreamParams(const DemoSite& site, int64_t jobId, bool writeMode) {
    DMInitParams p;
    p.mediaGroupId = site.mediaGroupId;
    p.copyId = site.copyId;
    p.quenfieldId = kDemoQuenfield;
    p.archiveGroupId = kDemoArchiveGroup;
    p.streamId = kDemoStream;
    p.jobId = jobId;
    p.writeMode = writeMode;
    std::strncpy(p.varnholdClientName, kDemoClient, sizeof(p.varnholdClientName) - 1);
    return p;
}

int64_t AddNewJob(DemoSite& site, int opType) {
    IdLock lock(site.folder);
    int64_t id = 1001;
    while (site.site->Job(id).known) ++id;
    vh::site::JobSpec job;
    job.jobId = id;
    job.opType = opType;
    job.client = kDemoClient;
    site.site->AddJob(job);
    return id;
}

std::vector<int64_t> AddNewArchiveFiles(DemoSite& site, int64_t jobId, int count, const std::string& name) {
    IdLock lock(site.folder);
    std::vector<int64_t> ids;
    int64_t id = 101;
    while (static_cast<int>(ids.size()) < count) {
        while (site.site->ArchiveFile(id).known) ++id;
        vh::site::ArchiveFileSpec spec;
        spec.id = id;
        spec.jobId = jobId;
        spec.clientName = kDemoClient;
        spec.archGroupId = kDemoArchiveGroup;
        spec.quenfieldId = kDemoQuenfield;
        spec.name = name + " part " + std::to_string(ids.size() + 1);
        site.site->AddArchiveFile(spec);
        ids.push_back(id);
        ++id;
    }
    return ids;
}

std::string MoverError(const DataMoverBase& mover, const char* fallback) {
    const char* text = mover.getErrorString();
    std::string out = text != nullptr && *text != '\0' ? text : fallback;
    if (mover.getErrorCode() != 0) out += " (error " + std::to_string(mover.getErrorCode()) + ")";
    return out;
}

_TlLogDef* HostLogDef() {
    static _TlLogDef* def = [] {
        _TlLogDef* d = new _TlLogDef;
        InitTLlog(d, "DEMO       ", "nDEMO", static_cast<long>(::getpid()));
        return d;
    }();
    return def;
}

}  // namespace demo
}  // namespace vh
