// Mount-path services: data-server and gluster paths, access parameters, the cached
// settings lookup under the named lock, and the host services of the media object.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/MDLock.h"
#include "platform/base/TLPI.h"
#include "platform/fs/ScaleOut.h"
#include "platform/fs/SorrelFS.h"
#include "platform/util/Clock.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {
namespace {

// Checks how mount path text becomes typed access details, first through static parsers and
// GetFSInitParams, then through the lookup on a media object. A row goes from the settings
// provider, under a named lock, into an SMountInfo, whose path is taken apart if it has the
// data-server form; the object keeps a successful result for later calls. The gluster switch, the
// volume and root lists, the provider and the clock scale outlive a single test. Tests and
// fixtures therefore reset what they use, or one test's leftovers would change the answers of the
// next.
TEST(DataServerMountPath, TextForm) {
    struct Case {
        const char* text;
        bool ok;
        // Tells that the prefix was recognised, not that parsing succeeded: IP|1|2|h has too few
        // fields and fails with this flag true.
        bool parsed;
        int protocol;
        int n1, n2, n3;
        const char* host;
        const char* path;
    };
    // The prefix picks the protocol: SAN and FC give 1, ISCSI 2, IP 4, and the unknown NFS leaves
    // -1. A number field that is not a number, such as x, counts as 0, but an empty one fails the
    // parse. An empty host is allowed and an empty path or an extra field is not.
    const Case cases[] = {
        {"IP|1|2|srv|3|/vol/path", true, true, 4, 1, 2, 3, "srv", "/vol/path"},
        {"SAN|1|2||3|p", true, true, 1, 1, 2, 3, "old", "p"},
        {"FC|4|5|h|6|p", true, true, 1, 4, 5, 6, "h", "p"},
        {"ISCSI|1|2|h|3|p", true, true, 2, 1, 2, 3, "h", "p"},
        {"IP|x|2|h|3|p", true, true, 4, 0, 2, 3, "h", "p"},
        {"NFS|1|2|h|3|p", false, false, -1, 0, 0, 0, "old", ""},
        {"IP|1|2|h|3|p|x", false, true, 4, 1, 2, 3, "h", ""},
        {"IP||2|h|3|p", false, true, 4, 0, 0, 0, "old", ""},
        {"IP|1|2|h|3|", false, true, 4, 1, 2, 3, "h", ""},
        {"IP|1|2|h", false, true, 4, 1, 2, 0, "old", ""},
        {"/mnt/disk", false, false, -1, 0, 0, 0, "old", ""},
    };
    for (const Case& c : cases) {
        DataServerMountPathInfo info;
        // Filled beforehand to show that an empty host field, as in the SAN row, leaves the
        // earlier name standing.
        info.sHostName = "old";
        EXPECT_EQ(c.ok, media_fs::ParseDataServerMountPath(c.text, info)) << c.text;
        EXPECT_EQ(c.parsed, info.bParsed) << c.text;
        EXPECT_EQ(c.protocol, info.iProtocolType) << c.text;
        // Failed rows are held only to the result, the flag and the protocol. The other fields may
        // be partly filled by then, so callers should not use them.
        if (c.ok) {
            EXPECT_EQ(c.n1, info.iNumber1) << c.text;
            EXPECT_EQ(c.n2, info.iNumber2) << c.text;
            EXPECT_EQ(c.n3, info.iNumber3) << c.text;
            EXPECT_EQ(c.host, info.sHostName) << c.text;
            EXPECT_EQ(c.path, info.sPath) << c.text;
        }
    }
}

TEST(DataServerMountPath, Recognised) {
    TempSite temp;
    // Makes the switch be decided again under this test's settings, which do not enable gluster,
    // so only the text form counts here.
    media_fs::ResetGlusterSwitchForTest();
    EXPECT_FALSE(media_fs::IsDataServerMountPath("/mnt/disk"));
    EXPECT_FALSE(media_fs::IsDataServerMountPath("/mnt/IP|1|2|h|3|p"));
    // Recognition looks at the leading protocol word and its bar alone. This text has too few
    // fields to parse, so a recognised path can still fail in ParseDataServerMountPath.
    EXPECT_TRUE(media_fs::IsDataServerMountPath("ISCSI|anything"));
    EXPECT_TRUE(media_fs::IsDataServerMountPath("SAN|"));
    EXPECT_FALSE(media_fs::IsDataServerMountPath("SAN"));
}

// Offers one gluster volume mounted at gv0. The switch is reset before and after each test because
// its first use fixes the answer, and a test must set nEnableLibGFAPI before that first use.
class GlusterPaths : public ::testing::Test {
protected:
    void SetUp() override {
        media_fs::ResetGlusterSwitchForTest();
        vh::fs::ResetGlusterQueryCount();
        vh::fs::GlusterVolume v;
        v.mountFolder = temp.path("gv0");
        v.host = "gluster1";
        v.volume = "gv0";
        v.port = 24008;
        vh::fs::SetGlusterVolumes({v});
    }
    void TearDown() override {
        vh::fs::SetGlusterVolumes({});
        CSorrelFS::SetSorrelRoots({});
        media_fs::ResetGlusterSwitchForTest();
    }
    TempSite temp;
};

TEST_F(GlusterPaths, SwitchedOffWithoutTheSetting) {
    const std::string p = temp.path("gv0/TL_MAGNETIC");
    EXPECT_FALSE(media_fs::IsGlusterMountPath(p));
    EXPECT_FALSE(media_fs::IsDataServerMountPath(p));
    EXPECT_FALSE(media_fs::IsTessmarkPath(p));
    // With the switch off the answer comes before the volume list is consulted, so ordinary paths
    // do not pay for a gluster query.
    EXPECT_EQ(0u, vh::fs::GlusterQueryCount());
    // Decided once per process: switching the setting on later changes nothing.
    temp.SetNumber("Varnhold", "nEnableLibGFAPI", 1);
    EXPECT_FALSE(media_fs::IsGlusterMountPath(p));
    // The Sorrel platform alone decides then.
    CSorrelFS::SetSorrelRoots({temp.path("sorrel")});
    EXPECT_TRUE(media_fs::IsTessmarkPath(temp.path("sorrel/x")));
}

TEST_F(GlusterPaths, SwitchedOn) {
    temp.SetNumber("Varnhold", "nEnableLibGFAPI", 1);
    const std::string p = temp.path("gv0/TL_MAGNETIC/V_1");
    EXPECT_TRUE(media_fs::IsGlusterMountPath(p));
    EXPECT_TRUE(media_fs::IsDataServerMountPath(p));
    EXPECT_TRUE(media_fs::IsTessmarkPath(p));
    // The folder name gv00 begins with gv0, so a bare text prefix would match wrongly; the match
    // has to end at a path separator.
    EXPECT_FALSE(media_fs::IsGlusterMountPath(temp.path("gv00/x")));

    DataServerMountPathInfo info;
    ASSERT_TRUE(media_fs::ParseGlusterMountPath(p, info));
    EXPECT_TRUE(info.bParsed);
    EXPECT_EQ(3, info.iProtocolType);
    EXPECT_EQ("gluster1", info.sHostName);
    EXPECT_EQ("gluster1", info.sHostName2);
    EXPECT_EQ("gv0", info.sGlusterVolume);
    EXPECT_EQ(24008, info.iGlusterPort);
    // The mount folder is cut off and the rest keeps its leading slash, giving a path relative to
    // the volume's root.
    EXPECT_EQ("/TL_MAGNETIC/V_1", info.sPath);

    // A path outside the listed volumes fails and leaves the record unparsed.
    DataServerMountPathInfo untouched;
    EXPECT_FALSE(media_fs::ParseGlusterMountPath("/elsewhere", untouched));
    EXPECT_FALSE(untouched.bParsed);
}

TEST(FSInitParamsFromMountPath, Table) {
    TempSite temp;
    media_fs::ResetGlusterSwitchForTest();
    CFSInitParams cloud;
    ASSERT_FALSE(media_fs::GetFSInitParams(4, "/mnt/cloud", 7, 5, "u", "pw", cloud).IsError());
    EXPECT_EQ(1, cloud.iType);
    EXPECT_EQ(5, cloud.iSubType);
    EXPECT_EQ("/mnt/cloud", cloud.host.sPath);
    EXPECT_EQ("u", cloud.user.sUserName);
    EXPECT_EQ("pw", cloud.user.sPassword);
    EXPECT_EQ(4, cloud.iMountPathID);

    CFSInitParams plain;
    // The same 5 is passed as for the cloud path, but with 3 instead of 7 before it the value is
    // dropped and the sub-type becomes -1.
    ASSERT_FALSE(media_fs::GetFSInitParams(5, "/mnt/disk", 3, 5, "", "", plain).IsError());
    EXPECT_EQ(0, plain.iType);
    EXPECT_EQ(-1, plain.iSubType);

    CFSInitParams ip;
    // The path's form decides here, as both type arguments are 0: type 2, the protocol number 4 as
    // sub-type, and only the part after the last bar as path.
    ASSERT_FALSE(media_fs::GetFSInitParams(6, "IP|1|2|ds1|3|/export/a", 0, 0, "", "", ip).IsError());
    EXPECT_EQ(2, ip.iType);
    EXPECT_EQ(4, ip.iSubType);
    EXPECT_EQ("/export/a", ip.host.sPath);
    EXPECT_EQ("ds1", ip.host.sHostName);
    EXPECT_FALSE(ip.sMachineName.empty());

    CFSInitParams iscsi;
    // The text parses well, but protocol 2 is not supported for access parameters, so the error
    // names the type and not the text.
    CKoError e = media_fs::GetFSInitParams(7, "ISCSI|1|2|h|3|p", 0, 0, "usr", "", iscsi);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 103));
    EXPECT_NE(std::string::npos, e.AsString().find("Unsupported dataserver type [2]."));
    // The user was filled in before the failure, so a record that comes with an error is not
    // empty.
    EXPECT_EQ("usr", iscsi.user.sUserName);

    CFSInitParams bad;
    e = media_fs::GetFSInitParams(8, "IP|1|2|h|3|", 0, 0, "", "", bad);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 103));
    EXPECT_NE(std::string::npos, e.AsString().find("Cannot parse dataserver mountpath info [IP|1|2|h|3|]."));
}

// The settings store's mount paths for these tests: a table that counts its lookups.
struct MountPathTable {
    // Guards the rows and the counter, as lookups may come from several threads at once.
    std::mutex mu;
    // Keyed by mount path id and domain id together, so one mount path can have a row in one
    // domain and none in another.
    std::map<std::pair<int, int>, vh::base::MagneticMountPathInfo> rows;
    unsigned lookups = 0;
};
// The provider captures nothing and reaches the table through this pointer, which is valid only
// between SetUp and TearDown.
MountPathTable* g_table = nullptr;

// Replaces the settings store with the table for each test. The pointer is set before the provider
// is installed and cleared after it is removed, so no lookup can meet a null table.
class MountPathLookup : public MediaFsFixture {
protected:
    void SetUp() override {
        MediaFsFixture::SetUp();
        g_table = &table;
        vh::base::SetMountPathInfoProvider([](int mp, int qf, vh::base::MagneticMountPathInfo* out) {
            std::lock_guard<std::mutex> lk(g_table->mu);
            // Counted before the search, so misses count too; the retry test relies on this.
            ++g_table->lookups;
            auto it = g_table->rows.find({mp, qf});
            if (it == g_table->rows.end()) return ENOENT;
            *out = it->second;
            return 0;
        });
    }
    void TearDown() override {
        vh::base::SetMountPathInfoProvider(vh::base::MountPathInfoProvider());
        g_table = nullptr;
        // Undoes the clock scale that the lock test sets, even if that test stops early at an
        // assertion.
        vh::clk::Reset();
        MediaFsFixture::TearDown();
    }
    void Add(int mp, int qf, const std::string& path, const std::string& user, const std::string& password,
             int extra = 0, int attributes = 0) {
        vh::base::MagneticMountPathInfo info;
        info.mountPath = path;
        info.userName = user;
        info.password = password;
        info.extraInfo = extra;
        info.attributes = attributes;
        // Written without the mutex, so rows must be added before a test starts its threads.
        table.rows[{mp, qf}] = info;
    }
    unsigned Lookups() {
        std::lock_guard<std::mutex> lk(table.mu);
        return table.lookups;
    }
    void ResetLookups() {
        std::lock_guard<std::mutex> lk(table.mu);
        table.lookups = 0;
    }
    MountPathTable table;
};

TEST_F(MountPathLookup, CachedPerObject) {
    Add(3, 5, "/mnt/mp3", "DOM\\backup", "s3cr3t-pw", 9, 16);
    SMountInfo info;
    ASSERT_TRUE(media->GetMountPathInfo(3, 5, info));
    EXPECT_EQ("/mnt/mp3", info.sMountPath);
    EXPECT_EQ("DOM\\backup", info.sUserName);
    EXPECT_EQ("s3cr3t-pw", info.sPassword);
    EXPECT_EQ(9, info.iExtraInfo);
    EXPECT_EQ(16, info.iMountPathAttributes);
    EXPECT_EQ(5u, info.iQuenfieldId);
    EXPECT_FALSE(info.dsInfo.bParsed);
    SMountInfo again;
    ASSERT_TRUE(media->GetMountPathInfo(3, 5, again));
    EXPECT_EQ("/mnt/mp3", again.sMountPath);
    // Two calls and one lookup: the second record was filled from the object's cache.
    EXPECT_EQ(1u, Lookups());
    // The password goes to the caller but must not appear in the log.
    EXPECT_FALSE(LogContains("s3cr3t-pw"));
}

TEST_F(MountPathLookup, DataServerPathIsTakenApart) {
    Add(4, 2, "IP|1|2|ds|3|/x", "", "", 0, 0);
    SMountInfo info;
    ASSERT_TRUE(media->GetMountPathInfo(4, 2, info));
    EXPECT_TRUE(info.dsInfo.bParsed);
    EXPECT_EQ("ds", info.dsInfo.sHostName);

    Add(5, 2, "IP|1|2|ds|3|", "", "", 0, 0);
    // The row exists, but its data-server text has an empty path, so the whole lookup fails with
    // the same 30079 as a missing row.
    EXPECT_FALSE(media->GetMountPathInfo(5, 2, info));
    EXPECT_EQ(30079, media->MediaFSGetLastError());
}

TEST_F(MountPathLookup, RetryWithDomainTwo) {
    Add(3, 2, "/mnt/mp3", "", "", 0, 0);
    SMountInfo info;
    EXPECT_FALSE(media->GetMountPathInfo(3, 5, info));
    EXPECT_EQ(30079, media->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("Failed to look up mount path info from registry for MPID 3, QFID 5."));

    temp->SetNumber("Varnhold", "RetryMPLookupOnQFIdFailure", 1);
    ASSERT_TRUE(media->GetMountPathInfo(3, 5, info));
    // The record carries the domain that answered, 2, and not the 5 that was asked for.
    EXPECT_EQ(2u, info.iQuenfieldId);
    // Cached under domain 2: a later call with domain 5 looks up (and retries) again.
    ResetLookups();
    ASSERT_TRUE(media->GetMountPathInfo(3, 5, info));
    // One miss under domain 5 and one hit under domain 2, even though the result is already cached
    // under 2.
    EXPECT_EQ(2u, Lookups());
    ASSERT_TRUE(media->GetMountPathInfo(3, 2, info));
    // Asking for domain 2 directly does hit the cache, so the count stays at 2.
    EXPECT_EQ(2u, Lookups());

    EXPECT_FALSE(media->GetMountPathInfo(8, 5, info));
    EXPECT_TRUE(LogContains("for MPID 8, QFID 5, lookup for quenfieldid 2 failed also"));
}

TEST_F(MountPathLookup, NamedLockHeldElsewhere) {
    Add(3, 5, "/mnt/mp3", "", "", 0, 0);
    // Lets the wait for the held lock pass without real delay.
    vh::clk::SetScale(0);
    MDLock other("HVLNLxeBlxcAdbUvya");
    ASSERT_TRUE(other.set(0));
    SMountInfo info;
    EXPECT_EQ(0, media_fs::LookupMPInfoFromReg(3, 5, info));
    EXPECT_TRUE(LogContains("Failed to set Named lock (HVLNLxeBlxcAdbUvya) before looking up mount path info from "
                            "registry for MPID 3."));
    // The settings are not read without the lock; a lock that cannot be had ends the lookup with
    // 0.
    EXPECT_EQ(0u, Lookups());
    other.unset();
    EXPECT_EQ(1, media_fs::LookupMPInfoFromReg(3, 5, info));
    // The lookup released the lock on its way out.
    EXPECT_TRUE(other.set(0));
}

TEST_F(MountPathLookup, ConcurrentLookupsShareTheCache) {
    Add(3, 5, "/mnt/mp3", "", "pw", 0, 0);
    std::vector<std::thread> threads;
    // Atomic because the four threads add to it at the same time.
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                SMountInfo info;
                if (media->GetMountPathInfo(3, 5, info) && info.sMountPath == "/mnt/mp3") ++found;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(20, found.load());
    // All 4 * 5 = 20 calls succeed on a single lookup. Searching the cache and filling it must
    // therefore be one guarded step; otherwise two threads could both miss and both look up.
    EXPECT_EQ(1u, Lookups());
}

TEST_F(MountPathLookup, HostServices) {
    temp->SetString("", "sQuenhostHostName", "qh.example");
    std::string qh;
    ASSERT_TRUE(media->GetQuenhostName(qh));
    EXPECT_EQ("qh.example", qh);

    temp->SetString("", "sClientHostName", "ma1.example");
    char name[1024] = "junk";
    media->getLocalHostName(name);
    EXPECT_STREQ("ma1.example", name);
    // A null buffer must be tolerated without a crash.
    media->getLocalHostName(nullptr);

    // Starts at 99 to prove that the getter writes 0 when no time was ever set.
    unsigned long t = 99;
    media->getLastScsiUpdateTime(t);
    EXPECT_EQ(0u, t);
    media->setLastScsiUpdateTime(1234567);
    media->getLastScsiUpdateTime(t);
    EXPECT_EQ(1234567u, t);

    std::string text;
    for (long long e : {770LL, 776LL, 781LL, 792LL, 973LL, 40012LL, 0LL, 993LL}) {
        media->MediaFSSetLastError(e);
        // For each of these last errors, 0 included, the call reports 0.
        EXPECT_EQ(0, media->checkAndDoScsiUpdate(1, text, "drive")) << e;
    }
}

TEST(MountPathRecords, SlashesAndWiping) {
    EXPECT_EQ("C:/a/b", convertSlashes("C:\\a\\b"));
    EXPECT_EQ("/plain/path", convertSlashes("/plain/path"));
    EXPECT_EQ("", convertSlashes(nullptr));

    // Long enough that the characters normally live on the heap and not inside the string object,
    // so both the text and its storage are involved.
    std::string secret = "a rather long password that does not fit the small buffer";
    WipeString(secret);
    EXPECT_TRUE(secret.empty());

    SMountInfo a;
    a.sPassword = "pw1";
    a.sMountPath = "/m";
    SMountInfo b;
    // Assignment and copy construction are separate functions, so each is tried on its own.
    b = a;
    EXPECT_EQ("pw1", b.sPassword);
    SMountInfo c(a);
    EXPECT_EQ("/m", c.sMountPath);

    DataServerMountPathInfo ds;
    ASSERT_TRUE(media_fs::ParseDataServerMountPath("IP|1|2|h|3|p", ds));
    ds.Reset();
    EXPECT_FALSE(ds.bParsed);
    EXPECT_EQ(-1, ds.iProtocolType);
    EXPECT_EQ(0, ds.iNumber1);
    // Reset clears the flag, the protocol and the numbers but keeps the host name. A record reused
    // for a text with an empty host field would therefore still show h.
    EXPECT_EQ("h", ds.sHostName);
}

}  // namespace
}  // namespace test
}  // namespace vh
