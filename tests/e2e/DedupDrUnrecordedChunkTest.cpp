// The disaster-recovery reader with the site at hand, on a volume folder that holds a
// chunk the site has no record of, claiming an archive file's place: the chunk of an
// earlier backup of the archive file whose records the site dropped, kept aside and put
// back beside (or instead of) the chunk the site now records for that place.
//
// Only chunks the site records are read: one it has no record of is refused and named,
// whether or not the site still records the archive file's chunks, and where it does,
// only the chunk it records in a place is read there. Without a site at hand the reader
// has nothing but the media to go by and reads the chunk the media give.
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

    // Runs `drreader extract` of the archive file on `volume` into `out`, with the site at
    // hand or (`withSite` false) without one, as an operator runs it to read media the
    // site does not know; its exit status, and its messages in `text`.
    // `siteFolder`, when given, is the site at hand in place of the test's.
    int Extract(const std::string& volume, const std::string& out, std::string& text, bool withSite = true,
                const std::string& siteFolder = std::string()) {
        const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
        const std::string messages = out + ".txt";
        const std::string site = !withSite            ? "env -u VARNHOLD_SITE "
                                 : siteFolder.empty() ? ""
                                                      : "VARNHOLD_SITE='" + siteFolder + "' ";
        // Without the test's site nothing says which digest the store signs with: the
        // operator does.
        const bool digest = !withSite || !siteFolder.empty();
        const std::string command = site + "'" + tool +
                                    "' extract --volume '" + volume + "' --dedup --archive-file " +
                                    std::to_string(kUnrecAf) + " --out '" + out + "'" +
                                    (digest ? " --digest SHA512" : "") + " > '" + messages + "' 2>&1";
        const int status = std::system(command.c_str());
        text = UnrecText(messages);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Backs the archive file up, keeps its chunk aside (the chunk the site then forgets,
    // its metadata record with it) and backs it up again of other data: the site records
    // the second chunk in the archive file's only place, and has no record of the first.
    // `oldReference` is the archive file as the first chunk gives it, `reference` as the
    // second does.
    void TwoHistoriesOfOnePlace() {
        const std::vector<int64_t> first = BackUpArchiveFile(kUnrecAf, UnrecStream(1));
        ASSERT_EQ(1u, first.size());
        unrecorded = first[0];
        vh::site::ChunkRecord chunk;
        ASSERT_TRUE(site->Chunk(unrecorded, chunk));
        volume = VolumeFolder(static_cast<int>(chunk.volumeId));
        std::string text;
        ASSERT_EQ(0, Extract(volume, "unrec-old-reference.bin", text)) << text;
        oldReference = UnrecText("unrec-old-reference.bin");
        ASSERT_FALSE(oldReference.empty());
        aside = temp->folder() + "/aside";
        unrec_fs::create_directories(aside);
        oldFiles = {"CHUNK_" + std::to_string(unrecorded), "CHUNKMAP_TRAILER_" + std::to_string(unrecorded)};
        for (const std::string& f : oldFiles) unrec_fs::rename(volume + "/" + f, aside + "/" + f);
        // The site forgets the chunk, and the archive file is backed up again of other data.
        site->ForgetChunk(unrecorded);
        site->db().Exec("DELETE FROM sidb_chunk_metadata WHERE chunk_id = ?", {static_cast<int64_t>(unrecorded)});
        const std::vector<int64_t> second = BackUpArchiveFile(kUnrecAf, UnrecStream(500));
        ASSERT_EQ(1u, second.size());
        recorded = second[0];
        ASSERT_NE(recorded, unrecorded);
        ASSERT_FALSE(site->Chunk(unrecorded, chunk));
        const std::vector<vh::site::ChunkAfileRecord> place = site->ChunkArchiveFiles(recorded);
        ASSERT_EQ(1u, place.size());
        seqNo = place[0].seqNo;
        newFiles = {"CHUNK_" + std::to_string(recorded), "CHUNKMAP_TRAILER_" + std::to_string(recorded)};
        ASSERT_EQ(0, Extract(volume, "unrec-reference.bin", text)) << text;
        reference = UnrecText("unrec-reference.bin");
        ASSERT_FALSE(reference.empty());
        ASSERT_NE(reference, oldReference);
    }

    // One row: which chunks lie in the volume folder, and how the site's records of the
    // archive file's chunks stand, as the row's `sql` leaves them (undone after).
    struct UnrecRow {
        const char* name;
        bool oldChunk;     // the unrecorded chunk put in the volume folder
        bool newChunk;     // the recorded chunk left there
        const char* sql;   // a change of the site's records, made for the row and undone after
        const char* undo;
        bool withSite;
    };
    // Runs the row's extract with the volume folder and the site as the row has them, and
    // puts both back; its exit status, messages in `text`, the stream (or "no output") in
    // `stream`.
    int RunRow(const UnrecRow& c, std::string& text, std::string& stream, bool& written) {
        if (c.oldChunk)
            for (const std::string& f : oldFiles)
                unrec_fs::copy(aside + "/" + f, volume + "/" + f, unrec_fs::copy_options::recursive);
        if (!c.newChunk)
            for (const std::string& f : newFiles) unrec_fs::rename(volume + "/" + f, temp->folder() + "/" + f);
        if (c.sql != nullptr) site->db().Exec(c.sql);
        const std::string out = "unrec-out.bin";
        unrec_fs::remove(out);
        const int rc = Extract(volume, out, text, c.withSite);
        written = unrec_fs::exists(out);
        stream = UnrecText(out);
        if (c.undo != nullptr) site->db().Exec(c.undo);
        if (!c.newChunk)
            for (const std::string& f : newFiles) unrec_fs::rename(temp->folder() + "/" + f, volume + "/" + f);
        if (c.oldChunk)
            for (const std::string& f : oldFiles) unrec_fs::remove_all(volume + "/" + f);
        return rc;
    }

    int64_t unrecorded = 0, recorded = 0;
    int64_t seqNo = 0;   // of both chunks in the archive file
    std::string volume, aside, reference, oldReference;
    std::vector<std::string> oldFiles, newFiles;
};

// The site's records of the archive file's chunks moved to another archive file id, and
// put back: the site then records no chunk of the archive file.
const char kUnrecLoseAfile[] = "UPDATE chunk_afiles SET afile_id = 99331 WHERE afile_id = 331";
const char kUnrecKeepAfile[] = "UPDATE chunk_afiles SET afile_id = 331 WHERE afile_id = 99331";
const char kUnrecShiftSeq[] = "UPDATE chunk_afiles SET seq_no = seq_no + 1 WHERE afile_id = 331";
const char kUnrecUnshiftSeq[] = "UPDATE chunk_afiles SET seq_no = seq_no - 1 WHERE afile_id = 331";
const char kUnrecOnPurpose[] = "run drreader without VARNHOLD_SITE";

TEST_F(DedupDrUnrecordedChunk, OnlyTheChunkTheSiteRecordsInAPlaceIsReadForIt) {
    ASSERT_NO_FATAL_FAILURE(TwoHistoriesOfOnePlace());
    const std::string unrecordedName = "chunk " + std::to_string(unrecorded);
    const std::string recordedName = "chunk " + std::to_string(recorded);

    const struct {
        UnrecRow row;
        int rc;
        const char* named;   // in the messages
        bool extracted;      // the output is the recorded chunk's stream
    } cases[] = {
        {{"unrecorded chunk alone", true, false, nullptr, nullptr, true}, 1, "is no chunk this site recorded", false},
        {{"both chunks", true, true, nullptr, nullptr, true}, 0, "is no chunk this site recorded", true},
        {{"recorded chunk in another place", false, true, kUnrecShiftSeq, kUnrecUnshiftSeq, true}, 1,
         "is not the chunk this site recorded there", false},
        // The site that lost its records of the archive file's chunks still knows which
        // chunks it issued: the one it has no record of is refused, never read beside
        // the one it knows.
        {{"records of the archive file lost, both chunks", true, true, kUnrecLoseAfile, kUnrecKeepAfile, true}, 0,
         "is no chunk this site recorded", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.name);
        std::string text, stream;
        bool written = false;
        EXPECT_EQ(c.rc, RunRow(c.row, text, stream, written)) << text;
        EXPECT_NE(std::string::npos, text.find(c.named)) << text;
        EXPECT_NE(std::string::npos, text.find(c.row.oldChunk ? unrecordedName : recordedName)) << text;
        EXPECT_EQ(std::string::npos, text.find(" -1")) << text;
        EXPECT_EQ(std::string::npos, text.find("also holds")) << text;
        if (c.extracted) {
            EXPECT_TRUE(stream == reference) << "another stream than the recorded chunk's came out";
        } else {
            // Refused before a byte of it is read: no stream of the chunk comes out.
            EXPECT_FALSE(written);
        }
    }
}

// A chunk the site has no record of, claiming the archive file's place: with the site at
// hand it is refused and named whether the site records the archive file's chunks or not,
// the extract fails and writes nothing, and the messages say how to read it on purpose;
// the chunk the site records is read. Without a site at hand the chunk is read as its
// media give it; a site database that does not open stops the extract.
TEST_F(DedupDrUnrecordedChunk, AChunkTheSiteHasNoRecordOfIsReadOnlyWithoutTheSite) {
    ASSERT_NO_FATAL_FAILURE(TwoHistoriesOfOnePlace());
    const std::string unrecordedName = "chunk " + std::to_string(unrecorded);
    const std::string oldStream = oldReference;
    const struct {
        UnrecRow row;
        int rc;
        const char* says;            // in the messages ("" for nothing to look for)
        const std::string* stream;   // what comes out; nullptr: nothing is written
    } cases[] = {
        {{"unknown chunk, site records no chunk of the archive file", true, false, kUnrecLoseAfile, kUnrecKeepAfile,
          true},
         1, "is no chunk this site recorded (the site records no chunk of archive file 331)", nullptr},
        {{"unknown chunk, site records another chunk in its place", true, false, nullptr, nullptr, true}, 1,
         "is no chunk this site recorded (the site records chunk", nullptr},
        {{"recorded chunk, site records the archive file", false, true, nullptr, nullptr, true}, 0, "", &reference},
        {{"recorded chunk, site records no chunk of the archive file", false, true, kUnrecLoseAfile, kUnrecKeepAfile,
          true},
         0, "", &reference},
        {{"unknown chunk, no site at hand", true, false, kUnrecLoseAfile, kUnrecKeepAfile, false}, 0, "", &oldStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.name);
        std::string text, stream;
        bool written = false;
        const int rc = RunRow(c.row, text, stream, written);
        EXPECT_EQ(c.rc, rc) << text;
        EXPECT_NE(std::string::npos, text.find(c.says)) << text;
        if (c.stream == nullptr) {
            EXPECT_FALSE(written) << "a refused chunk was written out";
            EXPECT_NE(std::string::npos, text.find(unrecordedName + ", found as chunk " + std::to_string(seqNo) + " of archive file 331")) << text;
            EXPECT_NE(std::string::npos, text.find("it is not read")) << text;
            EXPECT_NE(std::string::npos, text.find(kUnrecOnPurpose)) << text;
            EXPECT_NE(std::string::npos, text.find("holds no chunk of it that the site recorded")) << text;
        } else {
            EXPECT_TRUE(written);
            EXPECT_TRUE(stream == *c.stream) << "another stream than the chunk's came out";
            EXPECT_EQ(std::string::npos, text.find("it is not read")) << text;
            EXPECT_EQ(std::string::npos, text.find(kUnrecOnPurpose)) << text;
        }
    }

    // A site database that is there but does not open is no absent site: the extract
    // stops, saying so and how to read the media without it, and writes nothing.
    const std::string broken = temp->folder() + "/broken-site";
    unrec_fs::create_directories(broken);
    { std::ofstream(broken + "/site.db") << "no database of any site"; }
    for (const std::string& f : oldFiles)
        unrec_fs::copy(aside + "/" + f, volume + "/" + f, unrec_fs::copy_options::recursive);
    for (const std::string& f : newFiles) unrec_fs::rename(volume + "/" + f, temp->folder() + "/" + f);
    std::string text;
    unrec_fs::remove("unrec-out.bin");
    EXPECT_EQ(1, Extract(volume, "unrec-out.bin", text, true, broken)) << text;
    EXPECT_FALSE(unrec_fs::exists("unrec-out.bin"));
    EXPECT_NE(std::string::npos, text.find("the site " + broken + " cannot be opened")) << text;
    EXPECT_NE(std::string::npos, text.find(kUnrecOnPurpose)) << text;
    for (const std::string& f : newFiles) unrec_fs::rename(temp->folder() + "/" + f, volume + "/" + f);
    for (const std::string& f : oldFiles) unrec_fs::remove_all(volume + "/" + f);
}

}  // namespace
