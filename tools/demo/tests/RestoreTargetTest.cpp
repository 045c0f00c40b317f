// Where a restore writes: a target inside one of the site's mount paths (which hold its
// volume folders) is refused before anything is made there, however the path gets
// there ("..", a link); one beside them is no refusal. A restore that fails after it
// began to write says that the target holds a partial tree, and where.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;

namespace {

class RestoreTarget : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 4; }
};

TEST_F(RestoreTarget, ATargetInsideAMountPathIsRefusedBeforeAnythingIsWritten) {
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    const std::vector<vh::site::MountPathRecord> mps = site.site->MountPaths();
    ASSERT_EQ(2u, mps.size());
    const std::string volume = site.site->Volumes(site.mediaGroupId).front().mountPoint;
    ASSERT_TRUE(PathExists(volume)) << volume;
    ASSERT_EQ(0, ::symlink(mps[1].path.c_str(), "link-to-mp2"));
    ASSERT_EQ(0, ::mkdir("elsewhere", 0700));
    const auto mountPaths = [&] { return std::make_pair(Snapshot(mps[0].path), Snapshot(mps[1].path)); };
    const auto before = mountPaths();

    const struct Case {
        std::string target;
        std::string mountPath;  // named in the refusal
    } cases[] = {
        {volume + "/CHUNK_999", mps[0].path},  // would stand where a later chunk goes
        {mps[1].path + "/rr", mps[1].path},
        {mps[0].path, mps[0].path},
        {"elsewhere/../site/mp1/restored", mps[0].path},
        {"link-to-mp2/restored", mps[1].path},
        {"link-to-mp2/new/../restored", mps[1].path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RestoreResult r;
        EXPECT_FALSE(Restore(c.target, r, why));
        EXPECT_NE(std::string::npos, why.find("lies inside " + c.mountPath)) << why;
        EXPECT_TRUE(before == mountPaths()) << "the mount paths changed";
    }
    // Beside the mount paths, in the site folder or with a name that begins like one,
    // the restore goes ahead.
    for (const std::string& target : {site.folder + "/restored", mps[0].path + "-restored"}) {
        SCOPED_TRACE(target);
        RestoreResult r;
        ASSERT_TRUE(Restore(target, r, why)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target));
    }
}

TEST_F(RestoreTarget, AFailedRestoreSaysTheTargetHoldsAPartialTreeAndWhere) {
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    // The last archive file loses its last chunk: those before it come back first.
    const CatalogArchiveFile& last = b.archiveFiles.back();
    const std::vector<vh::site::ChunkAfileRecord> parts = site.site->ArchiveFileChunks(last.id, site.copyId);
    ASSERT_FALSE(parts.empty());
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site.site->Chunk(parts.back().chunkId, chunk));
    const std::string chunkFile =
        site.site->Volume(chunk.volumeId).mountPoint + "/CHUNK_" + std::to_string(chunk.id);
    ASSERT_EQ(0, std::remove(chunkFile.c_str())) << chunkFile;

    RestoreResult r;
    ASSERT_FALSE(Restore("restored", r, why));
    const std::string target = AbsolutePath("restored");
    EXPECT_NE(std::string::npos, why.find("the target folder " + target + " holds a partial tree")) << why;
    EXPECT_NE(std::string::npos, why.find("do not take it for the backup")) << why;
    EXPECT_FALSE(Snapshot("restored").empty()) << "the earlier archive files came back";
}

}  // namespace
