// Chunk open for reading and seeking of the deduplicating mover.
//
// Before the first tag of a chunk is read, OpenChunkSpecific readies the reader for it:
// metadata window emptied, no object open, the reader on the metadata side. Seek moves
// the restore position of the open archive file to a physical or logical archive-file
// offset. A chunk with a chunk metadata index is entered straight at a file header's
// position in the metadata file; anything else is reached by reading forward tag by
// tag. Reading forward passes whole linked objects by their sizes without opening
// them, and opens the one the offset lies in, so that the next read continues inside
// it.
#include <cstdio>
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

const char kOpenChunkTag[] = "DataMoverSingleInstancer::OpenChunkSpecific";
const char kSeekTag[] = "Seek";

constexpr int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
// Job-mode bit of the second phase of a data verification.
constexpr unsigned int kJobModeDataVerfPhase2 = 0x2;
// Restore type of an index restore.
constexpr int kRestoreTypeIndex = 1;
// Job types whose seeks are not remembered.
constexpr int kJobTypeNoSeekRecord1 = 13;
constexpr int kJobTypeNoSeekRecord2 = 104;
// A tag that cannot be read where the chunk says it is: the chunk is damaged.
constexpr int kPendingReasonBadChunkData = 0x2800007d;
// Damaged data (a link of the wrong length).
constexpr int kErrDamagedData = 0x4b4;
// The version text of chunks whose data-file names do not lead to their objects.
const char kOldVersionText[] = "5.9.0";
// The second kind of data tag besides PL_DATA, whose data a seek reads where the reader
// stands.
constexpr uint32_t kPlDataTag125 = 0x125;

// Buffer types of the deduplicated layout that a seek handles itself.
constexpr uint32_t kPlSiMetadataOffsetHdr = 0x8A;
constexpr uint32_t kPlSiRefHdrStart = 0x8B;
constexpr uint32_t kPlSiRefHdrEnd = 0x8C;
constexpr uint32_t kPlSiLink = 0x8D;
constexpr uint32_t kPlSiStart = 0x8E;
constexpr uint32_t kPlSiEnd = 0x8F;

// Logical bytes a tag stands for, as the write path counted them.
int64_t LogicalBytesOf(const _PIPE_LINE_TAG_HEADER& host) {
    return (host.buf_type == PL_DATA || host.buf_type == PL_COUNTED_DATA_9D) ? static_cast<int64_t>(host.buf_size)
                                                                              : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Chunk open

int DataMoverSingleInstancer::OpenChunkSpecific() {
    // Nothing is read from a chunk whose metadata file is not the one the store recorded.
    if (HoldChunkAgainstRecord() != 0) return -1;
    m_nMetaReadValid = -1;
    m_nMetaReadIndex = 0;
    m_bUsingPrimaryFile = false;
    if (m_pSIFS != nullptr) m_blockSize = static_cast<int32_t>(MediaVolBlockSize());

    if (m_bUseLookAhead) {
        if (m_pSIFS != nullptr && m_pSIFS->IsTapeSI()) {
            DMLOG(1, "Turning off read ahead because this is tape dedup.");
            m_bUseLookAhead = false;
        } else if ((m_eJobMode & kJobModeDataVerfPhase2) != 0) {
            DMLOG(1, "Turning off read ahead for data verf. phase-2.");
            m_bUseLookAhead = false;
        }
    }

    if (m_nRestoreTypeIndex == kRestoreTypeIndex) {
        DMLOG(1, "%s:Disabling Readless mode for Index Restore ", kOpenChunkTag);
        if (m_bNewReadless) {
            DMLOG(1, "%s:Disabling Srcside-dedup for Index Restore ", kOpenChunkTag);
            DMLOG(1, "%s:Disabling CacheDB for Index Restore ", kOpenChunkTag);
        }
        m_bReadlessMode = false;
        m_bNewReadless = false;
    }

    if (m_bReadlessMode) {
        if (InitLinkCheckQueue() != 0) return -1;
        if (!m_bUseLookAhead && CleanupAsyncLinkCheckQueue() != 0) {
            DMLOG(1, "%s: Cannot discard off lookahead link check messages.", kOpenChunkTag);
            return -1;
        }
    }

    if (m_bUseLookAhead && InitLookAheadReader() != 0) return -1;

    // With the signature query an object may stay open across a chunk only while the
    // write path's archive file is another one than the archive file read last.
    if (m_bProcessingLink && m_bNewReadless && m_iLastReadCloseArchFileId == m_iCurArchFileId) {
        DMLOG(1, "%s: [ERROR] m_bProcessingLink found true while openning new chunk", kOpenChunkTag);
        return -1;
    }
    // A corrupted-chunk substitution whose bytes are not all served belongs to this
    // chunk: the next one cannot be read behind it.
    if (m_bProcessingCorruptedBytes) {
        DMLOG(1, "%s: Found partial corrupted bytes buffer at end of chunk.", kOpenChunkTag);
        return -1;
    }
    ResetAuxCopyReader();

    m_nReaderState = eReadFromMetaData;
    m_bObjectOpenedInChunk = false;
    m_bLinksSeen = false;
    m_bProcessingLink = false;
    m_bObjectInMemory = false;
    StopObjectPrefetch();
    m_nFruitlessPrefetchRuns = 0;
    m_bHeldBackTagValid = false;
    m_ullReadlessLinks = 0;
    m_ullReadlessBytesSaved = 0;
    return 0;
}

// ---------------------------------------------------------------------------------
// The chunk metadata index

int DataMoverSingleInstancer::GetMetadataOffset(unsigned long long afOffset, unsigned long long& metaOffset) {
    // The read-ahead thread's link reader looks offsets up too; the two mover locks are
    // not taken here.
    TlCriticalSectionLock lock(&m_csMetaIdxLookup);
    const int version = m_pSIFS != nullptr ? m_pSIFS->GetChunkMetaDataIndexFileVersion() : -1;
    if (version == -1) {
        DMLOG(1, "Seek starting from the beginning of the chunk.MetaDataIndex File Version is -1");
        return 1;
    }
    if (version <= 2) {
        SChunkMetaDataIndexEntry90 entry;
        if (m_pSIFS->SearchChunkMetaDataIndex90(afOffset, entry) != 0) return 2;
        metaOffset = entry.MetaOffset;
        return 0;
    }
    SChunkMetaDataIndexEntry entry;
    if (m_pSIFS->SearchChunkMetaDataIndex(afOffset, entry) != 0) return 3;
    metaOffset = entry.MetaOffset;
    return 0;
}

// ---------------------------------------------------------------------------------
// Seek

void DataMoverSingleInstancer::RecordSeekOffset(long long offset) {
    const int jobType = GetJobType(m_jobContext.jobId);
    if (jobType != kJobTypeNoSeekRecord1 && jobType != kJobTypeNoSeekRecord2) m_llLastSeekOffset = offset;
}

int DataMoverSingleInstancer::Seek(long long offset, bool logical) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(m_jobContext.jobId)) return -1;
    DMStateStack stateGuard(this, DM_SEEK);
    // The reader moves: the next tag read starts the count of tags in order.
    m_lastTagSeqNoInChunk = 0;
    // The open object's data is no longer read in one pass: its check reads it whole.
    ObjectCaptureInterrupted();
    // What was read ahead of the old position is of no use at the new one; the next
    // object the mover reads itself starts the prefetcher again.
    StopObjectPrefetch();

    // A physical seek reads from the metadata side; a logical one goes on from where the
    // last data read stood. An object that is open stays open: a scan from here reads
    // on inside it.
    if (logical) {
        m_nReaderState = m_nPrevReaderState;
    } else if (!m_bProcessingLink) {
        m_nReaderState = eReadFromMetaData;
    }

    const int afId = m_nOpenArchFileId;
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (record == nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, "**ERROR** Could not find the archive file info in map for arch file id %d",
                      afId);
        SetErrorString(text);
        setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
        return -1;
    }
    DMLOG(3, "Request to seek to offset=%lld current physical=%lld current logical=%lld", offset,
          static_cast<long long>(record->PhysicalReadOffset), static_cast<long long>(record->LogicalReadOffset));

    {
        const int64_t current = logical ? record->LogicalReadOffset : record->PhysicalReadOffset;
        const int64_t start = logical ? record->LogicalOffsetForChunk : record->PhysicalOffsetForChunk;
        const int64_t size = logical ? record->LogicalSizeInChunk : record->PhysicalSizeInChunk;
        const bool opened = m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_OPENED;
        const bool cloudLaptop = m_bCloudLaptopClient || record->IsCloudLaptopAF;
        bool needChunk = !opened || offset < current || offset >= start + size;
        if (cloudLaptop && opened && record->PhysicalSizeInChunk == 0) needChunk = false;
        if (needChunk) {
            if (logical) {
                DMLOG(1, "Opening new chunk. offset=%lld current physical=%lld current logical=%lld", offset,
                      static_cast<long long>(record->PhysicalReadOffset),
                      static_cast<long long>(record->LogicalReadOffset));
            }
            // Nothing held back by an earlier seek belongs to the chunk opened now.
            m_bSavedTagHeader = false;
            // A seek to the start before any chunk was read opens the archive file's
            // first chunk, as the first read would; an archive file that received no
            // data has none, and stands at its end at once, as its first read does.
            const bool atStart = offset == 0 && !opened && m_chunkInfo.getChunkId() == 0;
            const int rc = openNewChunk(afId, offset, logical, !atStart, 0, nullptr);
            if (rc != 0) {
                DMLOG(1, "Seek(): Failed to open new chunk for offset=%lld   ", offset);
                return rc;
            }
            if (atStart && m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED) {
                DMLOG(1, "Seek(): The archive file %d has no chunk: nothing to read from offset 0", afId);
                RecordSeekOffset(offset);
                return 0;
            }
            record = m_chunkInfo.getArchFilePtrFromMap(afId);
            if (record == nullptr) {
                setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
                return -1;
            }
            if (m_pSIFS != nullptr) m_blockSize = static_cast<int32_t>(MediaVolBlockSize());
            m_nMetaReadValid = -1;
            m_nMetaReadIndex = 0;
            if (!m_bWebStorage && m_pSIFS != nullptr) {
                std::string version;
                if (m_pSIFS->GetMeridelVersionFromChunkMapTrailer(m_chunkInfo.getChunkId(), version) == 1 &&
                    version.find(kOldVersionText) != std::string::npos && m_bSIDirectSeek) {
                    m_bSIDirectSeek = false;
                    DMLOG(1,
                          "Direct Seek using file names will not be used for chunk (%lld) as Chunk was written in "
                          "Meridel version 5.9 ",
                          static_cast<long long>(m_chunkInfo.getChunkId()));
                }
            }
        }
    }

    if ((logical ? record->LogicalReadOffset : record->PhysicalReadOffset) == offset) {
        RecordSeekOffset(offset);
        return 0;
    }

    if (m_bReadlessMode && !m_bUseLookAhead && CleanupAsyncLinkCheckQueue() != 0) {
        DMLOG(1, "%s: Cannot cleanup the link check queue.", kSeekTag);
        return -1;
    }

    // Where the seek starts, for the chunk's read count.
    const int64_t physicalAtStart = record->PhysicalReadOffset;

    bool scan = !m_bSIDirectSeek;
    if (m_bSIDirectSeek) {
        if (logical) {
            DMLOG(1, "seekForZeroSizedFiles set to true. m_bTLSIDevice [%d]", m_bDedupDeviceMode ? 1 : 0);
            scan = true;
        } else if (!m_bDedupDeviceMode || m_pSIFS == nullptr || !m_pSIFS->ChunkMetaDataIndexExists()) {
            const int rc = DirectSeekByDataFileName(offset, *record);
            if (rc < 0) return -1;
            scan = rc == 0;
        } else {
            scan = !DirectSeekByIndex(offset, *record);
        }
    }

    if (scan && ScanTo(offset, logical, afId) != 0) return -1;

    record = m_chunkInfo.getArchFilePtrFromMap(afId);
    const bool landed = record != nullptr && (logical ? record->LogicalReadOffset <= offset
                                                      : record->PhysicalReadOffset == offset);
    if (!landed) {
        char text[256];
        std::snprintf(text, sizeof text, "Seek-Read failed offset=%lld logical=%lld physical=%lld chunk=%lld", offset,
                      record != nullptr ? static_cast<long long>(record->LogicalReadOffset) : -1LL,
                      record != nullptr ? static_cast<long long>(record->PhysicalReadOffset) : -1LL,
                      static_cast<long long>(m_chunkInfo.getChunkId()));
        ReportFailure(DM_ERR_SEEK, text, DM_JPR_SEEK, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    // The chunk's read count follows the distance the seek moved the reader.
    m_chunkInfo.IncrementChunkReadSize2(record->PhysicalReadOffset - physicalAtStart, 0);
    RecordSeekOffset(offset);
    if (m_bProcessingLink) m_bSeekInsideLink = true;
    DMLOG(3, "Seek is successful. offset=%lld current physical=%lld current logical=%lld", offset,
          static_cast<long long>(record->PhysicalReadOffset), static_cast<long long>(record->LogicalReadOffset));
    if (logical) {
        m_nSeekDiscardBytes = static_cast<int32_t>(offset - record->LogicalReadOffset);
        DMLOG(1, "Seek discard bytes [%d]", m_nSeekDiscardBytes);
    }
    return 0;
}

// The position a direct seek leaves: the reader at a tag header of the metadata file,
// no object open, nothing held back.
void DataMoverSingleInstancer::TakeDirectSeekPosition(long long offset, unsigned long long metaOffset,
                                                      CDMArchFileInfo& record) {
    record.PhysicalReadOffset = offset;
    m_nReaderState = eReadFromMetaData;
    m_ullMetaDataOffset = metaOffset;
    m_bUsingPrimaryFile = false;
    // An object served by the look-ahead reader is left: its link goes back.
    ReleaseCurLookAheadLink();
    m_bProcessingLink = false;
    m_bObjectInMemory = false;
    m_bSavedTagHeader = false;
    // A tag a readless read held back behind its link checks was read at the old
    // position: served after the seek, it would stand in front of the tag sought to.
    m_bHeldBackTagValid = false;
}

int DataMoverSingleInstancer::DirectSeekByDataFileName(long long offset, CDMArchFileInfo& record) {
    long long metaOffset = 0;
    if (m_pSIFS == nullptr ||
        m_pSIFS->GetMetaDataSeekOffset(offset, m_chunkInfo.getChunkId(), metaOffset) != 1) {
        DMLOG(3,
              "Can't find data file name with archive file offset=%lld... Could be a file with no single instancable "
              "data or zero size...will seek through meta file using original scheme",
              offset);
        return 0;
    }
    DMLOG(3, "Directly Seeking to Meta offset (%lld) in MetaData File for current CHUNK ID (%lld).", metaOffset,
          static_cast<long long>(m_chunkInfo.getChunkId()));
    if (m_pSIFS->SetSeekOffset(metaOffset) != 1) {
        char text[128];
        std::snprintf(text, sizeof text, "Seek-Read failed. offset=%lld", offset);
        SetErrorString(text);
        return -1;
    }
    m_nMetaReadValid = -1;
    m_nMetaReadIndex = 0;
    TakeDirectSeekPosition(offset, static_cast<unsigned long long>(metaOffset), record);
    return 1;
}

bool DataMoverSingleInstancer::DirectSeekByIndex(long long offset, CDMArchFileInfo& record) {
    unsigned long long metaOffset = 0;
    const int rc = GetMetadataOffset(static_cast<unsigned long long>(offset), metaOffset);
    if (rc != 0) {
        DMLOG(1, "Seek starting from the beginning. Seek Offset [%lld]. physical read offset [%lld] iRet [%d]", offset,
              static_cast<long long>(record.PhysicalReadOffset), rc);
        return false;
    }
    if (m_pSIFS->SetSeekOffset2(metaOffset, 0) != 0) {
        DMLOG(3, "SetSeekOffset2 failed to seek to offset [%llu] in the metadata file", metaOffset);
        return false;
    }
    TakeDirectSeekPosition(offset, metaOffset, record);
    return true;
}

// Reads forward from the current position until the offset is reached or passed. 0
// when the scan ended (whether it reached the offset is the caller's test), -1 when the
// seek must fail at once.
int DataMoverSingleInstancer::ScanTo(long long offset, bool logical, int afId) {
    auto shortRead = [&]() {
        char text[128];
        std::snprintf(text, sizeof text, "Seek-Read failed. offset=%lld", offset);
        SetErrorString(text);
    };
    auto fail = [&]() {
        m_bSeeking = false;
        return -1;
    };

    m_bSeeking = true;
    for (;;) {
        CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) break;
        int64_t& physical = record->PhysicalReadOffset;
        int64_t& logicalNow = record->LogicalReadOffset;
        if ((logical ? logicalNow : physical) >= offset) break;

        // The next tag header: one a logical seek held back, else the next of the stream.
        char net[kTagHeaderSize];
        if (m_bSavedTagHeader) {
            std::memcpy(net, m_savedTagHeader, sizeof net);
            m_bSavedTagHeader = false;
        } else if (ReadDataSpecific(net, kTagHeaderSize, eTagHdr, eReadFromMetaData, afId) != kTagHeaderSize) {
            shortRead();
            break;
        }
        _PIPE_LINE_TAG_HEADER host;
        _PIPE_LINE_TAG_HEADER wire;
        std::memcpy(&wire, net, sizeof wire);
        if (DmConvertFromNtoHTagHeader(&host, &wire, 2, "DataMoverSingleInstancer::Seek", afId) != 0) {
            MarkSfileChunkBad();
            LogPrimaryFileDetails();
            SetJobPendingReason(kPendingReasonBadChunkData, DM_MSG_TYPE_FAILURE, 0, nullptr);
            return fail();
        }
        const uint32_t type = host.buf_type;
        const uint32_t dataSize = TagDataSize(host);
        if (logical) {
            DMLOG(15,
                  "Tag header buf_type=%d offset=%lld current physical=%lld current logical=%lld , m_prim [%d], si "
                  "mode [%d] size [%d]",
                  static_cast<int>(type), offset, static_cast<long long>(physical),
                  static_cast<long long>(logicalNow), m_bUsingPrimaryFile ? 1 : 0, m_nReaderState,
                  static_cast<int>(dataSize));
        }

        if (type >= kPlSiMetadataOffsetHdr && type <= kPlSiEnd) {
            // The offset header carries a 64-bit offset; a shorter one is not read.
            const bool tooShort = type == kPlSiMetadataOffsetHdr && dataSize < sizeof(uint64_t);
            if (tooShort ||
                (dataSize > 0 &&
                 ReadDataSpecific(m_pSeekBuffer, static_cast<int>(dataSize), eTagData, eReadFromMetaData, afId) !=
                     static_cast<int>(dataSize))) {
                shortRead();
                break;
            }
            char* data = dataSize > 0 ? m_pSeekBuffer : nullptr;
            switch (type) {
            case kPlSiMetadataOffsetHdr:
                physical = static_cast<int64_t>(TlLoadBE64(m_pSeekBuffer));
                m_nReaderState = eReadFromMetaData;
                break;
            case kPlSiRefHdrStart:
                m_nReaderState = eReadFromDataFile;
                break;
            case kPlSiRefHdrEnd:
                m_nReaderState = eReadFromMetaData;
                break;
            case kPlSiStart:
                if (!OnPlSiStart(data)) return fail();
                break;
            case kPlSiEnd:
                if (!OnPlSiEnd(data)) return fail();
                break;
            case kPlSiLink:
                if (ScanLink(host, offset, logical, *record) != 0) return fail();
                break;
            default:
                break;
            }
            continue;
        }

        if (logical) {
            DMLOG(15,
                  "Tag data buf_type=%d offset=%lld current physical=%lld current logical=%lld , m_prim [%d], si mode "
                  "[%d] size [%d]",
                  static_cast<int>(type), offset, static_cast<long long>(physical),
                  static_cast<long long>(logicalNow), m_bUsingPrimaryFile ? 1 : 0, m_nReaderState,
                  static_cast<int>(dataSize));
        }
        const int64_t logicalBytes = LogicalBytesOf(host);
        if (logical && offset < logicalNow + logicalBytes) {
            // The offset lies inside this tag's data: the tag is read again from its header.
            std::memcpy(m_savedTagHeader, net, sizeof net);
            m_bSavedTagHeader = true;
            DMLOG(1, "Seek is inside tag data.buf_type=%d offset=%lld current physical=%lld current logical=%lld",
                  static_cast<int>(type), offset, static_cast<long long>(physical),
                  static_cast<long long>(logicalNow));
            break;
        }

        // Where the data of the tag lies. Data tags of an object opened in this chunk come
        // from its container, plain ones from the metadata side (after an object as
        // before one); in a reference header's data file a physical seek leaves them.
        bool read = true;
        DMReadFrom from = eReadFromDataFile;
        if (type == PL_DATA || type == kPlDataTag125) {
            const bool fromReaderState = m_nReaderState == eReadFromMetaData ||
                                         m_nReaderState == eReadFromMetaDataAfterObject ||
                                         (m_bUsingPrimaryFile && (m_bObjectOpenedInChunk || m_bLinksSeen)) ||
                                         (logical && m_nReaderState == eReadFromLinkedData);
            if (!fromReaderState) {
                if (logical) {
                    from = eReadFromMetaData;
                } else {
                    read = false;
                }
            }
        }
        if (read && dataSize > 0 &&
            ReadDataSpecific(m_pSeekBuffer, static_cast<int>(dataSize), eTagData, from, afId) !=
                static_cast<int>(dataSize)) {
            shortRead();
            break;
        }
        physical += kTagHeaderSize + static_cast<int64_t>(dataSize);
        logicalNow += logicalBytes;
    }
    m_bSeeking = false;
    return 0;
}

// A link met by the scan (its data in the seek buffer): passed whole when the object
// ends at or before the offset, else opened so that the scan reads on inside it. 0 or
// -1.
int DataMoverSingleInstancer::ScanLink(const _PIPE_LINE_TAG_HEADER& host, long long offset, bool logical,
                                       CDMArchFileInfo& record) {
    if (TagDataSize(host) != sizeof(SILinkHdr)) {
        char text[160];
        std::snprintf(text, sizeof text, "**ERROR** A link of %u bytes instead of %u found while seeking.",
                      TagDataSize(host), static_cast<unsigned>(sizeof(SILinkHdr)));
        DMLOG(1, "%s", text);
        ReportFailure(kErrDamagedData, text, kPendingReasonBadChunkData, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    SILinkHdr* link = reinterpret_cast<SILinkHdr*>(m_pSeekBuffer);
    const uint32_t version = TlNetToHost32(link->Version);
    if (version != SI_LINK_VERSION) {
        DMLOG(1, "Unknown PL_DM_SI_LINK version [%d] found.", static_cast<int>(version));
        return -1;
    }
    const uint64_t physicalSize = GetLinkedDataPhysicalSizeNBO(link);
    // The skip test and the step over the object use one logical size, so that a link
    // that records no logical size of its own is passed by what it holds.
    const uint64_t logicalSize = GetLinkedDataLogicalSizeNBO(link);
    const int64_t end = logical ? record.LogicalReadOffset + static_cast<int64_t>(logicalSize)
                                : record.PhysicalReadOffset + static_cast<int64_t>(physicalSize);
    if (end <= offset) {
        CPrimaryRecord primary = link->Primary;
        ConvertToHostByteOrder(&primary);
        record.PhysicalReadOffset += static_cast<int64_t>(physicalSize);
        record.LogicalReadOffset += static_cast<int64_t>(logicalSize);
        DMLOG(3, "Size [%lld], Tag Hdrs [%d], Total Size [%llu]", static_cast<long long>(primary.Size),
              static_cast<int>(primary.TagHdrs), static_cast<unsigned long long>(physicalSize));
        return 0;
    }
    _PIPE_LINE_TAG_HEADER tag = host;
    if (!OnPlSiLink(&tag, m_pSeekBuffer)) {
        DMLOG(1, "Cannot open link. Curr Offset [%lld]",
              static_cast<long long>(logical ? record.LogicalReadOffset : record.PhysicalReadOffset));
        return -1;
    }
    return 0;
}
