// The media manager's services for deduplicated stores: the store facts of a mount, the
// mount paths of a store's volume, cache mount paths of hybrid volumes, cloud transfer
// totals, volume sizes and the silo question; each recorded, each able to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/support/DedupSiteFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StoreServices : public DedupSiteFixture {
protected:
    // Starts from the base class's spec and changes only the values these tests look for, so the
    // rest of the library stays as the base sets it up. Store id 31 is used again in the cache
    // test.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupSiteFixture::DedupSpec();
        spec.dedupBlockSize = 262144;
        spec.minSpaceMB = 100;
        spec.maxSpaceMB = 2048;
        spec.storeId = 31;
        spec.disk.mountPathAttributes = 0x800;
        spec.userName = "svc";
        spec.password = "s3cret-pw";
        return spec;
    }
    int lastError(const TLMMbase& b) {
        int n = 0;
        char text[512];
        b.GetLastError(n, text, sizeof(text));
        return n;
    }
    // Uses at(), so a wrong index throws instead of reading past the end of the list.
    int vol(size_t k) const { return dedup.disk.volumeIds.at(k); }
};

TEST_F(StoreServices, MountOfAStoreVolumeCarriesTheStoreFacts) {
    TLMMreserveMount rm(nullptr);
    ASSERT_EQ(0, rm.reserveMountVol("c", 0, vol(1), 1));
    const REL100MMMediaInfoForDM* mi = rm.getMediaInfoForDM();
    ASSERT_NE(nullptr, mi);
    EXPECT_EQ(262144u, mi->dedupBlockSize);
    EXPECT_EQ(100, mi->minSpaceMB);
    EXPECT_EQ(2048, mi->maxSpaceMB);
    EXPECT_EQ(0x800u, mi->mountPathAttributes);
    // The second volume is reported with the second mount path; the mount path list further down
    // relies on the same pairing.
    EXPECT_EQ(dedup.disk.mountPathIds[1], mi->mountPathId);
    EXPECT_EQ(31, rm.getSIDBStoreInfo()->storeId);
    EXPECT_STREQ("svc", rm.getUserName());
    // The password travels in its stored form only; the library opens it.
    ASSERT_NE(nullptr, rm.getUserPassword());
    // Both places must hand out the same stored form, in which the clear text does not appear.
    // GetDPassword turns it back into the password.
    const std::string stored = rm.getUserPassword();
    EXPECT_EQ(std::string::npos, stored.find("s3cret-pw"));
    EXPECT_STREQ(stored.c_str(), mi->accessPassword);
    std::string clear;
    ASSERT_FALSE(CFSInterface::GetDPassword(stored, clear).IsError());
    EXPECT_EQ("s3cret-pw", clear);
    // Wiping also leaves the string empty, so it cannot be used afterwards.
    vh::fs::WipeSecret(clear);
    EXPECT_TRUE(clear.empty());
}

TEST_F(StoreServices, PlainDiskVolumeHasNoStoreFactsAndNoPassword) {
    vh::site::DiskLibrarySpec plain;
    plain.name = "Plain";
    plain.mountPaths = {temp->path("plain")};
    // A second library, without store values, is added beside the fixture's and hides nothing of
    // it: the volume ids used below are this library's own.
    const vh::site::DiskLibrary lib = site->AddDiskLibrary(plain);
    TLMMreserveMount rm(nullptr);
    ASSERT_EQ(0, rm.reserveMountVol("c", 0, lib.volumeIds[0], 1));
    EXPECT_EQ(0u, rm.getMediaInfoForDM()->dedupBlockSize);
    EXPECT_EQ(0, rm.getMediaInfoForDM()->maxSpaceMB);
    EXPECT_EQ(0, rm.getSIDBStoreInfo()->storeId);
    // The two ways to the password differ when there is none: the getter answers null, while the
    // media information holds an empty string. Callers of the getter must test for null.
    EXPECT_EQ(nullptr, rm.getUserPassword());
    EXPECT_STREQ("", rm.getMediaInfoForDM()->accessPassword);
}

TEST_F(StoreServices, EveryVolumeHasItsFolderOnEveryMountPath) {
    // Tries each pairing of volume and mount path, since a volume has a folder on paths other than
    // the one it is reported with.
    for (size_t v = 0; v < dedup.disk.volumeIds.size(); ++v)
        for (size_t mp = 0; mp < dedup.disk.mountPathIds.size(); ++mp)
            EXPECT_TRUE(std::filesystem::is_directory(VolumeFolder(vol(v), mp))) << VolumeFolder(vol(v), mp);
}

TEST_F(StoreServices, MountPathsOfAVolumeListItsOwnFirst) {
    TLMMmountPath mp(nullptr);
    std::vector<MMMountPathInfoForStore> list;
    // Asking for the second volume puts mount path 1 before mount path 0, so a list in plain
    // library order would fail here.
    ASSERT_EQ(0, mp.getMountPathListForStore(vol(1), 0, list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(static_cast<uint32_t>(dedup.disk.mountPathIds[1]), list[0].mountPathId);
    EXPECT_EQ(static_cast<uint32_t>(dedup.disk.mountPathIds[0]), list[1].mountPathId);
    EXPECT_EQ(temp->path("dmp2"), list[0].path);
    EXPECT_EQ(0x800u, list[1].attributes);
    EXPECT_EQ("svc", list[1].userName);
    EXPECT_EQ(vh::site::StoredMountPathPassword(*site, dedup.disk.mountPathIds[0]), list[1].password);
    EXPECT_EQ(std::string::npos, list[1].password.find("s3cret-pw"));

    // An unknown volume fails and empties the list, which still held two entries. The call is
    // logged all the same, unlike one stopped by an injected fault.
    EXPECT_EQ(-1, mp.getMountPathListForStore(9999, 0, list));
    EXPECT_EQ(vh::site::kMMErrNoSite, lastError(mp));
    EXPECT_TRUE(list.empty());
    EXPECT_THAT(vh::site::MediaManagerCalls(*site),
                ElementsAre("getMountPathListForStore volume=" + std::to_string(vol(1)),
                            "getMountPathListForStore volume=9999"));
}

TEST_F(StoreServices, CacheMountPathsAreThoseOfTheStoreAskedAbout) {
    // Added with volume 12 before 11 and with one entry for store 32, to show that the answer is
    // picked by store.
    vh::site::SetHybridCacheMountPath(*site, 31, 12, 4);
    vh::site::SetHybridCacheMountPath(*site, 31, 11, 3);
    vh::site::SetHybridCacheMountPath(*site, 32, 13, 5);
    TLMMvolInfo any(0, 2);
    // The entry 99 must be gone afterwards: the call replaces the map's content. Asking with
    // volume 11 still returns volume 12 as well, because the whole store is answered.
    std::map<uint64_t, uint64_t> map{{99, 99}};
    ASSERT_EQ(0, any.getCacheMPIdForVolume(31, 11, map));
    EXPECT_EQ((std::map<uint64_t, uint64_t>{{11, 3}, {12, 4}}), map);
    ASSERT_EQ(0, any.getCacheMPIdForVolume(33, 11, map));
    EXPECT_TRUE(map.empty());
    EXPECT_THAT(vh::site::MediaManagerCalls(*site),
                ElementsAre("getCacheMPIdForVolume store=31 volume=11", "getCacheMPIdForVolume store=33 volume=11"));
}

TEST_F(StoreServices, TransferTotalsAndVolumeSizesAreRecordedPerVolume) {
    TLMMvolInfo v(vol(0), nullptr);
    ASSERT_EQ(0, v.incrUploadDataForVolume(vol(0), 5));
    // Transfers add up, 5 + 3 = 8, whereas setVolumeSize stores the value it is given.
    ASSERT_EQ(0, v.incrUploadDataForVolume(vol(0), 3));
    // The handle was made for vol(0), but the total goes to the volume named in the call.
    ASSERT_EQ(0, v.incrDownloadDataForVolume(vol(1), 2));
    ASSERT_EQ(0, v.setVolumeSize({{vol(0), 12}}));
    EXPECT_EQ(8, vh::site::VolumeTransferMB(*site, vol(0)).uploadedMB);
    EXPECT_EQ(0, vh::site::VolumeTransferMB(*site, vol(0)).downloadedMB);
    EXPECT_EQ(2, vh::site::VolumeTransferMB(*site, vol(1)).downloadedMB);
    EXPECT_EQ(12, site->Volume(vol(0)).volumeSizeMB);
    EXPECT_THAT(site->VolumeCalls(vol(0)),
                ElementsAre("incrUploadDataForVolume", "incrUploadDataForVolume", "setVolumeSize"));
    EXPECT_THAT(site->VolumeCalls(vol(1)), ElementsAre("incrDownloadDataForVolume"));
    EXPECT_EQ("setVolumeSize volume=" + std::to_string(vol(0)) + " mb=12", vh::site::MediaManagerCalls(*site).back());
}

TEST_F(StoreServices, SiloQuestionAnswersNoSiloWithAZeroReply) {
    TLMMIdxSIDBStoreInfo store(nullptr);
    MMGetSiloVolInfoReq req;
    req.volumeId = 5;
    req.quenfieldId = 2;
    req.mountPathId = 9;
    MMGetSiloVolInfoResp reply;
    // Fills parts of the reply with old values, which the call must clear even though it has no
    // silo to report.
    reply.values32a[0] = 77;
    reply.values64c[2] = 88;
    reply.pSiloItems = new uint64_t[4];  // released by the call (the sanitizer run sees a leak otherwise)
    ASSERT_EQ(0, store.getSiloVolInfoReq(req, reply));
    MMGetSiloVolInfoResp zero;
    // Compares all bytes, padding and the pointer included, so the reply must match a freshly made
    // one exactly.
    EXPECT_EQ(0, std::memcmp(&zero, &reply, sizeof(reply)));
    EXPECT_THAT(vh::site::MediaManagerCalls(*site), ElementsAre("getSiloVolInfoReq volume=5 quenfield=2 mountpath=9"));
}

// Every store call can be made to fail; a failed call records nothing.
TEST_F(StoreServices, EachCallFailsWithTheInjectedCode) {
    // A row keeps the handle next to the call because the last error belongs to the handle that
    // made the call.
    struct Case {
        const char* op;
        std::function<int()> call;
        TLMMbase* handle;
    };
    // The lambdas below capture these objects by reference, so they are declared first and must
    // outlive the table.
    TLMMvolInfo v(vol(0), nullptr);
    TLMMmountPath mp(nullptr);
    TLMMIdxSIDBStoreInfo store(nullptr);
    std::map<uint64_t, uint64_t> map;
    std::vector<MMMountPathInfoForStore> list;
    MMGetSiloVolInfoReq req;
    MMGetSiloVolInfoResp reply;
    const std::vector<Case> cases = {
        {"mm.getCacheMPIdForVolume", [&] { return v.getCacheMPIdForVolume(31, 1, map); }, &v},
        {"mm.incrUploadDataForVolume", [&] { return v.incrUploadDataForVolume(vol(0), 1); }, &v},
        {"mm.incrDownloadDataForVolume", [&] { return v.incrDownloadDataForVolume(vol(0), 1); }, &v},
        {"mm.getMountPathListForStore", [&] { return mp.getMountPathListForStore(vol(0), 0, list); }, &mp},
        {"mm.getSiloVolInfoReq", [&] { return store.getSiloVolInfoReq(req, reply); }, &store},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        site->SetFault(c.op, 4242);
        EXPECT_EQ(-1, c.call());
        EXPECT_EQ(4242, lastError(*c.handle));
        EXPECT_EQ(0, c.call());  // the fault fired once
        // A successful call resets the last error, so the 4242 from the failed one must not
        // linger.
        EXPECT_EQ(0, lastError(*c.handle));
    }
    // Ten calls were made, two per row, and only the five that succeeded are logged. The upload
    // total of 1 instead of 2 shows the same.
    EXPECT_EQ(cases.size(), vh::site::MediaManagerCalls(*site).size());
    EXPECT_EQ(1, vh::site::VolumeTransferMB(*site, vol(0)).uploadedMB);
}

}  // namespace
}  // namespace test
}  // namespace vh
