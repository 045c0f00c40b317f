// Look-ahead benchmark: the restore of a fragmented deduplicated store through the
// deduplicating data mover, without and with the look-ahead reader, against plain reads
// of the same bytes, in paired runs (bench/PairedTiming.h).
//
// The store is made fragmented by design. A chain of backups is taken, each of the same
// number of objects; every object of a backup is, by a seeded coin, either new or one of
// the previous backup's objects (from another place in it), so about half of each backup
// is new and the last backup's objects lie in the chunks and containers of every backup
// before it. Chunks are small ("DMMBCHUNKSIZE"), so the links of the last backup spread
// over many chunks. Then, as if the older backups had aged away, every other container
// that holds objects the last backup does not use is compacted: those objects are cut
// out, and the kept ones are found through the container's compaction map.
//
// The timed part restores the last backup:
//   dedup restore                the mover opens every object's container itself
//   look-ahead, slots N KiB      the look-ahead reader reads the containers ahead of the
//                                mover in runs of N KiB slots ("SILookAheadAsyncIOBlockSizeKB")
// each against read(2) of a file holding the same stream bytes; before every run the
// store's files and that file are dropped from the page cache. Reported per case: MB/s of
// both sides, the median ratio to the plain reads with its spread, user and system CPU
// seconds per GB, the peak resident size the restore added, and the bytes the process
// read per data byte restored.
//
// A disk whose random reads cost little (an SSD, or a virtual disk over the host's cache)
// hides what fragmentation costs. With --latency-us the store's reads pay a fixed wait
// whenever they do not continue the last read of their file, as on a disk array or
// network storage that serves requests in parallel (the file-system library's Delay
// fault); each latency is run without and with the look-ahead, and the number of reads
// that waited is reported.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "bench/BenchHost.h"
#include "bench/DedupBenchStore.h"
#include "bench/PairedTiming.h"
#include "platform/base/EvEvent.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/SFileFormatHelpers.h"

namespace fs = std::filesystem;
using vhbench::Die;

namespace {

struct Options {
    uint64_t bytes = 512ull << 20;   // per backup
    size_t objectKiB = 256;
    int backups = 8;
    uint64_t chunkMB = 16;
    int pairs = 3;
    std::vector<int> slotsKiB = {128, 256};
    std::vector<int> latenciesUs = {0};
    std::string dir;
};

void SetSetting(const char* name, uint64_t value) {
    EvEvent event;
    TLPlatformInfo info(&event);
    if (!info.setNumber("Varnhold", name, value)) Die("cannot set %s", name);
}

// The seeds of each backup of the chain: the first all new, each later one half new,
// half taken from the backup before it (from a shifted place, so that neighbours in a
// backup come from far apart in the store).
std::vector<std::vector<uint64_t>> ChainSeeds(size_t objects, int backups) {
    std::vector<std::vector<uint64_t>> chain;
    uint64_t next = 1000000;
    uint64_t coin = 0x2545F4914F6CDD1Dull;
    for (int b = 0; b < backups; ++b) {
        std::vector<uint64_t> seeds(objects);
        for (size_t i = 0; i < objects; ++i) {
            coin ^= coin << 13;
            coin ^= coin >> 7;
            coin ^= coin << 17;
            const bool old = b > 0 && (coin & 1) != 0;
            seeds[i] = old ? chain.back()[(i * 7 + static_cast<size_t>(b) * 13) % objects] : next++;
        }
        chain.push_back(seeds);
    }
    return chain;
}

// The chunk folder of every chunk below the store's mount path.
std::map<uint64_t, std::string> ChunkFolders(const std::string& mountPath) {
    std::map<uint64_t, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(mountPath)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && name.rfind("CHUNK_", 0) == 0) out[std::strtoull(name.c_str() + 6, nullptr, 10)] = e.path();
    }
    return out;
}

// Cuts the objects the last backup does not use out of every other container that has
// any; the number of containers compacted.
size_t CompactAgedContainers(vhbench::DedupSite& s, const std::set<std::string>& used) {
    const std::map<uint64_t, std::string> folders = ChunkFolders(s.folder + "/dmp1");
    std::map<std::string, std::vector<SSFileRange>> drops;
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*s.site, vhbench::kDedupEngineId)) {
        if (used.count(std::string(reinterpret_cast<const char*>(p.record.Signature), 64)) != 0) continue;
        const auto f = folders.find(p.record.ChunkId);
        if (f == folders.end()) Die("no folder for chunk %llu", static_cast<unsigned long long>(p.record.ChunkId));
        const std::string path =
            f->second + "/" + SingleInstancer_FS::GetSFileContainerName(static_cast<uint32_t>(p.record.ObjectOffset >> 32));
        drops[path].push_back(
            SSFileRange(p.record.ObjectOffset & 0xFFFFFFFFull, p.record.Size + 96ull * p.record.TagHdrs + 192));
    }
    size_t compacted = 0, index = 0;
    for (auto& c : drops) {
        if (index++ % 2 != 0) continue;
        CSFileCompactionMap map(nullptr, 0);
        int rc = -1;
        const std::string after = vh::test::CompactContainer(vh::test::ReadBytes(c.first), map, c.second, &rc);
        if (rc != 0) Die("cannot compact %s", c.first.c_str());
        vh::test::WriteBytes(c.first, after);
        ++compacted;
    }
    return compacted;
}

// "128,256" as numbers.
std::vector<int> NumberList(std::string list) {
    std::vector<int> out;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        out.push_back(std::atoi(list.substr(0, comma).c_str()));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    return out;
}

// Peak resident size of the process since the last reset, in KiB; resets it again.
long PeakResidentKiB(bool reset) {
    long kib = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) kib = std::atol(line.c_str() + 6);
    }
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    return kib;
}

// Bytes this process has read through read(2) and its kin so far, page cache or not.
uint64_t BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vhbench::SetProgramName("bench_LookAheadBench");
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
        } else if (a == "--backups") {
            o.backups = std::atoi(value());
        } else if (a == "--object-kib") {
            o.objectKiB = static_cast<size_t>(std::atoi(value()));
        } else if (a == "--chunk-mb") {
            o.chunkMB = static_cast<uint64_t>(std::atoi(value()));
        } else if (a == "--slots") {
            o.slotsKiB = NumberList(value());
        } else if (a == "--latency-us") {
            o.latenciesUs = NumberList(value());
        } else if (a == "--pairs") {
            o.pairs = std::atoi(value());
        } else if (a == "--dir") {
            o.dir = value();
        } else {
            std::fprintf(stderr,
                         "usage: bench_LookAheadBench --dir FOLDER [--gib N | --mib N] [--backups N] [--object-kib N]\n"
                         "                            [--chunk-mb N] [--slots 128,256] [--latency-us 0,2000] [--pairs N]\n");
            return 2;
        }
    }
    if (o.dir.empty()) Die("--dir is needed");
    if (o.pairs < 1 || o.backups < 2 || o.objectKiB < 1 || o.chunkMB < 1) Die("bad options");
    const size_t objectBytes = o.objectKiB * 1024;
    const size_t objects = std::max<size_t>(4, static_cast<size_t>(o.bytes / objectBytes));
    ::mkdir(o.dir.c_str(), 0755);
    vhbench::OpenHostLog(o.dir + "/bench.log", 1);

    std::printf("building %d backups of %zu objects of %zu KiB ...\n", o.backups, objects, o.objectKiB);
    std::fflush(stdout);
    const std::vector<std::vector<uint64_t>> chain = ChainSeeds(objects, o.backups);
    vhbench::DedupSite site = vhbench::MakeDedupSite(o.dir, 0);
    SetSetting("DMMBCHUNKSIZE", o.chunkMB);
    int64_t lastAf = 0;
    vhbench::DedupStream last;
    for (const std::vector<uint64_t>& seeds : chain) {
        last = vhbench::BuildDedupStream(seeds, 0, objectBytes);
        lastAf = vhbench::DedupBackup(site, last, true);
    }
    std::set<std::string> used;
    for (uint64_t seed : chain.back()) used.insert(vhbench::DedupObjectSignature(seed, objectBytes));
    std::set<uint64_t> chunksOfLast;
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*site.site, vhbench::kDedupEngineId)) {
        if (used.count(std::string(reinterpret_cast<const char*>(p.record.Signature), 64)) != 0)
            chunksOfLast.insert(p.record.ChunkId);
    }
    const size_t compacted = CompactAgedContainers(site, used);
    const std::string plainFile = o.dir + "/plain-stream";
    vhbench::PlainStreamWrite(plainFile, last);
    std::printf("last backup: %.1f MB of data in %.1f MB of pipeline buffers, objects in %zu chunks; "
                "%zu containers compacted; %d measured pairs after 1 warm-up pair; load %.2f\n\n",
                last.dataBytes / 1e6, last.streamBytes / 1e6, chunksOfLast.size(), compacted, o.pairs,
                vhbench::LoadAverage());
    vhbench::PrintPairedHeader(stdout);

    vhbench::PairedOptions po;
    po.pairs = o.pairs;
    po.bytes = last.streamBytes;
    po.progress = stderr;
    const vhbench::Side plainRead{[&] { vhbench::DropFromCache(plainFile); },
                                  [&](uint64_t) { return vhbench::PlainFileRead(plainFile); }};

    struct Case {
        std::string name;
        int slotsKiB;    // 0: without look-ahead
        int latencyUs;   // wait of every read of the store out of order
    };
    std::vector<Case> cases;
    for (int us : o.latenciesUs) {
        const std::string store = us == 0 ? "" : ", " + std::to_string(us) + " us/seek";
        cases.push_back({"dedup restore" + store, 0, us});
        for (int kib : o.slotsKiB) cases.push_back({"look-ahead " + std::to_string(kib) + " KiB" + store, kib, us});
    }
    for (const Case& c : cases) {
        long peakKiB = 0;
        uint64_t readBytes = 0, restores = 0;
        int delay = -1;
        if (c.latencyUs > 0) {
            vh::fs::FsFault f;
            f.op = vh::fs::FsOp::Read;
            f.pathPart = site.folder + "/dmp1/";
            f.times = -1;
            f.kind = vh::fs::FsFaultKind::Delay;
            f.delayUs = static_cast<uint32_t>(c.latencyUs);
            delay = vh::fs::InjectFault(f);
        }
        const vhbench::Side cand{[&] {
                                     if (c.slotsKiB > 0) SetSetting("SILookAheadAsyncIOBlockSizeKB", c.slotsKiB);
                                     vhbench::DropTreeFromCache(site.folder);
                                     PeakResidentKiB(true);
                                 },
                                 [&](uint64_t) {
                                     const long before = PeakResidentKiB(false);
                                     const uint64_t readBefore = BytesReadSoFar();
                                     const uint64_t got = vhbench::DedupRestore(
                                         site, lastAf, true,
                                         [&](DataMoverSingleInstancer& m) { m.SetLookAheadForTest(c.slotsKiB > 0); });
                                     if (got != last.dataBytes)
                                         Die("%s: %llu data bytes came back, %llu were backed up", c.name.c_str(),
                                             static_cast<unsigned long long>(got),
                                             static_cast<unsigned long long>(last.dataBytes));
                                     readBytes += BytesReadSoFar() - readBefore;
                                     ++restores;
                                     const long grew = PeakResidentKiB(false) - before;
                                     if (grew > peakKiB) peakKiB = grew;
                                     return last.streamBytes;
                                 }};
        const vhbench::PairedResult r = vhbench::RunPaired(c.name, cand, plainRead, po);
        vhbench::PrintPaired(stdout, r);
        std::printf("    peak resident size added by a restore %.1f MiB; bytes read per data byte restored %.2f",
                    peakKiB / 1024.0, restores == 0 ? 0.0 : static_cast<double>(readBytes) / restores / last.dataBytes);
        if (delay >= 0) {
            std::printf("; reads out of order per restore %.0f", restores == 0 ? 0.0 : vh::fs::FaultHits(delay) * 1.0 / restores);
            vh::fs::RemoveFault(delay);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    vhbench::CloseDedupSite(site);
    vhbench::CloseHostLog();
    vhbench::RemoveTree(o.dir + "/site");
    ::unlink(plainFile.c_str());
    std::printf("\nload %.2f\n", vhbench::LoadAverage());
    return 0;
}
