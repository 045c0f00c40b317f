#pragma once
// A deduplicated chunk on disk, read ahead by a look-ahead link reader of the test's
// own: a stream of files backed up into one chunk (SfileBlockTest), a reading mover that
// has opened the chunk as a restore does, the files of the chunk as the link reader sees
// them (where each file header stands in the archive file, which links follow it), and a
// consumer that takes every handed-over link in order as the mover would.
//
//   class MyTest : public vh::test::ReadAheadChunkTest {};
//   TEST_F(MyTest, ...) {
//       ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(3, 2)));
//       ASSERT_NO_FATAL_FAILURE(OpenForReading());
//       CLookAheadLinkReader reader(&Mover());
//       ...
//   }
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/LookAheadOffset.h"
#include "tests/support/SfileBlockFixture.h"

class CLookAheadLinkReader;
struct LookAheadLink;

namespace vh {
namespace test {

// One link as the consumer took it from the reader.
struct TakenLink {
    uint64_t primaryId = 0;      // of the block, else of the link record the link carries
    bool hasBlock = false;
    int error = 0;               // iError
    int mmError = 0;
    bool batchEnd = false;
};

// The reading mover, with what a read-ahead run reads of it open to the test.
class ReadAheadMover : public DedupTestMover {
public:
    using DataMoverBase::GetQuenfieldNumber;
    using DataMoverBase::m_nJobType;
    using DataMoverBase::m_nMediaQuenfieldId;
    using DataMoverBase::m_pOffsetQ;
    using DataMoverSingleInstancer::m_bReadlessMode;
};

class ReadAheadChunkTest : public SfileBlockTest {
public:
    // One file of the chunk: the archive-file offset of its file header and the primary
    // ids of its links, in order.
    struct ChunkFile {
        uint64_t offset = 0;
        std::vector<uint64_t> ids;
    };

    ReadAheadChunkTest();
    ~ReadAheadChunkTest() override;

protected:
    void TearDown() override;

    // `files` files, each a file header, `objects` objects with a data tag after each,
    // and an end-of-file tag; every object differs from every other.
    static StreamBuilder FilesStream(int files, int objects, size_t objectSize = 3000);

    // The reading mover, opened on archive file kAf with its first tag header read, so
    // that its chunk is open as at the first link of a restore. With `readlessTo` above 0
    // the mover copies readless to the store of that engine; with `copyJob` its media
    // stand in backup domain 1, as Init sets them for a copy job, so that the mount
    // path is known under the chunk's own domain only by asking the settings.
    void OpenForReading(uint32_t readlessTo = 0, bool copyJob = false);
    ReadAheadMover& Mover() { return *m_mover; }
    // [start, end) of the archive file in the chunk (archive-file offsets).
    uint64_t ChunkStart() const { return m_chunkStart; }
    uint64_t ChunkEnd() const { return m_chunkEnd; }
    // The metadata file of the open chunk.
    std::string MetadataPath() const;
    // The files of the chunk as the link reader walks them (after OpenForReading).
    std::vector<ChunkFile> FilesOfChunk();
    // The position of the chunk's first tag, and of a file header.
    SLookAheadOffset StartOfChunk() const { return SLookAheadOffset(SLookAheadOffset::kUnset, m_chunkStart, SLookAheadOffset::kUnset); }
    static SLookAheadOffset AtFile(uint64_t offset) { return SLookAheadOffset(SLookAheadOffset::kUnset, offset, offset); }

    // A reader of the test's mover, initialised with `links` links (it replaces the one
    // made before), and its end.
    CLookAheadLinkReader& Reader(uint32_t links = 256);
    void DropReader();
    // One run from `at` to its own end, every link taken as the mover takes them.
    std::vector<TakenLink> RunFrom(CLookAheadLinkReader& reader, SLookAheadOffset at);

    // Takes links with GetLink until it answers null, releasing each as it goes.
    static std::vector<TakenLink> TakeAll(CLookAheadLinkReader& reader);
    static TakenLink Describe(const LookAheadLink* link);
    static std::vector<uint64_t> IdsOf(const std::vector<TakenLink>& taken);

private:
    std::unique_ptr<CLookAheadLinkReader> m_reader;
    std::unique_ptr<ReadAheadMover> m_mover;
    uint64_t m_chunkStart = 0;
    uint64_t m_chunkEnd = 0;
};

}  // namespace test
}  // namespace vh
