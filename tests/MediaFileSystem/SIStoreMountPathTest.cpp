// The store's mount paths: the list of the volume's mount paths that the mover fills,
// the cache mount path of a hybrid volume (index first, media manager on a miss), and the
// settings lookup of a mount path for other programs; no password in any log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/EvDebug.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/HybridVolumesIndex.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/MediaFileSystem/SIMountedStoreFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SIStoreMountPath : public SIMountedStore {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = SIMountedStore::DedupSpec();
        spec.storeId = 41;
        spec.disk.mountPathAttributes = 0x800;
        spec.userName = "STORE\\mover";
        spec.password = "pw-on-the-share";
        return spec;
    }
    void SetUp() override {
        SIMountedStore::SetUp();
        index->Reset();
    }
    void TearDown() override {
        index->Reset();
        SIMountedStore::TearDown();
    }
    static SMountInfo Record(uint32_t id, const std::string& path) {
        SMountInfo info;
        info.iMountPathId = id;
        info.iQuenfieldId = 2;
        info.sMountPath = path;
        info.sUserName = "u";
        info.sPassword = "record-password";
        return info;
    }
    long long Find(uint64_t volume, uint32_t attributes, bool* opened, EvDebug* log = nullptr) {
        return SingleInstancer_FS::FindCacheMountPath(volume, 41, index, attributes, log, opened, true);
    }
    CHybridVolumesIndexFile* index = CHybridVolumesIndexFile::GetInstance();
};

TEST_F(SIStoreMountPath, RecordsAreListedUnderTheirMountPathFolder) {
    struct Case {
        uint32_t id;
        std::string given, stored, logged;
    };
    const std::vector<Case> cases = {
        {3, "/mnt/a/TL_MAGNETIC/V_12", "/mnt/a/TL_MAGNETIC",
         "MPId 3, MP from reservemount [/mnt/a/TL_MAGNETIC/V_12], MP adding [/mnt/a/TL_MAGNETIC]"},
        {4, "C:\\disks\\d1\\TL_MAGNETIC\\V_5\\CHUNK_2", "C:/disks/d1/TL_MAGNETIC",
         "MPId 4, MP from reservemount [C:/disks/d1/TL_MAGNETIC/V_5/CHUNK_2], MP adding [C:/disks/d1/TL_MAGNETIC]"},
        {5, "/mnt/plain", "/mnt/plain", "Adding MPId 5, MP [/mnt/plain]"},
        {6, "/mnt/b/TL_MAGNETIC", "/mnt/b/TL_MAGNETIC", "Adding MPId 6, MP [/mnt/b/TL_MAGNETIC]"},
    };
    std::unique_ptr<SIStoreProbe> store = MakeStore(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        SMountInfo info = Record(c.id, c.given);
        EXPECT_EQ(1, store->AddMPInfoToList(info));
        EXPECT_EQ(c.stored, info.sMountPath);
        EXPECT_TRUE(LogContains(c.logged));
    }
    const std::list<SMountInfo> list = store->MountPathList();
    ASSERT_EQ(cases.size(), list.size());
    auto it = list.begin();
    for (const Case& c : cases) EXPECT_EQ(c.stored, (it++)->sMountPath);
    // A listed mount path is found without a settings lookup (id 3 is no mount path of
    // the site), with the rest of its record.
    SMountInfo found;
    ASSERT_TRUE(store->GetMountPathInfo(3, 2, found));
    EXPECT_EQ("/mnt/a/TL_MAGNETIC", found.sMountPath);
    EXPECT_EQ("record-password", found.sPassword);
    EXPECT_FALSE(LogContains("record-password"));
}

// Part of the index-and-media-manager table: where the answer comes from, and what each
// path touches.
TEST_F(SIStoreMountPath, CacheMountPathTable) {
    vh::site::SetHybridCacheMountPath(*site, 41, 11, 3);
    vh::site::SetHybridCacheMountPath(*site, 41, 12, 4);
    SHybridVolumeRecord known;
    known.ullVolumeId = 20;
    known.ullCacheMountPathId = 9;
    index->Cache(20, &known, "test");

    // 1. No hybrid volumes on the mount path: 0, and nothing is touched.
    bool opened = false;
    EXPECT_EQ(0, Find(11, 0x7FF, &opened));
    EXPECT_FALSE(opened);
    EXPECT_EQ(0u, index->GetStats().opens);
    EXPECT_EQ(0u, index->GetStats().lookups);

    // 2. A volume in the index: its answer, the index opened once, no media-manager call.
    EXPECT_EQ(9, Find(20, 0x800, &opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(1u, index->GetStats().opens);
    // 3. With the index already opened it is not opened again (nor without a flag given).
    EXPECT_EQ(9, Find(20, 0x800, &opened));
    EXPECT_EQ(1u, index->GetStats().opens);
    EXPECT_EQ(9, Find(20, 0x800, nullptr));
    EXPECT_EQ(2u, index->GetStats().opens);
    EXPECT_THAT(vh::site::MediaManagerCalls(*site), IsEmpty());

    // 4. A miss asks the media manager once and caches every volume it lists.
    EXPECT_EQ(4, Find(12, 0x800, &opened));
    EXPECT_THAT(vh::site::MediaManagerCalls(*site), ElementsAre("getCacheMPIdForVolume store=41 volume=12"));
    const CHybridVolumesIndexFile::Stats s = index->GetStats();
    EXPECT_EQ((std::vector<std::string>{"test", "Caching record - Phase 3", "Caching record - Phase 3"}), s.cachedWhy);
    EXPECT_EQ(1u, s.fetches);
    EXPECT_EQ(2u, s.fetchedRecords);
    EXPECT_EQ(3, Find(11, 0x800, &opened));
    EXPECT_EQ(1u, vh::site::MediaManagerCalls(*site).size());

    // 5. A volume the media manager does not list: -1, after caching what it listed.
    EXPECT_EQ(-1, Find(13, 0x800, &opened));
    EXPECT_EQ(2u, vh::site::MediaManagerCalls(*site).size());
    EXPECT_EQ(5u, index->GetStats().cachedWhy.size());
}

TEST_F(SIStoreMountPath, CacheMountPathFailuresAreLoggedWithTheirCause) {
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"index", [] {
             vh::fs::FsFault f;
             f.op = vh::fs::FsOp::Open;
             f.pathPart = "HybridVolumes.idx";
             vh::fs::InjectFault(f);
         },
         "Failed to open hybrid volumes index file."},
        {"connection", [this] { site->SetFault("mm.MLMMessageInstance.Init", 5); },
         "Error: Failed to connect to MediaManager service on Quenhost. VolId [12]."},
        {"query", [this] { site->SetFault("mm.getCacheMPIdForVolume", 5); },
         "Error: Cannot get cachempid for volume [12]."},
    };
    vh::site::SetHybridCacheMountPath(*site, 41, 12, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vh::base::EvDebugCapture log;
        c.arm();
        bool opened = false;
        EXPECT_EQ(-1, Find(12, 0x800, &opened));
        EXPECT_TRUE(log.contains(std::string("FindCacheMountPath:")));
        EXPECT_TRUE(log.contains(c.logged)) << (log.lines().empty() ? "" : log.lines().back());
        EXPECT_EQ(-1, index->GetCacheMPId(12));
    }
    // The given log gets the lines when there is one.
    site->SetFault("mm.getCacheMPIdForVolume", 5);
    vh::base::EvDebugCapture capture;
    EvDebug own(0, 0, 0, "caller");
    bool opened = false;
    EXPECT_EQ(-1, Find(12, 0x800, &opened, &own));
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_NE(std::string::npos, capture.lines()[0].find("caller"));
}

// The settings lookup gives the mount path's record as stored, its password in the
// stored form that only the file-system library opens; no log line shows either form.
TEST_F(SIStoreMountPath, LookupGivesTheRecordAndLogsNoPassword) {
    const int mp = dedup.disk.mountPathIds[1];
    SMountInfo info;
    ASSERT_EQ(1, LookupMountPathInfo(mp, 2, info));
    EXPECT_EQ(static_cast<uint32_t>(mp), info.iMountPathId);
    EXPECT_EQ(site->MountPath(mp).path, info.sMountPath);
    EXPECT_EQ("STORE\\mover", info.sUserName);
    EXPECT_EQ(0x800, info.iMountPathAttributes);
    const std::string stored = info.sPassword;
    EXPECT_EQ(vh::site::StoredMountPathPassword(*site, mp), stored);
    std::string clear;
    ASSERT_FALSE(CFSInterface::GetDPassword(stored, clear).IsError());
    EXPECT_EQ("pw-on-the-share", clear);
    vh::fs::WipeSecret(clear);

    // Copies of the record go through the mount-path list and its lookups.
    std::unique_ptr<SIStoreProbe> store = MakeStore(2);
    SMountInfo copy = info;
    copy.sMountPath = vh::site::Site::DiskVolumeFolder(info.sMountPath, volId);
    store->AddMPInfoToList(copy);
    SMountInfo again;
    ASSERT_TRUE(store->GetMountPathInfo(static_cast<unsigned int>(mp), 2, again));
    EXPECT_EQ(0, LookupMountPathInfo(9999, 2, again));
    for (const LogLine& line : CapturedLog()) {
        EXPECT_EQ(std::string::npos, line.text.find(stored)) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find("pw-on-the-share")) << line.text;
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
