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
// The oldest chunk header a deduplicated store writes.
const int kFirstDedupChunkHeaderVersion = 3;
// The text of a failed tag read is shown up to this many bytes.
const size_t kShownTextSize = 512;

// The walk's error for a record it does not take (the base waives it).
const int kErrUnknownRecord = 30060;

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
    // Records are recognised, read and parsed, their texts logged masked, as on any
    // volume; only a chunk header is judged here.
    ChunkHeaderOnMedia header;
    const int taken = DiVeraviTakeRecord(meta, header);
    if (taken != 1) return taken;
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
    chunk.CurrentFileMarker = static_cast<long long>(m_chunkInfo.getFileNumber()) - 1;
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

    // Only what this read puts into the buffer may be taken for a chunk trailer below,
    // never the data of the tag the buffer held before.
    std::memset(buffer, 0, kRecordSize);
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
