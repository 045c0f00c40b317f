// The chunk life cycle on media: a chunk file starts with its 1,024-byte header, holds
// the tags in network order and ends with '0' characters up to the block boundary; its
// chunk map trailer follows as a file of its own; the archive manager commits it with
// the sizes really written. A chunk without data is neither described nor committed and
// its id comes back. Failures leave no chunk committed that is not whole on the volume.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "include/ChunkMapTrailerInfo.h"
#include "platform/base/Tlc.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/Clock.h"
#include "tests/support/ChunkLifeFixture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::ChunkLifeTest;
using vh::test::ChunkMover;
using vh::test::LogContains;
using vh::test::MoverSiteTest;
using vh::test::StreamBuilder;

namespace {

// Media files grow in whole blocks of this size, so the tests expect 65,536 or 131,072 bytes. The
// header takes the first 1,024 bytes and the first tag starts right behind it.
const int kChunkBlock = 65536;
const int kHeader = 1024;

// Checks each step from two ends: media holds the files, calls and scripted results of the media
// side, and site holds what the archive manager recorded.
class ChunkLife : public ChunkLifeTest {
protected:
    // Creates the archive file through the mover: its record and the chunk's first id
    // come from the archive manager, then the chunk is created on the media.
    int StartChunk(int afId) {
        return CreateThroughMover(afId);
    }
    // Returns by value, so a missing chunk can be reported with EXPECT but cannot end the test;
    // the checks made on the returned record then fail or mean nothing.
    vh::site::ChunkRecord SiteChunk(int64_t chunkId) {
        vh::site::ChunkRecord c;
        EXPECT_TRUE(site->Chunk(chunkId, c)) << "chunk " << chunkId;
        return c;
    }
    // Compares with the character '0', not with a NUL byte. A start at or past the end gives true,
    // so callers check the size of the text first.
    static bool AllZeroChars(const std::string& bytes, size_t from) {
        for (size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] != '0') return false;
        return true;
    }
    // Takes the text by value because the parser wants a writable pointer; the bytes kept by the
    // media object stay as they were written.
    ChunkMapTrailerInfo ParseTrailer(std::string text) {
        ChunkMapTrailerInfo info;
        EXPECT_EQ(0, mover->m_chunkInfo.parseChunkMapTrailer(&text[0], static_cast<int>(text.size()), info));
        return info;
    }
};

// The three tags carry a little over 4,000 bytes of data, so with their tag headers and the
// 1,024-byte chunk header they fit into a single block.
TEST_F(ChunkLife, ChunkFileAndTrailerLayout) {
    ASSERT_EQ(0, StartChunk(41));
    // Must be read before the close: a successful close replaces the id with that of the next
    // chunk.
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    EXPECT_EQ(ARCHIVE_CHUNK, media->lastCreated.type);
    EXPECT_EQ(chunkId, media->lastCreated.chunkId);
    EXPECT_EQ(41, media->lastCreated.archFileId);
    EXPECT_EQ(3, media->lastCreated.formatVersion);
    EXPECT_EQ(2, media->lastCreated.keyState) << "no drive key offered";
    EXPECT_EQ(volumeId, SiteChunk(chunkId).volumeId) << "the archive manager knows the chunk's volume";

    StreamBuilder tags(41);
    tags.Data(1000, 1).Text("hello").Data(3000, 2);
    WriteTags(tags);
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));

    ASSERT_EQ(2u, media->files.size()) << "the chunk file, then its trailer";
    ASSERT_EQ(ARCHIVE_CHUNK, media->files[0].type);
    ASSERT_EQ(ARCHIVE_CHUNK_MAP_TRAILER, media->files[1].type);
    const std::string& chunk = media->files[0].bytes;
    ASSERT_EQ(static_cast<size_t>(kChunkBlock), chunk.size()) << "whole blocks only";

    ChunkHeaderOnMedia header;
    ASSERT_EQ(0, mover->m_chunkInfo.ParseHeader(chunk.data(), kHeader, header));
    EXPECT_EQ(3, header.version);
    EXPECT_EQ(static_cast<uint64_t>(kHeader), header.HeaderSize);
    EXPECT_EQ(41u, header.FileId);
    EXPECT_EQ(volumeId, header.ChunkVol);

    const std::vector<char> expected = tags.Concatenated();
    // Guards the comparison below against reading past the chunk, and keeps the check of the fill
    // from passing on a file that is too short.
    ASSERT_GE(chunk.size(), kHeader + expected.size());
    EXPECT_EQ(0, std::memcmp(chunk.data() + kHeader, expected.data(), expected.size()))
        << "the tags follow the header in network order";
    EXPECT_TRUE(AllZeroChars(chunk, kHeader + expected.size())) << "'0' fill up to the block boundary";

    const std::string& trailer = media->files[1].bytes;
    EXPECT_EQ(0u, trailer.size() % kChunkBlock);
    EXPECT_EQ(0u, trailer.find("CHUNK_MAP_TRAILER_VERSION 5\n"));
    ChunkMapTrailerInfo info = ParseTrailer(trailer);
    EXPECT_EQ(chunkId, info.ChunkId);
    EXPECT_EQ(1, info.NumberOfArchFilesInChunk);
    // The trailer is the last file created, so lastCreated now describes it. It is created for
    // archive file 0 although the close names 41.
    EXPECT_EQ(ARCHIVE_CHUNK_MAP_TRAILER, media->lastCreated.type);
    EXPECT_EQ(0, media->lastCreated.archFileId);
    EXPECT_EQ(DM_DATA_TYPE_CHUNK_MAP_TRAILER, media->lastCreated.dataType);

    vh::site::ChunkRecord c = SiteChunk(chunkId);
    // Phase 2 marks a committed chunk; one that was created but not committed stays at 0. The size
    // recorded is that of the tags, without the chunk header and the '0' fill, so it is far below
    // the 65,536 bytes of the file.
    EXPECT_EQ(2, c.phase);
    EXPECT_EQ(static_cast<int64_t>(tags.PhysicalSize()), c.physicalSize);
    EXPECT_NE(chunkId, mover->m_chunkInfo.getChunkId()) << "the next chunk takes the archive manager's new id";
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, mover->m_chunkInfo.getChunkInfoState());
}

TEST_F(ChunkLife, ChunkWithoutDataIsNotDescribedNorCommittedAndItsIdComesBack) {
    ASSERT_EQ(0, StartChunk(41));
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));

    // The header was already due when the chunk was created, so the chunk file exists and takes a
    // full block even though no tag followed.
    ASSERT_EQ(1u, media->files.size()) << "no trailer";
    EXPECT_EQ(static_cast<size_t>(kChunkBlock), media->files[0].bytes.size()) << "header and '0' fill";
    EXPECT_EQ(0, SiteChunk(chunkId).phase) << "not committed";
    EXPECT_EQ(chunkId, mover->m_chunkInfo.getChunkId());
    EXPECT_TRUE(LogContains("Skipping the procedure of writing a chunkmap trailer"));

    // Creates the chunk directly instead of through StartChunk, because archive file 41 is already
    // known to the archive manager.
    ASSERT_EQ(0, mover->CreateChunk(41));
    EXPECT_EQ(chunkId, media->lastCreated.chunkId) << "the next chunk is created under the same id";
}

// Tags of two archive files are mixed in one chunk, then 41 goes on in a second one. Sizes are
// counted per archive file and chunk, offsets per archive file across its chunks.
TEST_F(ChunkLife, EachArchiveFileIsCommittedWithItsOwnSizesAndOffsets) {
    ASSERT_EQ(0, StartChunk(41));
    ASSERT_EQ(0, StartChunk(42));
    // Read after both archive files have been started, so it is the id of the chunk the tags go
    // into.
    const int64_t first = mover->m_chunkInfo.getChunkId();
    StreamBuilder tags(41);
    tags.Data(2000, 1).ArchiveFile(42).Data(500, 2).ArchiveFile(41).Data(100, 3);
    WriteTags(tags);
    ASSERT_EQ(0, mover->CloseChunk(41, false, true));
    const int64_t second = mover->m_chunkInfo.getChunkId();
    ASSERT_EQ(0, mover->CreateChunk(41));
    StreamBuilder more(41);
    more.Data(700, 4);
    WriteTags(more);
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));

    auto parts = site->ChunkArchiveFiles(first);
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ(41, parts[0].afileId);
    // 41 wrote 2,000 and 100 bytes behind a 96-byte tag header each: 2,292. The 596 bytes of 42
    // lie between those tags and must not count here, so a size taken from first to last position,
    // 2,888, would be wrong.
    EXPECT_EQ(2000 + 100 + 2 * 96, parts[0].physicalSize);
    EXPECT_EQ(500 + 96, parts[1].physicalSize);
    auto next = site->ChunkArchiveFiles(second);
    ASSERT_EQ(1u, next.size()) << "42 wrote nothing into the second chunk";
    // The second part of 41 starts at 2,292, where its own first part ended, and not at 2,888, the
    // size of all tags in the first chunk.
    EXPECT_EQ(parts[0].physicalSize, next[0].physicalOffset);
    EXPECT_EQ(parts[0].logicalSize, next[0].logicalOffset);
    EXPECT_EQ(700 + 96, next[0].physicalSize);

    // Trailers are kept in the order of the closes, so index 0 is the first chunk's and names both
    // archive files.
    ChunkMapTrailerInfo info = ParseTrailer(media->FilesOfType(ARCHIVE_CHUNK_MAP_TRAILER)[0]);
    EXPECT_EQ(2, info.NumberOfArchFilesInChunk);
}

TEST_F(ChunkLife, PadTagFillsTheFirstBlockOfAnAuxiliaryCopyChunk) {
    // Has to be set before the chunk is created, as the pad tag goes in directly behind the header
    // and ahead of any data.
    mover->m_bAuxCopyWriter = true;
    ASSERT_EQ(0, StartChunk(41));
    StreamBuilder tags(41);
    tags.Data(300, 9);
    WriteTags(tags);
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));

    const std::string& chunk = media->files[0].bytes;
    // Block one is the chunk header, the pad tag's header and its filling; block two holds the
    // data tag of 96 + 300 bytes and the '0' fill.
    ASSERT_EQ(static_cast<size_t>(2 * kChunkBlock), chunk.size());
    _PIPE_LINE_TAG_HEADER pad;
    // Tag headers lie on media in network order, so the fields are converted before they are
    // compared.
    ASSERT_EQ(0, convertFromntohTagHeader(&pad, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(chunk.data() + kHeader)));
    EXPECT_STREQ("TAGHD01", pad.magic);
    EXPECT_EQ(PL_SDM_PADDING, pad.buf_type);
    // 65,536 - 1,024 - 96 = 64,416 bytes, which brings the end of the pad tag exactly to the block
    // boundary.
    EXPECT_EQ(static_cast<uint32_t>(kChunkBlock - kHeader - 96), pad.buf_size);
    EXPECT_EQ(41u, pad.afile_id);
    // The content of the pad tag is NUL bytes, unlike the '0' characters that fill the end of a
    // chunk file.
    EXPECT_EQ(std::string(kChunkBlock - kHeader - 96, '\0'), chunk.substr(kHeader + 96, kChunkBlock - kHeader - 96));
    const std::vector<char> expected = tags.Concatenated();
    EXPECT_EQ(0, std::memcmp(chunk.data() + kChunkBlock, expected.data(), expected.size()))
        << "the first data tag starts the second block";
}

TEST_F(ChunkLife, PaddingNeedsRoomForTheTagHeader) {
    mover->m_bAuxCopyWriter = true;
    mover->m_nWriteBufferSize = kChunkBlock;
    // Leaves 95 bytes in the staging buffer, one less than a tag header takes, so this is the
    // largest room that still has to be refused.
    mover->m_writeOffset = kChunkBlock - 95;
    bool closed = false;
    EXPECT_EQ(-1, mover->PadChunkHeaderToBlockBoundary(41, closed));
    EXPECT_TRUE(LogContains("Cannot insert Padding buffer as the size left on the staging buffer  [95] is less that "
                            "the minimum required [96] "));
    // Offset and size were set by hand with no tags behind them, so they return to 0 before the
    // fixture takes the mover down.
    mover->m_writeOffset = 0;
    mover->m_nWriteBufferSize = 0;
}

// ---------------------------------------------------------------------------------
// Failures of chunk creation

TEST_F(ChunkLife, CreationFailuresEndWithTheirErrorAndReason) {
    // Error and reason 0 mean that creation succeeds, except in the row with a createResult: its
    // codes come from the media object's 979 and are checked in a branch of their own.
    struct Case {
        const char* name;
        int createResult;       // media create; 0 = succeeds
        const char* amFault;    // archive manager operation told to fail
        int mediaType;
        int error, reason;
    };
    const Case cases[] = {
        {"media create fails", -1, nullptr, vh::site::kMediaTypeDisk, 0, 0},
        {"volume not recorded", 0, "am.setVolumeIdForChunk", vh::site::kMediaTypeDisk, DM_ERR_SET_CHUNK_VOLUME,
         DM_JPR_SET_CHUNK_VOLUME},
        {"tape: no volume to record", 0, "am.setVolumeIdForChunk", 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MakeMover();
        // One chunk is started and closed before the fault is set, so that the fault meets the
        // CreateChunk call below and not the creation of the archive file.
        ASSERT_EQ(0, StartChunk(41));
        ASSERT_EQ(0, mover->CloseChunk(41, false, false));
        mover->m_nMediaType = k.mediaType;
        // The tape row sets the same fault as the disk row and still expects success: creating a
        // chunk on tape must not depend on recording a volume.
        if (k.amFault != nullptr) site->SetFault(k.amFault, 0x10000004);
        if (k.createResult != 0) {
            media->createScript.push_back(k.createResult);
            media->MediaFSSetLastError(979);
        }
        const int rc = mover->CreateChunk(41);
        if (k.createResult != 0) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(979, mover->getErrorCode()) << "the media object's error";
            // The mover keeps the media object's code 979 as it is, while the job's pending reason
            // is the event code mapped from it.
            EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(979), PendingCodes(kJobId).back());
            EXPECT_TRUE(LogContains("Failed to create ARCHIVE_CHUNK for afile=41 on the media"));
        } else if (k.error != 0) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(k.error, mover->getErrorCode());
            EXPECT_EQ(k.reason, PendingCodes(kJobId).back());
            EXPECT_FALSE(mover->IsValid());
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(mover->IsValid());
        }
    }
}

TEST_F(ChunkLife, NoMediaObjectFailsCreation) {
    ASSERT_EQ(0, StartChunk(41));
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));
    // The fixture's media pointer has to be cleared along with the mover's, or it would point to a
    // deleted object.
    delete mover->m_MediaObject;
    mover->m_MediaObject = nullptr;
    media = nullptr;
    EXPECT_EQ(-1, mover->CreateChunk(41));
    EXPECT_EQ(DM_ERR_NO_MEDIA_OBJECT, mover->getErrorCode());
    // The close under test is that of write mode, so the mode is set explicitly after the failed
    // creation. Its error differs from the one creation gives for the same missing object.
    mover->m_eMode = DM_MODE_WRITE;
    EXPECT_EQ(-1, mover->CloseChunk(41, false, false));
    EXPECT_EQ(MM_ERR_NO_MEMORY, mover->getErrorCode());
    EXPECT_EQ(DM_JPR_NO_MEDIA_AT_CHUNK_CLOSE, PendingCodes(kJobId).back());
}

// ---------------------------------------------------------------------------------
// Failures of chunk close: nothing is committed that is not whole on the volume

TEST_F(ChunkLife, FailedCloseCommitsNothing) {
    // The steps stand in the order in which a close takes them: close the chunk file, write the
    // trailer, commit.
    enum Step { kMediaClose, kTrailerCreate, kCommit };
    struct Case {
        const char* name;
        Step step;
        // Shows how far the close came. With 1 the trailer was not made; with 2 both files are on
        // media and the commit alone is missing.
        size_t filesOnMedia;
    };
    const Case cases[] = {
        {"chunk file does not close", kMediaClose, 1},
        {"trailer file cannot be made", kTrailerCreate, 1},
        {"archive manager refuses the commit", kCommit, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MakeMover();
        ASSERT_EQ(0, StartChunk(41));
        const int64_t chunkId = mover->m_chunkInfo.getChunkId();
        StreamBuilder tags(41);
        tags.Data(500, 1);
        WriteTags(tags);
        switch (k.step) {
            case kMediaClose:
                media->closeResult = -1;
                break;
            case kTrailerCreate:
                // Queued after StartChunk, so the chunk file is already created and the next
                // creation, that of the trailer, takes this result.
                media->createScript.push_back(-1);
                break;
            case kCommit:
                site->SetFault("am.closeChunk", 0x10000004);
                break;
        }
        EXPECT_EQ(-1, mover->CloseChunk(41, false, false));
        EXPECT_NE(2, SiteChunk(chunkId).phase);
        // The records per archive file must be missing as well; a part without a committed chunk
        // would point to data that cannot be relied on.
        EXPECT_TRUE(site->ChunkArchiveFiles(chunkId).empty());
        EXPECT_EQ(k.filesOnMedia, media->files.size());
        EXPECT_EQ(chunkId, mover->m_chunkInfo.getChunkId()) << "no new id without a commit";
        EXPECT_FALSE(mover->IsValid());
        if (k.step == kCommit) {
            EXPECT_EQ(DM_ERR_CLOSE_CHUNK, mover->getErrorCode());
            EXPECT_EQ(DM_JPR_CLOSE_CHUNK, PendingCodes(kJobId).back());
            EXPECT_TRUE(LogContains("Failed to update Arch Mgr with Phase 2Chunk close commit for archive File id =41"));
        }
        media->closeResult = 0;
    }
}

// Two failures at once: the commit is refused, and reporting the reason to the job manager fails
// too.
TEST_F(ChunkLife, UnreachableJobManagerStillFailsTheCloseCleanly) {
    ASSERT_EQ(0, StartChunk(41));
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    StreamBuilder tags(41);
    tags.Data(500, 1);
    WriteTags(tags);
    site->SetFault("am.closeChunk", 0x10000004);
    site->SetFault("jm.setPendingCause", 979, 0, -1);
    EXPECT_EQ(-1, mover->CloseChunk(41, false, false));
    // The refused commit stays the mover's error; the job manager's later 979 must not replace it.
    EXPECT_EQ(DM_ERR_CLOSE_CHUNK, mover->getErrorCode());
    EXPECT_FALSE(mover->IsValid());
    EXPECT_NE(2, SiteChunk(chunkId).phase);
}

TEST_F(ChunkLife, InlineCopyWriterTellsTheJobManagerAfterEveryClose) {
    // The notices go out through this client, so it has to exist before the first close.
    ASSERT_TRUE(mover->CreateBkpJobClient());
    mover->m_bInlineAuxCopyWriter = true;
    ASSERT_EQ(0, StartChunk(41));
    // An empty chunk is not committed at the archive manager, yet the close still sends its
    // notice, which is why one is counted below.
    ASSERT_EQ(0, mover->CloseChunk(41, false, false)) << "a chunk without data";
    EXPECT_EQ(1u, site->ChunkCommits(kJobId).size());

    ASSERT_EQ(0, mover->CreateChunk(41));
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    StreamBuilder tags(41);
    tags.Data(500, 1);
    WriteTags(tags);
    // A job manager that does not answer loses the notice, not the chunk.
    site->SetFault("jm.setChunkCommitted", 979, 0, -1);
    site->SetFault("jm.updateInfo", 979, 0, -1);
    EXPECT_EQ(0, mover->CloseChunk(41, false, false));
    // The commit comes before the notice, so a lost notice changes neither the chunk's phase nor
    // the result of the close.
    EXPECT_EQ(2, SiteChunk(chunkId).phase);
    EXPECT_TRUE(mover->IsValid());
    EXPECT_TRUE(LogContains("Failed to tell the job manager that a chunk was committed"));
}

TEST_F(ChunkLife, CommittedChunkIdIsNeverWrittenAgainAfterALaterFailure) {
    ASSERT_EQ(0, StartChunk(41));
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    StreamBuilder tags(41);
    tags.Data(500, 1);
    WriteTags(tags);
    // Makes the mover's own closing step fail. That step runs after the commit, so the close
    // returns -1 for a chunk that is already recorded.
    mover->closeSpecificResult = false;
    EXPECT_EQ(-1, mover->CloseChunk(41, false, false));
    EXPECT_EQ(2, SiteChunk(chunkId).phase) << "the archive manager holds the chunk";
    // The id must have moved on in spite of the -1. With the old id, the next CreateChunk would
    // write over the file of a committed chunk.
    EXPECT_NE(chunkId, mover->m_chunkInfo.getChunkId());
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, mover->m_chunkInfo.getChunkInfoState());

    mover->closeSpecificResult = true;
    ASSERT_EQ(0, mover->CreateChunk(41));
    EXPECT_NE(chunkId, media->lastCreated.chunkId);
}

// ---------------------------------------------------------------------------------
// Read mode

TEST_F(ChunkLife, ReadModeCloseEndsAnOpenedChunkOnly) {
    mover->m_eMode = DM_MODE_READ;
    // Never opened: no media file is closed, the bookkeeping still is.
    mover->m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CREATED);
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, mover->m_chunkInfo.getChunkInfoState());
    // Earlier calls to the media object may be on the list, so it is enough that the last one is
    // not a close.
    EXPECT_TRUE(media->calls.empty() || media->calls.back().find("CloseSpecific") == std::string::npos);

    mover->m_chunkInfo.OpenChunkInfo();
    ASSERT_EQ(0, mover->CloseChunk(41, false, false));
    ASSERT_FALSE(media->calls.empty());
    EXPECT_EQ("CloseSpecific:0", media->calls.back());
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, mover->m_chunkInfo.getChunkInfoState());
    // The mover's own closing step ran for both closes, although the media object was closed just
    // once.
    EXPECT_EQ(2, mover->closeSpecificCalls);

    // The chunk is already closed here, yet a failure of the mover's own step still becomes the
    // result.
    mover->closeSpecificResult = false;
    EXPECT_EQ(-1, mover->CloseChunk(41, false, false));
}

// ---------------------------------------------------------------------------------
// Drive encryption on tape drives

TEST_F(ChunkLife, DriveEncryptionIsOffForTheHeaderAndOnForTheTags) {
    // The site's drive key as the media manager hands it out: encrypted with the
    // network password and wrapped.
    std::vector<unsigned char> raw(32);
    // Gives the bytes 0xA0 to 0xBF, all different, so a shortened or shifted key would show in the
    // comparison with lastKey.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(0xA0 + i);
    const std::string password = ArchiveManagerDS::getNetworkPassword();
    ASSERT_FALSE(password.empty());
    // The layers go on in this order: encrypted with the network password, wrapped, then written
    // as hex. The mover has to take them off in reverse to get the 32 bytes back.
    const std::string siteKey =
        Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(raw.data(), 32), password.c_str())));
    struct Case {
        const char* what;
        bool supported;
        std::string key;
        int result;
        // The drive calls in order. Encryption goes off before the header is written and on with a
        // 32-byte key afterwards; a drive without support gets no call, and a bad key stops after
        // the first.
        std::vector<std::string> calls;
        int error, pending;
    };
    const Case cases[] = {
        {"the site's key", true, siteKey, 0, {"disable", "enable:32"}, 0, 0},
        {"no encryption on the drive", false, siteKey, -1, {}, DM_ERR_HW_ENCRYPTION_UNSUPPORTED,
         DM_JPR_HW_ENCRYPTION_UNSUPPORTED},
        // A key that does not unwrap is never replaced by another one: no data would
        // come back from the drive.
        {"a key text that does not unwrap", true, "00", -1, {"disable"}, DM_ERR_HW_ENCRYPTION_ON,
         DM_JPR_HW_ENCRYPTION_ON},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MakeMover();
        // Set before StartChunk, since the key is needed while the chunk is being created.
        site->SetMeta("drive_key", k.key);
        mover->m_nMediaType = 1;
        media->hwSupported = k.supported;
        // Folds every failure code into -1, so the rows state just success or failure; the exact
        // error is compared further down.
        ASSERT_EQ(k.result, StartChunk(41) == 0 ? 0 : -1);
        EXPECT_EQ(k.calls, media->hwCalls);
        if (k.result == 0) {
            ASSERT_EQ(1u, media->files.size());
            EXPECT_EQ(static_cast<size_t>(kChunkBlock), media->files[0].bytes.size())
                << "the header's block goes to media before the drive encrypts";
            EXPECT_EQ(raw, media->lastKey) << "the drive encrypts with the site's key";
        } else {
            EXPECT_EQ(k.error, mover->getErrorCode());
            EXPECT_EQ(k.pending, PendingCodes(kJobId).back());
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// On a disk mount path, from Init to the committed chunk

namespace {

// A file that cannot be opened gives an empty text, which the size checks of the callers turn into
// a failure.
std::string ChunkFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any failure of stat counts as absent, and a directory of that name would count as present.
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Runs the mover from Init onwards with real files in the volume folders, so names, sizes and
// contents are read back from disk.
class DiskChunkLife : public MoverSiteTest {
protected:
    // The second mount path gives the mover somewhere to go when the volumes of the first are
    // full.
    int MountPathCount() override { return 2; }
    void SetUp() override {
        MoverSiteTest::SetUp();
        // Mount retries do not wait; the reservation monitor is not what these tests are about.
        QuietMovers();
        mover.reset(new ChunkMover());
        // A failure here keeps the test body from running; TearDown still runs and resets the
        // mover.
        ASSERT_EQ(0, mover->Init(Params(true), nullptr));
    }
    void TearDown() override {
        // The mover goes first, while the site it works with is still there.
        mover.reset();
        MoverSiteTest::TearDown();
    }
    int Start(int afId) { return CreateArchiveFile(*mover, afId); }
    // Hands over one tag per Write call. The id and the closed flag are copies local to the loop,
    // so a change made by Write does not reach the next tag. A failed ASSERT leaves this helper,
    // not the calling test.
    void WriteTags(const StreamBuilder& tags, int afId) {
        for (const std::vector<char>& buffer : tags.TagBuffers()) {
            int id = afId;
            bool closed = false;
            DMDataWritten written;
            int unused = 0;
            ASSERT_EQ(0, mover->Write(id, buffer.data(), closed, written, 0, unused, nullptr));
        }
    }
    std::string Folder(int volume) { return site->Volume(volume).mountPoint; }

    std::unique_ptr<ChunkMover> mover;
};

TEST_F(DiskChunkLife, ChunkAndTrailerFilesInTheVolumeFolder) {
    ASSERT_EQ(0, Start(51));
    const int volume = mover->m_nVolumeId;
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    StreamBuilder tags(51);
    // With two tag headers of 96 bytes this makes 69,192 bytes, and 70,216 with the chunk header,
    // so the file needs two blocks.
    tags.Data(5000, 3).Data(64000, 4);   // more than the first block holds
    WriteTags(tags, 51);
    ASSERT_EQ(0, mover->CloseChunk(51, false, false));

    const std::string chunk = ChunkFileText(Folder(volume) + "/CHUNK_" + std::to_string(chunkId));
    ASSERT_EQ(static_cast<size_t>(2 * kChunkBlock), chunk.size());
    // In the chunk header a blank stands before each newline; the lines of the trailer have none
    // there.
    EXPECT_EQ(0u, chunk.find("CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 51 \n"));
    const std::vector<char> expected = tags.Concatenated();
    EXPECT_EQ(0, std::memcmp(chunk.data() + kHeader, expected.data(), expected.size()));
    for (size_t i = kHeader + expected.size(); i < chunk.size(); ++i) ASSERT_EQ('0', chunk[i]) << "at " << i;

    const std::string trailer = ChunkFileText(Folder(volume) + "/CHUNKMAP_TRAILER_" + std::to_string(chunkId));
    ASSERT_FALSE(trailer.empty());
    EXPECT_EQ(0u, trailer.size() % kChunkBlock);
    // The leading newline ties the match to the start of a line, so a longer name that ends in
    // ChunkId cannot satisfy it.
    EXPECT_NE(std::string::npos, trailer.find("\nChunkId " + std::to_string(chunkId) + "\n"));

    vh::site::ChunkRecord c;
    ASSERT_TRUE(site->Chunk(chunkId, c));
    EXPECT_EQ(2, c.phase);
    EXPECT_EQ(volume, c.volumeId);
    EXPECT_EQ(static_cast<int64_t>(tags.PhysicalSize()), c.physicalSize);
    auto parts = site->ChunkArchiveFiles(chunkId);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(static_cast<int64_t>(tags.PhysicalSize()), parts[0].physicalSize);
    EXPECT_EQ(static_cast<int64_t>(tags.LogicalSize()), parts[0].logicalSize);

    // An empty chunk afterwards: its file is written over by the next chunk of the same id.
    const int64_t next = mover->m_chunkInfo.getChunkId();
    // Created and closed without tags: the close keeps the id, leaves the chunk file in the folder
    // and writes no trailer.
    ASSERT_EQ(0, mover->CreateChunk(51));
    ASSERT_EQ(0, mover->CloseChunk(51, false, false));
    EXPECT_EQ(next, mover->m_chunkInfo.getChunkId());
    EXPECT_TRUE(FileExists(Folder(volume) + "/CHUNK_" + std::to_string(next)));
    EXPECT_FALSE(FileExists(Folder(volume) + "/CHUNKMAP_TRAILER_" + std::to_string(next)));
}

TEST_F(DiskChunkLife, FullVolumesAreSpannedUntilTheChunkFits) {
    // The first mount path has no room left: both of its volumes are full in turn, and
    // the chunk is created under the same id on the other mount path's first volume.
    const int first = mover->m_nVolumeId;
    const int mountPath = site->Volume(first).mountPathId;
    // Stays 0 until a volume on another mount path turns up, so the first such volume is taken and
    // 0 afterwards means there is none.
    int target = 0;
    for (int v : lib.volumeIds)
        if (target == 0 && site->Volume(v).mountPathId != mountPath) target = v;
    ASSERT_NE(0, target);
    // A capacity equal to the reserve leaves nothing for chunks. It is set after Init has chosen
    // the first volume, so the mover meets the lack of room when it creates the chunk.
    site->SetMountPathCapacity(mountPath, vh::site::kDiskMediaReserveBytes);

    ASSERT_EQ(0, Start(52));
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    EXPECT_EQ(target, mover->m_nVolumeId);
    EXPECT_TRUE(FileExists(Folder(target) + "/CHUNK_" + std::to_string(chunkId)));
    EXPECT_TRUE(site->Volume(first).full);
    StreamBuilder tags(52);
    tags.Data(100, 1);
    WriteTags(tags, 52);
    ASSERT_EQ(0, mover->CloseChunk(52, false, false));
    vh::site::ChunkRecord c;
    ASSERT_TRUE(site->Chunk(chunkId, c));
    EXPECT_EQ(target, c.volumeId);
    EXPECT_EQ(2, c.phase);
}

TEST_F(DiskChunkLife, NoSpareVolumeFailsTheChunk) {
    const int mountPathCount = static_cast<int>(lib.mountPathIds.size());
    for (int k = 0; k < mountPathCount; ++k) site->SetMountPathCapacity(lib.mountPathIds[k], vh::site::kDiskMediaReserveBytes);
    // Every mount path is at its reserve, so spanning finds no volume and the start itself fails.
    EXPECT_NE(0, Start(53));
    EXPECT_EQ(DM_ERR_NO_SPARE_MEDIA, mover->getErrorCode());
    EXPECT_EQ(DM_JPR_NO_SPARE_MEDIA, PendingCodes(kJobId).back());
    char text[256];
    // The group id is given out by the site, so the expected text is put together at run time; the
    // whole text is compared, which ties its wording to this test.
    std::snprintf(text, sizeof(text),
                  "CreateChunk():Failed to get a spare media for MediaGroup=%d when trying to span to a new media during "
                  "backup in DataMover Write",
                  group.mediaGroupId);
    EXPECT_STREQ(text, mover->getErrorString());
    EXPECT_FALSE(mover->IsValid());
}

}  // namespace
