#pragma once
// The pipeline tag header: the 96-byte header in front of every buffer of the backup
// pipeline, in network byte order (big-endian) in the pipeline and on media. Movers look
// inside a header only through a host-order copy made with convertFromntohTagHeader.
// Also the ZN file header, the 1160-byte record that travels as the data of a PL_FS_HDR
// tag, and its byte-order functions.
#include <cstddef>
#include <cstdint>

#define PIPE_LINE_TAG_MAGIC "TAGHD01"
#define PIPE_LINE_TAG_HEADER_SIZE 96
// Largest tag (header and data) the backup write path accepts.
#define PIPE_LINE_TAG_MAX_SIZE 65536

struct _PIPE_LINE_TAG_HEADER {
    char magic[8];                  // "TAGHD01" and a NUL byte
    uint64_t chunk_id;              // chunk the tag was read from (restore, with flag 0x40)
    uint64_t seq_no;                // sequence number of the tag within its archive file
    unsigned char enc_param[8];     // carried unconverted; handed to the cipher
    uint32_t buf_type;              // buffer type (PL_*)
    uint32_t buf_size;              // size of the data as the pipeline produced it
    uint32_t stored_size;           // when non-zero: data bytes that follow; else buf_size
    uint32_t afile_id;              // archive file of the buffer (0: the one being written)
    uint32_t aux_word1;
    uint32_t aux_word2;
    uint32_t next_offset;           // offset of the next tag in the same buffer; 0 = last
    uint32_t compenc;               // compression/encryption; upper 16 bits: encrypted
    unsigned char raw_bytes[4];     // carried unconverted
    uint32_t size_changed;          // 1 when stored_size is non-zero and differs from buf_size
    uint32_t flags;                 // PL_TAG_FLAG_*
    unsigned char enc_param2[4];    // carried unconverted; handed to the cipher
    unsigned char reserved[16];
};
typedef _PIPE_LINE_TAG_HEADER tag_header_t;

static_assert(sizeof(_PIPE_LINE_TAG_HEADER) == PIPE_LINE_TAG_HEADER_SIZE, "tag header is 96 bytes");
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, buf_type) == 32, "tag header layout");
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, next_offset) == 56, "tag header layout");
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, raw_bytes) == 64, "tag header layout");
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, enc_param2) == 76, "tag header layout");
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved) == 80, "tag header layout");

// Header flags.
#define PL_TAG_FLAG_CLEARED_ON_RESTORE 0x2u   // cleared before a restore hands a header out
#define PL_TAG_FLAG_CHUNK_ID_SET 0x40u        // chunk_id holds the chunk the tag was read from

// Buffer types the system names.
#define PL_DATA 0x2u
#define PL_FS_HDR 0x80u
#define PL_FS_OPT_HDR 0x81u                   // also 0x82, 0x86, 0x95, 0x122, 0x12E, 0x13A
#define PL_FS_OPT_HDR_2 0x82u
#define PL_FS_OPT_HDR_3 0x86u
#define PL_FS_OPT_HDR_4 0x95u
#define PL_FS_OPT_HDR_5 0x122u
#define PL_FS_OPT_HDR_6 0x12Eu
#define PL_FS_OPT_HDR_7 0x13Au
#define PL_DM_SI_METADATA_OFFSET_HDR 0x8Au
#define PL_DM_SI_METADATA_REF_HDR_START 0x8Bu
#define PL_DM_SI_METADATA_REF_HDR_END 0x8Cu
#define PL_DM_SI_LINK 0x8Du
#define PL_DM_SI_START 0x8Eu
#define PL_DM_SI_END 0x8Fu
#define PL_SDM_PADDING 0x98u
#define PL_COUNTED_DATA_9D 0x9Du              // unnamed type whose buf_size counts as logical bytes
#define PL_SQL_DB_HDR 0x12Du
#define PL_FS_SIGNATURE 0x140u
#define PL_FS_SIGNATURE_2 0x142u              // unnamed; dropped with PL_FS_SIGNATURE

// True for the seven option-header types.
inline bool IsPLFsOptHdr(uint32_t bufType) {
    return bufType == PL_FS_OPT_HDR || bufType == PL_FS_OPT_HDR_2 || bufType == PL_FS_OPT_HDR_3 ||
           bufType == PL_FS_OPT_HDR_4 || bufType == PL_FS_OPT_HDR_5 || bufType == PL_FS_OPT_HDR_6 ||
           bufType == PL_FS_OPT_HDR_7;
}

// Number of data bytes that follow a host-order header.
inline uint32_t TagDataSize(const _PIPE_LINE_TAG_HEADER& hostOrder) {
    return hostOrder.stored_size != 0 ? hostOrder.stored_size : hostOrder.buf_size;
}

// ZN file header: a fixed part of 132 bytes, then a text area of 1028 bytes whose last
// byte is always NUL. Integers are big-endian on media; fields without a name here are
// the pipeline producers' and are only carried.
#define ZN_FILE_HEADER_SIZE 1160
#define ZN_FILE_HEADER_FIXED_SIZE 132
#define ZN_FILE_HEADER_TEXT_SIZE 1028
#define ZN_FILE_SIG_OPT_HEADER_SIZE 148
#define ZN_FH_FLAG_SKIP_DATA 0x0020000000000000ull   // flags: the data that follows is not written
#define ZN_FH_ATTR_NOT_COUNTED_MASK 0xA04u           // attrFlags bits 0x200, 0x800, 0x4

struct _ZN_FILE_HEADER {
    uint32_t version;          // 0
    uint32_t word4;
    uint32_t word8;
    uint32_t word12;
    uint64_t quad16;
    uint64_t quad24;
    uint64_t quad32;
    uint32_t word40;
    uint32_t word44;
    uint64_t flags;            // 48
    uint64_t quad56;
    uint64_t quad64;
    uint64_t quad72;
    uint64_t quad80;
    uint64_t quad88;
    uint32_t word96;
    unsigned char raw100[4];   // carried unconverted
    uint32_t word104;
    uint32_t attrFlags;        // 108
    unsigned char raw112[4];   // carried unconverted
    uint32_t word116;
    unsigned char raw120[4];   // carried unconverted
    uint32_t word124;
    uint32_t dataKind;         // 128
    char text[ZN_FILE_HEADER_TEXT_SIZE];
};
static_assert(sizeof(_ZN_FILE_HEADER) == ZN_FILE_HEADER_SIZE, "ZN file header is 1160 bytes");
static_assert(offsetof(_ZN_FILE_HEADER, flags) == 48, "ZN file header layout");
static_assert(offsetof(_ZN_FILE_HEADER, attrFlags) == 108, "ZN file header layout");
static_assert(offsetof(_ZN_FILE_HEADER, dataKind) == 128, "ZN file header layout");
static_assert(offsetof(_ZN_FILE_HEADER, text) == ZN_FILE_HEADER_FIXED_SIZE, "ZN file header layout");

extern "C" {
// Converts a 96-byte tag header between network and host order (each step is its own
// inverse, so it also turns a host-order header into network order). Output and input
// may be the same buffer. -1, output untouched, for a null pointer or a header that
// does not begin with "TAGHD01".
int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* out, const _PIPE_LINE_TAG_HEADER* in);
// 64-bit network-to-host (and host-to-network) conversion.
uint64_t ntohll(uint64_t value);

void ConvertZNFileHeaderByteOrderInPlace(_ZN_FILE_HEADER* header);
int ConvertZNFileHeaderByteOrder(const _ZN_FILE_HEADER* src, _ZN_FILE_HEADER* dst);
void ZNFileHeaderVersionFix(_ZN_FILE_HEADER* hostOrder);
void InitializeZNFileHeader(_ZN_FILE_HEADER* header);
int NetToHostZNFileSigOptHeader(const void* src, void* dst);
}
