// A source folder that changes between the backup's scan and its read: an entry that
// became a FIFO, a socket, a device, a link or another file, or that vanished, is
// skipped with a note and never blocks the backup or leads it out of the folder; a
// file that grew is saved as scanned, one that shrank is padded to its announced size,
// both with a note; and what the backup saved comes back whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>
#include <string>

#include "tools/demo/Catalog.h"
#include "tools/demo/List.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool AnyNoteHas(const BackupResult& r, const std::string& path, const std::string& text) {
    for (const std::string& n : r.notes) {
        if (n.find(path) != std::string::npos && n.find(text) != std::string::npos) return true;
    }
    return false;
}

class SourceChanges : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 1; }
    void SetUp() override {
        DemoBackupRestore::SetUp();
        ASSERT_EQ(0, ::mkdir("outside", 0755));
        WriteFile("outside/secret", "not to be backed up");
        ASSERT_EQ(0, ::mkdir("source/changing", 0755));
        ASSERT_EQ(0, ::mkdir("source/changing/folder", 0755));
        WriteFile("source/changing/folder/secret", "scanned");
    }

    // Scans the source, runs `change` on it, then sends what was scanned (to the
    // deduplicated library with `dedup`).
    void BackUpAcross(const std::function<void()>& change, BackupResult& r, bool dedup = false) {
        std::string why;
        ScannedSource scanned;
        ASSERT_TRUE(ScanBackupSource(site, "source", scanned, why)) << why;
        change();
        BackupRequest req;
        req.source = "source";
        req.dedup = dedup;
        ASSERT_TRUE(SendBackup(site, req, scanned, r, why)) << why;
    }
};

TEST_F(SourceChanges, AnEntryThatIsNoLongerTheScannedFileIsSkippedWithANote) {
    const std::string dir = "source/changing/";
    struct Case {
        const char* name;  // the entry that changes
        std::function<void(const std::string&)> change;
        const char* note;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); ASSERT_EQ(0, ::mkfifo(p.c_str(), 0644)); },
         "it is now a FIFO"},
        {"link", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); ASSERT_EQ(0, ::symlink("../../outside/secret", p.c_str())); },
         "it is now a symbolic link"},
        {"socket",
         [](const std::string& p) {
             ASSERT_EQ(0, ::unlink(p.c_str()));
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(s, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
             ::close(s);
         },
         "it is now a socket"},
        {"replaced", [](const std::string& p) { WriteFile(p + ".new", "other"); ASSERT_EQ(0, ::rename((p + ".new").c_str(), p.c_str())); },
         "another file took its place"},
        {"removed", [](const std::string& p) { ASSERT_EQ(0, ::unlink(p.c_str())); }, "removed since the scan"},
    };
    for (const Case& c : cases) WriteFile(dir + c.name, "scanned");
    // A device, where the test may make one: /dev/null's numbers.
    const bool device = ::mknod((dir + "device.probe").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (device) {
        ::unlink((dir + "device.probe").c_str());
        WriteFile(dir + "device", "scanned");
    }

    BackupResult r;
    BackUpAcross(
        [&] {
            for (const Case& c : cases) c.change(dir + c.name);
            if (device) {
                ::unlink((dir + "device").c_str());
                ASSERT_EQ(0, ::mknod((dir + "device").c_str(), S_IFCHR | 0600, makedev(1, 3)));
            }
            // A folder on the way swapped for a link to a folder outside with a file of
            // the same name.
            ASSERT_EQ(0, ::rename((dir + "folder").c_str(), "outside/moved"));
            ASSERT_EQ(0, ::mkdir("outside/folder", 0755));
            WriteFile("outside/folder/secret", "outside the source");
            ASSERT_EQ(0, ::symlink("../../outside/folder", (dir + "folder").c_str()));
        },
        r);
    for (const Case& c : cases) EXPECT_TRUE(AnyNoteHas(r, std::string("changing/") + c.name, c.note)) << c.name;
    if (device) {
        EXPECT_TRUE(AnyNoteHas(r, "changing/device", "it is now a device"));
    }
    EXPECT_TRUE(AnyNoteHas(r, "changing/folder/secret", "its folder was removed or replaced"));
    EXPECT_EQ(tree.files + 1 + (device ? 1 : 0) + 5, r.files + r.notes.size());

    std::string why;
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_EQ(r.files, restored.files);
    const auto got = Snapshot("restored");
    for (const Case& c : cases) EXPECT_EQ(0u, got.count(std::string("changing/") + c.name)) << c.name;
    EXPECT_EQ(0u, got.count("changing/folder/secret")) << "nothing is read through a link";
    EXPECT_EQ(1u, got.count("changing/folder")) << "the folder itself was scanned as a folder";
}

// An entry changed between the scan and its opening, each in a backup of its own: a
// file saved the way editors save (written beside and renamed over it), a folder
// swapped by rename for another of the same name, a file rewritten in place longer or
// with the same size, a file removed. What is saved of it is no one version of it, or
// nothing: the backup names it, counts it as changed and is incomplete, in the catalog
// and `list`. Left alone, nothing is counted. To the disk library and the deduplicated one.
class SourceChangesScanToOpen : public SourceChanges, public ::testing::WithParamInterface<bool> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout = SourceChanges::Layout();
        layout.mountPathRoomMB = 12;
        return layout;
    }
};

TEST_P(SourceChangesScanToOpen, AnEntryChangedBetweenTheScanAndItsOpeningMakesTheBackupIncomplete) {
    struct ScanToOpenCase {
        const char* name;
        std::function<void()> change;
        const char* named;  // the path the note names; nullptr: no note
    };
    const std::string dir = "source/changing/";
    const ScanToOpenCase cases[] = {
        {"editor save",
         [&] {
             WriteFile(dir + ".t", "v2\n");
             ASSERT_EQ(0, ::rename((dir + ".t").c_str(), (dir + "z_config").c_str()));
         },
         "changing/z_config"},
        {"folder swapped by rename",
         [&] {
             ASSERT_EQ(0, ::mkdir((dir + "swapped.new").c_str(), 0755));
             WriteFile(dir + "swapped.new/inner", "the other folder's");
             ASSERT_EQ(0, ::rename((dir + "swapped").c_str(), (dir + "swapped.old").c_str()));
             ASSERT_EQ(0, ::rename((dir + "swapped.new").c_str(), (dir + "swapped").c_str()));
         },
         "changing/swapped"},
        {"rewritten in place, longer",
         [&] {
             std::fstream f(dir + "z_cfg", std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
             f << "listen=0.0.0.0\nport=2222\n";
         },
         "changing/z_cfg"},
        {"rewritten in place, same size",
         [&] {
             std::fstream f(dir + "z_cfg", std::ios::in | std::ios::out | std::ios::binary);
             f << "port=23\n";
         },
         "changing/z_cfg"},
        {"removed", [&] { ASSERT_EQ(0, ::unlink((dir + "z_cfg").c_str())); }, "changing/z_cfg"},
        {"left alone", [] {}, nullptr},
    };
    for (const ScanToOpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir + "z_config", "v1\n");
        WriteFile(dir + "z_cfg", "port=22\n");
        ASSERT_EQ(0, ::mkdir((dir + "swapped").c_str(), 0755));
        WriteFile(dir + "swapped/inner", "scanned");
        // The change time moves on the next clock tick at the latest.
        struct timespec tick = {0, 20000000};
        BackupResult r;
        BackUpAcross(
            [&] {
                ::nanosleep(&tick, nullptr);
                c.change();
            },
            r, GetParam());
        std::string why;
        std::vector<CatalogBackup> catalog;
        ASSERT_TRUE(LoadCatalog(site.folder, site.siteId, catalog, why)) << why;
        ASSERT_FALSE(catalog.empty());
        std::ostringstream listing;
        ASSERT_TRUE(RunList(site, listing, why)) << why;
        const std::string last = "backup " + std::to_string(catalog.back().number) + "  ";
        const size_t at = listing.str().find(last);
        ASSERT_NE(std::string::npos, at) << listing.str();
        const std::string line = listing.str().substr(at, listing.str().find('\n', at) - at);
        if (c.named != nullptr) {
            EXPECT_TRUE(AnyNoteHas(r, c.named, "")) << ::testing::PrintToString(r.notes);
            EXPECT_EQ(1u, r.changed) << ::testing::PrintToString(r.notes);
            EXPECT_EQ(1u, r.backup.incomplete);
            EXPECT_EQ(1u, catalog.back().incomplete);
            EXPECT_NE(std::string::npos, line.find("incomplete")) << line;
        } else {
            EXPECT_EQ(0u, r.changed) << ::testing::PrintToString(r.notes);
            EXPECT_EQ(0u, r.backup.incomplete);
            EXPECT_EQ(std::string::npos, line.find("incomplete")) << line;
        }
        for (const char* name : {"z_config", "z_cfg", "swapped/inner", "swapped.old/inner"}) ::unlink((dir + name).c_str());
        ::rmdir((dir + "swapped").c_str());
        ::rmdir((dir + "swapped.old").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, SourceChangesScanToOpen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Dedup" : "Disk");
                         });

TEST_F(SourceChanges, AGrownFileIsSavedAsScannedAndAShrunkOneIsPaddedToItsAnnouncedSize) {
    const std::string grows = "source/changing/grows";
    const std::string shrinks = "source/changing/shrinks";
    const std::string body(300000, 'g');
    WriteFile(grows, body);
    WriteFile(shrinks, std::string(300000, 's'));
    BackupResult r;
    BackUpAcross(
        [&] {
            std::ofstream(grows, std::ios::binary | std::ios::app) << "appended after the scan";
            ASSERT_EQ(0, ::truncate(shrinks.c_str(), 1000));
        },
        r);
    EXPECT_TRUE(AnyNoteHas(r, "changing/grows", "grew during the backup")) << ::testing::PrintToString(r.notes);
    EXPECT_TRUE(AnyNoteHas(r, "changing/shrinks", "1000 of its 300000 bytes were read"))
        << ::testing::PrintToString(r.notes);
    EXPECT_EQ(2u, r.notes.size()) << ::testing::PrintToString(r.notes);

    std::string why;
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    const auto got = Snapshot("restored");
    EXPECT_TRUE(got.at("changing/grows") == body);
    EXPECT_TRUE(got.at("changing/shrinks") == std::string(1000, 's') + std::string(299000, '\0'));
}

// A file written to while the backup reads it: the bytes saved may be part the file
// before and part the file after, a version that never was. The backup names it
// ("changed while it was read") and is incomplete, as for a file it could not read, and
// the catalog and `list` say so; a file left alone while read is saved whole, and a
// backup with no such file is complete. The change is made at a set point, after the
// backup has read the file's first block, from the read hook a host can give.
struct WhileReadCase {
    const char* name;
    std::function<void(const std::string&)> change;  // given the file's path
    bool changed;                                    // named and incomplete
};

struct WhileReadParam {
    WhileReadCase change;
    bool dedup;
};
void PrintTo(const WhileReadParam& p, std::ostream* os) { *os << p.change.name << (p.dedup ? " dedup" : " disk"); }

const size_t kChangingBytes = 2621440;  // more than one block and one object

const WhileReadCase kWhileRead[] = {
    {"RewrittenInPlaceWithTheSameSize",
     [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.write(std::string(kChangingBytes, 'n').data(), static_cast<std::streamsize>(kChangingBytes));
     },
     true},
    {"OneByteChangedNearItsEnd",
     [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(kChangingBytes - 10));
         f.put('n');
     },
     true},
    {"Shrunk", [](const std::string& path) { ASSERT_EQ(0, ::truncate(path.c_str(), 70000)); }, true},
    {"Grown", [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; }, true},
    {"LeftAlone", [](const std::string&) {}, false},
};

class SourceChangesWhileRead : public SourceChanges, public ::testing::WithParamInterface<WhileReadParam> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout = SourceChanges::Layout();
        layout.mountPathRoomMB = 12;
        return layout;
    }
};

TEST_P(SourceChangesWhileRead, AFileChangedWhileReadIsNamedAndTheBackupIsIncomplete) {
    const WhileReadCase& c = GetParam().change;
    const std::string changing = "source/changing/changing";
    WriteFile(changing, std::string(kChangingBytes, 'o'));
    std::string why;
    ScannedSource scanned;
    ASSERT_TRUE(ScanBackupSource(site, "source", scanned, why)) << why;
    BackupRequest req;
    req.source = "source";
    req.dedup = GetParam().dedup;
    int changes = 0;
    req.readHook = [&](const std::string& path, uint64_t bytesRead) {
        if (path.find("changing/changing") == std::string::npos || changes > 0) return;
        ASSERT_LT(bytesRead, kChangingBytes) << "the hook comes after each block, not only at the end";
        ++changes;
        c.change(changing);
    };
    BackupResult r;
    ASSERT_TRUE(SendBackup(site, req, scanned, r, why)) << why;
    EXPECT_EQ(1, changes) << "the hook never came for the file";

    EXPECT_EQ(c.changed, AnyNoteHas(r, "changing/changing", "changed while it was read"))
        << ::testing::PrintToString(r.notes);
    EXPECT_EQ(c.changed ? 1u : 0u, r.changed);
    EXPECT_EQ(c.changed, r.backup.incomplete > 0);
    EXPECT_EQ(0u, r.unreadable);

    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(site.folder, site.siteId, catalog, why)) << why;
    ASSERT_EQ(1u, catalog.size());
    EXPECT_EQ(r.backup.incomplete, catalog[0].incomplete) << "the catalog records whether the backup is whole";
    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    EXPECT_EQ(c.changed, listing.str().find("incomplete") != std::string::npos) << listing.str();

    // What the backup saved still comes back, of the size its header announced; a file
    // left alone comes back as it was.
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    const auto got = Snapshot("restored");
    EXPECT_EQ(kChangingBytes, got.at("changing/changing").size());
    if (!c.changed) {
        EXPECT_TRUE(got.at("changing/changing") == std::string(kChangingBytes, 'o'));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceChangesWhileRead,
                         ::testing::Values(WhileReadParam{kWhileRead[0], false}, WhileReadParam{kWhileRead[1], false},
                                           WhileReadParam{kWhileRead[2], false}, WhileReadParam{kWhileRead[3], false},
                                           WhileReadParam{kWhileRead[4], false}, WhileReadParam{kWhileRead[0], true},
                                           WhileReadParam{kWhileRead[2], true}, WhileReadParam{kWhileRead[4], true}),
                         [](const ::testing::TestParamInfo<WhileReadParam>& info) {
                             return std::string(info.param.change.name) + (info.param.dedup ? "Dedup" : "Disk");
                         });

// A catalog written before backups recorded whether they are whole reads as whole.
TEST(SourceChangesCatalog, ACatalogWithoutTheRecordReadsAsComplete) {
    std::vector<CatalogBackup> backups;
    std::string why;
    ASSERT_TRUE(ParseCatalog("site abc\nbackup 1 7 1700000000 3 100 /src\nafile 1 8 3 100\n", backups, why)) << why;
    ASSERT_EQ(1u, backups.size());
    EXPECT_EQ(0u, backups[0].incomplete);
    backups[0].incomplete = 2;
    std::vector<CatalogBackup> again;
    ASSERT_TRUE(ParseCatalog(FormatCatalog(backups, "abc"), again, why)) << why;
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(2u, again[0].incomplete);
}

// A second process that rewrites bytes of `path` in place, keeping its size, one byte
// every tenth of a millisecond until it is stopped: a file changed while it is read, as
// a program that writes into its own file while the backup runs.
class InPlaceWriter {
public:
    explicit InPlaceWriter(const std::string& path, off_t size) {
        m_pid = ::fork();
        if (m_pid != 0) return;
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) ::_exit(2);
        const struct timespec pause = {0, 100000};
        for (uint64_t k = 0;; ++k) {
            const char byte = static_cast<char>('a' + k % 26);
            if (::pwrite(fd, &byte, 1, static_cast<off_t>((k * 4099) % static_cast<uint64_t>(size))) != 1) ::_exit(3);
            ::nanosleep(&pause, nullptr);
        }
    }
    ~InPlaceWriter() { Stop(); }
    // The writer's exit: 0 when it was still writing when stopped.
    int Stop() {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1;
        return m_status;
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_status = 1;
};

// The built backup program on a tree where a second process rewrites a large file in
// place while the backup reads it: the backup names the file, exits 3 as incomplete,
// and the listing marks it so. The writer writes all along, so every read of the file
// spans writes; the attempt is still made up to three times (each on a site of its
// own) in case a whole read of the file fell between two writes.
TEST(SourceChangesCommandLine, AFileRewrittenInPlaceWhileReadMakesTheBackupIncomplete) {
    const std::string here = TestFolder();
    const std::string source = here + "/source";
    ASSERT_EQ(0, ::mkdir(source.c_str(), 0700));
    WriteFile(source + "/steady", "left alone");
    const off_t size = 48 << 20;
    {
        std::ofstream big(source + "/rewritten", std::ios::binary);
        const std::string block(1 << 20, 'o');
        for (off_t at = 0; at < size; at += static_cast<off_t>(block.size())) big << block;
    }
    vh::test::ProgramRun backup;
    std::string site;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        site = here + "/site" + std::to_string(attempt);
        InPlaceWriter writer(source + "/rewritten", size);
        ASSERT_TRUE(writer.Started());
        backup = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "16"});
        ASSERT_EQ(0, writer.Stop()) << "the writer stopped writing by itself";
        if (backup.exitCode != 0) break;
    }
    EXPECT_EQ(3, backup.exitCode) << backup.output;
    EXPECT_TRUE(Contains(backup.output, "changed while it was read: " + source + "/rewritten")) << backup.output;
    EXPECT_FALSE(Contains(backup.output, "steady")) << backup.output;
    EXPECT_TRUE(Contains(backup.output, "backup 1 is incomplete: 1 files changed while they were read")) << backup.output;
    const vh::test::ProgramRun list = RunDemo({"list", "--site", site});
    ASSERT_EQ(0, list.exitCode) << list.output;
    EXPECT_TRUE(Contains(list.output, "incomplete: 1 entries not saved whole")) << list.output;
}

}  // namespace
