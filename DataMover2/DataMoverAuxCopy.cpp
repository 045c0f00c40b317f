// The reader side of an auxiliary copy: Open with the host's description of one source
// chunk and the archive files to copy out of it, ReadForAuxCopy (one whole tag per call,
// or as many whole tags as fit in the host's buffer), CloseForAuxCopy, and the emptying
// of the archive-file map.
//
// A tag cut by the end of a source chunk is held by the whole-chunk reader; the Open of
// the next chunk reads its residual bytes behind the held ones, and the next read hands
// the joined tag out whole, as the first tag of the call, before it reads the media
// again. When the cut fell inside the tag header, the residual bytes are only the rest
// of the header: the tag's data then lies whole in the new chunk behind them and is read
// from the media.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MediaManager.h"

namespace {

const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
const char kTagMagic[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', '\0'};

// The batch reader stops once less than a header and 2,048 bytes of data remain.
const int kBatchMinRoom = kTagHeaderSize + 2048;
// Tags of a batch start at multiples of this many bytes from the buffer start.
const int kBatchAlignment = 8;

// Operation type of a job that checks mount paths.
const int kJobTypeMountPathCheck = 31;
const int kMediaTypeDiskMountPath = 10001;

const char kMultiplexedZeroIdText[] =
    "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed chunk.This could be because an "
    "older client took part in data multiplexing, whcih is not allowed";

int AlignUp(int offset) { return (offset + kBatchAlignment - 1) / kBatchAlignment * kBatchAlignment; }

uint32_t DataSizeOfNetHeader(const char* header) {
    const uint32_t stored = TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
    return stored != 0 ? stored : TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Open

int DataMoverBase::Open(const DmAuxCopyOpenChunkArgs& args, std::list<AuxCopyDataInfo>& afiles) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    const int stateAtEntry = m_eState;
    DMStateStack stateGuard(this, DM_OPEN);

    if (m_eMode != DM_MODE_READ || stateAtEntry <= DM_MOUNTING) {
        ReportFailure(DM_ERR_CREATE_IN_READ_MODE, "**ERROR** Invalid Operation on Non Initialised object.",
                      DM_JPR_INVALID_OPERATION, DM_MSG_TYPE_FAILURE, 0);
        return DM_RESULT_OPEN_FAILED;
    }

    // The previous source chunk is closed first; bytes held of a tag cut by its end stay
    // held for this chunk.
    m_nOpenArchFileId = 0;
    const int previousVolumeId = m_chunkInfo.getVolumeId();
    if (CloseChunk(0, false, false) != 0) {
        DMLOG(1, "**ERROR** Aux Copy Open(): Failed to close the Chunk on Media. ChunkId= %lld",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return -1;
    }

    m_chunkInfo.setChunkId(0);
    if (afiles.empty() || !m_chunkInfo.addArchFilesToMap(args, afiles)) {
        SetErrorString("**ERROR** Failed to open archfile for AuxCopy.");
        return -1;
    }
    const int firstArchFileId = static_cast<int>(afiles.front().archFileId);
    if (afiles.size() == 1) m_nOpenArchFileId = firstArchFileId;

    m_vSkipVolumes.assign(args.rcIdList.begin(), args.rcIdList.end());
    // The volume exchange of a later span takes its RCIDs from here.
    m_vRCIDList.assign(args.rcIdList.begin(), args.rcIdList.end());

    // A mover that has no volume mounted, or another one than the chunk's (a failed
    // earlier Open may have left the chunk state naming a volume it never mounted),
    // mounts the chunk's volume too.
    const int volumeId = static_cast<int>(args.volumeId);
    if (volumeId != previousVolumeId || m_MediaObject == nullptr || m_nVolumeId != volumeId) {
        const int mounted = GetMediaToRead(volumeId);
        if (mounted != 0) {
            DMLOG(1, "Failed to mount the VolId= %d for the archive file=%d chunk=%lld.", volumeId, firstArchFileId,
                  static_cast<long long>(args.chunkId));
            if (GetJobType(m_jobContext.jobId) == kJobTypeMountPathCheck && m_tlmmReserveMount != nullptr) {
                SMountInfo mountInfo;
                const unsigned int mountPathId = static_cast<unsigned int>(m_tlmmReserveMount->getMountPathId());
                if (!IsMPIdValid(mountPathId, m_chunkInfo.getQuenfieldId(), mountInfo)) return -1;
            }
            return mounted;
        }
    }

    if (m_tlmmReserveMount != nullptr) {
        const REL100MMMediaInfoForDM* media = m_tlmmReserveMount->getMediaInfoForDM();
        if (media != nullptr) {
            // Free text from the media manager: read no further than its field.
            const std::string text(media->mediaInfo, strnlen(media->mediaInfo, sizeof(media->mediaInfo)));
            int quenfield = 0;
            if (!text.empty() && std::sscanf(text.c_str(), ",MEDIAQUENFIELDID=%d,", &quenfield) == 1) {
                m_nMediaQuenfieldId = quenfield;
                if (quenfield > 0) DMLOG(5, "MEDIAQUENFIELDID by QH is %s, parsed value %d.", text.c_str(), quenfield);
            }
        }
    }

    // The residual bytes of a held tag go right behind the held bytes.
    const bool holding = m_partialBytesRead >= 0 && m_residualBytesToRead > 0 && m_pReadDiscardBuffer != nullptr;
    const unsigned long residual = holding ? static_cast<unsigned long>(m_residualBytesToRead) : 0;
    char* residualTarget = holding ? m_pReadDiscardBuffer + m_partialBytesRead : nullptr;
    if (OpenChunk(firstArchFileId, residual, residualTarget) != 0) {
        SetErrorString("**ERROR** Failed to open archfile for Aux Copy.");
        return -1;
    }
    m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_OPENED);
    if (OpenChunkSpecific() != 0) {
        SetErrorString("**ERROR** Failed to open specific for Aux Copy.");
        return -1;
    }
    m_bErrorOccured = false;
    return 0;
}

// ---------------------------------------------------------------------------------
// The joined tag of a cut

int DataMoverBase::ReadJoinedTagForAuxCopy(char* buffer, DMReadParams& params, bool& end) {
    params.physicalBytesRead = 0;
    params.logicalBytesRead = 0;
    const int held = m_partialBytesRead + m_residualBytesToRead;
    if (m_pReadDiscardBuffer == nullptr || m_partialBytesRead < 0 || held < kTagHeaderSize) {
        DMLOG(1, "A tag cut by the end of the previous chunk cannot be joined: %d bytes held, %d read behind them",
              m_partialBytesRead, m_residualBytesToRead);
        ResetPartialState();
        return -1;
    }
    std::memcpy(buffer, m_pReadDiscardBuffer, static_cast<size_t>(held));
    const int residual = m_residualBytesToRead;
    ResetPartialState();

    _PIPE_LINE_TAG_HEADER host;
    if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer), 2,
                                   "DataMoverBase::ReadForAuxCopy", 0) != 0) {
        MarkJobAsVerificationFailed();
        return -1;
    }
    const uint32_t dataSize = TagDataSize(host);
    if (!CheckTagDataSizeFromMedia(dataSize, "DataMoverBase::ReadForAuxCopy")) return -1;
    const int n = static_cast<int>(dataSize);
    const int dataHeld = held - kTagHeaderSize;
    if (dataHeld > n) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "**ERROR** ReadForAuxCopy(): %d bytes of a tag cut by the end of a chunk were joined, but its "
                      "header gives %d bytes of data. ChunkId= %lld",
                      held, n, static_cast<long long>(m_chunkInfo.getChunkId()));
        ReportFailure(DM_ERR_BAD_TAG_ON_MEDIA, TagDamageText(text).c_str(), DM_JPR_BAD_TAG_ON_READ, DM_MSG_TYPE_FAILURE,
                      0);
        MarkJobAsVerificationFailed();
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize(residual, 0);

    // A cut inside the header: the data follows in this chunk.
    const int missing = n - dataHeld;
    if (missing > 0) {
        const int got = ReadData(buffer + held, missing, DM_READ_TAG_DATA, 0);
        if (got != missing) {
            if (got >= 0 && m_partialBytesRead != -1) {
                // This chunk ends inside the tag too: hold all of it that has arrived.
                m_partialBytesRead += held;
                if (!HoldCutBytes(buffer, m_partialBytesRead)) return -1;
                m_chunkInfo.IncrementChunkReadSize(got, 0);
                end = true;
                return 0;
            }
            DMLOG(1, "Failed to read [%d] bytes from the media ", missing);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(missing, 0);
    }
    TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
    if (!ResolveZeroArchFileId(buffer, host, kMultiplexedZeroIdText)) return -1;

    const int afId = static_cast<int>(host.afile_id);
    params.archFileId = afId;
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    // A tag of an archive file that this chunk does not copy is dropped like any other.
    if (record == nullptr) return 0;
    if (!TagFollowsInChunk(host.seq_no, record->LastTagSeqNoInChunk, afId)) return -1;

    // The record of this chunk starts at the residual bytes: only the part of the tag
    // that lies in this chunk moves its position.
    record->PhysicalReadOffset += residual + missing;
    if (host.buf_type != PL_SDM_PADDING) record->LogicalReadOffset += host.buf_size;
    DMLOG(2, "Joined a tag cut by the end of the previous chunk: archive file [%d], %d bytes, offset now [%lld]", afId,
          kTagHeaderSize + n, static_cast<long long>(record->PhysicalReadOffset));
    if (record->PhysicalReadOffset <= record->PhysicalReadStartOffset) return 0;

    TlStoreBE64(buffer + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), static_cast<uint64_t>(record->TagHeaderSeqNumber));
    record->TagHeaderSeqNumber += 1;
    params.physicalBytesRead = kTagHeaderSize + n;
    params.logicalBytesRead = kTagHeaderSize + n;
    return 0;
}

// ---------------------------------------------------------------------------------
// ReadForAuxCopy, one tag per call

int DataMoverBase::ReadForAuxCopy(char* buffer, DMReadParams& params, bool& end, bool) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    if (buffer == nullptr) return -1;

    end = false;
    if (m_partialBytesRead != -1) {
        params.archFileId = -1;
        if (ReadJoinedTagForAuxCopy(buffer, params, end) != 0) return -1;
        if (end || params.physicalBytesRead > 0) return 0;
        // The joined tag is not copied: go on with the next whole tag.
    }
    return ReadChunk(buffer, params, end);
}

// ---------------------------------------------------------------------------------
// ReadForAuxCopy, as many whole tags as fit

int DataMoverBase::ReadForAuxCopy(char* buffer, int bufferSize, _PIPE_LINE_TAG_HEADER& savedTag,
                                  DMReadParams& params, bool& end, bool, DmLinkCallback, void*) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    DMStateStack stateGuard(this, DM_READ);
    if (buffer == nullptr || bufferSize < kTagHeaderSize) return -1;

    bool savedHeaderGiven = !params.readTagHeader;
    end = false;
    params.physicalBytesToBeRead = 0;
    params.physicalBytesRead = 0;
    params.archFileId = -1;

    int position = 0;      // where the next tag goes
    int lastPlaced = -1;   // start of the last tag that stays in the buffer

    // Places the tag at `position` (header and `dataSize` bytes) in the buffer. False
    // when the buffer is full behind it.
    auto place = [&](int dataSize) {
        const int tagBytes = kTagHeaderSize + dataSize;
        params.physicalBytesRead += tagBytes;
        lastPlaced = position;
        const int next = AlignUp(position + tagBytes);
        params.physicalBytesToBeRead += next - position;
        position = next;
        if (bufferSize - position < kBatchMinRoom) return false;
        TlStoreBE32(buffer + lastPlaced + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), static_cast<uint32_t>(position));
        return true;
    };
    auto finish = [&]() {
        if (lastPlaced >= 0) TlStoreBE32(buffer + lastPlaced + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
        return 0;
    };

    // A tag cut by the end of the previous chunk comes first.
    if (m_partialBytesRead != -1) {
        if (bufferSize < PIPE_LINE_TAG_MAX_SIZE) {
            DMLOG(1, "A buffer of %d bytes cannot take a tag joined across chunks", bufferSize);
            return -1;
        }
        DMReadParams joined;
        if (ReadJoinedTagForAuxCopy(buffer, joined, end) != 0) return -1;
        if (end) return 0;
        if (joined.physicalBytesRead > 0 && !place(joined.physicalBytesRead - kTagHeaderSize)) return finish();
    }

    while (!m_chunkInfo.IsEndOfChunkReached()) {
        char* const header = buffer + position;
        if (savedHeaderGiven) {
            std::memcpy(header, &savedTag, kTagHeaderSize);
            savedHeaderGiven = false;
            params.readTagHeader = true;
            DMLOG(15, "Reusing the saved Tag Header = %.8s", header);
        } else {
            const int got = ReadData(header, kTagHeaderSize, DM_READ_TAG_HEADER, 0);
            if (got == 0) {
                end = true;
                return finish();
            }
            if (got != kTagHeaderSize) {
                if (got > 0 && m_partialBytesRead != -1) {
                    if (!HoldCutBytes(header, m_partialBytesRead)) return -1;
                    end = true;
                    return finish();
                }
                return -1;
            }
        }

        if (std::memcmp(header, kTagMagic, sizeof kTagMagic) != 0) {
            char got[9] = {};
            std::memcpy(got, header, 8);
            for (char& c : got) {
                if (c != '\0' && (c < 0x20 || c > 0x7e)) c = '?';
            }
            const std::string volume =
                m_nMediaType == kMediaTypeDiskMountPath ? ", Volume Name= " + m_sAccessPath : std::string();
            char text[512];
            std::snprintf(text, sizeof(text),
                          "**ERROR** Failed in Check TagMagic. Tag header got = %s, ChunkId= %lld, ArchFileId= %d%s", got,
                          static_cast<long long>(m_chunkInfo.getChunkId()), m_nOpenArchFileId, volume.c_str());
            ReportFailure(DM_ERR_BAD_TAG_ON_MEDIA, TagDamageText(text).c_str(), DM_JPR_BAD_TAG_ON_READ,
                          DM_MSG_TYPE_FAILURE, 0);
            return -1;
        }

        const uint32_t dataSize = DataSizeOfNetHeader(header);
        if (dataSize > static_cast<uint32_t>(bufferSize)) {
            DMLOG(1,
                  "Tag Data Size to read = [%u]. Such large value indicates Disk Corruption. Returning failure from "
                  "ReadForAuxCopy.",
                  dataSize);
            const std::string text = TagDamageText("ReadForAuxCopy(): Tag Data Size to read = [" +
                                                   std::to_string(dataSize) + "], more than a tag holds");
            ReportFailure(DM_ERR_BAD_TAG_ON_MEDIA, text.c_str(), DM_JPR_BAD_TAG_ON_READ, DM_MSG_TYPE_FAILURE, 0);
            return -1;
        }
        if (!CheckTagDataSizeFromMedia(dataSize, "DataMoverBase::ReadForAuxCopy")) return -1;
        const int n = static_cast<int>(dataSize);

        if (position + kTagHeaderSize + n > bufferSize) {
            if (lastPlaced < 0 && position == 0) {
                // Not even an empty buffer takes it: the host would ask for ever.
                DMLOG(1, "A buffer of %d bytes cannot take a tag of %d bytes", bufferSize, kTagHeaderSize + n);
                return -1;
            }
            std::memcpy(&savedTag, header, kTagHeaderSize);
            params.readTagHeader = false;
            DMLOG(15, "Saved Tag Header = %.8s.", header);
            return finish();
        }

        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        const int gotData = ReadData(header + kTagHeaderSize, n, DM_READ_TAG_DATA, 0);
        if (gotData != n) {
            if (gotData >= 0 && m_partialBytesRead != -1) {
                m_partialBytesRead += kTagHeaderSize;
                if (!HoldCutBytes(header, m_partialBytesRead)) return -1;
                end = true;
                return finish();
            }
            DMLOG(1, "Failed to read [%d] bytes from the media ", n);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(n, 0);

        _PIPE_LINE_TAG_HEADER host;
        std::memcpy(&host, header, sizeof host);
        convertFromntohTagHeader(&host, &host);
        if (!ResolveZeroArchFileId(header, host, kMultiplexedZeroIdText)) return -1;

        CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(host.afile_id));
        if (record == nullptr) continue;  // not being copied: the next tag overwrites it
        // Held before the copy numbers the tag anew, which would hide a tag out of place.
        if (!TagFollowsInChunk(host.seq_no, record->LastTagSeqNoInChunk, static_cast<int>(host.afile_id))) return -1;
        if (host.buf_type != PL_SDM_PADDING) record->LogicalReadOffset += host.buf_size;
        record->PhysicalReadOffset += kTagHeaderSize + n;
        if (record->PhysicalReadOffset <= record->PhysicalReadStartOffset) continue;

        TlStoreBE64(header + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), static_cast<uint64_t>(record->TagHeaderSeqNumber));
        record->TagHeaderSeqNumber += 1;
        params.archFileId = static_cast<int>(host.afile_id);
        if (!place(n)) return finish();
    }

    DMLOG(1, "Completed Reading the chunk");
    end = true;
    return finish();
}

// ---------------------------------------------------------------------------------
// Close and the archive-file map

int DataMoverBase::CloseForAuxCopy(const int& archFileId) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    DMLOG(2, "Going to close chunk for Aux Copy");
    if (CloseChunk(archFileId, false, false) != 0) {
        // A source chunk that was not closed must not pass for one that was.
        if (getErrorCode() == 0) {
            char text[256];
            std::snprintf(text, sizeof(text), "**ERROR** Failed to close the source chunk %lld for Aux Copy.",
                          static_cast<long long>(m_chunkInfo.getChunkId()));
            ReportFailure(DM_ERR_CLOSE_CHUNK, text, DM_JPR_CLOSE_CHUNK, DM_MSG_TYPE_FAILURE, 0);
        }
        return -1;
    }
    return 0;
}

void DataMoverBase::removeAllArchFilesMap() {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMLOG(1, "removeAllArchFilesMap(): Removing all the archive file ids from archive file map.");
    // One by one, so that the running job ids follow the records.
    while (m_chunkInfo.getArchFileInfoMapSize() > 0) {
        if (!m_chunkInfo.deleteArchFileInfoFromMap(m_chunkInfo.getLoneArchiveFileId())) {
            m_chunkInfo.DeleteAllArchFilesFromMap();
            break;
        }
    }
}

bool DataMoverBase::IsMetaDataFileSizeZero() {
    return m_MediaObject != nullptr && m_MediaObject->IsMetaDataFileSizeZero();
}
