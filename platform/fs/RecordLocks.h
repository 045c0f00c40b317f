#pragma once
// Process-wide table of the POSIX record locks that this process holds on files.
//
// A POSIX record lock (fcntl F_SETLK) belongs to the process, not to the descriptor:
// two objects of one process that lock the same file never block each other, and the
// kernel drops every lock of the process on a file as soon as the process closes ANY
// descriptor of that file. Without care, an object that opens and closes a file that
// another object of the same process has locked would silently release that lock.
//
// The table keeps, per file (device and inode), every holder of this process with its
// lock type and byte range, and sets the kernel's lock stretch by stretch to what the
// holders together need: a write lock where any write holder covers a byte, a read lock
// where only readers do, none elsewhere. So holders of different ranges (the container
// index's bytes 0 to 1023 and the chunk lock's whole file) neither widen nor drop each
// other's lock when one of them comes or goes; a stretch that a new holder needs
// stronger can be refused by another process, and then nothing changes. While a file is
// locked, CFileInterface does not close its descriptors of that file: they are parked
// here and closed once the last holder has released the lock, so no close can drop the lock under a holder.
#include <sys/types.h>

class CFSRecordLocks {
public:
    // Takes (or joins) this process's lock on [start, start + length) of the file open on
    // `fd`, without waiting. Returns 0, or the errno of the refusal; on EAGAIN/EACCES
    // `*holderPid` (when given) receives the process id of a conflicting holder (0 when it
    // could not be learnt).
    static int Lock(int fd, bool write, off_t start, off_t length, pid_t* holderPid);
    // Gives one holder of the given type and range back. Returns 0 or errno (EINVAL when
    // this process holds no such lock on the file).
    static int Unlock(int fd, bool write, off_t start, off_t length);
    // Number of holders of this process on the file open on `fd` (0 when none).
    static int Holders(int fd);
    // Called instead of close(2) by CFileInterface: when this process holds a lock on the
    // file, the descriptor is parked and true is returned; else false (the caller closes).
    static bool ParkIfLocked(int fd);
    // Called by CFileInterface before it opens `path`: when that file is locked by this
    // process and one of its parked descriptors was opened with the same access mode and
    // status flags as `flags` ask for, that descriptor is taken back (positioned at the
    // start) and returned instead of a new one being opened; else -1. So a locked file
    // that is opened and closed again and again costs one descriptor, not one per open.
    // Opens that truncate or must create the file never take one.
    static int TakeParked(const char* path, int flags);
};
