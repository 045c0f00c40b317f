// Containers read through CSIFile while an outside compactor shrinks them: every object
// reads its original bytes by its original logical offset after one, two and three
// compactions; after a compaction stopped at any step (killed, or the machine going down
// in the middle of its writes) a reader in a fresh process repairs what it finds and
// reads every kept object exactly, and never hands out other bytes than an object's; a
// reader in this process reads on while the compactor works in another.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/MediaFileSystem/SIFileFixture.h"
#include "tests/support/compactor/TestCompactor.h"

namespace vh {
namespace test {
namespace {

// What a reader made of one object.
enum ReadOutcome : char {
    kExact = 'E',     // the object's bytes
    kRefused = 'R',   // a clear failure: -1, -2, or 0x306 for data cut out
    kOther = 'W',     // other bytes than the object's: never allowed
};

const char* CompactedReadKindName(CompactorKind kind) {
    switch (kind) {
        case CompactorKind::Kind1:
            return "kind1";
        case CompactorKind::Kind2Local:
            return "kind2_local";
        case CompactorKind::Kind2Cloud:
            return "kind2_cloud";
    }
    return "";
}

class SIFileCompactedRead : public SIFileTest, public ::testing::WithParamInterface<CompactorKind> {
protected:
    void SetUp() override {
        SIFileTest::SetUp();
        if (GetParam() == CompactorKind::Kind2Cloud) UseCloud();
        objects = Objects(16, 40);
        original = ContainerBytes(objects, &offsets);
    }

    std::string P() const { return Container(1); }
    void Reset() {
        for (const char* s : {"", ".compact", ".temp", ".compact2", ".compact2.checkpoint"}) {
            ::unlink((P() + s).c_str());
        }
        WriteBytes(P(), original);
    }

    std::vector<std::string> CompactorArgs(const std::set<size_t>& drop, const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--path", P(), "--kind", GetParam() == CompactorKind::Kind1 ? "1" : "2",
                                         "--mount-path-id", "21", "--no-sync"};
        if (GetParam() == CompactorKind::Kind2Cloud) args.insert(args.end(), {"--cloud", "--mount-path", params.host.sPath});
        for (size_t i : drop) {
            args.push_back("--drop");
            args.push_back(std::to_string(offsets[i]) + ":" + std::to_string(objects[i].size()));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Every object through one reader, in an order that jumps back and forth.
    std::string ReadAll(CSIFile& reader) {
        std::string outcomes(objects.size(), '?');
        for (size_t k = 0; k < objects.size(); ++k) {
            const size_t i = (k * 7) % objects.size();
            int rc = 0;
            const std::string got = ReadObject(reader, 1, offsets[i], objects[i].size(), &rc);
            // A short count tells the caller that the object did not come back whole.
            const bool shortPrefix = got.size() < objects[i].size() && objects[i].compare(0, got.size(), got) == 0;
            outcomes[i] = rc != 0 || shortPrefix ? kRefused : got == objects[i] ? kExact : kOther;
        }
        return outcomes;
    }

    // The outcomes of a reader in a process of its own, as the next job reading the chunk
    // would be: one letter per object, or the child's exit status text.
    std::string ReadAllInFreshProcess() {
        const std::string report = site.path("outcomes");
        ::unlink(report.c_str());
        const pid_t pid = ::fork();
        if (pid == 0) {
            CSIFile reader(&logDef);
            WriteBytes(report, reader.Init(&params, kChunk, kVol, false) == 0 ? ReadAll(reader) : "init failed");
            ::_exit(0);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "wait failed";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "reader ended with status " + std::to_string(status);
        return ReadBytes(report);
    }

    // What must hold of a reader's outcomes: nothing but an object's own bytes or a
    // refusal, and the kept objects all exact.
    void ExpectOutcomes(const std::string& outcomes, const std::set<size_t>& dropped) {
        ASSERT_EQ(objects.size(), outcomes.size()) << outcomes;
        for (size_t i = 0; i < objects.size(); ++i) {
            EXPECT_NE(kOther, outcomes[i]) << "object " << i << " read other bytes";
            if (dropped.count(i) == 0) {
                EXPECT_EQ(kExact, outcomes[i]) << "kept object " << i;
            }
        }
    }

    std::vector<std::string> objects;
    std::vector<uint64_t> offsets;
    std::string original;
};

TEST_P(SIFileCompactedRead, EveryObjectReadsTheSameAfterOneTwoAndThreeCompactions) {
    Reset();
    std::unique_ptr<CSIFile> before = Reader();
    ASSERT_EQ(std::string(objects.size(), kExact), ReadAll(*before));

    const std::vector<std::set<size_t>> rounds = {{0, 5, 6}, {2, 11, 15}, {7, 8, 13}};
    std::set<size_t> dropped;
    std::string previous = ReadBytes(P());
    for (size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE("compaction " + std::to_string(r + 1));
        std::string out;
        ASSERT_EQ(kCompactorDone, RunTestCompactor(CompactorArgs(rounds[r], {}), &out)) << out;
        const std::string now = ReadBytes(P());
        ASSERT_LT(now.size(), previous.size()) << "the container shrank";
        previous = now;
        dropped.insert(rounds[r].begin(), rounds[r].end());

        std::unique_ptr<CSIFile> reader = Reader();
        const std::string outcomes = ReadAll(*reader);
        ExpectOutcomes(outcomes, dropped);
        for (size_t i : dropped) {
            EXPECT_EQ(kRefused, outcomes[i]) << "dropped object " << i;
            EXPECT_EQ(0x306, reader->Seek(offsets[i])) << "dropped object " << i;
        }
        EXPECT_FALSE(reader->GetCompactionMap().Empty());
    }
    // The reader that opened the container before every compaction still reads the file
    // it opened, through the map it loaded with it.
    EXPECT_EQ(std::string(objects.size(), kExact), ReadAll(*before));
}

TEST_P(SIFileCompactedRead, CompactionKilledAtEveryStepReadsExactlyInAFreshProcess) {
    const std::set<size_t> drop = {1, 4, 5, 9, 12};
    for (const std::string& step : CompactorStepNames(GetParam())) {
        SCOPED_TRACE(step);
        Reset();
        std::string out;
        ASSERT_EQ(kCompactorKilled, RunTestCompactor(CompactorArgs(drop, {"--kill-at", step}), &out)) << out;
        ExpectOutcomes(ReadAllInFreshProcess(), drop);
        // A second reader finds the same.
        ExpectOutcomes(ReadAllInFreshProcess(), drop);
    }
}

TEST_P(SIFileCompactedRead, MachineDownInTheMiddleOfACompactionReadsExactlyInAFreshProcess) {
    const std::set<size_t> drop = {0, 3, 10, 14};
    Reset();
    std::string out;
    ASSERT_EQ(kCompactorDone, RunTestCompactor(CompactorArgs(drop, {"--count-writes"}), &out)) << out;
    const size_t at = out.find("written ");
    ASSERT_NE(std::string::npos, at) << out;
    const uint64_t written = std::strtoull(out.c_str() + at + 8, nullptr, 10);
    ASSERT_GT(written, original.size() / 2);
    std::set<uint64_t> cuts = {0, 1, written - 1};
    for (uint64_t c = 1500; c < written; c += 4000) cuts.insert(c);
    for (uint64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(written));
        Reset();
        ASSERT_EQ(kCompactorCrashed,
                  RunTestCompactor(CompactorArgs(drop, {"--crash-at", std::to_string(cut), "--crash-granularity", "512"}),
                                   &out))
            << out;
        ExpectOutcomes(ReadAllInFreshProcess(), drop);
    }
}

// This process reads the container again and again, with fresh readers and with one kept
// across the rounds, while a compactor works on it in another process: every read gives
// the object's bytes or a clear failure, and once the compactor is gone every kept object
// reads exactly.
TEST_P(SIFileCompactedRead, ReaderBesideARunningCompactorNeverReadsOtherBytes) {
    const std::set<size_t> drop = {2, 3, 8, 15};
    ::setenv("VARNHOLD_CLOCK_SCALE", "0.05", 1);
    std::unique_ptr<CSIFile> kept = Reader();
    int finished = 0;
    size_t refusals = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Reset();
        const pid_t pid = StartTestCompactor(CompactorArgs(drop, {}));
        ASSERT_GT(pid, 0);
        int status = 0;
        bool done = false;
        while (!done) {
            std::unique_ptr<CSIFile> fresh = Reader();
            for (CSIFile* reader : {fresh.get(), kept.get()}) {
                const std::string outcomes = ReadAll(*reader);
                for (size_t i = 0; i < objects.size(); ++i) {
                    ASSERT_NE(kOther, outcomes[i]) << "object " << i << " read other bytes";
                    refusals += outcomes[i] == kRefused ? 1 : 0;
                }
                // A reader that was refused opens the container afresh next time.
                if (outcomes.find(kRefused) != std::string::npos) reader->CloseDataFile();
            }
            done = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == kCompactorDone || code == kCompactorNotLocked) << code;
        finished += code == kCompactorDone ? 1 : 0;
        kept->CloseDataFile();
        const std::set<size_t> gone = code == kCompactorDone ? drop : std::set<size_t>();
        ExpectOutcomes(ReadAll(*kept), gone);
    }
    ::unsetenv("VARNHOLD_CLOCK_SCALE");
    EXPECT_GT(finished, 0);
    RecordProperty("refusals", static_cast<int>(refusals));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SIFileCompactedRead,
                         ::testing::Values(CompactorKind::Kind1, CompactorKind::Kind2Local, CompactorKind::Kind2Cloud),
                         [](const ::testing::TestParamInfo<CompactorKind>& info) {
                             return CompactedReadKindName(info.param);
                         });

}  // namespace
}  // namespace test
}  // namespace vh
