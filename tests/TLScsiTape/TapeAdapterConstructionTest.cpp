// Building the adapter: one tape object per implementation type, the per-drive lock
// named by the drive's serial number (across processes, bounded on the clock, and never
// a usable adapter beside another holder), GetLun and the TapeAlert lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/base/MDLock.h"
#include "platform/scsi/ScsiTransport.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/TapeAdapterFixture.h"
#include "tests/support/TgtFixture.h"

using vh::test::TapeAdapter;
using vh::test::VirtualTape;

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kLogSense = 0x4D;

// The per-drive lock lies in the machine's drive-lock folder, whatever site is current,
// named by the drive's serial and its identity as the transport reaches it.
bool LockIsFree(const VirtualTape& drive, const std::string& serial) {
    const std::string identity = UXScsiTarget(drive.path()).getIdentity();
    MDLock probe(vh::scsi::DriveLockName(serial, identity), vh::scsi::DriveLockFolder());
    return probe.set(0);
}

size_t CountOpcode(const VirtualTape& d, uint8_t opcode) {
    size_t n = 0;
    for (const auto& cdb : d.CommandBlocks())
        if (!cdb.empty() && cdb[0] == opcode) ++n;
    return n;
}

class TapeAdapterConstructionTest : public vh::test::TapeAdapterTest {
protected:
    void SetUp() override { drive.Set("serial", "HU19487TL4"); }
};

TEST_F(TapeAdapterConstructionTest, EachImplementationTypeBuildsItsTapeObjectAndTakesTheLock) {
    struct Row {
        int type;
        const char* line;  // the one instantiation line, or null for no tape object
        bool dual;
    } rows[] = {
        {0, "Instantiating the TlTapePT class .......", false},
        {1, "Instantiating the TlTapePT class .......", false},
        {3, "Instantiating the TlTapeDual class .......", true},
        {2, nullptr, false},
        {4, nullptr, false},
        {-1, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        log.clear();
        auto a = Adapter(row.type);
        EXPECT_EQ(a->lastError(), 0u);
        EXPECT_EQ(a->lastErrorText(), "");
        EXPECT_EQ(log.count("Instantiating the"), row.line ? 1u : 0u);
        if (row.line == nullptr) {
            EXPECT_FALSE(a->IsValid());
            EXPECT_EQ(a->GetUxTape(), nullptr);
            EXPECT_FALSE(a->holdsDriveLock());
            EXPECT_EQ(log.count("set lock for"), 0u);
            EXPECT_TRUE(LockIsFree(drive, "HU19487TL4"));
            continue;
        }
        ASSERT_TRUE(a->IsValid());
        const auto lines = log.matching("Instantiating the");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].text, "Device [" + drive.path() + "] - " + row.line);
        ASSERT_NE(a->tape(), nullptr);
        EXPECT_EQ(static_cast<TlTape*>(a->tape()), a->GetUxTape());
        EXPECT_EQ(dynamic_cast<TlTapeDual*>(a->tape()) != nullptr, row.dual);
        EXPECT_TRUE(a->holdsDriveLock());
        EXPECT_EQ(a->driveLockName(), "HU19487TL4");
        EXPECT_EQ(log.count("Success to set lock for " + drive.path()), 1u);
        EXPECT_FALSE(LockIsFree(drive, "HU19487TL4")) << "held while the adapter lives";
        a.reset();
        EXPECT_TRUE(LockIsFree(drive, "HU19487TL4")) << "given back by the destructor";
        for (const auto& command : drive.Commands()) EXPECT_FALSE(command.reset) << "no device or bus reset";
    }
}

TEST_F(TapeAdapterConstructionTest, AMissingDeviceLeavesNoTapeObjectAndNoLock) {
    for (int type : {0, 3}) {
        SCOPED_TRACE(type);
        log.clear();
        auto a = Adapter("vtape:" + site.path("no-such-drive"), type);
        EXPECT_FALSE(a->IsValid());
        EXPECT_EQ(a->GetUxTape(), nullptr);
        EXPECT_EQ(a->lastError(), 40012u);
        EXPECT_FALSE(a->lastErrorText().empty());
        EXPECT_FALSE(a->holdsDriveLock());
        EXPECT_EQ(log.count("set lock for"), 0u);
    }
}

TEST_F(TapeAdapterConstructionTest, ADriveWithoutSerialNumberIsUsableWithoutALock) {
    drive.Set("serial", "");
    auto a = Adapter();
    EXPECT_TRUE(a->IsValid());
    EXPECT_FALSE(a->holdsDriveLock());
    EXPECT_EQ(log.count("Failed to get serial number in TLBaseTapeImpl::postOpenLock()."), 1u);
    a.reset();
    EXPECT_EQ(log.count("Open lock for " + drive.path() + "has not been initialized."), 1u);
}

TEST_F(TapeAdapterConstructionTest, ASerialNumberThatCannotBeReadLeavesItsErrorAndNoLock) {
    drive.FailWithSense(kInquiry, VirtualTape::FixedSense(4, 0x44, 0x00), 0, 1, 0x80);
    auto a = Adapter();
    EXPECT_TRUE(a->IsValid());
    EXPECT_FALSE(a->holdsDriveLock());
    EXPECT_EQ(a->lastError(), 764u);
    EXPECT_EQ(log.count("call TLUnixTapeImpl::GetDeviceSerialNumber()."), 1u);
}

// The lock is named by the drive, not the path: a second process that opens the same
// drive under another path (a link to its folder) waits in its constructor until the
// first adapter is gone.
TEST_F(TapeAdapterConstructionTest, ASecondProcessOnTheSameDriveWaitsUntilTheFirstAdapterIsDestroyed) {
    ASSERT_EQ(0, ::symlink(drive.folder().c_str(), site.path("drive0-second-path").c_str()));
    VirtualTape samePhysicalDrive(site.path("drive0-second-path"));
    samePhysicalDrive.Set("serial", "HU19487TL4");
    auto first = Adapter();
    ASSERT_TRUE(first->holdsDriveLock());
    const std::string marker = site.path("first-adapter-going");

    int waiting[2], done[2];
    ASSERT_EQ(::pipe(waiting), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(waiting[0]);
        ::close(done[0]);
        const int waitingFd = waiting[1];
        vh::base::SetEvDebugHook([waitingFd](int, long long, const std::string& text) {
            if (text.find("Going to set lock for") != std::string::npos) {
                const char c = 'w';
                if (::write(waitingFd, &c, 1) != 1) ::_exit(5);
            }
        });
        char verdict = 'n';
        {
            TapeAdapter second(samePhysicalDrive.path(), 0, kJob);
            struct stat st;
            const bool firstWasGoing = ::stat(marker.c_str(), &st) == 0;
            if (second.IsValid() && second.holdsDriveLock() && firstWasGoing) verdict = 'y';
            else if (!firstWasGoing) verdict = 'e';  // returned while the first adapter lived
        }
        if (::write(done[1], &verdict, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(waiting[1]);
    ::close(done[1]);
    char c = 0;
    ASSERT_EQ(::read(waiting[0], &c, 1), 1) << "the second process never asked for the lock";
    // A correct lock keeps the child waiting however long we look; a lock that lets it
    // through would have it answer within this glance.
    struct pollfd p = {done[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "the second construction returned while the first adapter lives";

    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    first.reset();

    ASSERT_EQ(::read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(waiting[0]);
    ::close(done[0]);
}

// The wait for the lock is bounded on the clock: a second drive object of the same
// thread gives up after the longest command time instead of waiting for itself, and is
// left without a tape object rather than beside the holder.
TEST_F(TapeAdapterConstructionTest, ALockNotTakenInTimeLeavesNoTapeObject) {
    ASSERT_EQ(0, ::symlink(drive.folder().c_str(), site.path("drive0-second-path").c_str()));
    VirtualTape samePhysicalDrive(site.path("drive0-second-path"));
    samePhysicalDrive.Set("serial", "HU19487TL4");
    auto first = Adapter();
    ASSERT_TRUE(first->holdsDriveLock());

    vh::clk::SetScale(0.0);
    const int64_t before = vh::clk::NowMs();
    auto second = Adapter(samePhysicalDrive.path(), 0);
    const int64_t waited = vh::clk::NowMs() - before;
    EXPECT_GE(waited, 1800 * 1000) << "the whole bounded wait ran out on the clock";
    EXPECT_LT(waited, 1900 * 1000) << "and no more than it";
    EXPECT_FALSE(second->IsValid());
    EXPECT_EQ(second->GetUxTape(), nullptr);
    EXPECT_FALSE(second->holdsDriveLock());
    EXPECT_EQ(second->lastError(), 40012u);
    EXPECT_EQ(second->lastErrorText(), "Failed to set lock for " + samePhysicalDrive.path() +
                                           ": the drive is in use by another job or reader (job " +
                                           std::to_string(kJob) + " (process " + std::to_string(::getpid()) + "))");
    EXPECT_EQ(log.count("Failed to set lock for " + samePhysicalDrive.path()), 1u);

    EXPECT_TRUE(first->IsValid());
    EXPECT_TRUE(first->holdsDriveLock()) << "the holder keeps its lock";
    second.reset();
    EXPECT_TRUE(first->holdsDriveLock());
    first.reset();
    auto third = Adapter(samePhysicalDrive.path(), 0);
    EXPECT_TRUE(third->IsValid());
    EXPECT_TRUE(third->holdsDriveLock());
}

// The lock goes by the drive as the transport reaches it, not by the serial alone: two
// drives that report one serial (two targets giving their LUNs the same one, two
// virtual drives set alike) are held at once, and one drive under two spellings of its
// path is held once.
TEST_F(TapeAdapterConstructionTest, TheLockTellsDrivesApartByTheirIdentityNotTheirSerial) {
    struct WaitBack {
        const unsigned long waitMs = TLBaseTapeImpl::DriveLockWaitMs();
        ~WaitBack() { TLBaseTapeImpl::SetDriveLockWaitMs(waitMs); }
    } waitBack;
    TLBaseTapeImpl::SetDriveLockWaitMs(0);
    struct Pair {
        const char* name;
        std::string first, second;  // device paths
        bool oneDrive;
    };
    VirtualTape other(site.path("other-drive"));
    other.Set("serial", "HU19487TL4");
    ASSERT_EQ(0, ::symlink(drive.folder().c_str(), site.path("link-to-drive").c_str()));
    std::vector<Pair> pairs = {
        {"two virtual drives of one serial", drive.path(), other.path(), false},
        {"one virtual drive through a link", drive.path(), "vtape:" + site.path("link-to-drive"), true},
        {"one virtual drive through ..", drive.path(), "vtape:" + site.path("other-drive/../") +
                                                           drive.folder().substr(drive.folder().rfind('/') + 1),
         true},
    };
    // Two tgt servers that give their LUN 1 the same serial, and one LUN with its host
    // spelled two ways.
    vh::test::TgtTarget::Options options;
    options.serialPrefix = "beaf1";
    vh::test::TgtTarget tgtA(site.path("tgt-a"), options), tgtB(site.path("tgt-b"), options);
    const bool withTgt = tgtA.ok() && tgtB.ok();
    if (withTgt) {
        ASSERT_EQ(tgtA.TapeSerial(0), tgtB.TapeSerial(0));
        std::string localhost = tgtA.TapePath(0);
        localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
        pairs.push_back({"two tgt servers of one serial", tgtA.TapePath(0), tgtB.TapePath(0), false});
        pairs.push_back({"one tgt LUN under two host names", tgtA.TapePath(0), localhost, true});
        std::string zeroPort = tgtA.TapePath(0), mapped = tgtA.TapePath(0);
        zeroPort.replace(zeroPort.find("127.0.0.1:"), 10, "127.0.0.1:0");
        mapped.replace(mapped.find("127.0.0.1"), 9, "[::ffff:127.0.0.1]");
        pairs.push_back({"one tgt LUN with a leading zero in its port", tgtA.TapePath(0), zeroPort, true});
        pairs.push_back({"one tgt LUN under its IPv4 address written as IPv6", tgtA.TapePath(0), mapped, true});
    } else {
        ASSERT_TRUE(tgtA.failure().empty() && tgtB.failure().empty()) << tgtA.failure() << tgtB.failure();
        std::printf("tgt rows skipped: %s\n", tgtA.unavailable().c_str());
    }
    // (The stand-in keeps a virtual drive's settings by the path it is named with: every
    // name of it is given the serial.)
    for (const Pair& p : pairs)
        for (const std::string& path : {p.first, p.second})
            if (path.compare(0, 6, "vtape:") == 0) VirtualTape(path.substr(6)).Set("serial", "HU19487TL4");
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        auto first = Adapter(p.first, 0);
        ASSERT_TRUE(first->holdsDriveLock());
        auto second = Adapter(p.second, 0);
        EXPECT_EQ(!p.oneDrive, second->holdsDriveLock());
        EXPECT_EQ(!p.oneDrive, second->IsValid());
        EXPECT_EQ(p.oneDrive, second->lockBusy());
        EXPECT_EQ(p.oneDrive, first->driveIdentity() == UXScsiTarget(p.second).getIdentity());
    }
}

TEST_F(TapeAdapterConstructionTest, TheAddressNumberConstructorAlwaysThrows) {
    try {
        TLUnixTapeImpl a(7, kJob);
        ADD_FAILURE() << "built";
    } catch (const TlException& e) {
        EXPECT_STREQ(e.getMessage(), "You have to pass SCSI address or access path to initialize TLScsiTape on UNIX.");
        EXPECT_STREQ(e.getWhere(), "TLUnixTapeImpl::TLUnixTapeImpl");
        EXPECT_EQ(e.getErrno(), -1);
    }
}

TEST_F(TapeAdapterConstructionTest, GetLunAnswersTheTargetsUnitOnlyWithATapeObject) {
    unsigned long lun = 77;
    EXPECT_FALSE(Adapter(2)->GetLun(lun));
    EXPECT_EQ(lun, 77u);
    auto a = Adapter();
    log.clear();
    EXPECT_TRUE(a->GetLun(lun));
    EXPECT_EQ(lun, 0u);
    EXPECT_EQ(log.count("call TLUnixTapeImpl::GetLun()."), 1u);
    EXPECT_EQ(a->lastError(), 0u);
}

TEST_F(TapeAdapterConstructionTest, TapeAlertsAreLoggedOnlyWhenOnSupportedAndSet) {
    struct Row {
        const char* what;
        bool alertsOff;
        bool supported;
        const char* flags;
        bool readsDrive;
        bool logs;
    } rows[] = {
        {"alerts switched off", true, true, "11,22", false, false},
        {"drive not known to support them", false, false, "11,22", false, false},
        {"none set", false, true, "", true, false},
        {"two set", false, true, "11,22", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TLScsiTapeDrive::m_giFlag = row.alertsOff ? TLScsiTapeDrive::kFlagTapeAlertsOff : 0ull;
        TlTapeAlert::disableTapeAlert = false;  // process-wide; the adapter only ever sets it
        drive.Set("tape_alerts", row.flags);
        auto a = Adapter();
        EXPECT_EQ(TlTapeAlert::disableTapeAlert, row.alertsOff);
        a->setAlertsSupported(row.supported);
        drive.ClearLog();
        log.clear();
        a->LogTapeAlerts();
        EXPECT_EQ(CountOpcode(drive, kLogSense), row.readsDrive ? 1u : 0u);
        const auto lines = log.lines();
        if (!row.logs) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 3u);
        const std::string prefix = "Device [" + drive.path() + "] - ";
        EXPECT_EQ(lines[0].text, prefix + "##########TAPE ALERT##############");
        TlTapeAlert direct(drive.Target());
        EXPECT_EQ(lines[1].text, prefix + direct.getMessage());
        EXPECT_NE(lines[1].text.find("TapeAlert 22"), std::string::npos);
        EXPECT_EQ(lines[2].text, prefix + "##########END OF TAPE ALERT##############");
        for (const auto& l : lines) {
            EXPECT_EQ(l.level, 1);
            EXPECT_EQ(l.jobId, kJob);
        }
    }
}

}  // namespace
