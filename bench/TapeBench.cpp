// Tape throughput: a mover's backup and restore of a multiplexed stream on a virtual
// tape drive against raw writes and reads of the same bytes through the SCSI layer, in
// pairs (bench/PairedTiming.h).
//
//   backup:  a fresh site with one virtual drive and one blank-labelled medium; one
//            DataMoverBase backs up `--afiles` archive files multiplexed (Init, Create per
//            archive file, WritePipeLineBuffer, Close, Destroy: the mover mounts the
//            medium, positions after its label, writes chunk files with their marks and
//            unmounts); against the same number of bytes written through TlTapePT to a
//            blank medium of a second virtual drive, in volume blocks, with one file mark
//            every chunk's worth of bytes, as the mover's chunk files have; the medium is
//            then unloaded into a slot, as the mover's unmount unloads its medium.
//   restore: one archive file of a backup made beforehand, restored through a reading
//            mover (every tag checked), against the raw tape of the baseline read back
//            record by record, loaded from its slot and unloaded after, as the mover's
//            medium is at its mount and unmount. A multiplexed restore passes over every archive file's
//            data on the tape to find its own, so both sides count the tape's bytes they
//            read (the stream's), not the restored archive file's share.
// Before every run the drives' images and the media kept in their slots are dropped from
// the page cache. Setting up a site, making the restore's backup and the raw tape it is
// compared with happen outside the timed runs.
//
//   bench_TapeBench [--gib N | --mib N] [--pairs N] [--afiles N] [--tag-kib N]
//                   [--block-kib N] [--chunk-mb N] [--dir FOLDER] [--log-level N]
//                   [--only backup|restore] [--tgt]
//
// --tgt runs both cases again on a tgt iSCSI target of the program's own (two tape LUNs
// on the loopback address, through tests/support/TgtFixture), where the machine can run
// tgtd.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "bench/BenchHost.h"
#include "bench/BenchStream.h"
#include "bench/PairedTiming.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlException.h"
#include "platform/fs/FaultInjection.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/TgtFixture.h"

namespace {

using vhbench::Die;

constexpr int64_t kJobId = 5101;
constexpr const char* kClient = "benchclient";
constexpr int kFirstArchiveFile = 401;

struct Options {
    uint64_t bytes = 2ULL << 30;
    int pairs = 3;
    int afiles = 4;
    uint32_t tagBytes = 64 * 1024;
    uint32_t blockBytes = 256 * 1024;
    uint64_t chunkMB = 512;
    uint32_t pipelineBytes = 256 * 1024;
    std::string dir;
    bool backups = true;
    bool restores = true;
    bool tgt = false;      // the same cases on tgt's tape LUNs too
};

struct TapeSite {
    std::string folder;
    std::shared_ptr<vh::site::Site> site;
    vh::site::TapeSiteLibrary lib;
    std::string rawDrive;   // the baseline's virtual drive folder; empty on tgt
    std::string rawSlot;    // where the baseline's medium is kept while out of the drive
    std::string rawDevice;  // the baseline's device path
    std::string tgtFolder;  // the tgt target's images; empty on the virtual drive
};

void closeSite(TapeSite& s) {
    s.site.reset();
    vh::site::Site::CloseCurrent();
    if (!s.folder.empty()) vhbench::RemoveTree(s.folder);
    s.folder.clear();
}

// A medium's ends: room for the whole stream twice over, so that no run spans.
void setMediumEnds(vh::site::Site& site, const std::string& driveFolder, uint64_t streamBytes) {
    const uint64_t end = 2 * streamBytes + (256ULL << 20);
    vh::site::SetTapeDriveSetting(site, driveFolder, "physical_end", std::to_string(end));
    vh::site::SetTapeDriveSetting(site, driveFolder, "early_warning", std::to_string(end - (64ULL << 20)));
}

// The site of one run. With `tgt` the library is an iSCSI one: the mover's medium is
// the target's first tape LUN, the baseline's its second; nothing moves on a mount.
TapeSite makeSite(const Options& o, const vh::test::TgtTarget* tgt) {
    // A new folder for every site: the drive stand-in's tables are made once per site
    // folder in a process.
    static int sites = 0;
    TapeSite s;
    s.folder = o.dir + "/site-" + std::to_string(++sites);
    vh::site::Site::CloseCurrent();
    vhbench::RemoveTree(s.folder);
    if (::mkdir(s.folder.c_str(), 0755) != 0) Die("cannot create %s: %s", s.folder.c_str(), std::strerror(errno));
    if (!vh::base::CreateSiteRegistry(s.folder)) Die("cannot write the settings of %s", s.folder.c_str());
    const std::string chunk = std::to_string(o.chunkMB);
    const std::string noMonitor = "1";
    if (vh::base::settings::Write(s.folder, "Varnhold", "DMMBCHUNKSIZE", &chunk) != 0 ||
        vh::base::settings::Write(s.folder, "Varnhold", "DataMoverDoNotStartMonitoringThread", &noMonitor) != 0)
        Die("cannot write the settings of %s", s.folder.c_str());
    vh::SetCurrentSiteFolder(s.folder);
    ::setenv("VARNHOLD_SITE", s.folder.c_str(), 1);
    s.site = vh::site::Site::Current();
    if (!s.site) Die("cannot open the site in %s", s.folder.c_str());
    const std::string drive = s.folder + "/drive1";
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "BenchTapeLib";
    if (tgt != nullptr) {
        spec.library.drivePaths = {"iscsi-drive-1"};
        spec.media.resize(1);
        spec.media[0].devicePath = tgt->TapePath(0);
    } else {
        spec.library.drivePaths = {"vtape:" + drive};
    }
    spec.library.media = 1;
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = static_cast<int>(o.blockBytes / 1024);
    try {
        s.lib = vh::site::AddTapeSiteLibrary(*s.site, spec);
        if (tgt == nullptr) setMediumEnds(*s.site, drive, o.bytes);
        vh::site::JobSpec job;
        job.jobId = kJobId;
        job.opType = 1;
        job.client = kClient;
        s.site->AddJob(job);
        for (int i = 0; i < o.afiles; ++i) {
            vh::site::ArchiveFileSpec af;
            af.id = kFirstArchiveFile + i;
            af.jobId = kJobId;
            af.clientName = kClient;
            s.site->AddArchiveFile(af);
        }
        // The baseline's drive, of the same size.
        if (tgt != nullptr) {
            s.rawDevice = tgt->TapePath(1);
            s.tgtFolder = o.dir + "/tgt";
        } else {
            s.rawDrive = s.folder + "/rawdrive";
            s.rawSlot = s.folder + "/rawmedium.img";
            s.rawDevice = "vtape:" + s.rawDrive;
            ::mkdir(s.rawDrive.c_str(), 0755);
            setMediumEnds(*s.site, s.rawDrive, o.bytes);
        }
    } catch (const std::exception& e) {
        Die("cannot set up the tape library: %s", e.what());
    }
    return s;
}

DMInitParams initParams(const TapeSite& s, bool write) {
    DMInitParams p;
    p.mediaGroupId = s.lib.group.mediaGroupId;
    p.copyId = s.lib.group.copyId;
    p.quenfieldId = 2;
    p.archiveGroupId = 1;
    p.streamId = 7;
    p.jobId = kJobId;
    p.writeMode = write;
    std::strncpy(p.varnholdClientName, kClient, sizeof(p.varnholdClientName) - 1);
    return p;
}

vhbench::MuxBackupResult backup(const TapeSite& s, const Options& o, const std::vector<char>& pattern) {
    const vhbench::MuxBackupShape shape{o.bytes, o.tagBytes, o.afiles, o.pipelineBytes, kFirstArchiveFile, kClient};
    return vhbench::BackUpMultiplexed(initParams(s, true), shape, pattern);
}

// Restores archive file `afId`, checking every tag.
void restore(const TapeSite& s, uint32_t afId, uint64_t expectedTags) {
    DMOpenArchiveParams open;
    open.archFileId = static_cast<int32_t>(afId);
    open.archiveGroupId = 1;
    open.copyId = s.lib.group.copyId;
    open.quenfieldId = 2;
    vhbench::RestoreChecked(initParams(s, false), open, expectedTags);
}

// The robot's part of the baseline, as the media manager's mount and unmount do for the
// mover: a medium is loaded into the drive from its slot (or a blank one inserted) before
// a run and unloaded into the slot after it. On the virtual library both copy the medium's
// image, so both sides of a pair pay the same for them.
void rawRobot(const TapeSite& s, bool load, bool blank) {
    if (s.rawDrive.empty()) return;  // an iSCSI medium stays where it is
    std::string error;
    auto drive = vh::scsi::VirtualTapeDrive::Open(s.rawDrive, error);
    bool ok = drive != nullptr;
    if (ok && load) ok = blank ? drive->OperatorInsert(true, error) : drive->OperatorLoadFrom(s.rawSlot, error);
    if (ok && !load) ok = drive->OperatorUnloadTo(s.rawSlot, error);
    if (!ok) Die("the baseline's drive %s: %s", s.rawDrive.c_str(), error.c_str());
}

std::unique_ptr<TlTapePT> openRaw(const TapeSite& s, std::unique_ptr<UXScsiTarget>& target) {
    target.reset(new UXScsiTarget(s.rawDevice));
    if (!target->isOpen()) Die("cannot open the drive %s: %s", s.rawDevice.c_str(), target->getOpenError().c_str());
    auto tape = std::make_unique<TlTapePT>(*target);
    unsigned char sense[32];
    for (int k = 0; k < 3 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
    }
    tape->setBlockSize(0);
    tape->rewind();
    return tape;
}

// Writes `bytes` from the pattern in volume blocks, a file mark after every chunk's worth.
uint64_t rawWrite(const TapeSite& s, const Options& o, const std::vector<char>& pattern) {
    rawRobot(s, true, true);
    std::unique_ptr<UXScsiTarget> target;
    uint64_t done = 0;
    try {
        auto tape = openRaw(s, target);
        const uint64_t chunkBytes = o.chunkMB << 20;
        uint64_t inFile = 0;
        size_t at = 0;
        while (done < o.bytes) {
            const int n = static_cast<int>(std::min<uint64_t>(o.blockBytes, o.bytes - done));
            if (at + static_cast<size_t>(n) > pattern.size()) at = 0;
            if (tape->write(pattern.data() + at, n) != n) Die("raw write: short record");
            at += static_cast<size_t>(n);
            done += static_cast<uint64_t>(n);
            inFile += static_cast<uint64_t>(n);
            if (inFile >= chunkBytes || done == o.bytes) {
                tape->writeFileMark();
                inFile = 0;
            }
        }
        tape->rewind();
    } catch (const TlException& e) {
        Die("raw write: %s", e.formatError());
    }
    target.reset();
    rawRobot(s, false, false);
    return done;
}

// Reads the raw tape record by record to its end of data.
uint64_t rawRead(const TapeSite& s, const Options& o) {
    rawRobot(s, true, false);
    std::unique_ptr<UXScsiTarget> target;
    static std::vector<char> record;
    record.resize(o.blockBytes);
    uint64_t bytes = 0;
    try {
        auto tape = openRaw(s, target);
        for (;;) {
            const int n = tape->read(record.data(), static_cast<int>(record.size()));
            if (tape->isEOD()) break;
            if (tape->isEOF()) continue;
            if (n <= 0) Die("raw read: nothing read before end of data");
            bytes += static_cast<uint64_t>(n);
        }
        tape->rewind();
    } catch (const TlException& e) {
        Die("raw read: %s", e.formatError());
    }
    target.reset();
    rawRobot(s, false, false);
    return bytes;
}

void dropSiteFromCache(const TapeSite& s) {
    vhbench::DropTreeFromCache(s.folder);
    if (!s.tgtFolder.empty()) vhbench::DropTreeFromCache(s.tgtFolder);
}

vhbench::PairedResult runBackupCase(const Options& o, const std::vector<char>& pattern,
                                    const vh::test::TgtTarget* tgt) {
    char name[96];
    std::snprintf(name, sizeof name, "%s backup %u KiB tags, %d AF", tgt != nullptr ? "tgt" : "vtape",
                  o.tagBytes / 1024, o.afiles);
    TapeSite site;
    vhbench::Side mover, raw;
    // The virtual drive writes its image through the page cache and the robot's unload
    // copies it into the slot: a run leaves gigabytes dirty, and whichever side ran next
    // was throttled by the writeback of the other's bytes (single pairs from 0.57 to
    // 1.49). So every run starts with nothing dirty and ends with its own bytes on the
    // disk, as a drive's are on the medium once it has written its last file mark; the
    // final sync is timed on both sides alike.
    auto freshSite = [&] {
        closeSite(site);
        site = makeSite(o, tgt);
        ::sync();
    };
    mover.prepare = freshSite;
    mover.run = [&](uint64_t) {
        const uint64_t bytes = backup(site, o, pattern).physicalBytes;
        ::sync();
        return bytes;
    };
    raw.prepare = freshSite;
    raw.run = [&](uint64_t) {
        const uint64_t bytes = rawWrite(site, o, pattern);
        ::sync();
        return bytes;
    };
    vhbench::PairedOptions po;
    po.pairs = o.pairs;
    po.bytes = o.bytes;
    po.progress = stderr;
    vhbench::PairedResult r = vhbench::RunPaired(name, mover, raw, po);
    closeSite(site);
    return r;
}

vhbench::PairedResult runRestoreCase(const Options& o, const std::vector<char>& pattern,
                                     const vh::test::TgtTarget* tgt) {
    char name[96];
    std::snprintf(name, sizeof name, "%s restore 1 of %d AF", tgt != nullptr ? "tgt" : "vtape", o.afiles);
    TapeSite site = makeSite(o, tgt);
    const vhbench::MuxBackupResult made = backup(site, o, pattern);
    rawWrite(site, o, pattern);
    vhbench::Side mover, raw;
    mover.prepare = [&] { dropSiteFromCache(site); };
    mover.run = [&](uint64_t) {
        restore(site, kFirstArchiveFile, made.tagCounts[0]);
        return made.physicalBytes;
    };
    raw.prepare = [&] { dropSiteFromCache(site); };
    raw.run = [&](uint64_t) { return rawRead(site, o); };
    vhbench::PairedOptions po;
    po.pairs = o.pairs;
    po.bytes = o.bytes;
    po.progress = stderr;
    vhbench::PairedResult r = vhbench::RunPaired(name, mover, raw, po);
    closeSite(site);
    return r;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_TapeBench [--gib N | --mib N] [--pairs N] [--afiles N] [--tag-kib N] [--block-kib N]\n"
                 "                       [--chunk-mb N] [--dir FOLDER] [--log-level N] [--only backup|restore] [--tgt]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    vhbench::SetProgramName("bench_TapeBench");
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
        else if (a == "--afiles") o.afiles = std::max(1, std::atoi(value()));
        else if (a == "--tag-kib") o.tagBytes = static_cast<uint32_t>(std::atoi(value())) * 1024;
        else if (a == "--block-kib") o.blockBytes = static_cast<uint32_t>(std::atoi(value())) * 1024;
        else if (a == "--chunk-mb") o.chunkMB = static_cast<uint64_t>(std::max(1, std::atoi(value())));
        else if (a == "--dir") o.dir = value();
        else if (a == "--log-level") logLevel = std::atoi(value());
        else if (a == "--tgt") o.tgt = true;
        else if (a == "--only") {
            const std::string what = value();
            if (what != "backup" && what != "restore") usage();
            o.backups = what == "backup";
            o.restores = what == "restore";
        } else usage();
    }
    if (o.tagBytes > static_cast<uint32_t>(PIPE_LINE_TAG_MAX_SIZE) || o.tagBytes <= PIPE_LINE_TAG_HEADER_SIZE + 16)
        Die("tag size out of range");
    if (o.blockBytes < 64 * 1024 || o.blockBytes % 65536 != 0) Die("volume blocks of a multiple of 64 KiB");
    if (o.bytes < (1ULL << 20)) Die("at least 1 MiB of data");
    o.bytes -= o.bytes % o.blockBytes;
    if (o.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o.dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vh-tape-bench";
    }
    ::mkdir(o.dir.c_str(), 0755);
    char real[PATH_MAX];
    if (::realpath(o.dir.c_str(), real) == nullptr) Die("cannot use %s: %s", o.dir.c_str(), std::strerror(errno));
    o.dir = real;
    if (::chdir(o.dir.c_str()) != 0) Die("cannot enter %s: %s", o.dir.c_str(), std::strerror(errno));
    vh::clk::SetScale(0);
    vh::fs::ResetAll();
    vhbench::OpenHostLog(o.dir + "/bench.log", logLevel);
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
    std::printf("tape: %.1f MiB per run, %d archive files of %u KiB tags, volume blocks of %u KiB, chunks of %llu MB; "
                "%d measured pairs after 1 warm-up pair; load %.2f\n\n",
                static_cast<double>(o.bytes) / 1048576.0, o.afiles, o.tagBytes / 1024, o.blockBytes / 1024,
                static_cast<unsigned long long>(o.chunkMB), o.pairs, vhbench::LoadAverage());
    std::vector<vhbench::PairedResult> results;
    try {
        if (o.backups) results.push_back(runBackupCase(o, pattern, nullptr));
        if (o.restores) results.push_back(runRestoreCase(o, pattern, nullptr));
        if (o.tgt) {
            // Two tape LUNs with room for the stream and its chunk files' headers.
            vh::test::TgtTarget::Options to;
            const int mb = static_cast<int>(o.bytes / 1048576 + o.bytes / 1048576 / 4 + 256);
            to.tapeSizesMb = {mb, mb};
            vh::test::TgtTarget tgt(o.dir + "/tgt", to);
            if (!tgt.ok()) {
                std::printf("tgt cases skipped: %s\n",
                            !tgt.unavailable().empty() ? tgt.unavailable().c_str() : tgt.failure().c_str());
            } else {
                if (o.backups) results.push_back(runBackupCase(o, pattern, &tgt));
                if (o.restores) results.push_back(runRestoreCase(o, pattern, &tgt));
            }
        }
    } catch (const std::exception& e) {
        Die("%s", e.what());
    }
    std::printf("\nratio = mover MB/s / raw SCSI MB/s of the same pair; median (min-max); backup rates count the tags "
                "sent, restore rates the tape's bytes passed over.\n");
    vhbench::PrintPairedHeader(stdout);
    for (const auto& r : results) vhbench::PrintPaired(stdout, r);
    vhbench::CloseHostLog();
    return 0;
}
