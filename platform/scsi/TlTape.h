#pragma once
// The SCSI library's tape objects. A tape object keeps its own copy of a SCSI target
// and turns each call into standard command blocks (platform/scsi/ScsiCdb.h), sends
// them through the target's transport, and decides by the one status and sense table
// (platform/scsi/ScsiSenseTable.h) whether the call returns, sets a flag or throws.
//
// Flags, as the last read or write left them:
//   isEOD        a read met end of data
//   isEOF        a read stopped at a file mark (the mark is passed)
//   isLogicalEOT a write or file mark went past the early-warning point; the data were
//                written
// Counts and lengths are 32-bit signed; a negative length is refused
// (TlTapeInvalidBufferLength). Each command has a time limit: the default of its kind
// below, or the one set with setCommandTimeout.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/ScsiSenseTable.h"
#include "platform/scsi/UXScsi.h"

class TlTape {
public:
    // Default time limits (milliseconds).
    enum : uint32_t {
        kTimeoutShort = 60000,           // status, identity, pages, reservations
        kTimeoutTransfer = 900000,       // READ, WRITE
        kTimeoutMotion = 14400000,       // rewind, space, load, unload, file marks
        kTimeoutErase = 43200000,        // ERASE
    };

    TlTape(const UXScsiTarget& target, int options = 0);
    virtual ~TlTape();

    // The virtual operations, in this order.
    virtual int rewind();
    virtual int load();
    virtual int unload();
    virtual int retension();
    virtual int erase(bool longErase);
    virtual int setBlockSize(int bytes);  // 0: variable blocks
    virtual int getBlockSize();
    virtual int setCompression(bool on);
    virtual int writeFileMark();
    virtual int spaceForward(int fileMarks);
    virtual int spaceBackward(int fileMarks);
    virtual int spaceToEOD();
    // Returns the bytes written. Past early warning the data are written and the
    // logical-end-of-tape flag is set; at the physical end TlTapeEOT is thrown.
    virtual int write(const void* buffer, int length);
    // Returns the bytes placed at the start of the buffer: never more than the record
    // (or records) read and never a byte of what follows a file mark. A record longer
    // than `length` throws TlTapeInvalidBufferLength (the record is passed).
    virtual int read(void* buffer, int length);
    // The same, refusing a length larger than the buffer the caller has.
    int read(void* buffer, int length, size_t bufferCapacity);

    bool isEOD() const { return m_eod; }
    bool isEOF() const { return m_eof; }
    bool isLogicalEOT() const { return m_logicalEOT; }
    // Synchronous file marks: written to the medium before WRITE FILEMARKS answers
    // (IMMED clear). Off at start.
    void setSyncWFM(bool sync) { m_syncWFM = sync; }
    bool getSyncWFM() const { return m_syncWFM; }

    const UXScsiTarget& getTarget() const { return m_target; }
    // One time limit for every command of this object; 0: the defaults above.
    void setCommandTimeout(uint32_t ms) { m_timeoutOverride = ms; }

protected:
    // Sends one command; a command that was not delivered (transport failure, time-out)
    // throws TlScsiException with status -1. `residue` receives the transport's residue.
    vh::scsi::Outcome send(const vh::scsi::Cdb& cdb, vh::scsi::Direction direction, void* data, size_t length,
                           uint32_t timeoutMs, const char* where, const char* what, size_t* residue = nullptr);
    // send, then throw whatever the table says for anything but success.
    void sendChecked(const vh::scsi::Cdb& cdb, vh::scsi::Direction direction, void* data, size_t length,
                     uint32_t timeoutMs, const char* where, const char* what, size_t* residue = nullptr);
    uint32_t timeout(uint32_t byDefault) const { return m_timeoutOverride ? m_timeoutOverride : byDefault; }
    // Carries one command on the target (TlTapeDual: on another path when it fails).
    virtual vh::scsi::Reply deliver(const vh::scsi::Cdb& cdb, vh::scsi::Direction direction, void* data,
                                    size_t length, uint32_t timeoutMs);
    int space(vh::scsi::SpaceCode code, int count, const char* where);
    int currentBlockSize(const char* where);
    // The count field of a READ(6)/WRITE(6) for `length` bytes (blocks when fixed; 0 for
    // nothing to move), refusing lengths the buffer or the block size cannot take.
    uint32_t transferCount(const void* buffer, int length, const char* where, int& blockSize);
    std::vector<uint8_t> modeSense(uint8_t page, const char* where);
    // After a read that may have met end of data without saying so plainly: true when a
    // SPACE of one block meets end of data (the head stays there); otherwise the head is
    // put back and false.
    bool confirmEndOfData(const char* where);
    // After a variable-block read whose shorter record came with fewer bytes than the
    // drive said it held: steps back over the record and reads it with its length.
    int rereadShortRecord(void* buffer, int recordLength, int got, const vh::scsi::Outcome& first);

    UXScsiTarget m_target;
    bool m_eod = false, m_eof = false, m_logicalEOT = false, m_syncWFM = false;
    int m_blockSize = -1;  // -1: not yet asked
    uint32_t m_timeoutOverride = 0;
};

class TlTapePT : public TlTape {
public:
    // PERSISTENT RESERVE OUT service actions and reservation types, as numbered by the
    // SCSI Primary Commands standard.
    enum _PR_OP : unsigned {
        PR_REGISTER = 0, PR_RESERVE = 1, PR_RELEASE = 2, PR_CLEAR = 3, PR_PREEMPT = 4,
        PR_PREEMPT_ABORT = 5, PR_REGISTER_IGNORE = 6
    };
    enum _PR_TYPE : unsigned { PR_WRITE_EXCLUSIVE = 1, PR_EXCLUSIVE_ACCESS = 3 };

    // Options: kAnyDeviceType takes a device of any type (for the commands every device
    // type shares: reservations, identity, raw commands).
    enum : int { kAnyDeviceType = 0x1 };
    // Throws TlScsiNoDevice when the target is not open or is no stream device.
    TlTapePT(const UXScsiTarget& target, int options = 0);
    ~TlTapePT() override;

    // TEST UNIT READY. The sense buffer is cleared and receives the command's sense (key
    // 0 when the drive is ready); returns the SCSI status. A reservation conflict or a
    // command that was not delivered throws.
    int testUnitReady(unsigned char* sense, int senseLength);
    // The logical block position (records and file marks from the beginning of tape);
    // -1 when the drive does not know it.
    int readPosition(int& position);
    // The medium type byte of MODE SENSE.
    int getMediaType(int& mediaType);
    std::string getSerialNumber();
    std::string getVendor();
    std::string getModel();
    int readBlockLimits(int& minimum, int& maximum);

    // SCSI-2 RESERVE(6)/RELEASE(6): 1 reserved, 0 the drive answered BUSY (try again);
    // a drive becoming ready throws TlScsiBusy, another initiator's reservation
    // TlTapeReservationConflict.
    int ReserveDrive();
    int ReleaseDrive();
    int ResetDrive();
    int ResetBus();

    // Keys are texts of 1 to 16 hexadecimal digits (the 8-byte key as a number; empty
    // is 0), or other texts of up to 8 characters (the key's bytes, padded with zero
    // bytes; a longer one is refused); keys read back are 16 lowercase digits, or the
    // characters of a key given as characters. READ KEYS appends the registered keys;
    // READ RESERVATION appends the holder's key and its type byte.
    int persistReserveIn(bool readKeys, uint64_t& generation, std::list<std::string>& keys,
                         std::list<unsigned char>& bytes);
    int persistentReserveOut(const std::string& key, const std::string& serviceActionKey, _PR_OP op, _PR_TYPE type);

    // WORM tests: true (and mediaWorm 1) when the medium configuration page says WORM.
    bool isAITWormCartridge(int& mediaWorm);
    bool is3592WormCartridge(int& mediaWorm);
    bool isSTKVolSafeWormCartridge(int& mediaWorm);
    bool isDLTWormCartridge(int& mediaWorm);
    bool isLTOWormCartridge(int& mediaWorm);
    // Turning a cartridge into WORM is not offered by the drives this library serves.
    bool convertToDLTWormCartridge(int mediaType);

    // A raw command. `toDevice`: the data go to the drive; otherwise a buffer with a
    // length receives data from it. `quiet`: no log line for a failed command. The
    // sense buffer is cleared and receives the command's sense. Returns 0 when the drive
    // answered GOOD or CHECK CONDITION (the sense tells which), else the status (BUSY,
    // RESERVATION CONFLICT, ...). A command that was not delivered throws. A timeout of
    // 0 or less means the short default.
    int sendSCSI(void* cdb, int cdbLength, void* data, int dataLength, bool toDevice, bool quiet,
                 unsigned char* sense, int senseLength, int timeoutMs);

    // SECURITY PROTOCOL IN/OUT of the tape data encryption protocol (20h).
    std::vector<uint8_t> securityProtocolIn(uint16_t page, uint32_t allocation = 8192);
    void securityProtocolOut(uint16_t page, const std::vector<uint8_t>& data);
    // Whether the drive offers tape data encryption: false when it refuses SECURITY
    // PROTOCOL IN (ILLEGAL REQUEST) or does not list the encryption pages.
    bool isEncryptionSupported();

protected:
    bool wormMedium(int& mediaWorm, const char* where);
    std::string inquiryText(size_t at, size_t width, const char* where);
};

// A drive reached by more than one path: every TlTapePT call, sent on the first path
// and, when that one fails to deliver the command, once more on the next one.
class TlTapeDual : public TlTapePT {
public:
    TlTapeDual(const UXScsiTarget& target, int options = 0);
    ~TlTapeDual() override;
    // Another path to the same drive.
    void addPath(const UXScsiTarget& target);

protected:
    vh::scsi::Reply deliver(const vh::scsi::Cdb& cdb, vh::scsi::Direction direction, void* data, size_t length,
                            uint32_t timeoutMs) override;

    std::vector<UXScsiTarget> m_otherPaths;
};
