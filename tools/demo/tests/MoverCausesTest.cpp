// A backup that fails where the mover asks the site (the archive manager) names the
// cause the site gave, not a bare error number: the record of a chunk's volume, a chunk's
// close; and a site database another process holds says what held it and what to do.
#include <gtest/gtest.h>

#include <string>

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
