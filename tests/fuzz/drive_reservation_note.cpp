// Fuzz target: the note a job of this host leaves beside the per-drive locks for the
// persistent reservation it holds, read by the next job to tell a holder that is gone
// from a running one and from another host's. Whatever the note holds, the answer names
// a process only when the note does, never one outside the range of process ids, and a
// holder is taken as running only when a process of that id runs.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "include/TLlog.h"
#include "platform/scsi/DriveReservations.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        char templ[] = "/tmp/vh-fuzz-locks.XXXXXX";
        const char* made = ::mkdtemp(templ);
        if (made == nullptr) std::abort();
        ::setenv("VARNHOLD_DRIVE_LOCKS", made, 1);
        // Each input's note is removed after it; the folder goes at exit.
        std::atexit([] {
            if (const char* locks = std::getenv("VARNHOLD_DRIVE_LOCKS")) ::rmdir(locks);
        });
        return std::string(made);
    }();
    const std::string drive = "vtape:/fuzz/drive", key = "TL010203";
    const std::string path = vh::scsi::ReservationNotePath(drive, key);
    if (path.compare(0, folder.size() + 1, folder + "/") != 0) std::abort();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    long process = -1;
    const vh::scsi::ReservationHolder who = vh::scsi::HolderOf(drive, key, process);
    switch (who) {
    case vh::scsi::ReservationHolder::kOtherHost:
        if (process != 0) std::abort();
        break;
    case vh::scsi::ReservationHolder::kGone:
        if (process <= 0 || process > INT_MAX) std::abort();
        break;
    case vh::scsi::ReservationHolder::kLiveJob:
        if (process <= 0 || process > INT_MAX) std::abort();
        if (::kill(static_cast<pid_t>(process), 0) != 0 && errno != EPERM) std::abort();
        break;
    }
    ::unlink(path.c_str());
    return 0;
}
