// A backup says it is done only once the site's records of it would outlive a power cut:
// every write SQLite made to the site's database and its log has been synced to the
// disk by then. The files' writes are watched through a VFS of the test's own over the
// system's, which notes each write and each sync (what a power cut would keep).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;

namespace {

// Files with writes not yet synced, by name, and the lock over them.
std::mutex g_mutex;
std::map<std::string, int>* g_unsynced = nullptr;
sqlite3_vfs* g_base = nullptr;

struct WatchedFile {
    sqlite3_file base;  // first: SQLite sees a WatchedFile as a sqlite3_file
    sqlite3_file* real;
    std::string* name;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }

void Note(sqlite3_file* f, int change) {
    std::lock_guard<std::mutex> g(g_mutex);
    int& n = (*g_unsynced)[*reinterpret_cast<WatchedFile*>(f)->name];
    n = change == 0 ? 0 : n + change;
}

int Close(sqlite3_file* f) {
    WatchedFile* w = reinterpret_cast<WatchedFile*>(f);
    const int rc = w->real->pMethods != nullptr ? w->real->pMethods->xClose(w->real) : SQLITE_OK;
    sqlite3_free(w->real);
    delete w->name;
    return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), p, n, o); }
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    const int rc = Real(f)->pMethods->xWrite(Real(f), p, n, o);
    if (rc == SQLITE_OK) Note(f, 1);
    return rc;
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    const int rc = Real(f)->pMethods->xTruncate(Real(f), size);
    if (rc == SQLITE_OK) Note(f, 1);
    return rc;
}
int Sync(sqlite3_file* f, int flags) {
    const int rc = Real(f)->pMethods->xSync(Real(f), flags);
    if (rc == SQLITE_OK) Note(f, 0);
    return rc;
}
int WatchedFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int pg, int size, int extend, void volatile** p) {
    return Real(f)->pMethods->xShmMap(Real(f), pg, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }

// Version 2: no memory-mapped reads, so that every byte goes through Read and Write.
const sqlite3_io_methods kMethods = {2,        Close,      Read,          Write,       Truncate,
                                     Sync,     WatchedFileSize, Lock,    Unlock,      CheckReserved,
                                     FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock,
                                     ShmBarrier, ShmUnmap,  nullptr,       nullptr};

int WatchedOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    WatchedFile* w = reinterpret_cast<WatchedFile*>(f);
    w->base.pMethods = nullptr;
    w->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_base->szOsFile));
    if (w->real == nullptr) return SQLITE_NOMEM;
    std::memset(w->real, 0, static_cast<size_t>(g_base->szOsFile));
    const int rc = g_base->xOpen(g_base, name, w->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        sqlite3_free(w->real);
        return rc;
    }
    w->name = new std::string(name != nullptr ? name : "");
    w->base.pMethods = &kMethods;
    return SQLITE_OK;
}

sqlite3_vfs g_watch;

void InstallWatch() {
    if (g_unsynced != nullptr) {  // one install per process
        std::lock_guard<std::mutex> g(g_mutex);
        g_unsynced->clear();
        return;
    }
    g_unsynced = new std::map<std::string, int>();
    g_base = sqlite3_vfs_find(nullptr);
    g_watch = *g_base;
    g_watch.zName = "watch-syncs";
    g_watch.szOsFile = static_cast<int>(sizeof(WatchedFile));
    g_watch.xOpen = WatchedOpen;
    ASSERT_EQ(SQLITE_OK, sqlite3_vfs_register(&g_watch, 1));
}

// The site's files that hold writes a power cut would lose now.
std::string UnsyncedSiteFiles() {
    std::lock_guard<std::mutex> g(g_mutex);
    std::string out;
    for (const auto& f : *g_unsynced)
        if (f.second != 0 && f.first.find("site.db") != std::string::npos)
            out += f.first + " (" + std::to_string(f.second) + " writes) ";
    return out;
}

struct DurableCase {
    const char* name;
    int64_t sourceMB;
    int archiveFiles;
};

class SiteDurability : public vh::demo::test::DemoBackupRestore, public ::testing::WithParamInterface<DurableCase> {
protected:
    void SetUp() override {
        InstallWatch();
        DemoBackupRestore::SetUp();
    }
    int64_t SourceMB() const override { return GetParam().sourceMB; }
};

// Today the site's database commits without syncing its log, so the records of the
// chunks and of the finished job may still be only in memory when the backup returns.
TEST_P(SiteDurability, ABackupReturnsOnlyWithTheSitesRecordsOfItOnDisk) {
    for (int k = 0; k < 2; ++k) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = GetParam().archiveFiles;
        BackupResult r;
        std::string why;
        ASSERT_TRUE(RunBackup(site, req, r, why)) << why;
        EXPECT_EQ("", UnsyncedSiteFiles()) << "after backup " << r.backup.number;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SiteDurability,
                         ::testing::Values(DurableCase{"OneChunk", 1, 1}, DurableCase{"ManyChunks", 4, 3}),
                         [](const ::testing::TestParamInfo<DurableCase>& info) { return std::string(info.param.name); });

}  // namespace
