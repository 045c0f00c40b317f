// Media error library: the last media-manager error of an object (a number and a text
// of 2048 characters) and the one table that turns errno values, Win32-style codes and
// utility error values into media-manager error numbers, shared by every subsystem.
//
//   errno                                  media-manager number
//   ENOSPC, EDQUOT                         767  the disk is full
//   EACCES, EPERM, EROFS                   996  access denied
//   ENOENT, ENOTDIR, ENAMETOOLONG          993  not found
//   EIO                                    979  I/O error
//   ENOMEM                                 104  out of memory
//   ESTALE, ENOTCONN, EHOSTDOWN,
//   EHOSTUNREACH, ETIMEDOUT, ENETDOWN      1003 the storage cannot be reached
//   EEXIST                                 980  already exists
//   EINVAL                                 87   invalid argument
//   any other                              994  generic media failure
// Win32-style codes: 112/39 (disk full) 767, 5 (access denied) 996, 2/3 (not found) 993,
// 23/1117 (CRC, device I/O) 979, 8/14 (memory) 104, 53/64/121 (network) 1003, 80/183
// (exists) 980, 87 87, any other 994. A utility error of the media-manager class keeps
// its own number.
//
// SCSI conversions (MMScsiErrors.cpp), one table:
//   sense key/ASC/ASCQ (the pair decides; the key only where no pair row matches)
//     any/00/00 with key 0 or 1            0      nothing to report
//     any/00/01  file mark                 786    end of tape file
//     any/00/02  end of partition/medium   785    logical end of tape
//     any/00/04  beginning of tape         790    other tape error
//     any/00/05  end of data               773    end of data
//     any/00/17  cleaning requested        793    drive needs cleaning
//     any/04/01, 04/07 becoming ready      761    drive busy
//     any/27/xx  write protected           766    write protected
//     any/28/00  medium may have changed   768    media changed
//     any/29/xx  reset occurred            768    media changed (the position is lost)
//     any/2A/03, 2A/04 reservations lost   45002  reservation conflict
//     any/30/00..02 incompatible medium    40067  incompatible medium
//     any/30/03  cleaning cartridge        40032  cleaning media detected
//     any/30/0C  WORM overwrite attempted  766    write protected
//     any/3A/xx  medium not present        770    no media
//     any/3B/xx  positioning error         843    medium error
//     any/11/xx, 0C/xx read/write error    843    medium error
//     any/44/00  internal target failure   764    drive hardware error
//     any/47/xx  parity or CRC error       762    CRC error
//     key 3 MEDIUM ERROR, other pairs      843
//     key 8 BLANK CHECK, other pairs       773
//     key D VOLUME OVERFLOW                974    physical end of tape
//     anything else                        47999  unknown sense
//   SCSI status: GOOD 0; CHECK CONDITION 790; BUSY and TASK SET FULL 761;
//     RESERVATION CONFLICT 45002; any other (-1 included) 790.
//   Tape layer numbers (TLScsiTapeErrorConvertToMMError): every number of the tape
//     layer is already a media-manager number and passes through unchanged; 0 stays 0;
//     a number beyond the int range becomes 790.
//
// Event ids: a number n is reported with the job event message id 0x3E000000 + n.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

class CKoError;

class MMS2BaseError {
public:
    enum { ERROR_STRING_SIZE = 2048 };

    MMS2BaseError() : m_nErrorCode(0) { m_szErrorString[0] = '\0'; }
    virtual ~MMS2BaseError() = default;

    int getErrorCode() const { return m_nErrorCode; }
    void setErrorCode(int code) { m_nErrorCode = code; }
    const char* getErrorString() const { return m_szErrorString; }
    // Copies at most 2047 characters and a closing zero byte; null clears the text.
    void setErrorString(const char* text);

    static int ConvertToMMError(int errnoValue);
    static int ConvertToMMError(const CKoError& error);
    static int ConvertWin32ToMMError(uint32_t code);
    static int ConvertSCSIErrorToMMError(unsigned char senseKey, unsigned char asc, unsigned char ascq);
    static int ConvertSCSIStatusToMMError(int status);
    static int TLScsiTapeErrorConvertToMMError(unsigned long tapeError);
    // The job event message id that reports a media-manager error number (0 for 0).
    static int getEvEventErrorCodeID(int mmError);
    // An advice text for the operator, or null when there is none.
    static const char* getAdvise(int mmError);
    // What an error number means, for a host to print beside it: the media-manager
    // numbers of the table above and of the tape library, and the data mover's own
    // numbers a job can end with; "" for a number without a meaning here.
    static std::string getErrorMeaning(int number);
    // Whether the error means that the data on the medium is bad (rather than the
    // medium or path being unreachable). The second argument asks to count a failed
    // CRC check of the data as bad data too.
    static bool IsErrorBadDataOnMedia(int mmError, bool includeCrcFailures);

protected:
    int m_nErrorCode;
    char m_szErrorString[ERROR_STRING_SIZE];
};

// Media-manager error numbers of the table above.
enum : int {
    MM_ERR_NO_MEMORY = 104,
    MM_ERR_INVALID_ARGUMENT = 87,
    MM_ERR_DISK_FULL = 767,
    MM_ERR_IO = 979,
    MM_ERR_EXISTS = 980,
    MM_ERR_NOT_FOUND = 993,
    MM_ERR_GENERIC = 994,
    MM_ERR_ACCESS_DENIED = 996,
    MM_ERR_UNREACHABLE = 1003,
    MM_ERR_INDEX_DAMAGED = 1204,
    MM_ERR_CHUNK_CRC = 1208,
    // Tape numbers.
    MM_ERR_TAPE_BUSY = 761,
    MM_ERR_TAPE_CRC = 762,
    MM_ERR_TAPE_HARDWARE = 764,
    MM_ERR_TAPE_WRITE_PROTECTED = 766,
    MM_ERR_TAPE_MEDIA_CHANGED = 768,
    MM_ERR_TAPE_NO_MEDIA = 770,
    MM_ERR_TAPE_END_OF_DATA = 773,
    MM_ERR_TAPE_LOGICAL_EOT = 785,
    MM_ERR_TAPE_FILE_MARK = 786,
    MM_ERR_TAPE_OTHER = 790,
    MM_ERR_TAPE_NEEDS_CLEANING = 793,
    MM_ERR_TAPE_MEDIUM = 843,
    MM_ERR_TAPE_PHYSICAL_EOT = 974,
    MM_ERR_TAPE_CLEANING_MEDIA = 40032,
    MM_ERR_TAPE_INCOMPATIBLE_MEDIUM = 40067,
    MM_ERR_TAPE_RESERVATION_CONFLICT = 45002,
    MM_ERR_UNKNOWN_SENSE = 47999,
};
