// Seeking in a deduplicated chunk: the metadata reader's position, the metadata offset
// that a legacy data file's name carries, and the version text of a chunk map trailer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/MediaFileSystem/SIChunkOpenFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

// Seeks, legacy file name lookups and trailer reads run through a reader probe on files placed in
// the volume folder. A test lays out its chunk or trailer, makes a reader, calls one method and
// checks the return code, the output argument and often the last error or the log. The three
// methods under test return 1 for success and 0 for failure, whereas Open returns 0 for success.
// Impersonation faults outlive the call they are meant for, so a test turns them off before it
// goes on.
class SIStoreSeek : public SIChunkOpenTest {
protected:
    // The name comes from the store's own function, so a trailer written here lies where the
    // reader looks for it.
    std::string TrailerPath(int64_t chunkId) const {
        return volumeFolder + "/" + SingleInstancer_FS::GetChunkMapTrailerName(static_cast<unsigned long long>(chunkId));
    }
    // A chunk map trailer's text, padded with zero bytes to `size` when that is longer.
    static std::string TrailerText(const std::string& version, size_t size) {
        // The version stands on the sixth line and runs to the line's end, so it may hold a space,
        // as in "11.0.0 SP4".
        std::string text = "CHUNK_MAP_TRAILER_VERSION 2\nTrailerSize 1\nFileMarkNumber 3\nChunkId 12\nVolumeId 1\n"
                           "MeridelVersion " + version + "\nuniqueMediaIdString media-12\n";
        // This pads but never cuts: a size of 0 gives the bare text.
        if (text.size() < size) text.resize(size, '\0');
        return text;
    }
};

TEST_F(SIStoreSeek, MetadataOffsetsCountFromTheEndOfTheFirstVolumeBlock) {
    WriteChunk(7);
    std::unique_ptr<SIReadProbe> store = MakeReader();
    MediaFSArchiveFileId_t id = OpenRequest(7);
    ASSERT_EQ(0, store->Open(&id, true));
    const unsigned long long block = store->GetVolBlockSize();
    ASSERT_GT(block, 0u);
    // One reader serves all three offsets, so this also shows that a seek is absolute: after 304,
    // seeking to 5000 gives block + 5000, not block + 5304.
    for (long long offset : {0LL, 304LL, 5000LL}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(1, store->SetSeekOffset(offset));
        unsigned long long position = 0;
        ASSERT_FALSE(store->MetaDataReader()->Tell(position).IsError());
        // Offset 0 is the first byte behind the volume block, so callers pass offsets without the
        // block and the reader adds it.
        EXPECT_EQ(block + static_cast<unsigned long long>(offset), position);
    }
}

TEST_F(SIStoreSeek, SeekWithoutAnOpenChunkFails) {
    std::unique_ptr<SIReadProbe> store = MakeReader();
    // No Open came before this, so the seek must fail, log the position asked for and set the last
    // error.
    EXPECT_EQ(0, store->SetSeekOffset(16));
    EXPECT_TRUE(LogContains("SingleInstancer_FS::SetSeekOffset: Cannot seek to position [16], error="));
    EXPECT_NE(0, store->MediaFSGetLastError());
}

// Chunks of the legacy per-object layouts: the data file whose name begins with the
// archive-file offset names the metadata offset.
TEST_F(SIStoreSeek, LegacyDataFileNamesGiveTheirMetadataOffset) {
    struct Case {
        const char* what;
        bool dedupDevice;
        const char* file;       // in CHUNK_12; null: no file
        long long afileOffset;
        int rc;
        // No name in the table yields -7, so finding it afterwards proves that a failed lookup did
        // not write to the output.
        long long metaOffset;   // -7: left as it was
    };
    // In "SFILE_1048576-4096_3-0" the number before the first hyphen must equal the archive-file
    // offset, and the number up to the next underscore, 4096, is the result. In
    // "FILE_2_1048576-8192" another number comes first and the result ends the name. The whole
    // number has to match: 10485760 begins with the digits of 1048576 but is a different offset.
    const Case cases[] = {
        {"S form", true, "SFILE_1048576-4096_3-0", 1048576, 1, 4096},
        {"N form", true, "NFILE_2097152-65536_12-777", 2097152, 1, 65536},
        {"other offset", true, "SFILE_10485760-4096_3-0", 1048576, 0, -7},
        {"no offset text", true, "SFILE_1048576-_3-0", 1048576, 0, -7},
        {"offset not a number", true, "SFILE_1048576-40x6_3-0", 1048576, 0, -7},
        {"FILE_ form", false, "FILE_2_1048576-8192", 1048576, 1, 8192},
        {"FILE_ form, other offset", false, "FILE_2_1048577-8192", 1048576, 0, -7},
        {"FILE_ form, no number", false, "FILE_2_1048576-", 1048576, 0, -7},
        {"empty chunk folder", true, nullptr, 1048576, 0, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is rebuilt for every case, as a file left by the case before could answer the
        // lookup.
        std::filesystem::remove_all(ChunkFolder(12));
        ASSERT_EQ(0, ::mkdir(ChunkFolder(12).c_str(), 0770));
        if (c.file != nullptr) WriteBytes(ChunkFolder(12) + "/" + c.file, "data");
        std::unique_ptr<SIReadProbe> store = MakeReader(c.dedupDevice);
        long long metaOffset = -7;
        EXPECT_EQ(c.rc, store->GetMetaDataSeekOffset(c.afileOffset, 12, metaOffset));
        EXPECT_EQ(c.metaOffset, metaOffset);
    }
    // A missing folder must act like an empty one: 0, with the output untouched.
    std::filesystem::remove_all(ChunkFolder(12));
    std::unique_ptr<SIReadProbe> store = MakeReader();
    long long metaOffset = -7;
    EXPECT_EQ(0, store->GetMetaDataSeekOffset(1048576, 12, metaOffset)) << "missing chunk folder";
    EXPECT_EQ(-7, metaOffset);
}

TEST_F(SIStoreSeek, LegacyLookupUnderAFailingIdentity) {
    ASSERT_EQ(0, ::mkdir(ChunkFolder(12).c_str(), 0770));
    WriteBytes(ChunkFolder(12) + "/SFILE_1048576-4096_3-0", "data");
    std::unique_ptr<SIReadProbe> store = MakeReader();
    long long metaOffset = -7;
    // The fault is set after the reader is made, and the folder holds a matching file, so the
    // impersonation alone can make the lookup fail.
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    EXPECT_EQ(0, store->GetMetaDataSeekOffset(1048576, 12, metaOffset));
    vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    EXPECT_EQ(751, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("SingleInstancer_FS::GetMetaDataSeekOffset: Caught exception in impersonation"));
    EXPECT_EQ(-7, metaOffset);
}

TEST_F(SIStoreSeek, ChunkMapTrailerVersion) {
    std::unique_ptr<SIReadProbe> probe = MakeReader();
    // The table's file sizes depend on the reader's block size, so a first probe is made just to
    // ask for it.
    const size_t block = probe->GetVolBlockSize();
    probe.reset();
    struct Case {
        const char* what;
        std::string bytes;  // empty: no trailer
        int rc;
        const char* version;
        const char* logged;
    };
    // The reader needs one full block. Exactly one block passes and three more blocks of 'z' do no
    // harm, but one byte less fails although the version line is complete. A block that does not
    // begin with the expected first name fails in parsing, even with a version line further down.
    const Case cases[] = {
        {"a whole block", TrailerText("11.0.0 SP4", block), 1, "11.0.0 SP4", nullptr},
        {"a longer file", TrailerText("9.0", 0) + std::string(3 * block, 'z'), 1, "9.0", nullptr},
        {"shorter than a block", TrailerText("11.0.0", block - 1), 0, "",
         "Cannot read from the chunk map trailer ["},
        {"another first name", "TRAILER 1\n" + TrailerText("11.0.0", block), 0, "",
         "Failed to parse and get Meridel Version from Chunk map. "},
        {"no version line", std::string(block, 'q'), 0, "", "Failed to parse and get Meridel Version from Chunk map. "},
        {"no trailer", "", 0, "", "Cannot open the chunk map trailer ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a message from an earlier case could satisfy the log check.
        ClearCapturedLog();
        ::unlink(TrailerPath(12).c_str());
        if (!c.bytes.empty()) WriteBytes(TrailerPath(12), c.bytes);
        std::unique_ptr<SIReadProbe> store = MakeReader();
        std::string version = "";
        EXPECT_EQ(c.rc, store->GetMeridelVersionFromChunkMapTrailer(12, version));
        EXPECT_EQ(c.version, version);
        if (c.logged != nullptr) {
            EXPECT_TRUE(LogContains(c.logged));
        }
    }
    // The short read names what it expected and what it got.
    ClearCapturedLog();
    // The bare text is 132 bytes long, so padding to 100 adds nothing and substr makes the cut.
    WriteBytes(TrailerPath(12), TrailerText("11.0.0", 100).substr(0, 100));
    std::unique_ptr<SIReadProbe> store = MakeReader();
    std::string version;
    EXPECT_EQ(0, store->GetMeridelVersionFromChunkMapTrailer(12, version));
    EXPECT_TRUE(LogContains("Cannot read from the chunk map trailer [" + TrailerPath(12) + "]. Expected [" +
                            std::to_string(block) + "], Read [100], error="));
    EXPECT_NE(0, store->MediaFSGetLastError());
}

TEST_F(SIStoreSeek, TrailerOfAChunkOnAnotherMountPath) {
    const std::string other = temp->path("other-volume");
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0770));
    std::unique_ptr<SIReadProbe> store = MakeReader();
    const size_t block = store->GetVolBlockSize();
    // Both folders get a trailer for chunk 12 with different versions, so the version returned
    // tells which one was read: the other mount path's folder wins once it is set.
    WriteBytes(other + "/CHUNKMAP_TRAILER_12", TrailerText("10.5", block));
    WriteBytes(TrailerPath(12), TrailerText("11.0", block));
    store->OtherMountPathVolumeDir() = other;
    std::string version;
    EXPECT_EQ(1, store->GetMeridelVersionFromChunkMapTrailer(12, version));
    EXPECT_EQ("10.5", version);
}

TEST_F(SIStoreSeek, TrailerUnderAFailingIdentity) {
    std::unique_ptr<SIReadProbe> store = MakeReader();
    // The trailer is valid and complete, so both failures below come from the impersonation
    // faults.
    WriteBytes(TrailerPath(12), TrailerText("11.0", store->GetVolBlockSize()));
    std::string version;
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    EXPECT_EQ(0, store->GetMeridelVersionFromChunkMapTrailer(12, version));
    vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    EXPECT_EQ(751, store->MediaFSGetLastError());
    EXPECT_EQ("", version);
    vh::base::SetImpersonationFaultAfter(EACCES);
    EXPECT_EQ(0, store->GetMeridelVersionFromChunkMapTrailer(12, version));
    vh::base::SetImpersonationFaultAfter(0);
    EXPECT_TRUE(LogContains("SingleInstancer_FS::GetMeridelVersionFromChunkMapTrailer: Caught exception: "));
    EXPECT_EQ("", version);
}

}  // namespace
}  // namespace test
}  // namespace vh
