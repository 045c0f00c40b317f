// Archive files in and out through the media object: whole blocks, partial writes, the
// accounting of a close, reads through the read buffer, the media header and trailer.
#include <gtest/gtest.h>

#include <vector>

#include <cstring>
#include <string>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/site/Site.h"
#include "platform/util/Clock.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// The unit in which data reaches the medium: Write2 refuses other lengths, and a shorter tail is
// filled up to this size at the close.
constexpr unsigned long kBlock = 65536;

// Fixture for writing and reading archive files through an initialised TestMedia, which keeps the
// written files in memory in its files list. WriteChunk and OpenFile are meant to be used in that
// order, the index being the position of the file in the list. Failures are staged through the
// scripts and result fields of TestMedia or through faults set in the site.
class MediaFsIO : public InitialisedMediaFsFixture {
protected:

    // Writes `blocks` whole blocks filled with `fill` as one chunk file and closes it.
    void WriteChunk(int blocks, char fill = 'd') {
        // An ASSERT that fails in this helper or in OpenFile ends the helper only; the calling
        // test carries on.
        MediaFSArchiveFileId_t id = ChunkId();
        ASSERT_EQ(0, media->Create(&id, 0));
        std::string block(kBlock, fill);
        for (int i = 0; i < blocks; ++i) {
            // Starts as true so that the check below proves Write2 clears the flag on an ordinary
            // write.
            bool eom = true;
            ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
            EXPECT_FALSE(eom);
        }
        ASSERT_EQ(0, media->Close());
    }

    // Opens written file `index` for reading with a recorded physical size.
    void OpenFile(int index, int64_t physicalSize, int version = 4, bool wholeBlock = false) {
        MediaFSArchiveFileId_t id = ChunkId();
        id.fileMark = index;
        // The size on record, not the real length of the file: Open works out from it how much may
        // be read, so tests can set it too small on purpose.
        id.physicalSize = physicalSize;
        id.formatVersion = version;
        ASSERT_EQ(0, media->Open(&id, wholeBlock));
    }

    // Fetched anew from the site on each call, so a record taken earlier stays as a picture of
    // that moment.
    vh::site::VolumeRecord Volume() { return site->Volume(mount->getVolumeID()); }
};

// Writes one block, then two, and checks what the closes report. The volume's logical bytes grow
// by 3 blocks, while the volume record caught in the middle of the second close still counts just
// the first file.
TEST_F(MediaFsIO, CloseAccountsWithTheMediaManagerInOrder) {
    media->SetStreamId(7);
    const auto before = Volume();
    WriteChunk(1);  // file number 0
    // The second file: watch the volume record at the moment the subclass reports the
    // physical bytes.
    vh::site::VolumeRecord during;
    // Runs inside Close, when the subclass is told the physical bytes, and so separates the
    // reports made before that point from those made after it.
    media->onUpdatePhysicalBytes = [&] { during = Volume(); };
    MediaFSArchiveFileId_t id = ChunkId(12);
    ASSERT_EQ(0, media->Create(&id, 0));
    std::string block(kBlock, 'e');
    bool eom = false;
    ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
    ASSERT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
    // The clock moves by 5000 between the writes and the close, and the write time comes out as 5.
    // The first chunk took no clock time, so the 5 belongs to the second alone.
    vh::clk::Advance(5000);
    ASSERT_EQ(0, media->Close());

    // The media manager saw each close's accounting in this order, and the physical bytes
    // were reported between the file marker and the write time.
    const std::vector<std::string> oneClose = {"incrNumLogicalBytes", "setFileMarker", "setWriteTime", "incrNumFiles"};
    std::vector<std::string> twoCloses = oneClose;
    // The call list of the volume covers both closes, so the same four names are expected twice in
    // a row.
    twoCloses.insert(twoCloses.end(), oneClose.begin(), oneClose.end());
    EXPECT_EQ(twoCloses, site->VolumeCalls(mount->getVolumeID()));
    // Logical bytes and the file marker were reported before the physical bytes; the
    // write time and the file count after.
    EXPECT_EQ(before.logicalBytes + 3 * static_cast<int64_t>(kBlock), during.logicalBytes);
    EXPECT_EQ(1, during.fileMarker);
    EXPECT_EQ(before.numFiles + 1, during.numFiles);
    const auto after = Volume();
    EXPECT_EQ(before.numFiles + 2, after.numFiles);
    EXPECT_EQ(7, after.streamId);
    EXPECT_EQ(5, media->lastWriteTime);
    EXPECT_EQ(5, media->GetChunkWriteTime());
    // The write time on record is a sum: the close adds its 5 to what stood there when the
    // physical bytes were reported.
    EXPECT_EQ(during.writeTime + 5, after.writeTime);

    // File numbers count from 0, so the second file has number 1 although the volume has gained
    // two files.
    EXPECT_EQ(1, media->GetFileNumber());
    EXPECT_EQ(before.numFiles + 2, media->GetNumFiles());
    EXPECT_EQ(3 * static_cast<long long>(kBlock), media->VolumeUsedBytes());
    // The physical count belongs to the open file and goes back to 0 at the close; VolumeUsedBytes
    // keeps the total of 3 blocks.
    EXPECT_EQ(0, media->PhysicalBytes());
    ASSERT_EQ(2u, media->files.size());
    EXPECT_EQ(2 * kBlock, media->files[1].bytes.size());
    EXPECT_EQ(7, media->files[1].mark);
}

// A file without data causes no write to the medium but still takes a number: the file number
// moves from -1 to 0 and the volume counts one file more.
TEST_F(MediaFsIO, CloseOfAnEmptyFileStillAccountsAndAdvances) {
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    ASSERT_EQ(0, media->Close());
    EXPECT_EQ(0, media->writeCalls);
    EXPECT_EQ(0, media->GetFileNumber());
    EXPECT_EQ(1, Volume().numFiles);
    EXPECT_EQ(0, media->lastWriteTime);
}

// The number 979 from the media manager is replaced by 30045 with a text of the media's own. The
// file number must stay at -1, since the site has not recorded the file.
TEST_F(MediaFsIO, FailedFileCountLeavesTheFileNumber) {
    site->SetFault("mm.incrNumFiles", 979);
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    EXPECT_EQ(-1, media->Close());
    EXPECT_EQ(30045, media->MediaFSGetLastError());
    EXPECT_EQ("Failed to update the mediamanager with the number of filemarkers written on the tape",
              media->GetLastErrorMessage());
    EXPECT_NE(nullptr, std::strstr(media->GetErrorString(), "CloseSpecific Failed to update the File Marker on QH"));
    EXPECT_EQ(-1, media->GetFileNumber());
}

// A file count the site's records had no room for is reported as the site's full disk,
// with the media manager's words, not as a failure of the media; any other failure of
// the count keeps the media's own number.
TEST_F(MediaFsIO, AFileCountTheSitesDiskHadNoRoomForIsReportedAsThatDiskFull) {
    // Each row pairs the number the site fails with and the number the media should report. A full
    // site disk keeps its number; the other failure turns into 30045.
    struct Case {
        int mmError;
        int reported;
    } cases[] = {{vh::site::kMMErrSiteDiskFull, vh::site::kMMErrSiteDiskFull},
                 {vh::site::kMMErrSiteFailure, 30045}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mmError);
        site->SetFault("mm.incrNumFiles", c.mmError);
        MediaFSArchiveFileId_t id = ChunkId();
        ASSERT_EQ(0, media->Create(&id, 0));
        EXPECT_EQ(-1, media->Close());
        EXPECT_EQ(c.reported, media->MediaFSGetLastError());
        const std::string text = media->GetLastErrorMessage();
        // The two checks exclude each other: the text holds either the media's own sentence or the
        // media manager's words, which name the failed call.
        EXPECT_EQ(c.reported == 30045, text.find("filemarkers written on the tape") != std::string::npos) << text;
        EXPECT_EQ(c.reported != 30045, text.find("mm.incrNumFiles") != std::string::npos) << text;
        // Setting the fault to 0 removes it before the next row starts.
        site->SetFault("mm.incrNumFiles", 0);
    }
}

// Shows how the subclass result is passed on: MEDIAFS_VOLUME_FULL comes back unchanged so that the
// caller can tell it apart, -5 is reduced to -1, and 3 counts as success and becomes 0.
TEST_F(MediaFsIO, CreateResults) {
    MediaFSArchiveFileId_t id = ChunkId();
    media->createResult = MEDIAFS_VOLUME_FULL;
    EXPECT_EQ(MEDIAFS_VOLUME_FULL, media->Create(&id, 0));
    EXPECT_STREQ(" CreateSpecific failed as it was not able to create the archive directory on the magnetic media ",
                 media->GetErrorString());
    media->createResult = -5;
    EXPECT_EQ(-1, media->Create(&id, 0));
    EXPECT_NE(nullptr, std::strstr(media->GetErrorString(), "CreateSpecific media handle has not been initialized"));
    media->createResult = 3;
    EXPECT_EQ(0, media->Create(&id, 0));
    EXPECT_TRUE(media->WriteMode());

    // An object on which Init was never called refuses Create with error 104.
    TestMedia bare(&ctx);
    EXPECT_EQ(-1, bare.Create(&id, 0));
    EXPECT_EQ(104, bare.MediaFSGetLastError());
}

// A block that is one byte short is refused before the subclass is asked to write, so nothing
// reaches the medium.
TEST_F(MediaFsIO, Write2TakesExactlyOneBlock) {
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    std::string block(kBlock, 'x');
    bool eom = false;
    EXPECT_EQ(-1, media->Write2(block.data(), kBlock - 1, eom));
    EXPECT_EQ(0, media->writeCalls);
    EXPECT_TRUE(LogContains("Recieved write for size [65535] other than the block size [65536]"));
}

// A script entry stands in for one write: its return value is the result, and setting the last
// argument to 1 reports the end of the medium. The three cases differ in that flag and in the
// transfer count, though the scripted result is -1 in all of them.
TEST_F(MediaFsIO, Write2EndOfMediumCases) {
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    std::string block(kBlock, 'x');
    bool eom = false;

    // The medium ended exactly at this block, the chunk close already asked for.
    media->CloseChunk() = true;
    media->writeScript.push_back([](const char*, long, int* e) {
        *e = 1;
        return -1L;
    });
    // With the chunk close already requested, the -1 still counts as a whole block written, and
    // the end of the medium is passed on through eom.
    EXPECT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
    EXPECT_TRUE(eom);
    EXPECT_EQ(0, media->KBRemaining());
    EXPECT_EQ(static_cast<long long>(kBlock), media->PhysicalBytes());

    // Partial write at the end of the medium: the count, the close flag, no end flag.
    media->CloseChunk() = false;
    media->writeScript.push_back([this](const char*, long, int* e) {
        *e = 1;
        media->CurrentTransferCount() = 40000;
        return -1L;
    });
    // The 40000 bytes come from the transfer count, not from the result of the write. The caller
    // has to notice the short count and the close flag, because eom stays false. The physical
    // count then stands at 65536 + 40000 = 105536.
    EXPECT_EQ(40000, media->Write2(block.data(), kBlock, eom));
    EXPECT_FALSE(eom);
    EXPECT_TRUE(media->GetCloseChunkFlag());
    EXPECT_EQ(static_cast<long long>(kBlock) + 40000, media->PhysicalBytes());
    EXPECT_EQ("PARTIAL WRITE SUCCESS: Could not write 65536 bytes, wrote 40000 bytes - VolId=" + std::to_string(volId),
                 std::string(media->GetErrorString()));

    // A plain failure without retries.
    media->CloseChunk() = false;
    media->writeScript.push_back([](const char*, long, int*) { return -1L; });
    // Neither the end flag nor retries are in play here, so the -1 goes straight to the caller.
    EXPECT_EQ(-1, media->Write2(block.data(), kBlock, eom));
    EXPECT_EQ("Could not write 65536 bytes, wrote -1 bytes - VolId=" + std::to_string(volId), std::string(media->GetErrorString()));
}

// The limit counts retries, not attempts: with 3 allowed, the block is written 4 times, with a
// reposition before each repeat.
TEST_F(MediaFsIO, WriteRetriesAreBoundedPerBlock) {
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    std::string block(kBlock, 'x');
    bool eom = false;
    media->SetWriteRetryOptions(true, 3);
    media->retrySupported = 1;
    // Ten failures are queued, more than the four attempts use, so the limit ends the loop and not
    // a script that has run out.
    for (int i = 0; i < 10; ++i) media->writeScript.push_back([](const char*, long, int*) { return -1L; });
    EXPECT_EQ(-1, media->Write2(block.data(), kBlock, eom));
    EXPECT_EQ(4, media->writeCalls);
    EXPECT_EQ(3, media->repositions);

    // A retry that works.
    media->writeScript.clear();
    media->writeCalls = 0;
    media->writeScript.push_back([](const char*, long, int*) { return -1L; });
    // The previous block used up its retries, yet this one gets a second attempt, so the count
    // starts afresh with each block. The script holds one failure; the second write goes through
    // normally.
    EXPECT_EQ(static_cast<int>(kBlock), media->Write2(block.data(), kBlock, eom));
    EXPECT_EQ(2, media->writeCalls);

    // Retries enabled on a medium that does not support them: one attempt.
    media->retrySupported = 0;
    media->writeCalls = 0;
    media->writeScript.push_back([](const char*, long, int*) { return -1L; });
    // Both the option and the medium must allow retries. With retrySupported at 0 the limit of 3
    // has no effect, and the log says why.
    EXPECT_EQ(-1, media->Write2(block.data(), kBlock, eom));
    EXPECT_EQ(1, media->writeCalls);
    EXPECT_TRUE(LogContains("The current media type does not support write retries"));
}

TEST_F(MediaFsIO, DoNotWriteToMediaCountsWithoutWriting) {
    temp->SetNumber("Varnhold", "DataMoverDoNotWriteToMedia", 1);
    // A new object is needed because the fixture's media was initialised before the setting was
    // stored.
    TestMedia m(&ctx);
    ASSERT_EQ(0, m.Init(Params(), false));
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, m.Create(&id, 0));
    std::string block(kBlock, 'x');
    bool eom = false;
    // The caller sees a normal result and the bytes are counted, although the subclass is never
    // asked to write.
    EXPECT_EQ(static_cast<int>(kBlock), m.Write2(block.data(), kBlock, eom));
    EXPECT_EQ(0, m.writeCalls);
    EXPECT_EQ(static_cast<long long>(kBlock), m.PhysicalBytes());
}

// The block is made of 1024 characters of text, filled with blanks, and 64512 characters '0',
// together 65536. WriteMediaTrailer creates and closes its file itself, and marks the volume full
// with reason 42001, as nothing may follow a trailer.
TEST_F(MediaFsIO, MediaTrailerIsOneBlockOfTextBlanksAndZeroCharacters) {
    MediaFSArchiveFileId_t id;
    id.type = MEDIA_TRAILER;
    ASSERT_EQ(0, media->WriteMediaTrailer(&id));
    ASSERT_EQ(1u, media->files.size());
    const std::string& bytes = media->files[0].bytes;
    ASSERT_EQ(kBlock, bytes.size());
    const std::string expectStart = "MEDIA_TRAILER_VERSION 1 \n TrailerSize 1024 \n VolId " +
                                    std::to_string(mount->getVolumeID()) + " \n CompTime ";
    EXPECT_EQ(expectStart, bytes.substr(0, expectStart.size()));
    // The search begins behind the completion time, whose value changes from run to run and is
    // therefore not compared.
    EXPECT_NE(std::string::npos, bytes.find(" \n NumFiles 0 \n MEDIA_TRAILER_END 1 \n"));
    size_t textEnd = bytes.find("MEDIA_TRAILER_END 1 \n") + std::strlen("MEDIA_TRAILER_END 1 \n");
    EXPECT_EQ(std::string(1024 - textEnd, ' '), bytes.substr(textEnd, 1024 - textEnd));
    EXPECT_EQ(std::string(kBlock - 1024, '0'), bytes.substr(1024));
    ASSERT_EQ(1u, media->paddings.size());
    EXPECT_EQ(64512, media->paddings[0]);
    const auto vol = Volume();
    EXPECT_TRUE(vol.full);
    EXPECT_EQ(42001, vol.fullReason);
    EXPECT_EQ(1, media->GetNumFiles());
}

// The header does not open a file of its own: it goes into the one already created, which is then
// closed before the next is made. Two files exist afterwards but the count is 1, because the
// second is still open.
TEST_F(MediaFsIO, MediaHeaderIsWrittenIntoTheOpenFileThenTheNextIsCreated) {
    MediaFSArchiveFileId_t first;
    first.type = MEDIA_HEADER;
    ASSERT_EQ(0, media->Create(&first, 0));
    MediaFSArchiveFileId_t next = ChunkId();
    ASSERT_EQ(0, media->WriteMediaHeader(&next));
    ASSERT_EQ(2u, media->files.size());
    const std::string& bytes = media->files[0].bytes;
    ASSERT_EQ(kBlock, bytes.size());
    EXPECT_EQ(0u, bytes.find("MEDIA_HEADER_VERSION 1 \n HeaderSize 1024 \n VolId "));
    // Index 1023 is the last character of the header text and 1024 the first of the filling, so
    // this pair fixes the border between blanks and '0' characters.
    EXPECT_EQ(' ', bytes[1023]);
    EXPECT_EQ('0', bytes[1024]);
    EXPECT_EQ(ARCHIVE_CHUNK, media->files[1].type);
    EXPECT_EQ(1, media->GetNumFiles());
    // The header text is 1,024 characters and ends with its zero byte.
    EXPECT_EQ(1024u, std::strlen(media->GetHeader()));
    EXPECT_EQ(1024u, std::strlen(media->GetTrailer()));
}

// Ten bytes wait in the write buffer until Close fills them up to a block. Either half of that
// work can fail, and in both cases Close must return -1.
TEST_F(MediaFsIO, CloseTailFailures) {
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    ASSERT_EQ(10, media->Write("0123456789", 10));
    // A result of 100 is positive but short of the block, so it has to count as a failure, and the
    // file number stays at -1.
    media->writeScript.push_back([](const char*, long, int*) { return 100L; });
    EXPECT_EQ(-1, media->Close());
    EXPECT_EQ(" Could not write 65536 bytes, wrote 100 bytes - VolId=" + std::to_string(volId), std::string(media->GetErrorString()));
    EXPECT_EQ(-1, media->GetFileNumber());

    ASSERT_EQ(0, media->Create(&id, 0));
    ASSERT_EQ(10, media->Write("0123456789", 10));
    media->paddingResult = -1;
    // The filling is 65536 - 10 = 65526 characters, the size named in the log line. A failed
    // padding call fails the whole close.
    EXPECT_EQ(-1, media->Close());
    EXPECT_TRUE(LogContains("media_fs::Write: WriteInterceptPadding failed (size=65526)"));
}

// Of the 65636 bytes, 65536 go out at once and 100 stay in the buffer. Close adds 65436 characters
// '0' to them and writes a second block, so the file is two whole blocks long.
TEST_F(MediaFsIO, BufferedWriteSpanningBlocks) {
    MediaFSArchiveFileId_t id = ChunkId();
    ASSERT_EQ(0, media->Create(&id, 0));
    std::string data(kBlock + 100, 'w');
    EXPECT_EQ(static_cast<int>(data.size()), media->Write(data.data(), data.size()));
    EXPECT_EQ(1, media->writeCalls);  // one whole block went out, 100 bytes wait
    ASSERT_EQ(0, media->Close());
    ASSERT_EQ(1u, media->files.size());
    EXPECT_EQ(2 * kBlock, media->files[0].bytes.size());
    EXPECT_EQ(data, media->files[0].bytes.substr(0, data.size()));
    EXPECT_EQ(std::string(kBlock - 100, '0'), media->files[0].bytes.substr(data.size()));
}

// The bytes that may be read are the recorded size plus an allowance for the header. For 100000
// bytes, version 2 adds 2048 whatever the flag says; version 3 adds 1024, or a whole block of
// 65536 when asked for.
TEST_F(MediaFsIO, OpenAllowances) {
    struct Case {
        int version;
        bool wholeBlock;
        long long allowed;
    };
    const Case cases[] = {{2, false, 102048}, {2, true, 102048}, {3, false, 101024}, {3, true, 100000 + 65536}};
    for (const Case& c : cases) {
        MediaFSArchiveFileId_t id = ChunkId();
        id.formatVersion = c.version;
        id.physicalSize = 100000;
        id.fileMark = 5;
        ASSERT_EQ(0, media->Open(&id, c.wholeBlock));
        EXPECT_EQ(c.allowed, media->BytesToRead()) << c.version << " " << c.wholeBlock;
        // File mark 5 leads to file number 4, one less than the mark.
        EXPECT_EQ(4, media->GetFileNumber());
        EXPECT_EQ(-1, media->WriteCachedMarker());
    }
}

// The recorded size leaves out the 1024 bytes of header that Open adds again: 195584 + 1024 =
// 196608, exactly 3 blocks. Reading 1000 bytes first makes the second read start in the middle of
// the buffer.
TEST_F(MediaFsIO, ReadBackWhatWasWritten) {
    WriteChunk(3, 'r');
    OpenFile(0, 3 * kBlock - 1024, 4, false);  // header allowance brings it to 3 blocks
    std::string out(3 * kBlock, '\0');
    EXPECT_EQ(1000, media->Read(&out[0], 1000));
    EXPECT_EQ(static_cast<int>(3 * kBlock - 1000), media->Read(&out[1000], 3 * kBlock - 1000));
    EXPECT_EQ(std::string(3 * kBlock, 'r'), out);
    // At the end of the data a read returns what remains: nothing.
    char tail[10];
    EXPECT_EQ(0, media->Read(tail, 10));
    ASSERT_EQ(0, media->Close());
}

// Reading beyond the allowance is noticed late. Only 1124 bytes are allowed, but the refill works
// in whole blocks, so the first read still gets 65536; the next one fails instead of returning 0
// as it does at a regular end.
TEST_F(MediaFsIO, ReadPastTheRecordedSizeFails) {
    WriteChunk(3, 'r');
    OpenFile(0, 100, 4, false);  // 1,124 bytes allowed, a refill brings a whole block
    std::string out(kBlock, '\0');
    EXPECT_EQ(static_cast<int>(kBlock), media->Read(&out[0], kBlock));
    char more[10];
    EXPECT_EQ(-1, media->Read(more, 10));
    EXPECT_EQ("Could not read past the physical size of the chunk for fileNumber=0  - VolId=" + std::to_string(volId),
                 std::string(media->GetErrorString()));
}

TEST_F(MediaFsIO, RefillFailureThenRecovery) {
    WriteChunk(1, 'r');
    OpenFile(0, kBlock, 4, true);
    // One failure is scripted, so the second read reaches the data again without the file being
    // opened anew.
    media->readScript.push_back(-1);
    char buf[10];
    EXPECT_EQ(-1, media->Read(buf, 10));
    EXPECT_EQ("Failed to Read at fileNumber=0 - VolId=" + std::to_string(volId) + " errno=979", std::string(media->GetErrorString()));
    // The failed refill is forgotten by the next read.
    EXPECT_EQ(10, media->Read(buf, 10));
    EXPECT_EQ(0, std::memcmp(buf, "rrrrrrrrrr", 10));
}

// The buffer of 256 KB holds 4 blocks and the file has 5. The first refill takes 262144 bytes;
// with less than a full buffer left, the next asks for a single block of 65536.
TEST_F(MediaFsIO, ReadRefillsWholeBufferThenSingleBlocksNearTheEnd) {
    temp->SetNumber("Varnhold", "dwReadBufferKB", 256);
    TestMedia m(&ctx);
    ASSERT_EQ(0, m.Init(Params(), false));
    ASSERT_EQ(262144u, m.ReadBufferSize());
    m.files.push_back(TestMedia::MediaFile());
    m.files[0].bytes.assign(5 * kBlock, 'z');
    MediaFSArchiveFileId_t id = ChunkId();
    id.physicalSize = 5 * kBlock - 1024;
    ASSERT_EQ(0, m.Open(&id, false));
    std::string out(5 * kBlock, '\0');
    EXPECT_EQ(static_cast<int>(5 * kBlock), m.Read(&out[0], 5 * kBlock));
    std::vector<std::string> reads;
    // The call list also holds other calls, so the reads from the medium are picked out before
    // comparing.
    for (const std::string& c : m.calls) {
        if (c.rfind("ReadFromMedia", 0) == 0) reads.push_back(c);
    }
    std::vector<std::string> expect = {"ReadFromMedia:262144", "ReadFromMedia:65536"};
    EXPECT_EQ(expect, reads);
}

// A peek larger than the buffered data is refused as a whole, and the caller's buffer keeps its
// 'u'. Two equal peeks followed by a read of all 1024 bytes show that peeking does not move the
// position.
TEST_F(MediaFsIO, PeekDoesNotAdvanceAndStaysInTheBuffer) {
    media->files.push_back(TestMedia::MediaFile());
    media->files[0].bytes = std::string(1024, 'p');
    MediaFSArchiveFileId_t id = ChunkId();
    id.physicalSize = 1024;
    ASSERT_EQ(0, media->Open(&id, false));
    char buf[2048];
    std::memset(buf, 'u', sizeof buf);
    EXPECT_EQ(-1, media->Peek(buf, 2048));
    EXPECT_TRUE(LogContains("The peek command is supported only for the current read buffer"));
    EXPECT_EQ('u', buf[0]);
    EXPECT_EQ(16, media->Peek(buf, 16));
    EXPECT_EQ(16, media->Peek(buf, 16));
    EXPECT_EQ(1024, media->Read(buf, 1024));
    EXPECT_EQ(std::string(1024, 'p'), std::string(buf, 1024));
}

TEST_F(MediaFsIO, ReadCloseReportsTransferToTheDrive) {
    WriteChunk(1, 'r');
    TestMedia reader(&ctx);
    MediaFsInitParams p = Params();
    p.dataMoverMode = 2;
    ASSERT_EQ(0, reader.Init(p, false));
    // Each TestMedia has its own list of files, so the written ones are copied over to the reader.
    reader.files = media->files;
    MediaFSArchiveFileId_t id = ChunkId();
    id.physicalSize = kBlock - 1024;
    ASSERT_EQ(0, reader.Open(&id, false));
    std::string out(kBlock, '\0');
    ASSERT_EQ(static_cast<int>(kBlock), reader.Read(&out[0], kBlock));
    EXPECT_EQ(0, reader.Close());
    EXPECT_EQ("CloseSpecific:0", reader.calls.back());
    // The allowance was one block, 64512 + 1024 bytes, and has been read completely, so nothing
    // remains after the close.
    EXPECT_EQ(0, reader.BytesToRead());
}

// The block size can be set by hand in standalone mode only; the fixture's media refuses it and
// logs the reason. The value is given in KB: 128 becomes 131072 bytes, and the read buffer takes
// the same size.
TEST_F(MediaFsIO, StandaloneBlockSize) {
    EXPECT_EQ(-1, media->SetDiVeraviVolumeBlockSize(128));
    EXPECT_TRUE(LogContains("media_fs::SetDiVeraviVolumeBlockSize function should be called only in the non tld mode"));
    TestMedia reader(&ctx);
    MediaFsInitParams p;
    p.mode = MEDIAFS_MODE_STANDALONE;
    ASSERT_EQ(0, reader.Init(p, false));
    EXPECT_EQ(0, reader.SetDiVeraviVolumeBlockSize(128));
    EXPECT_EQ(131072u, reader.GetVolBlockSize());
    EXPECT_EQ(131072u, reader.ReadBufferSize());
    EXPECT_EQ(0, reader.InitCatalogOperation(1));
}

}  // namespace
}  // namespace test
}  // namespace vh
