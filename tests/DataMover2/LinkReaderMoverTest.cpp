// The chunk metadata link reader bound to a deduplicating mover, over a chunk a real
// backup wrote: the links it hands out are the chunk's, its archive-file offsets add up
// to the archive file's bytes, a file-header position is found through the mover's chunk
// metadata index, and its counters hang under the mover's.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlByteOrder.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::DedupTestMover;
using vh::test::StreamBuilder;

namespace {

constexpr int kLinkReadAf = 311;
constexpr uint32_t kChunkHeader = 65536;  // the store's volume block
constexpr int32_t kMoverMountPath = 4;

struct FileHeaderAt {
    uint64_t md;
    uint64_t af;
};

class LinkReaderMoverTest : public vh::test::DedupMoverTest {
protected:
    // Three files of two objects and a plain tag each, backed up into one chunk.
    void SetUp() override {
        DedupMoverTest::SetUp();
        StreamBuilder s(kLinkReadAf);
        for (int f = 0; f < 3; ++f) {
            s.FileHeader(0, 0, "file-" + std::to_string(f));
            for (int o = 0; o < 2; ++o) {
                const uint32_t seed = static_cast<uint32_t>(f * 10 + o + 1);
                s.DedupObject(3000 + 1000 * seed, seed, 2);
                s.Data(500 + seed, seed + 50);
            }
        }
        const std::vector<int64_t> chunks = BackUpArchiveFile(kLinkReadAf, s);
        ASSERT_EQ(1u, chunks.size());
        const std::string name = SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunks[0]));
        for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
            if (e.is_regular_file() && e.path().filename() == name) metaPath = e.path().string();
        }
        ASSERT_FALSE(metaPath.empty());
        // The archive file's bytes as a restore gives them back: every tag but the
        // signatures.
        for (const auto& tag : s.Tags()) {
            if (tag.header.buf_type != PL_FS_SIGNATURE) archiveBytes += 96 + tag.data.size();
        }
        // Where the file headers stand, from the file itself.
        const std::vector<char> bytes = vh::test::ReadWholeFile(metaPath);
        uint64_t md = kChunkHeader;
        uint64_t af = 0;
        vh::test::WalkConcatenatedTags(bytes.data() + kChunkHeader, bytes.size() - kChunkHeader,
                                       [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                                           if (h.buf_type == PL_FS_HDR) fileHeaders.push_back({md, af});
                                           const uint32_t n = TagDataSize(h);
                                           md += 96 + n;
                                           SILinkHdr link;
                                           af += h.buf_type == PL_DM_SI_LINK && ParseLinkRecord(data, n, &link) == 0
                                                     ? GetLinkedDataPhysicalSizeHBO(&link)
                                                     : 96 + n;
                                           return true;
                                       });
        ASSERT_EQ(3u, fileHeaders.size());
        reader.reset(new DedupTestMover());
        ASSERT_EQ(0, reader->Init(Params(false), nullptr)) << reader->getErrorString();
        ASSERT_EQ(0, reader->Open(Job().OpenParams(kLinkReadAf))) << reader->getErrorString();
        // The mover's own seek opens the chunk: its media object and its chunk metadata
        // index are there from then on.
        ASSERT_EQ(0, reader->Seek(0, false)) << reader->getErrorString();
    }
    // The mover goes while the site is still there.
    void TearDown() override {
        reader.reset();
        DedupMoverTest::TearDown();
    }

    static CFSInitParams ReaderParams() {
        CFSInitParams p;
        p.llJobId = kJobId;
        p.iMountPathID = kMoverMountPath;
        return p;
    }
    CPtr<CAvgRateCounter> Counter(const char* name) {
        const std::string sep = CCounterGroup::s_Separator;
        CPtr<CCounterGroup> g = reader->m_pCtrGroup
                                    ? reader->m_pCtrGroup->FindGroup("LookAhead" + sep + "LinkReader" + sep + "MPId " +
                                                                     std::to_string(kMoverMountPath))
                                    : CPtr<CCounterGroup>();
        return g ? g->FindAvgRateCounter(name) : CPtr<CAvgRateCounter>();
    }

    std::unique_ptr<DedupTestMover> reader;   // restoring the archive file, its chunk open
    std::string metaPath;
    uint64_t archiveBytes = 0;
    std::vector<FileHeaderAt> fileHeaders;
};

TEST_F(LinkReaderMoverTest, HandsOutTheChunksLinksAndCountsTheArchiveFilesBytes) {
    CLinkReader r(reader.get(), ReaderParams(), nullptr, false);
    r.SetChunkHeaderSize(kChunkHeader);
    ASSERT_EQ(0, r.Open(metaPath, 0, archiveBytes));
    const std::vector<SILinkHdr> want = vh::test::ChunkMetadataLinks(metaPath, kChunkHeader);
    ASSERT_EQ(6u, want.size());
    std::vector<SILinkHdr> got;
    SILinkHdr* link = nullptr;
    int rc;
    while ((rc = r.GetNextLink(link)) == 0) {
        SILinkHdr host = *link;
        ConvertByteOrder(&host);
        got.push_back(host);
    }
    EXPECT_EQ(1, rc);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(0, std::memcmp(&want[i], &got[i], sizeof got[i])) << "link " << i;
    EXPECT_EQ(archiveBytes, r.GetOffset().AfOffset);
    EXPECT_EQ(fs::file_size(metaPath), r.GetOffset().MdOffset);
    EXPECT_EQ(fileHeaders.back().af, r.GetFsHdrOffset());
}

TEST_F(LinkReaderMoverTest, AFileHeaderIsFoundThroughTheMoversIndex) {
    CLinkReader r(reader.get(), ReaderParams(), nullptr, false);
    r.SetChunkHeaderSize(kChunkHeader);
    ASSERT_EQ(0, r.Open(metaPath, 0, archiveBytes));
    const CPtr<CAvgRateCounter> lookups = Counter("MdGetOffset");
    const CPtr<CAvgRateCounter> scans = Counter("MdSeekRead");
    ASSERT_TRUE(lookups && scans) << "the counters hang under the mover's group";
    for (size_t k : {size_t(2), size_t(1)}) {
        SCOPED_TRACE("file header " + std::to_string(k));
        const FileHeaderAt& h = fileHeaders[k];
        const uint64_t lookupsBefore = lookups->Samples();
        ASSERT_EQ(0, r.Seek(SLookAheadOffset(SLookAheadOffset::kUnset, h.af, h.af)));
        EXPECT_EQ(SLookAheadOffset(h.md, h.af, h.af), r.GetOffset());
        EXPECT_EQ(lookupsBefore + 1, lookups->Samples());
        EXPECT_EQ(0u, scans->Samples()) << "no tag was scanned";
        ASSERT_EQ(0, r.ReadTagHeader());
        EXPECT_EQ(PL_FS_HDR, TlNetToHost32(r.GetTagHdr()->buf_type));
    }
}

TEST_F(LinkReaderMoverTest, ACloudLaptopClientsSeekIsNotHeldToTheChunksRange) {
    CLinkReader r(reader.get(), ReaderParams(), nullptr, false);
    r.SetChunkHeaderSize(kChunkHeader);
    // As the database reconstruction reader opens it: no range.
    ASSERT_EQ(0, r.Open(metaPath, 0, 0));
    const SLookAheadOffset target(SLookAheadOffset::kUnset, fileHeaders[1].af, SLookAheadOffset::kUnset);
    EXPECT_EQ(-1, r.Seek(target));
    reader->m_bCloudLaptopClient = true;
    EXPECT_EQ(0, r.Seek(target));
    EXPECT_EQ(fileHeaders[1].md, r.GetOffset().MdOffset);
}

}  // namespace
