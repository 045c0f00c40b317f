/*
 * Opens a backed-up chunk with a reading mover and runs look-ahead link readers over it.
 * OpenForReading has to come first: it creates the mover and sets the chunk's bounds, which
 * FilesOfChunk and the readers depend on. FilesOfChunk walks the metadata file with a plain link
 * reader, giving a test something to compare with the links that RunFrom collects from the
 * look-ahead reader.
 */
#include "tests/support/ReadAheadChunkFixture.h"

#include "DataMover2/LinkReader.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"

namespace vh {
namespace test {

// Defined here, where CLookAheadLinkReader is complete; the header only declares it, and the
// unique_ptr member needs the full type to delete it.
ReadAheadChunkTest::ReadAheadChunkTest() = default;
ReadAheadChunkTest::~ReadAheadChunkTest() = default;

// Left to the destructor, the order would be wrong: members go in reverse order of declaration, so
// the mover would be destroyed before the reader.
void ReadAheadChunkTest::TearDown() {
    // The reader's thread reads the mover: it ends first.
    DropReader();
    if (m_mover) {
        m_mover->Destroy(nullptr);
        m_mover.reset();
    }
    SfileBlockTest::TearDown();
}

StreamBuilder ReadAheadChunkTest::FilesStream(int files, int objects, size_t objectSize) {
    StreamBuilder s(kAf);
    uint32_t seed = 1;
    for (int f = 0; f < files; ++f) {
        s.FileHeader(0, 0, "file-" + std::to_string(f));
        for (int o = 0; o < objects; ++o) {
            // The seed runs on across files and varies both content and length: with objectSize
            // 3000, seed 1 gives 3001 bytes, seed 6 gives 3006 and seed 7 gives 3000 again.
            s.DedupObject(objectSize + seed % 7, seed);
            s.Data(100, 9000 + seed);
            ++seed;
        }
        s.Tag(PL_FS_OPT_HDR_2, std::vector<char>(40, 'e'));
    }
    return s;
}

void ReadAheadChunkTest::OpenForReading(uint32_t readlessTo, bool copyJob) {
    m_mover.reset(new ReadAheadMover());
    ASSERT_EQ(0, m_mover->Init(Params(false), nullptr));
    // Set after Init and before Open, so that Init cannot replace it and Open already sees it.
    if (copyJob) m_mover->m_nMediaQuenfieldId = 1;
    if (readlessTo > 0) {
        m_mover->setSIDBStoreId(static_cast<int>(readlessTo));
        m_mover->m_bReadlessMode = true;
    }
    ASSERT_EQ(0, m_mover->Open(Job().OpenParams(kAf)));
    // Reading one tag header makes the mover open the chunk; the archive file's offset and size in
    // it are taken from the chunk info afterwards.
    std::vector<char> buffer(PIPE_LINE_TAG_HEADER_SIZE);
    DMReadParams head;
    head.readTagHeader = true;
    head.physicalBytesToBeRead = PIPE_LINE_TAG_HEADER_SIZE;
    ASSERT_EQ(0, m_mover->Read(buffer.data(), head, false));
    ASSERT_EQ(PIPE_LINE_TAG_HEADER_SIZE, head.physicalBytesRead);
    const CDMArchFileInfo* af = m_mover->m_chunkInfo.getArchFilePtrFromMap(kAf);
    ASSERT_NE(nullptr, af);
    m_chunkStart = static_cast<uint64_t>(af->PhysicalOffsetForChunk);
    m_chunkEnd = m_chunkStart + static_cast<uint64_t>(af->PhysicalSizeInChunk);
    ASSERT_LT(m_chunkStart, m_chunkEnd);
    ASSERT_FALSE(MetadataPath().empty());
}

std::string ReadAheadChunkTest::MetadataPath() const {
    return m_mover && m_mover->m_pSIFS != nullptr ? m_mover->m_pSIFS->GetMetaDataFileName() : std::string();
}

std::vector<ReadAheadChunkTest::ChunkFile> ReadAheadChunkTest::FilesOfChunk() {
    std::vector<ChunkFile> files;
    CLinkReader r(CFSInitParams(), nullptr, false);
    EXPECT_EQ(0, r.Open(MetadataPath(), m_chunkStart, m_chunkEnd));
    for (;;) {
        // Taken before the header is read, as reading moves the position on; this is where the
        // header itself starts.
        const uint64_t at = r.GetOffset().AfOffset;
        const int rc = r.ReadTagHeader();
        if (rc != 0) {
            EXPECT_EQ(1, rc) << "the metadata file reads to its end";
            break;
        }
        _PIPE_LINE_TAG_HEADER host;
        convertFromntohTagHeader(&host, r.GetTagHdr());
        if (host.buf_type == PL_FS_HDR) {
            files.emplace_back();
            files.back().offset = at;
        }
        // The tag's data has to be passed before the next header can be read, and the link record
        // is fetched only after this call.
        if (r.SkipTagData() != 0) {
            ADD_FAILURE() << "tag data at " << at;
            break;
        }
        if (host.buf_type == PL_DM_SI_LINK && !files.empty()) {
            // Converts a copy, so the reader's own record keeps its byte order.
            SILinkHdr link = *r.GetCurLink();
            ConvertByteOrder(&link);
            files.back().ids.push_back(link.Primary.Id);
        }
    }
    return files;
}

// The reference is good until the next Reader() or DropReader(), either of which destroys this
// reader.
CLookAheadLinkReader& ReadAheadChunkTest::Reader(uint32_t links) {
    m_reader.reset(new CLookAheadLinkReader(m_mover.get()));
    EXPECT_EQ(0, m_reader->Initialize(links));
    return *m_reader;
}

void ReadAheadChunkTest::DropReader() { m_reader.reset(); }

// `at` is a copy that lives until this function returns, and the run is stopped before then, so
// the reader's reference stays valid throughout.
std::vector<TakenLink> ReadAheadChunkTest::RunFrom(CLookAheadLinkReader& reader, SLookAheadOffset at) {
    // The start takes the position by reference and keeps it.
    EXPECT_EQ(0, reader.StartReadAhead(at));
    std::vector<TakenLink> taken = TakeAll(reader);
    EXPECT_EQ(0, reader.StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));
    return taken;
}

// Copies plain values out, so the result stays usable after the link is released. Without a block
// the id comes from the link record, which is converted from its stored byte order first.
TakenLink ReadAheadChunkTest::Describe(const LookAheadLink* link) {
    TakenLink t;
    t.hasBlock = link->pSfileBlock != nullptr;
    t.error = link->iError;
    t.mmError = link->iMMError;
    t.batchEnd = link->bBatchEnd;
    if (t.hasBlock) {
        t.primaryId = link->pSfileBlock->m_ullPrimaryId;
    } else {
        SILinkHdr record = link->LinkCheckMsg.m_LinkHdr;
        ConvertByteOrder(&record);
        t.primaryId = record.Primary.Id;
    }
    return t;
}

std::vector<TakenLink> ReadAheadChunkTest::TakeAll(CLookAheadLinkReader& reader) {
    std::vector<TakenLink> taken;
    for (LookAheadLink* link = reader.GetLink(); link != nullptr; link = reader.GetLink()) {
        // Described before the release, since the reader may use the link again afterwards.
        taken.push_back(Describe(link));
        reader.ReleaseLink(link);
    }
    return taken;
}

// Keeps order and duplicates, so a test can compare the sequence and not just the set.
std::vector<uint64_t> ReadAheadChunkTest::IdsOf(const std::vector<TakenLink>& taken) {
    std::vector<uint64_t> ids;
    for (const TakenLink& t : taken) ids.push_back(t.primaryId);
    return ids;
}

}  // namespace test
}  // namespace vh
