// One job on a tape drive at a time, across sites and readers. A second site whose
// library shares the first site's drive (made on the same virtual drive folders, or on
// the same tgt tape LUN), and a disaster-recovery reader that works without a site, meet
// the drive while a backup of the first site holds it: each is told that the drive is in
// use and leaves the tape where the backup has it; the backup goes on, and every backup
// that succeeded restores, of both sites. On the virtual drive, and on tgt's tape over
// iSCSI.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <random>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/SettingsStore.h"
#include "platform/fs/FaultInjection.h"
#include "platform/scsi/TlTape.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/ChildrenTogether.h"
#include "tests/support/CrashSeed.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TempSite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;

namespace {

constexpr int kSharingDriveInUse = vh::site::kMMErrDriveInUse;

StreamSpec SpecOf(uint64_t seed, uint32_t firstArchiveFile) {
    StreamSpec spec;
    spec.seed = seed;
    spec.archiveFiles = {firstArchiveFile, firstArchiveFile + 1};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}

// A backup small enough to be run many times over in one test: one chunk.
StreamSpec SmallSpecOf(uint64_t seed, uint32_t firstArchiveFile) {
    StreamSpec spec = SpecOf(seed, firstArchiveFile);
    spec.bytesPerArchiveFile = 192 * 1024;
    return spec;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the disaster-recovery reader's command line without a site (as on a machine that
// lost its backup database); its exit status, its output in `output`.
int RunSharingDrReader(const std::string& arguments, std::string& output) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command =
        "timeout -s KILL 120 env -u VARNHOLD_SITE '" + tool + "' " + arguments + " > drreader.txt 2>&1";
    const int status = std::system(command.c_str());
    output = ReadText("drreader.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A body in a child process that runs on while this process goes on (a job of another
// site at work beside this process's own); Wait gives its result. One not waited for is
// killed and reaped.
class ChildAtWork {
public:
    explicit ChildAtWork(const std::function<int(std::string&)>& body) {
        int report[2];
        if (::pipe(report) != 0) return;
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            std::string text;
            int code = 125;
            try {
                code = body(text);
            } catch (const std::exception& e) {
                text += std::string("exception: ") + e.what();
            }
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::_exit(code);
        }
        ::close(report[1]);
        m_report = report[0];
    }
    ~ChildAtWork() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        Wait();
    }
    vh::test::ChildResult Wait() {
        vh::test::ChildResult r;
        if (m_pid <= 0) return r;
        char buf[4096];
        for (ssize_t n; (n = ::read(m_report, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            r.report.append(buf, static_cast<size_t>(n));
        }
        ::close(m_report);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        r.exited = WIFEXITED(status);
        r.exitCode = r.exited ? WEXITSTATUS(status) : -1;
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return r;
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
};

// Waits (at most half a minute) until the notices in file `told` say that a job waits
// for a drive; the notices.
std::string AwaitWaitNotice(const std::string& told) {
    for (int i = 0; i < 3000 && ReadText(told).find("waiting for") == std::string::npos; ++i) ::usleep(10000);
    return ReadText(told);
}

// A second site of its own folder and database whose tape library uses the first site's
// drives. The process's current site stays the first one; InChild runs a body with the
// second one current.
class SecondSite {
public:
    // `make` adds the library (and whatever else) to the second site while it is current.
    explicit SecondSite(const std::function<vh::site::TapeSiteLibrary(vh::site::Site&)>& make) {
        const std::string first = vh::CurrentSiteFolder();
        const char* env = std::getenv("VARNHOLD_SITE");
        const std::string firstEnv = env != nullptr ? env : "";
        m_temp.reset(new vh::test::TempSite());
        {
            std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
            if (!site) {
                ADD_FAILURE() << "the second site cannot be opened";
            } else {
                vh::site::JobSpec job;
                job.jobId = vh::test::TapeSiteFixture::kJobId;
                job.opType = 1;
                job.client = vh::test::TapeSiteFixture::kClient;
                site->AddJob(job);
                lib = make(*site);
            }
        }
        m_temp->SetNumber("Varnhold", "DataMoverDoNotStartMonitoringThread", 1);
        m_temp->SetNumber("Varnhold", "DMMBCHUNKSIZE", 1);
        m_temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 0);
        vh::site::Site::CloseCurrent();
        vh::SetCurrentSiteFolder(first);
        ::setenv("VARNHOLD_SITE", firstEnv.c_str(), 1);
    }

    vh::test::MoverJob Job() const {
        vh::test::MoverJob job;
        job.mediaGroupId = lib.group.mediaGroupId;
        job.copyId = lib.group.copyId;
        job.jobId = vh::test::TapeSiteFixture::kJobId;
        job.client = vh::test::TapeSiteFixture::kClient;
        return job;
    }
    const std::string& folder() const { return m_temp->folder(); }

    // Makes this site the current one of the calling process (a child's).
    void BecomeCurrent() const {
        vh::site::Site::CloseCurrent();
        vh::SetCurrentSiteFolder(m_temp->folder());
        ::setenv("VARNHOLD_SITE", m_temp->folder().c_str(), 1);
    }
    // `body` in a child process whose current site is this one.
    vh::test::ChildResult InChild(const std::function<int(std::string&)>& body) const {
        return vh::test::RunInChild([this, body](std::string& report) {
            BecomeCurrent();
            return body(report);
        });
    }
    // A backup of `spec` in a child: 0 success, 1 refused with the drive in use (by the
    // media manager, or by the drive's own lock), 2 any other failure.
    vh::test::ChildResult BackUpInChild(const StreamSpec& spec) const {
        const vh::test::MoverJob job = Job();
        const std::string folder = m_temp->folder();
        return InChild([job, spec, folder](std::string& report) {
            std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
            if (!site) return 3;
            vh::test::AddArchiveFiles(*site, job, spec.archiveFiles);
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(job, spec);
            report = outcome.Describe();
            if (outcome.Ok()) return 0;
            return report.find("in use") != std::string::npos ? 1 : 2;
        });
    }
    // Every archive file of `spec` restored and compared, in a child on this site.
    vh::test::ChildResult RestoreInChild(const StreamSpec& spec) const {
        const vh::test::MoverJob job = Job();
        return InChild([job, spec](std::string& report) {
            const auto streams = vh::test::GenerateStreams(spec);
            for (uint32_t af : spec.archiveFiles) {
                const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(job, af);
                const std::string diff = vh::test::FirstDifference(streams.at(af).Tags(), got);
                if (!diff.empty()) {
                    report = "archive file " + std::to_string(af) + ": " + diff;
                    return 1;
                }
            }
            return 0;
        });
    }

    vh::site::TapeSiteLibrary lib;

private:
    std::unique_ptr<vh::test::TempSite> m_temp;
};

template <class Library>
class DriveSharing : public Library {
protected:
    void SetUp() override {
        Library::SetUp();
        if (::testing::Test::IsSkipped()) return;
        this->temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 0);
        BeforeFirstBackup();
        vh::test::AddArchiveFiles(*this->site, this->Job(), SpecOf(1, 101).archiveFiles);
        const vh::test::BackupOutcome first = vh::test::RunBackup(this->Job(), SpecOf(1, 101));
        ASSERT_TRUE(first.Ok()) << first.Describe();
    }

    virtual void BeforeFirstBackup() {}

    // A backup of the first site that, after its third buffer, lets `meanwhile` meet the
    // drive it holds; it must still succeed and restore.
    void BackUpWhile(const StreamSpec& spec, const std::function<void()>& meanwhile) {
        vh::test::AddArchiveFiles(*this->site, this->Job(), spec.archiveFiles);
        bool met = false;
        vh::test::BackupHooks hooks;
        hooks.afterBuffer = [&](size_t sent) {
            if (sent == 3 && !met) {
                met = true;
                meanwhile();
            }
            return true;
        };
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(this->Job(), spec, hooks);
        ASSERT_TRUE(met) << outcome.Describe();
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), spec);
        vh::test::ExpectEveryArchiveFileRestores(this->Job(), SpecOf(1, 101));
    }

    // The disaster-recovery reader on the drive the backup holds: told that the drive is
    // in use, exit 1.
    void ReaderMeetsTheDriveInUse(const std::string& drivePath) {
        std::string out;
        EXPECT_EQ(1, RunSharingDrReader("list --drive '" + drivePath + "' --media-type 1", out)) << out;
        EXPECT_NE(std::string::npos, out.find("is in use")) << out;
        EXPECT_EQ(std::string::npos, out.find("Chunk ")) << out;
    }
};

// ---------------------------------------------------------------- the virtual drive

class TapeDriveSharingTest : public DriveSharing<vh::test::TapeMoverTest> {
protected:
    // The second site's library: the same drive folders, media of its own.
    std::unique_ptr<SecondSite> MakeSecondSite() {
        const vh::site::TapeSiteLibrarySpec spec = LibrarySpec();
        return std::make_unique<SecondSite>(
            [spec](vh::site::Site& s) { return vh::site::AddTapeSiteLibrary(s, spec); });
    }
    // The position the drive keeps in its state file ("block N" and "offset N").
    static std::string PositionOf(const vh::test::VirtualTape& drive);
};

std::string TapeDriveSharingTest::PositionOf(const vh::test::VirtualTape& drive) {
    std::istringstream lines(ReadText(drive.folder() + "/drive.state"));
    std::string line, position;
    while (std::getline(lines, line))
        if (line.rfind("block ", 0) == 0 || line.rfind("offset ", 0) == 0) position += line + ";";
    return position;
}

// A second site made on the drives while the first site's backup writes, then backing up
// itself, meets the drive in use: neither the making of its library nor its mount
// empties, loads over or puts away the medium the backup writes. Its backup waits for
// the drive (saying so at once, naming the drive) and runs once the first site's backup
// has put its medium back. Afterwards the second site backs up again, and every backup
// of both sites restores.
TEST_F(TapeDriveSharingTest, ASecondSiteMeetsTheDriveInUseAndNoBackupIsLost) {
    // Jobs of either site wait for the drive the other holds, on a clock twenty times
    // faster than real time.
    vh::clk::SetScale(0.05);
    std::unique_ptr<SecondSite> second;
    std::unique_ptr<ChildAtWork> waiting;
    const StreamSpec theirs = SpecOf(3, 301);
    BackUpWhile(SpecOf(2, 201), [&] {
        second = MakeSecondSite();
        const std::string told = second->folder() + "/told";
        const SecondSite* other = second.get();
        waiting = std::make_unique<ChildAtWork>([other, told, theirs](std::string& report) {
            other->BecomeCurrent();
            std::shared_ptr<vh::site::Site> s = vh::site::Site::Current();
            if (!s) return 3;
            vh::site::SetTapeNoticeSink([told](const std::string& notice) {
                std::ofstream(told, std::ios::app) << notice << "\n";
            });
            vh::test::AddArchiveFiles(*s, other->Job(), theirs.archiveFiles);
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(other->Job(), theirs);
            report = outcome.Describe();
            return outcome.Ok() ? 0 : 1;
        });
        const std::string notices = AwaitWaitNotice(told);
        EXPECT_NE(std::string::npos, notices.find("the tape drive " + Drive(0).path() + " is in use")) << notices;
        EXPECT_NE(std::string::npos, notices.find("process " + std::to_string(::getpid()))) << notices;
    });
    ASSERT_TRUE(second);
    ASSERT_TRUE(waiting);
    const vh::test::ChildResult waited = waiting->Wait();
    ASSERT_TRUE(waited.Ok()) << waited.Describe();
    const vh::test::ChildResult restoredFirst = second->RestoreInChild(theirs);
    EXPECT_TRUE(restoredFirst.Ok()) << restoredFirst.Describe();
    ASSERT_TRUE(second);
    const vh::test::ChildResult after = second->BackUpInChild(SpecOf(4, 401));
    ASSERT_TRUE(after.Ok()) << after.Describe();
    const vh::test::ChildResult restored = second->RestoreInChild(SpecOf(4, 401));
    EXPECT_TRUE(restored.Ok()) << restored.Describe();
    // The first site's media were never touched by the second's jobs.
    const StreamSpec again = SpecOf(5, 501);
    vh::test::AddArchiveFiles(*site, Job(), again.archiveFiles);
    const vh::test::BackupOutcome third = vh::test::RunBackup(Job(), again);
    ASSERT_TRUE(third.Ok()) << third.Describe();
    for (const StreamSpec& s : {SpecOf(1, 101), SpecOf(2, 201), again}) vh::test::ExpectEveryArchiveFileRestores(Job(), s);
}

// Backups of both sites started at once take the drive in turn: the one that finds it
// holding the other site's medium waits in the mount retry policy (saying so), or is
// refused with the drive in use; every one that succeeded restores.
TEST_F(TapeDriveSharingTest, BackupsOfTwoSitesStartedTogetherTakeTheDriveInTurn) {
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 5000);
    std::unique_ptr<SecondSite> second = MakeSecondSite();
    // The second site waits as long.
    const std::string retries = "5000";
    ASSERT_EQ(0, vh::base::settings::Write(second->folder(), "Varnhold", "DataMoverMaxMountRetryValue", &retries));
    vh::clk::SetScale(0.00002);
    const StreamSpec mine = SpecOf(6, 601), theirs = SpecOf(7, 701);
    vh::test::AddArchiveFiles(*site, Job(), mine.archiveFiles);
    const vh::test::MoverJob job = Job();
    const vh::test::MoverJob otherJob = second->Job();
    const std::string otherFolder = second->folder();
    auto body = [](const vh::test::MoverJob& j, const StreamSpec& spec, const std::string& folder) {
        return [j, spec, folder](std::string& report) {
            if (!folder.empty()) {
                vh::site::Site::CloseCurrent();
                vh::SetCurrentSiteFolder(folder);
                ::setenv("VARNHOLD_SITE", folder.c_str(), 1);
                std::shared_ptr<vh::site::Site> s = vh::site::Site::Current();
                if (!s) return 3;
                vh::test::AddArchiveFiles(*s, j, spec.archiveFiles);
            }
            vh::test::BackupHooks hooks;
            hooks.afterBuffer = [](size_t) {
                ::usleep(20000);
                return true;
            };
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(j, spec, hooks);
            report = outcome.Describe();
            if (outcome.Ok()) return 0;
            return report.find("in use") != std::string::npos ? 1 : 2;
        };
    };
    const std::vector<vh::test::ChildResult> results =
        vh::test::RunTogetherInChildren({body(job, mine, ""), body(otherJob, theirs, otherFolder)});
    for (const vh::test::ChildResult& r : results)
        EXPECT_TRUE(r.exited && (r.exitCode == 0 || r.exitCode == 1)) << r.Describe();
    if (results[0].Ok()) vh::test::ExpectEveryArchiveFileRestores(job, mine);
    if (results[1].Ok()) {
        const vh::test::ChildResult restored = second->RestoreInChild(theirs);
        EXPECT_TRUE(restored.Ok()) << restored.Describe();
    }
    EXPECT_TRUE(results[0].Ok() || results[1].Ok()) << "one of them had the drive first";
    vh::test::ExpectEveryArchiveFileRestores(job, SpecOf(1, 101));
}

// A job of the second site that meets the drive while a job of the first site holds it
// for a moment waits for the drive itself, as two jobs of one site do on the drive's
// lock: it says at once what it waits for (the drive, the first site's medium and the
// process that holds it), and runs as soon as that job puts its medium back. A backup
// does not sit out a whole mount retry (120 s) for it, nor a restore fail with the
// drive in use. The first site's job is this test process: it loads its medium and a
// child of its site puts it back once the second site's job has said that it waits.
// Every backup of both sites restores.
TEST_F(TapeDriveSharingTest, ASecondSitesJobWaitsForTheDriveAJobOfTheFirstHoldsForAMoment) {
    std::unique_ptr<SecondSite> second = MakeSecondSite();
    // Mount retries the second site would otherwise sit out, on a clock twenty times
    // faster than real time (this process's clock does not run at all).
    const std::string retries = "3";
    ASSERT_EQ(0, vh::base::settings::Write(second->folder(), "Varnhold", "DataMoverMaxMountRetryValue", &retries));
    const int mine = lib.tape.volumeIds.at(0);
    const std::string firstFolder = temp->folder();
    const std::string drivePath = Drive(0).path();
    const std::string holder = "process " + std::to_string(::getpid());
    // A backup of the second site made while the drive is free, for the restore.
    const StreamSpec earlier = SpecOf(4, 401), theirs = SpecOf(8, 801);
    const vh::test::ChildResult made = second->BackUpInChild(earlier);
    ASSERT_TRUE(made.Ok()) << made.Describe();
    struct Case {
        const char* name;
        bool restore;         // a restore of `earlier`, else a backup of `theirs`
        const char* mountOp;  // the media manager's call that mounts for it
    };
    const Case cases[] = {
        {"a backup", false, "mm.mountActiveVol"},
        {"a restore", true, "mm.reserveMountVol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string told = temp->folder() + "/second-site-told." + std::to_string(c.restore);
        ::unlink(told.c_str());
        // The first site's job takes the drive.
        vh::site::TapeMountFacts facts;
        int error = 0;
        std::string text;
        ASSERT_TRUE(vh::site::LoadTapeMedium(*site, mine, 0, facts, error, text)) << error << " " << text;
        const vh::test::MoverJob job = second->Job();
        const std::string secondFolder = second->folder();
        auto secondSitesJob = [&, job, secondFolder](std::string& report) {
            second->BecomeCurrent();
            std::shared_ptr<vh::site::Site> s = vh::site::Site::Current();
            if (!s) return 3;
            vh::clk::SetScale(0.05);
            vh::site::SetTapeNoticeSink([told](const std::string& notice) {
                std::ofstream(told, std::ios::app) << notice << "\n";
            });
            s->SetFault(c.mountOp, kSharingDriveInUse, /*after=*/1000000, /*times=*/1);
            int rc = 0;
            if (c.restore) {
                const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(job, earlier.archiveFiles[0]);
                report = vh::test::FirstDifference(
                    vh::test::GenerateStreams(earlier).at(earlier.archiveFiles[0]).Tags(), got);
                if (!got.failedStep.empty())
                    report += " (failed at " + got.failedStep + ", error " + std::to_string(got.errorCode) + " \"" +
                              got.errorText + "\")";
                rc = report.empty() ? 0 : 1;
            } else {
                vh::test::AddArchiveFiles(*s, job, theirs.archiveFiles);
                const vh::test::BackupOutcome outcome = vh::test::RunBackup(job, theirs);
                report = outcome.Describe();
                rc = outcome.Ok() ? 0 : 1;
            }
            vh::site::DbRow calls;
            s->db().QueryOne("SELECT calls FROM faults WHERE op = ?", {std::string(c.mountOp)}, calls);
            report += "; mounts " + std::to_string(calls.cols.empty() ? -1 : calls.i(0));
            return rc;
        };
        // The first site's job ends its use once the second site's job has said that it
        // waits (or, when it never says so, after a while): its medium goes back.
        auto firstSitesJobEnds = [&, firstFolder, told](std::string& report) {
            for (int i = 0; i < 3000 && ReadText(told).find("waiting for") == std::string::npos; ++i) ::usleep(10000);
            vh::site::Site::CloseCurrent();
            vh::SetCurrentSiteFolder(firstFolder);
            ::setenv("VARNHOLD_SITE", firstFolder.c_str(), 1);
            std::shared_ptr<vh::site::Site> s = vh::site::Site::Current();
            if (!s) return 3;
            int err = 0;
            std::string why;
            if (vh::site::UnloadTapeMedium(*s, mine, err, why)) return 0;
            report = std::to_string(err) + " " + why;
            return 1;
        };
        const std::vector<vh::test::ChildResult> results =
            vh::test::RunTogetherInChildren({secondSitesJob, firstSitesJobEnds});
        EXPECT_TRUE(results[1].Ok()) << results[1].Describe();
        EXPECT_TRUE(results[0].Ok()) << results[0].Describe();
        // One mount: the wait was for the drive, not a mount retry.
        EXPECT_NE(std::string::npos, results[0].report.find("mounts 1")) << results[0].Describe();
        const std::string notices = ReadText(told);
        EXPECT_NE(std::string::npos, notices.find("the tape drive " + drivePath + " is in use")) << notices;
        EXPECT_NE(std::string::npos, notices.find(holder)) << notices;
        EXPECT_NE(std::string::npos, notices.find("waiting for")) << notices;
    }
    for (const StreamSpec& spec : {earlier, theirs}) {
        const vh::test::ChildResult restored = second->RestoreInChild(spec);
        EXPECT_TRUE(restored.Ok()) << restored.Describe();
    }
    vh::test::ExpectEveryArchiveFileRestores(Job(), SpecOf(1, 101));
    // The first site backs up again on its medium, put back whole.
    const StreamSpec again = SpecOf(9, 901);
    vh::test::AddArchiveFiles(*site, Job(), again.archiveFiles);
    const vh::test::BackupOutcome next = vh::test::RunBackup(Job(), again);
    ASSERT_TRUE(next.Ok()) << next.Describe();
    vh::test::ExpectEveryArchiveFileRestores(Job(), again);
}

// The disaster-recovery reader, run without a site on the drive a backup writes, says
// that the drive is in use and leaves the tape where the backup has it.
TEST_F(TapeDriveSharingTest, TheReaderMeetsTheDriveInUseWithoutMovingTheTape) {
    BackUpWhile(SpecOf(2, 201), [&] {
        const vh::test::VirtualTape drive = Drive(0);
        const std::string before = PositionOf(drive);
        ReaderMeetsTheDriveInUse(Drive(0).path());
        EXPECT_EQ(before, PositionOf(drive));
    });
}

// A drive that another program left in fixed blocks (512, 4096 or 1 bytes, as "mt
// setblk" leaves it) is set to the block mode the volume records with before a backup or
// a restore moves data: what the backup wrote restores.
TEST_F(TapeDriveSharingTest, ADriveLeftInFixedBlocksIsSetBeforeDataMoves) {
    uint32_t afile = 1001;
    for (int blockSize : {512, 4096, 1}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        auto leave = [&] {
            for (size_t k = 0; k < 2; ++k) {
                auto tape = Drive(k).Open();
                tape->setBlockSize(blockSize);
            }
        };
        leave();
        const StreamSpec spec = SpecOf(uint64_t(blockSize) + 10, afile);
        afile += 10;
        vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), spec);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
        leave();
        vh::test::ExpectEveryArchiveFileRestores(Job(), spec);
    }
}

// A drive that refuses the block mode fails the backup: nothing is written in a mode the
// restore does not read.
TEST_F(TapeDriveSharingTest, ADriveThatRefusesTheBlockModeFailsTheBackup) {
    for (size_t k = 0; k < 2; ++k) {
        Drive(k).Open()->setBlockSize(512);
        Drive(k).FailWithSense(0x15, vh::test::VirtualTape::FixedSense(5, 0x26, 0x00), 0, -1);
    }
    const StreamSpec spec = SpecOf(9, 901);
    vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
    const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), spec);
    EXPECT_FALSE(outcome.Ok()) << outcome.Describe();
    EXPECT_EQ(vh::test::BackupStep::Init, outcome.failedStep) << outcome.Describe();
}

// The files "<slot>.vtcopy-XXXXXX" that copies of a slot's medium cut short left beside it.
std::vector<std::string> CutCopiesOf(const std::string& image) {
    std::vector<std::string> found;
    const size_t slash = image.rfind('/');
    const std::string stem = image.substr(slash + 1) + ".vtcopy-";
    DIR* dir = ::opendir(image.substr(0, slash).c_str());
    if (dir == nullptr) return found;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0) found.push_back(name);
    }
    ::closedir(dir);
    return found;
}

// A backup of `spec` in a child process, killed at the step `step` of a move of its medium.
vh::test::ChildResult BackUpKilledAtStep(vh::site::Site& site, const vh::test::MoverJob& job, const StreamSpec& spec,
                                         const std::string& step) {
    vh::fs::FsFault kill;
    kill.op = vh::fs::FsOp::Point;
    kill.pathPart = step;
    kill.kind = vh::fs::FsFaultKind::Kill;
    vh::fs::InjectFault(kill);
    vh::test::AddArchiveFiles(site, job, spec.archiveFiles);
    const vh::test::ChildResult killed = vh::test::RunBackupInChild(job, spec);
    vh::fs::ClearFaults();
    return killed;
}

// A backup of `spec` in a child process, killed in the middle of the copy of the drive's
// medium back into its slot.
vh::test::ChildResult BackUpKilledInTheCopyToTheSlot(vh::site::Site& site, const vh::test::MoverJob& job,
                                                     const StreamSpec& spec) {
    return BackUpKilledAtStep(site, job, spec, "vtape-copy-to-slot");
}

// A backup killed while the drive's medium is copied back into its slot leaves a cut
// copy beside the slot only until the next job of the site has run; one an older kill
// left goes too, and nothing else beside the slot does (a user's copies of any name).
// Every backup that was done before the kill restores.
TEST_F(TapeDriveSharingTest, ACopyCutShortByAKillIsRemovedByTheNextJob) {
    const std::string image = vh::site::TapeVolume(*site, lib.tape.volumeIds[0]).image;
    ASSERT_FALSE(image.empty());
    for (const char* suffix : {".Ab12Cd", ".keep", ".backup", ".vtcopy-Us3rCp"})
        std::ofstream(image + suffix) << "left beside the slot";

    const StreamSpec killedSpec = SpecOf(2, 201);
    const vh::test::ChildResult killed = BackUpKilledInTheCopyToTheSlot(*site, Job(), killedSpec);
    ASSERT_EQ(SIGKILL, killed.signal) << "the backup is killed in the middle of the copy: " << killed.Describe();
    // What an older kill left: a cut copy as the drive makes it.
    std::vector<std::string> cut = CutCopiesOf(image);
    cut.erase(std::remove(cut.begin(), cut.end(), image.substr(image.rfind('/') + 1) + ".vtcopy-Us3rCp"), cut.end());
    ASSERT_EQ(1u, cut.size());
    std::ofstream(image + ".vtcopy-Ol4dEr") << ReadText(image.substr(0, image.rfind('/') + 1) + cut[0]);

    const StreamSpec next = SpecOf(3, 301);
    vh::test::AddArchiveFiles(*site, Job(), next.archiveFiles);
    const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), next);
    ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    EXPECT_EQ(std::vector<std::string>{image.substr(image.rfind('/') + 1) + ".vtcopy-Us3rCp"}, CutCopiesOf(image))
        << "a file of the copies' name without their mark is the user's";
    struct stat st;
    for (const char* suffix : {".Ab12Cd", ".keep", ".backup"})
        EXPECT_EQ(0, ::stat((image + suffix).c_str(), &st)) << "a file of another name stays: " << suffix;
    for (const StreamSpec& s : {SpecOf(1, 101), killedSpec, next}) vh::test::ExpectEveryArchiveFileRestores(Job(), s);
}

// A backup of the first site killed with its medium in the shared drive leaves nobody to
// put that medium away. The second site's next job that needs the drive puts it back into
// its slot, whole, and takes the drive: its backup, or its restore of a backup made
// before, succeeds at once instead of waiting for the first site's next job. The first
// site's next backup loads its medium again from the slot (its record that the medium
// was in the drive no longer holds) and appends; everything it committed restores.
TEST_F(TapeDriveSharingTest, AMediumWhoseJobIsGoneIsPutBackByTheNextLibrary) {
    for (const bool secondRestores : {false, true}) {
        SCOPED_TRACE(secondRestores ? "the second site restores" : "the second site backs up");
        std::unique_ptr<SecondSite> second = MakeSecondSite();
        const StreamSpec earlier = SpecOf(secondRestores ? 41 : 42, secondRestores ? 4101 : 4201);
        if (secondRestores) {
            const vh::test::ChildResult made = second->BackUpInChild(earlier);
            ASSERT_TRUE(made.Ok()) << made.Describe();
        }
        const StreamSpec killedSpec = SpecOf(secondRestores ? 21 : 22, secondRestores ? 2101 : 2201);
        vh::test::AddArchiveFiles(*site, Job(), killedSpec.archiveFiles);
        vh::test::BackupHooks hooks;
        hooks.afterBuffer = [](size_t sent) {
            if (sent == 3) ::raise(SIGKILL);
            return true;
        };
        const vh::test::ChildResult killed = vh::test::RunBackupInChild(Job(), killedSpec, hooks);
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();
        const int firstVolume = lib.tape.volumeIds[0];
        ASSERT_NE(0, vh::site::TapeVolume(*site, firstVolume).driveId) << "the killed job left its medium loaded";

        const vh::test::ChildResult next =
            secondRestores ? second->RestoreInChild(earlier) : second->BackUpInChild(SpecOf(43, 4301));
        EXPECT_TRUE(next.Ok()) << "the second site is kept off by a job that is gone: " << next.Describe();
        if (!secondRestores) {
            const vh::test::ChildResult restored = second->RestoreInChild(SpecOf(43, 4301));
            EXPECT_TRUE(restored.Ok()) << restored.Describe();
        }

        const StreamSpec after = SpecOf(secondRestores ? 51 : 52, secondRestores ? 5101 : 5201);
        vh::test::AddArchiveFiles(*site, Job(), after.archiveFiles);
        const vh::test::BackupOutcome again = vh::test::RunBackup(Job(), after);
        ASSERT_TRUE(again.Ok()) << again.Describe();
        for (const StreamSpec& s : {SpecOf(1, 101), after}) vh::test::ExpectEveryArchiveFileRestores(Job(), s);
    }
}

// The steps of the virtual drive's moves of a medium, each a point a crash test can kill
// a job at: the load into the drive (from the slot), then the unload back into the slot.
const char* const kMoveSteps[] = {
    "vtape-load-begin",    "vtape-load-half-copied",   "vtape-load-copied",     "vtape-load-done",
    "vtape-copy-to-slot",  "vtape-unload-half-copied", "vtape-unload-copied",   "vtape-unload-in-slot",
    "vtape-unload-drive-empty", "vtape-unload-image-emptied",
};

off_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A backup killed at any step of the load of its medium into the drive or of its unload
// back into its slot leaves the medium whole in one place: the next backup finds it
// there, appends, and every backup done before restores, with the slot never emptied.
TEST_F(TapeDriveSharingTest, AJobKilledAtEveryStepOfAMoveLeavesTheMediumWholeForTheNextJob) {
    const std::string image = vh::site::TapeVolume(*site, lib.tape.volumeIds[0]).image;
    std::vector<StreamSpec> done = {SpecOf(1, 101)};
    uint32_t k = 0;
    for (const char* step : kMoveSteps) {
        SCOPED_TRACE(std::string("killed at ") + step);
        ++k;
        const off_t before = FileSize(image);
        const vh::test::ChildResult killed = BackUpKilledAtStep(*site, Job(), SmallSpecOf(600 + k, 6000 + 10 * k), step);
        ASSERT_EQ(SIGKILL, killed.signal) << "the backup reaches the step: " << killed.Describe();
        EXPECT_GE(FileSize(image), before) << "the slot keeps its medium whole";

        const StreamSpec next = SmallSpecOf(700 + k, 7000 + 10 * k);
        vh::test::AddArchiveFiles(*site, Job(), next.archiveFiles);
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), next);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
        done.push_back(next);
        EXPECT_GE(FileSize(image), before);
        vh::test::ExpectEveryArchiveFileRestores(Job(), next);
    }
    for (const StreamSpec& s : done) vh::test::ExpectEveryArchiveFileRestores(Job(), s);
}

// The same kills with a second site on the drives: the second site's next backup, which
// may take the drive the killed job left its medium in, never puts anything but that
// medium, whole, into the first site's slot; both sites' backups restore, and the first
// site's next backup goes on.
TEST_F(TapeDriveSharingTest, AJobKilledAtEveryStepOfAMoveNeverCostsASiteSharingTheDriveItsBackups) {
    std::unique_ptr<SecondSite> second = MakeSecondSite();
    const std::string image = vh::site::TapeVolume(*site, lib.tape.volumeIds[0]).image;
    std::vector<StreamSpec> done = {SpecOf(1, 101)}, doneSecond;
    uint32_t k = 0;
    for (const char* step : kMoveSteps) {
        SCOPED_TRACE(std::string("killed at ") + step);
        ++k;
        const off_t before = FileSize(image);
        const vh::test::ChildResult killed = BackUpKilledAtStep(*site, Job(), SmallSpecOf(800 + k, 8000 + 10 * k), step);
        ASSERT_EQ(SIGKILL, killed.signal) << "the backup reaches the step: " << killed.Describe();

        const StreamSpec other = SmallSpecOf(900 + k, 9000 + 10 * k);
        const vh::test::ChildResult otherBackup = second->BackUpInChild(other);
        ASSERT_TRUE(otherBackup.Ok()) << otherBackup.Describe();
        doneSecond.push_back(other);
        EXPECT_GE(FileSize(image), before) << "the first site's slot keeps its medium whole";

        const StreamSpec next = SmallSpecOf(1000 + k, 10000 + 10 * k);
        vh::test::AddArchiveFiles(*site, Job(), next.archiveFiles);
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), next);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
        done.push_back(next);
        vh::test::ExpectEveryArchiveFileRestores(Job(), next);
    }
    for (const StreamSpec& s : done) vh::test::ExpectEveryArchiveFileRestores(Job(), s);
    for (const StreamSpec& s : doneSecond) {
        const vh::test::ChildResult restored = second->RestoreInChild(s);
        EXPECT_TRUE(restored.Ok()) << restored.Describe();
    }
}

// A copy cut short of a medium that is never loaded again (the next jobs write to
// another medium, and the drive keeps the first) is cleared away when the next job of the
// library starts, whatever medium that job takes; a copy another process is making
// meanwhile stays, and so does a file of another name.
TEST_F(TapeDriveSharingTest, ACutCopyOfAMediumNeverLoadedAgainGoesAtTheNextJob) {
    const std::string image = vh::site::TapeVolume(*site, lib.tape.volumeIds[0]).image;
    ASSERT_FALSE(image.empty());
    std::ofstream(image + ".keep") << "left beside the slot";
    const StreamSpec killedSpec = SpecOf(4, 401);
    const vh::test::ChildResult killed = BackUpKilledInTheCopyToTheSlot(*site, Job(), killedSpec);
    ASSERT_EQ(SIGKILL, killed.signal) << "the backup is killed in the middle of the copy: " << killed.Describe();
    ASSERT_EQ(1u, CutCopiesOf(image).size());

    // A copy being made now: its maker holds its lock.
    const std::string making = image + ".vtcopy-Mk34Ef";
    std::ofstream(making) << ReadText(image.substr(0, image.rfind('/') + 1) + CutCopiesOf(image)[0]);
    const int held = ::open(making.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, ::flock(held, LOCK_EX));

    // The first medium is full: the next backup takes the second, in the other drive.
    site->SetVolumeFull(lib.tape.volumeIds[0], true, 42001);
    const StreamSpec next = SpecOf(5, 501);
    vh::test::AddArchiveFiles(*site, Job(), next.archiveFiles);
    const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), next);
    ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    EXPECT_EQ(std::vector<std::string>{making.substr(making.rfind('/') + 1)}, CutCopiesOf(image))
        << "only the copy whose maker is alive stays";
    ::close(held);
    struct stat st;
    EXPECT_EQ(0, ::stat((image + ".keep").c_str(), &st)) << "a file of another name stays";
    ::unlink(making.c_str());
    vh::test::ExpectEveryArchiveFileRestores(Job(), next);
}

// ---------------------------------------------------------------- kills at random moments

// Backups and restores of two sites that share the virtual drives, each killed with
// SIGKILL at a random moment of its run (in the middle of its data, of a load or an
// unload of its medium, of its records), then followed by a backup of the site and a
// restore of every backup either site finished: nothing is lost. The seed (VH_CRASH_SEED
// replays one) draws the job, the site and the moment; scripts/soak runs it under fresh
// seeds. kKills kills a run.
class TapeMoveCrash : public TapeDriveSharingTest {
protected:
    static constexpr int kKills = 4;
};

// A job run in a child process that is killed `afterUs` microseconds after it starts,
// unless it ended before: whether the kill came first.
bool KilledAfter(const std::function<int()>& job, int64_t afterUs, bool& finishedOk) {
    finishedOk = false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(job());
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child) {
            finishedOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            return false;
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::microseconds(afterUs)) break;
        ::usleep(200);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    finishedOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(TapeMoveCrash, JobsKilledAtRandomMomentsOnASharedDriveLoseNothing) {
    const uint64_t seed = vh::test::CrashSeed();
    std::printf("tape move crash test seed %llu (replay with VH_CRASH_SEED=%llu)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::unique_ptr<SecondSite> second = MakeSecondSite();
    std::vector<StreamSpec> done[2] = {{SpecOf(1, 101)}, {}};
    // How long a backup runs here, to draw the moments from.
    const auto started = std::chrono::steady_clock::now();
    const StreamSpec timed = SmallSpecOf(2, 201);
    const vh::test::ChildResult first = second->BackUpInChild(timed);
    ASSERT_TRUE(first.Ok()) << first.Describe();
    done[1].push_back(timed);
    const int64_t runUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

    uint32_t next = 100;
    int kills = 0;
    for (int round = 0; kills < kKills && round < 4 * kKills; ++round) {
        const int which = int(rng() % 2);
        const bool restore = rng() % 3 == 0 && !done[which].empty();
        const int64_t afterUs = int64_t(rng() % uint64_t(runUs + runUs / 5 + 1));
        ++next;
        const StreamSpec spec = SmallSpecOf(seed % 100000 + next, 100000 + 10 * next);
        const StreamSpec restored = restore ? done[which][rng() % done[which].size()] : spec;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + (restore ? "a restore" : "a backup") + " of site " +
                     std::to_string(which + 1) + " killed after " + std::to_string(afterUs) + " us");
        if (!restore && which == 0) vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
        const vh::test::MoverJob job = which == 0 ? Job() : second->Job();
        bool ok = false;
        const bool killed = KilledAfter(
            [&]() -> int {
                if (which == 1) {
                    second->BecomeCurrent();
                    std::shared_ptr<vh::site::Site> current = vh::site::Site::Current();
                    if (!current) return 3;
                    if (!restore) vh::test::AddArchiveFiles(*current, job, spec.archiveFiles);
                }
                if (restore) {
                    for (uint32_t af : restored.archiveFiles)
                        if (!vh::test::RestoreArchiveFile(job, af).Ok()) return 1;
                    return 0;
                }
                return vh::test::RunBackup(job, spec).Ok() ? 0 : 1;
            },
            afterUs, ok);
        kills += killed ? 1 : 0;
        if (!restore && ok) done[which].push_back(spec);

        // Each kill is followed by a backup of the site, and every finished backup restores.
        ++next;
        const StreamSpec after = SmallSpecOf(seed % 100000 + next, 100000 + 10 * next);
        if (which == 0) {
            vh::test::AddArchiveFiles(*site, Job(), after.archiveFiles);
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), after);
            ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
        } else {
            const vh::test::ChildResult backed = second->BackUpInChild(after);
            ASSERT_TRUE(backed.Ok()) << backed.Describe();
        }
        done[which].push_back(after);
        // The backup just made and the first of each site restore after every kill; all
        // of them at the end.
        vh::test::ExpectEveryArchiveFileRestores(Job(), which == 0 ? after : done[0].front());
        const vh::test::ChildResult r = second->RestoreInChild(which == 1 ? after : done[1].front());
        ASSERT_TRUE(r.Ok()) << r.Describe();
        if (HasFatalFailure()) break;
    }
    for (const StreamSpec& s : done[0]) vh::test::ExpectEveryArchiveFileRestores(Job(), s);
    for (const StreamSpec& s : done[1]) {
        const vh::test::ChildResult r = second->RestoreInChild(s);
        EXPECT_TRUE(r.Ok()) << r.Describe();
    }
    vh::test::PrintKillPointsTried(kills);
    EXPECT_GT(kills, 0);
}

// ---------------------------------------------------------------- tgt's tape over iSCSI

class TgtDriveSharingTest : public DriveSharing<vh::test::TgtTapeMoverTest> {
protected:
    // The second site is made on the first site's LUN before the first site's first
    // backup. Making it labels the LUN anew, as a new site does; the first site's label
    // is then put back, so that the first site's tape is its own again.
    void BeforeFirstBackup() override { second = MakeSecondSite(); }
    std::unique_ptr<SecondSite> MakeSecondSite() {
        const std::string lun = LunOf(lib.tape.volumeIds[0]);
        const std::vector<vh::test::TapeFileImage> before = vh::test::ReadWholeTape(lun);
        EXPECT_FALSE(before.empty());
        // (LibrarySpec would start a target of its own.)
        vh::site::TapeSiteLibrarySpec spec;
        spec.library.name = "TgtTapeLib";
        spec.library.drivePaths = {"iscsi-drive-1"};
        spec.library.mediaType = 1;
        spec.library.blockSizeKB = 64;
        spec.library.media = 1;
        spec.media.resize(1);
        spec.media[0].devicePath = lun;
        auto made = std::make_unique<SecondSite>(
            [spec](vh::site::Site& s) { return vh::site::AddTapeSiteLibrary(s, spec); });
        if (!before.empty() && !before[0].records.empty()) {
            UXScsiTarget target(lun);
            TlTapePT tape(target);
            unsigned char sense[32];
            for (int k = 0; k < 3 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
            }
            tape.rewind();
            tape.setBlockSize(0);
            const std::vector<uint8_t>& label = before[0].records[0];
            tape.write(label.data(), int(label.size()));
            tape.writeFileMark();
            tape.rewind();
        }
        return made;
    }

    std::unique_ptr<SecondSite> second;
};

// A second site on the same LUN backing up while the first site's backup writes, and the
// disaster-recovery reader on that LUN, are refused with the drive in use before they
// move the tape: the first site's backup goes on where it was and restores.
TEST_F(TgtDriveSharingTest, ASecondSiteAndTheReaderMeetTheDriveInUse) {
    ASSERT_TRUE(second);
    BackUpWhile(SpecOf(2, 201), [&] {
        const vh::test::ChildResult refused = second->BackUpInChild(SpecOf(3, 301));
        EXPECT_EQ(1, refused.exitCode) << refused.Describe();
        ReaderMeetsTheDriveInUse(LunOf(lib.tape.volumeIds[0]));
    });
}

// On tgt, too, a LUN left in fixed blocks is set to the volume's block mode before data
// move. tgt's tape takes blocks of 4 bytes and more (READ BLOCK LIMITS): its smallest
// stands for the virtual drive's 1.
TEST_F(TgtDriveSharingTest, ALunLeftInFixedBlocksIsSetBeforeDataMoves) {
    uint32_t afile = 1001;
    for (int blockSize : {512, 4096, 4}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        auto leave = [&] {
            UXScsiTarget target(LunOf(lib.tape.volumeIds[0]));
            TlTapePT tape(target);
            unsigned char sense[32];
            for (int k = 0; k < 3 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
            }
            tape.setBlockSize(blockSize);
        };
        leave();
        const StreamSpec spec = SpecOf(uint64_t(blockSize) + 10, afile);
        afile += 10;
        vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), spec);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
        leave();
        vh::test::ExpectEveryArchiveFileRestores(Job(), spec);
    }
}

}  // namespace
