// Index access of the deduplicated store: lookups in the chunk metadata index in both
// entry layouts, the file header that follows an offset, adds to both indexes, the walk
// of the container index with its retries and recovery, and the container sizes of a
// chunk on cloud storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/TlAssert.h"
#include "platform/fs/CallLog.h"
#include "platform/util/KoSleep.h"
#include "tests/MediaFileSystem/SIStoreWriterFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

// Lays index files into a chunk folder with the index classes themselves, then has store probes
// look up, add to or walk them. Reader and MakeWriter give a probe without a preceding Create, so
// the tests set its paths and index state by hand. The adds go the other way: the probe writes,
// its index is closed, and a second probe reads the file back. Failures are injected by path and
// judged by return codes, log lines, fault hits and recorded pauses. The cloud fixture builds on
// the same reader but points it at a folder that plays the remote root.
constexpr unsigned long long kChunk = 9;

// Owns the folder of chunk 9 and the paths of its two indexes. No index file exists after SetUp; a
// test lays the one it needs, so a missing index is the starting state.
class SIStoreIndex : public SIStoreWriter {
protected:
    void SetUp() override {
        SIStoreWriter::SetUp();
        // Drops the pauses recorded by earlier tests, since the walk tests count them.
        vh::KoSleepClear();
        chunkFolder = ChunkFolder(kChunk);
        ASSERT_EQ(0, ::mkdir(chunkFolder.c_str(), 0770));
        metaPath = chunkFolder + "/" + SingleInstancer_FS::GetChunkMetadataName(kChunk);
        sfileIdxPath = chunkFolder + "/SFILE_CONTAINER.idx";
    }
    void TearDown() override {
        // One test switches the call log on and does not switch it off. Doing it here also covers
        // a test that an assertion ended early.
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        SIStoreWriter::TearDown();
    }

    // A reader of chunk 9 as the open for reading leaves it: paths set, the chunk
    // metadata index of `version` found (-1: none could be read).
    std::unique_ptr<SIIndexProbe> Reader(int version) {
        std::unique_ptr<SIIndexProbe> store = MakeWriter(2);
        store->SetChunkDirName(chunkFolder);
        store->MetaDataPath() = metaPath;
        store->MetaDataIdxPath() = metaPath + ".idx";
        // State 1 means the index is there to be used. Elsewhere in these tests -1 stands for not
        // attempted yet, 0 for a chunk opened without one, and 2 for one that could not be
        // created.
        store->MDIdxState() = 1;
        store->MDIdxVersion() = version;
        return store;
    }

    // The chunk metadata index with keys 100, 1000 and 5000 in the 80-byte layout
    // (version 4) or the 32-byte layout (version 2).
    void LayChunkMetaDataIndex(bool oldLayout) {
        CFSInitParams params;
        if (oldLayout) {
            CChunkMetaDataIndexFile90 idx(nullptr, &params);
            ASSERT_FALSE(idx.Create(metaPath + ".idx", CChunkMetaDataIndexFile90::Options(false, true, false)).IsError());
            // The keys are in rising order, as the index refuses an entry whose key does not rise.
            for (uint64_t key : kKeys) {
                SChunkMetaDataIndexEntry90 e;
                e.AFileOffset = key;
                e.MetaOffset = MetaOffsetOf(key);
                // Only the 32-byte layout is given this field here. Being key + 1, it differs from
                // the key and from the metadata offset, so a mixed-up field shows in the lookup
                // checks.
                e.DataOffset = key + 1;
                ASSERT_FALSE(idx.AddEntry(&e).IsError());
            }
            ASSERT_FALSE(idx.Close().IsError());
            return;
        }
        CChunkMetaDataIndexFile idx(nullptr, &params);
        ASSERT_FALSE(idx.Create(metaPath + ".idx").IsError());
        for (uint64_t key : kKeys) {
            SChunkMetaDataIndexEntry e;
            e.AFileOffset = key;
            e.MetaOffset = MetaOffsetOf(key);
            ASSERT_FALSE(idx.AddEntry(&e).IsError());
        }
        ASSERT_FALSE(idx.Close().IsError());
    }

    // A container index of objects 1, 2 and 3 (with a filler entry between 2 and 3).
    void LayContainerIndex() {
        CFSInitParams params;
        CSfileContainerIndexFile idx(nullptr, &params);
        ASSERT_FALSE(idx.Create(sfileIdxPath).IsError());
        // The entries are numbered 1, 2, 20 and 23. Number 20 is the filler, which a walk has to
        // pass over, so the walks expect 1, 2 and 23.
        for (uint64_t object : {1, 2, 20, 3 + 20}) {
            SSfileContainerIndexEntry e = ContainerEntry(object);
            if (object == 20) e.Filler = 1;
            ASSERT_FALSE(idx.AddEntry(&e).IsError());
        }
        ASSERT_FALSE(idx.Close().IsError());
    }
    // Derives the whole entry from the object number, so a test can rebuild what it should read
    // back. Object 23 gets file offset 4096 * 11 = 45056, container offset 23128, stored size 311
    // and container 1 + 2 = 3.
    static SSfileContainerIndexEntry ContainerEntry(uint64_t object) {
        SSfileContainerIndexEntry e;
        e.AFileOffset = 4096 * (object / 2);
        e.ObjectNumber = object;
        e.SFileOffset = 128 + 1000 * object;
        e.StoredSize = 192 + 96 + object;
        e.PrimaryId = 0x700000000ull + object;
        e.SFileNumber = 1 + static_cast<uint32_t>(object / 10);
        e.Flags = 1;
        return e;
    }

    // Every open of the container index is refused as a lock held by another process
    // refuses it: a failure that does not mark the chunk bad. The fault's id.
    static int RefuseContainerIndexOpens() {
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Open;
        f.pathPart = "SFILE_CONTAINER.idx";
        // Matches only paths that end in the index name, so a \".compact2\" copy beside it is not
        // refused by this fault.
        f.pathEnds = true;
        f.times = -1;
        f.errNo = EACCES;
        return vh::fs::InjectFault(f);
    }

    // Gives 311, 3011 and 15011 for the three keys, so a lookup that returned the key or a
    // neighbour's offset would be noticed.
    static uint64_t MetaOffsetOf(uint64_t key) { return key * 3 + 11; }
    static constexpr uint64_t kKeys[3] = {100, 1000, 5000};

    std::string chunkFolder;
    std::string metaPath;
    std::string sfileIdxPath;
};

// The range-for loops bind a reference to the array, which before C++17 requires this definition
// outside the class. From C++17 on it is redundant but still allowed.
constexpr uint64_t SIStoreIndex::kKeys[3];

// ---------------------------------------------------------------------------------------
// Lookups in the chunk metadata index.

TEST_F(SIStoreIndex, SearchTableInBothLayouts) {
    struct Case {
        const char* what;
        uint64_t key;
        int exact;            // SearchChunkMetaDataIndex
        int next;             // SearchNextChunkMetaDataIndex
        uint64_t nextKey;     // key of the entry SearchNext returns
    };
    // The exact lookup gives 0 for a hit and 1 for a miss. The next lookup wants a key strictly
    // greater than the one given: 1000 leads to 5000 and not to itself, 50 leads to 100, and 5000
    // or more gives -2 because nothing follows.
    const Case cases[] = {
        {"a key in the index", 1000, 0, 0, 5000},
        {"between two keys", 1001, 1, 0, 5000},
        {"the last key: nothing follows", 5000, 0, -2, 0},
        {"past the last key", 9000, 1, -2, 0},
        {"before the first key", 50, 1, 0, 100},
        {"the first key", 100, 0, 0, 1000},
    };
    for (bool oldLayout : {false, true}) {
        SCOPED_TRACE(oldLayout ? "32-byte entries, version 2" : "80-byte entries, version 4");
        ::unlink((metaPath + ".idx").c_str());
        // The previous layout's file was removed just before, so each round looks only at entries
        // of its own layout.
        LayChunkMetaDataIndex(oldLayout);
        std::unique_ptr<SIIndexProbe> store = Reader(oldLayout ? 2 : 4);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Both layouts answer alike through their own pair of lookups.
            auto check = [&](auto exactLookup, auto nextLookup, auto entry) {
                // The entry argument serves only to pass the layout's type. Each lookup gets a new
                // object, so a value left by the exact lookup cannot satisfy the check on the next
                // one.
                decltype(entry) e;
                // A fatal assertion inside the lambda leaves only the lambda, so the file header
                // checks below still run for the case.
                ASSERT_EQ(c.exact, exactLookup(c.key, e));
                if (c.exact == 0) { EXPECT_EQ(MetaOffsetOf(c.key), e.MetaOffset); }
                decltype(entry) n;
                ASSERT_EQ(c.next, nextLookup(c.key, n));
                if (c.next == 0) { EXPECT_EQ(c.nextKey, n.AFileOffset); }
            };
            SIIndexProbe& s = *store;
            if (oldLayout) {
                check([&](uint64_t k, SChunkMetaDataIndexEntry90& e) { return s.SearchChunkMetaDataIndex90(k, e); },
                      [&](uint64_t k, SChunkMetaDataIndexEntry90& e) { return s.SearchNextChunkMetaDataIndex90(k, e); },
                      SChunkMetaDataIndexEntry90());
            } else {
                check([&](uint64_t k, SChunkMetaDataIndexEntry& e) { return s.SearchChunkMetaDataIndex(k, e); },
                      [&](uint64_t k, SChunkMetaDataIndexEntry& e) { return s.SearchNextChunkMetaDataIndex(k, e); },
                      SChunkMetaDataIndexEntry());
            }
            // The file header after an offset, in the layout the index version selects.
            bool found = true;
            ChunkMetaDataIndexEntry pos;
            ASSERT_EQ(c.next, store->GetNextFileHdrOffset(c.key, found, pos));
            // The flag starts out true, so a miss passes only if the call itself sets it to false.
            EXPECT_EQ(c.next == 0, found);
            if (c.next == 0) {
                EXPECT_EQ(c.nextKey, pos.ullAFileOffset);
                EXPECT_EQ(MetaOffsetOf(c.nextKey), pos.ullMetaDataOffset);
                // The third value comes from the data offset of the 32-byte entry, for example
                // 5001 for key 5000. The 80-byte entries yield 0.
                EXPECT_EQ(oldLayout ? c.nextKey + 1 : 0u, pos.ullValue3);
            }
        }
    }
}

// A chunk without an index, or a store outside dedup-device mode, is no error: the result is 0 and
// only the flag says that nothing was found. A caller that tests the result alone would go on to
// use a position that was never filled. An unknown index version does fail, with -1.
TEST_F(SIStoreIndex, NextFileHeaderWithoutAnIndexOrItsVersion) {
    LayChunkMetaDataIndex(false);
    struct Case {
        const char* what;
        bool device;
        int state;
        int version;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"chunk opened without a chunk metadata index", true, 0, -1, 0,
         "Chunk Meta Data Index file is not present. m_bTLSIDevice [1]."},
        {"outside dedup-device mode", false, 1, 4, 0, "Chunk Meta Data Index file is not present. m_bTLSIDevice [0]."},
        {"index whose header gave no version", true, 1, -1, -1, "Unable to find Chunk Meta Data Index file version."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCapturedLog();
        // Reader sets the state to 1 and the device mode is whatever the writer fixture gave, so
        // the case's own values have to be put in afterwards.
        std::unique_ptr<SIIndexProbe> store = Reader(c.version);
        store->TLSIDevice() = c.device;
        store->MDIdxState() = c.state;
        bool found = true;
        ChunkMetaDataIndexEntry pos;
        EXPECT_EQ(c.result, store->GetNextFileHdrOffset(100, found, pos));
        EXPECT_FALSE(found);
        EXPECT_EQ(1u, LogCount(c.line));
    }
}

TEST_F(SIStoreIndex, LookupsOpenTheIndexOnceAndKeepItOpen) {
    LayChunkMetaDataIndex(false);
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    // The path is rebuilt from the metadata file's path, whatever the object held.
    store->MetaDataIdxPath() = "/nowhere.idx";
    // Cleared before it is switched on, so the opens made while laying the index do not enter the
    // count.
    vh::fs::CallLog::Clear();
    vh::fs::CallLog::Enable(true);
    SChunkMetaDataIndexEntry e;
    for (uint64_t key : kKeys) ASSERT_EQ(0, store->SearchChunkMetaDataIndex(key, e));
    ASSERT_EQ(0, store->SearchNextChunkMetaDataIndex(100, e));
    // Four lookups, three exact and one for the next key, share a single open. They go through the
    // same index object, which stays valid afterwards.
    EXPECT_EQ(1u, vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, ".idx").size());
    EXPECT_EQ(metaPath + ".idx", store->MetaDataIdxPath());
    EXPECT_TRUE(store->MetaIdx().IsValid());
}

TEST_F(SIStoreIndex, LookupFailuresAndTheirResults) {
    // No index at all: the open fails. The exact lookup classifies the failure (the file
    // is missing on a reachable mount path: the chunk is bad); the others answer -1.
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    SChunkMetaDataIndexEntry e;
    SChunkMetaDataIndexEntry90 e90;
    // With no index file the answer is -1, which sets this apart from the 1 of a key that is
    // merely absent from a readable index.
    EXPECT_EQ(-1, store->SearchChunkMetaDataIndex(100, e));
    EXPECT_EQ(1u, LogCount("SingleInstancer_FS::SearchChunkMetaDataIndex: Cannot open the chunk metadata index file [" +
                           metaPath + ".idx]"));
    EXPECT_NE(0, store->MediaFSGetLastError());
    EXPECT_EQ(-1, store->SearchChunkMetaDataIndex90(100, e90));
    EXPECT_EQ(-1, store->SearchNextChunkMetaDataIndex(100, e));
    EXPECT_EQ(-1, store->SearchNextChunkMetaDataIndex90(100, e90));
    // Both next lookups, one per layout, log under the same name, hence two lines.
    EXPECT_EQ(2u, LogCount("SingleInstancer_FS::GetNextEntry: Cannot open the chunk metadata index file"));

    // A read that fails with a device error is not the chunk's fault: -2.
    LayChunkMetaDataIndex(false);
    std::unique_ptr<SIIndexProbe> other = Reader(4);
    // Shows that the index just laid is readable, so the failure further down is due to the fault
    // alone.
    ASSERT_EQ(0, other->SearchChunkMetaDataIndex(100, e));
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Read;
    f.pathPart = ".idx";
    // No hit limit: a read that is tried again fails as well.
    f.times = -1;
    f.errNo = EACCES;
    vh::fs::InjectFault(f);
    ClearCapturedLog();
    // A key the search has not read yet, on a page not cached.
    std::unique_ptr<SIIndexProbe> third = Reader(4);
    // -2 and not -1: the failure says nothing about the chunk's own state, so callers have to keep
    // the two apart.
    EXPECT_EQ(-2, third->SearchChunkMetaDataIndex(5000, e));
    // The fault can strike while the index is being opened or while it is being searched, so
    // either log line is accepted.
    EXPECT_TRUE(LogContains("SingleInstancer_FS::SearchChunkMetaDataIndex: Cannot open the chunk metadata index file") ||
                LogContains("Cannot search the index entry for offset [5000]"));
}

// ---------------------------------------------------------------------------------------
// Adds.

TEST_F(SIStoreIndex, FirstAddCreatesTheChunkMetadataIndex) {
    std::unique_ptr<SIIndexProbe> store = MakeWriter(1);
    store->SetChunkDirName(chunkFolder);
    store->MetaDataPath() = metaPath;
    store->MetaDataIdxPath() = metaPath + ".idx";
    // From state -1 the first add creates the index file; the adds after it find state 1 and go on
    // with the same file.
    store->MDIdxState() = -1;
    unsigned long long size = 1;
    // The size starts at 1 to show that the call writes it. Before the first add there is no file,
    // and that counts as size 0 and not as an error.
    ASSERT_FALSE(store->GetChunkMetadataIndexSize(size).IsError());
    EXPECT_EQ(0u, size);
    for (uint64_t key : kKeys) {
        SChunkMetaDataIndexEntry e;
        e.AFileOffset = key;
        e.MetaOffset = MetaOffsetOf(key);
        ASSERT_EQ(0, store->AddChunkMetaDataIndexEntry(e));
    }
    EXPECT_EQ(1, store->MDIdxState());
    EXPECT_TRUE(store->ChunkMetaDataIndexExists());
    ASSERT_FALSE(store->GetChunkMetadataIndexSize(size).IsError());
    // 512 + 240 = 752 bytes. Six entries take 480 of a 512-byte block, so the three here fit into
    // the first block and no padding comes between them.
    EXPECT_EQ(512u + 80u * 3, size);  // aligned layout: header block, six entries a block

    // A key that does not rise fails the add.
    SChunkMetaDataIndexEntry low;
    // Key 10 comes after 5000. The add fails with -1, unlike an add to an index that could not be
    // created, which returns 0.
    low.AFileOffset = 10;
    EXPECT_EQ(-1, store->AddChunkMetaDataIndexEntry(low));
    EXPECT_EQ(1u, LogCount("SingleInstancer_FS::AddChunkMetaDataIndexEntry: Cannot add entry into the chunk metadata "
                           "index file"));
    // Closed before the second probe opens the file, so the lookup below reads what is on disk.
    ASSERT_FALSE(store->MetaIdx().Close().IsError());

    // The file is the chunk's index in the layout of version 4.
    std::unique_ptr<SIIndexProbe> reader = Reader(4);
    SChunkMetaDataIndexEntry found;
    ASSERT_EQ(0, reader->SearchChunkMetaDataIndex(1000, found));
    EXPECT_EQ(MetaOffsetOf(1000), found.MetaOffset);
    struct stat st;
    ASSERT_EQ(0, ::stat((metaPath + ".idx").c_str(), &st));
    // The mask keeps only the permission bits for others; the owner and group bits are not checked
    // here.
    EXPECT_EQ(0u, st.st_mode & 0007) << "nothing for everyone";
}

TEST_F(SIStoreIndex, FailedIndexCreateLeavesAddsReturningZeroWithOneLogLine) {
    std::unique_ptr<SIIndexProbe> store = MakeWriter(1);
    store->SetChunkDirName(chunkFolder);
    store->MetaDataPath() = metaPath;
    store->MetaDataIdxPath() = metaPath + ".idx";
    store->MDIdxState() = -1;
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Open;
    f.pathPart = ".idx";
    f.pathEnds = true;
    f.errNo = ENOSPC;
    const int id = vh::fs::InjectFault(f);
    for (uint64_t key : kKeys) {
        SChunkMetaDataIndexEntry e;
        e.AFileOffset = key;
        // The adds report success although nothing is stored, so a missing index does not stop the
        // writer. The state is the only thing that tells the caller.
        EXPECT_EQ(0, store->AddChunkMetaDataIndexEntry(e));
    }
    // Three adds, one open. The first failure sets state 2, and the later adds see it and do not
    // try the file again, which also keeps the log to one line.
    EXPECT_EQ(1u, vh::fs::FaultHits(id));
    EXPECT_EQ(2, store->MDIdxState());
    EXPECT_FALSE(store->ChunkMetaDataIndexExists() && store->MetaIdx().IsValid());
    EXPECT_EQ(1u, LogCount("SingleInstancer_FS::AddChunkMetaDataIndexEntry: Cannot create index file [" + metaPath +
                           ".idx], error="));
    struct stat st;
    // The failed create leaves no file behind that a later reader could take for an index.
    EXPECT_NE(0, ::stat((metaPath + ".idx").c_str(), &st));
}

TEST_F(SIStoreIndex, ContainerIndexAddStampsTheCurrentContainer) {
    std::unique_ptr<SIIndexProbe> store = MakeWriter(1);
    store->SetChunkDirName(chunkFolder);
    ASSERT_FALSE(store->SFileIdx().Create(sfileIdxPath).IsError());
    // The entry is passed in with container 99 and comes back with 7. The store overwrites the
    // number in the caller's own entry, so a value set by the caller has no effect.
    store->CurSFileNumber() = 7;
    SSfileContainerIndexEntry e = ContainerEntry(1);
    e.SFileNumber = 99;
    ASSERT_EQ(0, store->AddSfileContainerIndexEntry(e));
    EXPECT_EQ(7u, e.SFileNumber);
    unsigned long long size = 0;
    ASSERT_FALSE(store->GetSfileContainerIndexSize(size).IsError());
    // A 512-byte header and one entry of 56 bytes make 568.
    EXPECT_EQ(512u + 56u, size);

    // A key that does not rise is refused by the index.
    SSfileContainerIndexEntry same = ContainerEntry(1);
    EXPECT_EQ(-1, store->AddSfileContainerIndexEntry(same));
    EXPECT_EQ(1u, LogCount("SingleInstancer_FS::AddSfileContainerIndexEntry: Cannot write to index file, error="));
    ASSERT_FALSE(store->SFileIdx().Close().IsError());

    std::unique_ptr<SIIndexProbe> reader = Reader(4);
    long pos = -1;
    SSfileContainerIndexEntry back;
    // The number read back is the stamped 7, so the stamp was applied before the entry was written
    // and not merely to the caller's copy.
    ASSERT_EQ(0, reader->GetFirstSfileContainerIndexEntry(&pos, back));
    EXPECT_EQ(7u, back.SFileNumber);
    EXPECT_EQ(1u, back.ObjectNumber);
}

// The container index has to be opened before anything is added. Unlike the metadata index, it is
// not created by the first add: the call trips an assertion, sets the last error and returns -1.
TEST_F(SIStoreIndex, ContainerIndexAddOnAClosedIndexFails) {
    std::unique_ptr<SIIndexProbe> store = MakeWriter(1);
    store->SetChunkDirName(chunkFolder);
    store->SFileIdxPath() = sfileIdxPath;
    // The counter runs across tests, so it is reset for the check of exactly one failure.
    vh::base::ResetTlAssertFailureCount();
    SSfileContainerIndexEntry e = ContainerEntry(1);
    EXPECT_EQ(-1, store->AddSfileContainerIndexEntry(e));
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    EXPECT_TRUE(LogContains("The container index is not open; object [1] gets no entry"));
    EXPECT_NE(0, store->MediaFSGetLastError());
    struct stat st;
    // The path was set on the probe, yet no file may appear there.
    EXPECT_NE(0, ::stat(sfileIdxPath.c_str(), &st));
}

// ---------------------------------------------------------------------------------------
// The walk of the container index.

TEST_F(SIStoreIndex, WalkOfThreeEntries) {
    LayContainerIndex();
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    long pos = 5;
    SSfileContainerIndexEntry e;
    // Asking for the next entry before the first one finds no open index. The result is -1, and
    // position -2 marks the index as not open, whatever position was passed in.
    EXPECT_EQ(-1, store->GetNextSfileContainerIndexEntry(&pos, e));
    EXPECT_EQ(-2, pos);

    pos = -1;
    std::vector<uint64_t> objects;
    int rc = store->GetFirstSfileContainerIndexEntry(&pos, e);
    // A walk starts with GetFirst, which opens the index, and goes on with GetNext while the
    // result is 0. A result of 1 is the normal end and puts the position back to -1; negative
    // results are failures.
    while (rc == 0) {
        // Rebuilt from the object number just read, so each field is checked against the entry as
        // it was laid down.
        const SSfileContainerIndexEntry want = ContainerEntry(e.ObjectNumber);
        EXPECT_EQ(want.SFileOffset, e.SFileOffset);
        EXPECT_EQ(want.SFileNumber, e.SFileNumber);
        EXPECT_EQ(want.PrimaryId, e.PrimaryId);
        EXPECT_EQ(want.AFileOffset, e.AFileOffset);
        EXPECT_EQ(want.StoredSize, e.StoredSize);
        objects.push_back(e.ObjectNumber);
        rc = store->GetNextSfileContainerIndexEntry(&pos, e);
    }
    EXPECT_EQ(1, rc);
    EXPECT_EQ(-1, pos);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 23}), objects);
    // Two attempts are used when the settings say nothing else.
    EXPECT_EQ(1u, LogCount("GetFirstSfileIdxEnt: SfileIdx open attemps = 2"));
    // The probe open of the index answers what the walk found.
    EXPECT_EQ(0, store->TryOpeningSFileContainerIndex());
}

TEST_F(SIStoreIndex, WalkOfAChunkWhoseIndexTheChunkLockLeftEmpty) {
    { std::ofstream(sfileIdxPath.c_str()); }
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    ClearCapturedLog();
    long pos = -1;
    SSfileContainerIndexEntry e;
    // A 0-byte index gives the result of a finished walk at once. It is neither repaired nor
    // retried, so the walk costs no pause.
    EXPECT_EQ(1, store->GetFirstSfileContainerIndexEntry(&pos, e));
    EXPECT_EQ(-1, pos);
    EXPECT_EQ(1u, LogCount("Cannot open Sfile idx file [" + sfileIdxPath + "]"));
    EXPECT_FALSE(LogContains("Cannot recover SfileIdx"));
    EXPECT_FALSE(LogContains("Reattempting impersonation"));
    EXPECT_EQ(0u, vh::KoSleepCount());
}

TEST_F(SIStoreIndex, AFailedRecoveryEndsTheWalkAtOnce) {
    LayContainerIndex();
    // Refuses the index itself, while the fault below hits only the existence test of the copy.
    // Recovery can then neither use the copy nor rule it out.
    const int open = RefuseContainerIndexOpens();
    // A compacted copy whose presence cannot even be tested: recovery cannot repair.
    { std::ofstream(sfileIdxPath + ".compact2") << "partial"; }
    vh::fs::FsFault g;
    g.op = vh::fs::FsOp::Exists;
    g.pathPart = ".compact2";
    g.times = -1;
    g.errNo = EIO;
    vh::fs::InjectFault(g);
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    long pos = -1;
    SSfileContainerIndexEntry e;
    const int rc = store->GetFirstSfileContainerIndexEntry(&pos, e);
    // Either failure code is accepted; what matters is that the walk does not report a normal end.
    EXPECT_TRUE(rc == -1 || rc == -2) << rc;
    // A single open: after a failed recovery the remaining attempts are not used.
    EXPECT_EQ(1u, vh::fs::FaultHits(open));
    EXPECT_EQ(1u, LogCount("GetFirstSfileIdxEnt: Cannot recover SfileIdx [" + sfileIdxPath + "], SysErr=0, Err=["));
    EXPECT_FALSE(LogContains("Reattempting impersonation"));
    EXPECT_FALSE(store->SFileIdx().IsValid());
    // The failed start left no open index, so the walk cannot be continued either.
    EXPECT_EQ(-1, store->GetNextSfileContainerIndexEntry(&pos, e));
}

TEST_F(SIStoreIndex, OpenRetriesPauseFiveSecondsBetweenAttempts) {
    LayContainerIndex();
    const int id = RefuseContainerIndexOpens();
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    long pos = -1;
    SSfileContainerIndexEntry e;
    // Two attempts are allowed. The first open fails and its attempt is given back after the
    // recovery, the second fails and is followed by the pause, and the third fails and ends the
    // walk with -2.
    EXPECT_EQ(-2, store->GetFirstSfileContainerIndexEntry(&pos, e));
    // The first failure runs the recovery, which finds nothing to do and gives the attempt
    // back; so three opens, with one pause between the second and the third.
    EXPECT_EQ(3u, vh::fs::FaultHits(id));
    EXPECT_EQ(3u, LogCount("GetFirstSfileIdxEnt: Cannot open Sfile idx file [" + sfileIdxPath + "], SysErr=0, Err=["));
    EXPECT_EQ(1u, LogCount("GetFirstSfileIdxEnt: Reattempting impersonation for " + chunkFolder));
    unsigned pauses = 0;
    for (const vh::KoSleepCall& s : vh::KoSleepCalls()) {
        // Other code may pause as well, so only the pauses recorded for the index source file are
        // counted.
        if (s.file.find("SingleInstancerFSIndex") == std::string::npos) continue;
        EXPECT_EQ(5000u, s.ms);
        ++pauses;
    }
    EXPECT_EQ(1u, pauses);
    EXPECT_FALSE(store->SFileIdx().IsValid());
}

TEST_F(SIStoreIndex, AnIndexLeftMidCompactionIsRecoveredAndWalked) {
    // A compaction of the container index that committed (the original deleted) but
    // stopped before its copy took the original's name.
    LayContainerIndex();
    // Renaming the finished index gives the state after such a stop: the full copy is there and
    // the original name is gone.
    ASSERT_EQ(0, ::rename(sfileIdxPath.c_str(), (sfileIdxPath + ".compact2").c_str()));
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    int rc = 0;
    // Returns the object numbers met on the walk and, through the pointer, the result that ended
    // it.
    const std::vector<uint64_t> objects = WalkedObjects(*store, &rc);
    EXPECT_EQ(1, rc);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 23}), objects);
    // One failed open, the recovery, and the open again at once.
    EXPECT_EQ(1u, LogCount("GetFirstSfileIdxEnt: Cannot open Sfile idx file [" + sfileIdxPath + "]"));
    EXPECT_FALSE(LogContains("Cannot recover SfileIdx"));
    EXPECT_FALSE(LogContains("Reattempting impersonation"));
    struct stat st;
    EXPECT_EQ(0, ::stat(sfileIdxPath.c_str(), &st));
    // The recovery moved the copy to the index's name, so one file remains and the next walk opens
    // it directly.
    EXPECT_NE(0, ::stat((sfileIdxPath + ".compact2").c_str(), &st));
}

// The index's own compaction committed (the index deleted), and before its copy took the
// index's name a container compaction's chunk lock made SFILE_CONTAINER.idx anew, empty.
// The walk recovers the copy before it takes the empty file for a chunk without an index.
TEST_F(SIStoreIndex, AnEmptyIndexBesideItsCompactedCopyIsRecoveredBeforeTheWalk) {
    LayContainerIndex();
    ASSERT_EQ(0, ::rename(sfileIdxPath.c_str(), (sfileIdxPath + ".compact2").c_str()));
    { std::ofstream(sfileIdxPath.c_str()); }
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    int rc = 0;
    // The copy holds the objects while the file under the index's own name has 0 bytes. A walk
    // that went by the empty file would also end with 1 but with no objects, so the list is what
    // proves the recovery.
    const std::vector<uint64_t> objects = WalkedObjects(*store, &rc);
    EXPECT_EQ(1, rc);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 23}), objects);
    EXPECT_FALSE(LogContains("is empty; the chunk has no container index"));
    struct stat st;
    EXPECT_NE(0, ::stat((sfileIdxPath + ".compact2").c_str(), &st));
}

TEST_F(SIStoreIndex, OpenAttemptsComeFromTheSettingsOncePerProcess) {
    LayContainerIndex();
    // Set before the first walk, because the number is read once and then kept.
    temp->SetNumber("Varnhold", "AuxcopySfileIdxOpenAttemps", 0);
    std::unique_ptr<SIIndexProbe> store = Reader(4);
    long pos = -1;
    SSfileContainerIndexEntry e;
    // No open is tried: the walk reports the index as not open.
    EXPECT_EQ(-1, store->GetFirstSfileContainerIndexEntry(&pos, e));
    // The same position that GetNext gives when no index is open, so zero attempts looks like an
    // index that was never opened.
    EXPECT_EQ(-2, pos);
    EXPECT_EQ(1u, LogCount("GetFirstSfileIdxEnt: SfileIdx open attemps = 0"));
    temp->SetNumber("Varnhold", "AuxcopySfileIdxOpenAttemps", 3);
    std::unique_ptr<SIIndexProbe> again = Reader(4);
    pos = -1;
    // The setting is now 3 and the index is intact, so a fresh read of the setting would let this
    // walk succeed. The -1 and the single log line show that the 0 is still in force for a new
    // probe.
    EXPECT_EQ(-1, again->GetFirstSfileContainerIndexEntry(&pos, e));
    EXPECT_EQ(1u, LogCount("SfileIdx open attemps"));
}

// ---------------------------------------------------------------------------------------
// Container sizes on cloud storage.

class SIStoreCloudSizes : public SIStoreIndex {
protected:
    void SetUp() override {
        // The base SetUp comes first, as the remote folder is placed in the temporary area it
        // prepares.
        SIStoreIndex::SetUp();
        root = temp->path("cloudroot");
        cloudChunk = root + "/V_1/CHUNK_9";
        // mkdir makes one level at a time, so the parents have to come first.
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0770));
        ASSERT_EQ(0, ::mkdir((root + "/V_1").c_str(), 0770));
        ASSERT_EQ(0, ::mkdir(cloudChunk.c_str(), 0770));
    }
    std::unique_ptr<SIIndexProbe> CloudStore() {
        std::unique_ptr<SIIndexProbe> store = Reader(4);
        // Switches the listing to the cloud path, with a local folder as the host's root.
        store->FileInitParams().iType = CFSInitParams::FS_TYPE_CLOUD;
        store->FileInitParams().host.sPath = root;
        // Reader has already pointed the probe at the local chunk folder, so this has to come
        // after it.
        store->SetChunkDirName(cloudChunk);
        return store;
    }
    void Put(const std::string& name, size_t bytes) {
        // The stream is a temporary and closes at the end of the statement, so the file has its
        // full size before the listing runs.
        std::ofstream(cloudChunk + "/" + name, std::ios::binary) << std::string(bytes, 'c');
    }
    std::string root;
    std::string cloudChunk;
};

TEST_F(SIStoreCloudSizes, ListingCountsContainersByNumber) {
    Put("SFILE_CONTAINER_012", 1000);
    Put("SFILE_CONTAINER_012.SIZE", 8);
    Put("SFILE_CONTAINER_000", 50);
    Put("SFILE_CONTAINER_003", 300);
    Put("SFILE_CONTAINER_012.compact2", 200);
    Put("SFILE_CONTAINER.idx", 640);
    Put("CHUNK_META_DATA_9", 77);
    std::unique_ptr<SIIndexProbe> store = CloudStore();
    // Container 3 starts with 5 bytes, to show that the listing adds to what the map already
    // holds: 5 + 300 = 305.
    std::map<int, unsigned long long> sizes{{3, 5}};
    ASSERT_EQ(0, store->GetSfileSizesCloud(sizes));
    // Container 12 gets 1000 + 200, as its compacted copy counts toward the same number. The 8
    // bytes of the .SIZE file, container 0, the index and the metadata file are left out.
    EXPECT_EQ((std::map<int, unsigned long long>{{3, 305}, {12, 1200}}), sizes);
    EXPECT_EQ(1u, LogCount("GetSfileSizesCloud: Skip chunkDirName [" + cloudChunk +
                           "], File.sName [SFILE_CONTAINER_000], nSfileNum [0]."));
    EXPECT_EQ(1u, LogCount("File.sName [SFILE_CONTAINER_012.SIZE]."));
    EXPECT_EQ(1u, LogCount("File.sName [CHUNK_META_DATA_9]."));
    EXPECT_EQ(1u, LogCount("GetSfileSizesCloud: Accept chunkDirName [" + cloudChunk +
                           "], nSfileNum [12], mSfileSizes [1200]."));
}

TEST(SIStoreCloudNames, ContainerNumberOfAListedName) {
    struct Case {
        const char* name;
        int number;
    };
    // -1 means the name is not that of a container file; 0 means it has the prefix but no usable
    // number. The digits are read as decimal whatever their count, so 012 is 12 and 1000 works
    // too. 4294967297 is 2^32 + 1 and would become container 1 if cut to 32 bits.
    const Case cases[] = {
        {"SFILE_CONTAINER_012", 12},
        {"SFILE_CONTAINER_1000", 1000},
        {"SFILE_CONTAINER_012.compact2", 12},
        {"SFILE_CONTAINER_012.SIZE", -1},
        {"SFILE_CONTAINER.idx", -1},
        {"CHUNK_META_DATA_9", -1},
        {"SFILE_CONTAINER_000", 0},
        {"SFILE_CONTAINER_", 0},
        // Too large for an int: no container, rather than a number wrapped onto another.
        {"SFILE_CONTAINER_4294967297", 0},
        {"SFILE_CONTAINER_99999999999999999999", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.number, SingleInstancer_FS::SfileNumberFromListedName(c.name)) << c.name;
}

// Each failure has its own result: 103 for a store not on cloud storage, 105 when the remote side
// cannot be set up, and the plain errno when the listing itself fails.
TEST_F(SIStoreCloudSizes, ListingFailures) {
    // A container that a working listing would count, so the empty map at the end shows that a
    // failed call adds nothing.
    Put("SFILE_CONTAINER_001", 10);
    std::map<int, unsigned long long> sizes;
    {
        std::unique_ptr<SIIndexProbe> store = CloudStore();
        // Changed after CloudStore, so the storage type is the only thing that differs from a
        // working store.
        store->FileInitParams().iType = CFSInitParams::FS_TYPE_PLAIN;
        EXPECT_EQ(103, store->GetSfileSizesCloud(sizes));
        EXPECT_TRUE(LogContains("GetSfileSizesCloud: Invalid m_FileInitParams.iType [0]."));
    }
    {
        std::unique_ptr<SIIndexProbe> store = CloudStore();
        store->FileInitParams().host.sPath = root + "/missing";
        EXPECT_EQ(105, store->GetSfileSizesCloud(sizes));
        EXPECT_TRUE(LogContains("GetSfileSizesCloud: Unable to create pRemoteFile."));
    }
    {
        std::unique_ptr<SIIndexProbe> store = CloudStore();
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::RemoteList;
        f.errNo = EIO;
        vh::fs::InjectFault(f);
        EXPECT_EQ(EIO, store->GetSfileSizesCloud(sizes));
        EXPECT_TRUE(LogContains("GetSfileSizesCloud: GetFileList failed for [" + cloudChunk + "]. Error ["));
    }
    EXPECT_TRUE(sizes.empty());
}

}  // namespace
}  // namespace test
}  // namespace vh
