// The restore read path of the deduplicating mover: the tag loop, the read sources and
// the accounting of what a restore read hands back.
//
// A deduplicated chunk does not hold the stream as it was written: its metadata file
// holds the stream's tags with the data of plain tags, and one link in place of every
// stored object. Each Read returns either the next tag header or the data of the header
// returned last. Links never reach the caller: the loop opens the object a link names
// and returns the object's own tags until its end tag, then goes on with the metadata
// file. Control tags (offset tags, reference headers, object framing) are consumed here.
//
// Every size that comes from media is bounded before it sizes a read: a data read is at
// most 64 KiB, and a link's data must be exactly one link record, so that a damaged
// chunk fails the restore instead of being misread.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

constexpr int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
// The largest data read: one whole tag of the backup pipeline.
constexpr int kMaxDataRead = PIPE_LINE_TAG_MAX_SIZE;
// Data of a client-side signature tag: the signature query's response record.
constexpr int kClientSignatureDataSize = 240;
// Damaged deduplicated data: the mover's error number and the job's pending reason.
constexpr int kErrDamagedData = 0x4b4;
constexpr int kJprDamagedData = 0x2800007d;
// Job mode bit: return tag headers as stored, links unresolved.
constexpr uint32_t kJobModeNoQuery = 0x4;

bool IsControlTag(uint32_t type) { return type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END; }

// The legacy layout's writer stored its offset tags without a CRC before it stored one
// with each, also in chunks flagged as written with CRCs. The reader takes nothing from
// an offset tag's data, so such a tag is passed without a check instead of failing the
// restore of an undamaged chunk (and marking it bad).
bool IsOffsetTagWithoutCrc(const char* tagHeaderNBO) {
    return TlLoadBE32(tagHeaderNBO + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)) == PL_DM_SI_METADATA_OFFSET_HDR &&
           StoredTagCrc32(tagHeaderNBO) == 0;
}

// The tag belongs to another archive file of a multiplexed chunk. A tag without an
// archive file id belongs to the one being read.
bool IsOtherArchFile(const tag_header_t& host, int archFileId) {
    return host.afile_id != 0 && static_cast<int>(host.afile_id) != archFileId;
}

// A client-side signature names an object the destination holds: one it did not
// insert as new, or one found in a sealed store.
bool StandsForHeldObject(const SIDBQueryAndInsertSignaturesResponseParam& r) { return r.Inserted == 0 || r.Status == 3; }

}  // namespace

// ---------------------------------------------------------------------------------
// Read

int DataMoverSingleInstancer::Read(char* buffer, DMReadParams& params, bool readData) {
    static const char* const kFunc = "DataMoverSingleInstancer::Read";
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    params.physicalBytesRead = -1;
    params.logicalBytesRead = -1;
    // A mover that already failed fails every later call, as every entry point does: a
    // read after a failure would hand out bytes from wherever the failure left the reader.
    if (StickyErrorCheck(0)) return -1;
    DMStateStack stateGuard(this, DM_READ);
    const int afId = m_nOpenArchFileId;
    params.archFileId = afId;

    auto record = [&]() -> CDMArchFileInfo* {
        CDMArchFileInfo* r = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (r == nullptr) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "**ERROR** Could not find the archive file info in map for arch file id %d", afId);
            SetErrorString(text);
            setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
        }
        return r;
    };
    CDMArchFileInfo* af = record();
    if (af == nullptr) return -1;

    const bool cloudLaptop = m_bCloudLaptopClient || af->IsCloudLaptopAF;
    const bool opened = m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_OPENED;
    bool needChunk = !opened || af->PhysicalStartOffset() + af->PhysicalSizeInCurrChunk() <= af->PhysicalReadOffset;
    if (cloudLaptop && opened && af->PhysicalSizeInCurrChunk() == 0) needChunk = false;
    if (needChunk) {
        // The archive file's part of the chunk is read: its objects are proven first.
        if (!DrainObjectChecks()) return -1;
        // No media object is needed where no further chunk is (an archive file that
        // received no data has none at all): the read ends there.
        const int next = OpenNextChunkForRead(afId, params);
        if (next != 0) return next < 0 ? -1 : 0;
        if (m_MediaObject == nullptr) {
            DMLOG(1, "Read(): Media Object is not initialised for arch file id %d", afId);
            return -1;
        }
        const long blockKiB = m_MediaObject->getBlockSize();
        if (blockKiB > 0) m_blockSize = static_cast<int32_t>(blockKiB * 1024);
        m_nMetaReadValid = -1;
        m_nMetaReadIndex = 0;
        // The chunk open may have replaced the record.
        af = record();
        if (af == nullptr) return -1;
    }
    if (m_MediaObject == nullptr) {
        DMLOG(1, "Read(): Media Object is not initialised for arch file id %d", afId);
        return -1;
    }
    if (m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED) {
        // No further chunk: the archive file has been read to its end.
        if (cloudLaptop) {
            DMLOG(1, "Read(): The Physical Size is 0 of this Cloud laptop Archive File= %d in ChunkId= (%lld)", afId,
                  static_cast<long long>(m_chunkInfo.getChunkId()));
        }
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        return 0;
    }
    if (!cloudLaptop && af->PhysicalSizeInCurrChunk() == 0) {
        DMLOG(1, "Read(): The Physical Size is 0 of this Archive File= %d in ChunkId= (%lld)", afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        return 0;
    }

    if (params.readTagHeader) {
        tag_header_t host;
        const int got = (m_eJobMode & kJobModeNoQuery) != 0 ? ReadTagHeaderNoQuery(buffer, host)
                                                            : ReadTagHeader(buffer, host, true, nullptr, nullptr);
        af = record();
        if (af == nullptr) return -1;
        if (got == 0) {
            // The metadata ran out. That is the end only when the archive file's part of
            // this chunk has been read whole; anything else is a chunk cut short, which
            // must fail the restore rather than end it early.
            const int64_t partEnd = af->PhysicalStartOffset() + af->PhysicalSizeInCurrChunk();
            if (af->PhysicalReadOffset < partEnd) {
                char text[320];
                std::snprintf(text, sizeof(text),
                              "**ERROR** Read(): The chunk ended before the data of the archive file in it. "
                              "ChunkId= (%lld) Archive File=%d expected up to offset %lld, read up to %lld",
                              static_cast<long long>(m_chunkInfo.getChunkId()), afId, static_cast<long long>(partEnd),
                              static_cast<long long>(af->PhysicalReadOffset));
                return FailDamagedData(text);
            }
            params.physicalBytesRead = 0;
            params.logicalBytesRead = 0;
            return 0;
        }
        if (got != kTagHeaderSize) {
            DMLOG(1, "[ERROR] Invalid Read size - %d", got);
            return -1;
        }
        if (host.buf_type == PL_FS_SIGNATURE_2) {
            if (m_pCurLinkCheckMsg == nullptr) {
                DMLOG(1, "[ERROR] Invalide Link found");
                return -1;
            }
        }
        // A signature tag handed on in place of an object's end stands for nothing of
        // the archive file, as the backup counted nothing for it; a client-side one
        // stands for its object only when the destination holds it, and then its
        // header is the first 96 bytes of it. Counting more runs the position past
        // the archive file's end and leaves its last tags out.
        const bool counted =
            host.buf_type != PL_FS_SIGNATURE &&
            (host.buf_type != PL_FS_SIGNATURE_2 || StandsForHeldObject(m_pCurLinkCheckMsg->m_SigResp));
        if (counted) {
            m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
            af->PhysicalReadOffset += ReadIncrement(kTagHeaderSize, true, static_cast<int>(TagDataSize(host)));
        }
        // Header and data in one call is not offered: the data is read by the next call.
        if (!readData) {
            params.physicalBytesRead = kTagHeaderSize;
            params.logicalBytesRead = 0;
        }
        return 0;
    }

    const int n = params.physicalBytesToBeRead;
    if (ReadDataSpecific(buffer, n, eTagData, eReadFromDataFile, afId) != n) return -1;
    af = record();
    if (af == nullptr) return -1;

    switch (m_LastTagheaderHBO.buf_type) {
    case PL_DM_SI_LINK: {
        // A link returned as stored stands for the object's bytes in the archive file:
        // its header counted 96 of them, its record the rest.
        if (n != SI_LINK_RECORD_SIZE) {
            char text[200];
            std::snprintf(text, sizeof(text), "**ERROR** %s: link data of %d bytes instead of %d. ChunkId= (%lld)",
                          kFunc, n, SI_LINK_RECORD_SIZE, static_cast<long long>(m_chunkInfo.getChunkId()));
            return FailDamagedData(text);
        }
        SILinkHdr link;
        std::memcpy(&link, buffer, sizeof(link));
        const uint64_t physical = GetLinkedDataPhysicalSizeNBO(&link);
        const uint64_t logical = GetLinkedDataLogicalSizeNBO(&link);
        if (physical > 0xFFFFFFFFull || physical < static_cast<uint64_t>(kTagHeaderSize)) {
            DMLOG(1, "[ERROR] Invalid Physical Data Size [%u]", static_cast<unsigned>(physical));
            return FailDamagedData("**ERROR** Read(): a link stands for an impossible number of bytes.");
        }
        const int64_t rest = static_cast<int64_t>(physical) - kTagHeaderSize;
        m_chunkInfo.IncrementChunkReadSize2(rest, 0);
        af->PhysicalReadOffset += rest;
        af->LogicalReadOffset += static_cast<int64_t>(logical);
        break;
    }
    case PL_FS_SIGNATURE_2: {
        if (n != kClientSignatureDataSize) return FailDamagedData("**ERROR** Read(): client-side signature data size.");
        const unsigned char* d = reinterpret_cast<const unsigned char*>(buffer);
        if (d[4] == 0 || d[5] == 3) {
            const uint64_t physical = TlLoadBE64(buffer + 120) + 96ull * TlLoadBE32(buffer + 104);
            const uint64_t logical = TlLoadBE32(buffer + 108);
            if (!TlAssertCheck(physical <= 0xFFFFFFFFull, "ullPhysicalDataSize <= (UINT)(~(UINT)0)",
                               "../DataMover2/DataMoverSingleInstancer.cpp", kFunc, __LINE__) ||
                physical < static_cast<uint64_t>(kTagHeaderSize)) {
                return FailDamagedData("**ERROR** Read(): a client-side signature stands for an impossible size.");
            }
            const int64_t rest = static_cast<int64_t>(physical) - kTagHeaderSize;
            m_chunkInfo.IncrementChunkReadSize2(rest, 0);
            af->PhysicalReadOffset += rest;
            af->LogicalReadOffset += static_cast<int64_t>(logical);
        }
        break;
    }
    case PL_FS_SIGNATURE:
        break;
    default:
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        af->PhysicalReadOffset += ReadIncrement(n, false, n);
        af->LogicalReadOffset += params.logicalBytesToBeRead;
        break;
    }
    params.physicalBytesRead = n;
    params.logicalBytesRead = n;
    return 0;
}

// ---------------------------------------------------------------------------------
// ReadTagHeader

int DataMoverSingleInstancer::ReadTagHeader(char* header, tag_header_t& host, bool query,
                                            LPFN_IS_PRIMARY_VALID isValid, void* ctx) {
    static const char* const kFunc = "DataMoverSingleInstancer::ReadTagHeader";
    // A restore reads one archive file: every tag it hands out is that archive file's. A
    // whole-chunk read (and a copy's, of the archive files asked for) hands each tag out
    // under its own archive file, and the tags of an object under the archive file of
    // the link that opened it.
    const bool wholeChunk = HandsOutEveryArchFile();
    int afId = wholeChunk && m_bProcessingLink ? m_nWholeChunkLinkArchFileId : m_nOpenArchFileId;

    if (m_bNewReadless && m_bHighLatency && !m_bFirstSyntheticTagDone) {
        if (BuildHighLatencyFirstTagHeader(header) != 0) return -1;
        if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, kFunc, afId) != 0)
            return -1;
        m_LastTagheaderHBO = host;
        return kTagHeaderSize;
    }

    bool signatureTag = false;  // an object's end tag became a signature tag
    for (;;) {
        const bool fromMedia = true;
        // Readless: link checks run on this thread with the look-ahead switch off. The
        // oldest answer is served before anything else is read, so answers come out in
        // the order their links were met; none is taken while an object is open.
        if (!m_bUseLookAhead && m_bReadlessMode && !m_bProcessingLink) {
            CAsyncLinkCheckMsg* answer = nullptr;
            const int rc = CheckAsyncLinkCheckQueue(answer);
            if (rc == -1) {
                DMLOG(1, "%s: Getting out as CheckAsyncLinkCheckQueue has failed.", kFunc);
                return -1;
            }
            if (rc == 1) {
                const int served = ServeLinkCheckAnswer(answer, header, host);
                if (served < 0) return -1;
                if (wholeChunk) afId = m_nWholeChunkLinkArchFileId;
                if (served == 0) continue;
                break;
            }
        }

        if (m_bSavedTagHeader && m_bHeldBackTagValid) {
            DMLOG(1, "%s: Both tags saved are valid.", kFunc);
            return -1;
        }
        const bool undone = m_bSavedTagHeader;
        const bool heldBack = !undone && m_bHeldBackTagValid && !m_bProcessingLink;
        if (undone || heldBack) {
            // A header pushed back by a logical seek, or held back behind link checks: it
            // was read from media before, and its data follows where the reader stands.
            std::memcpy(header, undone ? m_savedTagHeader : m_HeldBackTag, kTagHeaderSize);
            if (undone) {
                m_bSavedTagHeader = false;
            } else {
                m_bHeldBackTagValid = false;
            }
            if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, header, kTagHeaderSize);
            if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, kFunc, afId) !=
                0) {
                MarkBadAndLogPrimary();
                return -1;
            }
            break;
        }

        const int got = ReadDataSpecific(header, kTagHeaderSize, eTagHdr, eReadFromMetaData, afId);
        if (got == -2) return -2;
        if (got == 0) {
            if (m_bReadlessMode && !m_bUseLookAhead && IsPendingLinkChecks()) {
                MarkAsyncLinkCheckQueueForFlush();
                continue;
            }
            return DrainObjectChecks() ? 0 : -1;
        }
        if (got != kTagHeaderSize) return -1;
        if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, kFunc, afId) != 0) {
            MarkBadAndLogPrimary();
            return -1;
        }
        DMLOG(2, "Read Tag Header- Buffer type %d\n", static_cast<int>(host.buf_type));

        // Tags of the other archive files of a multiplexed chunk are passed over (a
        // whole-chunk read takes each under its own, a copy each one its host asked
        // for); inside an object every tag is the link's archive file's, whichever
        // stored the object first.
        if (wholeChunk && !m_bProcessingLink)
            afId = host.afile_id != 0 ? static_cast<int>(host.afile_id) : m_nOpenArchFileId;
        const bool notAskedFor = m_bReadsAskedArchFiles && m_chunkInfo.getArchFilePtrFromMap(afId) == nullptr;
        if (!m_bProcessingLink &&
            ((!wholeChunk && IsOtherArchFile(host, afId)) || notAskedFor || DiVeraviPassesOver(afId)) &&
            host.buf_type != PL_DM_SI_METADATA_OFFSET_HDR &&
            host.buf_type != PL_DM_SI_METADATA_REF_HDR_START && host.buf_type != PL_DM_SI_METADATA_REF_HDR_END) {
            if (SkipOtherArchFileTagData(host, afId, notAskedFor) != 0) return -1;
            continue;
        }

        if (!IsControlTag(host.buf_type)) {
            // The stream's own tags in the metadata file keep the numbers the client
            // gave them, and their order. An object's tags carry the numbers of the
            // backup that stored it first, which are not this stream's.
            if (!m_bProcessingLink && !OwnTagFollows(host, afId, wholeChunk)) return -1;
            if (host.buf_type == 0x9Fu) m_nReaderState = eReadFromMetaData;
            // Readless only: a tag behind pending link checks waits for their answers.
            if (m_bReadlessMode && !m_bUseLookAhead && !m_bProcessingLink && IsPendingLinkChecks()) {
                std::memcpy(m_HeldBackTag, header, kTagHeaderSize);
                m_bHeldBackTagValid = true;
                MarkAsyncLinkCheckQueueForFlush();
                continue;
            }
            break;
        }

        const uint32_t length = TagDataSize(host);
        if (!CheckTagDataSizeFromMedia(length, kFunc)) return -1;
        if (host.buf_type == PL_DM_SI_LINK && length != SI_LINK_RECORD_SIZE) {
            char text[240];
            std::snprintf(text, sizeof(text),
                          "**ERROR** %s: A link carries %u data bytes instead of %d. ChunkId= (%lld)", kFunc, length,
                          SI_LINK_RECORD_SIZE, static_cast<long long>(m_chunkInfo.getChunkId()));
            return FailDamagedData(text);
        }
        char* data = nullptr;
        if (length != 0 && fromMedia) {
            data = ReadBuffer(length);
            const int n = ReadDataSpecific(data, static_cast<int>(length), eTagData, eReadFromMetaData, afId);
            if (n != static_cast<int>(length)) return n == -2 ? -2 : -1;
        }

        switch (host.buf_type) {
        case PL_DM_SI_METADATA_OFFSET_HDR:
            m_nReaderState = eReadFromMetaData;
            continue;
        case PL_DM_SI_METADATA_REF_HDR_START:
            if (!OnPlRefHdrStart(data, length)) return -1;
            continue;
        case PL_DM_SI_METADATA_REF_HDR_END:
            if (!OnPlRefHdrEnd(data, length)) return -1;
            continue;
        case PL_DM_SI_START:
            if (!OnPlSiStart(data)) return -1;
            continue;
        case PL_DM_SI_END:
            if (m_bNewReadless && m_pCurLinkCheckMsg != nullptr) {
                // A signature tag takes the end tag's place: the object was read
                // because the destination lacked it.
                if (EndObjectWithSignatureTag(data, header, host) != 0) return -1;
                signatureTag = true;
                break;
            }
            if (!OnPlSiEnd(data)) return -1;
            continue;
        default:
            break;
        }
        if (signatureTag) break;

        // PL_DM_SI_LINK: it stands for its object and the object's signature tag, and
        // carries that tag's number (0 from writers that did not number links).
        if (!m_bProcessingLink && !OwnTagFollows(host, afId, wholeChunk)) return -1;
        CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (af != nullptr) af->HasLinks = true;
        if (!TlAssertCheck(!m_bProcessingLink, "m_bProcessingLink == false", "../DataMover2/DataMoverSingleInstancer.cpp",
                           kFunc, __LINE__)) {
            return FailDamagedData("**ERROR** ReadTagHeader: a link inside an object.");
        }
        SILinkHdr* link = reinterpret_cast<SILinkHdr*>(data);
        m_uCurEngineId = TlLoadBE32(data + offsetof(SILinkHdr, EngineId));
        if (!query) {
            if (isValid != nullptr && JudgeSkippedLink(link, isValid, ctx) != 0) return -1;
            continue;
        }
        // Readless with look-ahead: the read-ahead thread asks about the links.
        if (m_bReadlessMode && !m_bUseLookAhead && fromMedia) {
            if (SubmitLinkForChecking(header, data) != 0) return -1;
            continue;
        }
        bool keepAnswer = false;
        // While readless through the signature query rests, the mover reads each object
        // itself: the read-ahead thread's runs would ask the destination about links.
        if (m_bUseLookAhead && !m_bNewReadlessSuspended) {
            const int rc = SyncWithReadAheadThread(header, data);
            if (rc != 0) {
                DMLOG(1, "%s: Cannot sync up with the read ahead thread. iRet [%d]", kFunc, rc);
                return -1;
            }
            // A link the destination holds goes out as its answer, without its data.
            if (IsLookAheadLinkHeldAtDestination()) {
                const int served = ServeLookAheadAnswer(header, host);
                if (served < 0) return -1;
                if (served == 0) continue;
                break;
            }
            keepAnswer = KeepLookAheadAnswerForObject();
        }
        if (!keepAnswer) m_pCurLinkCheckMsg = nullptr;
        if (!OnPlSiLink(&host, data)) return -1;
        m_bObjectOpenedInChunk = true;
        m_nWholeChunkLinkArchFileId = afId;
    }

    if (m_bNewReadless && ApplySignatureQueryTagRules(header, host, afId) != 0) return -1;
    StampReturnedHeader(header, host, afId);
    m_LastTagheaderHBO = host;
    return kTagHeaderSize;
}

bool DataMoverSingleInstancer::OwnTagFollows(const tag_header_t& host, int afId, bool wholeChunk) {
    if (!wholeChunk) return TagFollowsInChunk(host.seq_no, m_lastTagSeqNoInChunk, afId);
    // The disaster-recovery reader reads a multiplexed chunk whole (or one archive file
    // of it, passing over the others' tags before they get here): each archive file's
    // tags keep their own count, so that only the archive file out of order fails.
    if (ReadsWholeChunk()) return DiVeraviTagFollows(host);
    // The copy readers and the index-free reader: each archive file asked for keeps its
    // count in its record of the chunk, held before a copy numbers the tags anew (which
    // would make a tag out of place look right in the copy for good).
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    return record == nullptr || TagFollowsInChunk(host.seq_no, record->LastTagSeqNoInChunk, afId);
}

void DataMoverSingleInstancer::StampReturnedHeader(char* header, tag_header_t& host, int afId) {
    if (m_nReaderState == eReadFromDataFile) m_nReaderState = eReadFromLinkedData;
    // The stored tags of an object carry the archive file that stored it first.
    host.afile_id = static_cast<uint32_t>(afId);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), static_cast<uint32_t>(afId));
    if ((host.compenc >> 16) == 0) {
        TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, reserved), static_cast<uint32_t>(afId));
        std::memcpy(host.reserved, header + offsetof(_PIPE_LINE_TAG_HEADER, reserved), 4);
    }
    // The chunk that physically holds the tag: the object's container chunk while an
    // object is open in the container layout.
    uint64_t chunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    if (m_bDedupDeviceMode && m_bProcessingLink) {
        if (m_bObjectInMemory) {
            chunkId = m_ProvenPrimary.ChunkId;
        } else if (m_pCurLookAheadLink != nullptr) {
            chunkId = LookAheadChunkId();
        } else if (m_pPrimaryFile) {
            chunkId = m_pPrimaryFile->GetChunkId();
        }
    }
    uint32_t flags = host.flags;
    if (chunkId != 0) {
        host.chunk_id = chunkId;
        TlStoreBE64(header + offsetof(_PIPE_LINE_TAG_HEADER, chunk_id), chunkId);
        flags |= PL_TAG_FLAG_CHUNK_ID_SET;
    }
    flags &= ~PL_TAG_FLAG_CLEARED_ON_RESTORE;
    host.flags = flags;
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, flags), flags);
    // The offset of the next tag in the backup's pipeline buffer means nothing to the
    // host, and a stored object's tags carry the offsets of the buffer that stored them
    // first: a returned tag stands alone, as the base mover's restore returns it.
    host.next_offset = 0;
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
}

int DataMoverSingleInstancer::SkipOtherArchFileTagData(const tag_header_t& host, int afId, bool counted) {
    const uint32_t length = TagDataSize(host);
    if (!CheckTagDataSizeFromMedia(length, "DataMoverSingleInstancer::ReadTagHeader")) return -1;
    char* const data = ReadBuffer(length);
    if (length != 0) {
        // A link of another archive file is its 208-byte record in the metadata file;
        // plain data comes from where the reader state points, as it would for this
        // archive file.
        const DMReadFrom from = host.buf_type == PL_DM_SI_LINK ? eReadFromMetaData : eReadFromDataFile;
        const uint32_t lastType = m_LastTagheaderHBO.buf_type;
        // The CRC check of the skipped data is the reader's as for any tag.
        m_LastTagheaderHBO.buf_type = host.buf_type;
        const int n = ReadDataSpecific(data, static_cast<int>(length), eTagData, from, afId);
        m_LastTagheaderHBO.buf_type = lastType;
        if (n != static_cast<int>(length)) return -1;
    }
    if (!counted) return 0;
    // What the tag stands for in the chunk, a link its whole object, as a copy reader
    // counts a tag it hands out.
    int64_t physical = 0, logical = 0;
    if (!AuxCopyTagStandsFor(host, data, static_cast<int>(length), physical, logical)) {
        char text[240];
        std::snprintf(text, sizeof(text),
                      "**ERROR** %s: A tag of type [%u] of archive file %d holds a record of [%u] bytes that cannot be "
                      "what its type says. ChunkId= (%lld)",
                      "DataMoverSingleInstancer::ReadTagHeader", host.buf_type, afId, length,
                      static_cast<long long>(m_chunkInfo.getChunkId()));
        return FailDamagedData(text);
    }
    m_chunkInfo.IncrementChunkReadSize2(physical, 0);
    return 0;
}

int DataMoverSingleInstancer::JudgeSkippedLink(SILinkHdr* link, LPFN_IS_PRIMARY_VALID isValid, void* ctx) {
    ConvertByteOrder(link);
    const uint64_t physical = GetLinkedDataPhysicalSizeHBO(link->Primary);
    const int answer = isValid(ctx, link->Primary, false, physical);
    if (answer != 0) {
        if (!m_bLookForAltPrimary) {
            setErrorCode(answer);
            return -1;
        }
        if (ConnectSIDB() != 0 || !m_pSIDBClient) {
            DMLOG(1, "Could not talk to SIDB Engine. Not searching for alternate primaries");
            setErrorCode(answer);
            return -1;
        }
        std::vector<CPrimaryRecord> alternates;
        const int rc = m_pSIDBClient->QueryAlternatePrimaries(&link->Primary, &link->Secondary, 0, alternates);
        if (rc != 0 || alternates.empty()) {
            DMLOG(1, "Cannot get the alternate primaries for Prim id  [%llu],  Sec Id [%llu], Alternates [%d]",
                  static_cast<unsigned long long>(link->Primary.Id),
                  static_cast<unsigned long long>(link->Secondary.SecondaryId), static_cast<int>(alternates.size()));
            setErrorCode(answer);
            return -1;
        }
        bool found = false;
        for (const CPrimaryRecord& alt : alternates) {
            if (isValid(ctx, alt, true, 0) == 0) {
                DMLOG(1, "Got alt prim with chunk [%u, %u, %llu]", alt.MountPathId, alt.Vol,
                      static_cast<unsigned long long>(alt.ChunkId));
                found = true;
                break;
            }
        }
        if (!found) {
            setErrorCode(answer);
            return -1;
        }
    }
    m_chunkInfo.IncrementChunkReadSize2(static_cast<int64_t>(physical), 0);
    return 0;
}

// ---------------------------------------------------------------------------------
// ReadTagHeaderNoQuery

int DataMoverSingleInstancer::ReadTagHeaderNoQuery(char* header, tag_header_t& host) {
    const int afId = m_nOpenArchFileId;
    const int got = ReadDataSpecific(header, kTagHeaderSize, eTagHdr, eReadFromMetaData, afId);
    if (got == 0 || got == -2) return got;
    if (got != kTagHeaderSize) return -1;
    if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, "ReadTagHdrNQ", afId) !=
        0) {
        MarkBadAndLogPrimary();
        return -1;
    }
    DMLOG(2, "Read Tag Header- Buffer type %d\n", static_cast<int>(host.buf_type));
    if (host.buf_type == 0x9Fu) m_nReaderState = eReadFromMetaData;
    if (m_nReaderState == eReadFromDataFile) m_nReaderState = eReadFromLinkedData;
    host.afile_id = static_cast<uint32_t>(afId);
    if ((host.compenc >> 16) == 0) {
        TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, reserved), static_cast<uint32_t>(afId));
        std::memcpy(host.reserved, header + offsetof(_PIPE_LINE_TAG_HEADER, reserved), 4);
    }
    const uint32_t flags = TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, flags)) & ~PL_TAG_FLAG_CLEARED_ON_RESTORE;
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, flags), flags);
    m_LastTagheaderHBO = host;
    return kTagHeaderSize;
}

// ---------------------------------------------------------------------------------
// ReadDataSpecific

int DataMoverSingleInstancer::ReadDataSpecific(char* buffer, int count, DMDataType type, DMReadFrom from,
                                               int archFileId) {
    static const char* const kFunc = "DataMoverSingleInstancer::ReadDataSpecific";
    const long long chunkId = static_cast<long long>(m_chunkInfo.getChunkId());
    if (count == 0) return 0;
    if (count < 0 || count > kMaxDataRead || buffer == nullptr) {
        DMLOG(1, "ReadData(): INVALID numberOfBytesToRead= %d for ArchFile= %d in ChunkId [%lld]", count, archFileId,
              chunkId);
        setErrorCode(kErrDamagedData);
        return -1;
    }

    // The first synthetic tag of the high-latency signature query: its data is one
    // 240-byte response record, which is never written into a smaller buffer.
    if (m_LastTagheaderHBO.buf_type == PL_FS_SIGNATURE_2 && m_bNewReadless && m_bHighLatency &&
        !m_bFirstSyntheticTagDone) {
        if (count != kClientSignatureDataSize) {
            DMLOG(1, "[ERROR]%s: Invalid Data size has been expected. [Expected - %x] [Actual - %x] ", kFunc, count,
                  kClientSignatureDataSize);
            setErrorCode(kErrDamagedData);
            return -1;
        }
        if (FillHighLatencyFirstTagData(buffer) != kClientSignatureDataSize) return -1;
        m_bFirstSyntheticTagDone = true;
        return kClientSignatureDataSize;
    }

    // Every object is reached through a link read outside any object: what its tags
    // carry is learnt afresh for each.
    if (!m_bProcessingLink) m_bLinkedObjectHasCrcs = false;
    const bool metaSide = from == eReadFromMetaData;
    long got = 0;
    if (metaSide) {
        if (m_bProcessingLink || m_pCurLinkCheckMsg == nullptr) {
            if (m_bProcessingLink && m_bObjectInMemory) {
                got = ReadProvenObject(buffer, count);
            } else if (m_pCurLookAheadLink != nullptr) {
                got = ReadDataFromLookAheadLink(buffer, count);
            } else if (m_bUsingPrimaryFile && m_pPrimaryFile) {
                got = static_cast<int>(m_pPrimaryFile->ReadMetaData(buffer, static_cast<unsigned int>(count)));
            } else {
                got = ReadFromMetaData(buffer, static_cast<unsigned int>(count));
            }
        } else {
            got = ReadAnswerData(buffer, count);
        }
        if (count != kTagHeaderSize) DMLOG(2, "Read From META numberOfBytes = %d\n", count);
    } else {
        if (!TlAssertCheck(type != eTagHdr, "dataType != eTagHdr", "../DataMover2/DataMoverSingleInstancer.cpp", kFunc,
                           __LINE__)) {
            return -1;
        }
        switch (m_nReaderState) {
        case eReadFromMetaData:
        case eReadFromMetaDataAfterObject:
            if (m_bDedupDeviceMode && m_pSIFS != nullptr && m_pSIFS->NFileContainerExists()) {
                got = m_pSIFS->ReadFromNonSIFile(buffer, count);
            } else {
                got = ReadFromMetaData(buffer, static_cast<unsigned int>(count));
            }
            DMLOG(2, "Read From META numberOfBytes = %d\n", count);
            break;
        case eReadFromDataFile:
        case eReadFromLinkedData:
            if (m_bProcessingLink || m_pCurLinkCheckMsg == nullptr) {
                if (m_bProcessingLink && m_bObjectInMemory) {
                    got = ReadProvenObject(buffer, count);
                } else if (m_pCurLookAheadLink != nullptr) {
                    got = ReadDataFromLookAheadLink(buffer, count);
                } else if (m_bUsingPrimaryFile && m_pPrimaryFile) {
                    got = static_cast<int>(m_pPrimaryFile->ReadData(buffer, static_cast<unsigned int>(count)));
                } else if (m_pSIFS != nullptr) {
                    got = m_pSIFS->ReadFromDataFile(buffer, count);
                } else {
                    got = -1;
                }
            } else {
                got = ReadAnswerData(buffer, count);
            }
            DMLOG(2, "Read From DATA FILE numberOfBytes = %d\n", count);
            break;
        default:
            got = 0;
            break;
        }
    }

    if (m_bProcessingLink && got > 0) {
        m_nLinkBytesRead += static_cast<int32_t>(got);
        if (!metaSide && type == eTagData && got == count) CaptureObjectData(buffer, got);
    }

    if (got == -2) {
        if (metaSide) {
            DMLOG(1, "ReadData()1: CurrentReadSize= -2 for ArchFile= %d in ChunkId= (%lld)", archFileId, chunkId);
        } else {
            DMLOG(1, "ReadData()2: ReadSize= -2 for ArchFile= %d in ChunkId [%lld]", archFileId, chunkId);
        }
        MarkBadAndLogPrimary(false);
        return -2;
    }
    if (got == 0 && metaSide && !m_bUsingPrimaryFile) {
        DMLOG(1, "ReadData(): CurrentReadSize= 0 for ArchFile [%d] in ChunkId= (%lld)", archFileId, chunkId);
        return 0;
    }
    if (got != count) {
        char text[240];
        std::snprintf(text, sizeof(text), "ReadDataSpec: Error-%d: Wanted to Read=%d, Read Only=%d bytes for AFile=%d, Chnk=%llu",
                      metaSide ? 1 : 2, count, static_cast<int>(got), archFileId,
                      static_cast<unsigned long long>(chunkId));
        DMLOG(1, "%s", text);
        MarkBadAndLogPrimary();
        // Inside an object the damage lies in the object's container, not in the chunk
        // whose link led there.
        return FailDamagedData(m_bProcessingLink && !metaSide ? ObjectDamageText(text).c_str()
                                                              : TagDamageText(text).c_str());
    }

    if (type == eTagHdr) {
        TlAssertCheck(got == kTagHeaderSize, "CurrentReadSize == sizeof(tag_header_t)",
                      "../DataMover2/DataMoverSingleInstancer.cpp", kFunc, __LINE__);
        if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, buffer, kTagHeaderSize);
    } else if (m_bCrc32OnMedia && !m_bSeeking && m_LastTagheaderHBO.buf_type != PL_FS_SIGNATURE_2 &&
               m_LastTagheaderHBO.buf_type != PL_FS_SIGNATURE && !IsOffsetTagWithoutCrc(m_LastTagHeaderNBO)) {
        const uint32_t expected = TagDataSizeNBO(m_LastTagHeaderNBO);
        if (expected != static_cast<uint32_t>(got)) {
            DMLOG(1, "%s: [ERROR] Actual and read sizes are mismatched [Buff - 0x%x][Actual - %u] [read - %llu]",
                  kFunc, TlLoadBE32(m_LastTagHeaderNBO + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)), expected,
                  static_cast<unsigned long long>(got));
            setErrorCode(kErrDamagedData);
            MarkBadAndLogPrimary(false);
            return -1;
        }
        // The check sets the failed state, error 0x757a "CRC failure on the data" and the
        // job's pending reason.
        // An object of the chunk being read was written with the chunk's settings.
        bool objectHasCrcs = m_bLinkedObjectHasCrcs;
        if (m_bProcessingLink && !objectHasCrcs && m_chunkInfo.isChunkCRC32Checked()) {
            uint32_t mountPathId = 0, volumeId = 0;
            unsigned long long objectChunk = 0;
            if (m_bObjectInMemory)
                objectChunk = m_ProvenPrimary.ChunkId;
            else if (!LookAheadLinkChunk(mountPathId, volumeId, objectChunk) && m_pPrimaryFile)
                objectChunk = m_pPrimaryFile->GetChunkId();
            objectHasCrcs = objectChunk == static_cast<unsigned long long>(chunkId);
        }
        if (!CheckDataCrc(buffer, static_cast<int>(got), m_bProcessingLink, objectHasCrcs)) {
            MarkBadAndLogPrimary();
            return -1;
        }
        if (m_bProcessingLink && StoredTagCrc32(m_LastTagHeaderNBO) != 0) m_bLinkedObjectHasCrcs = true;
    }
    m_nPrevReaderState = m_nReaderState;
    return static_cast<int>(got);
}

// ---------------------------------------------------------------------------------
// ReadFromMetaData

long DataMoverSingleInstancer::ReadFromMetaData(char* buffer, unsigned int count) {
    static const char* const kFunc = "DataMoverSingleInstancer::ReadFromMetaData";
    if (m_pSIFS == nullptr) {
        DMLOG(1, "%s: MediaObject is NULL", kFunc);
        return -1;
    }
    if (m_bDedupDeviceMode) {
        const long got = m_pSIFS->ReadFromMetaData(buffer, static_cast<long>(count));
        if (got != 0 && got != static_cast<long>(count)) DMLOG(1, "%s: Failed to read from Meta data", kFunc);
        return got;
    }

    // Legacy layout: the metadata file is read in whole volume blocks through one buffer.
    if (m_vMetaReadBlock.empty()) {
        long long size = m_blockSize > 0 ? m_blockSize : MediaVolBlockSize();
        if (size <= 0) size = 65536;
        try {
            m_vMetaReadBlock.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            ReportFailure(0x68, "**ERROR** Could not allocate memory for read buffer", DM_JPR_NO_MEMORY,
                          DM_MSG_TYPE_NO_RESOURCE, 0);
            return -1;
        }
        m_nMetaReadValid = -1;
    }
    if (m_nMetaReadValid < 0) {
        m_nMetaReadValid = 0;
        m_nMetaReadIndex = 0;
    }
    unsigned int copied = 0;
    while (copied < count) {
        const int avail = m_nMetaReadValid - m_nMetaReadIndex;
        if (avail > 0) {
            const unsigned int take = std::min(static_cast<unsigned int>(avail), count - copied);
            std::memcpy(buffer + copied, m_vMetaReadBlock.data() + m_nMetaReadIndex, take);
            copied += take;
            m_nMetaReadIndex += static_cast<int32_t>(take);
            continue;
        }
        const long got = m_pSIFS->ReadFromMetaData(m_vMetaReadBlock.data(), static_cast<long>(m_vMetaReadBlock.size()));
        if (got < 0) {
            DMLOG(1, "%s: Failed to read from Meta data", kFunc);
            return got;
        }
        m_nMetaReadValid = static_cast<int32_t>(got);
        m_nMetaReadIndex = 0;
        if (got == 0) break;
    }
    if (copied == count) m_ullMetaDataOffset += count;
    return static_cast<long>(copied);
}

// ---------------------------------------------------------------------------------
// Helpers

int DataMoverSingleInstancer::FailDamagedData(const char* text) {
    ReportFailure(kErrDamagedData, text, kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
    return -1;
}

void DataMoverSingleInstancer::MarkBadAndLogPrimary(bool markBad) {
    // Marking and the diagnostic dump never change why the read failed: the error the
    // host is given stays the one the failure set.
    const int code = getErrorCode();
    const char* text = getErrorString();
    const std::string saved = text != nullptr ? text : "";
    if (markBad) MarkSfileChunkBad();
    LogPrimaryFileDetails();
    setErrorCode(code);
    SetErrorString(saved.c_str());
}

char* DataMoverSingleInstancer::ReadBuffer(uint32_t count) {
    if (m_vReadBuf.size() < count) m_vReadBuf.resize(count);
    return m_vReadBuf.data();
}

// ---------------------------------------------------------------------------------
// The high-latency signature query's synthetic first tag: not carried by this build.

int DataMoverSingleInstancer::BuildHighLatencyFirstTagHeader(char*) {
    return SINotAvailable("DataMoverSingleInstancer::BuildHighLatencyFirstTagHeader");
}

int DataMoverSingleInstancer::FillHighLatencyFirstTagData(char*) {
    return SINotAvailable("DataMoverSingleInstancer::FillHighLatencyFirstTagData");
}
