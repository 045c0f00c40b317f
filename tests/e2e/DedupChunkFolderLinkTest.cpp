// A link in the place of a deduplicated chunk's folder, in the volume folder, is never
// followed by a restore: wherever it leads (the chunk's own folder moved out of the
// volume, or a copy of it beside), the archive file is not read through it and the
// restore fails; the folder put back, the same restore comes back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupRestoreScenarios.h"

namespace {

class DedupChunkFolderLink : public vh::test::DedupRestoreFixture {};

TEST_F(DedupChunkFolderLink, ARestoreFollowsNoLinkInAChunkFoldersPlace) {
    const uint32_t af = 141;
    const vh::test::RestoreScenario scenario = vh::test::SpanningChunksScenario(af);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, dedup.group.copyId);
    ASSERT_FALSE(parts.empty());
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site->Chunk(parts.front().chunkId, chunk));
    const std::string folder = site->Volume(chunk.volumeId).mountPoint + "/CHUNK_" + std::to_string(chunk.id);
    struct stat st;
    ASSERT_EQ(0, ::lstat(folder.c_str(), &st)) << folder;
    ASSERT_TRUE(S_ISDIR(st.st_mode)) << folder;
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    const std::string outside = std::string(cwd) + "/chunk-folder-moved-out";
    const std::string beside = folder + "-copy";
    ASSERT_EQ(0, std::system(("cp -a '" + folder + "' '" + beside + "'").c_str()));
    const struct Case {
        const char* what;
        std::string movedTo;  // where the folder itself goes ("" : it stays, the link leads to the copy)
        std::string leadsTo;
    } cases[] = {
        {"to the folder moved out of the volume", outside, outside},
        {"to a copy beside it in the volume folder", "", beside},
    };
    const std::string aside = folder + "-aside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, std::rename(folder.c_str(), (c.movedTo.empty() ? aside : c.movedTo).c_str()));
        ASSERT_EQ(0, ::symlink(c.leadsTo.c_str(), folder.c_str()));
        const vh::test::DedupRestored r = Restore(af);
        EXPECT_EQ(-1, r.rc) << "the archive file was read through the link";
        ASSERT_EQ(0, ::unlink(folder.c_str()));
        ASSERT_EQ(0, std::rename((c.movedTo.empty() ? aside : c.movedTo).c_str(), folder.c_str()));
    }
    const vh::test::DedupRestored whole = Restore(af);
    EXPECT_EQ(0, whole.rc) << whole.text;
    vh::test::ExpectRestoredAsSent(vh::test::SentDedupTags(scenario.buffers, af), whole, af);
}

}  // namespace
