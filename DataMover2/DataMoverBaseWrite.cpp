// The backup write path: the host entry points WritePipeLineBuffer and Write, the
// restart offset, the inner Write2, the tag-header checks and the private decryption of
// a file-system header that the write path reads its flags from.
//
// Tags go to media exactly as the pipeline sent them (network order, encrypted data
// left encrypted); the mover only fills a missing archive-file id and, when CRC on media
// is on, stores the tag's CRC-32 in the header. Every check that refuses a tag runs
// before anything reads the tag's data.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataMover2/AfKeys.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/Tlc.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/util/PrintableText.h"

namespace {

// Each failure path below stores one of these through setErrorCode or ReportFailure. When Write2
// fails, WritePipeLineBuffer turns whatever nonzero code is then set into the job's pending
// reason.
enum : int {
    kErrBadTagHeader = 30017,
    kErrBadTagSize = 30018,
    kErrArchFileNotInChunk = 30019,
    kErrGetChunkClosed = 30020,
    kErrResetChunkClosed = 30021,
    kErrLazyCreate = 30022,
    kErrRecordMissing = 30024,
};

// Pending reasons reported with the codes above. A bad tag header has two of them, one for writing
// and one for reading, and DmConvertFromNtoHTagHeader picks between them by its direction
// argument.
enum : int {
    kJprBadTagHeaderWrite = 0x2800001C,
    kJprBadTagSize = 0x2800001D,
    kJprArchFileNotInChunk = 0x2800001E,
    kJprBadTagHeaderRead = 0x28000020,
    kJprNoMediaObject = 0x28000018,
};

// A direction with any other value is handled as a header read back from media.
constexpr int kDirectionWrite = 1;

// Byte offsets inside the 96-byte header, for the fields the write path changes in the
// caller's buffer (which need not be aligned for the header's struct).
constexpr size_t kAfileIdOffset = offsetof(_PIPE_LINE_TAG_HEADER, afile_id);
// Counted from the start of the caller's buffer, not from the tag that holds it.
constexpr size_t kNextOffsetOffset = offsetof(_PIPE_LINE_TAG_HEADER, next_offset);

// Offsets inside the plain file header that the write path tests.
constexpr size_t kFileHeaderFlagsOffset = 48;
// Both offsets apply to the plain bytes SetFsHdr leaves in m_fsHdrBuffer: the flags are read there
// as 8 big-endian bytes, the attributes as 4.
constexpr size_t kFileHeaderAttrOffset = 108;

// Takes a host-order value and copies it bytewise, because the field may lie at an unaligned
// address: 0x01020304 is stored as the bytes 01 02 03 04 on either kind of host.
void PutBE32(char* at, uint32_t value) {
    const uint32_t net = htonl(value);
    std::memcpy(at, &net, sizeof net);
}

// Builds the value byte by byte, most significant first, so neither the alignment of p nor the
// host's byte order matters.
uint64_t GetBE64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

uint32_t GetBE32(const unsigned char* p) {
    // Each byte is widened before its shift; left as a promoted int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// Size on media of a tag: its data bytes plus the header, without 32-bit wrap.
int64_t TagSizeOnMedia(const _PIPE_LINE_TAG_HEADER& host) {
    // The widening has to come before the addition. 4294967280 data bytes plus the 96-byte header
    // give 4294967376 here, which CheckTagSizeOnMedia can refuse; in 32 bits the sum would wrap to
    // 80 and look like a small tag.
    return static_cast<int64_t>(TagDataSize(host)) + PIPE_LINE_TAG_HEADER_SIZE;
}

// Being on this list is only half the condition: GetUncompressedBytesForTagHdr also wants
// CountedDataFlag set on the archive file's record.
bool IsCountedDataType(uint32_t type) {
    switch (type) {
    case 0x2: case 0x81: case 0x82: case 0x86: case 0x8D: case 0x95: case 0x9F:
    case 0x122: case 0x13A: case 0x142: case 0x145: case 0x146: case 0x147:
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Tag headers

int DataMoverBase::DmConvertFromNtoHTagHeader(_PIPE_LINE_TAG_HEADER* out, _PIPE_LINE_TAG_HEADER* in, int direction,
                                              const char* caller, int archFileId) {
    // On success out holds the host-order header and no error state is touched. On failure
    // everything is reported here, so a caller only has to return -1.
    if (convertFromntohTagHeader(out, in) == 0) return 0;

    // The first bytes as they came, which may be any bytes at all: escaped.
    std::string got;
    // A null header also ends up here as a failed conversion; the message then shows an empty
    // text.
    if (in != nullptr) {
        const char* raw = reinterpret_cast<const char*>(in);
        // The header is binary and need not contain a zero byte, so the scan stops after 9 bytes
        // at the latest.
        got = vh::PrintableText(raw, strnlen(raw, 9));
    }
    // A message that does not fit is cut off by snprintf. A null caller is replaced below because
    // %s must not be given a null pointer.
    char text[512];
    std::snprintf(text, sizeof(text), "%s: Failed to convert the tag header to Host byte order. Tag header got = %s",
                  caller != nullptr ? caller : "", got.c_str());
    // Read from media, the header is damage in the file it came from.
    SetErrorString(direction == kDirectionWrite ? ("**ERROR** " + std::string(text)).c_str()
                                                : TagDamageText(text).c_str());
    setErrorCode(kErrBadTagHeader);
    if (direction == kDirectionWrite) {
        SetJobPendingReason(kJprBadTagHeaderWrite, DM_MSG_TYPE_FAILURE, 0, nullptr);
    } else {
        SetJobPendingReason(kJprBadTagHeaderRead, DM_MSG_TYPE_FAILURE, 0, nullptr);
        // The record is wanted only for the log line with the read offsets, so a missing one is no
        // further error.
        const CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(archFileId);
        if (record != nullptr) {
            DMLOG(1, "The current Read offset into the chunk Physical %lld Logical %lld ",
                  static_cast<long long>(record->PhysicalReadOffset), static_cast<long long>(record->LogicalReadOffset));
        }
    }
    return -1;
}

// A type 0x2 tag with a bufSize of 4096 counts 4096 bytes if the record's CountedDataFlag is set,
// and 0 if it is clear or there is no record. The flag is set from the last file header or SQL
// header tag that was written, so the result depends on the order of the tags.
unsigned int DataMoverBase::GetUncompressedBytesForTagHdr(unsigned int bufType, unsigned int bufSize,
                                                           CDMArchFileInfo* record) {
    if (!IsCountedDataType(bufType)) return 0;
    return record != nullptr && record->CountedDataFlag ? bufSize : 0;
}

// Leaves the plain file header in m_fsHdrBuffer, where WritePipeLineBuffer reads the flags and
// attributes right after the call. The caller's tag is only read, so encrypted data still goes to
// media encrypted. The buffer is shared by all header tags of the mover and holds just the latest
// one.
int DataMoverBase::SetFsHdr(_PIPE_LINE_TAG_HEADER* tag) {
    if (tag == nullptr) return -1;
    // The header may sit anywhere in the caller's buffer: read it through a copy.
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, tag, sizeof net);
    TlAssertCheck(ntohl(net.buf_type) == PL_FS_HDR, "ntohl (pNwTagHdr->buf_type) == PL_FS_HDR",
                  "../DataMover2/DataMoverBase.cpp", "int DataMoverBase::SetFsHdr(tag_header_t*)", 6159);

    const uint32_t storedSize = ntohl(net.stored_size);
    // A nonzero stored_size is the length of the data as it lies in the tag; zero means buf_size
    // applies. With stored_size 512 and buf_size 2048, n is 512. The copy and the decryption below
    // both read n bytes behind the header, which is why the tag's size has to be checked before
    // this call.
    const uint32_t n = storedSize != 0 ? storedSize : ntohl(net.buf_size);
    const char* data = reinterpret_cast<const char*>(tag) + PIPE_LINE_TAG_HEADER_SIZE;

    // At least the fixed part of a file header, cleared, so that the flags read from a
    // short header are zero rather than what an earlier header left behind.
    const uint64_t words = std::max<uint64_t>(n / 8 + 1, ZN_FILE_HEADER_FIXED_SIZE / 8 + 1);
    // The count is rounded up by a whole extra word, so the data always fits: with n = 1000, n / 8
    // + 1 is 126 words, or 1008 bytes where unsigned long has 8.
    unsigned long* plain = m_fsHdrBuffer.Allocate(words);
    if (plain == nullptr) {
        DMLOG(1, "Could not allocate %u bytes for the file header", n);
        return -1;
    }
    std::memset(plain, 0, static_cast<size_t>(words * sizeof(unsigned long)));

    // The upper half of compenc tells whether the data is encrypted: 0x00000005 takes the plain
    // copy, 0x00010000 goes on to the decryption. An empty header leaves the cleared buffer as it
    // is.
    if ((ntohl(net.compenc) >> 16) == 0) {
        if (n > 0) std::memcpy(plain, data, n);
        return 0;
    }

    const uint32_t afileId = ntohl(net.afile_id);
    CDMArchFileInfo record;
    (void)m_chunkInfo.getArchFileInfoFromMap(static_cast<int>(afileId), record);
    // Created at the first encrypted header and kept for later ones, so a mover that sees only
    // plain headers never builds it.
    if (!m_afKeys) m_afKeys = boost::shared_ptr<CAfKeys>(new CAfKeys(nullptr));

    const unsigned int quenfieldId = static_cast<unsigned int>(m_chunkInfo.getQuenfieldId());
    TlcBlockCipher* cipher = nullptr;
    // The key is chosen by job, quenfield id, m_nFsHdrKeyParam and archive file.
    // WritePipeLineBuffer must therefore have stored its copyParam in that member, and the job
    // context must be the current one, before this runs.
    const int got = m_afKeys->GetCipher(static_cast<unsigned int>(m_jobContext.jobId), quenfieldId,
                                        static_cast<unsigned int>(m_nFsHdrKeyParam), afileId, &cipher);
    // A success code without a cipher counts as a failure too, since the decryption needs one.
    // Nothing has to be released on this path.
    if (got != 0 || cipher == nullptr) {
        DMLOG(-1, "Cannot get encryption keys for QfId [%u], CopyId [%u], AfId [%u], iRet [%d] ", quenfieldId,
              static_cast<unsigned int>(m_chunkInfo.getCopyId()), afileId, got);
        return -1;
    }
    try {
        // enc_param2 and enc_param are passed from the unconverted copy, so they are in network
        // order here, unlike the sizes and ids above.
        Tlc::decryptTagData(data, reinterpret_cast<char*>(plain), n, net.enc_param2, net.enc_param, cipher);
    } catch (...) {
        DMLOG(-1, "Cannot decrypt data for afid [%u] ", afileId);
        // A cipher that GetCipher handed out is given back on both ways out. Catching every
        // exception keeps one from leaving the function with the cipher still held.
        m_afKeys->ReleaseCipher(cipher);
        return -1;
    }
    m_afKeys->ReleaseCipher(cipher);
    return 0;
}

// ---------------------------------------------------------------------------------
// Host entry points

int DataMoverBase::WritePipeLineBuffer(int copyParam, int archFileId, const char* buffer, int, bool& chunkClosed,
                                       unsigned long long&, int&, _JobContext* ctx) {
    static const char* const kCaller = "DataMoverBase::WritePipeLineBuffer";
    // Operations lock first, monitor lock second, as in Write and setRestartOffset. Taking them in
    // the other order anywhere could deadlock against these entry points.
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // Made only once both locks are held, because m_jobContext is shared by all calls on this
    // mover and later steps such as the key lookup read the job from it.
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (StickyErrorCheck(0)) return -1;
    DMStateStack stateGuard(this, DM_WRITE);

    // Kept for SetFsHdr, which has no parameter for it.
    m_nFsHdrKeyParam = copyParam;
    if (buffer == nullptr) {
        DMLOG(1, "**ERROR** %s: no buffer for archiveFile %d", kCaller, archFileId);
        return -1;
    }
    // The tags are changed in place (CRC, missing archive-file id), so the memory behind buffer
    // must be writable although the parameter is const.
    char* const base = const_cast<char*>(buffer);
    // For a backup this stays the host's id. For an auxiliary copy it follows the id of each tag
    // that gets written.
    int afId = archFileId;

    // The record of the previous tag is used again while the tags name the same archive
    // file.
    CDMArchFileInfo* record = nullptr;
    // A separate flag is needed because neither the id nor the pointer can mean "not looked up": 0
    // may be a tag's id, and a null record is a valid result to remember.
    bool haveLookup = false;
    uint32_t lookedUpId = 0;
    // The remembered pointer refers to a record owned by the chunk's map. Any step that may change
    // the map must clear haveLookup, or a later tag would use a record that is gone.
    auto lookUp = [&](uint32_t tagAfileId) {
        if (!haveLookup || lookedUpId != tagAfileId) {
            record = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(tagAfileId));
            lookedUpId = tagAfileId;
            haveLookup = true;
        }
        return record;
    };

    uint64_t offset = 0;
    // Goes from tag to tag along next_offset and ends only at a tag whose next_offset is 0. An
    // error returns at once, with the tags before it already handed to the write path.
    for (;;) {
        char* const tagBytes = base + offset;
        _PIPE_LINE_TAG_HEADER net;
        // Decisions are made on the converted copy, while the bytes at tagBytes are what goes to
        // media. A change meant for media must be made there; changing host alone has no effect on
        // it.
        std::memcpy(&net, tagBytes, sizeof net);
        _PIPE_LINE_TAG_HEADER host;
        if (DmConvertFromNtoHTagHeader(&host, &net, kDirectionWrite, kCaller, afId) != 0) return -1;

        if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
            // An auxiliary-copy writer finds its record only after the lazy create below;
            // until then no record of an earlier tag stands in for this tag's.
            record = nullptr;
            haveLookup = false;
        } else if (lookUp(host.afile_id) == nullptr) {
            DMLOG(1, "Unable to get archive file object for afid [%d]", static_cast<int>(host.afile_id));
            return -1;
        }

        // The size is checked before the CRC or the file-header handling read the data:
        // a header that claims more than a tag may hold must not make the mover read
        // beyond the tag.
        const int64_t size = TagSizeOnMedia(host);
        if (!CheckTagSizeOnMedia(size, afId, kCaller)) return -1;

        // The next tag must begin behind this one: an offset that points back (or into
        // this tag) would write the same bytes again, or for ever.
        const uint64_t next = host.next_offset;
        // For a tag at offset 4096 with 1000 data bytes, size is 1096, so the next tag may start
        // at 5192 or later, and 5000 is refused. A gap between tags is allowed. As the offset
        // grows with each round, the loop cannot circle.
        if (next != 0 && next < offset + static_cast<uint64_t>(size)) {
            char text[256];
            std::snprintf(text, sizeof(text),
                          "**ERROR** %s: Tag header received for archiveFile %d points to the next tag at offset [%llu] "
                          "inside the tag at offset [%llu]",
                          kCaller, afId, static_cast<unsigned long long>(next),
                          static_cast<unsigned long long>(offset));
            ReportFailure(kErrBadTagHeader, text, kJprBadTagHeaderWrite, DM_MSG_TYPE_FAILURE, 0);
            return -1;
        }

        if (m_bCrc32OnMedia) CalcAndStoreCrc32(tagBytes);

        // A dropped tag is not written or counted, but the loop still follows its next_offset.
        // Signature tags are dropped whatever their record says.
        bool dropped = false;
        if (host.buf_type == PL_FS_SIGNATURE || host.buf_type == PL_FS_SIGNATURE_2) {
            dropped = true;
        } else {
            if (host.buf_type == PL_FS_HDR) {
                // Done before the drop decision, because this very header may set the flag that
                // drops it.
                if (SetFsHdr(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(tagBytes)) != 0) {
                    DMLOG(1, "%s: Failed to decrypt fs hdr.", kCaller);
                    return -1;
                }
                if (record != nullptr) {
                    const unsigned char* plain = reinterpret_cast<const unsigned char*>(m_fsHdrBuffer.Ptr());
                    // The flag stays on the record until the archive file's next file header. One
                    // header with the bit set drops itself and the tags after it; a later header
                    // without the bit lets writing resume. An auxiliary-copy writer has no record
                    // at this point, so its tags are not dropped by this flag.
                    record->SkipDataFlag = (GetBE64(plain + kFileHeaderFlagsOffset) & ZN_FH_FLAG_SKIP_DATA) != 0;
                }
            }
            if (record != nullptr && record->SkipDataFlag) dropped = true;
        }

        if (!dropped) {
            // Only the bytes for media are filled in. host.afile_id stays 0, which the id
            // comparison further down takes as "no id given".
            if (host.afile_id == 0) PutBE32(tagBytes + kAfileIdOffset, static_cast<uint32_t>(afId));

            // Only these two types add to the logical size here. Write counts differently: there
            // buf_size is logical for every type except padding.
            const long logical = (host.buf_type == PL_DATA || host.buf_type == PL_COUNTED_DATA_9D)
                                     ? static_cast<long>(host.buf_size)
                                     : 0;

            if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
                // Must come before anything uses the record, since the copy's archive file may not
                // exist in the chunk until its first tag arrives.
                if (!LazyCreateForTag(host.afile_id, ctx, kCaller)) return -1;
                afId = static_cast<int>(host.afile_id);
                haveLookup = false;  // the lazy create may have changed the map
                if (lookUp(host.afile_id) == nullptr) {
                    DMLOG(1, "Unable to get archive file object for afid [%d]", static_cast<int>(host.afile_id));
                    return -1;
                }
            }

            if (host.buf_type == PL_FS_HDR) {
                const unsigned char* plain = reinterpret_cast<const unsigned char*>(m_fsHdrBuffer.Ptr());
                // Reads the plain header that SetFsHdr produced earlier in this same round. It
                // waits until here because an auxiliary-copy writer gets its record only from the
                // lookup just above.
                record->CountedDataFlag = (GetBE32(plain + kFileHeaderAttrOffset) & ZN_FH_ATTR_NOT_COUNTED_MASK) == 0;
            } else if (host.buf_type == PL_SQL_DB_HDR) {
                // No attributes are consulted for this type: data of the counted types after it
                // always counts as uncompressed bytes.
                record->CountedDataFlag = true;
            }

            // With afId 12, a tag naming 15 is refused and a tag naming 0 is written under 12. For
            // an auxiliary copy both ids were just made equal, so the test cannot fail there.
            if (host.afile_id != 0 && afId > 0 && static_cast<int>(host.afile_id) != afId) {
                char text[256];
                std::snprintf(text, sizeof(text),
                              "**ERROR**** Invalid Archive File %d write to media, Expected archive file Id %d",
                              static_cast<int>(host.afile_id), afId);
                DMLOG(1, "%s", text);
                ReportFailure(kErrArchFileNotInChunk, text, kJprArchFileNotInChunk, DM_MSG_TYPE_FAILURE, 0);
                return -1;
            }

            // Worked out before the write, because a chunk close inside Write2 may drop the record
            // it reads. It comes after the flag updates, so that a header's own setting already
            // applies.
            const long uncompressed = static_cast<long>(GetUncompressedBytesForTagHdr(host.buf_type, host.buf_size, record));

            if (host.buf_type == PL_SDM_PADDING) {
                // The padding tag itself is not sent through Write2; this call stands in for it.
                // It may also change the map, hence the lookup is dropped afterwards.
                if (PadChunkHeaderToBlockBoundary(afId, chunkClosed) != 0) {
                    DMLOG(1, "Failed to pad the current staging buffer to the block boundary ");
                    return -1;
                }
                haveLookup = false;
            } else {
                // Write2 clears its flag on entry, so handing it chunkClosed directly would lose a
                // close reported for an earlier tag of the same buffer. Collected this way, the
                // host's flag stays true once a tag has closed a chunk. Nothing in this function
                // clears it at the start.
                bool closedHere = false;
                if (Write2(afId, tagBytes, static_cast<long>(size), logical, uncompressed, closedHere,
                           DM_DATA_TYPE_PIPELINE_DATA, host.stored_size != 0) != 0) {
                    DMLOG(1, "**ERROR** %s: Failed to write data for archiveFile %d of buffer size[%ld]", kCaller,
                          afId, static_cast<long>(size));
                    // Without an error code there is nothing to map to an event id, so no pending
                    // reason is set here.
                    if (getErrorCode() != 0) {
                        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(getErrorCode()), DM_MSG_TYPE_FAILURE,
                                            0, nullptr);
                    }
                    return -1;
                }
                if (closedHere) {
                    chunkClosed = true;
                    // A chunk close may drop records from the map.
                    haveLookup = false;
                }
            }
        }

        if (next == 0) break;
        offset = next;
    }
    return 0;
}

// Writes exactly one tag, unlike WritePipeLineBuffer, which follows a chain. For an auxiliary copy
// archFileId is also an output and returns the tag's own id.
int DataMoverBase::Write(int& archFileId, const char* buffer, bool& chunkClosed, DMDataWritten& written,
                         unsigned long long, int&, _JobContext* ctx) {
    static const char* const kCaller = "DataMoverBase::Write()";
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (StickyErrorCheck(0)) return -1;

    // Cleared before the first check of the tag, so a refused tag does not leave the host with the
    // flag of an earlier call.
    chunkClosed = false;
    if (buffer == nullptr) {
        DMLOG(1, "**ERROR** %s: no buffer for archiveFile %d", kCaller, archFileId);
        return -1;
    }
    char* const tagBytes = const_cast<char*>(buffer);
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, tagBytes, sizeof net);
    _PIPE_LINE_TAG_HEADER host;
    if (DmConvertFromNtoHTagHeader(&host, &net, kDirectionWrite, kCaller, archFileId) != 0) return -1;

    const int64_t size = TagSizeOnMedia(host);
    if (!CheckTagSizeOnMedia(size, archFileId, kCaller)) return -1;
    // Only this tag is written, so an offset to a following one must not reach media. It is
    // cleared after the size check, which leaves a refused tag untouched.
    PutBE32(tagBytes + kNextOffsetOffset, 0);

    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
        if (!LazyCreateForTag(host.afile_id, ctx, kCaller)) return -1;
        archFileId = static_cast<int>(host.afile_id);
    }
    const int afId = archFileId;

    // Runs after the lazy create, which may be what puts the archive file into the chunk.
    if (!CheckArchFileInChunk(afId, kCaller)) return -1;
    if (host.afile_id == 0) PutBE32(tagBytes + kAfileIdOffset, static_cast<uint32_t>(afId));

    const long bytes = static_cast<long>(size);
    // May close the chunk and move to another volume. The sequence check, the media object test
    // and the record lookup therefore come after it; done earlier, they would refer to the old
    // chunk or to a media object that GetMediaToWrite destroys on a span.
    if (checkMediaSpaceAndSpanIfNeeded(afId, bytes, chunkClosed, false) != 0) return -1;
    if (!WrittenTagFollows(afId, host.seq_no, kCaller)) return -1;
    if (m_MediaObject == nullptr) {
        DMLOG(1, "%s: The media object is NULL", kCaller);
        ReportFailure(DM_ERR_NO_MEDIA_OBJECT, nullptr, kJprNoMediaObject, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    // Anything other than the full size is a failure, and the counters below are then left
    // unchanged.
    if (MediaWrite(tagBytes, static_cast<int>(size), DM_DATA_TYPE_PIPELINE_DATA) != static_cast<int>(size)) {
        DMLOG(1, "%s: Failed to write data for the Archive File=%d MediaGroup=%d", kCaller, afId, m_nMediaGroupId);
        return -1;
    }

    const long logical = host.buf_type == PL_SDM_PADDING ? 0 : static_cast<long>(host.buf_size);
    // Fetched only now, since a pointer taken before the room check could belong to a record
    // dropped by a chunk close.
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (record == nullptr) {
        char text[256];
        std::snprintf(text, sizeof(text), "**ERROR** Could not find the archive file info in map for arch file id %d",
                      afId);
        SetErrorString(text);
        setErrorCode(kErrRecordMissing);
        return -1;
    }
    const long uncompressed = static_cast<long>(GetUncompressedBytesForTagHdr(host.buf_type, host.buf_size, record));
    m_chunkInfo.incrementSize(afId, size, logical, uncompressed, false, host.stored_size != 0);
    // Physical bytes include the header: 1000 data bytes are reported as 1096. Both fields are set
    // before the chunk state is read, so they are filled in even if that last step returns -1.
    written.physicalBytesWritten = static_cast<int32_t>(size);
    written.logicalBytesWritten = static_cast<int32_t>(logical);

    return TakeChunkClosedState(afId, chunkClosed, kCaller);
}

int DataMoverBase::setRestartOffset(int archFileId, const long long& offset, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (StickyErrorCheck(0)) return -1;
    // For an auxiliary copy the call succeeds without storing anything, but only after the sticky
    // error check, so an earlier error is still returned.
    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) return 0;
    const int64_t value = offset;
    if (!m_chunkInfo.setRestartOffset(archFileId, value)) {
        DMLOG(1, "Failed to set the restart offset for archive fileId= %d", archFileId);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Inner write of one tag

int DataMoverBase::Write2(const int& archFileId, const char* bytes, long size, long logicalBytes,
                          long uncompressedBytes, bool& chunkClosed, DmDataType kind, bool compressed) {
    static const char* const kCaller = "DataMoverBase::Write2";
    // Takes no lock itself: the caller must hold the operations and monitor locks. The value the
    // room check puts here is later replaced by TakeChunkClosedState, so it is final only on a
    // return of 0.
    chunkClosed = false;
    if (!CheckArchFileInChunk(archFileId, kCaller)) return -1;
    // From here on the chunk and volume may be new ones, which is why the sequence number is
    // compared, and the bytes written, only afterwards.
    if (checkMediaSpaceAndSpanIfNeeded(archFileId, size, chunkClosed, false) != 0) return -1;
    // After the room check: a chunk it closed is not the one the tag goes into.
    if (kind == DM_DATA_TYPE_PIPELINE_DATA &&
        !WrittenTagFollows(archFileId, GetBE64(reinterpret_cast<const unsigned char*>(bytes) +
                                               offsetof(_PIPE_LINE_TAG_HEADER, seq_no)),
                           "DataMoverBase::WritePipeLineBuffer")) {
        return -1;
    }
    if (MediaWrite(bytes, static_cast<int>(size), kind) != static_cast<int>(size)) {
        DMLOG(1, "%s: Failed to write data for the Archive File=%d MediaGroup=%d", kCaller, archFileId,
              m_nMediaGroupId);
        return -1;
    }
    // Reached only after a complete write, so the chunk's sizes never include a tag that was
    // refused or cut short.
    m_chunkInfo.incrementSize(archFileId, size, logicalBytes, uncompressedBytes, false, compressed);
    return TakeChunkClosedState(archFileId, chunkClosed, kCaller);
}

// ---------------------------------------------------------------------------------
// Checks shared by the write entry points and Write2

bool DataMoverBase::CheckTagSizeOnMedia(int64_t size, int archFileId, const char* caller) {
    // Both limits are included. TagSizeOnMedia has already added the header, so the upper limit
    // holds for header and data together.
    if (size >= 1 && size <= PIPE_LINE_TAG_MAX_SIZE) return true;
    char text[256];
    std::snprintf(text, sizeof(text),
                  "**ERROR** %s: Tag header received for archiveFile %d has invalid buffer size[%ld]", caller,
                  archFileId, static_cast<long>(size));
    DMLOG_AS(caller, 1, "%s", text);
    ReportFailure(kErrBadTagSize, text, kJprBadTagSize, DM_MSG_TYPE_FAILURE, 0);
    return false;
}

// Not a pure test: accepting a tag also moves the record's counter. After tag 7, number 8 is
// accepted and 7 or 6 refused; 0 is accepted and resets the counter, so that 1 may follow. Call it
// once per tag, and only for one about to be written.
bool DataMoverBase::WrittenTagFollows(int archFileId, uint64_t seqNo, const char* caller) {
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(archFileId);
    if (record == nullptr) return true;  // the write fails on the missing record itself
    if (seqNo == 0 || seqNo > record->LastTagSeqNoWritten) {
        // Stored ahead of the write itself, so the number counts as used even if MediaWrite fails
        // afterwards.
        record->LastTagSeqNoWritten = seqNo;
        return true;
    }
    char text[512];
    std::snprintf(text, sizeof(text),
                  "**ERROR** %s: the tag numbered %llu of archive file %d follows its tag numbered %llu in chunk "
                  "%lld: a restore reads a chunk only where each archive file's tags are numbered upwards (0 "
                  "starting the count again), so the tag is not written",
                  caller, static_cast<unsigned long long>(seqNo), archFileId,
                  static_cast<unsigned long long>(record->LastTagSeqNoWritten),
                  static_cast<long long>(m_chunkInfo.getChunkId()));
    DMLOG_AS(caller, 1, "%s", text);
    ReportFailure(kErrBadTagHeader, text, kJprBadTagHeaderWrite, DM_MSG_TYPE_FAILURE, 0);
    return false;
}

// Reports the failure itself, with error code and pending reason, so Write and Write2 simply
// return -1.
bool DataMoverBase::CheckArchFileInChunk(int archFileId, const char* caller) {
    if (m_chunkInfo.isValidArchFile(archFileId)) return true;
    char text[256];
    std::snprintf(text, sizeof(text),
                  "**ERROR** Invalid Archive File %d, chunk info does not contain this archive file Id", archFileId);
    DMLOG_AS(caller, 1, "%s", text);
    ReportFailure(kErrArchFileNotInChunk, text, kJprArchFileNotInChunk, DM_MSG_TYPE_FAILURE, 0);
    return false;
}

bool DataMoverBase::LazyCreateForTag(uint32_t tagArchFileId, _JobContext* ctx, const char* caller) {
    if (LazyCreate(static_cast<int>(tagArchFileId), ctx) == 0) return true;
    DMLOG_AS(caller, 1, "**ERROR** %s: Failed to create archive file %d for Aux Copy Write", caller,
             static_cast<int>(tagArchFileId));
    // Set last, so this code replaces any that LazyCreate left behind.
    setErrorCode(kErrLazyCreate);
    return false;
}

// The flag reports whether a chunk holding this archive file's data was committed (a
// chunk closed without data is not), so it replaces what the room check said.
int DataMoverBase::TakeChunkClosedState(int archFileId, bool& chunkClosed, const char* caller) {
    // Fills chunkClosed from the archive file's record in the chunk info; -1 means the state could
    // not be read, not that the chunk is open.
    if (m_chunkInfo.getChunkClosedState(archFileId, chunkClosed) == -1) {
        DMLOG_AS(caller, 1, "%s: Failed to get chunk close info for the Archive File=%d MediaGroup=%d", caller,
                 archFileId, m_nMediaGroupId);
        setErrorCode(kErrGetChunkClosed);
        return -1;
    }
    // Reading the state does not clear it. Without this reset the same close would be reported
    // again with the archive file's next tag.
    if (chunkClosed && m_chunkInfo.resetChunkClosedState(archFileId) == -1) {
        DMLOG_AS(caller, 1, "%s: Failed to reset chunk close info for the Archive File=%d MediaGroup=%d", caller,
                 archFileId, m_nMediaGroupId);
        setErrorCode(kErrResetChunkClosed);
        return -1;
    }
    return 0;
}
