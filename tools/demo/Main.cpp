// The backup-and-restore demo host: plays a backup job and a restore job against a site
// through the data mover's public interface. See Options.h for the commands.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "platform/scsi/IscsiTransport.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/PrintableText.h"
#include "platform/util/SiteFolder.h"
#include "tools/demo/Backup.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/Generate.h"
#include "tools/demo/Help.h"
#include "tools/demo/HostLog.h"
#include "tools/demo/List.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Options.h"
#include "tools/demo/Progress.h"
#include "tools/demo/Prune.h"
#include "tools/demo/Restore.h"
#include "tools/demo/StopSignals.h"

namespace {

using namespace vh::demo;

// The exit status of a backup that completed without some of its source: files or
// folders the user may not read were skipped (each named on stderr).
constexpr int kExitIncompleteBackup = 3;

int Fail(const std::string& what, const std::string& whyGiven) {
    // A step that met the site's disk full may have failed in the words of its own layer
    // (a chunk that could not be recorded, a record not written): the cause, and the way
    // on, are said once.
    const std::string why = WithSiteDiskFullAdvice(vh::CurrentSiteFolder(), what, whyGiven);
    vh::PrintSafely(stderr, "demo: %s failed: %s\n", what.c_str(), why.c_str());
    const std::string log = HostLogPath();
    if (!log.empty()) vh::PrintSafely(stderr, "demo: the log is %s\n", log.c_str());
    return 1;
}

double Rate(uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
}

// The commands that hold the site's database against damage, emptiness and format with
// a read-only look before they open it to write: a restore records its job, and a prune
// frees files and records by what the database holds, so a database that is not whole
// must stop them before they act on it or make a new site in its place.
bool ChecksSiteDatabaseFirst(const std::string& command) { return command == "restore" || command == "prune"; }

int Run(const Options& o) {
    const bool progress = o.progress || Progress::StderrIsTerminal();
    std::string why;
    if (o.command == "generate") {
        GeneratedTree t;
        if (!GenerateTree(AbsolutePath(o.target), o.sizeMB, o.seed, t, why)) return Fail("generate", why);
        vh::PrintSafely(stdout, "generated %llu files and %llu folders, %s, in %s\n", static_cast<unsigned long long>(t.files),
                    static_cast<unsigned long long>(t.folders), FormatMB(t.bytes).c_str(),
                    AbsolutePath(o.target).c_str());
        return 0;
    }

    if (o.command == "backup" && !SourceIsAFolder(o.source, why)) return Fail("backup", why);
    // Before any thread starts: a stopped backup or restore says what it leaves.
    if (o.command == "backup" || o.command == "restore") {
        SetStopNote(o.command == "backup" ? "nothing of the backup was written to the site's volumes"
                                          : "nothing was written into the target");
        WatchStopSignals(o.command, &CloseHostLog);
    }
    // Every folder the options name is taken against the folder the host was started
    // in, before it moves into the site's log folder below.
    SiteLayout layout = AbsoluteLayout(o.layout);
    layout.dedup = o.command == "backup" && o.dedup;
    DemoSite site;
    // `list` only reads the site; `restore` records its job in the site and `prune` frees
    // what the site's records show, but each only once the database is known to open, to
    // hold a site and to be of this build's format, read-only: neither ever makes a site.
    if (o.command == "list") {
        if (!OpenDemoSiteToRead(o.site, site, why)) return Fail(o.command, why);
    } else {
        if (ChecksSiteDatabaseFirst(o.command) && !CheckSiteDatabase(AbsolutePath(o.site), why))
            return Fail(o.command, why);
        if (!OpenDemoSite(o.site, o.command == "backup", layout, site, why)) return Fail(o.command, why);
    }
    if (!OpenHostLog(site.folder, o.logLevel, why)) return Fail(o.command, why);
    // The host works in the site's log folder, as a service process works in its own:
    // what the platform writes into the working directory (the counters' debug log)
    // lands beside demo.log instead of wherever the host was started.
    const std::string source = o.source.empty() ? std::string() : AbsolutePath(o.source);
    const std::string target = o.target.empty() ? std::string() : AbsolutePath(o.target);
    const std::string logs = site.folder + "/logs";
    if (::chdir(logs.c_str()) != 0) return Fail(o.command, "cannot enter " + logs + ": " + std::strerror(errno));

    if (o.command == "backup") {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = o.archiveFiles;
        req.progress = progress;
        req.dedup = o.dedup;
        req.layout = layout;
        BackupResult r;
        if (!RunBackup(site, req, r, why)) return Fail("backup", why);
        if (!r.digestChosen.empty()) {
            vh::PrintSafely(stdout, "dedup: the site's deduplicated library signs objects with %s\n", r.digestChosen.c_str());
        }
        const CatalogBackup& b = r.backup;
        vh::PrintSafely(stdout, "backup %d: %llu files and %llu folders, %s, from %s in %zu archive files (job %lld)\n", b.number,
                    static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.folders),
                    FormatMB(b.bytes).c_str(), b.source.c_str(), b.archiveFiles.size(), static_cast<long long>(b.jobId));
        if (!r.notes.empty()) {
            vh::PrintSafely(stdout, "backup %d: %zu entries skipped or changed during the backup (named on stderr)\n", b.number,
                        r.notes.size());
        }
        vh::PrintSafely(stdout, "backup %d: %.2f s, %.1f MB/s\n", b.number, r.seconds, Rate(b.bytes, r.seconds));
        if (r.unreadable > 0) {
            vh::PrintSafely(stderr,
                            "demo: backup %d is incomplete: %zu files or folders could not be read and are not in it "
                            "(named above)\n",
                            b.number, r.unreadable);
        }
        if (r.leftOut > 0) {
            vh::PrintSafely(stderr,
                            "demo: backup %d is incomplete: %zu files or folders have paths longer than a file header "
                            "carries and are not in it (named above)\n",
                            b.number, r.leftOut);
        }
        if (r.changed > 0) {
            vh::PrintSafely(stderr,
                            "demo: backup %d is incomplete: %zu files changed while they were read (or between the "
                            "scan and their reading) and are not saved as any one version of them, or not at all "
                            "(named above)\n",
                            b.number, r.changed);
        }
        if (b.dedup) {
            vh::PrintSafely(stdout, "backup %d: deduplicated, signed with %s on %u hashing threads: %s of new container data, %s "
                        "saved\n",
                        b.number, r.digest.c_str(), r.hashThreads, FormatMB(b.containerBytes).c_str(),
                        FormatMB(b.bytes > b.containerBytes ? b.bytes - b.containerBytes : 0).c_str());
        }
        if (r.unreadable > 0 || r.leftOut > 0 || r.changed > 0) return kExitIncompleteBackup;
    } else if (o.command == "restore") {
        RestoreRequest req;
        req.target = target;
        req.backupNumber = o.backupNumber;
        req.progress = progress;
        RestoreResult r;
        if (!RunRestore(site, req, r, why)) return Fail("restore", why);
        vh::PrintSafely(stdout, "restore of backup %d: wrote %llu files and %llu folders, %s, into %s\n", r.backup.number,
                    static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.folders),
                    FormatMB(r.bytes).c_str(), target.c_str());
        vh::PrintSafely(stdout, "restore of backup %d: %.2f s, %.1f MB/s\n", r.backup.number, r.seconds, Rate(r.bytes, r.seconds));
        if (r.backup.incomplete != 0) {
            // What the backup did not save is not in the target either: said as `list` says it.
            vh::PrintSafely(stderr,
                            "demo: backup %d is incomplete (as `list` marks it): %llu entries were not saved whole by "
                            "the backup, and the target holds them as the backup saved them, or not at all\n",
                            r.backup.number, static_cast<unsigned long long>(r.backup.incomplete));
        }
    } else if (o.command == "list") {
        std::ostringstream listing;
        // A database without its write-ahead log is read without one (see SiteDb): a
        // command that wrote it meanwhile may have torn what was read, which is then
        // read again (through the log that command keeps while it runs).
        for (int reads = 1;; ++reads) {
            listing.str("");
            const bool listed = RunList(site, listing, why);
            if (!site.site->db().ChangedSinceOpen()) {
                if (!listed) return Fail("list", why);
                break;
            }
            if (reads == 3) {
                return Fail("list", "the site's records changed each time they were read (commands are writing the "
                                    "site): list again once they end");
            }
            const std::string folder = site.folder;
            site = DemoSite();
            vh::site::Site::CloseCurrent();
            if (!OpenDemoSiteToRead(folder, site, why)) return Fail(o.command, why);
        }
        std::istringstream lines(listing.str());
        for (std::string line; std::getline(lines, line);) vh::PrintSafely(stdout, "%s\n", line.c_str());
    } else if (o.command == "prune") {
        PruneResult r;
        const bool ok = RunPrune(site, r, why);
        for (const std::string& n : r.notes) vh::PrintSafely(stderr, "demo: %s\n", n.c_str());
        if (!ok && r.volumeFolders == 0) return Fail("prune", why);
        // A tape site has no volume folders and no deduplicated library: its note (on
        // stderr) says that prune removes nothing there, and no count of files says more.
        if (site.tape) {
            if (!r.volumesWithRoomAgain.empty()) {
                vh::PrintSafely(stdout, "prune: tapes handed out again:");
                for (int v : r.volumesWithRoomAgain) vh::PrintSafely(stdout, " %d", v);
                vh::PrintSafely(stdout, "\n");
            }
            return ok ? 0 : Fail("prune", why);
        }
        vh::PrintSafely(stdout, "prune: removed %llu files of chunks that were never committed, %s freed, from %d volume folders\n",
                    static_cast<unsigned long long>(r.files), FormatMB(r.bytes).c_str(), r.volumeFolders);
        vh::PrintSafely(stdout,
                        "prune: removed %llu files of %llu committed chunks of backups that did not finish, %s freed\n",
                        static_cast<unsigned long long>(r.unfinishedFiles),
                        static_cast<unsigned long long>(r.unfinishedChunks), FormatMB(r.unfinishedBytes).c_str());
        vh::site::DbRow store;
        if (site.site->db().QueryOne("SELECT engine_id FROM sidb_stores LIMIT 1", {}, store))
            vh::PrintSafely(stdout,
                        "prune: removed %llu chunks of deduplicated backups that did not finish (%llu files, %llu "
                        "objects), %s freed; kept %llu chunks that finished backups link into\n",
                        static_cast<unsigned long long>(r.dedupChunks), static_cast<unsigned long long>(r.dedupFiles),
                        static_cast<unsigned long long>(r.dedupPrimaries), FormatMB(r.dedupBytes).c_str(),
                        static_cast<unsigned long long>(r.dedupKeptChunks));
        if (!r.volumesWithRoomAgain.empty()) {
            vh::PrintSafely(stdout, "prune: volumes with room again:");
            for (int v : r.volumesWithRoomAgain) vh::PrintSafely(stdout, " %d", v);
            vh::PrintSafely(stdout, "\n");
        }
        if (!ok) return Fail("prune", why);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string why;
    if (!ParseOptions(argc, argv, o, why)) {
        vh::PrintSafely(stderr, "demo: %s\n", why.c_str());
        // The synopsis of the command the mistake is in, when it is one.
        std::fputs((argc >= 2 ? CommandSynopsis(argv[1]) : UsageText()).c_str(), stderr);
        return 2;
    }
    if (o.help) {
        std::fputs(CommandHelpText(o.command).c_str(), stdout);
        return 0;
    }
    SetLogCauseSource(&RecentLogCause);
    // What the tape library tells beside an error (a medium set aside, one it could not
    // put back) is the user's to know: on stderr, and in the log.
    vh::site::SetTapeNoticeSink([](const std::string& text) {
        vh::PrintSafely(stderr, "demo: %s\n", text.c_str());
        TLlog(HostLogDef(), 1, "%s", text.c_str());
    });
    // A tape target that is slow to answer holds the job without a word otherwise.
    vh::scsi::SetSlowAnswerSink([](const std::string& text) {
        vh::PrintSafely(stderr, "demo: the job %s\n", text.c_str());
        TLlog(HostLogDef(), 1, "The job %s", text.c_str());
    });
    int rc = 1;
    try {
        rc = Run(o);
    } catch (const std::exception& e) {
        rc = Fail(o.command, e.what());
    }
    std::fflush(stdout);
    CloseHostLog();
    return rc;
}
