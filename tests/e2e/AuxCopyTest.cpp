// An auxiliary copy from one disk library to another, the way a copy job drives it: a
// backup first lands multiplexed archive files in chunks of the source copy; then a
// reader mover opens the source chunks one by one, as the archive manager lists them
// for the source copy, and hands their tags to a writer mover of the destination copy,
// which creates each archive file at its first tag and closes one destination chunk per
// source chunk.
//
// Afterwards both copies are restored through ordinary restore movers. They must give
// the same tags, byte for byte, apart from what a copy changes by design: the chunk id
// that every restore stamps into a header, the sequence numbers that the reader gives
// per chunk, and the pad tag with which the writer fills the first block behind each
// chunk header. The archive manager's records of both copies must tell the same story:
// one destination chunk per source chunk, with the same archive files and sizes, the
// pad bytes aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/util/Clock.h"
#include "tests/support/AuxCopyJob.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::HostHeader;
using vh::test::StreamBuilder;

namespace {

constexpr int kAuxHdr = PIPE_LINE_TAG_HEADER_SIZE;
using vh::test::kCopyJobId;
using vh::test::kCopyJobToken;
const std::vector<uint32_t> kAuxArchiveFiles = {101, 102, 103};

// What a restore gave for one archive file of one copy.
struct AuxRestored {
    std::vector<std::vector<char>> tags;          // pad tags left out; chunk_id and seq_no zeroed
    std::map<int64_t, int64_t> padBytesByChunk;   // pad tags (header and data) per chunk
    int result = 0;                               // last result of the read loop
};

class AuxCopyToDisk : public vh::test::SiteFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The source library: two mount paths of one volume each, with little room, so that
    // the backup spans from the first volume to the second and the reader changes volume
    // between two chunks.
    int MountPathCount() override { return 2; }
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = SiteFixture::LibrarySpec();
        spec.volumesPerMountPath = 1;
        spec.capacityBytes = vh::site::kDiskMediaReserveBytes + 4LL * 1048576;
        return spec;
    }

    void SetUp() override {
        SiteFixture::SetUp();
        QuietMovers();

        // The destination library and its media group (the second copy). Its chunks may
        // grow larger than the source's, so that each source chunk fits in one of them
        // with the writer's pad tag.
        vh::site::DiskLibrarySpec spec;
        spec.name = "DiskLib2";
        spec.mountPaths.push_back(temp->path("dst1"));
        spec.volumesPerMountPath = 2;
        spec.blockSizeKB = 64;
        dstLib = site->AddDiskLibrary(spec);
        dstGroup = site->AddMediaGroup(dstLib.libraryId, "MG2");
        site->SetMediaGroupChunkSizeMB(group.mediaGroupId, 1);
        site->SetMediaGroupChunkSizeMB(dstGroup.mediaGroupId, 3);

        copyCtx = vh::test::AddCopyJob(*site, kClient);
        vh::test::AddArchiveFiles(*site, Job(), kAuxArchiveFiles);
    }
    void TearDown() override {
        reader.reset();
        writer.reset();
        SiteFixture::TearDown();
    }

    // The site's job on a media group and copy of either library.
    DMInitParams Params(int mediaGroupId, int copyId, bool writeMode) const {
        vh::test::MoverJob job = Job();
        job.mediaGroupId = mediaGroupId;
        job.copyId = copyId;
        return job.InitParams(writeMode);
    }

    static StreamBuilder MakeStream(uint32_t af, size_t bytes) {
        StreamBuilder s(af, 0);
        s.FileHeader(0, 0, "file-" + std::to_string(af));
        const size_t sizes[] = {65536 - 96, 1, 4000, 65000, 333, 32768, 96, 17, 2500};
        size_t total = 0;
        for (uint32_t i = 0; total < bytes; ++i) {
            const size_t n = sizes[(i + af) % (sizeof(sizes) / sizeof(sizes[0]))];
            s.Data(n, af * 100000u + i);
            total += n + 96;
        }
        return s;
    }

    // The backup: multiplexed archive files over chunks of the source copy; with an
    // inline copy, a second mover writes the same buffers into the destination copy at
    // the same time, on the media group, copy and stream that the backup's mover learns
    // from the media manager.
    void Backup(size_t bytesPerArchiveFile, bool withInlineCopy = false) {
        for (uint32_t af : kAuxArchiveFiles) streams.emplace(af, MakeStream(af, bytesPerArchiveFile));
        std::vector<std::unique_ptr<DataMoverBase>> movers;
        std::vector<DMInitParams> params;
        movers.emplace_back(new DataMoverBase);
        params.push_back(Params(group.mediaGroupId, group.copyId, true));
        for (size_t m = 0; m < movers.size(); ++m) {
            ASSERT_EQ(0, movers[m]->Init(params[m], nullptr)) << movers[m]->getErrorString();
            if (m == 0 && withInlineCopy) {
                InlineAuxCopyInfo infos[4];
                int count = 0;
                ASSERT_EQ(0, movers[0]->GetInLineAuxCopyInfoList(kJobId, 0, infos, 4, count, nullptr));
                ASSERT_EQ(1, count) << "the site's one inline copy of the source copy";
                movers.emplace_back(new DataMoverBase);
                params.push_back(Params(infos[0].mediaGroupId, infos[0].copyId, true));
                params.back().streamId = infos[0].streamId;
            }
            if (m == 1) movers[m]->setDmAsInlineAuxCopyWriter(true);
            movers[m]->EnableMux(true);
            for (uint32_t af : kAuxArchiveFiles) {
                DMArchiveFileInit init = Job().CreateParams(af);
                ASSERT_EQ(0, movers[m]->Create(params[m], init, nullptr)) << movers[m]->getErrorString();
            }
        }
        for (const vh::test::PipelineBuffer& b : vh::test::RoundRobinBuffers(streams, 200 * 1024)) {
            for (auto& mover : movers) {
                // Each mover gets the buffer as the pipeline sent it.
                std::vector<char> buffer = b.bytes;
                bool closed = false;
                unsigned long long bytes = 0;
                int flags = 0;
                ASSERT_EQ(0, mover->WritePipeLineBuffer(0, static_cast<int>(b.afileId), buffer.data(),
                                                        static_cast<int>(buffer.size()), closed, bytes, flags, nullptr))
                    << mover->getErrorString();
            }
        }
        for (auto& mover : movers) {
            for (uint32_t af : kAuxArchiveFiles) ASSERT_EQ(0, mover->Close(static_cast<int>(af), nullptr));
            ASSERT_EQ(0, mover->Destroy(nullptr));
        }
    }

    // The committed chunks of a copy, in id order.
    std::vector<vh::site::ChunkRecord> Committed(int copyId) {
        std::vector<vh::site::ChunkRecord> out;
        for (const auto& c : site->Chunks(copyId))
            if (c.phase == 2) out.push_back(c);
        std::sort(out.begin(), out.end(), [](const vh::site::ChunkRecord& a, const vh::site::ChunkRecord& b) {
            return a.id < b.id;
        });
        return out;
    }

    // The host's description of a source chunk, from the archive manager's records.
    void Describe(const vh::site::ChunkRecord& c, DmAuxCopyOpenChunkArgs& args, std::list<AuxCopyDataInfo>& afiles) {
        vh::test::DescribeSourceChunk(*site, c, args, afiles);
    }

    // A reader of the `from` copy and a writer into the `to` media group's copy (by
    // default the source and the destination).
    void StartCopy(const vh::site::MediaGroup* from = nullptr, const vh::site::MediaGroup* to = nullptr) {
        if (from == nullptr) from = &group;
        if (to == nullptr) to = &dstGroup;
        reader.reset(new DataMoverBase);
        DMInitParams r = Params(from->mediaGroupId, from->copyId, false);
        r.isAuxCopy = true;
        r.jobId = kCopyJobId;
        ASSERT_EQ(0, reader->Init(r, &copyCtx)) << reader->getErrorString();

        writer.reset(new DataMoverBase);
        DMInitParams w = Params(to->mediaGroupId, to->copyId, true);
        w.jobId = kCopyJobId;
        std::strncpy(w.jobToken, kCopyJobToken, sizeof(w.jobToken) - 1);
        ASSERT_EQ(0, writer->Init(w, &copyCtx)) << writer->getErrorString();
        w.isAuxCopyWriter = true;
        ASSERT_EQ(0, writer->SetDmAsAuxCopyWriter(w, &copyCtx)) << writer->getErrorString();
    }

    // Moves one opened source chunk to the writer; the first failing result.
    int MoveChunk(bool batch) {
        std::vector<char> buffer(batch ? 256 * 1024 : 65536);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams params;
        for (int guard = 0; guard < 100000; ++guard) {
            bool end = false;
            int rc;
            int size;
            if (batch) {
                rc = reader->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, params, end,
                                            false, nullptr, nullptr);
                size = params.physicalBytesToBeRead;
            } else {
                params = DMReadParams();
                rc = reader->ReadForAuxCopy(buffer.data(), params, end, false);
                size = params.physicalBytesRead;
            }
            if (rc != 0) return rc;
            if (size > 0) {
                bool closed = false;
                unsigned long long bytes = 0;
                int flags = 0;
                const int afId = static_cast<int>(HostHeader(buffer.data()).afile_id);
                rc = writer->WritePipeLineBuffer(0, afId, buffer.data(), size, closed, bytes, flags, &copyCtx);
                if (rc != 0) return rc;
            }
            if (end) return 0;
        }
        return -1;
    }

    // The whole copy, chunk by chunk. Returns the first failing result.
    int CopyAll(bool batch, const vh::site::MediaGroup* from = nullptr, const vh::site::MediaGroup* to = nullptr) {
        StartCopy(from, to);
        for (const auto& c : Committed(from != nullptr ? from->copyId : group.copyId)) {
            DmAuxCopyOpenChunkArgs args;
            std::list<AuxCopyDataInfo> afiles;
            Describe(c, args, afiles);
            int rc = reader->Open(args, afiles);
            if (rc != 0) return rc;
            rc = MoveChunk(batch);
            if (rc != 0) return rc;
            rc = writer->CloseAuxCopyWriter(0);
            if (rc != 0) return rc;
        }
        if (reader->CloseForAuxCopy(0) != 0) return -1;
        return 0;
    }
    void EndCopy() {
        if (reader) reader->Destroy(nullptr);
        if (writer) writer->Destroy(nullptr);
        reader.reset();
        writer.reset();
    }

    AuxRestored Restore(int copyId, uint32_t af) {
        AuxRestored out;
        std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
        DMInitParams p = Params(group.mediaGroupId, copyId, false);
        EXPECT_EQ(0, mover->Init(p, nullptr)) << mover->getErrorString();
        DMOpenArchiveParams o;
        o.archFileId = static_cast<int32_t>(af);
        o.archiveGroupId = 1;
        o.copyId = copyId;
        o.quenfieldId = 2;
        EXPECT_EQ(0, mover->Open(o)) << mover->getErrorString();
        std::vector<char> buffer(65536);
        for (int guard = 0; guard < 100000; ++guard) {
            const int n = mover->ReadOneTagHeaderAndData(buffer.data());
            if (n <= 0) {
                out.result = n;
                if (n < 0) ADD_FAILURE() << "restore of copy " << copyId << ": " << mover->getErrorString();
                break;
            }
            const _PIPE_LINE_TAG_HEADER h = HostHeader(buffer.data());
            if (h.buf_type == PL_SDM_PADDING) {
                out.padBytesByChunk[static_cast<int64_t>(h.chunk_id)] += n;
                continue;
            }
            std::vector<char> tag(buffer.begin(), buffer.begin() + n);
            std::memset(&tag[offsetof(_PIPE_LINE_TAG_HEADER, chunk_id)], 0, 8);
            std::memset(&tag[offsetof(_PIPE_LINE_TAG_HEADER, seq_no)], 0, 8);
            out.tags.push_back(tag);
        }
        mover->Destroy(nullptr);
        return out;
    }

    std::map<uint32_t, StreamBuilder> streams;
    vh::site::DiskLibrary dstLib;
    vh::site::MediaGroup dstGroup;
    _JobContext copyCtx;
    std::unique_ptr<DataMoverBase> reader;
    std::unique_ptr<DataMoverBase> writer;
};

}  // namespace

// The copy's story end to end, with the reader handing over one tag per call and, in
// the second run, a host buffer of many tags per call.
TEST_P(AuxCopyToDisk, CopyRestoresLikeTheSourceAndTheRecordsMatch) {
    const bool batch = GetParam();
    Backup(2u * 1048576);
    const std::vector<vh::site::ChunkRecord> source = Committed(group.copyId);
    ASSERT_GE(source.size(), 5u) << "1 MB chunks for 6 MB of data";
    std::set<int64_t> sourceVolumes;
    for (const auto& c : source) sourceVolumes.insert(c.volumeId);
    ASSERT_EQ(2u, sourceVolumes.size()) << "the backup spans two volumes";

    vh::test::ClearCapturedLog();
    ASSERT_EQ(0, CopyAll(batch)) << (reader ? reader->getErrorString() : "") << " / "
                                 << (writer ? writer->getErrorString() : "");
    // The reader mounts a source volume only when the next chunk lies on another one.
    EXPECT_EQ(2u, vh::test::LogCount("for Reading. Reservation id"));
    EndCopy();

    // One destination chunk per source chunk, with the same
    // archive files and the same logical sizes; physical sizes differ by the pad tags.
    const std::vector<vh::site::ChunkRecord> copied = Committed(dstGroup.copyId);
    ASSERT_EQ(source.size(), copied.size());
    std::map<uint32_t, AuxRestored> dst;
    for (uint32_t af : kAuxArchiveFiles) dst[af] = Restore(dstGroup.copyId, af);
    for (size_t i = 0; i < source.size(); ++i) {
        SCOPED_TRACE("chunk pair " + std::to_string(i));
        EXPECT_EQ(source[i].logicalSize, copied[i].logicalSize);
        std::map<int64_t, vh::site::ChunkAfileRecord> srcParts, dstParts;
        for (const auto& part : site->ChunkArchiveFiles(source[i].id)) srcParts[part.afileId] = part;
        for (const auto& part : site->ChunkArchiveFiles(copied[i].id)) dstParts[part.afileId] = part;
        ASSERT_EQ(srcParts.size(), dstParts.size());
        int64_t pads = 0;
        for (const auto& entry : srcParts) {
            ASSERT_EQ(1u, dstParts.count(entry.first)) << "archive file " << entry.first;
            const vh::site::ChunkAfileRecord& d = dstParts.at(entry.first);
            const auto& padOfAf = dst[static_cast<uint32_t>(entry.first)].padBytesByChunk;
            const int64_t pad = padOfAf.count(copied[i].id) != 0 ? padOfAf.at(copied[i].id) : 0;
            pads += pad;
            EXPECT_EQ(entry.second.logicalSize, d.logicalSize) << "archive file " << entry.first;
            EXPECT_EQ(entry.second.physicalSize + pad, d.physicalSize) << "archive file " << entry.first;
            EXPECT_EQ(static_cast<int64_t>(kCopyJobId), d.jobId) << "archive file " << entry.first;
        }
        EXPECT_EQ(source[i].physicalSize + pads, copied[i].physicalSize);
        EXPECT_GT(pads, 0) << "the writer pads the block behind each chunk header";
    }

    // Each archive file's parts follow each other in the destination copy.
    for (uint32_t af : kAuxArchiveFiles) {
        int64_t physical = 0, logical = 0;
        for (const auto& part : site->ArchiveFileChunks(af, dstGroup.copyId)) {
            EXPECT_EQ(physical, part.physicalOffset) << "archive file " << af << " chunk " << part.chunkId;
            EXPECT_EQ(logical, part.logicalOffset) << "archive file " << af << " chunk " << part.chunkId;
            physical += part.physicalSize;
            logical += part.logicalSize;
        }
        EXPECT_EQ(static_cast<int64_t>(streams.at(af).LogicalSize()), logical) << af;
    }

    // Both copies restore to the same tags.
    for (uint32_t af : kAuxArchiveFiles) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const AuxRestored src = Restore(group.copyId, af);
        EXPECT_EQ(0, src.result);
        EXPECT_EQ(0, dst[af].result);
        ASSERT_EQ(streams.at(af).Tags().size(), src.tags.size());
        ASSERT_EQ(src.tags.size(), dst[af].tags.size());
        for (size_t t = 0; t < src.tags.size(); ++t) {
            if (src.tags[t] != dst[af].tags[t]) {
                ADD_FAILURE() << "tag " << t << " differs";
                break;
            }
        }
    }
}

// With CRC on media a copy carries each tag's CRC word over unchanged: the data of every
// tag restored from the destination copy must still verify against it, the pad tag the
// copy writes after each chunk header included.
TEST_P(AuxCopyToDisk, CrcOfEveryTagStillVerifiesAfterTheCopy) {
    site->SetHostAttribute(kClient, 0x200);
    Backup(1048576);
    ASSERT_EQ(0, CopyAll(GetParam())) << (reader ? reader->getErrorString() : "") << " / "
                                      << (writer ? writer->getErrorString() : "");
    EndCopy();
    for (uint32_t af : kAuxArchiveFiles) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const AuxRestored dst = Restore(dstGroup.copyId, af);
        EXPECT_EQ(0, dst.result);
        size_t checked = 0;
        for (const auto& tag : dst.tags) {
            if (tag.size() == static_cast<size_t>(kAuxHdr)) continue;
            EXPECT_NE(0u, StoredTagCrc32(tag.data())) << "tag " << checked;
            EXPECT_EQ(0, CalcAndCheckCrc32(tag.data(), nullptr, true)) << "tag " << checked;
            ++checked;
        }
        EXPECT_GT(checked, 10u);
    }
}

INSTANTIATE_TEST_SUITE_P(OneTagAndBatch, AuxCopyToDisk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Batch") : std::string("OneTag");
                         });

class AuxCopyFailures : public AuxCopyToDisk {};

// The archive manager refuses either phase of a destination chunk's close: the writer's
// close reports the failure, the chunk is not committed in the copy, and the writer
// takes no more data.
TEST_F(AuxCopyFailures, RefusedCloseOfADestinationChunkFailsTheWriter) {
    Backup(1u * 1048576);
    const std::vector<vh::site::ChunkRecord> source = Committed(group.copyId);
    ASSERT_GE(source.size(), 2u);
    for (const char* op : {"am.closeChunk", "am.getCloseChunkInfo"}) {
        SCOPED_TRACE(op);
        site->ClearFaults();
        StartCopy();
        const size_t before = Committed(dstGroup.copyId).size();
        DmAuxCopyOpenChunkArgs args;
        std::list<AuxCopyDataInfo> afiles;
        Describe(source[0], args, afiles);
        ASSERT_EQ(0, reader->Open(args, afiles));
        ASSERT_EQ(0, MoveChunk(false));
        site->SetFault(op, 1, 0, 1);
        EXPECT_EQ(-1, writer->CloseAuxCopyWriter(0));
        EXPECT_NE(0, writer->getErrorCode());
        EXPECT_FALSE(writer->IsValid());
        EXPECT_EQ(before, Committed(dstGroup.copyId).size());

        Describe(source[1], args, afiles);
        ASSERT_EQ(0, reader->Open(args, afiles));
        EXPECT_NE(0, MoveChunk(false)) << "a writer whose close failed takes no more tags";
        EXPECT_EQ(-1, writer->CloseAuxCopyWriter(0));
        EndCopy();
    }
}

class InlineAuxCopy : public AuxCopyToDisk {
protected:
    static constexpr int kInlineStream = 11;
};

// An inline copy: the backup's buffers go to the destination copy through a second
// mover at the same time. Its chunks are committed like a backup's, each close reported
// to the job manager, and the copy restores like the source.
TEST_F(InlineAuxCopy, InlineCopyReportsItsChunksAndRestoresLikeTheSource) {
    site->AddInlineAuxCopy(group.copyId, dstGroup.mediaGroupId, dstGroup.copyId, kInlineStream);
    Backup(1u * 1048576, true);
    const std::vector<vh::site::ChunkRecord> source = Committed(group.copyId);
    const std::vector<vh::site::ChunkRecord> copied = Committed(dstGroup.copyId);
    ASSERT_GE(source.size(), 2u);
    ASSERT_GE(copied.size(), 1u);
    // Each close of the inline writer's chunk is reported (also the closes of the
    // archive files after the last chunk); the backup's own writer reports none.
    EXPECT_GE(site->ChunkCommits(kJobId).size(), copied.size());
    EXPECT_LE(site->ChunkCommits(kJobId).size(), copied.size() + kAuxArchiveFiles.size());
    // The inline writer mounted its volume under the stream the media manager named.
    EXPECT_TRUE(vh::test::LogContains("Going to mount MediaGroupId = " + std::to_string(dstGroup.mediaGroupId) +
                                      " for writing, RCID = " + std::to_string(kInlineStream)));
    for (uint32_t af : kAuxArchiveFiles) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const AuxRestored src = Restore(group.copyId, af);
        const AuxRestored dst = Restore(dstGroup.copyId, af);
        ASSERT_EQ(streams.at(af).Tags().size(), src.tags.size());
        EXPECT_TRUE(src.tags == dst.tags);
        EXPECT_TRUE(dst.padBytesByChunk.empty());
    }
}

class CopyOfACopy : public AuxCopyToDisk {};

// A copy of the copy: the pad tags of the first copy travel as tags of their archive
// files and the third copy still restores like the source.
TEST_F(CopyOfACopy, ThirdCopyRestoresLikeTheSource) {
    vh::site::DiskLibrarySpec spec;
    spec.name = "DiskLib3";
    spec.mountPaths.push_back(temp->path("dst2"));
    spec.blockSizeKB = 64;
    const vh::site::DiskLibrary thirdLib = site->AddDiskLibrary(spec);
    const vh::site::MediaGroup third = site->AddMediaGroup(thirdLib.libraryId, "MG3");
    site->SetMediaGroupChunkSizeMB(third.mediaGroupId, 4);

    Backup(1u * 1048576);
    ASSERT_EQ(0, CopyAll(true)) << writer->getErrorString();
    EndCopy();
    ASSERT_EQ(0, CopyAll(false, &dstGroup, &third)) << reader->getErrorString() << " / " << writer->getErrorString();
    EndCopy();
    EXPECT_EQ(Committed(group.copyId).size(), Committed(third.copyId).size());
    for (uint32_t af : kAuxArchiveFiles) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const AuxRestored src = Restore(group.copyId, af);
        const AuxRestored copy = Restore(third.copyId, af);
        ASSERT_EQ(streams.at(af).Tags().size(), src.tags.size());
        EXPECT_TRUE(src.tags == copy.tags);
    }
}
