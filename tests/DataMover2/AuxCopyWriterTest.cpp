// The writer side of an auxiliary copy: turning a writing mover into the copy's writer,
// the lazy creation of archive files at their first tag with the arbitration between
// attempts of a job, and the inline switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/MoverSiteTest.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::TestMover;

namespace {

const int kCopiedAf = 81;

// A writer whose archive-file creation is recorded instead of done.
class LazyMover : public TestMover {
public:
    struct CreateCall {
        DMInitParams params;
        int archFileId;
    };
    std::vector<CreateCall> creates;
    int createResult = 0;

    int Create(const DMInitParams& params, DMArchiveFileInit& afInit, _JobContext*) override {
        creates.push_back({params, afInit.archFileId});
        if (createResult == 0) {
            CDMArchFileInfo r;
            r.ArchFileId = afInit.archFileId;
            r.JobId = params.jobId;
            r.JobToken.assign(params.jobToken, strnlen(params.jobToken, sizeof params.jobToken));
            m_chunkInfo.addArchFileInfoToMap(r);
        }
        return createResult;
    }
};

_JobContext CopyJobContext(int64_t jobId, const char* token) {
    _JobContext ctx = _JobContext();
    ctx.jobId = jobId;
    std::strncpy(ctx.jobToken, token, sizeof(ctx.jobToken) - 1);
    return ctx;
}

class AuxCopyWriter : public vh::test::MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        mover.m_eMode = DM_MODE_WRITE;
    }
    // Makes `mover` the copy's writer with the site's parameters.
    void MakeWriter() {
        DMInitParams p = Params(true);
        p.isAuxCopyWriter = true;
        ASSERT_EQ(0, mover.SetDmAsAuxCopyWriter(p, nullptr)) << mover.getErrorString();
    }
    // A record in the writer's chunk as an earlier stream left it.
    void Leave(int64_t jobId, const char* token, int64_t physicalInChunk) {
        CDMArchFileInfo r;
        r.ArchFileId = kCopiedAf;
        r.JobId = jobId;
        r.JobToken = token;
        r.PhysicalSizeInChunk = physicalInChunk;
        mover.m_chunkInfo.addArchFileInfoToMap(r);
    }

    LazyMover mover;
};

// The writer keeps its own copy of the stream's identity; everything else of the copy's
// parameters keeps its default.
TEST_F(AuxCopyWriter, SetDmAsAuxCopyWriterKeepsTheStreamsParameters) {
    DMInitParams p = Params(true);
    p.isAuxCopyWriter = true;
    p.appId = 44;
    p.closeChunkArgsFlag = true;
    ASSERT_EQ(0, mover.SetDmAsAuxCopyWriter(p, nullptr));
    EXPECT_EQ(DM_USER_APPLN_AUXCOPY, mover.m_eUserApplicationType);
    EXPECT_TRUE(mover.m_bAuxCopyWriter);
    ASSERT_NE(nullptr, mover.m_pAuxCopyInitParams);
    const DMInitParams& saved = *mover.m_pAuxCopyInitParams;
    EXPECT_EQ(p.mediaGroupId, saved.mediaGroupId);
    EXPECT_EQ(p.quenfieldId, saved.quenfieldId);
    EXPECT_EQ(44, saved.appId);
    EXPECT_EQ(p.streamId, saved.streamId);
    EXPECT_EQ(p.archiveGroupId, saved.archiveGroupId);
    EXPECT_EQ(p.copyId, saved.copyId);
    EXPECT_EQ(p.jobId, saved.jobId);
    EXPECT_TRUE(saved.writeMode);
    EXPECT_TRUE(saved.isAuxCopyWriter);
    EXPECT_FALSE(saved.closeChunkArgsFlag);
    EXPECT_STREQ("", saved.jobToken);
    EXPECT_STREQ("", saved.varnholdClientName);

    // A second call replaces the copy (the earlier one is freed: the ASan run checks).
    p.copyId = 9;
    ASSERT_EQ(0, mover.SetDmAsAuxCopyWriter(p, nullptr));
    EXPECT_EQ(9, mover.m_pAuxCopyInitParams->copyId);
}

TEST_F(AuxCopyWriter, ReadModeMoverCannotBecomeAWriter) {
    mover.m_eMode = DM_MODE_READ;
    mover.m_eUserApplicationType = DM_USER_APPLN_DEFAULT;
    EXPECT_EQ(-1, mover.SetDmAsAuxCopyWriter(Params(true), nullptr));
    EXPECT_STREQ("**ERROR** Cannot set as Writer.Invalid action for Datamover Read Mode.", mover.getErrorString());
    EXPECT_EQ(DM_USER_APPLN_DEFAULT, mover.m_eUserApplicationType);
    EXPECT_EQ(nullptr, mover.m_pAuxCopyInitParams);
}

// The first tag of an archive file creates it with the saved parameters carrying the
// stream's job and token; later tags find it.
TEST_F(AuxCopyWriter, LazyCreateCreatesOnceWithTheStreamsJob) {
    MakeWriter();
    _JobContext ctx = CopyJobContext(kJobId, "1001:7:1");
    ASSERT_EQ(0, mover.LazyCreate(kCopiedAf, &ctx));
    ASSERT_EQ(1u, mover.creates.size());
    EXPECT_EQ(kCopiedAf, mover.creates[0].archFileId);
    EXPECT_EQ(kJobId, mover.creates[0].params.jobId);
    EXPECT_STREQ("1001:7:1", mover.creates[0].params.jobToken);
    EXPECT_EQ(0, mover.LazyCreate(kCopiedAf, &ctx));
    EXPECT_EQ(1u, mover.creates.size());

    // A token longer than the parameters hold is cut, and ends with NUL.
    const std::string longToken = "1001:7:1:" + std::string(100, 'x');
    _JobContext longCtx = CopyJobContext(kJobId, longToken.c_str());
    ASSERT_EQ(0, mover.LazyCreate(kCopiedAf + 1, &longCtx));
    EXPECT_EQ(longToken.substr(0, DM_JOB_TOKEN_SIZE - 1), std::string(mover.creates.back().params.jobToken));

    mover.createResult = 5007;
    EXPECT_EQ(-1, mover.LazyCreate(kCopiedAf + 2, &ctx));
}

TEST_F(AuxCopyWriter, LazyCreateWithoutTheWritersParametersFails) {
    EXPECT_EQ(-1, mover.LazyCreate(kCopiedAf, nullptr));
    EXPECT_EQ(104, mover.getErrorCode());
    EXPECT_STREQ(
        "**ERROR** Init Params is NULL during Write() for AuxCopy.Might have missed an SetDMAsAuxCopyWriter() call "
        "earlier.",
        mover.getErrorString());
    EXPECT_TRUE(mover.creates.empty());
}

// A record that another stream left for the archive file in the chunk: the stream of an
// older job or attempt is refused, and so is a newer one while the old record still has
// data to close; an old record without data makes way.
TEST_F(AuxCopyWriter, LazyCreateArbitratesBetweenAttempts) {
    struct Case {
        const char* name;
        int64_t recordJob;
        const char* recordToken;
        int64_t recordData;
        int64_t streamJob;
        const char* streamToken;
        bool allowed;
        const char* log;
    } cases[] = {
        {"stale attempt", kJobId, "1001:7:2", 0, kJobId, "1001:7:1", false, "entry is for new attempt"},
        {"older job", kJobId + 1, "1002:7:1", 0, kJobId, "1001:7:1", false, "entry is for newer job"},
        {"old attempt with data", kJobId, "1001:7:1", 500, kJobId, "1001:7:2", false, "is not closed"},
        {"old attempt without data", kJobId, "1001:7:1", 0, kJobId, "1001:7:2", true,
         "Removing Arch file [AFId - 81] for old attempt"},
        {"same stream", kJobId, "1001:7:1", 500, kJobId, "1001:7:1", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mover.m_chunkInfo.DeleteAllArchFilesFromMap();
        mover.creates.clear();
        vh::test::ClearCapturedLog();
        MakeWriter();
        Leave(c.recordJob, c.recordToken, c.recordData);
        _JobContext ctx = CopyJobContext(c.streamJob, c.streamToken);
        EXPECT_EQ(c.allowed ? 0 : -1, mover.LazyCreate(kCopiedAf, &ctx));
        const bool replaced = c.allowed && std::string(c.recordToken) != c.streamToken;
        EXPECT_EQ(replaced ? 1u : 0u, mover.creates.size()) << "created anew only when the old record made way";
        if (c.log != nullptr) {
            EXPECT_TRUE(LogContains(c.log));
        }
    }
}

TEST_F(AuxCopyWriter, InlineAuxCopyIsAlwaysOffered) {
    for (bool on : {false, true}) {
        mover.setDmAsInlineAuxCopyWriter(on);
        EXPECT_EQ(on, mover.m_bInlineAuxCopyWriter);
        EXPECT_TRUE(mover.IsInlineAuxCopyEnabled());
    }
}

}  // namespace
