#pragma once
// Named cross-process lock of the base library. Every process, and every MDLock object
// within one process, that uses the same name excludes the others.
//   - The lock is a file named after the lock in the site's lock folder
//     (<site>/locks, made owner-only when missing, or /tmp/varnhold-locks when no site is current;
//     a current site whose folder does not exist gets no lock: ENOENT). The name is
//     sanitised first: characters other than letters, digits, '_', '-' and '.' become
//     '_', a leading '.' becomes '_', and long names are cut (with a hash of the whole
//     name appended), so a name can never reach outside the folder. Two names that
//     sanitise alike share one lock, which errs on the safe side.
//   - Each MDLock object opens the file itself and takes an open-file-description lock
//     (F_OFD_SETLK, or flock where that is missing) on its own descriptor, so two objects
//     of the same process exclude each other just as two processes do. The descriptor is
//     close-on-exec; the kernel drops the lock when its holder dies.
//   - set(ms) polls with short sleeps on the controllable clock until the lock is taken or
//     `ms` of clock time have passed; 0xFFFFFFFF means no limit (it then returns only when
//     the lock is taken or the lock facility fails). 0 tries once.
//   - A lock given a folder of its own lives there instead, whatever site is current:
//     a lock on a thing that outlives or lies outside one site (a tape drive that two
//     sites, or a reader without a site, may use) is found by everyone who uses the thing.
//     Such a folder lies outside every site (in the temporary folder, say), where another
//     user may have made it first and could then hold its locks for ever or swap its
//     files: one that is not a folder of the running user's own that no other user may
//     write is refused (EPERM, getLastErrorText names it), never used.
//   - A holder may say who it is (setHolderText): the text is kept in the lock file
//     while the lock is held, so that one who finds the lock held can name its holder.
// One object is used by one thread at a time. The destructor releases a held lock.
#include <string>

class MDLock {
public:
    explicit MDLock(const char* name);
    explicit MDLock(const std::string& name);
    // The lock file lies in `folder` (made owner-only when missing), not the site's.
    MDLock(const std::string& name, const std::string& folder);
    ~MDLock();
    MDLock(const MDLock&) = delete;
    MDLock& operator=(const MDLock&) = delete;

    // True when the lock is held by this object on return (taken now, or already held).
    bool set(unsigned long waitMs);
    // Releases the lock; true when it was held.
    bool unset();
    bool isSet() const { return m_fd >= 0; }

    // Who takes the lock (a job and its process): written into the lock file when the
    // lock is taken, emptied when it is given up.
    void setHolderText(const std::string& text) { m_holderText = text; }
    // What the holder of the lock file wrote there ("" nothing, or no file).
    std::string heldBy() const;
    // Why the last set failed, when errno alone does not say it ("" otherwise).
    const std::string& getLastErrorText() const { return m_lastErrorText; }

    const std::string& getName() const { return m_name; }
    // Path of the lock file (known after the first set).
    const std::string& getPath() const { return m_path; }
    // errno of the last failure (ETIMEDOUT when the wait ran out).
    int getLastError() const { return m_lastError; }

private:
    bool tryLockFd(int fd, bool* busy);

    std::string m_name;
    std::string m_folder;  // empty: the current site's lock folder
    std::string m_path;
    int m_fd = -1;
    int m_lastError = 0;
    std::string m_lastErrorText;
    std::string m_holderText;
    bool m_useFlock = false;
};

namespace vh {
namespace base {
// The folder that holds the lock files of the current site (created on demand by set).
std::string LockFolder();
// The file name a lock name maps to (without the folder).
std::string SanitizeLockName(const std::string& name);
// Creates `path` and its missing parents (mode 0777 before the umask, or `mode`).
bool MakeDirs(const std::string& path, unsigned mode = 0777);
}  // namespace base
}  // namespace vh
