#include "tools/demo/MoverHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/IscsiTransport.h"
#include "platform/util/PrintableText.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/MountWait.h"
#include "tools/demo/Progress.h"

namespace vh {
namespace demo {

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
    // The site numbers jobs and archive files above its own random base, so that the ids
    // on media tell this site's backups from another's.
    vh::site::JobSpec job;
    job.opType = opType;
    job.client = kDemoClient;
    // A restore writes no id on media: it needs none of the ids the volumes carry.
    if (opType != 1) return site.site->NewReadingJobId(job);
    // A backup writes ids onto the volumes: none of them may be one that the catalog
    // names already, whatever the site's database remembers (it may have been put back
    // from an older copy). Ids outside the site's range (a damaged catalog line, a stray
    // file in a volume folder) are not the site's: they are named and left out, rather
    // than taking the site's ids to their end.
    vh::site::Site::IdFloor floor;
    std::vector<std::string> leftOut;
    std::vector<CatalogBackup> catalog;
    std::string why;
    if (LoadCatalog(site.folder, site.siteId, catalog, why)) {
        const auto take = [&](int64_t& top, int64_t id, const char* what) {
            if (site.site->IsOwnId(id)) {
                top = std::max(top, id);
            } else {
                leftOut.push_back(std::string(what) + " " + std::to_string(id) + " of the catalog");
            }
        };
        for (const CatalogBackup& b : catalog) {
            take(floor.job, b.jobId, "job id");
            for (const CatalogArchiveFile& af : b.archiveFiles) take(floor.archiveFile, af.id, "archive file id");
        }
    }
    const int64_t id = site.site->NewWritingJobId(job, floor, &leftOut);
    for (const std::string& what : leftOut) {
        const std::string text = "left out of the ids this backup is numbered above: " + what +
                                 " (outside the ids this site numbers in)";
        vh::PrintSafely(stderr, "demo: %s\n", text.c_str());
        TLlog(HostLogDef(), 1, "%s", text.c_str());
    }
    return id;
}

std::vector<int64_t> AddNewArchiveFiles(DemoSite& site, int64_t jobId, int count, const std::string& name) {
    std::vector<int64_t> ids;
    while (static_cast<int>(ids.size()) < count) {
        vh::site::ArchiveFileSpec spec;
        spec.jobId = jobId;
        spec.clientName = kDemoClient;
        spec.archGroupId = kDemoArchiveGroup;
        spec.quenfieldId = kDemoQuenfield;
        spec.name = name + " part " + std::to_string(ids.size() + 1);
        ids.push_back(site.site->NewArchiveFileId(spec));
    }
    return ids;
}

namespace {
LogCauseSource g_logCause = nullptr;
std::string BackupOfJobMeta(int64_t jobId) { return "demo.backupOfJob." + std::to_string(jobId); }
}  // namespace

void RecordBackupNumber(DemoSite& site, int64_t jobId, int number) {
    site.site->SetMeta(BackupOfJobMeta(jobId), std::to_string(number));
    // The backup's end: it is reported done only once every record of it (and this one)
    // would outlive a power cut.
    site.site->db().Flush();
}

int RecordedBackupNumber(DemoSite& site, int64_t jobId) {
    std::string text;
    if (!site.site->GetMeta(BackupOfJobMeta(jobId), text)) return 0;
    return std::atoi(text.c_str());
}

std::map<int64_t, int> RecordedBackups(DemoSite& site) {
    std::map<int64_t, int> out;
    const std::string prefix = BackupOfJobMeta(0).substr(0, BackupOfJobMeta(0).size() - 1);
    for (const vh::site::DbRow& r :
         site.site->db().Query("SELECT name, value FROM meta WHERE substr(name, 1, ?) = ?",
                               {static_cast<int64_t>(prefix.size()), prefix})) {
        const std::string digits = r.s(0).substr(prefix.size());
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const int number = std::atoi(r.s(1).c_str());
        if (number > 0) out[std::stoll(digits)] = number;
    }
    return out;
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

std::string LockHolderAdvice(const std::string& text) {
    if (text.find("another process has held its lock") == std::string::npos) return std::string();
    return "another process kept the site's database (site.db) locked for longer than a backup waits: a long "
           "restore, list or prune of the site, or a program that opened the database itself (`fuser -v SITE/site.db` "
           "names it); nothing of this backup is in the catalog: when that process has ended, back up again (and "
           "`demo prune` frees what this one wrote)";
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
    // A tape LUN whose target went away fails with a drive's number, or none: the lost
    // connection is the cause.
    const std::string lost = vh::scsi::LostIscsiConnection();
    if (!lost.empty()) out += "; " + lost;
    const std::string locked = LockHolderAdvice(out);
    if (!locked.empty()) out += "; " + locked;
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
        case vh::site::kMMErrNoTapeCanBeGiven: {
            const std::string advice = TapeSiteFullAdvice(site);
            if (!advice.empty()) out += "; " + advice;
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
