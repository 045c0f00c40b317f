#include "platform/util/KoCRC.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

// ISA-L's reflected functions complement the value they are given on entry and their
// result on exit; passing the complement of our register and complementing the result
// runs the raw register over the bytes.

void CKoCRC32::UpdateCRC32(const unsigned char* data, unsigned int length) {
    if (data == nullptr || length == 0) return;
    m_uReg = ~crc32_gzip_refl(~m_uReg, data, length);
}

void CKoCRC64::UpdateCRC64(const unsigned char* data, unsigned int length) {
    if (data == nullptr || length == 0) return;
    m_uReg = ~crc64_ecma_refl(~m_uReg, data, length);
}
