// Chunk open for restore: find the chunk to read next through the archive manager (the
// chunk after the current one, or the chunk that holds an offset), mount its volume,
// open its media file, read and check its chunk header and position the media at the
// first tag header (or hand the caller the bytes it still owes from the previous chunk).
//
// Runs on a host thread inside a reading entry point (Seek, Read, the auxiliary-copy
// Open, the disaster-recovery open) that holds the operations lock and the monitor lock.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "platform/util/SiteFolder.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

const char* const kVarnholdSection = "Varnhold";
const char* const kOpenChunkTag = "DataMoverBase::OpenChunk";

// Result of a chunk lookup that cannot be used for the archive file.
constexpr int kChunkLookupRefused = 5011;
// Tape read ran into a file mark where the chunk header was expected.
constexpr int kMediaErrFileMarkMismatch = 786;
// The media error that also fails the job's verification.
constexpr int kMediaErrVerification = 1208;
// Job type whose chunk open checks the mount path when the media open fails.
constexpr int kJobTypeMountPathCheck = 31;
constexpr int kMediaTypeDiskMountPath = 10001;
// Header size read for every chunk written without a drive key.
constexpr int kChunkHeaderReadUnit = 1024;
// What the media object allows besides a chunk's size for the header of a chunk whose
// header version is below 3.
constexpr long long kOlderHeaderAllowance = 2048;
// A header read that keeps meeting a file mark right after the chunk was located again
// is given up after this many relocations.
constexpr int kMaxChunkRelocations = 3;
// Bytes before the first tag header are skipped through a buffer of at most this size.
constexpr unsigned long kSkipBufferBytes = 65536;

// Media-record type codes after which the next volume need not be reserved.
bool SkipsNextReservation(int typeCode) {
    return typeCode == 0 || typeCode == 1 || typeCode == 4 || typeCode == 5 || typeCode == 7;
}

// Records the current chunk as bad for the job's verification (what a chunk whose
// header or data cannot be trusted means to the job).
void MarkVerificationFailed(DataMoverBase& mover, _TlLogDef* log) {
    const long long chunkId = mover.GetChunkId();
    if (chunkId == 0) return;
    std::vector<long long> chunkIds(1, chunkId);
    if (mover.StoreBadChunkInfoInDB(nullptr, &chunkIds, nullptr) != 0) {
        TLlog(log, 1, "%s: Failed to Mark Job as Failed.", "MarkJobAsVerificationFailed");
    } else {
        TLlog(log, 1, "%s: Marked Job as verification Failed.", "MarkJobAsVerificationFailed");
    }
}

}  // namespace

int DataMoverBase::openNewChunk(int archFileId, long long offset, bool logical, bool bySeek,
                                unsigned long residualBytes, char* buffer) {
    char text[ERROR_STRING_SIZE];

    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(archFileId);
    if (record == nullptr) {
        std::snprintf(text, sizeof(text), "**ERROR** Could not find the archive file info in map for arch file id %d",
                      archFileId);
        setErrorCode(DM_ERR_AFILE_NOT_IN_CHUNK);
        SetErrorString(text);
        return kChunkLookupRefused;
    }
    // Id 0 names the first archive file of the chunk: every later step uses its real id.
    const int afId = record->ArchFileId;

    if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_OPENED) {
        const int rc = CloseChunk(afId, false, false);
        if (rc != 0) {
            DMLOG(1, "Failed to Seek to offset=%lld. Close Chunk failed ", offset);
            return rc;
        }
    }

    // A failed lookup: the archive manager's own code when it named one.
    auto lookupFailed = [&](const GetChunkRetDS_t& reply, int fallbackError) {
        if (reply.errorCode > 0) {
            ReportFailure(reply.errorCode, nullptr, reply.errorCode, DM_MSG_TYPE_FAILURE, 0);
        } else {
            ReportFailure(fallbackError, nullptr, DM_JPR_GET_CHUNK, DM_MSG_TYPE_FAILURE, 0);
        }
    };

    int64_t afIds[1] = {afId};
    GetChunkRetDS_t nextReply;
    std::unique_ptr<GetChunkRetDS_t> ownedReply;   // a seek's reply the cache did not take
    GetChunkRetDS_t* reply = nullptr;

    if (!bySeek) {
        GetNextChunkArgsDS_t args;
        args.curChunkId = m_chunkInfo.getChunkId();
        args.quenfieldId = m_chunkInfo.getQuenfieldId();
        args.archFileIds = afIds;
        args.numArchFiles = 1;
        args.copyId = m_chunkInfo.getCopyId();
        args.clientName = m_sVarnholdClientName;
        const int rc =
            m_pArchiveManager != nullptr ? m_pArchiveManager->getNextChunk(&args, &nextReply) : -1;
        if (rc == AMDS_NO_MORE_CHUNKS) {
            DMLOG(1,
                  "No more Chunks to retrieve for the ArchFile=%d lastChunk Id =%lld, quenfieldId = %ld, \nTotal Bytes "
                  "Read for the whole Archive file  =%lld, Bytes Read in the last Chunk for the archive file = %lld",
                  afId, static_cast<long long>(args.curChunkId), static_cast<long>(args.quenfieldId),
                  static_cast<long long>(record->PhysicalOffsetForChunk + record->PhysicalReadOffset),
                  static_cast<long long>(record->PhysicalReadOffset));
            return 0;
        }
        if (rc != 0) {
            lookupFailed(nextReply, DM_ERR_GET_CHUNK);
            DMLOG(1, "Failed to get next chunk for the ArchFile=%d lastChunk Id =%lld, quenfieldId = %ld", afId,
                  static_cast<long long>(args.curChunkId), static_cast<long>(args.quenfieldId));
            return -1;
        }
        reply = &nextReply;
    } else {
        GetChunkArgsDS_t args;
        args.archFileIds = afIds;
        args.numArchFiles = 1;
        args.quenfieldId = m_chunkInfo.getQuenfieldId();
        args.copyId = m_chunkInfo.getCopyId();
        args.logicalOffsetFlag = logical ? 1 : 0;
        if (logical) {
            args.logicalOffset = offset;
        } else {
            args.physicalOffset = offset;
        }
        args.clientName = m_sVarnholdClientName;

        reply = FindInChunkResponseCache(&args);
        if (reply != nullptr) {
            DMLOG(1, "Found chunk [%lld] in cache.", static_cast<long long>(reply->chunkId));
        } else {
            ownedReply.reset(new (std::nothrow) GetChunkRetDS_t());
            if (!ownedReply) {
                ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_CHUNK_HEADER, DM_MSG_TYPE_NO_RESOURCE, 0);
                DMLOG(1, "Failed to allocate the chunk lookup reply for Seek offset=%lld.", offset);
                return -1;
            }
            const int rc = m_pArchiveManager != nullptr ? m_pArchiveManager->getChunk(&args, ownedReply.get()) : -1;
            if (rc != 0) {
                lookupFailed(*ownedReply, rc == AMDS_NO_MORE_CHUNKS ? AMDS_NO_MORE_CHUNKS : DM_ERR_GET_CHUNK);
                DMLOG(1, "Failed to get Chunk details for Seek offset=%lld.", offset);
                return -1;
            }
            if (AddToChunkResponseCache(&args, ownedReply.get())) {
                reply = ownedReply.release();
                DMLOG(1, "Added chunk [%lld] to cache.", static_cast<long long>(reply->chunkId));
            } else {
                reply = ownedReply.get();
            }
        }
    }

    // Whether the next change of volume reserves the new volume.
    const REL100MMMediaInfoForDM& media = reply->mediaInfo;
    if (m_tlmmReserveMount != nullptr) {
        const bool auxCopyFirstChunk = m_eUserApplicationType == DM_USER_APPLN_AUXCOPY && m_bFirstChunkLookup;
        if (auxCopyFirstChunk || media.mountPathId == 0 || !SkipsNextReservation(media.mountPathType)) {
            m_tlmmReserveMount->reserveNextVolume();
        } else {
            DMLOG(5, "Setting a flag to skip reservation for next volume.");
            m_tlmmReserveMount->doNotReserveNextVolume(&reply->mediaInfo, &reply->driveInfo, &reply->libInfo);
        }
    }
    m_bFirstChunkLookup = false;

    // The media record's free text may name the backup domain the media belong to. It
    // comes from outside: read no further than its field.
    const std::string mediaText(media.mediaInfo, strnlen(media.mediaInfo, sizeof(media.mediaInfo)));
    if (!mediaText.empty()) {
        int quenfield = m_nMediaQuenfieldId;
        if (std::sscanf(mediaText.c_str(), ",MEDIAQUENFIELDID=%d,", &quenfield) == 1) m_nMediaQuenfieldId = quenfield;
        if (m_nMediaQuenfieldId > 0) {
            DMLOG(5, "MEDIAQUENFIELDID by QH is %s, parsed value = %d.....", mediaText.c_str(), m_nMediaQuenfieldId);
        }
    }

    if (!m_chunkInfo.UpdateChunkInfo(*reply)) {
        setErrorCode(DM_ERR_UPDATE_CHUNK_INFO);
        DMLOG(1, "Failed to update Chunk Info for Seek offset=%lld.", offset);
        return -1;
    }
    // The chunk's data come back only under the drive key they were written with.
    if (!TakeChunkDriveKey(reply->hwEncKey)) {
        DMLOG(1, "Failed to take the drive key of chunk %lld for Seek offset=%lld.",
              static_cast<long long>(m_chunkInfo.getChunkId()), offset);
        return -1;
    }
    const long long chunkId = m_chunkInfo.getChunkId();
    const int volumeId = m_chunkInfo.getVolumeId();

    int mounted = 0;
    if (m_MediaObject == nullptr) {
        if (volumeId < 1) {
            ReportFailure(DM_ERR_CHUNK_VOLUME_INVALID, nullptr, DM_JPR_CHUNK_VOLUME_INVALID, DM_MSG_TYPE_FAILURE, 0);
            DMLOG(1, "Invalid volume Id obtained from AMDS Chunk for Seek offset=%lld.", offset);
            return -1;
        }
        mounted = GetMediaToRead(volumeId);
    } else if (m_MediaObject->GetVolId() != volumeId) {
        mounted = GetMediaToRead(volumeId);
    }
    if (mounted != 0) {
        DMLOG(1, "Failed to mount the VolId= %d for the archive file=%d chunk=%lld.", volumeId, afId, chunkId);
        return mounted;
    }

    const std::string before = getErrorString();
    if (OpenChunk(afId, residualBytes, buffer) != 0) {
        if (KeepWrongMediumRefusal()) return -1;
        std::snprintf(text, sizeof(text), "Seek(): Failed to open chunk %llu, VolId %d for archive file=%d",
                      static_cast<unsigned long long>(chunkId), volumeId, afId);
        // The cause OpenChunk gave (the file it could not open or that holds another
        // chunk) stays in the text.
        std::string why = text;
        std::string cause = getErrorString();
        if (!cause.empty() && cause != before) {
            static const char kMark[] = "**ERROR** ";
            if (cause.compare(0, sizeof kMark - 1, kMark) == 0) cause.erase(0, sizeof kMark - 1);
            why += ": " + cause;
        }
        SetErrorString(why.c_str());
        return -1;
    }

    if (bySeek) {
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) {
            std::snprintf(text, sizeof(text),
                          "**ERROR** Could not find the archive file info in map for arch file id %d", afId);
            setErrorCode(DM_ERR_AFILE_NOT_IN_CHUNK);
            SetErrorString(text);
            return kChunkLookupRefused;
        }
        const int64_t start = logical ? record->LogicalOffsetForChunk : record->PhysicalOffsetForChunk;
        if (start > offset) {
            std::snprintf(text, sizeof(text),
                          "**ERROR** :Seek(): A wrong chunk record was returned  VolId= %d Archive file=%d", volumeId,
                          afId);
            ReportFailure(DM_ERR_WRONG_CHUNK_RECORD, text, DM_JPR_WRONG_CHUNK_RECORD, DM_MSG_TYPE_FAILURE, 0);
            return kChunkLookupRefused;
        }
    }

    m_chunkInfo.OpenChunkInfo();
    return 0;
}

int DataMoverBase::OpenChunk(const int& archFileId, unsigned long residualBytes, char* buffer) {
    const int afId = archFileId;
    // The order of tags is held within each chunk: a chunk of a copy numbers its tags anew.
    m_lastTagSeqNoInChunk = 0;
    CDMArchFileInfo af;
    if (!m_chunkInfo.getArchFileInfoFromMap(afId, af)) {
        setErrorCode(DM_ERR_AFILE_NOT_IN_CHUNK);
        DMLOG(1, "**ERROR** :OpenChunk():Failed to get Archive file info for Id = %d from Chunk Map.", afId);
        return -1;
    }

    const long long chunkId = m_chunkInfo.getChunkId();
    const int fileNumber = m_chunkInfo.getFileNumber();
    const int volumeId = m_chunkInfo.getVolumeId();
    const long long sizeInChunk = af.PhysicalSizeInChunk;
    DMLOG(1, "Opening the Chunk =%lld, ArchFileId = %d, FileMarker=%d, ArchFilePhysSizeInChunk=%lld VolId=%d", chunkId,
          afId, fileNumber, sizeInChunk, volumeId);

    // The failing media call's error number, reported as the job's pending reason.
    auto reportMediaError = [&]() {
        const int mediaError = static_cast<int>(media_fs::MediaFSGetLastError(m_MediaObject));
        ReportFailure(mediaError, nullptr, MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0);
    };

    MediaFSArchiveFileId_t id;
    id.quenfieldId = static_cast<int32_t>(m_chunkInfo.getQuenfieldId());
    id.archGroupId = m_chunkInfo.getArchGroupid();
    id.archFileId = afId;
    id.type = ARCHIVE_CHUNK;
    id.appId = af.AppId;
    id.fileMark = fileNumber;
    id.chunkId = chunkId;
    id.formatVersion = m_chunkInfo.getChunkHeaderVersion();
    id.chunkSeqNo = af.ChunkSeqNumber;
    id.copyId = m_chunkInfo.getCopyId();
    id.physicalSize = m_chunkInfo.getTotalPhysicalSize();
    id.logicalSize = m_chunkInfo.getTotalLogicalSize();
    id.dataType = 3;
    id.openFlag = m_bOpenChunkFlag;

    // The drive key of the reservation, when the volume's trailers were written under one.
    TlcBucket key;
    id.keyState =
        DriveKeyOfText(m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getWrappedDriveKey() : nullptr, key);
    if (id.keyState == 1) {
        if (m_tlmmReserveMount->doesVolumeHaveHardwareEncryptedTrailers()) {
            id.key = key;
        } else {
            id.keyState = 0;
        }
    }
    key.clear();

    const bool ddbRecovery = (m_eJobMode & DM_JOBMODE_DDB_RECON_READER) != 0;
    if (ddbRecovery && m_MediaObject != nullptr) m_MediaObject->SetDDBRecoveryMode();

    if (m_MediaObject == nullptr) {
        setErrorCode(DM_ERR_NO_MEDIA_OBJECT);
        DMLOG(1, "**ERROR** :OpenChunk(): No media object to open chunk %lld on VolId=%d", chunkId, volumeId);
        return -1;
    }

    // A chunk written under a drive key has its header's block to itself (the rest of it
    // filler in clear): the media object reads that whole block besides the chunk's size.
    // Without a key on record, a volume that has a drive key may hold such chunks.
    const bool writtenWithDriveKey = !m_chunkInfo.getHardwareEncryptionKeyUsed().isEmpty();
    m_bChunkMayUseVolumeKey = false;
    if (!writtenWithDriveKey && m_nMediaType >= 1 && m_nMediaType <= 9000) {
        TlcBucket volumeKey;
        m_bChunkMayUseVolumeKey = VolumeDriveKeyForReading(volumeKey);
    }
    const int opened = m_MediaObject->Open(&id, writtenWithDriveKey || m_bChunkMayUseVolumeKey);
    if (opened != 0) {
        const unsigned int mountPathId =
            m_tlmmReserveMount != nullptr ? static_cast<unsigned int>(m_tlmmReserveMount->getMountPathId()) : 0;
        DMLOG(1, ":OpenChunk(): Failed to open chunk [%u, %u, %llu], AFId=%d, FileMarker=%d AFilePhySizeInChunk=%llu",
              mountPathId, static_cast<unsigned int>(volumeId), static_cast<unsigned long long>(chunkId), afId,
              fileNumber, static_cast<unsigned long long>(sizeInChunk));
        if (opened == -1 && MarkChunkBadSpecific() != 0) {
            DMLOG(1, "OpenChunk(): Failed to mark chunk [%u, %u, %llu] bad.", mountPathId,
                  static_cast<unsigned int>(volumeId), static_cast<unsigned long long>(chunkId));
        }
        const int mediaError = static_cast<int>(m_MediaObject->MediaFSGetLastError());
        setErrorCode(mediaError);
        {
            // The failure names the file that could not be opened, relative to the site,
            // and the chunk and archive file it was to give.
            std::string cause = m_MediaObject->GetLastErrorMessage();
            if (cause.empty()) cause = m_MediaObject->GetErrorString();
            const std::string why = "**ERROR** Cannot open " + ChunkPlaceName() + " (chunk " +
                                    std::to_string(chunkId) + " of volume " + std::to_string(volumeId) +
                                    ", archive file " + std::to_string(afId) + ")" +
                                    (cause.empty() ? std::string() : ": " + cause);
            SetErrorString(why.c_str());
        }
        if (GetJobType(m_jobContext.jobId) == kJobTypeMountPathCheck && m_tlmmReserveMount != nullptr &&
            m_tlmmReserveMount->getMedType() == kMediaTypeDiskMountPath) {
            SMountInfo mountInfo;
            // The check sets its own error number when the mount path is not usable.
            if (!IsMPIdValid(mountPathId, m_chunkInfo.getQuenfieldId(), mountInfo)) return -1;
        }
        if (mediaError == kMediaErrVerification) MarkVerificationFailed(*this, m_pLogDef);
        KeepWrongMediumRefusal();
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0, nullptr);
        return -1;
    }

    if (ddbRecovery && m_MediaObject->IsMetaDataFileSizeZero()) {
        DMLOG(1, "During reconstruction, physical size for meta data file on disk is zero. Returning without reading "
                 "chunk hdr.");
        return 0;
    }

    if (OpenChunkSpecific() != 0) {
        DMLOG(1,
              "%s: OpenChunkSpecific call failed. Chunk [%llu], ArchFileId [%d], FileMarker [%d], "
              "ArchFilePhysicalSizeInChunk[%llu], VolId [%d]",
              kOpenChunkTag, static_cast<unsigned long long>(chunkId), afId, fileNumber,
              static_cast<unsigned long long>(sizeInChunk), volumeId);
        return -1;
    }

    ChunkHeaderOnMedia header;
    int relocations = 0;
    while (ReadChunkHeader(header) != 0) {
        bool located = false;
        if (getErrorCode() == kMediaErrFileMarkMismatch && relocations < kMaxChunkRelocations) {
            unsigned long locate = 0;
            getNumberFromReg(kVarnholdSection, "nLOCATECHUNKFM", locate);
            located = locate != 0 && m_MediaObject->LocateChunk(chunkId) != 0;
        }
        if (!located) {
            if (!KeepWrongMediumRefusal()) setErrorCode(DM_ERR_CHUNK_HEADER_READ);
            DMLOG(1,
                  ":OpenChunk(): Failed to read and parse chunk header on media.Chunk =%lld, ArchFileId = %d, "
                  "FileMarker=%d, ArchFilePhysSizeInChunk=%lld VolId=%d",
                  chunkId, afId, fileNumber, sizeInChunk, volumeId);
            return -1;
        }
        ++relocations;
        DMLOG(1, "%s: Located chunk after filemark mismatch. Going to read header again", kOpenChunkTag);
        m_bErrorOccured = false;
        m_partialBytesRead = -1;
        m_partialBytesIndex = 0;
        m_residualBytesToRead = 0;
    }

    // The header says which chunk this is: a chunk file or tape file of another archive
    // file, another place in this one, another volume or another site (whose ids differ)
    // is refused here, before a byte of it goes out.
    const std::string foreign = m_chunkInfo.HeaderIdentityMismatch(header);
    if (!foreign.empty()) {
        const std::string why = "**ERROR** " + ChunkPlaceName() + " holds " + foreign + ", not " +
                                m_chunkInfo.ExpectedChunkIdentity() + " (chunk " + std::to_string(chunkId) +
                                "): the media hold another chunk in its place";
        ReportFailure(DM_ERR_WRONG_CHUNK_ON_MEDIA, why.c_str(), DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
        DMLOG(1, "%s", why.c_str());
        MarkVerificationFailed(*this, m_pLogDef);
        return -1;
    }

    if (enableHardwareEncryptionIfNeeded() == -1) return -1;

    const unsigned long tagHeaderOffset = static_cast<unsigned long>(header.TagHeaderOffset);
    if (residualBytes > 0 && buffer != nullptr) {
        DMLOG(1, "Reading %lu residual bytes, tag header offset is %lu bytes.", residualBytes, tagHeaderOffset);
        const int got = m_MediaObject->Read(buffer, residualBytes);
        if (got < 0 || static_cast<unsigned long>(got) != residualBytes) {
            DMLOG(1,
                  ":OpenChunk(): Failed to read %lu residual bytes, retCode %d.Chunk =%lld, ArchFileId = %d, "
                  "FileMarker=%d, ArchFilePhysSizeInChunk=%lld VolId=%d",
                  residualBytes, got, chunkId, afId, fileNumber, sizeInChunk, volumeId);
            reportMediaError();
            return -1;
        }
    } else if (header.TagHeaderOffset > 0) {
        DMLOG(1, "Discarding %lu bytes prior to the first tag header.", tagHeaderOffset);
        CDMArchFileInfo* restoring = m_chunkInfo.getArchFilePtrFromMap(m_nOpenArchFileId);
        if (restoring == nullptr) {
            DMLOG(1, "%s : Archive File of id [%d] has not been opened for restore ", kOpenChunkTag, m_nOpenArchFileId);
            setErrorCode(DM_ERR_AFILE_NOT_IN_CHUNK);
            return -1;
        }
        // The offset comes from media: a damaged header must not make the mover skip
        // (or allocate) more than the chunk holds.
        if (header.TagHeaderOffset > static_cast<uint64_t>(m_chunkInfo.getTotalPhysicalSize())) {
            char text[512];
            std::snprintf(text, sizeof(text),
                          "**ERROR** :OpenChunk(): The chunk header of Chunk =%lld gives a tag header offset of %llu "
                          "bytes, beyond the chunk's %lld bytes.",
                          chunkId, static_cast<unsigned long long>(header.TagHeaderOffset),
                          static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
            ReportFailure(DM_ERR_CHUNK_HEADER_READ, text, DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
            MarkVerificationFailed(*this, m_pLogDef);
            return -1;
        }
        const unsigned long pieceSize = tagHeaderOffset < kSkipBufferBytes ? tagHeaderOffset : kSkipBufferBytes;
        std::unique_ptr<char[]> skip(new (std::nothrow) char[pieceSize]);
        if (!skip) {
            ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_CHUNK_HEADER, DM_MSG_TYPE_NO_RESOURCE, 0);
            DMLOG(1, "malloc %lu bytes failed, errno %d", pieceSize, errno);
            return -1;
        }
        unsigned long skipped = 0;
        while (skipped < tagHeaderOffset) {
            const unsigned long want =
                tagHeaderOffset - skipped < pieceSize ? tagHeaderOffset - skipped : pieceSize;
            const int got = m_MediaObject->Read(skip.get(), want);
            if (got < 0 || static_cast<unsigned long>(got) != want) {
                DMLOG(1,
                      ":OpenChunk(): Failed to read %lu residual bytes, retCode %d (to discard).Chunk =%lld, "
                      "ArchFileId = %d, FileMarker=%d, ArchFilePhysSizeInChunk=%lld VolId=%d",
                      tagHeaderOffset, got < 0 ? got : static_cast<int>(skipped + static_cast<unsigned long>(got)),
                      chunkId, afId, fileNumber, sizeInChunk, volumeId);
                reportMediaError();
                return -1;
            }
            skipped += want;
        }
        restoring->PhysicalReadOffset += static_cast<int64_t>(tagHeaderOffset);
        restoring->LogicalReadOffset += static_cast<int64_t>(tagHeaderOffset);
        m_chunkInfo.IncrementChunkReadSize2(static_cast<int64_t>(tagHeaderOffset), 0);
    }

    m_chunkInfo.OpenChunkInfo();
    return 0;
}

std::string DataMoverBase::ChunkPlaceName() const {
    const long long chunkId = m_chunkInfo.getChunkId();
    if (m_MediaObject != nullptr && !(m_nMediaType >= 1 && m_nMediaType <= 9000)) {
        // A disk chunk is a file of the volume folder: named relative to the site.
        std::string path = std::string(m_MediaObject->GetPath()) + "/CHUNK_" + std::to_string(chunkId);
        std::string site = vh::CurrentSiteFolder();
        while (site.size() > 1 && site.back() == '/') site.pop_back();
        if (!site.empty() && path.compare(0, site.size() + 1, site + "/") == 0) path = path.substr(site.size() + 1);
        return path;
    }
    return "The tape file at file mark " + std::to_string(m_chunkInfo.getFileNumber()) + " of volume " +
           std::to_string(m_chunkInfo.getVolumeId());
}

std::string DataMoverBase::TagDamageText(const std::string& detail) {
    static const std::string kError = "**ERROR** ";
    const std::string what = detail.compare(0, kError.size(), kError) == 0 ? detail.substr(kError.size()) : detail;
    const long long chunkId = m_chunkInfo.getChunkId();
    if (chunkId == 0) return kError + what;
    return kError + ChunkPlaceName() + " of chunk " + std::to_string(chunkId) + ": " + what;
}

int DataMoverBase::ReadChunkHeader(ChunkHeaderOnMedia& header) {
    const long long chunkId = m_chunkInfo.getChunkId();
    const bool writtenWithDriveKey = !m_chunkInfo.getHardwareEncryptionKeyUsed().isEmpty();

    auto reportMediaError = [&]() {
        const int mediaError = static_cast<int>(media_fs::MediaFSGetLastError(m_MediaObject));
        ReportFailure(mediaError, nullptr, MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0);
    };

    int unit = kChunkHeaderReadUnit;
    if (writtenWithDriveKey) {
        // A drive-encrypted chunk's header fills a whole volume block.
        if (m_MediaObject == nullptr) {
            m_bErrorOccured = true;
            setErrorCode(DM_ERR_NO_MEDIA_OBJECT);
            SetErrorString("**ERROR** Media Object is Null in ReadChunkHeader while using Hardware Encryption.");
            return -1;
        }
        const unsigned long blockSize = m_MediaObject->GetVolBlockSize();
        if (blockSize == 0 || blockSize > 0x7FFFFFFFul) {
            m_bErrorOccured = true;
            SetErrorString("**ERROR** Block Size received from Media Object is <= zero");
            return -1;
        }
        unit = static_cast<int>(blockSize);
    }

    // One byte more than the read unit keeps the text closed for the log line.
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[static_cast<size_t>(unit) + 1]);
    if (!bytes) {
        ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_CHUNK_HEADER, DM_MSG_TYPE_NO_RESOURCE, 0);
        DMLOG(1, "Failed to allocate chunk header buffer to read header from Media.");
        return -1;
    }
    std::memset(bytes.get(), 0, static_cast<size_t>(unit) + 1);

    const int got = ReadData(bytes.get(), unit, DM_READ_RAW, 0);
    if (got != unit) {
        reportMediaError();
        DMLOG(1, "Failed to read chunk header ChunkId=%lld bytesRead=%d", chunkId, got);
        return -1;
    }

    if (m_chunkInfo.ParseHeader(bytes.get(), static_cast<size_t>(unit), header) != 0) {
        ReportFailure(DM_ERR_CHUNK_HEADER_READ, nullptr, DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
        char shown[20] = {};
        std::memcpy(shown, bytes.get(), sizeof(shown) - 1);
        DMLOG(1, "Failed to parse chunk header ChunkId=%lld Chunk Header Read From Media: %s", chunkId, shown);
        MarkVerificationFailed(*this, m_pLogDef);
        return -1;
    }

    // A version 2 header is padded up to the end of the volume block.
    const unsigned long blockSize = m_MediaObject != nullptr ? m_MediaObject->GetVolBlockSize() : 0;
    bool headerFillsBlock = false;
    // A chunk without a key on record, on a volume that has one: when it was written
    // under drive encryption, its header's block holds only the header and the '0'
    // filler (the block goes on tape before the key is switched on), and the first tag
    // begins with the next block; otherwise the first tag follows the header at once.
    // The filler cannot be taken for a tag, whose header begins with its magic.
    // Without any key such a chunk cannot be read: that is said, rather than the filler
    // being read as tags.
    if (!writtenWithDriveKey && m_nMediaType >= 1 && m_nMediaType <= 9000 && header.version >= 3 &&
        blockSize > static_cast<unsigned long>(unit) && blockSize <= 0x7FFFFFFFul) {
        char next[8] = {};
        if (m_MediaObject->Peek(next, sizeof next) == static_cast<int>(sizeof next) &&
            std::all_of(next, next + sizeof next, [](char c) { return c == '0'; })) {
            if (!m_bChunkMayUseVolumeKey) {
                char text[512];
                std::snprintf(text, sizeof(text),
                              "**ERROR** Chunk %lld was written under drive encryption, and no drive key is known "
                              "for it here (none on record, none from the media manager for its volume). The chunk "
                              "cannot be read.",
                              chunkId);
                ReportFailure(DM_ERR_HW_ENCRYPTION_ON, text, DM_JPR_HW_ENCRYPTION_ON, DM_MSG_TYPE_DRIVE_ENCRYPTION, 0);
                return -1;
            }
            const int rest = static_cast<int>(blockSize) - unit;
            std::unique_ptr<char[]> filler(new (std::nothrow) char[static_cast<size_t>(rest)]);
            if (!filler || ReadData(filler.get(), rest, DM_READ_RAW, 0) != rest) {
                reportMediaError();
                DMLOG(1, "Failed to read the rest of the chunk header's block ChunkId=%lld", chunkId);
                return -1;
            }
            DMLOG(2, "Chunk %lld was written under the volume's drive key: its header fills its block.", chunkId);
            headerFillsBlock = true;
        }
    }
    // Opened with a header version not known yet (the disaster-recovery reader takes the
    // chunk from its trailer's record), the media object allowed the small header of an
    // older chunk; a header that fills its block needs the rest of that block as well.
    if ((writtenWithDriveKey || headerFillsBlock) && m_chunkInfo.getChunkHeaderVersion() < 3 &&
        blockSize > static_cast<unsigned long>(kOlderHeaderAllowance))
        m_MediaObject->AdjustBytesToRead(static_cast<long long>(blockSize) - kOlderHeaderAllowance);
    if (header.version == 2 && blockSize > static_cast<unsigned long>(unit)) {
        // The size comes from media: a header larger than its block is damaged.
        if (header.HeaderSize > blockSize) {
            char text[512];
            std::snprintf(text, sizeof(text),
                          "**ERROR** Chunk header of ChunkId=%lld claims %llu bytes, more than its block of %lu bytes.",
                          chunkId, static_cast<unsigned long long>(header.HeaderSize), blockSize);
            ReportFailure(DM_ERR_CHUNK_HEADER_READ, text, DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
            MarkVerificationFailed(*this, m_pLogDef);
            return -1;
        }
        if (header.HeaderSize > static_cast<uint64_t>(unit)) {
            DMLOG(1, "Actual header size [%lu] is larger than anticipated [%d]. Adjusting accordingly.",
                  static_cast<unsigned long>(header.HeaderSize), unit);
            m_MediaObject->AdjustBytesToRead(static_cast<long long>(header.HeaderSize) - unit);
        }
        const unsigned long rest = blockSize - static_cast<unsigned long>(unit);
        std::unique_ptr<char[]> padding(new (std::nothrow) char[rest]);
        if (!padding) {
            ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_CHUNK_HEADER, DM_MSG_TYPE_NO_RESOURCE, 0);
            DMLOG(1, "Failed to allocate chunk header buffer to read %lu bytes", rest);
            return -1;
        }
        const int paddingRead = m_MediaObject->Read(padding.get(), rest);
        if (paddingRead < 0 || static_cast<unsigned long>(paddingRead) != rest) {
            DMLOG(1, "Failed to read chunk header padding ChunkId=%lld bytesRead=%d of %d", chunkId, paddingRead,
                  static_cast<int>(rest));
            reportMediaError();
            return -1;
        }
    }
    return 0;
}
