// The disk media object and its files: chunks written through media_fs come back byte for
// byte from the volume folder's layout; the kinds a disk does not hold, opens of the older
// layout, missing chunks, size validation at open and close, seeks and re-initialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/MediaFileSystem/RealMagneticFixture.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// Exercises the disk media object against a real volume folder and checks three things: the bytes
// on disk, the return codes and last errors, and the state left on the volume and mount path.
// Helpers here build predictable payloads, write whole archive files through the media object and
// list the folder. Files that a read test needs are mostly planted straight into the folder
// through the base fixture, so those tests don't depend on the write path. Failures come from
// faults injected just before the call under test.
class RealMagnetic : public RealMagneticFixture {
protected:
    // Bytes of a chunk: a recognisable pattern that differs per chunk.
    static std::string Payload(size_t size, int seed) {
        // Sized up front and filled by index, because the pattern contains zero bytes and must not
        // be treated as a C string.
        std::string s(size, '\0');
        // Values stay within 0 to 250. With seed 1 the first bytes are 7 and 38; with seed 0 they
        // are 0 and 31. Seeds less than 251 apart differ at every position, so mixing up two
        // chunks cannot pass a comparison.
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) % 251);
        return s;
    }
    // Rounds up to whole blocks: 1500 gives one block, 3 * kBlock stays as it is, and 0 gives 0.
    static size_t RoundUp(size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

    // Writes one archive file of the given kind holding `bytes`; for a chunk the database
    // size is set as the data mover sets it (the bytes after the chunk header).
    void WriteFile(RealMagneticFS& media, int type, int64_t chunkId, const std::string& bytes) {
        // This overload hides the base fixture's WriteFile, which takes a path and bytes, so tests
        // that plant a file directly must qualify the call. The ASSERTs here leave only this
        // helper; the calling test carries on after a failure.
        MediaFSArchiveFileId_t id = FileId(type, chunkId);
        ASSERT_EQ(0, media.Create(&id, 0));
        ASSERT_EQ(static_cast<int>(bytes.size()), media.Write(bytes.data(), bytes.size()));
        // Has to come before Close, which compares this size with the file on disk for chunks and
        // fails when they disagree.
        media.setChunkPhysicalSizeInDB(static_cast<long long>(bytes.size()) - RMFS_CHUNK_HEADER_SIZE);
        ASSERT_EQ(0, media.Close());
    }

    std::set<std::string> VolumeEntries() {
        std::set<std::string> names;
        DIR* dir = ::opendir(volumeFolder.c_str());
        // A folder that cannot be opened gives the same empty set as an empty folder.
        if (dir == nullptr) return names;
        while (struct dirent* e = ::readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        ::closedir(dir);
        return names;
    }
};

TEST_F(RealMagnetic, ChunksWrittenComeBackByteForByteInTheVolumeLayout) {
    const std::vector<std::pair<int64_t, size_t>> chunks = {
        {11, 3 * kBlock},          // whole blocks
        {12, 2 * kBlock + 4321},   // a partial last block
        {-7, 1500},                // a negative id prints with its sign; less than one block
    };
    {
        // In these tests mode 1 creates and writes, and mode 2 reads. The inner scope destroys the
        // writer before the folder is examined, so the checks see only what reached the disk.
        auto writer = MakeMedia(1);
        for (size_t k = 0; k < chunks.size(); ++k) {
            WriteFile(*writer, ARCHIVE_CHUNK, chunks[k].first, Payload(chunks[k].second, static_cast<int>(k)));
        }
        WriteFile(*writer, ARCHIVE_CHUNK_MAP_TRAILER, 11, Payload(2000, 9));
        WriteFile(*writer, MEDIA_TRAILER, 0, Payload(1024, 10));
        EXPECT_FALSE(writer->DiskFull());
    }

    // Comparing whole sets makes the directory order irrelevant and also catches stray files. The
    // media trailer's name carries no id, while the chunk map trailer's does.
    EXPECT_EQ((std::set<std::string>{"CHUNK_11", "CHUNK_12", "CHUNK_-7", "CHUNKMAP_TRAILER_11", "MEDIA_TRAILER"}),
              VolumeEntries());

    // On disk: the bytes, then '0' characters up to the end of the last block.
    for (size_t k = 0; k < chunks.size(); ++k) {
        const std::string want = Payload(chunks[k].second, static_cast<int>(k));
        const std::string onDisk = ReadAll(VolumePath("CHUNK_" + std::to_string(chunks[k].first)));
        // The chunk of 2 * kBlock + 4321 bytes takes three blocks on disk, so its last kBlock -
        // 4321 bytes are padding.
        ASSERT_EQ(RoundUp(want.size()), onDisk.size()) << chunks[k].first;
        EXPECT_EQ(want, onDisk.substr(0, want.size()));
        // The padding is the character '0', not a zero byte. For the chunk made of whole blocks
        // both sides are empty strings.
        EXPECT_EQ(std::string(onDisk.size() - want.size(), '0'), onDisk.substr(want.size()));
    }
    const std::string trailer = ReadAll(VolumePath("CHUNKMAP_TRAILER_11"));
    // Trailers are padded like chunks: 2000 bytes still fill one block.
    EXPECT_EQ(kBlock, trailer.size());
    EXPECT_EQ(Payload(2000, 9), trailer.substr(0, 2000));

    // Read back through a reading media object.
    auto reader = MakeMedia(2);
    for (size_t k = 0; k < chunks.size(); ++k) {
        const std::string want = Payload(chunks[k].second, static_cast<int>(k));
        MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, chunks[k].first);
        // The database size leaves out the chunk header, so it is the payload length less the
        // header, the same value WriteFile set when writing.
        id.physicalSize = static_cast<int64_t>(want.size()) - RMFS_CHUNK_HEADER_SIZE;
        ASSERT_EQ(0, reader->Open(&id, false)) << reader->MediaFSGetLastError();
        std::string got(want.size(), '\0');
        // Asks for the payload length only, so the padding after it is never compared.
        ASSERT_EQ(static_cast<int>(want.size()), reader->Read(&got[0], got.size()));
        EXPECT_EQ(want, got) << chunks[k].first;
        ASSERT_EQ(0, reader->Close());
    }
}

TEST_F(RealMagnetic, FilesAreCreatedForTheirOwnerAloneWhateverTheUmask) {
    // With an empty umask the permission bits seen below come from the create call itself. The
    // mask belongs to the whole process, so it is put back before the checks, and a failed ASSERT
    // there cannot leave it cleared.
    const mode_t oldMask = ::umask(0);
    {
        auto media = MakeMedia(1);
        WriteFile(*media, ARCHIVE_CHUNK, 21, Payload(kBlock, 1));
        WriteFile(*media, ARCHIVE_CHUNK_MAP_TRAILER, 21, Payload(100, 2));
    }
    ::umask(oldMask);
    for (const char* name : {"CHUNK_21", "CHUNKMAP_TRAILER_21"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat(VolumePath(name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777u) << name;
    }
}

TEST_F(RealMagnetic, ReadOnlyChunksLoseTheirWriteAccessAtClose) {
    auto media = MakeMedia(1);
    media->SetChunkAsReadOnly(30);
    WriteFile(*media, ARCHIVE_CHUNK, 22, Payload(kBlock, 1));
    struct stat st;
    ASSERT_EQ(0, ::stat(VolumePath("CHUNK_22").c_str(), &st));
    // Tests the write bits of owner, group and others together; the read bits are left unchecked.
    EXPECT_EQ(0u, st.st_mode & 0222u);
}

TEST_F(RealMagnetic, KindsADiskDoesNotHoldAreRefused) {
    // Drops earlier log lines so that the matches below can come only from this test.
    ClearCapturedLog();
    auto media = MakeMedia(1);
    struct Case {
        int type;
        const char* logLine;
        const char* message;
    };
    // The first three kinds share one error message and are told apart only by their log lines.
    // Type 6 takes another path, with its own log line and its own message.
    const Case cases[] = {
        {MEDIA_HEADER, "Some has tried to create a MEDIA_HEADER on magnetic.. that is not supported after 4.2",
         "Archive file of unknown type has been requested for creation"},
        {ARCHIVE_HEADER, "Some has tried to create a ARCHIVE_HEADER on magnetcic.. that is not supported after 4.2",
         "Archive file of unknown type has been requested for creation"},
        {ARCHIVE_TRAILER, "Some has tried to create a ARCHIVE_TRAILER on magnetic.. that is not supported after 4.2",
         "Archive file of unknown type has been requested for creation"},
        {6, "Invalid Archive File data type has been specified", "Invalid archive file type specified"},
    };
    for (const Case& c : cases) {
        MediaFSArchiveFileId_t id = FileId(c.type, 5);
        EXPECT_EQ(-1, media->CreateSpecific(&id)) << c.type;
        EXPECT_EQ(RMFS_ERR_UNKNOWN_TYPE, media->MediaFSGetLastError()) << c.type;
        EXPECT_EQ(c.message, media->GetLastErrorMessage()) << c.type;
        EXPECT_TRUE(LogContains(c.logLine)) << c.type;
        // A refused create must not leave a file name behind on the object, which is reused for
        // the next case.
        EXPECT_STREQ("", media->FileName());
    }
    EXPECT_EQ(std::set<std::string>{}, VolumeEntries());
}

TEST_F(RealMagnetic, OpenFindsTheOlderLayoutBySequenceNumber) {
    ASSERT_EQ(0, ::mkdir(VolumePath("AF_7").c_str(), 0770));
    const std::string bytes = Payload(kBlock, 3);
    RealMagneticFixture::WriteFile(VolumePath("AF_7/CHUNK_12"), bytes);
    auto reader = MakeMedia(2);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 999);  // the chunk id plays no part
    // Format version 1 selects the older layout, where the path is built from the archive file id
    // and the sequence number: 7 and 12 lead to AF_7/CHUNK_12.
    id.formatVersion = 1;
    id.archFileId = 7;
    id.chunkSeqNo = 12;
    id.physicalSize = static_cast<int64_t>(kBlock) - RMFS_CHUNK_HEADER_SIZE;
    ASSERT_EQ(0, reader->Open(&id, false)) << reader->MediaFSGetLastError();
    std::string got(1000, '\0');
    ASSERT_EQ(1000, reader->Read(&got[0], got.size()));
    EXPECT_EQ(bytes.substr(0, 1000), got);
}

TEST_F(RealMagnetic, OpeningAMissingChunkTellsAMissingChunkFromAMissingVolume) {
    auto reader = MakeMedia(2);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 404);
    EXPECT_EQ(-1, reader->Open(&id, false));
    EXPECT_EQ(RMFS_ERR_CHUNK_MISSING, reader->MediaFSGetLastError());

    // The volume folder itself has gone: the plain "not found".
    ASSERT_EQ(0, ::rmdir(volumeFolder.c_str()));
    EXPECT_EQ(-1, reader->Open(&id, false));
    EXPECT_EQ(RMFS_ERR_NOT_FOUND, reader->MediaFSGetLastError());
}

TEST_F(RealMagnetic, OpenRefusesAChunkWhoseSizeDisagreesWithTheDatabase) {
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_30"), Payload(2 * kBlock, 4));
    auto reader = MakeMedia(2);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 30);
    id.physicalSize = 1000;  // one block expected, two on disk
    EXPECT_EQ(-1, reader->Open(&id, false));
    EXPECT_EQ(RMFS_ERR_CHUNK_SIZE, reader->MediaFSGetLastError());
    // The sizes need not match exactly: 5000 bytes short of two blocks is accepted, because the
    // last block may be partly padding.
    id.physicalSize = 2 * static_cast<int64_t>(kBlock) - 5000;
    EXPECT_EQ(0, reader->Open(&id, false));
}

TEST_F(RealMagnetic, CloseRefusesAChunkWhoseSizeDisagreesWithTheDatabase) {
    ClearCapturedLog();
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 31);
    // Done step by step instead of through WriteFile, which would set a matching size and expect
    // Close to succeed.
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::string bytes = Payload(2 * kBlock, 5);
    ASSERT_EQ(static_cast<int>(bytes.size()), media->Write(bytes.data(), bytes.size()));
    media->setChunkPhysicalSizeInDB(1000);  // the database knows one block only
    EXPECT_EQ(-1, media->Close());
    EXPECT_EQ(RMFS_ERR_CHUNK_SIZE, media->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("Failed to validate db value of chunk size against actual size of chunk on disk"));
    // The data was flushed and stays whole on disk.
    EXPECT_EQ(bytes, ReadAll(VolumePath("CHUNK_31")));
}

TEST_F(RealMagnetic, ChunkMapTrailersAreNotSizeChecked) {
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK_MAP_TRAILER, 32);
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::string bytes = Payload(3 * kBlock, 6);
    ASSERT_EQ(static_cast<int>(bytes.size()), media->Write(bytes.data(), bytes.size()));
    EXPECT_EQ(0, media->Close());  // no database size was set
}

TEST_F(RealMagnetic, WriteOfZeroBytesFailsAndWritesNothing) {
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 40);
    ASSERT_EQ(0, media->Create(&id, 0));
    // Starts at a value the call would not produce, so the 0 below proves that the call resets the
    // flag even when it fails.
    int eom = 7;
    EXPECT_EQ(-1, media->WriteToMedia("x", 0, &eom));
    EXPECT_EQ(0, eom);
    EXPECT_EQ(RMFS_ERR_ZERO_WRITE, media->MediaFSGetLastError());
    EXPECT_EQ("Request to write zero bytes on a magnetic media is invalid", media->GetLastErrorMessage());
    EXPECT_EQ(0, media->BytesWritten());
    EXPECT_EQ(0u, ReadAll(VolumePath("CHUNK_40")).size());
}

TEST_F(RealMagnetic, AFailedWriteThatIsNotAFullDiskLeavesTheVolumeAlone) {
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 41);
    ASSERT_EQ(0, media->Create(&id, 0));
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Write;
    fault.pathPart = "CHUNK_41";
    fault.errNo = EIO;
    vh::fs::InjectFault(fault);
    // A whole block makes the data go to the file within this call, so the injected error shows
    // here and not at Close.
    const std::string block(kBlock, 'b');
    int eom = 0;
    EXPECT_EQ(-1, media->WriteToMedia(block.data(), static_cast<long>(kBlock), &eom));
    EXPECT_EQ(0, eom);
    EXPECT_NE(RMFS_ERR_DISK_FULL, media->MediaFSGetLastError());
    // Only a full disk may mark the media and its volume as full. An I/O error must leave both
    // usable for later writes.
    EXPECT_FALSE(media->DiskFull());
    EXPECT_FALSE(site->Volume(volId).full);

    // A write cut short without an error is a failure with a number, not a success.
    vh::fs::ClearFaults();
    fault.kind = vh::fs::FsFaultKind::ShortAt;
    fault.atByte = 100;
    vh::fs::InjectFault(fault);
    EXPECT_EQ(-1, media->WriteToMedia(block.data(), static_cast<long>(kBlock), &eom));
    EXPECT_NE(0, media->MediaFSGetLastError());
}

TEST_F(RealMagnetic, SeekPositionsTheReadAndLeavesOneByteMoreThanTheRest) {
    const std::string bytes = Payload(2 * kBlock, 8);
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_50"), bytes);
    auto reader = MakeMedia(2);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 50);
    id.physicalSize = static_cast<int64_t>(bytes.size()) - RMFS_CHUNK_HEADER_SIZE;
    ASSERT_EQ(0, reader->Open(&id, false));
    const long long readable = static_cast<long long>(bytes.size());

    // SetSeekOffset returns 1 for success and 0 for failure, unlike Open, Create and Close, which
    // return 0 and -1.
    ASSERT_EQ(1, reader->SetSeekOffset(0));
    EXPECT_EQ(readable + 1, reader->BytesToRead());

    ASSERT_EQ(1, reader->SetSeekOffset(70000));
    // The count is size - offset + 1, so at 70000 it is size - 69999. Callers must not take it as
    // the exact number of bytes left.
    EXPECT_EQ(readable - 70000 + 1, reader->BytesToRead());
    std::string got(100, '\0');
    ASSERT_EQ(100, reader->Read(&got[0], got.size()));
    // The extra one affects only the count; the read itself starts exactly at the requested
    // offset.
    EXPECT_EQ(bytes.substr(70000, 100), got);

    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Seek;
    vh::fs::InjectFault(fault);
    EXPECT_EQ(0, reader->SetSeekOffset(10));
    EXPECT_NE(0, reader->MediaFSGetLastError());
}

TEST_F(RealMagnetic, ReadErrorsAreReported) {
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_51"), Payload(kBlock, 1));
    auto reader = MakeMedia(2);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 51);
    id.physicalSize = static_cast<int64_t>(kBlock) - RMFS_CHUNK_HEADER_SIZE;
    ASSERT_EQ(0, reader->Open(&id, false));
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Read;
    fault.errNo = EIO;
    // Injected after the open has succeeded, so the failure can only belong to the read.
    vh::fs::InjectFault(fault);
    char buf[16];
    EXPECT_EQ(-1, reader->ReadFromMedia(buf, sizeof buf));
    EXPECT_NE(0, reader->MediaFSGetLastError());
}

TEST_F(RealMagnetic, ReInitialisationOnlyWhileReading) {
    auto writer = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 60);
    ASSERT_EQ(0, writer->Create(&id, 0));
    // Refused while writing, here with a created file still open; a reading object accepts it even
    // with no file open.
    EXPECT_EQ(-1, writer->ReInitializeMedia());
    auto reader = MakeMedia(2);
    EXPECT_EQ(0, reader->ReInitializeMedia());
    EXPECT_EQ(0, reader->GetMarkType());
    EXPECT_EQ(1, reader->lockUnLockMagneticVolume("x"));
    EXPECT_FALSE(reader->isUnbufferedIOEnabled());
}

TEST_F(RealMagnetic, AnUnreachableVolumeFolderSetsTheMountPathOffline) {
    auto media = MakeMedia(1);
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::CheckPath;
    // Unlike the EIO write failure, a path check failing with ENOTCONN changes shared state: the
    // volume is marked full with the offline reason, and its mount path goes offline.
    fault.errNo = ENOTCONN;
    vh::fs::InjectFault(fault);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 70);
    EXPECT_EQ(-1, media->Create(&id, 0));
    EXPECT_TRUE(site->Volume(volId).full);
    EXPECT_EQ(MM_FULL_REASON_PATH_OFFLINE, site->Volume(volId).fullReason);
    EXPECT_TRUE(site->MountPath(lib.mountPathIds[0]).offline);
    EXPECT_FALSE(Exists(VolumePath("CHUNK_70")));
}

TEST_F(RealMagnetic, ImpersonationFailuresFailTheFileOperations) {
    auto media = MakeMedia(1);
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 71);
    EXPECT_EQ(-1, media->CreateSpecific(&id));
    EXPECT_EQ(MEDIAFS_ERR_LOGON, media->MediaFSGetLastError());
    EXPECT_EQ(-1, media->OpenSpecific(&id));
    EXPECT_EQ(MEDIAFS_ERR_LOGON, media->MediaFSGetLastError());
    // The checks above are EXPECTs, which continue after a failure, so a failed one does not skip
    // this reset.
    vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    EXPECT_FALSE(Exists(VolumePath("CHUNK_71")));
}

TEST_F(RealMagnetic, SpaceCheckIntervalSetting) {
    struct Case {
        bool set;
        uint64_t mb;
        unsigned long long limit;
    };
    // The setting is in megabytes and the limit in bytes, hence the shift by 20: 100 becomes
    // 104857600. The default of 25 is also the minimum, so 10 still gives 26214400.
    const Case cases[] = {
        {false, 0, 25ULL << 20},
        {true, 10, 25ULL << 20},   // less than the default: stays
        {true, 25, 25ULL << 20},
        {true, 100, 100ULL << 20},
    };
    for (const Case& c : cases) {
        if (c.set) temp->SetNumber("Varnhold", "nSpaceCheckLimitMB", c.mb);
        else temp->Remove("Varnhold", "nSpaceCheckLimitMB");
        CFSInitParams p;
        // Built anew for each case, after the setting is in place, so that each object picks up
        // the value under test.
        RealMagneticProbe media(&ctx, p, 0);
        EXPECT_EQ(c.limit, media.SpaceCheckLimit()) << c.mb;
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
