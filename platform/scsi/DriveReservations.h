#pragma once
// This host's record of the persistent reservations its jobs hold.
//
// A drive reports who holds it only by the reservation key, and a key is eight
// characters made from three small numbers: it says nothing of the process that made
// it, nor whether that process is still there. A job killed while it holds the drive
// leaves its reservation behind, and every later job meets it as "reserved by another".
// So each job that takes a drive under a key notes it here, beside the per-drive locks
// (DriveLockFolder, one per machine): the drive's identity, the key, its process and
// that process's start time. Another job of this host that finds the key holding the
// drive can then tell a holder that is gone (its process ended, or its number now
// belongs to another process) from a live job of this host, and both from another
// host's job, of which it has no record.
#include <string>

namespace vh {
namespace scsi {

enum class ReservationHolder {
    kOtherHost,  // no record of this key here: another machine (or this one under another lock folder)
    kLiveJob,    // a job of this host that is still running
    kGone,       // a job of this host whose process is gone
};

// The start time of a process (clock ticks since boot); 0 when it is not there, or is
// dead and not yet reaped.
unsigned long long ProcessStartTime(long process);
// Whether the process `process` that started at `startTime` still runs (a number the
// system gave to another process since is not it).
bool ProcessLives(long process, unsigned long long startTime);

// Notes that this process holds `drive` (its identity) under `key`.
void RecordReservation(const std::string& drive, const std::string& key);
// Removes the note of `key` on `drive`: only when this process made it, unless
// `whoeverMadeIt` (the note of a gone holder that was preempted).
void ForgetReservation(const std::string& drive, const std::string& key, bool whoeverMadeIt = false);
// The file the note of `key` on `drive` lies in (inside DriveLockFolder()).
std::string ReservationNotePath(const std::string& drive, const std::string& key);
// Which holder `key` on `drive` is; `process` receives the holder's process id when a
// note of it is found (0 otherwise).
ReservationHolder HolderOf(const std::string& drive, const std::string& key, long& process);

}  // namespace scsi
}  // namespace vh
