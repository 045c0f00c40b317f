// Primary-file reads of the deduplicating mover on a real backup: a host binds a mover
// to a chunk and walks its container index, getting the stored objects of each container
// file run by run with their primary ids, or only the ids. Pinned here: the runs and
// their bytes, a buffer too small for the next object, an entry no longer referenced,
// what a host is told when the index cannot be opened (and the process-wide mount-path
// verdicts behind that), and that these calls wait for the mover's operations lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DDBMntPathInfo.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "platform/util/KoCRC.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::StreamBuilder;

namespace {

constexpr int kPrimaryReadAf = 51;
// With this value the walk goes on from SFile 1 into SFile 2, as
// TwoSfilesComeBackAsTwoRunsWithTheirRecords shows.
constexpr unsigned int kAllSfiles = 0xFFFFFFFFu;

// Makes the mover's operations lock reachable, so that ReadsWaitForTheOperationsLock can hold it
// from another thread. The inherited constructors let the cloud tests build a mover with (true,
// true).
class PrimMover : public vh::test::DedupTestMover {
public:
    using vh::test::DedupTestMover::DedupTestMover;
    using DataMoverBase::m_csDataMover;
};

// A file that cannot be opened gives an empty string, not an error, so callers notice it through a
// count or a size that does not fit.
std::string FileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads eight bytes, highest first; the caller makes sure they are there. The cast to unsigned
// char matters: a plain char of 0x80 or more may be negative, and its sign bits would overwrite
// the bytes already shifted in. Six zero bytes followed by 01 02 give 258.
uint64_t Be64(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// One call of the data read with its outputs.
struct ReadRun {
    // A positive value is the number of bytes put into the buffer. A read for ids alone gives 0,
    // and failures give one of the PRIM_ERR codes.
    int rc = 0;
    // Size of the next object when rc is PRIM_ERR_BUFFER_SMALL.
    unsigned long long needed = 0;
    // Goes in as the caller's last SFile and comes back as the SFile of the run; a failed index
    // open leaves it at 0.
    unsigned int sfile = 0;
    std::list<ReadPrimary> objects;
    // Offset in the container at which the last object of the run starts, not where it ends.
    unsigned long long highest = 0;
    bool end = false;
    // Filled by Read when rc is positive, otherwise empty.
    std::string bytes;
};

class PrimaryFileReadTest : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so the failure
        // has to be asked for here before going on.
        if (HasFatalFailure()) return;
        // Three objects to a container file: a fourth object begins SFile 2.
        SetSetting("MaxSFileContainerItems", 3);
    }

    // Backs up `objects` objects (sizes 3000, 4000, ...) into one chunk and finds it.
    void BackUp(size_t objects = 4) {
        // Uses ASSERT, which leaves just this function, so tests call it inside
        // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with empty links and no chunk
        // folder.
        stream.reset(new StreamBuilder(kPrimaryReadAf));
        stream->FileHeader();
        for (size_t i = 0; i < objects; ++i) stream->DedupObject(3000 + 1000 * i, static_cast<uint32_t>(11 + i));
        const std::vector<int64_t> chunks = BackUpArchiveFile(kPrimaryReadAf, *stream);
        ASSERT_EQ(1u, chunks.size());
        chunkId = static_cast<uint64_t>(chunks[0]);
        vh::site::ChunkRecord rec;
        ASSERT_TRUE(site->Chunk(chunks[0], rec));
        volumeId = static_cast<int>(rec.volumeId);
        // The chunk may lie on any mount path of the library, so the one that really has its
        // folder is looked up on disk.
        for (uint32_t mp : dedup.disk.mountPathIds) {
            const fs::path folder = fs::path(site->MountPath(static_cast<int>(mp)).path) / "TL_MAGNETIC" /
                                    ("V_" + std::to_string(volumeId)) / ("CHUNK_" + std::to_string(chunkId));
            if (fs::exists(folder)) {
                chunkFolder = folder;
                mountPathId = static_cast<int>(mp);
            }
        }
        ASSERT_FALSE(chunkFolder.empty());
        // The links of the metadata file, in stream order.
        const std::string meta = FileBytes(chunkFolder / ("CHUNK_META_DATA_" + std::to_string(chunkId)));
        // Link units are searched for byte by byte, since other data may lie between them. The tag
        // text is compared first as a cheap filter, and the unit counts only if ParseLinkUnit
        // accepts it too.
        for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= meta.size(); ++pos) {
            SILinkHdr link;
            if (meta.compare(pos, 7, "TAGHD01") != 0 || ParseLinkUnit(meta.data() + pos, SI_LINK_UNIT_SIZE, &link) != 0)
                continue;
            links.push_back(link);
            // Together with the loop's ++pos this lands just behind the unit, so bytes inside a
            // parsed link are not taken for another one.
            pos += SI_LINK_UNIT_SIZE - 1;
        }
        // Tests index links by object number, so a link missed or found twice must stop the test
        // here.
        ASSERT_EQ(objects, links.size());
    }

    // A reading mover bound to the chunk.
    int Bind(PrimMover& mover, _SDDBMntPathInfo* info = nullptr) {
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The caller checks the result of the bind itself.
        EXPECT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        return mover.InitPrimaryFile(chunkId, volumeId, mountPathId, 0, info, static_cast<int>(kEngineId));
    }

    // Reads the next run into a fresh buffer. The counters go to the fixture's stats, so they add
    // up over the reads of a test, while the objects and bytes belong to this call.
    ReadRun Read(PrimMover& mover, unsigned int sfile, unsigned int bufferSize, int flags = 0) {
        ReadRun r;
        r.sfile = sfile;
        // One byte more than the mover is told about, so data() points to real storage even for a
        // size of 0.
        std::vector<char> buffer(bufferSize + 1);
        r.rc = mover.ReadChunkPrimaryData(flags, false, kAllSfiles, buffer.data(), bufferSize, r.needed, r.sfile,
                                          r.objects, r.highest, stats, r.end);
        if (r.rc > 0) r.bytes.assign(buffer.data(), static_cast<size_t>(r.rc));
        return r;
    }

    // Bytes an object takes up in its container: its data plus 96 for each of TagHdrs + 2 headers.
    // A Size of 3000 with TagHdrs 1 gives 3000 + 96 * 3 = 3288.
    static uint32_t Footprint(const SILinkHdr& l) { return static_cast<uint32_t>(l.Primary.Size + 96 * (l.Primary.TagHdrs + 2)); }
    // ObjectOffset packs two numbers: the SFile in the upper 32 bits and the byte offset within it
    // in the lower 32. 0x200000400 is SFile 2, offset 1024.
    static uint32_t SfileOf(const SILinkHdr& l) { return static_cast<uint32_t>(l.Primary.ObjectOffset >> 32); }
    // The narrowing cast drops the SFile half on purpose.
    static uint32_t OffsetOf(const SILinkHdr& l) { return static_cast<uint32_t>(l.Primary.ObjectOffset); }
    std::string Container(uint32_t n) const {
        return FileBytes(chunkFolder / SingleInstancer_FS::GetSFileContainerName(n));
    }
    // The bytes of links [first, last] as they lie in their container.
    std::string ContainerSpan(size_t first, size_t last) const {
        // Both links must lie in the same container, as the file is chosen by the first one alone.
        const std::string all = Container(SfileOf(links[first]));
        const size_t from = OffsetOf(links[first]);
        const size_t to = OffsetOf(links[last]) + Footprint(links[last]);
        // A container that ends too early gives an empty string, which fails the caller's
        // comparison, where substr could throw or return a shorter piece.
        return all.size() >= to ? all.substr(from, to - from) : std::string();
    }

    // Clears the referenced bit of the index entry of `primaryId` on disk.
    void MarkEntryUnreferenced(uint64_t primaryId) {
        const fs::path idx = chunkFolder / "SFILE_CONTAINER.idx";
        std::string bytes = FileBytes(idx);
        size_t changed = 0;
        // Tries each byte position behind the first 128 bytes as the start of an entry. The
        // offsets used are the primary id at 32, the flags at 44 and, at 48, a CRC over the 48
        // bytes before it.
        for (size_t p = 128; p + 56 <= bytes.size(); ++p) {
            if (Be64(bytes.data() + p + 32) != primaryId) continue;
            CKoCRC32 crc;
            crc.UpdateCRC32(reinterpret_cast<const unsigned char*>(bytes.data() + p), 48);
            uint32_t stored;
            std::memcpy(&stored, bytes.data() + p + 48, 4);
            // The id alone could match by chance at a wrong position; a CRC that fits as well
            // shows that p is the start of an entry.
            if (ntohl(stored) != crc.GetCRC32()) continue;
            // All 32 flag bits become zero, a value that needs no byte swapping.
            const uint32_t flags = 0;
            std::memcpy(&bytes[p + 44], &flags, 4);
            // The CRC covers the flags, so it is computed anew. With the old one the entry would
            // be a damaged one and not an unreferenced one.
            CKoCRC32 again;
            again.UpdateCRC32(reinterpret_cast<const unsigned char*>(bytes.data() + p), 48);
            const uint32_t nbo = htonl(again.GetCRC32());
            std::memcpy(&bytes[p + 48], &nbo, 4);
            ++changed;
        }
        // With no entry changed, the test would run on an intact index.
        ASSERT_EQ(1u, changed);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a mover opens it.
        std::ofstream(idx, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::unique_ptr<StreamBuilder> stream;
    uint64_t chunkId = 0;
    int volumeId = 0;
    int mountPathId = 0;
    // Empty until BackUp has found the chunk on one of the mount paths.
    fs::path chunkFolder;
    std::vector<SILinkHdr> links;
    // Passed to each read and never reset within a test, so its counters cover the reads made so
    // far.
    _SDDBMntPathInfo stats;
};

// A buffer of `bytes` in which every 2 MiB are the same pages: a read of gigabytes into
// it costs 2 MiB of memory.
class AliasedBuffer {
public:
    // The size is rounded up to whole pieces of 2 MiB: 3 MiB becomes 4 MiB. If a step fails,
    // m_base stays or becomes null, which the user of the buffer must check.
    explicit AliasedBuffer(size_t bytes) : m_size((bytes + kPiece - 1) / kPiece * kPiece) {
        m_fd = ::memfd_create("aliased-buffer", 0);
        if (m_fd < 0 || ::ftruncate(m_fd, kPiece) != 0) return;
        // Reserves one unbroken address range first, without access and without memory behind it.
        // The fixed mappings below then replace parts of this range and cannot land on something
        // else in the process.
        void* base = ::mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        m_base = static_cast<char*>(base);
        for (size_t at = 0; at < m_size; at += kPiece) {
            // Each piece maps offset 0 of the same memory file, shared, so a write through one
            // piece shows in the others. What is left in the buffer after a large read is
            // therefore no use for comparing bytes.
            if (::mmap(m_base + at, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, m_fd, 0) == MAP_FAILED) {
                ::munmap(m_base, m_size);
                // Keeps the destructor from unmapping the range a second time.
                m_base = nullptr;
                return;
            }
        }
    }
    ~AliasedBuffer() {
        if (m_base != nullptr) ::munmap(m_base, m_size);
        // The descriptor stays open for the life of the object and is closed even if mapping
        // failed.
        if (m_fd >= 0) ::close(m_fd);
    }
    char* data() const { return m_base; }

private:
    // Has to be a multiple of the page size, because it is the step between fixed mappings.
    static constexpr size_t kPiece = 2u << 20;
    size_t m_size;
    int m_fd = -1;
    char* m_base = nullptr;
};

// A container whose index lists objects of 1.25 GiB (a sparse file) read with a buffer
// of 2.5 GiB: a run never holds more bytes than the result can count, so each call
// returns one object with a positive count, never a negative one for a successful read.
TEST_F(PrimaryFileReadTest, RunsAboveTwoGibibytesAreCutSoTheCountStaysPositive) {
    ASSERT_NO_FATAL_FAILURE(BackUp(1));
    // Two of these are 2684354560 bytes: more than an int can hold (2147483647), but still within
    // an unsigned int, the type of the buffer size.
    const uint64_t object = 0x50000000ull;   // 1.25 GiB
    const uint64_t first = OffsetOf(links[0]);
    const fs::path index = chunkFolder / "SFILE_CONTAINER.idx";
    // The index written by the backup gives way to one built by hand, whose entries describe
    // objects far larger than the one backed up.
    ASSERT_TRUE(fs::remove(index));
    {
        CFSInitParams params;
        CSfileContainerIndexFile idx(nullptr, &params);
        ASSERT_FALSE(idx.Create(index.string()).IsError());
        for (uint64_t k = 0; k < 2; ++k) {
            SSfileContainerIndexEntry e;
            e.ObjectNumber = k + 1;
            // The second object begins exactly where the first ends and both are referenced, so
            // nothing but the limit on the count can part them into two runs.
            e.SFileOffset = first + k * object;
            e.StoredSize = object;
            e.PrimaryId = 901 + k;
            e.SFileNumber = SfileOf(links[0]);
            e.Flags = 1;
            ASSERT_FALSE(idx.AddEntry(&e).IsError());
        }
        ASSERT_FALSE(idx.Close().IsError());
    }
    // Extends the container to the end of the second object, so that both entries point inside the
    // file; the added part reads as zeros.
    fs::resize_file(chunkFolder / SingleInstancer_FS::GetSFileContainerName(SfileOf(links[0])), first + 2 * object);

    const unsigned int bufferSize = static_cast<unsigned int>(2 * object);
    AliasedBuffer buffer(bufferSize);
    ASSERT_NE(nullptr, buffer.data());
    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));
    for (uint64_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        ReadRun r;
        // The second call passes 0 again and still gets object 902: the mover keeps its own place
        // in the index.
        r.sfile = 0;
        r.rc = mover.ReadChunkPrimaryData(0, false, kAllSfiles, buffer.data(), bufferSize, r.needed, r.sfile,
                                          r.objects, r.highest, stats, r.end);
        // 1342177280, one object. Both together would come out negative as an int.
        ASSERT_EQ(static_cast<int>(object), r.rc);
        ASSERT_EQ(1u, r.objects.size());
        EXPECT_EQ(901 + k, r.objects.front().PrimaryId);
    }
    mover.Destroy(nullptr);
}

TEST_F(PrimaryFileReadTest, TwoSfilesComeBackAsTwoRunsWithTheirRecords) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // The expectations below rest on this layout, which follows from the limit of three items set
    // in SetUp: links 0 to 2 in SFile 1, link 3 in SFile 2.
    ASSERT_EQ(1u, SfileOf(links[0]));
    ASSERT_EQ(1u, SfileOf(links[2]));
    ASSERT_EQ(2u, SfileOf(links[3]));
    PrimMover mover;
    _SDDBMntPathInfo bound;
    ASSERT_EQ(0, Bind(mover, &bound));
    EXPECT_EQ(site->MountPath(mountPathId).path, bound.m_sMountPath);

    // 1 MiB is far more than the three objects need, so it is the change of container that ends
    // the run, not the buffer.
    const ReadRun first = Read(mover, 0, 1 << 20);
    ASSERT_EQ(static_cast<int>(Footprint(links[0]) + Footprint(links[1]) + Footprint(links[2])), first.rc);
    EXPECT_EQ(1u, first.sfile);
    EXPECT_FALSE(first.end);
    ASSERT_EQ(3u, first.objects.size());
    size_t i = 0;
    for (const ReadPrimary& rp : first.objects) {
        EXPECT_EQ(links[i].Primary.Id, rp.PrimaryId) << i;
        EXPECT_EQ(static_cast<int>(Footprint(links[i])), rp.Size) << i;
        ++i;
    }
    EXPECT_EQ(OffsetOf(links[2]), first.highest);
    // Compared inside EXPECT_TRUE so that a mismatch does not print kilobytes of binary data.
    EXPECT_TRUE(first.bytes == ContainerSpan(0, 2)) << "the run's bytes are the container's";

    const ReadRun second = Read(mover, first.sfile, 1 << 20);
    ASSERT_EQ(static_cast<int>(Footprint(links[3])), second.rc);
    EXPECT_EQ(2u, second.sfile);
    EXPECT_TRUE(second.end);
    ASSERT_EQ(1u, second.objects.size());
    EXPECT_EQ(links[3].Primary.Id, second.objects.front().PrimaryId);
    EXPECT_TRUE(second.bytes == ContainerSpan(3, 3));

    // Every entry counted, both container files folded in.
    EXPECT_EQ(4u, stats.blksInfo.m_ullValid);
    // Both reads added to the same stats, hence two container files and four valid entries.
    EXPECT_EQ(2u, stats.m_ullTotalSfiles);
    EXPECT_GT(stats.m_ullBytesRead, 0u);
    EXPECT_EQ(0, mover.DeInitPrimaryFile());
}

TEST_F(PrimaryFileReadTest, IdsModeAndIdListGiveThePrimariesWithoutReading) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));
    // The same grouping as a data read, three primaries from SFile 1, but a result of 0 because no
    // bytes were delivered.
    const ReadRun ids = Read(mover, 0, 1 << 20, DataMoverSingleInstancer::PRIM_READ_IDS_ONLY |
                                                DataMoverSingleInstancer::PRIM_READ_VALIDATE_SFILE);
    EXPECT_EQ(0, ids.rc);
    EXPECT_EQ(3u, ids.objects.size());

    // A second mover starts at the beginning of the index; the first has already walked past SFile
    // 1.
    PrimMover other;
    ASSERT_EQ(0, Bind(other));
    std::list<unsigned long long> got;
    bool end = false;
    // Asked for one id, the call returns 0 with more to come.
    EXPECT_EQ(0, other.ReadPrimaryDataIds(got, 1, end, true));
    EXPECT_EQ(1u, got.size());
    // With 0 in place of the 1 the remaining ids come in one go, and the result 1 goes with end
    // being set. The list then holds the four ids in stream order, none of them twice.
    EXPECT_EQ(1, other.ReadPrimaryDataIds(got, 0, end, false));
    EXPECT_TRUE(end);
    std::vector<unsigned long long> want;
    for (const SILinkHdr& l : links) want.push_back(l.Primary.Id);
    EXPECT_EQ(want, std::vector<unsigned long long>(got.begin(), got.end()));
}

TEST_F(PrimaryFileReadTest, ABufferTooSmallAsksForTheSizeAndTheRetryReads) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));
    const unsigned int size0 = Footprint(links[0]);

    // One byte less than the first object needs.
    const ReadRun small = Read(mover, 0, size0 - 1);
    EXPECT_EQ(DataMoverSingleInstancer::PRIM_ERR_BUFFER_SMALL, small.rc);
    EXPECT_EQ(size0, small.needed);
    EXPECT_TRUE(small.objects.empty());

    // Exactly one object's room: the run is that object alone.
    const ReadRun retry = Read(mover, 0, size0);
    ASSERT_EQ(static_cast<int>(size0), retry.rc);
    ASSERT_EQ(1u, retry.objects.size());
    EXPECT_EQ(links[0].Primary.Id, retry.objects.front().PrimaryId);
    EXPECT_TRUE(retry.bytes == ContainerSpan(0, 0));

    // The next object needs more than that.
    const ReadRun next = Read(mover, retry.sfile, size0);
    EXPECT_EQ(DataMoverSingleInstancer::PRIM_ERR_BUFFER_SMALL, next.rc);
    EXPECT_EQ(Footprint(links[1]), next.needed);
    const ReadRun rest = Read(mover, retry.sfile, 1 << 20);
    ASSERT_EQ(2u, rest.objects.size());
    EXPECT_TRUE(rest.bytes == ContainerSpan(1, 2));
}

TEST_F(PrimaryFileReadTest, AnUnreferencedEntryEndsTheRunAndIsCounted) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // Link 1 lies between two referenced objects of SFile 1. A run is one unbroken stretch of the
    // container, so the gap gives three runs: link 0, link 2, and link 3 from SFile 2.
    ASSERT_NO_FATAL_FAILURE(MarkEntryUnreferenced(links[1].Primary.Id));
    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));

    const ReadRun a = Read(mover, 0, 1 << 20);
    ASSERT_EQ(1u, a.objects.size());
    EXPECT_EQ(links[0].Primary.Id, a.objects.front().PrimaryId);
    EXPECT_TRUE(a.bytes == ContainerSpan(0, 0));

    const ReadRun b = Read(mover, a.sfile, 1 << 20);
    ASSERT_EQ(1u, b.objects.size());
    EXPECT_EQ(links[2].Primary.Id, b.objects.front().PrimaryId);
    EXPECT_TRUE(b.bytes == ContainerSpan(2, 2));

    const ReadRun c = Read(mover, b.sfile, 1 << 20);
    ASSERT_EQ(1u, c.objects.size());
    EXPECT_TRUE(c.end);

    // Four entries seen, three valid and one idle. The skipped object still counts with its full
    // footprint, headers included.
    EXPECT_EQ(4u, stats.blksInfo.m_ullTotal);
    EXPECT_EQ(3u, stats.blksInfo.m_ullValid);
    EXPECT_EQ(1u, stats.blksInfo.m_ullIdle);
    EXPECT_EQ(Footprint(links[1]), stats.blksInfo.m_ullIdleSize);
}

// What a host is told when the container index cannot be opened.
TEST_F(PrimaryFileReadTest, IndexOpenFailuresAreClassified) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // Two levels above the chunk folder, past the V_ folder: the TL_MAGNETIC folder of the mount
    // path.
    const fs::path magnetic = chunkFolder.parent_path().parent_path();
    struct Row {
        const char* name;
        std::function<void()> damage;
        std::function<void()> undo;
        std::vector<int> want;   // any of these
    };
    const fs::path idx = chunkFolder / "SFILE_CONTAINER.idx";
    // Taken before the first row damages the index, so restoreIdx can put back the exact bytes.
    const std::string idxBytes = FileBytes(idx);
    const auto restoreIdx = [&]() {
        std::ofstream(idx, std::ios::binary | std::ios::trunc).write(idxBytes.data(),
                                                                     static_cast<std::streamsize>(idxBytes.size()));
    };
    const Row rows[] = {
        {"index damaged", [&]() { std::ofstream(idx, std::ios::binary | std::ios::trunc) << std::string(300, 'Z'); },
         restoreIdx, {DataMoverSingleInstancer::PRIM_ERR_INDEX, DataMoverSingleInstancer::PRIM_ERR_TRANSIENT}},
        {"chunk folder missing", [&]() { fs::rename(chunkFolder, chunkFolder.string() + ".away"); },
         [&]() { fs::rename(chunkFolder.string() + ".away", chunkFolder); },
         {DataMoverSingleInstancer::PRIM_ERR_CHUNK_FOLDER}},
        {"mount path missing", [&]() { fs::rename(magnetic, magnetic.string() + ".away"); },
         [&]() { fs::rename(magnetic.string() + ".away", magnetic); },
         {DataMoverSingleInstancer::PRIM_ERR_TRANSIENT}},
        {"impersonation fails",
         [&]() { vh::base::SetImpersonationFault(vh::base::UserFault::kThrow); },
         [&]() { vh::base::SetImpersonationFault(vh::base::UserFault::kNone); },
         {DataMoverSingleInstancer::PRIM_ERR_NO_ACCESS}},
    };
    for (const Row& row : rows) {
        PrimMover mover;
        // Binding happens while the store is still whole, so the failure has to show in the read.
        // A new mover for each row keeps one row's state out of the next.
        ASSERT_EQ(0, Bind(mover)) << row.name;
        row.damage();
        const ReadRun r = Read(mover, 0, 1 << 20);
        // Undone before the checks, so the next row and the lines after the loop find the store
        // intact whatever the outcome.
        row.undo();
        EXPECT_THAT(row.want, ::testing::Contains(r.rc)) << row.name;
        EXPECT_EQ(0u, r.sfile) << row.name;
        EXPECT_TRUE(r.objects.empty()) << row.name;
    }

    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));
    // This path has no TL_MAGNETIC level. It is answered as a passing failure and logged, not
    // reported as a missing chunk folder.
    EXPECT_EQ(DataMoverSingleInstancer::PRIM_ERR_TRANSIENT, mover.CheckChunkFolderAccess("/srv/store/V_1/CHUNK_9"));
    EXPECT_TRUE(vh::test::LogContains("Invalid mount path [/srv/store/V_1/CHUNK_9] encountered."));
}

// A mount path is judged accessible after the set number of tests one second apart, and
// that verdict serves every mover of the process for ten seconds.
TEST_F(PrimaryFileReadTest, MountPathVerdictIsSharedForTenSeconds) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // Three tests have two pauses of a second between them, which is where the 2000 ms below come
    // from.
    SetSetting("nMountPathAccessCheckAttemptCount", 3);
    PrimMover a, b;
    ASSERT_EQ(0, Bind(a));
    ASSERT_EQ(0, Bind(b));

    int64_t t = vh::clk::NowMs();
    EXPECT_EQ(0, a.CheckChunkFolderAccess(chunkFolder.string()));
    EXPECT_GE(vh::clk::NowMs() - t, 2000) << "three tests one second apart";

    t = vh::clk::NowMs();
    EXPECT_EQ(0, b.CheckChunkFolderAccess(chunkFolder.string()));
    // The shared verdict is about the mount path. The chunk folder itself is still looked at, so a
    // missing one beside it is reported, and without a wait.
    EXPECT_EQ(DataMoverSingleInstancer::PRIM_ERR_CHUNK_FOLDER,
              b.CheckChunkFolderAccess((chunkFolder.parent_path() / "CHUNK_999999").string()));
    EXPECT_LT(vh::clk::NowMs() - t, 1000) << "the verdict was reused";

    // One second beyond the ten that a verdict lasts.
    vh::clk::Advance(11000);
    t = vh::clk::NowMs();
    EXPECT_EQ(0, b.CheckChunkFolderAccess(chunkFolder.string()));
    EXPECT_GE(vh::clk::NowMs() - t, 2000) << "an old verdict is tested again";
}

TEST_F(PrimaryFileReadTest, AttemptCountZeroIsTakenAsOne) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // A single test has no pause after it, so the call must stay below one second and still give a
    // verdict.
    SetSetting("nMountPathAccessCheckAttemptCount", 0);
    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));
    const int64_t t = vh::clk::NowMs();
    EXPECT_EQ(0, mover.CheckChunkFolderAccess(chunkFolder.string()));
    EXPECT_LT(vh::clk::NowMs() - t, 1000);
}

// Movers on several threads judge mount paths at once: the verdicts are one map.
TEST_F(PrimaryFileReadTest, VerdictsAreSafeAcrossThreads) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    SetSetting("nMountPathAccessCheckAttemptCount", 2);
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<PrimMover>> movers;
    // Movers are created and bound here on the main thread, one for each worker, so what the
    // workers share is the verdicts and not a mover.
    for (int i = 0; i < kThreads; ++i) {
        movers.emplace_back(new PrimMover());
        ASSERT_EQ(0, Bind(*movers.back()));
    }
    const std::string missing = (chunkFolder.parent_path() / "CHUNK_999999").string();
    // Workers count their mistakes here, and the one check is made after the join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads run.
        threads.emplace_back([&, i]() {
            for (int k = 0; k < 20; ++k) {
                if (movers[i]->CheckChunkFolderAccess(chunkFolder.string()) != 0) ++wrong;
                if (movers[i]->CheckChunkFolderAccess(missing) != DataMoverSingleInstancer::PRIM_ERR_CHUNK_FOLDER)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

// A host thread's read waits while another thread is inside the mover.
TEST_F(PrimaryFileReadTest, ReadsWaitForTheOperationsLock) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    PrimMover mover;
    ASSERT_EQ(0, Bind(mover));
    std::promise<void> held, release;
    std::thread inside([&]() {
        // Held until the lambda ends, that is, until release has been set.
        TlCriticalSectionLock lock(&mover.m_csDataMover);
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the read could start first and get through before the lock is taken.
    held.get_future().wait();
    // launch::async forces a thread of its own; a deferred call would not start and wait_for would
    // not report a timeout.
    auto read = std::async(std::launch::async, [&]() { return Read(mover, 0, 1 << 20).rc; });
    // EXPECT, so that the test goes on to release and join even if this fails. Returning here
    // would destroy a running thread object and end the process.
    EXPECT_EQ(std::future_status::timeout, read.wait_for(std::chrono::milliseconds(200)));
    release.set_value();
    inside.join();
    EXPECT_GT(read.get(), 0);
}

// A store on cloud storage: a cloud-mode mover binds to the chunk through the cloud
// access parameters and reads it as a disk mover does; when the container index cannot
// be opened there is no chunk folder to test, so only the test open's error tells an
// index the host may not read (-11) from a passing failure.
class PrimaryFileCloudReadTest : public PrimaryFileReadTest {
protected:
    // Changes just the mount path type of the base fixture's library, so the backup and the checks
    // on the container files are reused as they are.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = PrimaryFileReadTest::DedupSpec();
        spec.disk.mountPathType = 7;  // cloud
        return spec;
    }
};

TEST_F(PrimaryFileCloudReadTest, CloudReadsAndIndexOpenFailuresAreClassified) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    {
        PrimMover mover(true, true);
        ASSERT_EQ(0, Bind(mover));
        const ReadRun first = Read(mover, 0, 1 << 20);
        ASSERT_EQ(3u, first.objects.size());
        EXPECT_TRUE(first.bytes == ContainerSpan(0, 2)) << "the run's bytes are the container's";
    }

    struct Row {
        const char* name;
        // Handed to ReadChunkPrimaryData as its second argument, which the fixture's Read fixes at
        // false.
        bool testOpenFirst;
        int errNo;
        std::vector<int> want;  // any of these
    };
    // The first two rows fail with the same EACCES: it is told apart as inaccessible when the test
    // open comes first. The third row shows that a test open alone is not enough, because ENOENT
    // stays among the general failures.
    const Row rows[] = {
        {"index not readable, tested first", true, EACCES, {DataMoverSingleInstancer::PRIM_ERR_INACCESSIBLE}},
        {"index not readable", false, EACCES,
         {DataMoverSingleInstancer::PRIM_ERR_TRANSIENT, DataMoverSingleInstancer::PRIM_ERR_INDEX}},
        {"index gone, tested first", true, ENOENT,
         {DataMoverSingleInstancer::PRIM_ERR_TRANSIENT, DataMoverSingleInstancer::PRIM_ERR_INDEX}},
    };
    for (const Row& row : rows) {
        PrimMover mover(true, true);
        ASSERT_EQ(0, Bind(mover)) << row.name;
        // Set up after the bind, so that the fault meets the read's open of the index.
        vh::fs::FsFault fault;
        fault.op = vh::fs::FsOp::Open;
        fault.pathPart = "SFILE_CONTAINER.idx";
        fault.pathEnds = true;
        fault.times = -1;
        fault.errNo = row.errNo;
        const int id = vh::fs::InjectFault(fault);
        ReadRun r;
        std::vector<char> buffer(1 << 20);
        r.rc = mover.ReadChunkPrimaryData(0, row.testOpenFirst, kAllSfiles, buffer.data(), 1 << 20, r.needed, r.sfile,
                                          r.objects, r.highest, stats, r.end);
        // Removed before the checks, so that it cannot reach into the next row.
        vh::fs::RemoveFault(id);
        EXPECT_THAT(row.want, ::testing::Contains(r.rc)) << row.name;
        EXPECT_EQ(0u, r.sfile) << row.name;
        EXPECT_TRUE(r.objects.empty()) << row.name;
    }
}

}  // namespace

namespace {

// The database reconstruction reader on the same backup: a restoring mover with the
// chunk open hands out every link of its metadata file in host order.
class ReconstructReaderTest : public PrimaryFileReadTest {
protected:
    // A mover reading archive file kPrimaryReadAf with its chunk open.
    void OpenForRead(PrimMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kPrimaryReadAf))) << mover.getErrorString();
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + 96);
        DMReadParams head;
        head.readTagHeader = true;
        head.physicalBytesToBeRead = 96;
        // Reads one 96-byte tag header and no more, so the tests start with the chunk open and the
        // restore hardly begun.
        ASSERT_EQ(0, mover.Read(buffer.data(), head, false)) << mover.getErrorString();
        ASSERT_EQ(96, head.physicalBytesRead);
    }

    // Writes `fill` into bytes 80..95 of every link tag header of the metadata file.
    void FillLinkHeaderTails(char fill) {
        const fs::path meta = chunkFolder / ("CHUNK_META_DATA_" + std::to_string(chunkId));
        std::string bytes = FileBytes(meta);
        size_t n = 0;
        for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= bytes.size(); ++pos) {
            SILinkHdr link;
            if (bytes.compare(pos, 7, "TAGHD01") != 0 || ParseLinkUnit(bytes.data() + pos, SI_LINK_UNIT_SIZE, &link) != 0)
                continue;
            // Covers the last 16 bytes of the 96-byte header with a visible value, so that zeros
            // in the reader's output must come from the reader and not from the file.
            std::memset(&bytes[pos + 80], fill, 16);
            ++n;
            pos += SI_LINK_UNIT_SIZE - 1;
        }
        // Every link must have been marked, or the later check of the tails would prove nothing
        // for those left out.
        ASSERT_EQ(links.size(), n);
        std::ofstream(meta, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Read as a chunk committed before its metadata file was recorded.
        vh::test::ForgetChunkMetadataRecords(*site);
    }

    // The stored tag header of link `i`, in host order as far as the file gives it.
    _PIPE_LINE_TAG_HEADER StoredHeader(size_t i) {
        const std::string bytes = FileBytes(chunkFolder / ("CHUNK_META_DATA_" + std::to_string(chunkId)));
        size_t seen = 0;
        for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= bytes.size(); ++pos) {
            SILinkHdr link;
            if (bytes.compare(pos, 7, "TAGHD01") != 0 || ParseLinkUnit(bytes.data() + pos, SI_LINK_UNIT_SIZE, &link) != 0)
                continue;
            // seen is compared before it is raised, so i counts from 0 over the valid links, in
            // the same order as the links member.
            if (seen++ == i) return vh::test::HostHeader(bytes.data() + pos);
            pos += SI_LINK_UNIT_SIZE - 1;
        }
        // Reached when i is not below the number of links; the failure is recorded and an empty
        // header returned, as ASSERT cannot be used here.
        ADD_FAILURE() << "no link " << i;
        return _PIPE_LINE_TAG_HEADER();
    }
};

TEST_F(ReconstructReaderTest, RefusedWithoutTheJobMode) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    PrimMover mover;
    // The chunk is properly open, which leaves the job mode as the reason for the refusal.
    ASSERT_NO_FATAL_FAILURE(OpenForRead(mover));
    EXPECT_EQ(-1, mover.InitializeDedupDBReconstructorLinkReader());
    EXPECT_TRUE(vh::test::LogContains("Dedup DB Reconstructor mode is not set.!"));
    std::vector<char> buffer(1024);
    int used = 0, count = 0;
    bool end = false;
    EXPECT_EQ(-1, mover.GetDedupDBReconstructorLinks(buffer.data(), 1024, used, count, end));
    EXPECT_EQ(0, used);
    // Closing the reader succeeds even though it was never initialized.
    EXPECT_EQ(0, mover.DeInitializeDedupDBReconstructorLinkReader());
}

TEST_F(ReconstructReaderTest, HandsOutWholeLinksInHostOrderThenTheEnd) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    // Has to come before the mover opens the chunk, because it rewrites the metadata file.
    ASSERT_NO_FATAL_FAILURE(FillLinkHeaderTails('\x5A'));
    PrimMover mover;
    ASSERT_NO_FATAL_FAILURE(OpenForRead(mover));
    // Must be set before the reader is initialized, which otherwise returns -1 as in the test
    // above.
    mover.SetDataMoverJobMode(DM_JOBMODE_DDB_RECON_READER, true);
    ASSERT_EQ(0, mover.InitializeDedupDBReconstructorLinkReader()) << mover.getErrorString();

    std::vector<std::vector<char>> units;
    // Makes one call with a buffer of the given size, checks that it is filled with whole units of
    // 304 bytes, appends those to units and returns the end flag.
    const auto take = [&](int size, int wantCount) {
        std::vector<char> buffer(static_cast<size_t>(size), '\x11');
        int used = 0, count = 0;
        bool end = false;
        EXPECT_EQ(0, mover.GetDedupDBReconstructorLinks(buffer.data(), size, used, count, end));
        EXPECT_EQ(wantCount, count) << "buffer " << size;
        EXPECT_EQ(304 * count, used);
        for (int k = 0; k < count; ++k)
            units.emplace_back(buffer.begin() + 304 * k, buffer.begin() + 304 * (k + 1));
        return end;
    };
    // 607 is one byte short of two units, so one link comes out and no part of the second; 608
    // fits two exactly. The third call gets the fourth and last link along with the end, and a
    // further call gives no links and the end again.
    EXPECT_FALSE(take(607, 1));
    EXPECT_FALSE(take(608, 2));
    EXPECT_TRUE(take(4096, 1));
    EXPECT_TRUE(take(4096, 0));
    ASSERT_EQ(links.size(), units.size());

    for (size_t i = 0; i < units.size(); ++i) {
        const _PIPE_LINE_TAG_HEADER want = StoredHeader(i);
        // Stops at byte 80, because the 16 bytes behind it differ from the file: they are filled
        // there and zero in the output.
        EXPECT_EQ(0, std::memcmp(&want, units[i].data(), 80)) << "header " << i;
        EXPECT_EQ(std::string(16, '\0'), std::string(units[i].data() + 80, 16)) << "header tail " << i;
        SILinkHdr got;
        // The link follows the 96-byte header. It is copied out because the position in a char
        // buffer need not be aligned for the struct.
        std::memcpy(&got, units[i].data() + 96, sizeof got);
        EXPECT_EQ(0, std::memcmp(&links[i], &got, sizeof got)) << "link " << i;
        EXPECT_EQ(links[i].Primary.Id, got.Primary.Id);
    }
    EXPECT_EQ(0, mover.DeInitializeDedupDBReconstructorLinkReader());
}

}  // namespace
