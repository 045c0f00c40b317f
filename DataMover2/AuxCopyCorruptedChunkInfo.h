#pragma once
// One unreadable region of an archive file's part of a chunk that an auxiliary copy
// replaces by synthesised tags of zero data, so that the copy goes on with the next file
// instead of failing the whole chunk.
//
// The region runs from where the reader stood when the read failed to the next file
// header that the chunk metadata index knows (or to the end of the archive file's part
// in the chunk). It comes out as one header of type 0x86 without data, then PL_DATA tags
// of zero bytes, at most 63392 data bytes each except that the last one also takes a
// tail shorter than a header; headers and data add up to exactly the region's size.
#include <cstdint>

#include "MediaFileSystem/SingleInstancerFS.h"

struct _TlLogDef;

class AuxCopyCorruptedChunkInfo {
public:
    // Data bytes of one synthesised PL_DATA tag at most.
    static constexpr uint32_t kMaxTagData = 63392;

    explicit AuxCopyCorruptedChunkInfo(_TlLogDef* logDef);
    ~AuxCopyCorruptedChunkInfo();
    AuxCopyCorruptedChunkInfo(const AuxCopyCorruptedChunkInfo&) = delete;
    AuxCopyCorruptedChunkInfo& operator=(const AuxCopyCorruptedChunkInfo&) = delete;

    // Sets the region from `afOffset` to `next.ullAFileOffset`. False (nothing set) when
    // the region is empty, runs past `endOfChunkAfOffset`, or ends before the end of the
    // part at a file header whose position in the chunk is unknown.
    bool Initialize(int32_t afId, uint64_t afOffset, uint64_t endOfChunkAfOffset, const ChunkMetaDataIndexEntry& next);
    // The next synthesised header, network order. False when less than a header is left.
    bool GetNextTagHdr(char* header);
    // `count` zero bytes of the current tag's data. False when the current tag has fewer
    // than `count` bytes left: a caller that asks for more than the header said would
    // otherwise eat into the bytes that stand for the tags after it.
    bool GetNextTagData(char* buffer, uint32_t count);

    int64_t GetBytesRemianing() const { return m_bytesRemaining; }
    int32_t GetAfId() const { return m_afId; }
    uint64_t GetRegionSize() const { return m_regionSize; }
    uint64_t GetNextMetaOffset() const { return m_nextMetaOffset; }
    uint64_t GetNextNonSIDataOffset() const { return m_nextNonSIDataOffset; }
    uint64_t GetNextAfOffset() const { return m_nextAfOffset; }

private:
    int32_t m_afId = 0;
    uint64_t m_regionSize = 0;
    int64_t m_bytesRemaining = 0;
    uint64_t m_afOffset = 0;
    uint64_t m_nextAfOffset = 0;
    uint64_t m_nextMetaOffset = 0;
    uint64_t m_nextNonSIDataOffset = 0;
    bool m_bFirstTagHdrSent = false;
    // Data bytes of the last synthesised header not yet served.
    uint32_t m_tagDataLeft = 0;
    _TlLogDef* m_pLogDef = nullptr;
};
