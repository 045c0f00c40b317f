// An auxiliary copy between a disk library and a tape library, either way, the way a copy
// job drives it: a backup lands multiplexed archive files in chunks of the source copy;
// a reader mover opens the source chunks one by one as the archive manager lists them
// and hands their tags to a writer mover of the destination copy, which closes one
// destination chunk per source chunk. Both copies then restore through ordinary restore
// movers to the streams the backup sent, byte for byte (the writer's pad tags aside).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/AuxCopyJob.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TapeDriveKey.h"
#include "tests/support/TapeImageRecords.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::FirstDifference;
using vh::test::HostHeader;
using vh::test::MoverJob;
using vh::test::RestoreOutcome;
using vh::test::StreamSpec;

namespace {

using vh::test::kCopyJobId;
using vh::test::kCopyJobToken;
const std::vector<uint32_t> kTapeAuxArchiveFiles = {601, 602, 603};

class TapeAuxCopyTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::site::DiskLibrarySpec spec;
        spec.name = "DiskLib1";
        spec.mountPaths.push_back(temp->path("disk1"));
        spec.volumesPerMountPath = 2;
        spec.blockSizeKB = 64;
        const vh::site::DiskLibrary disk = site->AddDiskLibrary(spec);
        diskGroup = site->AddMediaGroup(disk.libraryId, "MGDisk");
        tapeGroup = lib.group;

        // Chunk sizes from the media groups: the destination's chunks may grow larger than
        // the source's, so that each source chunk fits in one of them with the pad tag.
        temp->SetNumber("Varnhold", "DMMBCHUNKSIZE", 0);
        const bool toTape = GetParam();
        source = toTape ? diskGroup : tapeGroup;
        destination = toTape ? tapeGroup : diskGroup;
        site->SetMediaGroupChunkSizeMB(source.mediaGroupId, 1);
        site->SetMediaGroupChunkSizeMB(destination.mediaGroupId, 3);

        copyCtx = vh::test::AddCopyJob(*site, kClient);
        vh::test::AddArchiveFiles(*site, On(source), kTapeAuxArchiveFiles);
    }

    MoverJob On(const vh::site::MediaGroup& group) const {
        MoverJob job = Job();
        job.mediaGroupId = group.mediaGroupId;
        job.copyId = group.copyId;
        return job;
    }
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 67;
        spec.archiveFiles = kTapeAuxArchiveFiles;
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }

    std::vector<vh::site::ChunkRecord> Committed(int copyId) {
        std::vector<vh::site::ChunkRecord> out;
        for (const vh::site::ChunkRecord& c : site->Chunks(copyId))
            if (c.phase == 2) out.push_back(c);
        std::sort(out.begin(), out.end(),
                  [](const vh::site::ChunkRecord& a, const vh::site::ChunkRecord& b) { return a.id < b.id; });
        return out;
    }

    // The whole copy, source chunk by source chunk, a host buffer of many tags per read.
    // Returns the first failing result, with the movers' errors in `why`.
    int Copy(std::string& why) {
        DataMoverBase reader, writer;
        DMInitParams r = On(source).InitParams(false);
        r.isAuxCopy = true;
        r.jobId = kCopyJobId;
        DMInitParams w = On(destination).InitParams(true);
        w.jobId = kCopyJobId;
        std::strncpy(w.jobToken, kCopyJobToken, sizeof(w.jobToken) - 1);
        int rc = reader.Init(r, &copyCtx);
        if (rc == 0) rc = writer.Init(w, &copyCtx);
        w.isAuxCopyWriter = true;
        if (rc == 0) rc = writer.SetDmAsAuxCopyWriter(w, &copyCtx);
        std::vector<char> buffer(256 * 1024);
        for (const vh::site::ChunkRecord& c : Committed(source.copyId)) {
            DmAuxCopyOpenChunkArgs args;
            std::list<AuxCopyDataInfo> afiles;
            vh::test::DescribeSourceChunk(*site, c, args, afiles);
            if (rc == 0) rc = reader.Open(args, afiles);
            // The reader keeps a tag cut at the end of the host's buffer in `saved` and
            // `params` from one call to the next.
            _PIPE_LINE_TAG_HEADER saved;
            DMReadParams params;
            for (bool end = false; rc == 0 && !end;) {
                rc = reader.ReadForAuxCopy(buffer.data(), int(buffer.size()), saved, params, end, false, nullptr,
                                           nullptr);
                const int size = params.physicalBytesToBeRead;
                if (rc != 0 || size <= 0) continue;
                bool closed = false;
                unsigned long long bytes = 0;
                int flags = 0;
                const int afId = static_cast<int>(HostHeader(buffer.data()).afile_id);
                rc = writer.WritePipeLineBuffer(0, afId, buffer.data(), size, closed, bytes, flags, &copyCtx);
            }
            if (rc == 0) rc = writer.CloseAuxCopyWriter(0);
        }
        if (rc == 0) rc = reader.CloseForAuxCopy(0);
        why = std::string("reader: ") + reader.getErrorString() + " / writer: " + writer.getErrorString();
        reader.Destroy(nullptr);
        writer.Destroy(nullptr);
        return rc;
    }

    // A restore's tags with what a copy changes by design zeroed: the chunk id every
    // restore stamps and the sequence numbers the copy's reader gives per chunk.
    static std::vector<std::vector<char>> CopyInvariant(const RestoreOutcome& got) {
        std::vector<std::vector<char>> tags;
        for (const vh::test::RestoredTag& t : got.tags) {
            std::vector<char> tag(got.bytes.begin() + long(t.at), got.bytes.begin() + long(t.at + t.size));
            if (tag.size() < size_t(PIPE_LINE_TAG_HEADER_SIZE)) tag.resize(PIPE_LINE_TAG_HEADER_SIZE);
            std::memset(&tag[offsetof(_PIPE_LINE_TAG_HEADER, chunk_id)], 0, 8);
            std::memset(&tag[offsetof(_PIPE_LINE_TAG_HEADER, seq_no)], 0, 8);
            tags.push_back(tag);
        }
        return tags;
    }

    vh::site::MediaGroup diskGroup, tapeGroup, source, destination;
    _JobContext copyCtx;
};

// The copy holds one chunk per source chunk and restores, like the source, to the
// streams the backup sent. Read from tape, one failed read of the copy's reader is
// retried on re-initialised tape media and costs nothing.
TEST_P(TapeAuxCopyTest, TheCopyRestoresEqualToItsSource) {
    const bool toTape = GetParam();
    const vh::test::BackupOutcome backup = vh::test::RunBackup(On(source), Spec());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    const std::vector<vh::site::ChunkRecord> chunks = Committed(source.copyId);
    ASSERT_GE(chunks.size(), 4u);

    if (!toTape) {
        for (size_t d = 0; d < 2; ++d)
            Drive(d).FailWithSense(0x08, vh::test::VirtualTape::FixedSense(3, 0x11, 0x00), 9, 1);
    }
    vh::test::ClearCapturedLog();
    std::string why;
    ASSERT_EQ(0, Copy(why)) << why;
    EXPECT_EQ(toTape ? 0u : 1u, vh::test::LogCount("Successfully re-initialized the scsi tape drive object"));
    const std::vector<vh::site::ChunkRecord> copied = Committed(destination.copyId);
    EXPECT_EQ(chunks.size(), copied.size());
    if (toTape) {
        // The tape: its label, then each chunk and its chunk map trailer.
        ASSERT_FALSE(copied.empty());
        EXPECT_EQ(1 + 2 * copied.size(), ReadMedium(int(copied[0].volumeId)).size());
    }

    const std::map<uint32_t, vh::test::StreamBuilder> streams = vh::test::GenerateStreams(Spec());
    for (uint32_t af : kTapeAuxArchiveFiles) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const RestoreOutcome src = vh::test::RestoreArchiveFile(On(source), af);
        ASSERT_TRUE(src.Ok()) << src.Describe();
        EXPECT_EQ("", FirstDifference(streams.at(af).Tags(), src));
        const RestoreOutcome copy = vh::test::RestoreArchiveFile(On(destination), af);
        ASSERT_TRUE(copy.Ok()) << copy.Describe();
        const std::vector<std::vector<char>> want = CopyInvariant(src), got = CopyInvariant(copy);
        ASSERT_EQ(want.size(), got.size());
        for (size_t t = 0; t < want.size(); ++t) ASSERT_TRUE(want[t] == got[t]) << "tag " << t << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Direction, TapeAuxCopyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "DiskToTape" : "TapeToDisk");
                         });

// The source tape was written under drive encryption, its chunk map trailers too. The
// copy's reader has no key on record for a source chunk (its chunk arguments carry
// none): it reads with the volume's drive key, as the media manager gives it, and the
// copy on disk restores equal to the source.
class TapeEncryptedAuxCopyTest : public TapeAuxCopyTest {
protected:
    void SetUp() override {
        TapeAuxCopyTest::SetUp();
        clearKey = vh::test::SetSiteDriveKey(*site, 0x31);
        site->SetMeta("encrypt_chunk_map_trailers", "1");
    }
    std::string clearKey;
};

TEST_P(TapeEncryptedAuxCopyTest, ACopyFromAnEncryptedTapeRestores) {
    const vh::test::BackupOutcome backup = vh::test::RunBackup(On(source), Spec());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    const std::vector<vh::site::ChunkRecord> chunks = Committed(source.copyId);
    ASSERT_GE(chunks.size(), 4u);
    // The tape holds the chunks' data encrypted: each chunk file's blocks after its
    // header's, and every chunk map trailer.
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, int(chunks[0].volumeId));
    const std::string image =
        facts.driveId != 0 ? DriveOf(int(chunks[0].volumeId)).folder() + "/" + vh::scsi::VirtualTapeDrive::kImageFile
                           : facts.image;
    const std::vector<std::vector<vh::test::ImageRecord>> files = vh::test::ImageFiles(image);
    ASSERT_EQ(1 + 2 * chunks.size(), files.size());
    for (size_t f = 1; f < files.size(); ++f) {
        ASSERT_GE(files[f].size(), f % 2 == 1 ? 2u : 1u) << "file " << f;
        for (size_t r = f % 2 == 1 ? 1 : 0; r < files[f].size(); ++r)
            EXPECT_TRUE(files[f][r].encrypted) << "file " << f << " record " << r;
    }

    vh::test::ClearCapturedLog();
    std::string why;
    ASSERT_EQ(0, Copy(why)) << why;
    const std::map<uint32_t, vh::test::StreamBuilder> streams = vh::test::GenerateStreams(Spec());
    for (uint32_t af : kTapeAuxArchiveFiles) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const RestoreOutcome copy = vh::test::RestoreArchiveFile(On(destination), af);
        ASSERT_TRUE(copy.Ok()) << copy.Describe();
        const RestoreOutcome src = vh::test::RestoreArchiveFile(On(source), af);
        ASSERT_TRUE(src.Ok()) << src.Describe();
        const std::vector<std::vector<char>> want = CopyInvariant(src), got = CopyInvariant(copy);
        ASSERT_EQ(want.size(), got.size());
        for (size_t t = 0; t < want.size(); ++t) ASSERT_TRUE(want[t] == got[t]) << "tag " << t << " differs";
    }
    for (const vh::test::LogLine& line : vh::test::CapturedLog())
        EXPECT_EQ(std::string::npos, vh::test::LowerCase(line.text).find(vh::test::LowerCase(clearKey)))
            << "a log line shows the key: " << line.text;
}

INSTANTIATE_TEST_SUITE_P(Direction, TapeEncryptedAuxCopyTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("TapeToDisk"); });

}  // namespace
