// SingleInstancer_FS: the mount paths of a store's volume, hybrid volumes and their cache
// mount paths, and the settings lookup of a mount path for other programs.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <map>

#include "platform/base/EvDebug.h"
#include "platform/fs/HybridVolumesIndex.h"
#include "platform/mm/MediaManager.h"
#include "platform/perf/Timers.h"

namespace {
const char* const kFindCacheTag = "FindCacheMountPath";
}  // namespace

// Changes the caller's `info` as well as the cache: the path is rewritten in place and then copied
// into the list. The lock spans both steps. Entries are appended with no look for one of the same
// id, and the result is 1 in each case.
int SingleInstancer_FS::AddMPInfoToList(SMountInfo& info) {
    TlCriticalSectionLock guard(&m_csMountPathCache);
    info.sMountPath = convertSlashes(info.sMountPath.c_str());
    std::string mountPath;
    unsigned int volumeId = 0;
    // A reserved path may reach down into a volume folder: "/mp/TL_MAGNETIC/V_12" is stored as
    // "/mp/TL_MAGNETIC". The parsed volume id is not used here, and a path that does not parse is
    // kept whole.
    if (ParseMountPathAndVolId(info.sMountPath, mountPath, volumeId)) {
        TLlog(m_pLogDef, 1, "MPId %u, MP from reservemount [%s], MP adding [%s]", info.iMountPathId,
              info.sMountPath.c_str(), mountPath.c_str());
        info.sMountPath = mountPath;
    } else {
        TLlog(m_pLogDef, 1, "Adding MPId %u, MP [%s]", info.iMountPathId, info.sMountPath.c_str());
    }
    m_mountPathCache.push_back(info);
    return 1;
}

// Gives 0 when the attributes rule out hybrid volumes and -1 on a failure, so callers must tell
// both from a real id. The index answers first; MediaManager is asked only on a miss.
long long SingleInstancer_FS::FindCacheMountPath(unsigned long long volumeId, unsigned int storeId,
                                                 CHybridVolumesIndexFile* index, unsigned int attributes,
                                                 EvDebug* log, bool* indexOpened, bool readOnly) {
    EvDebug fallback;
    EvDebug& out = log != nullptr ? *log : fallback;
    if (!CanMPHaveHybridVolumes(attributes)) return 0;
    if (index == nullptr) {
        out.debug("%s:%d Failed to open hybrid volumes index file.", kFindCacheTag, __LINE__);
        return -1;
    }
    // With a null `indexOpened` the index is opened on every call. Otherwise the flag carries the
    // open state between calls; the index is left open on return.
    if (indexOpened == nullptr || !*indexOpened) {
        if (index->Open(readOnly) != 0) {
            out.debug("%s:%d Failed to open hybrid volumes index file.", kFindCacheTag, __LINE__);
            return -1;
        }
        if (indexOpened != nullptr) *indexOpened = true;
    }
    const int64_t cached = index->GetCacheMPId(volumeId);
    if (cached != -1) return cached;

    CStopWatch watch;
    watch.Start();
    MLMMessageInstance msg;
    if (msg.Init(2) != 0) {
        out.debug("%s:%d Error: Failed to connect to MediaManager service on Quenhost. VolId [%llu].", kFindCacheTag,
                  __LINE__, volumeId);
        return -1;
    }
    TLMMvolInfo volumes(0, 2);
    volumes.setMLMMsgInstance(&msg);
    std::map<uint64_t, uint64_t> cacheMountPaths;
    if (volumes.getCacheMPIdForVolume(storeId, volumeId, cacheMountPaths) != 0) {
        out.debug("%s:%d Error: Cannot get cachempid for volume [%llu].", kFindCacheTag, __LINE__, volumeId);
        return -1;
    }
    // The reply may cover several volumes, so each pair is cached, not just the one asked for.
    for (const auto& pair : cacheMountPaths) {
        SHybridVolumeRecord record;
        record.ullVolumeId = pair.first;
        record.ullCacheMountPathId = pair.second;
        index->Cache(pair.first, &record, "Caching record - Phase 3");
    }
    watch.Stop();
    index->UpdateStats(cacheMountPaths.size(), watch.Time());
    // Looked up again, since the reply may lack this volume.
    return index->GetCacheMPId(volumeId);
}

// C linkage keeps the symbol unmangled, though the reference parameter still calls for a C++
// caller.
extern "C" int LookupMountPathInfo(int mountPathId, int quenfieldId, SMountInfo& info) {
    return media_fs::LookupMPInfoFromReg(mountPathId, quenfieldId, info);
}
