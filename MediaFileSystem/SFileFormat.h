#pragma once
// The 128-byte header at the start of every container file of a deduplicated chunk:
//
//   offset 0    8   magic: "SFILHDR" and a zero byte ("NFILHDR" in a non-deduplicated
//                   data file, which is only read)
//   offset 8    4   version, big-endian: 1 as written by the store; 2 or more when a
//                   compactor wrote a compaction map right behind the header
//   offset 12 116   reserved, zero
//
// The record is kept in memory in one byte order at a time: ConvertToNBO before it is
// written, ConvertToHBO after it is read. Readers compare the magic as a zero-terminated
// string.
#include <cstdint>
#include <cstring>

#include "platform/base/TlByteOrder.h"

#define SFILE_HEADER_MAGIC "SFILHDR"
#define NFILE_HEADER_MAGIC "NFILHDR"

struct SDataFileHeader {
    char szMagic[8];
    uint32_t uVersion;
    char reserved[116];

    SDataFileHeader() {
        std::memset(this, 0, sizeof *this);
        uVersion = 1;
    }

    void ConvertToNBO() { uVersion = TlHostToNet32(uVersion); }
    // A version 1 that was stored in little-endian order reads as 1 as well.
    void ConvertToHBO() {
        uVersion = TlNetToHost32(uVersion);
        if (uVersion == TlNetToHost32(1u)) uVersion = 1;
    }
    bool HasMagic(const char* magic) const { return std::strncmp(szMagic, magic, sizeof szMagic) == 0 && szMagic[7] == '\0'; }
};

static_assert(sizeof(SDataFileHeader) == 128, "the container header is 128 bytes on media");

// The 16-byte signature at the start of each object's data in the older layout, where a
// chunk's metadata names a data file and an object offset: "10DHGAT" and a zero byte,
// then 8 zero bytes. Nothing writes it any more; readers of that layout check the magic
// as a zero-terminated string.
#define SDATA_HEADER_MAGIC "10DHGAT"

struct SDataHeader {
    char szMagic[8];
    char reserved[8];

    SDataHeader() {
        std::memset(this, 0, sizeof *this);
        std::memcpy(szMagic, SDATA_HEADER_MAGIC, sizeof(SDATA_HEADER_MAGIC));
    }
    bool HasMagic() const { return std::strncmp(szMagic, SDATA_HEADER_MAGIC, sizeof szMagic) == 0 && szMagic[7] == '\0'; }
};

static_assert(sizeof(SDataHeader) == 16, "the data block signature is 16 bytes on media");
