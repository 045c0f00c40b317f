#pragma once
// What a backup left on a tape, for the end-to-end tape tests: the volumes a job wrote
// to, the "FileMarkNumber" of a chunk map trailer file, a copy of a medium read without
// moving the drive that holds it, and every archive file of a run restored and compared.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeSiteFixture.h"

namespace vh {
namespace test {

// The volumes of a library that hold more than their label, in library order.
inline std::vector<int> WrittenTapeVolumes(vh::site::Site& site, const vh::site::TapeSiteLibrary& lib) {
    std::vector<int> out;
    for (int v : lib.tape.volumeIds)
        if (vh::site::TapeVolume(site, v).numFiles > 1) out.push_back(v);
    return out;
}

inline bool RecordStartsWith(const std::vector<uint8_t>& record, const char* text) {
    const size_t n = std::strlen(text);
    return record.size() >= n && std::memcmp(record.data(), text, n) == 0;
}

// The "FileMarkNumber" a chunk map trailer records (-1: none).
inline long TrailerFileMarkOf(const std::vector<uint8_t>& record) {
    const std::string text(record.begin(), record.end());
    const size_t at = text.find("\nFileMarkNumber ");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 16, nullptr, 10);
}

// The files of the medium in drive folder `driveFolder`, read from a copy of its bytes in
// a drive of the test's own (`benchFolder`), so the drive's position stays where a job
// left it.
inline std::vector<TapeFileImage> ReadMediumCopy(const std::string& driveFolder, const std::string& benchFolder) {
    const std::string copy = benchFolder + ".img";
    {
        std::ifstream in(driveFolder + "/" + vh::scsi::VirtualTapeDrive::kImageFile, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    VirtualTape bench(benchFolder);
    std::string error;
    auto drive = vh::scsi::VirtualTapeDrive::Open(bench.folder(), error);
    if (!drive || !drive->OperatorLoadFrom(copy, error)) {
        ADD_FAILURE() << "cannot load a copy of the medium in " << driveFolder << ": " << error;
        return {};
    }
    return ReadWholeTape(bench);
}

// Every archive file of a run restored by a mover of its own in this process, byte for
// byte.
inline void ExpectEveryArchiveFileRestores(const MoverJob& job, const StreamSpec& spec) {
    const std::map<uint32_t, StreamBuilder> streams = GenerateStreams(spec);
    for (uint32_t af : spec.archiveFiles) {
        SCOPED_TRACE(af);
        const RestoreOutcome got = RestoreArchiveFile(job, af);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(streams.at(af).Tags(), got));
    }
}

// The tape after the jobs: as many files as the media manager counts, each but the label
// a chunk file or a chunk map trailer file in turn, every trailer naming the mark it
// lies after, and the files of `before` as they were.
inline void ExpectChunksInPairsAfter(const std::vector<TapeFileImage>& before, const std::vector<TapeFileImage>& after,
                                     int64_t numFiles) {
    ASSERT_EQ(size_t(numFiles), after.size());
    ASSERT_GE(after.size(), before.size());
    for (size_t f = 0; f < before.size(); ++f) EXPECT_EQ(before[f].records, after[f].records) << "file " << f;
    for (size_t f = 1; f < after.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        EXPECT_TRUE(after[f].marked);
        ASSERT_FALSE(after[f].records.empty());
        const bool trailer = RecordStartsWith(after[f].records[0], "CHUNK_MAP_TRAILER_VERSION");
        EXPECT_EQ(f % 2 == 0, trailer);
        if (trailer) {
            EXPECT_EQ(long(f), TrailerFileMarkOf(after[f].records[0]));
        }
    }
}

}  // namespace test
}  // namespace vh
