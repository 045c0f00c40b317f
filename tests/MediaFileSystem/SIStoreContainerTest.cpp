// The deduplicated store's container files: the header, where each object goes (rollover
// by size and object count), the container index's engine, the delayed flushes of finished
// containers on the flusher thread (pool sizes 1 and 4, a failed flush), a failed
// creation, and the per-object data files of the older layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "MediaFileSystem/SFileFormat.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/mm/MMS2BaseError.h"
#include "tests/MediaFileSystem/SIChunkWriteFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAreArray;
using vh::fs::CallLog;
using vh::fs::FsCall;
using vh::fs::FsOp;

using Place = std::pair<unsigned int, unsigned long long>;  // container number, offset

class SIStoreContainer : public SIChunkWrite {
protected:
    // Starts the next object and writes `size` bytes of it; where it was placed.
    static Place PutObject(SIChunkWriteProbe& store, size_t size, unsigned int engineId = kEngineId) {
        Place place{0, 0};
        EXPECT_EQ(0, store.StartDataFile2(engineId, &place.first, &place.second));
        const std::vector<char> bytes = Pattern(size);
        int eom = 0;
        EXPECT_EQ(static_cast<int>(size), store.WriteToDataFile(bytes.data(), static_cast<long>(size), &eom));
        return place;
    }
    // What the mover records for each new object, so that a commit point also flushes the
    // container being written.
    static void AddIndexEntry(SIChunkWriteProbe& store, uint64_t objectNumber, const Place& place) {
        SSfileContainerIndexEntry entry;
        entry.ObjectNumber = objectNumber;
        entry.SFileNumber = place.first;
        entry.SFileOffset = place.second;
        ASSERT_FALSE(store.ContainerIndex().AddEntry(&entry).IsError());
    }
    // The opens, flushes and closes of container files, as "Open 1", "Flush 1", ...
    static std::vector<std::string> ContainerEvents(bool withFlushes) {
        std::vector<std::string> out;
        for (const FsCall& c : CallLog::Snapshot()) {
            const size_t at = c.path.rfind("SFILE_CONTAINER_");
            if (at == std::string::npos) continue;
            if (c.op != FsOp::Open && c.op != FsOp::Close && !(withFlushes && c.op == FsOp::Flush)) continue;
            out.push_back(std::string(vh::fs::FsOpName(c.op)) + " " +
                          std::to_string(std::stoul(c.path.substr(at + std::strlen("SFILE_CONTAINER_")))));
        }
        return out;
    }
    static size_t Position(const std::vector<std::string>& events, const std::string& event) {
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i] == event) return i;
        }
        ADD_FAILURE() << event << " never happened";
        return events.size();
    }
};

TEST_F(SIStoreContainer, HeaderIsTheMagicVersionOneAndZeros) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    CallLog::Enable(true);
    EXPECT_EQ(Place(1, 128), PutObject(*store, 1000));
    ASSERT_EQ(0, store->FlushDataFile());

    const std::vector<char> bytes = ReadAll(ContainerPath(1));
    ASSERT_EQ(128u + 1000, bytes.size());
    std::vector<char> header(128, 0);
    std::memcpy(header.data(), "SFILHDR", 8);
    header[11] = 1;  // version 1, big-endian
    EXPECT_TRUE(std::vector<char>(bytes.begin(), bytes.begin() + 128) == header);

    // Created exclusively, for the owner and the group only; the index beside it too.
    const std::vector<FsCall> opens = CallLog::Snapshot(FsOp::Open, "SFILE_CONTAINER");
    ASSERT_EQ(2u, opens.size());
    EXPECT_EQ(ContainerPath(1), opens[0].path);
    EXPECT_EQ(O_CREAT | O_EXCL, opens[0].flags & (O_CREAT | O_EXCL | O_TRUNC));
    EXPECT_EQ(0600, opens[0].mode);
    EXPECT_EQ(ChunkFolder() + "/SFILE_CONTAINER.idx", opens[1].path);
    EXPECT_EQ(0600, opens[1].mode);
    EXPECT_TRUE(store->ContainerIndex().IsValid());
    EXPECT_EQ(kEngineId, store->ContainerIndex().GetEngineId());
}

TEST_F(SIStoreContainer, DataBlockSignatureAndHeaderByteOrder) {
    SDataHeader signature;
    const char want[16] = {'1', '0', 'D', 'H', 'G', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(&signature, want, 16));
    EXPECT_TRUE(signature.HasMagic());

    struct Case {
        unsigned char bytes[4];
        uint32_t version;
    };
    const Case cases[] = {
        {{0, 0, 0, 1}, 1},
        {{1, 0, 0, 0}, 1},  // a version 1 stored in little-endian order
        {{0, 0, 0, 2}, 2},
    };
    for (const Case& c : cases) {
        SDataFileHeader header;
        std::memcpy(&header.uVersion, c.bytes, 4);
        header.ConvertToHBO();
        EXPECT_EQ(c.version, header.uVersion);
    }
}

// Where each object goes: a container takes objects while it is below its size limit and
// its object limit, checked before the object, so the last object may carry it past the
// size limit; the first object of every container is at 128.
TEST_F(SIStoreContainer, RolloverBySizeAndObjectCount) {
    struct Case {
        const char* what;
        unsigned long long maxBytes, maxItems;
        size_t objectSize;
        std::vector<Place> want;
    };
    std::vector<Place> byCount(101);
    for (unsigned int i = 0; i < 100; ++i) byCount[i] = Place(1, 128 + i * 200ULL);
    byCount[100] = Place(2, 128);
    const Case cases[] = {
        {"the 101st object starts container 2", 67108864, 100, 200, byCount},
        {"object limit 3", 67108864, 3, 10, {{1, 128}, {1, 138}, {1, 148}, {2, 128}, {2, 138}}},
        {"below the size by one byte still takes the object", 1000, 100, 871, {{1, 128}, {1, 999}, {2, 128}}},
        {"size limit 0: one object per container", 0, 100, 50, {{1, 128}, {2, 128}, {3, 128}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(ChunkFolder());
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        store->SetContainerLimits(c.maxBytes, c.maxItems);
        std::vector<Place> got;
        for (size_t i = 0; i < c.want.size(); ++i) got.push_back(PutObject(*store, c.objectSize));
        EXPECT_THAT(got, ElementsAreArray(c.want));
        EXPECT_EQ(static_cast<int>(c.want.back().first), store->GetSFileNumber());
        ASSERT_EQ(0, store->FlushDataFile());
        // Every finished container holds its header and its objects, nothing of the next.
        for (unsigned int n = 1; n < c.want.back().first; ++n) {
            size_t objects = 0;
            for (const Place& p : c.want) objects += p.first == n ? 1 : 0;
            EXPECT_EQ(128 + objects * c.objectSize, ReadAll(ContainerPath(n)).size()) << n;
        }
    }
}

// The container index of a chunk belongs to one engine: a new container of an index made
// for another engine fails (and stays, empty, for the chunk close); engine 0 takes any.
TEST_F(SIStoreContainer, EngineOfTheContainerIndex) {
    struct Case {
        unsigned int indexEngine, callerEngine;
        unsigned long long maxItems;  // 1: the second object needs a new container
        bool refused;
    };
    const Case cases[] = {{7, 9, 1, true}, {7, 9, 100, true}, {0, 9, 1, false}, {7, 7, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.indexEngine) + " then " + std::to_string(c.callerEngine) + " items " +
                     std::to_string(c.maxItems));
        std::filesystem::remove_all(ChunkFolder());
        ClearCapturedLog();
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        store->SetContainerLimits(67108864, c.maxItems);
        PutObject(*store, 100, c.indexEngine);
        store->MediaFSSetLastError(0);
        Place place{0, 0};
        EXPECT_EQ(c.refused ? -1 : 0, store->StartDataFile2(c.callerEngine, &place.first, &place.second));
        EXPECT_EQ(c.refused, LogContains("SingleInstancer_FS::StartDataFile2: Mismatched engine id. Found [" +
                                         std::to_string(c.indexEngine) + "], Expecting [" +
                                         std::to_string(c.callerEngine) + "]"));
        EXPECT_EQ(c.refused, store->GetLastErrorMessage().find("Mismatched engine id") != std::string::npos);
        EXPECT_EQ(c.refused, store->MediaFSGetLastError() != 0);
        EXPECT_EQ(c.indexEngine, store->ContainerIndex().GetEngineId()) << "the index is not changed";
        if (c.refused && c.maxItems == 1) {
            EXPECT_TRUE(std::filesystem::exists(ContainerPath(2)));
            EXPECT_TRUE(store->GetCurrentDataFile()->IsValid());
        }
    }
}

// The flusher call log: with one file object every finished container is flushed and
// closed before the next is created; with four the writer goes on while up to four are in
// flight, submits the oldest once two wait, and blocks only for the fifth. The commit
// point flushes the current container too and keeps it open.
TEST_F(SIStoreContainer, FlusherCallLogForPoolSizesOneAndFour) {
    struct Case {
        unsigned int poolSize;
        bool holdFirstFour;  // keep the flusher from finishing anything until the fifth
        std::vector<std::string> writerEvents;
    };
    const Case cases[] = {
        {1, false,
         {"Open 1", "Close 1", "Open 2", "Close 2", "Open 3", "Close 3", "Open 4", "Close 4", "Open 5"}},
        {4, true, {"Open 1", "Open 2", "Open 3", "Open 4", "Close 1", "Open 5", "Close 2", "Close 3", "Close 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pool size " + std::to_string(c.poolSize));
        std::filesystem::remove_all(ChunkFolder());
        temp->SetNumber("Varnhold", "MaxDelayedFlushQueueSize", c.poolSize);
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        ASSERT_EQ(c.poolSize, store->DataFilePoolSize());
        store->SetContainerLimits(67108864, 1);
        CallLog::Clear();
        CallLog::Enable(true);
        vh::fs::SetFlusherHold(c.holdFirstFour);
        for (uint64_t object = 1; object <= 4; ++object) AddIndexEntry(*store, object, PutObject(*store, 5000));
        if (c.holdFirstFour) {
            EXPECT_TRUE(ContainerEvents(true) == std::vector<std::string>({"Open 1", "Open 2", "Open 3", "Open 4"}))
                << "nothing waited for while file objects were free";
            EXPECT_EQ(2u, store->BusyFlushCount());
            EXPECT_EQ(1u, store->PendingFlushCount());
            vh::fs::SetFlusherHold(false);
        }
        AddIndexEntry(*store, 5, PutObject(*store, 5000));
        ASSERT_EQ(0, store->FlushDataFile());
        CallLog::Enable(false);

        EXPECT_THAT(ContainerEvents(false), ElementsAreArray(c.writerEvents));
        const std::vector<std::string> events = ContainerEvents(true);
        for (unsigned int n = 1; n <= 5; ++n) {
            const std::string flush = "Flush " + std::to_string(n);
            EXPECT_EQ(1, std::count(events.begin(), events.end(), flush)) << n;
            if (n < 5) {
                EXPECT_LT(Position(events, flush), Position(events, "Close " + std::to_string(n)));
            }
            EXPECT_EQ(128u + 5000, ReadAll(ContainerPath(n)).size()) << n;
        }
        EXPECT_TRUE(store->GetCurrentDataFile()->IsValid()) << "the current container stays open";
        EXPECT_EQ(0u, store->BusyFlushCount());
        EXPECT_EQ(0u, store->PendingFlushCount());
        EXPECT_EQ(c.poolSize, store->DataFilePoolSize());
        EXPECT_EQ(c.poolSize, store->FreeFlushReqCount());
        // The chunk goes on after the commit point.
        EXPECT_EQ(Place(6, 128), PutObject(*store, 10));
    }
}

// A finished container whose flush failed is reported by the next container start that
// takes its result; its file object is back in the pool and the writer can go on.
TEST_F(SIStoreContainer, FailedFlushSurfacesAtTheNextContainerStart) {
    struct Case {
        unsigned int poolSize;
        int failingObject;  // the object whose container start takes the failed result
        const char* message;
        size_t pool, busy, pending;  // after the failure
    };
    const Case cases[] = {
        // With one file object the result may be taken by the poll or by the wait.
        {1, 2, "Unable to wait for files to", 1, 0, 0},
        {4, 5, "Unable to wait for files to get flushed.", 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pool size " + std::to_string(c.poolSize));
        std::filesystem::remove_all(ChunkFolder());
        vh::fs::ResetAll();
        ClearCapturedLog();
        temp->SetNumber("Varnhold", "MaxDelayedFlushQueueSize", c.poolSize);
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        store->SetContainerLimits(67108864, 1);
        vh::fs::FsFault fault;
        fault.op = FsOp::Flush;
        fault.pathPart = "SFILE_CONTAINER_001";
        fault.errNo = EIO;
        vh::fs::InjectFault(fault);
        CallLog::Clear();
        CallLog::Enable(true);

        const uint64_t flushedBefore = vh::fs::FlusherFlushCount();
        vh::fs::SetFlusherHold(c.poolSize > 1);
        for (int object = 1; object < c.failingObject; ++object) PutObject(*store, 100);
        vh::fs::SetFlusherHold(false);
        if (c.poolSize > 1) {
            // Containers 1 and 2 were handed over: once both are flushed, 1 has finished.
            while (vh::fs::FlusherFlushCount() < flushedBefore + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Place place{0, 0};
        EXPECT_EQ(-1, store->StartDataFile2(kEngineId, &place.first, &place.second));
        EXPECT_TRUE(LogContains(c.message));
        EXPECT_TRUE(LogContains("Unable to flush data file [" + ContainerPath(1) + "]"));
        EXPECT_NE(0, store->MediaFSGetLastError());
        EXPECT_EQ(c.pool, store->DataFilePoolSize()) << "the file object is back";
        EXPECT_EQ(c.busy, store->BusyFlushCount());
        EXPECT_EQ(c.pending, store->PendingFlushCount());
        const std::vector<std::string> events = ContainerEvents(false);
        EXPECT_EQ(1, std::count(events.begin(), events.end(), "Close 1")) << "closed all the same";

        // The writer goes on with the next container number.
        EXPECT_EQ(Place(c.failingObject, 128), PutObject(*store, 100));
        EXPECT_EQ(0, store->FlushDataFile());
        EXPECT_EQ(c.poolSize, store->DataFilePoolSize());
    }
}

// A commit point reports what did not reach the disk: a finished container's flush, the
// container index, the metadata file.
TEST_F(SIStoreContainer, CommitPointReportsWhatWasNotFlushed) {
    struct Case {
        const char* path;  // whose flush fails
        bool metadata;     // flushed through FlushMetaDataFile
        const char* logged;
    };
    const Case cases[] = {
        {"SFILE_CONTAINER_001", false, "FlushFile failed. iRet [-1]"},
        {"SFILE_CONTAINER_002", false, "FlushFile failed. iRet [-1]"},  // the current one, kept open
        {"SFILE_CONTAINER.idx", false, "Failed to flush the data index file, error="},
        {"CHUNK_META_DATA_9", true, "Failed to flush the metadata file, error="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::filesystem::remove_all(ChunkFolder());
        vh::fs::ResetAll();
        ClearCapturedLog();
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        store->SetContainerLimits(67108864, 1);
        AddIndexEntry(*store, 1, PutObject(*store, 100));
        AddIndexEntry(*store, 2, PutObject(*store, 100));
        int eom = 0;
        ASSERT_EQ(10, store->WriteToMetaData("0123456789", 10, &eom));
        vh::fs::FsFault fault;
        fault.op = FsOp::Flush;
        fault.pathPart = c.path;
        fault.pathEnds = true;
        vh::fs::InjectFault(fault);
        EXPECT_EQ(-1, c.metadata ? store->FlushMetaDataFile() : store->FlushDataFile());
        EXPECT_TRUE(LogContains(c.logged));
        EXPECT_EQ(MMS2BaseError::ConvertToMMError(EIO), store->MediaFSGetLastError());
        // The other flush of the pair is not concerned.
        EXPECT_EQ(0, c.metadata ? store->FlushDataFile() : store->FlushMetaDataFile());
        EXPECT_EQ(0u, store->PendingFlushCount());
    }
}

// A container that cannot be created keeps its number (the next one gets the following
// number); a full disk or a refused permission marks the volume full.
TEST_F(SIStoreContainer, FailedCreationKeepsItsNumber) {
    struct Case {
        int errNo;
        bool markedFull;
    };
    const Case cases[] = {{EIO, false}, {ENOSPC, true}, {EACCES, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errNo);
        std::filesystem::remove_all(ChunkFolder());
        vh::fs::ResetAll();
        site->db().Exec("DELETE FROM volume_calls");
        ClearCapturedLog();
        std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
        store->SetContainerLimits(67108864, 1);
        vh::fs::FsFault fault;
        fault.op = FsOp::Open;
        fault.pathPart = "SFILE_CONTAINER_002";
        fault.errNo = c.errNo;
        vh::fs::InjectFault(fault);
        EXPECT_EQ(Place(1, 128), PutObject(*store, 100));
        Place place{0, 0};
        EXPECT_EQ(-1, store->StartDataFile2(kEngineId, &place.first, &place.second));
        EXPECT_TRUE(LogContains("SingleInstancer_FS::StartDataFile2: Failed to create the data file [" + ContainerPath(2) +
                                "]"));
        EXPECT_EQ(c.markedFull, store->IsDiskFull());
        EXPECT_EQ(c.markedFull ? 1 : 0, VolumeCallCount("markFull"));
        int eom = 0;
        EXPECT_EQ(-1, store->WriteToDataFile("x", 1, &eom)) << "no container to write to";
        EXPECT_EQ(Place(3, 128), PutObject(*store, 100));
        EXPECT_FALSE(std::filesystem::exists(ContainerPath(2)));
    }
}

TEST_F(SIStoreContainer, SingleInstanceIdIsTheCurrentContainerPath) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    PutObject(*store, 10);
    const std::string path = ContainerPath(1);
    std::vector<char> buffer(path.size() + 1, 'x');
    ASSERT_EQ(0, store->getSingleInstanceID(buffer.data(), static_cast<int>(buffer.size())));
    EXPECT_STREQ(path.c_str(), buffer.data());
    EXPECT_EQ(-1, store->getSingleInstanceID(buffer.data(), static_cast<int>(path.size())));
    EXPECT_TRUE(LogContains("Not enough space for the buffer to pass back Single Instance Id " + path));
}

// Without dedup-device mode each object has a data file of its own, created afresh; its
// cached bytes reach it before it is closed. In dedup-device mode ending a data file does
// nothing: containers are closed through the pool.
TEST_F(SIStoreContainer, PerObjectDataFilesOfTheOlderLayout) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    store->SetDedupDeviceMode(false);
    CallLog::Enable(true);
    const std::string path = ChunkFolder() + "/FILE_3_100-200";
    std::ofstream(path) << "stale bytes of an earlier attempt that are longer than the object";
    ASSERT_EQ(0, store->StartDataFile(100, 200, 3));
    const std::vector<char> bytes = Pattern(5000);
    int eom = 0;
    ASSERT_EQ(5000, store->WriteToDataFile(bytes.data(), 5000, &eom));
    char id[512];
    ASSERT_EQ(0, store->getSingleInstanceID(id, sizeof(id)));
    EXPECT_EQ(path, id);
    ASSERT_EQ(0, store->EndDataFile());
    EXPECT_TRUE(ReadAll(path) == bytes);
    const std::vector<FsCall> opens = CallLog::Snapshot(FsOp::Open, "FILE_3_100-200");
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(O_WRONLY | O_CREAT | O_TRUNC, opens[0].flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_EXCL));
    EXPECT_EQ(0600, opens[0].mode);
    EXPECT_FALSE(store->GetCurrentDataFile()->IsValid());

    // The next object starts its own file at offset 0.
    ASSERT_EQ(0, store->StartDataFile(300, 400, 4));
    ASSERT_EQ(10, store->WriteToDataFile(bytes.data(), 10, &eom));
    ASSERT_EQ(0, store->EndDataFile());
    EXPECT_EQ(10u, ReadAll(ChunkFolder() + "/FILE_4_300-400").size());

    store->SetDedupDeviceMode(true);
    PutObject(*store, 10);
    EXPECT_EQ(0, store->EndDataFile());
    EXPECT_TRUE(store->GetCurrentDataFile()->IsValid());
}

TEST_F(SIStoreContainer, FailedDataFileCreationIsReported) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    store->SetDedupDeviceMode(false);
    vh::fs::FsFault fault;
    fault.op = FsOp::Open;
    fault.pathPart = "FILE_1_0-0";
    fault.errNo = ENOSPC;
    vh::fs::InjectFault(fault);
    EXPECT_EQ(-1, store->StartDataFile(0, 0, 1));
    EXPECT_EQ(767, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("SingleInstancer_FS::StartDataFile: Failed to create the data file [" + ChunkFolder() +
                            "/FILE_1_0-0]"));
    EXPECT_TRUE(store->IsDiskFull());
}

// An exception of the identity switch fails the container start with 751 before any
// work, or with the converted errno once under the identity.
TEST_F(SIStoreContainer, ImpersonationFailures) {
    std::unique_ptr<SIChunkWriteProbe> store = MakeWriter();
    Place place{0, 0};
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    EXPECT_EQ(-1, store->StartDataFile2(kEngineId, &place.first, &place.second));
    vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    EXPECT_EQ(751, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("SingleInstancer_FS::StartDataFile2: Caught exception in impersonation"));
    EXPECT_FALSE(std::filesystem::exists(ContainerPath(1)));

    vh::base::SetImpersonationFaultAfter(EACCES);
    EXPECT_EQ(-1, store->StartDataFile2(kEngineId, &place.first, &place.second));
    vh::base::SetImpersonationFaultAfter(0);
    EXPECT_EQ(996, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("SingleInstancer_FS::StartDataFile2: Caught exception: "));
    // The container that could not be made keeps its number.
    EXPECT_EQ(Place(2, 128), PutObject(*store, 10));
}

}  // namespace
}  // namespace test
}  // namespace vh
