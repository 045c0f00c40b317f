#pragma once
// Tape files laid down on a virtual drive before a test, through a library tape object
// of the test's own (the code under test plays no part in it): each file a list of
// records, every file but (optionally) the last closed by a file mark. Record bytes
// tell file and record apart, so a test sees whose bytes landed in a buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/scsi/TlTape.h"
#include "tests/support/VirtualTapeFixture.h"

namespace vh {
namespace test {

using TapeBytes = std::vector<uint8_t>;

// The bytes of record `record` of file `file`.
inline TapeBytes TapeRecord(size_t length, int file, int record) {
    TapeBytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = uint8_t(file * 64 + record * 8 + 1 + i * 13);
    return b;
}

struct TapeFiles {
    // records[f][r]: the bytes of record r of file f, as written.
    std::vector<std::vector<TapeBytes>> records;

    // Writes files whose records have the given lengths; `blockSize` > 0 switches the
    // drive to fixed blocks of that size first (every length must then be that size).
    // Each file is closed by a file mark, the last one only when `markLast`. The tape
    // is rewound at the end.
    static TapeFiles Write(const VirtualTape& drive, const std::vector<std::vector<size_t>>& lengths, bool markLast,
                           int blockSize = 0) {
        TapeFiles t;
        auto tape = drive.Open();
        tape->setBlockSize(blockSize);
        tape->rewind();
        for (size_t f = 0; f < lengths.size(); ++f) {
            t.records.emplace_back();
            for (size_t r = 0; r < lengths[f].size(); ++r) {
                t.records[f].push_back(TapeRecord(lengths[f][r], int(f), int(r)));
                tape->write(t.records[f][r].data(), int(lengths[f][r]));
            }
            if (f + 1 < lengths.size() || markLast) tape->writeFileMark();
        }
        tape->rewind();
        return t;
    }

    // Records r0 .. r1-1 of file f, one after another.
    TapeBytes Join(size_t f, size_t r0, size_t r1) const {
        TapeBytes out;
        for (size_t r = r0; r < r1; ++r) out.insert(out.end(), records[f][r].begin(), records[f][r].end());
        return out;
    }
};

// Command blocks of one operation code in the drive's log, oldest first.
inline std::vector<std::vector<uint8_t>> LoggedBlocks(const VirtualTape& drive, uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& cdb : drive.CommandBlocks())
        if (!cdb.empty() && cdb[0] == opcode) out.push_back(cdb);
    return out;
}

// The 24-bit count field of a six-byte command block (bytes 2..4), sign-extended.
inline int32_t Cdb6Count(const std::vector<uint8_t>& cdb) {
    const uint32_t v = (uint32_t(cdb[2]) << 16) | (uint32_t(cdb[3]) << 8) | cdb[4];
    return (v & 0x800000u) ? int32_t(v | 0xFF000000u) : int32_t(v);
}

}  // namespace test
}  // namespace vh
