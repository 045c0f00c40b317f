/*
 * Writes legacy tags and files field by field into zero-filled strings at fixed offsets, so
 * neither struct padding nor host byte order plays a part. Reference headers and offset tags both
 * start from the common 96-byte tag header and grow it to their own size. Data files get their
 * container header from ContainerBytes.
 */
#include "tests/support/SILegacyLayout.h"

#include <algorithm>
#include <cstring>

#include "tests/support/SFileFormatHelpers.h"

namespace vh {
namespace test {
namespace {

// Overwrites in place, so `out` must already reach at + width. The value 192 in width 4 becomes 00
// 00 00 C0.
void PutBE(std::string& out, size_t at, uint64_t value, size_t width) {
    for (size_t k = 0; k < width; ++k) out[at + k] = static_cast<char>((value >> (8 * (width - 1 - k))) & 0xFF);
}

}  // namespace

std::string LegacyTagHeaderBytes(uint32_t type, uint32_t bufSize) {
    std::string out(96, '\0');
    std::memcpy(&out[0], "TAGHD01", 8);
    PutBE(out, 32, type, 4);
    PutBE(out, 36, bufSize, 4);
    return out;
}

std::string LegacyRefHeaderBytes(const LegacyRefHeader& h) {
    // The declared 192 bytes end at 96 + 192 = 288, so the words at 288 and 292 lie beyond them.
    std::string out = LegacyTagHeaderBytes(h.type, 192);
    out.resize(kLegacyRefHeaderSize, '\0');
    std::memcpy(&out[96], h.dataFileName.data(), std::min<size_t>(h.dataFileName.size(), 128));
    PutBE(out, 224, h.version, 4);
    PutBE(out, 232, h.dataOffset, 8);
    PutBE(out, 288, h.recordsWord, 4);
    PutBE(out, 292, h.isPrimary, 4);
    return out;
}

std::string LegacyOffsetTagBytes(uint64_t afileOffset) {
    std::string out = LegacyTagHeaderBytes(0x8A, 40);
    out.resize(kLegacyOffsetTagSize, '\0');
    PutBE(out, 96, afileOffset, 8);
    return out;
}

std::string DataBlockSignatureBytes(const char* magic) {
    std::string out(kDataBlockSignatureSize, '\0');
    std::memcpy(&out[0], magic, std::min<size_t>(std::strlen(magic), 8));
    return out;
}

std::string LegacyDataFileBytes(const std::vector<std::string>& blocks, std::vector<uint64_t>* offsets) {
    std::vector<std::string> signedBlocks;
    // Signature and block form one object, so offsets point at signatures: after a 100-byte block
    // at 128 the next is at 244.
    for (const std::string& block : blocks) signedBlocks.push_back(DataBlockSignatureBytes() + block);
    return ContainerBytes(signedBlocks, offsets);
}

std::string LegacyMetaDataBytes(size_t blockSize, const std::string& body) { return std::string(blockSize, '\0') + body; }

}  // namespace test
}  // namespace vh
