/*
 * Gives each test a prepared site and runs backups on it through real movers. SetUp builds on the
 * base fixture, adds the job and sets the clock, fault and monitor state; the other methods depend
 * on that having happened. Job feeds Params and the per-archive-file parameters, so they all
 * describe the same media group, copy and job. The backup helpers record archive files before
 * creating them, then take the mover from Init through Destroy.
 */
#include "tests/support/DedupMoverFixture.h"

#include <cstdio>

#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "tests/support/E2eHost.h"

namespace vh {
namespace test {

// A file that cannot be opened and an empty file give the same result, so a caller that must tell
// them apart needs another check.
std::vector<char> ReadWholeFile(const std::string& path) {
    std::vector<char> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// Before C++17 these definitions are needed wherever a constant is bound to a reference, as the
// gtest comparison macros do.
constexpr int64_t DedupMoverTest::kJobId;
constexpr const char* DedupMoverTest::kClient;
constexpr const char* DedupMoverTest::kJobToken;

void DedupMoverTest::SetUp() {
    DedupSiteFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this test the code
    // below would use a half-built site.
    if (HasFatalFailure()) return;
    vh::site::JobSpec job;
    job.jobId = kJobId;
    job.opType = 1;
    job.client = kClient;
    site->AddJob(job);
    vh::clk::SetScale(0);
    vh::fs::ResetAll();
    temp->SetNumber("Varnhold", "DataMoverDoNotStartMonitoringThread", 1);
}

void DedupMoverTest::TearDown() {
    // Undoes the clock scale from SetUp, so that it does not carry over into later tests of the
    // process.
    vh::clk::Reset();
    DedupSiteFixture::TearDown();
}

MoverJob DedupMoverTest::Job() const {
    MoverJob job;
    job.mediaGroupId = dedup.group.mediaGroupId;
    job.copyId = dedup.group.copyId;
    job.jobId = kJobId;
    job.client = kClient;
    job.jobToken = kJobToken;
    return job;
}

DMInitParams DedupMoverTest::Params(bool writeMode) const {
    DMInitParams params = Job().InitParams(writeMode);
    params.dedupDeviceParam = 1;
    return params;
}

void DedupMoverTest::RecordArchiveFiles(const std::vector<uint32_t>& afileIds) {
    AddArchiveFiles(*site, Job(), afileIds);
}

int DedupMoverTest::CreateArchiveFile(DataMoverBase& mover, int afId) {
    RecordArchiveFiles({static_cast<uint32_t>(afId)});
    DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(afId));
    return mover.Create(Params(true), init, nullptr);
}

std::vector<int64_t> DedupMoverTest::BackUpArchiveFile(int afId, const StreamBuilder& stream) {
    const BackupOutcome out = TryBackUpArchiveFile(afId, stream);
    // EXPECT is used because ASSERT cannot return from a function with a value. After a failure
    // the chunks recorded so far are still returned.
    EXPECT_TRUE(out.Ok()) << out.Describe();
    std::vector<int64_t> chunks;
    for (const auto& c : site->ArchiveFileChunks(afId, dedup.group.copyId)) chunks.push_back(c.chunkId);
    return chunks;
}

BackupOutcome DedupMoverTest::TryBackUpArchiveFile(int afId, const StreamBuilder& stream, bool cloudMode) {
    RecordArchiveFiles({static_cast<uint32_t>(afId)});
    BackupOutcome out;
    DataMoverSingleInstancer mover(true, cloudMode);
    // Tells whether any step has failed so far and keeps only the first failure. If Write returns
    // -1 and Close then returns 5, the outcome still says Write and -1, with the error text taken
    // before Close could change it.
    auto failed = [&](BackupStep step, int rc) {
        if (rc == 0 || !out.Ok()) return !out.Ok();
        out.failedStep = step;
        out.rc = rc;
        out.errorCode = mover.getErrorCode();
        out.errorText = mover.getErrorString() != nullptr ? mover.getErrorString() : "";
        return true;
    };
    const DMInitParams params = Params(true);
    DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(afId));
    if (!failed(BackupStep::Init, mover.Init(params, nullptr)) &&
        !failed(BackupStep::Create, mover.Create(params, init, nullptr))) {
        const std::vector<PipelineBuffer> buffers = BuffersOf(stream, static_cast<uint32_t>(afId), 256 * 1024);
        failed(BackupStep::Write, SendBuffers(mover, buffers, &out.buffersSent));
        // Runs even after a failed write, while a failed Init or Create skips it.
        failed(BackupStep::Close, mover.Close(afId, nullptr));
    }
    failed(BackupStep::Destroy, mover.Destroy(nullptr));
    return out;
}

void DedupMoverTest::BackUpMultiplexed(const std::vector<PipelineBuffer>& buffers, const std::vector<uint32_t>& afIds) {
    RecordArchiveFiles(afIds);
    DataMoverSingleInstancer mover(true, false);
    const DMInitParams params = Params(true);
    ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
    // Multiplexing is switched on after Init and before the first Create.
    mover.EnableMux(true);
    for (uint32_t af : afIds) {
        DMArchiveFileInit init = Job().CreateParams(af);
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << af << ": " << mover.getErrorString();
    }
    size_t sent = 0;
    ASSERT_EQ(0, SendBuffers(mover, buffers, &sent))
        << "buffer " << sent << " of " << buffers.size() << ": " << mover.getErrorString();
    for (uint32_t af : afIds) {
        ASSERT_EQ(0, mover.Close(static_cast<int>(af), nullptr)) << af << ": " << mover.getErrorString();
    }
    ASSERT_EQ(0, mover.Destroy(nullptr));
}

}  // namespace test
}  // namespace vh
