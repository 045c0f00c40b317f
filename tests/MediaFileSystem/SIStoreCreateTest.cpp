// Creating a deduplicated chunk on the volume and appending to one an earlier backup left:
// the files and flags, the archive-file kinds, the low-water mark, what an append picks
// up from disk, and that a refused or failed create leaves the volume as it found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/base/LoggedOnUser.h"
#include "platform/fs/FSPathOps.h"
#include "platform/fs/SorrelFS.h"
#include "platform/mm/MMS2BaseError.h"
#include "tests/MediaFileSystem/SIChunkFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

// Runs Create on chunk store probes over a volume folder and the site's database, and checks what
// the call leaves behind. A test makes a probe with MakeProbe, names the target with FileId, calls
// Create, then compares results such as the return code, the last error, the captured log, the
// recorded file opens and the volume's contents. Faults and free space are set outside the probe
// and before Create, so the table tests that use them clear them between cases. Tables that create
// chunk 9 repeatedly also remove its folder, because a fresh create refuses a folder that already
// exists.
constexpr long long kCreateMB = 1048576;
// Compared for exact equality with the recorded open, so an added O_EXCL or a lost O_TRUNC fails
// the test. Both a fresh metadata file and the trailer files are expected to be opened this way.
constexpr int kFreshFlags = O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE;

// The chunk to append to is laid down by the fixture and not by a store, so the container number
// and metadata offset a probe reports after Create can only have come from the disk.
class SIStoreCreate : public SIChunkTest {
protected:
    // Chunk 9 as an earlier backup left it (1000 bytes of metadata, seven objects in
    // containers 1 to 4), appended to by a fresh store object; `before` gets the volume's
    // contents ahead of the append.
    std::unique_ptr<SIChunkProbe> AppendToChunkWithFourContainers(
        std::vector<std::pair<std::string, std::string>>& before) {
        // The list has one container number per object: the fourth, fifth and sixth objects share
        // container 3, and the last entry, 4, is the number an append has to pick up.
        LayDownChunk(9, std::string(1000, 'm'), {1, 1, 2, 3, 3, 3, 4});
        // Taken before the probe exists, so anything the store writes from its construction onward
        // shows up as a difference.
        before = VolumeContents();
        std::unique_ptr<SIChunkProbe> store = MakeProbe();
        MediaFSArchiveFileId_t id = FileId(9, ARCHIVE_CHUNK, true);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one. A failed create is therefore reported here while
        // the caller still gets the probe.
        EXPECT_EQ(0, store->Create(&id, 0));
        return store;
    }
};

TEST_F(SIStoreCreate, FreshChunkMakesFolderAndMetadataFileForTheirOwnerAlone) {
    // With no umask the modes on disk are exactly the ones the store asked for. Under a umask of
    // 077, a folder requested as 0777 would also read back as 0700 and the test would miss it.
    const mode_t previous = ::umask(0);
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    // The baseline for the numbering checks at the end, so it has to be read before Create.
    const long numFiles = store->GetNumFiles();
    MediaFSArchiveFileId_t id = FileId(9);
    ASSERT_EQ(0, store->Create(&id, 0));
    ::umask(previous);

    EXPECT_EQ(ChunkFolder(9), store->GetChunkDirName());
    EXPECT_EQ(MetaDataPath(9), store->GetMetaDataFileName());
    EXPECT_EQ(ContainerIndexPath(9), store->ContainerIndexPath());
    EXPECT_EQ(9u, store->GetChunkId());
    EXPECT_EQ(0700u, ModeOf(ChunkFolder(9)));
    EXPECT_EQ(0600u, ModeOf(MetaDataPath(9)));
    const std::vector<vh::fs::FsCall> opens = Opens("CHUNK_META_DATA_9");
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(kFreshFlags, opens[0].flags);
    EXPECT_EQ(0600, opens[0].mode);
    EXPECT_TRUE(store->GetMetaDataFile()->IsValid());
    // The writer's state starts afresh: no container yet, nothing in the metadata file.
    EXPECT_EQ(0, store->GetSFileNumber());
    // State -1 means that no metadata index has been attempted yet. The appends below show 2 when
    // an index exists but cannot be opened.
    EXPECT_EQ(0u, store->MetaDataOffset());
    EXPECT_EQ(-1, store->MDIdxState());
    // 64 * 1048576 bytes, so a container is limited to 64 MB or 100 items.
    EXPECT_EQ(67108864u, store->MaxContainerSize());
    EXPECT_EQ(100u, store->MaxContainerItems());
    EXPECT_TRUE(LogContains("SingleInstancer_FS Created [" + MetaDataPath(9) + "] file. Append mode [No]"));
    // The file is numbered but not yet counted: the count grows when it is closed.
    EXPECT_EQ(numFiles, store->GetFileNumber());
    EXPECT_EQ(numFiles, store->GetNumFiles());
}

TEST_F(SIStoreCreate, ArchiveFileKinds) {
    struct Case {
        int type;
        bool made;
        const char* file;     // what appears in the volume folder
        const char* logged;   // a refusal's own log line
        const char* text;     // the refusal's error text
    };
    // MEDIA_HEADER is refused with a log line and error text of its own; ARCHIVE_HEADER,
    // ARCHIVE_TRAILER and the bare 9 share another pair. Of the two kinds that succeed, only the
    // chunk map trailer has the chunk id in its name, so a volume folder has a single
    // MEDIA_TRAILER name whatever the chunk.
    const Case cases[] = {
        {MEDIA_HEADER, false, nullptr, "Some has tried to create a MEDIA_HEADER on magnetic..",
         "Archive file of unknown type has been requested for creation"},
        {ARCHIVE_HEADER, false, nullptr, "Invalid Archive File data type has been specified",
         "Invalid archive file type specified"},
        {ARCHIVE_TRAILER, false, nullptr, "Invalid Archive File data type has been specified",
         "Invalid archive file type specified"},
        {9, false, nullptr, "Invalid Archive File data type has been specified", "Invalid archive file type specified"},
        {ARCHIVE_CHUNK_MAP_TRAILER, true, "CHUNKMAP_TRAILER_9", nullptr, nullptr},
        {MEDIA_TRAILER, true, "MEDIA_TRAILER", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The call log and captured log outlast a case, and the checks below count opens and
        // search for lines, so both have to start empty.
        vh::fs::CallLog::Clear();
        ClearCapturedLog();
        const auto before = VolumeContents();
        std::unique_ptr<SIChunkProbe> store = MakeProbe();
        MediaFSArchiveFileId_t id = FileId(9, c.type);
        if (!c.made) {
            EXPECT_EQ(-1, store->Create(&id, 0));
            // The refusals share one error code, so the text and the log line are what tell them
            // apart.
            EXPECT_EQ(30047, store->MediaFSGetLastError());
            EXPECT_EQ(c.text, store->GetLastErrorMessage());
            EXPECT_TRUE(LogContains(c.logged));
            EXPECT_EQ(before, VolumeContents());
            continue;
        }
        ASSERT_EQ(0, store->Create(&id, 0));
        const std::string path = volumeFolder + "/" + c.file;
        EXPECT_TRUE(Exists(path));
        EXPECT_FALSE(Exists(ChunkFolder(9))) << "a trailer lies beside the chunk folder, never in it";
        const std::vector<vh::fs::FsCall> opens = Opens(c.file);
        ASSERT_EQ(1u, opens.size());
        EXPECT_EQ(kFreshFlags, opens[0].flags);
        // The probe goes before its file does, so nothing it does on destruction can touch the
        // path after the unlink. The trailer has to be gone before the next case, whose snapshot
        // covers the whole volume folder.
        store.reset();
        ::unlink(path.c_str());
    }
}

TEST_F(SIStoreCreate, TrailerIsCreatedOrTruncated) {
    // Sixteen old bytes that would survive an open without truncation. Reading back an empty file
    // proves the effect on disk and not merely the flags passed.
    WriteBytes(volumeFolder + "/CHUNKMAP_TRAILER_9", "an older trailer");
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(9, ARCHIVE_CHUNK_MAP_TRAILER);
    ASSERT_EQ(0, store->Create(&id, 0));
    EXPECT_EQ("", ReadBytes(volumeFolder + "/CHUNKMAP_TRAILER_9"));
}

// The low-water mark is the volume's minimum free space, but never less than the
// reserve the disk media keep free on a mount path (50 MB).
TEST_F(SIStoreCreate, LowWaterMarkRefusesTheChunkAndMarksTheVolumeFull) {
    struct Case {
        const char* what;
        long long minMB;      // the volume's minimum free space
        long long freeBytes;  // -1: the space query fails
        int expected;
    };
    // The comparison is inclusive: with a 60 MB minimum, 62914560 free bytes are refused and
    // 62914561 are accepted. With a 10 MB minimum the 50 MB reserve takes over, so 30 MB free is
    // refused although it is three times the configured minimum.
    const Case cases[] = {
        {"exactly the low-water mark", 60, 60 * kCreateMB, MEDIAFS_VOLUME_FULL},
        {"below it", 60, 3 * kCreateMB + 5, MEDIAFS_VOLUME_FULL},
        {"one byte more", 60, 60 * kCreateMB + 1, 0},
        {"a failed query skips the check", 60, -1, 0},
        {"a smaller minimum: exactly the disk media's reserve", 10, 50 * kCreateMB, MEDIAFS_VOLUME_FULL},
        {"a smaller minimum: between it and the reserve", 10, 30 * kCreateMB, MEDIAFS_VOLUME_FULL},
        {"a smaller minimum: one byte above the reserve", 10, 50 * kCreateMB + 1, 0},
        {"no minimum: the reserve", 0, 50 * kCreateMB, MEDIAFS_VOLUME_FULL},
        {"no minimum: nearly nothing left", 0, 4096, MEDIAFS_VOLUME_FULL},
        {"no minimum: one byte above the reserve", 0, 50 * kCreateMB + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The minimum is written before the mount volume is reserved again, and the assertion on
        // GetMinFreeSpaceMB below confirms that the new probe sees it. Without that check a case
        // could pass against the previous case's minimum.
        site->db().Exec("UPDATE dedup_libraries SET min_space_mb = ?", {static_cast<int64_t>(c.minMB)});
        ASSERT_EQ(0, mount->reserveMountVol("vhclient", 0, volId, 1));
        // A refused case leaves the volume marked full, which would make the next case's checks
        // meaningless. Setting free_mb to -1 keeps an old figure from passing for the one this
        // case should record.
        site->db().Exec("UPDATE volumes SET full = 0, full_reason = 0, free_mb = -1");
        // The fault of the failed-query case has no hit limit, so it would also break the space
        // query of the cases after it.
        vh::fs::ClearFaults();
        int fault = -1;
        // Negative values are a marker for the failing query and never reach the cast to unsigned,
        // which would turn -1 into an enormous free space.
        if (c.freeBytes >= 0) {
            vh::fs::SetFreeSpace(volumeFolder, static_cast<uint64_t>(c.freeBytes));
        } else {
            vh::fs::FsFault f;
            f.op = vh::fs::FsOp::Space;
            f.times = -1;
            fault = vh::fs::InjectFault(f);
        }
        std::unique_ptr<SIChunkProbe> store = MakeProbe();
        ASSERT_EQ(c.minMB, store->GetMinFreeSpaceMB());
        MediaFSArchiveFileId_t id = FileId(9);
        EXPECT_EQ(c.expected, store->Create(&id, 0));
        const vh::site::VolumeRecord volume = site->Volume(volId);
        // The low-water mark has its own return code, unlike the -1 that a disk filling up during
        // the create gives.
        if (c.expected == MEDIAFS_VOLUME_FULL) {
            EXPECT_TRUE(volume.full);
            EXPECT_EQ(42001, volume.fullReason);
            // The record holds whole megabytes, rounded down: 3 * 1048576 + 5 bytes become 3, and
            // 4096 bytes become 0.
            EXPECT_EQ(c.freeBytes >> 20, volume.freeMB);
            EXPECT_TRUE(store->IsDiskFull());
            EXPECT_EQ(0, store->GetRemainingSpace());
            EXPECT_FALSE(Exists(ChunkFolder(9)));
        } else {
            EXPECT_FALSE(volume.full);
            EXPECT_TRUE(Exists(MetaDataPath(9)));
            // Proves that the query was made and failed. If the store never asked for the space,
            // the create would succeed just the same.
            if (fault >= 0) {
                EXPECT_GT(vh::fs::FaultHits(fault), 0u);
            }
        }
        // The next case creates chunk 9 afresh and would be refused if the folder were still
        // there. The probe is destroyed first so that it no longer works on files being removed.
        store.reset();
        std::filesystem::remove_all(ChunkFolder(9));
    }
}

TEST_F(SIStoreCreate, LowWaterMarkWithoutVolumeRecordStillRefuses) {
    site->db().Exec("UPDATE dedup_libraries SET min_space_mb = 60");
    ASSERT_EQ(0, mount->reserveMountVol("vhclient", 0, volId, 1));
    vh::fs::SetFreeSpace(volumeFolder, 60 * kCreateMB);
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    // Between TakeVolumeRecord and PutVolumeRecord the store has no volume record to mark. The raw
    // pointer has to be put back before the probe is destroyed.
    TLMMvolInfo* record = store->TakeVolumeRecord();
    MediaFSArchiveFileId_t id = FileId(9);
    EXPECT_EQ(MEDIAFS_VOLUME_FULL, store->Create(&id, 0));
    store->PutVolumeRecord(record);
    // The refusal depends on the free space alone; marking the site's row needs the record, so
    // here the row stays as it was.
    EXPECT_FALSE(site->Volume(volId).full);
    EXPECT_FALSE(Exists(ChunkFolder(9)));
}

TEST_F(SIStoreCreate, AppendContinuesAfterTheLastContainer) {
    std::vector<std::pair<std::string, std::string>> before;
    std::unique_ptr<SIChunkProbe> store = AppendToChunkWithFourContainers(before);

    const std::vector<vh::fs::FsCall> opens = Opens("CHUNK_META_DATA_9");
    ASSERT_FALSE(opens.empty());
    // Without O_CREAT a missing metadata file makes the append fail instead of starting an empty
    // one, and without O_TRUNC the earlier backup's 1000 bytes survive.
    EXPECT_EQ(O_WRONLY | O_LARGEFILE, opens[0].flags) << "neither created nor truncated";
    EXPECT_EQ(4, store->GetSFileNumber());
    EXPECT_EQ(1000u, store->MetaDataOffset()) << "new metadata follows the old";
    EXPECT_TRUE(store->ContainerIndex().IsOpen()) << "the writer appends to the open index";
    EXPECT_EQ(7u, store->ContainerIndex().EntryCount());
    EXPECT_EQ(-1, store->MDIdxState()) << "the chunk has no metadata index";
    EXPECT_TRUE(LogContains("Append mode [Yes]"));
    // The chunk was laid down without the volume marker: the append leaves it, and
    // changes nothing else on disk.
    std::vector<std::pair<std::string, std::string>> after = VolumeContents();
    // The marker is a 0-byte file. It is looked for at the front because '.' sorts before the 'C'
    // of the chunk folder, so the check relies on VolumeContents returning the paths in order.
    const std::pair<std::string, std::string> marker(volumeFolder + "/.tlsivolume", "");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(marker, after.front());
    // With the marker taken out, the two lists must match path by path and byte by byte.
    after.erase(after.begin());
    EXPECT_EQ(before, after) << "the append itself changes nothing on disk";
}

TEST_F(SIStoreCreate, AppendedObjectsGoIntoTheNextContainerAndOverwriteNothing) {
    std::vector<std::pair<std::string, std::string>> before;
    std::unique_ptr<SIChunkProbe> store = AppendToChunkWithFourContainers(before);
    vh::fs::CallLog::Clear();

    unsigned int container = 0;
    unsigned long long offset = 0;
    // Create picked up container 4, so the first new object opens container 5. The earlier
    // container 4 is not continued, even though it holds a single object.
    ASSERT_EQ(0, store->StartDataFile2(kEngineId, &container, &offset));
    EXPECT_EQ(5u, container);
    EXPECT_EQ(128u, offset) << "behind the new container's header";
    const std::vector<vh::fs::FsCall> opens = Opens("SFILE_CONTAINER_005");
    ASSERT_EQ(1u, opens.size());
    // O_EXCL makes the open fail if the container already exists, so a wrongly computed number
    // cannot overwrite earlier data.
    EXPECT_EQ(O_WRONLY | O_CREAT | O_EXCL | O_LARGEFILE, opens[0].flags) << "created, never reused";
    const std::string object = "appended object";
    int eom = 0;
    ASSERT_EQ(static_cast<int>(object.size()), store->WriteToDataFile(object.data(), static_cast<long>(object.size()), &eom));
    // The test adds the index entry itself. Number 8 follows the seven objects on disk, and the
    // index accepts only rising keys.
    SSfileContainerIndexEntry entry;
    entry.ObjectNumber = 8;
    entry.SFileNumber = container;
    entry.SFileOffset = offset;
    ASSERT_FALSE(store->ContainerIndex().AddEntry(&entry).IsError());
    const std::string links = "new links";
    ASSERT_EQ(static_cast<int>(links.size()), store->WriteToMetaData(links.data(), static_cast<long>(links.size()), &eom));
    // The files are read back only after Close, when the store has finished with them.
    ASSERT_EQ(0, store->Close());

    const auto after = VolumeContents();
    for (const auto& file : before) {
        // The container index and the metadata file are the two earlier files allowed to grow. The
        // others must be found again with the same path and the same content, so a removed file
        // fails as well as a changed one.
        if (file.first == ContainerIndexPath(9) || file.first == MetaDataPath(9)) continue;
        EXPECT_NE(after.end(), std::find(after.begin(), after.end(), file)) << file.first << " changed";
    }
    EXPECT_EQ(std::string(1000, 'm') + links, ReadBytes(MetaDataPath(9))) << "new metadata follows the old";
    const std::string fifth = ReadBytes(ContainerPath(9, 5));
    // 128 header bytes and 15 bytes of object make 143.
    ASSERT_EQ(128 + object.size(), fifth.size());
    EXPECT_EQ(object, fifth.substr(128));
    CFSInitParams params;
    // A separate index object reads the file from disk, so the count of 8, seven old entries and
    // one new, does not come from the writer's memory.
    CSfileContainerIndexFile index(nullptr, &params);
    ASSERT_FALSE(index.Open(ContainerIndexPath(9), 1).IsError());
    EXPECT_EQ(8u, index.EntryCount());
}

TEST_F(SIStoreCreate, FullDiskWhileCreatingMarksTheVolumeFull) {
    struct Case {
        vh::fs::FsOp op;
        const char* part;
        const char* logged;
    };
    // The cases stop the create at two successive steps. In the second the chunk folder already
    // exists when the metadata file fails, so its absence afterwards shows that the create removed
    // it again.
    const Case cases[] = {
        {vh::fs::FsOp::CreateFolder, "CHUNK_9", "Could not create chunk directory."},
        {vh::fs::FsOp::Open, "CHUNK_META_DATA_9", "Failed to create the metadata file ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        vh::fs::ClearFaults();
        ClearCapturedLog();
        // The first case marks the volume full, and the second must be seen to do so by itself.
        site->db().Exec("UPDATE volumes SET full = 0, full_reason = 0");
        vh::fs::FsFault f;
        f.op = c.op;
        f.pathPart = c.part;
        f.errNo = ENOSPC;
        vh::fs::InjectFault(f);
        std::unique_ptr<SIChunkProbe> store = MakeProbe();
        MediaFSArchiveFileId_t id = FileId(9);
        EXPECT_EQ(-1, store->Create(&id, 0));
        EXPECT_EQ(767, store->MediaFSGetLastError());
        EXPECT_TRUE(LogContains(c.logged));
        EXPECT_TRUE(site->Volume(volId).full);
        EXPECT_EQ(42001, site->Volume(volId).fullReason);
        EXPECT_TRUE(store->IsDiskFull());
        EXPECT_FALSE(Exists(ChunkFolder(9)));
    }
}

// A missing index and a 0-byte one both mean that the chunk has no containers yet, so the append
// succeeds with container number 0 and leaves the index closed. The metadata offset still comes
// from the file: \"metadata\" is 8 bytes long.
TEST_F(SIStoreCreate, AppendWithoutContainerIndexStartsAtTheFirstContainer) {
    struct Case {
        const char* what;
        bool emptyIndexFile;  // a 0-byte index, as the chunk lock leaves when it made its lock file
    };
    for (const Case c : {Case{"no index", false}, Case{"0-byte index", true}}) {
        SCOPED_TRACE(c.what);
        LayDownChunk(9, "metadata", {});
        if (c.emptyIndexFile) WriteBytes(ContainerIndexPath(9), "");
        std::unique_ptr<SIChunkProbe> store = MakeProbe();
        MediaFSArchiveFileId_t id = FileId(9, ARCHIVE_CHUNK, true);
        ASSERT_EQ(0, store->Create(&id, 0));
        EXPECT_EQ(0, store->GetSFileNumber());
        EXPECT_FALSE(store->ContainerIndex().IsOpen());
        EXPECT_EQ(8u, store->MetaDataOffset());
        store.reset();
        std::filesystem::remove_all(ChunkFolder(9));
    }
}

TEST_F(SIStoreCreate, AppendWhoseMetadataIndexCannotBeOpenedStillSucceeds) {
    LayDownChunk(9, "metadata", {1});
    // The file exists but is no index. Lookups can do without this index, so the append goes on
    // and only records state 2, whereas an unreadable container index stops it.
    WriteBytes(MetaDataPath(9) + ".idx", "not an index");
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(9, ARCHIVE_CHUNK, true);
    ASSERT_EQ(0, store->Create(&id, 0));
    EXPECT_EQ(2, store->MDIdxState()) << "the chunk's new links go without index entries";
    EXPECT_EQ(1, store->GetSFileNumber());
    EXPECT_TRUE(LogContains("Cannot open index file [" + MetaDataPath(9) + ".idx]"));
}

TEST_F(SIStoreCreate, AppendWithDamagedContainerIndexFails) {
    LayDownChunk(9, "metadata", {});
    // The 300 bytes are not an index, yet the file is not empty either. The last container number
    // cannot be learned from it, so the create fails instead of taking the chunk for one without
    // containers.
    WriteBytes(ContainerIndexPath(9), std::string(300, 'x'));
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(9, ARCHIVE_CHUNK, true);
    EXPECT_EQ(-1, store->Create(&id, 0));
    EXPECT_TRUE(LogContains("Failed to get existing data file number."));
    EXPECT_TRUE(Exists(MetaDataPath(9))) << "an append never removes the chunk it failed to continue";
    EXPECT_EQ("metadata", ReadBytes(MetaDataPath(9)));
}

TEST_F(SIStoreCreate, RefusedCreatesLeaveEverythingUntouched) {
    struct Case {
        const char* what;
        bool layDown;      // the chunk exists before
        bool append;
        bool dedupDevice;
        const char* logged;
    };
    const Case cases[] = {
        {"fresh chunk whose folder exists", true, false, true,
         "] already exists. The site's records are older than its volumes"},
        {"append to a missing chunk", false, true, true, "] does not exist."},
        {"append without dedup-device mode", true, true, false, "appending needs a store in dedup-device mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCapturedLog();
        // In the case without this step the chunk is really missing, because the previous case
        // removed its folder.
        if (c.layDown) LayDownChunk(9, "links of the earlier backup", {1, 2});
        const auto before = VolumeContents();
        std::unique_ptr<SIChunkProbe> store = MakeProbe(c.dedupDevice);
        // An arbitrary value planted to show that these refusals leave the last error alone. A
        // caller has to go by the return value and the log here.
        store->MediaFSSetLastError(1234);
        MediaFSArchiveFileId_t id = FileId(9, ARCHIVE_CHUNK, c.append);
        EXPECT_EQ(-1, store->Create(&id, 0));
        EXPECT_TRUE(LogContains(c.logged));
        EXPECT_EQ(1234, store->MediaFSGetLastError());
        EXPECT_TRUE(Opens("CHUNK_META_DATA_9").empty());
        // Destroyed before the comparison so that anything it writes on the way out counts too. No
        // difference is allowed, not even the volume marker that a successful append leaves.
        store.reset();
        EXPECT_EQ(before, VolumeContents());
        std::filesystem::remove_all(ChunkFolder(9));
    }
}

TEST_F(SIStoreCreate, FailedFreshCreateTakesItsFolderAwaySoARetrySucceeds) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Open;
    f.pathPart = "CHUNK_META_DATA_9";
    f.errNo = EIO;
    // The fault's hit count is left at its default; it strikes once, and the second Create below
    // gets through.
    const int fault = vh::fs::InjectFault(f);
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(9);
    EXPECT_EQ(-1, store->Create(&id, 0));
    EXPECT_EQ(1u, vh::fs::FaultHits(fault));
    EXPECT_EQ(MMS2BaseError::ConvertToMMError(EIO), store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("Failed to create the metadata file [" + MetaDataPath(9) + "]"));
    EXPECT_FALSE(Exists(ChunkFolder(9)));
    EXPECT_FALSE(site->Volume(volId).full) << "an I/O error is no full disk";

    // A fresh create refuses an existing folder, so this succeeds only because the failed attempt
    // took its own folder away. The same probe is used again, so the failure must not leave it
    // unusable either.
    EXPECT_EQ(0, store->Create(&id, 0)) << "the retry with the same chunk id";
    EXPECT_TRUE(Exists(MetaDataPath(9)));
}

TEST_F(SIStoreCreate, FolderThatCannotBeTestedOrMadeFailsTheCreate) {
    struct Case {
        vh::fs::FsOp op;
        const char* logged;
    };
    // A failed existence test must not be read as \"the folder is not there\": the create stops
    // with the converted error before it makes anything.
    const Case cases[] = {
        {vh::fs::FsOp::Exists, "Cannot check if path ["},
        {vh::fs::FsOp::CreateFolder, "Could not create chunk directory. CreateDirectory failed for ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vh::fs::FsOpName(c.op));
        vh::fs::ClearFaults();
        ClearCapturedLog();
        vh::fs::FsFault f;
        f.op = c.op;
        f.pathPart = "CHUNK_9";
        f.errNo = EIO;
        vh::fs::InjectFault(f);
        std::unique_ptr<SIChunkProbe> store = MakeProbe();
        MediaFSArchiveFileId_t id = FileId(9);
        EXPECT_EQ(-1, store->Create(&id, 0));
        EXPECT_EQ(MMS2BaseError::ConvertToMMError(EIO), store->MediaFSGetLastError());
        EXPECT_TRUE(LogContains(c.logged));
        EXPECT_FALSE(Exists(ChunkFolder(9)));
    }
}

TEST_F(SIStoreCreate, ImpersonationFailureBeforeAnyFileIsTouched) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    // Set after the probe is made, so that only Create meets the fault, and lifted straight after
    // the call so that the checks below run without it.
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    MediaFSArchiveFileId_t id = FileId(9);
    EXPECT_EQ(-1, store->Create(&id, 0));
    vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    EXPECT_EQ(751, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("SingleInstancer_FS::CreateSpecific: Caught exception in impersonation"));
    EXPECT_FALSE(Exists(ChunkFolder(9)));
}

TEST_F(SIStoreCreate, SorrelPathRefusesAppendsAndSkipsTheLowWaterMark) {
    site->db().Exec("UPDATE dedup_libraries SET min_space_mb = 10");
    ASSERT_EQ(0, mount->reserveMountVol("vhclient", 0, volId, 1));
    // One free byte lies far under the 50 MB reserve, so an ordinary path would be refused as
    // full.
    vh::fs::SetFreeSpace(volumeFolder, 1);
    CSorrelFS::SetSorrelRoots({volumeFolder});
    // The Sorrel roots are static and would carry over into later tests. The destructor resets
    // them even when an assertion leaves the test early.
    struct Restore {
        ~Restore() { CSorrelFS::SetSorrelRoots({}); }
    } restore;
    LayDownChunk(9, "metadata", {1});
    const auto before = VolumeContents();
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t append = FileId(9, ARCHIVE_CHUNK, true);
    EXPECT_EQ(-1, store->Create(&append, 0));
    EXPECT_TRUE(LogContains("Cannot append to chunk for sorrel paths."));
    EXPECT_EQ(before, VolumeContents());

    // Chunk 10, because the folder of chunk 9 is on disk and would itself cause a refusal.
    MediaFSArchiveFileId_t fresh = FileId(10);
    EXPECT_EQ(0, store->Create(&fresh, 0)) << "no low-water check on the Sorrel platform";
    EXPECT_FALSE(site->Volume(volId).full);
    EXPECT_TRUE(Exists(MetaDataPath(10)));
}

TEST_F(SIStoreCreate, EachFileCountsOnceOnTheVolume) {
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    const long numFiles = store->GetNumFiles();
    const int64_t volumeFiles = site->Volume(volId).numFiles;
    // One store makes the three chunks in turn. With n files counted at the start they get the
    // numbers n, n + 1 and n + 2, since each Close raises the count that numbers the next file.
    for (int64_t chunk : {9, 10, 11}) {
        MediaFSArchiveFileId_t id = FileId(chunk);
        ASSERT_EQ(0, store->Create(&id, 0));
        EXPECT_EQ(numFiles + (chunk - 9), store->GetFileNumber()) << "files are numbered one after another";
        ASSERT_EQ(0, store->Close());
    }
    EXPECT_EQ(numFiles + 3, store->GetNumFiles());
    EXPECT_EQ(volumeFiles + 3, site->Volume(volId).numFiles);
}

}  // namespace
}  // namespace test
}  // namespace vh
