/*
 * Builds SCSI command blocks as byte vectors and leaves sending them to the caller. Each builder
 * starts from a zeroed block of 6, 10 or 12 bytes with the operation code first, then sets only
 * the fields that its command needs, so reserved bits and the control byte stay zero. Multi-byte
 * fields go through the big-endian Put helpers. No builder keeps state between calls.
 */
#include "platform/scsi/ScsiCdb.h"

#include <stdexcept>

namespace vh {
namespace scsi {

namespace {
// Put24 stores just the low three bytes, so without this check a count of 0x1000000 would go out
// as 0. `what` opens the exception text.
void check24(uint32_t v, const char* what) {
    if (v > 0xFFFFFFu) throw std::invalid_argument(std::string(what) + " does not fit 24 bits");
}
Cdb six(uint8_t op) { return Cdb{op, 0, 0, 0, 0, 0}; }
}  // namespace

Cdb TestUnitReady() { return six(kTestUnitReady); }

Cdb Rewind(bool immed) {
    Cdb c = six(kRewind);
    c[1] = immed ? 1 : 0;
    return c;
}

Cdb RequestSense(uint8_t allocation) {
    Cdb c = six(kRequestSense);
    c[4] = allocation;
    return c;
}

Cdb ReadBlockLimits() { return six(kReadBlockLimits); }

Cdb Read6(bool fixed, bool sili, uint32_t count) {
    check24(count, "READ(6) transfer length");
    Cdb c = six(kRead6);
    // Bit 0 is FIXED and bit 1 is SILI: fixed alone gives 1, sili alone 2.
    c[1] = uint8_t((sili ? 2 : 0) | (fixed ? 1 : 0));
    Put24(&c[2], count);
    return c;
}

Cdb Write6(bool fixed, uint32_t count) {
    check24(count, "WRITE(6) transfer length");
    Cdb c = six(kWrite6);
    c[1] = fixed ? 1 : 0;
    Put24(&c[2], count);
    return c;
}

Cdb WriteFilemarks6(uint32_t count, bool immed) {
    check24(count, "WRITE FILEMARKS count");
    Cdb c = six(kWriteFilemarks6);
    c[1] = immed ? 1 : 0;
    Put24(&c[2], count);
    return c;
}

Cdb Space6(SpaceCode code, int32_t count) {
    if (count < -0x800000 || count > 0x7FFFFF) throw std::invalid_argument("SPACE count does not fit 24 bits");
    Cdb c = six(kSpace6);
    c[1] = uint8_t(code & 7);
    // The mask leaves the 24-bit two's complement form: -1 becomes FF FF FF, which GetSigned24
    // reads back as -1.
    Put24(&c[2], uint32_t(count) & 0xFFFFFFu);
    return c;
}

Cdb Inquiry(bool evpd, uint8_t page, uint16_t allocation) {
    Cdb c = six(kInquiry);
    c[1] = evpd ? 1 : 0;
    // A page code is valid only with EVPD set; standard inquiry data needs zero here.
    c[2] = evpd ? page : 0;
    Put16(&c[3], allocation);
    return c;
}

Cdb ModeSense6(uint8_t page, uint8_t allocation, bool dbd) {
    Cdb c = six(kModeSense6);
    c[1] = dbd ? 0x08 : 0;
    c[2] = page & 0x3F;  // current values
    c[4] = allocation;
    return c;
}

Cdb ModeSelect6(uint8_t parameterLength) {
    Cdb c = six(kModeSelect6);
    // Bit 0 (SP) stays clear, so the device is not asked to save the pages.
    c[1] = 0x10;  // PF: pages in the standard's format
    c[4] = parameterLength;
    return c;
}

Cdb Reserve6() { return six(kReserve6); }
Cdb Release6() { return six(kRelease6); }

Cdb Erase6(bool longErase, bool immed) {
    Cdb c = six(kErase6);
    // IMMED is bit 1 here, not bit 0 as in REWIND and LOAD UNLOAD, because bit 0 holds LONG.
    c[1] = uint8_t((immed ? 2 : 0) | (longErase ? 1 : 0));
    return c;
}

Cdb LoadUnload(bool load, bool immed) {
    Cdb c = six(kLoadUnload);
    c[1] = immed ? 1 : 0;
    c[4] = load ? 1 : 0;
    return c;
}

Cdb ReadPosition() { return Cdb{kReadPosition, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

Cdb LogSense(uint8_t page, uint16_t allocation) {
    Cdb c{kLogSense, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The mask keeps the page number out of the two page control bits: page 0x2E gives 0x6E.
    c[2] = uint8_t(0x40 | (page & 0x3F));  // cumulative values
    Put16(&c[7], allocation);
    return c;
}

Cdb PersistentReserveIn(PrInAction action, uint16_t allocation) {
    Cdb c{kPersistentReserveIn, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c[1] = uint8_t(action & 0x1F);
    Put16(&c[7], allocation);
    return c;
}

Cdb PersistentReserveOut(uint8_t action, uint8_t type) {
    Cdb c{kPersistentReserveOut, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c[1] = uint8_t(action & 0x1F);
    c[2] = uint8_t(type & 0x0F);  // scope 0: the logical unit
    // Must equal the size of the list that PrOutParameters builds.
    Put32(&c[5], 24);
    return c;
}

// Bytes 16 to 23 stay zero, which leaves the flag bits in byte 20 off.
std::vector<uint8_t> PrOutParameters(uint64_t key, uint64_t serviceActionKey) {
    std::vector<uint8_t> p(24, 0);
    Put64(&p[0], key);
    Put64(&p[8], serviceActionKey);
    return p;
}

Cdb SecurityProtocolIn(uint8_t protocol, uint16_t page, uint32_t allocation) {
    Cdb c(12, 0);
    c[0] = kSecurityProtocolIn;
    c[1] = protocol;
    Put16(&c[2], page);
    // INC_512 in byte 4 stays clear, so this length counts bytes, not 512-byte units.
    Put32(&c[6], allocation);
    return c;
}

Cdb SecurityProtocolOut(uint8_t protocol, uint16_t page, uint32_t length) {
    Cdb c(12, 0);
    c[0] = kSecurityProtocolOut;
    c[1] = protocol;
    Put16(&c[2], page);
    Put32(&c[6], length);
    return c;
}

// Writes two lower-case digits per byte, high half first, without separators: 0A FF gives "0aff".
// With n zero, p is not read.
std::string Hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace scsi
}  // namespace vh
