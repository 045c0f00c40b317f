// Corrupted-chunk substitution of the deduplicating mover, and its overrides of the
// error and quit handling.
//
// A host that meets an unreadable source chunk during an auxiliary copy asks whether the
// failure is one of corruption (IsChunkCorrupted), then has the rest of the current
// file replaced (InitAuxCopyCorruptedChunkInfo): the index-free reader then serves the
// region as synthesised tags of zero data (ProcessCorruptedBytes) and, once it is used
// up, goes on at the next file header the chunk metadata index knows. The copy keeps
// every later file byte for byte and the damaged file's size.
#include <cstring>

#include "DataMover2/AuxCopyCorruptedChunkInfo.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "include/TLlog.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/SignatureQuery.h"

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
// Buffer type of the region's opening header.
constexpr uint32_t kRegionOpeningType = 0x86;
constexpr uint32_t kSynthesisedTagFlags = 0x80;
constexpr uint32_t kSynthesisedCompEnc = 7;

}  // namespace

// ---------------------------------------------------------------------------------
// AuxCopyCorruptedChunkInfo

AuxCopyCorruptedChunkInfo::AuxCopyCorruptedChunkInfo(_TlLogDef* logDef) : m_pLogDef(logDef) {}

AuxCopyCorruptedChunkInfo::~AuxCopyCorruptedChunkInfo() {
    m_afId = 0;
    m_regionSize = 0;
    m_bytesRemaining = 0;
    m_afOffset = 0;
    m_nextAfOffset = 0;
    m_nextMetaOffset = 0;
    m_nextNonSIDataOffset = 0;
    m_bFirstTagHdrSent = false;
    m_tagDataLeft = 0;
}

bool AuxCopyCorruptedChunkInfo::Initialize(int32_t afId, uint64_t afOffset, uint64_t endOfChunkAfOffset,
                                           const ChunkMetaDataIndexEntry& next) {
    const uint64_t nextAf = next.ullAFileOffset;
    const bool valid = afOffset < nextAf && nextAf <= endOfChunkAfOffset &&
                       (nextAf == endOfChunkAfOffset || next.ullMetaDataOffset != 0 || next.ullValue3 != 0);
    if (!valid) {
        TLlog(m_pLogDef, 1,
              "Invalid AF offsets: [Afile - %d] [AFOffset - %llu] [NextAFOffset - %llu] [EndOfChunkAFOffset - %llu] "
              "[NextMetaOffset - %llu]",
              afId, static_cast<unsigned long long>(afOffset), static_cast<unsigned long long>(nextAf),
              static_cast<unsigned long long>(endOfChunkAfOffset),
              static_cast<unsigned long long>(next.ullMetaDataOffset));
        return false;
    }
    m_afId = afId;
    m_afOffset = afOffset;
    m_nextAfOffset = nextAf;
    m_nextMetaOffset = next.ullMetaDataOffset;
    m_nextNonSIDataOffset = next.ullValue3;
    m_regionSize = nextAf - afOffset;
    m_bytesRemaining = static_cast<int64_t>(m_regionSize);
    m_bFirstTagHdrSent = false;
    m_tagDataLeft = 0;
    TLlog(m_pLogDef, 1,
          "Chunk corruption info: [Afile - %d] [AFOffset - %llu] [NextAFOffset - %llu] [NextMetaOffset - %llu] "
          "[Size -  %llu]",
          afId, static_cast<unsigned long long>(afOffset), static_cast<unsigned long long>(nextAf),
          static_cast<unsigned long long>(m_nextMetaOffset), static_cast<unsigned long long>(m_regionSize));
    return true;
}

bool AuxCopyCorruptedChunkInfo::GetNextTagHdr(char* header) {
    // Every header, the opening one too, must fit in what is left: a header that did not
    // would make the copy longer than the region it stands for.
    if (header == nullptr || m_bytesRemaining < kHdr || m_tagDataLeft != 0) return false;
    uint32_t type = PL_DATA;
    uint32_t size = 0;
    if (!m_bFirstTagHdrSent) {
        type = kRegionOpeningType;
        m_bFirstTagHdrSent = true;
    } else {
        const int64_t rest = m_bytesRemaining - kHdr;
        size = rest > kMaxTagData ? kMaxTagData : static_cast<uint32_t>(rest);
        // A tail shorter than a header cannot become a tag of its own: it goes into
        // this one.
        if (rest > kMaxTagData && rest - kMaxTagData < kHdr) size = static_cast<uint32_t>(rest);
    }
    std::memset(header, 0, kHdr);
    std::memcpy(header, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), type);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size), size);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, stored_size), size);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), static_cast<uint32_t>(m_afId));
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, reserved), static_cast<uint32_t>(m_afId));
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, flags), kSynthesisedTagFlags);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, compenc), kSynthesisedCompEnc);
    m_bytesRemaining -= kHdr;
    m_tagDataLeft = size;
    TLlog(m_pLogDef, 2, "Read From AuxCorrupted Info. TagHdr numberOfBytes = [%d]", kHdr);
    return true;
}

bool AuxCopyCorruptedChunkInfo::GetNextTagData(char* buffer, uint32_t count) {
    if (count > m_tagDataLeft || (count > 0 && buffer == nullptr)) {
        TLlog(m_pLogDef, 1,
              "Cannot serve [%u] bytes of dummy data: the current tag has [%u] left. [Afile - %d] [Bytes Remaining - "
              "%lld]",
              count, m_tagDataLeft, m_afId, static_cast<long long>(m_bytesRemaining));
        return false;
    }
    if (count > 0) std::memset(buffer, 0, count);
    m_tagDataLeft -= count;
    m_bytesRemaining -= static_cast<int64_t>(count);
    TLlog(m_pLogDef, 2, "Read From AuxCorrupted Info. TagData numberOfBytes = [%d]", static_cast<int>(count));
    return true;
}

// ---------------------------------------------------------------------------------
// Error and quit handling

void DataMoverSingleInstancer::resetErrorOccuredFlag() {
    DataMoverBase::resetErrorOccuredFlag();
    m_bProcessingLink = false;
}

void DataMoverSingleInstancer::SetQuitFlag() {
    // Called from another thread while the reader may be waiting for every answer of
    // the signature query: the query is told to stop waiting, so that the read returns
    // now instead of when the answers come. The mover is marked as quitting first, so
    // that the woken reader knows why its answers did not come. The read-ahead thread
    // waits for answers holding the lock of the query's lists, so the quit takes only
    // the lock that keeps the query from going while it is told.
    m_bQuit = true;
    {
        TlCriticalSectionLock lock(&m_csSigQueryObject);
        if (m_pSignatureQuery != nullptr) m_pSignatureQuery->SetQuitFlag();
    }
    DataMoverBase::SetQuitFlag();
}

bool DataMoverSingleInstancer::IsChunkCorrupted() {
    const int code = getErrorCode();
    DMLOG(1, "Data Mover ErrorCode [%d]", code);
    if (code != 30017 && code != 30074 && code != 1204) return false;
    DMLOG(1, "Current Chunk [%llu]. Corrupted Chunk [%llu]", static_cast<unsigned long long>(m_chunkInfo.getChunkId()),
          static_cast<unsigned long long>(GetOrigChunkId()));
    return true;
}

long long DataMoverSingleInstancer::GetOrigChunkId() {
    if (!m_bDedupDeviceMode || !m_bProcessingLink) return m_chunkInfo.getChunkId();
    // The unreadable data lies in the chunk whose container holds the open object.
    if (m_bObjectInMemory) return static_cast<long long>(m_ProvenPrimary.ChunkId);
    if (m_pCurLookAheadLink != nullptr) return static_cast<long long>(LookAheadChunkId());
    if (!m_bUseLookAhead && m_pPrimaryFile) return static_cast<long long>(m_pPrimaryFile->GetChunkId());
    return 0;
}

// ---------------------------------------------------------------------------------
// Setting up a substitution

int DataMoverSingleInstancer::InitAuxCopyCorruptedChunkInfo(bool headerNotAccounted) {
    static const char* const kFunc = "DataMoverSingleInstancer::InitAuxCopyCorruptedChunkInfo";
    const unsigned long long chunkId = static_cast<unsigned long long>(m_chunkInfo.getChunkId());
    if (!m_bDedupDeviceMode) {
        DMLOG(1, "%s: Failed to fill corrupted bytes with dummy data. m_bTLSIDevice [%d]", kFunc, 0);
        return 0;
    }
    if (m_partialBytesRead != -1) {
        DMLOG(1, "%s: Failed to fill corrupted bytes with dummy data. m_partialBytesRead [%d]", kFunc,
              m_partialBytesRead);
        return 0;
    }
    if (m_bProcessingCorruptedBytes || m_pCorruptedChunkInfo) {
        DMLOG(1, "%s: Previous buffer is not empty while processing corrupted chunk. [Chunk -  %llu]", kFunc, chunkId);
        return 0;
    }
    if (!ResetReaderState()) {
        DMLOG(1, "%s: Failed to reset reader state.", kFunc);
        return 0;
    }
    ResetAuxCopyReader();
    const int afId = m_chunkInfo.getLoneArchiveFileId();
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (af == nullptr) {
        DMLOG(1, "%s: Cannot find archive file info for afid [%d]", kFunc, afId);
        return 0;
    }
    if (!headerNotAccounted) {
        // The failed tag's header was handed out: the region begins at that header.
        af->PhysicalReadOffset -= kHdr;
        m_chunkInfo.DecrementChunkReadSize(kHdr);
    }
    const uint64_t start = static_cast<uint64_t>(af->PhysicalReadOffset);
    const uint64_t partEnd = static_cast<uint64_t>(af->PhysicalOffsetForChunk + af->PhysicalSizeInChunk);
    if (af->PhysicalReadOffset < af->PhysicalOffsetForChunk || start >= partEnd) {
        DMLOG(1, "%s: Invalid AF offsets: [Afile - %d] [Chunk -  %llu] [AFOffset - %llu] [EndOfChunkOffset - %llu]",
              kFunc, afId, chunkId, static_cast<unsigned long long>(start), static_cast<unsigned long long>(partEnd));
        return 0;
    }
    ChunkMetaDataIndexEntry next;
    bool found = false;
    if (m_pSIFS == nullptr || m_pSIFS->GetNextFileHdrOffset(start, found, next) == -1) {
        DMLOG(1, "%s: Unable to get the next AF offset . [Afile - %d] ] [Chunk -  %llu] [AFOffset - %llu]", kFunc,
              afId, chunkId, static_cast<unsigned long long>(start));
        return 0;
    }
    if (!found) {
        DMLOG(1,
              "%s: NextAfOffset will default to EndOfChunkOffset. [Afile - %d] [Chunk -  %llu] [AFOffset - %llu] "
              "[EndOfChunkOffset - %llu]",
              kFunc, afId, chunkId, static_cast<unsigned long long>(start), static_cast<unsigned long long>(partEnd));
        next = ChunkMetaDataIndexEntry();
        next.ullAFileOffset = partEnd;
    }
    std::unique_ptr<AuxCopyCorruptedChunkInfo> region(new AuxCopyCorruptedChunkInfo(m_pLogDef));
    if (!region->Initialize(afId, start, partEnd, next)) return 0;
    m_pCorruptedChunkInfo = std::move(region);
    m_bProcessingCorruptedBytes = true;
    m_nIndexFreeArchFileId = afId;
    m_bErrorOccured = false;
    setErrorCode(0);
    return 1;
}

// ---------------------------------------------------------------------------------
// Serving one read from the region

int DataMoverSingleInstancer::ProcessCorruptedBytes(char* buffer, DMReadParams& params, bool& end,
                                                    unsigned long long& offset) {
    static const char* const kFunc = "DataMoverSingleInstancer::ProcessCorruptedBytes";
    if (!m_pCorruptedChunkInfo || !m_bProcessingCorruptedBytes || buffer == nullptr) return -1;
    if (m_chunkInfo.IsEndOfChunkReached()) {
        DMLOG(1, "%s: Completed Reading the chunk", kFunc);
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        end = true;
        return OnEndOfProcessCorruptedBytes() ? 0 : -1;
    }
    const int afId = m_pCorruptedChunkInfo->GetAfId();
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (af == nullptr) {
        DMLOG(1, "%s: Cannot find archive file info for afid [%d]", kFunc, afId);
        return -1;
    }
    m_nIndexFreeArchFileId = afId;

    int physical = 0;
    if (!params.readTagHeader) {
        const int n = params.physicalBytesToBeRead;
        if (n < 0 || !m_pCorruptedChunkInfo->GetNextTagData(buffer, static_cast<uint32_t>(n))) return -1;
        offset = static_cast<unsigned long long>(af->PhysicalReadOffset - kHdr);
        physical = n;
        params.physicalBytesRead = n;
        params.logicalBytesRead = n;
    } else {
        if (!m_pCorruptedChunkInfo->GetNextTagHdr(buffer)) {
            DMLOG(1, "%s: Cannot get next tag header AfId [%d] Bytes Remaining [%lld]", kFunc, afId,
                  static_cast<long long>(m_pCorruptedChunkInfo->GetBytesRemianing()));
            return -1;
        }
        offset = static_cast<unsigned long long>(af->PhysicalReadOffset);
        physical = kHdr;
        params.physicalBytesRead = kHdr;
        params.logicalBytesRead = 0;
        convertFromntohTagHeader(&m_LastTagheaderHBO, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer));
    }
    params.archFileId = afId;
    af->PhysicalReadOffset += physical;
    m_chunkInfo.IncrementChunkReadSize(physical, 0);

    if (m_pCorruptedChunkInfo->GetBytesRemianing() == 0) {
        DMLOG(1, "%s: Completed replacing corrupted bytes with dummy data for afid [%d]", kFunc, afId);
        if (!OnEndOfProcessCorruptedBytes()) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Ending a substitution

bool DataMoverSingleInstancer::OnEndOfProcessCorruptedBytes() {
    static const char* const kFunc = "DataMoverSingleInstancer::OnEndOfProcessCorruptedBytes";
    m_bProcessingCorruptedBytes = false;
    if (!ResetReaderState()) {
        DMLOG(1, "%s: Failed to reset reader state.", kFunc);
        return false;
    }
    bool result = true;
    const uint64_t metaOffset = m_pCorruptedChunkInfo ? m_pCorruptedChunkInfo->GetNextMetaOffset() : 0;
    if (!m_chunkInfo.IsEndOfChunkReached()) {
        if (metaOffset == 0 || m_pSIFS == nullptr ||
            m_pSIFS->SetSeekOffset2(metaOffset, m_pCorruptedChunkInfo->GetNextNonSIDataOffset()) != 0) {
            // No file header to go on at (the region ran to the end of the archive
            // file's part) is a failure too: going on anywhere else would copy bytes
            // twice or out of place.
            DMLOG(1, "Failed to seek to offset [%llu] in chunk meta data file.", static_cast<unsigned long long>(metaOffset));
            result = false;
        } else {
            m_nReaderState = eReadFromMetaData;
            m_ullMetaDataOffset = metaOffset;
            DMLOG(1, "Successfully seeked to offset [%llu] in chunk meta data file. Current offset [%llu]",
                  static_cast<unsigned long long>(metaOffset),
                  static_cast<unsigned long long>(m_pSIFS->GetMetaDataFileOffset()));
        }
    } else if (m_pCorruptedChunkInfo && m_pCorruptedChunkInfo->GetBytesRemianing() > 0) {
        DMLOG(1, "End of chunk is reached before copying the dummy data for the corrupted bytes.");
        result = false;
    }
    m_pCorruptedChunkInfo.reset();
    return result;
}
