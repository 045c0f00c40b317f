// Running jobs of a chunk and the arbitration between attempts of one job.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DataMover2/ChunkInfo.h"
#include "platform/base/TlAssert.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;

namespace {

// Builds a record with just the fields the arbitration looks at. The physical size is 0 unless
// given, which stands for an attempt that has put no data into the chunk yet; that size decides
// whether an older record may be dropped.
CDMArchFileInfo JobAfRecord(int afId, int64_t jobId, const std::string& token, int64_t physical = 0) {
    CDMArchFileInfo r;
    r.ArchFileId = afId;
    r.JobId = jobId;
    r.JobToken = token;
    r.PhysicalSizeInChunk = physical;
    return r;
}

// The context of the stream asking to write. The struct is zeroed first and at most size - 1
// characters are copied, so the token stays terminated even when it is cut.
_JobContext Context(int64_t jobId, const char* token) {
    _JobContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.jobId = jobId;
    std::strncpy(ctx.jobToken, token, sizeof ctx.jobToken - 1);
    return ctx;
}

}  // namespace

TEST(RunningJobsTest, AttemptNumberIsTheThirdField) {
    // The attempt is the number after the second colon, up to the next colon or the end. Empty
    // fields still count, so "::5" gives 5. A missing or non-numeric field gives 0, and a number
    // too large for an int is held at INT32_MAX instead of wrapping.
    struct Case {
        const char* token;
        int attempt;
    } cases[] = {
        {"", 0},           {"1001", 0},        {"1001:7", 0},       {"1001:7:", 0},
        {"1001:7:x3", 0},  {"1001:7:3", 3},    {"1001:7:12:abc", 12}, {"::5", 5},
        {"1001:7:99999999999", INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(c.attempt, ChunkInfo::AttemptNumFromToken(c.token)) << c.token;
    EXPECT_EQ(0, ChunkInfo::AttemptNumFromToken(nullptr));
    // A second colon beyond the 127th character is not seen.
    std::string longToken = std::string(126, 'a') + ":" + "b:4";
    // Here the first colon is character 127 and the second is character 129, so the token reads as
    // having no third field.
    EXPECT_EQ(0, ChunkInfo::AttemptNumFromToken(longToken.c_str()));
    std::string fits = std::string(120, 'a') + ":b:4";
    // The second colon is character 123, within the limit, so the 4 after it is found.
    EXPECT_EQ(4, ChunkInfo::AttemptNumFromToken(fits.c_str()));
}

TEST(RunningJobsTest, TokensInLogsShowTheirFirstFieldOnly) {
    EXPECT_EQ("1001:***", ChunkInfo::TokenForLog("1001:7:2:secret"));
    // Without a colon there is no first field to tell apart from the rest, so the whole token is
    // masked.
    EXPECT_EQ("***", ChunkInfo::TokenForLog("secretwithoutfields"));
    EXPECT_EQ("", ChunkInfo::TokenForLog(""));
}

TEST(RunningJobsTest, JobListKeepsEachPositiveIdOnce) {
    ChunkInfo chunk;
    chunk.AddJobIdToList(5);
    chunk.AddJobIdToList(5);
    chunk.AddJobIdToList(0);
    chunk.AddJobIdToList(-3);
    chunk.AddJobIdToList(4);
    // The 99 must be gone after the call: getListOfJobs replaces the vector's content and does not
    // append to it.
    std::vector<int64_t> jobs{99};
    chunk.getListOfJobs(jobs);
    EXPECT_EQ((std::vector<int64_t>{5, 4}), jobs);

    // Kept while a record still carries it.
    chunk.addArchFileInfoToMap(JobAfRecord(1, 5, ""));
    chunk.RemoveJobIdFromList(5);
    chunk.getListOfJobs(jobs);
    EXPECT_EQ((std::vector<int64_t>{5, 4}), jobs);

    // An id that is not in the list is reported through the assertion and changes nothing.
    vh::base::ResetTlAssertFailureCount();
    chunk.RemoveJobIdFromList(77);
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    // Ids of 0 or below are ignored without an assertion, just as adding them is, so the failure
    // count stays at 1.
    chunk.RemoveJobIdFromList(0);
    chunk.RemoveJobIdFromList(-1);
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    // No record carries job 4, so this removal takes effect, unlike the one for job 5 above.
    chunk.RemoveJobIdFromList(4);
    chunk.getListOfJobs(jobs);
    EXPECT_EQ((std::vector<int64_t>{5}), jobs);
}

TEST(RunningJobsTest, OlderAttemptsWithoutDataAreDropped) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(JobAfRecord(1, 100, "100:1:1:s", 0));    // older attempt, no data: dropped
    chunk.addArchFileInfoToMap(JobAfRecord(2, 100, "100:1:1:s", 500));  // older attempt with data: stays
    chunk.addArchFileInfoToMap(JobAfRecord(3, 200, "200:1:1:s", 0));    // another job: not considered
    chunk.addArchFileInfoToMap(JobAfRecord(4, 100, "", 0));             // no token: not considered
    // The stream is attempt 2 of job 100. Records 1 and 2 are both attempt 1, and only their
    // physical sizes, 0 and 500, decide which one goes.
    _JobContext ctx = Context(100, "100:1:2:s");
    EXPECT_TRUE(chunk.removeInvalidArchFilesFromMap(&ctx));
    EXPECT_FALSE(chunk.isValidArchFile(1));
    EXPECT_TRUE(chunk.isValidArchFile(2));
    EXPECT_TRUE(chunk.isValidArchFile(3));
    EXPECT_TRUE(chunk.isValidArchFile(4));
    EXPECT_TRUE(LogContains("Removing Arch file [AFId - 1] for old attempt [Job - 100][Token - 100:***]. Current "
                            "stream [Token - 100:***]"));
    std::vector<int64_t> jobs;
    chunk.getListOfJobs(jobs);
    // Records 2 and 4 still carry job 100, so dropping record 1 must not take the job off the
    // list.
    EXPECT_EQ((std::vector<int64_t>{100, 200}), jobs);  // the job goes on

    // With an empty token there is no attempt to compare. Were it taken as attempt 0, record 2
    // with attempt 1 would count as newer and the call would fail; instead it succeeds and the
    // three records stay.
    _JobContext empty = Context(100, "");
    EXPECT_TRUE(chunk.removeInvalidArchFilesFromMap(&empty));
    EXPECT_EQ(3, chunk.getArchFileInfoMapSize());
}

TEST(RunningJobsTest, NewerAttemptInTheMapFailsTheStream) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(JobAfRecord(1, 100, "100:1:1:s", 0));
    chunk.addArchFileInfoToMap(JobAfRecord(2, 100, "100:1:3:s", 0));
    _JobContext ctx = Context(100, "100:1:2:s");
    // Record 1 (attempt 1) is older than the stream's attempt 2 and is dropped; record 2 (attempt
    // 3) is newer, so the call refuses the stream. A false result therefore does not mean that the
    // map is unchanged.
    EXPECT_FALSE(chunk.removeInvalidArchFilesFromMap(&ctx));
    EXPECT_TRUE(LogContains("Arch file [AFId - 2] entry for new attempt [Job - 100][100:***][3] is present in the "
                            "map. Failing current stream [Job - 100][100:***][2]"));
    EXPECT_FALSE(chunk.isValidArchFile(1));  // removed before the refusal: stays removed
}

// Job ids are compared first, the higher one being newer; attempts matter only within the same
// job. A newer record refuses the stream. An older one is removed if its physical size is 0, but
// refuses the stream if it has data, because its chunk is not closed yet.
TEST(RunningJobsTest, ArbitrationForOneArchiveFile) {
    struct Case {
        const char* name;
        int64_t recordJob;
        const char* recordToken;
        int64_t recordPhysical;
        int64_t ctxJob;
        const char* ctxToken;
        // The return value, the out parameter and whether record 7 is still in the map afterwards.
        // When an older record is removed the call succeeds with present false, so the archive
        // file has no entry at that point.
        bool result, present, recordStays;
        const char* log;
    } cases[] = {
        {"same job and token", 100, "100:1:2:s", 0, 100, "100:1:2:s", true, true, true, nullptr},
        {"same job, record without token", 100, "", 0, 100, "100:1:2:s", true, true, true, nullptr},
        {"newer job in the map", 200, "200:1:1:s", 0, 100, "100:1:1:s", false, true, true,
         "Arch file [AFId - 7] entry is for newer job [Job - 200]. Failing current stream for job [Job - 100]."},
        {"newer attempt in the map", 100, "100:1:3:s", 0, 100, "100:1:2:s", false, true, true,
         "Arch file [AFId - 7] entry is for new attempt [Token - 100:***][Atmpt - 3]. Failing current stream for "
         "old attempt [Token - 100:***][Atmpt - 2]."},
        {"older attempt with data", 100, "100:1:1:s", 10, 100, "100:1:2:s", false, true, true,
         "Arch file [AFId - 7] chunk for old attempt [Job - 100][Token - 100:***] is not closed. "
         "PhysicalSizeInCurrChunk [10]. Failing current stream [Token - 100:***]."},
        {"older attempt without data", 100, "100:1:1:s", 0, 100, "100:1:2:s", true, false, false,
         "Removing Arch file [AFId - 7] for old attempt [Job - 100][Token - 100:***]."},
        {"older job without data", 50, "50:1:1:s", 0, 100, "100:1:1:s", true, false, false,
         "Removing Arch file [AFId - 7] for old attempt [Job - 50][Token - 50:***]."},
        {"older job with data", 50, "50:1:1:s", 10, 100, "100:1:1:s", false, true, true, "is not closed"},
    };
    for (const auto& c : cases) {
        // The log is shared between cases, so a message left by an earlier one could otherwise
        // satisfy the check below.
        vh::test::ClearCapturedLog();
        ChunkInfo chunk;
        chunk.addArchFileInfoToMap(JobAfRecord(7, c.recordJob, c.recordToken, c.recordPhysical));
        _JobContext ctx = Context(c.ctxJob, c.ctxToken);
        // Starts as the opposite of the expected value, so a call that never sets it fails the
        // test.
        bool present = !c.present;
        EXPECT_EQ(c.result, chunk.ValidateArchFileMapEntries(7, &ctx, present)) << c.name;
        EXPECT_EQ(c.present, present) << c.name;
        EXPECT_EQ(c.recordStays, chunk.isValidArchFile(7)) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(LogContains(c.log)) << c.name;
        }
        // The non-empty tokens in the table end in ":s" and the messages print tokens in brackets,
        // so a token logged in full would show up as ":s]".
        EXPECT_FALSE(LogContains(":s]")) << c.name;  // no token beyond its first field
        if (!c.recordStays) {
            // The removed record's job is dropped when no other record carries it.
            EXPECT_FALSE(chunk.isJobRunning(c.recordJob));
            std::vector<int64_t> jobs;
            chunk.getListOfJobs(jobs);
            EXPECT_TRUE(jobs.empty()) << c.name;
        }
    }
}

TEST(RunningJobsTest, AbsentArchiveFileStillDropsOlderAttemptsOfTheJob) {
    ChunkInfo chunk;
    chunk.addArchFileInfoToMap(JobAfRecord(1, 100, "100:1:1:s", 0));
    _JobContext ctx = Context(100, "100:1:2:s");
    bool present = true;
    // Archive file 9 has no record, yet the job's other records are still checked: attempt 1 of
    // archive file 1 gives way to attempt 2.
    EXPECT_TRUE(chunk.ValidateArchFileMapEntries(9, &ctx, present));
    EXPECT_FALSE(present);
    EXPECT_FALSE(chunk.isValidArchFile(1));

    chunk.addArchFileInfoToMap(JobAfRecord(2, 100, "100:1:5:s", 0));
    // Attempt 5 in the map is newer than the stream's attempt 2, so archive file 9 is refused
    // although nothing is stored under its own id.
    EXPECT_FALSE(chunk.ValidateArchFileMapEntries(9, &ctx, present));
    EXPECT_TRUE(LogContains("Failed to add arch file [9] entry to map. Invalid Job Token [100:***]."));
}

TEST(RunningJobsTest, MonitorReadsTheJobListWhileRecordsComeAndGo) {
    ChunkInfo chunk;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // The monitor only counts bad lists in an atomic; the main thread checks the count after the
    // join.
    std::thread monitor([&] {
        std::vector<int64_t> jobs;
        while (!done.load()) {
            chunk.getListOfJobs(jobs);
            // Ids are added in ascending order, each once: a torn list would break this.
            for (size_t i = 1; i < jobs.size(); ++i)
                if (jobs[i] <= jobs[i - 1]) bad.fetch_add(1);
        }
    });
    // Jobs 1001 to 1300 get one record each, so deleting a record also takes its job off the list.
    // Removals leave the remaining ids in ascending order, which keeps the monitor's test valid
    // during both loops.
    for (int i = 1; i <= 300; ++i) chunk.addArchFileInfoToMap(JobAfRecord(i, 1000 + i, ""));
    for (int i = 1; i <= 300; i += 2) chunk.deleteArchFileInfoFromMap(i);
    // Must come before the join, since the monitor loops until it sees the flag.
    done.store(true);
    monitor.join();
    EXPECT_EQ(0, bad.load());
    std::vector<int64_t> jobs;
    chunk.getListOfJobs(jobs);
    // The odd ids from 1 to 299 are 150 deletions, which leaves 150 of the 300 jobs.
    EXPECT_EQ(150u, jobs.size());
}
