/*
 * Drives a tape device through one replaceable implementation object. A factory picks a model from
 * the media type, the constructor opens the device, and an operation then runs as a callable
 * inside Wrapped, which leaves its outcome in m_lastError. The operations read that number back to
 * update the file-mark position and to pick their small result code, so nothing may overwrite it
 * between the call and the conversion. Two fields, m_curFileMark and m_bFileMarkKnown, carry the
 * position from one operation to the next; once the flag is down, an absolute seek rewinds before
 * it counts. Closing undoes encryption and the reservation first, because both need the
 * implementation object that it then deletes.
 */
#include "TLScsiTape/TLScsiTapeDrive.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "TLScsiTape/TLScsiTapeDriveModels.h"
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/scsi/UXScsi.h"
#include "platform/util/KoSleep.h"

unsigned long long TLScsiTapeDrive::m_giFlag = 0;
bool TLScsiTapeDrive::m_nonExclusiveMode = false;

namespace {

// Makes the library log hook a one-time registration per process, see SetUXScsiCallback.
bool g_uxScsiCallbackSet = false;

// Builds the model of the first media-type range that holds `mediaType`, in the order
// the ranges are tested; the plain front end when none does.
TLScsiTapeDrive* NewModel(int mediaType, const std::string& path, int implType, const std::string& ndmpHost,
                          const std::string& arg2, const std::string& arg3, const long long& jobId) {
    // Both bounds are inclusive. The ranges below do not overlap, so a new one must stay clear of
    // the others or its place in the list starts to matter. Type 2450 passes the 2201-2400 test
    // and is taken by 2401-2600 as SDLT; type 44 lies between the single value 43 and the range
    // 45-48, matches nothing and gets the plain front end.
    auto in = [mediaType](int lo, int hi) { return mediaType >= lo && mediaType <= hi; };
#define TL_MAKE(cls) return new cls(path, implType, ndmpHost, arg2, arg3, jobId)
    if (in(401, 450) || mediaType == 42) TL_MAKE(TLScsiTapeMammoth);
    if (in(451, 500) || mediaType == 43) TL_MAKE(TLScsiTapeMammoth2);
    if (in(501, 550) || mediaType == 41 || mediaType == 60) TL_MAKE(TLScsiTapeExabyte);
    if (in(551, 600) || in(1, 20)) TL_MAKE(TLScsiTapeDLT);
    if (in(2601, 2800) || in(61, 80)) TL_MAKE(TLScsiTapeDDS);
    if (in(2201, 2400) || in(21, 40) || in(45, 48) || in(321, 340)) TL_MAKE(TLScsiTapeAIT2);
    if (in(901, 1000) || in(121, 140) || in(190, 194) || in(221, 240)) TL_MAKE(TLScsiTapeSTK9840);
    if (in(2001, 2200) || in(141, 160)) TL_MAKE(TLScsiTapeUltrium);
    if (in(701, 800) || in(101, 120)) TL_MAKE(TLScsiTapeIBM3590);
    if (in(601, 650) || in(161, 180)) TL_MAKE(TLScsiTapeDTF);
    if (in(2401, 2600) || in(201, 220)) TL_MAKE(TLScsiTapeSDLT);
    if (in(801, 900) || in(261, 280)) TL_MAKE(TLScsiTape3570);
    TL_MAKE(TLScsiTapeDrive);
#undef TL_MAKE
}

}  // namespace

// ---------------------------------------------------------------- factory, life cycle

TLScsiTapeDrive* TLScsiTapeDrive::instance(int mediaType, const std::string& devicePath, const long long& jobId,
                                           int implementationType, const std::string& ndmpHost,
                                           const std::string& ndmpArg2, const std::string& ndmpArg3,
                                           long currentFileMark) {
    LogMessage(3, jobId, "call TLScsiTapeDrive::instance().");
    // A drive with an NDMP host is not built here; the caller gets null without an error line.
    if (!ndmpHost.empty()) return nullptr;
    try {
        TLScsiTapeDrive* drive =
            NewModel(mediaType, devicePath, implementationType, ndmpHost, ndmpArg2, ndmpArg3, jobId);
        // Set after construction, so the open inside the constructor still runs with media type 0.
        // The caller owns the returned object.
        drive->SetMediaType(mediaType);
        drive->SetCurrFileMark(currentFileMark);
        return drive;
    } catch (...) {
        LogMessage(-1, jobId, "Failed to initiate the TLScsiTapeDrive object for Device [" + devicePath + "].");
        return nullptr;
    }
}

TLScsiTapeDrive::TLScsiTapeDrive(const std::string& devicePath, int implementationType, const std::string& ndmpHost,
                                 const std::string& ndmpArg2, const std::string& ndmpArg3, const long long& jobId)
    : m_devicePath(devicePath),
      m_ndmpHost(ndmpHost),
      m_ndmpArg2(ndmpArg2),
      m_ndmpArg3(ndmpArg3),
      m_implementationType(implementationType),
      m_jobId(jobId) {
    // With an NDMP host the object stays without an implementation, and operations on it end in
    // error 40012 until open is called.
    if (m_ndmpHost.empty()) local_open();
}

// Virtual dispatch in a base destructor stops at this class, so this runs the close below even
// when a derived model overrides it.
TLScsiTapeDrive::~TLScsiTapeDrive() { close(); }

void TLScsiTapeDrive::local_open() { open(); }

// Also serves as a reopen, since an attempt starts by closing what is there. Up to four attempts
// follow each other without a pause. True means that an implementation object exists, not that it
// is usable: an invalid object from the fourth attempt is kept, so that isValid can still report
// its error.
bool TLScsiTapeDrive::open() {
    LogEventMessage(3, "call TLScsiTapeDrive::open().");
    for (int attempt = 0; attempt < 4; ++attempt) {
        close();
        // Skips to the next attempt, so type 4 runs through the loop with nothing built and open
        // answers false.
        if (m_implementationType == 4) continue;  // a drive of this type has no implementation object
        try {
            m_pTapeImpl = new TLUnixTapeImpl(m_devicePath, m_implementationType, m_jobId);
        } catch (...) {
            m_pTapeImpl = nullptr;
            LogEventMessage(-1, "Failed to open device.");
        }
        if (m_pTapeImpl != nullptr && m_pTapeImpl->IsValid()) break;
    }
    return m_pTapeImpl != nullptr;
}

// Can be called on a closed drive, where it does nothing. The pointer is cleared at the end, which
// is what makes a second close harmless and lets the other methods recognise a closed drive.
void TLScsiTapeDrive::close() {
    if (m_pTapeImpl != nullptr) {
        LogEventMessage(3, "call TLScsiTapeDrive::close().");
        // Must come before the release and the delete, while the drive can still be reached
        // through the implementation.
        if (m_bEncryptionOn) DisableDataEncrypt();
        // The reservation stays ours until a release succeeds: a drive whose release
        // keeps failing is still reserved, and the flag says so.
        for (int tryNo = 1; m_bReserved && tryNo <= kCloseReleaseTries; ++tryNo) {
            if (m_pTapeImpl->ReleaseDrive()) {
                m_bReserved = false;
                break;
            }
            LogEventMessage(1, "ERROR: Couldn't Release Drive using SCSI Release Command");
            // No pause follows the last try: five failed releases sleep four times 3000 ms, so a
            // close can hold its caller for about 12 seconds plus the commands themselves.
            if (tryNo < kCloseReleaseTries) KOSLEEP(kCloseReleasePauseMs);
        }
        delete m_pTapeImpl;
    }
    m_pTapeImpl = nullptr;
}

// Resets m_lastError, so an earlier failure must be read before this is called. A direct caller
// finds the implementation's own number after a false answer. Inside Wrapped, SetAccessError
// replaces it with 40012 straight away, and the implementation's number survives in the log line
// alone.
bool TLScsiTapeDrive::isValid() {
    m_lastError = 0;
    if (m_pTapeImpl != nullptr) {
        if (m_pTapeImpl->IsValid()) return true;
        m_lastError = static_cast<int>(m_pTapeImpl->GetLastErrorCode(m_lastErrorText));
        char line[1024];
        // A long error string is cut to fit the buffer; snprintf still terminates the line.
        std::snprintf(line, sizeof line, "Drive Handle is not valid. Tape Impl Error code = [%d], Error String = [%s]",
                      m_lastError, m_lastErrorText.c_str());
        LogEventMessage(1, line);
    }
    // Covers both a missing object and an invalid one that reports error 0, so a false answer
    // comes with a nonzero error.
    if (m_lastError == 0) SetErrorCode(kErrNoDevice, "TLScsiTapeDrive::isValid(): no valid handle.");
    return false;
}

// ---------------------------------------------------------------- shape helpers

void TLScsiTapeDrive::SetAccessError(const char* name) {
    SetErrorCode(kErrNoDevice, std::string("TLScsiTapeDrive::") + name + "(): can't access the device.");
    LogEventMessage(1, m_lastErrorText);
}

void TLScsiTapeDrive::SetCaughtError(const char* name, bool log) {
    SetErrorCode(kErrCaughtException, std::string("TLScsiTapeDrive::") + name + "() caught the exception.");
    if (log) LogEventMessage(-1, m_lastErrorText);
}

void TLScsiTapeDrive::CopyImplError() {
    m_lastError = static_cast<int>(m_pTapeImpl->GetLastErrorCode(m_lastErrorText));
}

// Must run last in an operation, as it looks at nothing but m_lastError. Numbers without a case of
// their own, such as 101 and 40012, collapse into the general error 1; the exact number and text
// remain available from getLastError.
int TLScsiTapeDrive::ConvertToTLScsiTapeDriveError() {
    switch (m_lastError) {
        case 0: return kResultOk;
        case 785: return kResultLogicalEot;
        case 786: return kResultFileMark;
        case kErrInvalidCount: return kResultInvalidCount;
        case 763: return kResultInvalidBlockSize;
        default: return kResultError;
    }
}

// ---------------------------------------------------------------- positioning

int TLScsiTapeDrive::checkStatus() {
    Wrapped("checkStatus", true, true, [&] { return m_pTapeImpl->DoCheckStatus(m_statusTimeOut); });
    return ConvertToTLScsiTapeDriveError();
}

// Success is the one way to regain a lost position without being told it: the head is then at mark
// 0. A failed rewind may have stopped the tape elsewhere, so the position is dropped.
int TLScsiTapeDrive::rewind() {
    Wrapped("rewind", true, true, [&] { return m_pTapeImpl->DoRewind(rewindTimeOut()); });
    m_bFileMarkKnown = m_lastError == 0;
    if (m_bFileMarkKnown) m_curFileMark = 0;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::load() {
    Wrapped("load", true, true, [&] { return m_pTapeImpl->DoLoad(loadTimeOut()); });
    m_bFileMarkKnown = m_lastError == 0;
    if (m_bFileMarkKnown) m_curFileMark = 0;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::unload() {
    if ((m_giFlag & kFlagSkipUnloads) != 0) {
        LogEventMessage(3, "call TLScsiTapeDrive::unload().");
        m_lastError = 0;
        LogEventMessage(1, "Skipping unload for the drive...");
    } else {
        Wrapped("unload", true, true, [&] { return m_pTapeImpl->DoUnload(unloadTimeOut()); });
    }
    // Dropped on both paths, even when the unload was skipped and reported as a success, so the
    // next absolute seek begins with a rewind.
    m_bFileMarkKnown = false;
    return ConvertToTLScsiTapeDriveError();
}

// Turns an absolute mark into a relative move. With the tape known to be at mark 10, a target of 3
// moves back 7 and a target of 12 moves forward 2; equal marks give a forward move of 0. With the
// position unknown, the rewind sets the current mark to 0 and the target itself becomes the count.
int TLScsiTapeDrive::seekToFileMark(unsigned long fileMark) {
    LogEventMessage(3, "call TLScsiTapeDrive::seekToFileMark().");
    m_lastError = 0;
    try {
        if (!m_bFileMarkKnown) {
            const int rc = rewind();
            // Without a successful rewind there is no base to count from, so its result is passed
            // on and the tape is moved no further.
            if (rc != kResultOk) return rc;
        }
        const long long target = static_cast<long long>(fileMark);
        if (target >= m_curFileMark) return forwardFileMark(static_cast<unsigned long>(target - m_curFileMark));
        return backwardFileMark(static_cast<unsigned long>(m_curFileMark - target));
    } catch (...) {
        SetCaughtError("seekToFileMark", true);
        m_bFileMarkKnown = false;
        return ConvertToTLScsiTapeDriveError();
    }
}

int TLScsiTapeDrive::forwardFileMark(unsigned long count) { return MoveFileMarks("forwardFileMark", count, true); }

int TLScsiTapeDrive::backwardFileMark(unsigned long count) { return MoveFileMarks("backwardFileMark", count, false); }

int TLScsiTapeDrive::MoveFileMarks(const char* name, unsigned long count, bool forward) {
    // Counts from 524288 up are refused. The tape has not moved at this point, so a known position
    // stays valid, unlike after a failed move.
    if (count >= kMaxFileMarkMove) {
        // Refused before the drive is asked: the count must be sound for the bookkeeping.
        LogEventMessage(3, std::string("call TLScsiTapeDrive::") + name + "().");
        SetErrorCode(kErrInvalidCount, std::string("TLScsiTapeDrive::") + name + "() fileMarkNum is invalid.");
        LogEventMessage(1, m_lastErrorText);
        return ConvertToTLScsiTapeDriveError();
    }
    Wrapped(name, true, true, [&] {
        return forward ? m_pTapeImpl->DoForwardFileMark(count, seekTimeOut())
                       : m_pTapeImpl->DoBackwardFileMark(count, seekTimeOut());
    });
    // A failed move may have crossed some of the marks, so the number can no longer be trusted.
    // After a success the signed conversion comes before the negation, since negating the unsigned
    // count would wrap: from mark 10, back 3 gives 7.
    if (m_lastError != 0)
        m_bFileMarkKnown = false;
    else if (m_bFileMarkKnown)
        m_curFileMark += forward ? static_cast<long long>(count) : -static_cast<long long>(count);
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::ForwardToEODForWorm(int lastFileMark, int& actualLastFileMark) {
    Wrapped("ForwardToEODForWorm", true, true,
            [&] { return m_pTapeImpl->ForwardToEODForWorm(lastFileMark, actualLastFileMark); });
    // Given up even on success; the mark that was reached goes back through actualLastFileMark and
    // is not adopted as the current one.
    m_bFileMarkKnown = false;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::ReadTapePosition(int& position) {
    Wrapped("ReadTapePosition", true, true, [&] { return m_pTapeImpl->DoReadTapePosition(position); });
    return ConvertToTLScsiTapeDriveError();
}

// ---------------------------------------------------------------- transfer

int TLScsiTapeDrive::read(unsigned char* buffer, unsigned long length, unsigned long& bytesRead) {
    // Cleared first, so a caller sees 0 when the drive is unusable and the implementation is not
    // reached.
    bytesRead = 0;
    // Without a call line, so a long transfer does not add one log line per block.
    Wrapped("read", false, true, [&] { return m_pTapeImpl->DoRead(buffer, length, bytesRead, readTimeOut()); });
    // Error 786 means that the read ran into a file mark and passed it, so the position advances
    // by one although the operation reports a nonzero result.
    if (m_lastError == 786) m_curFileMark += 1;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::spaceBackOneRecord() {
    Wrapped("spaceBackOneRecord", true, true, [&] {
        // SPACE(6), code 0 (logical blocks), count -1 as a 24-bit two's complement.
        unsigned char cdb[6] = {0x11, 0x00, 0xFF, 0xFF, 0xFF, 0x00};
        unsigned char key = 0, asc = 0, ascq = 0;
        const unsigned int timeoutMs = static_cast<unsigned int>(seekTimeOut() * 1000);
        // Two kinds of failure are kept apart: false means that the implementation could not carry
        // out the command and holds the error itself, while true with a nonzero sense key means
        // that the drive answered with a complaint, which is recorded below.
        if (!m_pTapeImpl->SendSCSICommand(1, timeoutMs, cdb, sizeof cdb, nullptr, 0, key, asc, ascq)) return false;
        if (key == 0) return true;
        // Recorded with the implementation, whose error the wrapped shape copies.
        const std::string text = m_pTapeImpl->GetSCSIErrorCode(key, asc, ascq);
        m_pTapeImpl->SetErrorCode(764, text);
        LogEventMessage(1, text);
        return false;
    });
    return ConvertToTLScsiTapeDriveError();
}

// The count goes out high byte first: 70000 is 0x011170 and becomes 01, 11, 70. SPACE reads the
// field as a signed number, so forward counts end at 0x7FFFFF.
int TLScsiTapeDrive::spaceRecords(unsigned long count) {
    Wrapped("spaceRecords", true, true, [&] {
        // SPACE(6), code 0 (logical blocks), the count in 24 bits.
        unsigned char cdb[6] = {0x11, 0x00, static_cast<unsigned char>((count >> 16) & 0xFF),
                                static_cast<unsigned char>((count >> 8) & 0xFF), static_cast<unsigned char>(count & 0xFF),
                                0x00};
        unsigned char key = 0, asc = 0, ascq = 0;
        // The time-outs are held in seconds and the raw command takes milliseconds: the default
        // 900 becomes 900000.
        const unsigned int timeoutMs = static_cast<unsigned int>(seekTimeOut() * 1000);
        if (!m_pTapeImpl->SendSCSICommand(1, timeoutMs, cdb, sizeof cdb, nullptr, 0, key, asc, ascq)) return false;
        // A file mark met on the way answers NO SENSE with "file mark detected": the
        // records were not all there.
        if (key == 0 && asc == 0 && ascq == 0) return true;
        const std::string text = m_pTapeImpl->GetSCSIErrorCode(key, asc, ascq);
        // The fallback gives the caller a reason when the sense lookup yields no words.
        m_pTapeImpl->SetErrorCode(764, text.empty() ? "a file mark or the end of data came before the records" : text);
        LogEventMessage(1, text);
        return false;
    });
    // The head may have ended up beyond a file mark that was not counted, so the next absolute
    // seek has to start from a rewind.
    if (m_lastError != 0) m_bFileMarkKnown = false;
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::measureRecord(bool behind, unsigned long& length) {
    length = 0;
    Wrapped("measureRecord", true, true, [&] { return m_pTapeImpl->MeasureRecord(behind, length); });
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::write(const unsigned char* buffer, unsigned long length, unsigned long& bytesWritten) {
    bytesWritten = 0;
    Wrapped("write", false, true, [&] { return m_pTapeImpl->DoWrite(buffer, length, bytesWritten, writeTimeOut()); });
    // The error test comes first, so the trigger lookup costs nothing on a successful write.
    if (m_lastError != 0 && isOptionToGetDriveDumpSet(10)) {
        // The dump tool opens the device itself; the drive stays closed afterwards and
        // the media object builds a new drive object before it uses the drive again.
        close();
        getDriveDump();
    }
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::writeFileMark(unsigned long count) {
    Wrapped("writeFileMark", true, true,
            [&] { return m_pTapeImpl->DoWriteFileMark(count, writeFileMarkTimeOut(), true); });
    // The number also grows while the position is unknown; it has no meaning until a rewind, a
    // load or SetCurrFileMark replaces it.
    if (m_lastError == 0)
        m_curFileMark += static_cast<long long>(count);
    else
        m_bFileMarkKnown = false;
    return ConvertToTLScsiTapeDriveError();
}

// ---------------------------------------------------------------- drive settings and queries

int TLScsiTapeDrive::setCompression(bool on) {
    // An exception here is recorded as error 101 but not logged, because the last flag is false.
    Wrapped("setCompression", true, false, [&] { return m_pTapeImpl->SetCompression(on); });
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::lun(unsigned long& lunNumber) {
    LogEventMessage(3, "call TLScsiTapeDrive::lun().");
    m_lastError = 0;
    try {
        if (!isValid())
            SetAccessError("lun");
        else if (!m_pTapeImpl->GetLun(lunNumber))
            CopyImplError();
    } catch (...) {
        SetErrorCode(kErrCaughtException, " TLScsiTapeDrive::lun() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    return ConvertToTLScsiTapeDriveError();
}

int TLScsiTapeDrive::getSerialNumber(std::string& serialNumber) {
    Wrapped("getSerialNumber", true, false, [&] { return m_pTapeImpl->GetDeviceSerialNumber(serialNumber); });
    return ConvertToTLScsiTapeDriveError();
}

bool TLScsiTapeDrive::SetBlockSize(unsigned long blockSize) {
    bool answer = false;
    // The assignment doubles as the callable's result, so a false answer also copies the
    // implementation's error. If the call is not reached or throws, the initial false stands.
    Wrapped("SetBlockSize", true, true, [&] { return answer = m_pTapeImpl->SetBlockSize(blockSize); });
    return answer;
}

bool TLScsiTapeDrive::tapeAlertSupport() {
    bool answer = false;
    Wrapped("tapeAlertSupport", true, true, [&] { return answer = m_pTapeImpl->TapeAlertSupport(); });
    return answer;
}

// Answers no without asking the drive and leaves the argument as it was.
bool TLScsiTapeDrive::isMediaWorm(int&) { return false; }

bool TLScsiTapeDrive::convertToWormCartridge() {
    char text[128];
    std::snprintf(text, sizeof text, "convertToWormCartridge: Operation not supported for mediaType %d.", m_mediaType);
    SetErrorCode(kErrCaughtException, text);
    LogEventMessage(1, text);
    return false;
}

// Returns a media type, not a result code. When the drive cannot be asked or reports type 0, the
// type known before is returned, so a caller that must tell the two apart has to look at
// getLastError; a mere failure to identify leaves that at 0.
int TLScsiTapeDrive::getMediaType() {
    LogEventMessage(3, "call TLScsiTapeDrive::getMediaType().");
    m_lastError = 0;
    int type = 0;
    try {
        if (isValid()) {
            if (m_pTapeImpl->GetMediaType(type) && type != 0)
                m_mediaType = type;
            else
                LogEventMessage(3, "Media type identification failed.");
        } else {
            SetAccessError("getMediaType");
        }
    } catch (...) {
        SetCaughtError("getMediaType", true);
    }
    return m_mediaType;
}

// Stands outside the common shape: it neither logs nor touches the last error, and a closed drive
// answers false.
bool TLScsiTapeDrive::setWriteMode(bool on) { return m_pTapeImpl != nullptr && m_pTapeImpl->setWriteMode(on); }

// ---------------------------------------------------------------- errors and logging

int TLScsiTapeDrive::getLastError(std::string& text) const {
    text = m_lastErrorText;
    return m_lastError;
}

void TLScsiTapeDrive::SetErrorCode(int code, const std::string& text) {
    m_lastError = code;
    m_lastErrorText = text;
}

void TLScsiTapeDrive::LogEventMessage(int level, const std::string& text) {
    m_debugLog.debugLvl(level, m_jobId, "%s", ("Device [" + m_devicePath + "] - " + text).c_str());
}

// For callers without a drive object, such as the factory before construction, hence a log object
// of its own and no device prefix.
void TLScsiTapeDrive::LogMessage(int level, const long long& jobId, const std::string& text) {
    EvDebug log(0);
    log.debugLvl(level, jobId, "%s", text.c_str());
}

// Lines from the library belong to no job, so they carry job id -1.
void TLScsiTapeDrive::LogCallBack(int level, const std::string& text) { LogMessage(level, -1, text); }

namespace {
// A null text becomes an empty one, since a std::string must not be built from a null pointer.
void LibraryLogHook(int level, const char* text) { TLScsiTapeDrive::LogCallBack(level, text ? text : ""); }
}  // namespace

void TLScsiTapeDrive::SetUXScsiCallback() {
    if (g_uxScsiCallbackSet) return;
    g_uxScsiCallbackSet = true;
    UXScsi::qSetLogCallBack(&LibraryLogHook);
}

void TLScsiTapeDrive::SetGoblalFlag(unsigned long mask, bool on) {
    // The mask is widened before it is inverted, so clearing leaves the upper 32 bits of the word
    // alone: for 0x100 the word is combined with 0xFFFFFFFFFFFFFEFF. Inverting at 32 bits first
    // would wipe the upper half.
    if (on)
        m_giFlag |= mask;
    else
        m_giFlag &= ~static_cast<unsigned long long>(static_cast<uint32_t>(mask));
}
