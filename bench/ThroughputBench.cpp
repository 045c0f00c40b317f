// Throughput of disk backup and restore against what the disk itself allows, measured
// in pairs (bench/PairedTiming.h): each mover run is followed at once by a run of its
// baseline, and each pair gives one ratio.
//
// For each case (tag size x number of multiplexed archive files), on one file system:
//   backup:  a backup through one DataMoverBase to the disk library of a fresh site
//            (Init, Create per archive file, WritePipeLineBuffer, Close, Destroy: the
//            mover syncs every chunk file when it closes the chunk), against the same
//            number of bytes written with write(2) in volume blocks and one fsync;
//   restore: a restore of one archive file of a backup made beforehand (Init for
//            reading, Open, ReadOneTagHeaderAndData until the end, Destroy; every tag
//            checked), against its chunk files read with read(2) in volume blocks, each
//            from a cold page cache. With several archive files the runs take them in
//            turn.
// Setting up a site, making the backup a restore reads and dropping caches happen
// outside the timed runs. The pipeline buffers are filled with data once; a run only
// writes the tags' headers and sequence stamps into them, so the host's own work per
// byte stays out of the mover's CPU figures, as the baseline writes straight from its
// pattern.
//
// This program is a host as a media server's is: it supplies TLlog and InitTLlog, with
// a level filter ("--log-level", default 1), writing the lines it keeps to
// "<dir>/bench.log".
//
//   bench_ThroughputBench [--gib N | --mib N] [--pairs N] [--dir FOLDER] [--tags 64,4]
//                         [--afiles 1,4] [--pipeline-kib 256] [--log-level N]
//                         [--no-sync-case] [--only backup|restore] [--warm-restore] [--keep]
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "bench/BenchHost.h"
#include "bench/BenchStream.h"
#include "bench/PairedTiming.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/SettingsStore.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"

// The host's log entry points come from bench/BenchHost.cpp.

// ---------------------------------------------------------------------------------

namespace {

constexpr uint32_t kBlockSize = 64 * 1024;  // volume block of the disk library
constexpr int64_t kJobId = 5001;
constexpr const char* kClient = "benchclient";
constexpr int kFirstArchiveFile = 301;

[[noreturn]] void die(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "bench_ThroughputBench: ");
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::exit(1);
}

struct Options {
    uint64_t bytes = 2ULL << 30;
    std::string dir;
    std::vector<int> tagKiB = {64, 4};
    std::vector<int> afiles = {1, 4};
    uint32_t pipelineBytes = 256 * 1024;
    int pairs = 5;
    bool noSyncCase = false;
    bool keep = false;
    bool backups = true;
    bool restores = true;
    bool warmRestore = false;  // restores and plain reads from the page cache
};

std::vector<int> parseList(const char* text) {
    std::vector<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const int v = std::atoi(item.c_str());
        if (v <= 0) die("bad list item '%s'", item.c_str());
        out.push_back(v);
    }
    return out;
}

// ---- files

void removeTree(const std::string& path) { vhbench::RemoveTree(path); }
void dropTreeFromCache(const std::string& path) { vhbench::DropTreeFromCache(path); }

// The files of a tree whose names begin with `prefix`, and their bytes.
uint64_t g_treeBytes = 0;
std::string g_treePrefix;
std::vector<std::string> g_treeFiles;
int sumEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    if (type == FTW_F && std::strncmp(path + ftw->base, g_treePrefix.c_str(), g_treePrefix.size()) == 0) {
        g_treeBytes += static_cast<uint64_t>(st->st_size);
        g_treeFiles.push_back(path);
    }
    return 0;
}
uint64_t treeBytes(const std::string& path, const std::string& prefix, std::vector<std::string>* files = nullptr) {
    g_treeBytes = 0;
    g_treePrefix = prefix;
    g_treeFiles.clear();
    ::nftw(path.c_str(), sumEntry, 16, FTW_PHYS);
    if (files != nullptr) *files = g_treeFiles;
    return g_treeBytes;
}

// ---- physical baseline

// Writes `bytes` with write(2) in volume blocks straight from the pattern, then fsync.
uint64_t baselineWrite(const std::string& path, uint64_t bytes, const std::vector<char>& pattern) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create %s: %s", path.c_str(), std::strerror(errno));
    uint64_t done = 0;
    size_t at = 0;
    while (done < bytes) {
        const ssize_t n = ::write(fd, pattern.data() + at, kBlockSize);
        if (n != static_cast<ssize_t>(kBlockSize)) die("write %s: %s", path.c_str(), std::strerror(errno));
        done += kBlockSize;
        at = (at + kBlockSize) % (pattern.size() - kBlockSize);
    }
    if (::fsync(fd) != 0) die("fsync %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    return done;
}

// Reads a file with read(2) in volume blocks; returns its bytes.
uint64_t baselineRead(const std::string& path) {
    static std::vector<char> buffer(kBlockSize);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open %s: %s", path.c_str(), std::strerror(errno));
    uint64_t done = 0;
    volatile unsigned sink = 0;  // keeps the reads from being optimised away
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), kBlockSize);
        if (n < 0) die("read %s: %s", path.c_str(), std::strerror(errno));
        if (n == 0) break;
        sink = sink + static_cast<unsigned char>(buffer[0]);
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return done;
}

// ---- the mover runs

struct SiteSetup {
    std::string folder;
    std::shared_ptr<vh::site::Site> site;
    vh::site::DiskLibrary lib;
    vh::site::MediaGroup group;
    std::string MountPath() const { return folder + "/mp1"; }
};

void closeSite(SiteSetup& s) {
    s.site.reset();
    vh::site::Site::CloseCurrent();
    if (!s.folder.empty()) removeTree(s.folder);
}

SiteSetup makeSite(const std::string& dir, int afiles) {
    SiteSetup s;
    s.folder = dir + "/site";
    vh::site::Site::CloseCurrent();
    removeTree(s.folder);
    if (::mkdir(s.folder.c_str(), 0755) != 0) die("cannot create %s: %s", s.folder.c_str(), std::strerror(errno));
    if (!vh::base::CreateSiteRegistry(s.folder)) die("cannot write the settings of %s", s.folder.c_str());
    vh::SetCurrentSiteFolder(s.folder);
    ::setenv("VARNHOLD_SITE", s.folder.c_str(), 1);
    s.site = vh::site::Site::Current();
    if (!s.site) die("cannot open the site in %s", s.folder.c_str());

    vh::site::DiskLibrarySpec spec;
    spec.name = "BenchDiskLib";
    spec.mountPaths.push_back(s.MountPath());
    spec.volumesPerMountPath = 1;
    spec.blockSizeKB = static_cast<int>(kBlockSize / 1024);
    s.lib = s.site->AddDiskLibrary(spec);
    s.group = s.site->AddMediaGroup(s.lib.libraryId, "BenchMG");
    vh::site::JobSpec job;
    job.jobId = kJobId;
    job.opType = 1;
    job.client = kClient;
    s.site->AddJob(job);
    for (int i = 0; i < afiles; ++i) {
        vh::site::ArchiveFileSpec af;
        af.id = kFirstArchiveFile + i;
        af.jobId = kJobId;
        af.clientName = kClient;
        s.site->AddArchiveFile(af);
    }
    return s;
}

DMInitParams initParams(const SiteSetup& s, bool write) {
    DMInitParams p;
    p.mediaGroupId = s.group.mediaGroupId;
    p.copyId = s.group.copyId;
    p.quenfieldId = 2;
    p.archiveGroupId = 1;
    p.streamId = 7;
    p.jobId = kJobId;
    p.writeMode = write;
    std::strncpy(p.varnholdClientName, kClient, sizeof(p.varnholdClientName) - 1);
    return p;
}

DMOpenArchiveParams openParams(const SiteSetup& s, uint32_t afId) {
    DMOpenArchiveParams open;
    open.archFileId = static_cast<int32_t>(afId);
    open.archiveGroupId = 1;
    open.copyId = s.group.copyId;
    open.quenfieldId = 2;
    return open;
}

// ---- cases

struct CaseSpec {
    int tagKiB;
    int afiles;
    bool sync;
    bool warm;  // restores from the page cache
};

std::string caseName(const char* what, const CaseSpec& c) {
    char name[64];
    std::snprintf(name, sizeof name, "%s %d KiB tags, %d AF%s", what, c.tagKiB, c.afiles,
                  c.sync ? (c.warm && std::strcmp(what, "restore") == 0 ? ", warm" : "") : ", no fsync");
    return name;
}

// Backup against plain writes: every backup run gets a fresh site.
vhbench::PairedResult runBackupCase(const Options& o, const CaseSpec& c, const std::vector<char>& pattern) {
    const vhbench::MuxBackupShape shape{o.bytes,          static_cast<uint32_t>(c.tagKiB) * 1024, c.afiles,
                                        o.pipelineBytes,  kFirstArchiveFile,                      kClient};
    const std::string basePath = o.dir + "/baseline.dat";
    SiteSetup site;
    vhbench::MuxBackupResult last;
    vhbench::Side mover;
    mover.prepare = [&] {
        closeSite(site);
        site = makeSite(o.dir, c.afiles);
    };
    mover.run = [&](uint64_t) {
        last = vhbench::BackUpMultiplexed(initParams(site, true), shape, pattern);
        return last.physicalBytes;
    };
    vhbench::Side base;
    base.prepare = [&] { ::unlink(basePath.c_str()); };
    base.run = [&](uint64_t bytes) { return baselineWrite(basePath, bytes, pattern); };

    vhbench::PairedOptions po;
    po.pairs = o.pairs;
    po.bytes = o.bytes;
    po.progress = stdout;
    vh::fs::SetSyncToDisk(c.sync);
    vhbench::PairedResult r = vhbench::RunPaired(caseName("backup ", c), mover, base, po);
    vh::fs::SetSyncToDisk(true);

    size_t chunks = 0;
    for (const auto& ch : site.site->Chunks(site.group.copyId))
        if (ch.phase == 2) ++chunks;
    std::printf("  %-34s %zu chunk(s) committed, %.1f MiB of chunk files for %.1f MiB sent\n", "", chunks,
                static_cast<double>(treeBytes(site.MountPath(), "CHUNK_")) / 1048576,
                static_cast<double>(last.physicalBytes) / 1048576);
    closeSite(site);
    ::unlink(basePath.c_str());
    return r;
}

// Restore of one archive file (in turn) against plain reads of the chunk files it reads,
// both from a cold page cache. The baseline reads the very files the restore reads, so
// that both sides find them in the same state in whatever cache lies below the guest's
// page cache (a virtual machine's host keeps what the guest dropped).
vhbench::PairedResult runRestoreCase(const Options& o, const CaseSpec& c, const std::vector<char>& pattern) {
    const vhbench::MuxBackupShape shape{o.bytes,          static_cast<uint32_t>(c.tagKiB) * 1024, c.afiles,
                                        o.pipelineBytes,  kFirstArchiveFile,                      kClient};
    SiteSetup site = makeSite(o.dir, c.afiles);
    const vhbench::MuxBackupResult made = vhbench::BackUpMultiplexed(initParams(site, true), shape, pattern);
    std::vector<std::string> chunkFiles;
    const uint64_t chunkBytes = treeBytes(site.MountPath(), "CHUNK_", &chunkFiles);
    if (chunkFiles.empty()) die("the backup left no chunk file in %s", site.MountPath().c_str());

    int next = 0;
    vhbench::Side mover;
    mover.prepare = [&] {
        if (!o.warmRestore) dropTreeFromCache(site.MountPath());
    };
    mover.run = [&](uint64_t) {
        const int i = next++ % c.afiles;
        return vhbench::RestoreChecked(initParams(site, false),
                                          openParams(site, static_cast<uint32_t>(kFirstArchiveFile + i)),
                                          made.tagCounts[i]);
    };
    vhbench::Side base;
    base.prepare = [&] {
        if (!o.warmRestore) dropTreeFromCache(site.MountPath());
    };
    base.run = [&](uint64_t) {
        uint64_t n = 0;
        for (const auto& f : chunkFiles) n += baselineRead(f);
        return n;
    };

    vhbench::PairedOptions po;
    po.pairs = o.pairs;
    po.bytes = o.bytes;
    po.progress = stdout;
    vhbench::PairedResult r = vhbench::RunPaired(caseName("restore", c), mover, base, po);
    std::printf("  %-34s each restore read %.1f MiB of chunk files for %.1f MiB of its own tags\n", "",
                static_cast<double>(chunkBytes) / 1048576,
                static_cast<double>(made.physicalBytes) / c.afiles / 1048576);
    closeSite(site);
    return r;
}

void printMachine(const Options& o) {
    struct utsname u;
    ::uname(&u);
    std::string cpu = "?";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.compare(0, 10, "model name") == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::printf("machine: %s, %ld cpus, %s %s; load average %.2f at start\n", cpu.c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, vhbench::LoadAverage());
    std::printf("data folder: %s (baseline and disk library on the same file system)\n", o.dir.c_str());
    std::printf("volume block %u KiB, pipeline buffers of %u KiB, %.2f GiB per run, %d pairs after 1 warm-up pair\n\n",
                kBlockSize / 1024, o.pipelineBytes / 1024, static_cast<double>(o.bytes) / (1ULL << 30), o.pairs);
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_ThroughputBench [--gib N | --mib N] [--pairs N] [--dir FOLDER] [--tags 64,4]\n"
                 "                             [--afiles 1,4] [--pipeline-kib 256] [--log-level N] [--no-sync-case]\n"
                 "                             [--only backup|restore] [--warm-restore] [--keep]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int logLevel = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--gib") o.bytes = static_cast<uint64_t>(std::atof(value()) * (1ULL << 30));
        else if (a == "--mib") o.bytes = static_cast<uint64_t>(std::atof(value()) * (1ULL << 20));
        else if (a == "--pairs") o.pairs = std::max(1, std::atoi(value()));
        else if (a == "--dir") o.dir = value();
        else if (a == "--tags") o.tagKiB = parseList(value());
        else if (a == "--afiles") o.afiles = parseList(value());
        else if (a == "--pipeline-kib") o.pipelineBytes = static_cast<uint32_t>(std::atoi(value())) * 1024;
        else if (a == "--log-level") logLevel = std::atoi(value());
        else if (a == "--no-sync-case") o.noSyncCase = true;
        else if (a == "--keep") o.keep = true;
        else if (a == "--warm-restore") o.warmRestore = true;
        else if (a == "--only") {
            const std::string what = value();
            if (what != "backup" && what != "restore") usage();
            o.backups = what == "backup";
            o.restores = what == "restore";
        } else usage();
    }
    for (int k : o.tagKiB)
        if (k * 1024 > PIPE_LINE_TAG_MAX_SIZE || k * 1024 <= PIPE_LINE_TAG_HEADER_SIZE + 16)
            die("tag size %d KiB out of range", k);
    if (o.bytes < (1ULL << 20)) die("at least 1 MiB of data");
    o.bytes -= o.bytes % kBlockSize;
    if (o.pipelineBytes < static_cast<uint32_t>(PIPE_LINE_TAG_MAX_SIZE)) die("pipeline buffers of at least 64 KiB");
    if (o.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o.dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vh-throughput";
    }
    ::mkdir(o.dir.c_str(), 0755);
    char real[PATH_MAX];
    if (::realpath(o.dir.c_str(), real) == nullptr) die("cannot use %s: %s", o.dir.c_str(), std::strerror(errno));
    o.dir = real;
    // The stand-ins' own debug files land in the working directory: keep them with the data.
    if (::chdir(o.dir.c_str()) != 0) die("cannot enter %s: %s", o.dir.c_str(), std::strerror(errno));
    const std::string logPath = o.dir + "/bench.log";
    vhbench::OpenHostLog(logPath, logLevel);

    // 64 MiB of pseudo-random bytes that baseline blocks and pipeline buffers are cut from.
    std::vector<char> pattern(64u << 20);
    {
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (size_t i = 0; i + 8 <= pattern.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(pattern.data() + i, &x, 8);
        }
    }

    printMachine(o);
    std::vector<CaseSpec> cases;
    for (int t : o.tagKiB)
        for (int a : o.afiles) cases.push_back({t, a, true, o.warmRestore});
    std::vector<vhbench::PairedResult> results;
    try {
        for (const CaseSpec& c : cases) {
            if (o.backups) results.push_back(runBackupCase(o, c, pattern));
            if (o.restores) results.push_back(runRestoreCase(o, c, pattern));
        }
        if (o.noSyncCase && o.backups)
            results.push_back(runBackupCase(o, {o.tagKiB.front(), o.afiles.front(), false, false}, pattern));
    } catch (const std::exception& e) {
        die("%s", e.what());
    }

    std::printf("\nratio = case MB/s / baseline MB/s of the same pair; median of %d pairs (min-max); MB/s median "
                "and minimum; CPU seconds per GB of the process, user and system apart.\n"
                "backup rates count the tags sent with their headers, restore rates the tags handed back.\n",
                o.pairs);
    vhbench::PrintPairedHeader(stdout);
    for (const auto& r : results) vhbench::PrintPaired(stdout, r);
    std::printf("\nhost log: %llu line(s) at level <= %d in %s\n", vhbench::HostLogLines(), logLevel, logPath.c_str());
    vhbench::CloseHostLog();
    if (!o.keep) {
        ::unlink(logPath.c_str());
        ::unlink((o.dir + "/EvDebug.log").c_str());
        ::rmdir(o.dir.c_str());
    }
    return 0;
}
