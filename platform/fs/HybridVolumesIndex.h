#pragma once
// The hybrid volumes index of the file-system access library: which mount path caches
// each hybrid volume of a cloud store. One index per process (GetInstance), shared by
// every mover; its own lock makes it safe from any thread.
//
// The stand-in keeps the records in memory for the life of the process. Its file is
// "HybridVolumes.idx" in the site folder (the working directory without a site); an open
// consults the file-system fault table for that path (vh::fs::InjectFault with
// FsOp::Open), so that tests can make it fail, and counts itself.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the index caches per volume. Callers fill the first two values (the volume id and
// its cache mount path id) and leave the rest zero.
struct SHybridVolumeRecord {
    uint64_t ullVolumeId = 0;
    uint64_t ullCacheMountPathId = 0;
    uint64_t ullReserved1 = 0;
    uint64_t ullReserved2 = 0;
    uint32_t uReserved[4] = {0, 0, 0, 0};
};
static_assert(sizeof(SHybridVolumeRecord) == 48, "a hybrid volume record is four 64-bit and four 32-bit values");

class CHybridVolumesIndexFile {
public:
    static CHybridVolumesIndexFile* GetInstance();

    // Opens the index (for reading only when `readOnly`): 0, or the errno of the failure.
    int Open(bool readOnly);
    // The cache mount path id of a volume, -1 when the index holds no record of it.
    int64_t GetCacheMPId(uint64_t volumeId);
    // Keeps a record under the volume id (replacing an older one); `why` says where it
    // came from.
    void Cache(uint64_t volumeId, const SHybridVolumeRecord* record, const char* why);
    // Notes that `records` records were fetched from the media manager in `seconds`.
    void UpdateStats(uint64_t records, double seconds);

    // ---- for tests
    struct Stats {
        unsigned opens = 0;              // successful opens
        unsigned lookups = 0;            // GetCacheMPId calls
        uint64_t fetchedRecords = 0;     // totals of UpdateStats
        unsigned fetches = 0;            // UpdateStats calls
        std::vector<std::string> cachedWhy;  // the texts given to Cache, oldest first
    };
    Stats GetStats();
    std::string Path() const;
    // Forgets every record and the statistics.
    void Reset();

private:
    CHybridVolumesIndexFile() = default;

    std::mutex m_mutex;
    std::map<uint64_t, SHybridVolumeRecord> m_records;
    Stats m_stats;
};
