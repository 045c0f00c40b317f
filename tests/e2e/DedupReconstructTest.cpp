// The deduplication database rebuilt from the store's chunks. A backup spans several
// chunks; then the database loses every primary of the store. A reconstruction host
// reads every link of every chunk through the mover's reconstruction reader (the job in
// reconstruction mode, one chunk open at a time) and puts the primaries they name back,
// committed. A second backup of the same data then finds every object in the rebuilt
// database: it writes no container byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupRebuild.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::StreamBuilder;

namespace {

class DedupReconstruct : public vh::test::DedupMoverTest {
protected:
    static constexpr int kAfFirst = 301;
    static constexpr int kAfSecond = 302;

    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    static StreamBuilder MakeStream(int afId) {
        StreamBuilder s(static_cast<uint32_t>(afId));
        s.FileHeader(0, 0, "file-0");
        for (uint32_t i = 0; i < 60; ++i) {
            s.DedupObject(20000 + (i * 7919u) % 30000, 500 + i, 1 + i % 3);
            s.Data(200 + i * 13, 900 + i);
            if (i % 10 == 9) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    // Bytes of every container file of the store.
    uint64_t ContainerBytes() {
        uint64_t total = 0;
        for (uint32_t mp : dedup.disk.mountPathIds) {
            const fs::path root = site->MountPath(static_cast<int>(mp)).path;
            if (!fs::exists(root)) continue;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                if (e.is_regular_file() && name.rfind("SFILE_CONTAINER_", 0) == 0) total += e.file_size();
            }
        }
        return total;
    }

    // Every link of every chunk of `afId`, read as a reconstruction host reads them.
    std::vector<SILinkHdr> ReadAllLinks(int afId, size_t chunks) {
        std::vector<SILinkHdr> out;
        for (size_t c = 0; c < chunks; ++c) {
            DataMoverSingleInstancer mover(true, false);
            EXPECT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
            EXPECT_EQ(0, mover.Open(Job().OpenParams(static_cast<uint32_t>(afId)))) << mover.getErrorString();
            const auto records = site->ArchiveFileChunks(afId, dedup.group.copyId);
            EXPECT_EQ(chunks, records.size());
            if (records.size() != chunks) return out;
            // Positioning on the chunk's first byte opens it.
            EXPECT_EQ(0, mover.Seek(records[c].physicalOffset, false)) << mover.getErrorString();
            mover.SetDataMoverJobMode(DM_JOBMODE_DDB_RECON_READER, true);
            EXPECT_EQ(0, mover.InitializeDedupDBReconstructorLinkReader()) << "chunk " << c;
            std::vector<char> buffer(50 * 304 + 100);
            bool end = false;
            while (!end) {
                int used = 0, count = 0;
                if (mover.GetDedupDBReconstructorLinks(buffer.data(), static_cast<int>(buffer.size()), used, count,
                                                       end) != 0) {
                    ADD_FAILURE() << "chunk " << c << ": " << mover.getErrorString();
                    break;
                }
                for (int k = 0; k < count; ++k) {
                    SILinkHdr link;
                    std::memcpy(&link, buffer.data() + 304 * k + 96, sizeof link);
                    out.push_back(link);
                }
            }
            EXPECT_EQ(0, mover.DeInitializeDedupDBReconstructorLinkReader());
            mover.Close(afId, nullptr);
            mover.Destroy(nullptr);
        }
        return out;
    }
};

TEST_F(DedupReconstruct, RebuiltDatabaseLetsTheSecondBackupWriteNoContainerBytes) {
    const StreamBuilder first = MakeStream(kAfFirst);
    const std::vector<int64_t> chunks = BackUpArchiveFile(kAfFirst, first);
    ASSERT_GE(chunks.size(), 2u) << "1 MB chunks";
    const std::vector<vh::site::DedupPrimary> before = vh::site::DedupPrimaries(*site, kEngineId);
    ASSERT_EQ(first.Objects().size(), before.size());
    const uint64_t containerBytes = ContainerBytes();
    ASSERT_GT(containerBytes, 0u);

    vh::site::WipeDedupPrimaries(*site, kEngineId);
    ASSERT_TRUE(vh::site::DedupPrimaries(*site, kEngineId).empty());

    const std::vector<SILinkHdr> links = ReadAllLinks(kAfFirst, chunks.size());
    ASSERT_EQ(first.Objects().size(), links.size());
    std::set<uint64_t> ids;
    for (const SILinkHdr& l : links) {
        EXPECT_EQ(kEngineId, l.EngineId);
        vh::site::RestoreDedupPrimary(*site, kEngineId, l.Primary);
        ids.insert(l.Primary.Id);
    }
    const std::vector<vh::site::DedupPrimary> rebuilt = vh::site::DedupPrimaries(*site, kEngineId);
    ASSERT_EQ(ids.size(), rebuilt.size());
    for (const vh::site::DedupPrimary& p : before) {
        vh::site::DedupPrimary again;
        ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngineId, p.record.Id, again)) << p.record.Id;
        EXPECT_TRUE(again.committed);
        EXPECT_EQ(0, std::memcmp(&p.record, &again.record, sizeof p.record)) << p.record.Id;
    }

    const StreamBuilder second = MakeStream(kAfSecond);
    ASSERT_FALSE(BackUpArchiveFile(kAfSecond, second).empty());
    EXPECT_EQ(containerBytes, ContainerBytes()) << "every object of the second backup was found";
    EXPECT_EQ(ids.size(), vh::site::DedupPrimaries(*site, kEngineId).size());
}

}  // namespace
