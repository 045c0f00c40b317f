// Backups onto a volume folder where someone has been before: a link planted under the
// name of the next chunk or chunk map trailer, or a committed chunk under an id that the
// site hands out again (its catalog lost or brought back from an old copy). The backup
// fails with a clear error, as the write path reports any failure (error number and
// text of the mover, the job's pending reason), never reports success, and leaves what
// lay there and what the link points to as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mm/MMS2BaseError.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OtherUser.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The media error of a backup file that already exists where a new one was to be made.
constexpr int kBackupFileExists = 975;

class HostileVolume : public vh::test::E2eSiteTest {
protected:
    // The folder of the volume the next backup writes to: the group's first one not full.
    std::string ActiveVolumeFolder() {
        for (const vh::site::VolumeRecord& v : site->Volumes(group.mediaGroupId))
            if (!v.full) return v.mountPoint;
        return std::string();
    }
    // The id the archive manager hands out next.
    int64_t NextChunkId() {
        vh::site::DbRow row;
        if (!site->db().QueryOne("SELECT seq FROM sqlite_sequence WHERE name = 'chunks'", {}, row)) return 1;
        return row.i(0) + 1;
    }

    vh::test::StreamSpec Spec(uint32_t afileId) {
        vh::test::AddArchiveFiles(*site, Job(), {afileId});
        vh::test::StreamSpec spec;
        spec.seed = afileId;
        spec.archiveFiles = {afileId};
        spec.bytesPerArchiveFile = 1536 * 1024;  // two chunks of 1 MB
        return spec;
    }

    // The job was told why it stopped: a pending reason with the media error's code.
    bool PendingReasonFor(int mediaError) {
        for (const auto& p : site->PendingCauses(kJobId))
            if (p.code == MMS2BaseError::getEvEventErrorCodeID(mediaError)) return true;
        return false;
    }
};

TEST_F(HostileVolume, LinkPlantedUnderTheNextFileNameFailsTheBackupAndWritesNothingThroughIt) {
    const struct {
        const char* prefix;
        // A chunk is made as the first buffer arrives and the mover's text is the
        // media's; a trailer at the chunk's close, whose failure the mover reports as a
        // failed close (the media's text is in the log).
        bool mediaTextInErrorText;
    } cases[] = {{"CHUNK_", true}, {"CHUNKMAP_TRAILER_", false}};
    uint32_t afileId = 300;
    for (const auto& c : cases) {
        const std::string name = c.prefix + std::to_string(NextChunkId());
        SCOPED_TRACE(name);
        const std::string outside = temp->path("outside-" + name);
        WriteAll(outside, "someone else's file");
        const std::string planted = ActiveVolumeFolder() + "/" + name;
        ASSERT_EQ(0, ::symlink(outside.c_str(), planted.c_str()));

        const vh::test::BackupOutcome out = vh::test::RunBackup(Job(), Spec(++afileId));
        EXPECT_FALSE(out.Ok());
        EXPECT_NE(0, out.errorCode) << out.Describe();
        EXPECT_FALSE(out.errorText.empty()) << out.Describe();
        const std::string refusal = "[" + planted + "] failed: it is a symbolic link, not a regular file";
        if (c.mediaTextInErrorText) {
            EXPECT_NE(std::string::npos, out.errorText.find(refusal)) << out.Describe();
        }
        EXPECT_TRUE(vh::test::LogContains(refusal));
        EXPECT_TRUE(PendingReasonFor(out.errorCode)) << out.Describe();

        EXPECT_EQ("someone else's file", ReadAll(outside));
        struct stat st;
        ASSERT_EQ(0, ::lstat(planted.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(0, ::unlink(planted.c_str()));
    }
}

TEST_F(HostileVolume, ChunkIdIssuedAgainNeverOverwritesTheCommittedChunk) {
    ASSERT_TRUE(vh::test::RunBackup(Job(), Spec(401)).Ok());
    const std::vector<vh::site::ChunkRecord> first = site->Chunks(group.copyId);
    ASSERT_FALSE(first.empty());
    const std::string volume = site->Volume(static_cast<int>(first[0].volumeId)).mountPoint;
    const std::string chunkPath = volume + "/CHUNK_" + std::to_string(first[0].id);
    const std::string trailerPath = volume + "/CHUNKMAP_TRAILER_" + std::to_string(first[0].id);
    const std::string chunk = ReadAll(chunkPath);
    const std::string trailer = ReadAll(trailerPath);
    ASSERT_FALSE(chunk.empty());
    ASSERT_FALSE(trailer.empty());

    // The catalog forgets its chunks, as one brought back from a copy older than the
    // backup: the next chunk id is the first one again.
    site->db().Exec("DELETE FROM chunks");
    site->db().Exec("DELETE FROM chunk_afiles");
    site->db().Exec("UPDATE sqlite_sequence SET seq = ? WHERE name = 'chunks'", {first[0].id - 1});

    const vh::test::BackupOutcome out = vh::test::RunBackup(Job(), Spec(402));
    EXPECT_FALSE(out.Ok());
    EXPECT_EQ(kBackupFileExists, out.errorCode) << out.Describe();
    EXPECT_TRUE(PendingReasonFor(kBackupFileExists)) << out.Describe();
    EXPECT_NE(std::string::npos,
              out.errorText.find("Chunk [" + std::to_string(first[0].id) + "] is already committed on the volume"))
        << out.Describe();
    EXPECT_NE(std::string::npos, out.errorText.find("the site's records are older than its volumes")) << out.Describe();

    EXPECT_TRUE(chunk == ReadAll(chunkPath)) << "the committed chunk changed";
    EXPECT_EQ(trailer, ReadAll(trailerPath));
}


// The names in `folder`, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A volume folder (the mount path's TL_MAGNETIC or the volume's own V_<id>) that another
// user owns or that other users may write is refused by the mount, for a restore and a
// backup alike, naming it; put back, the volume is read again.
TEST_F(HostileVolume, AVolumeFolderAnotherUserControlsIsNotMounted) {
    const uint32_t afileId = 420;
    const vh::test::BackupOutcome first = vh::test::RunBackup(Job(), Spec(afileId));
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const std::string volume = ActiveVolumeFolder();
    ASSERT_FALSE(volume.empty());
    const std::string magnetic = volume.substr(0, volume.find_last_of('/'));
    const vh::test::OtherUser nobody = vh::test::Nobody();
    struct Case {
        std::string folder;
        bool toNobody;
        mode_t mode;
        std::string says;
    };
    std::vector<Case> cases = {
        {magnetic, false, 0777, "the volume folder " + magnetic + " can be written by other users (mode 0777)"},
        {volume, false, 0770, "the volume folder " + volume + " can be written by other users (mode 0770)"},
    };
    if (nobody.unavailable.empty()) {
        cases.push_back({volume, true, 0, "the volume folder " + volume + " belongs to another user (uid " +
                                              std::to_string(nobody.uid) + ")"});
    }
    uint32_t next = afileId;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        struct stat before;
        ASSERT_EQ(0, ::lstat(c.folder.c_str(), &before));
        ASSERT_EQ(0, c.toNobody ? ::chown(c.folder.c_str(), nobody.uid, nobody.gid) : ::chmod(c.folder.c_str(), c.mode));
        const vh::test::RestoreOutcome restore = vh::test::RestoreArchiveFile(Job(), afileId);
        EXPECT_FALSE(restore.Ok());
        EXPECT_TRUE(restore.errorText.find(c.says) != std::string::npos || vh::test::LogContains(c.says))
            << restore.errorText;
        // A backup passes the volume over: another volume without the cause takes it,
        // and the refused volume folder takes nothing.
        const std::vector<std::string> held = Names(volume);
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec(++next));
        EXPECT_EQ(held, Names(volume)) << backup.Describe();
        if (!backup.Ok()) {
            EXPECT_TRUE(vh::test::LogContains(c.says)) << backup.Describe();
        }
        ASSERT_EQ(0, ::chown(c.folder.c_str(), before.st_uid, before.st_gid));
        ASSERT_EQ(0, ::chmod(c.folder.c_str(), before.st_mode & 07777));
    }
    const vh::test::RestoreOutcome again = vh::test::RestoreArchiveFile(Job(), afileId);
    EXPECT_TRUE(again.Ok()) << again.errorText;
}

}  // namespace
