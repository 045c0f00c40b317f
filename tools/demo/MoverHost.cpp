#include "tools/demo/MoverHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mm/MMS2BaseError.h"
#include "tools/demo/Progress.h"

namespace vh {
namespace demo {
namespace {

// Serialises id allocation between demo hosts on one site: the ids are taken by
// registering them, so the lock is held only from the look-up to the insert.
class IdLock {
public:
    explicit IdLock(const std::string& siteFolder) {
        const std::string path = siteFolder + "/locks/demo-ids.lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    // The host signs the objects of a deduplicated backup itself.
    p.dedupDeviceParam = site.dedup ? 1 : 0;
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

namespace {
LogCauseSource g_logCause = nullptr;
std::string BackupOfJobMeta(int64_t jobId) { return "demo.backupOfJob." + std::to_string(jobId); }
}  // namespace

void RecordBackupNumber(DemoSite& site, int64_t jobId, int number) {
    site.site->SetMeta(BackupOfJobMeta(jobId), std::to_string(number));
}

int RecordedBackupNumber(DemoSite& site, int64_t jobId) {
    std::string text;
    if (!site.site->GetMeta(BackupOfJobMeta(jobId), text)) return 0;
    return std::atoi(text.c_str());
}

void SetLogCauseSource(LogCauseSource source) { g_logCause = source; }

std::string MediaErrorMeaning(int number) { return MMS2BaseError::getErrorMeaning(number); }

std::string MountPathCause(const DemoSite& site) {
    std::string out;
    const auto add = [&](const std::string& path, const std::string& text) {
        out += (out.empty() ? "" : "; ") + std::string("mount path ") + path + ": " + text;
    };
    std::vector<vh::site::MountPathRecord> paths;
    try {
        paths = site.site->MountPaths();
    } catch (const std::exception&) {
        return out;
    }
    for (const vh::site::MountPathRecord& m : paths) {
        struct statvfs st;
        if (::statvfs(m.path.c_str(), &st) != 0) {
            add(m.path, std::strerror(errno));
            continue;
        }
        if ((st.f_flag & ST_RDONLY) != 0) {
            add(m.path, std::strerror(EROFS));
            continue;
        }
        if (::access(m.path.c_str(), W_OK) != 0) {
            add(m.path, std::strerror(errno));
            continue;
        }
        const uint64_t reserve = static_cast<uint64_t>(vh::site::kDiskMediaReserveBytes);
        const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
        if (free <= reserve) {
            add(m.path, std::string(std::strerror(ENOSPC)) + " (" + FormatMB(free) + " free, the disk media keep " +
                            FormatMB(reserve) + " free)");
            continue;
        }
        if (m.capacity >= 0) {
            int64_t room = -1;
            try {
                room = site.site->MountPathFreeBytes(m.id);
            } catch (const std::exception&) {
            }
            if (room >= 0 && static_cast<uint64_t>(room) <= reserve) {
                add(m.path, "its room of " + FormatMB(static_cast<uint64_t>(m.capacity) - reserve) + " is used up");
            }
        }
    }
    return out;
}

std::string MoverError(const DemoSite& site, const DataMoverBase& mover, const char* fallback) {
    const char* text = mover.getErrorString();
    const bool ownText = text != nullptr && *text != '\0' && std::strcmp(text, fallback) != 0;
    std::string out = ownText ? text : fallback;
    const int number = mover.getErrorCode();
    if (number != 0) {
        const std::string meaning = MediaErrorMeaning(number);
        out += " (error " + std::to_string(number) + (meaning.empty() ? "" : ": " + meaning) + ")";
    }
    // A mover that kept no text of its own logged the cause before it failed.
    if (!ownText && g_logCause != nullptr) {
        const std::string cause = g_logCause();
        if (!cause.empty()) out += "; the log says: " + cause;
    }
    if (number == 0) return out;
    switch (number) {
        case MM_ERR_DISK_FULL:
        case MM_ERR_ACCESS_DENIED:
        case MM_ERR_NOT_FOUND:
        case MM_ERR_IO:
        case MM_ERR_UNREACHABLE:
        case vh::site::kMMErrNoSpareMedia:
        case DM_ERR_NO_SPARE_MEDIA:
        case vh::site::kMMErrMountPathOffline: {
            const std::string cause = MountPathCause(site);
            if (!cause.empty()) out += "; " + cause;
            break;
        }
        default:
            break;
    }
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
