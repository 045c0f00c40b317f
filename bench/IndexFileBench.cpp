// Append and search rates of the deduplication index files, and the sequential and
// seek-heavy read rates of the buffered file reader. Each benchmark works in a fresh
// temporary folder; the index files are flushed to disk as in production (fsync on).
#include "MediaFileSystem/SIFile.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/EvDebug.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>

namespace {

struct BenchDir {
    std::string path;
    BenchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vhbench.XXXXXX";
        path = ::mkdtemp(&templ[0]) ? templ : ".";
        vh::base::SetEvDebugHook([](int, long long, const std::string&) {});
    }
    ~BenchDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

CFSInitParams Params() { return CFSInitParams(); }

// Appends state.range(0) entries to a new aligned chunk metadata index and closes it.
void BM_AppendChunkMetadataIndex(benchmark::State& state) {
    BenchDir dir;
    CFSInitParams p = Params();
    const int64_t n = state.range(0);
    for (auto _ : state) {
        CChunkMetaDataIndexFile idx(nullptr, &p);
        idx.Create(dir.file("meta.idx"));
        for (int64_t k = 1; k <= n; ++k) {
            SChunkMetaDataIndexEntry e;
            e.AFileOffset = static_cast<uint64_t>(k) * 4096;
            e.MetaOffset = static_cast<uint64_t>(k) * 100;
            idx.AddEntry(&e);
        }
        idx.Close();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendChunkMetadataIndex)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same through the journal: an unaligned container index in change-file mode,
// flushed every `flushEvery` entries.
void BM_AppendContainerIndexJournalled(benchmark::State& state) {
    BenchDir dir;
    CFSInitParams p = Params();
    const int64_t n = state.range(0);
    const int64_t flushEvery = state.range(1);
    for (auto _ : state) {
        CSfileContainerIndexFile idx(nullptr, &p);
        idx.Create(dir.file("cont.idx"), CSfileContainerIndexFile::Options(true, true, false));
        for (int64_t k = 1; k <= n; ++k) {
            SSfileContainerIndexEntry e;
            e.ObjectNumber = static_cast<uint64_t>(k);
            e.Flags = 1;
            idx.AddEntry(&e);
            if (k % flushEvery == 0) idx.Flush();
        }
        idx.Close();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendContainerIndexJournalled)->Args({100000, 16384})->Args({100000, 100000})->Unit(benchmark::kMillisecond);

// Exact and next-key searches over an index of state.range(0) entries.
void SearchBench(benchmark::State& state, bool next) {
    BenchDir dir;
    CFSInitParams p = Params();
    const int64_t n = state.range(0);
    {
        CChunkMetaDataIndexFile idx(nullptr, &p);
        idx.Create(dir.file("search.idx"));
        for (int64_t k = 1; k <= n; ++k) {
            SChunkMetaDataIndexEntry e;
            e.AFileOffset = static_cast<uint64_t>(k) * 16;
            idx.AddEntry(&e);
        }
        idx.Close();
    }
    CChunkMetaDataIndexFile idx(nullptr, &p);
    idx.Open(dir.file("search.idx"), 1);
    std::mt19937_64 rng(42);
    SChunkMetaDataIndexEntry e;
    int64_t pos = 0;
    for (auto _ : state) {
        const uint64_t key = (1 + rng() % static_cast<uint64_t>(n)) * 16 - (next ? 5 : 0);
        if (next) {
            idx.SearchNextEntry(key, &e, &pos);
        } else {
            idx.SearchEntry(key, &e, &pos);
        }
        benchmark::DoNotOptimize(pos);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_SearchExact(benchmark::State& state) { SearchBench(state, false); }
void BM_SearchNext(benchmark::State& state) { SearchBench(state, true); }
BENCHMARK(BM_SearchExact)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_SearchNext)->Arg(10000)->Arg(1000000);

// Sequential reads of a 64 MB file in pieces of state.range(0) bytes.
void BM_BufferedReaderSequential(benchmark::State& state) {
    BenchDir dir;
    const std::string path = dir.file("data.bin");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    CFSInitParams p = Params();
    std::vector<char> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        CBufferedFileReader r(&p);
        r.Init(262144);
        r.Open(path.c_str(), O_RDONLY, 0);
        unsigned int got = 0;
        do {
            r.Read(buf.data(), static_cast<unsigned int>(buf.size()), &got);
        } while (got == buf.size());
        r.Close();
    }
    state.SetBytesProcessed(state.iterations() * 64 * (1 << 20));
}
BENCHMARK(BM_BufferedReaderSequential)->Arg(96)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
