#pragma once
// The SG_IO transport: command blocks carried to a drive attached to this host through
// its SCSI generic device (/dev/sg<n>) with the SG_IO request. The kernel holds each
// command to its time limit and aborts it when the limit runs out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/scsi/ScsiTransport.h"

namespace vh {
namespace scsi {

// What one SG_IO request left behind: the request's own result and errno, and the
// status fields of the request header.
struct SgIoResult {
    int ioctlResult = 0;
    int ioctlErrno = 0;
    uint8_t status = 0;         // SCSI status byte
    uint16_t hostStatus = 0;    // the adapter's verdict (0: it delivered the command)
    uint16_t driverStatus = 0;  // the kernel driver's verdict (timeout, sense present)
    int residue = 0;
    const uint8_t* sense = nullptr;
    size_t senseLength = 0;     // sense bytes written
};

// The reply for a finished request: a failed request, a host or driver verdict other
// than "delivered" or "sense present", or a time-out is no device answer.
Reply ReplyFromSgIo(const SgIoResult& r, size_t dataLength);

class SgIoTransport : public Transport {
public:
    // Opens a SCSI generic device; null with a reason when the path is missing or is no
    // SCSI generic device. `exclusive` opens it for this process alone.
    static std::shared_ptr<SgIoTransport> Open(const std::string& path, bool exclusive, std::string& error);
    ~SgIoTransport() override;
    SgIoTransport(const SgIoTransport&) = delete;
    SgIoTransport& operator=(const SgIoTransport&) = delete;

    // The initiator is this host's adapter port: the command's initiator name has no
    // say on a locally attached drive.
    Reply Execute(const Command& command) override;
    bool ResetDevice(const std::string& initiator, std::string& error) override;
    bool ResetBus(const std::string& initiator, std::string& error) override;
    int Lun() const override { return m_lun; }
    std::string Path() const override { return m_path; }
    // "sg:<major>:<minor>" of the device node.
    std::string Identity() const override;

private:
    SgIoTransport(const std::string& path, int fd, int lun) : m_path(path), m_fd(fd), m_lun(lun) {}
    bool Reset(int what, std::string& error);

    const std::string m_path;
    const int m_fd;
    const int m_lun;
    std::mutex m_mutex;
};

}  // namespace scsi
}  // namespace vh
