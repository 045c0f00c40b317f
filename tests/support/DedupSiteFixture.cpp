/*
 * Builds a temporary site holding one deduplicated disk library before each test and takes it down
 * afterwards; a derived fixture changes the library by overriding the specification that set-up
 * asks for.
 */
#include "tests/support/DedupSiteFixture.h"

#include "platform/fs/FaultInjection.h"

namespace vh {
namespace test {

constexpr uint32_t DedupSiteFixture::kEngineId;

vh::site::DedupDiskLibrarySpec DedupSiteFixture::DedupSpec() {
    vh::site::DedupDiskLibrarySpec spec;
    spec.disk.name = "DedupLib1";
    spec.disk.mountPaths = {temp->path("dmp1"), temp->path("dmp2")};
    spec.engineId = kEngineId;
    // The suite's streams sign their objects as StreamBuilder does.
    spec.digest = "SHA512";
    return spec;
}

void DedupSiteFixture::SetUp() {
    temp.reset(new TempSite());
    site = vh::site::Site::Current();
    ASSERT_TRUE(site) << "the temporary site cannot be opened";
    dedup = vh::site::AddDedupDiskLibrary(*site, DedupSpec());
}

std::string DedupSiteFixture::VolumeFolder(int volumeId, size_t mountPath) const {
    return vh::site::Site::DiskVolumeFolder(site->MountPath(dedup.disk.mountPathIds.at(mountPath)).path, volumeId);
}

void DedupSiteFixture::TearDown() {
    vh::fs::ResetAll();
    // The fixture's own reference goes before the current site is closed, and temp goes last, once
    // the site opened in it has been let go.
    site.reset();
    vh::site::Site::CloseCurrent();
    temp.reset();
}

}  // namespace test
}  // namespace vh
