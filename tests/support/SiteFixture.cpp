#include "tests/support/SiteFixture.h"

namespace vh {
namespace test {

constexpr int64_t SiteFixture::kJobId;
constexpr const char* SiteFixture::kClient;

vh::site::DiskLibrarySpec SiteFixture::LibrarySpec() {
    vh::site::DiskLibrarySpec spec;
    spec.name = "DiskLib1";
    for (int k = 1; k <= MountPathCount(); ++k) spec.mountPaths.push_back(temp->path("mp" + std::to_string(k)));
    spec.volumesPerMountPath = 2;
    spec.blockSizeKB = 64;
    return spec;
}

void SiteFixture::SetUp() {
    temp.reset(new TempSite());
    site = vh::site::Site::Current();
    ASSERT_TRUE(site) << "the temporary site cannot be opened";
    lib = site->AddDiskLibrary(LibrarySpec());
    group = site->AddMediaGroup(lib.libraryId, "MG1");
    vh::site::JobSpec job;
    job.jobId = kJobId;
    job.opType = 1;
    job.client = kClient;
    site->AddJob(job);
}

void SiteFixture::TearDown() {
    site.reset();
    vh::site::Site::CloseCurrent();
    temp.reset();
}

}  // namespace test
}  // namespace vh
