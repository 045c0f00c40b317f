// Backup in one process, restore in another, the way a media server runs them: the
// backup job's process (a forked child here) builds its own mover, backs up several
// multiplexed archive files over many 1 MB chunks and across two volumes, and exits;
// the restore runs in the test process against the same site and must hand every
// archive file back tag for tag and byte for byte, from its start or from a seek into
// its middle.
//
// Damage on the volumes must never come back as a shorter or different restore: with
// CRC on media a changed byte is a verification failure, a cut chunk file is an error.
// A read that fails once is retried by re-opening the chunk and skipping back to where
// it failed, and the restore completes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/E2eHost.h"
#include "tests/e2e/VolumeScan.h"
#include "tests/support/LogCapture.h"

using vh::test::ChildResult;
using vh::test::CompareOptions;
using vh::test::FirstDifference;
using vh::test::LogContains;
using vh::test::RestoreArchiveFile;
using vh::test::RestoreOptions;
using vh::test::RestoreOutcome;
using vh::test::StreamBuilder;
using vh::test::StreamSpec;

namespace {

constexpr int kRestoreChunkHeaderSize = 1024;

class RestoreAcrossProcesses : public vh::test::E2eSiteTest {
protected:
    // Two volumes with room for 5 MB each: three archive files of 3 MB span them.
    int64_t RoomBytes() override { return 5LL * 1048576; }

    StreamSpec Spec(size_t bytesPerArchiveFile = 3u * 1048576) const {
        StreamSpec spec;
        spec.seed = 20261214;
        spec.archiveFiles = {201, 202, 203};
        spec.bytesPerArchiveFile = bytesPerArchiveFile;
        return spec;
    }

    // Registers the archive files and backs them up in a child process.
    void BackupInChild(const StreamSpec& spec) {
        vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
        const ChildResult child = vh::test::RunBackupInChild(Job(), spec);
        ASSERT_TRUE(child.Ok()) << child.Describe();
        streams = vh::test::GenerateStreams(spec);
    }

    CompareOptions Compare(uint32_t af, bool crc = false, bool allowFewer = false) {
        CompareOptions options;
        options.crcOnMedia = crc;
        options.allowFewer = allowFewer;
        for (const auto& part : site->ArchiveFileChunks(af, group.copyId)) options.chunkIds.insert(part.chunkId);
        return options;
    }

    // Volumes that hold chunks of an archive file, in the order of its chunks.
    std::vector<int64_t> VolumesOf(uint32_t af) {
        std::vector<int64_t> volumes;
        for (const auto& part : site->ArchiveFileChunks(af, group.copyId)) {
            vh::site::ChunkRecord c;
            EXPECT_TRUE(site->Chunk(part.chunkId, c));
            if (volumes.empty() || volumes.back() != c.volumeId) volumes.push_back(c.volumeId);
        }
        return volumes;
    }

    // The archive file whose chunks lie on both volumes.
    uint32_t SpanningArchiveFile() {
        for (const auto& s : streams) {
            if (VolumesOf(s.first).size() == 2) return s.first;
        }
        ADD_FAILURE() << "no archive file spans the two volumes";
        return streams.begin()->first;
    }

    std::string ChunkFile(int64_t chunkId) {
        vh::site::ChunkRecord c;
        EXPECT_TRUE(site->Chunk(chunkId, c));
        return site->Volume(static_cast<int>(c.volumeId)).mountPoint + "/CHUNK_" + std::to_string(chunkId);
    }

    // Where the tags of a chunk lie in its file: offset of each tag header, by tag.
    struct TagInFile {
        int64_t at;
        vh::test::ScannedTag tag;
    };
    std::vector<TagInFile> TagsInChunk(int64_t chunkId) {
        const vh::test::VolumeScan scan = vh::test::ScanCommittedChunks(*site, group.copyId, kBlockSize);
        for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
        std::vector<TagInFile> out;
        for (const auto& c : scan.chunks) {
            if (c.record.id != chunkId) continue;
            int64_t at = kRestoreChunkHeaderSize;
            for (const auto& t : c.tags) {
                out.push_back(TagInFile{at, t});
                at += PIPE_LINE_TAG_HEADER_SIZE + static_cast<int64_t>(t.data.size());
            }
        }
        return out;
    }

    // Index in the sent stream of `af` of the tag with this sequence number.
    size_t SentIndexOf(uint32_t af, uint64_t seqNo) {
        const auto& tags = streams.at(af).Tags();
        for (size_t i = 0; i < tags.size(); ++i) {
            if (tags[i].header.seq_no == seqNo) return i;
        }
        ADD_FAILURE() << "no tag " << seqNo << " in archive file " << af;
        return 0;
    }

    std::map<uint32_t, StreamBuilder> streams;
};

void FlipByte(const std::string& path, int64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    f.seekp(at);
    f.write(&c, 1);
    ASSERT_TRUE(f.good()) << path;
}

}  // namespace

// Every archive file of a multiplexed backup made by another process comes back whole,
// each tag from a chunk that the archive manager lists for it, across both volumes.
TEST_F(RestoreAcrossProcesses, EveryArchiveFileComesBackByteForByte) {
    BackupInChild(Spec());
    ASSERT_FALSE(HasFatalFailure());
    SpanningArchiveFile();

    for (const auto& s : streams) {
        SCOPED_TRACE(s.first);
        const RestoreOutcome got = RestoreArchiveFile(Job(), s.first);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(s.second.Tags(), got, 0, Compare(s.first)));
        EXPECT_EQ(s.second.Concatenated().size(), got.bytes.size());
        // The tags come from the archive file's chunks in their order.
        std::vector<int64_t> chunks;
        for (const auto& t : got.tags) {
            if (chunks.empty() || chunks.back() != t.chunkId) chunks.push_back(t.chunkId);
        }
        std::vector<int64_t> listed;
        for (const auto& part : site->ArchiveFileChunks(s.first, group.copyId)) listed.push_back(part.chunkId);
        EXPECT_EQ(listed, chunks);
        // The positions the mover reports are the offsets of the stream that was sent.
        int64_t physical = 0;
        for (size_t i = 0; i < got.tags.size() && i < s.second.Tags().size(); ++i) {
            ASSERT_EQ(physical, got.tags[i].physicalOffset) << "tag " << i;
            physical += static_cast<int64_t>(s.second.Tags()[i].PhysicalSize());
        }
    }
}

// Seeks into the middle of an archive file that spans chunks and volumes: a physical
// seek to the start of any tag, or a logical seek into any tag's data, continues with
// that tag and the rest of the archive file; a physical offset inside a tag is refused
// with the seek error instead of returning bytes from the wrong place.
TEST_F(RestoreAcrossProcesses, SeekIntoTheMiddleContinuesFromThere) {
    BackupInChild(Spec());
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = SpanningArchiveFile();
    const std::vector<vh::test::BuiltTag>& sent = streams.at(af).Tags();
    std::vector<int64_t> physical{0}, logical{0};
    for (const auto& t : sent) {
        physical.push_back(physical.back() + static_cast<int64_t>(t.PhysicalSize()));
        logical.push_back(logical.back() + static_cast<int64_t>(t.LogicalSize()));
    }
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 4u);
    const std::vector<int64_t> volumes = VolumesOf(af);
    // The first part on the second volume.
    size_t secondVolumePart = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        vh::site::ChunkRecord c;
        ASSERT_TRUE(site->Chunk(parts[p].chunkId, c));
        if (c.volumeId == volumes.back()) {
            secondVolumePart = p;
            break;
        }
    }
    ASSERT_GT(secondVolumePart, 0u);
    auto tagAfter = [&](int64_t offset) {
        size_t i = 0;
        while (i < sent.size() && physical[i] < offset) ++i;
        return i;
    };
    // A data tag some way into a part, so that the seek reads forward inside the chunk.
    auto dataTagInside = [&](size_t part) {
        size_t i = tagAfter(parts[part].physicalOffset + parts[part].physicalSize / 2);
        while (i < sent.size() && sent[i].header.buf_type != PL_DATA) ++i;
        return i;
    };

    struct Case {
        const char* what;
        size_t tag;
        bool logical;
        int64_t into;   // bytes into the tag (logical: into its data)
    };
    const Case cases[] = {
        {"the middle of the first chunk", dataTagInside(0), false, 0},
        {"the start of the archive file's part in its second chunk",
         tagAfter(parts[1].physicalOffset), false, 0},
        {"the first part on the second volume", tagAfter(parts[secondVolumePart].physicalOffset), false, 0},
        {"the middle of a chunk on the second volume", dataTagInside(secondVolumePart), false, 0},
        {"the last tag", sent.size() - 1, false, 0},
        {"logically into a tag's data in the second chunk", dataTagInside(1), true, 1},
        {"logically into a tag's data on the second volume", dataTagInside(secondVolumePart), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.tag, sent.size());
        RestoreOptions options;
        options.logicalSeek = c.logical;
        int64_t into = c.into;
        if (c.logical && into == 0) into = static_cast<int64_t>(sent[c.tag].LogicalSize()) / 2;
        options.seekOffset = (c.logical ? logical[c.tag] : physical[c.tag]) + into;
        const RestoreOutcome got = RestoreArchiveFile(Job(), af, options);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(sent, got, c.tag, Compare(af)));
    }

    // A physical offset inside a tag is no place to restore from.
    RestoreOptions inside;
    inside.seekOffset = physical[dataTagInside(1)] + 10;
    const RestoreOutcome refused = RestoreArchiveFile(Job(), af, inside);
    EXPECT_EQ("seek", refused.failedStep) << refused.Describe();
    EXPECT_EQ(30025, refused.errorCode);
    EXPECT_FALSE(refused.chunkCorrupted);
}

// With CRC on media switched on for the client at the site, the backup stores each
// tag's CRC-32 on the volume and a restore hands it back matching the data. One byte
// changed in a chunk file then fails the restore with the CRC error, reported as a
// verification failure of a corrupted chunk; every tag before it came back intact and
// the damaged tag itself is not handed out.
TEST_F(RestoreAcrossProcesses, ChangedByteOnTheVolumeIsACrcVerificationFailure) {
    site->SetHostAttribute(kClient, 0x200);
    BackupInChild(Spec(2u * 1048576));
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = streams.begin()->first;
    const std::vector<vh::test::BuiltTag>& sent = streams.at(af).Tags();

    const RestoreOutcome clean = RestoreArchiveFile(Job(), af);
    ASSERT_TRUE(clean.Ok()) << clean.Describe();
    EXPECT_EQ("", FirstDifference(sent, clean, 0, Compare(af, true)));
    // A logical seek into a tag's data replays the header it stopped at; the tag's data
    // is still checked against its CRC, and passes.
    {
        size_t tag = sent.size() / 2;
        while (tag < sent.size() && sent[tag].header.buf_type != PL_DATA) ++tag;
        ASSERT_LT(tag, sent.size());
        RestoreOptions options;
        options.logicalSeek = true;
        options.seekOffset = clean.tags[tag].logicalOffset + 1;
        const RestoreOutcome fromMiddle = RestoreArchiveFile(Job(), af, options);
        ASSERT_TRUE(fromMiddle.Ok()) << fromMiddle.Describe();
        EXPECT_EQ("", FirstDifference(sent, fromMiddle, tag, Compare(af, true)));
    }

    // A data byte of one of the archive file's tags in its second chunk.
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 2u);
    const int64_t chunkId = parts[1].chunkId;
    size_t damaged = sent.size();
    for (const auto& t : TagsInChunk(chunkId)) {
        if (t.tag.header.afile_id == af && t.tag.header.buf_type == PL_DATA && t.tag.data.size() > 200) {
            FlipByte(ChunkFile(chunkId), t.at + PIPE_LINE_TAG_HEADER_SIZE + 150);
            damaged = SentIndexOf(af, t.tag.header.seq_no);
            break;
        }
    }
    ASSERT_LT(damaged, sent.size()) << "no data tag of the archive file in chunk " << chunkId;

    vh::test::ClearCapturedLog();
    const RestoreOutcome got = RestoreArchiveFile(Job(), af);
    EXPECT_EQ("read", got.failedStep) << got.Describe();
    EXPECT_EQ(30074, got.errorCode);
    // The failure names the chunk file (relative to the site), the chunk and the archive file.
    EXPECT_EQ(0u, got.errorText.find("CRC failure on the data of mp")) << got.errorText;
    EXPECT_NE(std::string::npos, got.errorText.find("/CHUNK_" + std::to_string(chunkId) + " (chunk " +
                                                    std::to_string(chunkId) + ", archive file " + std::to_string(af) + ")"))
        << got.errorText;
    EXPECT_TRUE(got.chunkCorrupted);
    EXPECT_TRUE(LogContains("CRC verification on the data failed."));
    EXPECT_TRUE(LogContains("Chunk [" + std::to_string(chunkId) + "] is corrupted"));
    EXPECT_TRUE(LogContains("Marked Job as verification Failed."));
    bool reported = false;
    for (const auto& p : site->PendingCauses(kJobId)) reported |= p.code == 0x3E00058D;
    EXPECT_TRUE(reported) << "the CRC failure is a pending reason of the job";
    ASSERT_EQ(damaged, got.tags.size()) << "every tag before the damaged one, and not that one";
    EXPECT_EQ("", FirstDifference(sent, got, 0, Compare(af, true, true)));
}

// A chunk file cut short, wherever the cut falls, fails the restore with an error; it
// never ends as a clean restore with less data. What came back before the cut is the
// start of what was sent.
TEST_F(RestoreAcrossProcesses, CutChunkFileIsAnErrorNeverAShortRestore) {
    BackupInChild(Spec(2u * 1048576));
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = streams.begin()->first;
    const std::vector<vh::test::BuiltTag>& sent = streams.at(af).Tags();
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 3u);
    const int64_t chunkId = parts[1].chunkId;
    const std::string path = ChunkFile(chunkId);

    // A data tag of the archive file in the middle of the chunk, with other tags after it.
    const std::vector<TagInFile> inFile = TagsInChunk(chunkId);
    ASSERT_GT(inFile.size(), 10u);
    const TagInFile* middle = nullptr;
    for (size_t i = inFile.size() / 2; i < inFile.size() && middle == nullptr; ++i) {
        if (inFile[i].tag.header.afile_id == af && inFile[i].tag.data.size() > 200) middle = &inFile[i];
    }
    ASSERT_NE(nullptr, middle);

    std::ifstream in(path, std::ios::binary);
    const std::vector<char> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();

    struct Case {
        const char* what;
        int64_t keep;   // bytes left in the file; -1: the file is gone
    };
    const Case cases[] = {
        {"inside a tag's data", middle->at + PIPE_LINE_TAG_HEADER_SIZE + 100},
        {"inside a tag header", middle->at + 40},
        {"at a tag boundary", middle->at},
        {"right after the chunk header", kRestoreChunkHeaderSize},
        {"inside the chunk header", 300},
        {"to nothing", 0},
        {"the file is gone", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.keep < 0) {
            ASSERT_EQ(0, ::unlink(path.c_str()));
        } else {
            ASSERT_EQ(0, ::truncate(path.c_str(), c.keep));
        }
        const RestoreOutcome got = RestoreArchiveFile(Job(), af);
        EXPECT_FALSE(got.Ok()) << got.Describe();
        EXPECT_NE(0, got.errorCode) << got.Describe();
        EXPECT_LT(got.tags.size(), sent.size());
        EXPECT_EQ("", FirstDifference(sent, got, 0, Compare(af, false, true)));

        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
        ASSERT_TRUE(out.good());
    }
    // The chunk file put back, the archive file restores whole again.
    const RestoreOutcome again = RestoreArchiveFile(Job(), af);
    ASSERT_TRUE(again.Ok()) << again.Describe();
    EXPECT_EQ("", FirstDifference(sent, again, 0, Compare(af)));
}

// Reads of chunk files that fail now and then are retried: the mover re-initialises its
// media, opens the chunk again, skips back to the failed read and repeats it, and the
// restore completes byte for byte. A read that keeps failing ends the restore with the
// read error after the configured number of attempts.
TEST_F(RestoreAcrossProcesses, TransientReadFailuresAreRetriedAndTheRestoreCompletes) {
    temp->SetNumber("Varnhold", "DataMoverMaxReadRetryValue", 3);
    BackupInChild(Spec());
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = SpanningArchiveFile();
    const std::vector<vh::test::BuiltTag>& sent = streams.at(af).Tags();
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 3u);
    const std::string lastChunk = "/CHUNK_" + std::to_string(parts.back().chunkId);
    const std::string secondChunk = "/CHUNK_" + std::to_string(parts[1].chunkId);

    struct Case {
        const char* what;
        std::string pathPart;
        vh::fs::FsFaultKind kind;
        unsigned skip;
        int times;
        int64_t atByte;
        bool completes;
    };
    const Case cases[] = {
        {"one failed read", "/CHUNK_", vh::fs::FsFaultKind::Fail, 40, 1, -1, true},
        {"a failed read and a failed re-read", "/CHUNK_", vh::fs::FsFaultKind::Fail, 40, 2, -1, true},
        {"the first read of a chunk", secondChunk, vh::fs::FsFaultKind::Fail, 0, 1, -1, true},
        {"a read cut off part-way", secondChunk, vh::fs::FsFaultKind::ErrorAt, 0, 1, 300000, true},
        {"a failed read in the last chunk, on the second volume", lastChunk, vh::fs::FsFaultKind::Fail, 1, 1, -1,
         true},
        {"a read that keeps failing", secondChunk, vh::fs::FsFaultKind::Fail, 5, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vh::fs::ClearFaults();
        vh::test::ClearCapturedLog();
        vh::fs::FsFault fault;
        fault.op = vh::fs::FsOp::Read;
        fault.pathPart = c.pathPart;
        fault.pathEnds = c.pathPart != "/CHUNK_";
        fault.kind = c.kind;
        fault.skip = c.skip;
        fault.times = c.times;
        fault.atByte = c.atByte;
        const int id = vh::fs::InjectFault(fault);

        const RestoreOutcome got = RestoreArchiveFile(Job(), af);
        EXPECT_GE(vh::fs::FaultHits(id), 1u) << "the fault was hit";
        if (c.completes) {
            ASSERT_TRUE(got.Ok()) << got.Describe();
            EXPECT_EQ("", FirstDifference(sent, got, 0, Compare(af)));
            EXPECT_TRUE(LogContains("Successfully positioned the media to the original position"));
        } else {
            EXPECT_EQ("read", got.failedStep) << got.Describe();
            EXPECT_NE(0, got.errorCode);
            // The last words are the retry's: it could not read its way back either.
            EXPECT_NE(std::string::npos, got.errorText.find("read the Chunk Id = " + std::to_string(parts[1].chunkId)))
                << got.errorText;
            EXPECT_LT(got.tags.size(), sent.size());
            EXPECT_EQ("", FirstDifference(sent, got, 0, Compare(af, false, true)));
        }
    }
}

// An archive file backed up alone fills its chunks by itself, so a physical seek may
// position the chunk file directly instead of reading up to the offset. It must land on
// exactly the same tag as reading forward would; an offset inside a tag is refused, not
// taken for a tag header.
TEST_F(RestoreAcrossProcesses, DirectSeekInChunksOfOneArchiveFile) {
    StreamSpec spec = Spec(4u * 1048576);
    spec.archiveFiles = {301};
    BackupInChild(spec);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t af = 301;
    const std::vector<vh::test::BuiltTag>& sent = streams.at(af).Tags();
    std::vector<int64_t> physical{0};
    for (const auto& t : sent) physical.push_back(physical.back() + static_cast<int64_t>(t.PhysicalSize()));
    const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(af, group.copyId);
    ASSERT_GE(parts.size(), 3u);

    auto tagAfter = [&](int64_t offset) {
        size_t i = 0;
        while (i < sent.size() && physical[i] < offset) ++i;
        return i;
    };
    struct Case {
        size_t tag;
        bool direct;    // far enough into its chunk to be positioned directly
    };
    const Case cases[] = {
        {tagAfter(200000), true},                                          // in the first chunk
        {tagAfter(parts[1].physicalOffset + 1), false},                    // second tag of a later chunk
        {tagAfter(parts[2].physicalOffset + parts[2].physicalSize / 2), true},
        {tagAfter(parts[1].physicalOffset + 70000), true},                 // just past the first block
        {sent.size() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_LT(c.tag, sent.size());
        vh::test::ClearCapturedLog();
        RestoreOptions options;
        options.seekOffset = physical[c.tag];
        const RestoreOutcome got = RestoreArchiveFile(Job(), af, options);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(sent, got, c.tag, Compare(af)));
        EXPECT_EQ(c.direct, LogContains("Absolute seek was successful"));
    }

    // Offsets inside a tag, far enough into a chunk for the direct positioning.
    for (int64_t into : {int64_t(1), int64_t(PIPE_LINE_TAG_HEADER_SIZE), int64_t(PIPE_LINE_TAG_HEADER_SIZE + 7)}) {
        SCOPED_TRACE(into);
        size_t tag = tagAfter(parts[1].physicalOffset + parts[1].physicalSize / 2);
        while (tag < sent.size() && sent[tag].data.size() <= static_cast<size_t>(into)) ++tag;
        ASSERT_LT(tag, sent.size());
        RestoreOptions options;
        options.seekOffset = physical[tag] + into;
        const RestoreOutcome got = RestoreArchiveFile(Job(), af, options);
        EXPECT_EQ("seek", got.failedStep) << got.Describe();
        EXPECT_EQ(30025, got.errorCode);
        EXPECT_FALSE(got.chunkCorrupted) << "a sound chunk is not reported corrupted";
        EXPECT_FALSE(LogContains("Marked Job as verification Failed."));
    }
}

// A read that fails for good leaves the restore where its last whole tag ended. Once the
// volume answers again, the host seeks back to that offset on the same mover and the
// restore goes on from there: together the two parts are the whole archive file, with
// nothing lost, repeated or read from the wrong place.
TEST_F(RestoreAcrossProcesses, SeekBackAfterAFailedReadResumesTheRestore) {
    temp->SetNumber("Varnhold", "DataMoverMaxReadRetryValue", 2);
    StreamSpec multiplexed = Spec(2u * 1048576);
    StreamSpec alone = Spec(2u * 1048576);
    alone.archiveFiles = {301};
    alone.seed += 1;
    BackupInChild(multiplexed);
    ASSERT_FALSE(HasFatalFailure());
    std::map<uint32_t, StreamBuilder> all = streams;
    BackupInChild(alone);
    ASSERT_FALSE(HasFatalFailure());
    all.insert(streams.begin(), streams.end());
    streams = all;

    struct Case {
        const char* what;
        uint32_t af;
        unsigned skip;   // reads of the second chunk that pass before the volume fails
    };
    const Case cases[] = {
        {"chunks shared by three archive files (read-seek)", multiplexed.archiveFiles[1], 1},
        {"chunks of one archive file (direct seek)", 301, 9},
        {"the first read of a chunk fails", 301, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<vh::test::BuiltTag>& sent = streams.at(c.af).Tags();
        const std::vector<vh::site::ChunkAfileRecord> parts = site->ArchiveFileChunks(c.af, group.copyId);
        ASSERT_GE(parts.size(), 2u);
        vh::fs::ClearFaults();
        vh::fs::FsFault fault;
        fault.op = vh::fs::FsOp::Read;
        fault.pathPart = "/CHUNK_" + std::to_string(parts[1].chunkId);
        fault.pathEnds = true;
        fault.skip = c.skip;
        fault.times = -1;
        vh::fs::InjectFault(fault);

        vh::test::RestoreSession session(Job());
        ASSERT_EQ(0, session.InitResult());
        ASSERT_EQ(0, session.Open(c.af));
        RestoreOutcome got;
        ASSERT_EQ(-1, session.ReadTags(got));
        ASSERT_GT(got.tags.size(), 0u);
        ASSERT_LT(got.tags.size(), sent.size());
        const int64_t resumeAt = got.tags.back().physicalOffset + static_cast<int64_t>(got.tags.back().size);
        EXPECT_EQ(resumeAt, session.mover().GetCurrentArchiveFileOffset(false)) << "no partial tag was counted";

        vh::fs::ClearFaults();
        ASSERT_EQ(0, session.Seek(resumeAt)) << session.mover().getErrorString();
        EXPECT_EQ(0, session.ReadTags(got)) << got.Describe();
        EXPECT_EQ("", FirstDifference(sent, got, 0, Compare(c.af)));
        EXPECT_FALSE(LogContains("Marked Job as verification Failed."));
    }
}

// CRC on media switched on after the backup: chunks written without CRCs hold none to
// check, and restore whole instead of failing every tag as corrupted.
TEST_F(RestoreAcrossProcesses, ChunksWrittenWithoutCrcRestoreAfterCrcIsSwitchedOn) {
    BackupInChild(Spec(2u * 1048576));
    ASSERT_FALSE(HasFatalFailure());
    site->SetHostAttribute(kClient, 0x200);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.first);
        const RestoreOutcome got = RestoreArchiveFile(Job(), s.first);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(s.second.Tags(), got, 0, Compare(s.first)));
    }
    EXPECT_FALSE(LogContains("Marked Job as verification Failed."));
}
