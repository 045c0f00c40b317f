/*
 * Keeps an object's last error text and translates foreign error numbers into the media manager's
 * own. A CKoError is sorted by its class and handed on to the errno or the Win32 switch, so that
 * the same cause ends in the same number whichever way it came. The remaining functions start from
 * a finished number and give an event id, advice for the operator, a verdict on the data or a
 * plain meaning. Apart from the text setter they are static and keep no state between calls.
 */
#include "platform/mm/MMS2BaseError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/KoError.h"

// The text must not be this object's own getErrorString(): snprintf may not copy between
// overlapping buffers.
void MMS2BaseError::setErrorString(const char* text) {
    if (text == nullptr) {
        m_szErrorString[0] = '\0';
        return;
    }
    // The text goes in as an argument, not as the format, so a percent sign in a path or message
    // is copied as it stands.
    std::snprintf(m_szErrorString, sizeof(m_szErrorString), "%s", text);
}

// Expects a positive errno value. One without a row here, EMFILE for example, or a negated one
// such as -ENOSPC, becomes MM_ERR_GENERIC, so that a failure does not turn into 0.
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

// Needs a switch of its own because the two number ranges overlap: 5 is access denied here and
// gives 996, while errno 5 on Linux is EIO and gives 979.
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

// The class of the error has to be asked before its number is used, since the bare number does not
// say which table it belongs to. An error of a class that none of the three tests knows becomes
// MM_ERR_GENERIC.
int MMS2BaseError::ConvertToMMError(const CKoError& error) {
    if (!error.IsError()) return 0;
    // Returned before any conversion: sent through the errno switch, a number such as 1204 would
    // be flattened to 994 and lose its meaning.
    if (FXErrorUtil::IsMM(error)) return static_cast<int>(error.GetNumber());
    if (FXErrorUtil::IsErrNo(error)) return ConvertToMMError(static_cast<int>(error.GetNumber()));
    if (FXErrorUtil::IsWin32(error)) return ConvertWin32ToMMError(error.GetNumber());
    return MM_ERR_GENERIC;
}

// Adds the number to the event base: 767 is 0x2FF and becomes 0x3E0002FF. The mask keeps the low
// 24 bits, so that a negative or very large number cannot carry into the top byte; -1 gives
// 0x3EFFFFFF.
int MMS2BaseError::getEvEventErrorCodeID(int mmError) {
    if (mmError == 0) return 0;
    return static_cast<int>(0x3E000000u + (static_cast<uint32_t>(mmError) & 0x00FFFFFFu));
}

// The texts are string literals, so the pointer stays good and must not be freed. Many numbers
// have no advice, so test for null before printing.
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

// Errors of access, such as MM_ERR_IO or MM_ERR_UNREACHABLE, answer false. The flag matters for
// MM_ERR_CHUNK_CRC alone: 1208 gives true with it and false without it, while 1204 gives true
// either way.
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

// Site constants, enum names and bare numbers share one switch, so two labels with the same value
// stop the build. Look a new number up among all of them before adding it.
std::string MMS2BaseError::getErrorMeaning(int number) {
    // Copies the system's text into a string at once, because strerror may reuse its buffer on the
    // next call; the access-denied text below asks for two of them in one expression.
    const auto os = [](int e) { return std::string(std::strerror(e)); };
    switch (number) {
        case MM_ERR_INVALID_ARGUMENT: return "the media were asked with an invalid argument";
        case MM_ERR_NO_MEMORY: return os(ENOMEM);
        case MM_ERR_DISK_FULL: return "the mount path is full: " + os(ENOSPC);
        case MM_ERR_ACCESS_DENIED: return "the mount path refused access: " + os(EACCES) + " or " + os(EROFS);
        case MM_ERR_NOT_FOUND: return "a file or folder of the volume, or a record of the site, is missing: " + os(ENOENT);
        case MM_ERR_GENERIC: return "a failure of the media that the number does not name more closely";
        case MM_ERR_IO: return "the storage failed: " + os(EIO);
        case MM_ERR_EXISTS: return "a file of the volume exists already: " + os(EEXIST);
        case MM_ERR_UNREACHABLE: return "the storage cannot be reached";
        case vh::site::kMMErrNoSpareMedia:
        case 30076:  // the data mover's own number for it
            return "no volume of the media group has free space left";
        case vh::site::kMMErrNoTapeCanBeGiven:
            return "every tape of the media group is full for good, and no tape can be added";
        case vh::site::kMMErrSiteDiskFull: return "the disk that holds the site's database is full: " + os(ENOSPC);
        case vh::site::kMMErrVolumeNotReserved: return "the volume is not reserved for this job";
        case vh::site::kMMErrMountPathOffline: return "the mount path is offline";
        case vh::site::kMMErrLibraryRobot: return "the tape library could not load the medium into the drive or unload it";
        case 1005: return "a file of the volume (a chunk file, or a container of the deduplicated store) is missing";
        case MM_ERR_INDEX_DAMAGED:
            return "deduplicated data on the volume, or an index file of its store, is damaged";
        case MM_ERR_CHUNK_CRC: return "a chunk's size or CRC disagrees with what was written";
        case 759: return "the tape in the drive could not be verified as the one the job was given";
        case MM_ERR_TAPE_BUSY: return "the tape drive is busy or becoming ready";
        case MM_ERR_TAPE_CRC: return "the tape drive reported a CRC error on the transfer";
        case MM_ERR_TAPE_HARDWARE: return "the tape drive reported a hardware error";
        case 763: return "the tape's blocks are of another size than the block size the read was given";
        case MM_ERR_TAPE_WRITE_PROTECTED: return "the tape is write-protected";
        case MM_ERR_TAPE_MEDIA_CHANGED: return "the tape may have changed or the drive was reset: its position is lost";
        case MM_ERR_TAPE_NO_MEDIA: return "no tape is loaded in the drive";
        case MM_ERR_TAPE_END_OF_DATA: return "the end of the data on the tape was reached";
        case MM_ERR_TAPE_LOGICAL_EOT: return "the tape reached its early warning";
        case MM_ERR_TAPE_FILE_MARK: return "a file mark was met where data was expected";
        case MM_ERR_TAPE_OTHER:
            return "the tape drive failed a command, or the command or its answer did not get through (a lost "
                   "connection to an iSCSI target, say)";
        case MM_ERR_TAPE_NEEDS_CLEANING: return "the tape drive needs cleaning";
        case MM_ERR_TAPE_MEDIUM: return "a medium error: the tape cannot be read or written at this place";
        case 972:
            return "the tape was moved under the job (a rewind, a positioning or a write by another program), so "
                   "what the job counted as written may not be where it wrote it";
        case 973: return "the drive's serial number is not the one recorded";
        case MM_ERR_TAPE_PHYSICAL_EOT: return "the tape reached its physical end";
        case MM_ERR_TAPE_CLEANING_MEDIA: return "a cleaning cartridge is in the drive";
        case MM_ERR_TAPE_INCOMPATIBLE_MEDIUM: return "the tape is of a kind the drive cannot use";
        case MM_ERR_TAPE_RESERVATION_CONFLICT: return "another host or job holds a reservation on the drive";
        case 40012: return "there is no usable device: the tape drive or the volume could not be opened";
        case MM_ERR_UNKNOWN_SENSE: return "the drive answered with an error this system does not know";
        case 30017: return "a tag read from media is not a whole, sane tag (the media are damaged)";
        case 30024: return "the archive file is not in the chunk's map";
        case 30030: return "the archive manager holds no chunk record for it";
        case 30032: return "a chunk header on media does not parse (the media are damaged)";
        case 30074: return "a tag's data does not match the CRC stored with it on media (the media are damaged)";
        case 30081: return "a chunk file holds another chunk than the one asked for (chunks moved, swapped or of another site)";
        case 30082:
            return "the deduplication store keeps no digest its objects can be proven with (none recorded, or one "
                   "this build does not check with)";
        case 30083:
            return "the deduplication store is recorded with another digest than the one its objects were signed "
                   "with (its record is wrong; the objects are not marked bad)";
        case 30084:
            return "the deduplication store cannot record or give its record of a chunk's metadata file, or the "
                   "metadata file cannot be read to hold it against that record";
        case vh::site::kMMErrForeignVolumeFolder: return "the volume folder belongs to another site or another user";
        case vh::site::kMMErrDriveFolderMissing: return "the virtual tape drive's folder is missing";
        // An empty string rather than null, so that the result can be joined or tested with
        // empty() without a check first.
        default: return "";
    }
}
