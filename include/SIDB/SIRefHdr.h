// The reference header of the legacy single-instance layout: in a chunk metadata file
// written without containers every object is framed by a start and an end reference
// header tag (buffer types PL_DM_SI_METADATA_REF_HDR_START and _END). The record below
// is the whole tag as readers see it: the 96-byte tag header followed by the tag's
// data, so the data fields sit 96 bytes further from the record's start than from the
// start of the tag's data. The legacy writer fills the tag header and the data-file
// name (version 0, no records); the restore reader takes the version, the data-file
// offset and the two database records.
//
// Everything in the record is big-endian on media.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/PipeLineTagHeader.h"
#include "platform/sidb/SIDBRecords.h"

#define SI_REF_HDR_SIZE 496
#define SI_REF_HDR_DATA_FILE_NAME_SIZE 128

// The pair of deduplication records a reference header may carry (208 bytes).
struct SIDBRecords {
    uint32_t RecordsValid;           // non-zero: Primary and Secondary are filled
    uint32_t IsPrimary;              // non-zero: the object's data is stored here
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;

    SIDBRecords() : RecordsValid(0), IsPrimary(0) {}
};
static_assert(sizeof(SIDBRecords) == 208, "record pair is 208 bytes");
static_assert(offsetof(SIDBRecords, Primary) == 8, "record pair layout");
static_assert(offsetof(SIDBRecords, Secondary) == 160, "record pair layout");

// Reference header tag (496 bytes).
struct SingleInstanceReferenceHdrEx {
    _PIPE_LINE_TAG_HEADER TagHdr;
    char DataFileName[SI_REF_HDR_DATA_FILE_NAME_SIZE];  // NUL-padded, at most 127 characters
    uint32_t Version;                // 0 no records, 1 records, 2 records and a data-file offset
    uint32_t Reserved228;
    uint64_t DataFileOffset;         // where the object begins in its data file (version 2)
    unsigned char Reserved240[48];
    SIDBRecords Recs;

    SingleInstanceReferenceHdrEx()
        : TagHdr(), DataFileName(), Version(0), Reserved228(0), DataFileOffset(0), Reserved240(), Recs() {}
};
static_assert(sizeof(SingleInstanceReferenceHdrEx) == SI_REF_HDR_SIZE, "reference header is 496 bytes");
static_assert(offsetof(SingleInstanceReferenceHdrEx, DataFileName) == 96, "reference header layout");
static_assert(offsetof(SingleInstanceReferenceHdrEx, Version) == 224, "reference header layout");
static_assert(offsetof(SingleInstanceReferenceHdrEx, DataFileOffset) == 232, "reference header layout");
static_assert(offsetof(SingleInstanceReferenceHdrEx, Recs) == 288, "reference header layout");

// Offset of a field of the record from the start of the tag's data (the 96-byte tag
// header excluded), for readers that hold only the data.
constexpr size_t SIRefHdrDataOffset(size_t recordOffset) { return recordOffset - PIPE_LINE_TAG_HEADER_SIZE; }
static_assert(SIRefHdrDataOffset(offsetof(SingleInstanceReferenceHdrEx, Recs)) == 192, "records follow at data 192");
