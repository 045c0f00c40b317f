/*
 * Opens a transport for a device path and sends SCSI commands through it. The path's prefix picks
 * the transport: a virtual tape drive, iSCSI or a device node. A target keeps its transport,
 * builds a command for each call and hands back the transport's reply, logging the outcome through
 * one process-wide callback. Free functions supply the initiator names and the drive lock names.
 */
#include "platform/scsi/UXScsi.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/scsi/IscsiTransport.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/SgIoTransport.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/VirtualTapeDrive.h"

namespace {
std::atomic<UXScsi::LogCallBack> g_log{nullptr};
const char kVtapePrefix[] = "vtape:";
}  // namespace

void UXScsi::qSetLogCallBack(LogCallBack callBack) { g_log.store(callBack); }

void UXScsi::log(int level, const std::string& text) {
    // Loaded once, so that the pointer tested is the pointer called even when another thread
    // replaces the callback in between.
    if (LogCallBack cb = g_log.load()) cb(level, text.c_str());
}

int UXScsi::convertToLegato(const std::string& devicePath, std::string& outPath) {
    outPath = devicePath;
    if (devicePath.compare(0, sizeof kVtapePrefix - 1, kVtapePrefix) == 0) return 0;
    if (devicePath.compare(0, std::strlen(vh::scsi::IscsiTransport::kPrefix), vh::scsi::IscsiTransport::kPrefix) == 0)
        return 0;
    if (devicePath.compare(0, 7, "/dev/sg") == 0) return 0;
    std::string name;
    // Dropping the five characters of "/dev/" leaves the sysfs name: "/dev/nst0" gives "nst0". Any
    // other path leaves the name empty and is refused below.
    if (devicePath.compare(0, 8, "/dev/nst") == 0) name = devicePath.substr(5);
    else if (devicePath.compare(0, 7, "/dev/st") == 0) name = devicePath.substr(5);
    // A slash in the name would make the sysfs path below point into another folder.
    if (name.empty() || name.find('/') != std::string::npos) return -1;
    // The generic device of a tape drive is listed under its sysfs node.
    const std::string dir = "/sys/class/scsi_tape/" + name + "/device/scsi_generic";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int rc = -1;
    // The first entry that starts with "sg" decides: "sg3" gives "/dev/sg3". With no such entry rc
    // stays -1 and outPath keeps the input.
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "sg", 2) == 0) {
            outPath = std::string("/dev/") + e->d_name;
            rc = 0;
            break;
        }
    }
    closedir(d);
    return rc;
}

namespace vh {
namespace scsi {

// The virtual drive gets the path without its prefix, the iSCSI transport the whole path. A null
// result means failure, with the cause in `error`.
std::shared_ptr<Transport> OpenTransport(const std::string& path, std::string& error) {
    if (path.compare(0, sizeof kVtapePrefix - 1, kVtapePrefix) == 0)
        return VirtualTapeDrive::Open(path.substr(sizeof kVtapePrefix - 1), error);
    if (path.compare(0, std::strlen(IscsiTransport::kPrefix), IscsiTransport::kPrefix) == 0)
        return IscsiTransport::Open(path, error);
    // Any other absolute path names a device node: a SCSI generic device, or nothing.
    if (!path.empty() && path[0] == '/') return SgIoTransport::Open(path, false, error);
    error = "no transport for the device path \"" + path + "\"";
    return nullptr;
}

std::string DefaultInitiator() {
    if (const char* e = std::getenv("VARNHOLD_SCSI_INITIATOR"))
        if (*e) return e;
    // The zero fill and the length of one less than the buffer keep the name terminated even if
    // gethostname cuts it.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    return std::string("iqn.2026-01.varnhold:") + host;
}

// The process number keeps apart two processes that serve the same job: job 42 in process 1234
// ends in ":job-42.1234", and job 0 in ":reader.1234".
std::string JobInitiator(long long jobId) {
    const std::string process = std::to_string(static_cast<long long>(::getpid()));
    if (jobId == 0) return DefaultInitiator() + ":reader." + process;
    return DefaultInitiator() + ":job-" + std::to_string(jobId) + "." + process;
}

std::string DriveLockName(const std::string& serial, const std::string& identity) {
    return identity.empty() ? serial : serial + "@" + identity;
}

std::string DriveLockFolder() {
    if (const char* e = std::getenv("VARNHOLD_DRIVE_LOCKS"))
        if (*e) return e;
    return "/tmp/varnhold-drive-locks";
}

}  // namespace scsi
}  // namespace vh

UXScsiTarget::UXScsiTarget(const std::string& path, bool /*exclusive*/) : m_path(path) {
    m_transport = vh::scsi::OpenTransport(path, m_openError);
}

// Throws only for a closed target; a failed delivery or a bad status comes back in the reply,
// which the caller must check. The command borrows the caller's buffers.
vh::scsi::Reply UXScsiTarget::execute(const uint8_t* cdb, size_t cdbLength, vh::scsi::Direction direction,
                                      void* data, size_t dataLength, uint32_t timeoutMs) const {
    if (!m_transport) throw TlScsiNoDevice("UXScsiTarget::execute", "device \"" + m_path + "\" is not open");
    vh::scsi::Command c;
    c.cdb = cdb;
    c.cdbLength = cdbLength;
    c.direction = direction;
    c.data = data;
    c.dataLength = dataLength;
    c.timeoutMs = timeoutMs;
    c.initiator = m_initiator;
    vh::scsi::Reply r = m_transport->Execute(c);
    const std::string head = m_path + ": " + vh::scsi::Hex(cdb, cdbLength);
    // Delivery is tested before status, since an undelivered command has no answer from the device
    // to judge.
    if (r.delivery != vh::scsi::Delivery::kDone) {
        UXScsi::log(1, head + " not delivered: " + r.error);
    } else if (r.status != vh::scsi::kStatusGood) {
        UXScsi::log(1, head + " status " + std::to_string(r.status) + ", " + UXScsiSense(r.sense).toString());
    } else {
        UXScsi::log(3, head + " good");
    }
    return r;
}

bool UXScsiTarget::resetDevice(std::string& error) const {
    if (!m_transport) throw TlScsiNoDevice("UXScsiTarget::resetDevice", "device \"" + m_path + "\" is not open");
    UXScsi::log(1, m_path + ": device reset");
    return m_transport->ResetDevice(m_initiator, error);
}

bool UXScsiTarget::resetBus(std::string& error) const {
    if (!m_transport) throw TlScsiNoDevice("UXScsiTarget::resetBus", "device \"" + m_path + "\" is not open");
    UXScsi::log(1, m_path + ": bus reset");
    return m_transport->ResetBus(m_initiator, error);
}
