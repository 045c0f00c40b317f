// The readers of an auxiliary copy and of an index-free restore on a deduplicated
// chunk: a backup through the deduplicating mover, then a reading mover opened on the
// chunk the way a copy host opens it.
//
// What is pinned here: both copy readers hand out the restore's stream (seq_no and the
// batch chain aside) with each object's signature behind its last tag, so that a
// deduplicating writer can look the object up; the batch buffer's record chain; the
// resume offset of an interrupted copy; the data-size bound; pushed-back bytes; the
// index-free stream and its offsets; the writer side's start offset; and the
// substitution of a damaged region by zero data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/AuxCopyCorruptedChunkInfo.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/AuxCopyJob.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::StreamBuilder;

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kAuxReadAf = 71;
using Tags = std::vector<std::vector<char>>;

_PIPE_LINE_TAG_HEADER HostOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

class DedupCopyReader : public vh::test::DedupTestMover {
public:
    using DataMoverBase::m_bAuxCopyWriter;
    using DataMoverBase::m_partialBytesRead;
    using DataMoverSingleInstancer::IndexFreeDataAdvance;
    using DataMoverSingleInstancer::m_bProcessingCorruptedBytes;
};

// The tag without what a copy renumbers or chains: seq_no and next_offset zeroed.
std::vector<char> Unnumbered(std::vector<char> tag) {
    std::memset(tag.data() + 16, 0, 8);
    std::memset(tag.data() + 56, 0, 4);
    return tag;
}

Tags WithoutSignatures(const Tags& tags) {
    Tags out;
    for (const auto& t : tags) {
        if (HostOf(t.data()).buf_type != PL_FS_SIGNATURE) out.push_back(Unnumbered(t));
    }
    return out;
}

class DedupAuxRead : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        copyCtx = vh::test::AddCopyJob(*site, kClient);
    }
    void TearDown() override {
        if (reader) reader->Destroy(nullptr);
        reader.reset();
        DedupMoverTest::TearDown();
    }

    // Three files of objects and plain tags; seeds repeat, so some objects come back
    // through links to objects stored earlier in the chunk.
    static StreamBuilder ThreeFiles() {
        StreamBuilder s(kAuxReadAf);
        const uint32_t seeds[3][4] = {{1, 2, 3, 1}, {4, 5, 2, 6}, {7, 8, 9, 4}};
        for (int f = 0; f < 3; ++f) {
            s.FileHeader(0, 0, "file-" + std::to_string(f));
            for (int k = 0; k < 4; ++k) {
                const uint32_t seed = seeds[f][k];
                s.DedupObject(20000 + seed * 3001 % 30000, seed, 1 + seed % 3);
                s.Data(100 + 37 * static_cast<size_t>(f * 4 + k), 1000 + f * 10 + k);
            }
        }
        return s;
    }

    void BackUp(const StreamBuilder& s) {
        stream = s;
        const std::vector<int64_t> chunks = BackUpArchiveFile(kAuxReadAf, s);
        ASSERT_EQ(1u, chunks.size());
        chunkId = chunks[0];
    }

    // A copy reader opened on the chunk; `readStart` an offset from the part's start
    // up to which an interrupted copy had copied.
    void OpenCopy(int64_t readStart = 0) { OpenCopyOf({{kAuxReadAf, readStart}}); }

    // A copy reader opened on the chunk for the archive files `asked` names, each with
    // the distance from its part's start up to which an interrupted copy had copied.
    void OpenCopyOf(const std::map<int, int64_t>& asked) {
        reader.reset(new DedupCopyReader);
        DMInitParams p = Params(false);
        p.isAuxCopy = true;
        p.jobId = vh::test::kCopyJobId;
        ASSERT_EQ(0, reader->Init(p, &copyCtx)) << reader->getErrorString();
        vh::site::ChunkRecord c;
        ASSERT_TRUE(site->Chunk(chunkId, c));
        DmAuxCopyOpenChunkArgs args;
        std::list<AuxCopyDataInfo> afiles;
        vh::test::DescribeSourceChunk(*site, c, args, afiles);
        afiles.remove_if([&](const AuxCopyDataInfo& a) { return asked.count(a.archFileId) == 0; });
        ASSERT_EQ(asked.size(), afiles.size());
        for (AuxCopyDataInfo& a : afiles) a.physicalReadStartOffset += asked.at(a.archFileId);
        ASSERT_EQ(0, reader->Open(args, afiles)) << reader->getErrorString();
    }

    Tags ReadSingle() {
        Tags out;
        std::vector<char> buffer(65536 + kHdr);
        for (int guard = 0; guard < 10000; ++guard) {
            DMReadParams p;
            bool end = false;
            const int rc = reader->ReadForAuxCopy(buffer.data(), p, end, false);
            EXPECT_EQ(0, rc) << reader->getErrorString();
            if (rc != 0) break;
            if (p.physicalBytesRead > 0) {
                EXPECT_EQ(static_cast<int>(HostOf(buffer.data()).afile_id), p.archFileId);
                out.emplace_back(buffer.begin(), buffer.begin() + p.physicalBytesRead);
            }
            if (end) break;
        }
        return out;
    }

    // One batch call; the records it placed, checked against the buffer's rules.
    Tags Batch(std::vector<char>& buffer, _PIPE_LINE_TAG_HEADER& saved, DMReadParams& p, bool& end) {
        Tags out;
        const int rc = reader->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, p, end, false,
                                              nullptr, nullptr);
        EXPECT_EQ(0, rc) << reader->getErrorString();
        if (rc != 0 || p.physicalBytesRead == 0) return out;
        int at = 0;
        int whole = 0;
        for (;;) {
            EXPECT_EQ(0, at % 8) << "records start at multiples of 8";
            const _PIPE_LINE_TAG_HEADER h = HostOf(buffer.data() + at);
            const int size = kHdr + static_cast<int>(TagDataSize(h));
            EXPECT_LE(at + size, static_cast<int>(buffer.size()));
            out.emplace_back(buffer.begin() + at, buffer.begin() + at + size);
            whole += size;
            if (h.next_offset == 0) break;
            EXPECT_GE(static_cast<int>(h.next_offset), at + size);
            EXPECT_LE(static_cast<int>(h.next_offset), static_cast<int>(buffer.size()) - 0x860);
            at = static_cast<int>(h.next_offset);
        }
        EXPECT_EQ(whole, p.physicalBytesRead);
        return out;
    }

    Tags ReadBatches(size_t bufferSize) {
        Tags out;
        std::vector<char> buffer(bufferSize);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams p;
        for (int guard = 0; guard < 10000; ++guard) {
            bool end = false;
            const Tags got = Batch(buffer, saved, p, end);
            out.insert(out.end(), got.begin(), got.end());
            if (end || HasFailure()) break;
        }
        return out;
    }

    // The archive file as an ordinary restore hands it out.
    Tags Restore(int afId = kAuxReadAf) {
        Tags out;
        vh::test::DedupTestMover mover;
        EXPECT_EQ(0, mover.Init(Params(false), nullptr));
        EXPECT_EQ(0, mover.Open(Job().OpenParams(static_cast<uint32_t>(afId)))) << mover.getErrorString();
        std::vector<char> buffer(65536 + kHdr);
        for (int guard = 0; guard < 10000; ++guard) {
            DMReadParams head;
            head.physicalBytesToBeRead = kHdr;
            if (mover.Read(buffer.data(), head, false) != 0 || head.physicalBytesRead <= 0) break;
            const int n = static_cast<int>(TagDataSize(HostOf(buffer.data())));
            if (n > 0) {
                DMReadParams data;
                data.readTagHeader = false;
                data.physicalBytesToBeRead = n;
                EXPECT_EQ(0, mover.Read(buffer.data() + kHdr, data, false)) << mover.getErrorString();
            }
            out.push_back(Unnumbered(std::vector<char>(buffer.begin(), buffer.begin() + kHdr + n)));
        }
        mover.Destroy(nullptr);
        return out;
    }

    // The index-free stream: each tag as header and data reads, with the offsets given.
    struct IndexFree {
        Tags tags;
        std::vector<unsigned long long> offsets;   // of each header
        int rc = 0;
    };
    // With `stopAtSubstitution` the reads stop as soon as a substitution is set up.
    IndexFree ReadIndexFree(bool substituteDamage = false, bool stopAtSubstitution = false) {
        IndexFree out;
        std::vector<char> buffer(65536 + kHdr);
        for (int guard = 0; guard < 20000; ++guard) {
            DMReadParams head;
            bool end = false;
            unsigned long long offset = 0;
            int rc = reader->ReadChunkForIndexFreeRestore(buffer.data(), head, end, offset);
            if (rc != 0 && substituteDamage && reader->IsChunkCorrupted() &&
                reader->InitAuxCopyCorruptedChunkInfo(true) == 1) {
                if (stopAtSubstitution) break;
                continue;
            }
            if (rc != 0) {
                out.rc = rc;
                break;
            }
            if (end) break;
            EXPECT_EQ(kHdr, head.physicalBytesRead);
            const int n = static_cast<int>(TagDataSize(HostOf(buffer.data())));
            if (n > 0) {
                DMReadParams data;
                data.readTagHeader = false;
                data.physicalBytesToBeRead = n;
                unsigned long long dataOffset = 0;
                rc = reader->ReadChunkForIndexFreeRestore(buffer.data() + kHdr, data, end, dataOffset);
                if (rc != 0 && substituteDamage && reader->IsChunkCorrupted() &&
                    reader->InitAuxCopyCorruptedChunkInfo(false) == 1) {
                    if (stopAtSubstitution) break;
                    continue;
                }
                if (rc != 0) {
                    out.rc = rc;
                    break;
                }
                EXPECT_EQ(n, data.physicalBytesRead);
                EXPECT_EQ(offset, dataOffset) << "the data reports its header's offset";
            }
            out.tags.emplace_back(buffer.begin(), buffer.begin() + kHdr + n);
            out.offsets.push_back(offset);
        }
        return out;
    }

    void ExpectRestoreStream(const Tags& copied) {
        const Tags restored = Restore();
        const Tags plain = WithoutSignatures(copied);
        ASSERT_EQ(restored.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(restored[i], plain[i]) << "tag " << i;
    }

    void Damage(const vh::test::BuiltObject& victim);

    // The chunk metadata file of the chunk backed up.
    fs::path MetadataFile() {
        const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
        for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
            if (e.is_directory() && e.path().filename() == name) {
                return e.path() / SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId));
            }
        }
        return fs::path();
    }

    _JobContext copyCtx = _JobContext();
    StreamBuilder stream{kAuxReadAf};
    int64_t chunkId = 0;
    std::unique_ptr<DedupCopyReader> reader;
};

// ---------------------------------------------------------------------------------
// The stream of the copy readers

TEST_F(DedupAuxRead, EachReaderGivesTheRestoreStreamWithEveryObjectsSignatureBehindIt) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    for (size_t bufferSize : {size_t(0), size_t(1) << 20, size_t(160000), size_t(65536 + 96 + 0x860)}) {
        SCOPED_TRACE(bufferSize == 0 ? std::string("one tag per call") : "batch of " + std::to_string(bufferSize));
        OpenCopy();
        ASSERT_FALSE(HasFatalFailure());
        const Tags copied = bufferSize == 0 ? ReadSingle() : ReadBatches(bufferSize);
        ExpectRestoreStream(copied);

        // Each object's last tag is followed by its signature, as the backup sent it.
        const auto& objects = stream.Objects();
        size_t object = 0;
        size_t tagsOfObject = 0;
        int64_t physical = 0;
        for (size_t i = 0; i < copied.size(); ++i) {
            const _PIPE_LINE_TAG_HEADER h = HostOf(copied[i].data());
            EXPECT_EQ(static_cast<uint64_t>(i), h.seq_no) << "every handed-out tag is numbered";
            if (h.buf_type != PL_FS_SIGNATURE) {
                physical += static_cast<int64_t>(copied[i].size());
                if ((h.flags & 0x1u) != 0) ++tagsOfObject;
                continue;
            }
            ASSERT_LT(object, objects.size());
            ASSERT_EQ(static_cast<size_t>(kHdr + 88), copied[i].size());
            SPlSignatureBuffer sig;
            std::memcpy(&sig, copied[i].data() + kHdr, sizeof sig);
            ConvertByteOrder(&sig);
            EXPECT_EQ(objects[object].tagCount, tagsOfObject) << "object " << object;
            EXPECT_EQ(objects[object].tagCount, sig.TagHdrCount) << "object " << object;
            EXPECT_EQ(objects[object].dataSize, sig.DataSize) << "object " << object;
            EXPECT_EQ(0, std::memcmp(objects[object].signature.data(), sig.Signature, 64)) << "object " << object;
            EXPECT_EQ(static_cast<uint32_t>(kAuxReadAf), h.afile_id);
            ++object;
            tagsOfObject = 0;
        }
        EXPECT_EQ(objects.size(), object);
        // Signatures stand for no bytes: the rest is the archive file's part, whole.
        EXPECT_EQ(static_cast<int64_t>(site->ArchiveFileChunks(kAuxReadAf, dedup.group.copyId).at(0).physicalSize),
                  physical);
        reader->Destroy(nullptr);
    }
}

TEST_F(DedupAuxRead, AnInterruptedCopyResumesBehindTheLastTagItHadCopied) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    const Tags whole = ReadSingle();
    reader->Destroy(nullptr);
    ASSERT_GT(whole.size(), 8u);

    // Resumed behind the third tag of the archive file (a plain tag), and inside an
    // object of two tags: that object's second tag comes again, but not its signature,
    // which a writer could not match with the tags it got.
    auto offsetBehind = [&](size_t tags) {
        int64_t at = 0;
        for (size_t i = 0; i < tags; ++i) {
            if (HostOf(whole[i].data()).buf_type != PL_FS_SIGNATURE) at += static_cast<int64_t>(whole[i].size());
        }
        return at;
    };
    size_t plain = 0, inside = 0;
    size_t dataTags = 0;
    for (size_t i = 0; i + 1 < whole.size(); ++i) {
        const _PIPE_LINE_TAG_HEADER h = HostOf(whole[i].data());
        if (h.buf_type == PL_FS_SIGNATURE) continue;
        ++dataTags;
        if (plain == 0 && dataTags >= 3 && (h.flags & 0x1u) == 0) plain = i + 1;
        const _PIPE_LINE_TAG_HEADER next = HostOf(whole[i + 1].data());
        if (inside == 0 && (h.flags & 0x1u) != 0 && (next.flags & 0x1u) != 0) inside = i + 1;
    }
    ASSERT_GT(plain, 0u);
    ASSERT_GT(inside, 0u);
    for (size_t resumeAt : {plain, inside}) {
        Tags want;
        bool objectCutByResume = resumeAt == inside;
        for (size_t i = resumeAt; i < whole.size(); ++i) {
            if (HostOf(whole[i].data()).buf_type == PL_FS_SIGNATURE && objectCutByResume) {
                objectCutByResume = false;
                continue;
            }
            want.push_back(Unnumbered(whole[i]));
        }
        for (bool batch : {false, true}) {
            SCOPED_TRACE(std::string(batch ? "batch" : "one tag per call") + ", resumed behind tag " +
                         std::to_string(resumeAt));
            OpenCopy(offsetBehind(resumeAt));
            ASSERT_FALSE(HasFatalFailure());
            const Tags rest = batch ? ReadBatches(1 << 20) : ReadSingle();
            ASSERT_EQ(want.size(), rest.size());
            for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(want[i], Unnumbered(rest[i])) << "tag " << i;
            reader->Destroy(nullptr);
        }
    }
}

TEST_F(DedupAuxRead, ARecordThatDoesNotFitIsSavedAndComesFirstInTheNextBatch) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<char> buffer(70000);
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams p;
    bool end = false;
    const Tags first = Batch(buffer, saved, p, end);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(p.readTagHeader) << "the header that did not fit waits in the saved slot";
    const std::vector<char> savedHeader(reinterpret_cast<char*>(&saved), reinterpret_cast<char*>(&saved) + kHdr);
    const Tags second = Batch(buffer, saved, p, end);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(p.readTagHeader || second.size() > 0);
    EXPECT_EQ(Unnumbered(savedHeader), Unnumbered(std::vector<char>(second[0].begin(), second[0].begin() + kHdr)));
}

TEST_F(DedupAuxRead, PushedBackBytesComeBackAloneAndTheBatchGoesOnBehindThem) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    const Tags all = ReadBatches(1 << 20);
    reader->Destroy(nullptr);

    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<char> buffer(160000);
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams p;
    bool end = false;
    const Tags first = Batch(buffer, saved, p, end);
    ASSERT_GE(first.size(), 2u);
    const bool savedWaiting = !p.readTagHeader;
    // The host gives the last header of the batch back.
    _PIPE_LINE_TAG_HEADER back;
    std::memcpy(&back, first.back().data(), kHdr);
    ASSERT_EQ(0, reader->UndoReadTagHeader(&back));
    ASSERT_NE(-1, reader->m_partialBytesRead);

    const int rc =
        reader->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, p, end, false, nullptr, nullptr);
    ASSERT_EQ(0, rc) << reader->getErrorString();
    ASSERT_GE(p.physicalBytesRead, kHdr);
    EXPECT_EQ(0, std::memcmp(buffer.data(), &back, kHdr)) << "the pushed-back header, not a refill over it";
    EXPECT_EQ(-1, reader->m_partialBytesRead);
    EXPECT_EQ(savedWaiting, !p.readTagHeader) << "a saved header still waits";

    // Nothing is lost behind them: the rest of the chunk follows.
    Tags rest;
    for (int guard = 0; guard < 1000 && !end; ++guard) {
        const Tags got = Batch(buffer, saved, p, end);
        rest.insert(rest.end(), got.begin(), got.end());
    }
    ASSERT_EQ(all.size(), first.size() + rest.size());
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(Unnumbered(all[first.size() + i]), Unnumbered(rest[i]));
}

TEST_F(DedupAuxRead, ATagLargerThan64KiBFailsTheBatch) {
    StreamBuilder s(kAuxReadAf);
    s.FileHeader(0, 0, "file-0");
    s.Data(1000, 1);
    BackUp(s);
    ASSERT_FALSE(HasFatalFailure());
    // The data tag's stored size on media now says 70,000 bytes.
    const fs::path meta = MetadataFile();
    const std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
    int64_t at = -1;
    for (size_t pos = 65536; pos + kHdr <= bytes.size();) {
        const _PIPE_LINE_TAG_HEADER h = HostOf(bytes.data() + pos);
        if (h.buf_type == PL_DATA) {
            at = static_cast<int64_t>(pos);
            break;
        }
        pos += kHdr + TagDataSize(h);
    }
    ASSERT_GE(at, 0);
    char size[4];
    TlStoreBE32(size, 70000);
    std::fstream f(meta, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at + 40);
    f.write(size, 4);
    f.close();
    // Read as a chunk committed before its metadata file was recorded.
    vh::test::ForgetChunkMetadataRecords(*site);

    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    vh::test::ClearCapturedLog();
    std::vector<char> buffer(1 << 20);
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams p;
    bool end = false;
    EXPECT_EQ(-1, reader->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, p, end, false,
                                         nullptr, nullptr));
    EXPECT_EQ(0x7542, reader->getErrorCode());
    EXPECT_TRUE(vh::test::LogContains("Invalid Tag Data size [70000]"));
}

// ---------------------------------------------------------------------------------
// The index-free reader

TEST_F(DedupAuxRead, IndexFreeStreamIsTheRestoreStreamWithItsArchiveFileOffsets) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    const IndexFree got = ReadIndexFree();
    ASSERT_EQ(0, got.rc) << reader->getErrorString();
    const Tags restored = Restore();
    ASSERT_EQ(restored.size(), got.tags.size());
    unsigned long long expected = static_cast<unsigned long long>(
        site->ArchiveFileChunks(kAuxReadAf, dedup.group.copyId).at(0).physicalOffset);
    for (size_t i = 0; i < got.tags.size(); ++i) {
        EXPECT_EQ(restored[i], Unnumbered(got.tags[i])) << "tag " << i;
        EXPECT_EQ(expected, got.offsets[i]) << "tag " << i;
        expected += got.tags[i].size();
    }
}

// A client-side signature that the destination did not insert stands for its
// object's bytes, its header included; one it inserted stands for nothing.
TEST_F(DedupAuxRead, IndexFreeOffsetsAccountAClientSideSignatureAsTheRestoreDoes) {
    DedupCopyReader mover;
    struct Row {
        unsigned char inserted, kind;
        int64_t advance;
    } rows[] = {
        {0, 0, 5000 + 96 * 3 - 96},
        {1, 3, 5000 + 96 * 3 - 96},
        {1, 0, -96},
    };
    for (const Row& r : rows) {
        char data[240] = {};
        data[4] = static_cast<char>(r.inserted);
        data[5] = static_cast<char>(r.kind);
        TlStoreBE64(data + 120, 5000);
        TlStoreBE32(data + 104, 3);
        int64_t advance = 0;
        ASSERT_TRUE(mover.IndexFreeDataAdvance(PL_FS_SIGNATURE_2, data, 240, advance));
        EXPECT_EQ(r.advance, advance) << int(r.inserted) << "/" << int(r.kind);
    }
    int64_t advance = 0;
    char short240[100] = {};
    EXPECT_FALSE(mover.IndexFreeDataAdvance(PL_FS_SIGNATURE_2, short240, 100, advance));
    // A signature tag stands for nothing either: its data gives back its header's 96.
    EXPECT_TRUE(mover.IndexFreeDataAdvance(PL_FS_SIGNATURE, short240, 88, advance));
    EXPECT_EQ(-96, advance);
    EXPECT_TRUE(mover.IndexFreeDataAdvance(PL_DATA, short240, 100, advance));
    EXPECT_EQ(100, advance);
}

// ---------------------------------------------------------------------------------
// The writer side's start offset

TEST_F(DedupAuxRead, WriterStartOffsetNeedsExactlyOneArchiveFileInTheChunk) {
    DedupCopyReader writer;
    EXPECT_EQ(0, writer.getPhysicalStartOffsetforCurrChunkForAuxCopy()) << "not a copy writer";
    writer.m_bAuxCopyWriter = true;
    DmAuxCopyOpenChunkArgs args;
    args.chunkId = 77;
    std::list<AuxCopyDataInfo> afiles(2);
    afiles.front().archFileId = 81;
    afiles.front().physicalSizeInChunk = 1000;
    afiles.back().archFileId = 82;
    afiles.back().physicalSizeInChunk = 1000;
    ASSERT_TRUE(writer.m_chunkInfo.addArchFilesToMap(args, afiles));
    vh::test::ClearCapturedLog();
    EXPECT_EQ(-1, writer.getPhysicalStartOffsetforCurrChunkForAuxCopy());
    EXPECT_EQ(0x7570, writer.getErrorCode());
    EXPECT_TRUE(vh::test::LogContains("is mapped to the following [2] archive files [81,82]"));
}

// ---------------------------------------------------------------------------------
// Corrupted-chunk substitution

// The region's tags for its size: opening header, then data tags of at most 63392
// bytes, a tail shorter than a header folded into the last one.
TEST(AuxCopyCorruptedRegion, SplitsTheRegionIntoTagsOfExactlyItsSize) {
    struct Row {
        uint64_t region;
        std::vector<uint32_t> dataTags;   // after the opening header
        bool headerFails;                 // a header request that cannot be served ends it
    } rows[] = {
        {96, {}, false},
        {96 + 96 + 63392, {63392}, false},
        {96 + 96 + 63392 + 100, {63392, 4}, false},
        {96 + 96 + 63392 + 50, {63392 + 50}, false},
        {96 + 96 + 10, {10}, false},
        {150, {}, true},
        {50, {}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("region " + std::to_string(r.region));
        AuxCopyCorruptedChunkInfo info(nullptr);
        ChunkMetaDataIndexEntry next;
        next.ullAFileOffset = 1000 + r.region;
        ASSERT_TRUE(info.Initialize(5, 1000, 1000 + r.region, next));
        char header[kHdr];
        std::vector<char> data(70000);
        uint64_t total = 0;
        std::vector<uint32_t> sizes;
        bool opened = false;
        while (info.GetBytesRemianing() > 0) {
            if (!info.GetNextTagHdr(header)) break;
            total += kHdr;
            const _PIPE_LINE_TAG_HEADER h = HostOf(header);
            EXPECT_EQ(0, std::memcmp(header, "TAGHD01", 8));
            EXPECT_EQ(5u, h.afile_id);
            EXPECT_EQ(5u, TlLoadBE32(header + 80));
            EXPECT_EQ(0x80u, h.flags);
            EXPECT_EQ(7u, h.compenc);
            if (!opened) {
                EXPECT_EQ(0x86u, h.buf_type);
                EXPECT_EQ(0u, h.buf_size);
                opened = true;
                continue;
            }
            EXPECT_EQ(PL_DATA, h.buf_type);
            EXPECT_EQ(h.buf_size, h.stored_size);
            sizes.push_back(h.buf_size);
            ASSERT_TRUE(info.GetNextTagData(data.data(), h.buf_size));
            total += h.buf_size;
        }
        EXPECT_EQ(r.dataTags, sizes);
        EXPECT_GE(info.GetBytesRemianing(), 0) << "the region never goes negative";
        if (r.headerFails) {
            EXPECT_GT(info.GetBytesRemianing(), 0);
            EXPECT_FALSE(info.GetNextTagHdr(header));
        } else {
            EXPECT_EQ(r.region, total);
        }
    }
}

TEST(AuxCopyCorruptedRegion, DataBeyondTheCurrentTagIsRefused) {
    AuxCopyCorruptedChunkInfo info(nullptr);
    ChunkMetaDataIndexEntry next;
    next.ullAFileOffset = 96 + 96 + 500;
    ASSERT_TRUE(info.Initialize(5, 0, next.ullAFileOffset, next));
    char header[kHdr];
    std::vector<char> data(1000, 'x');
    ASSERT_TRUE(info.GetNextTagHdr(header));
    EXPECT_FALSE(info.GetNextTagData(data.data(), 1)) << "the opening header has no data";
    ASSERT_TRUE(info.GetNextTagHdr(header));
    EXPECT_FALSE(info.GetNextTagData(data.data(), 501));
    ASSERT_TRUE(info.GetNextTagData(data.data(), 300));
    EXPECT_EQ(std::vector<char>(300, 0), std::vector<char>(data.begin(), data.begin() + 300));
    EXPECT_FALSE(info.GetNextTagHdr(header)) << "the tag's data first";
    ASSERT_TRUE(info.GetNextTagData(data.data(), 200));
    EXPECT_EQ(0, info.GetBytesRemianing());
}

TEST(AuxCopyCorruptedRegion, InitializeRefusesRegionsItCannotEndCleanly) {
    struct Row {
        uint64_t start, nextAf, end, nextMeta, nextData;
        bool valid;
    } rows[] = {
        {100, 500, 500, 0, 0, true},     // to the end of the part
        {100, 300, 500, 7000, 0, true},  // to a file header the index knows
        {100, 300, 500, 0, 9, true},
        {100, 300, 500, 0, 0, false},    // a file header whose position is unknown
        {300, 300, 500, 7000, 0, false}, // empty
        {100, 600, 500, 7000, 0, false}, // past the part
    };
    for (const Row& r : rows) {
        AuxCopyCorruptedChunkInfo info(nullptr);
        ChunkMetaDataIndexEntry next;
        next.ullAFileOffset = r.nextAf;
        next.ullMetaDataOffset = r.nextMeta;
        next.ullValue3 = r.nextData;
        EXPECT_EQ(r.valid, info.Initialize(3, r.start, r.end, next)) << r.start << ".." << r.nextAf;
        if (r.valid) {
            EXPECT_EQ(static_cast<int64_t>(r.nextAf - r.start), info.GetBytesRemianing());
        }
    }
}

TEST_F(DedupAuxRead, ErrorsOfCorruptionAreTheOnesASubstitutionIsOfferedFor) {
    DedupCopyReader mover;
    for (int code : {30017, 30074, 1204, 0, 30025, 0x7542}) {
        mover.setErrorCode(code);
        EXPECT_EQ(code == 30017 || code == 30074 || code == 1204, mover.IsChunkCorrupted()) << code;
    }
}

// Breaks the first stored tag header of the object with `victim`'s signature in its
// container.
void DedupAuxRead::Damage(const vh::test::BuiltObject& victim) {
    CPrimaryRecord primary;
    bool found = false;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) {
        if (std::memcmp(p.record.Signature, victim.signature.data(), 64) == 0) {
            primary = p.record;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    fs::path container;
    const std::string name = SingleInstancer_FS::GetChunkDirName(primary.ChunkId);
    for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
        if (e.is_directory() && e.path().filename() == name) container = e.path();
    }
    ASSERT_FALSE(container.empty());
    const std::string containerName =
        SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(primary.ObjectOffset >> 32));
    {
        std::fstream f(container / containerName, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << (container / containerName);
        f.seekp(static_cast<std::streamoff>((primary.ObjectOffset & 0xFFFFFFFFull) + kHdr));
        f.write("BROKEN!", 7);
    }
}

TEST_F(DedupAuxRead, ADamagedObjectBecomesZeroDataUpToTheNextFileAndTheRestIsIntact) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    const Tags restored = Restore();
    // The second object of the second file: seed 5, which nothing else links to.
    Damage(stream.Objects()[5]);
    ASSERT_FALSE(HasFatalFailure());

    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    const IndexFree got = ReadIndexFree(true);
    ASSERT_EQ(0, got.rc) << reader->getErrorString();
    EXPECT_FALSE(reader->m_bProcessingCorruptedBytes);

    // The file headers of the restore: the region runs from the damaged object to the
    // third file's header.
    std::vector<size_t> fileHeaders;
    for (size_t i = 0; i < restored.size(); ++i) {
        if (HostOf(restored[i].data()).buf_type == PL_FS_HDR) fileHeaders.push_back(i);
    }
    ASSERT_EQ(3u, fileHeaders.size());
    size_t firstOpening = got.tags.size();
    for (size_t i = 0; i < got.tags.size(); ++i) {
        if (HostOf(got.tags[i].data()).buf_type == 0x86u) {
            firstOpening = i;
            break;
        }
    }
    ASSERT_LT(firstOpening, got.tags.size());
    ASSERT_GT(firstOpening, fileHeaders[1]);
    ASSERT_LT(firstOpening, fileHeaders[2]);
    for (size_t i = 0; i < firstOpening; ++i) EXPECT_EQ(restored[i], Unnumbered(got.tags[i])) << "tag " << i;

    int64_t regionStart = 0, restoredStart = 0;
    for (size_t i = 0; i < firstOpening; ++i) regionStart += static_cast<int64_t>(got.tags[i].size());
    restoredStart = regionStart;
    int64_t thirdFile = 0;
    for (size_t i = 0; i < fileHeaders[2]; ++i) thirdFile += static_cast<int64_t>(restored[i].size());
    size_t i = firstOpening;
    int64_t region = 0;
    for (; i < got.tags.size() && HostOf(got.tags[i].data()).buf_type != PL_FS_HDR; ++i) {
        const _PIPE_LINE_TAG_HEADER h = HostOf(got.tags[i].data());
        EXPECT_EQ(i == firstOpening ? 0x86u : PL_DATA, h.buf_type);
        EXPECT_EQ(std::vector<char>(got.tags[i].size() - kHdr, 0), std::vector<char>(got.tags[i].begin() + kHdr,
                                                                                       got.tags[i].end()));
        region += static_cast<int64_t>(got.tags[i].size());
    }
    EXPECT_EQ(thirdFile - restoredStart, region) << "the region takes exactly the bytes it replaces";
    // The third file is whole, at its own offsets.
    ASSERT_EQ(restored.size() - fileHeaders[2], got.tags.size() - i);
    for (size_t k = 0; k < restored.size() - fileHeaders[2]; ++k) {
        EXPECT_EQ(restored[fileHeaders[2] + k], Unnumbered(got.tags[i + k])) << "third file tag " << k;
    }
    EXPECT_EQ(static_cast<unsigned long long>(thirdFile) +
                  static_cast<unsigned long long>(
                      site->ArchiveFileChunks(kAuxReadAf, dedup.group.copyId).at(0).physicalOffset),
              got.offsets[i]);
}

}  // namespace

namespace {

// Without a file header behind the damage the region runs to the end of the archive
// file's part, and the chunk ends exactly when it is used up.
// A copy host that closes the source chunk while the damaged region is still being
// handed out as zero data would leave the copy short of it: the close fails and says
// why. Once the region is read through, the chunk closes.
TEST_F(DedupAuxRead, ClosingTheChunkInsideASubstitutionFails) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    Damage(stream.Objects()[5]);
    ASSERT_FALSE(HasFatalFailure());
    for (bool readThrough : {false, true}) {
        SCOPED_TRACE(readThrough ? "region read through" : "inside the region");
        OpenCopy();
        ASSERT_FALSE(HasFatalFailure());
        const IndexFree got = ReadIndexFree(true, !readThrough);
        ASSERT_EQ(0, got.rc) << reader->getErrorString();
        ASSERT_EQ(!readThrough, reader->m_bProcessingCorruptedBytes);
        vh::test::ClearCapturedLog();
        EXPECT_EQ(readThrough ? 0 : -1, reader->CloseForAuxCopy(kAuxReadAf));
        EXPECT_EQ(readThrough ? 0u : 1u, vh::test::LogCount("Found partial corrupted bytes buffer at end of chunk."));
        reader->Destroy(nullptr);
        reader.reset();
    }
}

TEST_F(DedupAuxRead, ADamagedObjectInTheLastFileIsZeroDataToTheEndOfThePart) {
    BackUp(ThreeFiles());
    ASSERT_FALSE(HasFatalFailure());
    const Tags restored = Restore();
    Damage(stream.Objects()[10]);   // seed 9, in the third file only
    ASSERT_FALSE(HasFatalFailure());

    OpenCopy();
    ASSERT_FALSE(HasFatalFailure());
    vh::test::ClearCapturedLog();
    const IndexFree got = ReadIndexFree(true);
    ASSERT_EQ(0, got.rc) << reader->getErrorString();
    EXPECT_TRUE(vh::test::LogContains("NextAfOffset will default to EndOfChunkOffset"));
    EXPECT_FALSE(vh::test::LogContains("seeked to offset"));
    size_t opening = 0;
    while (opening < got.tags.size() && HostOf(got.tags[opening].data()).buf_type != 0x86u) ++opening;
    ASSERT_LT(opening, got.tags.size());
    int64_t before = 0, total = 0, region = 0;
    for (size_t i = 0; i < opening; ++i) before += static_cast<int64_t>(got.tags[i].size());
    for (const auto& t : restored) total += static_cast<int64_t>(t.size());
    for (size_t i = opening; i < got.tags.size(); ++i) {
        EXPECT_EQ(i == opening ? 0x86u : PL_DATA, HostOf(got.tags[i].data()).buf_type);
        region += static_cast<int64_t>(got.tags[i].size());
    }
    EXPECT_EQ(total - before, region);
    EXPECT_FALSE(reader->m_bProcessingCorruptedBytes);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Chunks shared by several archive files
//
// A multiplexed backup puts the tags of several archive files into one chunk, and the
// objects one stored are linked by the others. A copy host asks for any of them (all of
// them, or one), and each copy reader hands over every tag of every archive file asked
// for, under its own archive file, numbered per archive file, from where an interrupted
// copy of it stopped; the index-free reader gives each tag with its own archive file's
// offset. What a reader cannot read to the chunk's end fails with a text.

namespace {

class DedupSharedChunkCopy : public DedupAuxRead, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        DedupAuxRead::SetUp();
        SetSetting("DMMBCHUNKSIZE", 64);
        for (int k = 0; k < GetParam(); ++k) afs.push_back(301 + k);
    }

    // The archive files multiplexed into one chunk; a third of each one's objects are
    // the others' too.
    void BackUpShared() {
        std::map<uint32_t, StreamBuilder> streams;
        for (int af : afs) {
            std::vector<uint32_t> seeds;
            const uint32_t id = static_cast<uint32_t>(af);
            for (uint32_t i = 0; i < 15; ++i) seeds.push_back(i % 3 == 0 ? 500 + i : id * 100 + i);
            streams.emplace(id, vh::test::RestoreScenarioStream(id, seeds));
        }
        BackUpMultiplexed(vh::test::ObjectWiseInterleaved(streams, 64 * 1024),
                          std::vector<uint32_t>(afs.begin(), afs.end()));
        ASSERT_FALSE(HasFatalFailure());
        chunkId = 0;
        for (int af : afs) {
            const auto parts = site->ArchiveFileChunks(af, dedup.group.copyId);
            ASSERT_EQ(1u, parts.size());
            if (chunkId == 0) chunkId = parts[0].chunkId;
            ASSERT_EQ(chunkId, parts[0].chunkId) << "the archive files share one chunk";
            partSize[af] = static_cast<int64_t>(parts[0].physicalSize);
            partOffset[af] = static_cast<int64_t>(parts[0].physicalOffset);
            restored[af] = Restore(af);
            ASSERT_FALSE(restored[af].empty());
        }
    }

    // The tags a reader handed out, by the archive file in their headers, in order.
    static std::map<int, Tags> ByArchiveFile(const Tags& tags) {
        std::map<int, Tags> out;
        for (const auto& t : tags) out[static_cast<int>(HostOf(t.data()).afile_id)].push_back(t);
        return out;
    }

    // A whole copy of archive file `af`: the restore stream with its signatures, every
    // tag numbered in turn, the part's bytes whole.
    void ExpectWholeCopyOf(int af, const Tags& copied) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const Tags plain = WithoutSignatures(copied);
        ASSERT_EQ(restored[af].size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(restored[af][i], plain[i]) << "tag " << i;
        int64_t bytes = 0;
        for (size_t i = 0; i < copied.size(); ++i) {
            const _PIPE_LINE_TAG_HEADER h = HostOf(copied[i].data());
            EXPECT_EQ(static_cast<uint64_t>(i), h.seq_no) << "tag " << i;
            if (h.buf_type != PL_FS_SIGNATURE) bytes += static_cast<int64_t>(copied[i].size());
        }
        EXPECT_EQ(partSize[af], bytes);
    }

    // A whole copy read of the archive files `from` names (resumed as it says) by the
    // reader of `bufferSize` (0: one tag per call), by archive file.
    std::map<int, Tags> Copy(const std::map<int, int64_t>& from, size_t bufferSize) {
        std::map<int, Tags> got;
        OpenCopyOf(from);
        if (HasFatalFailure()) return got;
        got = ByArchiveFile(bufferSize == 0 ? ReadSingle() : ReadBatches(bufferSize));
        reader->Destroy(nullptr);
        reader.reset();
        return got;
    }

    // Every archive file, each from its part's start.
    std::map<int, int64_t> AllFromStart() const {
        std::map<int, int64_t> from;
        for (int af : afs) from[af] = 0;
        return from;
    }

    std::vector<int> afs;
    std::map<int, int64_t> partSize, partOffset;
    std::map<int, Tags> restored;
};

const size_t kReaderBuffers[] = {0, size_t(1) << 20, 160000, 65536 + 96 + 0x860};

std::string ReaderName(size_t bufferSize) {
    return bufferSize == 0 ? std::string("one tag per call") : "batch of " + std::to_string(bufferSize);
}

TEST_P(DedupSharedChunkCopy, EachReaderHandsOverEveryArchiveFileAskedFor) {
    BackUpShared();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::vector<int>> askedSets = {afs};
    for (int af : afs) askedSets.push_back({af});
    for (const std::vector<int>& asked : askedSets) {
        std::map<int, int64_t> from;
        std::string names;
        for (int af : asked) {
            from[af] = 0;
            names += " " + std::to_string(af);
        }
        for (size_t bufferSize : kReaderBuffers) {
            SCOPED_TRACE(ReaderName(bufferSize) + ", asked for" + names);
            const std::map<int, Tags> got = Copy(from, bufferSize);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(asked.size(), got.size()) << "the archive files asked for, and no other";
            for (int af : asked) ExpectWholeCopyOf(af, got.count(af) ? got.at(af) : Tags());
        }
    }
}

// An interrupted copy of one archive file resumes behind the last tag it had copied;
// the others come whole.
TEST_P(DedupSharedChunkCopy, AResumedCopyGoesOnBehindTheLastTagOfEachArchiveFile) {
    BackUpShared();
    ASSERT_FALSE(HasFatalFailure());
    const std::map<int, Tags> whole = Copy(AllFromStart(), 0);
    ASSERT_FALSE(HasFatalFailure());

    for (int resumed : afs) {
        // Behind the plain tag half-way through the archive file's copy.
        const Tags& all = whole.at(resumed);
        size_t behind = 0;
        int64_t distance = 0, at = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            const _PIPE_LINE_TAG_HEADER h = HostOf(all[i].data());
            if (h.buf_type == PL_FS_SIGNATURE) continue;
            at += static_cast<int64_t>(all[i].size());
            if (i >= all.size() / 2 && (h.flags & 0x1u) == 0) {
                behind = i + 1;
                distance = at;
                break;
            }
        }
        ASSERT_GT(behind, 0u);
        std::map<int, int64_t> from = AllFromStart();
        from[resumed] = distance;
        for (size_t bufferSize : kReaderBuffers) {
            SCOPED_TRACE(ReaderName(bufferSize) + ", archive file " + std::to_string(resumed) + " resumed behind tag " +
                         std::to_string(behind));
            const std::map<int, Tags> got = Copy(from, bufferSize);
            ASSERT_FALSE(HasFatalFailure());
            for (int af : afs) {
                SCOPED_TRACE("archive file " + std::to_string(af));
                const size_t first = af == resumed ? behind : 0;
                ASSERT_TRUE(got.count(af));
                ASSERT_EQ(whole.at(af).size() - first, got.at(af).size());
                for (size_t i = 0; i < got.at(af).size(); ++i) {
                    EXPECT_EQ(Unnumbered(whole.at(af)[first + i]), Unnumbered(got.at(af)[i])) << "tag " << i;
                }
            }
        }
    }
}

TEST_P(DedupSharedChunkCopy, IndexFreeGivesEveryArchiveFileWithItsOwnOffsets) {
    BackUpShared();
    ASSERT_FALSE(HasFatalFailure());
    OpenCopyOf(AllFromStart());
    ASSERT_FALSE(HasFatalFailure());
    const IndexFree got = ReadIndexFree();
    ASSERT_EQ(0, got.rc) << reader->getErrorString();
    std::map<int, size_t> next;
    std::map<int, unsigned long long> offset;
    for (int af : afs) offset[af] = static_cast<unsigned long long>(partOffset[af]);
    for (size_t i = 0; i < got.tags.size(); ++i) {
        const int af = static_cast<int>(HostOf(got.tags[i].data()).afile_id);
        ASSERT_TRUE(restored.count(af)) << "tag " << i << " of archive file " << af;
        ASSERT_LT(next[af], restored[af].size()) << "tag " << i;
        EXPECT_EQ(restored[af][next[af]], Unnumbered(got.tags[i])) << "tag " << i;
        EXPECT_EQ(offset[af], got.offsets[i]) << "tag " << i;
        offset[af] += got.tags[i].size();
        ++next[af];
    }
    for (int af : afs) EXPECT_EQ(restored[af].size(), next[af]) << "archive file " << af;
}

// The metadata ends before the part of an archive file asked for: no reader reports
// the chunk's end as a success, and each says what is missing.
TEST_P(DedupSharedChunkCopy, AChunkCutShortFailsEveryReaderWithAText) {
    BackUpShared();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path meta = MetadataFile();
    ASSERT_FALSE(meta.empty());
    // Cut behind the first half of the metadata file's tags.
    const std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
    std::vector<size_t> starts;
    for (size_t pos = 65536; pos + kHdr <= bytes.size();) {
        starts.push_back(pos);
        pos += kHdr + TagDataSize(HostOf(bytes.data() + pos));
    }
    ASSERT_GT(starts.size(), 4u);
    fs::resize_file(meta, starts[starts.size() / 2]);
    // Read as a chunk committed before its metadata file was recorded.
    vh::test::ForgetChunkMetadataRecords(*site);

    const std::map<int, int64_t> from = AllFromStart();
    for (size_t bufferSize : kReaderBuffers) {
        SCOPED_TRACE(ReaderName(bufferSize));
        OpenCopyOf(from);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<char> buffer(bufferSize == 0 ? 65536 + kHdr : bufferSize);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams p;
        int rc = 0;
        bool end = false;
        for (int guard = 0; guard < 10000 && rc == 0 && !end; ++guard) {
            if (bufferSize == 0) {
                DMReadParams one;
                rc = reader->ReadForAuxCopy(buffer.data(), one, end, false);
            } else {
                rc = reader->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, p, end, false,
                                            nullptr, nullptr);
            }
        }
        EXPECT_EQ(-1, rc) << "the chunk's end is not reached";
        EXPECT_THAT(reader->getErrorString(), ::testing::HasSubstr("ended before"));
        reader->Destroy(nullptr);
        reader.reset();
    }
    OpenCopyOf(from);
    ASSERT_FALSE(HasFatalFailure());
    const IndexFree got = ReadIndexFree();
    EXPECT_EQ(-1, got.rc);
    EXPECT_THAT(reader->getErrorString(), ::testing::HasSubstr("ended before"));
}

INSTANTIATE_TEST_SUITE_P(ArchiveFiles, DedupSharedChunkCopy, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ArchiveFiles";
                         });

}  // namespace
