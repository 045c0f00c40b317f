// Retention of closed chunks on disk: each chunk file (or each file of a chunk folder)
// gets its retention end as access time and becomes read-only.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/util/KoFile.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// Tests the retention arithmetic first, then the marking built on it. RetentionTime turns a change
// time and a number of days into the access time to store; markFileReadOnly applies that value to
// one file, and markMagneticPathReadOnly decides whether a path is a file or a folder and has the
// files marked. The fixture gives each test a new media object and real files in the working
// directory, whose times and modes are read back with stat. Days, and SmartLock where it matters,
// must be set before marking, and failures are injected through process-wide file faults.
TEST(RetentionTime, WrapCutAndSmartLock) {
    struct Case {
        long long changeTime;
        long long days;
        bool smartLock;
        long long expected;
        bool cut;
    };
    // A sum up to 2147483647 is kept; above it, 2147483648 is taken off. A sum above 3188880847 is
    // first held at that limit and reported as cut. For example, 14000 days add 1209600000 to
    // 2000000000, giving 3209600000; that is held at 3188880847 and stored as 1041397199.
    // SmartLock skips both steps.
    const Case cases[] = {
        {2000000000LL, 365, false, 2031536000LL, false},
        {2000000000LL, 2000, false, 25316352LL, false},      // 2,172,800,000 wraps into 1970
        {2000000000LL, 2000, true, 2172800000LL, false},     // SmartLock keeps it as computed
        {2000000000LL, 14000, false, 1041397199LL, true},    // past 2071-01-19: held there
        {2000000000LL, 14000, true, 3209600000LL, false},
        {2147483647LL, 0, false, 2147483647LL, false},       // the last 32-bit time stays
        {2147483648LL, 0, false, 0LL, false},                // the first one past it wraps to 0
        {3188880847LL, 0, false, 1041397199LL, false},       // exactly the limit: not cut
        {3188880848LL, 0, false, 1041397199LL, true},
        {1700000000LL, 0, false, 1700000000LL, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so the check below passes only if the
        // function writes the flag in both outcomes.
        bool cut = !c.cut;
        EXPECT_EQ(c.expected, media_fs::RetentionTime(c.changeTime, c.days, c.smartLock, cut))
            << c.changeTime << " + " << c.days << " days, smartLock " << c.smartLock;
        EXPECT_EQ(c.cut, cut) << c.changeTime << " + " << c.days << " days";
    }
}

class RetentionMedia : public TestMedia {
public:
    using TestMedia::TestMedia;
    // Sets the inherited flag directly, so a test can pick either arithmetic whatever storage the
    // working directory is on.
    void SetSmartLock(bool on) { m_bIsilonSmartLock = on; }
};

std::string RetentionCwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// No test here removes what it creates, so each needs a working directory without leftovers: mkdir
// fails on an existing folder, and an unprivileged open for writing fails on a file already made
// read-only.
class Retention : public ::testing::Test {
protected:
    void SetUp() override {
        dir = RetentionCwd();
        media.reset(new RetentionMedia(&ctx));
    }
    // Runs even when an ASSERT has ended the test early, so a fault set by one test cannot reach
    // the next.
    void TearDown() override { vh::util::ClearKoFileFaults(); }

    std::string MakeFile(const std::string& name) {
        const std::string path = dir + "/" + name;
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
        // function returning void.
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(4, ::write(fd, "data", 4));
        ::close(fd);
        return path;
    }
    static struct stat StatOf(const std::string& path) {
        struct stat st;
        EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
        return st;
    }
    // Compares all nine permission bits, so a file that is merely unwritable, such as 0440, does
    // not count as marked.
    static bool Marked(const std::string& path) { return (StatOf(path).st_mode & 0777) == 0444; }

    // Declared before media, which is built with its address, so that it is destroyed after it.
    _JobContext ctx;
    std::string dir;
    std::unique_ptr<RetentionMedia> media;
};

TEST_F(Retention, FileGetsRetentionEndAsAccessTimeAndModeReadOnly) {
    struct Case {
        int days;
        bool smartLock;
        bool cut;
    };
    const Case cases[] = {{365, false, false}, {0, false, false}, {40000, false, true}, {40000, true, false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = MakeFile("chunk" + std::to_string(n++));
        media->SetChunkAsReadOnly(static_cast<unsigned long>(c.days));
        media->SetSmartLock(c.smartLock);
        // Must be taken before marking: the retention counts from the change time, and setting
        // times or mode moves that time to now.
        const struct stat before = StatOf(path);
        ClearCapturedLog();

        ASSERT_EQ(0, media->markFileReadOnly(path.c_str())) << path;
        const struct stat after = StatOf(path);
        bool cut = false;
        const long long want = media_fs::RetentionTime(before.st_ctime, c.days, c.smartLock, cut);
        EXPECT_EQ(c.cut, cut);
        // The plain sum is expected only where neither the wrap nor the limit applies, which needs
        // the change time plus 365 days to stay within 2147483647.
        if (!c.cut && !c.smartLock) {
            EXPECT_EQ(before.st_ctime + c.days * 86400LL, want);
        }
        EXPECT_EQ(want, static_cast<long long>(after.st_atime)) << path;
        // Access and modification time are set together by the system call, so the old
        // modification time has to be handed back for this to hold.
        EXPECT_EQ(before.st_mtime, after.st_mtime);
        EXPECT_EQ(0444u, after.st_mode & 0777);
        EXPECT_EQ(c.cut, LogContains("The retention time of the file [" + path + "] to be set is [40000] days. "
                                     "This value is more than the supported limit.Setting it to the Max possible."));
    }
}

TEST_F(Retention, FileAlreadyReadOnlyKeepsItsTimesAndMode) {
    const std::string path = MakeFile("chunk");
    // 0440 has no write bit yet differs from 0444, so marking the file again would show in its
    // mode as well as in its access time.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0440));
    const struct stat before = StatOf(path);
    media->SetChunkAsReadOnly(365);
    EXPECT_EQ(0, media->markFileReadOnly(path.c_str()));
    const struct stat after = StatOf(path);
    EXPECT_EQ(before.st_atime, after.st_atime);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(0440u, after.st_mode & 0777);
}

TEST_F(Retention, EachStepsFailureIsLoggedAndKept) {
    struct Case {
        vh::util::KoFileOp op;
        const char* log;
        bool timeSet;
    };
    // The rows follow the order of the steps: stat, set times, chmod. Only when chmod fails has
    // the access time already moved, and it is not put back.
    const Case cases[] = {
        {vh::util::KoFileOp::Stat, "Cannot stat file [", false},
        {vh::util::KoFileOp::SetTimes, "Cannot set the access time of [", false},
        {vh::util::KoFileOp::Chmod, "Cannot change to read only mode for [", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "chunk" + std::to_string(n++);
        const std::string path = MakeFile(name);
        vh::util::ClearKoFileFaults();
        vh::util::SetKoFileFault(c.op, name, EIO);
        media->SetChunkAsReadOnly(365);
        // The media object is shared by all rounds, so the error is reset to prove that the code
        // found below comes from this one.
        media->MediaFSSetLastError(0);
        ClearCapturedLog();
        // StatOf calls the system's stat itself and must succeed even in the round where the Stat
        // fault is set.
        const struct stat before = StatOf(path);

        EXPECT_EQ(-1, media->markFileReadOnly(path.c_str())) << c.log;
        EXPECT_TRUE(LogContains(std::string(c.log) + path + "], error=")) << c.log;
        EXPECT_NE(0, media->MediaFSGetLastError()) << c.log;
        EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find(path)) << media->GetLastErrorMessage();
        EXPECT_FALSE(Marked(path)) << c.log;
        EXPECT_EQ(c.timeSet, StatOf(path).st_atime != before.st_atime) << c.log;
    }
}

TEST_F(Retention, PathIsLeftAloneWhenReadOnlyChunksAreOff) {
    const std::string path = MakeFile("chunk");
    EXPECT_EQ(0, media->markMagneticPathReadOnly(path.c_str()));
    EXPECT_FALSE(Marked(path));
    // Success on a missing path shows that the switch is consulted before the path is examined;
    // with read-only chunks on, a missing path returns -1.
    EXPECT_EQ(0, media->markMagneticPathReadOnly((dir + "/nowhere").c_str()));
    EXPECT_EQ(0, media->MediaFSGetLastError());
}

TEST_F(Retention, ChunkFileOrEveryFileOfAChunkFolder) {
    media->SetChunkAsReadOnly(30);
    const std::string file = MakeFile("CHUNK_4");
    EXPECT_EQ(0, media->markMagneticPathReadOnly(file.c_str()));
    EXPECT_TRUE(Marked(file));

    const std::string folder = dir + "/CHUNK_5";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((folder + "/sub").c_str(), 0755));
    const std::vector<std::string> names = {"CHUNK_META_DATA_5", "SFILE_CONTAINER_001", "SFILE_CONTAINER_002"};
    for (const std::string& name : names) MakeFile("CHUNK_5/" + name);
    MakeFile("CHUNK_5/sub/inner");

    EXPECT_EQ(0, media->markMagneticPathReadOnly(folder.c_str()));
    for (const std::string& name : names) EXPECT_TRUE(Marked(folder + "/" + name)) << name;
    // Only the folder's own files: a folder below and what it holds stay as they were.
    EXPECT_FALSE(Marked(folder + "/sub/inner"));
    EXPECT_EQ(0755u, StatOf(folder + "/sub").st_mode & 0777);
}

TEST_F(Retention, FirstFailingFileOfAFolderEndsTheWork) {
    media->SetChunkAsReadOnly(30);
    const std::string folder = dir + "/CHUNK_6";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    for (const char* name : {"one", "two", "three"}) MakeFile(std::string("CHUNK_6/") + name);
    // The order in which the folder lists its entries decides which is second.
    std::vector<std::string> order;
    {
        // Marking is expected to meet the entries in this same order, so nothing may be added to
        // or removed from the folder between this listing and the call.
        CKoDirectory listing;
        ASSERT_FALSE(listing.Open(folder.c_str(), "*", true).IsError());
        SKoDirEntry entry;
        bool end = false;
        while (!listing.GetEntry(entry, end).IsError() && !end) order.push_back(entry.m_sName.c_str());
    }
    // Guards the indexes 0 to 2 used below, and confirms that the listing gives no entries for the
    // folder itself or its parent.
    ASSERT_EQ(3u, order.size());
    vh::util::SetKoFileFault(vh::util::KoFileOp::Chmod, "/" + order[1], EIO);

    EXPECT_EQ(-1, media->markMagneticPathReadOnly(folder.c_str()));
    // Files marked before the failure stay marked, and those after it are not tried, so a failed
    // call can leave a folder partly read-only.
    EXPECT_TRUE(Marked(folder + "/" + order[0]));
    EXPECT_FALSE(Marked(folder + "/" + order[1]));
    EXPECT_FALSE(Marked(folder + "/" + order[2]));
    EXPECT_TRUE(LogContains("Cannot mark the file [" + folder + "/" + order[1] + "] as read only."));
    EXPECT_NE(0, media->MediaFSGetLastError());
}

TEST_F(Retention, PathThatCannotBeExaminedFails) {
    media->SetChunkAsReadOnly(30);
    const std::string missing = dir + "/CHUNK_404";
    EXPECT_EQ(-1, media->markMagneticPathReadOnly(missing.c_str()));
    EXPECT_TRUE(LogContains("Failed to check whether path [" + missing + "] is a directory or not, error="));
    EXPECT_NE(0, media->MediaFSGetLastError());

    // A chunk file that cannot be marked.
    const std::string file = MakeFile("CHUNK_8");
    // The path can be examined this time, so the failure comes from the marking step and is logged
    // with the other message.
    vh::util::SetKoFileFault(vh::util::KoFileOp::SetTimes, "CHUNK_8", EIO);
    EXPECT_EQ(-1, media->markMagneticPathReadOnly(file.c_str()));
    EXPECT_TRUE(LogContains("Cannot mark the file [" + file + "] as read only."));
}

}  // namespace
}  // namespace test
}  // namespace vh
