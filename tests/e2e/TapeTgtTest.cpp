// Backup, append and restore through the data mover on tape LUNs served by tgt (a target
// daemon written by others) over iSCSI on the loopback address, each job in a process of
// its own, as hosts run them. The tapes stay where a job left them, across processes:
// nothing rewinds a LUN between jobs.
//
// - A multiplexed backup of several archive files reaches tgt's early warning on the
//   first, small tape and spans to the second; the first tape ends with the media
//   trailer file, and the site's chunk records name each chunk's tape and file marks.
// - A second job appends right after the last file mark: with the media manager's
//   cached mark (confirmed against the last chunk map trailer, the tape not moved), and
//   with the mark dropped (counted from the beginning of the tape).
// - Restores, in processes of their own, give every archive file back byte for byte,
//   the one that spans both tapes too, and seek forward, back and onto the other tape
//   by the chunks' file marks.
// - The disaster-recovery reader, with the chunk records lost, walks each tape mark by
//   mark and reads the archive files back as the restore gave them; its command line
//   does the same with an iscsi:// drive.
//
// How tgt departs from the stream standard on these paths (the SCSI layer copes, see
// tests/platform/scsi/TgtContractTest.cpp):
// - Early warning: tgt gives it when the data written reach the medium's size (the
//   size of its image), on that WRITE and on every later one: CHECK CONDITION, NO SENSE
//   with the EOM bit and no additional sense code (00h/00h), the record written in
//   full. WRITE FILEMARKS there answers GOOD, without the EOM bit, and the medium has no
//   physical end. The mover goes by the data write's early warning alone.
// - End of data: a read there is MEDIUM ERROR 31h/00h without a count, a SPACE there
//   NO SENSE 00h/05h; READ POSITION answers no block position.
// - SPACE backward over file marks counts a mark lying right in front of the head (the
//   head stopped after a file's last block) and then ends a file late; with no block
//   position to tell, the mover reaches an earlier file of a restore by way of the
//   beginning of the tape on such a drive (the seek back below, and the
//   disaster-recovery reader's read-back, which opens chunks behind its walk).
#include <gtest/gtest.h>

#include <sys/wait.h>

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
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/DrReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeAppendJobs.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::BuiltTag;
using vh::test::ChildResult;
using vh::test::RestoreOutcome;
using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

constexpr int kTgtTapeMediaType = 1;
constexpr long kMediaFullReasonSpace = 42001;

// The value of `name` in a chunk map trailer record (-1: none).
long long TrailerValue(const std::vector<uint8_t>& record, const std::string& name) {
    const std::string text(record.begin(), record.end());
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + name.size() + 2, nullptr, 10);
}

std::string TgtFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where each tag of an archive file's stream starts in the archive file.
std::vector<int64_t> TagOffsets(const std::vector<BuiltTag>& tags) {
    std::vector<int64_t> at;
    int64_t offset = 0;
    for (const BuiltTag& t : tags) {
        at.push_back(offset);
        offset += int64_t(t.PhysicalSize());
    }
    return at;
}

// The first tag at or after the middle of one chunk's part of an archive file.
size_t TagInTheMiddleOf(const std::vector<int64_t>& offsets, const vh::site::ChunkAfileRecord& part) {
    const int64_t middle = part.physicalOffset + part.physicalSize / 2;
    size_t i = 0;
    while (i < offsets.size() && offsets[i] < middle) ++i;
    return i;
}

// ---------------------------------------------------------------- a backup that spans

class TapeTgtSpanTest : public vh::test::TgtTapeMoverTest {
protected:
    // The first tape reaches early warning after a few of the backup's chunks, the
    // second has room for the rest.
    std::vector<int> TapeSizesMb() override { return {kFirstTapeMb, 64}; }

    void SetUp() override {
        TgtTapeMoverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vh::test::AddArchiveFiles(*site, Job(), Spec().archiveFiles);
        const ChildResult backup = vh::test::RunBackupInChild(Job(), Spec());
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        for (const vh::site::ChunkRecord& c : site->Chunks(lib.group.copyId)) {
            if (c.phase != 2) continue;
            committed[c.id] = c;
            for (const vh::site::ChunkAfileRecord& a : site->ChunkArchiveFiles(c.id)) parts[c.id][a.afileId] = a;
        }
        volumes = vh::test::WrittenTapeVolumes(*site, lib);
        ASSERT_EQ(2u, volumes.size()) << "the backup spans two tapes";
    }

    static constexpr int kFirstTapeMb = 3;
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 71;
        spec.archiveFiles = {101, 102, 103};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }

    // The committed chunks holding a part of `af`, in file-mark order per volume.
    std::vector<vh::site::ChunkRecord> ChunksOf(uint32_t af, int volume) {
        std::vector<vh::site::ChunkRecord> out;
        for (const auto& c : committed)
            if (c.second.volumeId == volume && parts[c.first].count(af)) out.push_back(c.second);
        std::sort(out.begin(), out.end(), [](const vh::site::ChunkRecord& a, const vh::site::ChunkRecord& b) {
            return a.fileMarker < b.fileMarker;
        });
        return out;
    }
    // An archive file with parts in at least `onFirst` chunks of the first tape and one
    // of the second; 0 when none has.
    uint32_t SpanningArchiveFile(size_t onFirst) {
        for (uint32_t af : Spec().archiveFiles)
            if (ChunksOf(af, volumes[0]).size() >= onFirst && !ChunksOf(af, volumes[1]).empty()) return af;
        return 0;
    }

    // The backup database loses every chunk record.
    void ForgetChunks() {
        site->db().Exec("DELETE FROM chunk_afiles", {});
        site->db().Exec("DELETE FROM chunks", {});
        ASSERT_TRUE(site->Chunks().empty());
    }

    std::map<int64_t, vh::site::ChunkRecord> committed;
    std::map<int64_t, std::map<int64_t, vh::site::ChunkAfileRecord>> parts;
    std::vector<int> volumes;
};

constexpr int TapeTgtSpanTest::kFirstTapeMb;

// Each tape: the label, then chunk file and chunk map trailer file in turn, each ended by
// its mark, the first tape closed by the media trailer file after the early warning.
// Every committed chunk lies on the tape its record names, its chunk file after mark
// fileMarker - 1 and its trailer, which names the chunk, the tape and that mark, after
// mark fileMarker; no chunk file on tape lacks a record.
TEST_F(TapeTgtSpanTest, TheFirstTapeEndsWithTheMediaTrailerAndChunkRecordsNameTheirMarks) {
    const vh::site::TapeVolumeFacts first = vh::site::TapeVolume(*site, volumes[0]);
    EXPECT_TRUE(first.full);
    EXPECT_EQ(kMediaFullReasonSpace, first.fullReason);
    std::map<int, std::vector<TapeFileImage>> tapes;
    size_t chunkFiles = 0;
    for (int v : volumes) {
        SCOPED_TRACE("volume " + std::to_string(v));
        const std::vector<TapeFileImage>& files = tapes[v] = ReadLun(v);
        ASSERT_EQ(size_t(vh::site::TapeVolume(*site, v).numFiles), files.size());
        const size_t chunkEnd = v == volumes[0] ? files.size() - 1 : files.size();
        ASSERT_GE(chunkEnd, 3u);
        EXPECT_EQ(1u, chunkEnd % 2) << "chunk files and their trailers in pairs";
        for (size_t f = 0; f < files.size(); ++f) {
            SCOPED_TRACE("file " + std::to_string(f));
            EXPECT_TRUE(files[f].marked);
            ASSERT_FALSE(files[f].records.empty());
            for (const std::vector<uint8_t>& r : files[f].records) EXPECT_EQ(65536u, r.size());
            const std::vector<uint8_t>& head = files[f].records[0];
            if (f == 0) continue;
            if (f >= chunkEnd) {
                EXPECT_TRUE(vh::test::RecordStartsWith(head, "MEDIA_TRAILER_VERSION")) << "the first tape is closed";
            } else if (f % 2 == 1) {
                EXPECT_TRUE(vh::test::RecordStartsWith(head, "CHUNK_HEADER_VERSION"));
                ++chunkFiles;
            } else {
                EXPECT_TRUE(vh::test::RecordStartsWith(head, "CHUNK_MAP_TRAILER_VERSION"));
            }
        }
    }
    EXPECT_EQ(committed.size(), chunkFiles);
    std::set<int64_t> onVolume;
    for (const auto& entry : committed) {
        const vh::site::ChunkRecord& c = entry.second;
        SCOPED_TRACE("chunk " + std::to_string(c.id));
        onVolume.insert(c.volumeId);
        ASSERT_EQ(1u, tapes.count(int(c.volumeId)));
        const std::vector<TapeFileImage>& files = tapes[int(c.volumeId)];
        ASSERT_GE(c.fileMarker, 1);
        ASSERT_LT(size_t(c.fileMarker), files.size());
        EXPECT_TRUE(vh::test::RecordStartsWith(files[size_t(c.fileMarker - 1)].records.at(0), "CHUNK_HEADER_VERSION"));
        const std::vector<uint8_t>& trailer = files[size_t(c.fileMarker)].records.at(0);
        EXPECT_EQ(c.fileMarker, TrailerValue(trailer, "FileMarkNumber"));
        EXPECT_EQ(c.id, TrailerValue(trailer, "ChunkId"));
        EXPECT_EQ(c.volumeId, TrailerValue(trailer, "VolumeId"));
    }
    EXPECT_EQ(2u, onVolume.size()) << "chunks on both tapes";
}

// Every archive file restored in a process of its own, byte for byte; one of them has
// parts on both tapes.
TEST_F(TapeTgtSpanTest, EveryArchiveFileRestoresInAnotherProcess) {
    ASSERT_NE(0u, SpanningArchiveFile(1)) << "no archive file spans the tapes";
    const StreamSpec spec = Spec();
    for (uint32_t af : spec.archiveFiles) {
        const ChildResult child = vh::test::RunInChild([&](std::string& report) {
            const RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), af);
            report = got.Ok() ? vh::test::FirstDifference(vh::test::GenerateStreams(spec).at(af).Tags(), got)
                              : got.Describe();
            return report.empty() ? 0 : 1;
        });
        EXPECT_TRUE(child.Ok()) << "archive file " << af << ": " << child.Describe();
    }
}

// A restore in a process of its own seeks an archive file that spans the tapes by the
// chunks' file marks: forward into the middle of a later chunk of the first tape, back
// into an earlier one (the tape moved back over marks, then forward over one), and
// onto the second tape; each time the tags from there on are the ones sent.
TEST_F(TapeTgtSpanTest, ARestoreSeeksForwardBackAndOntoTheOtherTapeByFileMark) {
    const uint32_t af = SpanningArchiveFile(2);
    ASSERT_NE(0u, af) << "no archive file has two chunks on the first tape and one on the second";
    const std::vector<vh::site::ChunkRecord> onFirst = ChunksOf(af, volumes[0]);
    const std::vector<vh::site::ChunkRecord> onSecond = ChunksOf(af, volumes[1]);
    const std::vector<BuiltTag> sent = vh::test::GenerateStreams(Spec()).at(af).Tags();
    const std::vector<int64_t> offsets = TagOffsets(sent);
    // Each stop: the tag to seek to, and how many tags to read from there.
    const struct {
        const char* what;
        size_t tag;
        size_t count;
    } stops[] = {
        {"forward into a later chunk", TagInTheMiddleOf(offsets, parts[onFirst.back().id][af]), 2},
        {"back into an earlier chunk", TagInTheMiddleOf(offsets, parts[onFirst.front().id][af]), 2},
        {"onto the second tape", TagInTheMiddleOf(offsets, parts[onSecond.front().id][af]), 1000000},
    };
    for (const auto& stop : stops) ASSERT_LT(stop.tag, sent.size()) << stop.what;

    const ChildResult child = vh::test::RunInChild([&](std::string& report) {
        vh::test::ClearCapturedLog();
        vh::test::RestoreSession session(Job());
        if (session.InitResult() != 0 || session.Open(af) != 0) {
            report = std::string("init or open failed: ") + session.mover().getErrorString();
            return 1;
        }
        for (const auto& stop : stops) {
            RestoreOutcome got;
            if (session.Seek(offsets[stop.tag]) != 0) {
                report += std::string(stop.what) + ": the seek failed: " + session.mover().getErrorString() + "\n";
                return 1;
            }
            if (session.ReadTags(got, stop.count) < 0) {
                report += std::string(stop.what) + ": " + got.Describe() + "\n";
                return 1;
            }
            vh::test::CompareOptions prefix;
            prefix.allowFewer = true;
            const std::string difference = vh::test::FirstDifference(sent, got, stop.tag, prefix);
            if (!difference.empty()) report += std::string(stop.what) + ": " + difference + "\n";
            if (got.tags.size() < std::min(stop.count, sent.size() - stop.tag))
                report += std::string(stop.what) + ": only " + std::to_string(got.tags.size()) + " tags\n";
        }
        // tgt gives no block position: the move back goes by the beginning of the tape.
        if (!vh::test::LogContains("The drive does not report its block position. Rewinding and forwarding by "
                                   "fileMarker=" + std::to_string(onFirst.front().fileMarker - 1)))
            report += "the tape was not moved back by way of its beginning\n";
        return report.empty() ? 0 : 1;
    });
    EXPECT_TRUE(child.Ok()) << child.Describe();
}

// The chunk records are lost: the disaster-recovery reader walks each tape from its
// first chunk mark by mark, finds every committed chunk at its file mark with its
// archive files, and reads each archive file back, the first tape's parts then the
// second's, as the normal restore gave it. The command line does the same with the
// tapes' iscsi:// paths and no site.
TEST_F(TapeTgtSpanTest, TheDisasterRecoveryReaderWalksTheTapesMarkByMark) {
    const StreamSpec spec = Spec();
    std::map<uint32_t, std::vector<char>> restored;
    for (uint32_t af : spec.archiveFiles) {
        const RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), af);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        restored[af] = got.bytes;
    }
    std::map<int64_t, vh::site::ChunkRecord> expected = committed;
    ForgetChunks();

    std::map<uint32_t, std::vector<char>> back;
    for (int v : volumes) {
        SCOPED_TRACE("volume " + std::to_string(v));
        DiVeraviHesk reader;
        const std::string lun = LunOf(v);
        reader.SetAccessPath(lun.c_str());
        reader.SetMediaType(kTgtTapeMediaType);
        reader.SetReadBlockSize(64);
        reader.SetStartFileMarker(2);
        reader.SetEndFileMarker(-1);
        ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_REGULAR));
        ASSERT_EQ(0, reader.InitRestoreMedia(0)) << reader.GetDataMover()->getErrorString();
        ASSERT_EQ(0, reader.StartCatalogOperation(0)) << reader.GetDataMover()->getErrorString();
        std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;
        std::set<long> headerMarks;
        int unknown = 0;
        bool done = false;
        for (int steps = 0; !done && steps < 10000; ++steps) {
            std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
            ASSERT_EQ(0, reader.GetChunkInformation(*meta, done)) << reader.GetDataMover()->getErrorString();
            if (done) break;
            if (meta->MetaDataType == DR_METADATA_NONE) ++unknown;
            if (meta->MetaDataType == DR_METADATA_CHUNK_HEADER_OTHER)
                headerMarks.insert(long(meta->ChunkDetails.CurrentFileMarker));
            if (meta->MetaDataType == DR_METADATA_CHUNK_MAP_TRAILER) trailers.push_back(std::move(meta));
        }
        ASSERT_TRUE(done) << "the walk did not end";
        EXPECT_EQ(0, unknown);
        size_t onThisTape = 0;
        for (const auto& c : expected)
            if (c.second.volumeId == v) ++onThisTape;
        ASSERT_EQ(onThisTape, trailers.size());
        for (const auto& t : trailers) {
            const _DiVeraviChunkInfo& c = t->ChunkDetails;
            SCOPED_TRACE("chunk " + std::to_string(c.ChunkId));
            ASSERT_EQ(1u, expected.count(c.ChunkId));
            EXPECT_EQ(v, c.VolumeId);
            EXPECT_EQ(expected.at(c.ChunkId).fileMarker, long(c.CurrentFileMarker));
            EXPECT_EQ(1u, headerMarks.count(long(c.CurrentFileMarker) - 1)) << "its chunk header a mark before";
            ASSERT_EQ(parts.at(c.ChunkId).size(), t->ArchiveInfoList.size());
            for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
                ASSERT_EQ(1u, parts.at(c.ChunkId).count(a.ArchFileId)) << a.ArchFileId;
                EXPECT_EQ(parts.at(c.ChunkId).at(a.ArchFileId).physicalOffset, a.PhysicalOffsetForChunk);
            }
        }
        for (uint32_t af : spec.archiveFiles) {
            const std::vector<char> part = vh::test::ReadBackArchiveFile(reader, trailers, af);
            back[af].insert(back[af].end(), part.begin(), part.end());
        }
        reader.Destroy();
    }
    for (uint32_t af : spec.archiveFiles)
        EXPECT_EQ("", vh::test::FirstDifference(restored.at(af), back[af])) << "archive file " << af;

    // The command line, from outside the process and with no site.
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    auto run = [&](const std::string& arguments, std::string& output) {
        const std::string command = "env -u VARNHOLD_SITE '" + tool + "' " + arguments + " > tool.txt 2>&1";
        const int status = std::system(command.c_str());
        output = TgtFileText("tool.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const uint32_t af = SpanningArchiveFile(1);
    std::string extracted;
    for (int v : volumes) {
        SCOPED_TRACE("volume " + std::to_string(v));
        const std::string tape = "--drive '" + LunOf(v) + "' --media-type " + std::to_string(kTgtTapeMediaType);
        std::string out;
        ASSERT_EQ(0, run("list " + tape, out)) << out;
        for (const auto& c : expected) {
            if (c.second.volumeId != v) continue;
            const std::string line = "Chunk " + std::to_string(c.first) + ": volume " + std::to_string(v) + ",";
            const size_t at = out.find(line);
            ASSERT_NE(std::string::npos, at) << "chunk " << c.first << " not listed:\n" << out;
            const std::string marks = "  at file mark " + std::to_string(c.second.fileMarker) +
                                      ", its chunk map trailer at file mark " + std::to_string(c.second.fileMarker + 1);
            EXPECT_EQ(out.find('\n', at) + 1, out.find(marks + "\n", at)) << out;
        }
        // Neither tape holds the whole archive file, and the tool says so and still
        // writes what it found: the part on the first tape lacks its end (no chunk map
        // trailer there marks it), the part on the second tape does not begin it.
        const bool second = v == volumes[1];
        const std::string extract = "extract " + tape + " --archive-file " + std::to_string(af) + " --out part.bin";
        ASSERT_EQ(1, run(extract, out)) << out;
        EXPECT_EQ(second, out.find("is not whole on the tape in " + LunOf(v)) != std::string::npos) << out;
        EXPECT_EQ(!second, out.find("or it continues on another tape") != std::string::npos) << out;
        extracted += TgtFileText("part.bin");
    }
    EXPECT_TRUE(extracted == std::string(restored.at(af).begin(), restored.at(af).end()))
        << "the extracted parts differ from the normal restore of " << af;
}

// ---------------------------------------------------------------- a later job appends

// The first job leaves the tape right after its last file mark, and the media manager
// remembers that mark. A second job, in another process, appends there: with the
// remembered mark it confirms the position against the last chunk map trailer and
// writes without moving the tape on; with the mark dropped it rewinds and counts the
// marks from the beginning. Either way the new files follow the last file mark, the old
// ones stay as they were and every archive file of both jobs restores.
class TapeTgtAppendTest : public vh::test::TgtTapeMoverTest, public ::testing::WithParamInterface<bool> {
protected:
    std::vector<int> TapeSizesMb() override { return {64}; }
    void SetUp() override {
        TgtTapeMoverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vh::test::AddArchiveFiles(*site, Job(), First().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Second().archiveFiles);
    }
    static StreamSpec First() { return vh::test::FirstTapeJob(81); }
    static StreamSpec Second() { return vh::test::SecondTapeJob(82); }
};

TEST_P(TapeTgtAppendTest, ASecondJobInAnotherProcessAppendsRightAfterTheLastFileMark) {
    const bool dropCachedMark = GetParam();
    int volume = 0;
    vh::site::TapeVolumeFacts kept;
    ASSERT_NO_FATAL_FAILURE(vh::test::RunTheFirstJob(Job(), *site, lib, First(), volume, kept));
    // The first job left the tape at its end of data; reading it moves the tape, so it
    // is put back there afterwards.
    EXPECT_TRUE(LunAtEndOfData(volume)) << "the first job did not leave the tape after its last mark";
    const std::vector<TapeFileImage> before = ReadLun(volume);
    ASSERT_EQ(size_t(kept.numFiles), before.size());
    SpaceLunToEndOfData(volume);
    if (dropCachedMark) vh::site::SetVolumeCachedFileMark(*site, volume, -1, 0);

    vh::test::ExpectTheSecondJobAppends(Job(), *site, lib, First(), Second(), volume, kept, before, dropCachedMark,
                                        [&] { return ReadLun(volume); });
}

INSTANTIATE_TEST_SUITE_P(CachedMark, TapeTgtAppendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Dropped" : "Kept");
                         });

}  // namespace
