/*
 * Decodes the sense bytes of a SCSI command into a key, ASC/ASCQ, tape flags and an information
 * value, and turns them into text. Both constructors with arguments store the bytes and then call
 * parse, which fills the fields once; the accessors and toString only read them. A field that
 * parse does not reach keeps its default from the class declaration, so short data needs no
 * separate error path.
 */
#include "platform/scsi/UXScsiSense.h"

#include <cstdio>

UXScsiSense::UXScsiSense(const unsigned char* bytes, int length) {
    // A null pointer or a length of zero or less leaves the object uninitialized, as if
    // default-constructed.
    if (bytes != nullptr && length > 0) m_bytes.assign(bytes, bytes + length);
    parse();
}

UXScsiSense::UXScsiSense(const std::vector<uint8_t>& bytes) : m_bytes(bytes) { parse(); }

namespace {
// The bytes are widened to unsigned before the shifts, so a top byte of 0x80 or more does not
// overflow an int. FF FF FE 00 gives -512.
int32_t be32(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
}
}  // namespace

void UXScsiSense::parse() {
    const size_t n = m_bytes.size();
    if (n == 0) return;
    const uint8_t* b = m_bytes.data();
    // Bit 7 is VALID in the fixed layout and no part of the response code: 0xF0 is read as 0x70.
    const uint8_t code = b[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        m_descriptor = true;
        if (n > 1) m_key = b[1] & 0x0F;
        if (n > 2) m_asc = b[2];
        if (n > 3) m_ascq = b[3];
        // Descriptors follow the 8-byte header, within both the bytes held and the
        // additional sense length of byte 7.
        size_t end = n;
        // With 32 bytes held and byte 7 equal to 12, the descriptors end at 20.
        if (n > 7 && size_t(8) + b[7] < end) end = size_t(8) + b[7];
        size_t at = 8;
        while (at + 2 <= end) {
            const uint8_t type = b[at];
            const size_t len = b[at + 1];
            // A descriptor that claims more bytes than remain ends the walk; what earlier ones
            // gave is kept.
            if (at + 2 + len > end) break;
            const uint8_t* d = b + at + 2;
            if (type == 0x00 && len >= 10) {
                // Information descriptor: VALID bit, reserved byte, 8-byte information.
                m_infoValid = (d[0] & 0x80) != 0;
                // Takes the low four bytes of the 8-byte field, d[6] to d[9], which is why the
                // length must be at least 10.
                m_info = be32(d + 6);
            } else if (type == 0x04 && len >= 2) {
                m_fileMark = (d[1] & 0x80) != 0;
                m_eom = (d[1] & 0x40) != 0;
                m_ili = (d[1] & 0x20) != 0;
            }
            // Moves on by at least the two header bytes, so the loop ends even on descriptors of
            // length zero.
            at += 2 + len;
        }
        return;
    }
    // Fixed layout. In real fixed-format data (70h/71h) the additional sense length of
    // byte 7 may end the valid bytes early; any other buffer (a cleared one) is read by
    // position within the bytes held.
    size_t end = n;
    // Fixed data with byte 7 equal to 4 ends at 12, so ASC and ASCQ stay 255. A cleared 18-byte
    // buffer is not cut to 8 by its zero byte 7, and so reads ASC and ASCQ as 0.
    if ((code == 0x70 || code == 0x71) && n > 7 && size_t(8) + b[7] < end) end = size_t(8) + b[7];
    if (end > 2) {
        m_key = b[2] & 0x0F;
        m_fileMark = (b[2] & 0x80) != 0;
        m_eom = (b[2] & 0x40) != 0;
        m_ili = (b[2] & 0x20) != 0;
    }
    if (end > 6) {
        m_infoValid = (b[0] & 0x80) != 0;
        // Stored even when VALID is clear, so callers must ask hasInformation before they use it.
        m_info = be32(b + 3);
    }
    if (end > 12) m_asc = b[12];
    if (end > 13) m_ascq = b[13];
}

const char* UXScsiSense::keyName(int key) {
    static const char* const names[16] = {
        "NO SENSE",        "RECOVERED ERROR", "NOT READY",     "MEDIUM ERROR",   "HARDWARE ERROR", "ILLEGAL REQUEST",
        "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK",   "VENDOR SPECIFIC", "COPY ABORTED",  "ABORTED COMMAND",
        "RESERVED",        "VOLUME OVERFLOW", "MISCOMPARE",    "COMPLETED"};
    // The mask keeps the index within the 16 names: 0x16 gives the name of key 6.
    return names[key & 0x0F];
}

const char* UXScsiSense::ascText(int asc, int ascq) {
    struct Row { int asc, ascq; const char* text; };
    static const Row rows[] = {
        {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
        {0x00, 0x01, "FILEMARK DETECTED"},
        {0x00, 0x02, "END-OF-PARTITION/MEDIUM DETECTED"},
        {0x00, 0x04, "BEGINNING-OF-PARTITION/MEDIUM DETECTED"},
        {0x00, 0x05, "END-OF-DATA DETECTED"},
        {0x00, 0x17, "CLEANING REQUESTED"},
        {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
        {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
        {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
        {0x14, 0x03, "END-OF-DATA NOT FOUND"},
        {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
        {0x24, 0x00, "INVALID FIELD IN CDB"},
        {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
        {0x27, 0x00, "WRITE PROTECTED"},
        {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
        {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
        {0x2A, 0x03, "RESERVATIONS PREEMPTED"},
        {0x2A, 0x04, "RESERVATIONS RELEASED"},
        {0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
        {0x30, 0x03, "CLEANING CARTRIDGE INSTALLED"},
        {0x30, 0x0C, "WORM MEDIUM - OVERWRITE ATTEMPTED"},
        {0x3A, 0x00, "MEDIUM NOT PRESENT"},
        {0x3A, 0x04, "MEDIUM NOT PRESENT - MEDIUM AUXILIARY MEMORY ACCESSIBLE"},
        {0x3B, 0x00, "SEQUENTIAL POSITIONING ERROR"},
        {0x44, 0x00, "INTERNAL TARGET FAILURE"},
        {0x74, 0x01, "UNABLE TO DECRYPT DATA"},
    };
    for (const Row& r : rows)
        if (r.asc == asc && r.ascq == ascq) return r.text;
    return nullptr;
}

std::string UXScsiSense::toString() const {
    // Tests whether bytes are held, not whether they report an error: a cleared buffer prints as
    // key 0x0 (NO SENSE).
    if (!initialized()) return "No sense data";
    char buf[160];
    std::snprintf(buf, sizeof buf, "Sense key 0x%x (%s), ASC 0x%02x, ASCQ 0x%02x", m_key, keyName(m_key), m_asc,
                  m_ascq);
    std::string s = buf;
    // A pair without a row, such as the 255/255 of absent codes, is printed as numbers only.
    if (const char* t = ascText(m_asc, m_ascq)) s += std::string(" (") + t + ")";
    if (m_fileMark) s += ", FILEMARK";
    if (m_eom) s += ", EOM";
    if (m_ili) s += ", ILI";
    if (m_infoValid) s += ", information " + std::to_string(m_info);
    return s;
}
