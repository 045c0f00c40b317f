#pragma once
// Read statistics of one mount path of a deduplicated store.
//
// A host walking the container indexes of a mount path's chunks through the
// deduplicating mover's primary-file reads hands this record to every read; the reads
// count each index entry they pass (valid, idle or physically removed blocks and bytes,
// per container file and in total). When the walk leaves a container file its
// fragmentation (the share of idle bytes) is worked out and the file is added to the
// cumulative buckets at 20, 40, 60 and 80 per cent, with what compacting it would
// reclaim. The host owns the record, sets the chunk identity and the chunk-level
// figures itself and prints the record with LogMPInfo at the end.
//
// On cloud stores whose container sizes are known from a listing, idle and removed bytes
// come from the listed sizes instead of from the entries' flags.
//
// One thread at a time uses a record; it has no lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct _TlLogDef;
class EvDebug;

struct _SDDBMntPathInfo {
    // Block and byte counters of one container file, or of many summed up.
    struct _SBlksInfo {
        uint64_t m_ullTotal = 0;
        uint64_t m_ullValid = 0;
        uint64_t m_ullIdle = 0;
        uint64_t m_ullPhyRemoved = 0;
        uint64_t m_ullOther = 0;         // kept for the record's layout; never counted here
        uint64_t m_ullTotalSize = 0;
        uint64_t m_ullValidSize = 0;
        uint64_t m_ullIdleSize = 0;
        uint64_t m_ullPhyRemovedSize = 0;
        uint64_t m_ullOtherSize = 0;     // kept for the record's layout; never counted here

        _SBlksInfo& operator+=(const _SBlksInfo& other);
    };

    // Bucket thresholds in per cent.
    static const int FRAG_PERCENTAGE[4];
    // Size of the texts LogMPInfo formats its bucket lines into.
    static constexpr size_t kInfoTextSize = 128;

    // ---- members, in the record's order
    uint32_t m_uChunkIdent1 = 0;         // chunk identity as "Chnk [%u, %u, %llu]" prints it; host's
    std::string m_sMountPath;            // set by the primary-file read's bind
    uint32_t m_uTotalChunks = 0;         // host's
    uint64_t m_ullTotalSfiles = 0;       // container files folded in that held a valid block
    uint32_t m_uChunksFrag[4] = {};      // host's: chunks at or above each threshold
    uint64_t m_ullSfilesFrag[4] = {};    // container files at or above each threshold
    uint64_t m_ullReclaimableSize[4] = {};
    uint64_t m_ullReclaimableBlks[4] = {};
    _SBlksInfo blksInfo;                 // sum over every container file folded in
    _SBlksInfo blksInfoSfileBased;       // the container file being counted
    double m_dReadTime = 0.0;            // seconds spent in data reads
    uint64_t m_ullBytesRead = 0;
    bool m_bSfileDeleted = false;        // an entry of the current container file said it is deleted
    int32_t m_iCurSfile = -1;            // container file being counted; -1 none
    uint32_t m_uChunkIdent2 = 0;         // host's
    uint64_t m_ullChunkIdent3 = 0;       // host's
    _TlLogDef* m_pLogDef = nullptr;
    bool m_bCloud = false;
    bool m_bCloudAccurate = false;       // host's: m_mSfileSizes holds the chunk's listed sizes
    std::map<int, unsigned long long> m_mSfileSizes;

    void InitLogging(_TlLogDef* logDef) { m_pLogDef = logDef; }
    void SetIsCloud(bool cloud) { m_bCloud = cloud; }
    bool IsCloudAccurate() const { return m_bCloudAccurate; }
    std::map<int, unsigned long long>& GetSfileSizes() { return m_mSfileSizes; }

    // Counts one container-index entry of container file `sfile`.
    void UpdateCounters(uint32_t flags, unsigned long size, uint32_t sfile);
    void UpdateCountersCloud(uint32_t flags, unsigned long size, uint32_t sfile);
    // Folds the current container file into the totals and the buckets, then forgets it,
    // so that the file is folded in once however the walk goes on (another file of the
    // chunk, or the next chunk of the mount path).
    void UpdateSfileFragInfo();
    void UpdateReadSpeed(double seconds, uint64_t bytes);

    // Two neighbouring buckets (`index` and `index` + 1) as text into `text` of `size`
    // bytes; an index of 3 or more leaves the text untouched.
    void GetChunksFragInfo(char* text, int index, size_t size = kInfoTextSize) const;
    void GetSfileCntrFragInfo(char* text, int index, size_t size = kInfoTextSize) const;
    void GetReclaimableBlksInfo(char* text, int index, size_t size = kInfoTextSize) const;
    void GetReclaimableSizeInfo(char* text, int index, size_t size = kInfoTextSize) const;

    void LogReadSpeed(EvDebug* log) const;
    void LogMPInfo(EvDebug* log) const;

    // The bucket a fragmentation percentage falls in: 0 up to 20, 1 up to 40, 2 up to 60,
    // 3 above that (a share above 80 belongs with the highest bucket too).
    static int GetIndexFromFragPercentage(int percentage);

private:
    // Starts counting container file `sfile` when it is not the current one.
    void EnterSfile(uint32_t sfile);
    // Counts one entry of the current container file by its flags, by the rules of a
    // cloud store or of a disk store.
    void CountEntry(uint32_t flags, unsigned long size, bool cloud);
};
