// A power cut keeps a name only once the folder that holds it is synced. A tape site's
// records rely on names it makes: site.db names a medium's slot in tape_media (made with
// the first medium), a medium is labelled in the label station, and each virtual drive
// keeps its medium, its state and its log in a folder of its own. Each of those names is
// made durable (the folder that holds it synced) before the site records anything that
// relies on it, once, when it is made: a sync that fails stops the set-up before the
// site names the medium, and what is there already costs no sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/base/TlException.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TempSite.h"

using ::testing::HasSubstr;
using vh::fs::CallLog;
using vh::fs::FsCall;
using vh::fs::FsOp;

namespace {

// AddTapeSiteLibrary with one virtual drive in `drive` and one medium: "" or the refusal.
std::string NamesDurableAddLibrary(vh::site::Site& site, const std::string& drive) {
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "Lib";
    spec.library.drivePaths = {"vtape:" + drive};
    spec.library.media = 1;
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = 64;
    try {
        vh::site::AddTapeSiteLibrary(site, spec);
    } catch (const TlException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

int64_t NamesDurableMediaRecorded(vh::site::Site& site) {
    vh::site::DbRow r;
    return site.db().QueryOne("SELECT COUNT(*) FROM tape_media", {}, r) ? r.i(0) : -1;
}

std::map<std::string, int> NamesDurableFolderSyncs() {
    std::map<std::string, int> syncs;
    for (const FsCall& c : CallLog::Snapshot(FsOp::SyncFolder)) ++syncs[c.path];
    return syncs;
}

struct NamesDurableCallLog {
    NamesDurableCallLog() {
        CallLog::Clear();
        CallLog::Enable(true);
    }
    ~NamesDurableCallLog() {
        CallLog::Enable(false);
        CallLog::Clear();
        vh::fs::ClearFaults();
    }
};

// Each folder whose entries a new tape site makes: its sync failing stops the set-up
// before site.db names the medium (no record relies on a name a cut could undo).
TEST(TapeSiteNamesDurable, AFolderWhoseNewNamesCannotBeSyncedStopsTheSetUpBeforeTheMediumIsRecorded) {
    const struct Case {
        const char* folder;  // below the site's folder
        const char* holds;   // what was made in it
    } cases[] = {
        {"", "tape_media"},
        {"/tape_media", "label_station"},
        {"/tape_media/label_station", "the label station's medium.img, drive.state, commands.log"},
        {"/drives", "drive1"},
        {"/drives/drive1", "the drive's medium.img, drive.state, commands.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("a sync of the folder holding ") + c.holds);
        vh::test::TempSite temp;
        std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
        ASSERT_TRUE(site);
        NamesDurableCallLog log;
        vh::fs::FsFault fault;
        fault.op = FsOp::SyncFolder;
        fault.pathPart = temp.folder() + c.folder;
        fault.pathEnds = true;
        fault.times = -1;
        const int id = vh::fs::InjectFault(fault);
        const std::string refusal = NamesDurableAddLibrary(*site, temp.path("drives/drive1"));
        EXPECT_GT(vh::fs::FaultHits(id), 0u) << "the folder was never synced";
        EXPECT_NE("", refusal) << "the set-up went on with names a power cut could undo";
        EXPECT_EQ(0, NamesDurableMediaRecorded(*site)) << "site.db names a medium whose slot a cut could undo";
        vh::fs::ClearFaults();
    }
}

// The folders a new tape site makes are synced into the folder that holds them once
// each, when they are made; a drive opened again and folders made again cost no sync.
TEST(TapeSiteNamesDurable, EachFolderIsSyncedOnceWhenItsNamesAreMadeAndNeverAgain) {
    vh::test::TempSite temp;
    std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
    ASSERT_TRUE(site);
    NamesDurableCallLog log;
    ASSERT_EQ("", NamesDurableAddLibrary(*site, temp.path("drives/drive1")));
    const std::map<std::string, int> syncs = NamesDurableFolderSyncs();
    const std::map<std::string, int> expected = {
        {temp.folder(), 2},                                   // drives, then tape_media
        {temp.path("tape_media"), 1},                         // label_station
        {temp.path("tape_media/label_station"), 1},           // its drive's files
        {temp.path("drives"), 1},                             // drive1
        {temp.path("drives/drive1"), 1},                      // the drive's files
    };
    EXPECT_EQ(expected, syncs);
    EXPECT_EQ(1, NamesDurableMediaRecorded(*site));

    CallLog::Clear();
    std::string error;
    EXPECT_TRUE(vh::scsi::VirtualTapeDrive::Open(temp.path("drives/drive1"), error)) << error;
    vh::site::Site::MakeOwnerOnlyFolder(temp.path("tape_media"));
    vh::site::Site::MakeOwnerOnlyFolder(temp.path("drives/drive1"));
    EXPECT_EQ((std::map<std::string, int>()), NamesDurableFolderSyncs()) << "names made before were synced again";
}

}  // namespace
