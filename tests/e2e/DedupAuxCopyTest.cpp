// Auxiliary copies out of a deduplicated store, the way a copy job drives them: a backup
// lands an archive file in store A; a reader mover opens A's chunks one by one and hands
// their tags to a writer mover of the destination, which closes one chunk per source
// chunk. The destination is another deduplicated store B (its own database engine) or
// a plain disk library.
//
// Afterwards the destination is restored through an ordinary restore mover. It must give
// what A's restore gives, byte for byte, apart from what a copy changes by design: the
// chunk id a restore stamps into each header and the sequence numbers the reader gives.
// Store B deduplicates what it is given: it stores only the objects it did not hold and
// links the rest to its own copies.
//
// A chunk whose container is damaged is copied through the index-free reader: the
// damaged file's rest becomes zero data of exactly its size and every later file comes
// across whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlByteOrder.h"
#include "platform/fs/FaultInjection.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/support/AuxCopyJob.h"
#include "tests/support/CrashSeed.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/compactor/CompactAway.h"

namespace fs = std::filesystem;
using vh::test::StreamBuilder;

namespace {

constexpr int kDedupAuxHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint32_t kEngineB = 9;
constexpr uint32_t kAf = 71;        // the archive file copied
constexpr uint32_t kAfOfB = 72;     // a backup B held before the copy
constexpr uint32_t kAfAgain = 73;   // the same objects once more
using Tags = std::vector<std::vector<char>>;

_PIPE_LINE_TAG_HEADER HostOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

// What a copy may change: the chunk id a restore stamps, the reader's numbering, and
// the offset of the next tag in the pipeline buffer that carried the tag.
std::vector<char> Comparable(std::vector<char> tag) {
    std::memset(tag.data() + 8, 0, 16);
    std::memset(tag.data() + 56, 0, 4);
    return tag;
}

// Files of objects and plain tags, one object a seed.
StreamBuilder Files(uint32_t afId, const std::vector<std::vector<uint32_t>>& files) {
    StreamBuilder s(afId);
    size_t k = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        s.FileHeader(0, 0, "file-" + std::to_string(f));
        for (uint32_t seed : files[f]) {
            s.DedupObject(20000 + seed * 3001 % 30000, seed, 1 + seed % 3);
            s.Data(100 + 37 * (k % 20), 5000 + static_cast<uint32_t>(k));
            ++k;
        }
    }
    return s;
}

std::set<std::string> Signatures(vh::site::Site& site, uint32_t engineId) {
    std::set<std::string> out;
    for (const auto& p : vh::site::DedupPrimaries(site, engineId)) {
        out.insert(vh::site::DedupSignatureText(p.record.Signature));
    }
    return out;
}

// The copy's reader; the host may have it ask B's database about each link first.
class CopyReader : public DataMoverSingleInstancer {
public:
    CopyReader() : DataMoverSingleInstancer(true, false) {}
    void AskBeforeReading(bool throughSignatureQuery, uint32_t engineId) {
        setSIDBStoreId(static_cast<int>(engineId));
        m_bReadlessMode = true;
        m_bNewReadless = throughSignatureQuery;
    }
    // Links the mover took from its look-ahead reader, and the times the two disagreed.
    uint64_t LookAheadLinksTaken() const {
        return m_vCtrs.size() > static_cast<size_t>(CTR_GET_LINK) && m_vCtrs[CTR_GET_LINK] ? m_vCtrs[CTR_GET_LINK]->Samples()
                                                                                            : 0;
    }
    uint32_t LookAheadOutOfSync() const { return m_nLookAheadOutOfSyncCount; }
    // Links the read-ahead thread resolved to a container block, and links it passed on
    // without one.
    uint64_t LookAheadLinksWithBlock() const { return m_pLookAheadReader ? m_pLookAheadReader->m_ullExpandedLinks.load() : 0; }
    uint64_t LookAheadLinksWithoutBlock() const {
        return m_pLookAheadReader ? m_pLookAheadReader->m_ullUnexpandedLinks.load() : 0;
    }
};

// How the reader treats links: resolves every one, or asks B first (through the
// link-check ring or the signature query) and hands on what B holds without its data.
enum class Readless { Off, Ring, SignatureQuery };

class DedupAuxCopy : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        storeB = AddStore("DedupLibB", "bmp1", kEngineB);

        vh::site::DiskLibrarySpec disk;
        disk.name = "DiskLib";
        disk.mountPaths.push_back(temp->path("disk1"));
        disk.volumesPerMountPath = 2;
        disk.blockSizeKB = 64;
        diskLib = site->AddDiskLibrary(disk);
        diskGroup = site->AddMediaGroup(diskLib.libraryId, "DiskMG");

        copyCtx = vh::test::AddCopyJob(*site, kClient);
    }
    void TearDown() override {
        if (reader) reader->Destroy(nullptr);
        if (writer) writer->Destroy(nullptr);
        reader.reset();
        writer.reset();
        DedupMoverTest::TearDown();
    }

    // A deduplicated library of one mount path with a store of its own.
    vh::site::DedupDiskLibrary AddStore(const char* name, const char* mountPath, uint32_t engineId) {
        vh::site::DedupDiskLibrarySpec spec;
        spec.disk.name = name;
        spec.disk.mountPaths = {temp->path(mountPath)};
        spec.engineId = engineId;
        spec.digest = "SHA512";  // the suite's streams sign so (StreamBuilder)
        return vh::site::AddDedupDiskLibrary(*site, spec);
    }

    vh::test::MoverJob JobOn(const vh::site::MediaGroup& group) const {
        vh::test::MoverJob job = Job();
        job.mediaGroupId = group.mediaGroupId;
        job.copyId = group.copyId;
        return job;
    }
    DMInitParams ParamsOn(const vh::site::MediaGroup& group, bool write, bool deduplicated) const {
        DMInitParams p = JobOn(group).InitParams(write);
        if (deduplicated) p.dedupDeviceParam = 1;
        return p;
    }

    // A backup of `s` into B's store before the copy.
    void BackUpIntoB(uint32_t afId, const StreamBuilder& s) { BackUpInto(storeB, afId, s); }
    void BackUpInto(const vh::site::DedupDiskLibrary& store, uint32_t afId, const StreamBuilder& s) {
        vh::test::AddArchiveFiles(*site, JobOn(store.group), {afId});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = ParamsOn(store.group, true, true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = JobOn(store.group).CreateParams(afId);
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        std::vector<vh::test::PipelineBuffer> buffers;
        for (auto& bytes : s.Buffers(256 * 1024)) {
            vh::test::PipelineBuffer b;
            b.afileId = afId;
            b.bytes = std::move(bytes);
            buffers.push_back(std::move(b));
        }
        ASSERT_EQ(0, vh::test::SendBuffers(mover, buffers)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Close(static_cast<int>(afId), nullptr)) << mover.getErrorString();
        mover.Destroy(nullptr);
    }

    void StartCopy(bool toDedupStore) {
        CopyReader* copyReader = new CopyReader;
        reader.reset(copyReader);
        DMInitParams r = Params(false);
        r.isAuxCopy = true;
        r.jobId = vh::test::kCopyJobId;
        const vh::site::DedupDiskLibrary& store = copyTo != nullptr ? *copyTo : storeB;
        if (readless != Readless::Off) r.secondCopyId = static_cast<int32_t>(store.group.copyId);
        if (lookAhead) copyReader->SetLookAheadForTest(true);
        ASSERT_EQ(0, reader->Init(r, &copyCtx)) << reader->getErrorString();
        if (readless != Readless::Off) {
            copyReader->AskBeforeReading(readless == Readless::SignatureQuery, store.engineId);
        }

        const vh::site::MediaGroup& to = toDedupStore ? store.group : diskGroup;
        if (toDedupStore) {
            writer.reset(new DataMoverSingleInstancer(true, false));
        } else {
            writer.reset(new DataMoverBase);
        }
        DMInitParams w = ParamsOn(to, true, toDedupStore);
        w.jobId = vh::test::kCopyJobId;
        std::strncpy(w.jobToken, vh::test::kCopyJobToken, sizeof(w.jobToken) - 1);
        ASSERT_EQ(0, writer->Init(w, &copyCtx)) << writer->getErrorString();
        w.isAuxCopyWriter = true;
        ASSERT_EQ(0, writer->SetDmAsAuxCopyWriter(w, &copyCtx)) << writer->getErrorString();
    }

    int Write(const char* tags, int size) {
        bool closed = false;
        unsigned long long bytes = 0;
        int flags = 0;
        std::vector<char> copy(tags, tags + size);
        if (handedOver != nullptr) handedOver->push_back(copy);
        const int afId = static_cast<int>(HostOf(copy.data()).afile_id);
        const int rc = writer->WritePipeLineBuffer(0, afId, copy.data(), size, closed, bytes, flags, &copyCtx);
        if (rc != 0 && !writeMayFail) ADD_FAILURE() << "write: " << writer->getErrorString();
        return rc;
    }

    // How the host reads a source chunk.
    enum class Reading { OneTag, Batch, IndexFreeSubstituting };

    int MoveChunk(Reading how) {
        std::vector<char> buffer(how == Reading::Batch ? 300 * 1024 : 65536 + kDedupAuxHdr);
        _PIPE_LINE_TAG_HEADER saved;
        DMReadParams params;
        for (int guard = 0; guard < 100000; ++guard) {
            bool end = false;
            int size = 0;
            if (how == Reading::Batch) {
                if (reader->ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, params, end, false,
                                           nullptr, nullptr) != 0) {
                    return -1;
                }
                size = params.physicalBytesRead > 0 ? params.physicalBytesToBeRead : 0;
            } else if (how == Reading::OneTag) {
                params = DMReadParams();
                if (reader->ReadForAuxCopy(buffer.data(), params, end, false) != 0) return -1;
                size = params.physicalBytesRead;
            } else {
                const int rc = ReadIndexFreeTag(buffer, end);
                if (rc < 0) return -1;
                size = rc;
            }
            if (size > 0 && Write(buffer.data(), size) != 0) return -2;
            if (end) return 0;
        }
        return -1;
    }

    // One whole tag through the index-free reader, a damaged region substituted: its
    // size, 0 at the end, -1 on failure.
    int ReadIndexFreeTag(std::vector<char>& buffer, bool& end) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            DMReadParams head;
            unsigned long long offset = 0;
            if (reader->ReadChunkForIndexFreeRestore(buffer.data(), head, end, offset) != 0) {
                if (reader->IsChunkCorrupted() && reader->InitAuxCopyCorruptedChunkInfo(true) == 1) {
                    ++substitutions;
                    continue;
                }
                return -1;
            }
            if (end) return 0;
            const int n = static_cast<int>(TagDataSize(HostOf(buffer.data())));
            if (n > 0) {
                DMReadParams data;
                data.readTagHeader = false;
                data.physicalBytesToBeRead = n;
                if (reader->ReadChunkForIndexFreeRestore(buffer.data() + kDedupAuxHdr, data, end, offset) != 0) {
                    if (reader->IsChunkCorrupted() && reader->InitAuxCopyCorruptedChunkInfo(false) == 1) {
                        ++substitutions;
                        continue;
                    }
                    return -1;
                }
            }
            TlStoreBE32(buffer.data() + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
            return kDedupAuxHdr + n;
        }
        return -1;
    }

    // The whole copy of A's committed chunks (of archive file `onlyAf` when not 0).
    int CopyAll(bool toDedupStore, Reading how, uint32_t onlyAf = 0) {
        StartCopy(toDedupStore);
        if (HasFatalFailure()) return -1;
        std::set<int64_t> chunksOfAf;
        for (const auto& part : site->ArchiveFileChunks(onlyAf, dedup.group.copyId)) chunksOfAf.insert(part.chunkId);
        std::vector<vh::site::ChunkRecord> chunks;
        for (const auto& c : site->Chunks(dedup.group.copyId))
            if (c.phase == 2 && (onlyAf == 0 || chunksOfAf.count(c.id) != 0)) chunks.push_back(c);
        std::sort(chunks.begin(), chunks.end(),
                  [](const vh::site::ChunkRecord& a, const vh::site::ChunkRecord& b) { return a.id < b.id; });
        for (const auto& c : chunks) {
            DmAuxCopyOpenChunkArgs args;
            std::list<AuxCopyDataInfo> afiles;
            vh::test::DescribeSourceChunk(*site, c, args, afiles);
            if (reader->Open(args, afiles) != 0) {
                if (!readMayFail) ADD_FAILURE() << "open: " << reader->getErrorString();
                return -1;
            }
            const int moved = MoveChunk(how);
            if (moved == -1 && !readMayFail) ADD_FAILURE() << "read: " << reader->getErrorString();
            if (moved != 0) return -1;
            if (writer->CloseAuxCopyWriter(0) != 0) {
                ADD_FAILURE() << "close: " << writer->getErrorString();
                return -1;
            }
        }
        return reader->CloseForAuxCopy(0);
    }

    void EndCopy() {
        if (reader) reader->Destroy(nullptr);
        if (writer) writer->Destroy(nullptr);
        reader.reset();
        writer.reset();
    }

    // The whole copy into B (one tag at a time) in a child process, with `kill` armed
    // there; the child's end.
    vh::test::ChildResult CopyInChildUnder(const vh::fs::FsFault& kill) {
        const int id = vh::fs::InjectFault(kill);
        const vh::test::ChildResult child = vh::test::RunInChild([&](std::string&) {
            const int rc = CopyAll(true, Reading::OneTag);
            EndCopy();
            return rc == 0 ? 0 : 1;
        });
        vh::fs::RemoveFault(id);
        return child;
    }

    // Three files of repeats and new objects in archive file kAf, over several 1 MB
    // chunks; backed up to A, and what A restores of it.
    Tags BackUpFilesOfRepeats() {
        SetSetting("DMMBCHUNKSIZE", 1);
        const StreamBuilder s = Files(kAf, {{1, 2, 3, 1, 11, 12, 17, 18, 19, 20, 21, 22},
                                            {4, 5, 2, 6, 13, 14, 23, 24, 25, 26, 27, 28},
                                            {7, 8, 9, 4, 15, 16, 29, 30, 31, 32, 33, 34}});
        BackUpArchiveFile(kAf, s);
        if (HasFatalFailure()) return Tags();
        EXPECT_GE(site->ArchiveFileChunks(kAf, dedup.group.copyId).size(), 2u) << "1 MB chunks";
        return Restore(dedup.group, true, kAf);
    }

    // An archive file restored from a copy.
    Tags Restore(const vh::site::MediaGroup& group, bool deduplicated, uint32_t afId) {
        Tags out;
        std::unique_ptr<DataMoverBase> mover(deduplicated ? new DataMoverSingleInstancer(true, false)
                                                          : new DataMoverBase);
        EXPECT_EQ(0, mover->Init(ParamsOn(group, false, deduplicated), nullptr)) << mover->getErrorString();
        EXPECT_EQ(0, mover->Open(JobOn(group).OpenParams(afId))) << mover->getErrorString();
        std::vector<char> tag;
        int rc = 0;
        while ((rc = vh::test::ReadNextTag(*mover, tag)) == 1) {
            // The pad tag a copy writer puts behind each chunk header is the copy's own.
            if (HostOf(tag.data()).buf_type == PL_SDM_PADDING) continue;
            out.push_back(Comparable(tag));
        }
        EXPECT_EQ(0, rc) << mover->getErrorString();
        mover->Destroy(nullptr);
        return out;
    }

    static std::string FirstDifference(const std::vector<char>& a, const std::vector<char>& b) {
        if (a.size() != b.size()) return "size " + std::to_string(b.size()) + " instead of " + std::to_string(a.size());
        for (size_t k = 0; k < a.size(); ++k) {
            if (a[k] != b[k]) return "byte " + std::to_string(k);
        }
        return "";
    }
    static void ExpectSame(const Tags& want, const Tags& got) {
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ("", FirstDifference(want[i], got[i])) << "tag " << i;
    }

    vh::site::DedupDiskLibrary storeB;
    vh::site::DiskLibrary diskLib;
    vh::site::MediaGroup diskGroup;
    _JobContext copyCtx = _JobContext();
    std::unique_ptr<DataMoverBase> reader;
    std::unique_ptr<DataMoverBase> writer;
    int substitutions = 0;
    Readless readless = Readless::Off;
    bool writeMayFail = false;    // a failure the test brings about
    bool readMayFail = false;
    const vh::site::DedupDiskLibrary* copyTo = nullptr;   // the deduplicated destination; null: B
    bool lookAhead = false;       // the reader's look-ahead test hook
    Tags* handedOver = nullptr;   // when set, receives every buffer the reader handed the writer
};

// ---------------------------------------------------------------------------------

TEST_F(DedupAuxCopy, StoreBRestoresWhatAGaveAndStoresOnlyTheObjectsItLacked) {
    SetSetting("DMMBCHUNKSIZE", 1);
    // B already holds the objects of seeds 2, 5 and 9 from a backup of its own.
    BackUpIntoB(kAfOfB, Files(kAfOfB, {{2, 5, 9, 40}}));
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> heldByB = Signatures(*site, kEngineB);
    ASSERT_EQ(4u, heldByB.size());

    const std::vector<std::vector<uint32_t>> files = {{1, 2, 3, 1, 11, 12, 17, 18, 19, 20, 21, 22},
                                                      {4, 5, 2, 6, 13, 14, 23, 24, 25, 26, 27, 28},
                                                      {7, 8, 9, 4, 15, 16, 29, 30, 31, 32, 33, 34}};
    const StreamBuilder s = Files(kAf, files);
    BackUpArchiveFile(kAf, s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(kAf, dedup.group.copyId).size(), 2u) << "1 MB chunks";
    const Tags fromA = Restore(dedup.group, true, kAf);
    ASSERT_FALSE(fromA.empty());

    ASSERT_EQ(0, CopyAll(true, Reading::OneTag));
    EndCopy();
    ExpectSame(fromA, Restore(storeB.group, true, kAf));

    // B gained the objects it lacked and stored none it held again. (An object that
    // repeats in the copy before B committed its first store is stored twice, as in a
    // backup.)
    std::set<std::string> want = heldByB;
    for (const auto& o : s.Objects()) want.insert(vh::site::DedupSignatureText(o.signature.data()));
    EXPECT_EQ(want, Signatures(*site, kEngineB));
    const std::vector<vh::site::DedupPrimary> afterFirst = vh::site::DedupPrimaries(*site, kEngineB);
    for (const std::string& held : heldByB) {
        EXPECT_EQ(1, std::count_if(afterFirst.begin(), afterFirst.end(),
                                   [&](const vh::site::DedupPrimary& p) {
                                       return vh::site::DedupSignatureText(p.record.Signature) == held;
                                   }))
            << "an object B held is stored once";
    }

    // A second archive file of the same objects, copied in batches: by now B holds
    // every object and stores none again.
    BackUpArchiveFile(kAfAgain, Files(kAfAgain, files));
    ASSERT_FALSE(HasFatalFailure());
    const Tags againFromA = Restore(dedup.group, true, kAfAgain);
    ASSERT_EQ(0, CopyAll(true, Reading::Batch, kAfAgain));
    EndCopy();
    ExpectSame(againFromA, Restore(storeB.group, true, kAfAgain));
    EXPECT_EQ(afterFirst.size(), vh::site::DedupPrimaries(*site, kEngineB).size());
}

TEST_F(DedupAuxCopy, APlainDiskLibraryRestoresWhatAGave) {
    const StreamBuilder s = Files(kAf, {{1, 2, 3, 1}, {4, 5, 2, 6}});
    BackUpArchiveFile(kAf, s);
    ASSERT_FALSE(HasFatalFailure());
    const Tags fromA = Restore(dedup.group, true, kAf);
    ASSERT_EQ(0, CopyAll(false, Reading::Batch));
    EndCopy();
    const Tags fromDisk = Restore(diskGroup, false, kAf);
    ExpectSame(fromA, fromDisk);
}

// A tag moved inside a source chunk's metadata file (two plain tags or two links of one
// size swapped in place, or one written twice over the next, each with a good CRC)
// fails the copy's read naming the chunk and the tag: the copy numbers the tags anew,
// and a tag out of place would look right in the copy for good. One tag at a time and
// in batches.
struct CopyOrderCase {
    const char* name;
    uint32_t type;  // PL_DATA or PL_DM_SI_LINK
    bool twice;     // one tag written over the next, else the two swapped
    bool batch;
};
void PrintTo(const CopyOrderCase& c, std::ostream* os) { *os << c.name; }

class DedupAuxCopyTagOrder : public DedupAuxCopy, public ::testing::WithParamInterface<CopyOrderCase> {};

TEST_P(DedupAuxCopyTagOrder, ATagMovedInASourceChunkFailsTheCopyNamingTheChunkAndTheTag) {
    const CopyOrderCase& c = GetParam();
    // Objects, each followed by a plain tag of 500 bytes, over 1 MB chunks.
    SetSetting("DMMBCHUNKSIZE", 1);
    StreamBuilder s(kAf);
    s.FileHeader(0, 0, "file-0");
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        s.DedupObject(20000 + seed * 3001 % 30000, seed, 1 + seed % 3);
        s.Data(500, 5000 + seed);
    }
    BackUpArchiveFile(kAf, s);
    ASSERT_FALSE(HasFatalFailure());
    // The second chunk: the first that continues the archive file.
    const auto chunks = site->ArchiveFileChunks(kAf, dedup.group.copyId);
    ASSERT_GE(chunks.size(), 2u);
    const int64_t chunkId = chunks[1].chunkId;
    const std::string md = (vh::test::DedupChunkFolder(temp->folder(), static_cast<uint64_t>(chunkId)) /
                            ("CHUNK_META_DATA_" + std::to_string(chunkId)))
                               .string();
    vh::test::MetadataTag first, second;
    ASSERT_TRUE(vh::test::MoveTagsInMetadata(md, c.type, kAf, c.twice, first, second))
        << "no two tags of type " << c.type << " of one size in " << md;
    // Read as a chunk committed before its metadata file was recorded: a recorded one is
    // refused whole at its open, before any tag of it is read.
    vh::test::ForgetChunkMetadataRecords(*site);

    readMayFail = true;
    EXPECT_EQ(-1, CopyAll(true, c.batch ? Reading::Batch : Reading::OneTag)) << "a copy over tags out of order";
    const std::string text = reader ? reader->getErrorString() : "";
    EndCopy();
    EXPECT_NE(std::string::npos, text.find("of chunk " + std::to_string(chunkId))) << text;
    // Swapped, the tag read after the moved one comes after a later one; written twice,
    // the copy comes after its own number.
    const std::string named = c.twice ? "the tag numbered " + std::to_string(first.seqNo) + " of archive file " +
                                            std::to_string(kAf)
                                      : "follows its tag numbered " + std::to_string(second.seqNo);
    EXPECT_NE(std::string::npos, text.find(named)) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, DedupAuxCopyTagOrder,
                         ::testing::Values(CopyOrderCase{"DataSwapped", PL_DATA, false, false},
                                           CopyOrderCase{"DataWrittenTwiceInBatches", PL_DATA, true, true},
                                           CopyOrderCase{"LinksSwappedInBatches", PL_DM_SI_LINK, false, true},
                                           CopyOrderCase{"LinkWrittenTwice", PL_DM_SI_LINK, true, false}),
                         [](const ::testing::TestParamInfo<CopyOrderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DedupAuxCopy, ADamagedContainerIsCopiedWithItsRegionAsZeroDataAndLaterFilesWhole) {
    const StreamBuilder s = Files(kAf, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    BackUpArchiveFile(kAf, s);
    ASSERT_FALSE(HasFatalFailure());
    const Tags fromA = Restore(dedup.group, true, kAf);

    // The first object of the second file (seed 4) gets a broken tag header.
    CPrimaryRecord victim;
    bool found = false;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) {
        if (std::memcmp(p.record.Signature, s.Objects()[3].signature.data(), 64) == 0) {
            victim = p.record;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    fs::path folder;
    for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
        if (e.is_directory() && e.path().filename() == SingleInstancer_FS::GetChunkDirName(victim.ChunkId)) {
            folder = e.path();
        }
    }
    ASSERT_FALSE(folder.empty());
    {
        std::fstream f(folder / SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(victim.ObjectOffset >> 32)),
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>((victim.ObjectOffset & 0xFFFFFFFFull) + kDedupAuxHdr));
        f.write("BROKEN!", 7);
        ASSERT_TRUE(f.good());
    }

    ASSERT_EQ(0, CopyAll(false, Reading::IndexFreeSubstituting));
    EndCopy();
    EXPECT_EQ(1, substitutions);
    const Tags copied = Restore(diskGroup, false, kAf);

    std::vector<size_t> fileHeaders;
    for (size_t i = 0; i < fromA.size(); ++i)
        if (HostOf(fromA[i].data()).buf_type == PL_FS_HDR) fileHeaders.push_back(i);
    ASSERT_EQ(3u, fileHeaders.size());
    // Up to the damaged object the copy is A's; then the region; then the third file.
    size_t i = 0;
    while (i < copied.size() && HostOf(copied[i].data()).buf_type != 0x86u) {
        ASSERT_LT(i, fileHeaders[2]);
        ASSERT_EQ("", FirstDifference(fromA[i], copied[i])) << "tag " << i;
        ++i;
    }
    ASSERT_LT(i, copied.size());
    int64_t replaced = 0;
    for (size_t k = i; k < fileHeaders[2]; ++k) replaced += static_cast<int64_t>(fromA[k].size());
    int64_t region = 0;
    const size_t opening = i;
    for (; i < copied.size() && HostOf(copied[i].data()).buf_type != PL_FS_HDR; ++i) {
        EXPECT_EQ(i == opening ? 0x86u : PL_DATA, HostOf(copied[i].data()).buf_type);
        region += static_cast<int64_t>(copied[i].size());
    }
    EXPECT_EQ(replaced, region);
    ASSERT_EQ(fromA.size() - fileHeaders[2], copied.size() - i);
    for (size_t k = 0; k < fromA.size() - fileHeaders[2]; ++k) {
        EXPECT_EQ(fromA[fileHeaders[2] + k], copied[i + k]) << "third file tag " << k;
    }
}

// ---------------------------------------------------------------------------------
// Readless copies into B: B holds 70 % of the objects. What B holds reaches it without
// its data (a link with B's own record, or B's answer); what B lacks comes as its
// data closed by its signature and is stored once more, in B's containers.

class DedupReadlessAuxCopy : public DedupAuxCopy,
                             public ::testing::WithParamInterface<std::tuple<Readless, bool>> {};

TEST_P(DedupReadlessAuxCopy, BStoresWhatItLackedInItsContainersAndLinksTheRest) {
    SetSetting("DMMBCHUNKSIZE", 1);
    readless = std::get<0>(GetParam());
    const Reading how = std::get<1>(GetParam()) ? Reading::Batch : Reading::OneTag;

    std::vector<uint32_t> held;
    std::set<uint32_t> lacking;
    std::vector<std::vector<uint32_t>> files(4);
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        files[(seed - 1) / 10].push_back(seed);
        if (seed % 10 == 3 || seed % 10 == 6 || seed % 10 == 9) {
            lacking.insert(seed);
        } else {
            held.push_back(seed);
        }
    }
    BackUpIntoB(kAfOfB, Files(kAfOfB, {held}));
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<vh::site::DedupPrimary> before = vh::site::DedupPrimaries(*site, kEngineB);
    ASSERT_EQ(held.size(), before.size());

    const StreamBuilder s = Files(kAf, files);
    BackUpArchiveFile(kAf, s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(kAf, dedup.group.copyId).size(), 2u) << "1 MB chunks";
    const Tags fromA = Restore(dedup.group, true, kAf);

    ASSERT_EQ(0, CopyAll(true, how));
    EndCopy();
    ExpectSame(fromA, Restore(storeB.group, true, kAf));

    // B gained exactly the objects it lacked, each in a container of a chunk of the copy.
    std::set<std::string> lackingSignatures;
    ASSERT_EQ(40u, s.Objects().size());
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        if (lacking.count(seed) != 0) {
            lackingSignatures.insert(vh::site::DedupSignatureText(s.Objects()[seed - 1].signature.data()));
        }
    }
    std::set<uint64_t> copyChunks;
    for (const auto& part : site->ArchiveFileChunks(kAf, storeB.group.copyId)) copyChunks.insert(part.chunkId);
    std::set<uint64_t> beforeIds;
    for (const auto& p : before) beforeIds.insert(p.record.Id);
    std::set<std::string> gained;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineB)) {
        if (beforeIds.count(p.record.Id) != 0) continue;
        gained.insert(vh::site::DedupSignatureText(p.record.Signature));
        EXPECT_TRUE(p.committed) << "primary " << p.record.Id;
        EXPECT_EQ(1u, copyChunks.count(p.record.ChunkId)) << "primary " << p.record.Id << " lies in chunk "
                                                           << p.record.ChunkId << ", not one of the copy's";
    }
    EXPECT_EQ(lackingSignatures, gained);

    // Every object of the copy is one reference of B: the new ones inserted, the held
    // ones referenced without their data.
    size_t inserted = 0, referenced = 0;
    for (const auto& ref : vh::site::DedupReferences(*site, kEngineB)) {
        if (ref.afileId != kAf) continue;
        if (ref.how == "insert") {
            ++inserted;
        } else {
            ++referenced;
            EXPECT_EQ(1u, beforeIds.count(ref.primaryId)) << "a held object refers to B's own record";
        }
    }
    EXPECT_EQ(lacking.size(), inserted);
    EXPECT_EQ(held.size(), referenced);
}

INSTANTIATE_TEST_SUITE_P(
    RingAndSignatureQuery, DedupReadlessAuxCopy,
    ::testing::Combine(::testing::Values(Readless::Ring, Readless::SignatureQuery), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Readless, bool>>& info) {
        return std::string(std::get<0>(info.param) == Readless::Ring ? "Ring" : "SignatureQuery") +
               (std::get<1>(info.param) ? "Batches" : "OneTagPerCall");
    });

// ---------------------------------------------------------------------------------
// Readless copies through the signature query with the reader's look-ahead switched on
// (its test hook): the read-ahead thread asks the destination about every link and
// reads ahead only the objects the destination lacks; the mover hands each held object
// on as the destination's answer, without a block. The copy must be the one made without
// look-ahead, in what the reader hands over and in what the destination records. Two
// destinations seeded alike take the two copies: B the one without look-ahead, C the one
// with it.

constexpr uint32_t kEngineC = 10;
constexpr uint32_t kAfOfC = 74;     // C's backup of what B's kAfOfB holds

class DedupLookAheadSignatureQueryCopy : public DedupAuxCopy {
protected:
    void SetUp() override {
        DedupAuxCopy::SetUp();
        storeC = AddStore("DedupLibC", "cmp1", kEngineC);
        readless = Readless::SignatureQuery;
        SetSetting("DMMBCHUNKSIZE", 1);
    }
    void TearDown() override {
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        DedupAuxCopy::TearDown();
    }

    // B and C answer late and in batches of random size: the read-ahead thread both
    // polls for ready answers and waits for every outstanding one at the end of a batch.
    void AnswerSlowly() {
        vh::site::DedupLatency latency;
        latency.fixedMs = 2;
        latency.jitterMs = 6;
        latency.seed = 5;
        vh::site::SetDedupLatency(*site, kEngineB, latency);
        vh::site::SetDedupLatency(*site, kEngineC, latency);
        vh::sidb::SetSignatureQueryBatching(4, 11);
    }

    // 40 objects in four files, B and C holding 70 % of them from a backup of their own;
    // the copied archive file backed up to A. Returns A's restore of it.
    Tags SeedStoresAndBackUp() {
        std::vector<uint32_t> held;
        std::vector<std::vector<uint32_t>> files(4);
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            files[(seed - 1) / 10].push_back(seed);
            if (seed % 10 != 3 && seed % 10 != 6 && seed % 10 != 9) held.push_back(seed);
        }
        heldSeeds = held.size();
        BackUpInto(storeB, kAfOfB, Files(kAfOfB, {held}));
        BackUpInto(storeC, kAfOfC, Files(kAfOfC, {held}));
        copied = Files(kAf, files);
        BackUpArchiveFile(kAf, copied);
        if (HasFatalFailure()) return Tags();
        EXPECT_GE(site->ArchiveFileChunks(kAf, dedup.group.copyId).size(), 2u) << "1 MB chunks";
        return Restore(dedup.group, true, kAf);
    }

    struct CopyRun {
        int rc = 0;
        Tags handed;               // the reader's buffers as the writer got them
        int error = 0;
        std::string text;
        uint64_t linksTaken = 0;   // links taken from the look-ahead reader
        uint32_t outOfSync = 0;
        uint64_t withBlock = 0, withoutBlock = 0;
    };
    // A's archive file copied readless into `store`, with or without look-ahead.
    CopyRun CopyInto(const vh::site::DedupDiskLibrary& store, bool withLookAhead, Reading how) {
        CopyRun run;
        copyTo = &store;
        lookAhead = withLookAhead;
        handedOver = &run.handed;
        run.rc = CopyAll(true, how);
        if (reader) {
            CopyReader& r = static_cast<CopyReader&>(*reader);
            run.error = r.getErrorCode();
            run.text = r.getErrorString() != nullptr ? r.getErrorString() : "";
            run.linksTaken = r.LookAheadLinksTaken();
            run.outOfSync = r.LookAheadOutOfSync();
            run.withBlock = r.LookAheadLinksWithBlock();
            run.withoutBlock = r.LookAheadLinksWithoutBlock();
        }
        EndCopy();
        handedOver = nullptr;
        return run;
    }

    // What a store recorded, in terms that do not name the store: its objects (signature,
    // size, committed, references) and, in order, how the copy referred to each.
    static std::vector<std::string> Records(vh::site::Site& site, uint32_t engineId) {
        std::map<uint64_t, std::string> signatureOf;
        std::vector<std::string> out;
        for (const auto& p : vh::site::DedupPrimaries(site, engineId)) {
            const std::string sig = vh::site::DedupSignatureText(p.record.Signature);
            signatureOf[p.record.Id] = sig;
            out.push_back("object " + sig + " " + std::to_string(p.record.Size) + (p.committed ? " committed " : " open ") +
                          std::to_string(p.references));
        }
        std::sort(out.begin(), out.end());
        for (const auto& ref : vh::site::DedupReferences(site, engineId)) {
            if (ref.afileId != kAf) continue;
            out.push_back(ref.how + " " + signatureOf[ref.primaryId] + " @" + std::to_string(ref.afileOffset));
        }
        return out;
    }

    // The reader's buffers with each held object's answer put in terms that do not name
    // the store: the record it carries must be the store's own object of that signature,
    // and then only the signature and sizes of it are kept.
    static Tags WithoutStoreRecords(const Tags& buffers, vh::site::Site& site, uint32_t engineId) {
        std::map<uint64_t, std::string> signatureOf;
        for (const auto& p : vh::site::DedupPrimaries(site, engineId))
            signatureOf[p.record.Id] = std::string(reinterpret_cast<const char*>(p.record.Signature), 64);
        Tags out = buffers;
        constexpr size_t kPrimaryAt = offsetof(SIDBQueryAndInsertSignaturesResponseParam, Primary);
        constexpr size_t kRecordsEnd = offsetof(SIDBQueryAndInsertSignaturesResponseParam, CommitValue);
        for (std::vector<char>& b : out) {
            for (size_t at : TagsIn(b)) {
                const _PIPE_LINE_TAG_HEADER h = HostOf(b.data() + at);
                const size_t n = TagDataSize(h);
                if (h.buf_type == PL_FS_SIGNATURE_2 && at + kDedupAuxHdr + n <= b.size() &&
                    n == sizeof(SIDBQueryAndInsertSignaturesResponseParam)) {
                    char* primary = b.data() + at + kDedupAuxHdr + kPrimaryAt;
                    const uint64_t id = TlLoadBE64(primary + offsetof(CPrimaryRecord, Id));
                    const std::string sig(primary + offsetof(CPrimaryRecord, Signature), 64);
                    EXPECT_EQ(sig, signatureOf[id]) << "a held object's answer carries the store's record of it";
                    const uint32_t tagHdrs = TlLoadBE32(primary + offsetof(CPrimaryRecord, TagHdrs));
                    const uint64_t size = TlLoadBE64(primary + offsetof(CPrimaryRecord, Size));
                    std::memset(primary, 0, kRecordsEnd - kPrimaryAt);
                    std::memcpy(primary + offsetof(CPrimaryRecord, Signature), sig.data(), 64);
                    TlStoreBE32(primary + offsetof(CPrimaryRecord, TagHdrs), tagHdrs);
                    TlStoreBE64(primary + offsetof(CPrimaryRecord, Size), size);
                }
            }
        }
        return out;
    }

    // Where the tags of a buffer begin: each header names the next one.
    static std::vector<size_t> TagsIn(const std::vector<char>& buffer) {
        std::vector<size_t> out;
        for (size_t at = 0; at + kDedupAuxHdr <= buffer.size();) {
            out.push_back(at);
            const size_t next = HostOf(buffer.data() + at).next_offset;
            if (next <= at) break;
            at = next;
        }
        return out;
    }

    vh::site::DedupDiskLibrary storeC;
    StreamBuilder copied{kAf};
    size_t heldSeeds = 0;
};

class DedupLookAheadSignatureQueryCopyEqual : public DedupLookAheadSignatureQueryCopy,
                                              public ::testing::WithParamInterface<bool> {};

// The objects B and C hold are cut out of A's containers before the copies: a copy that
// read a block of one of them would fail.
TEST_P(DedupLookAheadSignatureQueryCopyEqual, EqualsTheCopyWithoutLookAheadWithNoBlockReadForHeldObjects) {
    const Reading how = GetParam() ? Reading::Batch : Reading::OneTag;
    const Tags fromA = SeedStoresAndBackUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(fromA.empty());
    const std::vector<std::string> recordsBefore = Records(*site, kEngineB);
    ASSERT_EQ(Records(*site, kEngineC), recordsBefore);

    std::set<std::string> held;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineB))
        held.insert(std::string(reinterpret_cast<const char*>(p.record.Signature), 64));
    ASSERT_EQ(heldSeeds, held.size());
    vh::test::CompactObjectsAway(*site, kEngineId, temp->folder(), held);
    ASSERT_FALSE(HasFatalFailure());
    AnswerSlowly();

    const CopyRun off = CopyInto(storeB, false, how);
    ASSERT_EQ(0, off.rc) << off.text;
    EXPECT_EQ(0u, off.linksTaken);
    const CopyRun on = CopyInto(storeC, true, how);
    ASSERT_EQ(0, on.rc) << on.text;
    EXPECT_GE(on.linksTaken, copied.Objects().size()) << "every link went through the look-ahead reader";
    EXPECT_EQ(0u, on.outOfSync);
    EXPECT_EQ(heldSeeds, on.withoutBlock);
    EXPECT_EQ(copied.Objects().size() - heldSeeds, on.withBlock) << "only objects the destination lacked have a block";

    const Tags offHanded = WithoutStoreRecords(off.handed, *site, kEngineB);
    const Tags onHanded = WithoutStoreRecords(on.handed, *site, kEngineC);
    size_t answers = 0;
    for (const auto& b : offHanded)
        for (size_t at : TagsIn(b)) answers += HostOf(b.data() + at).buf_type == PL_FS_SIGNATURE_2 ? 1 : 0;
    EXPECT_EQ(heldSeeds, answers) << "each held object went out as the destination's answer";
    ASSERT_EQ(offHanded.size(), onHanded.size());
    for (size_t i = 0; i < offHanded.size(); ++i) ASSERT_EQ("", FirstDifference(offHanded[i], onHanded[i])) << "buffer " << i;

    EXPECT_EQ(Records(*site, kEngineB), Records(*site, kEngineC));
    EXPECT_GT(Records(*site, kEngineC).size(), recordsBefore.size());
    ExpectSame(fromA, Restore(storeB.group, true, kAf));
    ExpectSame(fromA, Restore(storeC.group, true, kAf));
}

// A synthetic full makes no signature query: every link is answered at once as not
// held, so every object is read and sent with its signature. With look-ahead every link
// goes through the read-ahead thread and is resolved to its block, and the copy is the
// one made without look-ahead.
TEST_P(DedupLookAheadSignatureQueryCopyEqual, SyntheticFullReadsEveryObjectThroughTheReader) {
    const Reading how = GetParam() ? Reading::Batch : Reading::OneTag;
    const Tags fromA = SeedStoresAndBackUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(fromA.empty());
    ASSERT_EQ(Records(*site, kEngineC), Records(*site, kEngineB));
    vh::site::JobSpec job;
    job.jobId = vh::test::kCopyJobId;
    job.opType = 14;
    job.client = kClient;
    job.token = vh::test::kCopyJobToken;
    site->AddJob(job);
    vh::sidb::ResetSignatureQueryStats();

    const CopyRun off = CopyInto(storeB, false, how);
    ASSERT_EQ(0, off.rc) << off.text;
    const CopyRun on = CopyInto(storeC, true, how);
    ASSERT_EQ(0, on.rc) << on.text;
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().made);
    EXPECT_GE(on.linksTaken, copied.Objects().size()) << "every link went through the look-ahead reader";
    EXPECT_EQ(0u, on.outOfSync);
    EXPECT_EQ(copied.Objects().size(), on.withBlock) << "every object is read from its block";
    EXPECT_EQ(0u, on.withoutBlock);

    size_t answers = 0, signatures = 0;
    for (const auto& b : off.handed) {
        for (size_t at : TagsIn(b)) {
            answers += HostOf(b.data() + at).buf_type == PL_FS_SIGNATURE_2 ? 1 : 0;
            signatures += HostOf(b.data() + at).buf_type == PL_FS_SIGNATURE ? 1 : 0;
        }
    }
    EXPECT_EQ(0u, answers);
    EXPECT_EQ(copied.Objects().size(), signatures) << "each object went out as its data and signature";
    ASSERT_EQ(off.handed.size(), on.handed.size());
    for (size_t i = 0; i < off.handed.size(); ++i) ASSERT_EQ("", FirstDifference(off.handed[i], on.handed[i])) << "buffer " << i;

    EXPECT_EQ(Records(*site, kEngineB), Records(*site, kEngineC));
    ExpectSame(fromA, Restore(storeB.group, true, kAf));
    ExpectSame(fromA, Restore(storeC.group, true, kAf));
}

INSTANTIATE_TEST_SUITE_P(OneTagAndBatches, DedupLookAheadSignatureQueryCopyEqual, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Batches" : "OneTagPerCall");
                         });

// The signature query fails in the middle of the copy: sending a question, taking the
// ready answers, or waiting for every outstanding one. With look-ahead the failure is met
// on the read-ahead thread; the copy ends with the error the copy without look-ahead
// gives, told in words, instead of going on without the links it could not ask about.
struct SignatureQueryFault {
    const char* name;
    const char* op;
    int after;   // successful calls before the failure
};
void PrintTo(const SignatureQueryFault& f, std::ostream* os) { *os << f.name; }

class DedupLookAheadSignatureQueryFault : public DedupLookAheadSignatureQueryCopy,
                                          public ::testing::WithParamInterface<SignatureQueryFault> {};

TEST_P(DedupLookAheadSignatureQueryFault, EndsTheCopyWithAClearError) {
    const Tags fromA = SeedStoresAndBackUp();
    ASSERT_FALSE(HasFatalFailure());
    readMayFail = true;
    writeMayFail = true;
    AnswerSlowly();

    site->SetFault(GetParam().op, kSIDBErrCorrupted, GetParam().after, -1);
    const CopyRun off = CopyInto(storeB, false, Reading::OneTag);
    site->SetFault(GetParam().op, kSIDBErrCorrupted, GetParam().after, -1);
    const CopyRun on = CopyInto(storeC, true, Reading::OneTag);
    site->ClearFault(GetParam().op);

    EXPECT_NE(0, off.rc);
    ASSERT_NE(0, on.rc) << "the copy went on without the answers";
    EXPECT_GT(on.linksTaken, 0u);
    EXPECT_EQ(off.error, on.error);
    EXPECT_EQ(kSIDBErrCorrupted, on.error) << on.text;
    EXPECT_THAT(on.text, ::testing::HasSubstr("Readless copy")) << on.text;
    EXPECT_THAT(on.text, ::testing::HasSubstr(std::to_string(kSIDBErrCorrupted))) << on.text;

    // What C committed of the archive file is a leading part of A's, never a copy that
    // skipped objects.
    if (site->ArchiveFileChunks(kAf, storeC.group.copyId).empty()) return;
    const Tags fromC = Restore(storeC.group, true, kAf);
    ASSERT_LT(fromC.size(), fromA.size());
    for (size_t i = 0; i < fromC.size(); ++i) ASSERT_EQ("", FirstDifference(fromA[i], fromC[i])) << "tag " << i;
}

INSTANTIATE_TEST_SUITE_P(
    SendingTakingWaiting, DedupLookAheadSignatureQueryFault,
    ::testing::Values(SignatureQueryFault{"SendingAQuestion", "sigquery.query", 25},
                      SignatureQueryFault{"TakingTheReadyAnswers", "sigquery.response", 25},
                      SignatureQueryFault{"WaitingForEveryAnswer", "sigquery.pending", 1}),
    [](const ::testing::TestParamInfo<SignatureQueryFault>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// A copy into B that fails or dies on its way leaves B consistent: no chunk of it is
// committed that B did not finish, every object B committed lies whole in its
// container, and what B committed of the archive file restores as A's leading part.

struct CopyFault {
    const char* name;
    bool killed;   // the copy's process dies while writing B's second chunk
};
void PrintTo(const CopyFault& fault, std::ostream* os) { *os << fault.name; }

class DedupAuxCopyFault : public DedupAuxCopy, public ::testing::WithParamInterface<CopyFault> {};

TEST_P(DedupAuxCopyFault, LeavesBWithOnlyWholeCommittedChunks) {
    const Tags fromA = BackUpFilesOfRepeats();
    ASSERT_FALSE(HasFatalFailure());

    if (GetParam().killed) {
        // Behind the chunk header and the pad tag of B's second chunk, before its close.
        vh::fs::FsFault kill;
        kill.op = vh::fs::FsOp::Write;
        kill.pathPart = "/CHUNK_META_DATA_";   // only B's chunks are written
        kill.kind = vh::fs::FsFaultKind::Kill;
        kill.skip = 1;
        kill.atByte = 2 * 64 * 1024 + 1;
        const vh::test::ChildResult child = CopyInChildUnder(kill);
        ASSERT_EQ(SIGKILL, child.signal) << child.Describe();
    } else {
        // The database takes the objects of the first chunk, then refuses.
        site->SetFault("sidb.submit", kSIDBErrCorrupted, 33, -1);
        writeMayFail = true;
        EXPECT_NE(0, CopyAll(true, Reading::OneTag));
        EndCopy();
        site->SetFault("sidb.submit", 0, 0, 0);
    }

    // B closes its chunks at 1 MB too, also within a source chunk: what it committed is
    // told by what it restores.
    const size_t committed = site->ArchiveFileChunks(kAf, storeB.group.copyId).size();
    EXPECT_GE(committed, 1u) << "a chunk was committed before the copy broke off";
    vh::test::ExpectCommittedPrimariesWhole(*site, kEngineB, temp->folder(), GetParam().name);
    if (committed == 0) return;
    const Tags fromB = Restore(storeB.group, true, kAf);
    ASSERT_FALSE(fromB.empty());
    ASSERT_LT(fromB.size(), fromA.size());
    for (size_t i = 0; i < fromB.size(); ++i) ASSERT_EQ("", FirstDifference(fromA[i], fromB[i])) << "tag " << i;
}

INSTANTIATE_TEST_SUITE_P(FailedAndKilled, DedupAuxCopyFault,
                         ::testing::Values(CopyFault{"DatabaseRefusesMidway", false},
                                           CopyFault{"KilledWhileWritingItsSecondChunk", true}),
                         [](const ::testing::TestParamInfo<CopyFault>& info) { return std::string(info.param.name); });

// The copy's process killed at a point a crash seed chooses (VH_CRASH_SEED, as the soak
// script gives fresh ones; without it a random seed, printed): at one of B's writes to a
// chunk metadata file, or at a byte of one. Whatever the point, B holds only whole
// committed chunks and what it committed restores as A's leading part; a copy that the
// point missed ends whole.
class DedupAuxCopyCrash : public DedupAuxCopy {
protected:
    // About as many writes as the copy makes into B's chunk folders.
    static constexpr unsigned kCopyChunkWrites = 12;
    void TearDown() override {
        // The soak script adds these up across runs.
        vh::test::PrintKillPointsTried(killPointsTried);
        DedupAuxCopy::TearDown();
    }
    int killPointsTried = 0;
};

TEST_F(DedupAuxCopyCrash, KilledAtASeededPointLeavesBWithOnlyWholeCommittedChunks) {
    const uint64_t seed = vh::test::CrashSeed();
    std::printf("aux copy crash seed %llu (replay with VH_CRASH_SEED=%llu)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    const Tags fromA = BackUpFilesOfRepeats();
    ASSERT_FALSE(HasFatalFailure());

    vh::fs::FsFault kill;
    kill.op = vh::fs::FsOp::Write;
    kill.pathPart = "/CHUNK_";   // only B's chunk folders are written: metadata, containers, indexes
    kill.kind = vh::fs::FsFaultKind::Kill;
    std::string where;
    if (rng() % 2 == 0) {
        kill.skip = static_cast<unsigned>(rng() % kCopyChunkWrites);
        where = "at write " + std::to_string(kill.skip + 1) + " into a chunk folder";
    } else {
        kill.skip = static_cast<unsigned>(rng() % 4);
        kill.atByte = 1 + static_cast<int64_t>(rng() % (64u << 10));
        where = "at byte " + std::to_string(kill.atByte) + " of write " + std::to_string(kill.skip + 1) +
                " into a chunk folder";
    }
    SCOPED_TRACE(where);
    const vh::test::ChildResult child = CopyInChildUnder(kill);
    ++killPointsTried;
    const bool died = child.signal == SIGKILL;
    std::printf("aux copy crash: %s, the copy %s\n", where.c_str(), died ? "was killed" : "ended before it");
    if (!died) {
        ASSERT_TRUE(child.Ok()) << child.Describe();
    }

    vh::test::ExpectCommittedPrimariesWhole(*site, kEngineB, temp->folder(), where);
    if (site->ArchiveFileChunks(kAf, storeB.group.copyId).empty()) {
        EXPECT_TRUE(died) << "a copy that ended committed nothing";
        return;
    }
    const Tags fromB = Restore(storeB.group, true, kAf);
    if (died) {
        ASSERT_LE(fromB.size(), fromA.size());
    } else {
        ASSERT_EQ(fromA.size(), fromB.size()) << "the copy ended whole";
    }
    for (size_t i = 0; i < fromB.size(); ++i) ASSERT_EQ("", FirstDifference(fromA[i], fromB[i])) << "tag " << i;
}

}  // namespace
