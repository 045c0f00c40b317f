// The deduplicating mover as the reader of an auxiliary copy and of an index-free
// restore, and the writer side's question where its chunk's archive file starts.
//
// Both auxiliary-copy readers hand out the chunk's stream as it was backed up: links are
// opened and their objects' own tags come back in their place (or a readless answer
// does). A deduplicating writer can only store an object once more by its signature,
// and the stream read back no longer holds the signature tags the backup consumed: so
// the copy readers hand out, in the place of each object's end tag, a PL_FS_SIGNATURE
// tag built from the object's primary record. It stands for no bytes of the archive
// file; a writer to a plain disk library drops it as it drops every signature tag. The
// index-free reader does not: its host wants the stream exactly as a restore gives it.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
// The largest data of one tag a copy reader hands out.
constexpr uint32_t kMaxAuxTagData = 65536;
// Room kept behind the last record of a batch for one more header.
constexpr int kBatchReserve = 0x860;
constexpr int kBatchAlignment = 8;
// Data of a client-side signature tag.
constexpr int kClientSignatureDataSize = 240;

enum : int {
    kErrAfileNotInChunk = 0x7548,
    kErrBadTagDataSize = 0x7542,
    kErrObjectEndedShort = 0x109ad,
    kErrMultipleAfilesInChunk = 0x7570,
    kErrNoStartOffset = 0x7571,
};
enum : int {
    kJprMultiplexedSIChunk = 0x2800003d,
    kJprNoStartOffset = 0x2800003e,
};

uint32_t DataSizeOfNetHeader(const char* header) {
    const uint32_t stored = TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
    return stored != 0 ? stored : TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
}

// The caller's link judge of a batch read, in the form the tag loop calls.
struct BatchLinkJudge {
    DmLinkCallback callback;
    void* context;
};

int JudgeThroughCallback(void* ctx, const CPrimaryRecord& primary, bool isAlternate, unsigned long long size) {
    BatchLinkJudge* judge = static_cast<BatchLinkJudge*>(ctx);
    CPrimaryRecord copy = primary;
    return judge->callback(judge->context, copy, isAlternate, static_cast<long long>(size));
}

// A switch of the mover held on for the length of a call, then put back: the copy and
// index-free readers have the tag loop hand out every archive file the host asked for.
class SwitchOnForCall {
public:
    explicit SwitchOnForCall(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~SwitchOnForCall() { m_flag = m_was; }
    SwitchOnForCall(const SwitchOnForCall&) = delete;
    SwitchOnForCall& operator=(const SwitchOnForCall&) = delete;

private:
    bool& m_flag;
    bool m_was;
};

const char kMultiplexedZeroIdText[] =
    "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed chunk.This could be because an "
    "older client took part in data multiplexing, whcih is not allowed";

}  // namespace

// ---------------------------------------------------------------------------------
// The tag loop as the copy readers use it

bool DataMoverSingleInstancer::AuxCopyObjectOpen() const { return m_bDedupDeviceMode && m_bProcessingLink; }

bool DataMoverSingleInstancer::IsObjectShort() const {
    return m_bDedupDeviceMode && m_bProcessingLink && m_nLinkBytesRead < m_nLinkBytesExpected;
}

int DataMoverSingleInstancer::ReadTagHeaderForAuxCopy(char* header, tag_header_t& host, bool query,
                                                      LPFN_IS_PRIMARY_VALID isValid, void* ctx) {
    if (m_nAuxHeldResult != kNoAuxHeldTag) {
        // The tag read behind an object's end, handed out after the object's signature.
        const int rc = m_nAuxHeldResult;
        m_nAuxHeldResult = kNoAuxHeldTag;
        if (rc == kHdr) {
            std::memcpy(header, m_AuxHeldTag, kHdr);
            host = m_AuxHeldHost;
            m_LastTagheaderHBO = host;
        }
        return rc;
    }
    // Readless through the signature query returns each object's signature itself.
    const bool signatures = !m_bNewReadless;
    const bool wasInObject = AuxCopyObjectOpen();
    const CPrimaryRecord primary = m_CurPrimary;
    const int32_t bytesBefore = m_nLinkBytesRead;
    const int objectArchFileId = m_nWholeChunkLinkArchFileId;  // the open object's, by its link

    const int rc = ReadTagHeader(header, host, query, isValid, ctx);
    if (rc != kHdr && rc != 0) return rc;
    // A new object opened in the same call starts its count again, below what the old
    // one had reached; the same object only ever grows.
    const bool ended = wasInObject && (!m_bProcessingLink || m_nLinkBytesRead <= bytesBefore);
    const bool opened = AuxCopyObjectOpen() && (!wasInObject || ended);
    const int64_t endedObjectStart = m_llAuxObjectStart;
    if (opened) {
        // Where the object starts in the archive file of its link: the tag loop moves
        // no archive file's position, so this is where its link stood.
        const CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(m_nWholeChunkLinkArchFileId);
        m_llAuxObjectStart = af != nullptr ? af->PhysicalReadOffset : 0;
    }
    if (!ended) return rc;
    m_llAuxSignatureObjectStart = endedObjectStart;
    if (!signatures) return rc;

    m_nAuxHeldResult = rc;
    if (rc == kHdr) {
        std::memcpy(m_AuxHeldTag, header, kHdr);
        m_AuxHeldHost = host;
    }
    SPlSignatureBuffer sig;
    sig.SigType = primary.Flags & 0xFu;
    sig.TagHdrCount = primary.TagHdrs;
    sig.DataSize = primary.Size;
    std::memcpy(sig.Signature, primary.Signature, sizeof(sig.Signature));
    ConvertByteOrder(&sig);
    std::memcpy(m_AuxSignature, &sig, sizeof(sig));

    std::memset(header, 0, kHdr);
    std::memcpy(header, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), PL_FS_SIGNATURE);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size), static_cast<uint32_t>(sizeof(sig)));
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), static_cast<uint32_t>(objectArchFileId));
    convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(header));
    m_LastTagheaderHBO = host;
    m_bAuxSignatureOut = true;
    DMLOG(2, "Handing out the signature of primary [%llu] in place of its end tag",
          static_cast<unsigned long long>(primary.Id));
    return kHdr;
}

int DataMoverSingleInstancer::ReadTagDataForAuxCopy(char* buffer, int count, int archFileId) {
    if (m_bAuxSignatureOut) {
        m_bAuxSignatureOut = false;
        if (count != static_cast<int>(sizeof(SPlSignatureBuffer))) return -1;
        std::memcpy(buffer, m_AuxSignature, sizeof(SPlSignatureBuffer));
        return count;
    }
    return ReadDataSpecific(buffer, count, eTagData, eReadFromDataFile, archFileId);
}

// Readless through the signature query, at the chunk's end: an object read because the
// destination lacked it has its end tag, which becomes its signature tag, still ahead.
bool DataMoverSingleInstancer::NewReadlessSignatureAhead() const {
    return m_bNewReadless && AuxCopyObjectOpen() && m_ullReadlessLinkSize != 0 && m_pCurLinkCheckMsg != nullptr;
}

// The chunk's end as a copy reader sees it: an object whose last tag has been handed
// out still has its end tag, and with it its signature, ahead. Through the signature
// query that holds for an object read for the destination too: a chunk ended before
// its signature tag would leave the object out of the copy and still open, and the
// next chunk of the archive file could not be opened behind it.
bool DataMoverSingleInstancer::AuxCopyChunkEnded() {
    if (!m_chunkInfo.IsEndOfChunkReached()) return false;
    if (m_nAuxHeldResult == kHdr) m_nAuxHeldResult = kNoAuxHeldTag;  // nothing lies behind the chunk's end
    if (m_bNewReadless) return !NewReadlessSignatureAhead();
    return !AuxCopyObjectOpen();
}

// Tags that end at or before where an interrupted copy stopped were copied then. So
// was the start of an object that began before it: the writer cannot store the object
// again from the rest of its tags, and its signature is dropped with its first tags.
bool DataMoverSingleInstancer::KeepForAuxCopy(const CDMArchFileInfo& af, bool signature) const {
    if (af.PhysicalReadOffset <= af.PhysicalReadStartOffset) return false;
    return !signature || m_llAuxSignatureObjectStart >= af.PhysicalReadStartOffset;
}

void DataMoverSingleInstancer::ResetAuxCopyReader() {
    m_nAuxHeldResult = kNoAuxHeldTag;
    m_bAuxSignatureOut = false;
}

// What a tag handed to the writer stands for in the source chunk and its archive file.
// A readless answer stands for its object, whose bytes the writer never gets: a link
// with the destination's record, or the destination's answer that it holds the object.
// A signature stands for nothing, and so does an answer that the destination took the
// object as new (its data came before it). False for an answer of an impossible size.
bool DataMoverSingleInstancer::AuxCopyTagStandsFor(const tag_header_t& host, const char* data, int n,
                                                   int64_t& physical, int64_t& logical) {
    physical = 0;
    logical = 0;
    uint64_t object = 0;
    switch (host.buf_type) {
    case PL_FS_SIGNATURE:
        return true;
    case PL_DM_SI_LINK: {
        if (n != SI_LINK_RECORD_SIZE) return false;
        SILinkHdr link;
        std::memcpy(&link, data, sizeof(link));
        object = GetLinkedDataPhysicalSizeNBO(&link);
        logical = static_cast<int64_t>(GetLinkedDataLogicalSizeNBO(&link));
        break;
    }
    case PL_FS_SIGNATURE_2: {
        if (n != kClientSignatureDataSize) return false;
        const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
        if (d[4] != 0 && d[5] != 3) return true;
        object = TlLoadBE64(data + 120) + 96ull * TlLoadBE32(data + 104);
        logical = TlLoadBE32(data + 108);
        break;
    }
    default:
        physical = kHdr + n;
        if (host.buf_type != PL_SDM_PADDING) logical = host.buf_size;
        return true;
    }
    if (object < static_cast<uint64_t>(kHdr) || object > 0xFFFFFFFFull) {
        DMLOG(1, "[ERROR] Invalid Physical Data Size [%llu]", static_cast<unsigned long long>(object));
        return false;
    }
    physical = static_cast<int64_t>(object);
    return true;
}

int DataMoverSingleInstancer::FailChunkEndedEarly(const char* reader) {
    DMLOG(1, "Encountered EOF when chunk has not been read completely");
    char text[320];
    std::snprintf(text, sizeof(text),
                  "**ERROR** %s: The chunk [%lld] ended before all of its data was read: [%lld] of its [%lld] bytes "
                  "were read%s",
                  reader, static_cast<long long>(m_chunkInfo.getChunkId()),
                  static_cast<long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()),
                  static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()),
                  IsObjectShort() ? ", the last object cut short" : "");
    return FailDamagedData(text);
}

// ---------------------------------------------------------------------------------
// ReadForAuxCopy, one tag per call

int DataMoverSingleInstancer::ReadForAuxCopy(char* buffer, DMReadParams& params, bool& end, bool) {
    static const char* const kFunc = "DataMoverSingleInstancer::ReadForAuxCopy";
    DMStateStack stateGuard(this, DM_READ);
    SwitchOnForCall asked(m_bReadsAskedArchFiles);
    end = false;
    params.archFileId = -1;
    if (buffer == nullptr) return -1;

    // The tags of every archive file the host asked for come out, each under its own;
    // the first one stands for tags that carry none.
    const int lone = m_chunkInfo.getLoneArchiveFileId();
    m_nOpenArchFileId = lone;
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(lone);
    if (af == nullptr) {
        char text[160];
        std::snprintf(text, sizeof(text), "**ERROR** Could not find the archive file info in map for arch file id %d",
                      lone);
        SetErrorString(text);
        setErrorCode(kErrAfileNotInChunk);
        return -1;
    }
    if (m_partialBytesRead != -1) {
        unsigned long long unused = 0;
        return ProcessPartialBytes(buffer, params, end, unused);
    }
    ResetPartialState();
    // After a failed read: a short object's chunk is marked bad unless the media said
    // the failure marks nothing bad (-2); the reader's state is logged.
    auto failShortObject = [&](int rc) {
        if (!IsObjectShort()) {
            MarkBadAndLogPrimary(false);
            return;
        }
        DMLOG(1, "Read [%d] bytes instead of expected [%d] bytes. Failing. Line=%d", m_nLinkBytesRead,
              m_nLinkBytesExpected, __LINE__);
        MarkBadAndLogPrimary(rc != -2);
    };

    for (;;) {
        if (AuxCopyChunkEnded()) {
            params.physicalBytesRead = 0;
            params.logicalBytesRead = 0;
            end = true;
            DMLOG(1, "Completed Reading the chunk. TotalPhysBytesRead so far [%lld] ",
                  static_cast<long long>(m_ullAuxTotalPhysBytesRead));
            // The chunk's objects are proven before its end is reported.
            return DrainObjectChecks() ? 0 : -1;
        }
        tag_header_t host;
        const int got = ReadTagHeaderForAuxCopy(buffer, host, true, nullptr, nullptr);
        if (got == 0) {
            params.physicalBytesRead = 0;
            params.logicalBytesRead = 0;
            end = true;
            const bool shortObject = IsObjectShort();
            if (shortObject) failShortObject(0);
            if (m_chunkInfo.IsEndOfChunkReached() && !shortObject) return 0;
            FailChunkEndedEarly(kFunc);
            if (shortObject) setErrorCode(kErrObjectEndedShort);
            return -1;
        }
        if (got != kHdr) {
            if (IsObjectShort()) failShortObject(got);
            return -1;
        }
        const bool signature = m_bAuxSignatureOut;
        TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);

        const uint32_t length = DataSizeOfNetHeader(buffer);
        if (length > kMaxAuxTagData - kHdr) {
            DMLOG(1, "Invalid Tag Data size [%u]", length);
            setErrorCode(kErrBadTagDataSize);
            return -1;
        }
        const int n = static_cast<int>(length);
        if (n > 0) {
            const int rc = ReadTagDataForAuxCopy(buffer + kHdr, n, static_cast<int>(host.afile_id));
            if (rc != n) {
                DMLOG(1, "Failed to read [%d] bytes from the media. Read only [%d] bytes", n, rc);
                failShortObject(rc);
                return -1;
            }
        }
        int64_t physical = 0, logical = 0;
        if (!AuxCopyTagStandsFor(host, buffer + kHdr, n, physical, logical)) return -1;
        m_chunkInfo.IncrementChunkReadSize2(physical, 0);

        if (!ResolveZeroArchFileId(buffer, host, kMultiplexedZeroIdText)) return -1;
        const int afId = static_cast<int>(host.afile_id);
        af = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (af == nullptr) continue;  // not being copied: the next tag takes its place
        params.archFileId = afId;
        TlStoreBE64(buffer + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), static_cast<uint64_t>(af->TagHeaderSeqNumber));
        af->TagHeaderSeqNumber += 1;
        if (physical != 0) {
            af->PhysicalReadOffset += physical;
            af->LogicalReadOffset += logical;
            if (af->PhysicalReadOffset == af->PhysicalReadStartOffset) {
                DMLOG(1, "Reached the AuxCopy Read Start Physical Offset for archiveFileId [%d] ", afId);
            }
        }
        // Tags up to where an interrupted copy stopped were copied before.
        if (!KeepForAuxCopy(*af, signature)) continue;

        params.physicalBytesRead = kHdr + n;
        params.logicalBytesRead = kHdr + n;
        m_ullAuxTotalPhysBytesRead += static_cast<uint64_t>(kHdr + n);
        DMLOG(2, "%s: totalPhysBytesRead so far [%lld] ", kFunc, static_cast<long long>(m_ullAuxTotalPhysBytesRead));
        return 0;
    }
}

// ---------------------------------------------------------------------------------
// ReadForAuxCopy, as many whole tags as fit

int DataMoverSingleInstancer::ReadForAuxCopy(char* buffer, int bufferSize, _PIPE_LINE_TAG_HEADER& savedTag,
                                             DMReadParams& params, bool& end, bool verify, DmLinkCallback callback,
                                             void* context) {
    static const char* const kFunc = "ReadForAuxCopy";
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    SwitchOnForCall asked(m_bReadsAskedArchFiles);
    CFSInitParams fsParams;
    if (m_pSIFS != nullptr) fsParams = m_pSIFS->GetFileInitParams();
    if (StickyErrorCheck(0)) return -1;
    DMStateStack stateGuard(this, DM_READ);
    if (buffer == nullptr || bufferSize < kHdr) return -1;

    bool savedHeaderWaiting = !params.readTagHeader;
    end = false;
    params.physicalBytesToBeRead = 0;
    params.physicalBytesRead = 0;
    params.archFileId = -1;

    // Bytes the host pushed back come back alone, as the base mover's batch reader
    // hands them: filling the buffer behind them would overwrite them.
    // A header the host gave back (UndoReadTagHeader) is waiting that a saved header
    // is not: the held bytes are the whole answer of this call.
    if (m_partialBytesRead != -1) {
        const int held = m_partialBytesRead + m_residualBytesToRead - m_partialBytesIndex;
        if (held < 0 || held > bufferSize) {
            DMLOG(1, "A buffer of %d bytes cannot take the %d bytes given back", bufferSize, held);
            return -1;
        }
        DMReadParams partial;
        partial.readTagHeader = true;
        partial.physicalBytesToBeRead = held;
        unsigned long long unused = 0;
        const int rc = ProcessPartialBytes(buffer, partial, end, unused);
        ResetPartialState();
        if (rc != 0) return rc;
        if (held >= kHdr) TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
        params.physicalBytesRead = held;
        params.physicalBytesToBeRead = held;
        return 0;
    }
    ResetPartialState();

    // Tags that carry no archive file are the first one's.
    m_nOpenArchFileId = m_chunkInfo.getLoneArchiveFileId();
    BatchLinkJudge judge{callback, context};
    const LPFN_IS_PRIMARY_VALID isValid = callback != nullptr ? &JudgeThroughCallback : nullptr;

    int position = 0;
    int lastRecord = -1;
    auto finish = [&]() {
        if (lastRecord >= 0) TlStoreBE32(buffer + lastRecord + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
        return 0;
    };
    // After a failed read: the chunk of a short object is marked bad when the error is
    // one that marks chunks bad.
    auto failShortObject = [&](const char* what, int rc) {
        if (!IsObjectShort()) {
            LogPrimaryFileDetails();
            return;
        }
        if (rc == -2) return;
        DMLOG(1, "CurrentReadSize [%d]. Read [%d] bytes instead of expected [%d] bytes while reading %s. Failing. "
              "Line=%d",
              static_cast<int>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()), m_nLinkBytesRead,
              m_nLinkBytesExpected, what, __LINE__);
        if (IsMarkChunkBadMMError(getErrorCode(), &fsParams, m_sAccessPath, nullptr)) {
            MarkBadAndLogPrimary();
        } else {
            DMLOG(1, " %s IsMarkChunkBadMMError returned false for Err =[%d], Path[%s]", kFunc, getErrorCode(),
                  m_sAccessPath.c_str());
            LogPrimaryFileDetails();
        }
    };

    while (!AuxCopyChunkEnded()) {
        char* const header = buffer + position;
        tag_header_t host;
        if (savedHeaderWaiting) {
            std::memcpy(header, &savedTag, kHdr);
            savedHeaderWaiting = false;
            params.readTagHeader = true;
            convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(header));
            DMLOG(15, "Reusing the saved Tag Header = %.8s", header);
        } else {
            const int got = ReadTagHeaderForAuxCopy(header, host, !verify, isValid, &judge);
            if (got == 0) {
                end = true;
                const bool shortObject = IsObjectShort();
                if (shortObject) failShortObject("TagHdr", 0);
                // Records already placed go with the failure: the host copies nothing of
                // a chunk that could not be read to its end.
                if (shortObject || !m_chunkInfo.IsEndOfChunkReached()) return FailChunkEndedEarly(kFunc);
                return finish();
            }
            if (got != kHdr) {
                failShortObject("Tag Header", got);
                return -1;
            }
        }

        const uint32_t length = DataSizeOfNetHeader(header);
        if (length > kMaxAuxTagData) {
            DMLOG(1, "Invalid Tag Data size [%u]", length);
            setErrorCode(kErrBadTagDataSize);
            return -1;
        }
        const int n = static_cast<int>(length);
        if (position + kHdr + n > bufferSize) {
            if (position == 0) {
                // Not even an empty buffer takes it: the host would ask for ever.
                DMLOG(1, "A buffer of %d bytes cannot take a tag of %d bytes", bufferSize, kHdr + n);
                return -1;
            }
            std::memcpy(&savedTag, header, kHdr);
            params.readTagHeader = false;
            DMLOG(15, "Saved Tag Header = %.8s.", header);
            return finish();
        }

        const bool signature = m_bAuxSignatureOut;
        if (n > 0) {
            const int rc = ReadTagDataForAuxCopy(header + kHdr, n, static_cast<int>(host.afile_id));
            if (rc != n) {
                DMLOG(1, "CurrentReadSize [%d]. Failed to read [%d] bytes from the media while reading Tag Data.",
                      static_cast<int>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()), n);
                failShortObject("Tag Data", rc);
                return -1;
            }
        }
        int64_t physical = 0, logical = 0;
        if (!AuxCopyTagStandsFor(host, header + kHdr, n, physical, logical)) return -1;
        m_chunkInfo.IncrementChunkReadSize2(physical, 0);

        if (!ResolveZeroArchFileId(header, host, kMultiplexedZeroIdText)) return -1;
        CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(host.afile_id));
        if (af == nullptr) continue;  // not being copied: the next record takes its place

        TlStoreBE64(header + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), static_cast<uint64_t>(af->TagHeaderSeqNumber));
        af->TagHeaderSeqNumber += 1;
        af->LogicalReadOffset += logical;
        af->PhysicalReadOffset += physical;
        if (!KeepForAuxCopy(*af, signature)) continue;

        params.archFileId = static_cast<int>(host.afile_id);
        params.physicalBytesRead += kHdr + n;
        lastRecord = position;
        int next = position + kHdr + n;
        next = (next + kBatchAlignment - 1) / kBatchAlignment * kBatchAlignment;
        params.physicalBytesToBeRead += next - position;
        position = next;
        if (position > bufferSize - kBatchReserve) return finish();
        TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), static_cast<uint32_t>(position));
    }

    DMLOG(1, "Completed Reading the chunk");
    end = true;
    return finish();
}

// ---------------------------------------------------------------------------------
// ReadChunkForIndexFreeRestore

int DataMoverSingleInstancer::ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& end,
                                                           unsigned long long& tagOffset) {
    static const char* const kFunc = "DataMoverSingleInstancer::ReadChunkForIndexFreeRestore";
    end = false;
    params.archFileId = -1;
    params.physicalBytesRead = -1;
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    SwitchOnForCall asked(m_bReadsAskedArchFiles);
    if (StickyErrorCheck(0)) return -1;
    DMStateStack stateGuard(this, DM_READ);
    if (buffer == nullptr) return -1;

    if (m_partialBytesRead != -1) return ProcessPartialBytes(buffer, params, end, tagOffset);
    ResetPartialState();
    m_bPartialTagPending = false;

    if (m_bProcessingCorruptedBytes) return ProcessCorruptedBytes(buffer, params, end, tagOffset);

    const int lone = m_chunkInfo.getLoneArchiveFileId();
    if (params.readTagHeader) {
        if (m_chunkInfo.IsEndOfChunkReached()) {
            // Readless through the signature query: the last object's end tag, which
            // becomes its signature tag, still lies ahead.
            if (NewReadlessSignatureAhead()) {
                DMLOG(2, "Completed Reading the chunk but readless looks for PL_DM_SI_END, so continuing read");
            } else {
                DMLOG(1, "Completed Reading the chunk");
                params.physicalBytesRead = 0;
                params.logicalBytesRead = 0;
                end = true;
                return DrainObjectChecks() ? 0 : -1;
            }
        }
        if (m_nOpenArchFileId == 0) m_nOpenArchFileId = lone;
        tag_header_t host;
        const int got = ReadTagHeader(buffer, host, true, nullptr, nullptr);
        if (got == 0) {
            const bool shortObject = IsObjectShort();
            if (shortObject) {
                DMLOG(1, "CurrentReadSize [%d]. Read [%d] bytes instead of expected [%d] bytes while reading Tag "
                      "Header. Failing. Line=%d",
                      static_cast<int>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()), m_nLinkBytesRead,
                      m_nLinkBytesExpected, __LINE__);
                MarkBadAndLogPrimary();
            }
            params.physicalBytesRead = 0;
            params.logicalBytesRead = 0;
            end = true;
            if (m_chunkInfo.IsEndOfChunkReached() && !shortObject) return 0;
            return FailChunkEndedEarly(kFunc);
        }
        if (got != kHdr) {
            if (IsObjectShort()) {
                DMLOG(1, "CurrentReadSize [%d]. Read [%d] bytes instead of expected [%d] bytes while reading Tag "
                      "Header. Failing. Line=%d",
                      static_cast<int>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()), m_nLinkBytesRead,
                      m_nLinkBytesExpected, __LINE__);
                MarkBadAndLogPrimary(got != -2);
            }
            return -1;
        }
        if (m_bNewReadlessSuspended && (host.flags & 0x1u) == 0) {
            // Past the dedup-able data that a chunk's end cut: readless through the
            // signature query goes on.
            DMLOG(1, "Resuming New-readlss...");
            m_bReadlessMode = true;
            m_bNewReadless = true;
            m_bNewReadlessSuspended = false;
            m_ullReadlessLinkSize = 0;
        }
        if (host.buf_type != PL_FS_SIGNATURE_2 && host.buf_type != PL_FS_SIGNATURE) {
            m_chunkInfo.IncrementChunkReadSize(kHdr, 0);
        }
        TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
        if (!ResolveZeroArchFileId(buffer, host,
                                   "**ERROR** ReadChunkForIndexFreeRestore(): Read a tag header with arch file id = 0 "
                                   "in a multiplexed chunk.This could be because an older client took part in data "
                                   "multiplexing, whcih is not allowed")) {
            return -1;
        }
        const int afId = static_cast<int>(host.afile_id);
        m_nIndexFreeArchFileId = afId;
        CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (af == nullptr) {
            DMLOG(1, "Cannot find archive file info for afid [%d]", afId);
            return -1;
        }
        tagOffset = static_cast<unsigned long long>(af->PhysicalReadOffset);
        af->PhysicalReadOffset += kHdr;
        params.archFileId = afId;
        params.physicalBytesRead = kHdr;
        params.logicalBytesRead = 0;
        return 0;
    }

    const int n = params.physicalBytesToBeRead;
    const int afId = static_cast<int>(m_nIndexFreeArchFileId);
    const int got = ReadDataSpecific(buffer, n, eTagData, eReadFromDataFile, afId);
    if (got != n) {
        DMLOG(1, "CurrentReadSize [%d]. Failed to read [%d] bytes from the media while reading Tag Data.",
              static_cast<int>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()), n);
        if (IsObjectShort()) {
            DMLOG(1, "CurrentReadSize [%d]. Read [%d] bytes instead of expected [%d] bytes while reading Tag Data. "
                  "Failing. Line=%d",
                  static_cast<int>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()), m_nLinkBytesRead,
                  m_nLinkBytesExpected, __LINE__);
            MarkBadAndLogPrimary(got != -2);
        } else {
            LogPrimaryFileDetails();
        }
        return -1;
    }
    int64_t advance = 0;
    if (!IndexFreeDataAdvance(m_LastTagheaderHBO.buf_type, buffer, n, advance)) return -1;
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (af == nullptr) {
        DMLOG(1, "Cannot find archive file info for afid [%d]", afId);
        return -1;
    }
    tagOffset = static_cast<unsigned long long>(af->PhysicalReadOffset - kHdr);
    af->PhysicalReadOffset += advance;
    params.archFileId = afId;
    params.physicalBytesRead = n;
    params.logicalBytesRead = n;
    (void)kFunc;
    return 0;
}

bool DataMoverSingleInstancer::IndexFreeDataAdvance(uint32_t type, const char* data, int n, int64_t& advance) {
    advance = 0;
    switch (type) {
    case PL_DM_SI_LINK: {
        // A link answered by readless checking stands for its object's bytes; its
        // header counted 96 of them.
        if (n != SI_LINK_RECORD_SIZE) return false;
        SILinkHdr link;
        std::memcpy(&link, data, sizeof(link));
        const uint64_t physical = GetLinkedDataPhysicalSizeNBO(&link);
        if (!TlAssertCheck(physical <= 0xFFFFFFFFull, "ullPhysicalDataSize <= (UINT)(~(UINT)0)",
                           "../DataMover2/DataMoverSingleInstancer.cpp", "ReadChunkForIndexFreeRestore", __LINE__) ||
            physical < static_cast<uint64_t>(kHdr)) {
            return false;
        }
        advance = static_cast<int64_t>(physical) - kHdr;
        m_chunkInfo.IncrementChunkReadSize2(advance, 0);
        return true;
    }
    case PL_FS_SIGNATURE_2: {
        // A client-side signature that the destination did not insert stands for its
        // object's bytes, as the restore accounts them; its header is not counted in
        // the chunk's read size, so the chunk gets the whole size here. One it did
        // insert stands for nothing, its header included.
        if (n != kClientSignatureDataSize) return false;
        const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
        if (d[4] == 0 || d[5] == 3) {
            const uint64_t physical = TlLoadBE64(data + 120) + 96ull * TlLoadBE32(data + 104);
            if (!TlAssertCheck(physical <= 0xFFFFFFFFull, "ullPhysicalDataSize <= (UINT)(~(UINT)0)",
                               "../DataMover2/DataMoverSingleInstancer.cpp", "ReadChunkForIndexFreeRestore",
                               __LINE__) ||
                physical < static_cast<uint64_t>(kHdr)) {
                return false;
            }
            m_chunkInfo.IncrementChunkReadSize2(static_cast<int64_t>(physical), 0);
            advance = static_cast<int64_t>(physical) - kHdr;
        } else {
            advance = -kHdr;
        }
        return true;
    }
    case PL_FS_SIGNATURE:
        // A signature tag closes the object whose tags came before it and stands for
        // nothing of the archive file, its header included: the tag behind it has its
        // offset.
        advance = -kHdr;
        return true;
    default:
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        advance = n;
        return true;
    }
}

// ---------------------------------------------------------------------------------
// getPhysicalStartOffsetforCurrChunkForAuxCopy

long long DataMoverSingleInstancer::getPhysicalStartOffsetforCurrChunkForAuxCopy() {
    static const char* const kFunc = "getPhysicalStartOffsetforCurrChunkForAuxCopy";
    if (!m_bAuxCopyWriter) return 0;
    const long long chunkId = m_chunkInfo.getChunkId();

    CloseChunkArgsDS_t* args = nullptr;
    struct Holder {
        ChunkInfo& info;
        CloseChunkArgsDS_t*& args;
        ~Holder() {
            if (args != nullptr) info.freeChunkAfileDetails(args);
        }
    } holder{m_chunkInfo, args};
    if (!m_chunkInfo.fillChunkAfileDetails(m_pSIDBClient.get(), args, 2, true, false) || args == nullptr) {
        DMLOG(1, "Failed to Fill Chunk and ArchiveFile details in getPhysicalStartOffsetforCurrChunkForAuxCopy");
        return -1;
    }
    args->drivePoolId = static_cast<int64_t>(m_nDrivePoolId);

    const uint64_t count = args->numArchFiles;
    if (count == 0) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "%s() : No Archive file found inside Map for Chunk ID [%lld]. Failing the Job", kFunc, chunkId);
        DMLOG(1, "%s", text);
        ReportFailure(kErrAfileNotInChunk, text, kJprNoStartOffset, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    if (count > 1) {
        std::string ids;
        for (uint64_t i = 0; i < count; ++i) {
            if (!ids.empty()) ids += ",";
            ids += std::to_string(static_cast<long>(args->archFiles[i].ArchFileId));
        }
        DMLOG(1, "%s() : Chunk ID [%lld] is mapped to the following [%d] archive files [%s].", kFunc, chunkId,
              static_cast<int>(count), ids.c_str());
        char text[320];
        std::snprintf(text, sizeof(text),
                      "%s() : Found more than one archive file inside Map for Chunk ID [%lld]. This looks like case of "
                      "multiplexing on Single Instanced Library which is not supported. Failing the Job",
                      kFunc, chunkId);
        DMLOG(1, "%s", text);
        ReportFailure(kErrMultipleAfilesInChunk, text, kJprMultiplexedSIChunk, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }

    CloseChunkInfoRetDS_t reply;
    if (m_pArchiveManager == nullptr || m_pArchiveManager->getCloseChunkInfo(args, &reply) != 0) {
        DMLOG(1, "%s() : failed to get PhysicalStartOffset from Archive Manager Tables. getCloseChunkInfo() returned "
              "error.", kFunc);
        ReportFailure(kErrNoStartOffset, nullptr, kJprNoStartOffset, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    if (reply.afiles.empty()) {
        DMLOG(1, "%s : Failed to get PhysicalStartOffset for archive File [%d] ",
              "in getPhysicalStartOffsetforCurrChunkForAuxCopy", static_cast<int>(args->archFiles[0].ArchFileId));
        ReportFailure(kErrNoStartOffset, nullptr, kJprNoStartOffset, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    return static_cast<long long>(reply.afiles.front().physicalOffset);
}
