#pragma once
// The tape drive front end. The media file systems reach a drive through it; it owns
// one tape implementation object (TLBaseTapeImpl) per open drive and forwards drive
// operations to it after checking that it is usable.
//
// Every drive operation has one shape: a call line at level 3, the validity test (error
// 40012 when there is no usable implementation object), one implementation call whose
// failure copies the implementation's error number and text, a catch of everything
// (error 101), the file-mark bookkeeping, and a result 0..5 made from the last error by
// ConvertToTLScsiTapeDriveError. No exception leaves an operation.
//
// The operations live in files by concern: TLScsiTapeDrive.cpp (factory, life cycle,
// positioning, transfer and the plain wrapped operations), TLScsiTapeDriveModels.h/.cpp
// (the twelve drive models), TLScsiTapeDriveReserve.cpp (SCSI-2 and persistent
// reservations), TLScsiTapeDriveEncrypt.cpp (drive encryption), TLScsiTapeDriveMaint.cpp
// (erase, reset, cleaning, TapeAlert texts and the drive dump).
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "TLScsiTape/TLBaseTapeImpl.h"
#include "platform/base/EvDebug.h"

class TLScsiTapeDrive {
public:
    // Process-wide tape option word, read without a lock.
    enum : unsigned long long {
        kFlagTapeAlertsOff = 0x100,   // TapeAlert reading off
        kFlagSyncFileMarks = 0x1000,  // synchronous file marks allowed
        kFlagSkipUnloads = 0x10000,
    };
    static unsigned long long m_giFlag;
    // Set and cleared by the media file systems; nothing in the tape layer reads it.
    static bool m_nonExclusiveMode;

    // Operations of Clear_PR, numbered as the PERSISTENT RESERVE OUT service actions.
    enum _PR_CLS_OP : unsigned char { PR_CLS_RELEASE = 2, PR_CLS_CLEAR = 3, PR_CLS_PREEMPT = 4 };

    // Front-end results.
    enum : int {
        kResultOk = 0,
        kResultError = 1,
        kResultLogicalEot = 2,      // 785
        kResultFileMark = 3,        // 786
        kResultInvalidCount = 4,    // 103
        kResultInvalidBlockSize = 5 // 763
    };

    // Error numbers the front end records itself.
    enum : int {
        kErrCaughtException = 101,
        kErrInvalidCount = 103,
        kErrNoDevice = 40012,
        kErrReserveFailed = 46009,
        kErrPersistentReservation = 51002,
    };

    // The largest file-mark count a relative move accepts is one below this.
    static constexpr unsigned long kMaxFileMarkMove = 0x80000;

    // Name of the trigger file and of the drive-dump tool in the base home directory.
    static constexpr const char* kDriveDumpTriggerFile = "senseKeyListToGetDriveDumpOnWriteFailure";
    static constexpr const char* kDriveDumpTool = "drivedumptool";
    // Longest clock time the data-mover thread waits for the drive-dump tool before it
    // kills it.
    static constexpr int kDriveDumpWaitMs = 1800 * 1000;
    // Release attempts of close while the SCSI-2 release keeps failing, and the pause
    // between two of them.
    static constexpr int kCloseReleaseTries = 5;
    static constexpr unsigned long kCloseReleasePauseMs = 3000;

    // Builds the drive model of `mediaType` on `devicePath`; null for a non-empty NDMP
    // host or when construction throws. The object may be unusable: callers test isValid.
    static TLScsiTapeDrive* instance(int mediaType, const std::string& devicePath, const long long& jobId,
                                     int implementationType, const std::string& ndmpHost,
                                     const std::string& ndmpArg2, const std::string& ndmpArg3, long currentFileMark);

    TLScsiTapeDrive(const std::string& devicePath, int implementationType, const std::string& ndmpHost,
                    const std::string& ndmpArg2, const std::string& ndmpArg3, const long long& jobId);
    TLScsiTapeDrive(const TLScsiTapeDrive&) = delete;
    TLScsiTapeDrive& operator=(const TLScsiTapeDrive&) = delete;

    // ---- virtual operations, in the order of their slots ----
    virtual ~TLScsiTapeDrive();
    virtual unsigned long markType() const { return m_markType; }
    virtual unsigned long markSize() const { return m_markSize; }
    virtual int checkStatus();
    virtual int rewind();
    virtual int load();
    virtual int unload();
    virtual int seekToFileMark(unsigned long fileMark);
    virtual int forwardFileMark(unsigned long count);
    virtual int backwardFileMark(unsigned long count);
    virtual int read(unsigned char* buffer, unsigned long length, unsigned long& bytesRead);
    virtual int write(const unsigned char* buffer, unsigned long length, unsigned long& bytesWritten);
    virtual int writeFileMark(unsigned long count);
    virtual int eraseTape(bool fromBeginning);
    virtual int cleanDrive();
    virtual int getSerialNumber(std::string& serialNumber);
    virtual int releaseDrive();
    virtual int reserveDrive();
    virtual int resetDrive();
    virtual int IsSupportedDataEncrypt(bool& supported);
    virtual int DisableDataEncrypt();
    virtual int SetDataEncrypt(unsigned int mode, unsigned char* key);
    virtual int PR_queryRegKey(std::vector<std::string>& keys);
    virtual int PR_queryRsrv(std::string& holderKey, unsigned long& type);
    virtual int PR_register(const std::string& key, bool ignoreExisting);
    virtual int PR_reserve(const std::string& key);
    virtual int PR_clear(const std::string& key, const std::string& otherKey, _PR_CLS_OP operation);
    virtual int setCompression(bool on);
    virtual bool open();
    virtual void close();
    virtual bool SetBlockSize(unsigned long blockSize);
    virtual bool tapeAlertSupport();
    virtual std::string getTapeAlertString();
    virtual unsigned long rewindTimeOut() const { return m_rewindTimeOut; }
    virtual unsigned long loadTimeOut() const { return m_loadTimeOut; }
    virtual unsigned long unloadTimeOut() const { return m_unloadTimeOut; }
    virtual unsigned long seekTimeOut() const { return m_seekTimeOut; }
    virtual unsigned long readTimeOut() const { return m_readTimeOut; }
    virtual unsigned long writeTimeOut() const { return m_writeTimeOut; }
    virtual unsigned long writeFileMarkTimeOut() const { return m_writeFileMarkTimeOut; }
    virtual unsigned long cleanDriveTimeOut() const { return m_cleanDriveTimeOut; }
    virtual void setRewindTimeOut(unsigned long s) { m_rewindTimeOut = s; }
    virtual void setLoadTimeOut(unsigned long s) { m_loadTimeOut = s; }
    virtual void setUnloadTimeOut(unsigned long s) { m_unloadTimeOut = s; }
    virtual void setSeekTimeOut(unsigned long s) { m_seekTimeOut = s; }
    virtual void setReadTimeOut(unsigned long s) { m_readTimeOut = s; }
    virtual void setWriteTimeOut(unsigned long s) { m_writeTimeOut = s; }
    virtual void setWriteFileMarkTimeOut(unsigned long s) { m_writeFileMarkTimeOut = s; }
    virtual void setCleanDriveTimeOUt(unsigned long s) { m_cleanDriveTimeOut = s; }
    // One debug-log line "Device [<path>] - <text>" with the job id; the text is written
    // as it is, never read as a format.
    virtual void LogEventMessage(int level, const std::string& text);
    virtual int getLastError(std::string& text) const;
    virtual void SetErrorCode(int code, const std::string& text);
    virtual bool isMediaWorm(int& status);
    virtual bool convertToWormCartridge();
    virtual int ForwardToEODForWorm(int lastFileMark, int& actualLastFileMark);
    virtual int ReadTapePosition(int& position);
    virtual int getMediaType();
    virtual bool setWriteMode(bool on);
    virtual int ConvertToTLScsiTapeDriveError();

    // ---- not virtual ----
    // Moves the tape back over the one record in front of the head (SPACE, blocks, -1),
    // through the implementation's raw command: for a reader that must read a record
    // again in another block mode. A file mark or the beginning of the tape in the way
    // fails it (764 with the drive's sense text). File-mark bookkeeping is untouched: no
    // mark is crossed.
    int spaceBackOneRecord();
    // Moves the tape forward over `count` records (SPACE, blocks) through the
    // implementation's raw command: for a reader that counts a file's records. A file
    // mark or the end of data met before they are passed fails it (764 with the drive's
    // sense text); the drive then stands past the mark, or at the end of data. File-mark
    // bookkeeping is untouched.
    int spaceRecords(unsigned long count);
    // The length in bytes of the record behind the head (`behind`: the one a read just
    // passed) or ahead of it, the tape left where it stood; the drive must be in
    // variable-block mode. 0, or the implementation's error when the drive cannot tell.
    int measureRecord(bool behind, unsigned long& length);
    // Whether the drive can be used: an implementation object that answers IsValid.
    // Otherwise records the implementation's error, or 40012, and answers false.
    bool isValid();
    int lun(unsigned long& lunNumber);

    long long getJobId() const { return m_jobId; }
    void setJobId(const long long& jobId) { m_jobId = jobId; }
    int GetImplementationType() const { return m_implementationType; }
    void SetMediaType(int mediaType) { m_mediaType = mediaType; }
    // Sets the current file mark; a negative number means the position is not known.
    void SetCurrFileMark(long fileMark) {
        m_curFileMark = fileMark;
        m_bFileMarkKnown = fileMark >= 0;
    }

    static void LogMessage(int level, const long long& jobId, const std::string& text);
    static void LogCallBack(int level, const std::string& text);
    static void SetUXScsiCallback();
    static void SetGoblalFlag(unsigned long mask, bool on);
    static void SetNonExclsiveModeFlag() { m_nonExclusiveMode = true; }
    static void ResetNonExclsiveModeFlag() { m_nonExclusiveMode = false; }

    // ---- reservations ----
    // "TL%.2d%.2d%.2d" of the three numbers, each taken modulo 100.
    int makeReservationKey(int a, int b, int c, std::string& key);
    // Takes the drive under this host's key, preempting another key's reservation.
    int doForcePR_Reserve(int a, int b, int c, std::string& key);
    // Takes the drive under this host's key when no other key holds it. A reservation of
    // another key that a job of this host left when its process ended (this host's
    // record says so) is preempted; one of a running job of this host, or of another
    // host, is left to it: the result is then 45002, reservation conflict, with the
    // holder's key and which holder it is in the text, and this key's registration is
    // taken back.
    int doPR_Reserve(int a, int b, int c, std::string& key);
    // Frees the drive of a persistent reservation whose holder is a job of this host
    // that is gone (for a SCSI-2 reserve that would meet it): registers under the key,
    // preempts that holder, releases and unregisters. Any other holder is left alone.
    // 0 when no gone job's reservation holds the drive afterwards.
    int doPR_ReleaseGoneHolder(int a, int b, int c);
    // Wipes every reservation and registration of the drive.
    int doForcePR_Clear(int a, int b, int c);
    // Gives up this host's persistent reservation, and its registration with it, so that
    // the drive's registrations do not grow by one per job.
    int doPR_Release(const std::string& key);

    // The drive refused the last command that failed as one it does not know: a drive
    // without reservations answers RESERVE and PERSISTENT RESERVE so.
    bool lastCommandUnknown() const { return m_pTapeImpl != nullptr && m_pTapeImpl->lastCommandUnknown(); }
    // The last command that failed met MEDIUM ERROR "medium format corrupted" (31h/00h).
    bool lastMediumFormat() const { return m_pTapeImpl != nullptr && m_pTapeImpl->lastMediumFormat(); }

    // ---- TapeAlert of a failed operation ----
    // Reads the drive's TapeAlert flags now (nothing while TapeAlert is off for the
    // process, or when the drive has no TapeAlert page) and gives one line per flag
    // set: "TapeAlert <n> (<name>): <cause> <recommended action>". A reading after a
    // failure diagnoses it and never replaces it: the last error and its text are those
    // of the operation before. False, with one line saying why, when the flags could
    // not be read.
    bool readTapeAlertsAfterFailure(std::vector<std::string>& lines);

    // ---- drive dump ----
    // True for kind 10 (write failure) when the last error is one the trigger file lists.
    bool isOptionToGetDriveDumpSet(unsigned int kind);
    // Runs the drive-dump tool on this drive and logs its outcome; records no error.
    void getDriveDump();
    // Reads a trigger file line by line (at most 511 characters at a time) and adds
    // the error number of each line that names one: "<asc> <ascq>" in hexadecimal (not
    // both zero) or "MMError <number>". `lines` receives the log line of each.
    static void ReadDriveDumpTriggers(FILE* file, std::set<int>& numbers, std::vector<std::string>& lines);
    // The argument text of the drive-dump tool: as logged, and as handed to the child,
    // where the device path stays one word whatever blanks or quotes it holds.
    static std::string DriveDumpArguments(const std::string& devicePath, long long now, bool forChild);

protected:
    // Opens the drive during construction (the base's open runs, not a model's).
    void local_open();

    // The wrapped shape around one implementation call: call line (unless `callLine`
    // is null), validity test, the call, error copy, catch of everything. `logCatch`:
    // whether a caught exception's text is logged (level -1). Answers whether the call
    // ran and succeeded; the operation's result is ConvertToTLScsiTapeDriveError().
    template <class Call>
    bool Wrapped(const char* name, bool callLine, bool logCatch, Call&& call);
    // Error 40012 with the access text of `name`, logged at level 1.
    void SetAccessError(const char* name);
    // Error 101 with the exception text of `name`; logged at level -1 when `log`.
    void SetCaughtError(const char* name, bool log);
    // Copies the implementation's last error number and text.
    void CopyImplError();
    // A relative move over `count` file marks with its bookkeeping.
    int MoveFileMarks(const char* name, unsigned long count, bool forward);

    std::string m_devicePath;
    TLBaseTapeImpl* m_pTapeImpl = nullptr;
    long long m_curFileMark = 0;
    bool m_bFileMarkKnown = false;
    unsigned long m_markType = 4;
    unsigned long m_markSize = 32768;
    unsigned long m_rewindTimeOut = 900;
    unsigned long m_loadTimeOut = 300;
    unsigned long m_unloadTimeOut = 900;
    unsigned long m_seekTimeOut = 900;
    unsigned long m_readTimeOut = 1800;
    unsigned long m_writeTimeOut = 1800;
    unsigned long m_writeFileMarkTimeOut = 1800;
    unsigned long m_cleanDriveTimeOut = 1800;
    unsigned long m_statusTimeOut = 300;
    int m_lastError = 0;
    std::string m_lastErrorText;
    std::string m_ndmpHost;
    std::string m_ndmpArg2;
    std::string m_ndmpArg3;
    int m_implementationType = 0;
    bool m_bReserved = false;
    bool m_bEncryptionOn = false;
    int m_encryptionSupport = -1;
    int m_mediaType = 0;
    long long m_jobId = 0;
    EvDebug m_debugLog{0};
};

template <class Call>
bool TLScsiTapeDrive::Wrapped(const char* name, bool callLine, bool logCatch, Call&& call) {
    if (callLine) LogEventMessage(3, std::string("call TLScsiTapeDrive::") + name + "().");
    m_lastError = 0;
    try {
        if (!isValid()) {
            SetAccessError(name);
            return false;
        }
        if (!call()) {
            CopyImplError();
            return false;
        }
        return true;
    } catch (...) {
        SetCaughtError(name, logCatch);
        return false;
    }
}
