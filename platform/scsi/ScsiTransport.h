#pragma once
// The one road of a command block to a device. The SCSI library builds command blocks
// and reads status and sense; a transport only carries them: it hands the block and
// the data to the device as the given initiator, within the command's time limit, and
// answers the status, the raw sense bytes and the residue (bytes asked for but not
// transferred). Device reset and bus reset are transport operations too.
//
// Transports by device path (OpenTransport):
//   "vtape:<folder>"                      the in-process virtual tape drive (VirtualTapeDrive.h)
//   "iscsi://<host>:<port>/<target>/<lun>" a logical unit of an iSCSI target (IscsiTransport.h)
//   "/dev/sg<n>" (any absolute path)      a SCSI generic device of this host (SgIoTransport.h)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vh {
namespace scsi {

enum class Direction { kNone, kFromDevice, kToDevice };

enum Status : int {
    kStatusGood = 0x00,
    kStatusCheckCondition = 0x02,
    kStatusBusy = 0x08,
    kStatusReservationConflict = 0x18,
    kStatusTaskSetFull = 0x28,
    kStatusTaskAborted = 0x40,
};

struct Command {
    const uint8_t* cdb = nullptr;
    size_t cdbLength = 0;
    Direction direction = Direction::kNone;
    // The data buffer: filled by the device (kFromDevice) or sent to it (kToDevice).
    // The transport never touches more than dataLength bytes of it.
    void* data = nullptr;
    size_t dataLength = 0;
    // Time limit of the command in milliseconds; never 0 (the library gives each
    // command its limit).
    uint32_t timeoutMs = 0;
    // Who sends it: reservations and unit attentions are kept per initiator.
    std::string initiator;
};

enum class Delivery {
    kDone,              // the device answered: status, sense and residue are valid
    kTransportFailure,  // the command did not reach the device or its answer was lost
    kTimedOut,          // the time limit ran out before the device answered
};

struct Reply {
    Delivery delivery = Delivery::kDone;
    int status = kStatusGood;
    std::vector<uint8_t> sense;  // as the device returned it; empty when none
    size_t residue = 0;          // of dataLength, the bytes not transferred
    std::string error;           // why, for a failed delivery; of a delivered command, what
                                 // the device tells beside its status ("" nothing)
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply Execute(const Command& command) = 0;
    // Resets the logical unit (the device) or everything on its bus; false with a
    // reason when the reset could not be delivered.
    virtual bool ResetDevice(const std::string& initiator, std::string& error) = 0;
    virtual bool ResetBus(const std::string& initiator, std::string& error) = 0;
    virtual int Lun() const = 0;
    // The device path the transport was opened on.
    virtual std::string Path() const = 0;
    // The device as this transport reaches it, the same for every spelling of its path
    // and different for two devices, however alike they answer: a virtual drive's
    // folder resolved, an iSCSI LUN's resolved portal, target and LUN, a SCSI generic
    // device's node numbers. Two drives that report one serial number are told apart
    // by it; one drive named twice is found by it.
    virtual std::string Identity() const { return Path(); }
};

// Opens the transport for a device path; null with a reason when the path has no
// transport or the device cannot be reached.
std::shared_ptr<Transport> OpenTransport(const std::string& path, std::string& error);

// The initiator name this process uses unless a target is given another one:
// VARNHOLD_SCSI_INITIATOR, else "iqn.2026-01.varnhold:<host name>".
std::string DefaultInitiator();

// The initiator one job's (or one reader's) drive objects send as: this host's initiator
// with the job id and the process id after it ("<default>:job-<id>.<pid>", a reader, job
// id 0, "<default>:reader.<pid>"). A drive keeps reservations per initiator, so two jobs,
// whether of one host or of two, are two holders to it and the drive's reservation keeps
// the second off; the drive objects of one job in one process are one holder.
std::string JobInitiator(long long jobId);

// The folder of this machine's per-drive locks: every process that uses a drive, for
// whichever site or for none (a disaster-recovery reader), takes the drive's lock here,
// so that a drive two sites share is held by one job at a time. VARNHOLD_DRIVE_LOCKS,
// else "/tmp/varnhold-drive-locks".
std::string DriveLockFolder();

// The name a drive's per-drive lock and this host's records of it go by: the serial
// number the drive reports together with the identity of its transport (a serial alone
// may be shared by two drives of two targets).
std::string DriveLockName(const std::string& serial, const std::string& identity);

}  // namespace scsi
}  // namespace vh
