#pragma once
// Sense data of one SCSI command, as the drive returned it. Both layouts of the SCSI
// Primary Commands standard are read:
//   fixed (response code 70h/71h, and any buffer that is neither layout, such as a
//   cleared one): key = byte 2 bits 3..0, FILEMARK/EOM/ILI = byte 2 bits 7/6/5,
//   information = bytes 3..6 (meaningful when byte 0 bit 7, VALID, is set),
//   ASC = byte 12, ASCQ = byte 13;
//   descriptor (72h/73h): key = byte 1, ASC = byte 2, ASCQ = byte 3; the information
//   descriptor (type 00h) and the stream-commands descriptor (type 04h) give the
//   information field and the FILEMARK/EOM/ILI bits.
// A field that lies beyond the bytes held (or beyond the additional sense length the
// data itself gives) reads as absent: key 0, ASC and ASCQ 255, no bits, no information.
// Nothing is ever read past the length given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class UXScsiSense {
public:
    UXScsiSense() = default;
    UXScsiSense(const unsigned char* bytes, int length);
    explicit UXScsiSense(const std::vector<uint8_t>& bytes);

    bool initialized() const { return !m_bytes.empty(); }
    int key() const { return m_key; }
    int asc() const { return m_asc; }
    int ascq() const { return m_ascq; }
    bool isFileMark() const { return m_fileMark; }
    bool isEOM() const { return m_eom; }
    bool isILI() const { return m_ili; }
    bool isDescriptorFormat() const { return m_descriptor; }
    // Whether the information field was given (VALID bit, or an information descriptor).
    bool hasInformation() const { return m_infoValid; }
    // The information field as a signed 32-bit number (a residue; negative for an
    // overlength read).
    int32_t information() const { return m_info; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

    // "Sense key 0x6 (UNIT ATTENTION), ASC 0x28, ASCQ 0x00 (...)", or "No sense data".
    std::string toString() const;
    static const char* keyName(int key);
    // The standard's text of an ASC/ASCQ pair this library knows; null otherwise.
    static const char* ascText(int asc, int ascq);

private:
    void parse();

    std::vector<uint8_t> m_bytes;
    int m_key = 0;
    int m_asc = 255;
    int m_ascq = 255;
    bool m_fileMark = false, m_eom = false, m_ili = false;
    bool m_descriptor = false;
    bool m_infoValid = false;
    int32_t m_info = 0;
};
