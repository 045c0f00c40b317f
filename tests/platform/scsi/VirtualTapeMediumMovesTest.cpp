// A library's hand at the virtual drive: a medium moves between its slot (a file) and the
// drive, and is in exactly one of the two, whole, at every instant. The drive's bytes go
// over a slot only when they are that slot's medium, whole; an emptied or cut image, or
// another medium, never does, whether the library puts back its own medium or the
// medium of another library whose job is gone. Beside a slot, only the copies the drive
// made and a kill cut short are cleared away: a user's copies stay.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "tests/support/E2eHost.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::scsi::VirtualTapeDrive;

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Two media's bytes alike; told by their sizes and the first byte that differs.
::testing::AssertionResult Same(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    return ::testing::AssertionFailure() << a.size() << " bytes and " << b.size() << " bytes, first differing at " << k;
}

bool EntryExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class VirtualTapeMediumMovesTest : public vh::test::VirtualTapeTest {
protected:
    void SetUp() override {
        vh::fs::ResetAll();
        ::mkdir(site.path("slots").c_str(), 0700);
    }
    void TearDown() override { vh::fs::ResetAll(); }

    // A labelled medium with `records` records after its label, kept in slot `slot`.
    std::string MakeMedium(const std::string& slot, int volId, int records) {
        const std::string file = site.path("slots/" + slot);
        vh::test::VirtualTape station(site.path("station_" + slot));
        {
            auto tape = station.Open();
            unsigned char sense[32];
            for (int k = 0; k < 5 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
            }
            tape->rewind();
            tape->setBlockSize(0);
            char text[1025];
            std::snprintf(text, sizeof text,
                          "MEDIA_HEADER_VERSION 1 \n HeaderSize 1024 \n VolId %d \n CreateTime 1700000000 \n"
                          " MEDIA_HEADER_END 1 \n",
                          volId);
            std::string label(text);
            label.resize(1024, ' ');
            tape->write(label.data(), int(label.size()));
            tape->writeFileMark();
            for (int r = 0; r < records; ++r) {
                const std::string record(3000 + r, char('a' + r % 26));
                tape->write(record.data(), int(record.size()));
            }
            tape->writeFileMark();
        }
        std::string error;
        auto d = VirtualTapeDrive::Open(station.folder(), error);
        EXPECT_TRUE(d && d->OperatorUnloadTo(file, error)) << error;
        return file;
    }

    std::shared_ptr<VirtualTapeDrive> Drive() {
        std::string error;
        auto d = VirtualTapeDrive::Open(drive.folder(), error);
        EXPECT_TRUE(d) << error;
        return d;
    }
    std::string Image() const { return drive.folder() + "/" + VirtualTapeDrive::kImageFile; }

    // A job's write of the last of the drive's medium's `records` records again, and of
    // its file mark, through the drive: the drive wrote from where that record starts.
    void RewriteLastRecord(int records) {
        auto tape = drive.Open();
        unsigned char sense[32];
        for (int k = 0; k < 5 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        tape->rewind();
        tape->setBlockSize(0);
        tape->spaceForward(1);
        std::vector<char> buffer(8192);
        for (int r = 0; r + 1 < records; ++r) tape->read(buffer.data(), int(buffer.size()));
        const std::string record(3000 + records - 1, char('a' + (records - 1) % 26));
        tape->write(record.data(), int(record.size()));
        tape->writeFileMark();
    }

    // Loads `file` by a library in a child process that ends at once: a medium whose job
    // is gone.
    void LoadByAGoneJob(const std::string& file) {
        const vh::test::ChildResult loaded = vh::test::RunInChild([&](std::string& report) {
            bool inUse = false;
            auto d = VirtualTapeDrive::Open(drive.folder(), report);
            return d && d->LoadMedium(file, report, inUse) ? 0 : 1;
        });
        ASSERT_TRUE(loaded.Ok()) << loaded.Describe();
    }
};

// What a drive's image may have become, and whether the library may put it back.
struct ImageCase {
    const char* what;
    bool putBack;
    // Another library that finds it there sets it aside: its slot holds a medium of
    // another label, and cannot take it back.
    bool setAsideByAnother = false;
};
const ImageCase kImageCases[] = {
    {"the medium as loaded", true},
    {"the medium with a record appended", true},
    {"emptied to 0 bytes", false},
    // A write killed inside its record leaves the medium so: it is that medium, as the
    // kill left it, and goes back as it is (the next append writes over the cut entry).
    {"its last record cut in the middle of its payload", true},
    {"its last record cut inside its header", true},
    {"a record appended, cut after its header", true},
    {"an entry inside it damaged (its repeated length wrong)", false},
    {"a last entry cut that is no entry", false},
    {"cut inside its label", false},
    {"another medium of the same size", false, true},
    {"the medium with its label gone (a record in its place)", false},
};

// The rows whose image a job's write killed inside its record left: the job wrote that
// record (the drive knows it wrote from there), and the kill cut it.
bool KilledInsideItsWrite(const ImageCase& c) {
    return std::string(c.what).compare(0, 20, "its last record cut ") == 0;
}

// Makes the drive's image what `c` says; `other` is another medium's slot.
void Shape(const ImageCase& c, const std::string& image, const std::string& other) {
    const std::string bytes = FileText(image);
    const std::string what = c.what;
    if (what == "the medium with a record appended") {
        std::string e = "R";
        e += std::string("\0\0\0\0\0\0\x03", 7) + "abc" + std::string("\0\0\0\x03", 4);
        WriteText(image, bytes + e);
    } else if (what == "emptied to 0 bytes") {
        WriteText(image, "");
    } else if (what == "its last record cut in the middle of its payload") {
        // The last file mark (12 bytes) gone, and half of the last record.
        WriteText(image, bytes.substr(0, bytes.size() - 1500));
    } else if (what == "its last record cut inside its header") {
        // The file mark gone, and of the last record only 3 bytes of its header (its
        // length, repeated after its payload, tells where it starts).
        const size_t end = bytes.size() - 12;
        size_t length = 0;
        for (size_t k = end - 4; k < end; ++k) length = length * 256 + static_cast<unsigned char>(bytes[k]);
        WriteText(image, bytes.substr(0, end - (8 + length + 4) + 3));
    } else if (what == "a record appended, cut after its header") {
        WriteText(image, bytes + std::string("R\0\0\0\0\0\x10\0", 8) + std::string(100, 'q'));
    } else if (what == "an entry inside it damaged (its repeated length wrong)") {
        std::string b = bytes;
        b[b.size() - 12 - 1] = 'x';  // the last record's repeated length
        WriteText(image, b);
    } else if (what == "a last entry cut that is no entry") {
        WriteText(image, bytes + std::string(20, 'Q'));
    } else if (what == "cut inside its label") {
        WriteText(image, bytes.substr(0, 600));
    } else if (what == "another medium of the same size") {
        WriteText(image, FileText(other));
    } else if (what == "the medium with its label gone (a record in its place)") {
        std::string b = bytes;
        b.replace(8, 20, std::string(20, 'x'));
        WriteText(image, b);
    }
}

// The library that loaded the medium puts it back: only the medium, whole, replaces the
// slot's; otherwise the slot keeps what it holds and the drive keeps the medium.
TEST_F(VirtualTapeMediumMovesTest, OnlyTheSlotsOwnMediumWholeIsPutBack) {
    int row = 0;
    for (const ImageCase& c : kImageCases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string slot = MakeMedium("own" + std::to_string(row), row, 4);
        const std::string other = MakeMedium("other" + std::to_string(row), 100 + row, 4);
        ASSERT_EQ(FileText(slot).size(), FileText(other).size());
        auto d = Drive();
        std::string error;
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
        if (KilledInsideItsWrite(c)) RewriteLastRecord(4);
        Shape(c, Image(), other);
        const std::string inDrive = FileText(Image());
        const std::string kept = FileText(slot);
        const bool ok = d->UnloadMedium(slot, error, inUse);
        EXPECT_EQ(c.putBack, ok) << error;
        if (c.putBack) {
            EXPECT_TRUE(Same(inDrive, FileText(slot)));
            EXPECT_EQ("", d->MediumSlot());
        } else {
            EXPECT_TRUE(Same(kept, FileText(slot))) << "the slot was written over";
            EXPECT_EQ(slot, d->MediumSlot()) << "the drive keeps what it holds";
            EXPECT_TRUE(Same(inDrive, FileText(Image())));
            EXPECT_NE(std::string::npos, error.find(slot)) << error;
            // Taken out by hand, so that the next row starts with an empty drive.
            ASSERT_TRUE(d->OperatorEject(error)) << error;
        }
    }
}

// A medium the drive only read goes back to its slot whatever it holds (blank, no label,
// even bytes that are no medium): the slot keeps exactly what it held and the drive is
// empty, so that a refused restore or append of a wrong medium leaves no medium stuck in
// the drive.
TEST_F(VirtualTapeMediumMovesTest, AMediumOnlyReadIsPutBackWhateverItHolds) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bytes that are no medium", std::string("not a tape image at all")},
        {"one empty entry", std::string("F\0\0\0\0\0\0\0\0\0\0\0", 12)},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string slot = site.path("slots/plain" + std::to_string(++row));
        WriteText(slot, c.bytes);
        auto d = Drive();
        std::string error;
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
        EXPECT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        EXPECT_TRUE(Same(c.bytes, FileText(slot)));
        EXPECT_EQ("", d->MediumSlot());
    }
}

// Another library that finds the medium of a gone job in the drive puts it back into
// that medium's slot only when it is that medium, whole; else it writes nothing there
// and does not take the drive.
TEST_F(VirtualTapeMediumMovesTest, AnotherLibraryPutsBackOnlyTheGoneJobsMediumWhole) {
    int row = 0;
    for (const ImageCase& c : kImageCases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string slot = MakeMedium("first" + std::to_string(row), row, 3);
        const std::string other = MakeMedium("other" + std::to_string(row), 200 + row, 3);
        const std::string mine = MakeMedium("second" + std::to_string(row), 300 + row, 1);
        LoadByAGoneJob(slot);
        if (KilledInsideItsWrite(c)) RewriteLastRecord(3);
        Shape(c, Image(), other);
        const std::string inDrive = FileText(Image());
        const std::string kept = FileText(slot);
        auto d = Drive();
        std::string error, aside;
        bool inUse = false;
        const bool ok = d->LoadMedium(mine, error, inUse, &aside);
        EXPECT_EQ(c.putBack || c.setAsideByAnother, ok) << error;
        EXPECT_FALSE(inUse);
        EXPECT_EQ(c.setAsideByAnother, !aside.empty()) << aside;
        if (c.setAsideByAnother) {
            EXPECT_TRUE(Same(kept, FileText(slot))) << "another library's slot was written over";
            EXPECT_TRUE(Same(inDrive, FileText(aside)));
            EXPECT_EQ(mine, d->MediumSlot());
            ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
        } else if (c.putBack) {
            EXPECT_TRUE(Same(inDrive, FileText(slot)));
            EXPECT_EQ(mine, d->MediumSlot());
            EXPECT_TRUE(Same(FileText(mine), FileText(Image())));
            ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
        } else {
            EXPECT_TRUE(Same(kept, FileText(slot))) << "another library's slot was written over";
            EXPECT_EQ(slot, d->MediumSlot());
            EXPECT_TRUE(Same(inDrive, FileText(Image())));
            ASSERT_TRUE(d->OperatorEject(error)) << error;
        }
    }
}

// Where the slot of a medium a gone job left in a shared drive may stand when another
// library loads the drive. The slot is "<site>/tape_media/medium_1.img", its site's
// records "<site>/site.db".
enum class SlotNow {
    kSiteDeleted,          // the site's folder and records are gone
    kFolderAway,           // the slot's folder is away for a while; the site's records are there
    kFolderMadeAnew,       // as kFolderAway, and the folder is made anew (empty) rather than put back
    kFolderIsAFile,        // a file stands at the slot's folder's path, and the site's records are gone
    kNewSiteAtItsPath,     // a new site at the path keeps another medium under the slot's name
    kHoldsAnotherMedium,   // the site is there, its slot holds a medium of another label
};

// A medium a gone job left in a shared drive is set aside (named, whole) only when its
// slot is known to be gone for good: its site's records are gone, or the slot holds a
// medium of another label. A slot folder away for a while is no deleted site: the medium
// stays in the drive, the other library is told to wait, and once the folder is back the
// next load puts the medium into its slot. While the job that loaded the medium lives,
// the drive stays that job's and nothing moves.
TEST_F(VirtualTapeMediumMovesTest, AMediumIsSetAsideOnlyWhenItsSlotIsGoneForGood) {
    const struct {
        const char* what;
        SlotNow slot;
        bool loadedBySameSlot;  // the next load is of the slot's path (a new site's), else another library's
        bool jobGone;
        bool setAside;
    } cases[] = {
        {"the site is deleted", SlotNow::kSiteDeleted, false, true, true},
        {"the slot's folder is away for a while", SlotNow::kFolderAway, false, true, false},
        {"the slot's folder is away, then made anew", SlotNow::kFolderMadeAnew, false, true, false},
        {"a file stands where the slot's folder was", SlotNow::kFolderIsAFile, false, true, false},
        {"a new site at its path keeps another medium in the slot", SlotNow::kNewSiteAtItsPath, true, true, true},
        {"a new site at its path, another library loads", SlotNow::kNewSiteAtItsPath, false, true, true},
        {"the slot holds a medium of another label", SlotNow::kHoldsAnotherMedium, false, true, true},
        {"a new site at its path, the job that loaded the old medium still running", SlotNow::kNewSiteAtItsPath,
         true, false, false},
        {"the site is deleted, the job that loaded its medium still running", SlotNow::kSiteDeleted, false, false,
         false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string siteFolder = site.path("site" + std::to_string(row));
        const std::string folder = siteFolder + "/tape_media";
        ASSERT_EQ(0, ::mkdir(siteFolder.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        WriteText(siteFolder + "/site.db", "the site's records");
        const std::string made = MakeMedium("old" + std::to_string(row), 400 + row, 2);
        const std::string slot = folder + "/medium_1.img";
        ASSERT_EQ(0, ::rename(made.c_str(), slot.c_str()));
        const std::string kept = FileText(slot);
        const std::string mine = MakeMedium("mine" + std::to_string(row), 500 + row, 1);
        if (c.jobGone) {
            LoadByAGoneJob(slot);
        } else {
            std::string error;
            bool inUse = false;
            ASSERT_TRUE(Drive()->LoadMedium(slot, error, inUse)) << error;
        }
        const std::string oldBytes = FileText(Image());
        switch (c.slot) {
        case SlotNow::kSiteDeleted:
            ASSERT_EQ(0, ::unlink(slot.c_str()));
            ASSERT_EQ(0, ::rmdir(folder.c_str()));
            ASSERT_EQ(0, ::unlink((siteFolder + "/site.db").c_str()));
            ASSERT_EQ(0, ::rmdir(siteFolder.c_str()));
            break;
        case SlotNow::kFolderAway:
        case SlotNow::kFolderMadeAnew:
            ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".away").c_str()));
            break;
        case SlotNow::kFolderIsAFile:
            // Nothing tells what became of the slot (no site deleted, but no folder
            // either): nothing is moved.
            ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".away").c_str()));
            WriteText(folder, "not a folder");
            ASSERT_EQ(0, ::unlink((siteFolder + "/site.db").c_str()));
            break;
        case SlotNow::kNewSiteAtItsPath:
        case SlotNow::kHoldsAnotherMedium: {
            const std::string fresh = MakeMedium("fresh" + std::to_string(row), 600 + row, 1);
            ASSERT_EQ(0, ::rename(fresh.c_str(), slot.c_str()));
            break;
        }
        }
        const std::string wanted = c.loadedBySameSlot ? slot : mine;
        const std::string wantedBytes = FileText(wanted);
        const std::string slotBytes = FileText(slot);
        auto d = Drive();
        std::string error, aside;
        bool inUse = false;
        const bool ok = d->LoadMedium(wanted, error, inUse, &aside);
        if (!c.setAside) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(inUse) << error;
            EXPECT_EQ("", aside);
            EXPECT_TRUE(Same(oldBytes, FileText(Image()))) << "the medium stays in the drive";
            EXPECT_EQ(slot, d->MediumSlot());
            if (!c.jobGone) {
                ASSERT_TRUE(d->OperatorEject(error)) << error;
                continue;
            }
            if (c.slot == SlotNow::kFolderIsAFile) {
                EXPECT_NE(std::string::npos, error.find("\"" + folder + "\" is no folder")) << error;
                ASSERT_EQ(0, ::unlink(folder.c_str()));
            } else {
                EXPECT_NE(std::string::npos, error.find("\"" + folder + "\" is missing")) << error;
            }
            // The folder back (or made anew), the next load puts the medium into its slot.
            if (c.slot == SlotNow::kFolderMadeAnew) {
                ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
            } else {
                ASSERT_EQ(0, ::rename((folder + ".away").c_str(), folder.c_str()));
            }
            ASSERT_TRUE(d->LoadMedium(mine, error, inUse, &aside)) << error;
            EXPECT_EQ("", aside);
            EXPECT_TRUE(Same(oldBytes, FileText(slot)));
            ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(wanted, d->MediumSlot());
        EXPECT_TRUE(Same(wantedBytes, FileText(Image())));
        ASSERT_NE("", aside);
        EXPECT_EQ(drive.folder() + "/", aside.substr(0, drive.folder().size() + 1)) << aside;
        EXPECT_NE(std::string::npos, aside.find("site" + std::to_string(row) + "_tape_media_medium_1.img")) << aside;
        EXPECT_TRUE(Same(oldBytes, FileText(aside))) << "the set-aside medium is whole";
        if (c.slot != SlotNow::kSiteDeleted) {
            EXPECT_TRUE(Same(slotBytes, FileText(slot))) << "the slot's own medium stays";
        }
        ASSERT_TRUE(d->UnloadMedium(wanted, error, inUse)) << error;
        EXPECT_TRUE(Same(wantedBytes, FileText(wanted)));
        (void)kept;
    }
}

// A medium set aside from its slot (the slot held a medium of another label then, or a
// drive of an earlier make set it aside while its slot's folder was away) is found by
// the slot's own site: when it carries the slot's label and is whole, and holds no less
// than the slot, it goes back into its slot and the file beside the drive goes; any
// other is left where it is, named, with what to do. A medium set aside from another
// site at the same path (another label) is not this slot's and is not touched.
TEST_F(VirtualTapeMediumMovesTest, AMediumSetAsideIsPutBackByItsOwnSlot) {
    const struct {
        const char* what;
        bool putBack;
        bool named;  // false: not this slot's medium, nothing to say
    } cases[] = {
        {"the medium with a record appended", true, true},
        {"the same bytes as the slot", true, true},
        {"its last record cut by a kill", true, true},
        {"another label (a site deleted at the same path)", false, false},
        {"cut inside its label", false, false},
        {"an entry inside it damaged", false, true},
        {"fewer bytes than the slot, which went on from it", true, true},
        {"fewer bytes than the slot, which holds other bytes", false, true},
        {"more bytes than the slot, which holds other bytes", false, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string slot = MakeMedium("own" + std::to_string(row) + ".img", 700 + row, 3);
        const std::string before = FileText(slot);
        const std::string other = MakeMedium("foreign" + std::to_string(row) + ".img", 800 + row, 3);
        const std::string mine = MakeMedium("next" + std::to_string(row) + ".img", 900 + row, 1);
        // Set aside the way a drive does: its slot held another medium when another
        // library loaded the drive.
        LoadByAGoneJob(slot);
        const std::string what = c.what;
        std::string inDrive = FileText(Image());
        if (what == "the medium with a record appended" || what.rfind("fewer bytes than the slot", 0) == 0 ||
            what == "its last record cut by a kill" || what == "more bytes than the slot, which holds other bytes") {
            inDrive += "R" + std::string("\0\0\0\0\0\0\x03", 7) + "abc" + std::string("\0\0\0\x03", 4);
            WriteText(Image(), inDrive);
        }
        ASSERT_EQ(0, ::rename(slot.c_str(), (slot + ".kept").c_str()));
        WriteText(slot, FileText(other));
        auto d = Drive();
        std::string error, aside;
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(mine, error, inUse, &aside)) << error;
        ASSERT_NE("", aside);
        ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
        ASSERT_EQ(0, ::rename((slot + ".kept").c_str(), slot.c_str()));
        std::string asideBytes = FileText(aside);
        if (what == "its last record cut by a kill") {
            asideBytes = asideBytes.substr(0, asideBytes.size() - 5);  // inside the appended record
        } else if (what == "another label (a site deleted at the same path)") {
            asideBytes = FileText(other);
        } else if (what == "cut inside its label") {
            asideBytes = asideBytes.substr(0, 600);
        } else if (what == "an entry inside it damaged") {
            asideBytes[asideBytes.size() - 12 - 1] = 'x';
        } else if (what == "fewer bytes than the slot, which went on from it") {
            // The slot holds the appended record too, and a file mark more.
            WriteText(slot, asideBytes + "F" + std::string(7, '\0') + std::string(4, '\0'));
        } else if (what == "fewer bytes than the slot, which holds other bytes") {
            // The slot went on from before the appended record, with two file marks.
            const std::string mark = "F" + std::string(7, '\0') + std::string(4, '\0');
            WriteText(slot, before + mark + mark);
        } else if (what == "more bytes than the slot, which holds other bytes") {
            // The slot went on from before the set-aside's appended record with a file
            // mark: the set-aside file is longer, but other bytes fill the slot's length.
            WriteText(slot, before + "F" + std::string(7, '\0') + std::string(4, '\0'));
        }
        WriteText(aside, asideBytes);
        const std::string slotBefore = FileText(slot);

        std::string found;
        const bool ok = d->PutBackSetAside(slot, found, error);
        EXPECT_EQ(c.putBack || !c.named, ok) << error;
        if (c.putBack) {
            EXPECT_EQ(aside, found);
            if (asideBytes.size() >= slotBefore.size()) {
                EXPECT_TRUE(Same(asideBytes, FileText(slot)));
            } else {
                EXPECT_TRUE(Same(slotBefore, FileText(slot))) << "the slot holds all of it already";
            }
            EXPECT_FALSE(EntryExists(aside)) << "the medium is in its slot, whole: the file beside the drive goes";
        } else {
            EXPECT_TRUE(Same(slotBefore, FileText(slot))) << "the slot was written over";
            EXPECT_TRUE(Same(asideBytes, FileText(aside))) << "the set-aside medium was changed";
            if (c.named) {
                EXPECT_EQ(aside, found);
                EXPECT_NE(std::string::npos, error.find(aside)) << error;
            } else {
                EXPECT_EQ("", found);
            }
            ::unlink(aside.c_str());
        }
        EXPECT_EQ("", d->MediumSlot()) << "the drive is left empty";
        // A put-back refused leaves the drive free for the next load.
        ASSERT_TRUE(d->LoadMedium(mine, error, inUse)) << error;
        ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
    }
}

// A set-aside killed at each step of its copy leaves no copy beside the drive once the
// next load has run, and the medium whole in one place: in one file set aside, or still
// in the drive for the next load to set aside.
TEST_F(VirtualTapeMediumMovesTest, ASetAsideKilledAtEveryStepLeavesNoCopyBesideTheDrive) {
    const char* const steps[] = {"vtape-copy-to-slot",   "vtape-unload-half-copied", "vtape-unload-copied",
                                 "vtape-unload-whole-copy", "vtape-unload-renamed",  "vtape-unload-in-slot",
                                 "vtape-unload-drive-empty", "vtape-unload-image-emptied"};
    int row = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        ++row;
        const std::string siteFolder = site.path("gone" + std::to_string(row));
        ASSERT_EQ(0, ::mkdir(siteFolder.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((siteFolder + "/tape_media").c_str(), 0700));
        const std::string slot = siteFolder + "/tape_media/medium_1.img";
        const std::string made = MakeMedium("gone" + std::to_string(row), 1000 + row, 40);
        ASSERT_EQ(0, ::rename(made.c_str(), slot.c_str()));
        const std::string mine = MakeMedium("after" + std::to_string(row), 1100 + row, 1);
        LoadByAGoneJob(slot);
        const std::string oldBytes = FileText(Image());
        ASSERT_EQ(0, ::unlink(slot.c_str()));
        ASSERT_EQ(0, ::rmdir((siteFolder + "/tape_media").c_str()));
        ASSERT_EQ(0, ::rmdir(siteFolder.c_str()));
        const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string& report) {
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = step;
            kill.kind = vh::fs::FsFaultKind::Kill;
            vh::fs::InjectFault(kill);
            bool inUse = false;
            auto d = VirtualTapeDrive::Open(drive.folder(), report);
            return d && d->LoadMedium(mine, report, inUse) ? 0 : 1;
        });
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();

        auto d = Drive();
        std::string error;
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(mine, error, inUse)) << error;
        ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
        std::vector<std::string> copies, aside;
        if (DIR* dir = ::opendir(drive.folder().c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name.find(".vtcopy-") != std::string::npos) copies.push_back(name);
                else if (name.rfind("set-aside-medium-of", 0) == 0 &&
                         name.find("gone" + std::to_string(row) + "_") != std::string::npos)
                    aside.push_back(name);
            }
            ::closedir(dir);
        }
        EXPECT_EQ(std::vector<std::string>(), copies) << "a cut copy is left beside the drive";
        ASSERT_EQ(1u, aside.size());
        EXPECT_TRUE(Same(oldBytes, FileText(drive.folder() + "/" + aside[0])));
    }
}

// A library's load or unload killed at each of its steps leaves the medium whole in one
// place: the drive holds it (its bytes whole, with the slot medium's label) or it does
// not (the slot holds it whole, with everything the drive had written, and whatever
// bytes the drive kept are known for the slot's, so a library may empty the drive). The
// next load and unload go on from there and the slot ends with every record.
TEST_F(VirtualTapeMediumMovesTest, AMoveKilledAtEveryStepLeavesTheMediumWholeInOnePlace) {
    const char* const steps[] = {"vtape-load-begin",   "vtape-load-half-copied",   "vtape-load-copied",
                                 "vtape-load-done",    "vtape-copy-to-slot",       "vtape-unload-half-copied",
                                 "vtape-unload-copied", "vtape-unload-whole-copy", "vtape-unload-renamed",
                                 "vtape-unload-in-slot", "vtape-unload-drive-empty", "vtape-unload-image-emptied"};
    int row = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        ++row;
        const std::string slot = MakeMedium("killed" + std::to_string(row), row, 2);
        const std::string before = FileText(slot);
        const std::string record(5000, 'Z');
        const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string& report) {
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = step;
            kill.kind = vh::fs::FsFaultKind::Kill;
            vh::fs::InjectFault(kill);
            bool inUse = false;
            auto d = VirtualTapeDrive::Open(drive.folder(), report);
            if (!d || !d->LoadMedium(slot, report, inUse)) return 1;
            {
                auto tape = drive.Open("job");
                unsigned char sense[32];
                for (int k = 0; k < 5 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
                }
                tape->setBlockSize(0);
                tape->spaceToEOD();
                tape->write(record.data(), int(record.size()));
                tape->writeFileMark();
            }
            return d->UnloadMedium(slot, report, inUse) ? 0 : 1;
        });
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();

        auto d = Drive();
        const std::string held = d->MediumSlot();
        const std::string where = held == slot ? Image() : slot;
        const std::string bytes = FileText(where);
        const int fd = ::open(where.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_GE(bytes.size(), before.size()) << (held == slot ? "the drive's" : "the slot's") << " medium is cut";
        EXPECT_TRUE(Same(before.substr(0, 1032), bytes.substr(0, 1032))) << "its label";
        const bool written = bytes.find(record) != std::string::npos;
        EXPECT_EQ(bytes.size(), before.size() + (written ? record.size() + 12 + 12 : 0));

        // A library made beside the drive now finds nothing in it that is no slot's: the
        // drive's bytes are either its medium's (kept) or those a slot holds already.
        {
            std::string error, kept;
            ASSERT_TRUE(d->EmptyForLibrary(error, kept)) << error;
            EXPECT_EQ(held, kept);
        }

        // The next job of the library: load (the drive's copy where it holds the medium),
        // unload, and the slot holds everything.
        std::string error;
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
        ASSERT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        EXPECT_TRUE(Same(bytes, FileText(slot)));
        EXPECT_EQ("", d->MediumSlot());
    }
}

// A load that fails partway (here the disk takes no more of the drive's image: a file
// size limit) leaves in the drive a part of the slot's medium that no state names as a
// medium: the drive still knows it for the slot's, and a library made beside the drive
// empties it (the slot holds every byte) rather than refusing it as a medium of no slot.
TEST_F(VirtualTapeMediumMovesTest, ALoadThatFailedLeavesBytesALibraryMayEmpty) {
    const struct {
        const char* what;
        int permille;  // of the medium's size the image may reach
    } cases[] = {
        {"a quarter copied", 250},
        {"all but its last bytes copied", 990},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string slot = MakeMedium("failed" + std::to_string(row), 1500 + row, 20);
        const std::string before = FileText(slot);
        const rlim_t limit = rlim_t(before.size()) * rlim_t(c.permille) / 1000;
        const vh::test::ChildResult failed = vh::test::RunInChild([&](std::string& report) {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit most = {limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &most) != 0) return 2;
            bool inUse = false;
            auto d = VirtualTapeDrive::Open(drive.folder(), report);
            if (!d) return 3;
            return d->LoadMedium(slot, report, inUse) ? 1 : 0;
        });
        ASSERT_TRUE(failed.Ok()) << failed.Describe();
        const std::string kept = FileText(Image());
        ASSERT_GT(kept.size(), 0u) << "the load copied nothing";
        ASSERT_LT(kept.size(), before.size());

        auto d = Drive();
        EXPECT_EQ("", d->MediumSlot());
        std::string error, held;
        ASSERT_TRUE(d->EmptyForLibrary(error, held)) << error;
        EXPECT_EQ("", held);
        EXPECT_EQ(0u, FileText(Image()).size());
        EXPECT_TRUE(Same(before, FileText(slot))) << "the slot keeps its medium";
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
        ASSERT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        EXPECT_TRUE(Same(before, FileText(slot)));
    }
}

// A kill after the copy into the slot is whole, before it replaces the slot (at its
// rename, or the sync before it), leaves a whole copy that carries no mark: the drive
// knows it by what it keeps in its state, and removes it once the slot holds the medium
// whole (after the next unload, or at a load while the slot holds it); two such kills
// leave two, and both go. A user's files beside the slot, of any name, stay.
TEST_F(VirtualTapeMediumMovesTest, WholeCopiesThatAKillLeftAreRemovedOnceTheSlotHoldsTheMedium) {
    const struct {
        const char* what;
        int kills;
        bool thenLoad;  // else the next unload
    } cases[] = {
        {"one kill, then an unload", 1, false},
        {"two kills, then an unload", 2, false},
        {"two kills, then an unload and a load", 2, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string slot = MakeMedium("whole" + std::to_string(row) + ".img", row, 2);
        const std::string user = slot + ".vtcopy-Zz9Yy8";
        WriteText(user, FileText(slot));
        auto copies = [&] {
            std::vector<std::string> names;
            const std::string stem = "whole" + std::to_string(row) + ".img.vtcopy-";
            DIR* dir = ::opendir(site.path("slots").c_str());
            while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr)
                if (std::string(e->d_name).rfind(stem, 0) == 0) names.push_back(e->d_name);
            if (dir != nullptr) ::closedir(dir);
            std::sort(names.begin(), names.end());
            return names;
        };
        auto d = Drive();
        std::string error;
        bool inUse = false;
        ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
        for (int k = 0; k < c.kills; ++k) {
            const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string& report) {
                vh::fs::FsFault kill;
                kill.op = vh::fs::FsOp::Point;
                kill.pathPart = "vtape-unload-whole-copy";
                kill.kind = vh::fs::FsFaultKind::Kill;
                vh::fs::InjectFault(kill);
                bool busy = false;
                auto other = VirtualTapeDrive::Open(drive.folder(), report);
                return other && other->UnloadMedium(slot, report, busy) ? 0 : 1;
            });
            ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();
        }
        ASSERT_EQ(size_t(c.kills) + 1, copies().size()) << "the kills left their whole copies";
        const std::string inDrive = FileText(Image());
        ASSERT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        EXPECT_TRUE(Same(inDrive, FileText(slot)));
        if (c.thenLoad) {
            ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
            ASSERT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        }
        EXPECT_EQ(std::vector<std::string>{"whole" + std::to_string(row) + ".img.vtcopy-Zz9Yy8"}, copies());
        EXPECT_TRUE(Same(FileText(slot), FileText(user)));
    }
}

// Files beside a slot: only a copy the drive made, cut short by a kill, goes; a user's
// copies (of any name, also of the drive's own form of name without its mark) stay,
// through loads, unloads and the library's sweep of its slots.
TEST_F(VirtualTapeMediumMovesTest, OnlyTheDrivesOwnCutCopiesAreRemovedBesideASlot) {
    const std::string slot = MakeMedium("medium_1.img", 1, 3);
    const std::vector<std::string> users = {".backup", ".before", ".saved1", ".Ab12Cd", ".vtcopy-Ab12Cd", ".old"};
    for (const std::string& suffix : users) WriteText(slot + suffix, FileText(slot));
    // A copy into the slot cut short by a kill, in the middle of its bytes.
    auto d = Drive();
    std::string error;
    bool inUse = false;
    ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
    const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string& report) {
        vh::fs::FsFault kill;
        kill.op = vh::fs::FsOp::Point;
        kill.pathPart = "vtape-unload-half-copied";
        kill.kind = vh::fs::FsFaultKind::Kill;
        vh::fs::InjectFault(kill);
        bool busy = false;
        auto other = VirtualTapeDrive::Open(drive.folder(), report);
        return other && other->UnloadMedium(slot, report, busy) ? 0 : 1;
    });
    ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();
    auto beside = [&] {
        std::vector<std::string> names;
        const std::string folder = site.path("slots");
        for (DIR* dir = ::opendir(folder.c_str()); dir != nullptr;) {
            dirent* e = ::readdir(dir);
            if (e == nullptr) {
                ::closedir(dir);
                break;
            }
            const std::string name = e->d_name;
            if (name.rfind("medium_1.img.", 0) == 0) names.push_back(name.substr(12));
        }
        return names;
    };
    ASSERT_EQ(users.size() + 1, beside().size()) << "the kill left its cut copy";

    for (const char* how : {"the library's sweep", "an unload", "a load"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "the library's sweep") {
            VirtualTapeDrive::RemoveCutCopiesOf(slot);
        } else if (std::string(how) == "an unload") {
            ASSERT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        } else {
            ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
        }
        std::vector<std::string> left = beside();
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = users;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, left);
        for (const std::string& suffix : users) EXPECT_TRUE(EntryExists(slot + suffix)) << suffix;
    }
}

// What a power cut (or a hand) may leave in the drive against what its slot holds, and
// whether the library may put it back: only an image that begins with every byte of the
// slot's medium up to where the drive wrote from (all of them when it wrote nothing, or
// only past the slot's end) replaces the slot. Otherwise the slot keeps its medium and
// the drive its own, the put-back says so, and the next load of the slot, once the job
// that loaded the medium is gone, sets the drive's bytes aside and loads the slot anew.
struct CutImageCase {
    const char* what;
    int writtenFromRecord;  // the job wrote again from this record of the medium (0 none)
    bool putBack;
};
const CutImageCase kCutImages[] = {
    {"its last file mark gone (a load cut at an entry's end)", 0, false},
    {"half its records gone (a load cut at an entry's end)", 0, false},
    {"cut inside a record half way (a load cut inside an entry)", 0, false},
    {"its size, one byte of a record before its end other", 0, false},
    {"its label only", 0, false},
    {"the slot's bytes and a record appended after them", 0, true},
    {"written anew from its 5th record on", 5, true},
    {"written anew from its 5th record on, a byte of its 2nd record other", 5, false},
    {"written anew from its 5th record on, then cut inside its 3rd record", 5, false},
};

TEST_F(VirtualTapeMediumMovesTest, ACutImageNeverReplacesMoreOfTheSlotWithLess) {
    int row = 0;
    for (const CutImageCase& c : kCutImages) {
        SCOPED_TRACE(c.what);
        ++row;
        const int records = 6;
        const std::string slot = MakeMedium("cut" + std::to_string(row), 400 + row, records);
        const std::string kept = FileText(slot);
        // Where each entry of the slot's medium starts: the label, its mark, the records.
        std::vector<size_t> entry = {0, 8 + 1024 + 4};
        size_t at = entry.back() + 12;
        for (int r = 0; r < records; ++r) {
            entry.push_back(at);
            at += 8 + size_t(3000 + r) + 4;
        }
        ASSERT_EQ(kept.size(), at + 12);
        LoadByAGoneJob(slot);
        if (c.writtenFromRecord > 0) {
            auto tape = drive.Open();
            unsigned char sense[32];
            for (int k = 0; k < 5 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
            }
            tape->rewind();
            tape->setBlockSize(0);
            tape->spaceForward(1);
            std::vector<char> buffer(8192);
            for (int r = 1; r < c.writtenFromRecord; ++r) tape->read(buffer.data(), int(buffer.size()));
            const std::string record(5000, 'J');
            tape->write(record.data(), int(record.size()));
            tape->writeFileMark();
        }
        const std::string what = c.what;
        std::string image = FileText(Image());
        if (what.find("its last file mark gone") == 0) {
            image = kept.substr(0, kept.size() - 12);
        } else if (what.find("half its records gone") == 0) {
            image = kept.substr(0, entry[2 + records / 2]);
        } else if (what.find("cut inside a record half way") == 0) {
            image = kept.substr(0, entry[2 + records / 2] + 1500);
        } else if (what.find("its size, one byte") == 0) {
            image[entry[2 + records - 1] - 100] ^= 0x5A;
        } else if (what.find("its label only") == 0) {
            image = kept.substr(0, entry[1]);
        } else if (what.find("the slot's bytes and a record appended") == 0) {
            image = kept + "R" + std::string("\0\0\0\0\0\0\x03", 7) + "abc" + std::string("\0\0\0\x03", 4);
        } else if (what.find(", a byte of its 2nd record other") != std::string::npos) {
            image[entry[3] + 100] ^= 0x5A;
        } else if (what.find(", then cut inside its 3rd record") != std::string::npos) {
            image = image.substr(0, entry[4] + 1000);
        }
        WriteText(Image(), image);

        auto d = Drive();
        std::string error;
        bool inUse = false;
        const bool ok = d->UnloadMedium(slot, error, inUse);
        EXPECT_EQ(c.putBack, ok) << error;
        if (c.putBack) {
            EXPECT_TRUE(Same(image, FileText(slot)));
            EXPECT_EQ("", d->MediumSlot());
            continue;
        }
        EXPECT_TRUE(Same(kept, FileText(slot))) << "the slot was written over with less";
        EXPECT_TRUE(Same(image, FileText(Image()))) << "the drive's bytes were not kept";
        EXPECT_EQ(slot, d->MediumSlot());
        for (const char* words : {"the slot keeps its medium and the drive its own", slot.c_str()})
            EXPECT_NE(std::string::npos, error.find(words)) << words << "\n" << error;

        // The next load of the slot: the drive's bytes go aside, kept whole, and the
        // slot's medium is what the drive holds.
        std::string aside;
        ASSERT_TRUE(d->LoadMedium(slot, error, inUse, &aside)) << error;
        ASSERT_FALSE(aside.empty());
        EXPECT_TRUE(Same(image, FileText(aside))) << aside;
        EXPECT_TRUE(Same(kept, FileText(Image())));
        EXPECT_TRUE(Same(kept, FileText(slot)));
        EXPECT_EQ(slot, d->MediumSlot());
        ASSERT_TRUE(d->UnloadMedium(slot, error, inUse)) << error;
        EXPECT_TRUE(Same(kept, FileText(slot)));
    }
}

// A loaded medium is on disk, and then the drive's state that names it, before any job
// uses it: a restore writes no file mark that would sync them.
TEST_F(VirtualTapeMediumMovesTest, ALoadSyncsTheMediumAndThenTheStateThatNamesIt) {
    const std::string slot = MakeMedium("synced", 7, 3);
    auto d = Drive();
    std::string error;
    bool inUse = false;
    const uint64_t before = VirtualTapeDrive::Syncs();
    ASSERT_TRUE(d->LoadMedium(slot, error, inUse)) << error;
    EXPECT_GE(VirtualTapeDrive::Syncs() - before, 2u) << "the medium and the state that names it";
    EXPECT_EQ(slot, d->MediumSlot());
}

// The put-back of a set-aside medium killed at each step of its load into the drive and
// its unload into the slot: the medium is whole in one place at every step, and the
// next put-back goes on from there and ends with the slot holding it, nothing beside
// the drive or the slot, and the drive empty.
TEST_F(VirtualTapeMediumMovesTest, APutBackKilledAtEveryStepIsFinishedByTheNext) {
    const char* const steps[] = {"vtape-load-begin",      "vtape-load-half-copied",   "vtape-load-copied",
                                 "vtape-load-done",       "vtape-copy-to-slot",       "vtape-unload-half-copied",
                                 "vtape-unload-copied",   "vtape-unload-whole-copy",  "vtape-unload-renamed",
                                 "vtape-unload-in-slot",  "vtape-unload-drive-empty", "vtape-unload-image-emptied"};
    int row = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        ++row;
        const std::string slot = MakeMedium("back" + std::to_string(row) + ".img", 1200 + row, 3);
        const std::string other = MakeMedium("stranger" + std::to_string(row) + ".img", 1300 + row, 3);
        const std::string mine = MakeMedium("later" + std::to_string(row) + ".img", 1400 + row, 1);
        LoadByAGoneJob(slot);
        WriteText(Image(), FileText(Image()) + "R" + std::string("\0\0\0\0\0\0\x03", 7) + "abc" +
                               std::string("\0\0\0\x03", 4));
        const std::string newer = FileText(Image());
        ASSERT_EQ(0, ::rename(slot.c_str(), (slot + ".kept").c_str()));
        WriteText(slot, FileText(other));
        std::string error, aside;
        bool inUse = false;
        {
            auto d = Drive();
            ASSERT_TRUE(d->LoadMedium(mine, error, inUse, &aside)) << error;
            ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
        }
        ASSERT_EQ(0, ::rename((slot + ".kept").c_str(), slot.c_str()));

        const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string& report) {
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = step;
            kill.kind = vh::fs::FsFaultKind::Kill;
            vh::fs::InjectFault(kill);
            auto d = VirtualTapeDrive::Open(drive.folder(), report);
            std::string found;
            return d && d->PutBackSetAside(slot, found, report) ? 0 : 1;
        });
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();
        // Where the medium is now, whole: the slot, the drive or the file beside it.
        const bool inSlot = Same(newer, FileText(slot));
        const bool beside = EntryExists(aside) && Same(newer, FileText(aside));
        EXPECT_TRUE(inSlot || beside) << "the medium is whole nowhere but perhaps in the drive";

        auto d = Drive();
        std::string found;
        ASSERT_TRUE(d->PutBackSetAside(slot, found, error)) << error;
        EXPECT_TRUE(Same(newer, FileText(slot)));
        EXPECT_FALSE(EntryExists(aside));
        EXPECT_EQ("", d->MediumSlot());
        // Copies the kill left beside the slot go at the library's sweep or the next load
        // of the slot; beside the drive, at the drive's next load.
        VirtualTapeDrive::RemoveCutCopiesOf(slot);
        ASSERT_TRUE(d->LoadMedium(mine, error, inUse)) << error;
        ASSERT_TRUE(d->UnloadMedium(mine, error, inUse)) << error;
        std::vector<std::string> copies;
        for (const std::string& folder : {drive.folder(), site.path("slots")}) {
            if (DIR* dir = ::opendir(folder.c_str())) {
                while (const dirent* e = ::readdir(dir))
                    if (std::string(e->d_name).find(".vtcopy-") != std::string::npos) copies.push_back(e->d_name);
                ::closedir(dir);
            }
        }
        EXPECT_EQ(std::vector<std::string>(), copies);
    }
}

}  // namespace
