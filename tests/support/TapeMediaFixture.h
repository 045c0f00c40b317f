#pragma once
// "A tape media object on a mounted tape": TapeMediaTest (a TapeSiteFixture) holds the
// group's active volume mounted through a reservation of the job (its medium in the
// library's first drive), makes nt_fs_tape objects on it (Media), writes archive files
// through them (WriteFiles) and lays tape files down with a library tape object of the
// test's own (LayFiles), chunk map trailers included (TrailerBlock).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/scsi/TlTape.h"
#include "tests/support/MountedVolume.h"
#include "tests/support/TapeSiteFixture.h"

namespace vh {
namespace test {

// A gtest parameter name from a table row's description: letters and digits kept, every
// other character an underscore.
inline std::string RowTestName(const std::string& what) {
    std::string name = what;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

class TapeMediaTest : public TapeSiteFixture {
public:
    static constexpr unsigned long kBlock = 65536;

    // The bytes of block `block` of archive file `file`.
    static std::vector<char> BlockOf(int file, int block) {
        std::vector<char> b(kBlock);
        for (size_t i = 0; i < b.size(); ++i) b[i] = char((file * 31 + block * 7 + i) & 0xFF);
        return b;
    }

    // One volume block holding a chunk map trailer as the data mover writes it: name-value
    // lines, then '0' filler.
    static std::vector<char> TrailerBlock(long long chunkId, int fileMark, const std::string& uniqueMediaId) {
        std::vector<char> b(kBlock, '0');
        char text[512];
        const int n = std::snprintf(text, sizeof text,
                                    "CHUNK_MAP_TRAILER_VERSION 3\nTrailerSize 1024\nNumberOfArchFilesInChunk 1\n"
                                    "ChunkId %lld\nFileMarkNumber %d\nVolumeId 1\nMeridelVersion 11\n"
                                    "uniqueMediaIdString %s\nHwEncKey NONE\n",
                                    chunkId, fileMark, uniqueMediaId.c_str());
        std::copy(text, text + n, b.begin());
        return b;
    }

protected:
    void SetUp() override {
        // The trailers these tests lay on tape by hand name volume 1, as a site whose ids
        // start at 1 numbers its first tape.
        TempSite::PinIdBase(0);
        TapeSiteFixture::SetUp();
        ctx = _JobContext();
        ctx.jobId = kJobId;
        msg.reset(new MLMMessageInstance(kJobId));
        mount = MountActive();
    }
    void TearDown() override {
        mount.reset();
        msg.reset();
        TapeSiteFixture::TearDown();
    }

    // A media object on the mounted volume, initialised for writing (1) or reading (2).
    std::unique_ptr<nt_fs_tape> Media(int dataMoverMode) {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        auto media = std::make_unique<nt_fs_tape>(&ctx, mount->getMedType(), point);
        MediaFsInitParams params = MediaInitParams(*mount, msg.get(), point, kClient, dataMoverMode);
        params.driveDetails = mount->getDriveDetails();
        EXPECT_EQ(0, media->Init(params, false)) << media->GetLastErrorMessage();
        return media;
    }

    // The identity of a chunk of `blocks` blocks recorded under `fileMark`.
    static MediaFSArchiveFileId_t ChunkId(long long fileMark, long long blocks) {
        MediaFSArchiveFileId_t id;
        id.type = ARCHIVE_CHUNK;
        id.chunkId = 500 + fileMark;
        id.fileMark = fileMark;
        id.formatVersion = 3;
        id.physicalSize = blocks * static_cast<long long>(kBlock);
        return id;
    }

    // Writes archive files of the given block counts through Create / Write2 / Close;
    // file f carries BlockOf(firstFile + f, b).
    void WriteFiles(media_fs& media, const std::vector<int>& blocks, int firstFile = 0) {
        for (size_t f = 0; f < blocks.size(); ++f) {
            MediaFSArchiveFileId_t id = ChunkId(0, blocks[f]);
            ASSERT_EQ(0, media.Create(&id, 0)) << media.GetLastErrorMessage();
            for (int b = 0; b < blocks[f]; ++b) {
                std::vector<char> data = BlockOf(firstFile + int(f), b);
                bool eom = false;
                ASSERT_EQ(int(kBlock), media.Write2(data.data(), kBlock, eom)) << media.GetLastErrorMessage();
            }
            ASSERT_EQ(0, media.Close()) << media.GetLastErrorMessage();
        }
    }

    // The first drive's early-warning zone begins right after what its medium holds now;
    // with `partial` 0 or more, a WRITE in the zone puts only that many bytes on tape.
    void EarlyWarningNow(int partial = -1) {
        struct stat st;
        ASSERT_EQ(0, ::stat((Drive(0).folder() + "/medium.img").c_str(), &st));
        Drive(0).Set("early_warning", int64_t(st.st_size) + 1);
        if (partial >= 0) Drive(0).Set("early_warning_partial", partial);
    }

    // A tape object of the test's own on the first drive, in variable-block mode, just
    // after the label of its medium: what it writes replaces everything after the label.
    std::unique_ptr<TlTapePT> TapeAfterLabel() {
        auto tape = Drive(0).Open();
        unsigned char sense[32];
        for (int k = 0; k < 3 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        tape->setBlockSize(0);
        tape->rewind();
        tape->spaceForward(1);
        return tape;
    }

    // Appends tape files after the label of the medium in the first drive, each one
    // block, each closed by a mark: `files[k]` is the block of file k + 2. The tape is
    // left after the last mark.
    void LayFiles(const std::vector<std::vector<char>>& files) {
        auto tape = TapeAfterLabel();
        for (const std::vector<char>& f : files) {
            tape->write(f.data(), int(f.size()));
            tape->writeFileMark();
        }
    }

    _JobContext ctx;
    std::unique_ptr<MLMMessageInstance> msg;
    std::unique_ptr<TLMMreserveMount> mount;
};

}  // namespace test
}  // namespace vh
