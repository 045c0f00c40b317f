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
// Event ids: a number n is reported with the job event message id 0x3E000000 + n.
#pragma once

#include <cstdint>
#include <cstring>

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
    // The job event message id that reports a media-manager error number (0 for 0).
    static int getEvEventErrorCodeID(int mmError);
    // An advice text for the operator, or null when there is none.
    static const char* getAdvise(int mmError);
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
};
