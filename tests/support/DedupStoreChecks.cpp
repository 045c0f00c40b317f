/*
 * Checks a deduplicated store on disk against its database: for each committed primary it finds
 * the chunk's folder by name, works out where the object must end in its container and compares
 * that with the file's size. Contents are not read.
 */
#include "tests/support/DedupStoreChecks.h"

#include <gtest/gtest.h>

#include <system_error>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/site/SiteDedup.h"

namespace vh {
namespace test {

std::filesystem::path DedupChunkFolder(const std::filesystem::path& root, uint64_t chunkId) {
    const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_directory() && e.path().filename() == name) return e.path();
    }
    return std::filesystem::path();
}

void ExpectCommittedPrimariesWhole(vh::site::Site& site, uint32_t engineId, const std::filesystem::path& root,
                                   const std::string& after) {
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(site, engineId)) {
        if (!p.committed) continue;
        const CPrimaryRecord& r = p.record;
        const std::filesystem::path folder = DedupChunkFolder(root, r.ChunkId);
        ASSERT_FALSE(folder.empty()) << after << ": primary " << r.Id << " names chunk " << r.ChunkId
                                     << ", which has no folder";
        // The upper 32 bits of ObjectOffset select the container, the lower 32 are the offset in
        // it: 0x200001000 is offset 0x1000 in container 2.
        const std::filesystem::path container =
            folder / SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(r.ObjectOffset >> 32));
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(container, ec);
        // Two headers are added for the start and end tags: TagHdrs 3 means five headers on top of
        // Size.
        const uint64_t end = (r.ObjectOffset & 0xFFFFFFFFull) + r.Size +
                             PIPE_LINE_TAG_HEADER_SIZE * (static_cast<uint64_t>(r.TagHdrs) + 2);
        // On an error file_size returns the largest value, so a missing container fails here and
        // passes the size check below.
        EXPECT_FALSE(ec) << after << ": primary " << r.Id << ": " << container << " is missing";
        EXPECT_GE(size, end) << after << ": primary " << r.Id << " ends past its container " << container;
    }
}

void ForgetChunkMetadataRecords(vh::site::Site& site) { site.db().Exec("DELETE FROM sidb_chunk_metadata"); }

}  // namespace test
}  // namespace vh
