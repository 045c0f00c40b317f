// A host process that defines TLlog/InitTLlog itself (here through the log capture) takes
// the place of the library's fallback: lines the library logs reach the host's functions
// and no "DiVeravi.log" is written.
#include "DataMover2/DiVeravi.h"
#include "include/TLlog.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

bool exists(const char* name) {
    struct stat st;
    return ::lstat(name, &st) == 0;
}

TEST(HostLogTest, LibraryLinesReachTheHostsTLlogAndNoFallbackFileAppears) {
    _TlLogDef def{};
    ASSERT_EQ(0, InitTLlog(&def, "DiVeravi", "nDREADER", 4321));
    // The host's InitTLlog filled the definition; the fallback's would have left it alone.
    EXPECT_STREQ("DiVeravi", def.szModule);
    EXPECT_EQ(4321, def.lPid);

    DiVeraviLogStart(&def, "hostlog-tool");
    EXPECT_TRUE(vh::test::LogContains("hostlog-tool: started, process id "));
    const auto lines = vh::test::CapturedLog();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("DiVeravi", lines.back().module);
    EXPECT_EQ(1, lines.back().level);
    EXPECT_FALSE(exists("DiVeravi.log"));
}

}  // namespace
