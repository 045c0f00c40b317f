// The virtual drive's own files (medium.img, drive.state, commands.log) with something
// else planted under their names: a link to a file outside, a dangling link, a FIFO, a
// folder. The drive opens none of them: it follows no link, never blocks, and names the
// file and what it is. The files it makes are owner-only, and its command log keeps the
// length of the data written, never the data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "tests/support/PlantedFiles.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::scsi::VirtualTapeDrive;
using Bytes = std::vector<uint8_t>;

namespace {

std::string HostileFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(07777);
}

std::string Hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// The Set Data Encryption page: both modes on, AES-256 key.
Bytes EncryptionOn(const Bytes& key) {
    Bytes p(20 + key.size(), 0);
    vh::scsi::Put16(&p[0], vh::scsi::kSpSetDataEncryption);
    vh::scsi::Put16(&p[2], uint32_t(p.size() - 4));
    p[4] = 0x40;
    p[6] = 2;
    p[7] = 2;
    p[8] = 1;
    vh::scsi::Put16(&p[18], uint32_t(key.size()));
    std::copy(key.begin(), key.end(), p.begin() + 20);
    return p;
}

class VirtualTapeHostileFilesTest : public vh::test::VirtualTapeTest {
protected:
    void SetUp() override {
        // A FIFO that blocked an open would hang the test: end it instead.
        ::alarm(120);
        outside = site.path("outside");
        WriteHostileText(outside, "not the drive's");
    }
    void TearDown() override { ::alarm(0); }

    std::vector<vh::test::PlantedFile> Plants() const { return vh::test::PlantedFiles(outside, site.path("planted")); }

    std::string outside;
};

TEST_F(VirtualTapeHostileFilesTest, AFileOfTheDriveThatIsNotARegularFileIsRefusedWithoutBlocking) {
    int row = 0;
    for (const char* file : {VirtualTapeDrive::kImageFile, VirtualTapeDrive::kStateFile, VirtualTapeDrive::kLogFile}) {
        for (const vh::test::PlantedFile& p : Plants()) {
            SCOPED_TRACE(std::string(p.what) + " as " + file);
            const std::string folder = site.path("planted_drive" + std::to_string(++row));
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
            p.at(folder + "/" + file);
            std::string error;
            auto opened = VirtualTapeDrive::Open(folder, error);
            EXPECT_FALSE(opened) << "the drive took " << p.what << " as its " << file;
            EXPECT_NE(std::string::npos, error.find(file)) << error;
            EXPECT_NE(std::string::npos, error.find(std::string(p.kind) + ", not a regular file")) << error;
            // Through the SCSI library the drive is no device at all.
            UXScsiTarget target("vtape:" + folder, false);
            EXPECT_FALSE(target.isOpen());
            EXPECT_EQ("not the drive's", HostileFileText(outside));
            EXPECT_NE(0, ::access(site.path("planted").c_str(), F_OK)) << "a file was made through the dangling link";
        }
    }
}

TEST_F(VirtualTapeHostileFilesTest, TheDrivesFilesAreOwnerOnly) {
    // A fresh drive, and a drive whose files an older version left readable by all.
    const std::string older = site.path("older_drive");
    ASSERT_EQ(0, ::mkdir(older.c_str(), 0700));
    for (const char* file : {VirtualTapeDrive::kImageFile, VirtualTapeDrive::kStateFile, VirtualTapeDrive::kLogFile}) {
        const std::string path = older + "/" + file;
        WriteHostileText(path, "");
        ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
    }
    for (const std::string& folder : {drive.folder(), older}) {
        SCOPED_TRACE(folder);
        vh::test::VirtualTape d(folder);
        auto tape = d.Open();
        const Bytes record(100, 0x5A);
        tape->write(record.data(), int(record.size()));
        for (const char* file : {VirtualTapeDrive::kImageFile, VirtualTapeDrive::kStateFile, VirtualTapeDrive::kLogFile})
            EXPECT_EQ(mode_t(0600), Mode(folder + "/" + file)) << file;
    }
}

TEST_F(VirtualTapeHostileFilesTest, TheCommandLogKeepsNoBytesOfTheDataWritten) {
    struct Row {
        const char* what;
        size_t bytes;
        bool encrypted;
    };
    const Row rows[] = {
        {"a short record", 40, false},
        {"a record of 300 bytes", 300, false},
        {"a block of 64 KB", 65536, false},
        {"a record under drive encryption", 300, true},
    };
    uint8_t seed = 0x11;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        drive.Insert(true);
        auto tape = drive.Open();
        try {
            tape->rewind();
        } catch (const std::exception&) {
            // The cartridge put in is announced once.
        }
        if (r.encrypted) tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, EncryptionOn(Bytes(32, 0x42)));
        drive.ClearLog();
        Bytes record(r.bytes);
        for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(seed + i * 13);
        ++seed;
        tape->write(record.data(), int(record.size()));
        bool sawWrite = false;
        for (const vh::test::LoggedCommand& c : drive.Commands()) {
            if (c.reset || c.cdb.empty() || c.cdb[0] != vh::scsi::kWrite6) continue;
            sawWrite = true;
            EXPECT_EQ(r.bytes, c.dataOutLength);
            EXPECT_TRUE(c.dataOut.empty()) << "the log holds " << c.dataOut.size() << " bytes of the record";
        }
        EXPECT_TRUE(sawWrite);
        const Bytes head(record.begin(), record.begin() + 16);
        EXPECT_EQ(std::string::npos,
                  HostileFileText(drive.folder() + "/" + VirtualTapeDrive::kLogFile).find(Hex(head)));
    }
}

}  // namespace
