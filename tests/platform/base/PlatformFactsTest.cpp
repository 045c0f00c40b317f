// Media-server settings objects (TLPI_*), the exception, and the logged-on user and
// impersonation switches.
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPI.h"
#include "platform/base/TlException.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

namespace {

// Checks the settings objects, the exception type, the logon and impersonation classes and the
// mount path query. A TLPI object must first be given a site through setFocus; its getters then
// read that site's settings and fall back to defaults. Faults and the mount path provider are
// switches shared by the process, so they are put back after use, by TearDown or at the end of the
// test.
struct TlpiTest : ::testing::Test {
    vh::test::TempSite site;
    void TearDown() override { vh::base::SetFocusFault(false); }
};

TEST_F(TlpiTest, DataMoverValuesAndTheirDefaults) {
    TLPI_Varnhold v;
    ASSERT_NE(v.setFocus(TLPI_Focus::getFocus()), 0);
    // Nothing has been set for these names in the fresh site, so the values down to
    // getSyncWriteFileMark are the built-in defaults.
    EXPECT_EQ(v.getDMMaxMountRetry(true), 3);
    EXPECT_EQ(v.getDMMaxRetrySleepTime(true), 0);
    EXPECT_EQ(v.getDMMaxReadRetry(), 3);
    EXPECT_EQ(v.getDMWaitTimeBeforeChunkClose(), -1);
    EXPECT_FALSE(v.getDMCloseChunkImmediately());
    EXPECT_EQ(v.getMeridelCalculatedSpace(true), 0);
    EXPECT_EQ(v.IsFileMarkCachingDisabled(true), 0);
    EXPECT_FALSE(v.getDMDoNotWriteToMedia());
    EXPECT_EQ(v.getSyncWriteFileMark(), 0);

    // Changed after setFocus and after the first reads, yet the getters below return the new
    // values, so they do not keep an earlier answer.
    site.SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 7);
    site.SetNumber("Varnhold", "DataMoverMaxMountRetrySleepTime", 2);
    // Negative numbers are stored as text here, and the getter still reads them as signed: -5
    // comes back as it is, neither raised to 0 nor replaced by the default 3.
    site.SetString("Varnhold", "DataMoverMaxReadRetryValue", "-5");
    site.SetString("Varnhold", "DataMoverWaitTimeBeforeChunkCloseInSec", "-5");
    site.SetNumber("Varnhold", "DataMoverCloseChunkImmediately", 1);
    site.SetNumber("Varnhold", "DataMoverDoNotWriteToMedia", 1);
    site.SetNumber("Varnhold", "bSyncWriteFileMark", 1);
    EXPECT_EQ(v.getDMMaxMountRetry(true), 7);
    EXPECT_EQ(v.getDMMaxRetrySleepTime(true), 2);
    EXPECT_EQ(v.getDMMaxReadRetry(), -5) << "bounds are the caller's";
    EXPECT_EQ(v.getDMWaitTimeBeforeChunkClose(), -5);
    EXPECT_TRUE(v.getDMCloseChunkImmediately());
    EXPECT_TRUE(v.getDMDoNotWriteToMedia());
    EXPECT_EQ(v.getSyncWriteFileMark(), 1);
}

TEST_F(TlpiTest, FocusFailsWithoutASiteOrWhenTold) {
    TLPI_Varnhold v;
    // A focus that was not obtained from getFocus names no site. setFocus then returns 0 and sets
    // the last error; a later success sets the error back to 0.
    EXPECT_EQ(v.setFocus(TLPI_Focus()), 0);
    EXPECT_NE(v.getLastError(), 0u);
    vh::base::SetFocusFault(true);
    EXPECT_EQ(v.setFocus(TLPI_Focus::getFocus()), 0);
    vh::base::SetFocusFault(false);
    EXPECT_NE(v.setFocus(TLPI_Focus::getFocus()), 0);
    EXPECT_EQ(v.getLastError(), 0u);
}

TEST_F(TlpiTest, FocusedObjectKeepsItsSite) {
    TLPI_Varnhold v;
    ASSERT_NE(v.setFocus(TLPI_Focus::getFocus()), 0);
    site.SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 9);
    vh::SetCurrentSiteFolder("/nonexistent/elsewhere");
    // The current site has moved to a folder that does not exist. The answer 9, and not the
    // default 3, shows that v stays with the site it was focused on.
    EXPECT_EQ(v.getDMMaxMountRetry(true), 9);
    // The current site is shared by the process, so it is put back before the fixture is taken
    // down.
    vh::SetCurrentSiteFolder(site.folder());
}

TEST_F(TlpiTest, HostNamesAndHomeDirectory) {
    TLPI_PlatformBase b;
    ASSERT_NE(b.setFocus(TLPI_Focus::getFocus()), 0);
    // The name goes through three stages: the value a fresh site is created with, then the one set
    // here, and after its removal the local host name.
    EXPECT_STREQ(b.getQuenhostHostName(), vh::base::kDefaultQuenhostHostName);
    site.SetString("", "sQuenhostHostName", "qh.example");
    EXPECT_STREQ(b.getQuenhostHostName(), "qh.example");
    site.Remove("", "sQuenhostHostName");
    EXPECT_STREQ(b.getQuenhostHostName(), vh::base::LocalHostName().c_str());
    // While sBaseHomeDirectory is not set, the site folder itself is the answer.
    EXPECT_EQ(std::string(b.getBaseHomeDirectory()), site.folder());
    site.SetString("", "sBaseHomeDirectory", "/opt/home");
    EXPECT_STREQ(b.getBaseHomeDirectory(), "/opt/home");
}

TEST(TlExceptionTest, CarriesMessageErrnoAndPlace) {
    try {
        // The arguments are place, message, file, line and errno. formatError joins the first four
        // as "place: message [file:line]" and leaves out the errno of -1.
        throw TlException("TLUnixTapeImpl::TLUnixTapeImpl",
                          "You have to pass SCSI address or access path to initialize TLScsiTape on UNIX.", "x.cpp",
                          12, -1);
    } catch (const TlException& e) {
        EXPECT_STREQ(e.getMessage(), "You have to pass SCSI address or access path to initialize TLScsiTape on UNIX.");
        EXPECT_EQ(e.getErrno(), -1);
        EXPECT_STREQ(e.formatError(),
                     "TLUnixTapeImpl::TLUnixTapeImpl: You have to pass SCSI address or access path to initialize "
                     "TLScsiTape on UNIX. [x.cpp:12]");
    }
    // Without a place and a file the formatted text is the message and the errno alone, while
    // what() stays the bare message.
    TlException e("User impersonation failure", 1326);
    EXPECT_STREQ(e.formatError(), "User impersonation failure (errno 1326)");
    EXPECT_STREQ(e.what(), "User impersonation failure");
}

// The last user test ends with impersonation still set to fail, so without this reset the tests
// after it would inherit the fault.
struct UserTest : ::testing::Test {
    void TearDown() override {
        vh::base::SetLogonFault(vh::base::UserFault::kNone);
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    }
};

TEST_F(UserTest, LogonAndImpersonationSucceedByDefault) {
    CLoggedOnUser u;
    EXPECT_EQ(u.GetToken(), nullptr);
    // The name is split at the backslash into domain and user. The last argument asks for a logon
    // at once, which is why the token is null before this call and not after it.
    EXPECT_EQ(u.Init("DOMAIN\\backup", "secret", true), 0);
    EXPECT_STREQ(u.GetDomain(), "DOMAIN");
    EXPECT_STREQ(u.GetUser(), "backup");
    EXPECT_NE(u.GetToken(), nullptr);
    // The count runs on for the whole process, so the test compares the difference: three
    // impersonators, made from a token, a handle and a user, add 3.
    const uint64_t before = vh::base::ImpersonationCount();
    {
        CImpersonator imp(u.GetToken());
        EXPECT_TRUE(imp.isImpersonating());
        CImpersonator byHandle(0ull);
        CImpersonator byUser(u);
    }
    EXPECT_EQ(vh::base::ImpersonationCount(), before + 3);
    // Attach takes any handle value as it is. Detach gives it back and leaves the object without a
    // token, so u no longer holds this made-up value when it is destroyed.
    u.Attach(reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(u.Detach(), reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(u.GetToken(), nullptr);
}

TEST_F(UserTest, TestSwitchesMakeThemFailOrThrow) {
    CLoggedOnUser u;
    vh::base::SetLogonFault(vh::base::UserFault::kFail);
    EXPECT_NE(u.Logon(), 0);
    EXPECT_NE(u.Init("user", "pw", true), 0);
    // The logon fault is still on. Init succeeds because false skips the logon and just takes the
    // names.
    EXPECT_EQ(u.Init("user", "pw", false), 0) << "no logon asked";
    vh::base::SetLogonFault(vh::base::UserFault::kThrow);
    EXPECT_THROW(u.Logon(), TlException);

    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    try {
        CImpersonator imp(nullptr);
        FAIL() << "expected a throw";
    } catch (const TlException& e) {
        EXPECT_STREQ(e.getMessage(), "User impersonation failure");
    }
    vh::base::SetImpersonationFault(vh::base::UserFault::kFail);
    // With kFail the constructor does not throw, so the object exists without impersonating; a
    // caller has to ask isImpersonating to find out.
    CImpersonator imp(u.GetToken());
    EXPECT_FALSE(imp.isImpersonating());
}

}  // namespace

namespace {

TEST(MountPathInfoTest, AnswersComeFromTheInstalledProvider) {
    TLPI_FileSystemAgent agent;
    std::string path = "keep", user, password;
    int type = 0, sub = 0, extra = 0, attrs = 0;
    // No provider is installed yet. The query returns 0 with ENOENT as the last error, and the
    // outputs keep what the caller put in them.
    EXPECT_EQ(agent.getMagneticMountPathInfo(5, 1, path, user, password, type, sub, extra, attrs), 0);
    EXPECT_EQ(agent.getLastError(), static_cast<unsigned long>(ENOENT));
    EXPECT_EQ(path, "keep");
    // The two results run in opposite directions: the provider returns 0 for success or an errno,
    // while the agent returns 1 for success or 0 with that errno as its last error.
    vh::base::SetMountPathInfoProvider([](int id, int domain, vh::base::MagneticMountPathInfo* out) {
        if (id != 5 || domain != 1) return ENOENT;
        out->mountPath = "/mnt/lib1/mp5";
        out->userName = "DOM\\u";
        out->mountType = 7;
        out->subType = 3;
        out->attributes = 0x10;
        return 0;
    });
    EXPECT_EQ(agent.getMagneticMountPathInfo(5, 1, path, user, password, type, sub, extra, attrs), 1);
    EXPECT_EQ(path, "/mnt/lib1/mp5");
    EXPECT_EQ(user, "DOM\\u");
    EXPECT_EQ(type, 7);
    EXPECT_EQ(sub, 3);
    EXPECT_EQ(attrs, 0x10);
    // The id is known but domain 2 is not, so the provider's ENOENT comes out through
    // getLastError.
    EXPECT_EQ(agent.getMagneticMountPathInfo(5, 2, path, user, password, type, sub, extra, attrs), 0);
    EXPECT_EQ(agent.getLastError(), static_cast<unsigned long>(ENOENT));
    // An empty provider takes the lambda out again, so later tests start without one.
    vh::base::SetMountPathInfoProvider(vh::base::MountPathInfoProvider());
}

}  // namespace
