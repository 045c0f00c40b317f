#pragma once
// CRC-32 and CRC-64 of the utility library, computed with ISA-L.
//
// Both classes keep the raw CRC register: it starts as all ones, every update runs the
// register over the bytes, and the CRC is the complement of the register.
//   CKoCRC32: the standard reflected CRC-32 (polynomial 0x04C11DB7, as zlib and gzip
//             compute it); the CRC-32 of "123456789" is 0xCBF43926.
//   CKoCRC64: the reflected ECMA-182 CRC-64 (polynomial 0x42F0E1EBA9EA3693, all-ones
//             preset and final complement, as xz computes it); the CRC-64 of
//             "123456789" is 0x995DC9BBDF1939FA.
#include <cstdint>

class CKoCRC32 {
public:
    CKoCRC32() : m_uReg(0xFFFFFFFFu) {}
    ~CKoCRC32() {}

    void Reset() { m_uReg = 0xFFFFFFFFu; }
    void UpdateCRC32(const unsigned char* data, unsigned int length);
    uint32_t GetCRC32() const { return ~m_uReg; }

    // Whether the CRC is computed word by word (slice-by-8 tables). It is not: ISA-L
    // folds 16-byte blocks with carry-less multiplication where the processor has it,
    // and its portable fallback runs a byte-at-a-time table.
    static bool CheckWordByWord() { return false; }

private:
    uint32_t m_uReg;
};

class CKoCRC64 {
public:
    CKoCRC64() : m_uReg(~static_cast<uint64_t>(0)) {}
    ~CKoCRC64() {}

    void Reset() { m_uReg = ~static_cast<uint64_t>(0); }
    void UpdateCRC64(const unsigned char* data, unsigned int length);
    uint64_t GetCRC64() const { return ~m_uReg; }

private:
    uint64_t m_uReg;
};
