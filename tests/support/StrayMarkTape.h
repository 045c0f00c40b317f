#pragma once
// Tapes for the tests of the relocation after a stray file mark: one chunk of one
// archive file backed up through a mover right after the label, then laid down again
// with empty files (a file mark and nothing else) around the chunk, and the chunk
// recorded on another file, as a media manager that counted a mark too many would.
//
//   vh::site::ChunkRecord chunk;
//   BackUpOneChunk(*site, Job(), OneChunkStream(77), chunk);
//   std::vector<TapeFileImage> image = ... the medium's files: label, chunk, trailer ...
//   LayDownWithEmptyFiles(tape, image, 0, 1);   // on a tape object of the medium
//   RecordChunkOnFile(*site, chunk.id, 2);
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/scsi/TlTape.h"
#include "platform/site/Site.h"
#include "tests/support/E2eHost.h"
#include "tests/support/MoverJob.h"
#include "tests/support/TapeSiteFixture.h"

namespace vh {
namespace test {

constexpr uint32_t kStrayMarkAf = 301;
// What the mover logs when it located a chunk again and reads its header anew.
constexpr const char* kRelocatedLogLine =
    "DataMoverBase::OpenChunk: Located chunk after filemark mismatch. Going to read header again";

// The archive file kStrayMarkAf, small enough for one 1 MB chunk.
inline StreamSpec OneChunkStream(uint64_t seed) {
    StreamSpec spec;
    spec.seed = seed;
    spec.archiveFiles = {kStrayMarkAf};
    spec.bytesPerArchiveFile = 600 * 1024;
    return spec;
}

// Backs `spec` up in this process; `chunk` is its one committed chunk, the tape's file 1.
inline void BackUpOneChunk(vh::site::Site& site, const MoverJob& job, const StreamSpec& spec,
                           vh::site::ChunkRecord& chunk) {
    AddArchiveFiles(site, job, spec.archiveFiles);
    const BackupOutcome backup = RunBackup(job, spec);
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    std::vector<vh::site::ChunkRecord> chunks;
    for (const vh::site::ChunkRecord& c : site.Chunks(job.copyId))
        if (c.phase == 2) chunks.push_back(c);
    ASSERT_EQ(1u, chunks.size());
    chunk = chunks[0];
    ASSERT_EQ(2, chunk.fileMarker) << "the chunk follows the label";
}

// Writes `image` (label, chunk, chunk map trailer) from the beginning of `tape`: the
// label, `before` empty files, the chunk, `between` empty files, the trailer. The tape
// is rewound after.
inline void LayDownWithEmptyFiles(TlTape& tape, const std::vector<TapeFileImage>& image, int before, int between) {
    ASSERT_EQ(3u, image.size()) << "label, chunk, chunk map trailer";
    tape.setBlockSize(0);
    tape.rewind();
    const auto put = [&](const TapeFileImage& file) {
        for (const std::vector<uint8_t>& r : file.records) tape.write(r.data(), int(r.size()));
        tape.writeFileMark();
    };
    put(image[0]);
    for (int k = 0; k < before; ++k) tape.writeFileMark();
    put(image[1]);
    for (int k = 0; k < between; ++k) tape.writeFileMark();
    put(image[2]);
    tape.rewind();
}

// The media manager records the chunk as the tape's file `file` (the label is file 0).
inline void RecordChunkOnFile(vh::site::Site& site, int64_t chunkId, int file) {
    site.db().Exec("UPDATE chunks SET file_marker = ? WHERE id = ?", {int64_t(file + 1), chunkId});
}

}  // namespace test
}  // namespace vh
