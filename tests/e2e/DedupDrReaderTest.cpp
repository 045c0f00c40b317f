// Disaster recovery from a deduplicated volume: two archive files are backed up through
// deduplicating movers (the second sharing objects with the first, so that its chunks
// hold links into the first one's containers) and restored once the normal way. Then
// the archive manager's chunk records and the deduplication database are lost: the
// volume folder and the mount paths are all that is left.
//
// The disaster-recovery reader walks the folder, lists every chunk and archive file
// from the chunk map trailers, and reads each archive file back tag for tag, links
// resolved into the objects they point to, byte for byte as the normal restore gave it.
// The archive files were written with keys, which the trailers carry and no log line
// may show.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DrReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr int kDedupDrHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kDedupDiskMediaType = 10001;
const uint32_t kDedupDrFirstAf = 301;
const uint32_t kDedupDrSecondAf = 302;
const char kDedupDataKeyPrefix[] = "DedupDrDataKey5be2c7";
const char kDedupPrivateKeyPrefix[] = "DedupDrPrivateKey93a0d1";

typedef std::vector<char> DedupTagStream;

std::string DedupDrFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the command-line front end as an operator does once the site's database is lost:
// without a site to find (VARNHOLD_SITE unset), every link resolved from the volume
// folder walked, and the digest the store signs with given on the command line; its exit
// status.
int RunDedupDrReader(const std::string& arguments, const std::string& outputFile) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command =
        "env -u VARNHOLD_SITE '" + tool + "' " + arguments + " --digest SHA512 > '" + outputFile + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DedupDrReader : public vh::test::DedupMoverTest {
protected:
    // One mount path: every chunk, and every container a link points to, lies in the
    // one volume folder that is walked.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPaths.resize(1);
        return spec;
    }

    void SetUp() override {
        DedupMoverTest::SetUp();
        if (HasFatalFailure()) return;
        SetSetting("DMMBCHUNKSIZE", 1);
        for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
            vh::site::ArchiveFileSpec spec;
            spec.id = af;
            spec.jobId = kJobId;
            spec.archGroupId = Job().archiveGroupId;
            spec.quenfieldId = Job().quenfieldId;
            spec.clientName = kClient;
            spec.keyKind = 1;
            spec.encType = 3;
            spec.dataKey = kDedupDataKeyPrefix + std::to_string(af);
            spec.privateKey = kDedupPrivateKeyPrefix + std::to_string(af);
            site->AddArchiveFile(spec);
        }
    }

    // Objects of 20 to 60 KB in one to three tags, each followed by a plain tag, with a
    // file header now and then; equal seeds make equal objects, in any archive file.
    static StreamBuilder MakeStream(uint32_t afId, uint32_t firstSeed, size_t objects) {
        StreamBuilder s(afId);
        s.FileHeader(0, 0, "file-0");
        for (size_t i = 0; i < objects; ++i) {
            const uint32_t seed = firstSeed + static_cast<uint32_t>(i);
            s.DedupObject(20000 + (seed * 7919u) % 40000, seed, 1 + seed % 3);
            s.Data(100 + (i * 37) % 900, afId * 1000 + static_cast<uint32_t>(i));
            if (i % 10 == 9) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    void Backup(uint32_t afId, const StreamBuilder& stream) {
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = Job().CreateParams(afId);
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        std::vector<PipelineBuffer> buffers;
        for (auto& bytes : stream.Buffers(256 * 1024)) {
            PipelineBuffer b;
            b.afileId = afId;
            b.bytes = std::move(bytes);
            buffers.push_back(std::move(b));
        }
        ASSERT_EQ(0, vh::test::SendBuffers(mover, buffers)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Close(static_cast<int>(afId), nullptr)) << mover.getErrorString();
        mover.Destroy(nullptr);
    }

    // A normal restore through a deduplicating mover: one header per Read, its data by
    // the next; the tags as the host receives them.
    DedupTagStream Restore(uint32_t afId) {
        const vh::test::DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(afId));
        EXPECT_EQ(0, r.rc) << "restore of " << afId << ": " << r.text;
        DedupTagStream out;
        for (const auto& tag : r.tags) out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }

    // Backs both archive files up, restores them, and then drops every chunk record and
    // the deduplication database's records (the command-line runs go without the site as
    // well: a site at hand whose records lost the chunks refuses them). The volume folder
    // of the chunks.
    std::string BackUpRestoreAndLoseTheDatabase() {
        Backup(kDedupDrFirstAf, MakeStream(kDedupDrFirstAf, 1, 60));
        // Half of the second archive file's objects are the first one's.
        Backup(kDedupDrSecondAf, MakeStream(kDedupDrSecondAf, 31, 60));
        if (HasFatalFailure()) return std::string();
        for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
            restored[af] = Restore(af);
            EXPECT_GT(restored[af].size(), 60u * 20000u) << "normal restore of " << af;
        }
        int volumeId = 0;
        for (const vh::site::ChunkRecord& c : site->Chunks(dedup.group.copyId)) {
            // Chunks that were made and never committed hold no data.
            if (c.phase != 2) continue;
            chunkIds.push_back(c.id);
            volumeId = static_cast<int>(c.volumeId);
        }
        EXPECT_GE(chunkIds.size(), 4u);
        // The objects the second archive file reached through links to the first's.
        std::set<uint64_t> linked;
        for (const auto& r : vh::site::DedupReferences(*site, kEngineId))
            if (r.afileId == kDedupDrSecondAf && r.how == "query") linked.insert(r.primaryId);
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
            if (linked.count(p.record.Id) != 0 && p.record.AFileId == kDedupDrFirstAf) sharedObjects.push_back(p.record);
        for (const char* table :
             {"chunk_afiles", "chunks", "sidb_primaries", "sidb_references", "sidb_commits"}) {
            site->db().Exec((std::string("DELETE FROM ") + table).c_str());
        }
        EXPECT_TRUE(site->Chunks().empty());
        std::string volume;
        for (size_t mp = 0; mp < dedup.disk.mountPathIds.size() && volume.empty(); ++mp) {
            const std::string folder = VolumeFolder(volumeId, mp);
            if (std::ifstream(folder + "/CHUNK_" + std::to_string(chunkIds.front()) + "/CHUNK_META_DATA_" +
                              std::to_string(chunkIds.front()))) {
                volume = folder;
            }
        }
        EXPECT_FALSE(volume.empty()) << "no mount path holds the chunks of volume " << volumeId;
        // The store left the marker by which the reader knows a volume of the container
        // layout; nothing of the test's own is added to the folder.
        EXPECT_TRUE(std::ifstream(volume + "/.tlsivolume").good()) << volume;
        return volume;
    }

    std::map<uint32_t, DedupTagStream> restored;
    std::vector<int64_t> chunkIds;
    std::vector<CPrimaryRecord> sharedObjects;   // stored by the first, linked by the second
};

TEST_F(DedupDrReader, VolumeFolderIsListedAndReadBackAsANormalRestoreWithoutKeysInTheLog) {
    const std::string volume = BackUpRestoreAndLoseTheDatabase();
    ASSERT_FALSE(volume.empty());

    vh::test::ClearCapturedLog();
    DiVeraviHesk reader;
    reader.SetAccessPath(volume.c_str());
    reader.SetMediaType(kDedupDiskMediaType);
    reader.SetReadBlockSize(64);
    ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_SINGLE_INSTANCE));
    EXPECT_TRUE(reader.GetDataMover()->IsTLSingleInstanced()) << "the store's marker gives the container layout";
    ASSERT_EQ(0, reader.InitRestoreMedia(0)) << reader.GetDataMover()->getErrorString();
    ASSERT_EQ(0, reader.StartCatalogOperation(0)) << reader.GetDataMover()->getErrorString();

    // One trailer and one version-3 chunk header per chunk, in the walk's order.
    std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;
    int chunkHeaders = 0;
    long long lastMark = -1;
    for (int step = 0; step < 1000; ++step) {
        std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
        bool done = false;
        ASSERT_EQ(0, reader.GetChunkInformation(*meta, done)) << reader.GetDataMover()->getErrorString();
        if (done) break;
        ASSERT_NE(DR_METADATA_NONE, meta->MetaDataType) << reader.GetDataMover()->getErrorString();
        if (meta->MetaDataType == DR_METADATA_CHUNK_HEADER_OTHER) {
            EXPECT_EQ(3, meta->ChunkDetails.ChunkHeaderVersion);
            ++chunkHeaders;
        }
        EXPECT_GT(meta->ChunkDetails.CurrentFileMarker, lastMark);
        lastMark = meta->ChunkDetails.CurrentFileMarker;
        if (meta->MetaDataType == DR_METADATA_CHUNK_MAP_TRAILER) trailers.push_back(std::move(meta));
    }
    EXPECT_EQ(chunkIds.size(), trailers.size());
    EXPECT_EQ(static_cast<int>(chunkIds.size()), chunkHeaders);
    for (const auto& t : trailers) {
        ASSERT_EQ(1u, t->ArchiveInfoList.size()) << "chunk " << t->ChunkDetails.ChunkId;
        const DiVeraviArchiveInfo& a = t->ArchiveInfoList.front();
        EXPECT_EQ(kDedupDataKeyPrefix + std::to_string(a.ArchFileId), std::string(a.DataEncKey));
        EXPECT_EQ(kDedupPrivateKeyPrefix + std::to_string(a.ArchFileId), std::string(a.RsaPriKey));
    }

    for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
        const DedupTagStream back = vh::test::ReadBackArchiveFile(reader, trailers, af);
        EXPECT_EQ(restored.at(af).size(), back.size()) << "archive file " << af;
        EXPECT_TRUE(restored.at(af) == back) << "archive file " << af << " differs from its normal restore";
        size_t links = 0;
        for (size_t at = 0; at + kDedupDrHdr <= back.size();) {
            _PIPE_LINE_TAG_HEADER h;
            convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(back.data() + at));
            if (h.buf_type == PL_DM_SI_LINK) ++links;
            at += kDedupDrHdr + TagDataSize(h);
        }
        EXPECT_EQ(0u, links) << "archive file " << af << " came back with links";
    }
    reader.Destroy();

    EXPECT_TRUE(vh::test::LogContains("Found the chunk map trailer"));
    for (const vh::test::LogLine& line : vh::test::CapturedLog()) {
        EXPECT_EQ(std::string::npos, line.text.find(kDedupDataKeyPrefix)) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find(kDedupPrivateKeyPrefix)) << line.text;
    }
}

TEST_F(DedupDrReader, CommandLineListsInWalkOrderAndExtractsAsANormalRestore) {
    const std::string volume = BackUpRestoreAndLoseTheDatabase();
    ASSERT_FALSE(volume.empty());

    ASSERT_EQ(0, RunDedupDrReader("list --volume '" + volume + "' --dedup --log-level 100", "list.txt")) << DedupDrFileText("list.txt");
    const std::string listing = DedupDrFileText("list.txt");
    EXPECT_EQ(std::string::npos, listing.find(kDedupDataKeyPrefix));
    EXPECT_EQ(std::string::npos, listing.find(kDedupPrivateKeyPrefix));
    EXPECT_EQ(std::string::npos, listing.find("cannot be read")) << listing;

    // The chunks are listed in the order the walk met their trailers, which the tool's
    // log shows (each trailer's text, masked, names its chunk; the log keeps it on one
    // line, its line breaks escaped).
    std::vector<std::string> walked;
    std::vector<std::string> listed;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t trailer = line.find("Found the chunk map trailer");
        const size_t id = trailer == std::string::npos ? trailer : line.find("\\nChunkId ", trailer);
        if (id != std::string::npos) {
            const size_t from = id + 10;
            walked.push_back(line.substr(from, line.find("\\n", from) - from));
        }
        if (line.compare(0, 6, "Chunk ") == 0) listed.push_back(line.substr(6, line.find(':') - 6));
    }
    EXPECT_EQ(walked, listed) << listing;
    ASSERT_EQ(chunkIds.size(), listed.size()) << listing;
    for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
        EXPECT_NE(std::string::npos, listing.find("Archive file " + std::to_string(af) + ": ")) << listing;
    }
    EXPECT_NE(std::string::npos,
              listing.find("Found " + std::to_string(chunkIds.size()) + " chunk map trailers, " +
                           std::to_string(chunkIds.size()) + " chunk headers of version 3"))
        << listing;

    for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
        const std::string out = "extracted-" + std::to_string(af) + ".bin";
        ASSERT_EQ(0, RunDedupDrReader("extract --volume '" + volume + "' --dedup --archive-file " + std::to_string(af) +
                                 " --out " + out,
                             "extract.txt"))
            << DedupDrFileText("extract.txt");
        const std::string extracted = DedupDrFileText(out);
        EXPECT_EQ(restored.at(af).size(), extracted.size()) << "archive file " << af;
        EXPECT_TRUE(extracted == std::string(restored.at(af).begin(), restored.at(af).end()))
            << "archive file " << af << ": the extracted stream differs from the normal restore";
    }
}

// A byte of an object that the first archive file stored, changed on the volume: the
// extract of the second archive file, which reaches the object through a link, fails
// with the CRC failure as the extract of the first does, and writes nothing.
TEST_F(DedupDrReader, DamagedObjectFailsTheExtractOfEveryArchiveFileThatLinksToIt) {
    site->SetHostAttribute(kClient, 0x200);   // CRC on media
    const std::string volume = BackUpRestoreAndLoseTheDatabase();
    ASSERT_FALSE(volume.empty());
    ASSERT_GE(sharedObjects.size(), 20u);

    const struct Case {
        const char* what;
        size_t object;
        bool lastByte;
    } cases[] = {
        {"first data byte of the first shared object", 0, false},
        {"last data byte of a middle shared object", sharedObjects.size() / 2, true},
        {"first data byte of the last shared object", sharedObjects.size() - 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CPrimaryRecord& r = sharedObjects[c.object];
        const std::string container = volume + "/CHUNK_" + std::to_string(r.ChunkId) + "/" +
                                      SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(r.ObjectOffset >> 32));
        // Behind the object's start tag: its first tag's header, then data; the last data
        // byte lies just before the end tag.
        const uint64_t at = (r.ObjectOffset & 0xFFFFFFFFull) + kDedupDrHdr +
                            (c.lastByte ? r.Size + kDedupDrHdr * static_cast<uint64_t>(r.TagHdrs) - 1 : kDedupDrHdr);
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << container;
        char byte = 0;
        f.seekg(static_cast<std::streamoff>(at));
        f.read(&byte, 1);
        const char original = byte;
        byte = static_cast<char>(byte ^ 0x01);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(&byte, 1);
        f.flush();

        for (uint32_t af : {kDedupDrSecondAf, kDedupDrFirstAf}) {
            const std::string out = "damaged-" + std::to_string(++n) + ".bin";
            EXPECT_EQ(1, RunDedupDrReader("extract --volume '" + volume + "' --dedup --archive-file " + std::to_string(af) +
                                     " --out " + out,
                                 "extract.txt"))
                << "archive file " << af << ": " << DedupDrFileText("extract.txt");
            EXPECT_NE(std::string::npos, DedupDrFileText("extract.txt").find("error 30074")) << DedupDrFileText("extract.txt");
            EXPECT_FALSE(std::ifstream(out).good()) << out << " was written";
        }
        f.seekp(static_cast<std::streamoff>(at));
        f.write(&original, 1);
        f.flush();
    }
    // With the bytes put back, both extract again.
    for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
        EXPECT_EQ(0, RunDedupDrReader("extract --volume '" + volume + "' --dedup --archive-file " + std::to_string(af) +
                                 " --out whole-" + std::to_string(af) + ".bin",
                             "extract.txt"))
            << DedupDrFileText("extract.txt");
    }
}

// A link in the place of a chunk folder of the volume (to the folder moved out of the
// volume, or to a copy beside it) is not followed by the extract: the walk names it, the
// archive file whose chunk it is does not come back, and put back, each comes back as
// the normal restore did.
TEST_F(DedupDrReader, AChunkFolderReplacedByALinkIsNotReadThrough) {
    const std::string volume = BackUpRestoreAndLoseTheDatabase();
    ASSERT_FALSE(volume.empty());
    const std::string folder = volume + "/CHUNK_" + std::to_string(chunkIds.front());
    const std::string moved = volume + "/../chunk-folder-moved-out";
    const std::string copy = folder + "-copy";
    ASSERT_EQ(0, std::system(("cp -a '" + folder + "' '" + copy + "'").c_str()));
    const struct Case {
        const char* what;
        std::string movedTo;
        std::string leadsTo;
    } cases[] = {
        {"to the folder moved out of the volume", moved, moved},
        {"to a copy beside it", folder + "-aside", copy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, std::rename(folder.c_str(), c.movedTo.c_str()));
        ASSERT_EQ(0, ::symlink(c.leadsTo.c_str(), folder.c_str()));
        for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
            const std::string out = "through-link-" + std::to_string(af) + ".bin";
            const int rc = RunDedupDrReader("extract --volume '" + volume + "' --dedup --archive-file " +
                                                std::to_string(af) + " --out " + out,
                                            "extract.txt");
            // The chunk is the first archive file's; the other one needs it only when it
            // links to an object stored there. Either way the walk names the link.
            if (af == kDedupDrFirstAf) {
                EXPECT_NE(0, rc) << "archive file " << af << " was read through the link\n" << DedupDrFileText("extract.txt");
            }
            EXPECT_NE(std::string::npos, DedupDrFileText("extract.txt").find(folder + "] is reached through a symbolic link"))
                << DedupDrFileText("extract.txt");
            std::remove(out.c_str());
        }
        ASSERT_EQ(0, ::unlink(folder.c_str()));
        ASSERT_EQ(0, std::rename(c.movedTo.c_str(), folder.c_str()));
    }
    for (uint32_t af : {kDedupDrFirstAf, kDedupDrSecondAf}) {
        const std::string out = "put-back-" + std::to_string(af) + ".bin";
        ASSERT_EQ(0, RunDedupDrReader("extract --volume '" + volume + "' --dedup --archive-file " + std::to_string(af) +
                                          " --out " + out,
                                      "extract.txt"))
            << DedupDrFileText("extract.txt");
        EXPECT_TRUE(DedupDrFileText(out) == std::string(restored.at(af).begin(), restored.at(af).end())) << af;
    }
}

}  // namespace
