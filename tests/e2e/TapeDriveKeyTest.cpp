// Backups under drive encryption restore: the mover hands the drive the site's drive
// key, the chunk's record at the archive manager keeps that key (wrapped under the
// site's network password, never in clear), and a restore in another process hands it
// back to the drive before it reads the chunk's data. A restore that cannot have the
// right key fails with an error that says so, and no log line ever shows the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/Tlc.h"
#include "platform/site/SiteDb.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using ::testing::HasSubstr;
using vh::test::RestoreOutcome;
using vh::test::StreamSpec;

namespace {

TlcBucket RawKey(int first) {
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(first + 7 * i);
    return TlcBucket(raw, 32);
}

// A drive key as the media manager hands it out: encrypted with the network password,
// wrapped, hexadecimal.
std::string WrappedKey(const TlcBucket& key, const std::string& password) {
    return Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(key, password.c_str())));
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

StreamSpec FirstDriveKeyJob() {
    StreamSpec spec;
    spec.seed = 301;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}

StreamSpec SecondJob() {
    StreamSpec spec;
    spec.seed = 302;
    spec.archiveFiles = {201};
    spec.bytesPerArchiveFile = 1024 * 1024;
    return spec;
}

class TapeDriveKeyTest : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), FirstDriveKeyJob().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), SecondJob().archiveFiles);
        password = ArchiveManagerDS::getNetworkPassword();
        ASSERT_FALSE(password.empty());
        site->SetMeta("drive_key", WrappedKey(RawKey(0x21), password));
    }
    // The drive key texts the archive manager keeps, one per committed chunk ("" for a
    // chunk without one).
    std::vector<std::string> CommittedChunkKeys() {
        std::vector<std::string> keys;
        for (const vh::site::DbRow& r :
             site->db().Query("SELECT COALESCE(k.wrapped_key, '') FROM chunks c LEFT JOIN chunk_drive_keys k"
                              " ON k.chunk_id = c.id WHERE c.phase = 2 ORDER BY c.id",
                              {}))
            keys.push_back(r.s(0));
        return keys;
    }
    std::string password;
};

TEST_F(TapeDriveKeyTest, EncryptedJobsRestoreWithTheKeyTheChunkRecordsKeep) {
    const vh::test::ChildResult first = vh::test::RunBackupInChild(Job(), FirstDriveKeyJob());
    ASSERT_TRUE(first.Ok()) << first.Describe();
    vh::test::ClearCapturedLog();
    // The second job appends to the same tape in this process, whose log is looked at.
    const vh::test::BackupOutcome second = vh::test::RunBackup(Job(), SecondJob());
    ASSERT_TRUE(second.Ok()) << second.Describe();

    const std::vector<std::string> keys = CommittedChunkKeys();
    ASSERT_GE(keys.size(), 4u);
    const std::string clearKey = Tlc::bin2hex(RawKey(0x21));
    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("chunk record " + std::to_string(k));
        ASSERT_FALSE(keys[k].empty()) << "every chunk was written under the drive key";
        EXPECT_EQ(std::string::npos, Lower(keys[k]).find(Lower(clearKey))) << "the record keeps no clear key";
        const TlcBucket kept = Tlc::netDecrypt(Tlc::unWrapKey(keys[k].c_str()), password.c_str());
        EXPECT_EQ(clearKey, Tlc::bin2hex(kept)) << "the record's key is the drive key";
    }

    vh::test::ExpectEveryArchiveFileRestores(Job(), FirstDriveKeyJob());
    vh::test::ExpectEveryArchiveFileRestores(Job(), SecondJob());
    // A seek lands in a later chunk, whose key is handed to the drive in turn.
    const std::vector<vh::test::BuiltTag> sent = vh::test::GenerateStreams(FirstDriveKeyJob()).at(102).Tags();
    const size_t from = sent.size() * 3 / 4;
    vh::test::RestoreOptions options;
    options.seekOffset = 0;
    for (size_t i = 0; i < from; ++i) options.seekOffset += int64_t(sent[i].PhysicalSize());
    const RestoreOutcome sought = vh::test::RestoreArchiveFile(Job(), 102, options);
    ASSERT_TRUE(sought.Ok()) << sought.Describe();
    EXPECT_EQ("", vh::test::FirstDifference(sent, sought, from));

    for (const vh::test::LogLine& line : vh::test::CapturedLog()) {
        const std::string text = Lower(line.text);
        EXPECT_EQ(std::string::npos, text.find(Lower(clearKey))) << "a log line shows the key: " << line.text;
        for (const std::string& kept : keys)
            EXPECT_EQ(std::string::npos, text.find(Lower(kept))) << "a log line shows a kept key: " << line.text;
    }
}

// A restore that cannot have the chunk's key, one row each: what the job learns.
struct KeyFaultRow {
    const char* name;
    void (*spoil)(vh::site::Site& site);
    int errorCode;         // the mover's error number; 0: any
    const char* logged;    // a text of the job's log or error that names the cause
};

class TapeDriveKeyFaultTest : public TapeDriveKeyTest, public ::testing::WithParamInterface<KeyFaultRow> {};

TEST_P(TapeDriveKeyFaultTest, ARestoreWithoutTheRightKeyFailsAndSaysWhy) {
    const KeyFaultRow row = GetParam();
    const vh::test::ChildResult backup = vh::test::RunBackupInChild(Job(), FirstDriveKeyJob());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    row.spoil(*site);
    vh::test::ClearCapturedLog();
    const RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), 101);
    ASSERT_FALSE(got.Ok()) << "restored " << got.tags.size() << " tags without the key";
    if (row.errorCode != 0) {
        EXPECT_EQ(row.errorCode, got.errorCode) << got.Describe();
    }
    std::string log = got.errorText + "\n";
    for (const vh::test::LogLine& line : vh::test::CapturedLog()) log += line.text + "\n";
    EXPECT_THAT(log, HasSubstr(row.logged));
    const std::string clearKey = Lower(Tlc::bin2hex(RawKey(0x21)));
    EXPECT_EQ(std::string::npos, Lower(log).find(clearKey));
}

const KeyFaultRow kKeyFaults[] = {
    {"AnotherKeyRecorded",
     [](vh::site::Site& site) {
         std::string password;
         site.GetMeta("network_password", password);
         site.db().Exec("UPDATE chunk_drive_keys SET wrapped_key = ?", {WrappedKey(RawKey(0x55), password)});
     },
     0, "UNABLE TO DECRYPT DATA"},
    {"NetworkPasswordChanged",
     [](vh::site::Site& site) { site.SetMeta("network_password", "another machine's password"); }, 30070,
     "its drive key cannot be unwrapped"},
    {"NoNetworkPassword", [](vh::site::Site& site) { site.SetMeta("network_password", ""); }, 30070,
     "its drive key cannot be unwrapped"},
};

INSTANTIATE_TEST_SUITE_P(Keys, TapeDriveKeyFaultTest, ::testing::ValuesIn(kKeyFaults),
                         [](const ::testing::TestParamInfo<KeyFaultRow>& info) { return std::string(info.param.name); });

}  // namespace
