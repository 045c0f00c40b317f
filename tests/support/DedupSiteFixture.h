#pragma once
// A fresh temporary site with one deduplicated disk library, for tests of the store's
// media object and of the media manager's store services.
//
//   class MyTest : public vh::test::DedupSiteFixture {};
//
// The library has the mount paths <site>/dmp1 (and dmp2, ... as DedupSpec asks), one
// volume each whose folder lies on every mount path, a media group with one copy and the
// store kEngineId over them, signed with SHA512 (StreamBuilder's digest). Tests that want other facts override DedupSpec.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/site/Site.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/support/TempSite.h"

namespace vh {
namespace test {

class DedupSiteFixture : public ::testing::Test {
public:
    static constexpr uint32_t kEngineId = 7;

protected:
    void SetUp() override;
    void TearDown() override;

    // Two mount paths, 64 KB blocks, 128 KB dedup blocks, no space limits, engine kEngineId.
    virtual vh::site::DedupDiskLibrarySpec DedupSpec();

    // The folder of a volume on the library's mount path `mountPath` (0 = the first).
    std::string VolumeFolder(int volumeId, size_t mountPath = 0) const;

    std::unique_ptr<TempSite> temp;
    std::shared_ptr<vh::site::Site> site;
    vh::site::DedupDiskLibrary dedup;
};

}  // namespace test
}  // namespace vh
