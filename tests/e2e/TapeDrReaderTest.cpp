// Disaster recovery from a tape: a multiplexed backup goes to the tape library through a
// data mover, each archive file is restored once the normal way, and then the site's
// chunk records are lost. The disaster-recovery reader walks the tape in its drive file
// mark by file mark, finds every chunk header and chunk map trailer, lists the chunks
// and archive files the backup committed, and reads an archive file back equal to its
// normal restore. A walk may be bounded by a first and a last file mark. Given NDMP
// information, the reader has no drive of its own and fails cleanly. The command-line
// front end does the same from outside the process, with no site at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/DrReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TapeDriveKey.h"
#include "tests/support/TapeMediumOnBench.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::StreamSpec;

namespace {

const std::vector<uint32_t> kTapeDrArchiveFiles = {501, 502, 503};
constexpr int kTapeMediaType = 1;

typedef std::vector<char> TagStream;

// What one walk found: the chunk map trailers (with their archive files) and the file
// marks of the chunk headers.
struct Walk {
    std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;
    std::vector<long> headerMarks;
    int steps = 0;
    int unknown = 0;   // steps that found nothing they knew
};

std::string TapeDrFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the command-line front end with no site (or, `withSite`, on the test's site, whose
// media manager still knows the volumes), stopped after `seconds` (0: no bound); its exit
// status, its output in `output`.
int RunTool(const std::string& arguments, std::string& output, bool withSite = false, int seconds = 0) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string bound = seconds > 0 ? "timeout -s KILL " + std::to_string(seconds) + " " : "";
    const std::string command = bound + std::string(withSite ? "" : "env -u VARNHOLD_SITE ") + "'" + tool + "' " +
                                arguments + " > tool.txt 2>&1";
    const int status = std::system(command.c_str());
    output = TapeDrFileText("tool.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TapeDrReaderTest : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), kTapeDrArchiveFiles);
        BeforeBackup();
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec());
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        for (const vh::site::ChunkRecord& c : site->Chunks(lib.group.copyId)) {
            if (c.phase != 2) continue;
            committed[c.id] = c;
            for (const vh::site::ChunkAfileRecord& a : site->ChunkArchiveFiles(c.id)) parts[c.id][a.afileId] = a;
        }
        ASSERT_GE(committed.size(), 3u);
        volumeId = int(committed.begin()->second.volumeId);
        // The tape goes to the drive of a machine that knows nothing of the backup.
        drivePath = vh::test::LoadMediumOnBench(*site, volumeId, temp->path("drmachine")).path();
    }
    virtual void BeforeBackup() {}
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 43;
        spec.archiveFiles = kTapeDrArchiveFiles;
        spec.bytesPerArchiveFile = 1024 * 1024;
        return spec;
    }

    // A normal restore of one archive file, tag by tag as a reader hands them out.
    TagStream Restore(uint32_t af) {
        DataMoverBase reader;
        EXPECT_EQ(0, reader.Init(Job().InitParams(false), nullptr)) << reader.getErrorString();
        EXPECT_EQ(0, reader.Open(Job().OpenParams(af))) << reader.getErrorString();
        TagStream out;
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE);
        for (int guard = 0; guard < 1000000; ++guard) {
            const int n = reader.ReadOneTagHeaderAndData(buffer.data());
            if (n == 0) break;
            if (n < 0) {
                ADD_FAILURE() << "restore of " << af << " failed: " << reader.getErrorString();
                break;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        }
        reader.Destroy(nullptr);
        return out;
    }

    // The backup database loses every chunk record.
    void ForgetChunks() {
        site->db().Exec("DELETE FROM chunk_afiles", {});
        site->db().Exec("DELETE FROM chunks", {});
        ASSERT_TRUE(site->Chunks().empty());
    }

    void Start(DiVeraviHesk& reader, int startMark, int endMark = -1) {
        reader.SetAccessPath(drivePath.c_str());
        reader.SetMediaType(kTapeMediaType);
        reader.SetReadBlockSize(64);
        reader.SetStartFileMarker(startMark);
        reader.SetEndFileMarker(endMark);
        ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_REGULAR));
        ASSERT_EQ(0, reader.InitRestoreMedia(0)) << reader.GetDataMover()->getErrorString();
        ASSERT_EQ(0, reader.StartCatalogOperation(0)) << reader.GetDataMover()->getErrorString();
    }

    static Walk WalkTape(DiVeraviHesk& reader) {
        Walk walk;
        for (; walk.steps < 10000; ++walk.steps) {
            std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
            bool done = false;
            EXPECT_EQ(0, reader.GetChunkInformation(*meta, done)) << reader.GetDataMover()->getErrorString();
            if (done) return walk;
            if (meta->MetaDataType == DR_METADATA_NONE) ++walk.unknown;
            if (meta->MetaDataType == DR_METADATA_CHUNK_HEADER_OTHER)
                walk.headerMarks.push_back(long(meta->ChunkDetails.CurrentFileMarker));
            if (meta->MetaDataType == DR_METADATA_CHUNK_MAP_TRAILER) walk.trailers.push_back(std::move(meta));
        }
        ADD_FAILURE() << "the walk did not end";
        return walk;
    }

    std::map<int64_t, vh::site::ChunkRecord> committed;
    std::map<int64_t, std::map<int64_t, vh::site::ChunkAfileRecord>> parts;
    int volumeId = 0;
    std::string drivePath;
};

// The whole tape: every committed chunk is found at its file mark with its archive files,
// offsets and sizes, and each archive file reads back equal to its normal restore.
TEST_F(TapeDrReaderTest, TheWalkByFileMarksListsEveryChunkAndReadsArchiveFilesBack) {
    std::map<uint32_t, TagStream> restored;
    for (uint32_t af : kTapeDrArchiveFiles) restored[af] = Restore(af);
    ForgetChunks();

    DiVeraviHesk reader;
    Start(reader, 2);
    const Walk walk = WalkTape(reader);
    ASSERT_EQ(committed.size(), walk.trailers.size());
    ASSERT_EQ(committed.size(), walk.headerMarks.size());
    for (const auto& t : walk.trailers) {
        const _DiVeraviChunkInfo& c = t->ChunkDetails;
        SCOPED_TRACE("chunk " + std::to_string(c.ChunkId));
        ASSERT_EQ(1u, committed.count(c.ChunkId));
        const vh::site::ChunkRecord& want = committed.at(c.ChunkId);
        EXPECT_EQ(volumeId, c.VolumeId);
        EXPECT_EQ(want.fileMarker, long(c.CurrentFileMarker)) << "the trailer follows its chunk";
        EXPECT_EQ(want.physicalSize, c.PhysicalChunkSize);
        ASSERT_EQ(parts.at(c.ChunkId).size(), t->ArchiveInfoList.size());
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            ASSERT_EQ(1u, parts.at(c.ChunkId).count(a.ArchFileId)) << a.ArchFileId;
            const vh::site::ChunkAfileRecord& p = parts.at(c.ChunkId).at(a.ArchFileId);
            EXPECT_EQ(p.physicalOffset, a.PhysicalOffsetForChunk);
            EXPECT_EQ(p.physicalSize, a.PhysicalSizeInChunk);
            EXPECT_EQ(p.logicalSize, a.LogicalSizeInChunk);
        }
    }
    std::set<long> headers(walk.headerMarks.begin(), walk.headerMarks.end());
    for (const auto& c : committed) EXPECT_EQ(1u, headers.count(long(c.second.fileMarker - 1))) << c.first;

    for (uint32_t af : kTapeDrArchiveFiles) {
        const TagStream back = vh::test::ReadBackArchiveFile(reader, walk.trailers, af);
        EXPECT_EQ(restored.at(af).size(), back.size()) << af;
        EXPECT_TRUE(restored.at(af) == back) << "archive file " << af << " differs from its normal restore";
    }
    reader.Destroy();
}

// A walk from the second chunk's header up to (not including) the file after its trailer
// finds that chunk alone.
TEST_F(TapeDrReaderTest, AWalkBetweenTwoFileMarksSeesOnlyWhatLiesThere) {
    auto second = std::next(committed.begin());
    const int mark = int(second->second.fileMarker);
    ForgetChunks();
    DiVeraviHesk reader;
    Start(reader, mark, mark + 2);
    const Walk walk = WalkTape(reader);
    EXPECT_EQ(2, walk.steps);
    ASSERT_EQ(1u, walk.trailers.size());
    EXPECT_EQ(second->first, walk.trailers[0]->ChunkDetails.ChunkId);
    EXPECT_EQ(std::vector<long>{mark - 1}, walk.headerMarks);
    reader.Destroy();
}

// The command line: `list` names every chunk with its file marks and every
// archive file, `extract` writes one archive file as its normal restore gave it, and a
// walk bounded by marks lists what lies between them.
TEST_F(TapeDrReaderTest, TheCommandLineListsAndExtractsFromATapeWithNoSite) {
    const uint32_t af = kTapeDrArchiveFiles[1];
    const TagStream restored = Restore(af);
    ForgetChunks();
    const std::string tape = "--drive '" + drivePath + "' --media-type " + std::to_string(kTapeMediaType);

    std::string out;
    ASSERT_EQ(0, RunTool("list " + tape, out)) << out;
    for (const auto& c : committed) {
        const std::string line = "Chunk " + std::to_string(c.first) + ": volume " + std::to_string(volumeId) + ",";
        const size_t at = out.find(line);
        ASSERT_NE(std::string::npos, at) << "chunk " << c.first << " not listed:\n" << out;
        // The next line gives the file marks of the chunk and its trailer, as the media
        // manager numbers them.
        const std::string marks = "  at file mark " + std::to_string(c.second.fileMarker) +
                                  ", its chunk map trailer at file mark " + std::to_string(c.second.fileMarker + 1);
        EXPECT_EQ(out.find('\n', at) + 1, out.find(marks + "\n", at)) << out;
    }
    for (uint32_t a : kTapeDrArchiveFiles) EXPECT_NE(std::string::npos, out.find("Archive file " + std::to_string(a) + ": ")) << out;

    ASSERT_EQ(0, RunTool("extract " + tape + " --archive-file " + std::to_string(af) + " --out extracted.bin", out))
        << out;
    EXPECT_TRUE(TapeDrFileText("extracted.bin") == std::string(restored.begin(), restored.end()))
        << "the extracted stream differs from the normal restore";

    auto second = std::next(committed.begin());
    const long mark = long(second->second.fileMarker);
    ASSERT_EQ(0, RunTool("list " + tape + " --start-mark " + std::to_string(mark) + " --end-mark " +
                             std::to_string(mark + 2),
                         out))
        << out;
    for (const auto& c : committed) {
        EXPECT_EQ(c.first == second->first, out.find("Chunk " + std::to_string(c.first) + ": ") != std::string::npos)
            << "chunk " << c.first << ":\n" << out;
    }

    EXPECT_EQ(2, RunTool("list --drive '" + drivePath + "'", out)) << out;
    EXPECT_NE(std::string::npos, out.find("--drive needs --media-type")) << out;
    EXPECT_EQ(1, RunTool("extract " + tape + " --archive-file 999 --out none.bin", out));
    EXPECT_NE(std::string::npos, out.find("archive file 999 has no chunk on the tape in " + drivePath)) << out;
}

// A backup that spanned: the first tape ends with its media trailer, where the walk of
// that tape ends cleanly, having found the chunks the backup put on it.
class TapeDrReaderSpannedTest : public TapeDrReaderTest {
protected:
    void BeforeBackup() override { Drive(0).Set("early_warning", 2 * 1048576); }
};

TEST_F(TapeDrReaderSpannedTest, TheWalkOfAFullTapeEndsAtItsMediaTrailer) {
    std::set<int64_t> volumes, onFirst;
    for (const auto& c : committed) {
        volumes.insert(c.second.volumeId);
        if (c.second.volumeId == volumeId) onFirst.insert(c.first);
    }
    ASSERT_EQ(2u, volumes.size()) << "the backup spans two tapes";
    ASSERT_TRUE(vh::site::TapeVolume(*site, volumeId).full);
    ForgetChunks();

    DiVeraviHesk reader;
    Start(reader, 2);
    const Walk walk = WalkTape(reader);
    EXPECT_EQ(0, walk.unknown);
    std::set<int64_t> found;
    for (const auto& t : walk.trailers) found.insert(t->ChunkDetails.ChunkId);
    EXPECT_EQ(onFirst, found);
    reader.Destroy();

    std::string out;
    EXPECT_EQ(0, RunTool("list --drive '" + drivePath + "' --media-type 1", out)) << out;
    EXPECT_NE(std::string::npos, out.find(", 0 files not read")) << out;
}

// A tape the tool cannot walk: the walk ends within a bound with a clear error and a
// non-zero exit, having reported at most the two files that showed the tape goes no
// further; a blank tape says that it is blank.
// A clean restore of each archive file of a multiplexed backup writes no "**ERROR**"
// line: the chunks it reads also hold the other streams' archive files, which this read
// skips, and a host that offers the log's errors as the cause of a failure must not
// find any there.
TEST_F(TapeDrReaderTest, ACleanRestoreWritesNoErrorLine) {
    for (uint32_t af : kTapeDrArchiveFiles) {
        SCOPED_TRACE(af);
        vh::test::ClearCapturedLog();
        const TagStream restored = Restore(af);
        EXPECT_FALSE(restored.empty());
        for (const vh::test::LogLine& line : vh::test::CapturedLog())
            EXPECT_EQ(std::string::npos, line.text.find("**ERROR**")) << line.text;
    }
}

// An --out inside the site's folders or inside any virtual drive's folder would put the
// stream in place of a medium's slot file, the site's database or another drive's
// medium (the extract renames its temporary file over FILE): refused before anything is
// read, however the path gets there, the file left as it was. Outside them it is
// written.
TEST_F(TapeDrReaderTest, AnOutputInsideTheSiteOrADriveFolderIsRefused) {
    const std::string tape = "--drive '" + drivePath + "' --media-type " + std::to_string(kTapeMediaType);
    const std::string af = std::to_string(kTapeDrArchiveFiles[0]);
    const std::string siteLink = temp->path("../") + "link-to-site-" + std::to_string(::getpid());
    ASSERT_EQ(0, ::symlink(temp->folder().c_str(), siteLink.c_str()));
    vh::site::DbRow row;
    ASSERT_TRUE(site->db().QueryOne("SELECT image FROM tape_media WHERE volume_id != ? AND image != ''", {volumeId}, row));
    const std::string slot = row.s(0);
    const struct Case {
        const char* what;
        std::string out;
    } cases[] = {
        {"a medium's slot file of the site", slot},
        {"the site's database", temp->path("site.db")},
        {"a new file in the site folder", temp->path("stream.bin")},
        {"a new file in a folder of the site", temp->path("tape_media/stream.bin")},
        {"the site's database through a link", siteLink + "/site.db"},
        {"another virtual drive's medium", Drive(1).folder() + "/medium.img"},
        {"a new file in another virtual drive's folder", Drive(0).folder() + "/stream.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st;
        const bool existed = ::stat(c.out.c_str(), &st) == 0;
        const std::string before = existed ? TapeDrFileText(c.out) : std::string();
        std::string out;
        EXPECT_EQ(1, RunTool("extract " + tape + " --archive-file " + af + " --out '" + c.out + "'", out)) << out;
        EXPECT_NE(std::string::npos, out.find("lies inside")) << out;
        EXPECT_EQ(existed, ::stat(c.out.c_str(), &st) == 0);
        if (existed) {
            EXPECT_TRUE(TapeDrFileText(c.out) == before) << "the file was replaced";
        }
    }
    ::unlink(siteLink.c_str());
    std::string out;
    EXPECT_EQ(0, RunTool("extract " + tape + " --archive-file " + af + " --out outside.bin", out)) << out;
}

TEST_F(TapeDrReaderTest, TheCommandLineEndsAWalkItCannotMakeWithAClearError) {
    const std::string folder = drivePath.substr(6);
    const std::string image = TapeDrFileText(folder + "/medium.img");
    ASSERT_GT(image.size(), 1048576u);
    struct Row {
        const char* what;
        std::function<void(const std::string& folder)> make;
        const char* says;
    };
    auto writeImage = [](const std::string& f, const std::string& bytes) {
        std::ofstream(f + "/medium.img", std::ios::binary | std::ios::trunc) << bytes;
    };
    std::string noise(256 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
    const Row rows[] = {
        {"no medium loaded", [](const std::string& f) { vh::test::VirtualTape(f).Eject(); }, "cannot go past file mark"},
        {"the image cut short in its first chunk",
         [&](const std::string& f) { writeImage(f, image.substr(0, 300 * 1024)); }, "cannot go past file mark"},
        {"the image cut short half way",
         [&](const std::string& f) { writeImage(f, image.substr(0, image.size() / 2)); }, "cannot go past file mark"},
        {"a file that is no tape image", [&](const std::string& f) { writeImage(f, noise); }, "cannot go past file mark"},
        {"a blank tape", [](const std::string& f) { vh::test::VirtualTape(f).Insert(true); }, "is blank from file mark 2 on"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string f = temp->path("unwalkable" + std::to_string(++n));
        vh::test::VirtualTape made(f);
        r.make(f);
        for (const char* command : {"list", "extract"}) {
            SCOPED_TRACE(command);
            std::string out;
            std::string args = std::string(command) + " --drive 'vtape:" + f + "' --media-type " +
                               std::to_string(kTapeMediaType);
            if (std::string(command) == "extract") args += " --archive-file " + std::to_string(kTapeDrArchiveFiles[0]) + " --out x.bin";
            // The tool that walks on for ever is stopped by the bound and fails here.
            EXPECT_EQ(1, RunTool(args, out, false, 30)) << out.substr(0, 2000);
            EXPECT_NE(std::string::npos, out.find(r.says)) << out.substr(0, 2000);
            size_t notRead = 0;
            for (size_t at = out.find("could not be read"); at != std::string::npos; at = out.find("could not be read", at + 1))
                ++notRead;
            EXPECT_LE(notRead, 2u) << out.substr(0, 2000);
        }
    }
}

// With NDMP information the media object is the NDMP host's: this process has no drive,
// so the walk fails with the media object's error and nothing crashes.
// A tape written under drive encryption (the chunks' data, and the chunk map trailers in
// one row), whose chunk records lost the drive keys they kept. The reader takes the
// volume's drive key from the media manager, which still knows the volume: the command
// line lists the chunks and extracts an archive file equal to its normal restore. A site
// whose records lost the chunks themselves refuses them: it reads only chunks it
// records. Without the site there is no key: the data stay unreadable, the tool fails
// and says so. Nothing it prints shows the key.
class TapeEncryptedDrReaderTest : public TapeDrReaderTest, public ::testing::WithParamInterface<bool> {
protected:
    void BeforeBackup() override {
        clearKey = vh::test::SetSiteDriveKey(*site, 0x47);
        if (GetParam()) site->SetMeta("encrypt_chunk_map_trailers", "1");
    }
    std::string clearKey;
};

TEST_P(TapeEncryptedDrReaderTest, TheCommandLineReadsAnEncryptedTapeWithTheVolumesKey) {
    const bool trailersEncrypted = GetParam();
    const uint32_t af = kTapeDrArchiveFiles[1];
    const TagStream restored = Restore(af);
    site->db().Exec("DELETE FROM chunk_drive_keys", {});
    const std::string tape = "--drive '" + drivePath + "' --media-type " + std::to_string(kTapeMediaType);

    std::string out;
    ASSERT_EQ(0, RunTool("list " + tape, out, true)) << out;
    for (const auto& c : committed)
        EXPECT_NE(std::string::npos, out.find("Chunk " + std::to_string(c.first) + ": volume ")) << out;
    EXPECT_EQ(std::string::npos, vh::test::LowerCase(out).find(vh::test::LowerCase(clearKey))) << out;
    ASSERT_EQ(0, RunTool("extract " + tape + " --archive-file " + std::to_string(af) + " --out extracted.bin", out,
                         true))
        << out;
    EXPECT_TRUE(TapeDrFileText("extracted.bin") == std::string(restored.begin(), restored.end()))
        << "the extracted stream differs from the normal restore";
    EXPECT_EQ(std::string::npos, vh::test::LowerCase(out).find(vh::test::LowerCase(clearKey))) << out;

    // The chunk records lost as well: the site at hand has no record of the chunks on the
    // tape and refuses each, naming it, and writes nothing.
    ::unlink("extracted.bin");
    ForgetChunks();
    EXPECT_EQ(1, RunTool("extract " + tape + " --archive-file " + std::to_string(af) + " --out extracted.bin", out,
                         true))
        << out;
    EXPECT_FALSE(std::ifstream("extracted.bin").good()) << "a refused extract leaves no file";
    for (const auto& p : parts) {
        if (p.second.count(af) == 0) continue;
        EXPECT_NE(std::string::npos, out.find("chunk " + std::to_string(p.first) + ", found as chunk " +
                                              std::to_string(p.second.at(af).seqNo) + " of archive file " +
                                              std::to_string(af) + ", is no chunk this site recorded"))
            << out;
    }
    EXPECT_NE(std::string::npos, out.find("run drreader without VARNHOLD_SITE")) << out;
    EXPECT_EQ(std::string::npos, vh::test::LowerCase(out).find(vh::test::LowerCase(clearKey))) << out;

    // No site, no key.
    ::unlink("extracted.bin");
    EXPECT_EQ(1, RunTool("extract " + tape + " --archive-file " + std::to_string(af) + " --out extracted.bin", out))
        << out;
    EXPECT_FALSE(std::ifstream("extracted.bin").good()) << "a failed extract leaves no file";
    if (!trailersEncrypted) {
        EXPECT_NE(std::string::npos, out.find("was written under drive encryption, and no drive key is known")) << out;
    }
    EXPECT_EQ(std::string::npos, vh::test::LowerCase(out).find(vh::test::LowerCase(clearKey))) << out;
}

INSTANTIATE_TEST_SUITE_P(Trailers, TapeEncryptedDrReaderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Encrypted" : "InClear");
                         });

TEST_F(TapeDrReaderTest, AReaderGivenNdmpInformationFailsCleanly) {
    DiVeraviHesk reader;
    reader.SetAccessPath(drivePath.c_str());
    reader.SetMediaType(kTapeMediaType);
    reader.SetReadBlockSize(64);
    reader.SetStartFileMarker(1);
    reader.SetNDMPInformation("filer1", "a", "b");
    ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_REGULAR));
    int rc = reader.InitRestoreMedia(0);
    if (rc == 0) rc = reader.StartCatalogOperation(0);
    if (rc == 0) {
        DiVeraviMetaData meta;
        bool done = false;
        rc = reader.GetChunkInformation(meta, done);
        if (rc == 0) {
            EXPECT_TRUE(done || meta.MetaDataType == DR_METADATA_NONE);
        }
    }
    EXPECT_EQ(40012, reader.GetDataMover()->getErrorCode()) << reader.GetDataMover()->getErrorString();
    reader.Destroy();
}

}  // namespace
namespace {

// --block-kb that does not match the block size the tape was written with: every file
// of the tape is a record of another length than the reader asks for. The tool says
// that the block size given does not match the tape's and what the tape's is, not that
// the drive failed, and ends the walk there; the size the tape was written with reads it.
struct BlockSizeRow {
    int writtenKB, givenKB;
};

class TapeDrReaderBlockSizeTest : public TapeDrReaderTest, public ::testing::WithParamInterface<BlockSizeRow> {
protected:
    vh::site::TapeSiteLibrarySpec LibrarySpec() override {
        vh::site::TapeSiteLibrarySpec spec = TapeDrReaderTest::LibrarySpec();
        spec.library.blockSizeKB = GetParam().writtenKB;
        return spec;
    }
};

TEST_P(TapeDrReaderBlockSizeTest, AnotherBlockSizeThanTheTapesIsNamed) {
    const BlockSizeRow row = GetParam();
    ForgetChunks();
    const std::string tape = "--drive '" + drivePath + "' --media-type " + std::to_string(kTapeMediaType);
    const std::string extract = " --archive-file " + std::to_string(kTapeDrArchiveFiles[0]) + " --out x.bin";
    for (const std::string command : {"list", "extract"}) {
        SCOPED_TRACE(command);
        const std::string args = command + " " + tape + (command == "extract" ? extract : "");
        std::string out;
        EXPECT_EQ(1, RunTool(args + " --block-kb " + std::to_string(row.givenKB), out)) << out;
        EXPECT_NE(std::string::npos, out.find("--block-kb " + std::to_string(row.givenKB) + " does not match the tape"))
            << out;
        EXPECT_NE(std::string::npos, out.find("the block size given (" + std::to_string(row.givenKB) +
                                              " KB) does not match the tape's: the tape's blocks at file mark 2 are " +
                                              std::to_string(row.writtenKB) + " KB"))
            << out;
        EXPECT_EQ(std::string::npos, out.find("hardware")) << out;
        EXPECT_EQ(std::string::npos, out.find("cannot go past")) << out;
        EXPECT_EQ(0, RunTool(args + " --block-kb " + std::to_string(row.writtenKB), out)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TapeDrReaderBlockSizeTest,
                         ::testing::Values(BlockSizeRow{64, 32}, BlockSizeRow{64, 16}, BlockSizeRow{64, 128},
                                           BlockSizeRow{64, 256}, BlockSizeRow{128, 64}, BlockSizeRow{32, 64},
                                           BlockSizeRow{256, 1024}),
                         [](const ::testing::TestParamInfo<BlockSizeRow>& info) {
                             return "Written" + std::to_string(info.param.writtenKB) + "Given" +
                                    std::to_string(info.param.givenKB);
                         });

}  // namespace
// --end-mark that stops the walk between a chunk and its chunk map trailer: the tool
// says that the trailer lies past the end mark given and which end mark takes it in,
// for `list` (which still succeeds: the walk did what it was told) and for `extract` of
// an archive file that chunk holds, and claims no missing chunks or damage. An end mark
// that falls after a trailer names no trailer.
TEST_F(TapeDrReaderTest, AnEndMarkBeforeAChunksTrailerSaysTheTrailerLiesPastIt) {
    ForgetChunks();
    const std::string tape = "--drive '" + drivePath + "' --media-type " + std::to_string(kTapeMediaType);
    // The chunks of the first archive file, by the mark each starts at.
    const uint32_t af = kTapeDrArchiveFiles[0];
    std::map<long, int64_t> chunkAt;
    for (const auto& c : committed)
        if (parts.at(c.first).count(af)) chunkAt[long(c.second.fileMarker)] = c.first;
    ASSERT_GE(chunkAt.size(), 2u);
    const long first = chunkAt.begin()->first, second = std::next(chunkAt.begin())->first;
    const long lastMark = long(committed.rbegin()->second.fileMarker) + 1;
    struct Row {
        long endMark;
        long chunkMark;  // the chunk whose trailer lies past the end mark; 0 none
    };
    const Row rows[] = {{first + 1, first}, {second + 1, second}, {lastMark, lastMark - 1}, {second, 0},
                        {second + 2, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE("--end-mark " + std::to_string(r.endMark));
        const std::string bound = " --end-mark " + std::to_string(r.endMark);
        const std::string past = "lies at file mark " + std::to_string(r.chunkMark + 1) + ", past --end-mark " +
                                 std::to_string(r.endMark);
        const std::string takesIn = "--end-mark " + std::to_string(r.chunkMark + 2) + " takes it in";
        std::string out;
        EXPECT_EQ(0, RunTool("list " + tape + bound, out)) << out;
        EXPECT_EQ(r.chunkMark != 0, out.find(past) != std::string::npos) << out;
        EXPECT_EQ(r.chunkMark != 0, out.find(takesIn) != std::string::npos) << out;
        EXPECT_EQ(std::string::npos, out.find("could not be read")) << out;
        if (r.chunkMark == 0 || chunkAt.count(r.chunkMark) == 0) continue;
        // The archive file's extract stops short of that chunk, and says why.
        EXPECT_EQ(1, RunTool("extract " + tape + bound + " --archive-file " + std::to_string(af) + " --out x.bin", out))
            << out;
        EXPECT_NE(std::string::npos, out.find(past)) << out;
        EXPECT_NE(std::string::npos, out.find(takesIn)) << out;
        EXPECT_EQ(std::string::npos, out.find("are missing")) << out;
        EXPECT_EQ(std::string::npos, out.find("has no chunk on")) << out;
    }
}
