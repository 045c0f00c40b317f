// The deduplicating mover's disaster-recovery operations: how the stand-alone reader
// (DiVeraviHesk) walks a deduplicated volume folder without the backup database and
// reads its chunks back. Every other disaster-recovery operation is the base mover's.
//
// The walk of a deduplicated volume goes file by file through the list that the store's
// catalog scan made (every chunk metadata file and chunk map trailer of the folder):
// each step opens the next listed file, tells from its first 1,024 bytes what record it
// begins with and parses it. A chunk of a deduplicated store is always written with a
// version-3 chunk header: an older one is not a chunk of such a store.
//
// A chunk is read back through the restore's own tag loop, so that every link comes
// back as the tags of the object it points to (read from the object's container), never
// as the link itself, and the stream equals what a normal restore hands out.
//
// Chunk map trailers carry key material (the drive key, each archive file's data key
// and private key): every text read from media is logged masked (DiVeraviMask.h),
// the dump of a record that does not parse too.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeraviMask.h"
#include "DataMover2/DiVeraviRecords.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

// The walk opens every listed file as a chunk of at most this many bytes.
const long long kDrMaxFileSize = 34359738368LL;  // 32 GiB
const int kRecordSize = 1024;
const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
// A chunk map trailer larger than this is not one this system wrote.
const int kMaxChunkMapTrailerSize = 64 * 1048576;
// The oldest chunk header a deduplicated store writes.
const int kFirstDedupChunkHeaderVersion = 3;
// The text of a failed tag read is shown up to this many bytes.
const size_t kShownTextSize = 512;

enum : int {
    kErrTrailerSize = 30059,
    kErrUnknownRecord = 30060,
    kErrRecordParse = 30061,
};

int RecordKindOf(const char* bytes, unsigned int length) {
    if (ChunkInfo::IsArchiveHeader(bytes, length)) return DR_METADATA_ARCHIVE_FILE_HEADER;
    if (ChunkInfo::IsChunkHeader(bytes, length)) return DR_METADATA_CHUNK_HEADER;
    if (ChunkInfo::IsArchiveTrailer(bytes, length)) return DR_METADATA_ARCHIVE_FILE_TRAILER;
    if (ChunkInfo::IsChunkMapTrailer(bytes, length)) return DR_METADATA_CHUNK_MAP_TRAILER;
    return DR_METADATA_NONE;
}

std::string Masked(const char* text, size_t size) { return DiVeraviMaskKeyMaterial(text, size); }

}  // namespace

// ---------------------------------------------------------------------------------
// One step of the walk

int DataMoverSingleInstancer::DiVeraviGetChunkInformation(DiVeraviMetaData& meta, bool& end, bool) {
    static const char* const kFn = "DiVeraviGetChunkInformation";
    end = false;
    // Each step describes one file: nothing of an earlier step stays in the record.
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

    const bool opened = m_MediaObject->Open(&id, hardwareKey) == 0;
    int rc = 0;
    if (!opened) {
        TakeMediaError();
        DMLOG(1, "Failed to open the chunks on the media. Error [%d], Error String [%s] \n", getErrorCode(),
              getErrorString());
        rc = -1;
    } else {
        rc = DiVeraviReadDedupRecord(meta);
    }

    if (rc == -1) {
        const bool waived = DiVeraviIgnoreError(end);
        if (!end) DiVeraviNameWalkFileInError();
        if (waived) {
            DMLOG(1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", kFn, getErrorCode());
            rc = 0;
        }
    }
    DiVeraviCloseWalkFile(opened);
    m_chunkInfo.setFileNumber(m_chunkInfo.getFileNumber() + 1);
    return rc;
}

void DataMoverSingleInstancer::DiVeraviCloseWalkFile(bool opened) {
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

int DataMoverSingleInstancer::DiVeraviReadDedupRecord(DiVeraviMetaData& meta) {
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
        TakeMediaError();
        if (getErrorCode() == 0) {
            // The medium read fine: the file is too short to hold any record.
            setErrorCode(kErrUnknownRecord);
            SetErrorString("The file is shorter than a record: no record could be recognised.");
        }
        DMLOG(1, "Failed to peek into data if size [%d] instead just read = %d.. error [%d] [%s] ", kRecordSize, got,
              getErrorCode(), getErrorString());
        return -1;
    }

    const int kind = RecordKindOf(peeked.get(), kRecordSize);
    if (kind == DR_METADATA_NONE) {
        DMLOG(1, "Failed to peek into the data to determine the meta data type [%s] \n",
              Masked(peeked.get(), kRecordSize).c_str());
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
    std::memset(record.get(), 0, static_cast<size_t>(recordSize) + 1);
    const int read = m_MediaObject->Read(record.get(), static_cast<unsigned long>(recordSize));
    if (read != recordSize) {
        TakeMediaError();
        if (getErrorCode() == 0) {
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
    const std::string shown = Masked(record.get(), static_cast<size_t>(recordSize));

    auto parseFailed = [&]() {
        DMLOG(1, "Failed to parse the header for header data type [%d].. data [%s] \n", kind, shown.c_str());
        setErrorCode(kErrRecordParse);
        const char* const names[] = {"record", "archive-file header", "chunk header", "archive-file trailer",
                                     "chunk map trailer"};
        SetErrorString((std::string("The ") + names[kind >= 0 && kind <= 4 ? kind : 0] + " does not parse.").c_str());
        return -1;
    };

    switch (kind) {
        case DR_METADATA_ARCHIVE_FILE_HEADER:
            DMLOG(1, "Found the archive file header \n [%s] \n", shown.c_str());
            if (m_chunkInfo.ParseArchiveFileHeader(record.get(), kRecordSize - 1, meta) != 0) return parseFailed();
            meta.MetaDataType = DR_METADATA_ARCHIVE_FILE_HEADER;
            return 0;
        case DR_METADATA_ARCHIVE_FILE_TRAILER:
            DMLOG(1, "Found the archive file trailer header \n [%s] \n", shown.c_str());
            if (m_chunkInfo.ParseArchiveFileTrailer(record.get(), kRecordSize - 1, meta) != 0) return parseFailed();
            meta.MetaDataType = DR_METADATA_ARCHIVE_FILE_TRAILER;
            return 0;
        case DR_METADATA_CHUNK_MAP_TRAILER: {
            DMLOG(1, "Found the chunk map trailer \n [%s] \n", shown.c_str());
            ChunkMapTrailerInfo trailer;
            if (m_chunkInfo.parseChunkMapTrailer(record.get(), recordSize, trailer) != 0) return parseFailed();
            DiVeraviTakeChunkMapTrailer(trailer, currentFileMark, meta);
            return 0;
        }
        default:
            break;
    }

    DMLOG(1, "Found the archive file Chunk header \n [%s] \n", shown.c_str());
    ChunkHeaderOnMedia header;
    if (m_chunkInfo.ParseHeader(record.get(), kRecordSize, header) != 0) return parseFailed();
    if (header.version < kFirstDedupChunkHeaderVersion) {
        setErrorCode(kErrUnknownRecord);
        char text[200];
        std::snprintf(text, sizeof text,
                      "The chunk header is of version %d: a deduplicated store writes no chunk header older than "
                      "version %d.",
                      static_cast<int>(header.version), kFirstDedupChunkHeaderVersion);
        SetErrorString(text);
        DMLOG(1, "Single instance diVeravi read a chunk which was created before 5.9Single instanced data feature was "
                 "introduces only in 5.9 and hence this chunk is invalid");
        return -1;
    }
    meta.MetaDataType = DR_METADATA_CHUNK_HEADER_OTHER;
    _DiVeraviChunkInfo& chunk = meta.ChunkDetails;
    chunk.ChunkHeaderVersion = header.version;
    chunk.HeaderSize = static_cast<int64_t>(header.HeaderSize);
    chunk.ChunkSeqNo = static_cast<int64_t>(header.ChunkSeqNo);
    chunk.CurrentFileMarker = currentFileMark;
    chunk.VolumeId = header.ChunkVol;
    chunk.hasTagHeaderOffset = header.hasTagHeaderOffset;
    return 0;
}

// ---------------------------------------------------------------------------------
// Reading a chunk

int DataMoverSingleInstancer::DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end,
                                                _PIPE_LINE_TAG_HEADER& tag) {
    static const char* const kFn = "DataMoverSingleInstancer::DiVeraviReadChunk";
    end = false;
    params.archFileId = -1;

    // A tag of a stored object comes back whole: its header and up to 64 KiB of data.
    // The caller states the buffer's size in physicalBytesToBeRead; a smaller buffer
    // would be written past its end by the first large tag.
    if (buffer == nullptr || params.physicalBytesToBeRead < kDiVeraviReadBufferSize) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "**ERROR** %s: The read buffer of [%d] bytes is smaller than one tag of a deduplicated chunk "
                      "([%d] bytes). Nothing was read.",
                      kFn, buffer == nullptr ? 0 : params.physicalBytesToBeRead, kDiVeraviReadBufferSize);
        setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
        SetErrorString(text);
        DMLOG(1, "%s", text);
        params.physicalBytesRead = -1;
        params.logicalBytesRead = -1;
        return -1;
    }

    auto endOfChunk = [&]() {
        DMLOG(1, "The end of the chunk is reached.. while reading for diVeravi \n");
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        end = true;
        return 0;
    };
    if (m_chunkInfo.IsEndOfChunkReached()) return endOfChunk();

    tag_header_t host;
    const int got = ReadTagHeader(buffer, host, true, nullptr, nullptr);
    if (got == 0) return endOfChunk();
    if (got == kTagHeaderSize) {
        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        const int n = static_cast<int>(TagDataSize(host));
        if (ReadDataSpecific(buffer + kTagHeaderSize, n, eTagData, eReadFromDataFile, static_cast<int>(host.afile_id)) !=
            n) {
            DMLOG(1, "%s : Failed to read [%d] bytes from the media \n", kFn, n);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        params.archFileId = static_cast<int32_t>(host.afile_id);
        params.physicalBytesRead = kTagHeaderSize + n;
        params.logicalBytesRead = kTagHeaderSize + n;
        tag = host;
        return 0;
    }

    DMLOG(1, "%s : Failed to read tag header from the media\n", kFn);
    long long parsedPhysical = 0;
    long long parsedLogical = 0;
    if (m_chunkInfo.ParseChunkTrailer(buffer, kRecordSize - 1, parsedPhysical, parsedLogical) == 0) {
        DMLOG(1, "%s: Found chunk map trailer", kFn);
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        end = true;
        return 0;
    }
    DMLOG(1, "Data read from the tape is not a chunk map trailer. data read [%s] \n",
          Masked(buffer, kShownTextSize).c_str());
    if (getErrorCode() == 0) {
        setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
        SetErrorString("**ERROR** DiVeraviReadChunk(): The chunk holds neither a tag header nor a chunk trailer where "
                       "the next tag should begin.");
    }
    return -1;
}
