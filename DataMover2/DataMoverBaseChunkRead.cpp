// Whole-chunk readers: ReadChunk (the auxiliary copy's reader: one whole tag per call of
// every archive file the chunk state lists) and ReadChunkForIndexFreeRestore (a restore
// without an index: a tag header, then its data, each with its archive-file offset).
//
// A tag cut by the end of a chunk file is held in m_pReadDiscardBuffer (the partial
// bytes); the open of the next chunk reads the rest of it (the residual bytes) right
// behind them, and the next call hands the joined tag out of the buffer
// (ProcessPartialBytes) before it reads the media again.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"

namespace {

const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
// Held and residual bytes of one cut tag: at most one largest tag.
const int kHeldBytesLimit = PIPE_LINE_TAG_MAX_SIZE;

const char kTagMagic[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', '\0'};

// A whole-chunk reader's answer at the end of a chunk: nothing read, the end flag set.
int ChunkEnded(DMReadParams& params, bool& end) {
    params.physicalBytesRead = 0;
    params.logicalBytesRead = 0;
    end = true;
    return 0;
}

}  // namespace

void DataMoverBase::ResetPartialState() {
    m_partialBytesRead = -1;
    m_partialBytesIndex = 0;
    m_residualBytesToRead = 0;
}

// Keeps the `count` bytes of a cut tag that arrived (at `from`) at the start of the held
// area. ReadData has recorded how many arrived and how many are missing.
bool DataMoverBase::HoldCutBytes(const char* from, int count) {
    if (m_pReadDiscardBuffer == nullptr || count < 0 || count > kHeldBytesLimit ||
        m_residualBytesToRead < 0 || count + m_residualBytesToRead > kHeldBytesLimit) {
        DMLOG(1, "A tag cut by the end of the chunk is larger than any tag: %d bytes held, %d to follow", count,
              m_residualBytesToRead);
        ResetPartialState();
        return false;
    }
    if (count > 0 && from != m_pReadDiscardBuffer) std::memmove(m_pReadDiscardBuffer, from, static_cast<size_t>(count));
    m_partialBytesRead = count;
    m_partialBytesIndex = 0;
    return true;
}

// The afile_id of a tag header read in a chunk: 0 stands for the chunk's lone archive
// file; in a multiplexed chunk it is an error (an older client multiplexed).
bool DataMoverBase::ResolveZeroArchFileId(char* header, _PIPE_LINE_TAG_HEADER& host, const char* text) {
    if (host.afile_id != 0) return true;
    if (m_chunkInfo.getArchFileInfoMapSize() > 1) {
        SetErrorString(text);
        return false;
    }
    const int lone = m_chunkInfo.getLoneArchiveFileId();
    host.afile_id = static_cast<uint32_t>(lone);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), static_cast<uint32_t>(lone));
    return true;
}

// ---------------------------------------------------------------------------------
// ReadChunk

// Both whole-chunk readers take tag headers the same way. The end of the chunk, or a
// header cut by it (whose bytes are held for the next chunk's open), ends the chunk for
// the caller. On NAS media a chunk may be followed by bytes that are no tag header: with
// `nasTagMagicEnd` a header read beyond the chunk's recorded size that lacks the tag
// magic is taken as its end.
int DataMoverBase::ReadNextChunkTagHeader(char* buffer, _PIPE_LINE_TAG_HEADER& host, DMReadParams& params, bool& end,
                                          bool& cut, bool nasTagMagicEnd, const char* caller) {
    cut = false;
    if (m_chunkInfo.IsEndOfChunkReached()) {
        DMLOG_AS(caller, 1, "Completed Reading the chunk");
        return ChunkEnded(params, end);
    }
    const int got = ReadData(buffer, kTagHeaderSize, DM_READ_TAG_HEADER, 0);
    if (got == 0) return ChunkEnded(params, end);
    if (got != kTagHeaderSize) {
        if (got > 0 && m_partialBytesRead != -1) {
            if (!HoldCutBytes(buffer, m_partialBytesRead)) return -1;
            cut = true;
            return ChunkEnded(params, end);
        }
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
    if (nasTagMagicEnd && m_MediaObject != nullptr && m_MediaObject->isNAS() &&
        m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk() > m_chunkInfo.getTotalPhysicalSize() &&
        std::memcmp(buffer, kTagMagic, sizeof kTagMagic) != 0) {
        DMLOG_AS(caller, 1,
                 "Reached the End of the chunk for NAS MFS CHUNK, "
                 "TotalBytesReadinChunk[%lld],TotalChunkPhysicalSize[%lld]",
                 static_cast<long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()),
                 static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
        return ChunkEnded(params, end);
    }
    if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer), 2, caller, 0) != 0) {
        MarkJobAsVerificationFailed();
        return -1;
    }
    return 1;
}

int DataMoverBase::ReadChunk(char* buffer, DMReadParams& params, bool& end) {
    end = false;
    params.archFileId = -1;
    if (m_partialBytesRead != -1) {
        unsigned long long unusedOffset = 0;
        return ProcessPartialBytes(buffer, params, end, unusedOffset);
    }
    ResetPartialState();

    for (;;) {
        _PIPE_LINE_TAG_HEADER host;
        bool cut = false;
        const int header = ReadNextChunkTagHeader(buffer, host, params, end, cut, false, "DataMoverBase::ReadChunk");
        if (header <= 0) return header;
        const uint32_t dataSize = TagDataSize(host);
        if (!CheckTagDataSizeFromMedia(dataSize, "DataMoverBase::ReadChunk")) return -1;
        const int n = static_cast<int>(dataSize);

        const int gotData = ReadData(buffer + kTagHeaderSize, n, DM_READ_TAG_DATA, 0);
        if (gotData != n) {
            if (gotData >= 0 && m_partialBytesRead != -1) {
                m_partialBytesRead += kTagHeaderSize;
                if (!HoldCutBytes(buffer, m_partialBytesRead)) return -1;
                return ChunkEnded(params, end);
            }
            DMLOG(1, "Failed to read [%d] bytes from the media ", n);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);

        if (!ResolveZeroArchFileId(buffer, host,
                                   "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed "
                                   "chunk.This could be because an older client took part in data multiplexing, "
                                   "which is not allowed")) {
            return -1;
        }
        const int afId = static_cast<int>(host.afile_id);
        params.archFileId = afId;
        CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) continue;  // not being copied
        // Held before the copy numbers the tag anew, which would hide a tag out of place.
        if (!TagFollowsInChunk(host.seq_no, record->LastTagSeqNoInChunk, afId)) return -1;

        record->PhysicalReadOffset += kTagHeaderSize + n;
        if (host.buf_type != PL_SDM_PADDING) {
            record->LogicalReadOffset +=
                params.logicalBytesToBeRead != 0 ? params.logicalBytesToBeRead : static_cast<int64_t>(host.buf_size);
        }
        if (record->PhysicalReadOffset == record->PhysicalReadStartOffset) {
            DMLOG(1, "Reached the AuxCopy Read Start Physical Offset for archiveFileId [%d] ", afId);
        }
        if (record->PhysicalReadOffset <= record->PhysicalReadStartOffset) continue;

        TlStoreBE64(buffer + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), static_cast<uint64_t>(record->TagHeaderSeqNumber));
        record->TagHeaderSeqNumber += 1;
        params.physicalBytesRead = kTagHeaderSize + n;
        params.logicalBytesRead = kTagHeaderSize + n;
        return 0;
    }
}

// ---------------------------------------------------------------------------------
// ReadChunkForIndexFreeRestore

int DataMoverBase::ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& end,
                                                unsigned long long& tagOffset) {
    end = false;
    params.archFileId = -1;
    params.physicalBytesRead = -1;
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    if (m_partialBytesRead != -1) return ProcessPartialBytes(buffer, params, end, tagOffset);
    ResetPartialState();
    m_bPartialTagPending = false;

    if (params.readTagHeader) {
        for (;;) {
            _PIPE_LINE_TAG_HEADER host;
            bool cut = false;
            const int header = ReadNextChunkTagHeader(buffer, host, params, end, cut, true,
                                                      "DataMoverBase::ReadChunkForIndexFreeRestore");
            if (cut) m_bPartialTagPending = true;
            if (header <= 0) return header;
            TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
            if (!ResolveZeroArchFileId(buffer, host,
                                       "**ERROR** ReadChunkForIndexFreeRestore(): Read a tag header with arch file "
                                       "id = 0 in a multiplexed chunk.This could be because an older client took "
                                       "part in data multiplexing, whcih is not allowed")) {
                return -1;
            }
            const uint32_t dataSize = TagDataSize(host);
            if (!CheckTagDataSizeFromMedia(dataSize, "DataMoverBase::ReadChunkForIndexFreeRestore")) return -1;
            const int afId = static_cast<int>(host.afile_id);
            m_nIndexFreeArchFileId = afId;

            CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
            if (record != nullptr) {
                tagOffset = static_cast<unsigned long long>(record->PhysicalReadOffset);
                m_llPartialBytesOffset = record->PhysicalReadOffset;
                record->PhysicalReadOffset += kTagHeaderSize;
                params.archFileId = afId;
                params.physicalBytesRead = kTagHeaderSize;
                params.logicalBytesRead = 0;
                return 0;
            }

            // A tag of an archive file this restore does not want: its data is dropped.
            const int n = static_cast<int>(dataSize);
            const int gotData = ReadData(m_pReadDiscardBuffer, n, DM_READ_TAG_DATA, 0);
            if (gotData != n) {
                if (gotData >= 0 && m_partialBytesRead != -1) {
                    // The rest of this unwanted tag lies at the start of the next chunk,
                    // before its first whole tag, where the chunk open skips it: nothing
                    // is held and the next call resumes at the next whole tag.
                    ResetPartialState();
                    return ChunkEnded(params, end);
                }
                DMLOG(1, "Failed to read [%d] bytes from the media ", n);
                return -1;
            }
            m_chunkInfo.IncrementChunkReadSize(n, 0);
        }
    }

    if (m_chunkInfo.IsEndOfChunkReached()) {
        DMLOG(1, "The end of the chunk is reached.. and we trying to read data of size [%d]",
              params.physicalBytesToBeRead);
        ChunkEnded(params, end);
        return -1;
    }
    const int n = params.physicalBytesToBeRead;
    if (n < 0 || n > PIPE_LINE_TAG_MAX_SIZE - kTagHeaderSize) {
        DMLOG(1, "Failed to read [%d] bytes from the media ", n);
        return -1;
    }
    const int got = ReadData(buffer, n, DM_READ_TAG_DATA, 0);
    if (got == n) {
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(m_nIndexFreeArchFileId));
        if (record == nullptr) {
            DMLOG(1, "Failed to find archive file info for afid [%d]", static_cast<int>(m_nIndexFreeArchFileId));
            return -1;
        }
        tagOffset = static_cast<unsigned long long>(record->PhysicalReadOffset - kTagHeaderSize);
        m_llPartialBytesOffset = record->PhysicalReadOffset - kTagHeaderSize;
        record->PhysicalReadOffset += n;
        params.archFileId = static_cast<int>(m_nIndexFreeArchFileId);
        params.physicalBytesRead = n;
        params.logicalBytesRead = n;
        return 0;
    }
    if (got >= 0 && m_partialBytesRead != -1) {
        if (!HoldCutBytes(buffer, m_partialBytesRead)) return -1;
        return ChunkEnded(params, end);
    }
    DMLOG(1, "Failed to read [%d] bytes from the media ", n);
    return -1;
}

// ---------------------------------------------------------------------------------
// ProcessPartialBytes and UndoReadTagHeader

int DataMoverBase::ProcessPartialBytes(char* buffer, DMReadParams& params, bool& end, unsigned long long& tagOffset) {
    (void)end;
    if (m_partialBytesRead == -1) {
        SetErrorString("**ERROR** Invalide function call: ProcessPartialBytes(). ");
        return -1;
    }
    const int available = m_partialBytesRead + m_residualBytesToRead - m_partialBytesIndex;
    if (!TlAssertCheck(params.physicalBytesToBeRead >= 0 && params.physicalBytesToBeRead <= available,
                       "readParams.physicalBytesToBeRead <= (m_partialBytesRead+m_residualBytesToRead)-"
                       "m_partialBytesIndex",
                       "../DataMover2/DataMoverBase.cpp", "DataMoverBase::ProcessPartialBytes", __LINE__)) {
        return -1;
    }
    const int n = params.physicalBytesToBeRead;
    if (n > 0) std::memcpy(buffer, m_pReadDiscardBuffer + m_partialBytesIndex, static_cast<size_t>(n));
    params.physicalBytesRead = n;
    params.logicalBytesRead = params.logicalBytesToBeRead;
    m_partialBytesIndex += n;

    if (!params.readTagHeader) {
        m_chunkInfo.IncrementChunkReadSize(m_residualBytesToRead, 0);
        _PIPE_LINE_TAG_HEADER host;
        _PIPE_LINE_TAG_HEADER net;
        std::memcpy(&net, buffer - kTagHeaderSize, sizeof net);
        if (DmConvertFromNtoHTagHeader(&host, &net, 2, "DataMoverBase::ProcessPartialBytes", 0) != 0) {
            MarkJobAsVerificationFailed();
            return -1;
        }
        int afId = static_cast<int>(host.afile_id);
        if (afId == 0 && m_chunkInfo.getArchFileInfoMapSize() == 1) afId = m_chunkInfo.getLoneArchiveFileId();
        params.archFileId = afId;
        CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) {
            SetErrorString("**ERROR** ProcessPartialBytes(): Failed to get archive file from the map. ");
            SetJobPendingReason(DM_JPR_BAD_TAG_ON_READ, DM_MSG_TYPE_FAILURE, 0, nullptr);
            return -1;
        }
        record->PhysicalReadOffset += m_residualBytesToRead;
        if (!TlAssertCheck(m_partialBytesIndex == m_partialBytesRead + m_residualBytesToRead,
                           "m_partialBytesIndex == m_partialBytesRead + m_residualBytesToRead",
                           "../DataMover2/DataMoverBase.cpp", "DataMoverBase::ProcessPartialBytes", __LINE__)) {
            return -1;
        }
        DMLOG(1,
              "Partial bytes offset of archive file [%llu], Current chunk offset of archive file [%llu]. Partial Data "
              "Size [%d]",
              static_cast<unsigned long long>(m_llPartialBytesOffset),
              static_cast<unsigned long long>(record->PhysicalReadOffset), m_partialBytesRead + m_residualBytesToRead);
        ResetPartialState();
    }
    if (m_bPartialTagPending) {
        ResetPartialState();
        m_bPartialTagPending = false;
    }
    tagOffset = static_cast<unsigned long long>(m_llPartialBytesOffset);
    return 0;
}

int DataMoverBase::UndoReadTagHeader(_PIPE_LINE_TAG_HEADER* tag) {
    if (tag == nullptr || m_pReadDiscardBuffer == nullptr) return 0;
    if (m_partialBytesRead == -1) {
        std::memcpy(m_pReadDiscardBuffer, tag, kTagHeaderSize);
        m_partialBytesRead = kTagHeaderSize;
        m_partialBytesIndex = 0;
        const char* raw = reinterpret_cast<const char*>(tag);
        const uint32_t stored = TlLoadBE32(raw + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
        const uint32_t size = stored != 0 ? stored : TlLoadBE32(raw + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
        // Bounded like every data size of a tag: what follows must fit in the held area.
        m_residualBytesToRead = size <= static_cast<uint32_t>(kHeldBytesLimit - kTagHeaderSize)
                                    ? static_cast<int32_t>(size)
                                    : kHeldBytesLimit - kTagHeaderSize;
        return 0;
    }
    if (!TlAssertCheck(m_partialBytesIndex == 0, "m_partialBytesIndex == 0", "../DataMover2/DataMoverBase.cpp",
                       "DataMoverBase::UndoReadTagHeader", __LINE__)) {
        return 0;
    }
    if (m_partialBytesRead + m_residualBytesToRead + kTagHeaderSize > kHeldBytesLimit) return 0;
    std::memmove(m_pReadDiscardBuffer + kTagHeaderSize, m_pReadDiscardBuffer,
                 static_cast<size_t>(m_partialBytesRead + m_residualBytesToRead));
    std::memcpy(m_pReadDiscardBuffer, tag, kTagHeaderSize);
    m_partialBytesRead += kTagHeaderSize;
    return 0;
}
