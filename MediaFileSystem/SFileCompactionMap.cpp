/*
 * Translates offsets of a container as it was before compaction (logical) into offsets in the
 * compacted file (physical), and works out the new map when more ranges are to be cut out. Each
 * entry marks the start of a kept run; the runs lie back to back in the file, so a run's length is
 * the distance to the next physical offset, and the logical bytes left over before the next entry
 * are a hole. GetPhysicalOffset searches the entries, while Merge checks the ranges, computes the
 * runs to copy and replaces the map through SetEntries. Entries in memory are sorted and in host
 * byte order; Serialize, Unserialize and StoredCRC deal with the network order used on media. The
 * entry count in the header and the entry array must change together, as the other methods loop by
 * that count.
 */
#include "MediaFileSystem/SFileCompactionMap.h"

#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/perf/Timers.h"
#include "platform/util/KoCRC.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------------------
// On-media records

SCompactionMapHeader::SCompactionMapHeader() { std::memset(this, 0, sizeof *this); }

// Converts the three numbers; the magic is plain bytes and has no byte order. Call it once per
// header read, since on a little-endian host a second call would swap the values back.
void SCompactionMapHeader::ConvertToHBO() {
    uCRC = TlNetToHost32(uCRC);
    uSizeOnMedia = TlNetToHost32(uSizeOnMedia);
    uEntryCount = TlNetToHost32(uEntryCount);
}

void SCompactionMapHeader::ConvertToNBO() {
    uCRC = TlHostToNet32(uCRC);
    uSizeOnMedia = TlHostToNet32(uSizeOnMedia);
    uEntryCount = TlHostToNet32(uEntryCount);
}

// The comparison is limited to the size of the field, so a magic without a terminating zero is not
// read past its end.
bool SCompactionMapHeader::HasMagic() const { return std::strncmp(szMagic, COMPACTION_MAP_MAGIC, sizeof szMagic) == 0; }

void SCompactionMapEntry::ConvertToNBO() {
    uLogicalOff = TlHostToNet64(uLogicalOff);
    uPhysicalOff = TlHostToNet64(uPhysicalOff);
}

void SCompactionMapEntry::ConvertToHBO() {
    uLogicalOff = TlNetToHost64(uLogicalOff);
    uPhysicalOff = TlNetToHost64(uPhysicalOff);
}

// ---------------------------------------------------------------------------------------
// Life cycle

CSFileCompactionMap::CSFileCompactionMap() : CSFileCompactionMap(nullptr, ~0ull) {}

// The map pointer must be null before Init runs, because Init deletes whatever it points to.
CSFileCompactionMap::CSFileCompactionMap(EvDebug* log, uint64_t jobId)
    : m_pMap(nullptr),
      m_pLog(nullptr),
      m_ullJobId(0),
      m_fMapReadTime(0),
      m_fAvgAddrTransTime(0),
      m_uAddrTransCount(0) {
    Init(log, jobId);
}

// Becomes a valid empty map first, since the assignment frees the old array through Init.
CSFileCompactionMap::CSFileCompactionMap(const CSFileCompactionMap& other) : CSFileCompactionMap() { *this = other; }

CSFileCompactionMap& CSFileCompactionMap::operator=(const CSFileCompactionMap& other) {
    // Without this test Init would delete the very entries that are to be copied.
    if (this == &other) return *this;
    // A log of the other map's own is not shared, as it ends with that object; the copy then uses
    // its own. A log supplied from outside is shared. The timing figures start again from zero.
    Init(other.m_pLog == &other.m_OwnLog ? nullptr : other.m_pLog, other.m_ullJobId);
    m_Header = other.m_Header;
    if (other.m_Header.uEntryCount != 0) {
        // Each object owns its array, so the entries are copied and not the pointer; the
        // destructors would otherwise free it twice.
        m_pMap = new SCompactionMapEntry[other.m_Header.uEntryCount];
        std::copy(other.m_pMap, other.m_pMap + other.m_Header.uEntryCount, m_pMap);
    }
    return *this;
}

CSFileCompactionMap::~CSFileCompactionMap() {
    // The summary is logged only when something was timed.
    if (m_fMapReadTime != 0 || m_fAvgAddrTransTime != 0) {
        m_pLog->DebugLvl(10, m_ullJobId, "~CSFileCompactionMap", "Map read time [%f]. Avg address translation time [%f]. File [%s].",
                         m_fMapReadTime, m_fAvgAddrTransTime, m_sSFilePath.c_str());
    }
    delete[] m_pMap;
}

// Brings the object back to an empty map, which translates every offset to itself. The log passed
// in is not owned and must outlive its use here; null selects the built-in one. The file path is
// left as it is.
void CSFileCompactionMap::Init(EvDebug* log, uint64_t jobId) {
    m_pLog = log != nullptr ? log : &m_OwnLog;
    m_ullJobId = jobId;
    delete[] m_pMap;
    m_pMap = nullptr;
    m_Header = SCompactionMapHeader();
    m_fMapReadTime = 0;
    m_fAvgAddrTransTime = 0;
    m_uAddrTransCount = 0;
}

// Keeps the job id but goes back to the built-in log, also when a log had been given before.
void CSFileCompactionMap::Reset() { Init(nullptr, m_ullJobId); }

void CSFileCompactionMap::UpdateAddrTransTime(float seconds) {
    // Running average without storing the samples: with an average of 2 over 3 calls, a new time
    // of 6 gives (2 * 3 + 6) / 4 = 3. The count must be raised only afterwards.
    m_fAvgAddrTransTime = (m_fAvgAddrTransTime * static_cast<float>(m_uAddrTransCount) + seconds) /
                          static_cast<float>(m_uAddrTransCount + 1);
    ++m_uAddrTransCount;
}

// ---------------------------------------------------------------------------------------
// Serialisation

void CSFileCompactionMap::Serialize(SCompactionMapEntry* out) const {
    // The caller provides room for uEntryCount entries. Only the entries are written; the header
    // is not part of the output.
    for (uint32_t i = 0; i < m_Header.uEntryCount; ++i) {
        // Converted in a local copy, so that the map itself stays in host order.
        SCompactionMapEntry e = m_pMap[i];
        e.ConvertToNBO();
        std::memcpy(&out[i], &e, sizeof e);
    }
}

// Expects the header already in host order and the entries as they are on media. Neither the count
// nor the checksum is verified here: the caller must make sure that the buffer holds uEntryCount
// entries.
void CSFileCompactionMap::Unserialize(const SCompactionMapEntry* stored, const SCompactionMapHeader& header) {
    delete[] m_pMap;
    m_pMap = nullptr;
    m_Header = header;
    if (header.uEntryCount == 0) return;
    m_pMap = new SCompactionMapEntry[header.uEntryCount];
    // Read as bytes and copied, so the buffer need not be aligned for the entry type.
    const unsigned char* from = reinterpret_cast<const unsigned char*>(stored);
    for (uint32_t i = 0; i < header.uEntryCount; ++i) {
        std::memcpy(&m_pMap[i], from + static_cast<size_t>(i) * sizeof(SCompactionMapEntry), sizeof(SCompactionMapEntry));
        m_pMap[i].ConvertToHBO();
    }
}

// The checksum covers the bytes as they lie on media, so it comes out the same on hosts of either
// byte order. The entries passed in are in host order and are converted in a copy.
uint32_t CSFileCompactionMap::StoredCRC(const SCompactionMapEntry* entries, uint32_t count) {
    std::vector<SCompactionMapEntry> stored(entries, entries + count);
    for (SCompactionMapEntry& e : stored) e.ConvertToNBO();
    CKoCRC32 crc;
    crc.UpdateCRC32(reinterpret_cast<const unsigned char*>(stored.data()),
                    static_cast<unsigned int>(stored.size() * sizeof(SCompactionMapEntry)));
    return crc.GetCRC32();
}

// The count is compared first, which also keeps the loop within both arrays. Two empty maps are
// equal.
bool CSFileCompactionMap::Compare(const SCompactionMapEntry* entries, uint32_t count) const {
    if (count != m_Header.uEntryCount) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].uLogicalOff != m_pMap[i].uLogicalOff || entries[i].uPhysicalOff != m_pMap[i].uPhysicalOff) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Translation

uint64_t CSFileCompactionMap::GetPhysicalOffset(uint64_t logicalOffset, bool prunerMode) {
    static const char* const kTag = "GetPhysicalOffset";
    const uint32_t n = m_Header.uEntryCount;
    // A map without entries means that nothing was cut out, so both offsets are the same.
    if (n == 0) return logicalOffset;
    CStopWatch watch;
    watch.Start();
    uint64_t result = kNoOffset;
    int32_t low = 0, high = static_cast<int32_t>(n) - 1, mid = 0;
    bool exact = false;
    // Binary search over the sorted logical offsets. On a miss, mid is the last entry looked at,
    // which is either the run in front of the offset or the one behind it. With entries at 1000
    // and 5000, a search for 3000 ends at 5000.
    while (low <= high) {
        mid = low + (high - low) / 2;
        if (m_pMap[mid].uLogicalOff == logicalOffset) {
            exact = true;
            break;
        }
        if (m_pMap[mid].uLogicalOff > logicalOffset) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    if (exact) {
        // The first byte of a run needs no test for a hole.
        result = m_pMap[mid].uPhysicalOff;
    } else {
        // The last entry looked at begins behind the offset, so the run that may hold it is the
        // one before: in the example, the run at 1000.
        if (logicalOffset < m_pMap[mid].uLogicalOff) --mid;
        if (mid < 0) {
            // In front of the first run (the cut-out front of the container, or the
            // headers): there is no entry to read from.
            m_pLog->DebugLvl(1, m_ullJobId, kTag, "Invalid logical offset [%llu] encountered. File [%s].",
                             static_cast<unsigned long long>(logicalOffset), m_sSFilePath.c_str());
            return kNoOffset;
        }
        const SCompactionMapEntry& e = m_pMap[mid];
        tlassert(m_pMap[mid].uLogicalOff < logicalOffset);
        bool inHole = false;
        // Only a run with a successor has a known end. The last run is not checked against the
        // file size, so an offset beyond the end of the file is translated like any other.
        if (static_cast<uint32_t>(mid) + 1 < n) {
            const SCompactionMapEntry& next = m_pMap[mid + 1];
            // With entries 1000 -> 1000 and 5000 -> 3000 the first run is 3000 - 1000 = 2000 bytes
            // long, so its hole starts at logical 3000 and reaches up to 5000.
            const uint64_t holeStart = e.uLogicalOff + (next.uPhysicalOff - e.uPhysicalOff);
            // An offset past the hole start is cut out; the hole start itself too, unless
            // in pruner mode, where it is where the next run begins.
            if (logicalOffset > holeStart || (logicalOffset == holeStart && !prunerMode)) {
                inHole = true;
                if (prunerMode) {
                    // The pruner gets the start of the next run for any offset in the hole: 3500
                    // gives 3000 in the example. The hole start itself gives the same value
                    // through the normal formula.
                    result = next.uPhysicalOff;
                } else {
                    const std::string tail = logicalOffset > holeStart ? "[" + m_sSFilePath + "]" : "Pruner mode [false].";
                    m_pLog->DebugLvl(1, m_ullJobId, kTag,
                                     "Logical offset [%llu] is within a hole. Hole starts at [%llu]. [%llu] -> [%llu]. "
                                     "[%llu] -> [%llu]. %s",
                                     static_cast<unsigned long long>(logicalOffset), static_cast<unsigned long long>(holeStart),
                                     static_cast<unsigned long long>(e.uLogicalOff), static_cast<unsigned long long>(e.uPhysicalOff),
                                     static_cast<unsigned long long>(next.uLogicalOff),
                                     static_cast<unsigned long long>(next.uPhysicalOff), tail.c_str());
                }
            }
        }
        // Distance into the run added to its physical start: logical 6000 lies 1000 into the run
        // at 5000, which gives 3000 + 1000 = 4000.
        if (!inHole) result = e.uPhysicalOff + (logicalOffset - e.uLogicalOff);
    }
    watch.Stop();
    // An offset in a hole has no position. It returns here and is not counted in the average time.
    if (result == kNoOffset) return result;
    UpdateAddrTransTime(static_cast<float>(watch.Time()));
    // Plausibility limit for the result: for logical 6000 and two entries it must lie between 128
    // and 6000 + 128 + 48 = 6176. The last test below catches a sum that wrapped around for a huge
    // offset.
    const uint64_t highest = logicalOffset + 128 + 24ull * n;
    if (result < 128 || result > highest || highest < logicalOffset) {
        m_pLog->DebugLvl(1, kTag, "Error: Invalid Phy Offset found [%llu/%llu]. Map Entries [%u], File [%s].",
                         static_cast<unsigned long long>(result), static_cast<unsigned long long>(logicalOffset), n,
                         m_sSFilePath.c_str());
        return kNoOffset;
    }
    m_pLog->DebugLvl(10, kTag, "Translated logical offset [%llu] to phy offset [%llu]. File [%s].",
                     static_cast<unsigned long long>(logicalOffset), static_cast<unsigned long long>(result),
                     m_sSFilePath.c_str());
    return result;
}

// ---------------------------------------------------------------------------------------
// Merge

bool CSFileCompactionMap::ValidRanges(const std::vector<SSFileRange>& ranges, uint64_t fileSize) {
    // Runs before Merge touches anything, so a bad list leaves the map and the ranges as they
    // were. The ranges are logical and must be sorted, free of overlap, behind the header and
    // within the container; ranges that touch each other are accepted. An empty list passes.
    static const char* const kTag = "Merge";
    const uint32_t n = m_Header.uEntryCount;
    // The logical extent of the container: where its last run ends.
    uint64_t logicalEnd = fileSize;
    if (n != 0) {
        const SCompactionMapEntry& last = m_pMap[n - 1];
        // Must be ruled out first, because the subtraction below would wrap around to a huge
        // extent.
        if (fileSize < last.uPhysicalOff) {
            m_pLog->DebugLvl(1, m_ullJobId, kTag, "Error: File size [%llu] ends before the last run at [%llu]. File [%s].",
                             static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(last.uPhysicalOff),
                             m_sSFilePath.c_str());
            return false;
        }
        // With a last entry 5000 -> 3000 and a file of 4000 bytes, the run holds 1000 bytes and
        // the container ends at logical 6000.
        logicalEnd = last.uLogicalOff + (fileSize - last.uPhysicalOff);
    }
    uint64_t prevEnd = COMPACTION_MAP_HEADER_OFFSET;
    for (size_t k = 0; k < ranges.size(); ++k) {
        const SSFileRange& r = ranges[k];
        const char* why = nullptr;
        if (r.ullOffset < COMPACTION_MAP_HEADER_OFFSET) {
            why = "lies in the container header";
        } else if (r.ullOffset < prevEnd) {
            why = "is not sorted or overlaps the one before";
        } else if (r.ullLength > logicalEnd || r.ullOffset > logicalEnd - r.ullLength) {
            // The test before it subtracts the length from the end instead of adding it to the
            // offset, so a huge length cannot overflow and slip through.
            why = "runs beyond the end of the file";
        }
        if (why != nullptr) {
            m_pLog->DebugLvl(1, m_ullJobId, kTag,
                             "Error: Range no [%zu] [%llu, %llu] %s (end of data at [%llu], file size [%llu]). Nothing merged. "
                             "File [%s].",
                             k, static_cast<unsigned long long>(r.ullOffset), static_cast<unsigned long long>(r.ullLength), why,
                             static_cast<unsigned long long>(logicalEnd), static_cast<unsigned long long>(fileSize),
                             m_sSFilePath.c_str());
            return false;
        }
        prevEnd = r.End();
    }
    return true;
}

void CSFileCompactionMap::MergeValidRange(std::vector<SSFileRange>& merged, const SSFileRange& range) {
    // Only the last range is looked at, so the runs must arrive in physical order. [200, 100]
    // followed by [300, 50] becomes [200, 150], one copy instead of two.
    if (!merged.empty() && merged.back().End() == range.ullOffset) {
        merged.back().ullLength += range.ullLength;
        return;
    }
    merged.push_back(SSFileRange(range.ullOffset, range.ullLength));
}

// Replaces the entries and brings count, size and checksum in line with them; the magic is not
// touched. The entries are expected in host order and sorted.
void CSFileCompactionMap::SetEntries(const std::vector<SCompactionMapEntry>& entries) {
    delete[] m_pMap;
    m_pMap = nullptr;
    const uint32_t k = static_cast<uint32_t>(entries.size());
    if (k != 0) {
        m_pMap = new SCompactionMapEntry[k];
        std::copy(entries.begin(), entries.end(), m_pMap);
    }
    m_Header.uEntryCount = k;
    m_Header.uSizeOnMedia = k * static_cast<uint32_t>(sizeof(SCompactionMapEntry));
    m_Header.uCRC = StoredCRC(m_pMap, k);
}

// The ranges are the logical parts to cut out. On success validRanges lists what to copy from the
// current file, in order, and the map already describes the file that results. An empty
// validRanges with result 0 means that there is nothing to copy and the map was not replaced. The
// result -1 means that the list was missing or refused.
int CSFileCompactionMap::Merge(std::vector<SSFileRange>* ranges, uint64_t /*fileOffset*/, uint64_t fileSize,
                               std::vector<SSFileRange>& validRanges, uint64_t& bytesKept, uint64_t& bytesDropped) {
    bytesKept = 0;
    bytesDropped = 0;
    if (ranges == nullptr || !ValidRanges(*ranges, fileSize)) return -1;
    // The caller's list is worked on in place: ranges that reach across a hole are cut down, so it
    // no longer holds the original values afterwards.
    std::vector<SSFileRange>& R = *ranges;
    const uint32_t n = m_Header.uEntryCount;
    auto L = [this](uint32_t i) { return m_pMap[i].uLogicalOff; };
    auto P = [this](uint32_t i) { return m_pMap[i].uPhysicalOff; };
    // The hole behind entry i begins where its valid data ends.
    auto HoleStartOf = [&](uint32_t i) { return L(i) + (P(i + 1) - P(i)); };

    // Both lists grow together in emit, so index k is the same run in each. The new physical
    // offset stays open until the number of runs is known.
    std::vector<SSFileRange> runs;           // kept runs: physical offset and length in the current file
    std::vector<SCompactionMapEntry> fresh;  // their logical offsets, one new entry each
    auto emit = [&](uint64_t phys, uint64_t length, uint64_t logical) {
        runs.push_back(SSFileRange(phys, length));
        SCompactionMapEntry e;
        e.uLogicalOff = logical;
        fresh.push_back(e);
    };

    // Counts the entries passed so far, so the current range lies in run i - 1 or in the hole
    // behind it. It only moves forward, which is why the ranges must be sorted.
    uint32_t i = 0;
    uint64_t nextStart = COMPACTION_MAP_HEADER_OFFSET;
    // The stretch handled in the turn before. It tells whether the data in front of the current
    // one begins at the start of the run or behind an earlier cut.
    SSFileRange prev(0, 0);
    size_t cursor = 0;
    while (cursor < R.size()) {
        // A copy, because the entry in the list may be overwritten further down while the old
        // values are still needed.
        const SSFileRange r = R[cursor];
        SSFileRange c(r.ullOffset, r.ullLength);
        bool advance = true;
        bool haveHole = false;
        uint64_t holeStart = 0;
        if (n == 0) {
            bytesDropped += r.ullLength;
        } else {
            // Pass the entries that begin at or below r; each but the first one passed
            // for this range is kept whole (the first one was finished with the range
            // before).
            for (bool first = true; i < n && L(i) <= r.ullOffset; first = false) {
                // Run i - 1 has no cut in it and is kept in full. Its end is where the next run
                // starts in the file.
                if (!first) emit(P(i - 1), P(i) - P(i - 1), L(i - 1));
                ++i;
            }
            if (i < n) {
                haveHole = true;
                // In front of the first entry everything behind the header counts as a hole, since
                // the map has no run there.
                holeStart = i == 0 ? static_cast<uint64_t>(COMPACTION_MAP_HEADER_OFFSET) : HoleStartOf(i - 1);
                if (r.ullOffset < holeStart) {
                    if (r.End() > holeStart) {
                        // Only the part up to the hole is real data. With entries 1000 -> 1000 and
                        // 5000 -> 3000, the range 2500 to 5500 is cut to 2500 to 3000 here, and
                        // 5000 to 5500 is left for the next turn. If the range ends inside the
                        // hole, no rest remains.
                        c = SSFileRange(r.ullOffset, holeStart - r.ullOffset);
                        if (r.End() > L(i)) {
                            // Its rest lies in the next run: taken in the next turn.
                            R[cursor].ullOffset = L(i);
                            R[cursor].ullLength = r.End() - L(i);
                            advance = false;
                        }
                    }
                    // Counts only bytes still in the file: the example drops 500 + 500 = 1000
                    // bytes, not the 3000 that the range spans.
                    bytesDropped += c.ullLength;
                } else {
                    // Inside the hole: those bytes are gone already. Use up the ranges
                    // that begin inside it too.
                    c = SSFileRange(holeStart, L(i) - holeStart);
                    while (cursor + 1 < R.size() && R[cursor + 1].ullOffset < L(i)) ++cursor;
                    // The last range used up may reach out of the hole into the next run; that
                    // part stays in the list and is taken in the next turn.
                    if (R[cursor].End() > L(i)) {
                        const uint64_t end = R[cursor].End();
                        R[cursor].ullOffset = L(i);
                        R[cursor].ullLength = end - L(i);
                        advance = false;
                    }
                }
            } else {
                bytesDropped += r.ullLength;
            }
        }
        if (advance) ++cursor;

        // The data kept in front of c.
        uint64_t leadPhys, leadLen, leadLogical;
        // No entry has been passed: either there is no map, and logical and physical offsets
        // agree, or the cut lies in front of the first run, where no data is kept.
        if (i == 0) {
            leadPhys = nextStart;
            leadLen = c.ullOffset - nextStart;
            leadLogical = leadPhys;
            nextStart = c.End();
        } else if (prev.ullOffset >= L(i - 1)) {
            // An earlier cut lies in the same run, so the kept data begins right behind that cut.
            leadPhys = P(i - 1) + (prev.End() - L(i - 1));
            leadLen = c.ullOffset - prev.End();
            leadLogical = prev.End();
        } else {
            // First cut in this run: the kept data begins with the run. In the example this is
            // physical 1000, length 1500, logical 1000.
            leadPhys = P(i - 1);
            leadLen = c.ullOffset - L(i - 1);
            leadLogical = L(i - 1);
        }
        // Data in front of a hole may have been emitted already as the tail of the turn before.
        // With ranges 1500 to 2000 and 3500 to 3600 in the example map, the first turn keeps
        // [2000, 1000] up to the hole and the second finds the same stretch as its lead; a second
        // entry for it would copy the data twice.
        if (leadLen != 0 && !(!runs.empty() && runs.back().ullOffset == leadPhys && runs.back().ullLength == leadLen)) {
            emit(leadPhys, leadLen, leadLogical);
        }

        // The data kept behind c, up to the end of the file or up to the hole.
        const bool rangesDone = cursor >= R.size();
        const bool eofBoundary = rangesDone && (!haveHole || fileSize <= P(i));
        // The tail up to the hole is taken now only if no further range starts before or at the
        // hole; otherwise it is the lead of the next turn.
        const bool holeBoundary = haveHole && holeStart > c.End() && (rangesDone || R[cursor].ullOffset > holeStart);
        tlassert(!(eofBoundary && holeBoundary));
        if (eofBoundary || holeBoundary) {
            // Physical position right behind the bytes cut out. In the second turn of the example
            // this is 3000 + 0 + 500 = 3500, leaving 2500 bytes of a 6000 byte file.
            const uint64_t pos = leadPhys + leadLen + c.ullLength;
            uint64_t length;
            if (eofBoundary) {
                length = fileSize > pos ? fileSize - pos : 0;
            } else {
                length = holeStart - c.End();
            }
            // Turns the position back into a logical offset through the entry of its run: 5000 +
            // (3500 - 3000) = 5500.
            const uint64_t logical = (n == 0 || i == 0) ? pos : L(i - 1) + (pos - P(i - 1));
            if (length != 0) emit(pos, length, logical);
        }
        prev = c;
    }

    // The entries behind the last range are kept whole, cut at the end of the file.
    while (i > 0 && i < n && P(i) < fileSize) {
        const uint64_t end = i + 1 == n ? fileSize : std::min(fileSize, P(i + 1));
        emit(P(i), end - P(i), L(i));
        ++i;
    }

    Dump(3, "Before Merge");
    validRanges.clear();
    // Nothing was kept or no range was given: the map stays as it is, although bytesDropped may
    // already hold a count.
    if (runs.empty()) return 0;

    tlassert(fresh.size() == runs.size());
    std::vector<SSFileRange> merged;
    // The data begins behind the entry table, whose size depends on the number of runs; so the
    // physical offsets can be given out only now. From there on the runs follow each other without
    // gaps.
    uint64_t nextPhys = COMPACTION_MAP_ENTRIES_OFFSET + sizeof(SCompactionMapEntry) * static_cast<uint64_t>(runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
        fresh[k].uPhysicalOff = nextPhys;
        nextPhys += runs[k].ullLength;
        bytesKept += runs[k].ullLength;
        // Runs that touch in the current file are joined for copying, but each keeps its own
        // entry, because their logical offsets do not touch. [2000, 1000] and [3000, 3000] become
        // one copy of 4000 bytes with two entries.
        MergeValidRange(merged, runs[k]);
    }
    if (Compare(fresh.data(), static_cast<uint32_t>(fresh.size())) && nextPhys == fileSize) {
        // Compacting would write the same file again.
        bytesKept = 0;
        bytesDropped = 0;
        return 0;
    }
    // These offsets refer to the current file, the new entries to the compacted one. The data must
    // be written in just this order for the two to agree.
    validRanges = merged;
    DumpValidRanges(3, validRanges);
    SetEntries(fresh);
    Dump(3, "After Merge");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Dumps

void CSFileCompactionMap::Dump(uint32_t level, const char* caption) {
    static const char* const kTag = "Dump";
    const char* cap = caption != nullptr ? caption : "";
    const int lvl = static_cast<int>(level);
    const uint32_t n = m_Header.uEntryCount;
    if (n == 0) {
        m_pLog->DebugLvl(lvl, m_ullJobId, kTag, "[%s] [Map Empty].", cap);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const SCompactionMapEntry& e = m_pMap[i];
        // The last run has no successor, so neither its length nor a hole behind it can be worked
        // out from the map.
        if (i + 1 == n) {
            m_pLog->DebugLvl(lvl, m_ullJobId, kTag, "[%s] Hole no [%u]. Logical offset [%llu]. Physical offset [%llu].", cap, i,
                             static_cast<unsigned long long>(e.uLogicalOff), static_cast<unsigned long long>(e.uPhysicalOff));
            break;
        }
        const SCompactionMapEntry& next = m_pMap[i + 1];
        // The same calculation as in GetPhysicalOffset: run length from the physical offsets, hole
        // length from what is left up to the next logical offset. For 1000 -> 1000 and 5000 ->
        // 3000 it prints a length of 2000, a hole start of 3000 and a hole of 2000.
        const uint64_t valid = next.uPhysicalOff - e.uPhysicalOff;
        const uint64_t holeStart = e.uLogicalOff + valid;
        m_pLog->DebugLvl(lvl, m_ullJobId, kTag,
                         "[%s] Hole no [%u]. Logical offset [%llu]. Physical offset [%llu]. Valid range len [%llu]. Hole start "
                         "offset [%llu]. Hole len [%llu].",
                         cap, i, static_cast<unsigned long long>(e.uLogicalOff), static_cast<unsigned long long>(e.uPhysicalOff),
                         static_cast<unsigned long long>(valid), static_cast<unsigned long long>(holeStart),
                         static_cast<unsigned long long>(next.uLogicalOff - holeStart));
    }
}

void CSFileCompactionMap::DumpValidRanges(uint32_t level, const std::vector<SSFileRange>& ranges) {
    static const char* const kTag = "DumpValidRanges";
    const int lvl = static_cast<int>(level);
    // Logged explicitly, so that an empty list can be told from a dump that was not made.
    if (ranges.empty()) {
        m_pLog->DebugLvl(lvl, m_ullJobId, kTag, "No valid ranges to dump.");
        return;
    }
    for (size_t k = 0; k < ranges.size(); ++k) {
        m_pLog->DebugLvl(lvl, m_ullJobId, kTag, "Valid range no [%u]. Offset [%llu]. Length [%llu].", static_cast<unsigned>(k),
                         static_cast<unsigned long long>(ranges[k].ullOffset),
                         static_cast<unsigned long long>(ranges[k].ullLength));
    }
}
