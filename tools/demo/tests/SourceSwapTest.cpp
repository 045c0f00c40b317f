// A source another user can change under the backup: entries of a folder that user owns,
// exchanged again and again with links of theirs while root backs up. Whatever moment an
// exchange falls on (between the listing and the look, the look and the open), the entry
// it hits is skipped and named on stderr and the backup exits 3 (incomplete), or exits 0
// when no exchange hit; it never fails as a whole, and everything else is saved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/support/OtherUser.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

// Started as `user`, exchanging each of `pairs` (two names in `folder`) for ever, until
// it is killed.
pid_t StartExchanging(const vh::test::OtherUser& user, const std::string& folder,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(125);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) ::_exit(126);
    for (;;) {
        for (const auto& p : pairs) ::renameat2(dir, p.first.c_str(), dir, p.second.c_str(), RENAME_EXCHANGE);
    }
}

// `snapshot` without the entries below `prefix`.
std::map<std::string, std::string> Without(std::map<std::string, std::string> snapshot, const std::string& prefix) {
    for (auto it = snapshot.begin(); it != snapshot.end();) {
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? snapshot.erase(it) : std::next(it);
    }
    return snapshot;
}

TEST(SourceSwap, AnEntryAnotherUserSwapsForALinkIsSkippedAndNamedAndTheRestIsSaved) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chmod(here.c_str(), 0711));
    const std::string source = here + "/source";
    const std::string site = here + "/site";
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "1", "--seed", "88"}).exitCode);
    ASSERT_EQ(0, ::chmod(source.c_str(), 0755));
    // The other user's folder in the source: folders and files of theirs, and links of
    // theirs to root's own files and folders, to be exchanged with them.
    const std::string theirs = source + "/theirs";
    ASSERT_EQ(0, ::mkdir(theirs.c_str(), 0755));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int k = 0; k < 4; ++k) {
        const std::string n = std::to_string(k);
        ASSERT_EQ(0, ::mkdir((theirs + "/folder" + n).c_str(), 0755));
        std::ofstream(theirs + "/folder" + n + "/inside") << "their file " << n << "\n";
        std::ofstream(theirs + "/file" + n) << std::string(4096, 'x');
        ASSERT_EQ(0, ::symlink(here.c_str(), (theirs + "/to-folder" + n).c_str()));
        ASSERT_EQ(0, ::symlink((here + "/private").c_str(), (theirs + "/to-file" + n).c_str()));
        pairs.push_back({"folder" + n, "to-folder" + n});
        pairs.push_back({"file" + n, "to-file" + n});
    }
    std::ofstream(here + "/private") << "root's own\n";
    ASSERT_EQ(0, std::system(("chown -R -h nobody '" + theirs + "'").c_str()));
    ASSERT_EQ(0, RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"}).exitCode);

    const pid_t exchanger = StartExchanging(nobody, theirs, pairs);
    ASSERT_GT(exchanger, 0);
    // The exchanges run: the names change hands (seen as links now and then).
    bool seen = false;
    for (int look = 0; look < 100000 && !seen; ++look) {
        struct stat st;
        seen = ::lstat((theirs + "/folder0").c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    int exited = 0;
    ASSERT_TRUE(seen) << "the other user's exchanges do not run (" << ::waitpid(exchanger, &exited, WNOHANG) << ", "
                      << exited << ")";
    int incomplete = 0;
    int last = 1;  // the number of the last backup made
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("backup " + std::to_string(run + 2));
        const vh::test::ProgramRun backup = RunDemo({"backup", "--site", site, "--source", source});
        EXPECT_TRUE(backup.exitCode == 0 || backup.exitCode == 3) << backup.output;
        if (backup.exitCode == 0 || backup.exitCode == 3) ++last;
        if (backup.exitCode == 3) {
            ++incomplete;
            EXPECT_TRUE(Contains(backup.output, "not backed up: " + theirs + "/")) << backup.output;
        }
        EXPECT_FALSE(Contains(backup.output, "backup failed")) << backup.output;
    }
    ::kill(exchanger, SIGKILL);
    int status = 0;
    ::waitpid(exchanger, &status, 0);
    std::printf("%d of 10 backups met an exchange\n", incomplete);
    // What the other user's folder does not hold is whole in the last backup.
    const std::string restored = here + "/restored";
    const vh::test::ProgramRun restore =
        RunDemo({"restore", "--site", site, "--target", restored, "--backup", std::to_string(last)});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Without(Snapshot(source), "theirs") == Without(Snapshot(restored), "theirs"));
    std::ifstream kept(here + "/private");
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ("root's own", line) << "the file a link of theirs named was changed";
}

}  // namespace
