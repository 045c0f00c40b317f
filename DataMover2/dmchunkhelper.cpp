// The chunk life cycle on media: CreateChunk starts a chunk file on the mounted volume
// (spanning to the next volume when this one is full), writes the chunk header and pads
// the chunk's first block; CloseChunk ends it: the last partial block goes to media, the
// chunk file is closed, the chunk map trailer follows as a file of its own when the
// chunk holds data, and the chunk is committed at the archive manager, whose answer is
// the id of the next chunk. Drive encryption (tape) is off for the header and the
// trailer and on for the tags.
//
// None of these operations takes a lock: they run under the locks of the entry point
// that calls them.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/jm/JobManager.h"
#include "platform/mm/MediaManager.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

enum { kCounterChunkClose = 4 };
const int kPadTagMinimum = static_cast<int>(sizeof(_PIPE_LINE_TAG_HEADER));
const int kKeyBufferSize = 32;

bool IsTapeDrive(int mediaType) { return mediaType >= 1 && mediaType <= 9000; }

}  // namespace

// ---------------------------------------------------------------------------------
// Chunk creation

int DataMoverBase::CreateChunk(const int& archFileId) {
    const int afId = archFileId;
    if (!m_chunkInfo.CreateNewChunkInfo()) {
        ReportFailure(DM_ERR_CHUNK_INFO_RESET, nullptr, DM_JPR_CHUNK_INFO_RESET, DM_MSG_TYPE_FAILURE, 0);
        DMLOG(1, "Failed to create/reset new Chunk Info");
        return -1;
    }
    if (m_bCrc32OnMedia) m_chunkInfo.setChunkAsCRC32Checked();

    for (;;) {
        // Without a media object there is nowhere to put the chunk: fail rather than
        // pretend (a span that left no media is caught below).
        if (m_MediaObject == nullptr) {
            setErrorCode(DM_ERR_NO_MEDIA_OBJECT);
            SetErrorString("**ERROR** Media Object is Null.");
            return -1;
        }
        DMLOG(1, "Creating new chunk id %lld VolId= %d", static_cast<long long>(m_chunkInfo.getChunkId()),
              m_nVolumeId);

        MediaFSArchiveFileId_t id;
        TlcBucket key;
        FillChunkFileId(afId, id, key);
        m_llChunkBytesOnMedia = 0;
        m_bChunkFileOpen = false;
        const int created = m_MediaObject->Create(&id, 0);
        key.clear();
        if (created == 0) break;
        if (created == MEDIAFS_VOLUME_FULL) {
            DMLOG(1, "Since the volume is full, going to mount a new volume for chunk id %lld VolId= %d",
                  static_cast<long long>(m_chunkInfo.getChunkId()), m_nVolumeId);
            if (UpdatePhysicalBytesForMagneticVolumes() != 0) {
                DMLOG(1, "Failed to update volume size for Volume[%d]", m_nVolumeId);
            }
            const int span = GetMediaToWrite(true);
            if (span != 0 || m_MediaObject == nullptr) {
                m_bErrorOccured = true;
                setErrorCode(DM_ERR_NO_SPARE_MEDIA);
                SetJobPendingReason(DM_JPR_NO_SPARE_MEDIA, DM_MSG_TYPE_FAILURE, 0, nullptr);
                char text[512];
                std::snprintf(text, sizeof(text),
                              "CreateChunk():Failed to get a spare media for MediaGroup=%d when trying to span to a "
                              "new media during backup in DataMover Write",
                              m_nMediaGroupId);
                SetErrorString(text);
                return span != 0 ? span : -1;
            }
            continue;
        }
        const long long mediaError = media_fs::MediaFSGetLastError(m_MediaObject);
        // The media's own text says what went wrong (a committed chunk of the id, ...).
        const std::string text = m_MediaObject->GetLastErrorMessage();
        ReportFailure(static_cast<int>(mediaError), text.empty() ? nullptr : text.c_str(),
                      MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mediaError)), DM_MSG_TYPE_FAILURE, 0);
        DMLOG(1, "Failed to create ARCHIVE_CHUNK for afile=%d on the media", afId);
        return -1;
    }

    if (RecordChunkVolume(afId) != 0) return -1;
    m_nChunkCreatorAfId = afId;
    m_bChunkFileOpen = true;

    const long fileNumber = m_MediaObject->GetFileNumber();
    if (fileNumber < 0) {
        ReportFailure(DM_ERR_NO_FILE_NUMBER, nullptr, DM_JPR_NO_FILE_NUMBER, DM_MSG_TYPE_FAILURE, 0);
        DMLOG(1, "Failed to obtain the current file marker on the volumeId = %d", m_nVolumeId);
        return -1;
    }
    m_chunkInfo.setFileNumber(static_cast<int>(fileNumber));

    // The chunk header is always written in clear.
    if (m_MediaObject->isHardWareEncryptionSupported() && m_MediaObject->disableHardwareEncryption() == 0) {
        ReportFailure(DM_ERR_HW_ENCRYPTION_OFF, nullptr, DM_JPR_HW_ENCRYPTION_OFF, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
        DMLOG(1, "Failed to disable hardware encryption on hardware device before writing chunk header.");
        return -1;
    }

    if (WriteChunkHeader(afId) != 0) {
        DMLOG(1, "Failed to write chunk header for afile=%d on the media", afId);
        return -1;
    }

    if (!m_chunkInfo.reuseChunk()) {
        bool chunkClosed = false;
        if (PadChunkHeaderToBlockBoundary(afId, chunkClosed) != 0) {
            DMLOG(1, "Failed to pad chunk header to the write block boundary for afile=%d on the media", afId);
            return -1;
        }
        if (enableHardwareEncryptionIfNeeded() == -1) return -1;
    }

    if (CreateChunkSpecific() != 0) {
        DMLOG(1, "CreateChunkSpecific returned failure. AfId [%d]", afId);
        return -1;
    }
    return 0;
}

void DataMoverBase::FillChunkFileId(int afId, MediaFSArchiveFileId_t& id, TlcBucket& key) {
    CDMArchFileInfo record;
    m_chunkInfo.getArchFileInfoFromMap(afId, record);

    id.quenfieldId = static_cast<int32_t>(m_chunkInfo.getQuenfieldId());
    id.archGroupId = m_chunkInfo.getArchGroupid();
    id.archFileId = afId;
    id.type = ARCHIVE_CHUNK;
    id.appId = record.AppId;
    id.chunkId = m_chunkInfo.getChunkId();
    id.formatVersion = m_chunkInfo.getChunkHeaderVersion();
    id.chunkSeqNo = record.ChunkSeqNumber;
    id.copyId = m_chunkInfo.getCopyId();
    id.omlParams = m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getOmlParams() : nullptr;
    id.reuseChunk = m_chunkInfo.reuseChunk();
    id.hotTier = m_tlmmReserveMount != nullptr && m_tlmmReserveMount->getMountPathType() == 7 &&
                 IsHotTierArchFile(&record);

    // The drive key of a volume whose trailers were written with drive encryption.
    id.keyState = DriveKeyOfText(
        m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getWrappedDriveKey() : nullptr, key);
    if (id.keyState == 1) {
        if (m_tlmmReserveMount->doesVolumeHaveHardwareEncryptedTrailers()) {
            id.key = key;
        } else {
            id.keyState = 0;
        }
    }
}

// Disk and other media: the archive manager learns which volume holds the chunk.
int DataMoverBase::RecordChunkVolume(int afId) {
    if (m_nMediaType > 9000) {
        SetVolumeIdForChunkArgsDS_t args;
        args.chunkId = m_chunkInfo.getChunkId();
        args.archFileId = m_bSingleInstanced ? afId : 0;
        args.quenfieldId = m_chunkInfo.getQuenfieldId();
        args.copyId = m_bSingleInstanced ? m_chunkInfo.getCopyId() : 0;
        args.volumeId = m_nVolumeId;
        const int rc = m_pArchiveManager != nullptr ? m_pArchiveManager->setVolumeIdForChunk(&args) : -1;
        if (rc != 0) {
            // The archive manager's own words say why (the site's database locked by
            // another process, a chunk it does not know): the failure carries them.
            int amError = 0;
            char amText[512] = {};
            if (m_pArchiveManager != nullptr) m_pArchiveManager->GetLastError(amError, amText, sizeof amText);
            const std::string cause = amText[0] != '\0' ? "Failed to record the volume of chunk " +
                                                              std::to_string(args.chunkId) + ": " + amText
                                                        : std::string();
            ReportFailure(DM_ERR_SET_CHUNK_VOLUME, cause.empty() ? nullptr : cause.c_str(), DM_JPR_SET_CHUNK_VOLUME,
                          DM_MSG_TYPE_FAILURE, 0);
            DMLOG(1,
                  "Failed to set volume Id for chunk with ArMgrQH. VolId= %d, chunk id %lld, quenfieldId= %ld "
                  "ArchFileId [%d], CopyID [%d] ",
                  m_nVolumeId, static_cast<long long>(args.chunkId), static_cast<long>(args.quenfieldId),
                  static_cast<int>(args.archFileId), static_cast<int>(args.copyId));
            return -1;
        }
    }
    return 0;
}

int DataMoverBase::WriteChunkHeader(const int& archFileId) {
    const int afId = archFileId;
    char* header = nullptr;
    if (m_MediaObject == nullptr || !m_MediaObject->isNAS()) {
        header = m_chunkInfo.GetChunkHeader(afId, 1, false, 0, nullptr);
    } else {
        unsigned long size = static_cast<unsigned long>(m_blockSize > 0 ? m_blockSize : 0);
        header = m_chunkInfo.GetChunkHeader(afId, 1, true, 0, &size);
    }
    if (header == nullptr) {
        ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_CHUNK_HEADER, DM_MSG_TYPE_NO_RESOURCE, 0);
        DMLOG(1, "Failed to prepare Chunk Header. Archive File=%d MediaGroup=%d", afId, m_nMediaGroupId);
        return -1;
    }
    const int size = m_chunkInfo.getChunkHeaderSize();
    m_sChunkHeaderOnMedia.assign(header, static_cast<size_t>(size));
    if (MediaWrite(header, size, DM_DATA_TYPE_CHUNK_HEADER) != size) {
        DMLOG(1, "Failed to write chunk Header for the Archive File=%d MediaGroup=%d", afId, m_nMediaGroupId);
        return -1;
    }
    return 0;
}

int DataMoverBase::PadChunkHeaderToBlockBoundary(int archFileId, bool& chunkClosed) {
    if (!m_bAuxCopyWriter) return 0;

    const int freeBytes = GetFreeSpaceinStagingBuffer();
    if (freeBytes < kPadTagMinimum) {
        DMLOG(1,
              "Cannot insert Padding buffer as the size left on the staging buffer  [%d] is less that the minimum "
              "required [%d] ",
              freeBytes, kPadTagMinimum);
        return -1;
    }
    char* block = new (std::nothrow) char[static_cast<size_t>(freeBytes)]();
    if (block == nullptr) {
        DMLOG(1, "Failed to allocate data block to create the SDM pad buffer ");
        return -1;
    }

    // The pad tag: its header, then zeros up to the end of the chunk's first block.
    _PIPE_LINE_TAG_HEADER host;
    std::memset(&host, 0, sizeof(host));
    std::memcpy(host.magic, "TAGHD01", 8);
    host.buf_type = PL_SDM_PADDING;
    host.buf_size = static_cast<uint32_t>(freeBytes - kPadTagMinimum);
    host.afile_id = static_cast<uint32_t>(archFileId);
    _PIPE_LINE_TAG_HEADER network;
    convertFromntohTagHeader(&network, &host);
    std::memcpy(block, &network, sizeof(network));
    // The chunk carries a CRC in every tag when CRC on media is on; a restore checks the
    // pad tag's data like any other's.
    if (m_bCrc32OnMedia) CalcAndStoreCrc32(block);

    DMLOG(1, "Going to write a pad buffer of size [%d] . tag header size [%d] ", freeBytes - kPadTagMinimum,
          kPadTagMinimum);
    int afId = archFileId;
    DMDataWritten written;
    int unused = 0;
    if (Write(afId, block, chunkClosed, written, 0, unused, nullptr) != 0) {
        // The flush below completes the block with '0' characters instead.
        DMLOG(1, "Failed to write SDM padding buffer ");
    }
    int result = 0;
    if (FlushDataBuffer() != 0) {
        DMLOG(1, "Failed to flush buffer on to the media");
        result = -1;
    }
    delete[] block;
    return result;
}

// ---------------------------------------------------------------------------------
// Drive encryption (tape drives only)

int DataMoverBase::enableHardwareEncryptionIfNeeded() {
    if (!IsTapeDrive(m_nMediaType)) return 0;

    if (m_eMode == DM_MODE_WRITE) {
        if (m_tlmmReserveMount == nullptr || !m_tlmmReserveMount->shouldUseHardwareEncryption()) return 0;
        // Nothing written before the switch may be encrypted: the header's block goes first.
        if (FlushDataBuffer() == -1) {
            DMLOG(1, "FlushDataBuffer() failed just before setting Hardware Encryption Key on Tape Drive");
            return -1;
        }
        if (m_MediaObject == nullptr || !m_MediaObject->isHardWareEncryptionSupported()) {
            ReportFailure(DM_ERR_HW_ENCRYPTION_UNSUPPORTED, nullptr, DM_JPR_HW_ENCRYPTION_UNSUPPORTED,
                          DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
            DMLOG(1,
                  "User has selected to use hardware encryption feature but it's not supported by the device being "
                  "used. Failing the operation..");
            return -1;
        }
        // The drive encrypts with the key the reservation carries for the volume, so that
        // a restore can hand the same key back: a drive given a key nobody kept writes
        // data that no restore can read.
        const char* wrapped = m_tlmmReserveMount->getWrappedDriveKey();
        const std::string wrappedText = wrapped != nullptr ? wrapped : "";
        TlcBucket driveKey;
        if (DriveKeyOfText(wrappedText.c_str(), driveKey) != 1 || driveKey.getSize() != kKeyBufferSize) {
            driveKey.clear();
            ReportFailure(DM_ERR_HW_ENCRYPTION_ON,
                          "**ERROR** The drive key of the reservation cannot be unwrapped; no chunk is written under "
                          "drive encryption without a key that a restore can have back.",
                          DM_JPR_HW_ENCRYPTION_ON, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
            DMLOG(1, "Failed to enable hardware encryption on hardware device as per user selection.");
            return -1;
        }
        unsigned char keyBuffer[kKeyBufferSize + 1];
        std::memset(keyBuffer, 0, sizeof(keyBuffer));
        std::memcpy(keyBuffer, driveKey.getData(), kKeyBufferSize);
        driveKey.clear();
        const int enabled = m_MediaObject->enableHardwareEncryption(kKeyBufferSize, keyBuffer);
        // The mover keeps nothing of the key in clear.
        DmWipe(reinterpret_cast<char*>(keyBuffer), sizeof(keyBuffer));
        if (enabled == 0) {
            ReportFailure(DM_ERR_HW_ENCRYPTION_ON, nullptr, DM_JPR_HW_ENCRYPTION_ON, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
            DMLOG(1, "Failed to enable hardware encryption on hardware device as per user selection.");
            return -1;
        }
        std::string netPassword = ArchiveManagerDS::getNetworkPassword();
        DmSecretGuard wipe(netPassword);
        if (netPassword.empty()) {
            DMLOG(1,
                  "After enabling hardware encryption, netpass is empty or failed to scramble encryption key. %d, %d ",
                  static_cast<int>(netPassword.size()), static_cast<int>(wrappedText.size()));
            return -1;
        }
        // The chunk's record at the archive manager keeps the key as the reservation
        // gave it: wrapped under this site's network password, never in clear. The
        // trailer's key text stays empty either way: the medium never carries the key.
        (void)m_tlmmReserveMount->shouldAllowMediaExplorerToReadEncryptedChunks();
        m_chunkInfo.setHardwareEncryptionKeyAndClientNameUsed(wrappedText, std::string(), m_sVarnholdClientName,
                                                              netPassword, false);
        DMLOG(1, "CHUNK %lld will be Encrypted using Hardware Encryption.",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return 0;
    }

    if (m_eMode == DM_MODE_READ) {
        TlcBucket key = m_chunkInfo.getHardwareEncryptionKeyUsed();
        if (key.isEmpty()) {
            // No key on record for this chunk: the volume's key, as the writer used it.
            ApplyVolumeDriveKeyForReading();
            return 0;
        }
        if (key.getSize() != 0 && m_MediaObject != nullptr) {
            const int enabled = m_MediaObject->enableHardwareEncryption(key.getSize(), key.getData());
            key.clear();
            if (enabled == 0) {
                ReportFailure(DM_ERR_HW_ENCRYPTION_ON, nullptr, DM_JPR_HW_ENCRYPTION_ON, DM_MSG_TYPE_DRIVE_ENCRYPTION,
                              0);
                DMLOG(1, "Failed to set hardware encryption Key on hardware device while restoring from Encrypted chunk.");
                return -1;
            }
        }
    }
    return 0;
}

bool DataMoverBase::VolumeDriveKeyForReading(TlcBucket& key) {
    key.clear();
    std::string wrapped;
    if (m_tlmmReserveMount != nullptr) {
        const char* text = m_tlmmReserveMount->getWrappedDriveKey();
        if (text != nullptr) wrapped = text;
    } else if (m_eUserApplicationType == DM_USER_APPLN_DR_TOOL) {
        TLMMreserveMount keys(m_pMessageInstance);
        const char* text = keys.getWrappedDriveKey();
        if (text != nullptr) wrapped = text;
    }
    DmSecretGuard wipe(wrapped);
    return DriveKeyOfText(wrapped.c_str(), key) == 1 && key.getSize() == kKeyBufferSize;
}

void DataMoverBase::ApplyVolumeDriveKeyForReading() {
    if (!IsTapeDrive(m_nMediaType) || m_MediaObject == nullptr) return;
    TlcBucket key;
    if (!VolumeDriveKeyForReading(key)) return;
    const int enabled = m_MediaObject->enableHardwareEncryption(key.getSize(), key.getData());
    key.clear();
    if (enabled == 0) {
        DMLOG(1, "The volume's drive key could not be set on the drive for reading; a chunk written under drive "
                 "encryption will not read back.");
        return;
    }
    DMLOG(2, "The volume's drive key is set on the drive for reading chunk %lld.",
          static_cast<long long>(m_chunkInfo.getChunkId()));
}

int DataMoverBase::disableHardwareEncryptionIfNeeded() {
    if (!IsTapeDrive(m_nMediaType) || m_MediaObject == nullptr) return 0;

    if (m_eMode == DM_MODE_WRITE) {
        if (m_tlmmReserveMount != nullptr && m_tlmmReserveMount->shouldUseHardwareEncryption() &&
            m_MediaObject->disableHardwareEncryption() == 0) {
            ReportFailure(DM_ERR_HW_ENCRYPTION_OFF, nullptr, DM_JPR_HW_ENCRYPTION_OFF, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
            DMLOG(1, "Failed to disable hardware encryption on hardware device before writing chunk map trailer.");
            return -1;
        }
    } else if (m_eMode == DM_MODE_READ) {
        if (m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() != 0 &&
            m_MediaObject->disableHardwareEncryption() == 0) {
            ReportFailure(DM_ERR_HW_ENCRYPTION_OFF, nullptr, DM_JPR_HW_ENCRYPTION_OFF, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
            DMLOG(1, "Failed to disable hardware encryption on hardware device before reading chunk map trailer.");
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Chunk close

int DataMoverBase::CloseChunk(const int& archFileId, bool /*flag*/, bool laptopCommit) {
    const int afId = archFileId;
    DMStateStack stateGuard(this, DM_CLOSE_CHUNK);
    CAverageCounter* counter = m_vOpCounters.size() > kCounterChunkClose ? m_vOpCounters[kCounterChunkClose] : nullptr;
    if (counter != nullptr) counter->Start();

    const bool dedup = m_bSingleInstanced || m_bStoreOnce;
    const int closed = CloseChunkSteps(afId, laptopCommit, dedup);
    if (closed != 0) {
        // A close that fails on the media without a word of its own (a store's flush or
        // trailer that found the disk full, say) carries what the media met.
        GiveMediaCauseIfNone();
        return closed;
    }
    if (counter != nullptr) counter->Stop();
    return 0;
}

void DataMoverBase::GiveMediaCauseIfNone() {
    if (m_eMode != DM_MODE_WRITE || m_MediaObject == nullptr) return;
    const char* own = getErrorString();
    if ((own != nullptr && *own != '\0') || m_MediaObject->MediaFSGetLastError() == 0) return;
    // The file system's words and the file, which names its mount path.
    const std::string text = MediaErrorText();
    if (!text.empty()) SetErrorString(("**ERROR** Failed to write to the media: " + text).c_str());
}

int DataMoverBase::CloseChunkSteps(int afId, bool laptopCommit, bool dedup) {
    if (m_eMode == DM_MODE_WRITE) {
        if (m_MediaObject == nullptr) {
            ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_NO_MEDIA_AT_CHUNK_CLOSE, DM_MSG_TYPE_FAILURE, 0);
            DMLOG(1, "**ERROR** MediaObject is null while closing chunk.");
            return -1;
        }
        if (dedup && !CloseChunkSpecific()) {
            DMLOG(1, "Failed to close specific for ChunkId= %lld. Line [%d]",
                  static_cast<long long>(m_chunkInfo.getChunkId()), 608);
            return -1;
        }
        // Until the archive manager holds the chunk, a failure leaves what CloseChunkSpecific
        // committed pointing into a chunk nobody recorded: the mover is told.
        struct AfterSpecific {
            DataMoverBase* mover;
            long long chunkId;
            bool armed;
            ~AfterSpecific() {
                if (armed) mover->OnChunkCloseFailedAfterSpecific(chunkId);
            }
        } afterSpecific{this, static_cast<long long>(m_chunkInfo.getChunkId()), dedup};

        long long nextChunkId = 0;
        if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_CREATED) {
            const long long chunkId = m_chunkInfo.getChunkId();
            if (!dedup && FlushDataBuffer() != 0) {
                DMLOG(1, "**ERROR** Failed to Flush data buffer to Media. ArchiveFile=%d ChunkId= %lld", afId,
                      chunkId);
                return -1;
            }
            m_MediaObject->setChunkPhysicalSizeInDB(m_chunkInfo.getTotalPhysicalSize());
            m_bChunkFileOpen = false;
            if (m_MediaObject->Close() != 0) {
                const long long mediaError = m_MediaObject->MediaFSGetLastError();
                ReportFailure(static_cast<int>(mediaError), nullptr,
                              MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mediaError)),
                              DM_MSG_TYPE_FAILURE, 0);
                DMLOG(1, "**ERROR** Failed to close the Chunk on Media. ArchiveFile=%d ChunkId= %lld", afId, chunkId);
                return -1;
            }
            const long fileNumber = m_MediaObject->GetFileNumber();
            if (fileNumber < 0) {
                ReportFailure(DM_ERR_NO_FILE_NUMBER_AT_CLOSE, nullptr, DM_JPR_NO_FILE_NUMBER_AT_CLOSE,
                              DM_MSG_TYPE_FAILURE, 0);
                DMLOG(1, "**ERROR** Failed to obtain the current file number for archive file id =%d", afId);
                return -1;
            }
            m_chunkInfo.setFileNumber(static_cast<int>(fileNumber));
            m_chunkInfo.setChunkWriteTime(m_MediaObject->GetChunkWriteTime());
            DMLOG(1, "Successfully closed chunk on Media for archive file id =%d, VolumeId = %d", afId, m_nVolumeId);
            if (m_chunkInfo.CheckWhetherChunkWillBeCommitted() && RecordClosedChunkSpecific() != 0) {
                DMLOG(1, "Failed to record the closed chunk %lld for its reads", chunkId);
                return -1;
            }

            if (ArchMgrCloseChunkGetInfo() != 0) {
                DMLOG(1, "Failed in ArchiveMgr with Phase1 Chunk close information");
                return -1;
            }

            if (m_chunkInfo.CheckWhetherChunkWillBeCommitted()) {
                const bool encryptTrailer = IsTapeDrive(m_nMediaType) && m_tlmmReserveMount != nullptr &&
                                            m_MediaObject->isHardWareEncryptionSupported() &&
                                            m_tlmmReserveMount->shouldUseHardwareEncryption() &&
                                            m_tlmmReserveMount->shouldEncryptChunkMapTrailer();
                if (encryptTrailer) {
                    DMLOG(1, "Encryption is enabled for ChunkMapTrailer.");
                } else {
                    DMLOG(5, "Encryption is not enabled for ChunkMapTrailer.");
                    if (disableHardwareEncryptionIfNeeded() == -1) return -1;
                }
                if (WriteChunkMapTrailer() != 0) {
                    DMLOG(1, "Failed to write chunk trailer map for ChunkId= %lld", chunkId);
                    return -1;
                }
                if (encryptTrailer) {
                    if (m_chunkInfo.isTrailerEncrypted()) {
                        DMLOG(2, "At least one ChunkmapTrailer is H/W encrypted.");
                    } else {
                        m_chunkInfo.setChunkFlagForEncryptedTrailers();
                    }
                }
            } else {
                DMLOG(1,
                      "Skipping the procedure of writing a chunkmap trailer as the chunk does not have any data for "
                      "any of the archive files.. ");
            }

            if (ArchMgrCloseChunkCommit(laptopCommit, nextChunkId) != 0) {
                if (nextChunkId > 0) {
                    afterSpecific.armed = false;
                    // The archive manager holds the chunk: whatever failed after the
                    // commit, nothing more may be written under its id.
                    m_chunkInfo.CloseChunkInfo();
                    m_chunkInfo.setChunkId(nextChunkId);
                    DMLOG(1, "Chunk %lld is committed; the next chunk takes the id %lld.", chunkId, nextChunkId);
                }
                DMLOG(1, "Failed to update Arch Mgr with Phase 2Chunk close commit for archive File id =%d", afId);
                return -1;
            }
            m_chunkInfo.CloseChunkInfo();
            // Taken at once: the steps below may still fail, and the committed chunk's id
            // must not be written again.
            if (nextChunkId >= 1) m_chunkInfo.setChunkId(nextChunkId);
        }
        afterSpecific.armed = false;

        if (ShouldCheckDedupVolSizeForSilo()) {
            uint64_t secondary = 0;
            m_chunkInfo.GetDedupSecondaryObjectsSize(secondary);
            m_llSiloInitialVolSize += m_chunkInfo.getTotalPhysicalSize() - static_cast<int64_t>(secondary);
        }

        if (!m_chunkInfo.resetAllArchFileCloseState()) {
            setErrorCode(DM_ERR_RESET_CLOSE_STATE);
            DMLOG(1, "Failed to reset close state info for ChunkId= %lld",
                  static_cast<long long>(m_chunkInfo.getChunkId()));
            return -1;
        }
        if (!dedup && !CloseChunkSpecific()) {
            DMLOG(1, "Failed to close specific for ChunkId= %lld", static_cast<long long>(m_chunkInfo.getChunkId()));
            return -1;
        }
        if (nextChunkId < 1) {
            DMLOG(1, "retChunkId is zero. ArchMgrCloseChunkCommit may not be called if chunk in not created state...");
            if (m_bCloudLaptopClient) m_chunkInfo.setChunkId(nextChunkId);
        }
    } else {
        if (!CloseChunkSpecific()) {
            DMLOG(1, "CloseChunkSpecific () returned failure.");
            return -1;
        }
        if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_OPENED && m_MediaObject != nullptr &&
            m_MediaObject->Close() != 0) {
            const long long mediaError = m_MediaObject->MediaFSGetLastError();
            ReportFailure(static_cast<int>(mediaError), nullptr,
                          MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(mediaError)), DM_MSG_TYPE_FAILURE, 0);
            DMLOG(1, "**ERROR** Failed to close the Chunk on Media. ArchiveFile=%d ChunkId= %lld", afId,
                  static_cast<long long>(m_chunkInfo.getChunkId()));
            return -1;
        }
        m_chunkInfo.ResetChunkInfo();
        m_chunkInfo.CloseChunkInfo();
        if (disableHardwareEncryptionIfNeeded() == -1) return -1;
    }

    if (m_bkpJobClient != nullptr && m_bInlineAuxCopyWriter) {
        // The chunk is already safe at the archive manager: a job manager that does not
        // answer only loses the notice.
        if (!m_bkpJobClient->setChunkCommitted()) DMLOG(1, "Failed to tell the job manager that a chunk was committed");
        if (!m_bkpJobClient->updateInfo(false, nullptr)) DMLOG(1, "Failed to send the job's progress to the job manager");
    }
    return 0;
}
