// A deduplicated backup through the mover, read back from the store's files: the chunk
// metadata file holds the chunk header block, then the stream's plain tags and one link
// per object in stream order; each new object stands framed at its link's offset in a
// container and has one container index entry; the database commits only what is on
// disk, in batches of the commit threshold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestSize.h"

namespace vh {
namespace test {
namespace {

namespace fs = std::filesystem;
constexpr int kLaidOutAf = 41;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One chunk as it lies in the store.
struct ChunkOnDisk {
    fs::path folder;
    std::string metadata;
    std::map<uint32_t, std::string> containers;   // by container number
};

class DedupBackupLayout : public DedupMoverTest {
protected:
    // Every chunk folder of the library, lowest chunk id first.
    std::vector<ChunkOnDisk> Chunks() {
        std::map<uint64_t, ChunkOnDisk> byId;
        for (size_t mp = 0; mp < dedup.disk.mountPathIds.size(); ++mp) {
            const fs::path root = site->MountPath(dedup.disk.mountPathIds[mp]).path;
            if (!fs::exists(root)) continue;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                if (!e.is_regular_file() || name.rfind("CHUNK_META_DATA_", 0) != 0 || name.find('.') != std::string::npos)
                    continue;
                ChunkOnDisk c;
                c.folder = e.path().parent_path();
                c.metadata = ReadFile(e.path());
                for (const auto& f : fs::directory_iterator(c.folder)) {
                    const std::string fn = f.path().filename().string();
                    const int n = SingleInstancer_FS::SfileNumberFromListedName(fn);
                    if (n > 0 && fn.find('.') == std::string::npos) c.containers[static_cast<uint32_t>(n)] = ReadFile(f.path());
                }
                byId[std::stoull(name.substr(16))] = c;
            }
        }
        std::vector<ChunkOnDisk> out;
        for (auto& kv : byId) out.push_back(kv.second);
        return out;
    }

    // The metadata file of a one-chunk backup of `s`: one volume block of chunk header,
    // then each plain tag as sent and one link per object, in stream order. Each link
    // names its object's size, tag count and signature; each object it stored anew stands
    // framed at the link's offset. Returns the links in order (host order).
    std::vector<SILinkHdr> CheckLayout(const ChunkOnDisk& c, const StreamBuilder& s) {
        std::vector<SILinkHdr> links;
        size_t entries = 0;
        for (const BuiltTag& t : s.Tags()) {
            if (t.header.buf_type == PL_FS_SIGNATURE) entries += SI_LINK_UNIT_SIZE;
            else if ((t.header.flags & kDedupableFlag) == 0) entries += t.PhysicalSize();
        }
        EXPECT_EQ(kBlock + entries, c.metadata.size());
        if (c.metadata.size() != kBlock + entries) return links;
        size_t pos = kBlock;
        size_t object = 0;
        for (size_t i = 0; i < s.Tags().size(); ++i) {
            const BuiltTag& t = s.Tags()[i];
            if ((t.header.flags & kDedupableFlag) != 0) continue;
            if (t.header.buf_type != PL_FS_SIGNATURE) {
                const std::vector<char> plain = StreamBuilder::Serialize(t, 0);
                const std::vector<char> stored = StreamBuilder::WithoutNextOffsets(
                    std::vector<char>(c.metadata.begin() + static_cast<std::ptrdiff_t>(pos),
                                      c.metadata.begin() + static_cast<std::ptrdiff_t>(pos + plain.size())));
                EXPECT_EQ(plain, stored) << "tag " << i;
                pos += plain.size();
                continue;
            }
            const BuiltObject& obj = s.Objects().at(object++);
            SILinkHdr link;
            EXPECT_EQ(0, ParseLinkUnit(c.metadata.data() + pos, SI_LINK_UNIT_SIZE, &link)) << "link of tag " << i;
            EXPECT_EQ(static_cast<uint32_t>(kLaidOutAf), HostHeader(c.metadata.data() + pos).afile_id);
            pos += SI_LINK_UNIT_SIZE;
            EXPECT_EQ(obj.dataSize, link.Primary.Size);
            EXPECT_EQ(obj.tagCount, link.Primary.TagHdrs);
            EXPECT_EQ(0, std::memcmp(obj.signature.data(), link.Primary.Signature, 64));
            EXPECT_EQ(link.Primary.Id, link.Secondary.PrimaryId);
            links.push_back(link);
        }
        return links;
    }

    // The object a link names, framed in its container as a restore will find it.
    void CheckFramed(const ChunkOnDisk& c, const SILinkHdr& link, const BuiltObject& obj) {
        const uint32_t container = static_cast<uint32_t>(link.Primary.ObjectOffset >> 32);
        const size_t off = static_cast<size_t>(link.Primary.ObjectOffset & 0xFFFFFFFFu);
        ASSERT_TRUE(c.containers.count(container)) << "container " << container;
        const std::string& bytes = c.containers.at(container);
        ASSERT_GE(bytes.size(), off + obj.Footprint());
        const _PIPE_LINE_TAG_HEADER start = HostHeader(bytes.data() + off);
        const _PIPE_LINE_TAG_HEADER end = HostHeader(bytes.data() + off + 96 + obj.stored.size());
        EXPECT_EQ(PL_DM_SI_START, start.buf_type);
        EXPECT_EQ(PL_DM_SI_END, end.buf_type);
        EXPECT_EQ(0u, start.buf_size);
        const std::vector<char> stored = StreamBuilder::WithoutNextOffsets(
            std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(off + 96),
                              bytes.begin() + static_cast<std::ptrdiff_t>(off + 96 + obj.stored.size())));
        EXPECT_EQ(obj.StoredFor(kLaidOutAf), stored)
            << "the object's tags as sent, in the archive file that wrote them";

    }

    // The container index entries of a chunk.
    std::vector<SSfileContainerIndexEntry> IndexEntries(const ChunkOnDisk& c) {
        return ContainerIndexEntries(c.folder.string());
    }

    // Every commit as the database saw it, and whether each committed object was then
    // whole in its container and linked from the metadata file.
    struct CommitSeen {
        size_t entries = 0;
        bool allOnDisk = true;
        bool allLinked = true;
    };
    std::vector<CommitSeen> commits;
    void WatchCommits() {
        vh::site::SetDedupCommitHook([this](uint32_t engine, const std::vector<SIDBCommitPrimaryData>& list) {
            CommitSeen seen;
            seen.entries = list.size();
            const std::vector<ChunkOnDisk> chunks = Chunks();
            for (const SIDBCommitPrimaryData& d : list) {
                vh::site::DedupPrimary p;
                bool onDisk = false, linked = false;
                if (vh::site::FindDedupPrimary(*site, engine, d.Id, p)) {
                    const uint64_t footprint = p.record.Size + 96ull * (p.record.TagHdrs + 2);
                    for (const ChunkOnDisk& c : chunks) {
                        auto it = c.containers.find(static_cast<uint32_t>(d.ObjectOffset >> 32));
                        if (it != c.containers.end() && it->second.size() >= (d.ObjectOffset & 0xFFFFFFFFu) + footprint)
                            onDisk = true;
                        for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= c.metadata.size(); ++pos) {
                            SILinkHdr link;
                            if (c.metadata.compare(pos, 7, "TAGHD01") == 0 &&
                                ParseLinkUnit(c.metadata.data() + pos, SI_LINK_UNIT_SIZE, &link) == 0 &&
                                link.Primary.Id == d.Id && link.Primary.ObjectOffset == d.ObjectOffset)
                                linked = true;
                        }
                    }
                }
                seen.allOnDisk = seen.allOnDisk && onDisk;
                seen.allLinked = seen.allLinked && linked;
            }
            commits.push_back(seen);
        });
    }
    void TearDown() override {
        vh::site::SetDedupCommitHook(nullptr);
        DedupMoverTest::TearDown();
    }

    static constexpr size_t kBlock = 64 * 1024;   // the library's volume block

    int Backup(DedupTestMover& mover, const StreamBuilder& stream, size_t bufferBytes = 20000, int afId = kLaidOutAf) {
        for (const auto& buf : stream.Buffers(bufferBytes)) {
            bool chunkClosed = false;
            unsigned long long offset = 0;
            int flags = 0;
            const int rc = mover.WritePipeLineBuffer(0, afId, buf.data(), static_cast<int>(buf.size()), chunkClosed,
                                                     offset, flags, nullptr);
            if (rc != 0) return rc;
        }
        return 0;
    }
};

// Layout of a one-chunk backup: the metadata file in stream order, each new object framed
// in a container at its link's offset ((1 << 32) | 128 for the first of the chunk), one
// index entry per new object; with "SIDBCommitThreshold" 2 a commit follows every
// second new object and the chunk close commits the rest, each only of objects whose
// bytes and links are on disk.
TEST_F(DedupBackupLayout, OneChunkInStreamOrderCommittedInPairs) {
    SetSetting("SIDBCommitThreshold", 2);
    SetSetting("MaxAsyncDedupBufQueueLen", 1);
    WatchCommits();
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
    StreamBuilder s(kLaidOutAf);
    s.FileHeader().DedupObject(3000, 1, 2).DedupObject(5000, 2).Text("plain").DedupObject(7000, 3, 3);
    s.FileHeader(0, 0, "second").DedupObject(100, 4).DedupObject(20000, 5, 4).Pad(50);
    ASSERT_EQ(0, Backup(mover, s));
    ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
    ASSERT_EQ(0, mover.Destroy(nullptr));

    const std::vector<ChunkOnDisk> chunks = Chunks();
    ASSERT_EQ(1u, chunks.size());
    const std::vector<SILinkHdr> links = CheckLayout(chunks[0], s);
    ASSERT_EQ(5u, links.size());
    EXPECT_EQ((1ull << 32) | 128u, links[0].Primary.ObjectOffset);
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        CheckFramed(chunks[0], links[i], s.Objects()[i]);
        EXPECT_EQ(i + 1, links[i].Primary.Object);
        if (i > 0) {
            EXPECT_EQ(links[i - 1].Primary.ObjectOffset + s.Objects()[i - 1].Footprint(), links[i].Primary.ObjectOffset)
                << "objects follow each other in the container";
        }
    }
    const std::vector<SSfileContainerIndexEntry> index = IndexEntries(chunks[0]);
    ASSERT_EQ(5u, index.size());
    for (size_t i = 0; i < index.size(); ++i) {
        EXPECT_EQ(links[i].Primary.Id, index[i].PrimaryId);
        EXPECT_EQ(links[i].Primary.ObjectOffset & 0xFFFFFFFFu, index[i].SFileOffset);
        EXPECT_EQ(s.Objects()[i].Footprint(), index[i].StoredSize);
    }

    ASSERT_EQ(3u, commits.size());
    EXPECT_EQ(2u, commits[0].entries);
    EXPECT_EQ(2u, commits[1].entries);
    EXPECT_EQ(1u, commits[2].entries) << "the chunk close commits the rest";
    for (const CommitSeen& c : commits) {
        EXPECT_TRUE(c.allOnDisk) << "a committed object's bytes were not in its container";
        EXPECT_TRUE(c.allLinked) << "a committed object's link was not in the metadata file";
    }
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) EXPECT_TRUE(p.committed);
}

// With the threshold 0 only the chunk close commits, all objects at once.
TEST_F(DedupBackupLayout, ThresholdZeroCommitsOnlyAtChunkClose) {
    SetSetting("SIDBCommitThreshold", 0);
    WatchCommits();
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
    StreamBuilder s(kLaidOutAf);
    s.FileHeader();
    for (uint32_t i = 0; i < 6; ++i) s.DedupObject(2000 + 100 * i, 10 + i);
    ASSERT_EQ(0, Backup(mover, s));
    EXPECT_TRUE(commits.empty());
    ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
    ASSERT_EQ(0, mover.Destroy(nullptr));
    ASSERT_EQ(1u, commits.size());
    EXPECT_EQ(6u, commits[0].entries);
    EXPECT_TRUE(commits[0].allOnDisk);
    EXPECT_TRUE(commits[0].allLinked);
}

// Besides the record count, the bytes accounted in the chunk bound a commit window: once
// more than 0xFFFFFFFF of them have gone into the chunk since its start or its last
// commit, the next completed object, new or a link to data stored before, flushes and
// commits what the chunk holds so far, and the count starts again. Below that bound
// (and the record threshold) only the chunk close commits.
TEST_F(DedupBackupLayout, BytesPastFourGiBInTheChunkCommitBeforeItCloses) {
    struct Case {
        const char* what;
        bool storedBefore;      // the stream's objects are in the store already
        uint64_t bytesBefore;   // accounted in the chunk before the stream
        bool commitsEarly;
    };
    const Case cases[] = {
        {"new objects past the bound", false, 0xFFFFFFFFull - 3000, true},
        {"new objects far past the bound", false, 0x100000000ull * 3, true},
        {"new objects below the bound", false, 0xFFFFFFFFull - 400000, false},
        {"links to stored data past the bound", true, 0xFFFFFFFFull - 3000, true},
        {"links to stored data below the bound", true, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        commits.clear();
        WatchCommits();
        // Six objects of 3000 to 6500 bytes with plain tags between them.
        const auto objects = [](int afId) {
            StreamBuilder s(afId);
            s.FileHeader();
            for (uint32_t i = 0; i < 6; ++i) s.DedupObject(3000 + 700 * i, 50 + i, 1 + i % 2).Text("between");
            return s;
        };
        const StreamBuilder s = objects(kLaidOutAf + 1);
        if (k.storedBefore) {
            DedupTestMover first;
            ASSERT_EQ(0, first.Init(Params(true), nullptr));
            ASSERT_EQ(0, CreateArchiveFile(first, kLaidOutAf + 1));
            ASSERT_EQ(0, Backup(first, s, 20000, kLaidOutAf + 1));
            ASSERT_EQ(0, first.Close(kLaidOutAf + 1, nullptr));
            ASSERT_EQ(0, first.Destroy(nullptr));
            commits.clear();
        }
        ClearCapturedLog();

        DedupTestMover mover;
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
        const StreamBuilder again = objects(kLaidOutAf);
        mover.m_ullChunkPhysicalBytes = k.bytesBefore;
        ASSERT_EQ(0, Backup(mover, again));
        const size_t early = LogCount("Going to commit info in DDB");
        if (k.commitsEarly) {
            EXPECT_GE(early, 1u) << "no commit before the chunk closed";
            EXPECT_LT(mover.m_ullChunkPhysicalBytes, 0xFFFFFFFFull) << "the count starts again after the commit";
            if (!k.storedBefore) {
                ASSERT_FALSE(commits.empty());
                EXPECT_TRUE(commits[0].allOnDisk);
                EXPECT_TRUE(commits[0].allLinked);
            }
        } else {
            EXPECT_EQ(0u, early);
            EXPECT_TRUE(commits.empty());
        }
        ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
        ASSERT_EQ(0, mover.Destroy(nullptr));
        EXPECT_EQ(early + 1, LogCount("Going to commit info in DDB")) << "the close commits the rest";
        EXPECT_EQ(0u, mover.m_ullChunkPhysicalBytes);
        if (!k.storedBefore) {
            size_t entries = 0;
            for (const auto& c : commits) entries += c.entries;
            EXPECT_EQ(6u, entries) << "every new object committed once";
        }
    }
}

// The same object twice inside one commit window: the first is not yet visible to the
// database, so the second is stored as a primary of its own; both links are written and
// each names its own stored copy. After the commit the same data links to a stored copy
// and adds nothing to the containers.
TEST_F(DedupBackupLayout, SameObjectTwiceInsideOneCommitWindow) {
    SetSetting("SIDBCommitThreshold", 2);
    SetSetting("MaxAsyncDedupBufQueueLen", 1);
    WatchCommits();
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
    StreamBuilder s(kLaidOutAf);
    s.FileHeader().DedupObject(4000, 7, 2).DedupObject(4000, 7, 2).DedupObject(4000, 7, 2);
    ASSERT_EQ(0, Backup(mover, s));
    ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
    ASSERT_EQ(0, mover.Destroy(nullptr));

    const std::vector<ChunkOnDisk> chunks = Chunks();
    ASSERT_EQ(1u, chunks.size());
    const std::vector<SILinkHdr> links = CheckLayout(chunks[0], s);
    ASSERT_EQ(3u, links.size());
    EXPECT_NE(links[0].Primary.Id, links[1].Primary.Id);
    EXPECT_NE(links[0].Primary.ObjectOffset, links[1].Primary.ObjectOffset);
    for (size_t i = 0; i < 3; ++i) CheckFramed(chunks[0], links[i], s.Objects()[i]);
    EXPECT_TRUE(links[2].Primary.Id == links[0].Primary.Id || links[2].Primary.Id == links[1].Primary.Id)
        << "the third names a committed copy";
    EXPECT_EQ(2u, IndexEntries(chunks[0]).size());
    size_t containerBytes = 0;
    for (const auto& kv : chunks[0].containers) containerBytes += kv.second.size();
    EXPECT_EQ(128 + 2 * s.Objects()[0].Footprint(), containerBytes);
}

// The archive manager's close record of a deduplicated chunk: the archive file is
// marked single-instanced in the container layout (not cloud), and its metadata sizes
// hold the links and framing of its new objects plus the container index, the links of
// its known objects plus the chunk metadata index.
TEST_F(DedupBackupLayout, CloseRecordCarriesDedupFlagsAndIndexSizes) {
    SetSetting("SIDBCommitThreshold", 2);
    SetSetting("MaxAsyncDedupBufQueueLen", 1);
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
    const int64_t chunkId = mover.m_chunkInfo.getChunkId();
    StreamBuilder s(kLaidOutAf);
    s.FileHeader().DedupObject(3000, 1).DedupObject(3000, 2).DedupObject(3000, 1);
    ASSERT_EQ(0, Backup(mover, s));
    ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
    ASSERT_EQ(0, mover.Destroy(nullptr));

    const std::vector<ChunkOnDisk> chunks = Chunks();
    ASSERT_EQ(1u, chunks.size());
    const uint64_t containerIdx = fs::file_size(chunks[0].folder / "SFILE_CONTAINER.idx");
    const uint64_t metadataIdx =
        fs::file_size(chunks[0].folder / ("CHUNK_META_DATA_" + std::to_string(chunkId) + ".idx"));
    const std::string expected = "[CloseChunkInfo] ArchFileId [41], Primary Objects [2], Size [" +
                                 std::to_string(2 * (3000 + 96)) + "], Metadata Size [" +
                                 std::to_string(2 * (304 + 192) + containerIdx) + "]Secondary Objects [1], Size [" +
                                 std::to_string(3000 + 96) + "], Metadata Size [" + std::to_string(304 + metadataIdx) +
                                 "]";
    EXPECT_TRUE(LogContains(expected)) << expected;

    const auto records = site->ChunkArchiveFiles(chunkId);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0x14u, records[0].flags & 0x214u) << "single-instanced, container layout, not cloud";
}

// An object above what a link can describe (more than 2 MiB of data) is refused when its
// signature arrives: the database is not asked and no container is written. One of
// exactly 2 MiB is stored, and so is one in however many tags its dedup block holds
// (here blocks of 8 and 16 MiB): a link carries any tag count.
TEST_F(DedupBackupLayout, ObjectAboveTheLinkLimitIsRefusedAtItsSignature) {
    struct Case {
        uint64_t size;
        size_t tags;
        uint64_t dedupBlock;
    };
    std::vector<Case> cases = {Case{0x200000ull, 40, 8ull << 20}, Case{0x200001ull, 40, 8ull << 20},
                               Case{0x100000ull, 0x10000, 8ull << 20}, Case{0x100010ull, 0x10001, 8ull << 20}};
    if (vh::test::FullSize()) {
        // Twice as many tags again: minutes under the sanitizers, which the rows above
        // already take past the old bound of 65,536 tags.
        cases.push_back(Case{0x200000ull, 0x20000, 16ull << 20});
        cases.push_back(Case{0x200001ull, 0x20000, 16ull << 20});
    }
    for (const Case c : cases) {
        const uint64_t size = c.size;
        const bool refused = size > 0x200000;
        SCOPED_TRACE(std::to_string(size) + " bytes in " + std::to_string(c.tags) + " tags");
        TearDown();
        SetUp();
        ClearCapturedLog();
        // Dedup blocks large enough for the object's tag headers.
        SetSetting("MaxAsyncDedupBufSize", c.dedupBlock);
        DedupTestMover mover;
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
        StreamBuilder s(kLaidOutAf);
        s.FileHeader().DedupObject(size, 3, c.tags);
        const int rc = Backup(mover, s);
        size_t queries = 0;
        for (const std::string& call : vh::site::DedupCalls(*site, kEngineId))
            queries += call.find("ueryAndInsert") != std::string::npos ? 1 : 0;
        if (!refused) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(1u, queries);
            ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
            const std::vector<ChunkOnDisk> chunks = Chunks();
            ASSERT_EQ(1u, chunks.size());
            const std::vector<SILinkHdr> links = CheckLayout(chunks[0], s);
            ASSERT_EQ(1u, links.size());
            CheckFramed(chunks[0], links[0], s.Objects()[0]);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_TRUE(LogContains("Got invalid link params: Id [0], ChnkId [" +
                                    std::to_string(mover.m_chunkInfo.getChunkId()) + "], Size [" + std::to_string(size) +
                                    "], Tag [" + std::to_string(c.tags) + "]"));
            EXPECT_EQ(DataMoverSingleInstancer::SI_ERR_INVALID_LINK_PARAMS, mover.getErrorCode());
            EXPECT_EQ(0u, queries) << "the database was not asked";
            for (const ChunkOnDisk& c : Chunks()) EXPECT_TRUE(c.containers.empty());
        }
        mover.Destroy(nullptr);
    }
}

// A backup over several chunks (a small chunk size): each chunk's metadata file starts
// with its own header block, object numbers start again at 1, the first object of each
// fresh chunk sits right after its container's header, and the links of all chunks
// name the stream's objects in order.
TEST_F(DedupBackupLayout, EachFreshChunkStartsItsObjectsAgain) {
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    ASSERT_EQ(0, CreateArchiveFile(mover, kLaidOutAf));
    mover.m_iMaxChunkSize = 40000;
    StreamBuilder s(kLaidOutAf);
    s.FileHeader();
    for (uint32_t i = 0; i < 6; ++i) s.DedupObject(15000, 20 + i, 2).Text("between");
    ASSERT_EQ(0, Backup(mover, s));
    ASSERT_EQ(0, mover.Close(kLaidOutAf, nullptr));
    ASSERT_EQ(0, mover.Destroy(nullptr));

    const std::vector<ChunkOnDisk> chunks = Chunks();
    ASSERT_GE(chunks.size(), 2u);
    size_t object = 0;
    for (const ChunkOnDisk& c : chunks) {
        SCOPED_TRACE(c.folder.string());
        ASSERT_GT(c.metadata.size(), kBlock);
        uint32_t number = 0;
        const int walked = WalkConcatenatedTags(c.metadata.data() + kBlock, c.metadata.size() - kBlock,
                                                [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                                                    if (h.buf_type != PL_DM_SI_LINK) return true;
                                                    SILinkHdr link;
                                                    EXPECT_EQ(0, ParseLinkRecord(data, 208, &link));
                                                    EXPECT_EQ(++number, link.Primary.Object);
                                                    if (number == 1) {
                                                        EXPECT_EQ((1ull << 32) | 128u, link.Primary.ObjectOffset);
                                                    }
                                                    if (object < s.Objects().size())
                                                        CheckFramed(c, link, s.Objects()[object]);
                                                    ++object;
                                                    return true;
                                                });
        EXPECT_GT(walked, 0);
        EXPECT_EQ(number, IndexEntries(c).size());
    }
    EXPECT_EQ(6u, object);
}

}  // namespace
}  // namespace test
}  // namespace vh
