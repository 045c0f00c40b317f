#pragma once
// Objects of a deduplicated store cut out of their containers by the test compactor, so
// that a test can show that a reader never reads them: any read of one would find its
// bytes gone.
//
//   CompactObjectsAway(*site, kEngineId, temp->folder(), signatures);   // then ASSERT_FALSE(HasFatalFailure())
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/compactor/TestCompactor.h"

namespace vh {
namespace test {

// The folder of chunk `chunkId` below `root`; empty when there is none.
inline std::string FindChunkFolder(const std::string& root, uint64_t chunkId) {
    const std::string name = SingleInstancer_FS::GetChunkDirName(chunkId);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_directory() && e.path().filename() == name) return e.path().string();
    }
    return std::string();
}

// Has the compactor cut every object of store `engineId` whose 64 signature bytes are in
// `gone` out of its container (kind 2, in place), whichever chunk below `root` holds it.
inline void CompactObjectsAway(vh::site::Site& site, uint32_t engineId, const std::string& root,
                               const std::set<std::string>& gone) {
    std::map<std::string, std::vector<std::string>> drops;   // container -> --drop values
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(site, engineId)) {
        const std::string sig(reinterpret_cast<const char*>(p.record.Signature), 64);
        if (gone.count(sig) == 0) continue;
        const std::string folder = FindChunkFolder(root, p.record.ChunkId);
        ASSERT_FALSE(folder.empty()) << "chunk " << p.record.ChunkId;
        const uint32_t container = static_cast<uint32_t>(p.record.ObjectOffset >> 32);
        const std::string path =
            (std::filesystem::path(folder) / SingleInstancer_FS::GetSFileContainerName(container)).string();
        const uint64_t bytes = p.record.Size + 96ull * p.record.TagHdrs + 192;
        drops[path].push_back(std::to_string(p.record.ObjectOffset & 0xFFFFFFFFull) + ":" + std::to_string(bytes));
    }
    ASSERT_FALSE(drops.empty());
    for (const auto& c : drops) {
        std::vector<std::string> args = {"--path", c.first, "--kind", "2", "--no-sync"};
        for (const std::string& d : c.second) {
            args.push_back("--drop");
            args.push_back(d);
        }
        std::string out;
        ASSERT_EQ(kCompactorDone, RunTestCompactor(args, &out)) << out;
    }
}

}  // namespace test
}  // namespace vh
