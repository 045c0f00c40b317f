// The folders of a new tape site's virtual drives: one that another user owns or may
// write is refused, naming it (that user could copy the medium out or put an older one
// back); a drive folder holding a medium (medium.img with data) that its own state does
// not record as taken out is refused, naming it, and the medium stays as it was; a drive
// whose state says it holds no medium, or a new folder, is emptied and taken. Bytes a
// load was copying in when it was cut short are that slot's copy, and are emptied only
// while the slot still holds every one of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/base/TlException.h"
#include "platform/fs/FaultInjection.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempSite.h"

using ::testing::HasSubstr;

namespace {

std::string DriveFolderFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// AddTapeSiteLibrary with one virtual drive in `folder`: "" or the refusal.
std::string DriveFolderAddLibrary(const std::string& folder) {
    std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
    if (!site) return "no site";
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "Lib";
    spec.library.drivePaths = {"vtape:" + folder};
    spec.library.media = 1;
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = 64;
    try {
        vh::site::AddTapeSiteLibrary(*site, spec);
    } catch (const TlException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

enum class DriveFolderState { None, HoldsNoMedium, HoldsAMedium };

TEST(TapeSiteDriveFolder, AMediumTheDrivesStateDoesNotRecordAsTakenOutIsNotEmptied) {
    const struct Case {
        const char* name;
        DriveFolderState state;
        size_t imageBytes;
        bool refused;
    } cases[] = {
        {"copied-in-no-state", DriveFolderState::None, 65536, true},
        {"copied-in-state-holds-one", DriveFolderState::HoldsAMedium, 4096, true},
        // A state an earlier site's last unload left ("taken out") says nothing of a
        // medium copied in after it.
        {"copied-in-state-taken-out", DriveFolderState::HoldsNoMedium, 65536, true},
        {"state-taken-out-empty-image", DriveFolderState::HoldsNoMedium, 0, false},
        {"empty-image", DriveFolderState::None, 0, false},
        {"new-folder", DriveFolderState::None, static_cast<size_t>(-1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::test::TempSite temp;
        const std::string folder = temp.path(std::string("drive-") + c.name);
        const std::string image(c.imageBytes == static_cast<size_t>(-1) ? 0 : c.imageBytes, 'm');
        if (c.imageBytes != static_cast<size_t>(-1)) {
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
            std::ofstream(folder + "/medium.img", std::ios::binary) << image;
            if (c.state != DriveFolderState::None) {
                std::ofstream(folder + "/drive.state") << "present " << (c.state == DriveFolderState::HoldsAMedium ? 1 : 0)
                                                       << "\nloaded 0\nend\n";
            }
        }
        const std::string refusal = DriveFolderAddLibrary(folder);
        if (!c.refused) {
            EXPECT_EQ("", refusal);
            continue;
        }
        EXPECT_THAT(refusal, HasSubstr("the virtual tape drive in \"" + folder + "\" holds a medium (medium.img, " +
                                       std::to_string(c.imageBytes) + " bytes)"));
        EXPECT_TRUE(DriveFolderFileText(folder + "/medium.img") == image) << "the medium was emptied";
    }
}

// A load cut short (a power cut after the image's sync, before the state that names it,
// leaves what a kill there leaves) keeps bytes in the drive that its state names as no
// medium: the library that is set up next empties them when the slot they were copied
// from holds every one of them, and keeps them (refusing) when it does not.
TEST(TapeSiteDriveFolder, ALoadCutShortIsEmptiedOnlyWhileItsSlotHoldsEveryByte) {
    const struct Case {
        const char* step;
        bool slotChanged;  // the slot's bytes were replaced after the cut
    } cases[] = {
        {"vtape-load-half-copied", false},
        {"vtape-load-copied", false},
        {"vtape-load-half-copied", true},
        {"vtape-load-copied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.slotChanged ? ", slot changed" : ", slot kept"));
        vh::test::TempSite temp;
        const std::string folder = temp.path("drive");
        const std::string slot = temp.path("medium_9.img");
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        std::string bytes(3 << 20, '\0');
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + (k * 7 + k / 4096) % 26);
        std::ofstream(slot, std::ios::binary) << bytes;
        const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string& report) {
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = c.step;
            kill.kind = vh::fs::FsFaultKind::Kill;
            vh::fs::InjectFault(kill);
            auto drive = vh::scsi::VirtualTapeDrive::Open(folder, report);
            return drive && drive->OperatorLoadFrom(slot, report) ? 0 : 1;
        });
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();
        const std::string image = DriveFolderFileText(folder + "/medium.img");
        ASSERT_FALSE(image.empty()) << "the cut kept no bytes of the load";
        if (c.slotChanged) {
            std::string other = bytes;
            other[0] = 'Z';
            std::ofstream(slot, std::ios::binary) << other;
        }
        const std::string refusal = DriveFolderAddLibrary(folder);
        if (!c.slotChanged) {
            EXPECT_EQ("", refusal);
            EXPECT_EQ(bytes, DriveFolderFileText(slot)) << "the slot changed";
            continue;
        }
        EXPECT_THAT(refusal, HasSubstr("the virtual tape drive in \"" + folder + "\" holds a medium (medium.img, " +
                                       std::to_string(image.size()) + " bytes)"));
        EXPECT_TRUE(DriveFolderFileText(folder + "/medium.img") == image) << "the medium was emptied";
    }
}

TEST(TapeSiteDriveFolder, ADriveFolderAnotherUserOwnsOrMayWriteIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    const struct Case {
        const char* name;
        bool theirs;
        mode_t mode;
        const char* says;
    } cases[] = {
        {"theirs", true, 0700, "belongs to another user"},
        {"open", false, 0777, "may be written by other users (mode 0777)"},
        {"sticky", false, 01777, "may be written by other users (mode 1777)"},
        {"others-write", false, 0702, "may be written by other users (mode 0702)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::test::TempSite temp;
        const std::string folder = temp.path(std::string("drive-") + c.name);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        if (c.theirs) {
            ASSERT_EQ(0, ::chown(folder.c_str(), nobody.uid, nobody.gid));
        }
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        const std::string refusal = DriveFolderAddLibrary(folder);
        EXPECT_THAT(refusal, HasSubstr("the virtual tape drive folder \"" + folder + "\" " + c.says)) << refusal;
        struct stat st;
        EXPECT_NE(0, ::lstat((folder + "/medium.img").c_str(), &st)) << "the drive made its medium there";
    }
}

}  // namespace
