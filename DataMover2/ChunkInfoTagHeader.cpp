// Byte-order conversion of the pipeline tag header and of the ZN file header.
#include <arpa/inet.h>
#include <cstring>

#include "include/PipeLineTagHeader.h"

namespace {

// Turns headers received in network byte order into host order, field by field, through two small
// swap helpers that change nothing on a big-endian host. Swapping is its own inverse, so on a
// little-endian host a header converted twice is back in network order; each must be converted
// once. The version fix compares plain host values and therefore has to run after the conversion.
uint64_t Swap64IfLittle(uint64_t v) { return ntohll(v); }
uint32_t Swap32(uint32_t v) { return ntohl(v); }

}  // namespace

extern "C" uint64_t ntohll(uint64_t value) {
    // On a little-endian host ntohl turns 0x0000FF00 into 0x00FF0000, so the values are equal only
    // where no swap is needed.
    if (ntohl(0xFF00u) == 0xFF00u) return value;  // big-endian host
    return __builtin_bswap64(value);
}

// Builds the result in a local copy and writes out only at the end, so a null pointer or a wrong
// magic returns -1 with the output untouched.
extern "C" int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* out, const _PIPE_LINE_TAG_HEADER* in) {
    if (out == nullptr || in == nullptr) return -1;
    _PIPE_LINE_TAG_HEADER copy;
    std::memcpy(&copy, in, sizeof copy);  // the output may be the input
    // Seven bytes are compared, yet eight are written to the result below, so the last magic byte
    // of the output comes from the constant whatever the input held.
    if (std::memcmp(copy.magic, PIPE_LINE_TAG_MAGIC, 7) != 0) return -1;
    _PIPE_LINE_TAG_HEADER result;
    std::memcpy(&result, &copy, sizeof result);  // carries the unconverted bytes
    std::memcpy(result.magic, PIPE_LINE_TAG_MAGIC, 8);
    result.chunk_id = Swap64IfLittle(copy.chunk_id);
    result.seq_no = Swap64IfLittle(copy.seq_no);
    result.buf_type = Swap32(copy.buf_type);
    result.buf_size = Swap32(copy.buf_size);
    result.stored_size = Swap32(copy.stored_size);
    result.afile_id = Swap32(copy.afile_id);
    result.aux_word1 = Swap32(copy.aux_word1);
    result.aux_word2 = Swap32(copy.aux_word2);
    result.next_offset = Swap32(copy.next_offset);
    result.compenc = Swap32(copy.compenc);
    result.size_changed = Swap32(copy.size_changed);
    result.flags = Swap32(copy.flags);
    // Compares the converted sizes, so it must follow the swaps. With buf_size 65536 and
    // stored_size 40000 the mark is forced to 1; a stored_size of 0 leaves it as received.
    if (result.stored_size != 0 && result.stored_size != result.buf_size) result.size_changed = 1;
    std::memcpy(out, &result, sizeof result);
    return 0;
}

extern "C" void ConvertZNFileHeaderByteOrderInPlace(_ZN_FILE_HEADER* header) {
    if (header == nullptr) return;
    // The fixed part and the first text byte; the text itself has no byte order.
    _ZN_FILE_HEADER fixed;
    // The caller's buffer must hold at least the fixed part plus one byte. The rest of the local
    // header stays unset and is never copied back; fixed bytes not swapped below return as they
    // came.
    std::memcpy(&fixed, header, ZN_FILE_HEADER_FIXED_SIZE + 1);
    fixed.version = Swap32(fixed.version);
    fixed.word4 = Swap32(fixed.word4);
    fixed.word8 = Swap32(fixed.word8);
    fixed.word12 = Swap32(fixed.word12);
    fixed.quad16 = Swap64IfLittle(fixed.quad16);
    fixed.quad24 = Swap64IfLittle(fixed.quad24);
    fixed.quad32 = Swap64IfLittle(fixed.quad32);
    fixed.word40 = Swap32(fixed.word40);
    fixed.word44 = Swap32(fixed.word44);
    fixed.flags = Swap64IfLittle(fixed.flags);
    fixed.quad56 = Swap64IfLittle(fixed.quad56);
    fixed.quad64 = Swap64IfLittle(fixed.quad64);
    fixed.quad72 = Swap64IfLittle(fixed.quad72);
    fixed.quad80 = Swap64IfLittle(fixed.quad80);
    fixed.quad88 = Swap64IfLittle(fixed.quad88);
    fixed.word96 = Swap32(fixed.word96);
    fixed.word104 = Swap32(fixed.word104);
    fixed.attrFlags = Swap32(fixed.attrFlags);
    fixed.word116 = Swap32(fixed.word116);
    fixed.word124 = Swap32(fixed.word124);
    fixed.dataKind = Swap32(fixed.dataKind);
    std::memcpy(header, &fixed, ZN_FILE_HEADER_FIXED_SIZE + 1);
}

// The two headers must be either the same object or not overlap at all, as memcpy and strncpy
// require. The result is 0 in every case, including null pointers, so it does not report whether
// anything was converted.
extern "C" int ConvertZNFileHeaderByteOrder(const _ZN_FILE_HEADER* src, _ZN_FILE_HEADER* dst) {
    if (src == nullptr || dst == nullptr) return 0;
    if (src == dst) {
        ConvertZNFileHeaderByteOrderInPlace(dst);
        dst->text[ZN_FILE_HEADER_TEXT_SIZE - 1] = '\0';
        return 0;
    }
    std::memcpy(dst, src, ZN_FILE_HEADER_FIXED_SIZE + 1);
    ConvertZNFileHeaderByteOrderInPlace(dst);
    // Stops at the first null character of the source and fills the rest of the text with zeros. A
    // text that fills the whole field loses its last character to the terminator set next.
    std::strncpy(dst->text, src->text, ZN_FILE_HEADER_TEXT_SIZE);
    dst->text[ZN_FILE_HEADER_TEXT_SIZE - 1] = '\0';
    return 0;
}

// For versions up to 1 and four data kinds, moves two low flag bits to high positions: flags 0x41
// become 0x8200000000000000. The low bits are cleared, so a second run changes nothing.
extern "C" void ZNFileHeaderVersionFix(_ZN_FILE_HEADER* h) {
    if (h == nullptr) return;
    if (h->version > 1) return;
    if (h->dataKind != 25 && h->dataKind != 30 && h->dataKind != 43 && h->dataKind != 96) return;
    if ((h->flags & 0x40ull) != 0) {
        h->flags &= ~0x40ull;
        h->flags &= ~0x0200000000000000ull;
        h->flags |= 0x0200000000000000ull;
    }
    if ((h->flags & 0x1ull) != 0) {
        h->flags &= ~(0x1ull | 0x8000000000000000ull);
        h->flags |= 0x8000000000000000ull;
    }
}

extern "C" void InitializeZNFileHeader(_ZN_FILE_HEADER* header) {
    if (header != nullptr) std::memset(header, 0, sizeof *header);
}

// Copies the bytes without swapping any of them; memmove allows the two areas to overlap. With a
// null pointer nothing is copied and the result is still 0.
extern "C" int NetToHostZNFileSigOptHeader(const void* src, void* dst) {
    if (src != nullptr && dst != nullptr) std::memmove(dst, src, ZN_FILE_SIG_OPT_HEADER_SIZE);
    return 0;
}
