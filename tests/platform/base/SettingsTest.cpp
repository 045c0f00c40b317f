// Settings store (TLPlatformInfo) over a temporary site: the file format, the 32-bit
// wrapper's default rule, writes that lose nothing across threads and processes, and the
// host facts.
#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/util/SiteFolder.h"
#include "tests/support/TempSite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the settings store on a temporary site, both through TLPlatformInfo and by reading and
// writing the files directly. A section is one file in the site's registry folder and a value is
// one line with a name, a blank and the text. The tests cover how lines are read, which names and
// values are refused, how sections map to files, and that writers in several threads and processes
// do not lose each other's values. The current site is shared by the process, so a test that moves
// it has to put it back.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Goes past the store and replaces the whole file, so the reader meets lines that setNumber and
// setString would not produce, such as a number with letters behind it or a last line without an
// end.
void writeSettingsFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

struct SettingsTest : ::testing::Test {
    // Declared before info, so the site exists when info is made and is removed after info has
    // gone.
    vh::test::TempSite site;
    TLPlatformInfo info;
};

TEST_F(SettingsTest, NumbersInTheDocumentedFormat) {
    writeSettingsFile(site.path("registry/Varnhold"),
              "# comment line\n"
              "\n"
              "nDecimal 42\n"
              "nHex 0x1F\n"
              "nNegative -5\n"
              "nBig 18446744073709551615\n"
              "nTooBig 18446744073709551616\n"
              "nText abc\n"
              "nTrailing 12abc\n"
              "nCrLf 7\r\n"
              "nEmpty\n"
              "nTwice 1\n"
              "NTWICE 2\n"
              "nLast 9");  // no newline at the end
    // nBig is 2^64 - 1, the largest value that fits; one more is refused and not wrapped round to
    // 0. nNegative is found as the 64-bit pattern of -5, which a signed reader turns back into -5.
    struct Case {
        const char* name;
        bool found;
        uint64_t value;
    } cases[] = {
        {"nDecimal", true, 42},
        {"nHex", true, 31},
        {"nNegative", true, static_cast<uint64_t>(-5)},
        {"nBig", true, UINT64_MAX},
        {"nTooBig", false, 0},
        {"nText", false, 0},
        {"nTrailing", false, 0},
        {"nCrLf", true, 7},
        {"nEmpty", false, 0},
        {"ndecimal", true, 42},  // names match without regard to case
        {"nTwice", true, 2},     // the last line counts
        {"nLast", true, 9},
        {"nAbsent", false, 0},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so an output written in spite of a failure is noticed.
        uint64_t v = 12345;
        EXPECT_EQ(info.getNumber("Varnhold", c.name, &v), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(v, c.value) << c.name;
        } else {
            EXPECT_EQ(v, 12345u) << c.name << ": an absent value leaves the output alone";
        }
    }
    uint64_t v = 0;
    EXPECT_FALSE(info.getNumber("Varnhold", "nAbsent", &v));
    // The error tells the two failures apart: ENOENT when there is no such name, EINVAL when the
    // line is there but its text is not a number.
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ENOENT));
    EXPECT_FALSE(info.getNumber("Varnhold", "nText", &v));
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EINVAL));
}

TEST_F(SettingsTest, ThirtyTwoBitFormKeepsTheDefaultAndTakesTheLowBits) {
    // 0x100000007 is 2^32 + 7. The 32-bit form drops the upper half and returns 7, and still
    // reports success.
    site.SetNumber("Varnhold", "nWide", 0x100000007ull);
    unsigned int out = 77;
    EXPECT_FALSE(info.getNumber("Varnhold", "nMissing", &out));
    EXPECT_EQ(out, 77u);
    EXPECT_TRUE(info.getNumber("Varnhold", "nWide", &out));
    EXPECT_EQ(out, 7u);
    // -1 is read as 64 one bits; the low 32 of them are again -1 when taken as an int, so negative
    // settings survive the narrow form.
    site.SetString("Varnhold", "nMinusOne", "-1");
    EXPECT_TRUE(info.getNumber("Varnhold", "nMinusOne", &out));
    EXPECT_EQ(static_cast<int>(out), -1);
    int signedOut = 5;
    EXPECT_FALSE(info.getNumber("Varnhold", "nMissing", &signedOut));
    EXPECT_EQ(signedOut, 5);
    EXPECT_TRUE(info.getNumber("Varnhold", "nMinusOne", &signedOut));
    EXPECT_EQ(signedOut, -1);
}

TEST_F(SettingsTest, SectionNamesMapToFilesInsideTheRegistry) {
    struct Case {
        const char* section;
        const char* file;
    } cases[] = {
        {nullptr, "_base"},  {"", "_base"},          {"~", "_base"},       {"Varnhold", "Varnhold"},
        {"~Varnhold", "Varnhold"}, {"../etc", "_._etc"}, {"..", "_."},    {"a/b\\c d", "a_b_c_d"},
    };
    // A leading tilde is dropped, and a name with nothing left goes to _base. Slashes, backslashes
    // and blanks become underscores, as does a leading dot, so "../etc" turns into "_._etc" and
    // cannot climb out of the folder.
    for (const Case& c : cases) EXPECT_EQ(vh::base::settings::SectionFile(c.section), c.file);

    ASSERT_TRUE(info.setNumber("~Varnhold", "nViaTilde", 5));
    uint64_t v = 0;
    EXPECT_TRUE(info.getNumber("Varnhold", "nViaTilde", &v));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(info.setNumber("../outside", "nEscape", 1));
    struct stat st;
    // If the section name were used as a path, registry/../outside would be this file; the line
    // after this one finds the renamed file inside the registry.
    EXPECT_EQ(::stat(site.path("outside").c_str(), &st), -1) << "nothing written outside the registry";
    EXPECT_EQ(::stat(site.path("registry/_._outside").c_str(), &st), 0);
}

TEST_F(SettingsTest, StringsSetAndDelete) {
    // Written under the empty section name and read back under null, which are the same section.
    // The double blank and the one at the end belong to the value and must survive.
    ASSERT_TRUE(info.setString("", "sSomeText", "two words  and blanks "));
    std::string s;
    EXPECT_TRUE(info.getString(nullptr, "sSomeText", s));
    EXPECT_EQ(s, "two words  and blanks ");
    // The text has 22 characters and needs 23 bytes with its zero. A buffer that is too small gets
    // an empty string and ERANGE, not a cut text that could pass for the real value.
    char small[8];
    EXPECT_FALSE(info.getString("", "sSomeText", small, sizeof small));
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ERANGE));
    EXPECT_STREQ(small, "");
    char big[64];
    EXPECT_TRUE(info.getString("", "sSomeText", big, sizeof big));
    EXPECT_STREQ(big, "two words  and blanks ");

    ASSERT_TRUE(info.setNumber("Varnhold", "nA", 1));
    ASSERT_TRUE(info.setNumber("Varnhold", "nB", 2));
    ASSERT_TRUE(info.setNumber("Varnhold", "NA", 3));  // replaces nA, whatever its case
    // QHVersion was there from the creation of the site. NA takes over the line of nA, with its
    // own spelling, so a change keeps the order of the file and leaves no second line.
    EXPECT_EQ(readFile(site.path("registry/Varnhold")), "QHVersion 11.0.0\nNA 3\nnB 2\n");
    EXPECT_TRUE(info.delRegField("~Varnhold", "nA"));
    uint64_t v = 0;
    EXPECT_FALSE(info.getNumber("Varnhold", "nA", &v));
    // Deleting a name that is already gone is a failure with ENOENT, unlike the test site's
    // Remove, which accepts it.
    EXPECT_FALSE(info.delRegField("Varnhold", "nA"));
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ENOENT));
}

TEST_F(SettingsTest, BadNamesAndValuesAreRefused) {
    // Each of these would break the line format: a blank or a tab ends the name early, a line
    // break starts another line, and a leading # turns the line into a comment.
    const char* badNames[] = {"", "two words", "tab\tname", "line\nbreak", "#comment"};
    for (const char* n : badNames) {
        EXPECT_FALSE(info.setNumber("Varnhold", n, 1)) << n;
        EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(EINVAL));
    }
    EXPECT_FALSE(info.setNumber("Varnhold", nullptr, 1));
    // Written as it is, this value would add a second line that reads as a setting of its own. The
    // lookup below shows that no part of it was stored.
    EXPECT_FALSE(info.setString("Varnhold", "sText", "a\nnInjected 1"));
    uint64_t v = 0;
    EXPECT_FALSE(info.getNumber("Varnhold", "nInjected", &v));
}

TEST_F(SettingsTest, WithoutASiteEverythingIsAbsent) {
    vh::SetCurrentSiteFolder("/nonexistent/varnhold-site-for-test");
    uint64_t v = 0;
    EXPECT_FALSE(info.getNumber("Varnhold", "QHVersion", &v));
    EXPECT_EQ(info.getLastError(), static_cast<unsigned long>(ENOENT));
    // Writing fails as well: the store does not create a missing site to hold the value.
    EXPECT_FALSE(info.setNumber("Varnhold", "nX", 1));
    vh::SetCurrentSiteFolder(site.folder());
}

TEST_F(SettingsTest, ConcurrentWritersLoseNoValue) {
    // Makes 4 * 15 + 3 * 15 = 105 values in one section file. A writer that put back contents read
    // before another's change would drop that change, and one of the lookups at the end would miss
    // it.
    const int kThreads = 4, kChildren = 3, kEach = 15;
    std::vector<pid_t> kids;
    for (int c = 0; c < kChildren; ++c) {
        // The children are forked before the threads start. A fork copies just the calling thread,
        // so a mutex held by another thread at that moment would stay locked in the child.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit code, since failures recorded in its copy of the test
        // would not reach the parent. It leaves by _exit, so its copy of the fixture does not
        // remove the site the others still use.
        if (pid == 0) {
            TLPlatformInfo mine;
            bool ok = true;
            for (int i = 0; i < kEach; ++i)
                ok = mine.setNumber("Varnhold", ("nChild" + std::to_string(c) + "_" + std::to_string(i)).c_str(),
                                    static_cast<uint64_t>(i)) && ok;
            ::_exit(ok ? 0 : 1);
        }
        kids.push_back(pid);
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            TLPlatformInfo mine;
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(mine.setNumber(
                    "Varnhold", ("nThread" + std::to_string(t) + "_" + std::to_string(i)).c_str(), i));
        });
    // Threads and children must all have finished before the values are read back, or a late write
    // would look like a lost one.
    for (auto& t : ts) t.join();
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            // 99 lies outside the written range of 0 to 14, so it cannot be taken for a stored
            // value.
            uint64_t v = 99;
            EXPECT_TRUE(info.getNumber("Varnhold", ("nThread" + std::to_string(t) + "_" + std::to_string(i)).c_str(), &v));
            EXPECT_EQ(v, static_cast<uint64_t>(i));
        }
    for (int c = 0; c < kChildren; ++c)
        for (int i = 0; i < kEach; ++i) {
            uint64_t v = 99;
            EXPECT_TRUE(info.getNumber("Varnhold", ("nChild" + std::to_string(c) + "_" + std::to_string(i)).c_str(), &v));
            EXPECT_EQ(v, static_cast<uint64_t>(i));
        }
}

TEST_F(SettingsTest, FreshSiteHoldsWhatAMoverNeedsToStart) {
    std::string s;
    EXPECT_TRUE(info.getString("", "sProductVersion", s));
    EXPECT_EQ(s, vh::base::kDefaultProductVersion);
    EXPECT_TRUE(info.getString("Varnhold", "QHVersion", s));
    EXPECT_EQ(s, vh::base::kDefaultQHVersion);
    struct stat st;
    EXPECT_EQ(::stat(site.path("locks").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char host[256];
    EXPECT_TRUE(TLPlatformInfo::getVarnholdQHHostName(host, sizeof host));
    EXPECT_STREQ(host, vh::base::kDefaultQuenhostHostName);
    // A second call keeps what is there.
    site.SetString("", "sProductVersion", "12.5");
    // Creating the registry again succeeds and adds nothing over existing values; 12.5 stays and
    // is not set back to the default version.
    EXPECT_TRUE(vh::base::CreateSiteRegistry(site.folder()));
    EXPECT_TRUE(info.getString("", "sProductVersion", s));
    EXPECT_EQ(s, "12.5");
}

TEST_F(SettingsTest, HostFactsComeFromTheBaseSection) {
    const std::string local = vh::base::LocalHostName();
    // With no name stored, both host questions are answered with the local host name, and the
    // client name passed in does not change that.
    EXPECT_EQ(TLPlatformInfo::getClientHostName("anyclient"), local);
    EXPECT_STREQ(TLPlatformInfo::getPhysicalMachine(), local.c_str());
    EXPECT_EQ(TLPlatformInfo::IsCloudLaptopClient(), 0);
    site.SetString("", "sClientHostName", "mediaserver1");
    site.SetString("", "sPhysicalMachineName", "physical7");
    site.SetNumber("", "bCloudLaptopClient", 1);
    char buf[32];
    EXPECT_TRUE(TLPlatformInfo::getClientHostName("anyclient", buf, sizeof buf));
    EXPECT_STREQ(buf, "mediaserver1");
    // The stored name has 12 letters and needs 13 bytes, so a buffer of 4 makes the call fail.
    char tiny[4];
    EXPECT_FALSE(TLPlatformInfo::getClientHostName("anyclient", tiny, sizeof tiny));
    // The first call above returned the local name, so this answer shows that the setting is
    // looked up again and not remembered.
    EXPECT_STREQ(TLPlatformInfo::getPhysicalMachine(), "physical7");
    EXPECT_EQ(TLPlatformInfo::IsCloudLaptopClient(), 1);
}

TEST(TempSiteTest, ChildProcessesFindTheSiteAndTheFolderGoesAway) {
    std::string folder;
    {
        // The block ends the life of the site, so the checks after it see what its destructor
        // leaves: no folder, no environment variable and no current site.
        vh::test::TempSite site;
        folder = site.folder();
        EXPECT_EQ(vh::CurrentSiteFolder(), folder);
        // Child processes that start another program do not share the current site in memory, so
        // the variable is how the folder reaches them.
        const char* env = std::getenv("VARNHOLD_SITE");
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(folder, env);
        site.SetNumber("Varnhold", "nFromTest", 3);
        uint64_t v = 0;
        EXPECT_TRUE(site.GetNumber("Varnhold", "nFromTest", &v));
        EXPECT_EQ(v, 3u);
        site.Remove("Varnhold", "nFromTest");
        site.Remove("Varnhold", "nFromTest");  // absent: no failure
        EXPECT_FALSE(site.GetNumber("Varnhold", "nFromTest", &v));
    }
    struct stat st;
    EXPECT_NE(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(std::getenv("VARNHOLD_SITE"), nullptr);
    EXPECT_EQ(vh::CurrentSiteFolder(), "");
}

}  // namespace
