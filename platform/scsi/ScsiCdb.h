#pragma once
// Command descriptor blocks of the commands the SCSI library sends to a stream device,
// laid out as the SCSI Primary and Stream Commands standards give them. Every builder
// checks its numbers against the width of their field and throws std::invalid_argument
// for one that does not fit, so that no command goes out with a silently cut count.
#include <cstdint>
#include <string>
#include <vector>

namespace vh {
namespace scsi {

using Cdb = std::vector<uint8_t>;

enum Op : uint8_t {
    kTestUnitReady = 0x00,
    kRewind = 0x01,
    kRequestSense = 0x03,
    kReadBlockLimits = 0x05,
    kRead6 = 0x08,
    kWrite6 = 0x0A,
    kWriteFilemarks6 = 0x10,
    kSpace6 = 0x11,
    kInquiry = 0x12,
    kModeSelect6 = 0x15,
    kReserve6 = 0x16,
    kRelease6 = 0x17,
    kErase6 = 0x19,
    kModeSense6 = 0x1A,
    kLoadUnload = 0x1B,
    kReadPosition = 0x34,
    kLogSense = 0x4D,
    kPersistentReserveIn = 0x5E,
    kPersistentReserveOut = 0x5F,
    kSecurityProtocolIn = 0xA2,
    kSecurityProtocolOut = 0xB5,
};

// SPACE codes (byte 1, bits 2..0).
enum SpaceCode : uint8_t { kSpaceBlocks = 0, kSpaceFilemarks = 1, kSpaceEndOfData = 3 };

// PERSISTENT RESERVE service actions.
enum PrInAction : uint8_t { kPrReadKeys = 0, kPrReadReservation = 1 };
enum PrOutAction : uint8_t {
    kPrRegister = 0, kPrReserve = 1, kPrRelease = 2, kPrClear = 3, kPrPreempt = 4, kPrRegisterIgnore = 6
};

// Mode pages and log pages the library uses.
enum : uint8_t {
    kPageCompression = 0x0F,
    kPageMediumConfiguration = 0x1D,
    kPageAll = 0x3F,
    kLogSupportedPages = 0x00,
    kLogTapeAlert = 0x2E,
};
// SECURITY PROTOCOL 20h (tape data encryption) pages.
enum : uint16_t {
    kSpInSupportedPages = 0x0000,
    kSpOutSupportedPages = 0x0001,
    kSpDataEncryptionCapabilities = 0x0010,  // IN
    kSpSetDataEncryption = 0x0010,           // OUT
    kSpDataEncryptionStatus = 0x0020,        // IN
};
constexpr uint8_t kTapeDataEncryptionProtocol = 0x20;

Cdb TestUnitReady();
Cdb Rewind(bool immed = false);
Cdb RequestSense(uint8_t allocation);
Cdb ReadBlockLimits();
// READ(6)/WRITE(6): `count` is blocks when fixed, bytes otherwise (24 bits).
Cdb Read6(bool fixed, bool sili, uint32_t count);
Cdb Write6(bool fixed, uint32_t count);
// WRITE FILEMARKS(6) with IMMED set when the marks need not reach the medium first.
Cdb WriteFilemarks6(uint32_t count, bool immed);
// SPACE(6); the count is a 24-bit two's complement number (-8388608..8388607).
Cdb Space6(SpaceCode code, int32_t count);
Cdb Inquiry(bool evpd, uint8_t page, uint16_t allocation);
Cdb ModeSense6(uint8_t page, uint8_t allocation, bool disableBlockDescriptors = false);
Cdb ModeSelect6(uint8_t parameterLength);
Cdb Reserve6();
Cdb Release6();
Cdb Erase6(bool longErase, bool immed = false);
Cdb LoadUnload(bool load, bool immed = false);
// READ POSITION, short form.
Cdb ReadPosition();
Cdb LogSense(uint8_t page, uint16_t allocation);
Cdb PersistentReserveIn(PrInAction action, uint16_t allocation);
// PERSISTENT RESERVE OUT with scope 0 and the given type; the parameter list is 24 bytes.
Cdb PersistentReserveOut(uint8_t action, uint8_t type);
// The 24-byte parameter list: reservation key, service action reservation key.
std::vector<uint8_t> PrOutParameters(uint64_t key, uint64_t serviceActionKey);
Cdb SecurityProtocolIn(uint8_t protocol, uint16_t page, uint32_t allocation);
Cdb SecurityProtocolOut(uint8_t protocol, uint16_t page, uint32_t length);

// Big-endian helpers for command blocks and parameter data.
inline void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void Put24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
inline void Put32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); Put24(p + 1, v); }
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v >> 32)); Put32(p + 4, uint32_t(v)); }
inline uint32_t Get16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t Get24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | Get24(p + 1); }
inline uint64_t Get64(const uint8_t* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }
// A 24-bit two's complement field read back as a signed number.
inline int32_t GetSigned24(const uint8_t* p) {
    const uint32_t v = Get24(p);
    return (v & 0x800000u) ? int32_t(v) - 0x1000000 : int32_t(v);
}

std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

}  // namespace scsi
}  // namespace vh
