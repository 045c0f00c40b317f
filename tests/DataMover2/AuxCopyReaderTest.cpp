// The reader side of an auxiliary copy on in-memory media: Open of a source chunk with
// the host's list of archive files, the batch read that packs whole tags into the host's
// buffer, tags cut by the end of a source chunk handed over whole after the next Open,
// and the close of a source chunk.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "platform/base/TlByteOrder.h"
#include "tests/support/ReaderFixture.h"
#include "tests/support/LogCapture.h"

using vh::test::BuiltTag;
using vh::test::HostHeader;
using vh::test::LogContains;
using vh::test::ReaderMidChunkTest;
using vh::test::StreamBuilder;
using vh::test::TagOptions;
using vh::test::TestMedia;

namespace {

const int kA = 61;
const int kB = 62;
const int kCopyTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

const char kHeaderText[] =
    "CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 61 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 7 \n "
    "ChunkVolFM 0 \n CHUNK_HEADER_END 3 \n";

// One listed archive file of a source chunk.
struct Listed {
    int afId;
    int64_t start;    // physical offset of its part of the chunk in the archive file
    int64_t size;
    int64_t readStart = -1;   // -1: its start
};

class AuxCopyReader : public ReaderMidChunkTest {
protected:
    void SetUp() override {
        ReaderMidChunkTest::SetUp();
        mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    }

    // Puts a chunk file (header and `tagBytes`) on the media; its file mark.
    int AddChunkFile(const std::vector<char>& tagBytes) {
        TestMedia::MediaFile file;
        file.type = 4;
        file.bytes.assign(kHeaderText, sizeof kHeaderText);
        file.bytes.resize(kChunkHeaderBytes, ' ');
        file.bytes.append(tagBytes.data(), tagBytes.size());
        media->files.push_back(file);
        return static_cast<int>(media->files.size()) - 1;
    }

    int OpenSource(int fileMark, int64_t chunkId, int64_t physicalSize, const std::vector<Listed>& listed) {
        DmAuxCopyOpenChunkArgs args;
        args.chunkId = chunkId;
        args.volumeId = volumeId;
        args.fileNumber = fileMark;
        args.chunkHeaderVersion = 3;
        args.physicalSize = physicalSize;
        args.logicalSize = physicalSize;
        std::list<AuxCopyDataInfo> afiles;
        for (const Listed& l : listed) {
            AuxCopyDataInfo info;
            info.archFileId = l.afId;
            info.physicalStartOffset = l.start;
            info.physicalSizeInChunk = l.size;
            info.physicalReadStartOffset = l.readStart < 0 ? l.start : l.readStart;
            afiles.push_back(info);
        }
        return mover->Open(args, afiles);
    }

    // A chunk of tags only, opened with its archive files from offset 0.
    void OpenWhole(const std::vector<char>& tags, const std::vector<int>& afIds) {
        std::vector<Listed> listed;
        for (int af : afIds) listed.push_back({af, 0, static_cast<int64_t>(tags.size())});
        ASSERT_EQ(0, OpenSource(AddChunkFile(tags), 500, static_cast<int64_t>(tags.size()), listed))
            << mover->getErrorString();
    }

    // One batch call into `buffer`; the starts of the tags it placed, by next_offset.
    std::vector<int> Batch(std::vector<char>& buffer, _PIPE_LINE_TAG_HEADER& saved, DMReadParams& params, bool& end,
                           int expectRc = 0) {
        const int rc = mover->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, params, end, false,
                                             nullptr, nullptr);
        EXPECT_EQ(expectRc, rc) << mover->getErrorString();
        std::vector<int> starts;
        if (rc != 0 || params.physicalBytesRead == 0) return starts;
        int at = 0;
        for (;;) {
            starts.push_back(at);
            const uint32_t next = TlLoadBE32(buffer.data() + at + offsetof(_PIPE_LINE_TAG_HEADER, next_offset));
            if (next == 0) break;
            at = static_cast<int>(next);
        }
        return starts;
    }

    // Reads a chunk tag by tag through the one-tag form until its end.
    std::vector<std::vector<char>> ReadTags() {
        std::vector<std::vector<char>> out;
        std::vector<char> buffer(65536);
        for (int guard = 0; guard < 1000; ++guard) {
            DMReadParams params;
            bool end = false;
            EXPECT_EQ(0, mover->ReadForAuxCopy(buffer.data(), params, end, false)) << mover->getErrorString();
            if (params.physicalBytesRead > 0) out.emplace_back(buffer.begin(), buffer.begin() + params.physicalBytesRead);
            if (end) break;
        }
        return out;
    }
};

// What a read gives back of a tag that was sent: same type, size and data.
void ExpectSameTag(const BuiltTag& sent, const std::vector<char>& got) {
    ASSERT_EQ(static_cast<size_t>(kCopyTagHdr) + sent.data.size(), got.size());
    const _PIPE_LINE_TAG_HEADER h = HostHeader(got.data());
    EXPECT_EQ(sent.header.buf_type, h.buf_type);
    EXPECT_EQ(sent.header.buf_size, h.buf_size);
    EXPECT_EQ(0, std::memcmp(sent.data.data(), got.data() + kCopyTagHdr, sent.data.size()));
}

TEST_F(AuxCopyReader, OpenRefusesAMoverNotInitialisedForReading) {
    StreamBuilder b(kA);
    b.Data(10, 1);
    const int mark = AddChunkFile(OnMedia(b));
    struct Case {
        const char* name;
        int mode;
        int state;
    } cases[] = {{"write mode", DM_MODE_WRITE, DM_NETWORK}, {"still mounting", DM_MODE_READ, DM_MOUNTING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mover->m_eMode = c.mode;
        mover->SetState(static_cast<DataMoverStates>(c.state));
        mover->resetErrorOccuredFlag();
        EXPECT_EQ(5010, OpenSource(mark, 500, kCopyTagHdr + 10, {{kA, 0, kCopyTagHdr + 10}}));
        EXPECT_EQ(30006, mover->getErrorCode());
        EXPECT_STREQ("**ERROR** Invalid Operation on Non Initialised object.", mover->getErrorString());
        EXPECT_EQ(0x28000015, mover->m_nPendingReason);
    }
}

// The lone archive file of a chunk is the one read; a multiplexed chunk has none. A chunk
// on the volume already mounted opens without the media manager.
TEST_F(AuxCopyReader, OpenTakesTheChunkAndItsArchiveFiles) {
    StreamBuilder b(kA);
    b.Data(10, 1).ArchiveFile(kB).Data(20, 2);
    const std::vector<char> tags = OnMedia(b);
    const int mark = AddChunkFile(tags);
    const size_t reservations = site->Reservations().size();
    struct Case {
        std::vector<Listed> listed;
        int openArchFile;
    } cases[] = {{{{kA, 0, kCopyTagHdr + 10}}, kA}, {{{kA, 0, kCopyTagHdr + 10}, {kB, 0, kCopyTagHdr + 20}}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed.size());
        ASSERT_EQ(0, OpenSource(mark, 500, static_cast<int64_t>(tags.size()), c.listed)) << mover->getErrorString();
        EXPECT_EQ(c.openArchFile, mover->m_nOpenArchFileId);
        EXPECT_EQ(static_cast<int>(c.listed.size()), mover->m_chunkInfo.getArchFileInfoMapSize());
        EXPECT_EQ(500, mover->GetChunkId());
        EXPECT_EQ(CHUNK_INFO_STATE_OPENED, mover->m_chunkInfo.getChunkInfoState());
    }
    EXPECT_EQ(reservations, site->Reservations().size());
    EXPECT_FALSE(LogContains("for Reading"));

    // A list the chunk state refuses: a read start before the archive file's part.
    mover->removeAllArchFilesMap();
    EXPECT_EQ(0, mover->m_chunkInfo.getArchFileInfoMapSize());
    EXPECT_EQ(-1, OpenSource(mark, 500, static_cast<int64_t>(tags.size()), {{kA, 100, kCopyTagHdr + 10, 50}}));
    EXPECT_STREQ("**ERROR** Failed to open archfile for AuxCopy.", mover->getErrorString());
}

// Tags of 1,000 bytes in a 65,536-byte buffer lie back to back (1,096 is a multiple of
// 8) and the batch stops once the write position passes 63,392; tags of 1,001 bytes
// start at multiples of 8. The next call goes on with the next tag.
TEST_F(AuxCopyReader, BatchPacksAlignedLinkedTags) {
    struct Case {
        size_t dataSize;
        int stride;
        int count;   // tags in the first call
    } cases[] = {{1000, 1096, 58}, {1001, 1104, 58}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataSize);
        MakeMover();
        PrepareReader();
        mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        StreamBuilder b(kA);
        for (uint32_t i = 0; i < 70; ++i) b.Data(c.dataSize, i);
        OpenWhole(OnMedia(b), {kA});

        std::vector<char> buffer(65536);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams params;
        bool end = false;
        const std::vector<int> starts = Batch(buffer, saved, params, end);
        ASSERT_EQ(static_cast<size_t>(c.count), starts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            ASSERT_EQ(static_cast<int>(i) * c.stride, starts[i]);
            const _PIPE_LINE_TAG_HEADER h = HostHeader(buffer.data() + starts[i]);
            EXPECT_EQ(i, h.seq_no);
            EXPECT_EQ(0, std::memcmp(b.Tags()[i].data.data(), buffer.data() + starts[i] + kCopyTagHdr, c.dataSize));
        }
        EXPECT_FALSE(end);
        EXPECT_EQ(c.count * c.stride, params.physicalBytesToBeRead) << "the gaps count in the buffer used";
        EXPECT_EQ(c.count * static_cast<int>(kCopyTagHdr + c.dataSize), params.physicalBytesRead);

        const std::vector<int> more = Batch(buffer, saved, params, end);
        ASSERT_EQ(static_cast<size_t>(70 - c.count), more.size());
        EXPECT_EQ(static_cast<uint64_t>(c.count), HostHeader(buffer.data()).seq_no);
        EXPECT_TRUE(end);
        EXPECT_TRUE(mover->IsEndOfChunkReached());
    }
}

// A tag that no longer fits goes into the saved header; the next call starts with it
// without reading it from the media again.
TEST_F(AuxCopyReader, BatchSavesTheHeaderOfATagThatDoesNotFit) {
    StreamBuilder b(kA);
    b.Data(100, 1).Data(7000, 2).Data(10, 3);
    OpenWhole(OnMedia(b), {kA});
    std::vector<char> buffer(7200);
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams params;
    bool end = false;
    std::vector<int> starts = Batch(buffer, saved, params, end);
    ASSERT_EQ(1u, starts.size());
    EXPECT_FALSE(params.readTagHeader) << "a saved header is handed back";
    EXPECT_EQ(7000u, HostHeader(reinterpret_cast<const char*>(&saved)).buf_size);
    const int64_t readSoFar = mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk();
    EXPECT_EQ(kCopyTagHdr + 100, readSoFar) << "the saved header is counted when its tag is taken";

    starts = Batch(buffer, saved, params, end);
    ASSERT_EQ(1u, starts.size()) << "less than a header and 2,048 bytes are left behind it";
    EXPECT_TRUE(params.readTagHeader);
    ExpectSameTag(b.Tags()[1], std::vector<char>(buffer.begin(), buffer.begin() + kCopyTagHdr + 7000));
    EXPECT_EQ(readSoFar + kCopyTagHdr + 7000, mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk());
    EXPECT_FALSE(end);

    starts = Batch(buffer, saved, params, end);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(10u, HostHeader(buffer.data()).buf_size);
    EXPECT_TRUE(end);
    EXPECT_TRUE(mover->IsEndOfChunkReached());
}

// Tags of archive files that are not copied, or that lie before the read start, take no
// room in the buffer.
TEST_F(AuxCopyReader, BatchLeavesOutTagsNotCopied) {
    StreamBuilder b(kA);
    b.Data(100, 1).ArchiveFile(kB).Data(50, 2).ArchiveFile(kA).Data(200, 3).Data(300, 4);
    const std::vector<char> tags = OnMedia(b);
    ASSERT_EQ(0, OpenSource(AddChunkFile(tags), 500, static_cast<int64_t>(tags.size()),
                            {{kA, 0, 3 * kCopyTagHdr + 600, kCopyTagHdr + 100}}));
    std::vector<char> buffer(65536);
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams params;
    bool end = false;
    const std::vector<int> starts = Batch(buffer, saved, params, end);
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ(200u, HostHeader(buffer.data()).buf_size);
    EXPECT_EQ(0u, HostHeader(buffer.data()).seq_no);
    EXPECT_EQ(300u, HostHeader(buffer.data() + starts[1]).buf_size);
    EXPECT_EQ(1u, HostHeader(buffer.data() + starts[1]).seq_no);
    EXPECT_TRUE(end);
}

// Damaged tags fail the batch with 30017 and pending reason 0x28000020: a header
// without the tag magic (the chunk and the disk volume named in the text) and a data size
// beyond the host's buffer.
TEST_F(AuxCopyReader, BatchRefusesDamagedTags) {
    struct Case {
        const char* name;
        size_t at;
        std::vector<char> bytes;
        const char* text;
    } cases[] = {
        {"magic", 0, {'T', 'A', 'G', 'X', 'D', '0', '1', '\0'},
         " of chunk 500: Failed in Check TagMagic. Tag header got = TAGXD01, ChunkId= 500, ArchFileId= 61, Volume "
         "Name= /vol/path"},
        {"size", offsetof(_PIPE_LINE_TAG_HEADER, stored_size), {0, 0, 0x40, 0}, "Tag Data Size to read = [16384]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeMover();
        PrepareReader();
        mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        mover->m_sAccessPath = "/vol/path";
        StreamBuilder b(kA);
        b.Data(100, 1).Data(20000, 2);
        std::vector<char> tags = OnMedia(b);
        std::memcpy(&tags[kCopyTagHdr + 100 + c.at], c.bytes.data(), c.bytes.size());
        OpenWhole(tags, {kA});
        std::vector<char> buffer(16000);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams params;
        bool end = false;
        Batch(buffer, saved, params, end, -1);
        EXPECT_EQ(30017, mover->getErrorCode());
        EXPECT_EQ(0x28000020, mover->m_nPendingReason);
        EXPECT_TRUE(LogContains(c.text));
        EXPECT_TRUE(mover->IsChunkCorrupted());
    }
}

// Both read forms hold each tag's number against the order of the source chunk before
// the copy numbers the tags anew (after which a tag out of place could no longer be
// told): two tags swapped, or one written twice over the next, fail the read naming the
// chunk and the tag; a sound chunk, read from a start offset behind its first tags, or
// with tags nobody numbered, is copied whole.
TEST_F(AuxCopyReader, TagsOutOfOrderFailTheReadBeforeTheCopyNumbersThemAnew) {
    struct Case {
        const char* name;
        std::vector<uint64_t> seqs;
        int64_t readStartTags;  // tags of the chunk before the read start offset
        const char* refused;    // the text naming the tag refused; null: none
    } cases[] = {
        {"sound", {7, 8, 9, 10}, 0, nullptr},
        {"sound from a start offset", {7, 8, 9, 10}, 2, nullptr},
        {"nobody numbered", {0, 0, 0, 0}, 0, nullptr},
        {"swapped", {7, 9, 8, 10}, 0, "the tag numbered 8 of archive file 61"},
        {"written twice", {7, 8, 8, 10}, 0, "the tag numbered 8 of archive file 61"},
        {"swapped before the start offset", {8, 7, 9, 10}, 2, "the tag numbered 7 of archive file 61"},
    };
    for (bool batch : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (batch ? ", batch" : ", one tag a call"));
            MakeMover();
            PrepareReader();
            mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
            StreamBuilder b(kA);
            for (size_t i = 0; i < c.seqs.size(); ++i) {
                TagOptions o;
                o.hasSeqNo = true;
                o.seqNo = c.seqs[i];
                b.Data(300, static_cast<uint32_t>(i + 1), o);
            }
            const std::vector<char> tags = OnMedia(b);
            const int64_t size = static_cast<int64_t>(tags.size());
            ASSERT_EQ(
                0, OpenSource(AddChunkFile(tags), 500, size, {{kA, 0, size, c.readStartTags * (kCopyTagHdr + 300)}}));
            size_t copied = 0;
            int rc = 0;
            std::vector<char> buffer(65536);
            for (int guard = 0; guard < 100 && rc == 0; ++guard) {
                DMReadParams params;
                bool end = false;
                if (batch) {
                    _PIPE_LINE_TAG_HEADER saved;
                    rc = mover->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, params, end, false,
                                               nullptr, nullptr);
                    if (rc == 0) copied += static_cast<size_t>(params.physicalBytesRead) / (kCopyTagHdr + 300);
                } else {
                    rc = mover->ReadForAuxCopy(buffer.data(), params, end, false);
                    if (rc == 0 && params.physicalBytesRead > 0) ++copied;
                }
                if (end) break;
            }
            if (c.refused == nullptr) {
                EXPECT_EQ(0, rc) << mover->getErrorString();
                EXPECT_EQ(c.seqs.size() - static_cast<size_t>(c.readStartTags), copied);
            } else {
                EXPECT_EQ(-1, rc);
                const std::string text = mover->getErrorString();
                EXPECT_NE(std::string::npos, text.find(" of chunk 500: " + std::string(c.refused))) << text;
            }
        }
    }
}

// A tag cut by the end of a source chunk, inside its header or inside its data: the read
// ends the chunk; after the next Open both read forms hand the tag over whole, first,
// and go on with the next chunk's tags. The chunk's end and the archive file's position
// count the bytes of the tag in the new chunk.
TEST_F(AuxCopyReader, TagCutByTheEndOfASourceChunkIsHandedOverWhole) {
    StreamBuilder b(kA);
    b.Data(100, 1).Data(1000, 2).Data(50, 3);
    const std::vector<char> whole = OnMedia(b);
    const size_t second = kCopyTagHdr + 100;
    for (bool batch : {false, true}) {
        for (size_t cut : {static_cast<size_t>(40), static_cast<size_t>(kCopyTagHdr + 300)}) {
            SCOPED_TRACE(std::string(batch ? "batch, " : "one tag, ") + "cut at " + std::to_string(cut));
            MakeMover();
            PrepareReader();
            mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
            const std::vector<char> first(whole.begin(), whole.begin() + static_cast<long>(second + cut));
            const std::vector<char> rest(whole.begin() + static_cast<long>(second + cut), whole.end());
            const int mark1 = AddChunkFile(first);
            const int mark2 = AddChunkFile(rest);

            ASSERT_EQ(0, OpenSource(mark1, 501, static_cast<int64_t>(first.size()),
                                    {{kA, 0, static_cast<int64_t>(first.size())}}));
            std::vector<std::vector<char>> got;
            std::vector<char> buffer(65536);
            _PIPE_LINE_TAG_HEADER saved;
            auto readChunk = [&]() {
                if (!batch) {
                    for (auto& t : ReadTags()) got.push_back(t);
                    return;
                }
                for (int guard = 0; guard < 10; ++guard) {
                    DMReadParams params;
                    bool end = false;
                    const std::vector<int> starts = Batch(buffer, saved, params, end);
                    for (int s : starts) {
                        const size_t n = kCopyTagHdr + TagDataSize(HostHeader(buffer.data() + s));
                        got.emplace_back(buffer.begin() + s, buffer.begin() + s + static_cast<long>(n));
                    }
                    if (end) return;
                }
            };
            readChunk();
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(static_cast<int>(cut), mover->m_partialBytesRead) << "what arrived of the cut tag is held";

            const int64_t start2 = static_cast<int64_t>(second + cut);
            ASSERT_EQ(0, OpenSource(mark2, 502, static_cast<int64_t>(rest.size()),
                                    {{kA, start2, static_cast<int64_t>(rest.size())}}))
                << mover->getErrorString();
            readChunk();
            ASSERT_EQ(3u, got.size());
            for (size_t i = 0; i < 3; ++i) ExpectSameTag(b.Tags()[i], got[i]);
            EXPECT_EQ(0u, HostHeader(got[1].data()).seq_no) << "numbering starts again in each chunk";
            EXPECT_EQ(1u, HostHeader(got[2].data()).seq_no);
            EXPECT_EQ(-1, mover->m_partialBytesRead);
            EXPECT_TRUE(mover->IsEndOfChunkReached());
            CDMArchFileInfo record;
            ASSERT_TRUE(mover->getArchFileInfo(kA, record));
            EXPECT_EQ(static_cast<int64_t>(whole.size()), record.PhysicalReadOffset);
        }
    }
}

// The cut tag of an archive file that the next chunk does not copy is dropped; the
// listed archive file's tags come through.
TEST_F(AuxCopyReader, CutTagOfAnArchiveFileNotCopiedIsDropped) {
    StreamBuilder b(kA);
    b.Data(100, 1).ArchiveFile(kB).Data(1000, 2).ArchiveFile(kA).Data(50, 3);
    const std::vector<char> whole = OnMedia(b);
    const size_t cutAt = kCopyTagHdr + 100 + kCopyTagHdr + 500;
    const std::vector<char> first(whole.begin(), whole.begin() + static_cast<long>(cutAt));
    const std::vector<char> rest(whole.begin() + static_cast<long>(cutAt), whole.end());
    ASSERT_EQ(0, OpenSource(AddChunkFile(first), 501, static_cast<int64_t>(first.size()),
                            {{kA, 0, kCopyTagHdr + 100}, {kB, 0, kCopyTagHdr + 500}}));
    EXPECT_EQ(1u, ReadTags().size());
    ASSERT_EQ(0, OpenSource(AddChunkFile(rest), 502, static_cast<int64_t>(rest.size()),
                            {{kA, kCopyTagHdr + 100, kCopyTagHdr + 50}}));
    const std::vector<std::vector<char>> got = ReadTags();
    ASSERT_EQ(1u, got.size());
    ExpectSameTag(b.Tags()[2], got[0]);
    EXPECT_TRUE(mover->IsEndOfChunkReached());
}

// CloseForAuxCopy reports a source chunk that could not be closed.
TEST_F(AuxCopyReader, CloseForAuxCopyReportsAFailedClose) {
    StreamBuilder b(kA);
    b.Data(10, 1);
    for (bool closes : {true, false}) {
        SCOPED_TRACE(closes);
        MakeMover();
        PrepareReader();
        mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        OpenWhole(OnMedia(b), {kA});
        mover->closeSpecificResult = closes;
        EXPECT_EQ(closes ? 0 : -1, mover->CloseForAuxCopy(kA));
        EXPECT_TRUE(LogContains("Going to close chunk for Aux Copy"));
        if (!closes) {
            EXPECT_NE(0, mover->getErrorCode());
            EXPECT_FALSE(mover->IsValid());
            DMReadParams params;
            bool end = false;
            std::vector<char> buffer(65536);
            EXPECT_EQ(-1, mover->ReadForAuxCopy(buffer.data(), params, end, false)) << "the failure sticks";
        }
    }
}

}  // namespace
