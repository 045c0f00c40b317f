// The same object twice while the first copy is not yet visible to the database: both
// inside one window of the block ring (both queries pending at once) and inside one
// commit window (the first answered but not committed). Both links are written, the
// second names a primary of its own, and each link's primary reads back through the
// container reader as the object's framed bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "tests/support/DedupChunkFiles.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

constexpr int kRepeatAf = 41;

struct WindowCase {
    const char* name;
    uint64_t queueLen;        // "MaxAsyncDedupBufQueueLen"
    int64_t latencyMs;        // every database answer held back this long
    uint64_t commitThreshold; // "SIDBCommitThreshold"
};

class DedupRepeatReadBack : public DedupMoverTest, public ::testing::WithParamInterface<WindowCase> {
protected:
    // The bytes a link's primary names, read as a restore reads them: the container
    // reader bound to the primary's mount path, volume and chunk, opened at its object.
    std::string ReadPrimary(const CPrimaryRecord& pri, size_t size) {
        CFSInitParams params;
        params.iType = CFSInitParams::FS_TYPE_PLAIN;
        params.iSubType = -1;
        params.iMountPathID = static_cast<int>(pri.MountPathId);
        // The folder that holds the volume folders on the primary's mount path.
        size_t mountPath = 0;
        while (mountPath + 1 < dedup.disk.mountPathIds.size() &&
               static_cast<uint32_t>(dedup.disk.mountPathIds[mountPath]) != pri.MountPathId)
            ++mountPath;
        const std::string volumeFolder = VolumeFolder(static_cast<int>(pri.Vol), mountPath);
        params.host.sPath = volumeFolder.substr(0, volumeFolder.rfind('/'));
        _TlLogDef logDef{};
        CSIFile reader(&logDef);
        EXPECT_EQ(0, reader.Init(&params, pri.ChunkId, pri.Vol, false));
        const int rc = reader.OpenDataFileAndSeek(pri.Object, static_cast<unsigned int>(pri.ObjectOffset >> 32),
                                                  pri.ObjectOffset & 0xFFFFFFFFu, 0);
        EXPECT_EQ(0, rc) << "primary " << pri.Id;
        if (rc != 0) return std::string();
        std::string out(size, '\0');
        const unsigned int n = reader.ReadData(&out[0], static_cast<unsigned int>(size));
        if (n >= 0xFFFFFFFEu) return std::string();
        out.resize(n);
        return out;
    }

};

TEST_P(DedupRepeatReadBack, BothLinksAreWrittenAndEachPrimaryReadsBack) {
    const WindowCase& c = GetParam();
    SetSetting("MaxAsyncDedupBufQueueLen", c.queueLen);
    SetSetting("SIDBCommitThreshold", c.commitThreshold);
    vh::site::DedupLatency latency;
    latency.fixedMs = c.latencyMs;
    vh::site::SetDedupLatency(*site, kEngineId, latency);

    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kRepeatAf));
    StreamBuilder s(kRepeatAf);
    s.FileHeader().DedupObject(5000, 7, 3).Text("between").DedupObject(5000, 7, 3).DedupObject(900, 8);
    ASSERT_EQ(0, WriteOneBuffer(mover, kRepeatAf, s.Buffer())) << mover.getErrorString();
    const std::string metaFile = mover.m_pSIFS->GetMetaDataFileName();
    const size_t blockSize = static_cast<size_t>(mover.m_blockSize);
    ASSERT_EQ(0, mover.Close(kRepeatAf, nullptr));
    ASSERT_EQ(0, mover.Destroy(nullptr));

    const std::vector<SILinkHdr> links = ChunkMetadataLinks(metaFile, blockSize);
    ASSERT_EQ(3u, links.size());
    EXPECT_NE(links[0].Primary.Id, links[1].Primary.Id) << "the second copy is a primary of its own";
    EXPECT_NE(links[0].Primary.ObjectOffset, links[1].Primary.ObjectOffset);
    EXPECT_EQ(0, std::memcmp(links[0].Primary.Signature, links[1].Primary.Signature, 64));
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        // The object as its container holds it: start tag, the object's tags, end tag.
        const BuiltObject& obj = s.Objects()[i];
        const std::string read = ReadPrimary(links[i].Primary, obj.Footprint());
        ASSERT_EQ(obj.Footprint(), read.size());
        const std::vector<char> stored = obj.StoredFor(kRepeatAf);
        EXPECT_EQ(PL_DM_SI_START, HostHeader(read.data()).buf_type);
        const auto first = read.begin() + PIPE_LINE_TAG_HEADER_SIZE;
        EXPECT_EQ(stored, StreamBuilder::WithoutNextOffsets(
                              std::vector<char>(first, first + static_cast<std::ptrdiff_t>(stored.size()))));
        EXPECT_EQ(PL_DM_SI_END, HostHeader(read.data() + PIPE_LINE_TAG_HEADER_SIZE + stored.size()).buf_type);
    }
    size_t committed = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) committed += p.committed ? 1 : 0;
    EXPECT_EQ(3u, committed) << "both copies and the other object are committed";
}

INSTANTIATE_TEST_SUITE_P(Windows, DedupRepeatReadBack,
                         ::testing::Values(WindowCase{"RingWindow", 8, 30, 0}, WindowCase{"CommitWindow", 1, 0, 8}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace vh
