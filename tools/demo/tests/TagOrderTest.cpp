// Tags moved inside a chunk: a misdirected block write can leave two whole data tags of
// one size swapped in place, or one tag written twice (over the next), each still with
// its own header and CRC. Every tag header carries its number in its archive file, so a
// restore and drreader's extract must fail naming the chunk and the tag instead of
// handing the bytes out in the wrong order; on disk and on tape, with one and with three
// multiplexed archive files, and chunks of one and two MB. Every one-bit flip of a data
// tag's header must either change nothing that a restore gives back or fail it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/TlByteOrder.h"
#include "platform/scsi/VirtualTapeExec.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/TapeMediumOnBench.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::RunDrReader;
using vh::demo::test::Snapshot;
using vh::demo::test::ToolRun;

namespace {

constexpr size_t kTagHeader = PIPE_LINE_TAG_HEADER_SIZE;
constexpr size_t kChunkHeader = 1024;

// Random bytes of `mb` MB in `path`.
void WriteRandomFile(const std::string& path, int mb, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(static_cast<size_t>(mb) << 20, '\0');
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const uint32_t v = gen();
        std::memcpy(&bytes[i], &v, 4);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The bytes of one chunk as the mover reads them, and where each run of them lies in a
// file: a disk chunk is its file; a tape chunk is the payload of the records of one tape
// file in the medium's image.
struct ChunkBytes {
    std::string file;
    std::string label;  // what a message names it by
    std::string bytes;
    struct Run {
        size_t from, size;
        off_t at;
    };
    std::vector<Run> runs;

    // Writes `data` at `offset` of the chunk into the file.
    void Put(size_t offset, const std::string& data) {
        bytes.replace(offset, data.size(), data);
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << file;
        for (const Run& r : runs) {
            const size_t lo = std::max(offset, r.from), hi = std::min(offset + data.size(), r.from + r.size);
            if (lo >= hi) continue;
            ASSERT_EQ(static_cast<ssize_t>(hi - lo),
                      ::pwrite(fd, data.data() + (lo - offset), hi - lo, r.at + static_cast<off_t>(lo - r.from)));
        }
        ::close(fd);
    }
};

ChunkBytes DiskChunk(const std::string& file, int64_t chunkId) {
    ChunkBytes c;
    c.file = file;
    c.label = "CHUNK_" + std::to_string(chunkId);
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    c.bytes = s.str();
    c.runs.push_back({0, c.bytes.size(), 0});
    return c;
}

// Every tape file of a medium's image that holds records.
std::vector<ChunkBytes> TapeFiles(const std::string& image) {
    std::vector<ChunkBytes> out(1);
    const int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0) return {};
    uint8_t h[vh::scsi::kEntryHeader];
    int mark = 1;
    out.back().label = "file mark 1";
    for (off_t at = 0; ::pread(fd, h, sizeof h, at) == static_cast<ssize_t>(sizeof h);) {
        const uint32_t length = TlLoadBE32(h + 4);
        if (h[0] == vh::scsi::kEntryFilemark) {
            out.emplace_back();
            out.back().label = "file mark " + std::to_string(++mark);
        } else if (h[0] == vh::scsi::kEntryRecord) {
            ChunkBytes& c = out.back();
            c.file = image;
            std::string payload(length, '\0');
            if (::pread(fd, &payload[0], length, at + static_cast<off_t>(vh::scsi::kEntryHeader)) !=
                static_cast<ssize_t>(length)) {
                break;
            }
            c.runs.push_back({c.bytes.size(), length, at + static_cast<off_t>(vh::scsi::kEntryHeader)});
            c.bytes += payload;
        } else {
            break;
        }
        at += static_cast<off_t>(vh::scsi::kEntryHeader + vh::scsi::kEntryTrailer + length);
    }
    ::close(fd);
    return out;
}

struct Tag {
    size_t at, size;  // header offset in the chunk, header and data
    uint32_t type, afId;
    uint64_t seqNo;
};

// The whole tags of a chunk, from behind its header to the first bytes that are no tag.
std::vector<Tag> TagsOf(const std::string& b, size_t from = kChunkHeader) {
    std::vector<Tag> tags;
    for (size_t at = from; at != std::string::npos && at + kTagHeader <= b.size() && b.compare(at, 7, "TAGHD01") == 0;) {
        const char* h = b.data() + at;
        const uint32_t stored = TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
        const uint32_t data = stored != 0 ? stored : TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
        if (at + kTagHeader + data > b.size()) break;
        tags.push_back({at, kTagHeader + data, TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)),
                        TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, afile_id)),
                        TlLoadBE64(h + offsetof(_PIPE_LINE_TAG_HEADER, seq_no))});
        at += kTagHeader + data;
    }
    return tags;
}

// Two tags of `type` of one archive file, one after the other in its stream and of one
// size, the first at `from` or later: their indexes in `tags`, or false.
bool EqualPair(const std::vector<Tag>& tags, uint32_t type, size_t& first, size_t& second, size_t from = 0) {
    for (size_t i = from; i < tags.size(); ++i) {
        if (tags[i].type != type) continue;
        for (size_t j = i + 1; j < tags.size(); ++j) {
            if (tags[j].afId != tags[i].afId) continue;
            if (tags[j].type == type && tags[j].size == tags[i].size && tags[j].seqNo == tags[i].seqNo + 1) {
                first = i;
                second = j;
                return true;
            }
            break;
        }
    }
    return false;
}

enum class Fault { Swapped, WrittenTwice };
enum class Media { Disk, Tape, Dedup };

struct OrderCase {
    const char* name;
    Media media;
    int archiveFiles;
    int chunkMB;
    Fault fault;
};

class DemoChunks : public ::testing::Test {
protected:
    void TearDown() override {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }

    // A 3 MB random file per archive file, backed up.
    void BackUp(Media media, int archiveFiles, int chunkMB) {
        vh::clk::SetScale(0);
        ASSERT_TRUE(std::filesystem::create_directories("source"));
        for (int i = 0; i < archiveFiles; ++i) WriteRandomFile("source/random" + std::to_string(i) + ".bin", 3, 7u + i);
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 256;
        layout.chunkSizeMB = chunkMB;
        if (media == Media::Tape) {
            layout.tapeDrives = {"vtape:drive1"};
            layout.tapeMB = 64;
        }
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, layout, site, why)) << why;
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = archiveFiles;
        req.dedup = media == Media::Dedup;
        BackupResult r;
        ASSERT_TRUE(RunBackup(site, req, r, why)) << why;
        backup = r.backup;
        digest = r.digest;
    }

    // The chunks of the backup as the mover reads them (of a deduplicated chunk its
    // metadata file), in the order written.
    std::vector<ChunkBytes> Chunks(Media media) {
        std::vector<ChunkBytes> out;
        if (media == Media::Dedup) {
            std::map<int64_t, std::string> files;
            const std::string prefix = "CHUNK_META_DATA_";
            for (const auto& e : std::filesystem::recursive_directory_iterator("site")) {
                const std::string name = e.path().filename().string();
                if (!e.is_regular_file() || name.rfind(prefix, 0) != 0 || name.find('.') != std::string::npos) continue;
                files[std::stoll(name.substr(prefix.size()))] = e.path().string();
            }
            for (const auto& f : files) out.push_back(DiskChunk(f.second, f.first));
            return out;
        }
        if (media == Media::Tape) {
            // The site keeps each medium's image beside the labelling station's.
            for (const auto& e : std::filesystem::recursive_directory_iterator("site")) {
                if (e.path().filename().string().rfind("medium_", 0) != 0 || e.path().extension() != ".img") continue;
                for (ChunkBytes& c : TapeFiles(e.path().string())) {
                    if (!TagsOf(c.bytes).empty()) out.push_back(std::move(c));
                }
            }
            return out;
        }
        std::map<int64_t, std::string> files;
        for (const CatalogArchiveFile& af : backup.archiveFiles) {
            for (const auto& part : site.site->ArchiveFileChunks(af.id, site.copyId)) {
                vh::site::ChunkRecord c;
                if (!site.site->Chunk(part.chunkId, c)) continue;
                files[part.chunkId] =
                    site.site->Volume(static_cast<int>(c.volumeId)).mountPoint + "/CHUNK_" + std::to_string(part.chunkId);
            }
        }
        for (const auto& f : files) out.push_back(DiskChunk(f.second, f.first));
        return out;
    }

    bool Restore(const std::string& target, std::string& why) {
        RestoreRequest req;
        req.target = target;
        RestoreResult r;
        return RunRestore(site, req, r, why);
    }

    DemoSite site;
    CatalogBackup backup;
    std::string digest;  // a deduplicated backup's
};

class TagOrder : public DemoChunks, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TagOrder, ATagMovedInsideAChunkFailsTheRestoreAndTheExtract) {
    const OrderCase& c = GetParam();
    BackUp(c.media, c.archiveFiles, c.chunkMB);
    ASSERT_FALSE(HasFatalFailure());
    std::string why;
    // Undamaged, it comes back whole: chunks that continue an archive file pass.
    ASSERT_TRUE(Restore("intact", why)) << why;
    ASSERT_TRUE(Snapshot("source") == Snapshot("intact"));

    // A pair of tags in a chunk that continues an archive file where there is one: two
    // data tags, or in a deduplicated chunk two links (each stands for its object and
    // carries the number of the object's signature tag).
    std::vector<ChunkBytes> chunks = Chunks(c.media);
    ASSERT_FALSE(chunks.empty());
    const uint32_t type = c.media == Media::Dedup ? PL_DM_SI_LINK : PL_DATA;
    ChunkBytes* chunk = nullptr;
    std::vector<Tag> tags;
    size_t i = 0, j = 0;
    for (size_t k = 0; k < chunks.size() && chunk == nullptr; ++k) {
        ChunkBytes& candidate = chunks[(k + 1) % chunks.size()];
        tags = TagsOf(candidate.bytes, c.media == Media::Dedup ? candidate.bytes.find("TAGHD01") : kChunkHeader);
        if (EqualPair(tags, type, i, j)) chunk = &candidate;
    }
    ASSERT_NE(nullptr, chunk) << "no two tags of one size in one chunk";
    const std::string a = chunk->bytes.substr(tags[i].at, tags[i].size);
    const std::string b = chunk->bytes.substr(tags[j].at, tags[j].size);
    if (c.fault == Fault::Swapped) {
        chunk->Put(tags[i].at, b);
        chunk->Put(tags[j].at, a);
    } else {
        chunk->Put(tags[j].at, a);
    }
    // A deduplicated chunk is read as one committed before its metadata file was recorded,
    // so that the restore meets the tags out of order.
    if (c.media == Media::Dedup) vh::test::ForgetChunkMetadataRecords(*site.site);
    // Either way the tag numbered as the first of the pair comes after a later one.
    const std::string named =
        "the tag numbered " + std::to_string(tags[i].seqNo) + " of archive file " + std::to_string(tags[i].afId);

    EXPECT_FALSE(Restore("restored", why)) << "a restore over tags out of order succeeded";
    EXPECT_NE(std::string::npos, why.find(chunk->label)) << why;
    EXPECT_NE(std::string::npos, why.find(named)) << why;

    // drreader fails the archive file out of order alike. A deduplicated extract reads
    // the chunk for one archive file's tags and links, so it still extracts the others
    // (the plain one reads a multiplexed chunk whole and fails on the damage whatever
    // archive file it extracts). A deduplicated volume's folder holds a folder per chunk
    // with its metadata file.
    std::string source = "--volume '" + chunk->file.substr(0, chunk->file.rfind('/')) + "'";
    if (c.media == Media::Dedup) {
        const std::string folder = std::filesystem::path(chunk->file).parent_path().parent_path().string();
        source = "--volume '" + folder + "' --dedup --digest " + digest;
    }
    std::unique_ptr<vh::test::VirtualTape> bench;  // the tape in a drive of its own, as after a disaster
    if (c.media == Media::Tape) {
        const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
        ASSERT_EQ(1u, volumes.size());
        bench.reset(new vh::test::VirtualTape(vh::test::LoadMediumOnBench(
            *site.site, static_cast<int>(volumes.front().id), std::filesystem::absolute("bench").string())));
        source = "--drive '" + bench->path() + "' --media-type 1";
    }
    for (const CatalogArchiveFile& af : backup.archiveFiles) {
        if (af.id != tags[i].afId && c.media != Media::Dedup) continue;
        const ToolRun dr =
            RunDrReader("extract " + source + " --archive-file " + std::to_string(af.id) + " --out extracted.bin");
        if (af.id != tags[i].afId) {
            EXPECT_EQ(0, dr.exitCode) << "archive file " << af.id << ", untouched, was not extracted:\n" << dr.err;
            continue;
        }
        EXPECT_NE(0, dr.exitCode) << "drreader extracted tags out of order:\n" << dr.err;
        EXPECT_NE(std::string::npos, dr.err.find(named)) << dr.err;
        EXPECT_NE(std::string::npos, dr.err.find(chunk->label)) << dr.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagOrder,
    ::testing::Values(OrderCase{"DiskOneArchiveFileSwapped", Media::Disk, 1, 1, Fault::Swapped},
                      OrderCase{"DiskOneArchiveFileWrittenTwice", Media::Disk, 1, 1, Fault::WrittenTwice},
                      OrderCase{"DiskThreeArchiveFilesSwapped", Media::Disk, 3, 1, Fault::Swapped},
                      OrderCase{"DiskThreeArchiveFilesTwoMBWrittenTwice", Media::Disk, 3, 2, Fault::WrittenTwice},
                      OrderCase{"TapeOneArchiveFileSwapped", Media::Tape, 1, 1, Fault::Swapped},
                      OrderCase{"TapeThreeArchiveFilesWrittenTwice", Media::Tape, 3, 1, Fault::WrittenTwice},
                      OrderCase{"DedupOneArchiveFileLinksSwapped", Media::Dedup, 1, 1, Fault::Swapped},
                      OrderCase{"DedupThreeArchiveFilesFourMBLinkWrittenTwice", Media::Dedup, 3, 4, Fault::WrittenTwice}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Every bit of a data tag's header flipped in turn (a few bytes per case, so that the
// cases run side by side): the restore gives back the source unchanged, or fails. The
// tag has a tag before it and one after it in the chunk: a flip of its number puts it out
// of their order, which must fail, unless it makes a 0 (a tag nobody numbered).
class TagHeaderFlip : public DemoChunks, public ::testing::WithParamInterface<int> {};

TEST_P(TagHeaderFlip, EveryBitFlippedChangesNothingReadOrFails) {
    const int firstByte = GetParam();  // the case's first byte of the header
    BackUp(Media::Disk, 1, 1);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<ChunkBytes> chunks = Chunks(Media::Disk);
    ASSERT_GE(chunks.size(), 2u);
    ChunkBytes& chunk = chunks[1];
    const std::vector<Tag> tags = TagsOf(chunk.bytes);
    size_t i = 0, j = 0;
    ASSERT_TRUE(EqualPair(tags, PL_DATA, i, j, 1));
    ASSERT_EQ(tags[0].afId, tags[i].afId);
    const auto source = Snapshot("source");
    int failed = 0, unchanged = 0;
    for (int byte = firstByte; byte < firstByte + 12; ++byte) {
        const size_t at = tags[i].at + static_cast<size_t>(byte);
        const std::string original = chunk.bytes.substr(at, 1);
        for (int bit = 0; bit < 8; ++bit) {
            chunk.Put(at, std::string(1, static_cast<char>(original[0] ^ (1 << bit))));
            const std::string target = "r" + std::to_string(byte) + "_" + std::to_string(bit);
            std::string why;
            const bool inNumber = byte >= 16 && byte < 24;
            const uint64_t flipped = inNumber ? tags[i].seqNo ^ (uint64_t{1} << (8 * (23 - byte) + bit)) : tags[i].seqNo;
            if (Restore(target, why)) {
                EXPECT_TRUE(source == Snapshot(target)) << "byte " << byte << " bit " << bit << " changed the restore";
                EXPECT_FALSE(inNumber && flipped != 0)
                    << "tag " << tags[i].seqNo << " numbered " << flipped << " passed between its neighbours";
                ++unchanged;
            } else {
                ++failed;
            }
            std::filesystem::remove_all(target);
            chunk.Put(at, original);
        }
    }
    EXPECT_EQ(96, failed + unchanged);
    std::string why;
    EXPECT_TRUE(Restore("after", why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Bytes, TagHeaderFlip, ::testing::Range(0, 96, 12),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "From" + std::to_string(info.param);
                         });

}  // namespace
