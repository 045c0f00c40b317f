// The restore read loop of the deduplicating mover on a small deduplicated store: a
// backup through the mover, then a restore mover reading the archive file back the way
// a host does, one tag header per Read and its data by the next one.
//
// What is pinned here: every tag comes back as it was sent (the read path stamps only
// the chunk id with flag 0x40, clears flag 0x2 and writes the archive-file id at 80),
// across chunks; the read position counts exactly the bytes the backup counted; the
// bounds on what media may make the reader read (a data read of at most 64 KiB, a link
// of exactly one 208-byte record); the CRC check of the data; a mover that already
// failed fails at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr int kDedupTagHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kDedupRestoredAf = 121;

// A restore mover whose reader state tests may look at and set.
class ReadMover : public vh::test::DedupTestMover {
public:
    using DataMoverBase::m_nOpenArchFileId;
    using DataMoverSingleInstancer::m_bFirstSyntheticTagDone;
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_LastTagheaderHBO;
    using DataMoverSingleInstancer::m_nReaderState;
};

_PIPE_LINE_TAG_HEADER RestoredTagHeaderOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

// What a restore returned: the tags back to back, and how it ended.
struct Restored {
    int rc = 0;                  // 0: read to the end
    int error = 0;
    std::string text;
    std::vector<std::vector<char>> tags;   // header and data of each tag
    int64_t physical = 0;        // the mover's read position after the last tag
    int64_t logical = 0;
};

// Reads tags until the end of the archive file or the first failure (at most
// `maxTags`).
Restored ReadAll(DataMoverSingleInstancer& mover, size_t maxTags = 100000) {
    Restored out;
    std::vector<char> tag;
    while (out.tags.size() < maxTags) {
        const int rc = vh::test::ReadNextTag(mover, tag);
        if (rc != 1) {
            out.rc = rc;
            break;
        }
        out.tags.push_back(tag);
        out.physical = mover.GetCurrentArchiveFileOffset(false);
        out.logical = mover.GetCurrentArchiveFileOffset(true);
    }
    out.error = mover.getErrorCode();
    const char* text = mover.getErrorString();
    out.text = text != nullptr ? text : "";
    return out;
}

// The tags as the backup sent them, in its 256 KB pipeline buffers, without the
// signature tags, which the backup consumes.
std::vector<std::vector<char>> SentTags(const StreamBuilder& s) {
    std::vector<std::vector<char>> out;
    for (const auto& buffer : s.Buffers(256 * 1024)) {
        vh::test::WalkPipelineBuffer(buffer.data(), buffer.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* d) {
            if (h.buf_type != PL_FS_SIGNATURE && h.buf_type != PL_FS_SIGNATURE_2) {
                out.emplace_back(d - kDedupTagHdr, d + TagDataSize(h));
            }
            return true;
        });
    }
    return out;
}

class DedupRead : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    // A whole backup of `s` as archive file kDedupRestoredAf; the chunks the archive manager holds.
    std::vector<int64_t> Backup(const StreamBuilder& s) {
        RecordArchiveFiles({static_cast<uint32_t>(kDedupRestoredAf)});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        EXPECT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(kDedupRestoredAf));
        EXPECT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        const std::vector<PipelineBuffer> buffers =
            vh::test::BuffersOf(s, static_cast<uint32_t>(kDedupRestoredAf), 256 * 1024);
        EXPECT_EQ(0, vh::test::SendBuffers(mover, buffers)) << mover.getErrorString();
        EXPECT_EQ(0, mover.Close(kDedupRestoredAf, nullptr)) << mover.getErrorString();
        EXPECT_EQ(0, mover.Destroy(nullptr));
        std::vector<int64_t> chunks;
        for (const auto& c : site->ArchiveFileChunks(kDedupRestoredAf, dedup.group.copyId)) chunks.push_back(c.chunkId);
        return chunks;
    }

    // A restore mover, initialised for reading and opened on kDedupRestoredAf.
    void OpenForRead(ReadMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kDedupRestoredAf))) << mover.getErrorString();
    }

    fs::path MetadataFile(int64_t chunkId) {
        const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
        for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
            if (e.is_directory() && e.path().filename() == name) {
                return e.path() / SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId));
            }
        }
        ADD_FAILURE() << "no folder of chunk " << chunkId;
        return fs::path();
    }

    // Offset in the chunk's metadata file of the first tag of type `type` (after the
    // chunk header block), -1 when there is none.
    int64_t FindTag(const fs::path& meta, uint32_t type) {
        const std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
        size_t at = 65536;
        while (at + kDedupTagHdr <= bytes.size()) {
            const _PIPE_LINE_TAG_HEADER h = RestoredTagHeaderOf(bytes.data() + at);
            if (std::memcmp(h.magic, PIPE_LINE_TAG_MAGIC, 7) != 0) return -1;
            if (h.buf_type == type) return static_cast<int64_t>(at);
            at += kDedupTagHdr + TagDataSize(h);
        }
        return -1;
    }

    // Damages a chunk's metadata file by hand: the chunk is then read as one committed
    // before its metadata file was recorded, so that the reader meets the damage.
    void Patch(const fs::path& file, int64_t at, const void* bytes, size_t count) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
        ASSERT_TRUE(f.good()) << file;
        vh::test::ForgetChunkMetadataRecords(*site);
    }

    // Plain tags only: file headers and data tags of every size up to the largest.
    static StreamBuilder PlainStream(size_t tags) {
        StreamBuilder s(kDedupRestoredAf);
        s.FileHeader(0, 0, "file-0");
        for (size_t i = 0; i < tags; ++i) {
            const size_t size = i % 7 == 0 ? vh::test::kMaxTagData : 1 + (i * 7919) % 30000;
            s.Data(size, static_cast<uint32_t>(i));
            if (i % 25 == 24) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }
};

TEST_F(DedupRead, PlainTagsComeBackAcrossChunksWithTheReadPositionOfTheBackup) {
    const StreamBuilder s = PlainStream(120);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_GE(chunks.size(), 2u) << "1 MB chunks";

    ReadMover mover;
    OpenForRead(mover);
    const Restored r = ReadAll(mover);
    ASSERT_EQ(0, r.rc) << r.text;
    const auto want = SentTags(s);
    ASSERT_EQ(want.size(), r.tags.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ("", vh::test::RestoredTagDifference(want[i], r.tags[i], kDedupRestoredAf)) << "tag " << i;
    }
    EXPECT_EQ(static_cast<int64_t>(s.PhysicalSize()), r.physical);
    EXPECT_EQ(static_cast<int64_t>(s.LogicalSize()), r.logical);
    // The end stays the end.
    std::vector<char> buffer(kDedupTagHdr);
    DMReadParams again;
    again.readTagHeader = true;
    again.physicalBytesToBeRead = kDedupTagHdr;
    EXPECT_EQ(0, mover.Read(buffer.data(), again, false));
    EXPECT_EQ(0, again.physicalBytesRead);
    mover.Destroy(nullptr);
}

TEST_F(DedupRead, ReadsAfterAFailureFailAtOnce) {
    Backup(PlainStream(5));
    ReadMover mover;
    OpenForRead(mover);
    mover.m_bErrorOccured = true;
    std::vector<char> buffer(kDedupTagHdr, 'x');
    DMReadParams head;
    head.readTagHeader = true;
    head.physicalBytesToBeRead = kDedupTagHdr;
    EXPECT_EQ(-1, mover.Read(buffer.data(), head, false));
    EXPECT_EQ(-1, head.physicalBytesRead);
    EXPECT_EQ(std::vector<char>(kDedupTagHdr, 'x'), buffer) << "nothing was read";
    // Once the failure is cleared the restore starts where it was.
    mover.m_bErrorOccured = false;
    const Restored r = ReadAll(mover);
    EXPECT_EQ(0, r.rc) << r.text;
    EXPECT_EQ(SentTags(PlainStream(5)).size(), r.tags.size());
    mover.Destroy(nullptr);
}

TEST_F(DedupRead, DataReadsAreBoundedAt64KiB) {
    // One whole largest tag leaves more than 64 KiB of metadata behind the first header.
    StreamBuilder s(kDedupRestoredAf);
    s.FileHeader(0, 0, "f");
    for (int i = 0; i < 4; ++i) s.Data(vh::test::kMaxTagData, static_cast<uint32_t>(i));
    Backup(s);
    ReadMover mover;
    OpenForRead(mover);
    std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + 16);
    DMReadParams head;
    head.readTagHeader = true;
    head.physicalBytesToBeRead = kDedupTagHdr;
    ASSERT_EQ(0, mover.Read(buffer.data(), head, false));

    const struct {
        int count;
        int result;
    } cases[] = {{65537, -1}, {-1, -1}, {0, 0}, {65536, 65536}};
    for (const auto& c : cases) {
        mover.setErrorCode(0);
        EXPECT_EQ(c.result, mover.ReadDataSpecific(buffer.data(), c.count, DataMoverBase::eTagData,
                                                   DataMoverSingleInstancer::eReadFromMetaData, kDedupRestoredAf))
            << c.count;
        EXPECT_EQ(c.result < 0 ? 0x4b4 : 0, mover.getErrorCode()) << c.count;
    }
    mover.Destroy(nullptr);
}

TEST_F(DedupRead, HighLatencyFirstTagNeverWritesPastASmallerBuffer) {
    ReadMover mover;
    mover.m_bNewReadless = true;
    mover.m_bHighLatency = true;
    mover.m_LastTagheaderHBO.buf_type = PL_FS_SIGNATURE_2;
    std::vector<char> small(100, 'x');
    EXPECT_EQ(-1, mover.ReadDataSpecific(small.data(), static_cast<int>(small.size()), DataMoverBase::eTagData,
                                         DataMoverSingleInstancer::eReadFromDataFile, kDedupRestoredAf));
    EXPECT_EQ(std::vector<char>(100, 'x'), small);
    EXPECT_FALSE(mover.m_bFirstSyntheticTagDone);
}

TEST_F(DedupRead, FlippedDataByteWithCrcOnIsACrcFailure) {
    site->SetHostAttribute(kClient, 0x200);   // CRC on media
    const StreamBuilder s = PlainStream(10);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_FALSE(chunks.empty());
    const fs::path meta = MetadataFile(chunks[0]);
    const int64_t at = FindTag(meta, PL_DATA);
    ASSERT_GT(at, 0);
    {
        const std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
        ASSERT_NE(0u, StoredTagCrc32(bytes.data() + at)) << "the backup stored a CRC";
        const char flipped = static_cast<char>(bytes[static_cast<size_t>(at) + kDedupTagHdr + 3] ^ 0x01);
        Patch(meta, at + kDedupTagHdr + 3, &flipped, 1);
    }
    ReadMover mover;
    OpenForRead(mover);
    const Restored r = ReadAll(mover);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(0x757a, r.error);
    // The failure names the chunk it read, relative to the site.
    EXPECT_EQ(0u, r.text.find("CRC failure on the data of dmp1/TL_MAGNETIC/V_")) << r.text;
    // The tags before the damaged one came back.
    EXPECT_EQ(1u, r.tags.size());
    mover.Destroy(nullptr);
}

// A recorded chunk whose metadata file changed since its commit (a flipped byte, or a cut
// at any tag) gives no tag at all: the open refuses it, naming the chunk and that it is
// not the chunk the site recorded. The file put back as written restores whole.
TEST_F(DedupRead, ARecordedChunkWhoseMetadataFileChangedGivesNoTag) {
    const StreamBuilder s = PlainStream(10);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_FALSE(chunks.empty());
    const fs::path meta = MetadataFile(chunks[0]);
    const std::vector<char> original = vh::test::ReadWholeFile(meta.string());
    const int64_t data = FindTag(meta, PL_DATA);
    ASSERT_GT(data, 0);
    const struct {
        const char* name;
        int64_t flipAt;   // -1: none
        int64_t cutAt;    // -1: none
    } cases[] = {
        {"flipped data byte", data + kDedupTagHdr + 3, -1},
        {"flipped last byte", static_cast<int64_t>(original.size()) - 1, -1},
        {"cut at a tag", -1, data},
        {"as written", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = original;
        if (c.flipAt >= 0) bytes[static_cast<size_t>(c.flipAt)] ^= 0x01;
        if (c.cutAt >= 0) bytes.resize(static_cast<size_t>(c.cutAt));
        std::ofstream(meta, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const bool changed = c.flipAt >= 0 || c.cutAt >= 0;
        ReadMover mover;
        OpenForRead(mover);
        const Restored r = ReadAll(mover);
        if (changed) {
            EXPECT_EQ(-1, r.rc);
            EXPECT_TRUE(r.tags.empty()) << r.tags.size() << " tags came back";
            EXPECT_NE(std::string::npos, r.text.find("dmp1/TL_MAGNETIC/V_")) << r.text;
            EXPECT_NE(std::string::npos, r.text.find("is not the chunk this site recorded")) << r.text;
        } else {
            EXPECT_EQ(0, r.rc) << r.text;
            EXPECT_EQ(SentTags(s).size(), r.tags.size());
        }
        mover.Destroy(nullptr);
    }
}

TEST_F(DedupRead, UndamagedChunkWithCrcOnRestoresAndTheCrcsStillVerify) {
    site->SetHostAttribute(kClient, 0x200);
    const StreamBuilder s = PlainStream(40);
    Backup(s);
    ReadMover mover;
    OpenForRead(mover);
    const Restored r = ReadAll(mover);
    ASSERT_EQ(0, r.rc) << r.text;
    ASSERT_EQ(SentTags(s).size(), r.tags.size());
    for (size_t i = 0; i < r.tags.size(); ++i) {
        // The read path wrote the archive-file id at 80; the CRC beside it still holds.
        EXPECT_EQ(static_cast<uint32_t>(kDedupRestoredAf), TlLoadBE32(r.tags[i].data() + 80)) << i;
        if (r.tags[i].size() > static_cast<size_t>(kDedupTagHdr)) {
            EXPECT_EQ(0, CalcAndCheckCrc32(r.tags[i].data(), nullptr, true)) << "tag " << i;
        }
    }
    mover.Destroy(nullptr);
}

TEST_F(DedupRead, LinkWhoseDataIsNotOneLinkRecordIsDamagedData) {
    StreamBuilder s(kDedupRestoredAf);
    s.FileHeader(0, 0, "f");
    s.DedupObject(30000, 7, 2);
    s.Data(500, 1);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_FALSE(chunks.empty());
    const fs::path meta = MetadataFile(chunks[0]);
    const int64_t at = FindTag(meta, PL_DM_SI_LINK);
    ASSERT_GT(at, 0);
    const struct {
        uint32_t length;
    } cases[] = {{200}, {209}, {0}};
    for (const auto& c : cases) {
        char word[4];
        TlStoreBE32(word, c.length);
        Patch(meta, at + 36, word, 4);
        ReadMover mover;
        OpenForRead(mover);
        const Restored r = ReadAll(mover);
        EXPECT_EQ(-1, r.rc) << c.length;
        EXPECT_EQ(1204, r.error) << c.length;
        EXPECT_EQ(1u, r.tags.size()) << "the file header before the link came back";
        mover.Destroy(nullptr);
    }
}

TEST_F(DedupRead, LinkOfAnotherVersionFailsTheRead) {
    StreamBuilder s(kDedupRestoredAf);
    s.FileHeader(0, 0, "f");
    s.DedupObject(30000, 9, 1);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_FALSE(chunks.empty());
    const fs::path meta = MetadataFile(chunks[0]);
    const int64_t at = FindTag(meta, PL_DM_SI_LINK);
    ASSERT_GT(at, 0);
    {
        // Unpatched, the object comes back in the link's place.
        ReadMover mover;
        OpenForRead(mover);
        const Restored r = ReadAll(mover);
        ASSERT_EQ(0, r.rc) << r.text;
        EXPECT_EQ(SentTags(s).size(), r.tags.size());
        mover.Destroy(nullptr);
    }
    char version[4];
    TlStoreBE32(version, 2);
    Patch(meta, at + kDedupTagHdr, version, 4);
    vh::test::ClearCapturedLog();
    ReadMover mover;
    OpenForRead(mover);
    const Restored r = ReadAll(mover);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(1u, r.tags.size()) << "only the file header came back";
    EXPECT_TRUE(vh::test::LogContains("Unknown PL_DM_SI_LINK version [2] found."));
    mover.Destroy(nullptr);
}

// A forged metadata file (the true one with a data byte changed, which no CRC covers
// here) exchanged with the true one by name over and over (renameat2 RENAME_EXCHANGE)
// while restores run: the file a restore holds against the site's record is the file it
// reads, so every restore either fails or hands out the tags as they were sent, never
// the forged bytes. Rows: the chunk forged (the first or the last of the archive file),
// the byte changed (in its first data tag or its last byte).

struct ExchangeCase {
    const char* name;
    bool lastChunk;
    bool lastByte;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class DedupReadExchanged : public DedupRead, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(DedupReadExchanged, AMetadataFileExchangedWhileRestoresRunNeverGivesItsBytes) {
    const ExchangeCase c = GetParam();
    const StreamBuilder s = PlainStream(120);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_GE(chunks.size(), 2u) << "1 MB chunks";
    const fs::path meta = MetadataFile(c.lastChunk ? chunks.back() : chunks.front());
    std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
    const int64_t data = FindTag(meta, PL_DATA);
    ASSERT_GT(data, 0);
    bytes[c.lastByte ? bytes.size() - 1 : static_cast<size_t>(data + kDedupTagHdr + 3)] ^= 0x01;
    const fs::path forged = meta.string() + ".forged";
    std::ofstream(forged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto want = SentTags(s);

    // Exchanges the two names until it goes out of scope, a failed assertion included.
    struct Exchanger {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> exchanges{0};
        std::thread thread;
        Exchanger(const fs::path& a, const fs::path& b)
            : thread([this, a, b] {
                  while (!stop.load())
                      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
              }) {}
        ~Exchanger() {
            stop = true;
            thread.join();
        }
    };
    auto exchanger = std::make_unique<Exchanger>(meta, forged);
    int whole = 0, failed = 0;
    for (int i = 0; i < 25 && !HasFailure(); ++i) {
        ReadMover mover;
        OpenForRead(mover);
        const Restored r = ReadAll(mover);
        mover.Destroy(nullptr);
        if (r.rc != 0) {
            ++failed;
            continue;
        }
        ++whole;
        ASSERT_EQ(want.size(), r.tags.size()) << "restore " << i;
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ("", vh::test::RestoredTagDifference(want[k], r.tags[k], kDedupRestoredAf))
                << "restore " << i << " handed out the forged bytes at tag " << k;
    }
    const uint64_t exchanges = exchanger->exchanges.load();
    exchanger.reset();
    EXPECT_GT(exchanges, 25u) << "the files were exchanged while the restores ran";
    RecordProperty("whole", whole);
    RecordProperty("failed", failed);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupReadExchanged,
                         ::testing::Values(ExchangeCase{"FirstChunkDataByte", false, false},
                                           ExchangeCase{"LastChunkDataByte", true, false},
                                           ExchangeCase{"FirstChunkLastByte", false, true}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// The same forgery written into the metadata file in place (the same file, the same
// length), alternating with the true bytes, while restores run: the bytes a restore holds
// against the site's record are the bytes its tags come from, so no restore hands out the
// forged bytes. Rows: the chunk forged and the byte changed, as above.

class DedupReadRewrittenInPlace : public DedupRead, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(DedupReadRewrittenInPlace, AMetadataFileRewrittenInPlaceWhileRestoresRunNeverGivesItsBytes) {
    const ExchangeCase c = GetParam();
    const StreamBuilder s = PlainStream(120);
    const std::vector<int64_t> chunks = Backup(s);
    ASSERT_GE(chunks.size(), 2u) << "1 MB chunks";
    const fs::path meta = MetadataFile(c.lastChunk ? chunks.back() : chunks.front());
    const std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
    const int64_t data = FindTag(meta, PL_DATA);
    ASSERT_GT(data, 0);
    const off_t at = c.lastByte ? static_cast<off_t>(bytes.size() - 1) : static_cast<off_t>(data + kDedupTagHdr + 3);
    const char trueByte = bytes[static_cast<size_t>(at)];
    const char forgedByte = static_cast<char>(trueByte ^ 0x01);
    const int fd = ::open(meta.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << meta;
    const auto want = SentTags(s);

    // Writes the forged byte and the true one in turn until it goes out of scope.
    struct Rewriter {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> writes{0};
        std::thread thread;
        Rewriter(int file, off_t offset, char a, char b)
            : thread([this, file, offset, a, b] {
                  for (uint64_t n = 0; !stop.load(); ++n) {
                      const char byte = (n & 1) != 0 ? a : b;
                      if (::pwrite(file, &byte, 1, offset) == 1) ++writes;
                  }
              }) {}
        ~Rewriter() {
            stop = true;
            thread.join();
        }
    };
    auto rewriter = std::make_unique<Rewriter>(fd, at, forgedByte, trueByte);
    int whole = 0, failed = 0;
    for (int i = 0; i < 40 && !HasFailure(); ++i) {
        ReadMover mover;
        OpenForRead(mover);
        const Restored r = ReadAll(mover);
        mover.Destroy(nullptr);
        if (r.rc != 0) {
            ++failed;
            continue;
        }
        ++whole;
        ASSERT_EQ(want.size(), r.tags.size()) << "restore " << i;
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ("", vh::test::RestoredTagDifference(want[k], r.tags[k], kDedupRestoredAf))
                << "restore " << i << " handed out the forged bytes at tag " << k;
    }
    const uint64_t writes = rewriter->writes.load();
    rewriter.reset();
    ::close(fd);
    EXPECT_GT(writes, 40u) << "the file was rewritten while the restores ran";
    RecordProperty("whole", whole);
    RecordProperty("failed", failed);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupReadRewrittenInPlace,
                         ::testing::Values(ExchangeCase{"FirstChunkDataByte", false, false},
                                           ExchangeCase{"LastChunkDataByte", true, false},
                                           ExchangeCase{"FirstChunkLastByte", false, true}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

}  // namespace
