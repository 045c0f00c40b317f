// Ids that are not the site's - a catalog line whose job id was damaged to near the end of
// the 32-bit ids, a stray chunk file in a volume folder - are named and left out of what
// a backup is numbered above: every later backup and restore goes on as before, while the
// stray name is there and after it went.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

constexpr int64_t kIdsOutsideStray = 2147483000;

class IdsOutsideRange : public DemoBackupRestore {
public:
    DemoSite& TheSite() { return site; }

protected:
    int64_t SourceMB() const override { return 2; }
};

TEST_F(IdsOutsideRange, LaterBackupsAndRestoresGoOn) {
    struct Case {
        const char* name;
        // Puts the id outside the site's range in place; returns how to take it away
        // again (empty: it stays).
        std::function<std::function<void()>(IdsOutsideRange&)> plant;
    };
    const Case cases[] = {
        {"a catalog line with a job id near 2^31",
         [](IdsOutsideRange& t) {
             std::vector<CatalogBackup> c;
             std::string why;
             EXPECT_TRUE(LoadCatalog(t.TheSite().folder, c, why)) << why;
             EXPECT_FALSE(c.empty());
             if (!c.empty()) c.front().jobId = kIdsOutsideStray;
             std::ofstream(t.TheSite().folder + "/demo-catalog", std::ios::trunc) << FormatCatalog(c, t.TheSite().siteId);
             return std::function<void()>();
         }},
        {"a stray chunk file in a volume folder, later removed",
         [](IdsOutsideRange& t) {
             const std::string volume = t.TheSite().site->Volumes(t.TheSite().mediaGroupId).front().mountPoint;
             const std::string stray = volume + "/CHUNK_" + std::to_string(kIdsOutsideStray);
             std::ofstream(stray) << "x";
             return std::function<void()>([stray] { std::filesystem::remove(stray); });
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (n++ > 0) {
            TearDown();
            std::filesystem::remove_all("site");
            std::filesystem::remove_all("source");
            SetUp();
        }
        std::string why;
        BackupResult first;
        ASSERT_TRUE(Backup(first, why)) << why;
        const std::function<void()> takeAway = c.plant(*this);
        const auto expected = Snapshot("source");
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("backup " + std::to_string(k + 2));
            if (k == 2 && takeAway) takeAway();
            BackupResult r;
            ASSERT_TRUE(Backup(r, why)) << why;
            EXPECT_LT(r.backup.jobId, kIdsOutsideStray - 100000) << "numbered within the site's ids";
            const std::string target = "restored" + std::to_string(n) + "_" + std::to_string(k);
            RestoreResult rr;
            ASSERT_TRUE(Restore(target, rr, why)) << why;
            EXPECT_EQ(expected, Snapshot(target));
        }
    }
}

}  // namespace
