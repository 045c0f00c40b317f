// Disaster recovery from a disk volume: a backup goes through a data mover to a disk
// library, each archive file is restored once the normal way (through a reader mover
// and the archive manager's records), and then the backup database is lost: the volume
// folder is all that is left, read under a fresh site that never knew its chunks.
//
// The disaster-recovery reader walks the folder file by file, finds every chunk and
// chunk map trailer, lists the chunks and archive files that the archive manager had
// committed, and reads each archive file back tag for tag, byte for byte as the normal
// restore gave it. The command-line front end does the same from outside the process,
// with no site at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "platform/util/Clock.h"
#include "tests/support/DrReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TempSite.h"

using vh::test::StreamBuilder;

namespace {

const std::vector<uint32_t> kDrArchiveFiles = {201, 202, 203};
// Each archive file's keys as the archive manager gives them; the chunk map trailers
// carry them, and no log line may.
const char kDataKeyPrefix[] = "E2eDataKey7c41a9";
const char kPrivateKeyPrefix[] = "E2ePrivateKey0d93f2";
constexpr int kDiskMediaType = 10001;

// One archive file's stream as a restore hands it out: every tag's header (network
// order, next_offset 0) and data, back to back.
typedef std::vector<char> DrTagStream;

std::string DrFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The committed chunks of the backup as the archive manager had them.
struct ChunkFacts {
    int64_t volumeId = 0;
    int64_t physicalSize = 0;
    std::map<int64_t, vh::site::ChunkAfileRecord> parts;  // by archive-file id
};

class DrReaderFromDisk : public vh::test::SiteFixture {
protected:
    int MountPathCount() override { return 1; }
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = SiteFixture::LibrarySpec();
        spec.volumesPerMountPath = 1;
        return spec;
    }

    void SetUp() override {
        SiteFixture::SetUp();
        QuietMovers();
        temp->SetNumber("Varnhold", "DMMBCHUNKSIZE", 1);
        for (uint32_t af : kDrArchiveFiles) {
            vh::site::ArchiveFileSpec spec;
            spec.id = af;
            spec.jobId = kJobId;
            spec.clientName = kClient;
            spec.keyKind = 1;
            spec.encType = 3;
            spec.dataKey = kDataKeyPrefix + std::to_string(af);
            spec.privateKey = kPrivateKeyPrefix + std::to_string(af);
            site->AddArchiveFile(spec);
        }
    }
    DMInitParams Params(bool writeMode) const { return JobWithToken().InitParams(writeMode); }

    static StreamBuilder MakeStream(uint32_t af, size_t bytes) {
        StreamBuilder s(af, 0);
        s.FileHeader(0, 0, "file-" + std::to_string(af));
        const size_t sizes[] = {65536 - 96, 1, 4000, 65000, 333, 32768, 96, 17};
        size_t total = 0;
        for (uint32_t i = 0; total < bytes; ++i) {
            const size_t n = sizes[(i + af) % (sizeof(sizes) / sizeof(sizes[0]))];
            s.Data(n, af * 1000u + i);
            total += n + 96;
        }
        return s;
    }

    // The three archive files multiplexed through one mover, one pipeline buffer of each
    // in turn, over many 1 MB chunks.
    void Backup(const std::map<uint32_t, StreamBuilder>& streams) {
        const vh::test::BackupOutcome outcome =
            vh::test::RunBackup(JobWithToken(), vh::test::RoundRobinBuffers(streams, 200 * 1024), kDrArchiveFiles);
        ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    }

    // A normal restore of one archive file through a reader mover.
    DrTagStream Restore(uint32_t af) {
        std::unique_ptr<DataMoverBase> reader(new DataMoverBase);
        EXPECT_EQ(0, reader->Init(Params(false), nullptr)) << reader->getErrorString();
        DMOpenArchiveParams p;
        p.archFileId = static_cast<int32_t>(af);
        p.archiveGroupId = 1;
        p.copyId = group.copyId;
        p.quenfieldId = 2;
        EXPECT_EQ(0, reader->Open(p)) << reader->getErrorString();
        DrTagStream out;
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE);
        for (int guard = 0; guard < 1000000; ++guard) {
            const int n = reader->ReadOneTagHeaderAndData(buffer.data());
            if (n == 0) break;
            if (n < 0) {
                ADD_FAILURE() << "restore of " << af << " failed: " << reader->getErrorString();
                break;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        }
        reader->ReleaseVolume(false);
        reader->Destroy(nullptr);
        return out;
    }

    // Copies the volume folder out of the site (the site's folder goes away with it).
    std::string KeepVolumeFolder() {
        const std::string from = site->Volume(lib.volumeIds[0]).mountPoint;
        // A folder of its own, also when several tests share the working directory.
        const std::string target = CurrentDir() + "/volume-copy-" + std::to_string(lib.volumeIds[0]) + "-" +
                                   std::to_string(reinterpret_cast<uintptr_t>(this));
        const std::string command = "rm -rf '" + target + "' && cp -a '" + from + "' '" + target + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
        return target;
    }

    static std::string CurrentDir() {
        char buffer[4096];
        return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
    }

    // Everything the backup left, as the archive manager recorded it.
    std::map<int64_t, ChunkFacts> CommittedChunks() {
        std::map<int64_t, ChunkFacts> chunks;
        for (const vh::site::ChunkRecord& c : site->Chunks(group.copyId)) {
            if (c.phase != 2) continue;
            ChunkFacts& f = chunks[c.id];
            f.volumeId = c.volumeId;
            f.physicalSize = c.physicalSize;
            for (const vh::site::ChunkAfileRecord& a : site->ChunkArchiveFiles(c.id)) f.parts[a.afileId] = a;
        }
        return chunks;
    }
};

// The disaster-recovery reader's walk of a volume folder: the chunk map trailers it found.
std::vector<std::unique_ptr<DiVeraviMetaData>> WalkTrailers(DiVeraviHesk& reader, int& chunkHeaders) {
    std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;
    chunkHeaders = 0;
    for (int step = 0; step < 10000; ++step) {
        std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
        bool done = false;
        EXPECT_EQ(0, reader.GetChunkInformation(*meta, done)) << reader.GetDataMover()->getErrorString();
        if (done) return trailers;
        if (meta->MetaDataType == DR_METADATA_CHUNK_MAP_TRAILER) trailers.push_back(std::move(meta));
        if (meta && meta->MetaDataType == DR_METADATA_CHUNK_HEADER_OTHER) ++chunkHeaders;
    }
    ADD_FAILURE() << "the walk did not end";
    return trailers;
}

// Runs the command-line front end with no site at all; its exit status.
int RunSitelessDrReader(const std::string& arguments, const std::string& outputFile) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command = "env -u VARNHOLD_SITE '" + tool + "' " + arguments + " > '" + outputFile + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(DrReaderFromDisk, VolumeFolderAloneGivesBackEveryChunkAndArchiveFileAsANormalRestoreDoes) {
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : kDrArchiveFiles) streams.emplace(af, MakeStream(af, 2u * 1048576 + af * 1000));
    Backup(streams);
    if (HasFatalFailure()) return;

    std::map<uint32_t, DrTagStream> restored;
    for (uint32_t af : kDrArchiveFiles) {
        restored[af] = Restore(af);
        ASSERT_GE(restored[af].size(), streams.at(af).PhysicalSize()) << "normal restore of " << af;
    }
    const std::map<int64_t, ChunkFacts> committed = CommittedChunks();
    ASSERT_GE(committed.size(), 5u);
    const std::string volume = KeepVolumeFolder();
    const int volumeId = lib.volumeIds[0];

    // The backup database is gone: a fresh site that never heard of these chunks.
    site.reset();
    vh::site::Site::CloseCurrent();
    std::unique_ptr<vh::test::TempSite> fresh(new vh::test::TempSite);
    ASSERT_TRUE(vh::site::Site::Current()->Chunks().empty());

    vh::test::ClearCapturedLog();
    DiVeraviHesk reader;
    reader.SetAccessPath(volume.c_str());
    reader.SetMediaType(kDiskMediaType);
    reader.SetReadBlockSize(64);
    ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_REGULAR));
    ASSERT_EQ(0, reader.InitRestoreMedia(0)) << reader.GetDataMover()->getErrorString();
    ASSERT_EQ(0, reader.StartCatalogOperation(0));
    int chunkHeaders = 0;
    const std::vector<std::unique_ptr<DiVeraviMetaData>> trailers = WalkTrailers(reader, chunkHeaders);

    // Every committed chunk, with its archive files, their offsets and sizes.
    EXPECT_EQ(committed.size(), trailers.size());
    EXPECT_EQ(static_cast<int>(committed.size()), chunkHeaders);
    std::set<int64_t> found;
    for (const auto& t : trailers) {
        const _DiVeraviChunkInfo& c = t->ChunkDetails;
        found.insert(c.ChunkId);
        auto it = committed.find(c.ChunkId);
        ASSERT_NE(committed.end(), it) << "chunk " << c.ChunkId << " was not committed";
        EXPECT_EQ(volumeId, c.VolumeId);
        EXPECT_EQ(2, c.QuenfieldId);
        EXPECT_EQ(it->second.physicalSize, c.PhysicalChunkSize) << "chunk " << c.ChunkId;
        ASSERT_EQ(it->second.parts.size(), t->ArchiveInfoList.size()) << "chunk " << c.ChunkId;
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            auto part = it->second.parts.find(a.ArchFileId);
            ASSERT_NE(it->second.parts.end(), part) << "chunk " << c.ChunkId << " archive file " << a.ArchFileId;
            EXPECT_EQ(part->second.physicalOffset, a.PhysicalOffsetForChunk);
            EXPECT_EQ(part->second.physicalSize, a.PhysicalSizeInChunk);
            EXPECT_EQ(part->second.logicalSize, a.LogicalSizeInChunk);
            EXPECT_EQ(part->second.seqNo, a.FileSeqNo);
            EXPECT_EQ(part->second.isLast, a.IsArchFileClosed);
            EXPECT_STREQ(kClient, a.ClientName);
            EXPECT_EQ(kJobId, a.JobId);
            EXPECT_EQ(3, a.EncryptionType);
            EXPECT_EQ(kDataKeyPrefix + std::to_string(a.ArchFileId), std::string(a.DataEncKey));
            EXPECT_EQ(kPrivateKeyPrefix + std::to_string(a.ArchFileId), std::string(a.RsaPriKey));
        }
    }
    EXPECT_EQ(committed.size(), found.size());

    // Each archive file read back equals its normal restore.
    for (uint32_t af : kDrArchiveFiles) {
        const DrTagStream back = vh::test::ReadBackArchiveFile(reader, trailers, af);
        EXPECT_EQ(restored.at(af).size(), back.size()) << "archive file " << af;
        EXPECT_TRUE(restored.at(af) == back) << "archive file " << af << " differs from its normal restore";
    }
    reader.Destroy();
    EXPECT_TRUE(vh::test::LogContains("Found the chunk map trailer"));
    EXPECT_FALSE(vh::test::LogContains(kDataKeyPrefix)) << "a data key was logged";
    EXPECT_FALSE(vh::test::LogContains(kPrivateKeyPrefix)) << "a private key was logged";

    // The command-line front end, with no site at all; everything it logs is shown.
    ASSERT_EQ(0, RunSitelessDrReader("list --volume '" + volume + "' --log-level 100", "list.txt")) << DrFileText("list.txt");
    const std::string listing = DrFileText("list.txt");
    EXPECT_EQ(std::string::npos, listing.find(kDataKeyPrefix));
    EXPECT_EQ(std::string::npos, listing.find(kPrivateKeyPrefix));
    for (const auto& c : committed) {
        EXPECT_NE(std::string::npos, listing.find("Chunk " + std::to_string(c.first) + ": volume "))
            << "chunk " << c.first << " not listed:\n"
            << listing;
    }
    for (uint32_t af : kDrArchiveFiles) {
        EXPECT_NE(std::string::npos, listing.find("Archive file " + std::to_string(af) + ": ")) << listing;
    }
    const uint32_t af = kDrArchiveFiles[1];
    ASSERT_EQ(0, RunSitelessDrReader("extract --volume '" + volume + "' --archive-file " + std::to_string(af) +
                             " --out extracted.bin",
                         "extract.txt"))
        << DrFileText("extract.txt");
    const std::string extracted = DrFileText("extracted.bin");
    EXPECT_TRUE(extracted == std::string(restored.at(af).begin(), restored.at(af).end()))
        << "the extracted stream differs from the normal restore";
    fresh.reset();
}

// A chunk lost from the volume folder: the front end writes what it found and fails,
// naming the bytes that no chunk holds.
TEST_F(DrReaderFromDisk, ExtractOfAnArchiveFileWithAChunkMissingFailsAndSaysWhatIsMissing) {
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : kDrArchiveFiles) streams.emplace(af, MakeStream(af, 1u * 1048576));
    Backup(streams);
    if (HasFatalFailure()) return;
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(kDrArchiveFiles[0], group.copyId);
    ASSERT_GE(parts.size(), 2u);
    const std::string volume = KeepVolumeFolder();
    const int64_t lost = parts[0].chunkId;
    ASSERT_EQ(0, std::remove((volume + "/CHUNKMAP_TRAILER_" + std::to_string(lost)).c_str()));

    const std::string arguments =
        "extract --volume '" + volume + "' --archive-file " + std::to_string(kDrArchiveFiles[0]) + " --out part.bin";
    EXPECT_EQ(1, RunSitelessDrReader(arguments, "extract.txt"));
    const std::string messages = DrFileText("extract.txt");
    EXPECT_NE(std::string::npos, messages.find("are in no chunk of the volume folder")) << messages;
    EXPECT_NE(std::string::npos, messages.find("is not whole on the volume folder")) << messages;

    EXPECT_EQ(1, RunSitelessDrReader("extract --volume '" + volume + "' --archive-file 999 --out none.bin", "none.txt"));
    EXPECT_NE(std::string::npos, DrFileText("none.txt").find("archive file 999 has no chunk")) << DrFileText("none.txt");
}
