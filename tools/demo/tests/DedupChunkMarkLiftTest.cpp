// A chunk marked bad because its metadata file was not as the site recorded it, read
// again once the file is back: the restore that proves the file against the record lifts
// the chunk's mark, so that later backups link to its objects again, except objects that
// were found damaged on their own (their mark, their container's, their volume's). A file
// still not as recorded lifts nothing, nor does the proof lift a mark of another cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupStoreChecks.h"
#include "tools/demo/tests/DemoFixture.h"

namespace vh {
namespace demo {
namespace test {
namespace {

namespace fs = std::filesystem;

class DedupChunkMarkLift : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout = DemoBackupRestore::Layout();
        layout.mountPathRoomMB = 32;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }

    bool DedupBackup(BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = 1;
        req.dedup = true;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
    uint32_t Engine() {
        DedupLibraryInfo lib;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
        return lib.engineId;
    }
    std::set<uint64_t> ChunkMarks(uint32_t engine) {
        std::set<uint64_t> out;
        for (const auto& m : vh::site::DedupBadMarks(*site.site, engine))
            if (m.kind == "chunk") out.insert(m.value);
        return out;
    }
    // The ids of the committed primaries of `chunk` that are bad (or good).
    std::set<uint64_t> Primaries(uint32_t engine, uint64_t chunk, bool bad) {
        std::set<uint64_t> out;
        for (const auto& p : vh::site::DedupPrimaries(*site.site, engine))
            if (p.committed && p.record.ChunkId == chunk && p.bad == bad) out.insert(p.record.Id);
        return out;
    }
    size_t CommittedPrimaries(uint32_t engine) {
        size_t n = 0;
        for (const auto& p : vh::site::DedupPrimaries(*site.site, engine)) n += p.committed ? 1 : 0;
        return n;
    }
};

TEST_F(DedupChunkMarkLift, AProvenReadOfTheChunkLiftsItsMarkButNotOwnDamage) {
    enum class Own { None, PrimaryMark, Container, Volume, OtherCause };
    const struct {
        const char* name;
        bool putBack;  // the metadata file is as written again before the second restore
        Own own;       // damage of their own some primaries of the chunk also carry
    } cases[] = {
        {"metadata file put back", true, Own::None},
        {"put back, one primary marked of its own", true, Own::PrimaryMark},
        {"put back, one primary's container damaged", true, Own::Container},
        {"put back, the volume marked of its own", true, Own::Volume},
        {"put back, the chunk also marked for a damaged tag", true, Own::OtherCause},
        {"metadata file still changed", false, Own::None},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        // Each case starts from a site of its own.
        site.site.reset();
        vh::site::Site::CloseCurrent();
        std::error_code ec;
        fs::remove_all("site", ec);
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, Layout(), site, why)) << why;

        BackupResult first;
        ASSERT_TRUE(DedupBackup(first, why)) << why;
        const uint32_t engine = Engine();
        ASSERT_NE(0u, engine);
        std::set<uint64_t> chunks;
        for (const auto& p : vh::site::DedupPrimaries(*site.site, engine))
            if (p.committed) chunks.insert(p.record.ChunkId);
        ASSERT_FALSE(chunks.empty());
        const uint64_t chunk = *chunks.begin();
        const fs::path meta =
            vh::test::DedupChunkFolder("site", chunk) / ("CHUNK_META_DATA_" + std::to_string(chunk));
        ASSERT_TRUE(fs::exists(meta)) << meta;
        std::vector<char> original;
        {
            std::ifstream in(meta, std::ios::binary);
            original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_GT(original.size(), 200u);
        std::vector<char> changed = original;
        changed[changed.size() / 2] ^= 0x01;
        std::ofstream(meta, std::ios::binary | std::ios::trunc).write(changed.data(), changed.size());

        RestoreResult restored;
        const std::string failedTarget = "failed" + std::to_string(round);
        EXPECT_FALSE(Restore(failedTarget, restored, why)) << "the changed metadata file was read";
        EXPECT_NE(std::string::npos, why.find("not the chunk this site recorded")) << why;
        ASSERT_EQ(1u, ChunkMarks(engine).count(chunk)) << "the chunk was not marked";
        const std::set<uint64_t> all = Primaries(engine, chunk, true);
        ASSERT_FALSE(all.empty());
        ASSERT_TRUE(Primaries(engine, chunk, false).empty()) << "a primary of the marked chunk is still good";

        // Damage of their own keeps primaries bad: a primary's own mark, the damage its
        // mark records of its container, a mark of the volume itself.
        std::set<uint64_t> ownBad;
        if (c.own == Own::PrimaryMark) {
            // A primary marked of its own, outside any container found damaged.
            const uint64_t id = *all.begin();
            site.site->db().Exec("INSERT INTO sidb_bad_marks (engine_id, kind, value) VALUES (?, 'primary', ?)",
                                 {engine, id});
            ownBad.insert(id);
            ASSERT_LT(ownBad.size(), all.size());
        } else if (c.own == Own::Container) {
            CSIDBClientApi client;
            ASSERT_EQ(0, client.ConnectByEngineId(engine));
            const std::vector<uint64_t> prims(1, *all.begin());
            ASSERT_EQ(0, client.StoreBadChunkInfo(nullptr, nullptr, &prims));
            ownBad.insert(*all.begin());
            bool damaged = false;
            for (const auto& ct : vh::site::DedupContainers(*site.site, engine)) {
                if (ct.ChunkId != chunk || !ct.Damaged) continue;
                damaged = true;
                for (const auto& p : vh::site::DedupPrimaries(*site.site, engine))
                    if (p.record.ChunkId == chunk && static_cast<uint32_t>(p.record.ObjectOffset >> 32) == ct.Container)
                        ownBad.insert(p.record.Id);
            }
            ASSERT_TRUE(damaged) << "the primary's mark did not record its container damaged";
        } else if (c.own == Own::Volume) {
            CSIDBClientApi client;
            ASSERT_EQ(0, client.ConnectByEngineId(engine));
            std::set<uint32_t> vols;
            for (const auto& p : vh::site::DedupPrimaries(*site.site, engine))
                if (p.record.ChunkId == chunk) vols.insert(p.record.Vol);
            ASSERT_EQ(1u, vols.size());
            const std::vector<uint32_t> v(vols.begin(), vols.end());
            ASSERT_EQ(0, client.StoreBadChunkInfo(&v, nullptr, nullptr));
            ownBad = all;
        } else if (c.own == Own::OtherCause) {
            // A mark the proof of the metadata file does not refute (as a tag found
            // damaged in the chunk gives): the chunk stays marked.
            CSIDBClientApi client;
            ASSERT_EQ(0, client.ConnectByEngineId(engine));
            const std::vector<uint64_t> chunkList(1, chunk);
            ASSERT_EQ(0, client.StoreBadChunkInfo(nullptr, &chunkList, nullptr));
        }

        if (c.putBack) std::ofstream(meta, std::ios::binary | std::ios::trunc).write(original.data(), original.size());
        const std::string target = "restored" + std::to_string(round);
        const bool again = Restore(target, restored, why);
        if (c.own == Own::OtherCause) {
            EXPECT_TRUE(again) << why;
            EXPECT_EQ(1u, ChunkMarks(engine).count(chunk)) << "a mark of another cause was lifted";
            EXPECT_EQ(all, Primaries(engine, chunk, true));
            continue;
        }
        if (!c.putBack) {
            EXPECT_FALSE(again);
            EXPECT_EQ(1u, ChunkMarks(engine).count(chunk)) << "a read that proved nothing lifted the mark";
            EXPECT_EQ(all, Primaries(engine, chunk, true));
            continue;
        }
        ASSERT_TRUE(again) << why;
        EXPECT_EQ(Snapshot("source"), Snapshot(target));
        EXPECT_EQ(0u, ChunkMarks(engine).count(chunk)) << "the proven chunk is still marked";
        EXPECT_EQ(ownBad, Primaries(engine, chunk, true)) << "bad primaries after the proven read";
        for (const auto& m : vh::site::DedupBadMarks(*site.site, engine)) {
            if (m.kind == "primary") {
                EXPECT_EQ(1u, ownBad.count(m.value)) << m.value;
            }
            if (m.kind == "volume") {
                EXPECT_EQ(Own::Volume, c.own) << "a volume mark outlived the chunk mark it located";
            }
        }

        // The next backup of the same tree links to the chunk's good objects again: it
        // stores anew only those still bad (on a marked volume, those of its other chunks too).
        const size_t before = CommittedPrimaries(engine);
        size_t badBefore = 0;
        for (const auto& p : vh::site::DedupPrimaries(*site.site, engine)) badBefore += p.committed && p.bad ? 1 : 0;
        BackupResult second;
        ASSERT_TRUE(DedupBackup(second, why)) << why;
        if (ownBad.empty()) {
            EXPECT_EQ(before, CommittedPrimaries(engine)) << "the second backup stored objects anew";
            EXPECT_LT(second.backup.containerBytes * 100, first.backup.containerBytes);
        } else {
            EXPECT_LE(CommittedPrimaries(engine), before + badBefore);
            EXPECT_GE(badBefore, ownBad.size());
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh
