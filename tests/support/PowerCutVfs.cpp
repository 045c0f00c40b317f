/*
 * Wraps SQLite's default VFS so that a test can roll files back to their last successful sync.
 * Each write or truncation first saves the bytes it replaces, then goes on to the real file; a
 * successful sync discards what was saved. Cut() replays the saved bytes backwards and restores
 * the size, and from then on changes are reported as done but dropped until Resume(). The state is
 * kept per file name and shared by all connections under one mutex, and Install() has to run
 * before any other call.
 */
#include "tests/support/PowerCutVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace vh {
namespace test {

namespace {

// The bytes that stood at `offset` just before one change; writing them back undoes that change.
struct PowerCutUndo {
    int64_t offset;
    std::vector<char> bytes;
};

// What a file holds beyond its last sync: its size then, and the bytes each later
// write or truncation replaced, oldest first.
struct PowerCutFileState {
    // Set by the first change after a sync. syncedSize and undo describe the file only while this
    // is true.
    bool dirty = false;
    int64_t syncedSize = 0;
    std::vector<PowerCutUndo> undo;
    // The two counters outlive a sync; ResetSyncs(), Install() or deletion of the file starts them
    // again.
    uint64_t syncs = 0;
    uint64_t writeTransactions = 0;
};

// Guards the map and the down flag. It is held across the real write, truncate or sync as well, so
// that a cut falls before or after such a call and not in its middle.
std::mutex g_powerCutMutex;
// Null until the first Install(), which uses that to tell whether the VFS has been set up.
std::map<std::string, PowerCutFileState>* g_powerCutFiles = nullptr;
bool g_powerCutDown = false;
sqlite3_vfs* g_powerCutBase = nullptr;
sqlite3_vfs g_powerCutVfs;

// SQLite allocates this as szOsFile raw bytes and runs no constructor or destructor, hence the
// plain pointers: PowerCutOpen allocates both and PowerCutClose frees them.
struct PowerCutFile {
    sqlite3_file base;  // first: SQLite sees a PowerCutFile as a sqlite3_file
    sqlite3_file* real;
    std::string* name;
};

sqlite3_file* PowerCutReal(sqlite3_file* f) { return reinterpret_cast<PowerCutFile*>(f)->real; }
const std::string& PowerCutName(sqlite3_file* f) { return *reinterpret_cast<PowerCutFile*>(f)->name; }

// Notes, before a change of [offset, offset + n) (n < 0: a truncation to offset), what
// the change replaces. Under g_powerCutMutex.
void PowerCutNote(sqlite3_file* f, int64_t offset, int64_t n) {
    PowerCutFileState& st = (*g_powerCutFiles)[PowerCutName(f)];
    sqlite3_int64 size = 0;
    if (PowerCutReal(f)->pMethods->xFileSize(PowerCutReal(f), &size) != SQLITE_OK) size = 0;
    // Only the first change after a sync sees the size the sync left; later ones must not
    // overwrite it.
    if (!st.dirty) {
        st.dirty = true;
        st.syncedSize = size;
    }
    // In a file of 4096 bytes, a write of 200 at 4000 has end 4200 and saves the 96 bytes up to
    // 4096; the 104 appended bytes need no undo, as restoring the size removes them. A truncation
    // to 1000 saves the 3096 bytes from 1000 on.
    const int64_t end = n < 0 ? size : offset + n;
    if (offset >= size || end <= offset) return;
    PowerCutUndo u;
    u.offset = offset;
    u.bytes.resize(static_cast<size_t>((end < size ? end : size) - offset));
    PowerCutReal(f)->pMethods->xRead(PowerCutReal(f), u.bytes.data(), static_cast<int>(u.bytes.size()), offset);
    st.undo.push_back(std::move(u));
}

// Closing is not a sync: the noted state stays in the map, so a later Cut() still undoes what this
// connection left unsynced.
int PowerCutClose(sqlite3_file* f) {
    PowerCutFile* w = reinterpret_cast<PowerCutFile*>(f);
    const int rc = w->real->pMethods != nullptr ? w->real->pMethods->xClose(w->real) : SQLITE_OK;
    sqlite3_free(w->real);
    delete w->name;
    return rc;
}
// Reads, like locks, go through even while the power is down; only changes, syncs and deletions
// are dropped.
int PowerCutRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return PowerCutReal(f)->pMethods->xRead(PowerCutReal(f), p, n, o);
}
int PowerCutWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    // Success is reported although nothing is written, so a connection closing after the cut sees
    // no error and yet cannot alter the restored file.
    if (g_powerCutDown) return SQLITE_OK;
    PowerCutNote(f, o, n);
    return PowerCutReal(f)->pMethods->xWrite(PowerCutReal(f), p, n, o);
}
int PowerCutTruncate(sqlite3_file* f, sqlite3_int64 size) {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    if (g_powerCutDown) return SQLITE_OK;
    PowerCutNote(f, size, -1);
    return PowerCutReal(f)->pMethods->xTruncate(PowerCutReal(f), size);
}
int PowerCutSync(sqlite3_file* f, int flags) {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    if (g_powerCutDown) return SQLITE_OK;
    const int rc = PowerCutReal(f)->pMethods->xSync(PowerCutReal(f), flags);
    // A failed sync promises nothing about the disk, so the undo list is kept and the sync not
    // counted. The mutex, held since before xSync, keeps a write from slipping in between the sync
    // and the clearing.
    if (rc == SQLITE_OK) {
        PowerCutFileState& st = (*g_powerCutFiles)[PowerCutName(f)];
        st.dirty = false;
        st.undo.clear();
        ++st.syncs;
    }
    return rc;
}
int PowerCutFileSize(sqlite3_file* f, sqlite3_int64* size) { return PowerCutReal(f)->pMethods->xFileSize(PowerCutReal(f), size); }
int PowerCutLock(sqlite3_file* f, int l) { return PowerCutReal(f)->pMethods->xLock(PowerCutReal(f), l); }
int PowerCutUnlock(sqlite3_file* f, int l) { return PowerCutReal(f)->pMethods->xUnlock(PowerCutReal(f), l); }
int PowerCutCheckReserved(sqlite3_file* f, int* out) {
    return PowerCutReal(f)->pMethods->xCheckReservedLock(PowerCutReal(f), out);
}
int PowerCutFileControl(sqlite3_file* f, int op, void* arg) {
    return PowerCutReal(f)->pMethods->xFileControl(PowerCutReal(f), op, arg);
}
int PowerCutSectorSize(sqlite3_file* f) { return PowerCutReal(f)->pMethods->xSectorSize(PowerCutReal(f)); }
int PowerCutDevice(sqlite3_file* f) { return PowerCutReal(f)->pMethods->xDeviceCharacteristics(PowerCutReal(f)); }
int PowerCutShmMap(sqlite3_file* f, int pg, int size, int extend, void volatile** p) {
    return PowerCutReal(f)->pMethods->xShmMap(PowerCutReal(f), pg, size, extend, p);
}
int PowerCutShmLock(sqlite3_file* f, int offset, int n, int flags) {
    const int rc = PowerCutReal(f)->pMethods->xShmLock(PowerCutReal(f), offset, n, flags);
    // Slot 0 of the log's index, taken exclusive, is the write lock: one per write
    // transaction.
    if (rc == SQLITE_OK && offset == 0 && n == 1 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
        // Reached only once the lock was granted, so a busy attempt is not counted.
        std::lock_guard<std::mutex> g(g_powerCutMutex);
        ++(*g_powerCutFiles)[PowerCutName(f)].writeTransactions;
    }
    return rc;
}
void PowerCutShmBarrier(sqlite3_file* f) { PowerCutReal(f)->pMethods->xShmBarrier(PowerCutReal(f)); }
int PowerCutShmUnmap(sqlite3_file* f, int del) { return PowerCutReal(f)->pMethods->xShmUnmap(PowerCutReal(f), del); }

// Version 2: no memory-mapped access, so that every byte goes through Read and Write.
const sqlite3_io_methods kPowerCutMethods = {
    2, PowerCutClose, PowerCutRead, PowerCutWrite, PowerCutTruncate, PowerCutSync, PowerCutFileSize, PowerCutLock,
    PowerCutUnlock, PowerCutCheckReserved, PowerCutFileControl, PowerCutSectorSize, PowerCutDevice, PowerCutShmMap,
    PowerCutShmLock, PowerCutShmBarrier, PowerCutShmUnmap, nullptr, nullptr};

int PowerCutOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    PowerCutFile* w = reinterpret_cast<PowerCutFile*>(f);
    // SQLite calls xClose after a failed open only if pMethods is set. It stays null until
    // everything has succeeded, and the failure path below frees `real` itself.
    w->base.pMethods = nullptr;
    w->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_powerCutBase->szOsFile));
    if (w->real == nullptr) return SQLITE_NOMEM;
    std::memset(w->real, 0, static_cast<size_t>(g_powerCutBase->szOsFile));
    const int rc = g_powerCutBase->xOpen(g_powerCutBase, name, w->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        sqlite3_free(w->real);
        return rc;
    }
    // SQLite passes a null name for a temporary file; such files share the entry with the empty
    // name.
    w->name = new std::string(name != nullptr ? name : "");
    w->base.pMethods = &kPowerCutMethods;
    return SQLITE_OK;
}

int PowerCutDelete(sqlite3_vfs*, const char* name, int syncDir) {
    {
        std::lock_guard<std::mutex> g(g_powerCutMutex);
        if (g_powerCutDown) return SQLITE_OK;
        // Drops the undo list and the counters with the file, so a new file of the same name
        // starts afresh.
        g_powerCutFiles->erase(name);
    }
    return g_powerCutBase->xDelete(g_powerCutBase, name, syncDir);
}

}  // namespace

void PowerCutVfs::Install() {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    g_powerCutDown = false;
    if (g_powerCutFiles != nullptr) {
        g_powerCutFiles->clear();
    } else {
        g_powerCutFiles = new std::map<std::string, PowerCutFileState>();
        // Looked up before this VFS is registered as default; afterwards the lookup could return
        // this VFS itself, and its open would call itself without end.
        g_powerCutBase = sqlite3_vfs_find(nullptr);
        // The copy keeps the base's functions for everything not replaced below, such as path
        // names, randomness and time.
        g_powerCutVfs = *g_powerCutBase;
        g_powerCutVfs.zName = "power-cut";
        // Tells SQLite how much to allocate per file: the wrapper only, as the real file object is
        // allocated separately in PowerCutOpen.
        g_powerCutVfs.szOsFile = static_cast<int>(sizeof(PowerCutFile));
        g_powerCutVfs.xOpen = PowerCutOpen;
        g_powerCutVfs.xDelete = PowerCutDelete;
    }
    // Default again each time: another watcher of the same executable may have taken it.
    sqlite3_vfs_register(&g_powerCutVfs, 1);
}

namespace {

// The sum of one count over the watched files whose names end with `suffix`.
uint64_t PowerCutSum(const std::string& suffix, uint64_t PowerCutFileState::*count) {
    // The suffix "x.db" matches "/a/x.db" but not its log "/a/x.db-wal", so database and log can
    // be counted apart.
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    uint64_t n = 0;
    for (const auto& f : *g_powerCutFiles)
        if (f.first.size() >= suffix.size() && f.first.compare(f.first.size() - suffix.size(), suffix.size(), suffix) == 0)
            n += f.second.*count;
    return n;
}

}  // namespace

uint64_t PowerCutVfs::Syncs(const std::string& suffix) { return PowerCutSum(suffix, &PowerCutFileState::syncs); }

std::string PowerCutVfs::Unsynced(const std::string& part) {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    std::string out;
    for (const auto& f : *g_powerCutFiles)
        if (f.second.dirty && f.first.find(part) != std::string::npos)
            out += f.first + " (" + std::to_string(f.second.undo.size()) + " changes) ";
    return out;
}

uint64_t PowerCutVfs::WriteTransactions(const std::string& suffix) {
    return PowerCutSum(suffix, &PowerCutFileState::writeTransactions);
}

// Leaves the dirty marks and undo lists alone, so a Cut() after the reset still goes back to the
// last sync.
void PowerCutVfs::ResetSyncs() {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    for (auto& f : *g_powerCutFiles) {
        f.second.syncs = 0;
        f.second.writeTransactions = 0;
    }
}

void PowerCutVfs::Cut() {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    g_powerCutDown = true;
    for (auto& f : *g_powerCutFiles) {
        PowerCutFileState& st = f.second;
        if (!st.dirty) continue;
        // Uses a descriptor of its own, since the VFS now drops writes.
        const int fd = ::open(f.first.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // Newest first: if A was overwritten by B and then by C, the list holds A, B; writing B
        // and then A leaves A, the synced content.
        for (auto u = st.undo.rbegin(); u != st.undo.rend(); ++u)
            if (::pwrite(fd, u->bytes.data(), u->bytes.size(), u->offset) != static_cast<ssize_t>(u->bytes.size())) break;
        // Comes after the replay, because writing back bytes that lay beyond the synced size can
        // make the file longer again.
        if (::ftruncate(fd, st.syncedSize) != 0) ADD_FAILURE() << "cannot put back the size of " << f.first;
        ::close(fd);
        st.dirty = false;
        st.undo.clear();
    }
}

// Only lifts the flag. A connection kept open across the cut could go on from cached pages that
// the file no longer holds.
void PowerCutVfs::Resume() {
    std::lock_guard<std::mutex> g(g_powerCutMutex);
    g_powerCutDown = false;
}

}  // namespace test
}  // namespace vh
