/*
 * Computes the CRC-32 of a tag's data and stores it in the tag header or compares it with the one
 * there. Both directions take the length from the header, so its size fields must be final before
 * the CRC is stored.
 */
#include "platform/sidb/DataTransferCrc.h"

#include <cstring>

#include "platform/util/KoCRC.h"

namespace {

constexpr size_t kBufSizeOffset = 36, kStoredSizeOffset = 40, kCrcOffset = kTagDataCrcOffset, kHeaderSize = 96;

// Built byte by byte, so host byte order and alignment do not matter: 00 01 00 00 gives 65536.
uint32_t readBE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

void writeBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t dataCrc(const void* data, uint32_t size) {
    CKoCRC32 crc;
    // An empty tag skips the update and gets the initial CRC value, the same when storing and
    // checking.
    if (size > 0 && data != nullptr) crc.UpdateCRC32(static_cast<const unsigned char*>(data), size);
    return crc.GetCRC32();
}

}  // namespace

uint32_t TagDataSizeNBO(const void* hdr) {
    const unsigned char* h = static_cast<const unsigned char*>(hdr);
    uint32_t stored = readBE32(h + kStoredSizeOffset);
    return stored != 0 ? stored : readBE32(h + kBufSizeOffset);
}

uint32_t StoredTagCrc32(const void* hdr) { return readBE32(static_cast<const unsigned char*>(hdr) + kCrcOffset); }

int CalcAndStoreCrc32(void* hdr, const void* data) {
    if (hdr == nullptr) return -1;
    uint32_t size = TagDataSizeNBO(hdr);
    // Null data is accepted only for size 0; otherwise the header is left unchanged.
    if (size > 0 && data == nullptr) return -1;
    writeBE32(static_cast<unsigned char*>(hdr) + kCrcOffset, dataCrc(data, size));
    return 0;
}

int CalcAndStoreCrc32(void* hdr) {
    if (hdr == nullptr) return -1;
    return CalcAndStoreCrc32(hdr, static_cast<unsigned char*>(hdr) + kHeaderSize);
}

int CalcAndCheckCrc32(const void* hdr, const void* data, bool dataFollowsHeader) {
    if (hdr == nullptr) return -1;
    const void* d = dataFollowsHeader ? static_cast<const unsigned char*>(hdr) + kHeaderSize : data;
    uint32_t size = TagDataSizeNBO(hdr);
    if (size > 0 && d == nullptr) return -1;
    // 1 means a mismatch, while -1 above means that nothing was compared.
    return dataCrc(d, size) == StoredTagCrc32(hdr) ? 0 : 1;
}
