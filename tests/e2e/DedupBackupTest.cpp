// A host backs up to a deduplicated disk library through a deduplicating data mover,
// the way a backup job does: Init for writing, Create of the archive file, its pipeline
// buffers, Close and Destroy. Chunks are small (1 MB), so one backup spans several.
//
// Afterwards the chunk folders are read without the mover: each chunk folder holds its
// metadata file, its index, its containers and their index, with the chunk map trailer
// beside the folder; the metadata file is the chunk header block, then the stream's
// plain tags and one 304-byte link per object in stream order; every new object sits
// in its container framed by a start and an end tag at the offset its link names; the
// database holds one committed primary per distinct object. A second backup of the same
// data writes no container at all and only adds references; a half-duplicate writes
// only its new half.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr size_t kBlock = 65536;  // the library's volume block: the chunk header's length

std::string SigKey(const unsigned char* sig) { return std::string(reinterpret_cast<const char*>(sig), 64); }

// One entry of a chunk metadata file: a plain tag, or a link (its record in host order).
struct MetaEntry {
    uint32_t type = 0;
    std::vector<char> data;
    bool isLink = false;
    SILinkHdr link;
};

// What one chunk folder holds.
struct ChunkOnDisk {
    int64_t chunkId = 0;
    fs::path folder;
    std::vector<MetaEntry> entries;
    std::vector<SSfileContainerIndexEntry> containerIndex;
    std::set<std::string> containerFiles;   // SFILE_CONTAINER_nnn names
};

class DedupBackup : public vh::test::DedupMoverTest {
protected:
    static constexpr int kAfFirst = 101;
    static constexpr int kAfSecond = 102;

    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    // A stream of `objects` objects of 20 to 60 KB in one to three tags, each followed by
    // a plain tag, with a file header now and then; object i is made from seed
    // seeds[i], so equal seeds make equal objects.
    static StreamBuilder MakeStream(int afId, const std::vector<uint32_t>& seeds) {
        StreamBuilder s(static_cast<uint32_t>(afId));
        s.FileHeader(0, 0, "file-0");
        for (size_t i = 0; i < seeds.size(); ++i) {
            const uint32_t seed = seeds[i];
            s.DedupObject(20000 + (seed * 7919u) % 40000, seed, 1 + seed % 3);
            s.Data(100 + (i * 37) % 900, 1000 + static_cast<uint32_t>(i));
            if (i % 10 == 9) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    // A whole backup of one archive file on a fresh deduplicating mover; the chunks it
    // committed, in order.
    std::vector<int64_t> Backup(int afId, const StreamBuilder& stream) {
        RecordArchiveFiles({static_cast<uint32_t>(afId)});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        EXPECT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(afId));
        EXPECT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        const std::vector<PipelineBuffer> buffers = vh::test::BuffersOf(stream, static_cast<uint32_t>(afId), 256 * 1024);
        EXPECT_EQ(0, vh::test::SendBuffers(mover, buffers)) << mover.getErrorString();
        EXPECT_EQ(0, mover.Close(afId, nullptr)) << mover.getErrorString();
        EXPECT_EQ(0, mover.Destroy(nullptr));
        // The archive manager's chunks of the archive file, in archive-file order; each
        // must be committed.
        std::vector<int64_t> chunks;
        for (const auto& c : site->ArchiveFileChunks(afId, dedup.group.copyId)) {
            vh::site::ChunkRecord record;
            EXPECT_TRUE(site->Chunk(c.chunkId, record)) << c.chunkId;
            EXPECT_EQ(2, record.phase) << "chunk " << c.chunkId << " is not committed";
            chunks.push_back(c.chunkId);
        }
        return chunks;
    }

    fs::path FindChunkFolder(int64_t chunkId) {
        const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
        for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
            if (e.is_directory() && e.path().filename() == name) return e.path();
        }
        return fs::path();
    }

    ChunkOnDisk ReadChunk(int64_t chunkId) {
        ChunkOnDisk c;
        c.chunkId = chunkId;
        c.folder = FindChunkFolder(chunkId);
        if (c.folder.empty()) {
            ADD_FAILURE() << "no folder of chunk " << chunkId;
            return c;
        }
        const unsigned long long id = static_cast<unsigned long long>(chunkId);
        const fs::path meta = c.folder / SingleInstancer_FS::GetChunkMetadataName(id);
        const std::vector<char> bytes = vh::test::ReadWholeFile(meta.string());
        EXPECT_GE(bytes.size(), kBlock) << meta;
        if (bytes.size() >= kBlock) {
            const int walked = vh::test::WalkConcatenatedTags(
                bytes.data() + kBlock, bytes.size() - kBlock, [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                    MetaEntry e;
                    e.type = h.buf_type;
                    e.data.assign(data, data + TagDataSize(h));
                    if (h.buf_type == PL_DM_SI_LINK) {
                        e.isLink = true;
                        EXPECT_EQ(304u, PIPE_LINE_TAG_HEADER_SIZE + e.data.size());
                        EXPECT_EQ(0, ParseLinkRecord(e.data.data(), e.data.size(), &e.link));
                    }
                    c.entries.push_back(std::move(e));
                    return true;
                });
            EXPECT_GE(walked, 0) << "tags back to back in " << meta;
        }
        for (const auto& e : fs::directory_iterator(c.folder)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("SFILE_CONTAINER_", 0) == 0) c.containerFiles.insert(n);
        }
        const fs::path sidx = c.folder / "SFILE_CONTAINER.idx";
        if (fs::exists(sidx)) {
            CFSInitParams params;
            CSfileContainerIndexFile idx(nullptr, &params);
            EXPECT_FALSE(idx.Open(sidx.string(), 1).IsError()) << sidx;
            SSfileContainerIndexEntry e;
            int64_t pos = 0;
            CKoError err = idx.GetFirstEntry(&pos, &e);
            while (!err.IsError() && pos != -1) {
                c.containerIndex.push_back(e);
                err = idx.GetNextEntry(&pos, &e);
            }
            idx.Close();
        }
        // The store's files of a chunk (the metadata index once a file header is in the
        // chunk), and its chunk map trailer beside the folder.
        bool fileHeader = false;
        for (const MetaEntry& e : c.entries) fileHeader = fileHeader || e.type == PL_FS_HDR;
        if (fileHeader) {
            EXPECT_TRUE(fs::exists(c.folder / (SingleInstancer_FS::GetChunkMetadataName(id) + ".idx")));
        }
        EXPECT_TRUE(fs::exists(c.folder.parent_path() / SingleInstancer_FS::GetChunkMapTrailerName(id)))
            << "chunk map trailer of chunk " << chunkId;
        return c;
    }

    // The object a link names, read from its container: the start tag, the object's
    // bytes and the end tag. Empty when the container or the framing is not there.
    std::vector<char> ObjectAt(const CPrimaryRecord& pri) {
        const fs::path folder = FindChunkFolder(static_cast<int64_t>(pri.ChunkId));
        const unsigned container = static_cast<unsigned>(pri.ObjectOffset >> 32);
        const uint64_t offset = pri.ObjectOffset & 0xFFFFFFFFull;
        const std::vector<char> bytes =
            vh::test::ReadWholeFile((folder / SingleInstancer_FS::GetSFileContainerName(container)).string());
        const uint64_t size = pri.Size + PIPE_LINE_TAG_HEADER_SIZE * static_cast<uint64_t>(pri.TagHdrs);
        if (bytes.size() < offset + size + 2 * PIPE_LINE_TAG_HEADER_SIZE) {
            ADD_FAILURE() << "container " << container << " of chunk " << pri.ChunkId << " holds "
                          << bytes.size() << " bytes, the object ends at "
                          << offset + size + 2 * PIPE_LINE_TAG_HEADER_SIZE;
            return {};
        }
        const _PIPE_LINE_TAG_HEADER start = vh::test::HostHeader(bytes.data() + offset);
        const _PIPE_LINE_TAG_HEADER end =
            vh::test::HostHeader(bytes.data() + offset + PIPE_LINE_TAG_HEADER_SIZE + size);
        EXPECT_EQ(PL_DM_SI_START, start.buf_type);
        EXPECT_EQ(PL_DM_SI_END, end.buf_type);
        const char* first = bytes.data() + offset + PIPE_LINE_TAG_HEADER_SIZE;
        return std::vector<char>(first, first + size);
    }

    // The stream as the metadata files must hold it: plain tags as sent, each object
    // as one link (its signature), signatures left out.
    static std::vector<MetaEntry> Expected(const StreamBuilder& s) {
        std::vector<MetaEntry> out;
        std::map<size_t, const vh::test::BuiltObject*> objectAt;
        for (const auto& o : s.Objects()) objectAt[o.firstTag] = &o;
        for (size_t i = 0; i < s.Tags().size();) {
            auto it = objectAt.find(i);
            if (it != objectAt.end()) {
                MetaEntry e;
                e.type = PL_DM_SI_LINK;
                e.isLink = true;
                std::memcpy(e.link.Primary.Signature, it->second->signature.data(), 64);
                out.push_back(e);
                i = it->second->signatureTag + 1;
                continue;
            }
            MetaEntry e;
            e.type = s.Tags()[i].header.buf_type;
            e.data = s.Tags()[i].data;
            out.push_back(e);
            ++i;
        }
        return out;
    }

    // Checks the chunks of one backup against its stream; returns the links in order.
    std::vector<SILinkHdr> CheckBackup(const StreamBuilder& s, const std::vector<int64_t>& chunks,
                                       std::vector<ChunkOnDisk>* onDisk = nullptr) {
        std::vector<MetaEntry> got;
        std::vector<SILinkHdr> links;
        for (int64_t id : chunks) {
            ChunkOnDisk c = ReadChunk(id);
            // One container index entry per object new in this chunk, and the first new
            // object of the fresh chunk at the start of its first container.
            size_t newHere = 0;
            bool firstNew = true;
            for (const MetaEntry& e : c.entries) {
                if (!e.isLink || e.link.Primary.ChunkId != static_cast<uint64_t>(id)) continue;
                if (firstNew) {
                    EXPECT_EQ((1ull << 32) | 128u, e.link.Primary.ObjectOffset) << "chunk " << id;
                    firstNew = false;
                }
                ++newHere;
            }
            EXPECT_EQ(newHere, c.containerIndex.size()) << "chunk " << id;
            // New objects are packed in link order: each begins where the one before it
            // ended, or at the start of the next container.
            const CPrimaryRecord* prev = nullptr;
            for (const MetaEntry& e : c.entries) {
                if (!e.isLink || e.link.Primary.ChunkId != static_cast<uint64_t>(id)) continue;
                const CPrimaryRecord& cur = e.link.Primary;
                if (prev != nullptr) {
                    const uint64_t end = prev->ObjectOffset + prev->Size +
                                         PIPE_LINE_TAG_HEADER_SIZE * (static_cast<uint64_t>(prev->TagHdrs) + 2);
                    const uint64_t nextContainer = ((prev->ObjectOffset >> 32) + 1) << 32 | 128u;
                    EXPECT_TRUE(cur.ObjectOffset == end || cur.ObjectOffset == nextContainer)
                        << "chunk " << id << ": object at " << std::hex << cur.ObjectOffset << " after one ending at "
                        << end;
                }
                prev = &cur;
            }
            got.insert(got.end(), c.entries.begin(), c.entries.end());
            if (onDisk != nullptr) onDisk->push_back(std::move(c));
        }
        const std::vector<MetaEntry> want = Expected(s);
        EXPECT_EQ(want.size(), got.size());
        std::map<std::string, const vh::test::BuiltObject*> bySig;
        for (const auto& o : s.Objects()) bySig[SigKey(o.signature.data())] = &o;
        for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            EXPECT_EQ(want[i].type, got[i].type);
            if (want[i].type != got[i].type) break;
            if (!want[i].isLink) {
                EXPECT_EQ(want[i].data, got[i].data);
                continue;
            }
            const CPrimaryRecord& pri = got[i].link.Primary;
            EXPECT_EQ(SigKey(want[i].link.Primary.Signature), SigKey(pri.Signature));
            EXPECT_EQ(pri.Id, got[i].link.Secondary.PrimaryId);
            EXPECT_EQ(kEngineId, got[i].link.EngineId);
            const auto* obj = bySig.at(SigKey(pri.Signature));
            EXPECT_EQ(obj->dataSize, pri.Size);
            EXPECT_EQ(obj->tagCount, pri.TagHdrs);
            // The object as the archive file that stored it first sent it (its id filled
            // in); the tags keep the next-pair offsets of their pipeline buffer.
            EXPECT_EQ(obj->StoredFor(pri.AFileId), StreamBuilder::WithoutNextOffsets(ObjectAt(pri)))
                << "object bytes in the container";
            links.push_back(got[i].link);
        }
        return links;
    }

    static std::vector<uint32_t> Seeds(uint32_t from, uint32_t count) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(from + i);
        return out;
    }
};

}  // namespace

TEST_F(DedupBackup, BackupSpanningChunksLaysOutLinksAndFramedObjects) {
    // 60 objects, a few of them twice: a repeat within one backup is deduplicated too
    // once the first was committed, or stored again as a second primary before that.
    std::vector<uint32_t> seeds = Seeds(1, 60);
    seeds.insert(seeds.begin() + 40, {3, 5});
    const StreamBuilder s = MakeStream(kAfFirst, seeds);
    const std::vector<int64_t> chunks = Backup(kAfFirst, s);
    ASSERT_GE(chunks.size(), 2u) << "1 MB chunks for about 2.5 MB of objects";

    const std::vector<SILinkHdr> links = CheckBackup(s, chunks);
    ASSERT_EQ(seeds.size(), links.size());

    // Every primary a link names is committed, and every committed primary of the store
    // is named by a link.
    const auto primaries = vh::site::DedupPrimaries(*site, kEngineId);
    std::set<uint64_t> named;
    for (const SILinkHdr& l : links) named.insert(l.Primary.Id);
    EXPECT_EQ(named.size(), primaries.size());
    for (const auto& p : primaries) {
        EXPECT_TRUE(p.committed) << p.record.Id;
        EXPECT_EQ(1u, named.count(p.record.Id)) << p.record.Id;
    }
    std::set<std::string> distinct;
    for (uint32_t seed : seeds) distinct.insert(std::to_string(seed));
    EXPECT_GE(primaries.size(), distinct.size());
    EXPECT_LE(primaries.size(), seeds.size());
}

TEST_F(DedupBackup, SecondBackupOfTheSameDataWritesNoContainer) {
    const std::vector<uint32_t> seeds = Seeds(1, 40);
    const StreamBuilder first = MakeStream(kAfFirst, seeds);
    const std::vector<SILinkHdr> firstLinks = CheckBackup(first, Backup(kAfFirst, first));
    ASSERT_EQ(seeds.size(), firstLinks.size());
    std::map<uint64_t, int64_t> refsBefore;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) refsBefore[p.record.Id] = p.references;

    const StreamBuilder second = MakeStream(kAfSecond, seeds);
    std::vector<ChunkOnDisk> chunks;
    const std::vector<SILinkHdr> links = CheckBackup(second, Backup(kAfSecond, second), &chunks);
    ASSERT_EQ(firstLinks.size(), links.size());
    for (const ChunkOnDisk& c : chunks) {
        EXPECT_TRUE(c.containerFiles.empty()) << "chunk " << c.chunkId << " of the second backup has containers";
        EXPECT_TRUE(c.containerIndex.empty());
    }
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(firstLinks[i].Primary.Id, links[i].Primary.Id);
        EXPECT_EQ(firstLinks[i].Primary.ChunkId, links[i].Primary.ChunkId);
        EXPECT_EQ(firstLinks[i].Primary.ObjectOffset, links[i].Primary.ObjectOffset);
        EXPECT_EQ(static_cast<uint32_t>(kAfSecond), links[i].Secondary.AFileId);
    }
    const auto after = vh::site::DedupPrimaries(*site, kEngineId);
    EXPECT_EQ(refsBefore.size(), after.size()) << "no new primary";
    for (const auto& p : after) EXPECT_EQ(refsBefore[p.record.Id] + 1, p.references) << p.record.Id;
}

TEST_F(DedupBackup, HalfDuplicateWritesOnlyItsNewHalf) {
    const StreamBuilder first = MakeStream(kAfFirst, Seeds(1, 30));
    CheckBackup(first, Backup(kAfFirst, first));
    const size_t primariesBefore = vh::site::DedupPrimaries(*site, kEngineId).size();

    // Every other object is new.
    std::vector<uint32_t> seeds;
    for (uint32_t i = 0; i < 30; ++i) seeds.push_back(i % 2 == 0 ? 1 + i : 1000 + i);
    const StreamBuilder half = MakeStream(kAfSecond, seeds);
    std::vector<ChunkOnDisk> chunks;
    const std::vector<int64_t> ids = Backup(kAfSecond, half);
    const std::vector<SILinkHdr> links = CheckBackup(half, ids, &chunks);
    ASSERT_EQ(seeds.size(), links.size());
    size_t stored = 0;
    for (const ChunkOnDisk& c : chunks) stored += c.containerIndex.size();
    EXPECT_EQ(15u, stored) << "only the new half reaches a container";
    for (size_t i = 0; i < links.size(); ++i) {
        const bool isNew = seeds[i] >= 1000;
        const bool inThisBackup =
            std::find(ids.begin(), ids.end(), static_cast<int64_t>(links[i].Primary.ChunkId)) != ids.end();
        EXPECT_EQ(isNew, inThisBackup) << "object " << i;
    }
    EXPECT_EQ(primariesBefore + 15, vh::site::DedupPrimaries(*site, kEngineId).size());
}

// ---------------------------------------------------------------------------------
// The same files whatever the ring's length and the database's pace

class DedupBackupPaced : public DedupBackup, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(DedupBackupPaced, LayoutDoesNotDependOnRingLengthOrReplyLatency) {
    const int ring = std::get<0>(GetParam());
    SetSetting("MaxAsyncDedupBufQueueLen", static_cast<uint64_t>(ring));
    if (std::get<1>(GetParam())) {
        vh::site::DedupLatency latency;
        latency.fixedMs = 1;
        latency.jitterMs = 40;
        latency.seed = 29;
        vh::site::SetDedupLatency(*site, kEngineId, latency);
    }
    // Repeats close together (inside one ring window) and far apart.
    std::vector<uint32_t> seeds = Seeds(1, 50);
    seeds.insert(seeds.begin() + 10, {10, 10, 2});
    seeds.insert(seeds.begin() + 45, {20, 30});
    const StreamBuilder s = MakeStream(kAfFirst, seeds);
    const std::vector<int64_t> chunks = Backup(kAfFirst, s);
    ASSERT_GE(chunks.size(), 2u);
    const std::vector<SILinkHdr> links = CheckBackup(s, chunks);
    EXPECT_EQ(seeds.size(), links.size());
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) EXPECT_TRUE(p.committed) << p.record.Id;
}

INSTANTIATE_TEST_SUITE_P(RingAndLatency, DedupBackupPaced,
                         ::testing::Combine(::testing::Values(1, 8, 32), ::testing::Bool()));

// ---------------------------------------------------------------------------------
// Commits: nothing is committed before it is on disk

class DedupBackupCommits : public DedupBackup, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override {
        vh::site::SetDedupCommitHook(nullptr);
        DedupBackup::TearDown();
    }

    // What the commit hook saw: the size of each commit, and every fault it found.
    std::vector<size_t> commitSizes;
    std::vector<std::string> faults;

    // At a commit, each primary committed must be in its container whole and framed,
    // and its link must already be in the chunk's metadata file.
    void CheckAtCommit(const std::vector<SIDBCommitPrimaryData>& list) {
        commitSizes.push_back(list.size());
        for (const SIDBCommitPrimaryData& c : list) {
            vh::site::DedupPrimary p;
            if (!vh::site::FindDedupPrimary(*site, kEngineId, c.Id, p)) {
                faults.push_back("unknown primary " + std::to_string(c.Id));
                continue;
            }
            const fs::path folder = FindChunkFolder(static_cast<int64_t>(p.record.ChunkId));
            const unsigned container = static_cast<unsigned>(c.ObjectOffset >> 32);
            const uint64_t offset = c.ObjectOffset & 0xFFFFFFFFull;
            const uint64_t footprint =
                p.record.Size + PIPE_LINE_TAG_HEADER_SIZE * (static_cast<uint64_t>(p.record.TagHdrs) + 2);
            const std::vector<char> bytes =
                vh::test::ReadWholeFile((folder / SingleInstancer_FS::GetSFileContainerName(container)).string());
            if (bytes.size() < offset + footprint) {
                faults.push_back("primary " + std::to_string(c.Id) + " is not on disk yet");
                continue;
            }
            if (vh::test::HostHeader(bytes.data() + offset).buf_type != PL_DM_SI_START)
                faults.push_back("primary " + std::to_string(c.Id) + " has no start tag");
            const std::string meta =
                (folder / SingleInstancer_FS::GetChunkMetadataName(p.record.ChunkId)).string();
            const std::vector<char> m = vh::test::ReadWholeFile(meta);
            bool linked = false;
            if (m.size() > kBlock) {
                vh::test::WalkConcatenatedTags(m.data() + kBlock, m.size() - kBlock,
                                               [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                                                   SILinkHdr l;
                                                   if (h.buf_type == PL_DM_SI_LINK &&
                                                       ParseLinkRecord(data, TagDataSize(h), &l) == 0 &&
                                                       l.Primary.Id == c.Id)
                                                       linked = true;
                                                   return !linked;
                                               });
            }
            if (!linked) faults.push_back("primary " + std::to_string(c.Id) + " has no link in the metadata file");
        }
    }
};

TEST_P(DedupBackupCommits, EveryCommittedObjectIsOnDiskWithItsLink) {
    const int threshold = GetParam();
    SetSetting("SIDBCommitThreshold", static_cast<uint64_t>(threshold));
    vh::site::SetDedupCommitHook(
        [this](uint32_t, const std::vector<SIDBCommitPrimaryData>& list) { CheckAtCommit(list); });
    const std::vector<uint32_t> seeds = Seeds(1, 30);
    const StreamBuilder s = MakeStream(kAfFirst, seeds);
    const std::vector<int64_t> chunks = Backup(kAfFirst, s);
    ASSERT_FALSE(chunks.empty());
    CheckBackup(s, chunks);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    size_t committed = 0;
    for (size_t n : commitSizes) committed += n;
    EXPECT_EQ(seeds.size(), committed);
    if (threshold == 0) {
        // Only the chunk closes commit: one commit per chunk at most.
        EXPECT_LE(commitSizes.size(), chunks.size());
    } else {
        // After every second new object; a chunk close commits what is left (at most one).
        size_t small = 0;
        for (size_t n : commitSizes) {
            EXPECT_LE(n, 2u);
            if (n < 2) ++small;
        }
        EXPECT_LE(small, chunks.size());
        EXPECT_GE(commitSizes.size(), seeds.size() / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Threshold, DedupBackupCommits, ::testing::Values(0, 2));

// ---------------------------------------------------------------------------------
// A failed database reply

TEST_F(DedupBackup, FailedReplyFailsTheBackupAndNothingOfItsObjectIsStored) {
    for (int k : {1, 5}) {
        SCOPED_TRACE("reply " + std::to_string(k) + " fails");
        const int afId = kAfFirst + k;
        const StreamBuilder s = MakeStream(afId, Seeds(100 * static_cast<uint32_t>(k), 30));
        site->SetFault("sidb.reply", kSIDBErrDatabase, k - 1, 1);
        RecordArchiveFiles({static_cast<uint32_t>(afId)});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(afId));
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        const std::vector<PipelineBuffer> buffers = vh::test::BuffersOf(s, static_cast<uint32_t>(afId), 64 * 1024);
        size_t sent = 0;
        const int rc = vh::test::SendBuffers(mover, buffers, &sent);
        if (rc == 0) {
            EXPECT_NE(0, mover.Close(afId, nullptr)) << "the failed reply is taken at the latest by the close";
        } else {
            // Every later call fails too.
            std::vector<PipelineBuffer> again(buffers.begin() + static_cast<std::ptrdiff_t>(sent),
                                              buffers.begin() + static_cast<std::ptrdiff_t>(sent) + 1);
            EXPECT_NE(0, vh::test::SendBuffers(mover, again));
            EXPECT_NE(0, mover.Close(afId, nullptr));
        }
        mover.Destroy(nullptr);
        site->ClearFaults();

        // The k-th object's bytes (those of its first tag, unique to its seed) are in no
        // container, and no committed primary points at bytes that are not on disk.
        const vh::test::BuiltObject& failed = s.Objects()[static_cast<size_t>(k - 1)];
        const std::vector<char>& firstData = s.Tags()[failed.firstTag].data;
        for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
            if (!e.is_regular_file() || e.path().filename().string().rfind("SFILE_CONTAINER_", 0) != 0) continue;
            const std::vector<char> bytes = vh::test::ReadWholeFile(e.path().string());
            EXPECT_EQ(bytes.end(), std::search(bytes.begin(), bytes.end(), firstData.begin(), firstData.end()))
                << e.path();
        }
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) {
            if (!p.committed) continue;
            const fs::path folder = FindChunkFolder(static_cast<int64_t>(p.record.ChunkId));
            const std::vector<char> bytes = vh::test::ReadWholeFile(
                (folder / SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(p.record.ObjectOffset >> 32)))
                    .string());
            const uint64_t end = (p.record.ObjectOffset & 0xFFFFFFFFull) + p.record.Size +
                                 PIPE_LINE_TAG_HEADER_SIZE * (static_cast<uint64_t>(p.record.TagHdrs) + 2);
            EXPECT_GE(bytes.size(), end) << "committed primary " << p.record.Id << " is not on disk";
            EXPECT_NE(SigKey(failed.signature.data()), SigKey(p.record.Signature));
        }
    }
}
