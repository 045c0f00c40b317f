#pragma once
// The SCSI library's exceptions. Every one derives from the base library's TlException
// (getMessage). The tape exceptions carry the sense record of the command that failed
// (empty when the failure had none) and the TapeAlert flags read with it (empty unless
// the library read them); TlScsiException carries the SCSI status (-1: no status, for
// a failure that never reached a status, such as a transport failure or a time-out).
//
// Which status and sense make which exception is decided in one place, the table of
// platform/scsi/ScsiSenseTable.h.
#include <cstdint>
#include <string>

#include "platform/base/TlException.h"
#include "platform/scsi/UXScsiSense.h"

class TlTapeException : public TlException {
public:
    TlTapeException(const char* where, const std::string& message, const UXScsiSense& sense = UXScsiSense(),
                    uint64_t alertFlags = 0);
    const UXScsiSense& getSense() const { return m_sense; }
    int key() const { return m_sense.key(); }
    int asc() const { return m_sense.asc(); }
    int ascq() const { return m_sense.ascq(); }
    // TapeAlert flags 1..64 as bits 0..63; 0 when none were read.
    uint64_t getTapeAlertFlags() const { return m_alertFlags; }

private:
    UXScsiSense m_sense;
    uint64_t m_alertFlags;
};

#define VH_TAPE_EXCEPTION(Name)                                                                          \
    class Name : public TlTapeException {                                                                \
    public:                                                                                              \
        Name(const char* where, const std::string& message, const UXScsiSense& sense = UXScsiSense(),    \
             uint64_t alertFlags = 0)                                                                    \
            : TlTapeException(where, message, sense, alertFlags) {}                                      \
    }

VH_TAPE_EXCEPTION(TlTapeEOT);                    // physical end of the medium (VOLUME OVERFLOW)
VH_TAPE_EXCEPTION(TlTapeEOD);                    // end of data met while spacing
VH_TAPE_EXCEPTION(TlTapeWriteProtect);           // write-protected or WORM medium refused a change
VH_TAPE_EXCEPTION(TlTapeNoMedia);                // no medium in the drive
VH_TAPE_EXCEPTION(TlTapeNeedCleaning);           // the drive asks to be cleaned
VH_TAPE_EXCEPTION(TlTapeInvalidBufferLength);    // a length the caller's buffer cannot hold
VH_TAPE_EXCEPTION(TlTapeInvalidBlockSize);       // a length that does not fit the block size
VH_TAPE_EXCEPTION(TlTapeUnSupportedBlockSize);   // a block size outside the drive's limits
VH_TAPE_EXCEPTION(TlTapeHardwareError);          // HARDWARE ERROR
VH_TAPE_EXCEPTION(TlTapeMediumError);            // MEDIUM ERROR
VH_TAPE_EXCEPTION(TlTapeCleaningMediaDetected);  // a cleaning cartridge is in the drive
VH_TAPE_EXCEPTION(TlTapeMediaChanged);           // the medium changed since the last command
VH_TAPE_EXCEPTION(TlTapeFileMarkDetected);       // a file mark where data were expected
VH_TAPE_EXCEPTION(TlTapeReservationConflict);    // another initiator holds a reservation
VH_TAPE_EXCEPTION(TlTapeIncompatibleMedium);     // a medium the drive cannot use

#undef VH_TAPE_EXCEPTION

// A missing tape object: empty sense, no alert flags.
class TlTapeInvalidHandle : public TlTapeException {
public:
    TlTapeInvalidHandle(const char* where, const std::string& message) : TlTapeException(where, message) {}
};

class TlScsiException : public TlException {
public:
    TlScsiException(const char* where, const std::string& message, int scsiStatus = -1,
                    const UXScsiSense& sense = UXScsiSense());
    int getScsiStatus() const { return m_status; }
    const UXScsiSense& getSense() const { return m_sense; }
    int key() const { return m_sense.key(); }
    int asc() const { return m_sense.asc(); }
    int ascq() const { return m_sense.ascq(); }

private:
    int m_status;
    UXScsiSense m_sense;
};

// The device answered BUSY (or TASK SET FULL, or is becoming ready): try again later.
class TlScsiBusy : public TlException {
public:
    TlScsiBusy(const char* where, const std::string& message)
        : TlException(where, message.c_str(), nullptr, 0, -1) {}
};

// The device path leads to no device (cannot be opened, or is not a tape drive).
class TlScsiNoDevice : public TlException {
public:
    TlScsiNoDevice(const char* where, const std::string& message)
        : TlException(where, message.c_str(), nullptr, 0, -1) {}
};
