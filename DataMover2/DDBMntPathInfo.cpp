/*
 * Classifies index entries into a scratch counter for the current container file and folds that
 * counter into the mount path's totals when the file changes. UpdateCounters picks the disk or
 * cloud rules, EnterSfile notices the change of file, and CountEntry does the counting.
 * UpdateSfileFragInfo derives the fragmentation and fills the buckets; since it otherwise runs
 * only when another file begins, the last file of a walk needs an explicit call. The text and log
 * methods only read the folded totals, so they come after that call.
 */
#include "DataMover2/DDBMntPathInfo.h"

#include <cstdio>

#include "include/TLlog.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"

namespace {

// Container-index entry flags that decide how an entry is counted.
constexpr uint32_t kFlagValid = 0x1;
constexpr uint32_t kFlagIdleMarked = 0x2;
// Either bit says that the whole container file is deleted, not just the entry that carries it.
constexpr uint32_t kFlagSfileDeleted = 0x4 | 0x8;
constexpr uint32_t kFlagRemoved = 0x20;

// 1024 to the third power, so the figures printed as GB are binary gigabytes.
constexpr double kGiB = 1073741824.0;

// part x 100 / whole; 0 when there is no whole to share (nothing on storage).
double ShareD(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0.0;
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}
// The same rounded to single precision, as the bucket texts print it.
float Share(uint64_t part, uint64_t whole) { return static_cast<float>(ShareD(part, whole)); }

// The blocks (or bytes) that are still on storage: total minus physically removed.
uint64_t OnStorage(uint64_t total, uint64_t removed) { return total > removed ? total - removed : 0; }

}  // namespace

// Must stay in ascending order: the bucket loop stops at the first threshold above the percentage,
// and GetIndexFromFragPercentage returns the first one that is not below it.
const int _SDDBMntPathInfo::FRAG_PERCENTAGE[4] = {20, 40, 60, 80};
// Before C++17 a static constexpr member needs this definition outside the class once its address
// or a reference to it is taken.
constexpr size_t _SDDBMntPathInfo::kInfoTextSize;

_SDDBMntPathInfo::_SBlksInfo& _SDDBMntPathInfo::_SBlksInfo::operator+=(const _SBlksInfo& other) {
    m_ullTotal += other.m_ullTotal;
    m_ullValid += other.m_ullValid;
    m_ullIdle += other.m_ullIdle;
    m_ullPhyRemoved += other.m_ullPhyRemoved;
    m_ullOther += other.m_ullOther;
    m_ullTotalSize += other.m_ullTotalSize;
    m_ullValidSize += other.m_ullValidSize;
    m_ullIdleSize += other.m_ullIdleSize;
    m_ullPhyRemovedSize += other.m_ullPhyRemovedSize;
    m_ullOtherSize += other.m_ullOtherSize;
    return *this;
}

// Expects the entries of one container file to arrive together. If a walk returns to a file after
// visiting another, that file is folded in a second time as if it were a new one.
void _SDDBMntPathInfo::EnterSfile(uint32_t sfile) {
    if (static_cast<int32_t>(sfile) == m_iCurSfile) return;
    // The finished file has to be folded in before the counters are cleared below, or its figures
    // would be lost. With -1 there is no file to fold.
    if (m_iCurSfile != -1) UpdateSfileFragInfo();
    blksInfoSfileBased = _SBlksInfo();
    m_iCurSfile = static_cast<int32_t>(sfile);
    m_bSfileDeleted = false;
}

void _SDDBMntPathInfo::UpdateCounters(uint32_t flags, unsigned long size, uint32_t sfile) {
    if (m_bCloud) {
        UpdateCountersCloud(flags, size, sfile);
        return;
    }
    EnterSfile(sfile);
    CountEntry(flags, size, false);
}

void _SDDBMntPathInfo::UpdateCountersCloud(uint32_t flags, unsigned long size, uint32_t sfile) {
    EnterSfile(sfile);
    // Logged before the entry is counted, so the deleted mark shown is the one left by earlier
    // entries.
    TLlog(m_pLogDef, 10, "Chnk [%u, %u, %llu], Sfile %d, uSize=%llu, uFlags=%u, m_bSfileDeleted=%d", m_uChunkIdent1,
          m_uChunkIdent2, static_cast<unsigned long long>(m_ullChunkIdent3), static_cast<int>(sfile),
          static_cast<unsigned long long>(size), flags, m_bSfileDeleted ? 1 : 0);
    CountEntry(flags, size, true);
}

// Puts each entry into at most one of valid, removed and idle, and always into the totals. Flags
// 0x2 count as removed on disk but as idle in the cloud, 0x20 is removed in both, and 0x0 is idle
// unless the file was marked deleted.
void _SDDBMntPathInfo::CountEntry(uint32_t flags, unsigned long size, bool cloud) {
    _SBlksInfo& cur = blksInfoSfileBased;
    // An entry only marked idle (0x2) is gone from a disk container but still takes its
    // room in a cloud container.
    const uint32_t removedFlags = cloud ? kFlagRemoved : (kFlagIdleMarked | kFlagRemoved);
    // Tested first, so the valid bit outweighs the others: flags 0x3 count as valid on either kind
    // of store.
    if (flags & kFlagValid) {
        ++cur.m_ullValid;
        cur.m_ullValidSize += size;
    } else if (cloud && m_bCloudAccurate) {
        // The listed sizes tell idle from removed when the file is folded in.
    } else if ((flags & (kFlagSfileDeleted | removedFlags)) != 0 || m_bSfileDeleted) {
        // The mark lasts until the file is left, so later entries that are not valid count as
        // removed even without the flag. Entries counted before it keep their class.
        if (flags & kFlagSfileDeleted) m_bSfileDeleted = true;
        ++cur.m_ullPhyRemoved;
        cur.m_ullPhyRemovedSize += size;
    } else {
        ++cur.m_ullIdle;
        cur.m_ullIdleSize += size;
    }
    ++cur.m_ullTotal;
    cur.m_ullTotalSize += size;
}

// A file without any valid block still adds to the overall block sums, but it is not counted in
// m_ullTotalSfiles and, with a fragmentation of 0, reaches no bucket.
void _SDDBMntPathInfo::UpdateSfileFragInfo() {
    _SBlksInfo& cur = blksInfoSfileBased;
    uint64_t frag = 0;
    bool foldIn = true;
    if (cur.m_ullValid != 0) {
        if (m_bCloud && m_bCloudAccurate) {
            // Both hold because CountEntry puts entries that are not valid only into the totals in
            // this mode; the idle and removed bytes are first worked out below.
            tlassert(blksInfoSfileBased.m_ullPhyRemoved == 0);
            tlassert(blksInfoSfileBased.m_ullIdleSize == 0);
            const auto listed = m_mSfileSizes.find(m_iCurSfile);
            if (listed == m_mSfileSizes.end()) {
                TLlog(m_pLogDef, 1,
                      "Chnk [%u, %u, %llu], Sfile %d : Valid [%llu:%llu], Physical [%llu], Total [%llu:%llu] -> Idle "
                      "[%llu], Removed [%llu].",
                      m_uChunkIdent1, m_uChunkIdent2, static_cast<unsigned long long>(m_ullChunkIdent3), m_iCurSfile,
                      static_cast<unsigned long long>(cur.m_ullValid), static_cast<unsigned long long>(cur.m_ullValidSize),
                      0ULL, static_cast<unsigned long long>(cur.m_ullTotal),
                      static_cast<unsigned long long>(cur.m_ullTotalSize), static_cast<unsigned long long>(cur.m_ullIdleSize),
                      static_cast<unsigned long long>(cur.m_ullPhyRemoved));
                // Without a listed size, idle and removed bytes cannot be told apart, so the file
                // is left out of every sum and bucket rather than counted wrongly.
                foldIn = false;
            } else {
                const uint64_t listedSize = listed->second;
                // With 1000 bytes in total, 500 valid and 800 listed, 200 are removed and 300
                // idle. The comparisons keep the unsigned subtractions from wrapping when the
                // listing exceeds the total or falls below the valid bytes. Only bytes are derived
                // here; the idle and removed block counts stay at 0.
                cur.m_ullPhyRemovedSize = listedSize < cur.m_ullTotalSize ? cur.m_ullTotalSize - listedSize : 0;
                cur.m_ullIdleSize = cur.m_ullValidSize < listedSize ? listedSize - cur.m_ullValidSize : 0;
                TLlog(m_pLogDef, 3,
                      "Chnk [%u, %u, %llu], Sfile %d : Valid [%llu], Physical [%llu], Total [%llu] -> Idle [%llu], "
                      "Removed [%llu].",
                      m_uChunkIdent1, m_uChunkIdent2, static_cast<unsigned long long>(m_ullChunkIdent3), m_iCurSfile,
                      static_cast<unsigned long long>(cur.m_ullValidSize), static_cast<unsigned long long>(listedSize),
                      static_cast<unsigned long long>(cur.m_ullTotalSize), static_cast<unsigned long long>(cur.m_ullIdleSize),
                      static_cast<unsigned long long>(cur.m_ullPhyRemoved));
            }
        }
        if (foldIn) {
            ++m_ullTotalSfiles;
            // Removed bytes are not part of the base: 300 idle and 500 valid bytes give 30000 /
            // 800 = 37. Integer division rounds down, so 19.9 per cent stays below the 20
            // threshold. The test for idle bytes also keeps the divisor above zero.
            if (cur.m_ullIdleSize != 0) frag = cur.m_ullIdleSize * 100 / (cur.m_ullIdleSize + cur.m_ullValidSize);
            TLlog(m_pLogDef, 2,
                  "Chnk [%u, %u, %llu], Sfile %d, Fr %d%%, Blks (Idl/Val/Tot = %u/%u/%u), IdleSize=%llu, ValSize=%llu",
                  m_uChunkIdent1, m_uChunkIdent2, static_cast<unsigned long long>(m_ullChunkIdent3), m_iCurSfile,
                  static_cast<int>(frag), static_cast<unsigned int>(cur.m_ullIdle), static_cast<unsigned int>(cur.m_ullValid),
                  static_cast<unsigned int>(cur.m_ullTotal), static_cast<unsigned long long>(cur.m_ullIdleSize),
                  static_cast<unsigned long long>(cur.m_ullValidSize));
        }
    }
    if (foldIn) {
        blksInfo += cur;
        // The buckets are cumulative: a file at 65 per cent is counted at 20, 40 and 60, each time
        // with all its idle bytes. Adding the buckets together would therefore count the same file
        // several times.
        for (int i = 0; i < 4 && static_cast<uint64_t>(FRAG_PERCENTAGE[i]) <= frag; ++i) {
            ++m_ullSfilesFrag[i];
            m_ullReclaimableSize[i] += cur.m_ullIdleSize;
            m_ullReclaimableBlks[i] += cur.m_ullIdle;
        }
    }
    // Folded in once: the next entry, of this chunk or the next one, starts afresh.
    blksInfoSfileBased = _SBlksInfo();
    m_iCurSfile = -1;
    m_bSfileDeleted = false;
}

// Sums time and bytes separately, so the logged speed is the average over the whole amount and not
// a mean of single read speeds.
void _SDDBMntPathInfo::UpdateReadSpeed(double seconds, uint64_t bytes) {
    m_dReadTime += seconds;
    m_ullBytesRead += bytes;
}

void _SDDBMntPathInfo::GetChunksFragInfo(char* text, int index, size_t size) const {
    // Index 2 is the last one allowed because the entry at index + 1 is read as well. The other
    // bucket texts keep the same limit.
    if (text == nullptr || size == 0 || index < 0 || index >= 3) return;
    std::snprintf(text, size, ">= %2u%% [%15u], >= %2u%% [%15u]", static_cast<unsigned>(FRAG_PERCENTAGE[index]),
                  m_uChunksFrag[index], static_cast<unsigned>(FRAG_PERCENTAGE[index + 1]), m_uChunksFrag[index + 1]);
}

void _SDDBMntPathInfo::GetSfileCntrFragInfo(char* text, int index, size_t size) const {
    if (text == nullptr || size == 0 || index < 0 || index >= 3) return;
    std::snprintf(text, size, ">= %2u%% [%15llu], >= %2u%% [%15llu]", static_cast<unsigned>(FRAG_PERCENTAGE[index]),
                  static_cast<unsigned long long>(m_ullSfilesFrag[index]),
                  static_cast<unsigned>(FRAG_PERCENTAGE[index + 1]),
                  static_cast<unsigned long long>(m_ullSfilesFrag[index + 1]));
}

void _SDDBMntPathInfo::GetReclaimableBlksInfo(char* text, int index, size_t size) const {
    if (text == nullptr || size == 0 || index < 0 || index >= 3) return;
    // Shares are taken of what is still on storage. With 1000 blocks, 200 of them removed, 80
    // reclaimable blocks are 80 of 800, or 10 per cent.
    const uint64_t whole = OnStorage(blksInfo.m_ullTotal, blksInfo.m_ullPhyRemoved);
    std::snprintf(text, size, "@ %2u%% [%15llu, %5.2f%%],                @ %2u%% [%15llu, %5.2f%%]",
                  static_cast<unsigned>(FRAG_PERCENTAGE[index]),
                  static_cast<unsigned long long>(m_ullReclaimableBlks[index]),
                  static_cast<double>(Share(m_ullReclaimableBlks[index], whole)),
                  static_cast<unsigned>(FRAG_PERCENTAGE[index + 1]),
                  static_cast<unsigned long long>(m_ullReclaimableBlks[index + 1]),
                  static_cast<double>(Share(m_ullReclaimableBlks[index + 1], whole)));
}

void _SDDBMntPathInfo::GetReclaimableSizeInfo(char* text, int index, size_t size) const {
    if (text == nullptr || size == 0 || index < 0 || index >= 3) return;
    const uint64_t whole = OnStorage(blksInfo.m_ullTotalSize, blksInfo.m_ullPhyRemovedSize);
    const auto gb = [](uint64_t bytes) {
        // Passes through single precision, like the shares, before being widened again for printf:
        // 1610612736 bytes print as 1.50.
        return static_cast<double>(static_cast<float>(static_cast<double>(bytes) / kGiB));
    };
    std::snprintf(text, size, "@ %2u%% [%15llu (%9.2f GB), %5.2f%%], @ %2u%% [%15llu (%9.2f GB), %5.2f%%]",
                  static_cast<unsigned>(FRAG_PERCENTAGE[index]),
                  static_cast<unsigned long long>(m_ullReclaimableSize[index]), gb(m_ullReclaimableSize[index]),
                  static_cast<double>(Share(m_ullReclaimableSize[index], whole)),
                  static_cast<unsigned>(FRAG_PERCENTAGE[index + 1]),
                  static_cast<unsigned long long>(m_ullReclaimableSize[index + 1]), gb(m_ullReclaimableSize[index + 1]),
                  static_cast<double>(Share(m_ullReclaimableSize[index + 1], whole)));
}

void _SDDBMntPathInfo::LogReadSpeed(EvDebug* log) const {
    if (log == nullptr) return;
    // Without any measured time the speed is 0, which avoids a division by zero. 104857600 bytes
    // in 4 seconds give 25 MB/s, with 1024 * 1024 bytes to the MB.
    const double speed = m_dReadTime > 0 ? static_cast<double>(m_ullBytesRead) / 1024 / 1024 / m_dReadTime : 0.0;
    log->debug("Total - Data Read [%llu] Bytes, Time [%.2f] secs., Avg. Speed [%.2f] MB/s.",
               static_cast<unsigned long long>(m_ullBytesRead), m_dReadTime, speed);
}

// Prints the folded totals only; a container file still being counted does not appear until
// UpdateSfileFragInfo has run. The one text buffer serves all bucket lines, so each text must be
// logged before the next is formatted.
void _SDDBMntPathInfo::LogMPInfo(EvDebug* log) const {
    if (log == nullptr) return;
    char text[kInfoTextSize];

    log->debug("Chunks - Total [%u]", m_uTotalChunks);
    GetChunksFragInfo(text, 0, sizeof text);
    log->debug("Fragmented: %s", text);
    // Each text covers two thresholds, so indexes 0 and 2 together show all four.
    GetChunksFragInfo(text, 2, sizeof text);
    log->debug("            %s", text);

    log->debug("Sfile containers - Total [%llu]", static_cast<unsigned long long>(m_ullTotalSfiles));
    GetSfileCntrFragInfo(text, 0, sizeof text);
    log->debug("Fragmented: %s", text);
    GetSfileCntrFragInfo(text, 2, sizeof text);
    log->debug("            %s", text);

    // The figure printed as Dormant is the idle count, and its percentage leaves the removed
    // blocks out of the whole.
    log->debug("Blks Count - Total [%llu], Valid [%llu], PhyRemoved [%llu], Dormant [%llu, %.2f%%]",
               static_cast<unsigned long long>(blksInfo.m_ullTotal), static_cast<unsigned long long>(blksInfo.m_ullValid),
               static_cast<unsigned long long>(blksInfo.m_ullPhyRemoved),
               static_cast<unsigned long long>(blksInfo.m_ullIdle),
               ShareD(blksInfo.m_ullIdle, OnStorage(blksInfo.m_ullTotal, blksInfo.m_ullPhyRemoved)));
    GetReclaimableBlksInfo(text, 0, sizeof text);
    log->debug("Reclaimable: %s", text);
    GetReclaimableBlksInfo(text, 2, sizeof text);
    log->debug("             %s", text);

    log->debug("Blks Size (in Bytes) - Total [%llu], Valid [%llu], PhyRemoved [%llu], Dormant [%llu, %.2f%%]",
               static_cast<unsigned long long>(blksInfo.m_ullTotalSize),
               static_cast<unsigned long long>(blksInfo.m_ullValidSize),
               static_cast<unsigned long long>(blksInfo.m_ullPhyRemovedSize),
               static_cast<unsigned long long>(blksInfo.m_ullIdleSize),
               ShareD(blksInfo.m_ullIdleSize, OnStorage(blksInfo.m_ullTotalSize, blksInfo.m_ullPhyRemovedSize)));
    GetReclaimableSizeInfo(text, 0, sizeof text);
    log->debug("Reclaimable: %s", text);
    GetReclaimableSizeInfo(text, 2, sizeof text);
    log->debug("             %s", text);

    LogReadSpeed(log);
}

// Picks a single bucket by its upper limit, unlike the cumulative count in UpdateSfileFragInfo: 20
// gives 0, 21 gives 1 and 61 gives 3, while a file at 30 per cent is counted there in bucket 0
// only.
int _SDDBMntPathInfo::GetIndexFromFragPercentage(int percentage) {
    for (int i = 0; i < 4; ++i)
        if (percentage <= FRAG_PERCENTAGE[i]) return i;
    return 3;
}
