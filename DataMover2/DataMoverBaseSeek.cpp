// Seek of the restore read path: positions the open archive file at a physical or a
// logical archive-file offset, opening the chunk that holds it when the current one does
// not. A non-multiplexed chunk is entered by one positioning call of the media object
// (direct seek); otherwise the mover reads forward tag by tag (read-seek).
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TlByteOrder.h"

namespace {

const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
const long long kVersion3ChunkHeaderSize = 1024;
const int kSeekBufferSize = 65536;

// Reads the next 96 bytes of the media into `buffer` and tells whether they are the
// header of a tag of archive file `afId` (or of none named, 0) with a sane data size.
bool TagHeaderBeginsHere(media_fs* media, char* buffer, int afId) {
    if (media->Read(buffer, static_cast<unsigned long>(kTagHeaderSize)) != kTagHeaderSize) return false;
    if (std::memcmp(buffer, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC)) != 0) return false;
    const uint32_t tagAfile = TlLoadBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, afile_id));
    if (tagAfile != 0 && tagAfile != static_cast<uint32_t>(afId)) return false;
    uint32_t dataSize = TlLoadBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
    if (dataSize == 0) dataSize = TlLoadBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
    return dataSize <= static_cast<uint32_t>(PIPE_LINE_TAG_MAX_SIZE - kTagHeaderSize);
}

}  // namespace

int DataMoverBase::Seek(long long offset, bool logical) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // After a failure the media may stand anywhere in the chunk file (a failed or retried
    // read, data that failed its CRC): the read positions no longer say where, so the
    // chunk is opened again rather than trusted.
    const bool positionLost = m_bErrorOccured;
    if (m_bErrorOccured) {
        if (m_MediaObject != nullptr) {
            // A seek repositions the media: the earlier failure no longer stands in the way.
            m_bErrorOccured = false;
            DMLOG(1, "Removing error state on DataMoverBase for MediaGroupId = %d. ", m_nMediaGroupId);
        } else {
            DMLOG(2,
                  "DataMoverBase for MediaGroupId = %d has already encountered an error. Failing this current thread "
                  "also..",
                  m_nMediaGroupId);
            return -1;
        }
    }
    DMStateStack stateGuard(this, DM_SEEK);
    // The reader moves: the next tag read starts the count of tags in order.
    m_lastTagSeqNoInChunk = 0;

    const int afId = m_nOpenArchFileId;
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (record == nullptr) {
        char text[160];
        std::snprintf(text, sizeof(text), "**ERROR** Could not find the archive file info in map for arch file id %d",
                      afId);
        SetErrorString(text);
        setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
        return -1;
    }
    DMLOG(3, "Request to seek to offset=%lld current physical=%lld current logical=%lld", offset,
          static_cast<long long>(record->PhysicalReadOffset), static_cast<long long>(record->LogicalReadOffset));

    // Until the first read looks up a chunk, an opened archive file stands at its start:
    // a seek there has nothing to find. (An archive file that received no data has no
    // chunk that holds offset 0; its first read ends at once.)
    if (offset == 0 && !positionLost && m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED &&
        m_chunkInfo.getChunkId() == 0 && !m_bSavedTagHeader) {
        return 0;
    }

    {
        const int64_t position = logical ? record->LogicalReadOffset : record->PhysicalReadOffset;
        const int64_t start = logical ? record->LogicalOffsetForChunk : record->PhysicalOffsetForChunk;
        const int64_t size = logical ? record->LogicalSizeInChunk : record->PhysicalSizeInChunk;
        const bool needChunk = positionLost || m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED ||
                               offset < position || offset >= start + size;
        if (needChunk) {
            if (logical) {
                DMLOG(1, "Opening new chunk. offset=%lld current physical=%lld current logical=%lld", offset,
                      static_cast<long long>(record->PhysicalReadOffset),
                      static_cast<long long>(record->LogicalReadOffset));
            }
            // Nothing saved by an earlier seek belongs to the chunk opened now.
            m_bSavedTagHeader = false;
            const int rc = openNewChunk(afId, offset, logical, true, 0, nullptr);
            if (rc != 0) {
                DMLOG(1, "Seek(): Failed to open new chunk for offset=%lld   ", offset);
                return rc;
            }
            record = m_chunkInfo.getArchFilePtrFromMap(afId);
            if (record == nullptr) {
                setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
                return -1;
            }
        }
    }

    const int64_t start = logical ? record->LogicalOffsetForChunk : record->PhysicalOffsetForChunk;
    if (start == offset) return 0;

    bool done = false;  // positioned by the direct seek
    if (m_bDirectSeek && m_chunkInfo.getChunkHeaderVersion() >= 3 && m_MediaObject != nullptr &&
        m_chunkInfo.getArchFileInfoMapSize() == 1 &&
        record->PhysicalSizeInChunk == m_chunkInfo.getTotalPhysicalSize()) {
        const int64_t position = logical ? record->LogicalReadOffset : record->PhysicalReadOffset;
        if (position == offset) return 0;
        const long long distance = offset - record->PhysicalOffsetForChunk + kVersion3ChunkHeaderSize;
        if (m_blockSize == 0) m_blockSize = static_cast<int32_t>(m_MediaObject->GetVolBlockSize());
        if (!logical && m_blockSize > 0 && distance > m_blockSize) {
            const long long whole = distance / m_blockSize * m_blockSize;
            const long long rest = distance - whole;
            // Reads the bytes between the block boundary and the offset.
            auto readRest = [&]() {
                for (long long left = rest; left > 0;) {
                    const int n = static_cast<int>(std::min<long long>(left, kSeekBufferSize));
                    const int got = m_MediaObject->Read(m_pSeekBuffer, static_cast<unsigned long>(n));
                    if (got != n) {
                        DMLOG(1, "Seek: Cannot read %d bytes of data. Remaining %d", n, static_cast<int>(left));
                        return false;
                    }
                    left -= n;
                }
                return true;
            };
            auto absoluteSeekFailed = [&]() {
                char text[256];
                std::snprintf(text, sizeof(text), "Absolute seek failed offset=%lld logical=%lld physical=%lld chunk=%lld",
                              offset, static_cast<long long>(record->LogicalReadOffset),
                              static_cast<long long>(record->PhysicalReadOffset),
                              static_cast<long long>(m_chunkInfo.getChunkId()));
                ReportFailure(DM_ERR_SEEK, text, DM_JPR_SEEK, DM_MSG_TYPE_FAILURE, 0);
                return -1;
            };
            if (m_MediaObject->SetSeekOffset(whole) == 0) {
                DMLOG(5, "Absolute seek was not successful for offset=%lld\tA Regular Read-Seek will be performed.",
                      offset);
            } else {
                if (!readRest()) return absoluteSeekFailed();
                // A host's offset must be where a tag begins. The read-seek can only stop
                // at tag boundaries; positioned directly, an offset inside a tag would
                // have the next Read take data for a tag header and report this sound
                // chunk corrupted. So look at what lies there, then position again in
                // front of it.
                if (!TagHeaderBeginsHere(m_MediaObject, m_pSeekBuffer, afId)) {
                    DMLOG(1, "Seek: no tag of archive file %d begins at offset=%lld in chunk=%lld", afId, offset,
                          static_cast<long long>(m_chunkInfo.getChunkId()));
                    return absoluteSeekFailed();
                }
                if (m_MediaObject->SetSeekOffset(whole) == 0 || !readRest()) return absoluteSeekFailed();
                // The chunk's read counter follows the media position, so that the
                // end-of-chunk test and a read retry see where the reader stands.
                m_chunkInfo.IncrementChunkReadSize2(offset - record->PhysicalReadOffset, 0);
                record->PhysicalReadOffset = offset;
                record->LogicalReadOffset = offset;
                m_bSavedTagHeader = false;
                DMLOG(2, "Absolute seek was successful for offset=%lld\t", offset);
                done = true;
            }
        }
    }

    if (!done) {
        m_bSeeking = true;
        for (;;) {
            record = m_chunkInfo.getArchFilePtrFromMap(afId);
            if (record == nullptr) break;
            const int64_t position = logical ? record->LogicalReadOffset : record->PhysicalReadOffset;
            if (position >= offset) break;

            DMReadParams params;
            params.readTagHeader = true;
            if (!logical) {
                if (Read(m_pSeekBuffer, params, true) != 0) {
                    char text[128];
                    std::snprintf(text, sizeof(text), "Seek-Read failed. offset=%lld", offset);
                    SetErrorString(text);
                    break;
                }
                if (params.physicalBytesRead == 0) {
                    DMLOG(1, "Looks like there are no more chunks to read. ");
                    break;
                }
                continue;
            }

            if (Read(m_pSeekBuffer, params, false) != 0) {
                char text[128];
                std::snprintf(text, sizeof(text), "Seek-Read failed. offset=%lld", offset);
                SetErrorString(text);
                break;
            }
            if (params.physicalBytesRead == 0) {
                DMLOG(1, "Looks like there are no more chunks to read. ");
                break;
            }
            record = m_chunkInfo.getArchFilePtrFromMap(afId);
            if (record == nullptr) break;
            DMLOG(15, "Read tag header size %d, physical = %lld current logical = %lld", params.physicalBytesRead,
                  static_cast<long long>(record->PhysicalReadOffset),
                  static_cast<long long>(record->LogicalReadOffset));
            _PIPE_LINE_TAG_HEADER host;
            _PIPE_LINE_TAG_HEADER net;
            std::memcpy(&net, m_pSeekBuffer, sizeof net);
            if (DmConvertFromNtoHTagHeader(&host, &net, 2, "DataMoverBase::Seek", afId) != 0) {
                MarkJobAsVerificationFailed();
                m_bSeeking = false;
                return -1;
            }
            // Logical bytes as the backup counted them: a file header stands for none, so
            // the seek reads past it to the data tag that holds the offset.
            const int64_t logicalBytes =
                (host.buf_type == PL_DATA || host.buf_type == PL_COUNTED_DATA_9D) ? host.buf_size : 0;
            if (offset < record->LogicalReadOffset + logicalBytes) {
                std::memcpy(m_savedTagHeader, m_pSeekBuffer, kTagHeaderSize);
                m_bSavedTagHeader = true;
                DMLOG(1, "Seek is inside tag data.buf_type=%d offset=%lld current physical=%lld current logical=%lld",
                      static_cast<int>(host.buf_type), offset, static_cast<long long>(record->PhysicalReadOffset),
                      static_cast<long long>(record->LogicalReadOffset));
                break;
            }
            const uint32_t dataSize = TagDataSize(host);
            if (!CheckTagDataSizeFromMedia(dataSize, "DataMoverBase::Seek")) {
                m_bSeeking = false;
                return -1;
            }
            DMReadParams dataParams;
            dataParams.readTagHeader = false;
            dataParams.physicalBytesToBeRead = static_cast<int32_t>(dataSize);
            dataParams.logicalBytesToBeRead = static_cast<int32_t>(logicalBytes);
            if (Read(m_pSeekBuffer + kTagHeaderSize, dataParams, true) != 0) {
                char text[128];
                std::snprintf(text, sizeof(text), "Seek-Read failed. offset=%lld", offset);
                SetErrorString(text);
                break;
            }
            record = m_chunkInfo.getArchFilePtrFromMap(afId);
            if (record == nullptr) break;
            DMLOG(15, "Read tag data size %d, physical = %lld current logical = %lld", dataParams.physicalBytesRead,
                  static_cast<long long>(record->PhysicalReadOffset),
                  static_cast<long long>(record->LogicalReadOffset));
        }
        m_bSeeking = false;
    }

    record = m_chunkInfo.getArchFilePtrFromMap(afId);
    const bool landed = record != nullptr && (logical ? record->LogicalReadOffset <= offset
                                                      : record->PhysicalReadOffset == offset);
    if (!landed) {
        char text[256];
        std::snprintf(text, sizeof(text), "Seek-Read failed offset=%lld logical=%lld physical=%lld chunk=%lld", offset,
                      record != nullptr ? static_cast<long long>(record->LogicalReadOffset) : -1LL,
                      record != nullptr ? static_cast<long long>(record->PhysicalReadOffset) : -1LL,
                      static_cast<long long>(m_chunkInfo.getChunkId()));
        ReportFailure(DM_ERR_SEEK, text, DM_JPR_SEEK, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    DMLOG(1, "Seek is successful. offset=%lld current physical=%lld current logical=%lld", offset,
          static_cast<long long>(record->PhysicalReadOffset), static_cast<long long>(record->LogicalReadOffset));
    if (logical) {
        m_nSeekDiscardBytes = static_cast<int32_t>(offset - record->LogicalReadOffset);
        DMLOG(1, "Seek discard bytes [%d]", m_nSeekDiscardBytes);
    }
    return 0;
}
