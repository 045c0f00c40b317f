/*
 * Converts link records between host and network byte order, works out the sizes of the objects
 * they name, and builds, checks and parses the link unit, which is a tag header followed by a link
 * record. BuildLinkUnit takes host-order records, validates them and leaves a network-order unit;
 * ParseLinkUnit checks the tag and passes the rest to ParseLinkRecord, which converts back to host
 * order. Functions ending in HBO read host-order fields, those ending in NBO network-order ones,
 * and mixing them up gives wrong sizes without any error.
 */
#include "include/SIDB/SILinkHdr.h"

#include <cstring>
#include <initializer_list>

#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"

// Swapping bytes twice restores them, so the same call serves both directions; calling it twice by
// mistake undoes the conversion. The secondary record keeps the order it had.
void ConvertByteOrderExcludeSecondary(SILinkHdr* link) {
    if (link == nullptr) return;
    link->Version = TlHostToNet32(link->Version);
    link->EngineId = TlHostToNet32(link->EngineId);
    ConvertByteOrder(&link->Primary);
}

void ConvertByteOrder(SILinkHdr* link) {
    if (link == nullptr) return;
    ConvertByteOrderExcludeSecondary(link);
    ConvertByteOrder(&link->Secondary);
}

void ConvertByteOrder(SPlSignatureBuffer* buf) {
    if (buf == nullptr) return;
    for (uint32_t* w : {&buf->Word0, &buf->SigType, &buf->TagHdrCount, &buf->Reserved}) *w = TlHostToNet32(*w);
    buf->DataSize = TlHostToNet64(buf->DataSize);
}

// Data bytes plus one 96-byte header for each tag: Size 131072 with 2 tags gives 131264.
uint64_t GetLinkedDataPhysicalSizeHBO(CPrimaryRecord const& rec) {
    // The count is widened first: 96 x a 32-bit count may not fit in 32 bits.
    return rec.Size + static_cast<uint64_t>(PIPE_LINE_TAG_HEADER_SIZE) * static_cast<uint64_t>(rec.TagHdrs);
}

// Each field is swapped before the arithmetic, since sums and products of network-order values
// mean nothing on a little-endian host.
uint64_t GetLinkedDataPhysicalSizeNBO(CPrimaryRecord const& rec) {
    return TlNetToHost64(rec.Size) +
           static_cast<uint64_t>(PIPE_LINE_TAG_HEADER_SIZE) * static_cast<uint64_t>(TlNetToHost32(rec.TagHdrs));
}

uint64_t GetLinkedDataPhysicalSizeHBO(SILinkHdr* link) { return GetLinkedDataPhysicalSizeHBO(link->Primary); }
uint64_t GetLinkedDataPhysicalSizeNBO(SILinkHdr* link) { return GetLinkedDataPhysicalSizeNBO(link->Primary); }

// LogicalSize counts only when it is larger than Size: Size 40000 with LogicalSize 65536 gives
// 65536, while LogicalSize 0 gives 40000.
uint64_t GetLinkedDataLogicalSizeNBO(SILinkHdr* link) {
    const uint64_t size = TlNetToHost64(link->Primary.Size);
    const uint64_t logical = TlNetToHost32(link->Primary.LogicalSize);
    return (logical != 0 && logical > size) ? logical : size;
}

uint64_t GetLinkedDataCompressedLogicalSizeNBO(SILinkHdr* link) { return TlNetToHost64(link->Primary.Size); }

bool IsLinkedDataCompressedNBO(SILinkHdr* link) {
    const uint64_t size = TlNetToHost64(link->Primary.Size);
    const uint64_t logical = TlNetToHost32(link->Primary.LogicalSize);
    return !(logical != 0 && logical > size);
}

// A sum that does not fit becomes 0, which GetLinkedDataLogicalSizeNBO takes as a sign to use Size
// instead. 0xFFFFFFFE is the largest sum kept; 0xFFFFFFFF already gives 0.
uint32_t LinkLogicalSizeField(uint64_t summed) {
    return summed <= 0xFFFFFFFEull ? static_cast<uint32_t>(summed) : 0;
}

LinkFault CheckLinkObjectSize(CPrimaryRecord const& pri) {
    return pri.Size > kSILinkMaxObjectSize ? LinkFault::SizeTooLarge : LinkFault::None;
}

// Expects host-order records and reports the first fault found, so the order of the tests decides
// which one is named. ObjectOffset holds the container number in its upper 32 bits and the offset
// within it in the lower: 0x0000000500001000 is container 5, offset 4096. A value equal to a limit
// passes.
LinkFault CheckLinkRecords(CPrimaryRecord const& pri, CSecondaryRecord const& sec, uint32_t engineId) {
    if (pri.ObjectOffset == 0) return LinkFault::ZeroObjectOffset;
    if ((pri.ObjectOffset >> 32) > kSILinkMaxContainer) return LinkFault::ContainerOutOfRange;
    if ((pri.ObjectOffset & 0xFFFFFFFFull) > kSILinkMaxContainerOffset) return LinkFault::OffsetOutOfRange;
    const LinkFault size = CheckLinkObjectSize(pri);
    if (size != LinkFault::None) return size;
    if (sec.PrimaryId != pri.Id) return LinkFault::PrimaryIdMismatch;
    if (engineId == 0) return LinkFault::NoEngine;
    return LinkFault::None;
}

const char* LinkFaultText(LinkFault fault) {
    switch (fault) {
    case LinkFault::None: return "valid";
    case LinkFault::ZeroObjectOffset: return "object offset is 0";
    case LinkFault::ContainerOutOfRange: return "container number out of range";
    case LinkFault::OffsetOutOfRange: return "offset within the container out of range";
    case LinkFault::SizeTooLarge: return "object larger than 2 MiB";
    case LinkFault::PrimaryIdMismatch: return "secondary names another primary";
    case LinkFault::NoEngine: return "no engine id";
    }
    return "unknown";
}

LinkFault BuildLinkUnit(SILinkHdrWithTagHdr* unit, uint32_t afileId, uint32_t engineId, CPrimaryRecord const& pri,
                        CSecondaryRecord const& sec, bool tagCrc) {
    // Cleared before the check, so that a rejected link leaves an all-zero unit and header fields
    // not set below are 0.
    std::memset(static_cast<void*>(unit), 0, sizeof(*unit));
    const LinkFault fault = CheckLinkRecords(pri, sec, engineId);
    if (fault != LinkFault::None) return fault;
    std::memcpy(unit->TagHdr.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    unit->TagHdr.buf_type = TlHostToNet32(PL_DM_SI_LINK);
    unit->TagHdr.buf_size = TlHostToNet32(SI_LINK_RECORD_SIZE);
    unit->TagHdr.afile_id = TlHostToNet32(afileId);
    unit->Link.Version = SI_LINK_VERSION;
    unit->Link.EngineId = engineId;
    unit->Link.Primary = pri;
    unit->Link.Secondary = sec;
    ConvertByteOrder(&unit->Link);
    unit->TagHdr.flags &= ~TlHostToNet32(PL_TAG_FLAG_CLEARED_ON_RESTORE);
    // Comes last, when every field of the unit has its final network-order value.
    if (tagCrc) CalcAndStoreCrc32(&unit->TagHdr);
    return LinkFault::None;
}

// Returns -1 for null or short input, before `out` is touched, and -2 for another version, when
// `out` already holds the converted record. Bytes beyond the record are ignored.
int ParseLinkRecord(const void* data, size_t len, SILinkHdr* out) {
    if (data == nullptr || out == nullptr || len < SI_LINK_RECORD_SIZE) return -1;
    std::memcpy(static_cast<void*>(out), data, SI_LINK_RECORD_SIZE);
    ConvertByteOrder(out);
    return out->Version == SI_LINK_VERSION ? 0 : -2;
}

// The tag fields are read by byte offset, so `data` needs no alignment. A tag that fails a test
// gives -1 with `out` untouched; the version result of ParseLinkRecord is passed through.
int ParseLinkUnit(const void* data, size_t len, SILinkHdr* out) {
    if (data == nullptr || out == nullptr || len < SI_LINK_UNIT_SIZE) return -1;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (std::memcmp(p, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC)) != 0) return -1;
    if (TlLoadBE32(p + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)) != PL_DM_SI_LINK) return -1;
    if (TlLoadBE32(p + offsetof(_PIPE_LINE_TAG_HEADER, buf_size)) != SI_LINK_RECORD_SIZE) return -1;
    return ParseLinkRecord(p + PIPE_LINE_TAG_HEADER_SIZE, len - PIPE_LINE_TAG_HEADER_SIZE, out);
}

// Prints the fields as they stand, so the record must be in host order. Values cast to int show as
// negative when their top bit is set, 0xFFFFFFFF as -1.
void DumpPrimaryRecord(CPrimaryRecord* rec, _TlLogDef* log) {
    if (rec == nullptr) return;
    TLlog(log, 1, "Id [%llu], AFileId [%d], AFileOffset [%llu], MetaOffset [%llu], Object [%d], ObjectOffset [%llu]",
          static_cast<unsigned long long>(rec->Id), static_cast<int>(rec->AFileId),
          static_cast<unsigned long long>(rec->AFileOffset), static_cast<unsigned long long>(rec->MetaOffset),
          static_cast<int>(rec->Object), static_cast<unsigned long long>(rec->ObjectOffset));
    TLlog(log, 1, "Size [%llu], MountPathId [%d], Vol [%d], ChunkId [%llu], Tag Hdrs [%d], Flags [0x%08X]",
          static_cast<unsigned long long>(rec->Size), static_cast<int>(rec->MountPathId), static_cast<int>(rec->Vol),
          static_cast<unsigned long long>(rec->ChunkId), static_cast<int>(rec->TagHdrs),
          static_cast<unsigned>(rec->Flags));
}
