#pragma once
// One command in the virtual tape drive: what came in, the drive state it works on
// and the answer it builds. Shared by the drive's source files only.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/VirtualTapeDrive.h"

namespace vh {
namespace scsi {

// Entry layout of medium.img.
constexpr size_t kEntryHeader = 8;
constexpr size_t kEntryTrailer = 4;
constexpr uint8_t kEntryRecord = 'R';
constexpr uint8_t kEntryFilemark = 'F';
constexpr uint8_t kEntryEncrypted = 0x01;  // flags: payload = 8-byte key check + ciphertext
// Whether the medium file `fd` is whole: entries one after another up to its end, each
// with its payload length repeated after the payload. A medium cut short in a copy, or
// emptied, is not; `why` says what was found.
bool WholeMedium(int fd, std::string& why);
// Whether the medium file `fd` is whole but perhaps for its last entry, cut short where a
// write killed inside it left it: every entry before it whole, and its first bytes
// (at least its kind) those of an entry that runs past the end of the file.
bool WholeButItsLastEntry(int fd, std::string& why);
// Whether the medium files `a` and `b` hold the same bytes.
bool SameBytes(int a, int b);
// The label of the medium file `fd`: its first entry (header and payload), when that is a
// record in the clear that holds a media header; "" otherwise.
std::string MediumLabel(int fd);
// Sense bits of byte 2.
constexpr uint8_t kBitFilemark = 0x80, kBitEom = 0x40, kBitIli = 0x20;

struct VirtualTapeDrive::Exec {
    explicit Exec(const Command& c) : cmd(c), cdb(c.cdb), cdbLen(c.cdbLength) {}

    const Command& cmd;
    const uint8_t* cdb;
    size_t cdbLen;
    std::vector<uint8_t> in;        // data for the initiator, staged; at most dataLength
    const uint8_t* out = nullptr;   // data from the initiator
    size_t outLen = 0;
    Reply reply;
    State st;
    bool dirty = false;
    bool durable = false;           // the state reaches the disk before the reply (with dirty)
    std::map<std::string, std::string> settings;
    std::string initiator;

    void sense(int key, int asc, int ascq, uint8_t bits = 0, bool infoValid = false, int32_t info = 0) {
        reply.status = kStatusCheckCondition;
        std::vector<uint8_t> s(18, 0);
        s[0] = uint8_t(0x70 | (infoValid ? 0x80 : 0));
        s[2] = uint8_t((key & 0x0F) | bits);
        Put32(&s[3], uint32_t(info));
        s[7] = 10;
        s[12] = uint8_t(asc);
        s[13] = uint8_t(ascq);
        reply.sense = s;
    }
    void invalidCdb() { sense(5, 0x24, 0x00); }
    void invalidParameters() { sense(5, 0x26, 0x00); }
    // Data for the initiator: as much of it as the allocation takes.
    void give(const std::vector<uint8_t>& data) {
        const size_t n = data.size() < in.size() ? data.size() : in.size();
        if (n) std::memcpy(in.data(), data.data(), n);
        given = n;
    }
    int64_t num(const char* name, int64_t def) const {
        auto it = settings.find(name);
        if (it == settings.end() || it->second.empty()) return def;
        return std::strtoll(it->second.c_str(), nullptr, 0);
    }
    std::string text(const char* name, const std::string& def) const {
        auto it = settings.find(name);
        return it == settings.end() ? def : it->second;
    }
    bool flag(const char* name) const { return num(name, 0) != 0; }

    size_t given = 0;  // bytes of `in` that hold data for the initiator
};

}  // namespace scsi
}  // namespace vh
