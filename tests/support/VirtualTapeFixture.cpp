/*
 * Works a virtual tape drive from outside, with the drive's folder as the key to everything.
 * Settings and faults go through the current site, and setting them throws when there is none. The
 * command log and the busy lock are handled directly as files in the folder. Eject and Insert open
 * the drive just for the one call, and report errors as test failures.
 */
#include "tests/support/VirtualTapeFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"

namespace vh {
namespace test {

namespace {

// Two digits make one byte: "1a00" gives 0x1a, 0x00. A last odd digit is dropped, and a pair such
// as "zz" makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

vh::site::Site& CurrentSiteOrFail() {
    auto s = vh::site::Site::Current();
    if (!s) throw std::runtime_error("no current site for the virtual tape drive");
    return *s;
}

std::shared_ptr<vh::scsi::VirtualTapeDrive> OpenDrive(const std::string& folder) {
    std::string error;
    auto d = vh::scsi::VirtualTapeDrive::Open(folder, error);
    if (!d) ADD_FAILURE() << error;
    return d;
}

}  // namespace

VirtualTape::VirtualTape(const std::string& folder) : m_folder(folder) {
    ::mkdir(folder.c_str(), 0755);
}

UXScsiTarget VirtualTape::Target(const std::string& initiator) const {
    UXScsiTarget t(path(), false);
    if (!initiator.empty()) t.setInitiator(initiator);
    return t;
}

std::unique_ptr<TlTapePT> VirtualTape::Open(const std::string& initiator) const {
    return std::make_unique<TlTapePT>(Target(initiator), 0);
}

// Each log line holds the initiator in hex, then "reset" or the command block in hex, then
// optionally a byte count and the data in hex. "6162 000000000000" gives initiator "ab", six zero
// bytes and no data. A log that cannot be opened gives an empty list.
std::vector<LoggedCommand> VirtualTape::Commands() const {
    std::vector<LoggedCommand> out;
    std::ifstream in(m_folder + "/" + vh::scsi::VirtualTapeDrive::kLogFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string initiator, cdb;
        f >> initiator >> cdb;
        LoggedCommand c;
        const std::vector<uint8_t> name = FromHex(initiator);
        c.initiator.assign(name.begin(), name.end());
        // Checked before any decoding, since FromHex would throw on this word.
        if (cdb == "reset") {
            c.reset = true;
        } else {
            c.cdb = FromHex(cdb);
            std::string data;
            if (f >> c.dataOutLength) {
                f >> data;
                c.dataOut = FromHex(data);
            }
        }
        out.push_back(c);
    }
    return out;
}

std::vector<std::vector<uint8_t>> VirtualTape::CommandBlocks() const {
    std::vector<std::vector<uint8_t>> out;
    for (const LoggedCommand& c : Commands())
        if (!c.reset) out.push_back(c.cdb);
    return out;
}

void VirtualTape::ClearLog() {
    // Without O_CREAT a missing log stays missing, which is no error here. Truncating keeps the
    // same file for whoever has it open.
    const int fd = ::open((m_folder + "/" + vh::scsi::VirtualTapeDrive::kLogFile).c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) ::close(fd);
}

void VirtualTape::Set(const std::string& name, const std::string& value) {
    vh::site::SetTapeDriveSetting(CurrentSiteOrFail(), m_folder, name, value);
}

void VirtualTape::Unset(const std::string& name) {
    vh::site::RemoveTapeDriveSetting(CurrentSiteOrFail(), m_folder, name);
}

void VirtualTape::FailWithSense(uint8_t opcode, const std::vector<uint8_t>& sense, int after, int times, int sub) {
    vh::site::ScsiFault f;
    f.drive = m_folder;
    f.opcode = opcode;
    f.sub = sub;
    f.kind = vh::site::ScsiFaultKind::kSense;
    f.sense = sense;
    f.after = after;
    f.times = times;
    vh::site::SetScsiFault(CurrentSiteOrFail(), f);
}

void VirtualTape::Fail(uint8_t opcode, vh::site::ScsiFaultKind kind, int after, int times, int sub, int shortBytes) {
    vh::site::ScsiFault f;
    f.drive = m_folder;
    f.opcode = opcode;
    f.sub = sub;
    f.kind = kind;
    f.shortBytes = shortBytes;
    f.after = after;
    f.times = times;
    vh::site::SetScsiFault(CurrentSiteOrFail(), f);
}

std::vector<uint8_t> VirtualTape::FixedSense(int key, int asc, int ascq, uint8_t bits, bool infoValid,
                                             int32_t information) {
    std::vector<uint8_t> s(18, 0);
    // 0x70 marks a current error in fixed format; the top bit says the information field is valid,
    // making it 0xF0. The field is filled in either case.
    s[0] = uint8_t(0x70 | (infoValid ? 0x80 : 0));
    // The key takes the low four bits, so `bits` should use only the high ones: 0x80 file mark,
    // 0x40 end of medium, 0x20 incorrect length.
    s[2] = uint8_t((key & 0x0F) | bits);
    vh::scsi::Put32(&s[3], uint32_t(information));
    // Counts the bytes after this one: 8 + 10 = 18, the size of the buffer.
    s[7] = 10;
    s[12] = uint8_t(asc);
    s[13] = uint8_t(ascq);
    return s;
}

void VirtualTape::Eject() {
    std::string error;
    auto d = OpenDrive(m_folder);
    // A null drive has already been reported by OpenDrive.
    if (d && !d->OperatorEject(error)) ADD_FAILURE() << error;
}

void VirtualTape::Insert(bool blank) {
    std::string error;
    auto d = OpenDrive(m_folder);
    if (d && !d->OperatorInsert(blank, error)) ADD_FAILURE() << error;
}

VirtualTape::Busy::Busy(const VirtualTape& drive) {
    m_fd = ::open((drive.folder() + "/" + vh::scsi::VirtualTapeDrive::kStateFile).c_str(), O_RDWR | O_CREAT, 0644);
    struct flock fl;
    // Zero start and length lock the whole file, and open file description locks require a zero
    // l_pid.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // This lock belongs to the open file, not the process, so it also conflicts with locks taken
    // through another open in this same process. It does not wait: a drive already held is a test
    // failure.
    if (m_fd < 0 || ::fcntl(m_fd, F_OFD_SETLK, &fl) != 0) ADD_FAILURE() << "cannot hold the virtual drive";
}

VirtualTape::Busy::~Busy() {
    // Closing the descriptor releases the lock.
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace test
}  // namespace vh
