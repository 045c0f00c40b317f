/*
 * Builds repeatable backup streams whose seed lists decide which objects recur, and runs them
 * through a mover in a child process. A scenario function chooses the seeds, RestoreScenarioStream
 * turns them into tags, and a buffer function cuts the tags into pipeline buffers. The resulting
 * scenario carries buffers and archive file ids together, ready for BackupInChild. The fixtures at
 * the end adjust settings and library size before such a backup runs.
 */
#include "tests/support/DedupRestoreScenarios.h"

#include <string>
#include <utility>

#include "DataMover2/DataMoverSingleInstancer.h"

namespace vh {
namespace test {

StreamBuilder RestoreScenarioStream(uint32_t afId, const std::vector<uint32_t>& seeds) {
    StreamBuilder s(afId);
    s.FileHeader(0, 0, "file-0");
    for (size_t i = 0; i < seeds.size(); ++i) {
        const uint32_t seed = seeds[i];
        // All three arguments derive from the seed alone, so a repeated seed repeats the object
        // exactly. Seed 1 gives 27919 and 2, seed 3 gives 43757 and 1.
        s.DedupObject(20000 + (seed * 7919u) % 40000, seed, 1 + seed % 3);
        // The second argument depends on archive file and position, so it differs between
        // positions even where the object seed repeats.
        s.Data(100 + (i * 37) % 900, afId * 1000 + static_cast<uint32_t>(i));
        if (i % 10 == 9) s.FileHeader(0, 0, "file-" + std::to_string(i));
    }
    return s;
}

std::vector<PipelineBuffer> ObjectWiseInterleaved(const std::map<uint32_t, StreamBuilder>& streams, size_t bytes) {
    std::map<uint32_t, std::vector<PipelineBuffer>> per;
    for (const auto& entry : streams) {
        std::vector<std::vector<BuiltTag>> groups(1);
        size_t size = 0;
        for (const auto& t : entry.second.Tags()) {
            groups.back().push_back(t);
            size += t.PhysicalSize();
            // A buffer is cut only behind a signature tag, so it can grow past the threshold until
            // the next one arrives. With bytes at 65536, archive file 42 cuts from 65536 on and
            // archive file 41 from 105536.
            if (t.header.buf_type == PL_FS_SIGNATURE && size >= bytes + entry.first % 3 * 20000) {
                groups.emplace_back();
                size = 0;
            }
        }
        for (const auto& g : groups) {
            // A stream that ends right at a cut leaves an empty last group.
            if (g.empty()) continue;
            PipelineBuffer b;
            b.afileId = entry.first;
            for (size_t k = 0; k < g.size(); ++k) {
                // The offset of the following tag counted from the start of the buffer, and 0 for
                // the last tag. Tags of 1000, 500 and 200 bytes get 1000, 1500 and 0.
                const uint32_t next = k + 1 < g.size() ? static_cast<uint32_t>(b.bytes.size() + g[k].PhysicalSize()) : 0;
                const std::vector<char> one = StreamBuilder::Serialize(g[k], next);
                b.bytes.insert(b.bytes.end(), one.begin(), one.end());
            }
            per[entry.first].push_back(std::move(b));
        }
    }
    std::vector<PipelineBuffer> out;
    // Takes one buffer per archive file in each round, in ascending id order. If A has three
    // buffers and B one, the order is A0, B0, A1, A2; a round that adds nothing ends the loop.
    for (size_t round = 0;; ++round) {
        bool any = false;
        for (auto& entry : per) {
            if (round < entry.second.size()) {
                out.push_back(entry.second[round]);
                any = true;
            }
        }
        if (!any) return out;
    }
}

namespace {

RestoreScenario OneArchiveFile(uint32_t afId, const std::vector<uint32_t>& seeds) {
    std::map<uint32_t, StreamBuilder> streams;
    streams.emplace(afId, RestoreScenarioStream(afId, seeds));
    RestoreScenario out;
    out.buffers = RoundRobinBuffers(streams, 256 * 1024);
    out.afIds = {afId};
    return out;
}

}  // namespace

RestoreScenario SpanningChunksScenario(uint32_t afId) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 60; ++i) seeds.push_back(i);
    // Puts the repeats between seeds 40 and 41, far behind the first use of 3 and 5. The second 3
    // repeats an object that was itself just repeated.
    seeds.insert(seeds.begin() + 40, {3, 5, 3});
    return OneArchiveFile(afId, seeds);
}

RestoreScenario MultiplexedScenario(const std::vector<uint32_t>& afIds) {
    // Every archive file shares some objects with the others, so that restores read
    // objects stored by another archive file.
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : afIds) {
        std::vector<uint32_t> seeds;
        // Six of the 18 seeds (500, 503 up to 515) are common to all archive files. The others are
        // private: archive file 41 uses 4101, 4102, 4104 and so on.
        for (uint32_t i = 0; i < 18; ++i) seeds.push_back(i % 3 == 0 ? 500 + i : af * 100 + i);
        streams.emplace(af, RestoreScenarioStream(af, seeds));
    }
    RestoreScenario out;
    out.buffers = ObjectWiseInterleaved(streams, 64 * 1024);
    out.afIds = afIds;
    return out;
}

RestoreScenario RepeatsScenario(uint32_t afId) {
    std::vector<uint32_t> seeds;
    // Every fifth seed becomes 1, so the 20 objects hold 16 distinct ones and seed 1 occurs five
    // times.
    for (uint32_t i = 1; i <= 20; ++i) seeds.push_back(i % 5 == 0 ? 1 : i);
    return OneArchiveFile(afId, seeds);
}

RestoreScenario LateRepeatsScenario(uint32_t afId) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 70; ++i) seeds.push_back(i);
    // The list ends 67, 2, 4, 6, 8, 68, 69, 70: the repeats come late, yet new objects still
    // follow them.
    seeds.insert(seeds.end() - 3, {2, 4, 6, 8});
    return OneArchiveFile(afId, seeds);
}

void DedupRestoreFixture::SetUp() {
    DedupMoverTest::SetUp();
    SetSetting("DMMBCHUNKSIZE", 1);
}

void DedupRestoreFixture::BackupInChild(const std::vector<PipelineBuffer>& buffers,
                                        const std::vector<uint32_t>& afIds, bool multiplexed) {
    RecordArchiveFiles(afIds);
    // The steps return a code and a report instead of asserting, because a gtest failure recorded
    // in the child would not reach the parent. Codes 1 to 4 stand for Init, Create, write and
    // Close.
    const ChildResult child = RunInChild([&](std::string& report) {
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        if (mover.Init(params, nullptr) != 0) {
            report = std::string("init: ") + mover.getErrorString();
            return 1;
        }
        if (multiplexed) mover.EnableMux(true);
        for (uint32_t af : afIds) {
            DMArchiveFileInit init = Job().CreateParams(af);
            if (mover.Create(params, init, nullptr) != 0) {
                report = std::string("create: ") + mover.getErrorString();
                return 2;
            }
        }
        if (SendBuffers(mover, buffers) != 0) {
            report = std::string("write: ") + mover.getErrorString();
            return 3;
        }
        for (uint32_t af : afIds) {
            if (mover.Close(static_cast<int>(af), nullptr) != 0) {
                report = std::string("close: ") + mover.getErrorString();
                return 4;
            }
        }
        mover.Destroy(nullptr);
        return 0;
    });
    ASSERT_TRUE(child.Ok()) << child.Describe();
}

vh::site::DedupDiskLibrarySpec DedupRestoreAcrossVolumesFixture::DedupSpec() {
    vh::site::DedupDiskLibrarySpec spec = DedupRestoreFixture::DedupSpec();
    spec.disk.volumesPerMountPath = 1;
    // Leaves 2097152 bytes above the reserve, so a backup that stores more than this cannot fit on
    // one volume.
    spec.disk.capacityBytes = vh::site::kDiskMediaReserveBytes + 2LL * 1048576;
    // The store leaves the reserve free: a chunk is not started below it.
    spec.minSpaceMB = vh::site::kDiskMediaReserveBytes / 1048576;
    return spec;
}

}  // namespace test
}  // namespace vh
