// The mover's disaster-recovery operations: what the stand-alone reader (DiVeraviHesk)
// drives to walk a medium without the backup database. The walk opens the media file at
// the current file mark (on a disk volume: the next file of the catalog scan), tells
// from its first 1,024 bytes what record stands there, parses it into a DiVeraviMetaData
// and moves on; a chunk described by such a record is then opened and read back one tag
// at a time.
//
// None of these operations takes the mover's locks: the tool calls them from one thread,
// and the media object is never registered with the reservation monitor.
//
// Every size that comes from media is bounded before it sizes a buffer or a read. Record
// texts are logged with their key material masked (DiVeraviMask.h).
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DiVeraviMask.h"
#include "DataMover2/DiVeraviRecords.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

// The walk opens every media file as a chunk of at most this many bytes.
const long long kDrMaxFileSize = 34359738368LL;  // 32 GiB
const int kRecordSize = 1024;
const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
// A chunk map trailer is whole blocks of one 2,048-byte header area and one 10,240-byte
// block per archive file; a size beyond this is not a trailer this system wrote.
const int kMaxChunkMapTrailerSize = 64 * 1048576;
// What a chunk trailer takes where a tag header would stand (1,024 bytes in all).
const int kChunkTrailerRest = kRecordSize - kTagHeaderSize;

// Media-manager numbers the walk meets.
enum : int {
    kErrFileMarkMismatch = 786,
    kErrEndOfData = 773,
    kErrBlankCheck = 785,
    kErrEndOfMedia = 793,
    kErrVirtualTapeEnd = 797,
    kErrOtherBlockSize = 763,  // a tape record of another size than the block size given
    kErrCollectFileRead = 30054,
    kErrCollectFileEnd = 30055,
    kErrTrailerSize = 30059,
    kErrUnknownRecord = 30060,
    kErrRecordParse = 30061,
};

// Application types the walk translates.
enum : int { kAppTypeSharepointMissingName = 78, kAppTypeSharepointDb = 69 };

// The first text of the media trailer file that closes a full tape.
const char* const kMediaTrailerTag = "MEDIA_TRAILER_VERSION";

bool IsVirtualTape(int mediaType) { return mediaType >= 8990 && mediaType <= 8999; }

// What kind of record a block read at a file mark holds, DR_METADATA_NONE when it is none
// the walk knows.
int RecordKindOf(const char* bytes, unsigned int length) {
    if (ChunkInfo::IsArchiveHeader(bytes, length)) return DR_METADATA_ARCHIVE_FILE_HEADER;
    if (ChunkInfo::IsChunkHeader(bytes, length)) return DR_METADATA_CHUNK_HEADER;
    if (ChunkInfo::IsArchiveTrailer(bytes, length)) return DR_METADATA_ARCHIVE_FILE_TRAILER;
    if (ChunkInfo::IsChunkMapTrailer(bytes, length)) return DR_METADATA_CHUNK_MAP_TRAILER;
    return DR_METADATA_NONE;
}

// Bounded copy of a text into a fixed field, always NUL-ended.
void CopyText(char* to, size_t toSize, const std::string& from) {
    if (toSize == 0) return;
    const size_t n = from.size() < toSize - 1 ? from.size() : toSize - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

std::string Masked(const char* text, size_t size) { return DiVeraviMaskKeyMaterial(text, size); }

}  // namespace

// ---------------------------------------------------------------------------------
// Parameters of the walk

void DataMoverBase::DiVeraviSetAccessPath(char* path) {
    // The caller's text is left as it is; the mover keeps its own copy with slashes.
    m_sAccessPath = path != nullptr ? path : "";
    if (!m_sAccessPath.empty()) pathconvert(&m_sAccessPath[0]);
    m_bStartMonitoringThread = false;
    DMLOG(1, "Access Path [%s]", m_sAccessPath.c_str());
}

void DataMoverBase::DiVeraviSetMediaType(int mediaType) {
    m_nMediaType = mediaType;
    m_bStartMonitoringThread = false;
    DMLOG(1, "Media Type is [%d]", mediaType);
}

void DataMoverBase::DiVeraviSetNDMPInformation(const std::string& host, const std::string& info1,
                                               const std::string& info2) {
    m_sNdmpHost = host;
    m_sNdmpInfo1 = info1;
    m_sNdmpInfo2 = info2;
    m_bNdmp = !host.empty();
    DMLOG(1, "The NDMP host name is %s", host.c_str());
}

void DataMoverBase::DiVeraviSetStartingFileMarkerNumber(int fileMark) { m_nStartingFileMark = fileMark; }

int DataMoverBase::DiVeraviInitRestoreMedia() {
    if (m_eUserApplicationType != DM_USER_APPLN_DR_TOOL) {
        DMLOG(1,
              "%s function has been called by an application other than Corvale.. This function is not currently "
              "supported for other applications \n",
              "DataMoverBase::InitRestoreMedia");
        return -1;
    }
    m_bStartMonitoringThread = false;
    // Without the backup database nothing says whether the backup kept CRCs on media:
    // every tag that carries one is checked by the restore's check, and a tag written
    // without one passes it as it does there.
    m_bCrc32OnMedia = true;
    if (CreateMediaObject() != 0) {
        DMLOG(1, "Failed to Init restore Media \n");
        return -1;
    }
    // Chunk map trailers written under drive encryption are read in the walk before any
    // chunk is opened: the volume's key goes on the drive first, when there is one.
    ApplyVolumeDriveKeyForReading();
    return 0;
}

int DataMoverBase::DiVeraviSetVolumeBlockSize(int blockSizeKB) {
    if (m_MediaObject == nullptr) {
        DMLOG(1, "Failed to initialize the MediaFileSystem Object\n");
        return -1;
    }
    if (m_eUserApplicationType != DM_USER_APPLN_DR_TOOL) {
        DMLOG(1,
              "%s function has been called by an application other than Corvale.. This function is not currently "
              "supported for other applications \n",
              "DataMoverBase::SetDiVeraviVolumeBlockSize");
        return -1;
    }
    // The size in bytes must fit the mover's block size.
    if (blockSizeKB <= 0 || blockSizeKB > 0x7FFFFFFF / 1024 ||
        m_MediaObject->SetDiVeraviVolumeBlockSize(blockSizeKB) != 0) {
        DMLOG(1, "Failed to set the volume block size to [%d] \n", blockSizeKB);
        return -1;
    }
    m_blockSize = blockSizeKB * 1024;
    DMLOG(1, "Dr Volume Block Size in KB [%d] \n", blockSizeKB);
    return 0;
}

int DataMoverBase::DiVeraviInitCatalogOperation(int mode) {
    if (m_MediaObject == nullptr) {
        DMLOG(1, "Failed to initialize the MediaFileSystem Object\n");
        return -1;
    }
    if (m_MediaObject->InitCatalogOperation(mode) != 0) {
        TakeMediaError();
        DMLOG(1, "Failed to start the catalog operation on the media: error [%d] [%s] \n", getErrorCode(),
              getErrorString());
        return -1;
    }
    m_chunkInfo.setFileNumber(m_nStartingFileMark);
    DMLOG(1, "Successfully started the catalog operation on media \n");
    return 0;
}

// ---------------------------------------------------------------------------------
// Errors the walk waives

bool DataMoverBase::DiVeraviIgnoreError(bool& end) {
    end = false;
    switch (getErrorCode()) {
        case kErrFileMarkMismatch:
        case kErrTrailerSize:
        case kErrUnknownRecord:
        case kErrRecordParse:
            return true;
        case kErrEndOfData:
        case kErrBlankCheck:
        case kErrEndOfMedia:
        case kErrVirtualTapeEnd:
        case kErrCollectFileRead:
        case kErrCollectFileEnd:
            end = true;
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------
// One file mark of the walk

int DataMoverBase::DiVeraviGetChunkInformation(DiVeraviMetaData& meta, bool& end, bool scanV1) {
    return DiVeraviWalkStep("DataMoverBase::DiVeraviGetChunkInformation", meta, end, [&](bool& skipNextFileMark) {
        return DiVeraviReadRecordAtFileMark(meta, scanV1, skipNextFileMark);
    });
}

int DataMoverBase::DiVeraviWalkStep(const char* fn, DiVeraviMetaData& meta, bool& end,
                                    const std::function<int(bool& skipNextFileMark)>& readRecord) {
    end = false;
    // Each step describes one file mark: nothing of an earlier step stays in the record.
    meta.MetaDataType = DR_METADATA_NONE;
    meta.ChunkDetails = _DiVeraviChunkInfo();
    meta.ArchiveInfoList.clear();
    if (m_MediaObject == nullptr) {
        DMLOG(1, "Failed to initialize the MediaFileSystem Object. Failing to get the chunk info from media\n");
        return -1;
    }

    MediaFSArchiveFileId_t id;
    id.fileMark = m_chunkInfo.getFileNumber();
    id.formatVersion = 2;
    id.physicalSize = kDrMaxFileSize;
    const bool hardwareKey = !m_chunkInfo.getHardwareEncryptionKeyUsed().isEmpty();

    bool skipNextFileMark = false;
    const bool opened = m_MediaObject->Open(&id, hardwareKey) == 0;
    int rc = 0;
    if (!opened) {
        TakeMediaError();
        DMLOG(1, "Failed to open the chunks on the media. Error [%d], Error String [%s] \n", getErrorCode(),
              getErrorString());
        rc = -1;
    } else {
        rc = readRecord(skipNextFileMark);
    }

    if (rc == -1) {
        const bool waived = DiVeraviIgnoreError(end);
        if (!end) DiVeraviNameWalkFileInError();
        if (waived) {
            DMLOG(1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", fn, getErrorCode());
            rc = 0;
        }
    }
    DiVeraviCloseWalkFile(opened);

    const int fileNumber = m_chunkInfo.getFileNumber();
    if (skipNextFileMark) {
        DMLOG(1, "%s : Skipping next filemark %d. Will read from filemark %d", fn, fileNumber + 1, fileNumber + 2);
        m_chunkInfo.setFileNumber(fileNumber + 2);
    } else {
        m_chunkInfo.setFileNumber(fileNumber + 1);
    }
    return rc;
}

void DataMoverBase::DiVeraviCloseWalkFile(bool opened) {
    // The file is closed whatever the step found. After a failed open nothing of it is
    // open, and whatever the close finds to complain of must not replace the reason the
    // step failed, which the walk reports.
    const int code = getErrorCode();
    const std::string text = getErrorString() != nullptr ? getErrorString() : "";
    if (m_MediaObject->Close() != 0 && opened) {
        DMLOG(1, "Failed to close the file of the walk: error [%d] \n",
              static_cast<int>(media_fs::MediaFSGetLastError(m_MediaObject)));
    }
    setErrorCode(code);
    SetErrorString(text.c_str());
}

void DataMoverBase::TakeMediaError() {
    setErrorCode(static_cast<int>(media_fs::MediaFSGetLastError(m_MediaObject)));
    if (m_MediaObject == nullptr) {
        setErrorString("");
        return;
    }
    // A tape read with another block size than the tape's: the media object names the
    // sizes in the cause, which the read's detail (where it failed) does not repeat.
    if (getErrorCode() == kErrOtherBlockSize) {
        setErrorString(MediaErrorText().c_str());
        return;
    }
    // The media object words some failures only as the file system's own error.
    const char* text = m_MediaObject->GetErrorString();
    setErrorString(text[0] != '\0' ? text : m_MediaObject->GetLastErrorMessage().c_str());
}

std::string DataMoverBase::MediaErrorText() const {
    if (m_MediaObject == nullptr) return std::string();
    const std::string detail = m_MediaObject->GetErrorString();
    const std::string cause = m_MediaObject->GetLastErrorMessage();
    if (cause.empty() || detail.find(cause) != std::string::npos) return detail;
    if (detail.empty()) return cause;
    return detail + " (" + cause + ")";
}

void DataMoverBase::DiVeraviNameWalkFileInError() {
    // On a disk volume each step reads the next file of the catalog scan; on tape the
    // file mark is all there is to name.
    std::string where;
    const RealMagneticFS* disk = dynamic_cast<const RealMagneticFS*>(m_MediaObject);
    const SingleInstancer_FS* store = dynamic_cast<const SingleInstancer_FS*>(m_MediaObject);
    if (disk != nullptr && !disk->CatalogEntryPath().empty()) {
        where = "[" + disk->CatalogEntryPath() + "]";
    } else if (store != nullptr && !store->CollectedPath().empty()) {
        where = "[" + store->CollectedPath() + "]";
    } else {
        where = "file mark " + std::to_string(m_chunkInfo.getFileNumber());
    }
    const std::string reason = getErrorString();
    setErrorString((where + ": " + (reason.empty() ? "error " + std::to_string(getErrorCode()) : reason)).c_str());
}

int DataMoverBase::DiVeraviTakeRecord(DiVeraviMetaData& meta, ChunkHeaderOnMedia& header) {
    const long long currentFileMark = static_cast<long long>(m_chunkInfo.getFileNumber()) - 1;

    // The first 1,024 bytes tell what stands here; one byte more keeps them a text.
    std::unique_ptr<char[]> peeked(new (std::nothrow) char[kRecordSize + 1]);
    if (!peeked) {
        setErrorCode(MM_ERR_NO_MEMORY);
        DMLOG(1, "Failed to allocate chunk header buffer to read data header from Media.");
        return -1;
    }
    std::memset(peeked.get(), 0, kRecordSize + 1);
    const int got = m_MediaObject->Peek(peeked.get(), kRecordSize);
    if (got != kRecordSize) {
        if (IsVirtualTape(m_nMediaType)) {
            setErrorCode(kErrVirtualTapeEnd);
            DMLOG(1, "Failed to peek into data of size [%d]. Assuming end of media reached for virtual tape.",
                  kRecordSize);
        } else {
            TakeMediaError();
            if (getErrorCode() == 0) {
                // The medium read fine: the file is too short to hold any record.
                setErrorCode(kErrUnknownRecord);
                SetErrorString("The media file is shorter than a record: no record could be recognised.");
            }
            DMLOG(1, "Failed to peek into data if size [%d] instead just read = %d.. error [%d] [%s] ", kRecordSize,
                  got, getErrorCode(), getErrorString());
        }
        return -1;
    }

    const int kind = RecordKindOf(peeked.get(), kRecordSize);
    if (kind == DR_METADATA_NONE && m_nMediaType >= 1 && m_nMediaType <= 9000 &&
        std::strncmp(peeked.get(), kMediaTrailerTag, std::strlen(kMediaTrailerTag)) == 0) {
        // A tape that was closed full ends with its media trailer: nothing is written after
        // it, so the walk of this tape is over (the backup goes on on another tape).
        DMLOG(1, "Found the media trailer at filemarker [%lld]: the data of this tape ends here \n", currentFileMark);
        setErrorCode(kErrEndOfData);
        SetErrorString("The tape ends with its media trailer.");
        return -1;
    }
    if (kind == DR_METADATA_NONE) {
        DMLOG(1, "Failed to peek into the data to determine the meta data type [%s] \n",
              Masked(peeked.get(), 128).c_str());
        setErrorCode(kErrUnknownRecord);
        SetErrorString("The file begins with no record of a kind this reader knows.");
        return -1;
    }

    int recordSize = kRecordSize;
    if (kind == DR_METADATA_CHUNK_MAP_TRAILER) {
        // The size scan writes into its text: it works on a copy of the peeked bytes.
        std::vector<char> copy(peeked.get(), peeked.get() + kRecordSize);
        int trailerSize = 0;
        if (!m_chunkInfo.GetChunkMapTrailerSize(copy.data(), kRecordSize, trailerSize) ||
            trailerSize < kRecordSize || trailerSize > kMaxChunkMapTrailerSize) {
            setErrorCode(kErrTrailerSize);
            SetErrorString("The chunk map trailer gives no TrailerSize that a chunk map trailer can have.");
            DMLOG(1, "Failed to determine the approximate size of the chunk map trailer \n");
            return -1;
        }
        recordSize = trailerSize;
    }
    std::unique_ptr<char[]> record(new (std::nothrow) char[static_cast<size_t>(recordSize) + 1]);
    if (!record) {
        setErrorCode(MM_ERR_NO_MEMORY);
        DMLOG(1, "Failed to allocate chunk map trailer to read data header from Media.");
        return -1;
    }
    const int read = m_MediaObject->Read(record.get(), static_cast<unsigned long>(recordSize));
    if (read != recordSize) {
        TakeMediaError();
        if (getErrorCode() == 0) {
            // The medium read fine: the record is cut short.
            setErrorCode(kErrRecordParse);
            char text[160];
            std::snprintf(text, sizeof text, "The file ends %d bytes into a record of %d bytes.", read < 0 ? 0 : read,
                          recordSize);
            SetErrorString(text);
        }
        DMLOG(1, "Failed to read data of size [%d] instead Read = %d.. error [%d] [%s] ", recordSize, read,
              getErrorCode(), getErrorString());
        return -1;
    }
    record[recordSize] = '\0';

    auto parseFailed = [&]() {
        DMLOG(1, "Failed to parse the header for header data type [%d].. data [%s] \n", kind,
              Masked(record.get(), static_cast<size_t>(recordSize)).c_str());
        setErrorCode(kErrRecordParse);
        const char* const names[] = {"record", "archive-file header", "chunk header", "archive-file trailer",
                                     "chunk map trailer"};
        SetErrorString((std::string("The ") + names[kind >= 0 && kind <= 4 ? kind : 0] + " does not parse.").c_str());
        return -1;
    };

    switch (kind) {
        case DR_METADATA_CHUNK_MAP_TRAILER: {
            DMLOG(1, "Found the chunk map trailer \n [%s] \n",
                  Masked(record.get(), static_cast<size_t>(recordSize)).c_str());
            ChunkMapTrailerInfo trailer;
            std::string fault;
            if (m_chunkInfo.parseChunkMapTrailer(record.get(), recordSize, trailer, fault) != 0) {
                parseFailed();
                if (!fault.empty()) SetErrorString(("The chunk map trailer is damaged: " + fault + ".").c_str());
                return -1;
            }
            DiVeraviTakeChunkMapTrailer(trailer, currentFileMark, meta);
            return 0;
        }
        case DR_METADATA_ARCHIVE_FILE_TRAILER:
            DMLOG(1, "Found the archive file trailer header \n [%s] \n", Masked(record.get(), kRecordSize).c_str());
            if (m_chunkInfo.ParseArchiveFileTrailer(record.get(), kRecordSize - 1, meta) != 0) return parseFailed();
            meta.MetaDataType = kind;
            return 0;
        case DR_METADATA_ARCHIVE_FILE_HEADER:
            DMLOG(1, "Found the archive file header \n [%s] \n", Masked(record.get(), kRecordSize).c_str());
            if (m_chunkInfo.ParseArchiveFileHeader(record.get(), kRecordSize - 1, meta) != 0) return parseFailed();
            meta.MetaDataType = kind;
            return 0;
        default:
            break;
    }

    DMLOG(1, "Found the archive file Chunk header \n [%s] \n", Masked(record.get(), kRecordSize).c_str());
    if (m_chunkInfo.ParseHeader(record.get(), kRecordSize, header) != 0) return parseFailed();
    return 1;
}

int DataMoverBase::DiVeraviReadRecordAtFileMark(DiVeraviMetaData& meta, bool scanV1, bool& skipNextFileMark) {
    static const char* const kFn = "DataMoverBase::DiVeraviGetChunkInformation";
    skipNextFileMark = false;
    const long long currentFileMark = static_cast<long long>(m_chunkInfo.getFileNumber()) - 1;
    ChunkHeaderOnMedia header;
    const int taken = DiVeraviTakeRecord(meta, header);
    if (taken != 1) return taken;

    _DiVeraviChunkInfo& chunk = meta.ChunkDetails;
    chunk.ChunkId = 0;
    chunk.ChunkHeaderVersion = header.version;
    chunk.HeaderSize = static_cast<int64_t>(header.HeaderSize);
    chunk.ChunkSeqNo = static_cast<int64_t>(header.ChunkSeqNo);
    chunk.CurrentFileMarker = currentFileMark;
    chunk.VolumeId = header.ChunkVol;
    chunk.hasTagHeaderOffset = header.hasTagHeaderOffset;
    chunk.HeaderFileId = static_cast<int64_t>(header.FileId);
    chunk.FileMarkOnMedia = static_cast<int64_t>(header.ChunkVolFM);
    if (header.version == 1 && !m_bNdmp) {
        meta.MetaDataType = DR_METADATA_CHUNK_HEADER_V1;
        DMLOG(1, "DR_READER_CHUNK_INFO: FileMarkerOnMedia : [%lu] CurrentReadingFileMarker : [%lu]\n",
              static_cast<unsigned long>(header.ChunkVolFM), static_cast<unsigned long>(currentFileMark));
        DiVeraviArchiveInfo entry;
        std::memset(&entry, 0, sizeof entry);
        entry.ArchFileId = static_cast<int>(header.FileId);
        entry.FileSeqNo = static_cast<int>(header.FileSeqNo);
        meta.ArchiveInfoList.push_back(entry);
    } else {
        meta.MetaDataType = DR_METADATA_CHUNK_HEADER_OTHER;
    }

    // Regular data or NAS data: regular data has a tag header right after a 1,024-byte
    // chunk header, at the end of the chunk's first block.
    const int rest = m_blockSize - kRecordSize;
    const int restSize = rest > 0 ? rest : kRecordSize;
    std::unique_ptr<char[]> restBytes(new (std::nothrow) char[static_cast<size_t>(restSize)]);
    if (!restBytes) {
        setErrorCode(MM_ERR_NO_MEMORY);
        DMLOG(1, "%s : Failed to allocate buffer to read remaining data header from Media.", kFn);
        return -1;
    }
    const int restRead = m_MediaObject->Read(restBytes.get(), static_cast<unsigned long>(restSize));
    bool regularData = false;
    if (restRead != restSize) {
        DMLOG(1, "%s : Data in the buffer is less than [%d bytes].", kFn, restSize);
    } else if (header.HeaderSize == static_cast<uint64_t>(kRecordSize) && restSize >= kTagHeaderSize) {
        _PIPE_LINE_TAG_HEADER network;
        _PIPE_LINE_TAG_HEADER host;
        std::memcpy(&network, restBytes.get(), sizeof network);
        if (convertFromntohTagHeader(&host, &network) == 0) {
            regularData = true;
        } else {
            DMLOG(1, "%s : Failed to convert the tag header to Host byte order, indicating chunk may contain NAS data.",
                  kFn);
        }
    }
    if (!regularData) {
        std::unique_ptr<char[]> further(new (std::nothrow) char[kRecordSize]);
        if (!further) {
            setErrorCode(MM_ERR_NO_MEMORY);
            DMLOG(1, "%s : Failed to allocate buffer to read remaining data header from Media.", kFn);
            return -1;
        }
        const int furtherRead = m_MediaObject->Read(further.get(), kRecordSize);
        if (furtherRead == 0 || furtherRead == -1) {
            const int mediaError = static_cast<int>(m_MediaObject->MediaFSGetLastError());
            if (mediaError == kErrFileMarkMismatch || mediaError == kErrEndOfData) {
                DMLOG(1, "%s : The Chunk contains NAS data to filer attached tape. Skipping the next filemark.", kFn);
                skipNextFileMark = true;
            }
            setErrorCode(0);
        }
    }
    if (!skipNextFileMark) DMLOG(1, "%s : Chunk contains regular data. Not skipping next filemark.", kFn);

    if (meta.MetaDataType != DR_METADATA_CHUNK_HEADER_V1) return 0;
    if (!scanV1) {
        DMLOG(1, "Option not to detect the chunk map trailer has been selected \n");
        return 0;
    }
    chunk.ScanEnded = false;
    long long physical = 0;
    long long logical = 0;
    bool scanEnded = false;
    const int scanned = DiVeraviDetectChunkMapTrailer(physical, logical, scanEnded);
    chunk.PhysicalChunkSize = physical;
    chunk.LogicalChunkSize = logical;
    chunk.ScanEnded = scanEnded;
    DiVeraviArchiveInfo& entry = meta.ArchiveInfoList.back();
    entry.PhysicalSizeInChunk = physical;
    entry.LogicalSizeInChunk = logical;
    entry.PhysicalOffsetForChunk = 0;
    entry.LogicalOffsetForChunk = 0;
    return scanned == 0 ? 0 : -1;
}

void DataMoverBase::DiVeraviTakeChunkMapTrailer(const ChunkMapTrailerInfo& trailer, long long currentFileMark,
                                                DiVeraviMetaData& meta) {
    meta.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
    _DiVeraviChunkInfo& chunk = meta.ChunkDetails;
    chunk = _DiVeraviChunkInfo();
    chunk.ChunkId = trailer.ChunkId;
    chunk.QuenfieldId = static_cast<int>(trailer.QuenfieldId);
    chunk.TrailerSize = trailer.TrailerSize;
    chunk.TrailerVersion = trailer.Version;
    chunk.CurrentFileMarker = currentFileMark;
    chunk.VolumeId = trailer.VolumeId;
    chunk.PhysicalChunkSize = trailer.TotalPhysicalChunkSize;
    chunk.LogicalChunkSize = trailer.TotalLogicalChunkSize;
    chunk.FileMarkOnMedia = trailer.FileMarkNumber;
    CopyText(chunk.UniqueMediaId, sizeof chunk.UniqueMediaId,
             std::string(trailer.uniqueMediaIdString, strnlen(trailer.uniqueMediaIdString, sizeof trailer.uniqueMediaIdString)));
    if (trailer.HwEncKey[0] != '\0') {
        CopyText(chunk.HwEncKey, sizeof chunk.HwEncKey,
                 std::string(trailer.HwEncKey, strnlen(trailer.HwEncKey, sizeof trailer.HwEncKey)));
    }
    DMLOG(1, "DR_READER_ARCHFILE_CHUNK_INFO: FileMarkerOnMedia : [%lu] CurrentReadingFileMarker : [%lu]\n",
          static_cast<unsigned long>(trailer.FileMarkNumber), static_cast<unsigned long>(currentFileMark));

    const std::string version(trailer.MeridelVersion, strnlen(trailer.MeridelVersion, sizeof trailer.MeridelVersion));
    for (const CDMArchFileInfo& af : trailer.ArchFileList) {
        DiVeraviArchiveInfo entry;
        std::memset(&entry, 0, sizeof entry);
        entry.ArchFileId = af.ArchFileId;
        entry.FileSeqNo = static_cast<int>(af.ChunkSeqNumber);
        entry.AppId = af.AppId;
        if (af.ArchiveFileName.empty() && af.AppType == kAppTypeSharepointMissingName) {
            entry.AppType = kAppTypeSharepointDb;
            DMLOG(1, "In DataMover reading the chunck setting the app type to Sharepoint DB\n");
        } else {
            entry.AppType = af.AppType;
            DMLOG(3, "In DataMover reading the chunck setting the app type to [%d]\n", af.AppType);
        }
        entry.BackupLevel = af.BackupLevel;
        entry.BackupTime = af.BackupTime;
        entry.FileType = af.FileType;
        CopyText(entry.ClientName, sizeof entry.ClientName, af.ClientName);
        CopyText(entry.ArchiveFileName, sizeof entry.ArchiveFileName, af.ArchiveFileName);
        CopyText(entry.MeridelVersion, sizeof entry.MeridelVersion, version);
        entry.JobId = af.JobId;
        entry.CreateJobId = af.CreateJobId;
        entry.CopyId = trailer.CopyId;
        entry.ArchGroupId = trailer.ArchGroupId;
        entry.StreamId = trailer.StreamId;
        entry.PhysicalSizeInChunk = af.PhysicalSizeInChunk;
        entry.LogicalSizeInChunk = af.LogicalSizeInChunk;
        entry.PhysicalOffsetForChunk = af.PhysicalOffsetForChunk;
        entry.LogicalOffsetForChunk = af.LogicalOffsetForChunk;
        entry.IsArchFileClosed = af.CloseState != 0;
        entry.EncryptionType = af.EncryptionType;
        entry.NeedPassPhrase = af.NeedPassPhrase;
        CopyText(entry.DataEncKey, sizeof entry.DataEncKey, af.DataEncKey);
        CopyText(entry.RsaPriKey, sizeof entry.RsaPriKey, af.RsaPriKey);
        if (!af.ObjNameForNAS.empty()) CopyText(entry.ObjNameForNAS, sizeof entry.ObjNameForNAS, af.ObjNameForNAS);
        entry.ObjNameVersionForNAS = static_cast<int>(af.ObjNameVersionForNAS);
        chunk.ChunkSeqNo = af.ChunkSeqNumber;
        meta.ArchiveInfoList.push_back(entry);
    }
}

// ---------------------------------------------------------------------------------
// The size scan of a version-1 chunk

int DataMoverBase::DiVeraviDetectChunkMapTrailer(long long& physical, long long& logical, bool& end) {
    end = false;
    physical = -1;
    logical = -1;
    long long physicalSum = 0;
    long long logicalSum = 0;

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[PIPE_LINE_TAG_MAX_SIZE + 1]);
    if (!buffer) {
        setErrorCode(MM_ERR_NO_MEMORY);
        DMLOG(1, "Failed to allocated the buffer needed to search the chunk trailer \n");
        end = true;
        return -1;
    }

    int rc = -1;
    for (;;) {
        std::memset(buffer.get(), 0, PIPE_LINE_TAG_MAX_SIZE + 1);
        const int got = m_MediaObject->Read(buffer.get(), kTagHeaderSize);
        if (got != kTagHeaderSize) {
            TakeMediaError();
            DMLOG(1, "Failed to read tag header of size [%d] instead Read = %d.. error [%d] [%s] ", kTagHeaderSize, got,
                  getErrorCode(), getErrorString());
            end = true;
            break;
        }

        _PIPE_LINE_TAG_HEADER network;
        _PIPE_LINE_TAG_HEADER host;
        std::memcpy(&network, buffer.get(), sizeof network);
        const bool validTag = convertFromntohTagHeader(&host, &network) == 0;
        bool foundTrailer = false;
        uint32_t dataSize = 0;
        if (validTag) {
            dataSize = TagDataSize(host);
            if (dataSize > static_cast<uint32_t>(PIPE_LINE_TAG_MAX_SIZE - kTagHeaderSize)) {
                char text[256];
                std::snprintf(text, sizeof text,
                              "**ERROR** The tag header after %lld bytes of the chunk gives a data size of [%u] bytes, "
                              "more than a tag holds.",
                              physicalSum, dataSize);
                setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
                SetErrorString(TagDamageText(text).c_str());
                end = true;
                break;
            }
        } else {
            char head[51];
            std::memcpy(head, buffer.get(), 50);
            head[50] = '\0';
            char text[160];
            std::snprintf(text, sizeof text,
                          "**ERROR** Read(): Failed to convert the tag header to Host byte order. Tag header got = %s",
                          Masked(head, 50).c_str());
            SetErrorString(text);
            if (std::strstr(head, "CHUNK_TRAILER") != nullptr) {
                foundTrailer = true;
                dataSize = kChunkTrailerRest;
                DMLOG(1, "Reached the end of chunk and found the chunk trailer");
            } else {
                DMLOG(1,
                      "No tag header was found and no chunk trailer was found. Looks like we have reached the chunk "
                      "end");
            }
        }

        if (dataSize > 0) {
            const int n = static_cast<int>(dataSize);
            const int dataRead = m_MediaObject->Read(buffer.get() + kTagHeaderSize, dataSize);
            if (dataRead != n) {
                TakeMediaError();
                DMLOG(1, "Failed to read tag data of size [%d] instead Read = %d.. error [%d] [%s] ", n, dataRead,
                      getErrorCode(), getErrorString());
                end = true;
                break;
            }
        }

        if (validTag) {
            physicalSum += kTagHeaderSize + static_cast<long long>(dataSize);
            logicalSum += dataSize;
            continue;
        }
        if (foundTrailer) {
            long long parsedPhysical = 0;
            long long parsedLogical = 0;
            if (m_chunkInfo.ParseChunkTrailer(buffer.get(), kRecordSize - 1, parsedPhysical, parsedLogical) == 0) {
                DMLOG(1, "Calculated Physical chunk size is [%lld] Parsed Physical Chunk Size is [%lld] ", physicalSum,
                      parsedPhysical);
                rc = 0;
            } else {
                setErrorCode(kErrRecordParse);
                DMLOG(1, "Failed to parse the chunk trailer of the chunk \n");
                end = true;
            }
        }
        break;
    }

    physical = physicalSum;
    logical = logicalSum;
    DMLOG(1, "Returning the physical and logical size as [%lld] [%lld] \n", physical, logical);
    return rc;
}

// ---------------------------------------------------------------------------------
// The record type at a file mark (tape)

int DataMoverBase::DiVeraviGetMetaDataTypeAtFileMarker(int fileMark, int& type, bool& end) {
    static const char* const kFn = "DataMoverBase::GetMetaDataTypeAtFileMarker";
    type = DR_METADATA_NONE;
    end = false;
    if (m_MediaObject == nullptr) {
        DMLOG(1, "%s : Failed to initialize the MediaFileSystem Object. Failing to get the chunk info from media\n",
              kFn);
        return -1;
    }

    MediaFSArchiveFileId_t id;
    id.fileMark = fileMark;
    id.formatVersion = 2;
    id.physicalSize = kDrMaxFileSize;
    const bool hardwareKey = !m_chunkInfo.getHardwareEncryptionKeyUsed().isEmpty();

    int rc = 0;
    if (m_MediaObject->Open(&id, hardwareKey) != 0) {
        TakeMediaError();
        DMLOG(1, "Failed to open the chunks on the media. Error [%d], Error String [%s] \n", getErrorCode(),
              getErrorString());
        rc = -1;
    } else {
        std::unique_ptr<char[]> bytes(new (std::nothrow) char[kRecordSize + 1]);
        if (!bytes) {
            setErrorCode(MM_ERR_NO_MEMORY);
            DMLOG(1, "Failed to allocate chunk header buffer to read data header from Media.");
            rc = -1;
        } else {
            std::memset(bytes.get(), 0, kRecordSize + 1);
            const int got = m_MediaObject->Read(bytes.get(), kRecordSize);
            if (got != kRecordSize) {
                TakeMediaError();
                DMLOG(1, "Failed to read data of size [%d] instead just read = %d.. error [%d] [%s] ", kRecordSize, got,
                      getErrorCode(), getErrorString());
                rc = -1;
            } else if ((type = RecordKindOf(bytes.get(), kRecordSize)) == DR_METADATA_NONE) {
                DMLOG(1, "Failed to determine the meta datatype from the buffer read on the media [%s] \n",
                      Masked(bytes.get(), 128).c_str());
                setErrorCode(kErrUnknownRecord);
                rc = -1;
            } else if (type == DR_METADATA_CHUNK_HEADER) {
                // The chunk stays open right after its header, ready to be read.
                DiVeraviMetaData chunk;
                chunk.ChunkDetails.CurrentFileMarker = fileMark;
                chunk.ChunkDetails.PhysicalChunkSize = kDrMaxFileSize;
                m_chunkInfo.UpdateDrRestoreChunkInfo(chunk);
                m_chunkInfo.OpenChunkInfo();
                m_bDrTagWithCrcSeen = false;
                m_bDrTagWithoutCrcSeen = false;
            }
        }
    }

    if (rc == -1) {
        m_MediaObject->Close();
        if (DiVeraviIgnoreError(end)) {
            DMLOG(1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", kFn, getErrorCode());
            return 0;
        }
        return -1;
    }
    if (type != DR_METADATA_CHUNK_HEADER) m_MediaObject->Close();
    return 0;
}

int DataMoverBase::DiVeraviReadFirstRecord(std::string& record) {
    record.clear();
    if (m_MediaObject == nullptr) return -1;
    MediaFSArchiveFileId_t id;
    id.fileMark = 1;
    id.formatVersion = 2;
    id.physicalSize = kDrMaxFileSize;
    const bool opened = m_MediaObject->Open(&id, false) == 0;
    int rc = -1;
    if (!opened) {
        TakeMediaError();
    } else {
        std::vector<char> bytes(kRecordSize, '\0');
        const int got = m_MediaObject->Peek(bytes.data(), kRecordSize);
        if (got > 0) {
            record.assign(bytes.data(), static_cast<size_t>(got));
            rc = 0;
        } else {
            TakeMediaError();
            if (got == 0 && getErrorCode() == 0) rc = 0;  // an empty first file
        }
    }
    DiVeraviCloseWalkFile(opened);
    return rc;
}

// ---------------------------------------------------------------------------------
// Reading a chunk

int DataMoverBase::DiVeraviSetRestoreChunkInformation(DiVeraviMetaData& meta) {
    // The walk leaves the last error it waived (the end of the medium, say) in place; a
    // failure while this chunk is read must not be reported under that number.
    setErrorCode(0);
    setErrorString("");
    if (!m_chunkInfo.UpdateDrRestoreChunkInfo(meta)) {
        DMLOG(1, "Failed to update the Dr Restore Chunk Information \n");
        return -1;
    }
    return 0;
}

int DataMoverBase::DiVeraviOpen() {
    m_nOpenArchFileId = m_chunkInfo.getLoneArchiveFileId();
    m_bDrTagWithCrcSeen = false;
    m_bDrTagWithoutCrcSeen = false;
    m_drLastTagSeqNo.clear();
    if (OpenChunk(m_nOpenArchFileId, 0, nullptr) != 0) {
        DMLOG(1, "%s : Failed to open the the chunk for archivefile id [%d] \n", "DataMoverBase::DiVeraviOpen",
              m_nOpenArchFileId);
        return -1;
    }
    return 0;
}

int DataMoverBase::DiVeraviClose() {
    if (CloseChunk(m_nOpenArchFileId, false, false) != 0) {
        DMLOG(1, "%s : Failed to close the the chunk for archivefile id [%d] \n", "DataMoverBase::DiVeraviClose",
              m_nOpenArchFileId);
        return -1;
    }
    return 0;
}

// Each archive file's tags of the chunk in the order of their numbers, as a restore holds
// them (a chunk holds the tags of a few archive files at most).
bool DataMoverBase::DiVeraviTagFollows(const _PIPE_LINE_TAG_HEADER& host) {
    const int afId = host.afile_id != 0 ? static_cast<int>(host.afile_id) : m_nOpenArchFileId;
    for (auto& entry : m_drLastTagSeqNo) {
        if (entry.first == afId) return TagFollowsInChunk(host.seq_no, entry.second, afId, false);
    }
    m_drLastTagSeqNo.emplace_back(afId, host.seq_no);
    return true;
}

int DataMoverBase::DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag) {
    static const char* const kFn = "DataMoverBase::DiVeraviReadChunk";
    end = false;
    params.archFileId = -1;

    auto endOfChunk = [&]() {
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        end = true;
        return 0;
    };
    if (m_chunkInfo.IsEndOfChunkReached()) {
        DMLOG(1, "The end of the chunk is reached.. while reading for diVeravi \n");
        return endOfChunk();
    }
    if (buffer == nullptr) return -1;

    // The header is read as raw bytes: where a version-1 chunk ends, a chunk trailer
    // stands in its place, and the restore's stamp (chunk id, flags) would overwrite the
    // very text that tells it apart. A tag header gets the stamp once it is known to be
    // one, exactly as the restore read hands headers out.
    const int got = m_MediaObject != nullptr ? m_MediaObject->Read(buffer, kTagHeaderSize) : -1;
    if (got == 0) {
        DMLOG(1, "The end of the chunk is reached.. while reading for diVeravi \n");
        return endOfChunk();
    }
    if (got != kTagHeaderSize) {
        if (got < 0) {
            TakeMediaError();
        } else {
            char text[256];
            std::snprintf(text, sizeof text,
                          "**ERROR** %s: The chunk ends %d bytes into a tag header. ChunkId= (%lld)", kFn, got,
                          static_cast<long long>(m_chunkInfo.getChunkId()));
            setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
            SetErrorString(TagDamageText(text).c_str());
        }
        DMLOG(1, "%s : Failed to read tag header from the tape\n", kFn);
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);

    _PIPE_LINE_TAG_HEADER network;
    _PIPE_LINE_TAG_HEADER host;
    std::memcpy(&network, buffer, sizeof network);
    if (convertFromntohTagHeader(&host, &network) == 0) {
        const uint32_t dataSize = TagDataSize(host);
        // The caller's buffer holds one largest tag; a size beyond it is damage.
        if (dataSize > static_cast<uint32_t>(PIPE_LINE_TAG_MAX_SIZE - kTagHeaderSize)) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "**ERROR** %s: Tag Data Size to read = [%u]. Such large value indicates Disk Corruption. "
                          "ChunkId= (%lld)",
                          kFn, dataSize, static_cast<long long>(m_chunkInfo.getChunkId()));
            setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
            SetErrorString(TagDamageText(text).c_str());
            return -1;
        }
        if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, buffer, kTagHeaderSize);
        const int64_t chunkId = m_chunkInfo.getChunkId();
        char* flagsAt = buffer + offsetof(_PIPE_LINE_TAG_HEADER, flags);
        uint32_t flags = TlLoadBE32(flagsAt);
        if (chunkId != 0) {
            TlStoreBE64(buffer + offsetof(_PIPE_LINE_TAG_HEADER, chunk_id), static_cast<uint64_t>(chunkId));
            flags |= PL_TAG_FLAG_CHUNK_ID_SET;
        }
        flags &= ~PL_TAG_FLAG_CLEARED_ON_RESTORE;
        TlStoreBE32(flagsAt, flags);
        convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer));

        const int n = static_cast<int>(dataSize);
        if (ReadData(buffer + kTagHeaderSize, n, DM_READ_TAG_DATA, static_cast<int>(host.afile_id)) != n) {
            DMLOG(1, "%s : Failed to read [%d] bytes from the media \n", kFn, n);
            return -1;
        }
        if (!DiVeraviCrcPresenceAgrees(buffer)) return -1;
        if (!DiVeraviTagFollows(host)) return -1;
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        params.archFileId = static_cast<int32_t>(host.afile_id);
        params.physicalBytesRead = kTagHeaderSize + n;
        params.logicalBytesRead = kTagHeaderSize + n;
        tag = host;
        return 0;
    }

    char shown[kTagHeaderSize + 1];
    std::memcpy(shown, buffer, kTagHeaderSize);
    shown[kTagHeaderSize] = '\0';
    DMLOG(1, "**ERROR** DiVeraviReadChunk(): Failed to convert the tag header to Host byte order. Tag header got = %s",
          Masked(shown, kTagHeaderSize).c_str());
    // A chunk trailer is 1,024 bytes: the rest is read before it is parsed.
    if (std::strstr(shown, "CHUNK_TRAILER") != nullptr &&
        ReadData(buffer + kTagHeaderSize, kChunkTrailerRest, DM_READ_RAW, 0) == kChunkTrailerRest) {
        long long parsedPhysical = 0;
        long long parsedLogical = 0;
        if (m_chunkInfo.ParseChunkTrailer(buffer, kRecordSize - 1, parsedPhysical, parsedLogical) == 0) {
            DMLOG(1, "Found chunk map trailer");
            return endOfChunk();
        }
    }
    DMLOG(1, "Data read from the tape is not a chunk map trailer. data read [%s] \n",
          Masked(shown, kTagHeaderSize).c_str());
    if (getErrorCode() == 0) {
        setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
        SetErrorString(TagDamageText("DiVeraviReadChunk(): The chunk holds neither a tag header nor a chunk trailer "
                                     "where the next tag should begin.")
                           .c_str());
    }
    return -1;
}

// The medium does not record whether a chunk was written with CRCs on media: its tags
// tell. A backup that keeps CRCs stores one in every tag (a tag whose data's CRC is 0,
// an empty one for instance, carries 0), and ReadData has checked each stored CRC with
// the restore's check. A tag whose CRC word is 0 while its data's CRC is not was
// written without one, which a chunk written with CRCs never holds: when a chunk shows
// both kinds, a CRC word was lost to damage and the data it covered cannot be trusted.
bool DataMoverBase::DiVeraviCrcPresenceAgrees(const char* tagNBO) {
    if (StoredTagCrc32(tagNBO) != 0) {
        m_bDrTagWithCrcSeen = true;
    } else if (!m_bDrTagWithoutCrcSeen && CalcAndCheckCrc32(tagNBO, nullptr, true) != 0) {
        m_bDrTagWithoutCrcSeen = true;
    }
    if (!m_bDrTagWithCrcSeen || !m_bDrTagWithoutCrcSeen) return true;
    char text[256];
    std::snprintf(text, sizeof text,
                  "CRC failure on the data: chunk %lld holds tags with a CRC and tags whose CRC is missing; the chunk "
                  "is damaged",
                  static_cast<long long>(m_chunkInfo.getChunkId()));
    m_bErrorOccured = true;
    setErrorCode(DM_ERR_CRC_ON_MEDIA);
    SetErrorString(text);
    MarkJobAsVerificationFailed();
    return false;
}
