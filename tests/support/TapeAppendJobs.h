#pragma once
// Two jobs on one tape, the second appending after the first, as the append tests run
// them on any drive: the jobs' streams, and what the second job, run in a child process,
// must show once the first left the tape right after its last file mark. With the media
// manager's cached mark it confirms the position against the last chunk map trailer and
// writes without moving the tape on; with the mark dropped it counts the marks from the
// beginning of the tape. Either way its files follow the last file mark, the first
// job's files stay as they were, and every archive file of both jobs restores.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/ChildBackupLog.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"

namespace vh {
namespace test {

inline StreamSpec FirstTapeJob(uint64_t seed) {
    StreamSpec spec;
    spec.seed = seed;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}

inline StreamSpec SecondTapeJob(uint64_t seed) {
    StreamSpec spec;
    spec.seed = seed;
    spec.archiveFiles = {201, 202};
    spec.bytesPerArchiveFile = 512 * 1024;
    return spec;
}

// Runs the first job in a child process; it writes to one tape (`volume`), and the
// media manager remembers the mark it ended after as a write's cached mark (`kept`: what
// it recorded of the tape).
inline void RunTheFirstJob(const MoverJob& job, vh::site::Site& site, const vh::site::TapeSiteLibrary& lib,
                           const StreamSpec& first, int& volume, vh::site::TapeVolumeFacts& kept) {
    const ChildResult child = RunBackupInChild(job, first);
    ASSERT_TRUE(child.Ok()) << child.Describe();
    const std::vector<int> volumes = WrittenTapeVolumes(site, lib);
    ASSERT_EQ(1u, volumes.size());
    volume = volumes[0];
    kept = vh::site::TapeVolume(site, volume);
    EXPECT_EQ(1, kept.cachedKind);
    EXPECT_EQ(kept.numFiles, kept.cachedMark) << "the mark the first job ended after";
}

// Runs the second job in a child process and checks it: `kept` is what the media
// manager recorded of `volume` after the first job, `before` the tape's files then,
// `readTape` reads the tape's files after the second job.
inline void ExpectTheSecondJobAppends(const MoverJob& job, vh::site::Site& site, const vh::site::TapeSiteLibrary& lib,
                                      const StreamSpec& first, const StreamSpec& second, int volume,
                                      const vh::site::TapeVolumeFacts& kept, const std::vector<TapeFileImage>& before,
                                      bool dropCachedMark, const std::function<std::vector<TapeFileImage>()>& readTape) {
    const std::string confirmed = "DataMover will use cached filemarker since it is validated";
    const std::string noSeek = "Using cached filemark =" + std::to_string(kept.numFiles) + ". No seek is done";
    const std::string counted = "Forwarding by fileMarker=" + std::to_string(kept.numFiles) + " on the Tape";
    const ChildResult child = BackupInChildLogging(job, second, {confirmed, noSeek, counted});
    ASSERT_TRUE(child.Ok()) << child.Describe();
    EXPECT_EQ(!dropCachedMark, Logged(child, confirmed)) << child.report;
    EXPECT_EQ(!dropCachedMark, Logged(child, noSeek)) << child.report;
    EXPECT_EQ(dropCachedMark, Logged(child, counted)) << child.report;

    ASSERT_EQ(std::vector<int>{volume}, WrittenTapeVolumes(site, lib));
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(site, volume);
    ASSERT_GT(after.numFiles, kept.numFiles);
    ExpectChunksInPairsAfter(before, readTape(), after.numFiles);

    ExpectEveryArchiveFileRestores(job, first);
    ExpectEveryArchiveFileRestores(job, second);
}

}  // namespace test
}  // namespace vh
