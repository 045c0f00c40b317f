#pragma once
// The older single-instance layouts of a deduplicated chunk as test bytes, laid out by
// hand from their byte layouts (no writer of this system produces them any more):
//
//   - the chunk metadata file of the legacy layout: a chunk header that fills one volume
//     block, then pipeline tags; around each stored object a 496-byte reference header
//     (tag type 0x8B / 0x8C, buffer size 192) that names the object's data file and the
//     object's offset in it; before each file header a 136-byte offset tag (type 0x8A);
//   - data files: a 128-byte container header, then data blocks, each beginning with the
//     16-byte data block signature "10DHGAT" and a zero byte, 8 zero bytes.
//
// All integers are big-endian, as on media.
#include <cstdint>
#include <string>
#include <vector>

namespace vh {
namespace test {

// One reference header (SingleInstanceReferenceHdrEx, 496 bytes).
struct LegacyRefHeader {
    uint32_t type = 0x8B;          // 0x8B start of an object, 0x8C its end
    std::string dataFileName;      // bytes 96..223, NUL-padded (cut to 128 bytes)
    uint32_t version = 2;          // bytes 224..227: 0 none, 1 records, 2 records and offset
    uint64_t dataOffset = 0;       // bytes 232..239: the object's offset in its data file
    uint32_t recordsWord = 1;      // bytes 288..291
    uint32_t isPrimary = 1;        // bytes 292..295
};

constexpr size_t kLegacyRefHeaderSize = 496;
constexpr size_t kLegacyRefHeaderTagSize = 288;   // what the legacy writer itself wrote
constexpr size_t kLegacyOffsetTagSize = 136;
constexpr size_t kDataBlockSignatureSize = 16;

// The 96-byte tag header of the legacy tags: magic, type, buffer size; every other field
// zero.
std::string LegacyTagHeaderBytes(uint32_t type, uint32_t bufSize);
// The 496-byte reference header.
std::string LegacyRefHeaderBytes(const LegacyRefHeader& h);
// The 136-byte offset tag naming the archive-file offset of the file header that follows.
std::string LegacyOffsetTagBytes(uint64_t afileOffset);
// The 16-byte data block signature (`magic` in place of "10DHGAT" for damaged ones).
std::string DataBlockSignatureBytes(const char* magic = "10DHGAT");
// A data file: the container header, then each block behind its signature. `offsets`
// gets where each block's signature begins (the offset a reference header names).
std::string LegacyDataFileBytes(const std::vector<std::string>& blocks, std::vector<uint64_t>* offsets = nullptr);
// A chunk metadata file: a zero-filled chunk header of `blockSize` bytes, then `body`
// (which begins with a pipeline tag header).
std::string LegacyMetaDataBytes(size_t blockSize, const std::string& body);

}  // namespace test
}  // namespace vh
