// Disaster recovery of deduplicated volumes when nothing but the volume folders is left:
// no site, no database, no media manager. The command-line reader runs without a site
// (VARNHOLD_SITE unset) and resolves every link from the volume folders it is given,
// since a link names its object by volume, chunk and container number.
//
// - A multiplexed backup (three archive files interleaved in the same chunks, sharing
//   objects) is listed and each of its archive files extracted, byte for byte as the
//   normal restore gave it before the site was lost.
// - An archive file whose links point into the containers of another volume fails to
//   extract with an error that names that volume, until that volume's folder is named
//   as a further volume folder; then it extracts as it restored.
// - Run with the site at hand, the reader refuses a volume folder that lies in another
//   site's folder, even one named as this site's volume and holding the same bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/site/Site.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The command-line reader as an operator runs it after the loss: no site to find.
int RunToolWithoutSite(const std::string& arguments, const std::string& outputFile) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command = "env -u VARNHOLD_SITE '" + tool + "' " + arguments + " > '" + outputFile + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DedupDrWithoutSite : public vh::test::DedupMoverTest {
protected:
    // One mount path with two volumes: both volume folders lie side by side.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPaths.resize(1);
        spec.disk.volumesPerMountPath = 2;
        return spec;
    }

    void SetUp() override {
        DedupMoverTest::SetUp();
        if (HasFatalFailure()) return;
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    // Archive file `afId`'s stream as pipeline buffers of whole objects; objects of equal
    // seeds are equal in any archive file.
    static std::vector<PipelineBuffer> Buffers(uint32_t afId, uint32_t firstSeed, int files) {
        std::vector<PipelineBuffer> out;
        uint64_t seq = 0;
        for (int f = 0; f < files; ++f) {
            StreamBuilder s(afId, seq);
            s.FileHeader(0, 0, "af" + std::to_string(afId) + "-file-" + std::to_string(f));
            for (uint32_t o = 0; o < 3; ++o) {
                const uint32_t seed = firstSeed + static_cast<uint32_t>(f) * 3 + o;
                s.DedupObject(20000 + (seed * 7919u) % 30000, seed, 1 + seed % 2);
            }
            s.Data(200 + 37 * static_cast<size_t>(f), afId * 100 + static_cast<uint32_t>(f));
            seq += 16;
            PipelineBuffer b;
            b.afileId = afId;
            b.bytes = s.Buffer();
            out.push_back(std::move(b));
        }
        return out;
    }

    // One backup job of the archive files through one mover, their buffers taken in turn.
    void BackUp(const std::map<uint32_t, std::vector<PipelineBuffer>>& perAf) {
        std::vector<uint32_t> ids;
        for (const auto& af : perAf) ids.push_back(af.first);
        RecordArchiveFiles(ids);
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        mover.EnableMux(ids.size() > 1);
        for (uint32_t af : ids) {
            DMArchiveFileInit init = Job().CreateParams(af);
            ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        }
        std::vector<PipelineBuffer> buffers;
        for (size_t i = 0;; ++i) {
            bool any = false;
            for (const auto& af : perAf) {
                if (i >= af.second.size()) continue;
                buffers.push_back(af.second[i]);
                any = true;
            }
            if (!any) break;
        }
        ASSERT_EQ(0, vh::test::SendBuffers(mover, buffers, nullptr, {}, true)) << mover.getErrorString();
        for (uint32_t af : ids) EXPECT_EQ(0, mover.Close(static_cast<int>(af), nullptr)) << af;
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }

    // The archive file as a normal restore hands it out, tag after tag.
    std::string Restored(uint32_t afId) {
        const vh::test::DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(afId));
        EXPECT_EQ(0, r.rc) << "normal restore of " << afId << ": " << r.text;
        std::string out;
        for (const auto& tag : r.tags) out.append(tag.data(), tag.size());
        return out;
    }

    // The committed chunks by volume, with the archive files each holds data of.
    std::map<int64_t, std::map<int64_t, std::set<int64_t>>> ChunksByVolume() {
        std::map<int64_t, std::map<int64_t, std::set<int64_t>>> out;
        for (const vh::site::ChunkRecord& c : site->Chunks(dedup.group.copyId)) {
            if (c.phase != 2) continue;
            std::set<int64_t>& afs = out[static_cast<int64_t>(c.volumeId)][c.id];
            for (const auto& part : site->ChunkArchiveFiles(c.id))
                if (part.physicalSize > 0) afs.insert(part.afileId);
        }
        return out;
    }

    static constexpr uint32_t kFirst = 201;
    static constexpr uint32_t kSecond = 202;

    // Archive file kFirst backed up into one volume, which is then full: kSecond, all of
    // whose objects kFirst stored, goes to the other volume with links into the first
    // one's containers. The two volume folders and the first volume's id.
    void BackUpIntoTwoVolumes(std::string& first, std::string& second, int& firstVolume) {
        std::map<uint32_t, std::vector<PipelineBuffer>> firstJob;
        firstJob[kFirst] = Buffers(kFirst, 1, 4);
        ASSERT_NO_FATAL_FAILURE(BackUp(firstJob));
        auto byVolume = ChunksByVolume();
        ASSERT_EQ(1u, byVolume.size());
        firstVolume = static_cast<int>(byVolume.begin()->first);
        site->SetVolumeFull(firstVolume, true);
        std::map<uint32_t, std::vector<PipelineBuffer>> secondJob;
        secondJob[kSecond] = Buffers(kSecond, 1, 4);
        ASSERT_NO_FATAL_FAILURE(BackUp(secondJob));
        byVolume = ChunksByVolume();
        ASSERT_EQ(2u, byVolume.size());
        for (const auto& v : byVolume)
            if (v.first != firstVolume) second = VolumeFolder(static_cast<int>(v.first));
        first = VolumeFolder(firstVolume);
    }

    // The records of the chunks and the deduplication database go; the site goes too,
    // for the reader, which runs without one.
    void LoseTheRecords() {
        for (const char* table : {"chunk_afiles", "chunks", "sidb_primaries", "sidb_references", "sidb_commits"}) {
            site->db().Exec((std::string("DELETE FROM ") + table).c_str());
        }
        ASSERT_TRUE(site->Chunks().empty());
    }

    // Extracts archive file `af` from `volume` (with `more` arguments); the tool's
    // exit status, its output in `log`, the extracted stream in `stream`.
    int Extract(const std::string& volume, uint32_t af, const std::string& more, std::string& log,
                std::string& stream) {
        const std::string out = "extracted-" + std::to_string(af) + ".bin";
        std::remove(out.c_str());
        // No site says which digest the store signs with: the operator does (unless the
        // case gives its own).
        const std::string digest = more.find("--digest") == std::string::npos ? " --digest SHA512" : "";
        const int rc = RunToolWithoutSite("extract --volume '" + volume + "' --dedup --archive-file " +
                                              std::to_string(af) + " --out " + out + " " + more + digest,
                                          "extract.txt");
        log = ReadFile("extract.txt");
        stream = Exists(out) ? ReadFile(out) : std::string();
        return rc;
    }
};

TEST_F(DedupDrWithoutSite, MultiplexedChunksGiveEveryArchiveFileBackAsItsNormalRestore) {
    // Archive files 102 and 103 repeat objects of 101: their chunks hold links into
    // containers of chunks that other archive files share.
    const std::vector<uint32_t> afs = {101, 102, 103};
    std::map<uint32_t, std::vector<PipelineBuffer>> perAf;
    perAf[101] = Buffers(101, 1, 6);
    perAf[102] = Buffers(102, 7, 6);
    perAf[103] = Buffers(103, 13, 3);
    ASSERT_NO_FATAL_FAILURE(BackUp(perAf));
    std::map<uint32_t, std::string> restored;
    for (uint32_t af : afs) restored[af] = Restored(af);

    const auto byVolume = ChunksByVolume();
    ASSERT_EQ(1u, byVolume.size()) << "one volume holds the job";
    int shared = 0;
    for (const auto& c : byVolume.begin()->second) shared += c.second.size() > 1 ? 1 : 0;
    ASSERT_GT(shared, 0) << "some chunk should hold several archive files";
    const std::string volume = VolumeFolder(static_cast<int>(byVolume.begin()->first));
    ASSERT_NO_FATAL_FAILURE(LoseTheRecords());

    ASSERT_EQ(0, RunToolWithoutSite("list --volume '" + volume + "' --dedup", "list.txt")) << ReadFile("list.txt");
    const std::string listing = ReadFile("list.txt");
    for (uint32_t af : afs) {
        EXPECT_NE(std::string::npos, listing.find("Archive file " + std::to_string(af) + ": ")) << listing;
    }

    // Without the store's digest the objects cannot be proven: the read refuses, saying so.
    {
        std::string log, stream;
        EXPECT_EQ(1, Extract(volume, 102, "--digest MD5", log, stream)) << log;
        EXPECT_NE(std::string::npos, log.find("not a strong digest")) << log;
        const int rc = RunToolWithoutSite("extract --volume '" + volume + "' --dedup --archive-file 102 --out x.bin",
                                          "nodigest.txt");
        EXPECT_EQ(1, rc) << ReadFile("nodigest.txt");
        EXPECT_NE(std::string::npos, ReadFile("nodigest.txt").find("keeps no digest")) << ReadFile("nodigest.txt");
        EXPECT_FALSE(Exists("x.bin"));
    }
    for (uint32_t af : afs) {
        std::string log, stream;
        EXPECT_EQ(0, Extract(volume, af, "", log, stream)) << log;
        EXPECT_EQ(restored[af].size(), stream.size()) << "archive file " << af << "\n" << log;
        EXPECT_TRUE(restored[af] == stream) << "archive file " << af << ": the extracted stream differs from the "
                                            << "normal restore";
    }
}

TEST_F(DedupDrWithoutSite, LinksIntoAnotherVolumeNeedThatVolumesFolder) {
    std::string first, second;
    int firstVolume = 0;
    ASSERT_NO_FATAL_FAILURE(BackUpIntoTwoVolumes(first, second, firstVolume));
    const std::string restored = Restored(kSecond);
    ASSERT_NO_FATAL_FAILURE(LoseTheRecords());

    // Listing needs no link resolved.
    EXPECT_EQ(0, RunToolWithoutSite("list --volume '" + second + "' --dedup", "list.txt")) << ReadFile("list.txt");
    EXPECT_NE(std::string::npos, ReadFile("list.txt").find("Archive file " + std::to_string(kSecond) + ": "));

    std::string log, stream;
    EXPECT_EQ(1, Extract(second, kSecond, "", log, stream)) << log;
    EXPECT_NE(std::string::npos, log.find("points into volume " + std::to_string(firstVolume))) << log;
    EXPECT_NE(std::string::npos, log.find("V_" + std::to_string(firstVolume) + " is not among the volume folders"))
        << log;
    EXPECT_TRUE(stream.empty()) << "a failed extract leaves no output";

    // A folder that is no volume folder is refused before anything is read.
    EXPECT_EQ(1, Extract(second, kSecond, "--other-volume '" + first + "/CHUNK_1'", log, stream)) << log;
    EXPECT_NE(std::string::npos, log.find("is not a volume folder")) << log;
    EXPECT_EQ(2, RunToolWithoutSite("list --volume '" + second + "' --other-volume '" + first + "'", "usage.txt"))
        << "--other-volume goes with --dedup";

    ASSERT_EQ(0, Extract(second, kSecond, "--other-volume '" + first + "'", log, stream)) << log;
    EXPECT_EQ(restored.size(), stream.size()) << log;
    EXPECT_TRUE(restored == stream) << "the extracted stream differs from the normal restore";
}

// Another site's copy of the first volume's folder, under the same name: sites made
// alike number their volumes, chunks and archive files alike, and this one holds the
// same objects, so every check of what was read passes. With the site at hand the
// reader holds each folder it is given against the site's own, naming the folder and
// the site it belongs to, before it reads anything.
TEST_F(DedupDrWithoutSite, AVolumeFolderOfAnotherSiteIsRefusedWithTheSiteAtHand) {
    namespace fs = std::filesystem;
    std::string first, second;
    int firstVolume = 0;
    ASSERT_NO_FATAL_FAILURE(BackUpIntoTwoVolumes(first, second, firstVolume));

    const fs::path otherSite = fs::absolute("other-site");
    fs::create_directories(otherSite);
    { vh::site::Site other(otherSite.string()); }
    struct Case {
        const char* name;
        std::string volume, otherVolume;
    };
    const fs::path otherFirst = otherSite / "mp1" / "TL_MAGNETIC" / fs::path(first).filename();
    const fs::path otherSecond = otherSite / "mp1" / "TL_MAGNETIC" / fs::path(second).filename();
    fs::create_directories(otherFirst.parent_path());
    fs::copy(first, otherFirst, fs::copy_options::recursive);
    fs::copy(second, otherSecond, fs::copy_options::recursive);
    const Case cases[] = {
        {"the further volume folder is the other site's", second, otherFirst.string()},
        {"the volume folder is the other site's", otherSecond.string(), first},
    };
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("foreign.bin");
        const std::string command = "'" + tool + "' extract --volume '" + c.volume + "' --dedup --archive-file " +
                                    std::to_string(kSecond) + " --out foreign.bin --other-volume '" + c.otherVolume +
                                    "' > foreign.txt 2>&1";
        const int status = std::system(command.c_str());
        const std::string log = ReadFile("foreign.txt");
        EXPECT_EQ(1, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << log;
        const std::string named = c.volume == second ? c.otherVolume : c.volume;
        EXPECT_NE(std::string::npos, log.find("[" + named + "] belongs to the site [" + otherSite.string() + "]"))
            << log;
        EXPECT_FALSE(Exists("foreign.bin")) << "nothing was extracted";
    }
    // The site's own folders still extract.
    std::string log, stream;
    const std::string command = "'" + tool + "' extract --volume '" + second + "' --dedup --archive-file " +
                                std::to_string(kSecond) + " --out own.bin --other-volume '" + first +
                                "' > own.txt 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << ReadFile("own.txt");
}

}  // namespace
