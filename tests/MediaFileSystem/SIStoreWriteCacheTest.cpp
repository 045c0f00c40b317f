// The deduplicated store's write caches: what reaches the disk (whole write blocks at
// aligned offsets, the tail only at a flush), the full disk (the low-water mark, a short
// write, a failed creation), a broken guard word, writes before a file is open, the flushes
// and the file offsets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/FSPathOps.h"
#include "platform/mm/MMS2BaseError.h"
#include "tests/MediaFileSystem/SIChunkWriteFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;
using vh::fs::CallLog;
using vh::fs::FsCall;
using vh::fs::FsOp;

class SIStoreWriteCache : public SIChunkWrite {
protected:
    // Writes `total` bytes of the pattern in pieces of `piece` through the data (mode 1)
    // or metadata (mode 2) entry; every write must accept its whole piece.
    void WriteInPieces(SIChunkWriteProbe& store, int mode, size_t total, size_t piece, size_t from = 0) {
        const std::vector<char> bytes = Pattern(total, from);
        for (size_t done = 0; done < total; done += piece) {
            const long n = static_cast<long>(std::min(piece, total - done));
            int eom = -1;
            const int rc = mode == 1 ? store.WriteToDataFile(bytes.data() + done, n, &eom)
                                     : store.WriteToMetaData(bytes.data() + done, n, &eom);
            ASSERT_EQ(n, rc) << "at " << done;
            ASSERT_EQ(0, eom);
        }
    }
    static std::vector<FsCall> Writes(const std::string& path) {
        std::vector<FsCall> out;
        for (const FsCall& c : CallLog::Snapshot(FsOp::Write)) {
            if (c.path == path) out.push_back(c);
        }
        return out;
    }
};

// The container of 3 MiB in 64 KiB pieces behind its 128-byte header: only 512 KiB blocks
// at 0, 512 KiB, ... until the flush writes the rest from the last boundary.
TEST_F(SIStoreWriteCache, OnlyWholeAlignedBlocksReachTheDiskUntilTheFinalFlush) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    ASSERT_EQ(1024 * kKB, store->GetCacheSize());
    ASSERT_EQ(512 * kKB, store->GetWriteBlockSize());
    CallLog::Enable(true);
    unsigned int container = 0;
    unsigned long long offset = 0;
    ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
    ASSERT_EQ(128u, offset);
    WriteInPieces(*store, 1, 3 * kMB, 64 * kKB);

    const std::vector<FsCall> before = Writes(ContainerPath(1));
    ASSERT_FALSE(before.empty());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(static_cast<int64_t>(i) * 524288, before[i].offset) << i;
        EXPECT_EQ(524288u, before[i].length) << i;
    }
    ASSERT_EQ(0, store->FlushDataFile());
    // The flush goes on in whole blocks and ends with the one write of the tail.
    const std::vector<FsCall> after = Writes(ContainerPath(1));
    const uint64_t total = 128 + 3ULL * kMB;
    ASSERT_EQ(total / 524288 + 1, after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(static_cast<int64_t>(i) * 524288, after[i].offset) << i;
        EXPECT_EQ(i + 1 < after.size() ? 524288u : total % 524288, after[i].length) << i;
    }

    const std::vector<char> onDisk = ReadAll(ContainerPath(1));
    ASSERT_EQ(total, onDisk.size());
    EXPECT_EQ(0, std::memcmp(onDisk.data(), "SFILHDR", 8));
    EXPECT_TRUE(std::vector<char>(onDisk.begin() + 128, onDisk.end()) == Pattern(3 * kMB));
}

// A flush of less than a block writes it in one unaligned write; the next write-out first
// reaches the block boundary. A single write larger than the whole cache is accepted.
TEST_F(SIStoreWriteCache, ShortFlushThenBoundaryThenAWriteLargerThanTheCache) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    CallLog::Enable(true);
    WriteInPieces(*store, 2, 100, 100);
    ASSERT_EQ(0, store->FlushMetaDataFile());
    WriteInPieces(*store, 2, 3 * kMB, 3 * kMB, 100);  // one write of three caches' worth
    ASSERT_EQ(0, store->FlushMetaDataFile());

    const std::vector<FsCall> writes = Writes(MetaDataPath());
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(0, writes[0].offset);
    EXPECT_EQ(100u, writes[0].length);
    EXPECT_EQ(100, writes[1].offset);
    EXPECT_EQ(524288u - 100, writes[1].length) << "up to the first boundary";
    for (size_t i = 2; i + 1 < writes.size(); ++i) {
        EXPECT_EQ(static_cast<int64_t>(i - 1) * 524288, writes[i].offset) << i;
        EXPECT_EQ(524288u, writes[i].length) << i;
    }
    EXPECT_EQ(0, writes.back().offset % 524288);
    EXPECT_EQ(2u, CallLog::Snapshot(FsOp::Flush, "CHUNK_META_DATA_9").size()) << "each flush reaches the file";
    EXPECT_TRUE(ReadAll(MetaDataPath()) == Pattern(100 + 3 * kMB));
    EXPECT_EQ(100 + 3ULL * kMB, store->MetaDataFileOffset());
    EXPECT_EQ(100 + 3LL * kMB, store->GetMetaDataFileOffset());
    EXPECT_EQ(100 + 3ULL * kMB, store->GetMetaDataFileSize());
}

// The free space is asked for once per 25 MiB written. At the low-water mark the write is
// still accepted but says end-of-media, the volume is marked full once (42001), and every
// later write says end-of-media too.
TEST_F(SIStoreWriteCache, LowWaterMarkEndsTheMediaAndMarksTheVolumeFullOnce) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    store->SetMinFreeSpaceMB(60);
    vh::fs::SetFreeSpace(volumeFolder, 60ULL * kMB);  // exactly at the mark
    const std::vector<char> piece = Pattern(kMB);
    int eom = -1;
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(static_cast<int>(kMB), store->WriteToMetaData(piece.data(), kMB, &eom));
        ASSERT_EQ(0, eom) << i;
    }
    EXPECT_EQ(0, VolumeCallCount("markFull"));
    ASSERT_EQ(static_cast<int>(kMB), store->WriteToMetaData(piece.data(), kMB, &eom)) << "the 25th MiB is accepted";
    EXPECT_EQ(1, eom);
    EXPECT_TRUE(store->IsDiskFull());
    EXPECT_TRUE(store->GetCloseChunkFlag());
    EXPECT_EQ(0, store->KBRemaining());
    EXPECT_TRUE(LogContains("The free diskspace on the mount path [" + volumeFolder + "] is 62914560 less than low water "
                            "mark of 62914560"));
    for (int i = 0; i < 30; ++i) {
        eom = -1;
        ASSERT_EQ(static_cast<int>(kMB), store->WriteToMetaData(piece.data(), kMB, &eom));
        ASSERT_EQ(1, eom) << i;
    }
    EXPECT_EQ(1, VolumeCallCount("markFull"));
    EXPECT_EQ(42001, site->Volume(volId).fullReason);
    EXPECT_EQ(60, site->Volume(volId).freeMB);
}

TEST_F(SIStoreWriteCache, FreeSpaceAboveTheMarkChangesNothing) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    store->SetMinFreeSpaceMB(60);
    vh::fs::SetFreeSpace(volumeFolder, 60ULL * kMB + 1);
    const std::vector<char> piece = Pattern(kMB);
    for (int i = 0; i < 26; ++i) {
        int eom = -1;
        ASSERT_EQ(static_cast<int>(kMB), store->WriteToMetaData(piece.data(), kMB, &eom));
        ASSERT_EQ(0, eom);
    }
    EXPECT_FALSE(store->IsDiskFull());
    EXPECT_EQ(0, VolumeCallCount("markFull"));
}

// A volume whose minimum is below the disk media's reserve (or none at all) still keeps
// the reserve free: the periodic check ends the media there too.
TEST_F(SIStoreWriteCache, MinimumBelowTheDiskMediaReserveStillKeepsTheReserve) {
    struct Case {
        long long minMB;
        unsigned long long freeBytes;
        bool full;
    };
    const Case cases[] = {{0, 50ULL * kMB, true}, {10, 50ULL * kMB, true}, {0, 4096, true},
                          {10, 20ULL * kMB, true}, {0, 50ULL * kMB + 1, false}, {10, 50ULL * kMB + 1, false}};
    const std::vector<char> piece = Pattern(kMB);
    for (const Case& c : cases) {
        SCOPED_TRACE("minimum " + std::to_string(c.minMB) + " MB, free " + std::to_string(c.freeBytes));
        site->db().Exec("UPDATE volumes SET full = 0, full_reason = 0, free_mb = -1");
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        store->SetMinFreeSpaceMB(c.minMB);
        vh::fs::SetFreeSpace(volumeFolder, c.freeBytes);
        int eom = -1;
        for (int i = 0; i < 25; ++i) ASSERT_EQ(static_cast<int>(kMB), store->WriteToMetaData(piece.data(), kMB, &eom));
        EXPECT_EQ(c.full ? 1 : 0, eom);
        EXPECT_EQ(c.full, store->IsDiskFull());
        EXPECT_EQ(c.full, site->Volume(volId).full);
        store.reset();
        std::filesystem::remove_all(ChunkFolder());
    }
}

// A write-out the disk does not take whole: a short write is a full disk (767), so is
// ENOSPC; any other error is reported to the job and leaves the volume alone.
TEST_F(SIStoreWriteCache, FailedWriteOutTable) {
    struct Case {
        const char* what;
        vh::fs::FsFaultKind kind;
        int errNo;
        long long wantError;
        bool diskFull;
    };
    const Case cases[] = {
        {"short write", vh::fs::FsFaultKind::ShortAt, 0, 767, true},
        {"no space", vh::fs::FsFaultKind::ErrorAt, ENOSPC, 767, true},
        {"i/o error", vh::fs::FsFaultKind::ErrorAt, EIO, MMS2BaseError::ConvertToMMError(EIO), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vh::fs::ResetAll();
        site->db().Exec("DELETE FROM volume_calls");
        std::filesystem::remove_all(ChunkFolder());
        ClearCapturedLog();
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        vh::fs::FsFault fault;
        fault.op = FsOp::Write;
        fault.pathPart = "CHUNK_META_DATA_9";
        fault.kind = c.kind;
        fault.errNo = c.errNo;
        fault.atByte = 524288 + 4096;
        vh::fs::InjectFault(fault);
        const std::vector<char> bytes = Pattern(kMB);
        int eom = 0;
        ASSERT_EQ(static_cast<int>(kMB), store->WriteToMetaData(bytes.data(), kMB, &eom)) << "fits in the cache";
        EXPECT_EQ(-1, store->WriteToMetaData(bytes.data(), kMB, &eom)) << "needs the write-out";
        EXPECT_EQ(c.wantError, store->MediaFSGetLastError());
        EXPECT_EQ(c.diskFull, store->IsDiskFull());
        EXPECT_EQ(c.diskFull, LogContains("Disk is full. Failing the write."));
        EXPECT_EQ(c.diskFull ? 1 : 0, VolumeCallCount("markFull"));
        EXPECT_TRUE(LogContains("SiFS::WrtToFileInt: Cannot write to metadata file. Input Size [1048576], Bytes written "
                                "[528384]"));
        if (c.diskFull) {
            EXPECT_EQ(-1, store->GetCurrentTransferCount());
            EXPECT_FALSE(store->GetCloseChunkFlag());
            EXPECT_EQ(0, store->KBRemaining());
        }
        // The cache still holds everything that did not reach the disk: its bytes in use
        // are as before the write-out.
        EXPECT_EQ(0u, store->CacheFree(false));
    }
}

// A write-out that fails part way leaves some of the cache's bytes on the disk while the
// cache keeps them all. Whatever write-out follows once the disk takes writes again (a
// flush, the chunk's close, a container rollover) must put them in their place: the file
// then holds every accepted byte once, and nothing behind them. The failing write-out is
// either one that makes room for a write that does not fit, or a flush.
TEST_F(SIStoreWriteCache, WriteOutAfterAFailedOneWritesEveryByteOnceInItsPlace) {
    enum class Next { Flush, Close, Rollover };
    struct Fault {
        const char* what;
        vh::fs::FsFaultKind kind;
        int errNo;
    };
    const Fault faults[] = {
        {"i/o error", vh::fs::FsFaultKind::ErrorAt, EIO},
        {"no space", vh::fs::FsFaultKind::ErrorAt, ENOSPC},
        {"short write", vh::fs::FsFaultKind::ShortAt, 0},
    };
    struct Follow {
        const char* what;
        int mode;  // 1 the container, 2 the metadata file
        Next next;
    };
    const Follow follows[] = {
        {"metadata flush", 2, Next::Flush},       {"metadata close", 2, Next::Close},
        {"container flush", 1, Next::Flush},      {"container close", 1, Next::Close},
        {"container rollover", 1, Next::Rollover},
    };
    const unsigned int cacheKBs[] = {576, 1024, 2048};
    const int64_t faultAts[] = {4096, 524288 + 4096};
    const unsigned int block = 524288;
    int cases = 0;
    for (const unsigned int kb : cacheKBs) {
        temp->SetNumber("Varnhold", "nSIFSCacheSizeKB", kb);
        for (const bool makingRoom : {true, false}) {
            for (const int64_t faultAt : faultAts) {
                for (const Fault& f : faults) {
                    for (const Follow& follow : follows) {
                        const std::string what = std::string(f.what) + ", cache " + std::to_string(kb) + " KB, " +
                                                 (makingRoom ? "making room" : "flush") + " failing at " +
                                                 std::to_string(faultAt) + ", then " + follow.what;
                        SCOPED_TRACE(what);
                        vh::fs::ResetAll();
                        vh::fs::SetSyncToDisk(false);  // the flushes' syncs would only cost time
                        std::filesystem::remove_all(ChunkFolder());
                        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
                        ASSERT_EQ(kb * kKB, store->GetCacheSize());
                        const bool data = follow.mode == 1;
                        size_t start = 0;
                        if (data) {
                            unsigned int container = 0;
                            unsigned long long offset = 0;
                            ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
                            start = offset;
                            SSfileContainerIndexEntry entry;
                            entry.ObjectNumber = 1;
                            entry.SFileOffset = offset;
                            entry.StoredSize = 1;
                            entry.PrimaryId = 1;
                            entry.Flags = 1;
                            ASSERT_EQ(0, store->AddSfileContainerIndexEntry(entry));
                        }
                        // The cache filled to its last byte: everything accepted is in it.
                        const size_t accepted = store->GetCacheSize() - start;
                        const uint64_t reach = makingRoom ? (store->GetCacheSize() / block) * block : start + accepted;
                        if (static_cast<uint64_t>(faultAt) >= reach) continue;  // that write-out stops short of it
                        ++cases;
                        WriteInPieces(*store, follow.mode, accepted, accepted);
                        ASSERT_EQ(0u, store->CacheFree(data));
                        const std::string path = data ? ContainerPath(1) : MetaDataPath();
                        vh::fs::FsFault fault;
                        fault.op = FsOp::Write;
                        fault.pathPart = data ? "SFILE_CONTAINER_001" : "CHUNK_META_DATA_9";
                        fault.kind = f.kind;
                        fault.errNo = f.errNo;
                        fault.atByte = faultAt;
                        const int id = vh::fs::InjectFault(fault);
                        if (makingRoom) {
                            const std::vector<char> more = Pattern(4096, accepted);
                            int eom = 0;
                            EXPECT_EQ(-1, data ? store->WriteToDataFile(more.data(), 4096, &eom)
                                               : store->WriteToMetaData(more.data(), 4096, &eom));
                        } else {
                            EXPECT_EQ(-1, data ? store->FlushDataFile() : store->FlushMetaDataFile());
                        }
                        ASSERT_EQ(1u, vh::fs::FaultHits(id)) << "the write-out failed part way";
                        ASSERT_EQ(static_cast<uint64_t>(faultAt), std::filesystem::file_size(path));
                        vh::fs::ClearFaults();

                        switch (follow.next) {
                        case Next::Flush:
                            ASSERT_EQ(0, data ? store->FlushDataFile() : store->FlushMetaDataFile());
                            break;
                        case Next::Close:
                            ASSERT_EQ(0, store->CloseSpecific(0));
                            break;
                        case Next::Rollover: {
                            store->SetContainerLimits(1, 100);
                            unsigned int container = 0;
                            unsigned long long offset = 0;
                            ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
                            ASSERT_EQ(2u, container);
                            ASSERT_EQ(0, store->FlushDataFile());
                            EXPECT_EQ(128u, std::filesystem::file_size(ContainerPath(2))) << "a header and nothing else";
                            break;
                        }
                        }
                        const std::vector<char> onDisk = ReadAll(path);
                        ASSERT_EQ(start + accepted, onDisk.size()) << "each accepted byte once, nothing behind";
                        if (data) {
                            EXPECT_EQ(0, std::memcmp(onDisk.data(), "SFILHDR", 8));
                        }
                        EXPECT_TRUE(std::vector<char>(onDisk.begin() + static_cast<std::ptrdiff_t>(start), onDisk.end()) ==
                                    Pattern(accepted))
                            << "every byte in its place";
                    }
                }
            }
        }
    }
    vh::fs::SetSyncToDisk(true);
    EXPECT_EQ(3 * 5 * (3 + 4 + 4), cases);
}

// A chunk whose close could not write its metadata out (the disk kept failing) leaves
// the object's metadata cache full of that chunk's bytes. The next file the object makes
// through its metadata file object, a chunk or a chunk map trailer, holds its own bytes
// only.
TEST_F(SIStoreWriteCache, TheNextFileNeverBeginsWithTheBytesAFailedCloseLeft) {
    struct Case {
        const char* what;
        int type;  // of the next file
        int64_t chunkId;
        std::string (*path)(const std::string& volumeFolder);
    };
    const Case cases[] = {
        {"the next chunk", 4, 10, [](const std::string& v) { return v + "/CHUNK_10/CHUNK_META_DATA_10"; }},
        {"the chunk map trailer", 5, 9, [](const std::string& v) { return v + "/CHUNKMAP_TRAILER_9"; }},
    };
    for (const Case& c : cases) {
        for (const bool shortWrite : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (shortWrite ? ", short write" : ", i/o error"));
            vh::fs::ResetAll();
            std::filesystem::remove_all(ChunkFolder());
            std::filesystem::remove_all(volumeFolder + "/CHUNK_10");
            std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
            WriteInPieces(*store, 2, 300000, 1000);
            vh::fs::FsFault fault;
            fault.op = FsOp::Write;
            fault.pathPart = "CHUNK_META_DATA_9";
            fault.kind = shortWrite ? vh::fs::FsFaultKind::ShortAt : vh::fs::FsFaultKind::ErrorAt;
            fault.atByte = 100000;
            fault.times = -1;
            vh::fs::InjectFault(fault);
            EXPECT_EQ(-1, store->CloseSpecific(0));
            vh::fs::ClearFaults();
            store->DiskFull() = false;

            MediaFSArchiveFileId_t id;
            id.type = c.type;
            id.chunkId = c.chunkId;
            id.formatVersion = 4;
            ASSERT_EQ(0, store->Create(&id, 0));
            const std::vector<char> own = Pattern(100, 7777);
            int eom = 0;
            ASSERT_EQ(100, store->WriteToMetaData(own.data(), 100, &eom));
            ASSERT_EQ(0, store->FlushMetaDataFile());
            EXPECT_TRUE(ReadAll(c.path(volumeFolder)) == own);
            ASSERT_EQ(0, store->CloseSpecific(0));
        }
    }
}

// A broken guard word of either cache fails the write-out with 30077.
TEST_F(SIStoreWriteCache, BrokenGuardWordFailsTheWriteOut) {
    for (const bool data : {true, false}) {
        SCOPED_TRACE(data ? "data cache" : "metadata cache");
        vh::fs::ResetAll();
        std::filesystem::remove_all(ChunkFolder());
        ClearCapturedLog();
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        unsigned int container = 0;
        unsigned long long offset = 0;
        ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
        const std::vector<char> bytes = Pattern(4096);
        int eom = 0;
        ASSERT_EQ(4096, data ? store->WriteToDataFile(bytes.data(), 4096, &eom)
                             : store->WriteToMetaData(bytes.data(), 4096, &eom));
        char* cache = store->CacheStart(data);
        cache[store->GetCacheSize()] ^= 0x01;  // the guard word behind the cache
        EXPECT_EQ(-1, data ? store->FlushDataFile() : store->FlushMetaDataFile());
        EXPECT_EQ(30077, store->MediaFSGetLastError());
        EXPECT_TRUE(LogContains(data ? "SiFS::WrtToFileInt: Failing the write. Data buffer found corrupted. Sig "
                                       "[ABABABABABABABAB] [ABABABABABABABAA]"
                                     : "SiFS::WrtToFileInt: Failing the write. Metadata buffer found corrupted. Sig "
                                       "[ABABABABABABABAB] [ABABABABABABABAA]"));
        cache[store->GetCacheSize()] ^= 0x01;
    }
}

// Writes for a file that is not open fail at once with their own text and leave the last
// media-manager error alone, also when the write would not fit in the cache.
TEST_F(SIStoreWriteCache, WriteBeforeItsFileIsOpenFailsAtOnce) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    store->MediaFSSetLastError(4242);
    const std::vector<char> bytes = Pattern(3 * kMB);
    int eom = 0;
    EXPECT_EQ(-1, store->WriteToDataFile(bytes.data(), 100, &eom));
    EXPECT_STREQ("WriteToDataFile Failed as data file is not open yet.", store->GetErrorString());
    EXPECT_EQ(-1, store->WriteToFile(1, bytes.data(), static_cast<long>(bytes.size()), &eom)) << "larger than the cache";
    EXPECT_EQ(4242, store->MediaFSGetLastError());
    EXPECT_EQ(0u, store->getTotalBytesWritten());
    EXPECT_EQ(0, store->DataFileOffset());

    ASSERT_FALSE(store->GetMetaDataFile()->Close().IsError());
    EXPECT_EQ(-1, store->WriteToMetaData(bytes.data(), 100, &eom));
    EXPECT_STREQ("WriteToMetaData Failed as Meta Data file is not open yet", store->GetErrorString());
    EXPECT_TRUE(LogContains("WriteToMetaData Failed as Meta Data file is not open yet."));
    EXPECT_EQ(4242, store->MediaFSGetLastError());

    // The cache itself: bytes that no write-out can take away never make room.
    ASSERT_EQ(0, store->WriteToCache(1, bytes.data(), 100));
    EXPECT_EQ(-1, store->WriteToCache(1, bytes.data(), static_cast<long>(bytes.size())));
    EXPECT_EQ(-1, store->WriteToCache(3, bytes.data(), 100));
    EXPECT_TRUE(LogContains("SingleInstancer_FS::WriteToCache: [ERROR] Invalid write mode [3]"));
}

TEST_F(SIStoreWriteCache, FileOffsets) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    unsigned int container = 0;
    unsigned long long offset = 0;
    ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
    CallLog::Enable(true);
    EXPECT_EQ(128, store->GetFileOffset(1)) << "the cached offset";
    EXPECT_TRUE(CallLog::Snapshot(FsOp::Seek).empty()) << "no file touched";
    EXPECT_EQ(0, store->GetFileOffset(2)) << "a new metadata file: its position";
    EXPECT_EQ(1u, CallLog::Snapshot(FsOp::Seek, "CHUNK_META_DATA_9").size());

    // The metadata file of an appended chunk already holds bytes: seek to its end.
    std::ofstream(MetaDataPath(), std::ios::binary | std::ios::app) << std::string(777, 'm');
    CallLog::Clear();
    EXPECT_EQ(0, store->SetMetaDataFileOffset(~0ULL));
    const std::vector<FsCall> seeks = CallLog::Snapshot(FsOp::Seek, "CHUNK_META_DATA_9");
    ASSERT_EQ(1u, seeks.size());
    EXPECT_EQ(2, seeks[0].flags) << "from the end";
    EXPECT_EQ(777, store->GetFileOffset(2));
    EXPECT_EQ(0, store->SetFileOffset(2, 5));
    EXPECT_EQ(5, store->GetFileOffset(2));
    EXPECT_EQ(777u, store->GetMetaDataFileSize());
}

TEST_F(SIStoreWriteCache, DiskMarkFullTable) {
    struct Case {
        unsigned int error;
        int mode;
        bool marked;
    };
    const Case cases[] = {{767, 0, true}, {996, 0, true}, {5, 0, false}, {0, 0, false}, {767, 16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " mode " + std::to_string(c.mode));
        site->db().Exec("DELETE FROM volume_calls");
        std::filesystem::remove_all(ChunkFolder());
        ClearCapturedLog();
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter(c.mode);
        store->diskMarkFull(c.error);
        EXPECT_EQ(c.marked, store->IsDiskFull());
        EXPECT_EQ(c.marked ? 1 : 0, VolumeCallCount("markFull"));
        EXPECT_EQ(c.marked, LogContains("Marking the volume " + std::to_string(volId) + " full"));
    }
}

// Every byte accepted counts, and the physical bytes of the archive file with it.
TEST_F(SIStoreWriteCache, AcceptedBytesAreCounted) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    store->PhysicalBytes() = 0;
    unsigned int container = 0;
    unsigned long long offset = 0;
    ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
    const std::vector<char> bytes = Pattern(1000);
    int eom = 0;
    ASSERT_EQ(1000, store->WriteToDataFile(bytes.data(), 1000, &eom));
    EXPECT_EQ(1000, store->GetCurrentTransferCount());
    ASSERT_EQ(300, store->WriteToMetaData(bytes.data(), 300, &eom));
    EXPECT_EQ(0, store->WriteToMetaData(bytes.data(), 0, &eom));
    EXPECT_EQ(1300u, store->getTotalBytesWritten());
    EXPECT_EQ(1300, store->PhysicalBytes());
    EXPECT_EQ(128u + 1000, store->DataFileOffset());
    EXPECT_EQ(300u, store->MetaDataFileOffset());
}

}  // namespace
}  // namespace test
}  // namespace vh
