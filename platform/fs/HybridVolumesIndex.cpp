/*
 * Keeps an in-memory map from volume id to its record, with counters of how it is used. Each
 * access to the map or the counters takes the one mutex, and results are returned as copies, so no
 * caller holds a reference into shared state.
 */
#include "platform/fs/HybridVolumesIndex.h"

#include "platform/fs/FaultInjection.h"
#include "platform/util/SiteFolder.h"

CHybridVolumesIndexFile* CHybridVolumesIndexFile::GetInstance() {
    // Never destroyed: movers may still ask it while the process ends.
    static CHybridVolumesIndexFile* instance = new CHybridVolumesIndexFile();
    return instance;
}

std::string CHybridVolumesIndexFile::Path() const {
    const std::string site = vh::CurrentSiteFolder();
    return site.empty() ? std::string("HybridVolumes.idx") : site + "/HybridVolumes.idx";
}

int CHybridVolumesIndexFile::Open(bool /*readOnly*/) {
    const vh::fs::detail::FaultDecision d = vh::fs::detail::Check(vh::fs::FsOp::Open, Path());
    // A fault without an errno is turned into 5, as returning 0 would read as success. Failed
    // opens are not counted.
    if (d.fail) return d.errNo != 0 ? d.errNo : 5;
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_stats.opens;
    return 0;
}

int64_t CHybridVolumesIndexFile::GetCacheMPId(uint64_t volumeId) {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_stats.lookups;
    auto it = m_records.find(volumeId);
    return it == m_records.end() ? -1 : static_cast<int64_t>(it->second.ullCacheMountPathId);
}

void CHybridVolumesIndexFile::Cache(uint64_t volumeId, const SHybridVolumeRecord* record, const char* why) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> g(m_mutex);
    // The key is the `volumeId` argument; the id inside the record is not compared with it.
    m_records[volumeId] = *record;
    // One entry is added per call, replacements included; a null text becomes an empty one.
    m_stats.cachedWhy.emplace_back(why != nullptr ? why : "");
}

void CHybridVolumesIndexFile::UpdateStats(uint64_t records, double /*seconds*/) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_stats.fetchedRecords += records;
    ++m_stats.fetches;
}

CHybridVolumesIndexFile::Stats CHybridVolumesIndexFile::GetStats() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_stats;
}

void CHybridVolumesIndexFile::Reset() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_records.clear();
    m_stats = Stats();
}
