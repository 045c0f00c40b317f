#pragma once
// Byte-order helpers of the base library.
//   TlHostToNet16/32/64, TlNetToHost16/32/64: host order <-> network order (big-endian).
//   littleEndianShort/Int/LongLong: host order <-> little-endian; each is its own inverse,
//     so the same call converts either way (nothing changes on a little-endian host).
//   TlStoreBE/TlLoadBE, TlStoreLE/TlLoadLE: integers to and from byte buffers, for
//     records that go to media or to peers, without alignment demands.
// The 64-bit network helpers carry their own names so as not to clash with modules
// that define a C-linkage ntohll of their own.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vh {
namespace base {
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}
}  // namespace vh

inline uint16_t TlByteSwap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t TlByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t TlByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

inline uint16_t TlHostToNet16(uint16_t v) { return vh::base::kHostIsLittleEndian ? TlByteSwap16(v) : v; }
inline uint32_t TlHostToNet32(uint32_t v) { return vh::base::kHostIsLittleEndian ? TlByteSwap32(v) : v; }
inline uint64_t TlHostToNet64(uint64_t v) { return vh::base::kHostIsLittleEndian ? TlByteSwap64(v) : v; }
inline uint16_t TlNetToHost16(uint16_t v) { return TlHostToNet16(v); }
inline uint32_t TlNetToHost32(uint32_t v) { return TlHostToNet32(v); }
inline uint64_t TlNetToHost64(uint64_t v) { return TlHostToNet64(v); }

inline short littleEndianShort(short v) {
    return vh::base::kHostIsLittleEndian ? v : static_cast<short>(TlByteSwap16(static_cast<uint16_t>(v)));
}
inline int littleEndianInt(int v) {
    return vh::base::kHostIsLittleEndian ? v : static_cast<int>(TlByteSwap32(static_cast<uint32_t>(v)));
}
inline long long littleEndianLongLong(long long v) {
    return vh::base::kHostIsLittleEndian ? v : static_cast<long long>(TlByteSwap64(static_cast<uint64_t>(v)));
}

inline void TlStoreBE16(void* p, uint16_t v) { v = TlHostToNet16(v); std::memcpy(p, &v, 2); }
inline void TlStoreBE32(void* p, uint32_t v) { v = TlHostToNet32(v); std::memcpy(p, &v, 4); }
inline void TlStoreBE64(void* p, uint64_t v) { v = TlHostToNet64(v); std::memcpy(p, &v, 8); }
inline uint16_t TlLoadBE16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return TlNetToHost16(v); }
inline uint32_t TlLoadBE32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return TlNetToHost32(v); }
inline uint64_t TlLoadBE64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return TlNetToHost64(v); }

inline uint16_t TlHostToLE16(uint16_t v) { return vh::base::kHostIsLittleEndian ? v : TlByteSwap16(v); }
inline uint32_t TlHostToLE32(uint32_t v) { return vh::base::kHostIsLittleEndian ? v : TlByteSwap32(v); }
inline uint64_t TlHostToLE64(uint64_t v) { return vh::base::kHostIsLittleEndian ? v : TlByteSwap64(v); }
inline void TlStoreLE16(void* p, uint16_t v) { v = TlHostToLE16(v); std::memcpy(p, &v, 2); }
inline void TlStoreLE32(void* p, uint32_t v) { v = TlHostToLE32(v); std::memcpy(p, &v, 4); }
inline void TlStoreLE64(void* p, uint64_t v) { v = TlHostToLE64(v); std::memcpy(p, &v, 8); }
inline uint16_t TlLoadLE16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return TlHostToLE16(v); }
inline uint32_t TlLoadLE32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return TlHostToLE32(v); }
inline uint64_t TlLoadLE64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return TlHostToLE64(v); }
