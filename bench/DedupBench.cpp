// Deduplication benchmark: backups and restores through the deduplicating data mover
// against the plain system calls and the plain disk mover, in paired runs
// (bench/PairedTiming.h), on one file system.
//
// The stream is a single archive file of 1 MiB objects, each in tags of 64 KiB (header
// included) and closed by its signature tag, one pipeline buffer an object, as a client
// that deduplicates at the source sends it. Every stream is built and signed before the
// timed part: the client hashes, not the mover, so the figures are the mover's.
//
//   backup, all new        a fresh store; every object is new
//   backup, all duplicate  the store already holds the stream; nothing new is stored
//   backup, half duplicate every other object is one the store holds (interleaved)
//   restore, all new       the all-new backup read back
//   restore, half dup      the half-duplicate backup read back
// and, for reference, the plain disk mover's backup and restore of the same stream.
// Each candidate's baseline is the plain syscalls on the same bytes: write(2) of the
// stream into one file and fsync, or read(2) of that file from the disk (page cache
// dropped). The deduplication cases run at database latency 0 and 1 ms.
//
// Reported per case: MB/s of both sides, the median candidate/baseline ratio of the
// pairs with its spread, user and system CPU seconds per GB, container bytes the run
// added to the store and the calls the store's database received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "bench/BenchHost.h"
#include "bench/PairedTiming.h"
#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "platform/util/SiteFolder.h"

using vhbench::Die;

namespace {

constexpr size_t kObjectBytes = 1048576;
constexpr size_t kTagData = 65536 - PIPE_LINE_TAG_HEADER_SIZE;  // 64 KiB tags, header included
constexpr uint32_t kDedupable = 0x1;
constexpr uint32_t kBlockSize = 64 * 1024;
constexpr int64_t kJobId = 6001;
constexpr const char* kClient = "benchclient";
constexpr uint32_t kEngineId = 1;

// One object: its pipeline buffer (data tags and signature tag), built once.
struct Stream {
    std::vector<std::shared_ptr<std::vector<char>>> buffers;
    uint64_t dataBytes = 0;
    uint64_t streamBytes = 0;
};

// Object `seed`'s bytes: a fast pattern, distinct for every seed.
void FillObject(uint64_t seed, std::vector<char>& out) {
    out.resize(kObjectBytes);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
}

void PutHeader(std::vector<char>& buf, size_t at, uint32_t type, uint32_t size, uint32_t flags, uint32_t afId,
               uint64_t seq, size_t next) {
    _PIPE_LINE_TAG_HEADER h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    h.buf_type = type;
    h.buf_size = size;
    h.flags = flags;
    h.afile_id = afId;
    h.seq_no = seq;
    h.next_offset = static_cast<uint32_t>(next);
    _PIPE_LINE_TAG_HEADER net;
    convertFromntohTagHeader(&net, &h);
    std::memcpy(buf.data() + at, &net, sizeof net);
}

// The pipeline buffer of one object, signed with SHA-256 (padded to the field).
std::shared_ptr<std::vector<char>> BuildObject(uint64_t seed, uint32_t afId) {
    std::vector<char> data;
    FillObject(seed, data);
    const size_t tags = (data.size() + kTagData - 1) / kTagData;
    auto buf = std::make_shared<std::vector<char>>(data.size() + (tags + 1) * PIPE_LINE_TAG_HEADER_SIZE +
                                                   sizeof(SPlSignatureBuffer));
    size_t at = 0;
    for (size_t pos = 0; pos < data.size(); pos += kTagData) {
        const size_t n = std::min(kTagData, data.size() - pos);
        PutHeader(*buf, at, PL_DATA, static_cast<uint32_t>(n), kDedupable, 0, 0, at + PIPE_LINE_TAG_HEADER_SIZE + n);
        std::memcpy(buf->data() + at + PIPE_LINE_TAG_HEADER_SIZE, data.data() + pos, n);
        at += PIPE_LINE_TAG_HEADER_SIZE + n;
    }
    SPlSignatureBuffer sig;
    sig.TagHdrCount = static_cast<uint32_t>(tags);
    sig.DataSize = data.size();
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), sig.Signature, &len, EVP_sha256(), nullptr);
    ConvertByteOrder(&sig);
    PutHeader(*buf, at, PL_FS_SIGNATURE, sizeof sig, 0, afId, 0, 0);
    std::memcpy(buf->data() + at + PIPE_LINE_TAG_HEADER_SIZE, &sig, sizeof sig);
    return buf;
}

// Builds the objects of `seeds` on all cores.
Stream BuildStream(const std::vector<uint64_t>& seeds, uint32_t afId) {
    Stream s;
    s.buffers.resize(seeds.size());
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (size_t i = t; i < seeds.size(); i += threads) s.buffers[i] = BuildObject(seeds[i], afId);
        });
    }
    for (auto& t : pool) t.join();
    for (const auto& b : s.buffers) s.streamBytes += b->size();
    s.dataBytes = seeds.size() * kObjectBytes;
    return s;
}

// ---- the site

struct Site {
    std::string folder;
    std::shared_ptr<vh::site::Site> site;
    vh::site::DedupDiskLibrary dedup;
    vh::site::DiskLibrary disk;
    vh::site::MediaGroup diskGroup;
    int64_t nextAf = 401;
};

void CloseSite(Site& s) {
    s.site.reset();
    vh::site::Site::CloseCurrent();
}

Site MakeSite(const std::string& dir, int64_t latencyMs) {
    Site s;
    s.folder = dir + "/site";
    vh::site::Site::CloseCurrent();
    vhbench::RemoveTree(s.folder);
    if (::mkdir(s.folder.c_str(), 0755) != 0) Die("cannot create %s: %s", s.folder.c_str(), std::strerror(errno));
    if (!vh::base::CreateSiteRegistry(s.folder)) Die("cannot write the settings of %s", s.folder.c_str());
    vh::SetCurrentSiteFolder(s.folder);
    ::setenv("VARNHOLD_SITE", s.folder.c_str(), 1);
    s.site = vh::site::Site::Current();
    if (!s.site) Die("cannot open the site in %s", s.folder.c_str());
    vh::site::DedupDiskLibrarySpec spec;
    spec.disk.name = "BenchDedupLib";
    spec.disk.mountPaths = {s.folder + "/dmp1"};
    spec.disk.blockSizeKB = static_cast<int>(kBlockSize / 1024);
    spec.dedupBlockSize = kObjectBytes;
    spec.engineId = kEngineId;
    s.dedup = vh::site::AddDedupDiskLibrary(*s.site, spec);
    vh::site::DedupLatency lat;
    lat.fixedMs = latencyMs;
    vh::site::SetDedupLatency(*s.site, kEngineId, lat);
    vh::site::DiskLibrarySpec plain;
    plain.name = "BenchDiskLib";
    plain.mountPaths = {s.folder + "/mp1"};
    plain.blockSizeKB = static_cast<int>(kBlockSize / 1024);
    s.disk = s.site->AddDiskLibrary(plain);
    s.diskGroup = s.site->AddMediaGroup(s.disk.libraryId, "BenchMG");
    vh::site::JobSpec job;
    job.jobId = kJobId;
    job.opType = 1;
    job.client = kClient;
    s.site->AddJob(job);
    return s;
}

DMInitParams InitParams(const vh::site::MediaGroup& g, bool write, bool dedup) {
    DMInitParams p;
    p.mediaGroupId = g.mediaGroupId;
    p.copyId = g.copyId;
    p.quenfieldId = 2;
    p.archiveGroupId = 1;
    p.streamId = 7;
    p.jobId = kJobId;
    p.writeMode = write;
    p.dedupDeviceParam = dedup ? 1 : 0;
    std::strncpy(p.varnholdClientName, kClient, sizeof(p.varnholdClientName) - 1);
    return p;
}

DataMoverBase* NewMover(bool dedup) {
    return dedup ? static_cast<DataMoverBase*>(new DataMoverSingleInstancer(true, false)) : new DataMoverBase;
}

// Backs `stream` up as a new archive file; its id.
int64_t Backup(Site& s, const Stream& stream, bool dedup) {
    const vh::site::MediaGroup& g = dedup ? s.dedup.group : s.diskGroup;
    const int64_t af = s.nextAf++;
    vh::site::ArchiveFileSpec spec;
    spec.id = af;
    spec.jobId = kJobId;
    spec.clientName = kClient;
    s.site->AddArchiveFile(spec);
    std::unique_ptr<DataMoverBase> mover(NewMover(dedup));
    const DMInitParams p = InitParams(g, true, dedup);
    if (mover->Init(p, nullptr) != 0) Die("backup Init: %s", mover->getErrorString());
    DMArchiveFileInit init;
    init.archFileId = static_cast<int32_t>(af);
    std::strncpy(init.clientName, kClient, sizeof(init.clientName) - 1);
    if (mover->Create(p, init, nullptr) != 0) Die("Create: %s", mover->getErrorString());
    // The archive file's id goes into the signature tags, which carry it.
    std::vector<char> buf;
    for (const auto& b : stream.buffers) {
        buf.assign(b->begin(), b->end());
        const size_t sigAt = buf.size() - sizeof(SPlSignatureBuffer) - PIPE_LINE_TAG_HEADER_SIZE;
        const uint32_t netAf = htonl(static_cast<uint32_t>(af));
        std::memcpy(buf.data() + sigAt + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), &netAf, 4);
        bool chunkClosed = false;
        unsigned long long written = 0;
        int flags = 0;
        if (mover->WritePipeLineBuffer(0, static_cast<int>(af), buf.data(), static_cast<int>(buf.size()), chunkClosed,
                                       written, flags, nullptr) != 0)
            Die("WritePipeLineBuffer: %s (error %d)", mover->getErrorString(), mover->getErrorCode());
    }
    if (mover->Close(static_cast<int>(af), nullptr) != 0) Die("Close: %s", mover->getErrorString());
    if (mover->Destroy(nullptr) != 0) Die("backup Destroy: %s", mover->getErrorString());
    return af;
}

// Reads archive file `af` back; the data bytes of its data tags.
uint64_t Restore(Site& s, int64_t af, bool dedup) {
    const vh::site::MediaGroup& g = dedup ? s.dedup.group : s.diskGroup;
    std::unique_ptr<DataMoverBase> mover(NewMover(dedup));
    if (mover->Init(InitParams(g, false, dedup), nullptr) != 0) Die("restore Init: %s", mover->getErrorString());
    DMOpenArchiveParams open;
    open.archFileId = static_cast<int32_t>(af);
    open.archiveGroupId = 1;
    open.copyId = g.copyId;
    open.quenfieldId = 2;
    if (mover->Open(open) != 0) Die("Open: %s", mover->getErrorString());
    std::vector<char> buf(PIPE_LINE_TAG_MAX_SIZE + 1024);
    uint64_t data = 0;
    for (;;) {
        DMReadParams hp;
        hp.readTagHeader = true;
        hp.physicalBytesToBeRead = PIPE_LINE_TAG_HEADER_SIZE;
        if (mover->Read(buf.data(), hp, false) != 0) Die("Read of a header: %s", mover->getErrorString());
        if (hp.physicalBytesRead == 0) break;
        _PIPE_LINE_TAG_HEADER net, h;
        std::memcpy(&net, buf.data(), sizeof net);
        if (convertFromntohTagHeader(&h, &net) != 0) Die("a tag came back without its mark");
        const uint32_t size = TagDataSize(h);
        if (size == 0) continue;
        DMReadParams dp;
        dp.readTagHeader = false;
        dp.physicalBytesToBeRead = static_cast<int32_t>(size);
        dp.logicalBytesToBeRead = static_cast<int32_t>(h.buf_size);
        if (mover->Read(buf.data() + PIPE_LINE_TAG_HEADER_SIZE, dp, false) != 0 ||
            dp.physicalBytesRead != static_cast<int32_t>(size))
            Die("Read of data: %s", mover->getErrorString());
        if (h.buf_type == PL_DATA) data += size;
    }
    if (mover->Destroy(nullptr) != 0) Die("restore Destroy: %s", mover->getErrorString());
    return data;
}

// ---- the plain baselines

uint64_t PlainWrite(const std::string& path, const Stream& stream) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create %s: %s", path.c_str(), std::strerror(errno));
    uint64_t total = 0;
    for (const auto& b : stream.buffers) {
        size_t done = 0;
        while (done < b->size()) {
            const ssize_t n = ::write(fd, b->data() + done, b->size() - done);
            if (n <= 0) Die("write %s: %s", path.c_str(), std::strerror(errno));
            done += static_cast<size_t>(n);
        }
        total += b->size();
    }
    if (::fsync(fd) != 0) Die("fsync %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    return total;
}

uint64_t PlainRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<char> buf(kObjectBytes);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) Die("read %s: %s", path.c_str(), std::strerror(errno));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return total;
}

// ---- the cases

struct Options {
    uint64_t bytes = 2ULL << 30;
    std::string dir;
    int pairs = 3;
    std::vector<int> latencies = {0, 1};
    bool backups = true;
    bool restores = true;
};

struct CaseFigures {
    vhbench::PairedResult paired;
    uint64_t containerBytes = 0;  // added by the last candidate run
    size_t dbCalls = 0;           // received by the database in the last candidate run
};

void PrintCase(const CaseFigures& c) {
    vhbench::PrintPaired(stdout, c.paired);
    std::printf("    container bytes added %llu, database calls %zu\n", static_cast<unsigned long long>(c.containerBytes),
                c.dbCalls);
    std::fflush(stdout);
}

size_t DbCalls(Site& s) { return vh::site::DedupCalls(*s.site, kEngineId).size(); }

uint64_t Containers(Site& s) { return vhbench::TreeBytes(s.folder + "/dmp1", "SFILE_CONTAINER_"); }

}  // namespace

int main(int argc, char** argv) {
    vhbench::SetProgramName("bench_DedupBench");
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) Die("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--gib") {
            o.bytes = static_cast<uint64_t>(std::atof(value()) * (1ULL << 30));
        } else if (a == "--mib") {
            o.bytes = static_cast<uint64_t>(std::atof(value()) * (1ULL << 20));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--pairs") {
            o.pairs = std::atoi(value());
        } else if (a == "--latency") {
            o.latencies = {std::atoi(value())};
        } else if (a == "--backups-only") {
            o.restores = false;
        } else if (a == "--restores-only") {
            o.backups = false;
        } else {
            std::fprintf(stderr,
                         "usage: bench_DedupBench --dir FOLDER [--gib N | --mib N] [--pairs N] [--latency MS]\n"
                         "                        [--backups-only | --restores-only]\n");
            return 2;
        }
    }
    if (o.dir.empty()) Die("--dir is needed");
    if (o.pairs < 1) Die("--pairs needs 1 or more");
    const size_t objects = std::max<size_t>(2, static_cast<size_t>(o.bytes / kObjectBytes) & ~size_t(1));
    ::mkdir(o.dir.c_str(), 0755);
    vhbench::OpenHostLog(o.dir + "/bench.log", 1);

    // The streams, built and signed before anything is timed.
    std::vector<uint64_t> seedsA, seedsHalf;
    for (size_t i = 0; i < objects; ++i) {
        seedsA.push_back(1000000 + i);
        seedsHalf.push_back(i % 2 == 0 ? 1000000 + i : 5000000 + i);  // every other object is new
    }
    std::printf("building %zu objects of 1 MiB (SHA-256 signatures) ...\n", objects);
    std::fflush(stdout);
    const Stream a = BuildStream(seedsA, 0);
    const Stream half = BuildStream(seedsHalf, 0);
    std::printf("stream %.1f MB of data in %.1f MB of pipeline buffers; %d measured pairs after 1 warm-up pair; "
                "load %.2f\n\n",
                a.dataBytes / 1e6, a.streamBytes / 1e6, o.pairs, vhbench::LoadAverage());
    vhbench::PrintPairedHeader(stdout);

    const std::string plainFile = o.dir + "/plain-stream";
    vhbench::PairedOptions po;
    po.pairs = o.pairs;
    po.bytes = a.streamBytes;
    po.progress = stderr;
    vhbench::Side plainWrite{[&] { ::unlink(plainFile.c_str()); }, [&](uint64_t) { return PlainWrite(plainFile, a); }};
    vhbench::Side plainRead{[&] { vhbench::DropFromCache(plainFile); }, [&](uint64_t) { return PlainRead(plainFile); }};

    for (int latency : o.latencies) {
        // Each candidate run starts from the store its case needs; the preparation is
        // not timed.
        Site site;
        CaseFigures fig;
        size_t callsBefore = 0;
        uint64_t containersBefore = 0;
        const auto fresh = [&] {
            CloseSite(site);
            site = MakeSite(o.dir, latency);
        };
        const auto holdingA = [&] {
            fresh();
            Backup(site, a, true);
            vhbench::DropTreeFromCache(site.folder);
        };
        const auto mark = [&] {
            callsBefore = DbCalls(site);
            containersBefore = Containers(site);
        };
        const auto finish = [&] {
            fig.dbCalls = DbCalls(site) - callsBefore;
            const uint64_t now = Containers(site);
            fig.containerBytes = now > containersBefore ? now - containersBefore : 0;
        };
        const std::string at = " (db latency " + std::to_string(latency) + " ms)";
        if (o.backups) {
            struct BackupCase {
                std::string name;
                std::function<void()> prepare;
                const Stream* stream;
            };
            const BackupCase cases[] = {
                {"dedup backup, all new" + at, fresh, &a},
                {"dedup backup, all duplicate" + at, holdingA, &a},
                {"dedup backup, half duplicate" + at, holdingA, &half},
            };
            for (const BackupCase& c : cases) {
                vhbench::Side cand{[&] {
                                       c.prepare();
                                       mark();
                                   },
                                   [&](uint64_t) {
                                       Backup(site, *c.stream, true);
                                       finish();
                                       return c.stream->streamBytes;
                                   }};
                fig.paired = vhbench::RunPaired(c.name, cand, plainWrite, po);
                PrintCase(fig);
            }
        }
        if (o.restores) {
            // Built once for every pair: a restore changes nothing in the store.
            fresh();
            const int64_t afA = Backup(site, a, true);
            const int64_t afHalf = Backup(site, half, true);
            PlainWrite(plainFile, a);
            struct RestoreCase {
                std::string name;
                int64_t af;
                const Stream* stream;
            };
            const RestoreCase cases[] = {
                {"dedup restore, all new" + at, afA, &a},
                {"dedup restore, half duplicate" + at, afHalf, &half},
            };
            for (const RestoreCase& c : cases) {
                vhbench::Side cand{[&] {
                                       vhbench::DropTreeFromCache(site.folder);
                                       mark();
                                   },
                                   [&](uint64_t) {
                                       const uint64_t got = Restore(site, c.af, true);
                                       if (got != c.stream->dataBytes)
                                           Die("%s: %llu data bytes came back, %llu were backed up", c.name.c_str(),
                                               static_cast<unsigned long long>(got),
                                               static_cast<unsigned long long>(c.stream->dataBytes));
                                       finish();
                                       return c.stream->streamBytes;
                                   }};
                fig.paired = vhbench::RunPaired(c.name, cand, plainRead, po);
                PrintCase(fig);
            }
        }
        CloseSite(site);
    }

    // The plain disk mover on the same stream, for reference. Each run starts from an
    // empty site, as the dedup "all new" case and the plain write do: a site that kept
    // every earlier run's 2 GiB would time the page cache's reclaim, not the mover.
    if (o.backups) {
        Site site;
        CaseFigures fig;
        vhbench::Side cand{[&] {
                               CloseSite(site);
                               site = MakeSite(o.dir, 0);
                           },
                           [&](uint64_t) {
                               Backup(site, a, false);
                               return a.streamBytes;
                           }};
        fig.paired = vhbench::RunPaired("disk mover backup", cand, plainWrite, po);
        PrintCase(fig);
        CloseSite(site);
    }
    vhbench::CloseHostLog();
    vhbench::RemoveTree(o.dir + "/site");
    ::unlink(plainFile.c_str());
    std::printf("\nload %.2f\n", vhbench::LoadAverage());
    return 0;
}
