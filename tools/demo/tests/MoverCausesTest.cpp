// A backup that fails where the mover asks the site (the archive manager) names the
// cause the site gave, not a bare error number: the record of a chunk's volume, a chunk's
// close; and a site database another process holds says what held it and what to do.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/site/SiteTapeLibrary.h"

#include "tools/demo/MoverHost.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;

namespace {

class MoverCauses : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 3; }
};

TEST_F(MoverCauses, AFailureOfTheSitesRecordsNamesItsCause) {
    const struct {
        const char* op;
        int after;  // calls that pass first
        std::vector<std::string> said;
    } cases[] = {
        {"am.setVolumeIdForChunk", 0, {"am.setVolumeIdForChunk: injected failure"}},
        {"am.closeChunk", 0, {"am.closeChunk: injected failure"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        site.site->SetFault(c.op, 1, c.after, /*times=*/-1);
        std::string why;
        BackupResult r;
        EXPECT_FALSE(Backup(r, why));
        site.site->ClearFaults();
        for (const std::string& text : c.said) EXPECT_NE(std::string::npos, why.find(text)) << why;
    }
}

TEST(MoverCauseText, ALockHeldOnTheSiteDatabaseSaysWhatHeldItAndWhatToDo) {
    const std::string text = LockHolderAdvice(
        "am.setVolumeIdForChunk: site database /s/site.db: another process has held its lock for 45 s (database is "
        "locked)");
    EXPECT_NE(std::string::npos, text.find("another process")) << text;
    EXPECT_NE(std::string::npos, text.find("fuser")) << text;
    EXPECT_NE(std::string::npos, text.find("back up again")) << text;
    EXPECT_EQ("", LockHolderAdvice("Failed to create ARCHIVE_CHUNK"));
}

}  // namespace

namespace {

class MountPathNotices : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 2; }
};

// A mount path that refuses writes is named with its reason each time a volume is
// mounted, also when the other mount path takes the backup.
TEST_F(MountPathNotices, AMountPathThatRefusesWritesIsNamedEachTime) {
    std::vector<std::string> notices;
    std::mutex m;
    vh::site::SetTapeNoticeSink([&](const std::string& text) {
        std::lock_guard<std::mutex> g(m);
        notices.push_back(text);
    });
    const std::vector<vh::site::MountPathRecord> mps = site.site->MountPaths();
    ASSERT_EQ(2u, mps.size());
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;  // both volumes made
    for (const int errNo : {EROFS, EACCES}) {
        SCOPED_TRACE(std::strerror(errNo));
        notices.clear();
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Open;
        f.pathPart = mps[0].path + "/TL_MAGNETIC/";
        f.errNo = errNo;
        f.times = -1;
        vh::fs::InjectFault(f);
        BackupResult r;
        const bool ok = Backup(r, why);
        vh::fs::ClearFaults();
        ASSERT_TRUE(ok) << why;
        size_t named = 0;
        for (const std::string& n : notices) {
            if (n.find("the mount path " + mps[0].path + " refuses writes (" + std::strerror(errNo) + ")") !=
                    std::string::npos &&
                n.find("the job goes on to volume") != std::string::npos)
                ++named;
        }
        EXPECT_GE(named, 1u) << ::testing::PrintToString(notices);
    }
    vh::site::SetTapeNoticeSink(nullptr);
}

}  // namespace
