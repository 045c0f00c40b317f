// The write entry points of the deduplicating mover and the per-tag step that sorts
// the backup stream into dedup and non-dedup blocks.
//
// Every pair of a pipeline buffer (a 96-byte tag header in network order, then its
// data) goes through the per-tag step: sizes and bounds are checked before anything
// reads the pair's data, the archive file's bookkeeping is done, and the container
// layout's step puts the pair into a block of the ring. Dedup-able pairs gather in a
// dedup block until the signature that closes them; everything else goes unchanged
// into non-dedup blocks, which reach the chunk metadata file in stream order.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

enum : int {
    kErrBadTagHeader = 30017,      // a pair that is not where its buffer says, or cut short
    kErrNotWriteMode = 30006,      // a write to a mover opened for reading
    kErrInvalidBufferSize = 0x7542,
};
enum : int {
    kJprBadTagHeaderWrite = 0x2800001C,
    kJprInvalidBufferSize = 0x2800001D,
    kJprInvalidOperation = 0x28000015,
};

constexpr int kDirectionWrite = 1;
constexpr long kMediaSpaceForOneEntry = 10240;
constexpr uint32_t kTagFlagDedupable = 0x1;
constexpr uint32_t kTagFlagSignatureQueryData = 0x20;

constexpr size_t kAfileIdOffset = offsetof(_PIPE_LINE_TAG_HEADER, afile_id);
constexpr size_t kNextOffsetOffset = offsetof(_PIPE_LINE_TAG_HEADER, next_offset);
constexpr size_t kFlagsOffset = offsetof(_PIPE_LINE_TAG_HEADER, flags);
constexpr size_t kFileHeaderFlagsOffset = 48;
constexpr size_t kFileHeaderAttrOffset = 108;

bool IsFileOrDatabaseHeader(uint32_t type) { return type == PL_FS_HDR || type == PL_SQL_DB_HDR; }

}  // namespace

// ---------------------------------------------------------------------------------
// Host entry points

int DataMoverSingleInstancer::Write(int& archFileId, const char* buffer, bool& chunkClosed, DMDataWritten& written,
                                    unsigned long long archFileOffset, int& flags, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (StickyErrorCheck(0)) return -1;
    if (buffer == nullptr) {
        DMLOG(1, "**ERROR** %s: no buffer for archiveFile %d", "DataMoverSingleInstancer::Write", archFileId);
        return -1;
    }
    // Write takes exactly one pair: whatever the header says follows it is not this
    // call's, so the pair is handled as the last of its buffer.
    char* const pair = const_cast<char*>(buffer);
    TlStoreBE32(pair + kNextOffsetOffset, 0);
    bool morePairs = true;
    unsigned long pairOffset = 0;
    bool firstTagOfChunk = false;
    unsigned long long offset = archFileOffset;  // a copy: its advance stays here
    const int rc = WriteATagHdrDataPair(archFileId, buffer, PIPE_LINE_TAG_MAX_SIZE, chunkClosed, offset, morePairs,
                                        pairOffset, written, flags, firstTagOfChunk, ctx);
    if (rc != 0) GiveMediaCauseIfNone();
    return rc;
}

int DataMoverSingleInstancer::WritePipeLineBuffer(int keyParam, int archFileId, const char* buffer, int size,
                                                  bool& chunkClosed, unsigned long long& archFileOffset, int& flags,
                                                  _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (m_bErrorOccured) {
        DMLOG(1,
              "DataMoverSingleInstancer for MediaGroupId = %d has already encountered an error. Failing this current "
              "thread also..",
              m_nMediaGroupId);
        if (getErrorCode() != 0) {
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(getErrorCode()), DM_MSG_TYPE_FAILURE, 0, nullptr);
        }
        return -1;
    }
    if (buffer == nullptr) {
        DMLOG(1, "**ERROR** %s: no buffer for archiveFile %d", "DataMoverSingleInstancer::WritePipeLineBuffer",
              archFileId);
        return -1;
    }
    m_nFsHdrKeyParam = keyParam;

    DMDataWritten written;  // the per-pair counts of a buffer are not reported
    bool morePairs = true;
    unsigned long pairOffset = 0;
    bool firstTagOfChunk = false;
    while (morePairs) {
        const int rc = WriteATagHdrDataPair(archFileId, buffer, size, chunkClosed, archFileOffset, morePairs,
                                            pairOffset, written, flags, firstTagOfChunk, ctx);
        if (rc != 0) {
            // Blocks already handed on may hold part of this buffer: nothing more may be
            // written behind them.
            m_bErrorOccured = true;
            GiveMediaCauseIfNone();
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// The per-tag step

int DataMoverSingleInstancer::FailInvalidPair(int archFileId, unsigned long pairOffset, const char* what) {
    char text[384];
    std::snprintf(text, sizeof text,
                  "**ERROR** %s: Tag header received for archiveFile %d at offset [%lu] of the pipeline buffer is "
                  "invalid: %s",
                  "DataMoverSingleInstancer::WriteATagHdrDataPair", archFileId, pairOffset, what);
    DMLOG(1, "%s", text);
    ReportFailure(kErrBadTagHeader, text, kJprBadTagHeaderWrite, DM_MSG_TYPE_FAILURE, 0);
    return -1;
}

int DataMoverSingleInstancer::WriteATagHdrDataPair(int archFileId, const char* buffer, int length, bool& chunkClosed,
                                                   unsigned long long& archFileOffset, bool& morePairs,
                                                   unsigned long& pairOffset, DMDataWritten& written, int& flags,
                                                   bool& firstTagOfChunk, _JobContext* ctx) {
    static const char* const kCaller = "DataMoverSingleInstancer::WriteATagHdrDataPair";
    if (StickyErrorCheck(0)) return -1;

    // Only a mover opened for writing has a chunk to write into.
    if (m_eMode != DM_MODE_WRITE) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "**ERROR** %s: The data mover for MediaGroupId = %d is not open for writing (mode %d). Archive "
                      "file %d is not written.",
                      kCaller, m_nMediaGroupId, static_cast<int>(m_eMode), archFileId);
        DMLOG(1, "%s", text);
        ReportFailure(kErrNotWriteMode, text, kJprInvalidOperation, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }

    DMStateStack stateGuard(this, DM_WRITE);

    // The header must lie inside the buffer before it is read.
    const uint64_t bufferLength = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (static_cast<uint64_t>(pairOffset) + PIPE_LINE_TAG_HEADER_SIZE > bufferLength) {
        return FailInvalidPair(archFileId, pairOffset, "the tag header reaches past the end of the buffer");
    }
    char* const tagBytes = const_cast<char*>(buffer) + pairOffset;
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, tagBytes, sizeof net);
    _PIPE_LINE_TAG_HEADER host;
    if (DmConvertFromNtoHTagHeader(&host, &net, kDirectionWrite, kCaller, archFileId) != 0) return -1;
    const uint32_t dataSize = TagDataSize(host);

    // Sizes are checked before anything reads the pair's data.
    if (static_cast<uint64_t>(dataSize) + PIPE_LINE_TAG_HEADER_SIZE > PIPE_LINE_TAG_MAX_SIZE) {
        char text[256];
        std::snprintf(text, sizeof text, "**ERROR** %s: Tag header received. ArvhiveFile %d has invalid buffer size [%d]",
                      kCaller, archFileId, static_cast<int>(dataSize));
        DMLOG(1, "%s", text);
        ReportFailure(kErrInvalidBufferSize, text, kJprInvalidBufferSize, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    const uint64_t pairEnd = static_cast<uint64_t>(pairOffset) + PIPE_LINE_TAG_HEADER_SIZE + dataSize;
    if (pairEnd > bufferLength) {
        return FailInvalidPair(archFileId, pairOffset, "its data reaches past the end of the buffer");
    }
    // Pairs are followed forward only: a next pair that starts before this one ends
    // would write the same bytes again, or for ever.
    const uint64_t next = host.next_offset;
    if (next != 0 && next < pairEnd) {
        return FailInvalidPair(archFileId, pairOffset, "the next tag would start inside or before this one");
    }

    if (m_bDebugTraceTag && host.buf_type == PL_FS_SIGNATURE_2 &&
        dataSize >= sizeof(SIDBQueryAndInsertSignaturesResponseParam)) {
        TraceClientSignatureTag(tagBytes + PIPE_LINE_TAG_HEADER_SIZE, dataSize);
    } else if (m_bDebugTraceTag) {
        DMLOG(1,
              "[DumpTagInfo] Wrote [tag header size %d], [data size %d], [buff type %d] [Copy id %d] [flags - %u] "
              "[compenc - %u]",
              PIPE_LINE_TAG_HEADER_SIZE, static_cast<int>(dataSize), static_cast<int>(host.buf_type),
              static_cast<int>(m_uCopyId), host.flags, host.compenc);
    }

    int afId = archFileId;
    if (host.afile_id == 0) {
        TlStoreBE32(tagBytes + kAfileIdOffset, static_cast<uint32_t>(archFileId));
    } else {
        afId = static_cast<int>(host.afile_id);
    }

    // A copy's writer creates each archive file at its first tag (below), and copies
    // what its source holds: it skips nothing.
    const bool auxCopyWriter = m_eUserApplicationType == DM_USER_APPLN_AUXCOPY;
    CDMArchFileInfo* record = nullptr;
    if (!auxCopyWriter) {
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) {
            DMLOG(1, "Unable to get archive file object for afid [%d]", afId);
            return -1;
        }
    }

    const long logical = (host.buf_type == PL_DATA || host.buf_type == PL_COUNTED_DATA_9D)
                             ? static_cast<long>(host.buf_size)
                             : 0;

    pairOffset = static_cast<unsigned long>(next);
    if (next == 0) morePairs = false;

    if (host.buf_type == PL_FS_HDR) {
        if (SetFsHdr(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(tagBytes)) != 0) {
            DMLOG(1, "%s: Failed to set file header.", kCaller);
            return -1;
        }
        if (record != nullptr) {
            const unsigned char* plain = reinterpret_cast<const unsigned char*>(m_fsHdrBuffer.Ptr());
            record->SkipDataFlag = (TlLoadBE64(plain + kFileHeaderFlagsOffset) & ZN_FH_FLAG_SKIP_DATA) != 0;
        }
    }
    // The tags of a skipped file are neither written nor counted until its next file
    // header without the mark.
    if (record != nullptr && record->SkipDataFlag) return 0;

    if (auxCopyWriter) {
        const int rc = StartAuxCopyArchFile(afId, chunkClosed, archFileOffset, flags, ctx);
        if (rc != 0) return rc;
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) return AuxArchFileMissing(afId);
    }

    if (host.buf_type == PL_FS_HDR) {
        const unsigned char* plain = reinterpret_cast<const unsigned char*>(m_fsHdrBuffer.Ptr());
        record->CountedDataFlag = (TlLoadBE32(plain + kFileHeaderAttrOffset) & ZN_FH_ATTR_NOT_COUNTED_MASK) == 0;
    } else if (host.buf_type == PL_SQL_DB_HDR) {
        record->CountedDataFlag = true;
    }

    m_iCurArchFileId = afId;
    if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_CLOSED) {
        DMLOG(1, "The current chunk is already closed. Going to create new.");
        if (CreateNewChunk(afId, chunkClosed) != 0) return -1;
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) {
            DMLOG(1, "Unable to get archive file object for afid [%d]", afId);
            return -1;
        }
    }

    // A copy read through the signature query marks the data of each object it hands
    // on (0x20); the mark is the reader's, and the object is stored as its source holds it.
    if (auxCopyWriter && (host.flags & kTagFlagDedupable) != 0 && (host.flags & kTagFlagSignatureQueryData) != 0) {
        TlStoreBE32(tagBytes + kFlagsOffset, host.flags & ~kTagFlagSignatureQueryData);
    }
    if (m_bCrc32OnMedia) CalcAndStoreCrc32(tagBytes);
    const long uncompressed = static_cast<long>(GetUncompressedBytesForTagHdr(host.buf_type, host.buf_size, record));

    // Where the tag stands in its archive file, from the mover's own count: the chunk
    // metadata index and the objects' records are keyed by it, and a host that does not
    // carry the offset along (or carries another) must not put them out of order.
    m_ullCurTagAFileOffset = static_cast<uint64_t>(record->PhysicalOffsetForChunk + record->PhysicalSizeInChunk);
    const int rc =
        m_bDedupDeviceMode
            ? WriteATagHdrDataPairForTLSIDevice(reinterpret_cast<tag_header_t*>(tagBytes), chunkClosed)
            : WriteATagHdrDataPairLegacy(afId, tagBytes, host, chunkClosed, firstTagOfChunk);
    if (rc != 0) return rc;

    // Signatures stand for nothing in the archive file; the bytes of a dedup-able pair
    // count where they were, whether they end in a container or behind a link. What a
    // source deduplicated itself stands for the object's bytes, which never came.
    const bool sourceDedup = m_bDedupDeviceMode && m_nDedupDeviceParam != 0;
    if (sourceDedup && host.buf_type == PL_FS_SIGNATURE_2) {
        archFileOffset += ClientSignatureStandsFor(tagBytes + PIPE_LINE_TAG_HEADER_SIZE);
        return 0;
    }
    if (host.buf_type == PL_FS_SIGNATURE || host.buf_type == PL_FS_SIGNATURE_2) return 0;
    if (sourceDedup && host.buf_type == PL_DM_SI_LINK) {
        AccountClientLink(afId, tagBytes + PIPE_LINE_TAG_HEADER_SIZE, record, archFileOffset);
        return 0;
    }
    const int64_t physical = static_cast<int64_t>(dataSize) + PIPE_LINE_TAG_HEADER_SIZE;
    archFileOffset += static_cast<unsigned long long>(physical);
    written.physicalBytesWritten += static_cast<int32_t>(physical);
    written.logicalBytesWritten += static_cast<int32_t>(dataSize);
    m_chunkInfo.incrementSize(afId, physical, logical, uncompressed, false, host.stored_size != 0);
    m_ullChunkPhysicalBytes += static_cast<uint64_t>(physical);
    return 0;
}

// ---------------------------------------------------------------------------------
// The container layout's step

int DataMoverSingleInstancer::WriteATagHdrDataPairForTLSIDevice(tag_header_t* tag, bool& chunkClosed) {
    static const char* const kFunc = "WriteATagHdrDataPairForTLSIDevice";
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, tag, sizeof net);
    const uint32_t type = ntohl(net.buf_type);
    // The archive file the per-tag step settled on: the tags of an object keep 0.
    const int afId = ntohl(net.afile_id) != 0 ? static_cast<int>(ntohl(net.afile_id)) : m_iCurArchFileId;
    const bool dedupable = (ntohl(net.flags) & kTagFlagDedupable) != 0;
    const uint32_t storedSize = ntohl(net.stored_size);
    const uint32_t dataSize = storedSize != 0 ? storedSize : ntohl(net.buf_size);
    const uint32_t bufSize = ntohl(net.buf_size);
    const int toWrite = static_cast<int>(dataSize) + PIPE_LINE_TAG_HEADER_SIZE;
    const char* const pair = reinterpret_cast<const char*>(tag);

    if (!m_bDedupDeviceMode || m_pSIFS == nullptr) return -1;

    // Room is asked once per stored entry, not for every tag of an object.
    if (!m_bIsSIData) {
        const long wanted = kMediaSpaceForOneEntry;
        const int rc = checkMediaSpaceAndSpanIfNeeded(afId, wanted, chunkClosed, false);
        if (rc != 0) {
            DMLOG(1, "checkMediaSpaceAndSpan failed. ret [%d]", rc);
            return -1;
        }
        if (m_pSIFS == nullptr) return -1;
    }

    // After the room check: a chunk cut there is the one this tag, and its index entry,
    // go into.
    if (NoteArchiveFileOfChunk(afId) != 0) return -1;
    if (!HoldWrittenTagNumber(type, dedupable, afId, TlLoadBE64(pair + offsetof(_PIPE_LINE_TAG_HEADER, seq_no)),
                              type == PL_FS_SIGNATURE_2 && ClientAnswerOnlySetsThreshold(pair, dataSize)))
        return -1;

    if (IsFileOrDatabaseHeader(type)) {
        if (dedupable) return -1;
        m_ullLastFileHdrAFileOffset = m_ullCurTagAFileOffset;
        const long long metaOffset = m_pSIFS->GetMetaDataFileOffset();
        if (metaOffset == -1) {
            DMLOG(1, "%s:%d Cannot get the metadata and non si data file offsets", kFunc, __LINE__);
            return -1;
        }
        // Where the header tag will stand once every block before it is written out;
        // dedup data without a signature before it becomes plain data in front of it.
        uint64_t at = static_cast<uint64_t>(metaOffset) + static_cast<uint64_t>(m_BytesInMetadataBuf);
        if (m_bIsSIData && m_pCurBlk != nullptr) at += m_pCurBlk->BytesUsed;
        SChunkMetaDataIndexEntry entry;
        entry.AFileOffset = m_ullCurTagAFileOffset;
        entry.MetaOffset = at;
        entry.DataOffset = 0;
        DMLOG(3, "**MetaIdxEntrydat**[AOffset - %llu ][MOffset - %llu ] [Chunk -  %llu]",
              static_cast<unsigned long long>(entry.AFileOffset), static_cast<unsigned long long>(entry.MetaOffset),
              static_cast<unsigned long long>(m_chunkInfo.getChunkId()));
        if (m_pSIFS->AddChunkMetaDataIndexEntry(entry) != 0) {
            DMLOG(1, "%s:%d Cannot Add the index entry.", kFunc, __LINE__);
            char text[768];
            std::snprintf(text, sizeof text,
                          "**ERROR** %s: Cannot add the chunk metadata index entry of archive file %d at offset [%llu] "
                          "in chunk [%lld]: %s",
                          kFunc, afId, static_cast<unsigned long long>(entry.AFileOffset),
                          static_cast<long long>(m_chunkInfo.getChunkId()), m_pSIFS->GetLastErrorMessage().c_str());
            return FailWithMediaCause(text);
        }
    }

    // A stream that is not deduplicated goes straight into the metadata file.
    if (m_nDedupDeviceParam == 0) {
        if (type == PL_DM_SI_LINK) return -1;
        if (type == PL_FS_SIGNATURE || type == PL_FS_SIGNATURE_2) {
            DMLOG(1, "%s:%d Received a PL_FS_SIGNATURE when none was expected. AfId [%d]", kFunc, __LINE__, afId);
            return -1;
        }
        int endOfMedia = 0;
        if (m_pSIFS->WriteToMetaData(pair, toWrite, &endOfMedia) != toWrite) {
            DMLOG(1, "%s:%d Cannot write [%d] bytes to the meta data file", kFunc, __LINE__, toWrite);
            return -1;
        }
        return 0;
    }

    if (type == PL_FS_SIGNATURE) {
        if (!m_bIsSIData) {
            DMLOG(1, "%s:%d Received a PL_FS_SIGNATURE without dedup data before it. AfId [%d]", kFunc, __LINE__, afId);
            return -1;
        }
        if (dataSize < sizeof(SPlSignatureBuffer)) {
            DMLOG(1, "%s:%d Signature buffer of [%u] bytes is shorter than [%u]. AfId [%d]", kFunc, __LINE__, dataSize,
                  static_cast<unsigned int>(sizeof(SPlSignatureBuffer)), afId);
            return -1;
        }
        // The pair may sit anywhere in the host's buffer: the signature is read through
        // an aligned copy.
        SPlSignatureBuffer sig;
        std::memcpy(&sig, pair + PIPE_LINE_TAG_HEADER_SIZE, sizeof sig);
        if (m_pCurBlk != nullptr) m_pCurBlk->LinkTagSeqNo = TlLoadBE64(pair + offsetof(_PIPE_LINE_TAG_HEADER, seq_no));
        if (!OnPlFsSignature(&sig, static_cast<unsigned int>(afId))) {
            DMLOG(1, "%s:%d Cannot process the signature buffer.", kFunc, __LINE__);
            return -1;
        }
        m_bIsSIData = false;
        return 0;
    }

    // The source already asked the database about the object: its answer closes the
    // object (or stands in for it).
    if (type == PL_FS_SIGNATURE_2) {
        if (dataSize < sizeof(SIDBQueryAndInsertSignaturesResponseParam)) {
            DMLOG(1, "%s:%d Client-side signature of [%u] bytes is shorter than [%u]. AfId [%d]", kFunc, __LINE__,
                  dataSize, static_cast<unsigned int>(sizeof(SIDBQueryAndInsertSignaturesResponseParam)), afId);
            return -1;
        }
        if (!OnPlFsCLDedupSignature(const_cast<char*>(pair) + PIPE_LINE_TAG_HEADER_SIZE,
                                    static_cast<unsigned int>(afId), chunkClosed)) {
            DMLOG(1, "%s:%d [ERROR]Cannot process the CLDEDUP-signature buffer.", kFunc, __LINE__);
            return -1;
        }
        m_bIsSIData = false;
        return 0;
    }

    // A link the client built is one whole 304-byte unit and never dedup data.
    const bool clientLink = type == PL_DM_SI_LINK;
    if (clientLink && (dedupable || toWrite != SI_LINK_UNIT_SIZE)) return -1;

    // A non-dedup pair must fit one metadata block: it cannot be split across two.
    const bool plain = !dedupable;
    if (plain && static_cast<uint32_t>(toWrite) > m_uMinDedupBlkSize) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "**ERROR** %s: Tag of type [%u] of archive file %d takes [%d] bytes, more than a metadata block "
                      "of [%u] bytes holds",
                      "DataMoverSingleInstancer::WriteATagHdrDataPairForTLSIDevice", type, afId, toWrite,
                      m_uMinDedupBlkSize);
        DMLOG(1, "%s", text);
        ReportFailure(kErrInvalidBufferSize, text, kJprInvalidBufferSize, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }

    if (m_pCurBlk == nullptr) {
        const int rc = AllocDataBlock(m_bIsSIData ? DATA_BLOCK_TYPE_DEDUP : DATA_BLOCK_TYPE_NON_DEDUP, __LINE__);
        if (rc != 0) {
            DMLOG(1, "%s [%d]: AllocBlock returned failure. iRet [%d]", kFunc, __LINE__, rc);
            return -1;
        }
    }

    int mediaFull = 0;
    if (!m_bIsSIData) {
        if (m_pCurBlk->Type != DATA_BLOCK_TYPE_NON_DEDUP) return -1;
        if (dedupable) {
            int rc = SubmitDataBlock();
            if (rc != 0) {
                DMLOG(1, "%s [%d]: Unable to submit data block. iRet [%d]", kFunc, __LINE__, rc);
                return -1;
            }
            rc = AllocDataBlock(DATA_BLOCK_TYPE_DEDUP, __LINE__);
            if (rc != 0) {
                DMLOG(1, "%s [%d]: AllocDataBlock returned failure. iRet [%d]", kFunc, __LINE__, rc);
                return -1;
            }
            if (m_pCurBlk == nullptr || m_pCurBlk->BytesUsed != 0) return -1;
            m_ullDedupLogicalBytes = 0;
            if (WriteToDataFileCache(pair, toWrite, &mediaFull) != toWrite) {
                DMLOG(1, "%s:%d Cannot write [%d] bytes to the meta data file", kFunc, __LINE__, toWrite);
                return -1;
            }
            m_ullDedupLogicalBytes += bufSize;
        } else if (AppendNonDedupPair(pair, toWrite, false) != 0) {
            return -1;
        } else if (clientLink && HandOnClientLink(toWrite) != 0) {
            return -1;
        }
    } else {
        if (m_pCurBlk->Type != DATA_BLOCK_TYPE_DEDUP) return -1;
        if (dedupable) {
            if (WriteToDataFileCache(pair, toWrite, &mediaFull) != toWrite) {
                DMLOG(1, "%s:%d Cannot write [%d] bytes to the metadata file.", kFunc, __LINE__, toWrite);
                return -1;
            }
            m_ullDedupLogicalBytes += bufSize;
        } else {
            // The dedup data gathered so far gets no signature: it is stored as it came.
            m_pCurBlk->Type = DATA_BLOCK_TYPE_NON_DEDUP;
            m_BytesInMetadataBuf += static_cast<int32_t>(m_pCurBlk->BytesUsed);
            if (AppendNonDedupPair(pair, toWrite, true) != 0) return -1;
            if (clientLink && HandOnClientLink(toWrite) != 0) return -1;
        }
    }

    m_bIsSIData = dedupable;
    return 0;
}

// The numbers a restore holds in order in the metadata file: the stream's own tags as
// they stand, and each object's link, which carries its signature tag's number. An
// object's own tags go into a container and are not counted; dedup data that no
// signature closes is stored as plain tags in front of the tag that follows it, and is.
// A stream that is not deduplicated goes into the metadata file whole. The answer a
// source sends for an object it asked the database about becomes that object's link and
// is counted as a signature is.
bool DataMoverSingleInstancer::HoldWrittenTagNumber(uint32_t type, bool dedupable, int afId, uint64_t seqNo,
                                                    bool answerOnlySetsThreshold) {
    static const char* const kFunc = "DataMoverSingleInstancer::WriteATagHdrDataPair";
    if (m_nDedupDeviceParam == 0) return WrittenTagFollows(afId, seqNo, kFunc);
    if (type == PL_FS_SIGNATURE) {
        m_unsignedDedupSeqNos.clear();
        return WrittenTagFollows(afId, seqNo, kFunc);
    }
    if (type == PL_FS_SIGNATURE_2) {
        // An answer that only sets the commit threshold writes nothing; any other one
        // becomes a link, which carries the answer's number.
        m_unsignedDedupSeqNos.clear();
        m_ullClientSignatureSeqNo = seqNo;
        return answerOnlySetsThreshold || WrittenTagFollows(afId, seqNo, kFunc);
    }
    if (dedupable) {
        if (!m_bIsSIData) m_unsignedDedupSeqNos.clear();
        m_unsignedDedupSeqNos.push_back(seqNo);
        return true;
    }
    if (m_bIsSIData) {
        for (uint64_t stored : m_unsignedDedupSeqNos)
            if (!WrittenTagFollows(afId, stored, kFunc)) return false;
    }
    m_unsignedDedupSeqNos.clear();
    return WrittenTagFollows(afId, seqNo, kFunc);
}

// Multiplexed archive files share the chunk: their offsets would collide in the chunk
// metadata index (keyed by archive-file offsets alone), so a chunk that receives tags of
// a second archive file keeps none and its restores scan. Called for every tag of the
// container layout once the chunk it goes into is settled.
int DataMoverSingleInstancer::NoteArchiveFileOfChunk(int afId) {
    if (m_iChunkIndexAfId == afId) return 0;
    if (m_iChunkIndexAfId == 0) {
        m_iChunkIndexAfId = afId;
        return 0;
    }
    m_iChunkIndexAfId = -1;
    if (m_pSIFS == nullptr || m_pSIFS->DropChunkMetaDataIndex() == 0) return 0;
    // A kept index could send a restore of one archive file into another's data.
    char text[768];
    std::snprintf(text, sizeof text,
                  "**ERROR** %s: Cannot drop the chunk metadata index of chunk [%lld], which archive file %d shares "
                  "with another: %s",
                  "DataMoverSingleInstancer::WriteATagHdrDataPairForTLSIDevice",
                  static_cast<long long>(m_chunkInfo.getChunkId()), afId, m_pSIFS->GetLastErrorMessage().c_str());
    return FailWithMediaCause(text);
}

int DataMoverSingleInstancer::AppendNonDedupPair(const char* pair, int toWrite, bool afterDedupData) {
    int mediaFull = 0;
    if (WriteToMetaDataCache(pair, toWrite, &mediaFull) == toWrite) return 0;
    if (afterDedupData) {
        DMLOG(1, "%s:%d Cannot write [%d] bytes to the metadata file.", "WriteATagHdrDataPairForTLSIDevice", __LINE__,
              toWrite);
    } else {
        DMLOG(1, "%s:%d Cannot write [%d] bytes to the meta data file", "WriteATagHdrDataPairForTLSIDevice", __LINE__,
              toWrite);
    }
    return -1;
}
