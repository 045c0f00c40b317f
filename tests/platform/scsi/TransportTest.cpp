// The transports' own parts that need no device: iSCSI device paths, how an SG_IO
// request's status fields become a reply, and device paths that lead to no SCSI device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/scsi/IscsiTransport.h"
#include "platform/scsi/SgIoTransport.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"

using ::testing::HasSubstr;
using vh::scsi::Delivery;

namespace {

// Each path goes through ParseIscsiPath and the parts it yields are compared with the row. The
// portal column is the parser's own spelling rather than the text given, so a port written 03261
// is expected back as 3261.
TEST(IscsiPathTest, PathsAreReadStrictly) {
    // The portal, target and lun are compared only where ok is true; the refused rows leave them
    // empty or 0.
    struct Row {
        const char* path;
        bool ok;
        const char* portal;
        const char* target;
        int lun;
    };
    // The limits are tested from both sides: port 65535 is accepted and 65536 refused, with or
    // without a leading zero, and LUN 16383 is accepted where 16384 is not. Port 0 is refused even
    // as 00000. The port 00010 must give 10; read as octal it would give 8.
    const Row rows[] = {
        {"iscsi://127.0.0.1:3261/iqn.2026-01.test:tape/1", true, "127.0.0.1:3261", "iqn.2026-01.test:tape", 1},
        {"iscsi://host.example:65535/iqn.x:y/0", true, "host.example:65535", "iqn.x:y", 0},
        {"iscsi://[::1]:4000/iqn.x:y/16383", true, "[::1]:4000", "iqn.x:y", 16383},
        // A port written with leading zeros is the decimal port (not an octal one).
        {"iscsi://127.0.0.1:03261/iqn.x:y/1", true, "127.0.0.1:3261", "iqn.x:y", 1},
        {"iscsi://[::ffff:127.0.0.1]:00010/iqn.x:y/1", true, "[::ffff:127.0.0.1]:10", "iqn.x:y", 1},
        {"iscsi://127.0.0.1:065535/iqn.x:y/1", true, "127.0.0.1:65535", "iqn.x:y", 1},
        {"iscsi://127.0.0.1:00000/iqn.x:y/1", false, "", "", 0},
        {"iscsi://127.0.0.1:065536/iqn.x:y/1", false, "", "", 0},
        {"iscsi://127.0.0.1:3261/iqn.x:y/16384", false, "", "", 0},  // LUN out of range
        {"iscsi://127.0.0.1/iqn.x:y/1", false, "", "", 0},           // no port
        {"iscsi://127.0.0.1:0/iqn.x:y/1", false, "", "", 0},
        {"iscsi://127.0.0.1:65536/iqn.x:y/1", false, "", "", 0},
        {"iscsi://127.0.0.1:99999999999/iqn.x:y/1", false, "", "", 0},
        {"iscsi://127.0.0.1:3261//1", false, "", "", 0},              // no target
        {"iscsi://127.0.0.1:3261/iqn.x:y/", false, "", "", 0},        // no LUN
        {"iscsi://127.0.0.1:3261/iqn.x:y/1a", false, "", "", 0},
        {"iscsi://127.0.0.1:3261/iqn.x:y/-1", false, "", "", 0},
        {"iscsi://127.0.0.1:3261/iqn.x:y/1/2", false, "", "", 0},
        {"iscsi://user%secret@127.0.0.1:3261/iqn.x:y/1", false, "", "", 0},  // credentials
        {"iscsi://127.0.0.1:3261", false, "", "", 0},
        {"iscsi:/127.0.0.1:3261/iqn.x:y/1", false, "", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // A new address for each row keeps the parts of an earlier path from satisfying a later
        // row.
        vh::scsi::IscsiAddress a;
        std::string error;
        // This is an assertion because the checks that follow depend on the outcome: a path
        // wrongly refused has no parts worth comparing.
        ASSERT_EQ(vh::scsi::ParseIscsiPath(row.path, a, error), row.ok) << error;
        if (!row.ok) {
            // A refusal has to quote the path as it was given, so that the message shows which
            // setting is meant.
            EXPECT_THAT(error, HasSubstr(row.path));
            continue;
        }
        EXPECT_EQ(a.portal, row.portal);
        EXPECT_EQ(a.target, row.target);
        EXPECT_EQ(a.lun, row.lun);
    }
}

// One LUN has one identity however its path is spelt: the host by any name or address
// of it, the port with leading zeros, the target's name in any case. Another port,
// target or LUN is another drive.
TEST(IscsiPathTest, EverySpellingOfOneLunHasOneIdentity) {
    // This spelling is also the expected identity: numeric loopback address, port without leading
    // zeros, target in lower case.
    const std::string one = "iscsi://127.0.0.1:3377/iqn.2026-01.test:tape/1";
    struct Row {
        const char* path;
        bool sameLun;
    };
    const Row rows[] = {
        {"iscsi://127.0.0.1:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://127.0.0.1:03377/iqn.2026-01.test:tape/1", true},
        {"iscsi://[::ffff:127.0.0.1]:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://[::ffff:7f00:1]:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://[::1]:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://localhost:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://127.0.0.2:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://127.0.0.1:3377/IQN.2026-01.TEST:Tape/1", true},
        // Addresses that a connection takes to this host: the unspecified ones.
        {"iscsi://0:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://0.0.0.0:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://[::]:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://[::ffff:0.0.0.0]:3377/iqn.2026-01.test:tape/1", true},
        {"iscsi://127.0.0.1:3378/iqn.2026-01.test:tape/1", false},
        {"iscsi://127.0.0.1:33770/iqn.2026-01.test:tape/1", false},
        {"iscsi://127.0.0.1:3377/iqn.2026-01.test:tape2/1", false},
        {"iscsi://127.0.0.1:3377/iqn.2026-01.test:tape/2", false},
        {"iscsi://10.0.0.1:3377/iqn.2026-01.test:tape/1", false},
        {"iscsi://[::ffff:10.0.0.1]:3377/iqn.2026-01.test:tape/1", false},
    };
    vh::scsi::IscsiAddress base;
    std::string error;
    ASSERT_TRUE(vh::scsi::ParseIscsiPath(one, base, error)) << error;
    const std::string identity = vh::scsi::IscsiDriveIdentity(base);
    EXPECT_EQ(one, identity);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        vh::scsi::IscsiAddress a;
        ASSERT_TRUE(vh::scsi::ParseIscsiPath(row.path, a, error)) << error;
        // Comparing the equality with the flag catches both errors: one LUN taken for two drives,
        // and two drives taken for one.
        EXPECT_EQ(row.sameLun, vh::scsi::IscsiDriveIdentity(a) == identity) << vh::scsi::IscsiDriveIdentity(a);
    }
    // Every address of this host's own interfaces is this host too.
    for (const std::string& own : vh::scsi::ThisHostsAddresses()) {
        SCOPED_TRACE(own);
        vh::scsi::IscsiAddress a;
        const std::string host = own.find(':') != std::string::npos ? "[" + own + "]" : own;
        ASSERT_TRUE(vh::scsi::ParseIscsiPath("iscsi://" + host + ":3377/iqn.2026-01.test:tape/1", a, error)) << error;
        EXPECT_EQ(identity, vh::scsi::IscsiDriveIdentity(a));
    }
    // An IPv4-mapped address of another host is reduced to its plain IPv4 form, not to the
    // loopback address. The target t also shows that the parser does not insist on an iqn prefix.
    vh::scsi::IscsiAddress mapped;
    ASSERT_TRUE(vh::scsi::ParseIscsiPath("iscsi://[::ffff:10.0.0.1]:3377/t/1", mapped, error)) << error;
    EXPECT_EQ("iscsi://10.0.0.1:3377/t/1", vh::scsi::IscsiDriveIdentity(mapped));
}

// The conversion must report 0 and hand the path back unchanged.
TEST(IscsiPathTest, AnIscsiPathIsOpenedAsItIs) {
    std::string out;
    const std::string path = "iscsi://127.0.0.1:3261/iqn.2026-01.test:tape/1";
    EXPECT_EQ(UXScsi::convertToLegato(path, out), 0);
    EXPECT_EQ(out, path);
}

TEST(SgIoReplyTest, StatusFieldsBecomeTheReply) {
    // Every result gets this same buffer, even where no sense is expected; senseLength alone says
    // how much of it counts.
    const uint8_t sense[18] = {0x70, 0, 0x08, 0, 0, 0, 0, 0x0A};
    // The status, senseBytes and residue are compared only for kDone, since a command that was not
    // delivered has no answer to describe.
    struct Row {
        const char* name;
        vh::scsi::SgIoResult r;
        Delivery delivery;
        int status;
        size_t senseBytes;
        size_t residue;
    };
    // The arguments stand in the order used by the rows: ioctl result, SCSI status, host status,
    // driver status, residue, sense length. The errno is set only for a negative ioctl result.
    auto result = [&](int rc, uint8_t status, uint16_t host, uint16_t driver, int resid, size_t senseLength) {
        vh::scsi::SgIoResult r;
        r.ioctlResult = rc;
        r.ioctlErrno = rc < 0 ? EIO : 0;
        r.status = status;
        r.hostStatus = host;
        r.driverStatus = driver;
        r.residue = resid;
        r.sense = sense;
        r.senseLength = senseLength;
        return r;
    };
    // A zero SCSI status alone does not mean success: a host status of 0x03 or a driver status of
    // 0x06 still makes a time-out. Driver status 0x08 is no failure; with 18 bytes of sense and
    // status 0 it gives status 2. A residue of 9999 is cut to the 512 bytes asked for.
    const Row rows[] = {
        {"good", result(0, 0, 0, 0, 0, 0), Delivery::kDone, 0, 0, 0},
        {"good with a residue", result(0, 0, 0, 0, 100, 0), Delivery::kDone, 0, 0, 100},
        {"residue beyond the length", result(0, 0, 0, 0, 9999, 0), Delivery::kDone, 0, 0, 512},
        {"check condition", result(0, 2, 0, 0x08, 0, 18), Delivery::kDone, 2, 18, 0},
        {"sense without the status byte", result(0, 0, 0, 0x08, 0, 18), Delivery::kDone, 2, 18, 0},
        {"reservation conflict", result(0, 0x18, 0, 0, 0, 0), Delivery::kDone, 0x18, 0, 0},
        {"the request failed", result(-1, 0, 0, 0, 0, 0), Delivery::kTransportFailure, 0, 0, 0},
        {"adapter time-out", result(0, 0, 0x03, 0, 0, 0), Delivery::kTimedOut, 0, 0, 0},
        {"driver time-out", result(0, 0, 0, 0x06, 0, 0), Delivery::kTimedOut, 0, 0, 0},
        {"no connection", result(0, 0, 0x01, 0, 0, 0), Delivery::kTransportFailure, 0, 0, 0},
        {"aborted by the adapter", result(0, 0, 0x05, 0, 0, 0), Delivery::kTransportFailure, 0, 0, 0},
        {"driver error", result(0, 0, 0, 0x04, 0, 0), Delivery::kTransportFailure, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The 512 is the transfer length of the request and so the upper bound of the residue.
        const vh::scsi::Reply reply = vh::scsi::ReplyFromSgIo(row.r, 512);
        EXPECT_EQ(reply.delivery, row.delivery);
        if (row.delivery != Delivery::kDone) {
            EXPECT_FALSE(reply.error.empty());
            continue;
        }
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.sense.size(), row.senseBytes);
        EXPECT_EQ(reply.residue, row.residue);
    }
}

// A target that cannot be opened does not throw when constructed: it keeps the reason, and the
// exception comes once a tape object or a command needs the device.
TEST(NoDeviceTest, PathsWithoutAScsiDeviceGiveNoDevice) {
    struct Row {
        std::string path;
        const char* why;
    };
    // The reasons differ by how far the opening gets: /dev/null exists and is refused for what it
    // is, the missing node cannot be opened, and the last path is recognised as iSCSI but lacks
    // its port.
    const Row rows[] = {
        {"/dev/sg-missing-here", "cannot open"},
        {"/dev/null", "is no SCSI generic device"},
        {"plain-file", "no transport"},  // a relative path names no device
        {"nothing:at-all", "no transport"},
        {"iscsi://127.0.0.1/iqn.x:y/1", "the portal needs a host and a port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const UXScsiTarget target(row.path);
        EXPECT_FALSE(target.isOpen());
        EXPECT_THAT(target.getOpenError(), HasSubstr(row.why));
        try {
            TlTapePT tape(target);
            ADD_FAILURE() << "opened";
        } catch (const TlScsiNoDevice& e) {
            // The exception must carry the reason kept by the target, or the caller would learn
            // only that there is no device.
            EXPECT_THAT(e.getMessage(), HasSubstr(row.why));
        }
        uint8_t cdb[6] = {0};
        // A command sent straight to the target, without a tape object, must fail with the same
        // exception type.
        EXPECT_THROW(target.execute(cdb, 6, vh::scsi::Direction::kNone, nullptr, 0, 1000), TlScsiNoDevice);
    }
}

// The relative name was turned down above before any file mattered; the absolute path of an
// existing file gets further and is refused because of the kind of file it is.
TEST(NoDeviceTest, AbsolutePathOfAPlainFileIsNoScsiDevice) {
    { std::ofstream("plain-file") << "not a device"; }
    // With a null buffer and size 0, glibc's getcwd allocates the result, which the caller must
    // free; the path is therefore copied into a string first.
    char* cwd = ::getcwd(nullptr, 0);
    const std::string path = std::string(cwd) + "/plain-file";
    std::free(cwd);
    EXPECT_THROW(TlTapePT(UXScsiTarget(path)), TlScsiNoDevice);
    EXPECT_THAT(UXScsiTarget(path).getOpenError(), HasSubstr("is no SCSI generic device"));
}

}  // namespace
