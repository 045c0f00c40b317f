// Compactions stopped at every point of their run. The test compactor (a child process)
// is killed at each of its steps, or the machine goes down after some kilobytes of its
// writes; then a recovery runs in a fresh process, as the next reader of the container
// would. Afterwards the container holds either its original or its compacted bytes,
// every object that was kept reads its original bytes at its logical offset, and a
// second recovery finds nothing more to do. Also: readers recovering the container
// while a compactor works on it never cost the container.
#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "tests/support/CompactChunkFixture.h"
#include "tests/support/CrashSeed.h"
#include "tests/support/SFileFormatHelpers.h"
#include "tests/support/compactor/TestCompactor.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using vh::test::CompactChunkTest;
using vh::test::CompactorKind;

namespace {

using Files = std::map<std::string, std::string>;

// A container of objects, some of which the compactor is asked to drop.
struct Container {
    std::string bytes;
    std::vector<std::string> objects;
    std::vector<uint64_t> offsets;   // logical offset of each object
    std::set<size_t> dropped;
};

Container MakeContainer() {
    Container c;
    std::mt19937 rng(23);
    for (size_t i = 0; i < 14; ++i) {
        std::string o(700 + (i * 977) % 4100, '\0');
        for (char& ch : o) ch = static_cast<char>(rng());
        c.objects.push_back(o);
    }
    c.bytes = vh::test::ContainerBytes(c.objects, &c.offsets);
    c.dropped = {1, 4, 5, 9, 12};
    return c;
}

// A container from a crash seed (the soak's): 4 to 24 objects of 1 byte to 9 KB, of
// which at least one and never all are dropped.
Container MakeContainer(uint64_t seed) {
    Container c;
    std::mt19937_64 rng(seed);
    const size_t count = 4 + rng() % 21;
    for (size_t i = 0; i < count; ++i) {
        std::string o(1 + rng() % 9000, '\0');
        for (char& ch : o) ch = static_cast<char>(rng());
        c.objects.push_back(o);
    }
    c.bytes = vh::test::ContainerBytes(c.objects, &c.offsets);
    while (c.dropped.empty() || c.dropped.size() == count) {
        c.dropped.clear();
        for (size_t i = 0; i < count; ++i)
            if (rng() % 3 == 0) c.dropped.insert(i);
    }
    return c;
}

// Where the commit point of each kind lies: from this step on, the compaction is to be
// finished by recovery; before it, thrown away.
const char* CommitStep(CompactorKind kind) {
    switch (kind) {
        case CompactorKind::Kind1:
            return "after-temp-create";
        case CompactorKind::Kind2Local:
            return "after-delete";
        case CompactorKind::Kind2Cloud:
            return "after-checkpoint-create";
    }
    return "";
}

const char* CrashMatrixKindName(CompactorKind kind) {
    switch (kind) {
        case CompactorKind::Kind1:
            return "kind1";
        case CompactorKind::Kind2Local:
            return "kind2-local";
        case CompactorKind::Kind2Cloud:
            return "kind2-cloud";
    }
    return "";
}

class CompactCrashMatrix : public CompactChunkTest {
protected:
    // Without VH_CRASH_SEED the container and the cuts are the suite's own; with it (the
    // soak script's fresh seeds) both come from the seed.
    void SetUp() override {
        CompactChunkTest::SetUp();
        seed = vh::test::CrashSeed(&seeded);
        if (seeded) std::printf("compaction crash seed %llu\n", static_cast<unsigned long long>(seed));
        container = seeded ? MakeContainer(seed) : MakeContainer();
    }
    void TearDown() override {
        // The soak script adds these up across runs.
        vh::test::PrintKillPointsTried(killPointsTried);
        CompactChunkTest::TearDown();
    }

    void Use(CompactorKind kind) {
        m_kind = kind;
        if (kind == CompactorKind::Kind2Cloud) UseCloud();
    }

    // The copy the compactor writes for this kind.
    std::string CopySuffix() const { return m_kind == CompactorKind::Kind1 ? ".compact" : ".compact2"; }

    // A fresh chunk: the container alone.
    void Reset() {
        Lay({});
        vh::test::WriteBytes(P(), container.bytes);
    }

    std::vector<std::string> CompactorArgs(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--path", P(), "--kind", m_kind == CompactorKind::Kind1 ? "1" : "2",
                                         "--mount-path-id", "21", "--no-sync"};
        if (m_kind == CompactorKind::Kind2Cloud) {
            args.insert(args.end(), {"--cloud", "--mount-path", params().host.sPath});
        }
        for (size_t i : container.dropped) {
            args.push_back("--drop");
            args.push_back(std::to_string(container.offsets[i]) + ":" + std::to_string(container.objects[i].size()));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The container after a whole compaction, from a run that nothing stopped.
    std::string ReferenceCompaction(uint64_t* written = nullptr) {
        Reset();
        std::string out;
        EXPECT_EQ(vh::test::kCompactorDone, vh::test::RunTestCompactor(CompactorArgs({"--count-writes"}), &out)) << out;
        if (written != nullptr) {
            const size_t at = out.find("written ");
            *written = at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 8, nullptr, 10);
        }
        EXPECT_EQ((Files{{"", vh::test::ReadBytes(P())}}), Present());
        std::string compacted = vh::test::ReadBytes(P());
        EXPECT_NE(container.bytes, compacted);
        return compacted;
    }

    // Every object that was not dropped reads its original bytes at its logical offset.
    void ExpectKeptObjectsRead() {
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(params()));
        CKoError rc = file->Open(P().c_str(), O_RDONLY, 0, 0);
        ASSERT_FALSE(rc.IsError()) << rc.AsString();
        for (size_t i = 0; i < container.objects.size(); ++i) {
            if (container.dropped.count(i) != 0) continue;
            uint64_t physical = 0;
            rc = SFileCompactionMapReader::GetCompactedOffset(file.get(), container.offsets[i], physical);
            ASSERT_FALSE(rc.IsError()) << "object " << i << ": " << rc.AsString();
            std::string got(container.objects[i].size(), '\0');
            unsigned int n = 0;
            rc = file->Seek(static_cast<int64_t>(physical), 0);
            if (!rc.IsError()) rc = file->Read(&got[0], static_cast<unsigned int>(got.size()), n);
            ASSERT_FALSE(rc.IsError()) << rc.AsString();
            ASSERT_EQ(got.size(), n) << "object " << i;
            EXPECT_TRUE(got == container.objects[i]) << "object " << i << " differs";
        }
    }

    // What must hold once a recovery ran after a stopped compaction. `expected` is the
    // container's bytes when the stop point decides them, empty when either will do.
    void ExpectRecovered(const std::string& compacted, const std::string& expected) {
        const Files before = Present();
        ASSERT_TRUE(before.count("") != 0 || before.count(CopySuffix()) != 0)
            << "the container and its copy are both gone";
        ASSERT_EQ(0, RecoverInFreshProcess(P()));
        const Files after = Present();
        ASSERT_EQ(1u, after.count("")) << "no container after recovery";
        const std::string& bytes = after.at("");
        EXPECT_TRUE(bytes == container.bytes || bytes == compacted) << "the container holds neither its bytes";
        if (!expected.empty()) {
            EXPECT_TRUE(bytes == expected) << (bytes == container.bytes ? "original" : "compacted") << " bytes found";
        }
        ExpectKeptObjectsRead();
        // Only a cloud copy without its checkpoint may stay (recovery never deletes one:
        // a compactor may still be writing it); P is the container all the same.
        for (const auto& f : after) {
            const bool leftCopy = m_kind == CompactorKind::Kind2Cloud && f.first == ".compact2";
            EXPECT_TRUE(f.first.empty() || leftCopy) << "left behind: P" << f.first;
        }
        EXPECT_TRUE(Strays().empty());
        ASSERT_EQ(0, RecoverInFreshProcess(P()));
        EXPECT_EQ(after, Present()) << "a second recovery changed what the first left";
    }

    Container container;
    uint64_t seed = 0;
    bool seeded = false;
    int killPointsTried = 0;

private:
    CompactorKind m_kind = CompactorKind::Kind1;
};

class CompactCrashMatrixByKind : public CompactCrashMatrix, public ::testing::WithParamInterface<CompactorKind> {
protected:
    void SetUp() override {
        CompactCrashMatrix::SetUp();
        Use(GetParam());
    }
};

// The compactor killed (SIGKILL) at every step of its run.
TEST_P(CompactCrashMatrixByKind, KilledAtEveryStepThenRecovered) {
    const std::string compacted = ReferenceCompaction();
    bool committed = false;
    for (const std::string& step : vh::test::CompactorStepNames(GetParam())) {
        SCOPED_TRACE(step);
        committed = committed || step == CommitStep(GetParam());
        Reset();
        std::string out;
        ASSERT_EQ(vh::test::kCompactorKilled, vh::test::RunTestCompactor(CompactorArgs({"--kill-at", step}), &out))
            << out;
        ++killPointsTried;
        ExpectRecovered(compacted, committed ? compacted : container.bytes);
    }
    EXPECT_TRUE(committed);
}

// The machine going down after every few kilobytes of the compactor's writes (whole
// 512-byte sectors landing, nothing after the cut).
TEST_P(CompactCrashMatrixByKind, MachineCrashAfterEveryFewKilobytesThenRecovered) {
    uint64_t written = 0;
    const std::string compacted = ReferenceCompaction(&written);
    // The suite's container keeps most of its bytes; a seed's may keep far fewer.
    ASSERT_GT(written, seeded ? 0 : container.bytes.size() / 2);
    std::set<uint64_t> cuts = {0, 1, written - 1};
    if (seeded) {
        std::mt19937_64 rng(seed ^ 0x5eedc075ull);
        for (int k = 0; k < 24; ++k) cuts.insert(rng() % written);
    } else {
        for (uint64_t c = 1000; c < written; c += 2500) cuts.insert(c);
    }
    for (uint64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(written));
        Reset();
        std::string out;
        ASSERT_EQ(vh::test::kCompactorCrashed,
                  vh::test::RunTestCompactor(
                      CompactorArgs({"--crash-at", std::to_string(cut), "--crash-granularity", "512"}), &out))
            << out;
        ++killPointsTried;
        ExpectRecovered(compacted, std::string());
    }
}

// A reader of the container recovers it again and again (as every reader does after a
// failed open) while a compactor works on it in another process. Both work under the
// chunk lock, on cloud storage too, so whatever the interleaving the container ends up
// whole: compacted when the compactor got its lock, untouched when the reader held it
// then.
TEST_P(CompactCrashMatrixByKind, ReaderRecoveringBesideARunningCompactorNeverCostsTheContainer) {
    const std::string compacted = ReferenceCompaction();
    // The compactor's lock attempts, 5 ms apart, shrink with its clock.
    ::setenv("VARNHOLD_CLOCK_SCALE", "0.05", 1);
    std::mt19937 rng(11);
    int finished = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Reset();
        const pid_t pid = vh::test::StartTestCompactor(CompactorArgs({}));
        ASSERT_GT(pid, 0);
        int status = 0;
        bool done = false;
        while (!done) {
            CKoError rc = SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(),
                                                                             COMPACT_FILE_TYPE_BOTH, nullptr, false);
            // Refused the lock all along while the compactor held it: nothing was touched.
            EXPECT_TRUE(!rc.IsError() || FXErrorUtil::IsMM(rc, 996)) << rc.AsString();
            ::usleep(rng() % 300);
            done = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == vh::test::kCompactorDone || code == vh::test::kCompactorNotLocked) << code;
        finished += code == vh::test::kCompactorDone ? 1 : 0;
        EXPECT_FALSE(SingleInstancer_FS::RecoverCompactableFileByParams(params(), P().c_str(), COMPACT_FILE_TYPE_BOTH,
                                                                        nullptr, false)
                         .IsError());
        EXPECT_EQ((Files{{"", code == vh::test::kCompactorDone ? compacted : container.bytes}}), Present());
        ExpectKeptObjectsRead();
    }
    ::unsetenv("VARNHOLD_CLOCK_SCALE");
    EXPECT_GT(finished, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompactCrashMatrixByKind,
                         ::testing::Values(CompactorKind::Kind1, CompactorKind::Kind2Local, CompactorKind::Kind2Cloud),
                         [](const ::testing::TestParamInfo<CompactorKind>& info) {
                             std::string name = CrashMatrixKindName(info.param);
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

}  // namespace
