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
// - Each archive file of a multiplexed chunk is extracted from its own links: damage to
//   an object fails exactly the archive files that name it.
// - A read without a check of the objects says so; --digest names what it takes.
// - A chunk map trailer whose archive-file count contradicts its records is named as
//   damaged; the chunk is still found through its header. A grown chunk metadata index
//   is taken for a damaged one, never for a damaged chunk.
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
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"
#include "DataMover2/SIObjectCheck.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

std::string SitelessFileText(const std::string& path) {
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
        log = SitelessFileText("extract.txt");
        stream = Exists(out) ? SitelessFileText(out) : std::string();
        return rc;
    }

    // Archive file `afId`'s stream: `files` files of three objects each, all objects of
    // one size and tag count (so that any two can trade places in a container) and of
    // seeds of this archive file's own, and `sharedSeed`'s object (when not 0) in file
    // `sharedFile`, which another archive file may send too.
    static std::vector<PipelineBuffer> OwnObjects(uint32_t afId, int files, uint32_t sharedSeed = 0,
                                                  int sharedFile = 0) {
        std::vector<PipelineBuffer> out;
        uint64_t seq = 0;
        for (int f = 0; f < files; ++f) {
            StreamBuilder s(afId, seq);
            s.FileHeader(0, 0, "af" + std::to_string(afId) + "-own-" + std::to_string(f));
            for (uint32_t o = 0; o < 3; ++o) s.DedupObject(24000, afId * 1000 + static_cast<uint32_t>(f) * 3 + o, 2);
            if (f == sharedFile && sharedSeed != 0) s.DedupObject(24000, sharedSeed, 2);
            s.Data(300 + 11 * static_cast<size_t>(f), afId * 100 + static_cast<uint32_t>(f));
            seq += 16;
            PipelineBuffer b;
            b.afileId = afId;
            b.bytes = s.Buffer();
            out.push_back(std::move(b));
        }
        return out;
    }

    // The objects of the store by the archive files whose links name them.
    std::map<std::set<uint32_t>, std::vector<CPrimaryRecord>> ObjectsByNamers() {
        std::map<uint64_t, std::set<uint32_t>> namers;
        for (const auto& r : vh::site::DedupReferences(*site, kEngineId)) namers[r.primaryId].insert(r.afileId);
        std::map<std::set<uint32_t>, std::vector<CPrimaryRecord>> out;
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) out[namers[p.record.Id]].push_back(p.record);
        return out;
    }

    // Where an object's bytes lie: its container in `volume`, and the offset of its start tag.
    static std::string ContainerOf(const std::string& volume, const CPrimaryRecord& p) {
        return volume + "/CHUNK_" + std::to_string(p.ChunkId) + "/" +
               SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(p.ObjectOffset >> 32));
    }
    static int64_t StartOf(const CPrimaryRecord& p) { return static_cast<int64_t>(p.ObjectOffset & 0xFFFFFFFFull); }

    static std::string Bytes(const std::string& path, int64_t at, size_t n) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes(n, '\0');
        in.seekg(at);
        in.read(&bytes[0], static_cast<std::streamsize>(n));
        EXPECT_TRUE(in.good()) << path << " at " << at;
        return bytes;
    }
    static void Put(const std::string& path, int64_t at, const std::string& bytes) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(f.good()) << path << " at " << at;
    }
};

// The command-line reader prints no C++ names or call chains, whatever it met.
void ExpectNoProgramNames(const std::string& log) {
    EXPECT_EQ(std::string::npos, log.find("::")) << log;
    EXPECT_EQ(std::string::npos, log.find("std::")) << log;
}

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

    ASSERT_EQ(0, RunToolWithoutSite("list --volume '" + volume + "' --dedup", "list.txt")) << SitelessFileText("list.txt");
    const std::string listing = SitelessFileText("list.txt");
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
        EXPECT_EQ(1, rc) << SitelessFileText("nodigest.txt");
        EXPECT_NE(std::string::npos, SitelessFileText("nodigest.txt").find("keeps no digest")) << SitelessFileText("nodigest.txt");
        EXPECT_NE(std::string::npos, SitelessFileText("nodigest.txt").find("--digest NAME")) << SitelessFileText("nodigest.txt");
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
    EXPECT_EQ(0, RunToolWithoutSite("list --volume '" + second + "' --dedup", "list.txt")) << SitelessFileText("list.txt");
    EXPECT_NE(std::string::npos, SitelessFileText("list.txt").find("Archive file " + std::to_string(kSecond) + ": "));

    std::string log, stream;
    EXPECT_EQ(1, Extract(second, kSecond, "", log, stream)) << log;
    EXPECT_NE(std::string::npos, log.find("points into volume " + std::to_string(firstVolume))) << log;
    EXPECT_NE(std::string::npos, log.find("V_" + std::to_string(firstVolume) + " is not among the volume folders"))
        << log;
    EXPECT_NE(std::string::npos, log.find("--other-volume")) << log;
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
        const std::string log = SitelessFileText("foreign.txt");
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
    EXPECT_EQ(0, std::system(command.c_str())) << SitelessFileText("own.txt");
}

// Three archive files multiplexed into the same chunks, each with objects of its own
// and two with one object they share. Damage to an object (a changed data byte, two
// objects that traded places, a changed type word of one of its tags, which the
// object's digest does not cover) fails the extract of exactly the archive files whose
// links name it; the others come back as their normal restore.
TEST_F(DedupDrWithoutSite, EachArchiveFileOfASharedChunkFailsOnlyForTheObjectsItNames) {
    const uint32_t kA = 101, kB = 102, kC = 103;
    std::map<uint32_t, std::vector<PipelineBuffer>> perAf;
    // The second sends the shared object after the first has stored and committed it.
    SetSetting("SIDBCommitThreshold", 1);
    perAf[kA] = OwnObjects(kA, 6, 9001, 0);
    perAf[kB] = OwnObjects(kB, 6, 9001, 4);
    perAf[kC] = OwnObjects(kC, 6);
    ASSERT_NO_FATAL_FAILURE(BackUp(perAf));
    std::map<uint32_t, std::string> restored;
    for (const auto& af : perAf) restored[af.first] = Restored(af.first);
    const auto byVolume = ChunksByVolume();
    ASSERT_EQ(1u, byVolume.size());
    int sharedByAll = 0;
    for (const auto& c : byVolume.begin()->second) sharedByAll += c.second.size() == 3 ? 1 : 0;
    ASSERT_GT(sharedByAll, 0) << "a chunk should hold all three archive files";
    const std::string volume = VolumeFolder(static_cast<int>(byVolume.begin()->first));
    auto objects = ObjectsByNamers();
    const std::vector<CPrimaryRecord>& onlyA = objects[{kA}];
    const std::vector<CPrimaryRecord>& onlyB = objects[{kB}];
    const std::vector<CPrimaryRecord>& onlyC = objects[{kC}];
    const std::vector<CPrimaryRecord>& shared = objects[{kA, kB}];
    ASSERT_GE(onlyA.size(), 2u);
    ASSERT_GE(onlyB.size(), 2u);
    ASSERT_GE(onlyC.size(), 2u);
    std::string named;
    for (const auto& o : objects) {
        named += "{";
        for (uint32_t af : o.first) named += std::to_string(af) + " ";
        named += "}: " + std::to_string(o.second.size()) + " objects; ";
    }
    ASSERT_EQ(1u, shared.size()) << named;
    ASSERT_EQ(SIStoredObjectBytes(onlyA.back()), SIStoredObjectBytes(onlyC.front()));
    ASSERT_NO_FATAL_FAILURE(LoseTheRecords());

    constexpr int64_t kHdr = PIPE_LINE_TAG_HEADER_SIZE;
    const int64_t kTypeAt = static_cast<int64_t>(offsetof(_PIPE_LINE_TAG_HEADER, buf_type));
    auto typeWord = [](uint32_t type) {
        std::string word(4, '\0');
        TlStoreBE32(&word[0], type);
        return word;
    };
    struct Change {
        CPrimaryRecord object;
        int64_t at;         // from the object's start tag
        std::string bytes;  // written there; empty: the object trades places with `other`
        CPrimaryRecord other;
    };
    const struct Case {
        const char* what;
        std::vector<Change> changes;
        std::set<uint32_t> failing;
        const char* says;  // in the failing extracts' messages
    } cases[] = {
        {"a data byte of an object only the second names", {{onlyB.front(), 2 * kHdr + 5, "\x5a", {}}}, {kB}, ""},
        {"a data byte of the object the first and second share", {{shared.front(), 2 * kHdr, "\x01", {}}}, {kA, kB},
         ""},
        {"objects named by the first and the third traded places", {{onlyA.back(), 0, "", onlyC.front()}},
         {kA, kC}, ""},
        {"the type word of a tag of an object only the second names",
         {{onlyB.back(), kHdr + kTypeAt, typeWord(0xFF000002u), {}}}, {kB},
         "a tag of type 0xFF000002 that the backup does not send"},
        {"the type word of a tag of an object only the first names",
         {{onlyA.front(), kHdr + kTypeAt, typeWord(0x7u), {}}}, {kA}, "a tag of type 0x7 that the backup does not send"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What the case changes, kept to be put back.
        std::vector<std::pair<std::string, std::pair<int64_t, std::string>>> before;
        for (const Change& change : c.changes) {
            const std::string file = ContainerOf(volume, change.object);
            const int64_t at = StartOf(change.object) + change.at;
            if (!change.bytes.empty()) {
                before.push_back({file, {at, Bytes(file, at, change.bytes.size())}});
                ASSERT_NE(before.back().second.second, change.bytes);
                Put(file, at, change.bytes);
                continue;
            }
            const size_t n = static_cast<size_t>(SIStoredObjectBytes(change.object));
            const std::string otherFile = ContainerOf(volume, change.other);
            const std::string mine = Bytes(file, at, n);
            const std::string theirs = Bytes(otherFile, StartOf(change.other), n);
            before.push_back({file, {at, mine}});
            before.push_back({otherFile, {StartOf(change.other), theirs}});
            Put(file, at, theirs);
            Put(otherFile, StartOf(change.other), mine);
        }
        for (uint32_t af : {kA, kB, kC}) {
            std::string log, stream;
            const int rc = Extract(volume, af, "", log, stream);
            ExpectNoProgramNames(log);
            if (c.failing.count(af) != 0) {
                EXPECT_EQ(1, rc) << "archive file " << af << "\n" << log;
                EXPECT_TRUE(stream.empty()) << "archive file " << af << ": a failed extract leaves no output";
                EXPECT_NE(std::string::npos, log.find(c.says)) << "archive file " << af << "\n" << log;
            } else {
                EXPECT_EQ(0, rc) << "archive file " << af << "\n" << log;
                EXPECT_TRUE(restored[af] == stream) << "archive file " << af << ": differs from its normal restore";
            }
        }
        for (auto it = before.rbegin(); it != before.rend(); ++it) Put(it->first, it->second.first, it->second.second);
    }
}

// Objects read without a check against their signatures are not proven: the reader says
// so, whether the operator said the store signs with no digest ("--digest none") or the
// site records its store so. A digest name the reader cannot check with is refused as
// the name given, with the names it takes, before anything is read.
TEST_F(DedupDrWithoutSite, AReadWithoutACheckSaysSoAndTheDigestNamesAreGiven) {
    std::map<uint32_t, std::vector<PipelineBuffer>> job;
    job[kFirst] = Buffers(kFirst, 1, 4);
    ASSERT_NO_FATAL_FAILURE(BackUp(job));
    const std::string restored = Restored(kFirst);
    const auto byVolume = ChunksByVolume();
    ASSERT_EQ(1u, byVolume.size());
    const std::string volume = VolumeFolder(static_cast<int>(byVolume.begin()->first));
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string extract = "extract --volume '" + volume + "' --dedup --archive-file " + std::to_string(kFirst) +
                                " --out checked.bin";
    const char kUnproven[] = "were read without a check";
    std::string names;
    for (const std::string& name : SIObjectDigestNames()) names += name + ", ";
    names += "none";

    const struct Case {
        const char* what;
        bool withSite;
        const char* storeRecord;  // the site's record of the store's digest
        std::string arguments;
        int exitCode;
        std::vector<std::string> says, saysNot;
    } cases[] = {
        {"--digest none without a site", false, "SHA512", extract + " --digest none", 0,
         {kUnproven, "--digest none: objects read through links are not proven"}, {}},
        {"a site that records the store as none", true, "none", extract, 0, {kUnproven}, {"--digest none"}},
        {"a digest checked with", false, "SHA512", extract + " --digest SHA512", 0, {}, {kUnproven}},
        {"a digest the site records", true, "SHA512", extract, 0, {}, {kUnproven}},
        {"a weak digest", false, "SHA512", extract + " --digest MD5", 1,
         {"--digest MD5 is not a strong digest this build can check objects with; give one of " + names},
         {"error 993", "media", kUnproven}},
        {"a digest no build knows", false, "SHA512", extract + " --digest SHA-1024", 1,
         {"--digest SHA-1024 is not a strong digest", names}, {"error 993", "media"}},
        {"the usage", false, "SHA512", "list", 2, {"--digest NAME is one of " + names}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vh::site::SetDedupStoreDigest(*site, kEngineId, c.storeRecord);
        std::remove("checked.bin");
        const std::string command = std::string(c.withSite ? "" : "env -u VARNHOLD_SITE ") + "'" + tool + "' " +
                                    c.arguments + " > checked.txt 2>&1";
        const int status = std::system(command.c_str());
        const std::string log = SitelessFileText("checked.txt");
        EXPECT_EQ(c.exitCode, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << log;
        for (const std::string& text : c.says) EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
        for (const std::string& text : c.saysNot) EXPECT_EQ(std::string::npos, log.find(text)) << text << "\n" << log;
        if (c.exitCode == 0) {
            EXPECT_TRUE(SitelessFileText("checked.bin") == restored) << "the extracted stream differs from the normal restore";
        } else {
            EXPECT_FALSE(Exists("checked.bin"));
        }
    }
    const int status = std::system(("'" + tool + "' --help > help.txt 2>&1").c_str());
    EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_NE(std::string::npos, SitelessFileText("help.txt").find("--digest NAME is one of " + names)) << SitelessFileText("help.txt");
}

// A chunk map trailer whose count of archive files contradicts the records it holds (a
// count no writer gives, or one that leaves records out, which would make the chunk look
// empty or hold fewer archive files) is named as damaged and fails the listing, as a
// trailer that does not parse does. The extract of the archive file that the chunk's
// header names still finds the chunk: through its header, in its metadata file.
TEST_F(DedupDrWithoutSite, AChunkMapTrailerWhoseCountContradictsItsRecordsIsDamagedAndTheChunkFoundByItsHeader) {
    const uint32_t kAlone = 201, kA = 101, kB = 102, kC = 103;
    std::map<uint32_t, std::vector<PipelineBuffer>> first;
    first[kAlone] = Buffers(kAlone, 1, 30);
    ASSERT_NO_FATAL_FAILURE(BackUp(first));
    std::map<uint32_t, std::vector<PipelineBuffer>> multiplexed;
    multiplexed[kA] = OwnObjects(kA, 12);
    multiplexed[kB] = OwnObjects(kB, 12);
    multiplexed[kC] = OwnObjects(kC, 12);
    ASSERT_NO_FATAL_FAILURE(BackUp(multiplexed));
    std::map<uint32_t, std::string> restored;
    for (uint32_t af : {kAlone, kA, kB, kC}) restored[af] = Restored(af);
    const auto byVolume = ChunksByVolume();
    ASSERT_EQ(1u, byVolume.size());
    const std::string volume = VolumeFolder(static_cast<int>(byVolume.begin()->first));
    // A chunk of the lone archive file that is neither its first nor its last, and a
    // chunk that all three multiplexed ones share.
    std::vector<int64_t> alone;
    int64_t sharedChunk = 0;
    for (const auto& c : byVolume.begin()->second) {
        if (c.second == std::set<int64_t>{kAlone}) alone.push_back(c.first);
        if (c.second.size() == 3 && sharedChunk == 0) sharedChunk = c.first;
    }
    ASSERT_GE(alone.size(), 3u);
    ASSERT_NE(0, sharedChunk);
    const int64_t aloneChunk = alone[1];
    ASSERT_NO_FATAL_FAILURE(LoseTheRecords());

    // The archive file and chunk sequence number a chunk's header names.
    auto headerOf = [&](int64_t chunk, uint32_t& af, unsigned long& seq) {
        const std::string meta = Bytes(volume + "/CHUNK_" + std::to_string(chunk) + "/CHUNK_META_DATA_" +
                                           std::to_string(chunk), 0, 1024);
        unsigned long id = 0;
        ASSERT_EQ(2, std::sscanf(meta.c_str() + meta.find(" FileId "), " FileId %lu \n FileSeqNo %*u \n ChunkSeqNo %lu",
                                 &id, &seq))
            << meta.substr(0, 200);
        af = static_cast<uint32_t>(id);
    };
    const struct Case {
        const char* what;
        int64_t chunk;
        const char* count;
    } cases[] = {
        {"no archive file where the trailer lists one", aloneChunk, "0"},
        {"a count below zero where the trailer lists one", aloneChunk, "-5"},
        {"no archive file where the trailer lists three", sharedChunk, "0"},
        {"a count below zero where the trailer lists three", sharedChunk, "-7"},
        {"one archive file where the trailer lists three", sharedChunk, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The store keeps a chunk's trailer beside its chunk folder.
        const std::string trailer = volume + "/CHUNKMAP_TRAILER_" + std::to_string(c.chunk);
        ASSERT_TRUE(Exists(trailer)) << trailer;
        // The count is changed within the trailer's header area, the records left in place.
        const std::string header = Bytes(trailer, 0, 2048);
        const size_t at = header.find("NumberOfArchFilesInChunk ");
        ASSERT_NE(std::string::npos, at);
        const size_t end = header.find('\n', at);
        std::string changed = header.substr(0, at) + "NumberOfArchFilesInChunk " + c.count + header.substr(end);
        ASSERT_EQ('0', changed.back());
        while (changed.size() > header.size()) changed.pop_back();
        while (changed.size() < header.size()) changed.push_back('0');
        Put(trailer, 0, changed);

        ASSERT_NE(0, RunToolWithoutSite("list --volume '" + volume + "' --dedup", "list.txt"));
        const std::string listing = SitelessFileText("list.txt");
        EXPECT_EQ(1, RunToolWithoutSite("list --volume '" + volume + "' --dedup", "list.txt")) << listing;
        EXPECT_NE(std::string::npos, listing.find("[" + trailer + "]: The chunk map trailer is damaged: its "
                                                  "NumberOfArchFilesInChunk " + c.count))
            << listing;
        EXPECT_EQ(std::string::npos, listing.find("Chunk " + std::to_string(c.chunk) + ": volume")) << listing;
        EXPECT_NE(std::string::npos, listing.find("1 files not read")) << listing;
        ExpectNoProgramNames(listing);

        uint32_t named = 0;
        unsigned long seq = 0;
        ASSERT_NO_FATAL_FAILURE(headerOf(c.chunk, named, seq));
        std::string log, stream;
        EXPECT_EQ(0, Extract(volume, named, "", log, stream)) << "archive file " << named << "\n" << log;
        EXPECT_TRUE(restored[named] == stream) << "archive file " << named << ": differs from its normal restore\n"
                                               << log;
        EXPECT_NE(std::string::npos, log.find("chunk " + std::to_string(c.chunk) + ", whose chunk map trailer could "
                                              "not be read, was found by its chunk header"))
            << log;
        ExpectNoProgramNames(log);
        Put(trailer, 0, header);
    }
    EXPECT_EQ(0, RunToolWithoutSite("list --volume '" + volume + "' --dedup", "list.txt")) << SitelessFileText("list.txt");
}

// The chunk metadata index only speeds up a seek into a chunk: grown longer than it
// should be (bytes added at its end), it is taken for a damaged index and the chunk is
// read as one whose index is gone, never failed. No message carries the program's names.
TEST_F(DedupDrWithoutSite, AGrownChunkMetadataIndexIsADamagedIndexNotADamagedChunk) {
    std::map<uint32_t, std::vector<PipelineBuffer>> job;
    job[kFirst] = Buffers(kFirst, 1, 12);
    ASSERT_NO_FATAL_FAILURE(BackUp(job));
    const std::string restored = Restored(kFirst);
    const auto byVolume = ChunksByVolume();
    ASSERT_EQ(1u, byVolume.size());
    const std::string volume = VolumeFolder(static_cast<int>(byVolume.begin()->first));
    std::vector<std::string> indexes;
    for (const auto& c : byVolume.begin()->second) {
        const std::string index = volume + "/CHUNK_" + std::to_string(c.first) + "/CHUNK_META_DATA_" +
                                  std::to_string(c.first) + ".idx";
        if (Exists(index)) indexes.push_back(index);
    }
    ASSERT_FALSE(indexes.empty()) << "a chunk of one archive file keeps its metadata index";

    const struct Case {
        const char* what;
        std::string added;
    } cases[] = {
        {"one byte", std::string(1, '\x01')},
        {"an odd run of zeros", std::string(37, '\0')},
        {"a block of text", std::string(4096, 'x')},
        {"a whole index's worth", std::string(65536, '\xff')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> before;
        for (const std::string& index : indexes) {
            before[index] = SitelessFileText(index);
            std::ofstream(index, std::ios::binary | std::ios::app) << c.added;
        }
        std::string log, stream;
        EXPECT_EQ(0, Extract(volume, kFirst, "", log, stream)) << log;
        EXPECT_TRUE(restored == stream) << "the extracted stream differs from the normal restore\n" << log;
        ExpectNoProgramNames(log);
        EXPECT_TRUE(Restored(kFirst) == restored) << "the restore differs from the one before";
        for (const auto& b : before) std::ofstream(b.first, std::ios::binary | std::ios::trunc) << b.second;
    }
}

}  // namespace
