#pragma once
// Helpers shared by the index file tests: access parameters of a plain local path, entry
// builders, raw file bytes and a byte-level reference model of the on-disk layout.
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/fs/FaultInjection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace idxtest {

using MetaIdx = CChunkMetaDataIndexFile;
using MetaIdx90 = CChunkMetaDataIndexFile90;
using ContIdx = CSfileContainerIndexFile;

inline CFSInitParams PlainParams() {
    CFSInitParams p;
    p.iType = 0;
    return p;
}

inline SChunkMetaDataIndexEntry MetaEntry(uint64_t key, uint64_t meta = 0) {
    SChunkMetaDataIndexEntry e;
    e.AFileOffset = key;
    e.MetaOffset = meta != 0 ? meta : key * 3 + 7;
    return e;
}

inline SChunkMetaDataIndexEntry90 Meta90Entry(uint64_t key) {
    SChunkMetaDataIndexEntry90 e;
    e.AFileOffset = key;
    e.MetaOffset = key * 3 + 7;
    e.DataOffset = key + 1;
    return e;
}

inline SSfileContainerIndexEntry ContEntry(uint64_t objectNumber) {
    SSfileContainerIndexEntry e;
    e.AFileOffset = objectNumber * 1000;
    e.ObjectNumber = objectNumber;
    e.SFileOffset = objectNumber * 4096;
    e.StoredSize = 3 * 96 + 100;
    e.PrimaryId = objectNumber + 0x100000000ull;
    e.SFileNumber = 1 + static_cast<uint32_t>(objectNumber / 100);
    e.Flags = 1;
    return e;
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Crc32(const uint8_t* p, size_t n) {
    CKoCRC32 c;
    c.UpdateCRC32(p, static_cast<unsigned int>(n));
    return c.GetCRC32();
}

inline uint32_t BE32(const std::vector<uint8_t>& b, size_t at) { return TlLoadBE32(&b[at]); }
inline uint64_t BE64(const std::vector<uint8_t>& b, size_t at) { return TlLoadBE64(&b[at]); }

// A header image built independently of the code under test.
inline std::vector<uint8_t> HeaderImage(const char* magic, uint32_t version, uint64_t total, uint32_t blockSize,
                                        uint32_t engineId = 0, bool withCrc = true) {
    std::vector<uint8_t> h(128, 0);
    std::memcpy(h.data(), magic, 8);
    TlStoreBE32(&h[8], version);
    TlStoreBE64(&h[24], total);
    TlStoreBE32(&h[32], blockSize);
    TlStoreBE32(&h[36], engineId);
    if (withCrc) TlStoreBE32(&h[124], Crc32(h.data(), 124));
    return h;
}

// Entry images built independently of the code under test.
inline std::vector<uint8_t> MetaImage(uint64_t key, uint64_t meta, uint64_t data = 0, uint32_t filler = 0) {
    std::vector<uint8_t> e(80, 0);
    TlStoreBE64(&e[0], key);
    TlStoreBE64(&e[8], meta);
    TlStoreBE64(&e[16], data);
    TlStoreBE32(&e[44], filler);
    TlStoreBE32(&e[76], Crc32(e.data(), 76));
    return e;
}

inline std::vector<uint8_t> Meta90Image(uint64_t key, uint64_t meta, uint64_t data) {
    std::vector<uint8_t> e(32, 0);
    TlStoreBE64(&e[0], key);
    TlStoreBE64(&e[8], meta);
    TlStoreBE64(&e[16], data);
    TlStoreBE32(&e[24], Crc32(e.data(), 24));
    return e;
}

inline std::vector<uint8_t> ContImage(const SSfileContainerIndexEntry& x) {
    std::vector<uint8_t> e(56, 0);
    TlStoreBE64(&e[0], x.AFileOffset);
    TlStoreBE64(&e[8], x.ObjectNumber);
    TlStoreBE64(&e[16], x.SFileOffset);
    TlStoreBE64(&e[24], x.StoredSize);
    TlStoreBE64(&e[32], x.PrimaryId);
    TlStoreBE32(&e[40], x.SFileNumber);
    TlStoreBE32(&e[44], x.Flags);
    TlStoreBE32(&e[48], Crc32(e.data(), 48));
    TlStoreBE32(&e[52], x.Filler);
    return e;
}

// Byte offset of entry i by the layout rule, computed here on its own.
inline uint64_t EntryOffset(uint64_t i, uint32_t r, uint32_t blockSize) {
    if (blockSize == 0) return 128 + i * r;
    uint64_t p = blockSize / r;
    return blockSize * (1 + i / p) + (i % p) * r;
}

// An index file image: header then entries placed by the layout rule, ending right after
// the last entry.
inline std::vector<uint8_t> IndexImage(const std::vector<uint8_t>& header, const std::vector<std::vector<uint8_t>>& entries,
                                       uint32_t blockSize) {
    std::vector<uint8_t> f(header);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint64_t off = EntryOffset(i, static_cast<uint32_t>(entries[i].size()), blockSize);
        if (f.size() < off + entries[i].size()) f.resize(off + entries[i].size(), 0);
        std::copy(entries[i].begin(), entries[i].end(), f.begin() + static_cast<long>(off));
    }
    return f;
}

// Every test starts and ends with a clean fault table.
class FsFaultGuard {
public:
    FsFaultGuard() { vh::fs::ResetAll(); }
    ~FsFaultGuard() { vh::fs::ResetAll(); }
};

// The set-up every index file test shares: no file-system faults before or after the
// test, and access parameters of a plain local path.
class IndexFileTest : public ::testing::Test {
protected:
    FsFaultGuard faults;
    CFSInitParams params = PlainParams();
};

#define EXPECT_OK(expr)                                         \
    do {                                                        \
        CKoError e_ = (expr);                                   \
        EXPECT_FALSE(e_.IsError()) << #expr << ": " << e_.AsString(); \
    } while (0)
#define ASSERT_OK(expr)                                         \
    do {                                                        \
        CKoError e_ = (expr);                                   \
        ASSERT_FALSE(e_.IsError()) << #expr << ": " << e_.AsString(); \
    } while (0)

}  // namespace idxtest
