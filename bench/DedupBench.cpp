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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchHost.h"
#include "bench/DedupBenchStore.h"
#include "bench/PairedTiming.h"
#include "platform/site/SiteDedup.h"

using vhbench::Die;
using Site = vhbench::DedupSite;
using Stream = vhbench::DedupStream;

namespace {

constexpr size_t kObjectBytes = vhbench::kDedupObjectBytes;
constexpr uint32_t kEngineId = vhbench::kDedupEngineId;

Stream BuildStream(const std::vector<uint64_t>& seeds, uint32_t afId) { return vhbench::BuildDedupStream(seeds, afId); }
void CloseSite(Site& s) { vhbench::CloseDedupSite(s); }
Site MakeSite(const std::string& dir, int64_t latencyMs) { return vhbench::MakeDedupSite(dir, latencyMs); }
int64_t Backup(Site& s, const Stream& stream, bool dedup) { return vhbench::DedupBackup(s, stream, dedup); }
uint64_t Restore(Site& s, int64_t af, bool dedup) { return vhbench::DedupRestore(s, af, dedup); }
uint64_t PlainWrite(const std::string& path, const Stream& stream) { return vhbench::PlainStreamWrite(path, stream); }
uint64_t PlainRead(const std::string& path) { return vhbench::PlainFileRead(path); }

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
