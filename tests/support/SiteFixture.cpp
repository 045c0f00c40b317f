/*
 * Sets up a temporary site with a library, a media group and a job, and hands out mover parameters
 * that refer to them. Each step of SetUp needs the one before it, and TearDown releases things in
 * reverse. QuietMovers also changes the clock and fault settings outside the fixture, so it sets a
 * flag that makes TearDown restore them.
 */
#include "tests/support/SiteFixture.h"

#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"

namespace vh {
namespace test {

constexpr int64_t SiteFixture::kJobId;
constexpr const char* SiteFixture::kClient;
constexpr const char* SiteFixture::kJobToken;

vh::site::DiskLibrarySpec SiteFixture::LibrarySpec() {
    vh::site::DiskLibrarySpec spec;
    spec.name = "DiskLib1";
    // Needs `temp`, which SetUp creates first. A MountPathCount of 2 gives mp1 and mp2.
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

void SiteFixture::QuietMovers() {
    m_quietMovers = true;
    vh::clk::SetScale(0);
    vh::fs::ResetAll();
    temp->SetNumber("Varnhold", "DataMoverDoNotStartMonitoringThread", 1);
}

MoverJob SiteFixture::Job() const {
    MoverJob job;
    job.mediaGroupId = group.mediaGroupId;
    job.copyId = group.copyId;
    job.jobId = kJobId;
    job.client = kClient;
    return job;
}

MoverJob SiteFixture::JobWithToken() const {
    MoverJob job = Job();
    job.jobToken = kJobToken;
    return job;
}

void SiteFixture::TearDown() {
    if (m_quietMovers) {
        vh::fs::ResetAll();
        vh::clk::Reset();
    }
    // The fixture's own reference goes before the site is closed, and the directory holding its
    // files goes last.
    site.reset();
    vh::site::Site::CloseCurrent();
    temp.reset();
}

}  // namespace test
}  // namespace vh
