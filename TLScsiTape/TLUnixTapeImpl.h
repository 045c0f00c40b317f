#pragma once
// The Linux tape adapter: the one implementation of TLBaseTapeImpl. It owns one tape
// object of the SCSI library and carries out each drive operation as one call, or a
// short fixed sequence of calls, on it. Every exception of the SCSI library that an
// operation meets is turned into a media-manager error number and the exception's text
// by one table (MapLibraryException), kept as the adapter's last error, and the
// operation answers false; nothing of the library leaves the adapter.
//
// Each operation runs in the operation frame (RunOperation): the entry line
// "call TLUnixTapeImpl::<name>().", then its body inside a try block governed by the
// map. A guarded operation first makes sure there is a tape object (else 40012 with
// "TlTape object has not been initialized yet."). The body returns nothing, or a bool
// that is false when it stored an error of its own.
//
// The method groups live in files by concern: TLUnixTapeImpl.cpp (construction, the
// per-drive lock, IsValid, GetLun, LogTapeAlerts), TLUnixTapeImplErrors.cpp (the map),
// ...Status.cpp, ...Position.cpp, ...Transfer.cpp, ...Settings.cpp, ...Reserve.cpp,
// ...PersistRes.cpp, ...Worm.cpp, ...Clean.cpp.
#include <string>
#include <type_traits>
#include <utility>

#include "TLScsiTape/TLBaseTapeImpl.h"
#include "platform/base/TlException.h"

class TlTapePT;

class TLUnixTapeImpl : public TLBaseTapeImpl {
public:
    // Error numbers the adapter stores that the media error library has no name for.
    enum : unsigned long {
        kErrCaughtException = 101,     // an exception caught where no map applies
        kErrInvalidBufferLength = 103,
        kErrUnsupportedBlockSize = 710,
        kErrInvalidBlockSize = 763,
        kErrNoDevice = 40012,          // no usable tape object
    };
    // The text of a read that the drive answered with fewer bytes than asked for, with
    // no file mark or end of data: the record there is of another length.
    static constexpr const char* kShortReadText = "IO Device Error";

    // Implementation types: 0 and 1 a pass-through tape object, 3 a dual-path one; any
    // other value builds none.
    TLUnixTapeImpl(const std::string& devicePath, int implementationType, const long long& jobId);
    // A drive given by a SCSI address number is not supported here: always throws
    // TlException.
    TLUnixTapeImpl(int scsiAddress, const long long& jobId);
    ~TLUnixTapeImpl() override;

    // ---- the base's virtual operations ----
    bool QueryPRReg(std::list<std::string>& keys) override;
    bool QueryPRRsrv(std::string& holderKey, unsigned long& type) override;
    bool Register_PR(const std::string& key, bool ignoreExisting) override;
    bool Reserve_PR(const std::string& key) override;
    bool Clear_PR(const std::string& key, const std::string& otherKey, unsigned char operation) override;
    bool ReserveDrive() override;
    bool ReleaseDrive() override;
    bool ResetDrive() override;
    bool GetLun(unsigned long& lun) override;
    bool DoCheckStatus(unsigned long timeout) override;
    bool DoRewind(unsigned long timeout) override;
    bool DoLoad(unsigned long timeout) override;
    bool DoUnload(unsigned long timeout) override;
    bool DoForwardFileMark(unsigned long count, unsigned long timeout) override;
    bool DoBackwardFileMark(unsigned long count, unsigned long timeout) override;
    bool DoRead(unsigned char* buffer, unsigned long size, unsigned long& bytesRead, unsigned long timeout) override;
    bool DoWrite(const unsigned char* buffer, unsigned long size, unsigned long& bytesWritten,
                 unsigned long timeout) override;
    bool DoWriteFileMark(unsigned long count, unsigned long timeout, bool sync) override;
    bool GetDeviceSerialNumber(std::string& serialNumber) override;
    bool CleanDrive(unsigned long timeout) override;
    bool SetCompression(bool compress) override;
    bool IsValid() override;
    bool DoReadTapePosition(int& position) override;
    bool MeasureRecord(bool behind, unsigned long& length) override;
    bool SetBlockSize(unsigned long blockSize) override;
    bool ForwardToEODForWorm(int lastFileMark, int& actualLastFileMark) override;
    bool SendSCSICommand(unsigned int direction, unsigned int timeout, unsigned char* cdb, unsigned int cdbLength,
                         unsigned char* data, unsigned int dataLength, unsigned char& senseKey, unsigned char& asc,
                         unsigned char& ascq) override;
    bool isAITWormCartridge(int& status) override;
    bool is3592WormCartridge(int& status) override;
    bool isSTKVolSafeWormCartridge(int& status) override;
    bool isDLTWormCartridge(int& status) override;
    bool isLTOWormCartridge(int& status) override;
    bool convertToWormCartridge(int mediaType) override;
    bool GetMediaType(int& mediaType) override;
    // Reads the flags unless TapeAlert is off for the process or the drive has no
    // TapeAlert page; whether it has one is asked once, unless a load answered it.
    bool ReadTapeAlertFlags(std::vector<int>& flags) override;

    // ---- added by this implementation, after the base's operations ----
    // A reset of the whole bus the drive is on. Nothing in the adapter calls it: a bus
    // reset also hits every other device on the bus.
    virtual bool ResetBus();

    // Writes the drive's TapeAlert text to the debug log when alerts are on, the drive
    // supports them and some are set. Catches nothing: a failure to read them becomes
    // the calling operation's error.
    void LogTapeAlerts();

    // The number the map stores for a library exception (the first matching row of the
    // table in TLUnixTapeImplErrors.cpp).
    static int MapLibraryException(const TlException& e);

protected:
    // The operation frame: entry line, then `body` under the map. `guarded`: the body
    // needs the tape object, and its absence is reported as 40012.
    template <class Body>
    bool RunOperation(const char* name, bool guarded, Body&& body) {
        LogEventMessage(3, std::string("call TLUnixTapeImpl::") + name + "().");
        return RunMapped(guarded ? name : nullptr, std::forward<Body>(body));
    }

    // One try block governed by the map, without the entry line (a second try block of
    // an operation, or the constructor). `guardName`: when not null, the body needs the
    // tape object and the operation's name for the report when it is missing.
    template <class Body>
    bool RunMapped(const char* guardName, Body&& body) {
        try {
            if (guardName != nullptr) RequireTape(guardName);
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                return true;
            } else {
                return static_cast<bool>(body());
            }
        } catch (const TlException& e) {
            StoreLibraryError(e);
            return false;
        }
    }

    // Throws TlTapeInvalidHandle ("TLUnixTapeImpl::<name>") when there is no tape object.
    void RequireTape(const char* name) const;
    // Stores the map's number and the exception's text as the last error.
    void StoreLibraryError(const TlException& e);

    TlTapePT* m_pTape = nullptr;       // owned; also kept in the base's m_pUxTape
    bool m_bAlertsSupported = false;   // the drive's answer at the last DoLoad
    bool m_bAlertsSupportKnown = false;  // a load (or a flag reading) has asked the drive

    // ---- WORM media ----
    // The most single file-mark steps the end-of-data search takes beyond the count it
    // was given before it gives up.
    int m_wormEodSteps = 0x7FFFE;
    // The search's last part, at end of data met on step `step`.
    bool FinishWormEndOfData(int lastFileMark, int step, int& actualLastFileMark);
};
