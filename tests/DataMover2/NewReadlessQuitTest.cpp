// A readless copy through the signature query, told to quit from another thread while
// its reader waits for the destination's answers (the destination answers in no less
// than an hour): the wait ends at once and the read fails, saying why; the stop sets
// no pending cause for the job, and the query goes with the mover. The same when the
// reader's look-ahead switch is on and its read-ahead thread is the one waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

constexpr int kQuitAf = 161;
constexpr uint32_t kQuitDestEngine = 9;
constexpr int kQuitDestCopy = 77;

class QuitReader : public DedupTestMover {
public:
    QuitReader() : DedupTestMover(true, false) {}
    void TurnReadlessOn() {
        m_bReadlessMode = true;
        m_bNewReadless = true;
        setSIDBStoreId(static_cast<int>(kQuitDestEngine));
    }
    bool ReadsAhead() const { return m_pLookAheadReader != nullptr; }
};

class NewReadlessQuit : public DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        if (HasFatalFailure()) return;
        // Objects, then a file header that waits for their answers.
        StreamBuilder stream(kQuitAf);
        stream.FileHeader(0, 0, "file-0");
        for (uint32_t i = 0; i < 6; ++i) stream.DedupObject(4000 + 1000 * i, 300 + i, 1 + i % 2);
        stream.FileHeader(0, 0, "file-1");
        ASSERT_FALSE(BackUpArchiveFile(kQuitAf, stream).empty());

        vh::site::DedupStoreSpec spec;
        spec.engineId = kQuitDestEngine;
        spec.copyIds = {kQuitDestCopy};
        vh::site::AddDedupStore(*site, spec);
        vh::site::DedupLatency latency;
        latency.fixedMs = 2 * static_cast<int64_t>(kSIDBMaxWaitSec) * 1000;
        vh::site::SetDedupLatency(*site, kQuitDestEngine, latency);
        vh::sidb::SetSignatureQueryBatching(0, 0, false);
        vh::sidb::ResetSignatureQueryStats();
        // Waits take their real time here: the quit must end one.
        vh::clk::SetScale(1);
    }

    // The reader opened on the archive file, readless through the signature query;
    // told to quit before its chunk is opened with `quitFirst`. With `lookAhead` its
    // read-ahead thread asks the questions and waits for the answers.
    void Open(QuitReader& mover, bool quitFirst, bool lookAhead = false) {
        if (lookAhead) mover.SetLookAheadForTest(true);
        DMInitParams params = Params(false);
        params.secondCopyId = kQuitDestCopy;
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        mover.TurnReadlessOn();
        if (quitFirst) mover.SetQuitFlag();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kQuitAf))) << mover.getErrorString();
    }
};

class NewReadlessQuitWithAndWithoutLookAhead : public NewReadlessQuit, public ::testing::WithParamInterface<bool> {};

TEST_P(NewReadlessQuitWithAndWithoutLookAhead, AQuitFromAnotherThreadEndsTheWaitForAnswers) {
    {
        QuitReader mover;
        Open(mover, false, GetParam());
        ASSERT_FALSE(HasFatalFailure());

        std::thread quitter([&mover] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            mover.SetQuitFlag();
        });
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::vector<char>> tags;
        const int rc = ReadTagsBack(mover, tags);
        const auto waited = std::chrono::steady_clock::now() - start;
        quitter.join();

        EXPECT_EQ(-1, rc);
        // Well below any wait for the store: the answers would take an hour.
        EXPECT_LT(waited, std::chrono::seconds(60));
        EXPECT_EQ(1u, tags.size()) << "only the first file header, which no answer was due before";
        EXPECT_EQ(GetParam(), mover.ReadsAhead());
        EXPECT_THAT(mover.getErrorString(), HasSubstr("the copy was asked to stop"));
        EXPECT_EQ(kSIDBErrNotReady, mover.getErrorCode());
        EXPECT_TRUE(site->PendingCauses().empty()) << "a stop that was asked for is no failure to report";
        EXPECT_EQ(1, vh::sidb::GetSignatureQueryStats().quits);
        mover.Destroy(nullptr);
    }
    const vh::sidb::SignatureQueryStats stats = vh::sidb::GetSignatureQueryStats();
    EXPECT_EQ(0, stats.alive);
    EXPECT_EQ(1, stats.released);
}

INSTANTIATE_TEST_SUITE_P(Readers, NewReadlessQuitWithAndWithoutLookAhead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ReadAheadThreadWaits" : "MoverWaits");
                         });

// A quit that comes before the query is made reaches it as it is made: the reader
// never starts an hour's wait.
TEST_F(NewReadlessQuit, AQuitBeforeTheChunkIsOpenedReachesTheQuery) {
    {
        QuitReader mover;
        Open(mover, true);
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::vector<char>> tags;
        EXPECT_EQ(-1, ReadTagsBack(mover, tags));
        EXPECT_THAT(mover.getErrorString(), HasSubstr("the copy was asked to stop"));
        mover.Destroy(nullptr);
    }
    EXPECT_EQ(1, vh::sidb::GetSignatureQueryStats().quits);
    EXPECT_EQ(0, vh::sidb::GetSignatureQueryStats().alive);
}

}  // namespace
}  // namespace test
}  // namespace vh
