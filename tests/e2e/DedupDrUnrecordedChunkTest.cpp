// The disaster-recovery reader with the site at hand, on a volume folder that holds a
// chunk the site has no record of, claiming an archive file's place: the chunk of an
// earlier backup of the archive file whose records the site dropped, kept aside and put
// back beside (or instead of) the chunk the site now records for that place.
//
// Only the chunk the site records in a place is read for it; any other is refused and
// named. The site's records of the archive file gone, nothing tells the two apart: the
// extract then fails, naming both chunks, and no byte number it gives is negative.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/site/Site.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestPaths.h"

namespace {

namespace unrec_fs = std::filesystem;

constexpr uint32_t kUnrecAf = 331;

std::string UnrecText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DedupDrUnrecordedChunk : public vh::test::DedupMoverTest {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPaths.resize(1);
        return spec;
    }
    void SetUp() override {
        DedupMoverTest::SetUp();
        if (HasFatalFailure()) return;
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    static vh::test::StreamBuilder UnrecStream(uint32_t firstSeed) {
        vh::test::StreamBuilder s(kUnrecAf);
        s.FileHeader(0, 0, "file-0");
        for (uint32_t i = 0; i < 12; ++i) {
            s.DedupObject(20000 + i * 1000, firstSeed + i, 1 + i % 2);
            s.Data(300 + i, firstSeed * 100 + i);
        }
        return s;
    }

    // Runs `drreader extract` of the archive file on `volume` into `out`; its exit status,
    // and its messages in `text`.
    int Extract(const std::string& volume, const std::string& out, std::string& text) {
        const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
        const std::string messages = out + ".txt";
        const std::string command = "'" + tool + "' extract --volume '" + volume + "' --dedup --archive-file " +
                                    std::to_string(kUnrecAf) + " --out '" + out + "' > '" + messages + "' 2>&1";
        const int status = std::system(command.c_str());
        text = UnrecText(messages);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(DedupDrUnrecordedChunk, OnlyTheChunkTheSiteRecordsInAPlaceIsReadForIt) {
    const std::vector<int64_t> first = BackUpArchiveFile(kUnrecAf, UnrecStream(1));
    ASSERT_EQ(1u, first.size());
    const int64_t unrecorded = first[0];
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site->Chunk(unrecorded, chunk));
    const std::string volume = VolumeFolder(static_cast<int>(chunk.volumeId));
    const std::string aside = temp->folder() + "/aside";
    unrec_fs::create_directories(aside);
    const std::vector<std::string> oldFiles = {"CHUNK_" + std::to_string(unrecorded),
                                               "CHUNKMAP_TRAILER_" + std::to_string(unrecorded)};
    for (const std::string& f : oldFiles) unrec_fs::rename(volume + "/" + f, aside + "/" + f);
    // The site forgets the chunk, and the archive file is backed up again of other data.
    site->ForgetChunk(unrecorded);
    site->db().Exec("DELETE FROM sidb_chunk_metadata WHERE chunk_id = ?", {static_cast<int64_t>(unrecorded)});
    const std::vector<int64_t> second = BackUpArchiveFile(kUnrecAf, UnrecStream(500));
    ASSERT_EQ(1u, second.size());
    const int64_t recorded = second[0];
    ASSERT_NE(recorded, unrecorded);
    const std::vector<std::string> newFiles = {"CHUNK_" + std::to_string(recorded),
                                               "CHUNKMAP_TRAILER_" + std::to_string(recorded)};

    std::string text;
    ASSERT_EQ(0, Extract(volume, std::string("unrec-reference.bin"), text)) << text;
    const std::string reference = UnrecText(std::string("unrec-reference.bin"));
    ASSERT_FALSE(reference.empty());
    const std::string unrecordedName = "chunk " + std::to_string(unrecorded);
    const std::string recordedName = "chunk " + std::to_string(recorded);

    const struct {
        const char* name;
        bool oldChunk;       // the unrecorded chunk put in the volume folder
        bool newChunk;       // the recorded chunk left there
        const char* sql;     // a change of the site's records, made for the row and undone after
        int rc;
        const char* named;   // in the messages
        bool extracted;      // the output is the recorded chunk's stream
    } cases[] = {
        {"unrecorded chunk alone", true, false, nullptr, 1, "is no chunk this site recorded", false},
        {"both chunks", true, true, nullptr, 0, "is no chunk this site recorded", true},
        {"recorded chunk in another place", false, true,
         "UPDATE chunk_afiles SET seq_no = seq_no + 1 WHERE afile_id = 331", 1,
         "is not the chunk this site recorded there", false},
        {"records of the archive file lost, both chunks", true, true,
         "UPDATE chunk_afiles SET afile_id = 99331 WHERE afile_id = 331", 1, "also holds", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.oldChunk)
            for (const std::string& f : oldFiles) unrec_fs::copy(aside + "/" + f, volume + "/" + f, unrec_fs::copy_options::recursive);
        if (!c.newChunk)
            for (const std::string& f : newFiles) unrec_fs::rename(volume + "/" + f, temp->folder() + "/" + f);
        if (c.sql != nullptr) site->db().Exec(c.sql);
        const std::string out = "unrec-out.bin";
        unrec_fs::remove(out);
        EXPECT_EQ(c.rc, Extract(volume, out, text)) << text;
        EXPECT_NE(std::string::npos, text.find(c.named)) << text;
        EXPECT_NE(std::string::npos, text.find(c.oldChunk ? unrecordedName : recordedName)) << text;
        EXPECT_EQ(std::string::npos, text.find(" -1")) << text;
        if (c.extracted) {
            EXPECT_TRUE(UnrecText(out) == reference) << "another stream than the recorded chunk's came out";
        } else if (c.sql == nullptr || std::string(c.sql).find("seq_no") != std::string::npos) {
            // Refused before a byte of it is read: no stream of the chunk comes out.
            EXPECT_FALSE(unrec_fs::exists(out));
        }
        if (c.sql != nullptr) {
            if (std::string(c.sql).find("seq_no") != std::string::npos)
                site->db().Exec("UPDATE chunk_afiles SET seq_no = seq_no - 1 WHERE afile_id = 331");
            else
                site->db().Exec("UPDATE chunk_afiles SET afile_id = 331 WHERE afile_id = 99331");
        }
        if (!c.newChunk)
            for (const std::string& f : newFiles) unrec_fs::rename(temp->folder() + "/" + f, volume + "/" + f);
        if (c.oldChunk)
            for (const std::string& f : oldFiles) unrec_fs::remove_all(volume + "/" + f);
    }
}

}  // namespace
