// Two pieces of the restore side that stand apart from the read loop:
//
// - The media read retry: after a failed media read, re-initialise the media object,
//   open the current chunk again and read forward, block by block, to the byte at which
//   the failed read began, so that the read can be repeated.
// - The chunk lookup cache: the archive manager's answers to "which chunk holds this
//   offset of this archive file", kept for the seeks of one restore, least recently
//   used first out.
//
// Both run inside the locked read calls of the mover; the cache is private to its mover.
#include <cstdio>
#include <memory>
#include <new>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

const char* const kRetryTag = "DataMoverBase::RetrySCSIFailure";
// Size of the chunk header in front of the first tag header of a chunk.
constexpr long long kChunkHeaderBytes = 1024;

}  // namespace

int DataMoverBase::RetrySCSIFailure() {
    if (m_nMaxReadRetries < 1) {
        DMLOG(1, "%s : Retry on SCSI failure option is not enabled", kRetryTag);
        return -1;
    }
    if (m_eMode != DM_MODE_READ) {
        DMLOG(1, "%s : This function is supported only when DataMoverBase is instantiated for read ", kRetryTag);
        return -1;
    }
    if (m_chunkInfo.getChunkHeaderVersion() == 2) {
        DMLOG(1, "%s : This function is supported only for regular datamover reads and not for NAS/SDM VH's ",
              kRetryTag);
        return -1;
    }
    const int loneAfId = m_chunkInfo.getLoneArchiveFileId();
    CDMArchFileInfo af;
    if (!m_chunkInfo.getArchFileInfoFromMap(loneAfId, af)) {
        DMLOG(1, "**ERROR** :%s:Failed to get Archive file info for Id = %d from Chunk Map.", kRetryTag, loneAfId);
        return -1;
    }
    const unsigned long blockSize = m_MediaObject != nullptr ? m_MediaObject->GetVolBlockSize() : 0;
    if (blockSize < 1 || blockSize > 0x7FFFFFFFul) {
        DMLOG(1, "%s : Failed to get the read block size for the device", kRetryTag);
        return -1;
    }
    std::unique_ptr<char[]> block(new (std::nothrow) char[blockSize]);
    if (!block) {
        DMLOG(1, "%s : Failed to allocate the read buffer to skip the already read bytes from the chunk ", kRetryTag);
        return -1;
    }

    auto reportMediaError = [&]() {
        const int mediaError = static_cast<int>(m_MediaObject->MediaFSGetLastError());
        ReportFailure(mediaError, nullptr, MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0);
    };

    const long long chunkId = m_chunkInfo.getChunkId();
    const int fileNumber = m_chunkInfo.getFileNumber();
    const int volumeId = m_chunkInfo.getVolumeId();
    const int headerVersion = m_chunkInfo.getChunkHeaderVersion();

    MediaFSArchiveFileId_t id;
    id.quenfieldId = static_cast<int32_t>(m_chunkInfo.getQuenfieldId());
    id.archGroupId = m_chunkInfo.getArchGroupid();
    id.archFileId = af.ArchFileId;
    id.type = ARCHIVE_CHUNK;
    id.appId = af.AppId;
    id.fileMark = fileNumber;
    id.chunkId = chunkId;
    id.formatVersion = headerVersion;
    id.chunkSeqNo = af.ChunkSeqNumber;
    id.copyId = m_chunkInfo.getCopyId();
    id.physicalSize = m_chunkInfo.getTotalPhysicalSize();
    id.logicalSize = m_chunkInfo.getTotalLogicalSize();
    id.dataType = 3;
    id.openFlag = m_bOpenChunkFlag;
    const bool writtenWithDriveKey = !m_chunkInfo.getHardwareEncryptionKeyUsed().isEmpty();

    DMLOG(1, "%s : Going to reinitialize and reposition the media.. just before the point of failure ", kRetryTag);
    int result = -1;
    for (int attempt = 0; attempt < m_nMaxReadRetries; ++attempt) {
        if (m_MediaObject->ReInitializeMedia() != 0) {
            SetErrorString("Failed to reinitialize the media while retrying the scsi operation on the media ");
            reportMediaError();
            continue;
        }

        DMLOG(1, "Re-Opening the Chunk =%lld, FileMarker=%d,VolId=%d", chunkId, fileNumber, volumeId);
        if (m_MediaObject->Open(&id, writtenWithDriveKey || m_bChunkMayUseVolumeKey) != 0) {
            DMLOG(1,
                  ":Failed to re-open the chunk on media.Chunk =%lld, ArchFileId = %d, FileMarker=%d, "
                  "ArchFilePhysSizeInChunk=%lld VolId=%d",
                  chunkId, af.ArchFileId, fileNumber, static_cast<long long>(af.PhysicalSizeInChunk), volumeId);
            reportMediaError();
            continue;
        }

        // The drive object was built again with its encryption off: the chunk's key (or
        // the volume's) goes back on before anything of the chunk is read.
        if (enableHardwareEncryptionIfNeeded() == -1) continue;

        // A chunk that was not open yet needs no positioning: its open reads the header.
        if (m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED) {
            result = 0;
            break;
        }

        const long long readSoFar = m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk();
        if (headerVersion > 3) {
            DMLOG(1,
                  "%s : The chunk header version is unknown %d to determine the size of the chunk to rety the scsi "
                  "operation - %s ",
                  kRetryTag, headerVersion, readSoFar == 0 ? "I" : "II");
            result = -1;
            break;
        }

        const long long toSkip = kChunkHeaderBytes + readSoFar;
        DMLOG(1, "%s : Total physical bytes read from the start of the chunk = %lld  Size of the chunk header %d ",
              kRetryTag, readSoFar, readSoFar == 0 ? 0 : static_cast<int>(kChunkHeaderBytes));
        DMLOG(1, "%s : Going to skip %lld bytes within the chunk ", kRetryTag, toSkip);

        long long skipped = 0;
        while (skipped < toSkip) {
            if (m_bInvalidated) {
                DMLOG(1, "%s : The current job is either killed or stopped. Ending the Retry on SCSI Failure",
                      kRetryTag);
                return -1;
            }
            const long long left = toSkip - skipped;
            const unsigned long want =
                left < static_cast<long long>(blockSize) ? static_cast<unsigned long>(left) : blockSize;
            const int got = m_MediaObject->Read(block.get(), want);
            if (got < 0 || static_cast<unsigned long>(got) != want) {
                char text[512];
                std::snprintf(text, sizeof(text),
                              "%s : Failed to re-read the Chunk Id = %lld  VolId= %d Bytes Expected = %d, Bytes Read "
                              "= %d",
                              kRetryTag, chunkId, volumeId, static_cast<int>(want), got);
                SetErrorString(text);
                reportMediaError();
                break;
            }
            skipped += static_cast<long long>(want);
        }
        if (skipped == toSkip) {
            result = 0;
            break;
        }
        DMLOG(1,
              "%s : Failed to position on the correct offset on the chunk after skipping the required number of "
              "bytes..Retrying ",
              kRetryTag);
    }
    return result;
}

GetChunkRetDS_t* DataMoverBase::FindInChunkResponseCache(GetChunkArgsDS_t* args) {
    // A capacity below 1 could keep nothing: the cache counts as off.
    if (!m_bChunkRespCacheEnabled || m_nChunkRespCacheSize < 1) return nullptr;
    if (args == nullptr) {
        DMLOG(1, "Invalid arguments. args = [NULL]");
        return nullptr;
    }
    if (args->archFileIds == nullptr || args->numArchFiles < 1) return nullptr;

    const int64_t wantedAfId = args->archFileIds[0];
    const bool logical = args->logicalOffsetFlag != 0;
    const int64_t wanted = logical ? args->logicalOffset : args->physicalOffset;
    for (auto entry = m_chunkRespCache.begin(); entry != m_chunkRespCache.end(); ++entry) {
        if (entry->reply == nullptr || entry->quenfieldId != args->quenfieldId || entry->copyId != args->copyId)
            continue;
        for (const MMChunkArchFileMsg_t& part : entry->reply->afiles) {
            if (part.archFileId != wantedAfId) continue;
            const int64_t start = logical ? part.logicalOffset : part.physicalOffset;
            const int64_t size = logical ? part.logicalSize : part.physicalSize;
            // wanted - start < size: no overflow of start + size for any value the
            // archive manager sends.
            if (start <= wanted && wanted - start < size) {
                GetChunkRetDS_t* reply = entry->reply;
                m_chunkRespCache.splice(m_chunkRespCache.end(), m_chunkRespCache, entry);
                return reply;
            }
        }
    }
    return nullptr;
}

bool DataMoverBase::AddToChunkResponseCache(GetChunkArgsDS_t* args, GetChunkRetDS_t* reply) {
    // With a capacity below 1 the reply just given would be evicted and freed while the
    // caller still uses it: such a cache takes nothing.
    if (!m_bChunkRespCacheEnabled || m_nChunkRespCacheSize < 1) return false;
    if (args == nullptr || reply == nullptr) return false;

    DmChunkRespCacheEntry entry;
    entry.quenfieldId = args->quenfieldId;
    entry.copyId = args->copyId;
    entry.reply = reply;
    m_chunkRespCache.push_back(entry);
    while (m_chunkRespCache.size() > static_cast<size_t>(m_nChunkRespCacheSize)) {
        delete m_chunkRespCache.front().reply;
        m_chunkRespCache.pop_front();
    }
    return true;
}
