/*
 * Checks a site's volumes, capacity, injected faults, secrets and chunk ids, first from one
 * process and then from several threads and processes that share one site folder. Tests that need
 * a second process call runChild, which starts this executable again with a filter naming one
 * child body. A static initializer registers those bodies only when VH_SITE_CHILD is set, so the
 * variable has to be in the environment before the child starts. Parent and child share no memory:
 * what one writes to the site the other reads back, and the exit code carries the child's verdict.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/am/ArchiveManagerDS.h"
#include "platform/site/Site.h"
#include "platform/base/TLPI.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/SiteFixture.h"

using vh::site::Site;

namespace {

// Runs this test executable again as a child process, running only `test`, with the
// current site in VARNHOLD_SITE and VH_SITE_CHILD set. Returns the child's exit code.
int runChild(const std::string& test) {
    // Everything the child needs is prepared before fork: between fork and exec the
    // child only calls execve, as a process with threads must.
    std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> env{"VH_SITE_CHILD=1"};
    // Leaves out an inherited VH_SITE_CHILD (14 characters with the equals sign) so the name
    // stands in the list once. Every other variable is passed on, which is how VARNHOLD_SITE gets
    // to the child.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VH_SITE_CHILD=", 14) != 0) env.emplace_back(*e);
    // The pointers are taken only once env has stopped growing: a later emplace_back could move
    // the strings and leave them dangling. execve needs the closing null.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("child"), &filter[0], nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    // A failed fork must not reach waitpid, where a pid of -1 means any child and could reap one
    // that another thread is waiting for.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // An exit status comes back as it is, for example 127 when execve failed. A child ended by a
    // signal gives -1, so a crash can't pass for 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only the presence of the variable counts, not its value.
bool inChild() { return std::getenv("VH_SITE_CHILD") != nullptr; }

// The child halves of the multi-process tests are registered only in a child process, so
// that they never stand in the list of tests as cases that are always skipped.
class ChildHalf : public ::testing::Test {
public:
    // Takes a plain function, so a child body can be written further down beside the parent test
    // it belongs to. The body returns void, as the ASSERT macros require.
    explicit ChildHalf(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// Declared ahead because the initializer below takes their addresses. The later unnamed namespaces
// in this source are the same namespace, so the definitions match.
void ReopensTheParentsSite();
void AllocatesChunkIds();

bool RegisterChildHalf(const char* name, void (*body)()) {
    if (!inChild()) return false;
    ::testing::RegisterTest("SiteChild", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new ChildHalf(body); });
    return true;
}

// Runs during static initialization, before gtest picks the tests to run. In a child each call
// returns true, so && goes on to the second; in a parent the first returns false and nothing is
// registered.
[[maybe_unused]] const bool kChildHalvesRegistered = RegisterChildHalf("ReopensTheParentsSite", ReopensTheParentsSite) &&
                                    RegisterChildHalf("AllocatesChunkIds", AllocatesChunkIds);

}  // namespace

class SiteTest : public vh::test::SiteFixture {};

TEST_F(SiteTest, DiskLibraryMakesVolumeFoldersUnderTheMountPath) {
    ASSERT_EQ(2u, lib.volumeIds.size());
    for (int volId : lib.volumeIds) {
        vh::site::VolumeRecord v = site->Volume(volId);
        EXPECT_EQ(temp->path("mp1") + "/TL_MAGNETIC/V_" + std::to_string(volId), v.mountPoint);
        EXPECT_TRUE(std::filesystem::is_directory(v.mountPoint)) << v.mountPoint;
        EXPECT_EQ(group.mediaGroupId, v.mediaGroupId);
        EXPECT_EQ(vh::site::kMediaTypeDisk, v.mediaType);
        EXPECT_EQ(64, v.blockSizeKB);
        EXPECT_FALSE(v.full);
    }
    EXPECT_TRUE(std::filesystem::exists(temp->path("site.db")));
}

TEST_F(SiteTest, CapacityLimitsFreeSpaceByWhatTheVolumeFoldersHold) {
    int mp = lib.mountPathIds[0];
    EXPECT_GT(site->MountPathFreeBytes(mp), 0);  // real free space of the file system
    // From here the answer is the capacity less the bytes in the volume folders, which are still
    // empty: 1000000 - 0.
    site->SetMountPathCapacity(mp, 1000000);
    EXPECT_EQ(1000000, site->MountPathFreeBytes(mp));
    // The file goes into the second volume, yet it counts against the whole mount path: 1000000 -
    // 300000 leaves 700000.
    std::string file = site->Volume(lib.volumeIds[1]).mountPoint + "/CHUNK_1";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::vector<char> bytes(300000, 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(700000, site->MountPathFreeBytes(mp));
    // A capacity below the 300000 bytes already held gives 0, not -200000.
    site->SetMountPathCapacity(mp, 100000);
    EXPECT_EQ(0, site->MountPathFreeBytes(mp));
}

TEST_F(SiteTest, FaultFiresAfterKSuccessesNTimes) {
    // A fault lets `after` checks pass, then answers its code `times` times; -1 never runs out.
    // With {1, 2} the answers are 0, 77, 77, 0.
    struct Case {
        int after, times;
        std::vector<int> expected;  // answers of successive checks
    } cases[] = {
        {0, 1, {77, 0, 0}},
        {2, 1, {0, 0, 77, 0}},
        {1, 2, {0, 77, 77, 0}},
        {0, -1, {77, 77, 77, 77}},
    };
    for (const Case& c : cases) {
        site->SetFault("am.closeChunk", 77, c.after, c.times);
        for (size_t k = 0; k < c.expected.size(); ++k)
            EXPECT_EQ(c.expected[k], site->CheckFault("am.closeChunk")) << "after " << c.after << " times " << c.times
                                                                        << " call " << k;
    }
    // The endless fault of the last case is still set here, so this shows that a fault touches
    // only the operation it names.
    EXPECT_EQ(0, site->CheckFault("am.getChunk"));
    site->ClearFaults();
    EXPECT_EQ(0, site->CheckFault("am.closeChunk"));
}

TEST_F(SiteTest, ClientsSeeMissingSiteAsAnError) {
    // Each way to a site has to go: the fixture's handle, the current site held open, the folder
    // setting and the environment variable. With one left, the call could still find a site.
    site.reset();
    Site::CloseCurrent();
    vh::SetCurrentSiteFolder("");
    ::unsetenv("VARNHOLD_SITE");
    ArchiveManagerDS am(1);
    GetNewChunkIdArgsDS_t args;
    GetNewChunkIdRetDS_t ret;
    EXPECT_EQ(vh::site::kMMErrNoSite, am.getNewChunkId(&args, &ret));
    EXPECT_EQ(nullptr, Site::Current());
    vh::SetCurrentSiteFolder(temp->folder());
}

// The child half of the two-process test: sees the parent's configuration, adds its
// own record and consumes an injected fault.
namespace {
void ReopensTheParentsSite() {
    auto site = Site::Current();
    ASSERT_TRUE(site);
    std::vector<vh::site::VolumeRecord> vols = site->Volumes();
    ASSERT_EQ(2u, vols.size());
    EXPECT_TRUE(vols[0].full);
    EXPECT_EQ(4321, vols[0].fullReason);
    EXPECT_EQ(vh::test::SiteFixture::kClient, site->Job(vh::test::SiteFixture::kJobId).client);
    // The fault set by the parent applies here too.
    ArchiveManagerDS am(1);
    GetAgingRuleArgsDS_t a;
    a.copyId = vols[0].mediaGroupId;  // any copy: the fault comes first
    GetAgingRuleRetDS_t r;
    EXPECT_EQ(555, am.getAgingRule(&a, &r));
    site->SetMeta("child_was_here", "yes");
}
}  // namespace

TEST_F(SiteTest, SecondProcessSeesTheSameState) {
    // Both settings must be written before the child starts, since it checks for 4321 and 555.
    site->SetVolumeFull(lib.volumeIds[0], true, 4321);
    site->SetFault("am.getAgingRule", 555, 0, 1);
    ASSERT_EQ(0, runChild("SiteChild.ReopensTheParentsSite"));
    std::string v;
    // The child writes this row last, so finding it shows that the body ran to its end.
    ASSERT_TRUE(site->GetMeta("child_was_here", v));
    EXPECT_EQ("yes", v);
    // The child used up the one injected failure.
    ArchiveManagerDS am(1);
    GetAgingRuleArgsDS_t a;
    a.copyId = group.copyId;
    GetAgingRuleRetDS_t r;
    // If each process counted faults for itself, the parent would get 555 here.
    EXPECT_EQ(0, am.getAgingRule(&a, &r));
    EXPECT_EQ(30, r.retentionDays);
}

TEST_F(SiteTest, SecretsAreMadeOncePerSite) {
    std::string key1, pw1, key2, pw2;
    ASSERT_TRUE(site->GetMeta("site_key", key1));
    ASSERT_TRUE(site->GetMeta("network_password", pw1));
    EXPECT_EQ(64u, key1.size());
    // Both the fixture's handle and the current site are let go, so that Current() opens the site
    // anew and the secrets are read back from what was stored.
    site.reset();
    Site::CloseCurrent();
    site = Site::Current();
    ASSERT_TRUE(site->GetMeta("site_key", key2));
    ASSERT_TRUE(site->GetMeta("network_password", pw2));
    EXPECT_EQ(key1, key2);
    EXPECT_EQ(pw1, pw2);
}

TEST_F(SiteTest, ManyThreadsShareOneSite) {
    constexpr int kThreads = 8, kPerThread = 20;
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ArchiveManagerDS am(t + 1);
            for (int k = 0; k < kPerThread; ++k) {
                GetNewChunkIdArgsDS_t args;
                args.archFileId = 100 + t;
                args.copyId = group.copyId;
                GetNewChunkIdRetDS_t ret;
                if (am.getNewChunkId(&args, &ret) == 0) ids[static_cast<size_t>(t)].push_back(ret.chunkId);
                site->CheckFault("mm.mountActiveVol");
            }
        });
    for (auto& th : threads) th.join();
    std::vector<int64_t> all;
    for (auto& v : ids) {
        // A failed call records no id, so a failure inside a thread shows here as fewer than 20.
        EXPECT_EQ(static_cast<size_t>(kPerThread), v.size());
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end())) << "chunk ids must be unique";
}

TEST_F(SiteTest, MountPathInfoComesFromTheSiteTable) {
    TLPI_FileSystemAgent agent;
    std::string path, user, pw;
    // Starting at -5, a value none of the checks expect, shows that the call really filled in
    // type, sub and attrs.
    int type = -5, sub = -5, extra = -5, attrs = -5;
    ASSERT_EQ(1, agent.getMagneticMountPathInfo(lib.mountPathIds[0], 2, path, user, pw, type, sub, extra, attrs));
    EXPECT_EQ(temp->path("mp1"), path);
    EXPECT_EQ(0, type);
    EXPECT_EQ(-1, sub);
    EXPECT_EQ(0, attrs);
    EXPECT_EQ(0, agent.getMagneticMountPathInfo(9999, 2, path, user, pw, type, sub, extra, attrs));
    EXPECT_EQ(static_cast<unsigned long>(ENOENT), agent.getLastError());
    // The agent returns 1 for success and 0 for failure. An unknown id leaves ENOENT as the last
    // error, an injected fault EIO rather than its own code 1.
    site->SetFault("base.getMagneticMountPathInfo", 1, 0, 1);
    EXPECT_EQ(0, agent.getMagneticMountPathInfo(lib.mountPathIds[0], 2, path, user, pw, type, sub, extra, attrs));
    EXPECT_EQ(static_cast<unsigned long>(EIO), agent.getLastError());
}

// The child half of the multi-process test: allocates chunk ids while the parent and
// its siblings do the same.
namespace {
void AllocatesChunkIds() {
    ArchiveManagerDS am(2);
    for (int k = 0; k < 25; ++k) {
        GetNewChunkIdArgsDS_t args;
        // Gives 500 to 599, so a child never uses the parent's 499; pid 12345 gives 545.
        args.archFileId = 500 + ::getpid() % 100;
        GetNewChunkIdRetDS_t ret;
        ASSERT_EQ(0, am.getNewChunkId(&args, &ret));
        ASSERT_EQ(0, vh::site::Fault("am.noSuchOp"));
    }
}
}  // namespace

TEST_F(SiteTest, SeveralProcessesShareTheSite) {
    std::vector<std::thread> children;
    // A code stays -1 until its child has been waited for, and each thread sets only its own
    // element.
    std::vector<int> codes(3, -1);
    // runChild blocks until its child ends, so each call gets a thread and the children overlap
    // with the parent's own loop.
    for (int k = 0; k < 3; ++k)
        children.emplace_back([&codes, k] { codes[static_cast<size_t>(k)] = runChild("SiteChild.AllocatesChunkIds"); });
    ArchiveManagerDS am(1);
    for (int k = 0; k < 25; ++k) {
        GetNewChunkIdArgsDS_t args;
        args.archFileId = 499;
        GetNewChunkIdRetDS_t ret;
        ASSERT_EQ(0, am.getNewChunkId(&args, &ret));
    }
    for (auto& c : children) c.join();
    for (int code : codes) EXPECT_EQ(0, code);
    std::vector<vh::site::ChunkRecord> chunks = site->Chunks();
    // Three children and the parent make 25 chunks each: 4 * 25 = 100. A lost or doubled record
    // would change the count.
    EXPECT_EQ(100u, chunks.size());
}

TEST_F(SiteTest, CapacityAnswersForPathsInsideTheMountPath) {
    int64_t free = -1;
    EXPECT_FALSE(vh::site::SiteCapacityFreeBytes(temp->path("mp1"), free));  // no capacity: the file system answers
    site->SetMountPathCapacity(lib.mountPathIds[0], 5000);
    ASSERT_TRUE(vh::site::SiteCapacityFreeBytes(temp->path("mp1") + "/", free));
    EXPECT_EQ(5000, free);
    ASSERT_TRUE(vh::site::SiteCapacityFreeBytes(site->Volume(lib.volumeIds[0]).mountPoint, free));
    EXPECT_EQ(5000, free);
    // mp10 begins with the same letters as mp1 but is not inside it, so a match on the bare string
    // prefix would be wrong.
    EXPECT_FALSE(vh::site::SiteCapacityFreeBytes(temp->path("mp10"), free));
    EXPECT_FALSE(vh::site::SiteCapacityFreeBytes(temp->path("other"), free));
}

TEST_F(SiteTest, TapeLibraryRecords) {
    vh::site::TapeLibrarySpec spec;
    spec.drivePaths = {temp->path("drive1.img")};
    spec.media = 3;
    vh::site::TapeLibrary tl = site->AddTapeLibrary(spec);
    ASSERT_EQ(1u, tl.driveIds.size());
    ASSERT_EQ(3u, tl.volumeIds.size());
    vh::site::MediaGroup mg = site->AddMediaGroup(tl.libraryId, "TapeMG");
    // The group is made after the library and still holds its three volumes. Unlike disk volumes
    // they have 256 KB blocks and no mount point.
    std::vector<vh::site::VolumeRecord> vols = site->Volumes(mg.mediaGroupId);
    ASSERT_EQ(3u, vols.size());
    EXPECT_EQ(1, vols[0].mediaType);
    EXPECT_EQ(256, vols[0].blockSizeKB);
    EXPECT_TRUE(vols[0].mountPoint.empty());
}

TEST_F(SiteTest, ForkedChildOpensItsOwnConnection) {
    site->SetMeta("before_fork", "1");
    pid_t pid = ::fork();
    if (pid == 0) {
        // A SQLite connection must not be carried across fork, so the child asks for the current
        // site again instead of using the inherited `site`.
        auto mine = Site::Current();
        // The child reports through its exit code, as a gtest failure recorded in its copy of the
        // process would never reach the parent. _exit also skips the destructors, which would
        // otherwise act on the parent's fixture.
        int rc = 1;
        std::string v;
        if (mine && mine->GetMeta("before_fork", v) && v == "1") {
            mine->SetMeta("from_child", "2");
            rc = 0;
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string v;
    ASSERT_TRUE(site->GetMeta("from_child", v));
    EXPECT_EQ("2", v);
}
