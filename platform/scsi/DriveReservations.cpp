#include "platform/scsi/DriveReservations.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/base/MDLock.h"
#include "platform/scsi/ScsiTransport.h"

namespace vh {
namespace scsi {
// The note's file: the lock name's sanitised form with another ending, so that no
// drive or key can name a file outside the folder.
std::string ReservationNotePath(const std::string& drive, const std::string& key) {
    std::string name = vh::base::SanitizeLockName("reservation." + key + "@" + drive);
    const std::string lockEnding = ".lock";
    if (name.size() > lockEnding.size() && name.compare(name.size() - lockEnding.size(), lockEnding.size(), lockEnding) == 0)
        name.erase(name.size() - lockEnding.size());
    return DriveLockFolder() + "/" + name + ".holder";
}

namespace {

// The start time of a process in clock ticks since boot (field 22 of its stat line);
// 0 when the process is not there or is dead and not yet reaped (state Z or X).
unsigned long long StartTimeOf(long process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name in parentheses may hold blanks and parentheses itself.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long start = 0;
    // Fields from the third (state) on; the start time is the 22nd.
    for (int k = 3; k <= 22 && fields >> field; ++k) {
        if (k == 3 && (field == "Z" || field == "X")) return 0;
        if (k == 22) start = std::strtoull(field.c_str(), nullptr, 10);
    }
    return start;
}

}  // namespace

unsigned long long ProcessStartTime(long process) { return StartTimeOf(process); }

bool ProcessLives(long process, unsigned long long startTime) {
    if (process <= 0 || process > INT_MAX) return false;
    const bool exists = ::kill(static_cast<pid_t>(process), 0) == 0 || errno == EPERM;
    const unsigned long long now = StartTimeOf(process);
    return exists && now != 0 && now == startTime;
}

void RecordReservation(const std::string& drive, const std::string& key) {
    if (key.empty()) return;
    const std::string folder = DriveLockFolder();
    vh::base::MakeDirs(folder, 0700);
    const std::string path = ReservationNotePath(drive, key);
    const std::string temporary = path + "." + std::to_string(static_cast<long>(::getpid()));
    const long self = static_cast<long>(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // without a note the holder counts as another host's: refused, never taken
    const std::string text = std::to_string(self) + " " + std::to_string(StartTimeOf(self)) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

void ForgetReservation(const std::string& drive, const std::string& key, bool whoeverMadeIt) {
    if (key.empty()) return;
    const std::string path = ReservationNotePath(drive, key);
    if (!whoeverMadeIt) {
        // Two jobs whose numbers give one key share the note: the one that did not
        // make it leaves it to the one that did.
        std::ifstream in(path);
        long noted = 0;
        if (!(in >> noted) || noted != static_cast<long>(::getpid())) return;
    }
    ::unlink(path.c_str());
}

ReservationHolder HolderOf(const std::string& drive, const std::string& key, long& process) {
    process = 0;
    std::ifstream in(ReservationNotePath(drive, key));
    long noted = 0;
    unsigned long long started = 0;
    // A note that names no process (damaged, or not one of ours) proves nothing: the
    // holder is taken as another host's, and left.
    if (!(in >> noted >> started) || noted <= 0 || noted > INT_MAX) return ReservationHolder::kOtherHost;
    process = noted;
    // A number the system gave to another process since is not the holder; neither is
    // a process that died and waits for its parent.
    return ProcessLives(noted, started) ? ReservationHolder::kLiveJob : ReservationHolder::kGone;
}

}  // namespace scsi
}  // namespace vh
