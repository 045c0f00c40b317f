// media_fs: media-manager error numbers, their texts and job events, the tape append
// guard, and the judgement whether a failed chunk access means a bad chunk.
#include "MediaFileSystem/varnholdFS.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "platform/base/EvEvent.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/jm/JobManager.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

// Sizes of the texts one report builds.
constexpr size_t kPrefixSize = 2048;
// Format keeps at most 503 characters of a reason. Rows that insert the path twice, such as 975
// and 978, lose their tail when the path is long.
constexpr size_t kReasonSize = 504;

// Pending causes by medium kind.
constexpr int kCauseTape = 0x28000040;
// Used for any kind other than 0 and 2, so it is the fallback cause and not tied to kind 1.
constexpr int kCauseDisk = 0x28000041;
constexpr int kCauseCloud = 0x2800006D;

// Formats into a fixed buffer, cutting what does not fit.
void Format(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf terminates the text whenever size is above zero, and its return value is dropped, so a
// caller gets no sign that a text was cut.
void Format(char* out, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(out, size, format, ap);
    va_end(ap);
}

// Constructing a std::string from a null pointer is undefined, so name getters and the caller's
// text pass through here first.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// One event of a report, collected while the report is built.
struct PendingEvent {
    // Stays false until a row records an event. A report whose row records nothing still logs and
    // sets the message, but sends no job event.
    bool send = false;
    int type = 300;
    int eventId = 0;
};

}  // namespace

// Leaves the error in two places, its text in m_sErrorMessage and its number through
// MediaFSSetLastError, and returns the number so that a caller can pass it straight on.
// DisplayError later uses that text when it has no reason of its own for the number.
long long media_fs::ConvertAndSetLastMMError(CKoError error) {
    long long number = MMS2BaseError::ConvertToMMError(error);
    // The message goes to people (a job's reason, a reader's error): the code locations
    // the error passed stay in the log lines of the caller.
    m_sErrorMessage = error.Account();
    MediaFSSetLastError(number);
    return number;
}

// The code is looked up with strerror, so it has to be an errno value. The text is copied into the
// member at once, because strerror may reuse its buffer on a later call.
void media_fs::GetWindowsErrorString(unsigned int code) {
    m_sErrorMessage = std::strerror(static_cast<int>(code));
}

// Fills the whole buffer: the text cut to size - 1, then zeros to the end. With size 8 and the
// message "abcdefghij" the caller gets "abcdefg" and one zero. The buffer must really hold size
// bytes, since all of them are written.
void media_fs::GetDataBaseErrorString(char* out, int size) {
    if (out == nullptr || size <= 0) return;
    size_t n = std::min(m_sErrorMessage.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, m_sErrorMessage.data(), n);
    std::memset(out + n, 0, static_cast<size_t>(size) - n);
}

// Turns a media-manager number into a log line, at most one job event and a new m_sErrorMessage.
// Kind 0 is tape, 2 is cloud, and other values are treated as disk. The names are gathered first,
// the switch picks the reason and records the event, and the event is sent after the switch. The
// message is assembled last, since it may still need the old m_sErrorMessage.
void media_fs::DisplayError(unsigned long code, int kind, const char* text) {
    // With code 0 or in standalone mode m_sErrorMessage stays exactly as the caller left it.
    if (m_nMode == MEDIAFS_MODE_STANDALONE || code == 0) return;
    // Both pointers are dereferenced below whatever the kind, so disk and cloud reports need them
    // as well.
    if (m_pDriveInfo == nullptr || m_pVolInfo == nullptr) {
        TLlog(m_pLogDef, 1, "%s %d driveInfo or volumeInfo is NULL", __FILE__, __LINE__);
        return;
    }
    // The client is checked after this call and not before, because the call is what is expected
    // to provide it.
    InitJobClient();
    if (m_pJobClient == nullptr) {
        TLlog(m_pLogDef, -1, "Failed to allocate memory for Backup Job Object");
        SetErrorString("Failed to instantiate the Job Client object ");
        return;
    }

    // The medium's names.
    TLMMmedInfo media(m_pMessageInstance);
    std::string barcode;
    // A failed lookup leaves the barcode empty, which makes namedTape false and so holds back most
    // tape events.
    if (media.setMediaId(m_pVolInfo->getMediaID()) == 0) barcode = OrEmpty(media.getBarCode());
    std::string libAlias = OrEmpty(m_pDriveInfo->getLibAliasName());
    std::string driveAlias = OrEmpty(m_pDriveInfo->getDriveAliasName());
    // Tape events and the tape prefix name library, drive and barcode together, so one missing
    // name disables both.
    const bool namedTape = kind == 0 && !libAlias.empty() && !driveAlias.empty() && !barcode.empty();
    const std::string path = m_szPath;
    const unsigned int number = static_cast<unsigned int>(code);

    TLJobClient& job = *m_pJobClient;
    PendingEvent ev;
    int cause = 0;
    // Streams the event's arguments onto the job client at once but keeps type and id in ev for
    // later. The split lets a row stream further arguments after record() and before send(). The
    // order is medium names, path, event id, then the row's extras, so nothing else may be
    // streamed to job in between.
    auto record = [&](int type, int eventId) {
        if (kind == 0) {
            cause = kCauseTape;
            job << libAlias << driveAlias << barcode << path;
        } else {
            cause = kind == 2 ? kCauseCloud : kCauseDisk;
            job << path;
        }
        job << static_cast<unsigned int>(eventId);
        ev.type = type;
        ev.eventId = eventId;
        ev.send = true;
    };
    // Does nothing unless record() ran, so it can be called after any row.
    auto send = [&]() {
        if (ev.send) job.setPendingCauseAndEvent(cause, 6, 0, false, ev.type, false, 0, 0, 0, ev.eventId);
    };

    // Cloud reports end here: they skip the switch, ignore the text argument and replace
    // m_sErrorMessage outright, so the event id comes from the number alone.
    if (kind == 2) {
        record(100, MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(code)));
        send();
        char message[kPrefixSize];
        Format(message, sizeof message, "Error occurred in Cloud Storage Library Path [%s], Error Code [%lu].",
               path.c_str(), code);
        m_sErrorMessage = message;
        TLlog(m_pLogDef, 1, "The operation failed because %s", message);
        return;
    }

    char prefix[kPrefixSize] = "";
    // A tape lacking one of its names gets no prefix, and its message then starts with the
    // caller's text.
    if (kind == 0) {
        if (namedTape) {
            Format(prefix, sizeof prefix, "Error occurred in Library [%s], Drive Name [%s], Barcode [%s], Path [%s]. ",
                   libAlias.c_str(), driveAlias.c_str(), barcode.c_str(), path.c_str());
        }
    } else {
        Format(prefix, sizeof prefix, "Error occurred in Magnetic Media, Path [%s]. ", path.c_str());
    }

    // An empty reason is a signal: the log line then carries the number alone, and the final
    // message falls back to the earlier m_sErrorMessage.
    char reason[kReasonSize] = "";
    const char* lib = libAlias.empty() ? "UNKNOWN" : libAlias.c_str();
    const char* drive = driveAlias.empty() ? "UNKNOWN" : driveAlias.c_str();
    const std::string driveArg = driveAlias.empty() ? std::string(" ") : driveAlias;
    // Records the event of a row that sends only for a named tape.
    auto tapeEvent = [&](int type, int eventId) {
        // The result tells the row whether an event was recorded. Extra arguments may be streamed
        // only when it is true, otherwise they would sit on the job client without an event of
        // their own. As namedTape requires kind 0, disk reports of these rows send no event.
        if (namedTape) record(type, eventId);
        return namedTape;
    };

    // Each row sets a reason, records an event, or both. Rows that go through tapeEvent send for a
    // fully named tape, while those that call record() directly decide by kind or send for every
    // kind that gets here.
    switch (code) {
    case 751:
        Format(reason, sizeof reason, "User impersonation failed.");
        // Kind 0 gets the reason and the log line but no event.
        if (kind == 1) record(300, MMS2BaseError::getEvEventErrorCodeID(751));
        break;
    case 761:
        Format(reason, sizeof reason,
               "The device is busy or not yet initialized Please check whether the device is initialized and working "
               "properly");
        tapeEvent(100, 0x28000043);
        break;
    case 762:
        // The wording and event id follow m_bMediaTape and not kind, so a kind 0 report with the
        // flag off gets the disk text and 0x28000059. The event still needs a named tape.
        if (m_bMediaTape) {
            Format(reason, sizeof reason,
                   "The drive reported a CRC error This could be due to the drive needs cleaning or the tape used is "
                   "old. Please retry the operation after cleaning the drive and use a different tape");
        } else {
            Format(reason, sizeof reason,
                   "The drive reported a CRC error This could be due to a bad block on the disk. Please run disk "
                   "utilities to correct this problem.");
        }
        tapeEvent(300, m_bMediaTape ? 0x28000058 : 0x28000059);
        break;
    case 763:
        Format(reason, sizeof reason,
               "The block size is incorrect on the tape  Please format the tape using Spoolcheck.exe application and "
               "try again For more help call Meridel Customer Support");
        tapeEvent(300, 0x2800004F);
        break;
    case 764:
        Format(reason, sizeof reason,
               "Please check whether the correct version of drivers have been installed for this device Please check "
               "whether the SCSI Bus is terminated properly ");
        tapeEvent(100, 0x2800004A);
        break;
    case 765:
        Format(reason, sizeof reason,
               "Drive did not respond to commands properly May be there are too many drives on the SCSI Bus operating "
               "at the same time Try reducing the number of drives on the SCSI Bus Try reducing the synchronous "
               "transfer rate on the SCSI Controller Or may be two controlling programs are accessing the library "
               "concurrently For more details please check to see a corresponding Operating System event for this "
               "device ");
        tapeEvent(100, 0x28000049);
        break;
    case 766:
        Format(reason, sizeof reason,
               "The media is write protected Please change the write protect settings on the tape and retry the job");
        tapeEvent(100, 0x28000056);
        break;
    case 767:
        // For kind 0 the reason stays empty, so the message keeps the earlier m_sErrorMessage.
        // Neither kind records an event here.
        if (kind != 0) {
            Format(reason, sizeof reason,
                   "The mount path %s is full Add a new mount path to a different disk so that the job can resume ",
                   path.c_str());
        }
        break;
    case 768:
        Format(reason, sizeof reason,
               "The tape that was in the drive has been replaced or removed Please make sure that the intended tape "
               "is in the drive");
        tapeEvent(300, 0x28000050);
        break;
    case 770:
        Format(reason, sizeof reason,
               "No media found in drive Please make sure that the media in the drive is not accessed by any other "
               "applications");
        tapeEvent(100, 0x28000055);
        break;
    case 771:
        Format(reason, sizeof reason,
               "Device did not respond to commands properly The SCSI Controller reset the SCSI Bus For more details "
               "please check to see a corresponding Operating System event for this device ");
        tapeEvent(100, 0x2800004C);
        break;
    case 773:
        Format(reason, sizeof reason, "The end-of-data marker was reached during an operation ");
        tapeEvent(500, 0x2800004E);
        break;
    case 790:
        Format(reason, sizeof reason,
               "Unable to communicate with the device %s Please check whether the correct version of drivers have "
               "been installed for this devicePlease check whether the device have been configured properly",
               lib);
        if (tapeEvent(100, 0x28000042)) job << std::string(lib);
        break;
    case 792:
        Format(reason, sizeof reason,
               "The drive is being used by another application or by another job Please wait and retry the job "
               "later");
        tapeEvent(300, 0x28000057);
        break;
    case 793:
        TLlog(m_pLogDef, 1, "Marking that the drive needs cleaning ");
        // The drive is flagged before the event is considered, so this happens even when a name is
        // missing and no event goes out.
        m_pDriveInfo->setDriveNeedsCleaning();
        Format(reason, sizeof reason, "The drive requires cleaning Please retry after cleaning the drive ");
        tapeEvent(100, 0x28000052);
        break;
    case 974:
        Format(reason, sizeof reason,
               "The Physical End of Tape Reached. This could be because Early Warning for LEOT has not received from "
               "the Tape Drive.");
        tapeEvent(300, 0x2800005A);
        break;
    case 975:
        Format(reason, sizeof reason,
               "Backup file already exists on the path %s  This could be due to an error in previous deconfiguration "
               "of mount path %s",
               path.c_str(), path.c_str());
        // The path was already streamed by record(), and these two follow the event id as the
        // row's own arguments.
        if (tapeEvent(300, 0x28000046)) job << path << path;
        break;
    case 976:
        Format(reason, sizeof reason,
               "Unable to communicate with the device %s Please check whether the correct version of drivers have "
               "been installed for this device",
               lib);
        // With library L1, drive D1, barcode B1 and path /p, the job client receives L1, D1, B1,
        // /p, 0x28000047 and then D1, before send() issues the event with the tape cause.
        if (tapeEvent(100, 0x28000047)) job << driveArg;
        break;
    case 977:
        Format(reason, sizeof reason,
               "Error occurred while writing to the drive %s Check whether the drive is online and connected properly "
               "Please check whether the correct version of drivers have been installed for this device",
               drive);
        if (tapeEvent(100, 0x28000048)) job << driveArg;
        break;
    case 978:
        Format(reason, sizeof reason,
               "Backup file does not exist on the path %s Check whether the path %s is accessible and the backup file "
               "exists at that location ",
               path.c_str(), path.c_str());
        if (tapeEvent(300, 0x28000045)) job << path << path;
        break;
    case 979:
        // The drive is named for tape alone; a disk report has no use for a drive alias, so its
        // text leaves it out.
        if (kind == 0) {
            Format(reason, sizeof reason,
                   "Error occurred while reading from the drive %s Check whether the drive is online and connected "
                   "properly Please check whether the correct version of drivers have been installed for this device",
                   drive);
        } else {
            Format(reason, sizeof reason,
                   "Check whether the drive is online and connected properly Please check whether the correct version "
                   "of drivers have been installed for this device ");
        }
        if (tapeEvent(100, 0x2800004B)) job << driveArg;
        break;
    case 980:
        Format(reason, sizeof reason,
               "The indicated device requires reinitialization due to hardware errors Please check whether the "
               "correct version of drivers have been installed for this device ");
        tapeEvent(100, 0x28000051);
        break;
    case 981:
        Format(reason, sizeof reason,
               "The operation failed since the library door is opened Retry the job after completing the operations "
               "with library");
        tapeEvent(100, 0x28000053);
        break;
    case 982:
        Format(reason, sizeof reason,
               "Unable to communicate with the device %s Please check whether the correct version of drivers have "
               "been installed for this device ",
               lib);
        if (tapeEvent(100, 0x28000054)) job << driveArg;
        break;
    case 993:
        Format(reason, sizeof reason, "Check whether the path %s is accessible", path.c_str());
        // Calls record() directly, so disks and tapes without full names report this too. For a
        // disk at /mnt/a the client receives /mnt/a, 0x28000044 and /mnt/a again, with cause
        // 0x28000041.
        record(100, 0x28000044);
        job << path;
        break;
    case 996:
        Format(reason, sizeof reason, "Check whether the path %s is accessible. Permission denied Error", path.c_str());
        record(100, 0x2800007B);
        job << path;
        break;
    case 1207:
        Format(reason, sizeof reason, "The specified Network path is not accessible");
        // The host name is streamed inside this branch because it belongs to the event recorded
        // just above it.
        if (kind == 1) {
            record(300, 0x28000077);
            job << m_sVarnholdHostName;
        }
        break;
    default:
        // A number without a row of its own gets an event id derived from it. The reason stays
        // empty, so the text stored before the call becomes the explanation.
        record(300, MMS2BaseError::getEvEventErrorCodeID(static_cast<int>(code)));
        break;
    }

    if (reason[0] != '\0') {
        TLlog(m_pLogDef, 1, "The operation failed because %s errorno %u", reason, number);
    } else {
        TLlog(m_pLogDef, 1, "The operation failed. errorno [%u]", number);
    }
    // Must come after the switch, when the row's extra arguments are on the job client.
    send();

    std::string message(prefix);
    message += OrEmpty(text);
    message += ". ";
    // The cut covers prefix and caller text but not what follows, so a long text can't push out
    // the reason. The finished message may therefore exceed 2047 characters.
    if (message.size() >= kPrefixSize) message.resize(kPrefixSize - 1);
    // Reads the old m_sErrorMessage before the next line replaces it. Kind 1, path /mnt/a, text
    // "Write failed" and code 993 give "Error occurred in Magnetic Media, Path [/mnt/a]. Write
    // failed. Check whether the path /mnt/a is accessible". For a code without a reason, a second
    // call would embed the first call's whole message.
    message += reason[0] != '\0' ? std::string(reason) : m_sErrorMessage;
    m_sErrorMessage = message;
}

// Returns 0 when the append may go on and -1 when it must not: no volume, a check that could not
// run, or a file marker mismatch. The caller can't tell these apart by the return value, only by
// the log.
int media_fs::CheckForDataBeingOverWritten() {
    if (m_pVolInfo == nullptr) return -1;
    // Without a job context the check runs under job id 0.
    int64_t jobId = m_pJobContext != nullptr ? m_pJobContext->jobId : 0;
    int result = 0;
    char explanation[2048] = "";
    if (m_pVolInfo->checkFileMarker(jobId, result, explanation, sizeof explanation) == -1) {
        TLlog(m_pLogDef, -1, "Failed to verify the consistency between archchunk and volume table ");
        return -1;
    }
    // The call itself succeeded here; 305 is its finding. The volume is marked full before -1 is
    // returned, and any other result lets the append proceed.
    if (result == 305) {
        m_pVolInfo->markFull(42009, jobId);
        TLlog(m_pLogDef, -1, "%s", explanation);
        TLlog(m_pLogDef, -1,
              "Marking the media full as there the archchunk filemarker entry was greater than the filemarker entry in "
              "the volume table... this should not happen ");
        return -1;
    }
    return 0;
}

// The category is tested before the number, because the same number can mean different things in
// each: 2 is looked for under both errno and Win32, but not among media-manager numbers. Errors of
// other categories count as not "not found".
bool IsMediaFSItemNotFoundError(CKoError error) {
    if (FXErrorUtil::IsMM(error)) return FXErrorUtil::IsMM(error, 993) || FXErrorUtil::IsMM(error, 1005);
    if (FXErrorUtil::IsErrNo(error)) {
        return FXErrorUtil::IsErrNo(error, 2) || FXErrorUtil::IsErrNo(error, 20) || FXErrorUtil::IsErrNo(error, 14);
    }
    if (FXErrorUtil::IsWin32(error)) return FXErrorUtil::IsWin32(error, 3) || FXErrorUtil::IsWin32(error, 2);
    return false;
}

namespace {

_TlLogDef* ProbeLog() {
    // Built on the first call, which C++ makes thread-safe for a local static. The object is not
    // deleted, so it remains usable while other statics are being destroyed.
    static _TlLogDef* def = [] {
        _TlLogDef* d = new _TlLogDef();
        InitTLlog(d, "MEDIAFS    ", "V_MEDIAFS", static_cast<long>(getpid()));
        return d;
    }();
    return def;
}

bool InList(long long code, std::initializer_list<long long> list) {
    for (long long c : list) {
        if (c == code) return true;
    }
    return false;
}

// Writes, reads back and deletes the probe file in `folder`; true when all of it worked.
// Runs under the process-wide probe lock.
bool ProbeFolder(CFSInterface* fs, CFileInterface* file, const std::string& probe) {
    // The first open creates or truncates the file for reading and writing; the owner may
    // read and write it whichever user the process runs as.
    CKoError rc = file->Open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 0);
    // Returns before the cleanup below, since no file was opened.
    if (rc.IsError()) return false;
    static const char kLabel[] = "TLMEDIALABEL";
    // From here failures clear this flag instead of returning, so that Close and Delete run on
    // every failed return code.
    bool ok = true;
    unsigned int written = 0;
    // The size includes the terminating zero, so 13 bytes are written for the 12 letters. A short
    // write counts as a failure.
    rc = file->Write(kLabel, sizeof kLabel, written);
    if (rc.IsError() || written != sizeof kLabel) ok = false;
    if (ok) {
        // No O_TRUNC this time, or the label would be gone before the read.
        rc = file->Open(probe.c_str(), O_RDWR, 0600, 0);
        if (rc.IsError()) ok = false;
    }
    if (ok) {
        char buffer[256];
        unsigned int got = 0;
        rc = file->Read(buffer, sizeof buffer, got);
        if (rc.IsError()) ok = false;
    }
    file->Close();
    fs->Delete(probe.c_str(), 0);
    return ok;
}

}  // namespace

// Decides whether a failed access should be blamed on the chunk. The steps run in order and the
// first match wins: some numbers settle it alone, cloud is judged by number, and the rest depends
// on a write and read test in the mount path. If the storage works, the chunk is blamed; if the
// test fails or can't run, it is not. The path is taken by value because it is rewritten on the
// way.
bool IsMarkChunkBadMMError(long long code, CFSInitParams* params, std::string path, int* reason) {
    bool bad = false;
    int why = MCB_REASON_NONE;
    // Captures bad and why by reference, so both must be set before it is called. The caller may
    // pass a null reason.
    auto finish = [&]() {
        if (reason != nullptr) *reason = why;
        return bad;
    };

    if (params == nullptr) return finish();
    // 1.
    if (params->iSubType == 3 && code == 764) return false;
    // 2.
    if (code == 1204 || code == 68013) {
        bad = true;
        why = MCB_REASON_ALWAYS_BAD;
        return finish();
    }
    // 3.
    if (InList(code, {124, 127, 764, 765, 790, 792, 982, 996, 1007, 1018, 1205, 1210})) {
        why = MCB_REASON_DEVICE_ERROR;
        return finish();
    }
    // 4. Cloud storage is judged by the number alone.
    if (params->iType == CFSInitParams::FS_TYPE_CLOUD) {
        // Only these four numbers blame the chunk in this step. Each cloud case returns below, so
        // the folder probe isn't reached for cloud storage.
        if (InList(code, {993, 1005, 44107, 44111})) {
            bad = true;
            why = MCB_REASON_CLOUD_MISSING;
        } else if (InList(code, {1200, 1207, 1209, 44036})) {
            why = MCB_REASON_CLOUD_UNREACHABLE;
        } else {
            why = MCB_REASON_CLOUD_OTHER;
        }
        return finish();
    }
    // 5.
    if (params->iType == CFSInitParams::FS_TYPE_DATASERVER &&
        InList(code, {101, 52500, 52501, 52504, 52505, 52506, 52509})) {
        why = MCB_REASON_DATASERVER_CONNECTION;
        return finish();
    }

    // 6. Probe the mount path.
    if (path.empty()) return finish();
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(*params));
    if (!fs) return finish();
    if (media_fs::IsDataServerMountPath(path)) {
        DataServerMountPathInfo ds;
        if (!media_fs::ParseDataServerMountPath(path, ds)) {
            why = MCB_REASON_DATASERVER_UNPARSABLE;
            return finish();
        }
        // From here on the path is the one inside the data server path, which is what the marker
        // search and the probe work on.
        path = ds.sPath;
    }
    path = convertSlashes(path.c_str());
    static const char kMagnetic[] = "TL_MAGNETIC";
    size_t at = path.find(kMagnetic);
    if (at == std::string::npos) return finish();
    // Cuts the path right after the first marker. For /mnt/a/TL_MAGNETIC/V_1/x the marker is at 7
    // and sizeof is 12 with the terminating zero, so 7 + 12 - 1 = 18 characters remain:
    // /mnt/a/TL_MAGNETIC.
    const std::string folder = path.substr(0, at + sizeof kMagnetic - 1);

    // Declared outside the try block so that the impersonation lasts through the probe. It also
    // precedes file, so the file object is destroyed first, while the impersonation is still in
    // place.
    std::unique_ptr<CImpersonator> impersonation;
    try {
        impersonation.reset(new CImpersonator(params->user.hToken));
    } catch (const TlException&) {
        CKoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 1326, "User impersonation failure");
        TLlog(ProbeLog(), 1, "%s", e.AsString().c_str());
        // Without the user's identity the probe would prove nothing about the chunk, so bad stays
        // false.
        why = MCB_REASON_IMPERSONATION_EXCEPTION;
        return finish();
    }

    std::unique_ptr<CFileInterface> file;
    try {
        bool exists = false;
        CKoError rc = fs->Exists(folder.c_str(), exists);
        // A missing folder, or a check that fails, points at the mount path as a whole and not at
        // one chunk.
        if (rc.IsError() || !exists) {
            why = MCB_REASON_NO_FOLDER;
            return finish();
        }
        // The name is fixed, so threads probing the same folder share one file. Without the lock
        // one could truncate or delete it while another is reading.
        const std::string probe = folder + "/" + "ReadWriteTest.txt";
        {
            // The inner block releases the lock as soon as the file object exists; it is taken
            // again further down for the probe itself.
            TlCriticalSectionLock lock(&CFSInitParams::m_ReadWriteLock);
            file.reset(CFileInterface::GetFileInterfaceInstance(*params));
        }
        if (!file) {
            why = MCB_REASON_NO_FILE_OBJECT;
            return finish();
        }
        TlCriticalSectionLock lock(&CFSInitParams::m_ReadWriteLock);
        if (!ProbeFolder(fs.get(), file.get(), probe)) {
            why = MCB_REASON_PROBE_FAILED;
            return finish();
        }
        // The folder accepted a write and a read, so the storage works and the error is put down
        // to the chunk. An unlisted number such as 979 on a working disk mount path ends here with
        // true.
        bad = true;
        why = MCB_REASON_PROBE_OK;
        return finish();
    } catch (const TlException& ex) {
        CKoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ex.getErrno(), "Exception :%s", ex.getMessage());
        TLlog(ProbeLog(), 1, "%s", e.AsString().c_str());
        // An exception leaves the probe without a verdict, so the chunk is not blamed.
        bad = false;
        why = MCB_REASON_PROBE_EXCEPTION;
        return finish();
    }
}

// Records an exception as the last error, reports it as a disk error (kind 1) and returns -1 in
// both branches, so a caller can return its result directly. The flag separates a failed logon
// from an exception thrown by the work itself.
int media_fs::reportIdentityException(const char* function, const TlException& e, bool duringImpersonation) {
    if (duringImpersonation) {
        TLlog(m_pLogDef, 1, "%s: Caught exception in impersonation", function);
        m_llLastMMError = MEDIAFS_ERR_LOGON;
        DisplayError(MEDIAFS_ERR_LOGON, 1, "User impersonation failure");
        return -1;
    }
    TLlog(m_pLogDef, 1, "%s: Caught exception: %s", function, e.getMessage());
    // An exception without a positive errno is reported as EIO, so strerror and the conversion get
    // a real error number: 13 stays 13, while 0 or -1 becomes EIO.
    const int err = e.getErrno() > 0 ? e.getErrno() : EIO;
    m_llLastMMError = MMS2BaseError::ConvertToMMError(err);
    // Has to run before DisplayError, which takes its explanation from m_sErrorMessage when the
    // converted number has no reason text.
    GetWindowsErrorString(static_cast<unsigned int>(err));
    SetErrorString(m_sErrorMessage.c_str());
    DisplayError(static_cast<unsigned long>(m_llLastMMError), 1, "Impersonation failure");
    return -1;
}
