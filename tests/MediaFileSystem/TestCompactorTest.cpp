// The test compactor (tests/support/compactor) that the compaction tests run as a child
// process: it compacts containers and the container index the way a compactor does, and
// it stops at each of its named steps leaving exactly the files that step implies.
#include "IndexFileTestUtil.h"

#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "tests/support/SFileFormatHelpers.h"
#include "tests/support/compactor/TestCompactor.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace idxtest;
using vh::test::CompactorKind;
using vh::test::ReadBytes;
using vh::test::RunTestCompactor;

namespace {

// Looks for existence only, not for read or write rights; whatever makes access fail counts as
// absent.
bool CompactorFileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

const char* KindName(CompactorKind kind) {
    switch (kind) {
        case CompactorKind::Kind1: return "kind 1";
        case CompactorKind::Kind2Local: return "kind 2 local";
        case CompactorKind::Kind2Cloud: return "kind 2 cloud";
    }
    // Reached only by a value outside the three enumerators, since each of those returns from the
    // switch.
    return "?";
}

// A chunk folder with one container of twelve random objects, on which the compactor runs as a
// child process. The tests name objects by index into objects and offsets; Args turns those
// indexes into the compactor's options, and Expected works out the same result in this process for
// comparison.
class TestCompactorTest : public IndexFileTest {
protected:
    std::string root, chunk, P;
    std::vector<std::string> objects;
    // Filled once from the container as first written and valid after a compaction too: dropped
    // ranges are named by these offsets, and kept objects are looked up by them although their
    // bytes have moved.
    std::vector<uint64_t> offsets;  // logical offset of each object

    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        root = std::string(cwd) + "/mp";
        chunk = root + "/CHUNK_3";
        // Both folders must be new, as mkdir fails on an existing one, so each test needs a
        // working directory without an mp folder in it.
        ASSERT_EQ(::mkdir(root.c_str(), 0770), 0);
        ASSERT_EQ(::mkdir(chunk.c_str(), 0770), 0);
        P = chunk + "/SFILE_CONTAINER_001";
        // The fixed seed gives the same objects on every run. Sizes fall between 1000 and 2999
        // bytes, because rng() % 2000 is at most 1999.
        std::mt19937 rng(7);
        for (int i = 0; i < 12; ++i) {
            std::string o(1000 + rng() % 2000, '\0');
            for (char& ch : o) ch = static_cast<char>(rng());
            objects.push_back(o);
        }
        vh::test::WriteBytes(P, vh::test::ContainerBytes(objects, &offsets));
    }

    // Each index in drop becomes a pair of logical offset and size: an object of 1500 bytes at
    // offset 4000 would be passed as "4000:1500". Both variants of kind 2 pass "2" and differ only
    // by --cloud.
    std::vector<std::string> Args(CompactorKind kind, const std::vector<int>& drop) const {
        std::vector<std::string> args = {"--path", P, "--kind", kind == CompactorKind::Kind1 ? "1" : "2",
                                         "--mount-path", root, "--no-sync"};
        if (kind == CompactorKind::Kind2Cloud) args.push_back("--cloud");
        for (int i : drop) {
            args.push_back("--drop");
            args.push_back(std::to_string(offsets[i]) + ":" + std::to_string(objects[i].size()));
        }
        return args;
    }

    // The container as a compaction dropping `drop` must leave it.
    std::string Expected(const std::vector<int>& drop) const {
        // Reads P and its map as they are now, so the call belongs before the compactor runs;
        // afterwards it would apply the drops to an already compacted container. EXPECT is used
        // because ASSERT cannot return from a function that yields a string.
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        CSFileCompactionMap map;
        EXPECT_FALSE(f->Open(P.c_str(), O_RDONLY, 0, 0).IsError());
        EXPECT_FALSE(SFileCompactionMapReader::GetCompactionMap(f.get(), map).IsError());
        std::vector<SSFileRange> ranges;
        for (int i : drop) ranges.emplace_back(offsets[i], objects[i].size());
        return vh::test::CompactContainer(ReadBytes(P), map, ranges);
    }

    // Every object not in `dropped` reads its bytes at its logical offset; every dropped
    // one has no physical offset.
    void ExpectObjectsRead(const std::set<int>& dropped) {
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        ASSERT_FALSE(f->Open(P.c_str(), O_RDONLY, 0, 0).IsError());
        for (size_t i = 0; i < objects.size(); ++i) {
            SCOPED_TRACE("object " + std::to_string(i));
            uint64_t physical = 0;
            const CKoError err = SFileCompactionMapReader::GetCompactedOffset(f.get(), offsets[i], physical);
            if (dropped.count(static_cast<int>(i)) != 0) {
                // Only this error will do: another failure of the lookup would not show that the
                // object was dropped.
                EXPECT_TRUE(FXErrorUtil::IsWin32(err, SFILE_ERR_NO_OFFSET)) << err.AsString();
                continue;
            }
            ASSERT_FALSE(err.IsError()) << err.AsString();
            ASSERT_FALSE(f->Seek(static_cast<int64_t>(physical), 0).IsError());
            std::string got(objects[i].size(), '\0');
            unsigned int n = 0;
            ASSERT_FALSE(f->Read(&got[0], static_cast<unsigned int>(got.size()), n).IsError());
            EXPECT_EQ(n, got.size());
            EXPECT_TRUE(got == objects[i]);
        }
    }

    void ExpectNoCompanions() {
        // Looks for the companions of both kinds, whichever kind ran, so a file left under the
        // other kind's name is caught too.
        for (const std::string& c : {SCompactCompanions::Compact(P), SCompactCompanions::Temp(P),
                                     SCompactCompanions::Compact2(P), SCompactCompanions::Checkpoint(P)}) {
            EXPECT_FALSE(CompactorFileExists(c)) << c;
        }
    }
};

// Two rounds in a row: the second merges its drops into the map the first one wrote.
TEST_F(TestCompactorTest, CompactsAContainerSoThatKeptObjectsReadTheirBytes) {
    const std::string original = ReadBytes(P);
    for (CompactorKind kind : {CompactorKind::Kind1, CompactorKind::Kind2Local, CompactorKind::Kind2Cloud}) {
        SCOPED_TRACE(KindName(kind));
        // Each kind starts again from the uncompacted container; otherwise the drops of the kind
        // before would already be in its map.
        vh::test::WriteBytes(P, original);
        std::set<int> dropped;
        // Indexes refer to the original twelve objects in both rounds. The first drops a single
        // object and two neighbours, the second the first and last objects and one between, so six
        // remain: 2, 3, 6, 7, 9 and 10.
        for (const std::vector<int>& round : {std::vector<int>{1, 4, 5}, std::vector<int>{0, 8, 11}}) {
            const std::string expected = Expected(round);
            ASSERT_EQ(RunTestCompactor(Args(kind, round)), vh::test::kCompactorDone);
            dropped.insert(round.begin(), round.end());
            EXPECT_TRUE(ReadBytes(P) == expected);
            ExpectNoCompanions();
            ExpectObjectsRead(dropped);
        }
        EXPECT_TRUE(CompactorFileExists(chunk + "/SFILE_CONTAINER.idx"));  // the lock file it used
    }
}

TEST_F(TestCompactorTest, CompactsTheContainerIndexIntoFillerEntries) {
    const std::string idxPath = chunk + "/SFILE_CONTAINER.idx";
    {
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create(idxPath));
        for (uint64_t n = 1; n <= 6; ++n) {
            SSfileContainerIndexEntry e = ContEntry(n);
            ASSERT_OK(idx.AddEntry(&e));
        }
        ASSERT_OK(idx.Close());
    }
    // An index is compacted by object number, not by the offset and size pairs a container takes.
    ASSERT_EQ(RunTestCompactor({"--path", idxPath, "--drop-objects", "2,5", "--no-sync"}), vh::test::kCompactorDone);
    EXPECT_TRUE(CompactorFileExists(chunk + "/.compactlock"));
    EXPECT_FALSE(CompactorFileExists(idxPath + ".compact2"));
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open(idxPath, 1));
    // The count stays at six because the entries of objects 2 and 5 are still there as fillers;
    // the walk below passes over them and yields 1, 3, 4 and 6.
    EXPECT_EQ(idx.EntryCount(), 6u);
    std::vector<uint64_t> walked;
    int64_t pos = -1;
    SSfileContainerIndexEntry e;
    ASSERT_OK(idx.GetFirstEntry(&pos, &e));
    // The end of the walk is a negative position with a successful result, so the error check
    // alone would not stop the loop.
    while (pos >= 0) {
        walked.push_back(e.ObjectNumber);
        ASSERT_OK(idx.GetNextEntry(&pos, &e));
    }
    EXPECT_EQ(walked, (std::vector<uint64_t>{1, 3, 4, 6}));
}

// What each named step of a run leaves: the original P, the copy and the commit marker
// (P.temp of kind 1, the checkpoint on cloud storage) present or not.
TEST_F(TestCompactorTest, KilledAtEachStepItLeavesWhatTheStepImplies) {
    // The three flags tell which files exist after the kill. They say nothing of content: original
    // is also true where P already holds the compacted bytes.
    struct Row {
        CompactorKind kind;
        const char* step;
        bool original, copy, marker;
    };
    const CompactorKind k1 = CompactorKind::Kind1, k2 = CompactorKind::Kind2Local, cl = CompactorKind::Kind2Cloud;
    // Kind 1 renames its copy over P, so P never goes missing. Local kind 2 deletes P first, and
    // between after-delete and after-rename the copy is the only container. On cloud storage the
    // copy is still there after the rename step and goes in a step of its own, after the
    // checkpoint.
    const Row rows[] = {
        {k1, "locked", true, false, false},         {k1, "in-copy", true, true, false},
        {k1, "after-copy", true, true, false},      {k1, "after-temp-create", true, true, true},
        {k1, "after-rename", true, false, true},    {k1, "after-temp-delete", true, false, false},
        {k2, "locked", true, false, false},         {k2, "in-copy", true, true, false},
        {k2, "after-copy", true, true, false},      {k2, "after-delete", false, true, false},
        {k2, "after-rename", true, false, false},   {cl, "locked", true, false, false},
        {cl, "in-copy", true, true, false},         {cl, "after-copy", true, true, false},
        {cl, "after-checkpoint-create", true, true, true}, {cl, "after-delete", false, true, true},
        {cl, "after-rename", true, true, true},     {cl, "after-checkpoint-delete", true, true, false},
        {cl, "after-copy-delete", true, false, false},
    };
    const std::string original = ReadBytes(P);
    const std::vector<int> drop = {2, 3, 9};
    // Worked out once while P is still the original; it holds for every row because each row puts
    // those bytes back first.
    const std::string compacted = Expected(drop);
    for (CompactorKind kind : {k1, k2, cl}) {
        size_t steps = 0;
        for (const Row& r : rows) steps += r.kind == kind ? 1 : 0;
        // Ties the table to the compactor's own list, 6, 5 and 8 steps for the three kinds, so a
        // step added there without a row here fails.
        EXPECT_EQ(steps, vh::test::CompactorStepNames(kind).size()) << KindName(kind);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(KindName(r.kind)) + ", " + r.step);
        const std::string copy = r.kind == k1 ? SCompactCompanions::Compact(P) : SCompactCompanions::Compact2(P);
        const std::string marker = r.kind == k1 ? SCompactCompanions::Temp(P) : SCompactCompanions::Checkpoint(P);
        // The row before may have left a copy or marker, which would be taken for this run's work.
        // The result is ignored since often neither exists.
        for (const std::string& f : {copy, marker}) ::unlink(f.c_str());
        vh::test::WriteBytes(P, original);
        std::vector<std::string> args = Args(r.kind, drop);
        args.insert(args.end(), {"--kill-at", r.step});
        EXPECT_EQ(RunTestCompactor(args), vh::test::kCompactorKilled);
        EXPECT_EQ(CompactorFileExists(P), r.original);
        EXPECT_EQ(CompactorFileExists(copy), r.copy);
        EXPECT_EQ(CompactorFileExists(marker), r.marker);
        if (r.original) {
            // Either whole version is accepted, as the table does not say which one a step leaves;
            // a mixture or a partly written P fails.
            EXPECT_TRUE(ReadBytes(P) == original || ReadBytes(P) == compacted);
        }
        // This step stops in the middle of writing, so the copy must be neither empty nor full
        // size. At every other step that leaves a copy, it must be complete.
        if (r.copy && std::string(r.step) == "in-copy") {
            EXPECT_GT(ReadBytes(copy).size(), 0u);
            EXPECT_LT(ReadBytes(copy).size(), compacted.size());
        } else if (r.copy) {
            EXPECT_TRUE(ReadBytes(copy) == compacted);
        }
    }
}

// A machine crash part way through its writes: the compactor stops with its own exit
// code and the container is still the original.
TEST_F(TestCompactorTest, MachineCrashStopsTheRunWithTheOriginalInPlace) {
    const std::string original = ReadBytes(P);
    std::string out;
    std::vector<std::string> args = Args(CompactorKind::Kind2Local, {1, 6});
    args.push_back("--count-writes");
    ASSERT_EQ(RunTestCompactor(args, &out), vh::test::kCompactorDone);
    // The number follows the word "written " in the output, and 8 is the length of that word with
    // its space.
    const unsigned long long total = std::strtoull(out.substr(out.find("written ") + 8).c_str(), nullptr, 10);
    // Half of the total is then at least 4096, which puts the crash eight or more units of 512
    // into the writes.
    ASSERT_GT(total, 8192u);
    // The counting run really compacted P. The original goes back so that the second run repeats
    // the same work and the measured total still applies.
    vh::test::WriteBytes(P, original);
    ::unlink(SCompactCompanions::Compact2(P).c_str());
    args.insert(args.end(), {"--crash-at", std::to_string(total / 2), "--crash-granularity", "512"});
    EXPECT_EQ(RunTestCompactor(args), vh::test::kCompactorCrashed);
    // Local kind 2 deletes P only once its copy is complete, so a crash halfway through the writes
    // cannot have touched it.
    EXPECT_TRUE(ReadBytes(P) == original);
    EXPECT_LT(ReadBytes(SCompactCompanions::Compact2(P)).size(), total);
}

// This process holds the chunk lock: the compactor in another process gives up (its
// pauses on the clock of the environment) and changes nothing.
TEST_F(TestCompactorTest, ChunkLockHeldElsewhereKeepsTheCompactorOut) {
    const std::string original = ReadBytes(P);
    SCmpctChnkLockCtx lock(params, chunk, nullptr);
    ASSERT_OK(SingleInstancer_FS::LockChunkForCompaction(&lock, nullptr, true));
    const char* before = std::getenv("VARNHOLD_CLOCK_SCALE");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("VARNHOLD_CLOCK_SCALE", "0", 1);
    // The child takes its clock setting from the environment, so the variable has to be set before
    // it starts.
    const int code = RunTestCompactor(Args(CompactorKind::Kind2Local, {1}));
    // A variable that was not set before is removed rather than set to an empty string, which
    // later code could tell apart from an absent one.
    if (before != nullptr) {
        ::setenv("VARNHOLD_CLOCK_SCALE", saved.c_str(), 1);
    } else {
        ::unsetenv("VARNHOLD_CLOCK_SCALE");
    }
    EXPECT_EQ(code, vh::test::kCompactorNotLocked);
    EXPECT_TRUE(ReadBytes(P) == original);
    EXPECT_FALSE(CompactorFileExists(SCompactCompanions::Compact2(P)));
}

}  // namespace
