// A backup that succeeded can always be restored, also an archive file that received
// no data: a multiplexed mover with more archive files than the host had data for (an
// empty source, fewer files than streams) creates and closes some archive files with
// no tag at all, or with only a file header. The backup runs in another process; the
// restore of every archive file of the job must end cleanly, the empty one with zero
// bytes at once, while an archive file id the archive manager never heard of stays a
// clear error.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "tests/support/E2eHost.h"

using vh::test::ChildResult;
using vh::test::FirstDifference;
using vh::test::PipelineBuffer;
using vh::test::RestoreArchiveFile;
using vh::test::RestoreOutcome;
using vh::test::RestoreSession;
using vh::test::StreamBuilder;

namespace {

constexpr uint32_t kWithData = 301;
constexpr uint32_t kNoTags = 302;
constexpr uint32_t kHeaderOnly = 303;

class EmptyArchiveFile : public vh::test::E2eSiteTest {
protected:
    // The streams of the three archive files: some MB of data for one, nothing for the
    // second, a lone file header for the third.
    void SetUp() override {
        E2eSiteTest::SetUp();
        streams.emplace(kWithData, vh::test::GenerateArchiveFileStream(77, kWithData, 2u * 1048576));
        streams.emplace(kNoTags, StreamBuilder(kNoTags, 0));
        StreamBuilder header(kHeaderOnly, 0);
        header.FileHeader(0, 0, "empty-file");
        streams.emplace(kHeaderOnly, header);
    }

    void BackupInChild() {
        const std::vector<uint32_t> afiles = {kWithData, kNoTags, kHeaderOnly};
        vh::test::AddArchiveFiles(*site, Job(), afiles);
        const std::vector<PipelineBuffer> buffers = vh::test::InterleavedBuffers(streams, 256 * 1024, 5);
        const ChildResult child = vh::test::RunInChild([&](std::string& report) {
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), buffers, afiles);
            report = outcome.Describe();
            return outcome.Ok() ? 0 : 1;
        });
        ASSERT_TRUE(child.Ok()) << child.Describe();
    }

    std::map<uint32_t, StreamBuilder> streams;
};

}  // namespace

// Every archive file of the job restores: the one with data tag for tag, the header-only
// one as its header, the one without tags as nothing at all.
TEST_F(EmptyArchiveFile, EveryArchiveFileOfTheJobRestores) {
    BackupInChild();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(site->ArchiveFileChunks(kNoTags, group.copyId).empty()) << "no chunk holds data of it";
    const vh::site::ArchiveFileCopyRecord empty = site->ArchiveFileCopy(kNoTags, group.copyId);
    EXPECT_TRUE(empty.closed);
    EXPECT_EQ(0, empty.totPhysical);

    for (const auto& s : streams) {
        SCOPED_TRACE("archive file " + std::to_string(s.first));
        const RestoreOutcome got = RestoreArchiveFile(Job(), s.first);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ(s.second.Tags().size(), got.tags.size());
        EXPECT_EQ("", FirstDifference(s.second.Tags(), got));
        EXPECT_EQ(0, got.errorCode) << got.errorText;
    }
}

// Open, Seek to 0 and every later Read of the archive file without tags end at once with
// zero bytes; the read may be asked again and still ends cleanly.
TEST_F(EmptyArchiveFile, OpenSeekAndReadOfTheEmptyArchiveFileEndAtOnce) {
    BackupInChild();
    ASSERT_FALSE(HasFatalFailure());
    for (bool logical : {false, true}) {
        SCOPED_TRACE(logical ? "logical seek" : "physical seek");
        RestoreSession session(Job());
        ASSERT_EQ(0, session.InitResult());
        ASSERT_EQ(0, session.Open(kNoTags)) << session.mover().getErrorString();
        EXPECT_EQ(0, session.Seek(0, logical)) << session.mover().getErrorString();
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + PIPE_LINE_TAG_HEADER_SIZE);
        for (int round = 0; round < 2; ++round) {
            DMReadParams params;
            params.physicalBytesToBeRead = -1;
            params.readTagHeader = true;
            EXPECT_EQ(0, session.mover().Read(buffer.data(), params, true)) << session.mover().getErrorString();
            EXPECT_EQ(0, params.physicalBytesRead);
            EXPECT_EQ(0, session.mover().ReadOneTagHeaderAndData(buffer.data()));
        }
        EXPECT_TRUE(session.mover().IsValid());
        EXPECT_EQ(0, session.mover().getErrorCode()) << session.mover().getErrorString();
    }
}

// An archive file id that the copy holds no record of is not an empty archive file: the
// first read fails with the archive manager's "not found" as the error number, instead
// of ending as a clean restore of nothing.
TEST_F(EmptyArchiveFile, UnknownArchiveFileIsAClearError) {
    BackupInChild();
    ASSERT_FALSE(HasFatalFailure());
    const RestoreOutcome got = RestoreArchiveFile(Job(), 999);
    EXPECT_FALSE(got.Ok()) << got.Describe();
    EXPECT_TRUE(got.tags.empty());
    EXPECT_EQ(vh::site::kAMErrNotFound, got.errorCode) << got.Describe();
}
