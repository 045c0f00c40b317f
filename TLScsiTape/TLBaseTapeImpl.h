#pragma once
// The abstract tape implementation that the tape drive front end (TLScsiTapeDrive)
// reaches a drive through. The order of the virtual operations is fixed: the front end
// and the one implementation (TLUnixTapeImpl) rely on it. The base gives optional
// operations a default and keeps what every implementation shares: the device path and
// job id of its log lines, the last error number and text, the TapeAlert flag list, the
// block size, the per-drive cross-process lock named by the drive's serial number, and
// the texts of TapeAlert flags and of SCSI sense codes.
#include <list>
#include <string>
#include <vector>

#include "platform/base/EvDebug.h"

class MDLock;
class TlTape;

class TLBaseTapeImpl {
public:
    // Longest wait for the per-drive lock, in milliseconds of the process clock: the
    // longest time a drive command of ours may run (1800 s). A holder that keeps the
    // drive longer is not given up on silently: the waiting object ends up unusable
    // (see postOpenLock) instead of waiting for ever, which also keeps a second drive
    // object of the same thread from deadlocking on its own first one.
    static constexpr unsigned long kDriveLockWaitMs = 1800UL * 1000UL;
    // How long a drive object of this process waits for the per-drive lock (default
    // kDriveLockWaitMs). A reader that must not wait behind a job sets 0: a drive in use
    // is then refused at once.
    static void SetDriveLockWaitMs(unsigned long waitMs);
    static unsigned long DriveLockWaitMs();

    TLBaseTapeImpl(const std::string& devicePath, const long long& jobId);
    TLBaseTapeImpl(int handle, const long long& jobId);
    virtual ~TLBaseTapeImpl();
    TLBaseTapeImpl(const TLBaseTapeImpl&) = delete;
    TLBaseTapeImpl& operator=(const TLBaseTapeImpl&) = delete;

    // ---- virtual operations, in the order of their slots ----
    virtual bool QueryPRReg(std::list<std::string>& keys);
    virtual bool QueryPRRsrv(std::string& holderKey, unsigned long& type);
    virtual bool Register_PR(const std::string& key, bool ignoreExisting);
    virtual bool Reserve_PR(const std::string& key);
    virtual bool Clear_PR(const std::string& key, const std::string& otherKey, unsigned char operation);
    virtual bool ReserveDrive();
    virtual bool ReleaseDrive();
    virtual bool ResetDrive();
    virtual bool GetLun(unsigned long& lun) = 0;
    virtual bool DoCheckStatus(unsigned long timeout) = 0;
    virtual bool DoRewind(unsigned long timeout) = 0;
    virtual bool DoLoad(unsigned long timeout) = 0;
    virtual bool DoUnload(unsigned long timeout) = 0;
    virtual bool DoForwardFileMark(unsigned long count, unsigned long timeout) = 0;
    virtual bool DoBackwardFileMark(unsigned long count, unsigned long timeout) = 0;
    virtual bool DoPositionToEOD();
    virtual bool DoRead(unsigned char* buffer, unsigned long size, unsigned long& bytesRead,
                        unsigned long timeout) = 0;
    virtual bool DoWrite(const unsigned char* buffer, unsigned long size, unsigned long& bytesWritten,
                         unsigned long timeout) = 0;
    virtual bool DoWriteFileMark(unsigned long count, unsigned long timeout, bool sync) = 0;
    virtual bool GetDeviceSerialNumber(std::string& serialNumber);
    virtual bool EraseTape(bool longErase);
    virtual bool CleanDrive(unsigned long timeout);
    virtual bool SetCompression(bool compress) = 0;
    virtual bool IsValid() = 0;
    virtual bool DoReadTapePosition(int& position) = 0;
    virtual bool SetBlockSize(unsigned long blockSize);
    virtual bool TapeAlertSupport();
    virtual bool ForwardToEODForWorm(int lastFileMark, int& actualLastFileMark);
    // The length in bytes of the record behind the head (`behind`: the one a read just
    // passed; else the one ahead of it), the tape left where it stood: the record is read
    // as a variable-length record of one byte, whose residue the drive reports, and
    // stepped back over. The drive must be in variable-block mode. The base knows no
    // drive: false.
    virtual bool MeasureRecord(bool behind, unsigned long& length);
    // direction 2: the data go to the drive; any other value: they come from it.
    virtual bool SendSCSICommand(unsigned int direction, unsigned int timeout, unsigned char* cdb,
                                 unsigned int cdbLength, unsigned char* data, unsigned int dataLength,
                                 unsigned char& senseKey, unsigned char& asc, unsigned char& ascq) = 0;
    virtual int GetHandle() const;
    virtual void SetErrorCode(unsigned long number, const std::string& text);
    virtual unsigned long GetLastErrorCode(std::string& text) const;
    // One debug-log line "Device [<path>] - <text>" at `level` with the job id; the text
    // is written as it is, never read as a format.
    virtual void LogEventMessage(int level, const std::string& text);
    virtual bool isAITWormCartridge(int& status);
    virtual bool is3592WormCartridge(int& status);
    virtual bool isSTKVolSafeWormCartridge(int& status);
    virtual bool isDLTWormCartridge(int& status);
    virtual bool isLTOWormCartridge(int& status);
    virtual bool convertToWormCartridge(int mediaType);
    // Takes the per-drive lock named by the drive's serial number, in the machine's
    // drive-lock folder (vh::scsi::DriveLockFolder: one lock whichever site, or none, the
    // process works for), waiting at most DriveLockWaitMs(); a lock held by another
    // drive object is logged as the drive in use before the wait. False without a lock:
    // no serial number, or the lock not taken (then lockRefused() is true, and
    // lockBusy() when another holder kept it).
    virtual bool postOpenLock();
    // Gives the per-drive lock back; always true.
    virtual bool preCloseLock();
    virtual bool GetMediaType(int& mediaType);
    virtual bool setWriteMode(bool on);
    // The TapeAlert flags the drive has set now (numbers 1..64, ascending), read from
    // the drive; an implementation without TapeAlert answers true with none.
    virtual bool ReadTapeAlertFlags(std::vector<int>& flags);

    // ---- not virtual ----
    TlTape* GetUxTape() const { return m_pUxTape; }
    // TapeAlert flag texts: the probable cause and the recommended action of flag
    // 1..46 and 50..54; empty for any other flag.
    std::string getAlertString(unsigned int flag);
    std::string getAlertRecString(unsigned int flag);
    // "Sense Code: Status = 0x.., ASC = 0x.., ASCQ = 0x.. - <key name>: <description>".
    std::string GetSCSIErrorCode(int senseKey, int asc, int ascq);

    // Whether the lock is held, and by which serial number (the lock itself is named by
    // the serial and the drive's identity).
    bool holdsDriveLock() const { return m_pDriveLock != nullptr; }
    const std::string& driveLockName() const { return m_lockName; }
    // The drive as its transport reaches it (the device path when there is no tape
    // object): what this host's per-drive lock and reservation records are named by.
    std::string driveIdentity() const;
    // The last postOpenLock had a serial number but did not get the lock (the wait ran
    // out, the lock facility failed, or the attempt threw).
    bool lockRefused() const { return m_lockRefused; }
    bool lockBusy() const { return m_lockBusy; }
    // Why the lock could not be had at all (its folder refused), "" otherwise.
    const std::string& lockRefusal() const { return m_lockRefusal; }
    // Who held the drive's lock when it was found held, as its holder says ("" unknown).
    const std::string& lockHolder() const { return m_lockHolder; }
    // The last failure stored was the drive refusing the command as one it does not
    // know (ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE): a drive without
    // reservations answers RESERVE and PERSISTENT RESERVE so.
    bool lastCommandUnknown() const { return m_lastCommandUnknown; }
    // The last failure stored was a MEDIUM ERROR "medium format corrupted" (31h/00h):
    // what some drives answer a fixed-block read of a record of another size with.
    bool lastMediumFormat() const { return m_lastMediumFormat; }

protected:
    std::vector<bool> m_tapeAlertFlags;
    unsigned long m_lastError = 0;
    unsigned long m_blockSize = 0;
    std::string m_lastErrorText;
    int m_handle = 0;
    TlTape* m_pUxTape = nullptr;  // the implementation's tape object, not owned here
    std::string m_devicePath;
    MDLock* m_pDriveLock = nullptr;
    std::string m_lockName;
    long long m_jobId = 0;
    EvDebug m_debugLog;
    int m_mediaType = 0;
    bool m_lockRefused = false;
    bool m_lockBusy = false;
    std::string m_lockRefusal;
    std::string m_lockHolder;
    bool m_lastCommandUnknown = false;
    bool m_lastMediumFormat = false;
};
