// Data transfer library: the CRC-32 of a pipeline tag's data, kept in the tag header.
//
// The header is the 96-byte pipeline tag header in network byte order; its data size
// is stored_size (offset 40) when non-zero, else buf_size (offset 36). The CRC-32 of
// the data bytes only is stored big-endian in the second reserved word (offsets 84 to
// 87), which nothing else in the system reads or sets. The first reserved word (80 to
// 83) is not free: the deduplicating mover's restore writes the archive-file id there
// (the key id word of encrypted tags), and the last word (92 to 95) is where a
// re-stamped object's header CRC goes. The header itself is not covered: the movers
// rewrite afile_id, chunk_id, seq_no, flags, next_offset and the word at 80 after the
// CRC was stored, and the check must still hold.
#pragma once

#include <cstddef>
#include <cstdint>

// Offset of the CRC word in the tag header.
constexpr size_t kTagDataCrcOffset = 84;

// Computes the CRC-32 of the data that follows the header in the same buffer and stores
// it in the header. Returns 0, or -1 for a null header.
int CalcAndStoreCrc32(void* tagHeaderNBO);
// The same with the data elsewhere.
int CalcAndStoreCrc32(void* tagHeaderNBO, const void* data);

// Checks the data against the CRC stored in the header: 0 when they match, non-zero
// when they do not (or the header is null). With dataFollowsHeader set, `data` is
// ignored and the data is taken from behind the header.
int CalcAndCheckCrc32(const void* tagHeaderNBO, const void* data, bool dataFollowsHeader);

// The data size that a network-order tag header announces.
uint32_t TagDataSizeNBO(const void* tagHeaderNBO);
// The CRC stored in a network-order tag header.
uint32_t StoredTagCrc32(const void* tagHeaderNBO);
