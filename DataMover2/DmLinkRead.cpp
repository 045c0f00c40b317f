// Byte-level readers of the restore's link handlers.
#include "DataMover2/DmLinkRead.h"

#include <arpa/inet.h>

#include <cstring>

#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SIRefHdr.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

// Copying through memcpy lets the word stand at any address, aligned or not. There is no bounds
// check here: the caller makes sure that offset + 4 lies inside the data.
uint32_t wordAt(const char* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return ntohl(v);
}

void putWord(char* p, size_t offset, uint32_t value) {
    const uint32_t v = htonl(value);
    std::memcpy(p + offset, &v, sizeof v);
}

// offsetof counts from the start of the record, while the parser holds only the tag's data, so
// each offset is converted before it is compared with `len`.
constexpr size_t dataOffset(size_t recordOffset) { return SIRefHdrDataOffset(recordOffset); }
constexpr size_t kVersionAt = dataOffset(offsetof(SingleInstanceReferenceHdrEx, Version));
constexpr size_t kFileOffsetAt = dataOffset(offsetof(SingleInstanceReferenceHdrEx, DataFileOffset));
constexpr size_t kRecsAt = dataOffset(offsetof(SingleInstanceReferenceHdrEx, Recs));
constexpr size_t kRecsEnd = kRecsAt + sizeof(SIDBRecords);
constexpr uint32_t kTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

}  // namespace

int ParseSIRefHdrData(const char* data, uint32_t len, SIRefHdrFields& out) {
    out = SIRefHdrFields();
    // This is the only length that is refused outright. Past it, each later field is read only
    // when `len` reaches that field's end, and otherwise keeps the 0 from the reset above.
    if (data == nullptr || len < kVersionAt + sizeof(uint32_t)) return SI_REFHDR_TOO_SHORT;
    out.dataFileName.assign(data, strnlen(data, SI_REF_HDR_DATA_FILE_NAME_SIZE));
    out.version = wordAt(data, kVersionAt);
    if (len >= kFileOffsetAt + 8)
        out.dataFileOffset = (static_cast<uint64_t>(wordAt(data, kFileOffsetAt)) << 32) | wordAt(data, kFileOffsetAt + 4);
    if (len >= kRecsAt + 4) out.recordsWord = wordAt(data, kRecsAt);
    if (len >= kRecsAt + 8) out.isPrimary = wordAt(data, kRecsAt + 4);
    out.hasRecords = len >= kRecsEnd;
    if (out.hasRecords) {
        std::memcpy(&out.primary, data + kRecsAt + offsetof(SIDBRecords, Primary), sizeof out.primary);
        std::memcpy(&out.secondary, data + kRecsAt + offsetof(SIDBRecords, Secondary), sizeof out.secondary);
        ConvertToHostByteOrder(&out.primary);
        ConvertToHostByteOrder(&out.secondary);
    }
    // `out` stays filled on this result too. A tag that ends before the records word, or carries 0
    // there, is still OK, with hasRecords false.
    if (out.recordsWord != 0 && !out.hasRecords) return SI_REFHDR_RECORDS_CUT;
    return SI_REFHDR_OK;
}

bool IsSIDataFileNameInsideFolder(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        // Only a whole part of two dots is refused: "a/../b" fails at its second part, while
        // "a..b" and "..." pass.
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

void SIObjectTagsData(const char* buffer, uint32_t count, std::vector<char>& data) {
    data.clear();
    for (uint64_t pos = 0; pos + kTagHdr <= count;) {
        const uint32_t len = TagDataSizeNBO(buffer + pos);
        // The loop condition keeps pos + kTagHdr within count, so this subtraction cannot wrap. A
        // tag that runs past the end stops the copy, and the data of the tags before it stays in
        // `data`.
        if (len > count - pos - kTagHdr) return;
        data.insert(data.end(), buffer + pos + kTagHdr, buffer + pos + kTagHdr + len);
        pos += kTagHdr + len;
    }
}

// Tags are changed in place, one after another, so on -1 those before `badOffset` may already
// carry the new id. `keyId` is left untouched when no tag differs.
int RestampSIObjectTags(char* buffer, uint32_t count, uint32_t afileId, uint32_t& keyId, uint64_t& badOffset) {
    uint64_t pos = 0;
    while (pos < count) {
        char* tag = buffer + pos;
        if (count - pos < kTagHdr || std::memcmp(tag, "TAGHD01", 7) != 0) {
            badOffset = pos;
            return -1;
        }
        const uint32_t len = TagDataSizeNBO(tag);
        if (len > count - pos - kTagHdr) {
            badOffset = pos;
            return -1;
        }
        if (wordAt(tag, 44) != afileId) {
            putWord(tag, 44, afileId);
            keyId = wordAt(tag, 80);
            // A tag CRC covers only the tag's data, which the new archive file id leaves
            // as it was: the stored CRC still holds and is not written again.
        }
        pos += kTagHdr + len;
    }
    return 0;
}
