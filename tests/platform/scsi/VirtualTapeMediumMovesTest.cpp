// A library's hand at the virtual drive: a medium moves between its slot (a file) and the
// drive, and is in exactly one of the two, whole, at every instant. The drive's bytes go
// over a slot only when they are that slot's medium, whole; an emptied or cut image, or
// another medium, never does, whether the library puts back its own medium or the
// medium of another library whose job is gone. Beside a slot, only the copies the drive
// made and a kill cut short are cleared away: a user's copies stay.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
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
    {"another medium of the same size", false},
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
        std::string error;
        bool inUse = false;
        const bool ok = d->LoadMedium(mine, error, inUse);
        EXPECT_EQ(c.putBack, ok) << error;
        EXPECT_FALSE(inUse);
        if (c.putBack) {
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

// A site deleted while the medium of its killed job was in the drive it shares: the
// medium cannot go back to its slot (the slot's folder is gone, or a new site at the same
// path keeps another medium under the slot's name). The next load sets it aside beside
// the drive, under a name that tells its slot, whole, and takes the drive; while the job
// that loaded it lives, the drive stays that job's and nothing moves.
TEST_F(VirtualTapeMediumMovesTest, AMediumWhoseSlotIsGoneIsSetAsideAndTheDriveIsFree) {
    const struct {
        const char* what;
        bool newSiteAtItsPath;  // else the slot's folder is gone
        bool jobGone;
    } cases[] = {
        {"the slot's folder is gone", false, true},
        {"a new site at its path keeps another medium in the slot", true, true},
        {"a new site at its path, the job that loaded the old medium still running", true, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        const std::string folder = site.path("deleted" + std::to_string(row));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        const std::string made = MakeMedium("old" + std::to_string(row), 400 + row, 2);
        const std::string slot = folder + "/medium_1.img";
        ASSERT_EQ(0, ::rename(made.c_str(), slot.c_str()));
        const std::string mine = MakeMedium("mine" + std::to_string(row), 500 + row, 1);
        if (c.jobGone) {
            LoadByAGoneJob(slot);
        } else {
            std::string error;
            bool inUse = false;
            ASSERT_TRUE(Drive()->LoadMedium(slot, error, inUse)) << error;
        }
        const std::string oldBytes = FileText(Image());
        // The site goes; a new one may come at its path.
        ASSERT_EQ(0, ::unlink(slot.c_str()));
        ASSERT_EQ(0, ::rmdir(folder.c_str()));
        std::string wanted = mine;
        if (c.newSiteAtItsPath) {
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
            const std::string fresh = MakeMedium("fresh" + std::to_string(row), 600 + row, 1);
            ASSERT_EQ(0, ::rename(fresh.c_str(), slot.c_str()));
            wanted = slot;
        }
        const std::string wantedBytes = FileText(wanted);
        auto d = Drive();
        std::string error, aside;
        bool inUse = false;
        const bool ok = d->LoadMedium(wanted, error, inUse, &aside);
        if (!c.jobGone) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(inUse) << error;
            EXPECT_EQ("", aside);
            EXPECT_TRUE(Same(oldBytes, FileText(Image()))) << "the running job's medium stays in the drive";
            ASSERT_TRUE(d->OperatorEject(error)) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(wanted, d->MediumSlot());
        EXPECT_TRUE(Same(wantedBytes, FileText(Image())));
        ASSERT_NE("", aside);
        EXPECT_EQ(drive.folder() + "/", aside.substr(0, drive.folder().size() + 1)) << aside;
        EXPECT_NE(std::string::npos, aside.find("deleted" + std::to_string(row) + "_medium_1.img")) << aside;
        EXPECT_TRUE(Same(oldBytes, FileText(aside))) << "the set-aside medium is whole";
        ASSERT_TRUE(d->UnloadMedium(wanted, error, inUse)) << error;
        EXPECT_TRUE(Same(wantedBytes, FileText(wanted)));
    }
}

// A library's load or unload killed at each of its steps leaves the medium whole in one
// place: the drive holds it (its bytes whole, with the slot medium's label) or it does
// not (the slot holds it whole, with everything the drive had written). The next load
// and unload go on from there and the slot ends with every record.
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

}  // namespace
