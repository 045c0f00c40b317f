// The legacy single-instance layout of a deduplicated chunk: the per-tag step when the
// store is not in dedup-device mode.
//
// There is no block ring and no database lookup. Every run of dedup-able data tags of a
// file becomes one object whose data bytes go into a data file of its own, opened and
// closed through the media object. The chunk metadata file keeps every tag header; the
// data of an object's tags is in its data file only. A start and an end reference header
// around each object name its data file, and an offset tag before each file header
// carries the header's archive-file offset, so that a restore can seek by the data
// files' names and switch its reads between the metadata file and the data files.
//
// m_eSIMode follows each pair's dedup-able bit:
//   0 outside an object, 1 the tag starts one, 2 it continues one, 3 the first tag after
//   one (which ends it).
// A restore reads the data of every tag between an object's reference headers from the
// object's data file. So the object holds the data of every tag inside it, option
// headers too; a tag that ends an object is written after its end reference header;
// a file header always stands outside objects. A signature tag is not stored but still
// moves the state; the object it closes is ended by the next tag that is stored.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

constexpr uint32_t kTagFlagDedupable = 0x1;
constexpr uint32_t kTagFlagCrcCleared = PL_TAG_FLAG_CLEARED_ON_RESTORE;
constexpr uint32_t kPlDataAlt = 0x125;               // the second data tag type
constexpr int kErrNoMediaObject = 0x753D;
constexpr int kJprNoMediaObject = 0x28000018;
constexpr long kMediaSpaceForOneEntry = 10240;

constexpr size_t kOffsetTagDataSize = 40;            // offset tag: header and 40 data bytes
constexpr size_t kOffsetTagSize = PIPE_LINE_TAG_HEADER_SIZE + kOffsetTagDataSize;
// A reference header tag as stored: its header and 192 data bytes, the part of the
// record up to its database records.
constexpr size_t kRefHdrTagSize = offsetof(SingleInstanceReferenceHdrEx, Recs);
constexpr size_t kRefHdrDataSize = kRefHdrTagSize - PIPE_LINE_TAG_HEADER_SIZE;
static_assert(kRefHdrDataSize == 192, "a reference header tag carries 192 data bytes");

bool IsDataTag(uint32_t type) { return type == PL_DATA || type == kPlDataAlt; }
bool IsSignatureTag(uint32_t type) { return type == PL_FS_SIGNATURE || type == PL_FS_SIGNATURE_2; }

// Magic, buffer type and sizes of a tag this writer makes itself; every other header
// field stays zero (archive-file id included).
void FillOwnTagHeader(char* tag, uint32_t type, uint32_t bufSize) {
    std::memcpy(tag, PIPE_LINE_TAG_MAGIC, sizeof PIPE_LINE_TAG_MAGIC);
    TlStoreBE32(tag + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), type);
    TlStoreBE32(tag + offsetof(_PIPE_LINE_TAG_HEADER, buf_size), bufSize);
    TlStoreBE32(tag + offsetof(_PIPE_LINE_TAG_HEADER, stored_size), 0);
}

void ClearCrcFlag(char* tag) {
    char* const at = tag + offsetof(_PIPE_LINE_TAG_HEADER, flags);
    TlStoreBE32(at, TlLoadBE32(reinterpret_cast<const unsigned char*>(at)) & ~kTagFlagCrcCleared);
}

}  // namespace

int DataMoverSingleInstancer::NextLegacySIMode(int mode, bool dedupable) {
    switch (mode) {
    case 0:
    case 3:
        return dedupable ? 1 : 0;
    case 1:
    case 2:
        return dedupable ? 2 : 3;
    default:
        return 0;
    }
}

int DataMoverSingleInstancer::LegacyMediaFailed() {
    const int mediaError = m_pSIFS != nullptr ? static_cast<int>(m_pSIFS->MediaFSGetLastError()) : -1;
    setErrorCode(mediaError);
    if (mediaError != 0) {
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0, nullptr);
    }
    return -1;
}

int DataMoverSingleInstancer::LegacyNoMediaObject() {
    m_bErrorOccured = true;
    ReportFailure(kErrNoMediaObject, "**ERROR** The media object is NULL", kJprNoMediaObject, DM_MSG_TYPE_FAILURE, 0);
    DMLOG(1, "%s: The media object is NULL", "DataMoverSingleInstancer::WriteATagHdrDataPair");
    return -1;
}

int DataMoverSingleInstancer::WriteLegacyMeta(const char* bytes, int count, int& cacheResult, int archFileId,
                                              bool hdrInfo) {
    if (WriteToMetaDataCache(bytes, count, &cacheResult) == count) return 0;
    if (hdrInfo) {
        DMLOG(1,
              "**ERROR** %s: Failed to write HDR info of %d bytes to meta data file during Single Instance backup for "
              "archive file id %d",
              "DataMoverSingleInstancer::WriteATagHdrDataPair", count, archFileId);
    } else {
        DMLOG(1, "**ERROR** %s: Failed to write to meta data file during Single Instance backup for archive file id %d",
              "DataMoverSingleInstancer::WriteATagHdrDataPair", archFileId);
    }
    return LegacyMediaFailed();
}

int DataMoverSingleInstancer::BuildReferenceHdr(uint32_t type, SingleInstanceReferenceHdrEx& hdr, int archFileId) {
    hdr = SingleInstanceReferenceHdrEx();
    char* const tag = reinterpret_cast<char*>(&hdr);
    FillOwnTagHeader(tag, type, static_cast<uint32_t>(kRefHdrDataSize));
    if (m_pSIFS == nullptr || m_pSIFS->getSingleInstanceID(hdr.DataFileName, SI_REF_HDR_DATA_FILE_NAME_SIZE) != 0) {
        DMLOG(1, "**ERROR** %s: Failed to get Single InstanceID during Single Instance backup for archive file id %d",
              "DataMoverSingleInstancer::WriteATagHdrDataPair", archFileId);
        return LegacyMediaFailed();
    }
    ClearCrcFlag(tag);
    if (m_bCrc32OnMedia) CalcAndStoreCrc32(tag);
    return 0;
}

int DataMoverSingleInstancer::StartLegacyObject(int archFileId, int& cacheResult) {
    ++m_uObjectCounter;
    if (m_pSIFS == nullptr) return LegacyNoMediaObject();
    DMLOG(2, "Starting a Data File -- Current File AF Offset=(%lld), Meta Offset=(%lld)",
          static_cast<long long>(m_ullLastFileHdrAFileOffset), static_cast<long long>(m_ullObjMetaOffset));
    if (m_pSIFS->StartDataFile(m_ullLastFileHdrAFileOffset, m_ullObjMetaOffset, m_uObjectCounter) != 0) {
        DMLOG(1,
              "**ERROR** %s: Failed to Signal Start Data file during Single Instance backup for archive file id %d",
              "DataMoverSingleInstancer::WriteATagHdrDataPair", archFileId);
        return LegacyMediaFailed();
    }
    m_bLegacyObjectOpen = true;
    SingleInstanceReferenceHdrEx start;
    if (BuildReferenceHdr(PL_DM_SI_METADATA_REF_HDR_START, start, archFileId) != 0) return -1;
    DMLOG(2, "writing tag header type PL_DM_SI_METADATA_REF_HDR_START. SizofData = %d",
          static_cast<int>(kRefHdrDataSize));
    return WriteLegacyMeta(reinterpret_cast<const char*>(&start), static_cast<int>(kRefHdrTagSize), cacheResult,
                           archFileId, true);
}

int DataMoverSingleInstancer::writeReferenceHDREnd(int archFileId, int dataSize, _PIPE_LINE_TAG_HEADER* hostHdr,
                                                   const char* pair, int& cacheResult) {
    static const char* const kCaller = "DataMoverSingleInstancer::writeReferenceHDREnd";
    SingleInstanceReferenceHdrEx end;
    if (BuildReferenceHdr(PL_DM_SI_METADATA_REF_HDR_END, end, archFileId) != 0) return -1;
    DMLOG(2, "writing tag header type PL_DM_SI_METADATA_REF_HDR_END. SizofData = %d", static_cast<int>(kRefHdrTagSize));
    if (WriteToMetaDataCache(reinterpret_cast<const char*>(&end), static_cast<int>(kRefHdrTagSize), &cacheResult) !=
        static_cast<int>(kRefHdrTagSize)) {
        DMLOG(1,
              "**ERROR** %s: Failed to write HDR info of %d bytes to meta data file during Single Instance backup for "
              "archive file id %d",
              kCaller, static_cast<int>(kRefHdrTagSize), archFileId);
        return LegacyMediaFailed();
    }
    // The object's bytes are on its data file before the file is closed.
    if (FlushDataFileBuffer() != 0) {
        DMLOG(1,
              "**ERROR** %s: Failed to Flush Data File Buffer before End Data file during Single Instance backup for "
              "archive file id %d",
              kCaller, archFileId);
        return LegacyMediaFailed();
    }
    if (m_pSIFS == nullptr) return LegacyNoMediaObject();
    if (m_pSIFS->EndDataFile() != 0) {
        DMLOG(1, "**ERROR** %s: Failed to Signal End Data file during Single Instance backup for archive file id %d",
              kCaller, archFileId);
        return LegacyMediaFailed();
    }
    m_bLegacyObjectOpen = false;

    if (pair != nullptr && hostHdr != nullptr && IsDataTag(hostHdr->buf_type)) {
        if (WriteToMetaDataCache(pair, PIPE_LINE_TAG_HEADER_SIZE, &cacheResult) != PIPE_LINE_TAG_HEADER_SIZE) {
            DMLOG(1, "**ERROR** %s: Failed to write to meta data file during Single Instance backup for archive file id %d",
                  kCaller, archFileId);
            return LegacyMediaFailed();
        }
        if (WriteToMetaDataCache(pair + PIPE_LINE_TAG_HEADER_SIZE, dataSize, &cacheResult) != dataSize) {
            DMLOG(1,
                  "**ERROR** %s: Failed to write HDR info of %d bytes to meta data file during Single Instance backup "
                  "for archive file id %d",
                  kCaller, dataSize, archFileId);
            return LegacyMediaFailed();
        }
    }
    return 0;
}

int DataMoverSingleInstancer::WriteATagHdrDataPairLegacy(int archFileId, const char* pair,
                                                         const _PIPE_LINE_TAG_HEADER& host, bool& chunkClosed,
                                                         bool& firstTagOfChunk) {
    static const char* const kCaller = "DataMoverSingleInstancer::WriteATagHdrDataPair";
    const uint32_t type = host.buf_type;
    const int dataSize = static_cast<int>(TagDataSize(host));
    const char* const data = pair + PIPE_LINE_TAG_HEADER_SIZE;
    _PIPE_LINE_TAG_HEADER hostCopy = host;
    int cacheResult = 0;

    m_eSIMode = NextLegacySIMode(m_eSIMode, (host.flags & kTagFlagDedupable) != 0);
    DMLOG(5, "buffer type [0x%X], si mode [%d]", type, static_cast<int>(m_eSIMode));

    // Signatures stand for nothing in the layout.
    if (IsSignatureTag(type)) return 0;
    if (type == PL_SDM_PADDING) {
        DMLOG(1, "PL_SDM_PADDING is NOT supported");
        SetErrorString("**ERROR** PL_SDM_PADDING is NOT supported by the single-instance layout of the store.");
        return -1;
    }

    if (type == PL_FS_HDR || type == PL_SQL_DB_HDR) {
        // A file header never belongs to an object: one still open ends here.
        if (m_bLegacyObjectOpen && writeReferenceHDREnd(archFileId, dataSize, &hostCopy, nullptr, cacheResult) != 0)
            return -1;
        m_eSIMode = 0;
        const long wanted = kMediaSpaceForOneEntry;
        if (checkMediaSpaceAndSpanIfNeeded(archFileId, wanted, chunkClosed, false) != 0) {
            DMLOG(1, "checkMediaSpaceAndSpan failed for archive file id %d", archFileId);
            return -1;
        }
        // After the room check: a chunk it closed is not the one the header goes into.
        if (!WrittenTagFollows(archFileId, host.seq_no, kCaller)) return -1;
        if (m_pSIFS == nullptr) return LegacyNoMediaObject();
        m_uObjectCounter = 0;
        if (chunkClosed && !firstTagOfChunk) {
            m_ullMetaBytesWritten = 0;
            firstTagOfChunk = true;
        }
        // The objects of this file are named after where the file begins, in the archive
        // file and in the metadata file (at its offset tag).
        m_ullLastFileHdrAFileOffset = m_ullCurTagAFileOffset;
        m_ullObjMetaOffset = m_ullMetaBytesWritten;

        char offsetTag[kOffsetTagSize] = {};
        FillOwnTagHeader(offsetTag, PL_DM_SI_METADATA_OFFSET_HDR, static_cast<uint32_t>(kOffsetTagDataSize));
        TlStoreBE64(offsetTag + PIPE_LINE_TAG_HEADER_SIZE, m_ullCurTagAFileOffset);
        // A chunk written with CRCs is checked tag by tag on restore, the offset tags
        // included: each carries the CRC of its data like every other tag stored.
        if (m_bCrc32OnMedia) CalcAndStoreCrc32(offsetTag);
        DMLOG(2, "writing tag header type PL_DM_SI_METADATA_OFFSET_HDR. SizeofData = %d",
              static_cast<int>(kOffsetTagSize));
        if (WriteLegacyMeta(offsetTag, static_cast<int>(kOffsetTagSize), cacheResult, archFileId, true) != 0) return -1;
        DMLOG(2, "writing tag header type %s. SizeofData = %d", type == PL_FS_HDR ? "PL_FS_HDR" : "PL_SQL_DB_HDR",
              dataSize);
        return WriteLegacyMeta(pair, PIPE_LINE_TAG_HEADER_SIZE + dataSize, cacheResult, archFileId, true);
    }

    // Every tag header stored stays in the metadata file, an object's tags among them, and
    // a restore holds all of their numbers in order.
    if (!WrittenTagFollows(archFileId, host.seq_no, kCaller)) return -1;

    // Between the reference headers of an object a restore takes every tag's data from
    // the object's data file; so whatever the tag, inside an object its header goes to
    // the metadata file and its data to the data file. An object starts at the first
    // data tag of a dedup-able run and ends before the first tag that is not part of it
    // (also after a signature, which moved the state on without being stored).
    // State 1 begins a new run: an object still open (a signature closed it) ends first.
    const bool endsOpenObject = m_bLegacyObjectOpen && (m_eSIMode == 0 || m_eSIMode == 1 || m_eSIMode == 3);
    const bool partOfObject =
        (m_eSIMode == 1 || m_eSIMode == 2) && ((m_bLegacyObjectOpen && !endsOpenObject) || IsDataTag(type));
    if (endsOpenObject) {
        if (IsDataTag(type) && !partOfObject)
            return writeReferenceHDREnd(archFileId, dataSize, &hostCopy, pair, cacheResult);
        if (writeReferenceHDREnd(archFileId, dataSize, &hostCopy, nullptr, cacheResult) != 0) return -1;
    }
    if (partOfObject) {
        if (!m_bLegacyObjectOpen && StartLegacyObject(archFileId, cacheResult) != 0) return -1;
        DMLOG(2, "writing tag header type %s. SizofData = %d", IsDataTag(type) ? "PL_DATA" : "DEFAULT", dataSize);
        if (WriteLegacyMeta(pair, PIPE_LINE_TAG_HEADER_SIZE, cacheResult, archFileId, false) != 0) return -1;
        if (WriteToDataFileCache(data, dataSize, &cacheResult) != dataSize) {
            DMLOG(1,
                  "**ERROR** %s: Failed to write %d bytes to data file during Single Instance backup for archive "
                  "file id %d",
                  kCaller, dataSize, archFileId);
            return LegacyMediaFailed();
        }
        return 0;
    }

    if (IsDataTag(type)) {
        DMLOG(2, "writing tag header type PL_DATA. SizeofData = %d", dataSize);
    } else {
        DMLOG(2, "writing tag header type %s. SizeofData = %d", IsPLFsOptHdr(type) ? "PL_FS_OPT_HDR" : "DEFAULT",
              dataSize);
    }
    if (WriteLegacyMeta(pair, PIPE_LINE_TAG_HEADER_SIZE, cacheResult, archFileId, false) != 0) return -1;
    if (dataSize == 0) return 0;
    if (IsDataTag(type)) DMLOG(2, "writing DataBuffer to Metadata. SizeofData = %d", dataSize);
    return WriteLegacyMeta(data, dataSize, cacheResult, archFileId, true);
}

bool DataMoverSingleInstancer::CloseLegacyChunkForWrite() {
    // The base leaves the staging of a deduplicating mover to it: the legacy buffers are
    // written out (the metadata completed to a whole volume block) while the chunk's
    // files are still open. An object still open gets no end reference header; its data
    // file is closed with the chunk.
    const int rc = FlushDataBuffer();
    ResetWriteCache(m_MetaCache);
    ResetWriteCache(m_DataFileCache);
    m_bLegacyObjectOpen = false;
    if (rc != 0) {
        DMLOG(1, "**ERROR** Failed to flush the single instance buffers before closing chunk %lld",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return false;
    }
    return true;
}
