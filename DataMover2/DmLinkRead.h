#pragma once
// Byte-level readers of the restore's link handlers, kept apart from the mover so that
// they can be tried on any bytes: the data of a legacy reference header, and the tags
// of a stored object copied out of its container.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sidb/SIDBRecords.h"

// What the data of a reference header tag (PL_DM_SI_METADATA_REF_HDR_START) says, as
// far as the tag carries it. Integers and records in host order.
struct SIRefHdrFields {
    std::string dataFileName;        // up to the first NUL of the name field
    uint32_t version = 0;
    uint64_t dataFileOffset = 0;     // 0 when the tag ends before it
    uint32_t recordsWord = 0;        // 0 when the tag ends before it
    uint32_t isPrimary = 0;
    bool hasRecords = false;         // the tag holds both records
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
};

enum : int {
    SI_REFHDR_OK = 0,
    SI_REFHDR_TOO_SHORT = -1,        // no room for the name and the version
    SI_REFHDR_RECORDS_CUT = -2,      // the records word is set but the records are cut short
};

// Reads the fields of `len` data bytes at `data`; fields past the end of the data read
// as absent (0). SI_REFHDR_OK, SI_REFHDR_TOO_SHORT or SI_REFHDR_RECORDS_CUT.
int ParseSIRefHdrData(const char* data, uint32_t len, SIRefHdrFields& out);

// Whether a data-file name taken from media stays inside the folder it is joined to (not
// absolute, no ".." part).
bool IsSIDataFileNameInsideFolder(const std::string& name);

// The tags of a stored object copied out of its container, re-stamped for archive file
// `afileId`: every tag whose archive-file id differs gets `afileId` (a tag CRC covers
// only the data and still holds); `keyId` gets the key word of the last such tag.
// Each tag header and its data must lie inside the `count` bytes. 0, or -1 with
// `badOffset` at the tag that does not fit or has no tag magic.
int RestampSIObjectTags(char* buffer, uint32_t count, uint32_t afileId, uint32_t& keyId, uint64_t& badOffset);
// The data bytes of an object's tags (headers left out) that RestampSIObjectTags took.
void SIObjectTagsData(const char* buffer, uint32_t count, std::vector<char>& data);
