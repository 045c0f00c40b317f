// A multiplexed chunk's header names the archive file the chunk was opened for, which
// need not own a byte of it: when that archive file's data comes only after the chunk
// has filled with the other archive files' data, the chunk holds parts of the others
// alone. A restore holds the header against the chunk asked for; the archive file the
// chunk was made for is part of that identity, so such a chunk must restore, on disk
// and on tape alike, while a chunk that is truly another one is still refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMediumOnBench.h"
#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TestPaths.h"

namespace {

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

// The first archive file created sends its buffers last; the others before it, in turn.
std::vector<PipelineBuffer> FirstCreatedSendsLast(const std::map<uint32_t, StreamBuilder>& streams,
                                                  uint32_t first, size_t bufferBytes) {
    std::map<uint32_t, StreamBuilder> others = streams;
    others.erase(first);
    std::vector<PipelineBuffer> out = vh::test::RoundRobinBuffers(others, bufferBytes);
    for (std::vector<char>& b : streams.at(first).Buffers(bufferBytes))
        out.push_back(PipelineBuffer{first, std::move(b)});
    return out;
}

struct OpenerCase {
    const char* name;
    size_t bytesPerArchiveFile;
    size_t bufferBytes;
};

void PrintTo(const OpenerCase& c, std::ostream* os) { *os << c.name; }

const OpenerCase kCases[] = {
    {"TwoChunksOfOthersFirst", 1536 * 1024, 256 * 1024},
    {"OneChunkOfOthersFirst", 700 * 1024, 64 * 1024},
    {"ManySmallBuffers", 1200 * 1024, 16 * 1024},
};

// drreader's extract of one archive file from `source` (a volume folder's `--volume` or a
// drive's `--drive ... --media-type N`), without the site: its exit code, and the bytes
// it wrote.
int DrReaderExtract(const std::string& source, uint32_t af, const std::string& out, std::string& bytes) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command = "env -u VARNHOLD_SITE '" + tool + "' extract " + source + " --archive-file " +
                                std::to_string(af) + " --out '" + out + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Backs the streams up with the first archive file's data last, restores each, and
// extracts each with drreader from what `drSource` names (after the restores).
// `olderReply`: the archive manager answers the chunk lookup with the older reply
// record, which names no archive file the chunk was made for (0).
template <class Fixture>
void BackUpAndRestoreEach(Fixture& t, const OpenerCase& c, const std::function<std::string()>& drSource,
                          bool olderReply = false) {
    vh::test::StreamSpec spec;
    spec.seed = 91;
    spec.archiveFiles = {101, 102, 103};
    spec.bytesPerArchiveFile = c.bytesPerArchiveFile;
    spec.bufferBytes = c.bufferBytes;
    vh::test::AddArchiveFiles(*t.site, t.Job(), spec.archiveFiles);
    const auto streams = vh::test::GenerateStreams(spec);
    const vh::test::BackupOutcome b =
        vh::test::RunBackup(t.Job(), FirstCreatedSendsLast(streams, 101, spec.bufferBytes), spec.archiveFiles);
    ASSERT_TRUE(b.Ok()) << b.Describe();
    if (olderReply) t.site->db().Exec("UPDATE chunks SET afile_id = 0");
    std::map<uint32_t, std::vector<char>> restored;
    for (const auto& s : streams) {
        SCOPED_TRACE("archive file " + std::to_string(s.first));
        const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(t.Job(), s.first);
        EXPECT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", vh::test::FirstDifference(s.second.Tags(), got));
        restored[s.first] = got.bytes;
    }
    const std::string source = drSource();
    for (const auto& r : restored) {
        SCOPED_TRACE("drreader, archive file " + std::to_string(r.first));
        std::string extracted;
        // Into the working folder: the reader writes nothing inside a site's folder.
        EXPECT_EQ(0, DrReaderExtract(source, r.first, "af" + std::to_string(r.first), extracted));
        EXPECT_TRUE(extracted == std::string(r.second.begin(), r.second.end()))
            << "drreader's extract differs from the restore";
    }
}

class DiskChunkOpener : public vh::test::E2eSiteTest, public ::testing::WithParamInterface<OpenerCase> {
public:
    using E2eSiteTest::Job;
    using E2eSiteTest::site;
    using E2eSiteTest::temp;
};

TEST_P(DiskChunkOpener, AChunkWithoutBytesOfTheArchiveFileItWasOpenedForRestores) {
    BackUpAndRestoreEach(*this, GetParam(), [&] { return "--volume '" + site->Volume(lib.volumeIds[0]).mountPoint + "'"; });
}

TEST_P(DiskChunkOpener, AChunkWithoutBytesOfItsOpenerRestoresThroughTheOlderReplyRecord) {
    BackUpAndRestoreEach(
        *this, GetParam(), [&] { return "--volume '" + site->Volume(lib.volumeIds[0]).mountPoint + "'"; }, true);
}

class TapeChunkOpener : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<OpenerCase> {
public:
    using TapeMoverTest::Job;
    using TapeMoverTest::site;
    using TapeMoverTest::temp;
};

TEST_P(TapeChunkOpener, AChunkWithoutBytesOfTheArchiveFileItWasOpenedForRestores) {
    BackUpAndRestoreEach(*this, GetParam(), [&] {
        const std::vector<int> written = vh::test::WrittenTapeVolumes(*site, lib);
        EXPECT_EQ(1u, written.size());
        if (written.empty()) return std::string("--drive none --media-type 1");
        // The medium goes to a drive of another machine, as a reader without the site has it.
        const vh::test::VirtualTape bench = vh::test::LoadMediumOnBench(*site, written[0], temp->path("bench"));
        return "--drive '" + bench.path() + "' --media-type 1";
    });
}

TEST_P(TapeChunkOpener, AChunkWithoutBytesOfItsOpenerRestoresThroughTheOlderReplyRecord) {
    BackUpAndRestoreEach(
        *this, GetParam(),
        [&] {
            const std::vector<int> written = vh::test::WrittenTapeVolumes(*site, lib);
            if (written.empty()) return std::string("--drive none --media-type 1");
            const vh::test::VirtualTape bench = vh::test::LoadMediumOnBench(*site, written[0], temp->path("bench"));
            return "--drive '" + bench.path() + "' --media-type 1";
        },
        true);
}

const auto kName = [](const ::testing::TestParamInfo<OpenerCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Streams, DiskChunkOpener, ::testing::ValuesIn(kCases), kName);
INSTANTIATE_TEST_SUITE_P(Streams, TapeChunkOpener, ::testing::ValuesIn(kCases), kName);

}  // namespace
