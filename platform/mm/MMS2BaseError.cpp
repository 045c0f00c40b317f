#include "platform/mm/MMS2BaseError.h"

#include <cerrno>
#include <cstdio>

#include "platform/util/KoError.h"

void MMS2BaseError::setErrorString(const char* text) {
    if (text == nullptr) {
        m_szErrorString[0] = '\0';
        return;
    }
    std::snprintf(m_szErrorString, sizeof(m_szErrorString), "%s", text);
}

int MMS2BaseError::ConvertToMMError(int e) {
    switch (e) {
    case 0: return 0;
    case ENOSPC:
    case EDQUOT: return MM_ERR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS: return MM_ERR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG: return MM_ERR_NOT_FOUND;
    case EIO: return MM_ERR_IO;
    case ENOMEM: return MM_ERR_NO_MEMORY;
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ENETDOWN: return MM_ERR_UNREACHABLE;
    case EEXIST: return MM_ERR_EXISTS;
    case EINVAL: return MM_ERR_INVALID_ARGUMENT;
    default: return MM_ERR_GENERIC;
    }
}

int MMS2BaseError::ConvertWin32ToMMError(uint32_t code) {
    switch (code) {
    case 0: return 0;
    case 112:
    case 39: return MM_ERR_DISK_FULL;
    case 5: return MM_ERR_ACCESS_DENIED;
    case 2:
    case 3: return MM_ERR_NOT_FOUND;
    case 23:
    case 1117: return MM_ERR_IO;
    case 8:
    case 14: return MM_ERR_NO_MEMORY;
    case 53:
    case 64:
    case 121: return MM_ERR_UNREACHABLE;
    case 80:
    case 183: return MM_ERR_EXISTS;
    case 87: return MM_ERR_INVALID_ARGUMENT;
    default: return MM_ERR_GENERIC;
    }
}

int MMS2BaseError::ConvertToMMError(const CKoError& error) {
    if (!error.IsError()) return 0;
    if (FXErrorUtil::IsMM(error)) return static_cast<int>(error.GetNumber());
    if (FXErrorUtil::IsErrNo(error)) return ConvertToMMError(static_cast<int>(error.GetNumber()));
    if (FXErrorUtil::IsWin32(error)) return ConvertWin32ToMMError(error.GetNumber());
    return MM_ERR_GENERIC;
}

int MMS2BaseError::getEvEventErrorCodeID(int mmError) {
    if (mmError == 0) return 0;
    return static_cast<int>(0x3E000000u + (static_cast<uint32_t>(mmError) & 0x00FFFFFFu));
}

const char* MMS2BaseError::getAdvise(int mmError) {
    switch (mmError) {
    case MM_ERR_DISK_FULL: return "Free space on the mount path or add another mount path to the library.";
    case MM_ERR_ACCESS_DENIED: return "Check that the media server's user may write to the mount path.";
    case MM_ERR_NOT_FOUND: return "Check that the mount path exists and is mounted on the media server.";
    case MM_ERR_IO: return "Check the storage device and its connection for hardware errors.";
    case MM_ERR_UNREACHABLE: return "Check the network path to the storage and the storage server.";
    case 901: return "Add volumes or mount paths to the media group: no volume with free space is left.";
    default: return nullptr;
    }
}

bool MMS2BaseError::IsErrorBadDataOnMedia(int mmError, bool includeCrcFailures) {
    switch (mmError) {
    case MM_ERR_INDEX_DAMAGED:
    case 30032:  // a chunk header that does not parse
        return true;
    case MM_ERR_CHUNK_CRC:
        return includeCrcFailures;
    default:
        return false;
    }
}
