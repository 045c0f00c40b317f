#include "tools/demo/MoverHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/mm/MMS2BaseError.h"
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
    return site.site->NewJobId(job);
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
}  // namespace

void SetLogCauseSource(LogCauseSource source) { g_logCause = source; }

std::string MediaErrorMeaning(int number) {
    const auto os = [](int e) { return std::string(std::strerror(e)); };
    switch (number) {
        case MM_ERR_INVALID_ARGUMENT: return "the media were asked with an invalid argument";
        case MM_ERR_NO_MEMORY: return os(ENOMEM);
        case MM_ERR_DISK_FULL: return "the mount path is full: " + os(ENOSPC);
        case MM_ERR_ACCESS_DENIED: return "the mount path refused access: " + os(EACCES) + " or " + os(EROFS);
        case MM_ERR_NOT_FOUND: return "a file or folder of the volume, or a record of the site, is missing: " + os(ENOENT);
        case MM_ERR_GENERIC: return "a failure of the media that the number does not name more closely";
        case MM_ERR_IO: return "the storage failed: " + os(EIO);
        case MM_ERR_EXISTS: return "a file of the volume exists already: " + os(EEXIST);
        case MM_ERR_UNREACHABLE: return "the storage cannot be reached";
        case vh::site::kMMErrNoSpareMedia:
        case DM_ERR_NO_SPARE_MEDIA: return "no volume of the media group has free space left";
        case vh::site::kMMErrVolumeNotReserved: return "the volume is not reserved for this job";
        case vh::site::kMMErrMountPathOffline: return "the mount path is offline";
        case 1005: return "a chunk file is missing from its volume folder";
        case MM_ERR_INDEX_DAMAGED: return "an index file of the deduplicated store is damaged";
        case MM_ERR_CHUNK_CRC: return "a chunk's size or CRC disagrees with what was written";
        case 759: return "the tape in the drive could not be verified as the one the job was given";
        case MM_ERR_TAPE_BUSY: return "the tape drive is busy or becoming ready";
        case MM_ERR_TAPE_CRC: return "the tape drive reported a CRC error on the transfer";
        case MM_ERR_TAPE_HARDWARE: return "the tape drive reported a hardware error";
        case MM_ERR_TAPE_WRITE_PROTECTED: return "the tape is write-protected";
        case MM_ERR_TAPE_MEDIA_CHANGED: return "the tape may have changed or the drive was reset: its position is lost";
        case MM_ERR_TAPE_NO_MEDIA: return "no tape is loaded in the drive";
        case MM_ERR_TAPE_END_OF_DATA: return "the end of the data on the tape was reached";
        case MM_ERR_TAPE_LOGICAL_EOT: return "the tape reached its early warning";
        case MM_ERR_TAPE_FILE_MARK: return "a file mark was met where data was expected";
        case MM_ERR_TAPE_OTHER: return "the tape drive failed a command";
        case MM_ERR_TAPE_NEEDS_CLEANING: return "the tape drive needs cleaning";
        case MM_ERR_TAPE_MEDIUM: return "the tape could not be read or written at this place (a medium error)";
        case 972: return "the tape would have to be positioned backwards";
        case 973: return "the drive's serial number is not the one recorded";
        case MM_ERR_TAPE_PHYSICAL_EOT: return "the tape reached its physical end";
        case MM_ERR_TAPE_CLEANING_MEDIA: return "a cleaning cartridge is in the drive";
        case MM_ERR_TAPE_INCOMPATIBLE_MEDIUM: return "the tape is of a kind the drive cannot use";
        case MM_ERR_TAPE_RESERVATION_CONFLICT: return "another host or job holds a reservation on the drive";
        case MM_ERR_UNKNOWN_SENSE: return "the drive answered with an error this system does not know";
        case 30017: return "a tag read from media is not a whole, sane tag (the media are damaged)";
        case 30024: return "the archive file is not in the chunk's map";
        case 30030: return "the archive manager holds no chunk record for it";
        case 30032: return "a chunk header on media does not parse (the media are damaged)";
        case 30074: return "a tag's data does not match the CRC stored with it on media (the media are damaged)";
        case 30081: return "a chunk file holds another chunk than the one asked for (chunks moved, swapped or of another site)";
        case vh::site::kMMErrForeignVolumeFolder: return "the volume folder belongs to another site";
        default: return "";
    }
}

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
