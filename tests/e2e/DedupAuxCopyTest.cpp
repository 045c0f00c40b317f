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
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlByteOrder.h"
#include "platform/fs/FaultInjection.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/support/AuxCopyJob.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::StreamBuilder;

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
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
    void AskBeforeReading(bool throughSignatureQuery) {
        setSIDBStoreId(static_cast<int>(kEngineB));
        m_bReadlessMode = true;
        m_bNewReadless = throughSignatureQuery;
    }
};

// How the reader treats links: resolves every one, or asks B first (through the
// link-check ring or the signature query) and hands on what B holds without its data.
enum class Readless { Off, Ring, SignatureQuery };

class DedupAuxCopy : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        vh::site::DedupDiskLibrarySpec spec;
        spec.disk.name = "DedupLibB";
        spec.disk.mountPaths = {temp->path("bmp1")};
        spec.engineId = kEngineB;
        storeB = vh::site::AddDedupDiskLibrary(*site, spec);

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
    void BackUpIntoB(uint32_t afId, const StreamBuilder& s) {
        vh::test::AddArchiveFiles(*site, JobOn(storeB.group), {afId});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = ParamsOn(storeB.group, true, true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = JobOn(storeB.group).CreateParams(afId);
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
        if (readless != Readless::Off) r.secondCopyId = static_cast<int32_t>(storeB.group.copyId);
        ASSERT_EQ(0, reader->Init(r, &copyCtx)) << reader->getErrorString();
        if (readless != Readless::Off) copyReader->AskBeforeReading(readless == Readless::SignatureQuery);

        const vh::site::MediaGroup& to = toDedupStore ? storeB.group : diskGroup;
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
        const int afId = static_cast<int>(HostOf(copy.data()).afile_id);
        const int rc = writer->WritePipeLineBuffer(0, afId, copy.data(), size, closed, bytes, flags, &copyCtx);
        if (rc != 0 && !writeMayFail) ADD_FAILURE() << "write: " << writer->getErrorString();
        return rc;
    }

    // How the host reads a source chunk.
    enum class Reading { OneTag, Batch, IndexFreeSubstituting };

    int MoveChunk(Reading how) {
        std::vector<char> buffer(how == Reading::Batch ? 300 * 1024 : 65536 + kHdr);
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
                if (reader->ReadChunkForIndexFreeRestore(buffer.data() + kHdr, data, end, offset) != 0) {
                    if (reader->IsChunkCorrupted() && reader->InitAuxCopyCorruptedChunkInfo(false) == 1) {
                        ++substitutions;
                        continue;
                    }
                    return -1;
                }
            }
            TlStoreBE32(buffer.data() + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
            return kHdr + n;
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
                ADD_FAILURE() << "open: " << reader->getErrorString();
                return -1;
            }
            const int moved = MoveChunk(how);
            if (moved == -1) ADD_FAILURE() << "read: " << reader->getErrorString();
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
        f.seekp(static_cast<std::streamoff>((victim.ObjectOffset & 0xFFFFFFFFull) + kHdr));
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
    SetSetting("DMMBCHUNKSIZE", 1);
    const StreamBuilder s = Files(kAf, {{1, 2, 3, 1, 11, 12, 17, 18, 19, 20, 21, 22},
                                        {4, 5, 2, 6, 13, 14, 23, 24, 25, 26, 27, 28},
                                        {7, 8, 9, 4, 15, 16, 29, 30, 31, 32, 33, 34}});
    BackUpArchiveFile(kAf, s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(kAf, dedup.group.copyId).size(), 2u) << "1 MB chunks";
    const Tags fromA = Restore(dedup.group, true, kAf);

    if (GetParam().killed) {
        // Behind the chunk header and the pad tag of B's second chunk, before its close.
        vh::fs::FsFault kill;
        kill.op = vh::fs::FsOp::Write;
        kill.pathPart = "/CHUNK_META_DATA_";   // only B's chunks are written
        kill.kind = vh::fs::FsFaultKind::Kill;
        kill.skip = 1;
        kill.atByte = 2 * 64 * 1024 + 1;
        const int id = vh::fs::InjectFault(kill);
        const vh::test::ChildResult child = vh::test::RunInChild([&](std::string&) {
            const int rc = CopyAll(true, Reading::OneTag);
            EndCopy();
            return rc == 0 ? 0 : 1;
        });
        vh::fs::RemoveFault(id);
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

}  // namespace
