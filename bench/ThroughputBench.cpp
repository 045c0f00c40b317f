// Throughput of disk backup and restore against what the disk itself allows.
//
// In one run, on one file system, for each case (tag size x number of multiplexed
// archive files):
//   1. the physical baseline: the same number of bytes written with write(2) in
//      volume-block units, then fsync, then read back with read(2) after the file's
//      pages were dropped from the page cache;
//   2. a backup of the same bytes through a DataMoverBase to a disk library of a fresh
//      site (Init, Create per archive file, WritePipeLineBuffer, Close, Destroy: the
//      mover syncs every chunk file when it closes the chunk), then, with the chunk
//      files dropped from the page cache, a restore of every archive file through a
//      second mover (Init for reading, Open, Read until the end, Destroy).
// It prints MB/s and CPU seconds per GB of each, and the ratios mover / baseline.
//
// This program is a host as a media server's is: it supplies TLlog and InitTLlog, with
// a level filter ("--log-level", default 1), writing the lines it keeps to
// "<dir>/bench.log".
//
//   bench_ThroughputBench [--gib N] [--mib N] [--dir FOLDER] [--tags 64,4] [--afiles 1,4]
//                         [--pipeline-kib 256] [--log-level N] [--no-sync-case] [--keep]
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/SettingsStore.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "platform/util/SiteFolder.h"

// ---------------------------------------------------------------------------------
// The host's log: lines at or below the level go to one file, the rest cost a compare.

namespace {

int g_logLevel = 1;
FILE* g_logFile = nullptr;
std::mutex g_logMutex;
unsigned long long g_logLines = 0;

void vlog(const _TlLogDef* def, int level, const char* format, va_list ap) {
    if (level > g_logLevel) return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    ++g_logLines;
    if (g_logFile == nullptr) return;
    std::fprintf(g_logFile, "%-11.11s %2d ", def != nullptr ? def->szModule : "", level);
    std::vfprintf(g_logFile, format, ap);
    std::fputc('\n', g_logFile);
}

int initLog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    if (def == nullptr) return -1;
    std::memset(def, 0, sizeof *def);
    std::snprintf(def->szModule, sizeof def->szModule, "%s", module != nullptr ? module : "");
    std::snprintf(def->szValueName, sizeof def->szValueName, "%s", valueName != nullptr ? valueName : "");
    def->lPid = pid;
    def->nLevel = g_logLevel;
    return 0;
}

}  // namespace

extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    if (level > g_logLevel) return 0;
    va_list ap;
    va_start(ap, format);
    vlog(def, level, format, ap);
    va_end(ap);
    return 0;
}

extern "C" int InitTLlog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    return initLog(def, module, valueName, pid);
}

extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

int TLlog(_TlLogDef* def, int level, char* format, ...) {
    if (level > g_logLevel) return 0;
    va_list ap;
    va_start(ap, format);
    vlog(def, level, format, ap);
    va_end(ap);
    return 0;
}

int InitTLlog(_TlLogDef* def, char* module, char* valueName, long pid, const char*) {
    return initLog(def, module, valueName, pid);
}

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
    bool noSyncCase = false;
    bool keep = false;
    int repeat = 1;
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

// ---- timing

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds of the process
};

double cpuSeconds() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class Stopwatch {
public:
    Stopwatch() : m_wall(std::chrono::steady_clock::now()), m_cpu(cpuSeconds()) {}
    Sample Stop() const {
        Sample s;
        s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count();
        s.cpu = cpuSeconds() - m_cpu;
        return s;
    }

private:
    std::chrono::steady_clock::time_point m_wall;
    double m_cpu;
};

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// ---- files

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeTree(const std::string& path) { ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Drops a file's pages from the page cache (after syncing whatever is still dirty, which
// for a file the writer already synced costs nothing), so that the next read of it goes
// to the disk.
void dropFromCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

int dropTreeEntry(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F && S_ISREG(st->st_mode)) dropFromCache(path);
    return 0;
}

void dropTreeFromCache(const std::string& path) { ::nftw(path.c_str(), dropTreeEntry, 16, FTW_PHYS); }

// Bytes of the files of a tree whose names begin with `prefix`.
uint64_t g_treeBytes = 0;
std::string g_treePrefix;
int sumEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    if (type == FTW_F && std::strncmp(path + ftw->base, g_treePrefix.c_str(), g_treePrefix.size()) == 0)
        g_treeBytes += static_cast<uint64_t>(st->st_size);
    return 0;
}
uint64_t treeBytes(const std::string& path, const std::string& prefix) {
    g_treeBytes = 0;
    g_treePrefix = prefix;
    ::nftw(path.c_str(), sumEntry, 16, FTW_PHYS);
    return g_treeBytes;
}

// ---- physical baseline

struct Pair {
    Sample write, read;
};

Pair runBaseline(const std::string& dir, uint64_t bytes, const std::vector<char>& pattern) {
    const std::string path = dir + "/baseline.dat";
    Pair out;
    {
        Stopwatch sw;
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
        out.write = sw.Stop();
    }
    dropFromCache(path);
    {
        std::vector<char> buffer(kBlockSize);
        Stopwatch sw;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open %s: %s", path.c_str(), std::strerror(errno));
        uint64_t done = 0;
        uint64_t sum = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), kBlockSize);
            if (n < 0) die("read %s: %s", path.c_str(), std::strerror(errno));
            if (n == 0) break;
            sum += static_cast<unsigned char>(buffer[0]);
            done += static_cast<uint64_t>(n);
        }
        ::close(fd);
        out.read = sw.Stop();
        if (done != bytes) die("baseline read back %" PRIu64 " bytes of %" PRIu64, done, bytes);
        if (sum == 1) std::fprintf(stderr, " ");  // keeps the reads from being optimised away
    }
    ::unlink(path.c_str());
    return out;
}

// ---- pipeline streams

// One archive file's stream as the pipeline hands it over: a file header tag, then data
// tags of one size, `tagBytes` each with their header, until the archive file has its
// share of the bytes. The data comes from a pattern (not compressible, not repeating
// within a tag); each tag's first and last 8 data bytes carry its sequence number, so
// the restore can tell every tag came back in its place.
class Stream {
public:
    Stream(uint32_t afileId, uint32_t tagBytes, uint64_t bytes, const std::vector<char>* pattern)
        : m_afileId(afileId), m_tagBytes(tagBytes), m_bytes(bytes), m_pattern(pattern) {}

    bool Done() const { return m_headerSent && m_sent >= m_bytes; }
    uint64_t SeqCount() const { return m_seq; }
    uint64_t PhysicalBytes() const { return m_physical; }

    // Fills `buffer` with the next pipeline buffer of at most `max` bytes; returns its size.
    size_t Next(std::vector<char>& buffer, size_t max) {
        size_t used = 0;
        size_t lastHeader = SIZE_MAX;
        while (!Done()) {
            size_t dataBytes;
            uint32_t type;
            if (!m_headerSent) {
                type = PL_FS_HDR;
                dataBytes = sizeof(_ZN_FILE_HEADER);
            } else {
                type = PL_DATA;
                dataBytes = m_tagBytes - PIPE_LINE_TAG_HEADER_SIZE;
            }
            const size_t tag = PIPE_LINE_TAG_HEADER_SIZE + dataBytes;
            if (used + tag > max && used > 0) break;
            if (buffer.size() < used + tag) buffer.resize(used + tag);
            if (lastHeader != SIZE_MAX) setNextOffset(buffer.data() + lastHeader, static_cast<uint32_t>(used));
            lastHeader = used;
            writeTag(buffer.data() + used, type, dataBytes);
            used += tag;
            m_physical += tag;
            if (type == PL_DATA) m_sent += tag;
            m_headerSent = true;
        }
        return used;
    }

    // Checks a restored data tag: its sequence number and the stamps of its data.
    static bool Check(const char* tag, uint32_t afileId, uint64_t expectedSeq, uint32_t dataBytes) {
        _PIPE_LINE_TAG_HEADER net, host;
        std::memcpy(&net, tag, sizeof net);
        if (convertFromntohTagHeader(&host, &net) != 0) return false;
        if (host.afile_id != afileId || host.seq_no != expectedSeq) return false;
        if (host.buf_type != PL_DATA) return true;
        if (TagDataSize(host) != dataBytes) return false;
        uint64_t a, b;
        std::memcpy(&a, tag + PIPE_LINE_TAG_HEADER_SIZE, 8);
        std::memcpy(&b, tag + PIPE_LINE_TAG_HEADER_SIZE + dataBytes - 8, 8);
        return a == expectedSeq && b == expectedSeq;
    }

private:
    static void setNextOffset(char* header, uint32_t offset) {
        const uint32_t net = htonl(offset);
        std::memcpy(header + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), &net, sizeof net);
    }

    void writeTag(char* at, uint32_t type, size_t dataBytes) {
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, 8);
        h.seq_no = m_seq;
        h.buf_type = type;
        h.buf_size = static_cast<uint32_t>(dataBytes);
        h.afile_id = m_afileId;
        _PIPE_LINE_TAG_HEADER net;
        convertFromntohTagHeader(&net, &h);
        std::memcpy(at, &net, sizeof net);
        char* data = at + PIPE_LINE_TAG_HEADER_SIZE;
        if (type == PL_FS_HDR) {
            _ZN_FILE_HEADER zn;
            InitializeZNFileHeader(&zn);
            zn.version = 2;
            std::snprintf(zn.text, sizeof zn.text, "bench-file-%u", m_afileId);
            ConvertZNFileHeaderByteOrderInPlace(&zn);
            std::memcpy(data, &zn, sizeof zn);
        } else {
            const size_t span = m_pattern->size() - dataBytes;
            const size_t from = static_cast<size_t>((m_seq * 7919u) % span);
            std::memcpy(data, m_pattern->data() + from, dataBytes);
            std::memcpy(data, &m_seq, 8);
            std::memcpy(data + dataBytes - 8, &m_seq, 8);
        }
        ++m_seq;
    }

    uint32_t m_afileId;
    uint32_t m_tagBytes;
    uint64_t m_bytes;
    const std::vector<char>* m_pattern;
    bool m_headerSent = false;
    uint64_t m_sent = 0;
    uint64_t m_physical = 0;
    uint64_t m_seq = 0;
};

// ---- the mover runs

struct SiteSetup {
    std::string folder;
    std::shared_ptr<vh::site::Site> site;
    vh::site::DiskLibrary lib;
    vh::site::MediaGroup group;
};

SiteSetup makeSite(const std::string& dir, int afiles) {
    SiteSetup s;
    s.folder = dir + "/site";
    removeTree(s.folder);
    if (::mkdir(s.folder.c_str(), 0755) != 0) die("cannot create %s: %s", s.folder.c_str(), std::strerror(errno));
    if (!vh::base::CreateSiteRegistry(s.folder)) die("cannot write the settings of %s", s.folder.c_str());
    vh::site::Site::CloseCurrent();
    vh::SetCurrentSiteFolder(s.folder);
    ::setenv("VARNHOLD_SITE", s.folder.c_str(), 1);
    s.site = vh::site::Site::Current();
    if (!s.site) die("cannot open the site in %s", s.folder.c_str());

    vh::site::DiskLibrarySpec spec;
    spec.name = "BenchDiskLib";
    spec.mountPaths.push_back(s.folder + "/mp1");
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

struct MoverResult {
    Sample backup, restore;
    uint64_t physicalBytes = 0;  // bytes sent (tags with their headers)
    uint64_t restoredBytes = 0;  // bytes of the archive files' own tags handed back
    uint64_t chunkBytes = 0;     // bytes of chunk files on the volume
    size_t chunks = 0;
};

MoverResult runMover(const std::string& dir, uint64_t bytes, uint32_t tagBytes, int afiles, uint32_t pipelineBytes,
                     const std::vector<char>& pattern) {
    MoverResult r;
    SiteSetup s = makeSite(dir, afiles);

    std::vector<Stream> streams;
    for (int i = 0; i < afiles; ++i)
        streams.emplace_back(static_cast<uint32_t>(kFirstArchiveFile + i), tagBytes, bytes / static_cast<uint64_t>(afiles),
                             &pattern);
    std::vector<char> buffer(pipelineBytes + PIPE_LINE_TAG_MAX_SIZE);

    {
        Stopwatch sw;
        std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
        if (mover->Init(initParams(s, true), nullptr) != 0) die("backup Init: %s", mover->getErrorString());
        mover->EnableMux(afiles > 1);
        for (int i = 0; i < afiles; ++i) {
            DMArchiveFileInit init;
            init.archFileId = kFirstArchiveFile + i;
            std::strncpy(init.clientName, kClient, sizeof(init.clientName) - 1);
            if (mover->Create(initParams(s, true), init, nullptr) != 0)
                die("Create of archive file %d: %s", init.archFileId, mover->getErrorString());
        }
        // One pipeline buffer of each archive file in turn, as a multiplexing job sends them.
        for (bool more = true; more;) {
            more = false;
            for (int i = 0; i < afiles; ++i) {
                if (streams[i].Done()) continue;
                const size_t n = streams[i].Next(buffer, pipelineBytes);
                bool chunkClosed = false;
                unsigned long long written = 0;
                int flags = 0;
                if (mover->WritePipeLineBuffer(0, kFirstArchiveFile + i, buffer.data(), static_cast<int>(n),
                                               chunkClosed, written, flags, nullptr) != 0)
                    die("WritePipeLineBuffer: %s (error %d)", mover->getErrorString(), mover->getErrorCode());
                more = more || !streams[i].Done();
            }
        }
        for (int i = 0; i < afiles; ++i)
            if (mover->Close(kFirstArchiveFile + i, nullptr) != 0)
                die("Close of archive file %d: %s", kFirstArchiveFile + i, mover->getErrorString());
        if (mover->Destroy(nullptr) != 0) die("backup Destroy: %s", mover->getErrorString());
        mover.reset();
        r.backup = sw.Stop();
    }
    for (const auto& st : streams) r.physicalBytes += st.PhysicalBytes();
    for (const auto& c : s.site->Chunks(s.group.copyId))
        if (c.phase == 2) ++r.chunks;
    const std::string mountPath = s.folder + "/mp1";
    r.chunkBytes = treeBytes(mountPath, "CHUNK_");

    // Each archive file is restored on its own from a cold cache, as restores come.
    std::vector<char> tag(PIPE_LINE_TAG_MAX_SIZE);
    for (int i = 0; i < afiles; ++i) {
        dropTreeFromCache(mountPath);
        const uint32_t afId = static_cast<uint32_t>(kFirstArchiveFile + i);
        Stopwatch sw;
        std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
        if (mover->Init(initParams(s, false), nullptr) != 0) die("restore Init: %s", mover->getErrorString());
        DMOpenArchiveParams open;
        open.archFileId = static_cast<int32_t>(afId);
        open.archiveGroupId = 1;
        open.copyId = s.group.copyId;
        open.quenfieldId = 2;
        if (mover->Open(open) != 0) die("Open of archive file %u: %s", afId, mover->getErrorString());
        uint64_t seq = 0;
        for (;;) {
            const int n = mover->ReadOneTagHeaderAndData(tag.data());
            if (n < 0) die("restore of archive file %u: %s (error %d)", afId, mover->getErrorString(),
                           mover->getErrorCode());
            if (n == 0) break;
            uint32_t type;
            std::memcpy(&type, tag.data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), 4);
            if (ntohl(type) == PL_SDM_PADDING) continue;
            const uint32_t dataBytes = static_cast<uint32_t>(n) - PIPE_LINE_TAG_HEADER_SIZE;
            if (!Stream::Check(tag.data(), afId, seq, dataBytes))
                die("restore of archive file %u: tag %" PRIu64 " came back wrong", afId, seq);
            ++seq;
            r.restoredBytes += static_cast<uint64_t>(n);
        }
        mover->Destroy(nullptr);
        mover.reset();
        const Sample one = sw.Stop();
        r.restore.wall += one.wall;
        r.restore.cpu += one.cpu;
        if (seq != streams[i].SeqCount())
            die("restore of archive file %u gave %" PRIu64 " tags of %" PRIu64, afId, seq, streams[i].SeqCount());
    }

    s.site.reset();
    vh::site::Site::CloseCurrent();
    removeTree(s.folder);
    return r;
}

// ---- report

double mbps(uint64_t bytes, const Sample& s) { return s.wall > 0 ? static_cast<double>(bytes) / 1e6 / s.wall : 0; }
double cpuPerGB(uint64_t bytes, const Sample& s) { return static_cast<double>(bytes) > 0 ? s.cpu / (static_cast<double>(bytes) / 1e9) : 0; }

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
    std::printf("machine: %s, %ld cpus, %s %s; load average %.2f at start\n", cpu.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN),
                u.sysname, u.release, loadAverage());
    std::printf("data folder: %s (baseline and disk library on the same file system)\n", o.dir.c_str());
    std::printf("volume block %u KiB, pipeline buffers of %u KiB, %.2f GiB per case\n\n", kBlockSize / 1024,
                o.pipelineBytes / 1024, static_cast<double>(o.bytes) / (1ULL << 30));
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_ThroughputBench [--gib N | --mib N] [--dir FOLDER] [--tags 64,4] [--afiles 1,4]\n"
                 "                             [--pipeline-kib 256] [--log-level N] [--no-sync-case] [--repeat N] [--keep]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--gib") o.bytes = static_cast<uint64_t>(std::atof(value()) * (1ULL << 30));
        else if (a == "--mib") o.bytes = static_cast<uint64_t>(std::atof(value()) * (1ULL << 20));
        else if (a == "--dir") o.dir = value();
        else if (a == "--tags") o.tagKiB = parseList(value());
        else if (a == "--afiles") o.afiles = parseList(value());
        else if (a == "--pipeline-kib") o.pipelineBytes = static_cast<uint32_t>(std::atoi(value())) * 1024;
        else if (a == "--log-level") g_logLevel = std::atoi(value());
        else if (a == "--no-sync-case") o.noSyncCase = true;
        else if (a == "--keep") o.keep = true;
        else if (a == "--repeat") o.repeat = std::max(1, std::atoi(value()));
        else usage();
    }
    for (int k : o.tagKiB)
        if (k * 1024 > PIPE_LINE_TAG_MAX_SIZE || k * 1024 <= PIPE_LINE_TAG_HEADER_SIZE + 16) die("tag size %d KiB out of range", k);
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
    g_logFile = std::fopen(logPath.c_str(), "w");

    // 64 MiB of pseudo-random bytes that tags and baseline blocks are cut from.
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
    std::printf("%-32s %9s %9s %8s | %9s %9s %8s | %6s %6s %5s\n", "case", "write", "", "", "read", "", "", "ratio",
                "", "load");
    std::printf("%-32s %9s %9s %8s | %9s %9s %8s | %6s %6s %5s\n", "", "MB/s", "CPU s/GB", "s", "MB/s", "CPU s/GB", "s",
                "backup", "rest.", "");
    std::fflush(stdout);

    struct Case {
        int tagKiB, afiles;
        bool sync;
    };
    std::vector<Case> cases;
    for (int t : o.tagKiB)
        for (int a : o.afiles) cases.push_back({t, a, true});
    if (o.noSyncCase) cases.push_back({o.tagKiB.front(), o.afiles.front(), false});

    // Rates count the bytes the host sent and got back (tags with their headers).
    struct Row {
        double baseWrite, baseWriteCpu, baseRead, baseReadCpu;
        double backup, backupCpu, restore, restoreCpu;
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    bool failed = false;
    std::vector<std::pair<std::string, std::vector<Row>>> summary;
    for (const Case& c : cases) {
        char name[64];
        std::snprintf(name, sizeof name, "  mover %2d KiB tags, %d AF%s", c.tagKiB, c.afiles, c.sync ? "" : " nosync");
        std::vector<Row> rows;
        for (int round = 0; round < o.repeat; ++round) {
            const uint64_t bytes = o.bytes;
            // The baseline runs right before each mover run, so both see the same disk and load.
            const Pair base = runBaseline(o.dir, bytes, pattern);
            std::printf("%-32s %9.1f %9.3f %8.2f | %9.1f %9.3f %8.2f | %6s %6s %5.1f\n", "  baseline write/read",
                        mbps(bytes, base.write), cpuPerGB(bytes, base.write), base.write.wall, mbps(bytes, base.read),
                        cpuPerGB(bytes, base.read), base.read.wall, "", "", loadAverage());
            std::fflush(stdout);

            vh::fs::SetSyncToDisk(c.sync);
            const MoverResult m =
                runMover(o.dir, bytes, static_cast<uint32_t>(c.tagKiB) * 1024, c.afiles, o.pipelineBytes, pattern);
            vh::fs::SetSyncToDisk(true);
            Row row;
            row.baseWrite = mbps(bytes, base.write);
            row.baseWriteCpu = cpuPerGB(bytes, base.write);
            row.baseRead = mbps(bytes, base.read);
            row.baseReadCpu = cpuPerGB(bytes, base.read);
            row.backup = mbps(m.physicalBytes, m.backup);
            row.backupCpu = cpuPerGB(m.physicalBytes, m.backup);
            row.restore = mbps(m.restoredBytes, m.restore);
            row.restoreCpu = cpuPerGB(m.restoredBytes, m.restore);
            rows.push_back(row);
            std::printf("%-32s %9.1f %9.3f %8.2f | %9.1f %9.3f %8.2f | %6.2f %6.2f %5.1f\n", name, row.backup,
                        row.backupCpu, m.backup.wall, row.restore, row.restoreCpu, m.restore.wall,
                        row.backup / row.baseWrite, row.restore / row.baseRead, loadAverage());
            std::printf("%-32s %zu chunk(s) committed, %.1f MiB of chunk files for %.1f MiB sent; %.1f MiB restored, "
                        "%.1f MiB of chunk files read to restore them\n",
                        "", m.chunks, static_cast<double>(m.chunkBytes) / 1048576,
                        static_cast<double>(m.physicalBytes) / 1048576, static_cast<double>(m.restoredBytes) / 1048576,
                        static_cast<double>(m.chunkBytes) * c.afiles / 1048576);
            std::fflush(stdout);
            if (m.restoredBytes != m.physicalBytes) failed = true;
        }
        summary.emplace_back(name, rows);
    }

    std::printf("\nsummary (median of %d round(s)); ratio = mover MB/s / baseline MB/s of the same round(s)\n", o.repeat);
    std::printf("%-32s %9s %9s | %9s %9s | %9s %9s | %9s %9s | %6s %6s\n", "case", "base wr", "CPU s/GB", "backup",
                "CPU s/GB", "base rd", "CPU s/GB", "restore", "CPU s/GB", "backup", "rest.");
    for (const auto& e : summary) {
        std::vector<double> v[8];
        for (const Row& r : e.second) {
            const double f[8] = {r.baseWrite, r.baseWriteCpu, r.backup, r.backupCpu,
                                 r.baseRead,  r.baseReadCpu,  r.restore, r.restoreCpu};
            for (int k = 0; k < 8; ++k) v[k].push_back(f[k]);
        }
        double m[8];
        for (int k = 0; k < 8; ++k) m[k] = median(v[k]);
        std::printf("%-32s %9.1f %9.3f | %9.1f %9.3f | %9.1f %9.3f | %9.1f %9.3f | %6.2f %6.2f\n", e.first.c_str(),
                    m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[2] / m[0], m[6] / m[4]);
    }
    std::printf("\nhost log: %llu line(s) at level <= %d in %s\n", g_logLines, g_logLevel, logPath.c_str());
    if (g_logFile != nullptr) std::fclose(g_logFile);
    if (!o.keep) {
        ::unlink(logPath.c_str());
        ::unlink((o.dir + "/EvDebug.log").c_str());
        ::rmdir(o.dir.c_str());
    }
    return failed ? 1 : 0;
}
