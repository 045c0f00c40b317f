/*
 * Carries command blocks to a local drive through the Linux SG_IO request and turns what the
 * kernel leaves behind into a Reply. Open checks the device node and hands its descriptor to the
 * transport object, which closes it at the end of its life. Execute fills a request header, issues
 * it and gives the raw results to ReplyFromSgIo, which decides whether the device answered at all
 * before it looks at status, sense and residue. One mutex per object keeps its commands and resets
 * from overlapping on the descriptor.
 */
#include "platform/scsi/SgIoTransport.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vh {
namespace scsi {

namespace {

// Adapter and driver verdicts of the SCSI midlayer that this transport tells apart.
enum : uint16_t {
    kHostOk = 0x00,
    kHostTimeOut = 0x03,
    // Only the low four bits name the driver's verdict: 0x18 masked gives 0x08, sense present.
    kDriverCodeMask = 0x0F,
    kDriverTimeout = 0x06,
    kDriverSense = 0x08,
};

// SCSI generic drivers of this version and later take SG_IO.
constexpr int kMinimumSgVersion = 30000;

// Closes the descriptor on each early return of Open; a value of -1 means ownership has moved on.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Reply ReplyFromSgIo(const SgIoResult& r, size_t dataLength) {
    Reply reply;
    // When the request itself fails, the header's status fields say nothing about the command, so
    // only errno is used.
    if (r.ioctlResult < 0) {
        reply.delivery = Delivery::kTransportFailure;
        reply.error = std::string("SG_IO: ") + std::strerror(r.ioctlErrno);
        return reply;
    }
    const uint16_t driver = r.driverStatus & kDriverCodeMask;
    // Tested before the general failure below, which would also match these codes and hide that
    // the time limit ran out.
    if (r.hostStatus == kHostTimeOut || driver == kDriverTimeout) {
        reply.delivery = Delivery::kTimedOut;
        reply.error = "the command's time limit ran out";
        return reply;
    }
    if (r.hostStatus != kHostOk || (driver != 0 && driver != kDriverSense)) {
        reply.delivery = Delivery::kTransportFailure;
        reply.error = "not delivered (host status " + std::to_string(r.hostStatus) + ", driver status " +
                      std::to_string(r.driverStatus) + ")";
        return reply;
    }
    reply.status = r.status;
    // Copied, because the pointer leads into a local buffer of Execute that is gone once the reply
    // is returned.
    if (r.sense && r.senseLength > 0) reply.sense.assign(r.sense, r.sense + r.senseLength);
    // Sense that came without a status byte still tells of a check condition.
    if (reply.status == kStatusGood && driver == kDriverSense && !reply.sense.empty())
        reply.status = kStatusCheckCondition;
    // A negative residue counts as none and a large one is capped: of 4096 bytes, 1024 stays 1024
    // and 5000 becomes 4096.
    if (r.residue > 0) reply.residue = size_t(r.residue) < dataLength ? size_t(r.residue) : dataLength;
    return reply;
}

std::shared_ptr<SgIoTransport> SgIoTransport::Open(const std::string& path, bool exclusive, std::string& error) {
    // O_NONBLOCK makes the open fail at once instead of waiting when another process holds the
    // device exclusively.
    Fd f{::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0))};
    if (f.fd < 0) {
        error = "cannot open \"" + path + "\": " + std::strerror(errno);
        return nullptr;
    }
    int version = 0;
    if (::ioctl(f.fd, SG_GET_VERSION_NUM, &version) != 0 || version < kMinimumSgVersion) {
        error = "\"" + path + "\" is no SCSI generic device";
        return nullptr;
    }
    // SG_IO waits for each command; only the open needed O_NONBLOCK.
    const int flags = ::fcntl(f.fd, F_GETFL);
    if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    sg_scsi_id id;
    std::memset(&id, 0, sizeof id);
    // A device that does not tell its address is taken as LUN 0; the open does not fail for it.
    const int lun = ::ioctl(f.fd, SG_GET_SCSI_ID, &id) == 0 ? id.lun : 0;
    std::shared_ptr<SgIoTransport> t(new SgIoTransport(path, f.fd, lun));
    // The transport owns the descriptor now; without this, f would close it on return and leave
    // the object with a dead one.
    f.fd = -1;
    return t;
}

SgIoTransport::~SgIoTransport() { ::close(m_fd); }

Reply SgIoTransport::Execute(const Command& c) {
    // The block must fit the 16-byte copy below, and the data length must fit the signed int in
    // which the kernel reports the residue.
    if (c.cdb == nullptr || c.cdbLength == 0 || c.cdbLength > 16 || c.dataLength > 0x7FFFFFFFu ||
        (c.dataLength > 0 && c.data == nullptr)) {
        Reply bad;
        bad.delivery = Delivery::kTransportFailure;
        bad.error = "malformed command";
        return bad;
    }
    uint8_t cdb[16] = {0};
    std::memcpy(cdb, c.cdb, c.cdbLength);
    uint8_t sense[64] = {0};
    sg_io_hdr h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.cmd_len = uint8_t(c.cdbLength);
    h.cmdp = cdb;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    h.dxfer_direction = c.direction == Direction::kFromDevice ? SG_DXFER_FROM_DEV
                        : c.direction == Direction::kToDevice ? SG_DXFER_TO_DEV
                                                              : SG_DXFER_NONE;
    // A command without a direction moves no data whatever length it names, and this same length
    // later caps the residue.
    h.dxfer_len = h.dxfer_direction == SG_DXFER_NONE ? 0 : unsigned(c.dataLength);
    h.dxferp = h.dxfer_len ? c.data : nullptr;
    h.timeout = c.timeoutMs ? c.timeoutMs : 1;
    SgIoResult r;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        r.ioctlResult = ::ioctl(m_fd, SG_IO, &h);
        // Saved before another call can overwrite it; it has a meaning only when the request
        // returned a negative result.
        r.ioctlErrno = errno;
    }
    r.status = h.status;
    r.hostStatus = h.host_status;
    r.driverStatus = h.driver_status;
    r.residue = h.resid;
    r.sense = sense;
    r.senseLength = h.sb_len_wr <= sizeof sense ? h.sb_len_wr : sizeof sense;
    return ReplyFromSgIo(r, h.dxfer_len);
}

bool SgIoTransport::Reset(int what, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (::ioctl(m_fd, SG_SCSI_RESET, &what) != 0) {
        error = std::string("SG_SCSI_RESET: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool SgIoTransport::ResetDevice(const std::string& /*initiator*/, std::string& error) {
    return Reset(SG_SCSI_RESET_DEVICE, error);
}

bool SgIoTransport::ResetBus(const std::string& /*initiator*/, std::string& error) {
    return Reset(SG_SCSI_RESET_BUS, error);
}

std::string SgIoTransport::Identity() const {
    struct stat st;
    // Asks the open descriptor, not the path, so a symbolic link and the node itself give the same
    // name, for example "sg:21:3".
    if (::fstat(m_fd, &st) != 0) return m_path;
    return "sg:" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

}  // namespace scsi
}  // namespace vh
