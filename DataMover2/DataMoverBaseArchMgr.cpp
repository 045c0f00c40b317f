// Closing a chunk and its archive files with the archive manager: the chunk map trailer
// written as a media file of its own after the chunk, phase 1 of the close (start
// offsets of the archive files that an auxiliary copy puts into the chunk), phase 2 (the
// commit, answered with the id of the next chunk) and the close of one archive file.
//
// A chunk into which no archive file put data is neither committed nor described by a
// trailer: its id is used again for the next chunk.
#include <cstdio>
#include <memory>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

// Gives the close record back to the chunk bookkeeping on every path.
class CloseArgsHolder {
public:
    explicit CloseArgsHolder(ChunkInfo& chunk) : m_chunk(chunk) {}
    ~CloseArgsHolder() { m_chunk.freeChunkAfileDetails(args); }
    CloseArgsHolder(const CloseArgsHolder&) = delete;
    CloseArgsHolder& operator=(const CloseArgsHolder&) = delete;

    CloseChunkArgsDS_t* args = nullptr;

private:
    ChunkInfo& m_chunk;
};

// The same for the chunk map trailer text.
class TrailerHolder {
public:
    explicit TrailerHolder(ChunkInfo& chunk) : m_chunk(chunk) {}
    ~TrailerHolder() { m_chunk.freeChunkMapTrailer(text); }
    TrailerHolder(const TrailerHolder&) = delete;
    TrailerHolder& operator=(const TrailerHolder&) = delete;

    char* text = nullptr;

private:
    ChunkInfo& m_chunk;
};

}  // namespace

int DataMoverBase::WriteChunkMapTrailer() {
    const long long chunkId = m_chunkInfo.getChunkId();
    auto reportMediaError = [this]() {
        const int mediaError = static_cast<int>(media_fs::MediaFSGetLastError(m_MediaObject));
        // The media's own text says what went wrong (a name that is not a file, ...).
        const std::string text = m_MediaObject != nullptr ? m_MediaObject->GetLastErrorMessage() : std::string();
        ReportFailure(mediaError, text.empty() ? nullptr : text.c_str(),
                      MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0);
    };

    TrailerHolder trailer(m_chunkInfo);
    int size = 0;
    if (!m_chunkInfo.prepareChunkMapTrailer(m_blockSize, trailer.text, size, m_sVarnholdClientName)) {
        DMLOG(1, "Failed to prepare ChunkMapTrailer for ChunkId= %lld", chunkId);
        setErrorCode(DM_ERR_TRAILER_PREPARE);
        return -1;
    }

    DMLOG(3, "Going to write the Chunk Map Trailer for Chunk Id %lld", chunkId);
    MediaFSArchiveFileId_t id;
    id.quenfieldId = static_cast<int32_t>(m_chunkInfo.getQuenfieldId());
    id.archGroupId = m_chunkInfo.getArchGroupid();
    id.archFileId = 0;
    id.type = ARCHIVE_CHUNK_MAP_TRAILER;
    id.appId = 0;
    id.chunkId = chunkId;
    id.formatVersion = m_chunkInfo.getChunkHeaderVersion();
    id.chunkSeqNo = 0;
    id.copyId = m_chunkInfo.getCopyId();
    id.dataType = DM_DATA_TYPE_CHUNK_MAP_TRAILER;
    // A volume that runs out of room under the trailer is at its end: the chunk moves
    // on whole to the next volume with room, and the trailer is written there.
    auto movedOn = [&]() {
        const long long mediaError = m_MediaObject != nullptr ? m_MediaObject->MediaFSGetLastError() : 0;
        if (!CanMoveChunkOnDiskFull(mediaError, true) || MoveChunkToNextVolume(true) != 0) return false;
        // The full volume's words are no failure now.
        setErrorCode(0);
        SetErrorString("");
        // The trailer names the chunk's volume and file number: made again for the volume
        // the chunk moved to, or a rebuild from the media would place it where it is not.
        m_chunkInfo.freeChunkMapTrailer(trailer.text);
        trailer.text = nullptr;
        if (!m_chunkInfo.prepareChunkMapTrailer(m_blockSize, trailer.text, size, m_sVarnholdClientName)) {
            DMLOG(1, "Failed to prepare ChunkMapTrailer for ChunkId= %lld on volume %d", chunkId, m_nVolumeId);
            setErrorCode(DM_ERR_TRAILER_PREPARE);
            return false;
        }
        return true;
    };
    for (;;) {
        if (m_MediaObject == nullptr || m_MediaObject->Create(&id, 0) != 0) {
            if (movedOn()) continue;
            reportMediaError();
            DMLOG(1, "Failed to create ARCHIVE_CHUNK_MAP_TRAILER on the media");
            return -1;
        }
        if (MediaWrite(trailer.text, size, DM_DATA_TYPE_CHUNK_MAP_TRAILER) != size) {
            if (movedOn()) continue;
            DMLOG(1, "Failed to write the Chunk Map Trailer for Chunk Id %lld VolumeId %d", chunkId, m_nVolumeId);
            return -1;
        }
        if (FlushDataBuffer() != 0) {
            if (movedOn()) continue;
            DMLOG(1, "**ERROR** Failed to Flush chunk map trailer buffer to Media.ChunkId= %lld", chunkId);
            return -1;
        }
        break;
    }
    // Noted before its close counts it on the volume: a job that fails with the trailer
    // closing archive files the site's records could not close takes it back.
    const std::vector<int> closes = m_chunkInfo.getArchFilesTheTrailerCloses();
    const int noted = closes.empty() ? -1 : NoteClosingTrailer(closes);
    if (m_MediaObject->Close() != 0) {
        DMLOG(1, "Failed to close Chunk Map Trailer on Media. ChunkId= %lldVolumeId  =%d", chunkId, m_nVolumeId);
        reportMediaError();
        return -1;
    }
    if (noted >= 0) m_closingTrailers[static_cast<size_t>(noted)].counted = true;
    DMLOG(2, "Successfully wrote the Chunk Map Trailer for Chunk Id %lld", chunkId);
    return 0;
}

int DataMoverBase::ArchMgrCloseChunkGetInfo() {
    if (m_eUserApplicationType != DM_USER_APPLN_AUXCOPY) return 0;
    const long long chunkId = m_chunkInfo.getChunkId();

    if (!m_chunkInfo.CheckWhetherChunkWillBeCommitted()) {
        DMLOG(1,
              "Auxcopy is trying to close the chunk.. but there is no data in the chunk for any of the archive file "
              "ids.. hence skipping the 1st phase of getting the archive files info for the current archive files ");
        return 0;
    }

    CloseArgsHolder close(m_chunkInfo);
    if (!m_chunkInfo.fillChunkAfileDetails(m_pSIDBClient.get(), close.args, 2, false, m_bCloseChunkArgsFlag)) {
        DMLOG(1, "Failed to Fill Chunk and ArchiveFile details");
        return -1;
    }
    close.args->drivePoolId = static_cast<int64_t>(m_nDrivePoolId);
    if (m_bAuxCopyWriter || m_bCloseChunkArgsFlag) close.args->flags |= CLOSECHUNK_FLAG_AUXCOPY;

    if (close.args->numArchFiles == 0) {
        DMLOG(1,
              "There are no archive files that have any data on this chunk [%lld] Hence close chunk with archive "
              "manager will not be done... This is expected ",
              chunkId);
        DMLOG(1, "Reusing chunkd id [ %lld ]", chunkId);
        return 0;
    }

    CloseChunkInfoRetDS_t reply;
    if (m_pArchiveManager == nullptr || m_pArchiveManager->getCloseChunkInfo(close.args, &reply) != 0) {
        DMLOG(1, "Failed to Update Archive Manager Tables. Failed in getCloseChunkInfo().");
        return -1;
    }
    if (!m_chunkInfo.addArchFileDetailsToMapForAuxcopy(reply)) {
        DMLOG(1,
              "Failed to update the archFileDetails for the archive files that have been copied during the auxcopy.");
        return -1;
    }
    return 0;
}

int DataMoverBase::ArchMgrCloseChunkCommit(bool laptopCommit, long long& nextChunkId) {
    const long long chunkId = m_chunkInfo.getChunkId();

    CloseArgsHolder close(m_chunkInfo);
    if (!m_chunkInfo.fillChunkAfileDetails(m_pSIDBClient.get(), close.args, 1, false, m_bCloseChunkArgsFlag)) {
        setErrorCode(DM_ERR_CLOSE_ARGS);
        DMLOG(1, "Failed to Fill Chunk and ArchiveFile details");
        return -1;
    }
    close.args->drivePoolId = static_cast<int64_t>(m_nDrivePoolId);
    if (m_bCloudLaptopClient && laptopCommit) {
        DMLOG(1, "Setting commit flag for laptop backup.");
        close.args->flags |= CLOSECHUNK_FLAG_LAPTOP_COMMIT;
    }

    long long next = chunkId;
    if (close.args->numArchFiles == 0) {
        DMLOG(1,
              "There are no archive files that have any data on this chunk [%lld] Hence close chunk with archive "
              "manager will not be done... This is expected ",
              chunkId);
        DMLOG(1, "Reusing chunkd id [ %lld ]", chunkId);
    } else {
        CloseChunkRetDS_t reply;
        if (m_pArchiveManager == nullptr || m_pArchiveManager->closeChunk(close.args, &reply) != 0) {
            setErrorCode(DM_ERR_CLOSE_CHUNK);
            // The archive manager's own words say why the chunk was not committed.
            int amError = 0;
            char amText[512] = {};
            if (m_pArchiveManager != nullptr) m_pArchiveManager->GetLastError(amError, amText, sizeof amText);
            if (amText[0] != '\0')
                SetErrorString(("the site did not commit chunk " + std::to_string(chunkId) + ": " + amText).c_str());
            SetJobPendingReason(DM_JPR_CLOSE_CHUNK, DM_MSG_TYPE_FAILURE, 0, nullptr);
            DMLOG(1, "Failed to Update Archive Manager Tables. Failed in Close chunk.");
            return -1;
        }
        next = reply.nextChunkId;
        DMLOG(2, "Successfully updated the chunk ");
    }
    m_chunkInfo.resetHardwareEncryptionKeyAndClientNameUsed();

    if (!m_chunkInfo.SetChunkClosedOnArchFiles()) {
        setErrorCode(DM_ERR_MARK_CHUNK_CLOSED);
        DMLOG(1, "Failed to set the chunk state to closed on all the open archive files");
        // A committed chunk is the archive manager's now: the caller still learns the
        // next id, so that nothing more is written under the committed one.
        if (next != chunkId) nextChunkId = next;
        return -1;
    }

    nextChunkId = next;
    DMLOG(1, "Closed the chunk with Id %lld. Got New Chunk Id %lld from ArMgr", chunkId, next);

    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
        m_chunkInfo.resetAllArchFileCloseState();
        m_chunkInfo.deleteCommitedArchFilesFromMap();
        m_chunkInfo.ClearAllArchiveFileInfoFromMap();
    }
    return 0;
}

int DataMoverBase::ArchMgrCloseArchiveFile(const int& archFileId) {
    if (m_eMode != DM_MODE_WRITE) return 0;

    CloseAfileArgsDS_t args;
    if (!m_chunkInfo.fillArchivefileCloseArgs(archFileId, args)) {
        setErrorCode(DM_ERR_AFILE_NOT_IN_CHUNK);
        return -1;
    }
    DMLOG(1, "Closing ArchiveFile=%d LastChunkCreated=%d totPhysicalSize=%lld totLogicalSize=%lld UsedIndexing=%d",
          archFileId, static_cast<int>(args.LastChunkCreated), static_cast<long long>(args.totPhysicalSize),
          static_cast<long long>(args.totLogicalSize), args.UsedIndexing ? 1 : 0);

    if (m_pArchiveManager == nullptr || m_pArchiveManager->closeAfile(&args, nullptr) != 0) {
        char text[512];
        std::snprintf(text, sizeof(text),
                      "Failed update the archive file=%d chunk=%lu media_group=%d archive_group=%d in the database "
                      "in DataMover Close",
                      archFileId, static_cast<unsigned long>(args.LastChunkCreated), m_nMediaGroupId,
                      args.archGroupId);
        ReportFailure(DM_ERR_CLOSE_AFILE, text, DM_JPR_CLOSE_AFILE, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    ArchiveFileCloseRecorded(archFileId);
    return 0;
}
