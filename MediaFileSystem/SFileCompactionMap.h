#pragma once
// Compaction map of a container file.
//
// A compactor shrinks a container by cutting out the data of objects nothing refers to
// any more. Link records keep naming the offsets the data had before any compaction
// (logical offsets), so a compacted container (header version 2 or more) carries a map
// right behind its 128-byte header:
//
//   offset 128   128          SCompactionMapHeader: magic "10PMOC", CRC-32 of the entries
//                             as stored, their size in bytes, their count
//   offset 256   24 x count   SCompactionMapEntry: logical offset, physical offset,
//                             ascending
//   then                      the surviving data, run after run, in entry order
//
// Entry i covers the logical offsets from L(i) on for P(i+1) - P(i) bytes (the last one
// to the end of the file); the logical offsets between that and L(i+1) were cut out (a
// hole), and so were those from 128 up to L(0). Every integer on media is big-endian.
//
// CSFileCompactionMap holds a map in host order, translates logical offsets into
// physical ones (GetPhysicalOffset) and computes the next map for a compactor (Merge).
// A map has no lock: it belongs to one owner at a time.
#include "platform/base/EvDebug.h"

#include <cstdint>
#include <string>
#include <vector>

#define COMPACTION_MAP_MAGIC "10PMOC"

// Where the map and its entries lie in a compacted container.
enum : uint32_t {
    COMPACTION_MAP_HEADER_OFFSET = 128,
    COMPACTION_MAP_ENTRIES_OFFSET = 256,
};

struct SCompactionMapHeader {
    char szMagic[8];
    uint32_t uCRC;          // CRC-32 (CKoCRC32) of the uSizeOnMedia entry bytes as stored
    uint32_t uSizeOnMedia;  // 24 x uEntryCount
    uint32_t uEntryCount;
    char reserved[108];

    SCompactionMapHeader();
    // The three numbers from stored (big-endian) to host order; magic and reserved stay.
    void ConvertToHBO();
    // The opposite, for a writer of the header.
    void ConvertToNBO();
    bool HasMagic() const;
};

struct SCompactionMapEntry {
    uint64_t uLogicalOff;   // where the run began in the container before any compaction
    uint64_t uPhysicalOff;  // where it begins in this file
    uint64_t reserved;

    SCompactionMapEntry() : uLogicalOff(0), uPhysicalOff(0), reserved(0) {}
    void ConvertToNBO();
    void ConvertToHBO();
};

static_assert(sizeof(SCompactionMapHeader) == 128, "the map header is 128 bytes on media");
static_assert(sizeof(SCompactionMapEntry) == 24, "a map entry is 24 bytes on media");

// A byte range of a container, exchanged between a compactor and Merge. Merge reads and
// sets only the offset and the length; the other fields belong to the compactor.
struct SSFileRange {
    uint32_t uTag;
    uint64_t ullOffset;
    uint64_t ullLength;
    uint64_t ullUser1;
    uint64_t ullUser2;
    bool bUser1;
    bool bUser2;

    SSFileRange() { Reset(); }
    SSFileRange(uint64_t offset, uint64_t length) {
        Reset();
        ullOffset = offset;
        ullLength = length;
    }
    void Reset() {
        uTag = 0;
        ullOffset = 0;
        ullLength = 0;
        ullUser1 = ~0ull;
        ullUser2 = ~0ull;
        bUser1 = true;
        bUser2 = false;
    }
    uint64_t End() const { return ullOffset + ullLength; }
};

class CSFileCompactionMap {
public:
    static const uint64_t kNoOffset = ~0ull;  // "none": no physical offset

    CSFileCompactionMap();
    CSFileCompactionMap(EvDebug* log, uint64_t jobId);
    CSFileCompactionMap(const CSFileCompactionMap& other);
    CSFileCompactionMap& operator=(const CSFileCompactionMap& other);
    ~CSFileCompactionMap();

    // Binds the log (null: the map's own) and the job id, drops the entries and zeroes the
    // statistics.
    void Init(EvDebug* log, uint64_t jobId);

    // Writes the entries in stored (big-endian) form; `out` has room for EntryCount().
    void Serialize(SCompactionMapEntry* out) const;
    // Takes `header` (host order) and, when its count is not 0, that many entries from
    // `stored` (big-endian, any alignment).
    void Unserialize(const SCompactionMapEntry* stored, const SCompactionMapHeader& header);

    // The physical offset of a logical one; kNoOffset when the data there was cut out
    // (in pruner mode an offset inside a hole gives where the data behind the hole now
    // begins) or the answer would be impossible. An offset in front of the first entry
    // is always kNoOffset: nothing lies in front of the first run.
    uint64_t GetPhysicalOffset(uint64_t logicalOffset, bool prunerMode);

    // Computes the map of the container compacted by dropping `ranges` (logical offsets,
    // ascending, not overlapping, from 128 on and inside the container's logical extent)
    // from a container of `fileSize` bytes that this map describes. On success (0) the
    // map is the new one, `validRanges` the byte ranges of the current file to copy behind
    // the new map, in order, and `bytesKept` / `bytesDropped` what the compaction keeps
    // and frees; a range that runs from one run across a hole into the next is shortened
    // in `ranges` to its part in the later run. When compacting would change nothing,
    // `validRanges` is empty and both counts are 0. -1 for a missing or invalid range
    // list: then nothing changes but the two counts, which are 0.
    // `fileOffset` is not used.
    int Merge(std::vector<SSFileRange>* ranges, uint64_t fileOffset, uint64_t fileSize,
              std::vector<SSFileRange>& validRanges, uint64_t& bytesKept, uint64_t& bytesDropped);
    // Appends `range` to `merged`, or lengthens the last one when `range` begins where
    // it ends.
    static void MergeValidRange(std::vector<SSFileRange>& merged, const SSFileRange& range);
    // Whether `entries` (host order) are this map's, by logical and physical offset.
    bool Compare(const SCompactionMapEntry* entries, uint32_t count) const;

    void Dump(uint32_t level, const char* caption);
    void Dump(const char* caption) { Dump(3, caption); }
    void DumpValidRanges(uint32_t level, const std::vector<SSFileRange>& ranges);
    void DumpValidRanges(const std::vector<SSFileRange>& ranges) { DumpValidRanges(3, ranges); }

    bool Empty() const { return m_Header.uEntryCount == 0; }
    // Back to the own log, no entries, statistics zero; job id and SFile path stay.
    void Reset();

    void SetMapReadTime(float seconds) { m_fMapReadTime = seconds; }
    void UpdateMapReadTime(float seconds) { m_fMapReadTime += seconds; }
    void UpdateAddrTransTime(float seconds);
    void SetSFilePath(const char* path) { m_sSFilePath = path != nullptr ? path : "NULL"; }

    uint32_t EntryCount() const { return m_Header.uEntryCount; }
    const SCompactionMapEntry* Entries() const { return m_pMap; }
    const SCompactionMapHeader& Header() const { return m_Header; }
    float GetMapReadTime() const { return m_fMapReadTime; }
    float GetAvgAddrTransTime() const { return m_fAvgAddrTransTime; }
    uint32_t GetAddrTransCount() const { return m_uAddrTransCount; }
    const std::string& GetSFilePath() const { return m_sSFilePath; }

private:
    // The entries' CRC-32 in stored form.
    static uint32_t StoredCRC(const SCompactionMapEntry* entries, uint32_t count);
    // Merge's check of its input; false (logged) when it cannot be merged.
    bool ValidRanges(const std::vector<SSFileRange>& ranges, uint64_t fileSize);
    void SetEntries(const std::vector<SCompactionMapEntry>& entries);

    SCompactionMapEntry* m_pMap;
    SCompactionMapHeader m_Header;
    EvDebug* m_pLog;
    EvDebug m_OwnLog;
    uint64_t m_ullJobId;
    float m_fMapReadTime;
    float m_fAvgAddrTransTime;
    uint32_t m_uAddrTransCount;
    std::string m_sSFilePath;
};
