// The SCSI rows of the media error library's table (MMS2BaseError.h lists them).
#include <climits>

#include "platform/mm/MMS2BaseError.h"

int MMS2BaseError::ConvertSCSIErrorToMMError(unsigned char key, unsigned char asc, unsigned char ascq) {
    key &= 0x0F;
    if (asc == 0x00 && ascq == 0x00 && (key == 0 || key == 1)) return 0;
    switch (asc) {
    case 0x00:
        switch (ascq) {
        case 0x01: return MM_ERR_TAPE_FILE_MARK;
        case 0x02: return key == 0xD ? MM_ERR_TAPE_PHYSICAL_EOT : MM_ERR_TAPE_LOGICAL_EOT;
        case 0x04: return MM_ERR_TAPE_OTHER;
        case 0x05: return MM_ERR_TAPE_END_OF_DATA;
        case 0x17: return MM_ERR_TAPE_NEEDS_CLEANING;
        default: break;
        }
        break;
    case 0x04:
        if (ascq == 0x01 || ascq == 0x07) return MM_ERR_TAPE_BUSY;
        break;
    case 0x27: return MM_ERR_TAPE_WRITE_PROTECTED;
    case 0x28:
        if (ascq == 0x00) return MM_ERR_TAPE_MEDIA_CHANGED;
        break;
    case 0x29: return MM_ERR_TAPE_MEDIA_CHANGED;
    case 0x2A:
        if (ascq == 0x03 || ascq == 0x04) return MM_ERR_TAPE_RESERVATION_CONFLICT;
        break;
    case 0x30:
        if (ascq <= 0x02) return MM_ERR_TAPE_INCOMPATIBLE_MEDIUM;
        if (ascq == 0x03) return MM_ERR_TAPE_CLEANING_MEDIA;
        if (ascq == 0x0C) return MM_ERR_TAPE_WRITE_PROTECTED;
        break;
    case 0x3A: return MM_ERR_TAPE_NO_MEDIA;
    case 0x0C:
    case 0x11:
    case 0x3B: return MM_ERR_TAPE_MEDIUM;
    case 0x44:
        if (ascq == 0x00) return MM_ERR_TAPE_HARDWARE;
        break;
    // Parity and CRC failures of the data on the way between host and drive (data
    // phase, information unit): worn heads or an old tape show up here first.
    case 0x47: return MM_ERR_TAPE_CRC;
    default: break;
    }
    switch (key) {
    case 0x3: return MM_ERR_TAPE_MEDIUM;
    case 0x8: return MM_ERR_TAPE_END_OF_DATA;
    case 0xD: return MM_ERR_TAPE_PHYSICAL_EOT;
    default: return MM_ERR_UNKNOWN_SENSE;
    }
}

int MMS2BaseError::ConvertSCSIStatusToMMError(int status) {
    switch (status) {
    case 0x00: return 0;
    case 0x08:
    case 0x28: return MM_ERR_TAPE_BUSY;
    case 0x18: return MM_ERR_TAPE_RESERVATION_CONFLICT;
    default: return MM_ERR_TAPE_OTHER;
    }
}

int MMS2BaseError::TLScsiTapeErrorConvertToMMError(unsigned long tapeError) {
    // The tape layer stores media-manager numbers already (some of them widened from a
    // negative int); only what no int can hold is out of the table.
    const long long asSigned = static_cast<long long>(tapeError);
    if (asSigned >= INT_MIN && asSigned <= INT_MAX) return static_cast<int>(asSigned);
    return MM_ERR_TAPE_OTHER;
}
