// Drive encryption through the front end: the command blocks and pages it sends (from the
// drive's command log and, with the key, from a recording implementation), data written
// while encryption is on stored encrypted in the image and read back with the key, the
// cached capability answer, a drive whose decryption is controlled from outside, close
// switching encryption off, and the key kept out of every log.
#include <gmock/gmock.h>

#include <dirent.h>

#include <fstream>
#include <iterator>

#include "TLScsiTape/TLScsiTapeEncryptPages.h"
#include "platform/base/Tlc.h"
#include "platform/scsi/ScsiCdb.h"
#include "tests/TLScsiTape/TapeDriveOptsFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::Bytes;
using vh::test::LoggedCommand;

namespace {

const Bytes kOutSupportQuery = {0xA2, 0x20, 0x00, 0x01, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0};
const Bytes kCapabilitiesQuery = {0xA2, 0x20, 0x00, 0x10, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0};
const Bytes kSetPageCommand = {0xB5, 0x20, 0x00, 0x10, 0, 0, 0x00, 0x00, 0x00, 0x34, 0, 0};

// A key whose bytes are easy to find in any file, as bytes and as hexadecimal text.
Bytes TestKey() {
    const std::string text = "KEY-material-0123456789abcdefghi";
    return Bytes(text.begin(), text.end());
}

// The Set Data Encryption page as the drive must receive it.
Bytes ExpectedPage(bool on, const Bytes& key) {
    Bytes p(52, 0);
    p[1] = 0x10;
    p[3] = 48;
    p[4] = on ? 0x21 : 0x20;
    p[5] = on ? 0x04 : 0x00;
    p[6] = on ? 2 : 0;
    p[7] = on ? 3 : 0;
    p[8] = 1;  // the virtual drive's algorithm index
    p[19] = 32;
    if (on) std::copy(key.begin(), key.end(), p.begin() + 20);
    return p;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<LoggedCommand> Security(const std::vector<LoggedCommand>& log) {
    std::vector<LoggedCommand> out;
    for (const auto& c : log)
        if (!c.cdb.empty() && (c.cdb[0] == 0xA2 || c.cdb[0] == 0xB5)) out.push_back(c);
    return out;
}

class TapeDriveEncryptTest : public vh::test::TapeDriveOptsTest {
protected:
    std::vector<LoggedCommand> SecurityCommands() const { return Security(drive.Commands()); }
    size_t SetPagesSent() const {
        size_t n = 0;
        for (const auto& c : SecurityCommands()) n += c.cdb[0] == 0xB5;
        return n;
    }
};

TEST_F(TapeDriveEncryptTest, SwitchingOnAndOffSendsTheQueriesAndPagesByteForByte) {
    const Bytes key = TestKey();
    auto d = Recording();
    drive.ClearLog();
    bool supported = false;
    ASSERT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_TRUE(supported);
    ASSERT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 0);
    ASSERT_EQ(d->SetDataEncrypt(0, nullptr), 0);

    // The drive's log: command blocks, data lengths and the pages up to the key.
    const auto logged = SecurityCommands();
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0].cdb, kOutSupportQuery);
    EXPECT_EQ(logged[1].cdb, kCapabilitiesQuery);
    EXPECT_EQ(logged[2].cdb, kSetPageCommand);
    EXPECT_EQ(logged[3].cdb, kCapabilitiesQuery);
    EXPECT_EQ(logged[4].cdb, kSetPageCommand);
    for (size_t i : {2u, 4u}) {
        EXPECT_EQ(logged[i].dataOutLength, 52u);
        const Bytes page = ExpectedPage(i == 2, key);
        EXPECT_EQ(logged[i].dataOut, Bytes(page.begin(), page.begin() + 20));
    }

    // What the implementation was handed, the key included.
    ASSERT_EQ(raw->size(), 5u);
    const unsigned directions[] = {1, 1, 2, 1, 2};
    for (size_t i = 0; i < raw->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*raw)[i].direction, directions[i]);
        EXPECT_EQ((*raw)[i].timeoutMs, 10000u);
        EXPECT_EQ((*raw)[i].cdb, logged[i].cdb);
    }
    EXPECT_EQ((*raw)[2].dataOut, ExpectedPage(true, key));
    EXPECT_EQ((*raw)[4].dataOut, ExpectedPage(false, key));
}

TEST_F(TapeDriveEncryptTest, AShorterKeyLengthStillSendsThirtyTwoKeyBytes) {
    const Bytes key = TestKey();
    auto d = Recording();
    ASSERT_EQ(d->SetDataEncrypt(16, const_cast<unsigned char*>(key.data())), 0);
    ASSERT_EQ(raw->size(), 2u);
    EXPECT_EQ(raw->back().dataOut, ExpectedPage(true, key));
}

TEST_F(TapeDriveEncryptTest, DataWrittenWhileOnIsStoredEncryptedAndReadsBackWithTheKey) {
    const Bytes key = TestKey();
    const std::string secret = "customer records that must not reach the tape in clear";
    {
        auto d = Drive();
        ASSERT_EQ(d->rewind(), 0);
        ASSERT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 0);
        unsigned long put = 0;
        ASSERT_EQ(d->write(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), put), 0);
        EXPECT_EQ(put, secret.size());
        ASSERT_EQ(d->writeFileMark(1), 0);
    }
    // The image: one encrypted record (flag 01h) whose first eight payload bytes are the
    // check of the key it was written with, then the ciphertext.
    const std::string image = FileText(drive.folder() + "/medium.img");
    EXPECT_EQ(image.find(secret), std::string::npos);
    ASSERT_GE(image.size(), 16 + secret.size());
    EXPECT_EQ(image[0], 'R');
    EXPECT_EQ(image[1], 0x01);
    EXPECT_EQ(vh::scsi::Get32(reinterpret_cast<const uint8_t*>(image.data()) + 4), 8 + secret.size());
    TlcMD5 md5;
    md5.addData(key.data(), key.size());
    unsigned char digest[16];
    ASSERT_TRUE(md5.finish(digest, sizeof digest));
    EXPECT_EQ(image.substr(8, 8), std::string(reinterpret_cast<char*>(digest), 8));

    // A drive object of a later job: without the key the record is refused, with the key
    // it reads back as written.
    auto d = Drive();
    Bytes buf(secret.size(), 0);
    unsigned long got = 0;
    ASSERT_EQ(d->rewind(), 0);
    EXPECT_NE(d->read(buf.data(), buf.size(), got), 0);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 0);
    ASSERT_EQ(d->rewind(), 0);
    ASSERT_EQ(d->read(buf.data(), buf.size(), got), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(got)), secret);
}

TEST_F(TapeDriveEncryptTest, CloseAfterSwitchingOnSendsTheOffPage) {
    const Bytes key = TestKey();
    {
        auto d = Recording();
        ASSERT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 0);
        raw->clear();
        drive.ClearLog();
        d->close();
        d->close();  // a second close has nothing left to switch off
    }
    // The careful switch-off: the support test and the capabilities query for who
    // controls decryption, then the switch itself: its capabilities query and the off page.
    const auto logged = SecurityCommands();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].cdb, kOutSupportQuery);
    EXPECT_EQ(logged[1].cdb, kCapabilitiesQuery);
    EXPECT_EQ(logged[2].cdb, kCapabilitiesQuery);
    EXPECT_EQ(logged[3].cdb, kSetPageCommand);
    ASSERT_EQ(raw->size(), 4u);
    EXPECT_EQ(raw->back().dataOut, ExpectedPage(false, key));
    // The drive is off: what is written next goes in clear.
    auto again = Drive();
    const std::string plain = "written after close";
    unsigned long put = 0;
    ASSERT_EQ(again->write(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), put), 0);
    EXPECT_NE(FileText(drive.folder() + "/medium.img").find(plain), std::string::npos);
}

TEST_F(TapeDriveEncryptTest, CloseWithoutSwitchingOnSendsNothing) {
    auto d = Drive();
    bool supported = false;
    ASSERT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    drive.ClearLog();
    d.reset();
    EXPECT_TRUE(SecurityCommands().empty());
}

TEST_F(TapeDriveEncryptTest, ADriveWhoseDecryptionIsControlledFromOutsideIsLeftAlone) {
    drive.Set("decrypt_c", 3);
    auto d = Drive();
    drive.ClearLog();
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_EQ(LastError(*d), 0);
    EXPECT_EQ(SetPagesSent(), 0u);
    EXPECT_EQ(log.count("DECRYPT_C = 3"), 1u);
    EXPECT_EQ(log.count("drive is controlled by SKM/EK, skip the call"), 1u);

    // Decryption under the host's control: the same call switches the drive off.
    drive.Set("decrypt_c", 2);
    drive.ClearLog();
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_EQ(SetPagesSent(), 1u);
}

TEST_F(TapeDriveEncryptTest, TheCapabilityAnswerIsAskedOnceAndThenCached) {
    struct Case {
        const char* name;
        int skipSetting;  // -1: absent
        bool refuseQuery;
        bool supported;
        size_t queries;
    };
    const Case cases[] = {
        {"the drive lists the Set Data Encryption page", -1, false, true, 1},
        {"the drive refuses the query", -1, true, false, 1},
        {"the check is switched off", 1, false, false, 0},
        {"the check switched on by the setting", 0, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        if (c.skipSetting < 0) site.Remove("Varnhold", "bSkipHWEncryptionCheck");
        else site.SetNumber("Varnhold", "bSkipHWEncryptionCheck", uint64_t(c.skipSetting));
        if (c.refuseQuery) drive.FailWithSense(0xA2, vh::test::VirtualTape::FixedSense(5, 0x24, 0x00), 0, -1, 1);
        auto d = Drive();
        drive.ClearLog();
        log.clear();
        for (int call = 0; call < 3; ++call) {
            bool supported = !c.supported;
            EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
            EXPECT_EQ(supported, c.supported);
            EXPECT_EQ(LastError(*d), 0);  // a refused query is not an error
        }
        EXPECT_EQ(SecurityCommands().size(), c.queries);
        EXPECT_EQ(log.count("(cached flag)"), 2u);
    }
}

TEST_F(TapeDriveEncryptTest, AQueryThatCouldNotBeSentIsAskedAgainNextTime) {
    drive.Fail(0xA2, ScsiFaultKind::kTransportFailure, 0, 2, 1);
    auto d = Drive();
    drive.ClearLog();
    bool supported = true;
    EXPECT_NE(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_FALSE(supported);
    EXPECT_NE(LastError(*d), 0);
    // Unknown support: the careful switch-off asks again, fails, and does nothing more.
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_EQ(SetPagesSent(), 0u);
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_TRUE(supported);
    // Commands that never reached the drive are not in its log: only the third one is.
    EXPECT_EQ(SecurityCommands().size(), 1u);
}

TEST_F(TapeDriveEncryptTest, AUnitAttentionOnTheSupportQueryIsAskedOnceMore) {
    struct Case {
        const char* name;
        int attentions;
        bool supported;
        size_t queries;
    };
    const Case cases[] = {
        {"one unit attention", 1, true, 2},
        {"a unit attention twice", 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        drive.FailWithSense(0xA2, vh::test::VirtualTape::FixedSense(6, 0x29, 0x00), 0, c.attentions, 1);
        auto d = Drive();
        drive.ClearLog();
        bool supported = !c.supported;
        EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
        EXPECT_EQ(supported, c.supported);
        EXPECT_EQ(SecurityCommands().size(), c.queries);
        for (const auto& q : SecurityCommands()) EXPECT_EQ(q.cdb, kOutSupportQuery);
    }

    // A drive reset by another initiator: its unit attention does not cost the answer.
    ClearFaults();
    auto d = Drive();
    std::string error;
    ASSERT_TRUE(drive.Target("iqn.2026-01.test:other").resetDevice(error)) << error;
    bool supported = false;
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_TRUE(supported);
}

TEST_F(TapeDriveEncryptTest, ACapabilitiesPageTooShortFailsSwitchingOnButNotSwitchingOff) {
    // Only the first two bytes of the capabilities page arrive: no page length, no
    // algorithm descriptor.
    drive.Fail(0xA2, ScsiFaultKind::kShortTransfer, 0, -1, 0x10, 42);
    const Bytes key = TestKey();
    auto d = Drive();
    drive.ClearLog();
    EXPECT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 1);
    EXPECT_EQ(LastError(*d), 764);
    EXPECT_EQ(LastErrorText(*d), "SP command: algorithm index page is not found");
    EXPECT_EQ(d->SetDataEncrypt(0, nullptr), 0);
    EXPECT_EQ(log.count("SP command: algorithm index page is not found, assume no encryption support."), 1u);
    EXPECT_EQ(SetPagesSent(), 0u);
    // Marked as not supporting encryption, without asking the drive.
    drive.ClearLog();
    bool supported = true;
    EXPECT_EQ(d->IsSupportedDataEncrypt(supported), 0);
    EXPECT_FALSE(supported);
    EXPECT_TRUE(SecurityCommands().empty());
}

TEST_F(TapeDriveEncryptTest, RefusalsAndFailuresOfTheSwitch) {
    const Bytes key = TestKey();
    struct Case {
        const char* name;
        uint8_t opcode;
        int sub;
        int error;
        std::string text;
    };
    const Case cases[] = {
        {"capabilities query refused", 0xA2, 0x10, 764,
         "Sense Code: Status = 0x05, ASC = 0x24, ASCQ = 0x00 - Illegal Request"},
        {"page refused", 0xB5, 0x10, 764, "Sense Code: Status = 0x05, ASC = 0x24, ASCQ = 0x00 - Illegal Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        drive.FailWithSense(c.opcode, vh::test::VirtualTape::FixedSense(5, 0x24, 0x00), 0, 1, c.sub);
        auto d = Drive();
        log.clear();
        EXPECT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 1);
        EXPECT_EQ(LastError(*d), c.error);
        EXPECT_THAT(LastErrorText(*d), ::testing::StartsWith(c.text));
        EXPECT_EQ(log.count(c.text), 1u);
        // Not switched on: closing sends no page.
        drive.ClearLog();
        d.reset();
        EXPECT_EQ(SetPagesSent(), 0u);
    }

    // No usable drive, and no key to switch on with: nothing is sent.
    auto none = Drive(4);
    EXPECT_EQ(none->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 1);
    EXPECT_EQ(LastError(*none), 40012);
    EXPECT_EQ(LastErrorText(*none), "TLScsiTapeDrive::SetDataEncrypt(): can't access the device.");
    bool supported = true;
    EXPECT_EQ(none->IsSupportedDataEncrypt(supported), 1);
    EXPECT_EQ(LastErrorText(*none), "TLScsiTapeDrive::IsSupportedDataEncrypt(): can't access the device.");
    EXPECT_EQ(none->DisableDataEncrypt(), 0);
    auto d = Drive();
    drive.ClearLog();
    EXPECT_EQ(d->SetDataEncrypt(32, nullptr), 4);
    EXPECT_EQ(LastError(*d), 103);
    EXPECT_TRUE(SecurityCommands().empty());
}

// Every file the test's site holds (the drive's image, state and command log, the debug
// logs) and every captured log line: the key is in none of them, neither as bytes nor as
// hexadecimal text.
TEST_F(TapeDriveEncryptTest, TheKeyAppearsInNoLog) {
    const Bytes key = TestKey();
    {
        auto d = Drive();
        ASSERT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 0);
        const std::string data = "some data";
        unsigned long put = 0;
        ASSERT_EQ(d->write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), put), 0);
        // A refused page logs the drive's answer; the key goes with none of it.
        drive.FailWithSense(0xB5, vh::test::VirtualTape::FixedSense(5, 0x26, 0x00));
        EXPECT_EQ(d->SetDataEncrypt(32, const_cast<unsigned char*>(key.data())), 1);
    }
    const std::string asText(key.begin(), key.end());
    const std::string hexUpper = vh::scsi::Hex(key);
    std::string hexLower = hexUpper;
    for (char& ch : hexLower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    const std::string needles[] = {asText, hexUpper, hexLower, asText.substr(0, 12)};

    for (const auto& line : log.lines())
        for (const std::string& n : needles) EXPECT_EQ(line.text.find(n), std::string::npos) << line.text;
    std::vector<std::string> folders = {site.folder()};
    size_t files = 0;
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "/" + name;
            if (e->d_type == DT_DIR) {
                folders.push_back(path);
                continue;
            }
            ++files;
            const std::string content = FileText(path);
            for (const std::string& n : needles) EXPECT_EQ(content.find(n), std::string::npos) << path;
        }
        ::closedir(dir);
    }
    EXPECT_GE(files, 3u);
}

// The page readers take what a drive answered, of any length.
TEST(TapeEncryptionPagesTest, OutSupportPages) {
    struct Case {
        const char* name;
        Bytes page;
        bool lists;
    };
    const Case cases[] = {
        {"0000h, 0010h and 0011h", {0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x11}, true},
        {"0000h and 0011h only", {0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x11}, false},
        {"another page code", {0x00, 0x02, 0x00, 0x02, 0x00, 0x10}, false},
        {"listed beyond the bytes received", {0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00}, false},
        {"listed beyond the page length", {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10}, false},
        {"header only", {0x00, 0x01, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TLEncryptionPages::ListsSetDataEncryption(c.page.data(), c.page.size()), c.lists);
    }
}

TEST(TapeEncryptionPagesTest, CapabilitiesPages) {
    // A page of `descriptors` algorithm descriptors of 24 bytes each.
    auto page = [](unsigned length, int descriptors) {
        Bytes p(20 + 24 * size_t(descriptors), 0);
        p[1] = 0x10;
        p[2] = uint8_t(length >> 8);
        p[3] = uint8_t(length);
        for (int i = 0; i < descriptors; ++i) {
            p[20 + 24 * size_t(i)] = uint8_t(7 + i);                 // ALGORITHM INDEX
            p[24 + 24 * size_t(i)] = uint8_t((i == 0 ? 3 : 1) << 2);  // DECRYPT_C
        }
        return p;
    };
    struct Case {
        const char* name;
        Bytes page;
        bool found;
    };
    const Case cases[] = {
        {"one descriptor", page(40, 1), true},
        {"several descriptors: the first counts", page(88, 3), true},
        {"a page length of 256 or more", page(0x100, 11), true},
        {"page length below one descriptor", page(39, 1), false},
        {"another page code", [&] { Bytes p = page(40, 1); p[1] = 0x11; return p; }(), false},
        {"cut before the capability byte", [&] { Bytes p = page(40, 1); p.resize(24); return p; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char index = 0;
        int decryptC = -1;
        EXPECT_EQ(TLEncryptionPages::ReadCapabilities(c.page.data(), c.page.size(), index, decryptC), c.found);
        if (c.found) {
            EXPECT_EQ(index, 7);
            EXPECT_EQ(decryptC, 3);
        }
    }
}

}  // namespace
