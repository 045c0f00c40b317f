#pragma once
// A fresh temporary site with site.db and one disk library, for tests of anything that
// talks to the media manager, archive manager or job manager.
//
//   class MyTest : public vh::test::SiteFixture {};
//   TEST_F(MyTest, ...) { site->Volume(lib.volumeIds[0]) ... }
//
// The library has the mount paths <site>/mp1 (and mp2, ... as LibrarySpec asks), each
// with its volumes, and one media group over all of them with one copy. A job
// (kJobId, backup) and the client name kClient are configured. Tests that want another
// library override LibrarySpec.
//
// Tests that run data movers on the site call QuietMovers() in their SetUp, and build
// the movers' parameters from Job().
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/site/Site.h"
#include "tests/support/MoverJob.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {

class SiteFixture : public ::testing::Test {
public:
    static constexpr int64_t kJobId = 1001;
    static constexpr const char* kClient = "vhclient";
    static constexpr const char* kJobToken = "1001:7:1";

protected:
    void SetUp() override;
    void TearDown() override;

    // The disk library to configure; by default 1 mount path with 2 volumes of 64 KB
    // blocks and no capacity limit.
    virtual vh::site::DiskLibrarySpec LibrarySpec();
    // Number of mount paths LibrarySpec makes (folders mp1..mpN in the site).
    virtual int MountPathCount() { return 1; }

    // Movers on this site do not wait and do not watch: the scalable clock at scale 0
    // (retry sleeps return at once), no file-system faults, and no reservation monitor
    // thread (the monitor has tests of its own; a process that forks must not have one).
    // TearDown puts the clock and the faults back.
    void QuietMovers();

    // The site's job kJobId of client kClient on media group `group`, without a job
    // token; the parameters a host gives its movers.
    MoverJob Job() const;
    // The same with the job's token kJobToken.
    MoverJob JobWithToken() const;

    std::unique_ptr<TempSite> temp;
    std::shared_ptr<vh::site::Site> site;
    vh::site::DiskLibrary lib;
    vh::site::MediaGroup group;

private:
    bool m_quietMovers = false;
};

}  // namespace test
}  // namespace vh
