// A deduplicated backup to a store on cloud storage: objects become readable there only
// once their files are closed, so the database may see the commit of new primaries only
// after the chunk's files were closed. Checked inside the database's commit hook against
// the file-system calls the store made on the cloud mount path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/CallLog.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

constexpr int kCloudAf = 41;

class DedupCloudCommit : public DedupMoverTest {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPathType = 7;  // cloud
        return spec;
    }
    void TearDown() override {
        vh::site::SetDedupCommitHook(nullptr);
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        DedupMoverTest::TearDown();
    }

    // The files under `folder` that are open at this moment, by the calls made so far.
    static std::vector<std::string> OpenFilesUnder(const std::string& folder) {
        std::map<std::string, int> open;
        for (const vh::fs::FsCall& call : vh::fs::CallLog::Snapshot()) {
            if (call.path.compare(0, folder.size(), folder) != 0) continue;
            if (call.op == vh::fs::FsOp::Open) ++open[call.path];
            if (call.op == vh::fs::FsOp::Close && open[call.path] > 0) --open[call.path];
        }
        std::vector<std::string> out;
        for (const auto& kv : open)
            if (kv.second > 0) out.push_back(kv.first);
        return out;
    }
};

TEST_F(DedupCloudCommit, ChunkFilesAreClosedBeforeTheDatabaseSeesTheCommit) {
    DedupTestMover mover(true, true);
    ASSERT_EQ(0, mover.Init(Params(true), nullptr)) << mover.getErrorString();
    ASSERT_EQ(0, CreateArchiveFile(mover, kCloudAf)) << mover.getErrorString();
    ASSERT_TRUE(mover.m_bWebStorage);
    ASSERT_NE(nullptr, mover.m_pSIFS);
    ASSERT_EQ(CFSInitParams::FS_TYPE_CLOUD, mover.m_pSIFS->GetFileInitParams().iType);
    const std::string metaFile = mover.m_pSIFS->GetMetaDataFileName();
    const std::string chunkFolder = metaFile.substr(0, metaFile.rfind('/') + 1);

    struct Seen {
        size_t entries = 0;
        std::vector<std::string> openFiles;
        std::vector<uint64_t> containerSizes;  // of each committed object's container
        std::vector<uint64_t> needed;          // offset + footprint of each committed object
    };
    std::vector<Seen> commits;
    vh::site::SetDedupCommitHook([&](uint32_t engine, const std::vector<SIDBCommitPrimaryData>& list) {
        Seen seen;
        seen.entries = list.size();
        seen.openFiles = OpenFilesUnder(chunkFolder);
        for (const SIDBCommitPrimaryData& d : list) {
            vh::site::DedupPrimary p;
            if (!vh::site::FindDedupPrimary(*site, engine, d.Id, p)) continue;
            const std::string container =
                chunkFolder + SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(d.ObjectOffset >> 32));
            seen.containerSizes.push_back(ReadWholeFile(container).size());
            seen.needed.push_back((d.ObjectOffset & 0xFFFFFFFFu) + p.record.Size + 96ull * (p.record.TagHdrs + 2));
        }
        commits.push_back(seen);
    });
    vh::fs::CallLog::Clear();
    vh::fs::CallLog::Enable(true);

    StreamBuilder s(kCloudAf);
    s.FileHeader();
    for (uint32_t i = 0; i < 5; ++i) s.DedupObject(3000 + 100 * i, 30 + i, 2).Text("plain");
    ASSERT_EQ(0, WriteOneBuffer(mover, kCloudAf, s.Buffer())) << mover.getErrorString();
    ASSERT_THAT(OpenFilesUnder(chunkFolder), ::testing::Not(::testing::IsEmpty()))
        << "the chunk's files are open while it is written";
    EXPECT_TRUE(commits.empty()) << "a cloud store commits only at chunk close";
    ASSERT_EQ(0, mover.Close(kCloudAf, nullptr)) << mover.getErrorString();
    ASSERT_EQ(0, mover.Destroy(nullptr));

    ASSERT_EQ(1u, commits.size());
    EXPECT_EQ(5u, commits[0].entries);
    EXPECT_THAT(commits[0].openFiles, ::testing::IsEmpty()) << "files still open when the commit came";
    ASSERT_EQ(5u, commits[0].needed.size());
    for (size_t i = 0; i < 5; ++i) EXPECT_GE(commits[0].containerSizes[i], commits[0].needed[i]) << i;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) EXPECT_TRUE(p.committed);
}

}  // namespace
}  // namespace test
}  // namespace vh
