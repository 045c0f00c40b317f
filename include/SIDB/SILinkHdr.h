// The link of a deduplicated chunk: in the chunk metadata file every stored object is
// one 304-byte unit, a pipeline tag header of buffer type PL_DM_SI_LINK followed by the
// 208-byte link record, which names the database engine and carries the object's
// primary record and this stream's secondary record. Everything on media is
// big-endian; the writer fills the records in host order and converts the link record
// just before the unit is written, readers convert it back right after reading.
//
// Also here: the signature buffer of a PL_FS_SIGNATURE tag, the size rules by which a
// link stands for archive-file bytes, the writer's validity rules and the element of
// the primary-file reader's list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/sidb/SIDBRecords.h"

#define SI_LINK_VERSION 1
#define SI_LINK_RECORD_SIZE 208
#define SI_LINK_UNIT_SIZE 304

// Link record (208 bytes).
struct SILinkHdr {
    uint32_t Version;
    uint32_t EngineId;               // engine that holds the primary record; above 0 when written
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;

    // Version 1, engine 1, both records zero.
    SILinkHdr() : Version(SI_LINK_VERSION), EngineId(1) {}
};
static_assert(sizeof(SILinkHdr) == SI_LINK_RECORD_SIZE, "link record is 208 bytes");
static_assert(offsetof(SILinkHdr, Primary) == 8, "link record layout");
static_assert(offsetof(SILinkHdr, Secondary) == 160, "link record layout");

// Link unit (304 bytes) as it stands in the chunk metadata file.
struct SILinkHdrWithTagHdr {
    _PIPE_LINE_TAG_HEADER TagHdr;
    SILinkHdr Link;

    // The link part as SILinkHdr() builds it; the tag header is left zero for the
    // writer to fill.
    SILinkHdrWithTagHdr() : TagHdr() {}
};
static_assert(sizeof(SILinkHdrWithTagHdr) == SI_LINK_UNIT_SIZE, "link unit is 304 bytes");
static_assert(offsetof(SILinkHdrWithTagHdr, Link) == 96, "link unit layout");

// Data of a PL_FS_SIGNATURE tag (88 bytes, network order on the wire).
struct SPlSignatureBuffer {
    uint32_t Word0 = 0;              // not read by the writer; 1 in a readless copy's buffer
    uint32_t SigType = 0;            // 0 to 15
    uint32_t TagHdrCount = 0;        // tag headers of the object before the buffer
    uint32_t Reserved = 0;
    uint64_t DataSize = 0;           // data bytes of the object, tag headers excluded
    unsigned char Signature[SIDB_SIGNATURE_SIZE] = {};
};
static_assert(sizeof(SPlSignatureBuffer) == 88, "signature buffer is 88 bytes");
static_assert(offsetof(SPlSignatureBuffer, Signature) == 24, "signature buffer layout");

// One element of the primary-file reader's list.
struct ReadPrimary {
    unsigned long long PrimaryId;
    int Size;                        // Size + 96 x (TagHdrs + 2): the object with its framing tags
    ReadPrimary(unsigned long long const& primaryId, int const& size) : PrimaryId(primaryId), Size(size) {}
};

// Converts a link record in place, either way: version, engine and both records.
void ConvertByteOrder(SILinkHdr* link);
// The same, leaving the secondary record as it is.
void ConvertByteOrderExcludeSecondary(SILinkHdr* link);
// Converts a signature buffer in place, either way; the signature bytes stay.
void ConvertByteOrder(SPlSignatureBuffer* buf);

// Size rules. HBO: the record is in host order; NBO: as stored (network order).
// Physical size: Size + 96 x TagHdrs, the bytes the object stands for inline.
uint64_t GetLinkedDataPhysicalSizeHBO(CPrimaryRecord const& rec);
uint64_t GetLinkedDataPhysicalSizeNBO(CPrimaryRecord const& rec);
uint64_t GetLinkedDataPhysicalSizeHBO(SILinkHdr* link);
uint64_t GetLinkedDataPhysicalSizeNBO(SILinkHdr* link);
// LogicalSize when it is not 0 and above Size, else Size.
uint64_t GetLinkedDataLogicalSizeNBO(SILinkHdr* link);
// Size.
uint64_t GetLinkedDataCompressedLogicalSizeNBO(SILinkHdr* link);
// True unless LogicalSize is not 0 and above Size.
bool IsLinkedDataCompressedNBO(SILinkHdr* link);
// The LogicalSize field for an object whose buffer sizes add up to `summed`: the sum
// when it is at most 0xFFFFFFFE, else 0.
uint32_t LinkLogicalSizeField(uint64_t summed);

// The writer's rules, tested in this order; the first one broken is the answer.
enum class LinkFault {
    None = 0,
    ZeroObjectOffset,                // ObjectOffset is 0
    ContainerOutOfRange,             // container number above 0x4000
    OffsetOutOfRange,                // offset within the container above 0x40000000
    SizeTooLarge,                    // Size above 0x200000
    PrimaryIdMismatch,               // secondary PrimaryId differs from primary Id
    NoEngine,                        // engine id 0
};
constexpr uint64_t kSILinkMaxContainer = 0x4000;
constexpr uint64_t kSILinkMaxContainerOffset = 0x40000000;
constexpr uint64_t kSILinkMaxObjectSize = 0x200000;
// A link carries any tag count: an object holds as many tags as its dedup block takes
// ("MaxAsyncDedupBufSize"), and readers bound what they size from the count themselves.

// The object size rule alone (host order): None or SizeTooLarge.
LinkFault CheckLinkObjectSize(CPrimaryRecord const& pri);

// Host-order records.
LinkFault CheckLinkRecords(CPrimaryRecord const& pri, CSecondaryRecord const& sec, uint32_t engineId);
// Text for a log line ("object offset is 0", ...).
const char* LinkFaultText(LinkFault fault);

// Builds the 304-byte unit of a link the mover writes, from host-order records: clears
// the unit, fills the tag header in network order (magic, PL_DM_SI_LINK, buffer size
// 208, the archive file), sets version 1 and the engine, copies the records and
// converts the link record; with `tagCrc` the tag CRC of the link record is stored.
// Refuses (and leaves the unit cleared) a link that breaks a rule above.
LinkFault BuildLinkUnit(SILinkHdrWithTagHdr* unit, uint32_t afileId, uint32_t engineId, CPrimaryRecord const& pri,
                        CSecondaryRecord const& sec, bool tagCrc);

// Reading a link from media. ParseLinkRecord takes the 208 data bytes of a
// PL_DM_SI_LINK tag, ParseLinkUnit the whole 304-byte unit (magic, buffer type and
// buffer size checked). On success the record is in host order and 0 is returned;
// -1 for a short or malformed input, -2 for a version other than 1 (the version is
// then left in `out->Version` for the message).
int ParseLinkRecord(const void* data, size_t len, SILinkHdr* out);
int ParseLinkUnit(const void* data, size_t len, SILinkHdr* out);

// Two log lines at level 1 describing a host-order primary record.
void DumpPrimaryRecord(CPrimaryRecord* rec, _TlLogDef* log);
