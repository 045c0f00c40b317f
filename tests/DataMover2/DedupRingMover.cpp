/*
 * Wires a mover by hand, feeds it pipeline buffers and turns the chunk files left on disk back
 * into tags that tests can compare. Writing goes through WriteAll, whose per-archive-file offsets
 * live in the fixture and outlast a single call until ForgetOffsets clears them. Reading back
 * takes two steps: ReadChunkFiles loads the files whole into memory, and MetaTags then cuts one
 * metadata file's bytes into tags.
 */
#include "tests/DataMover2/DedupRingMover.h"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "include/PipeLineTagHeader.h"

namespace vh {
namespace test {

namespace fs = std::filesystem;

// A failed ASSERT returns from this helper alone, leaving the chunk info and volume id unset, so a
// caller has to check HasFatalFailure before using the mover.
void DedupMoverSite::WireWithoutMedia(RingMover& m, int volumeId) {
    m.m_jobContext.jobId = kJobId;
    m.m_eMode = DM_MODE_WRITE;
    m.m_nMediaGroupId = dedup.group.mediaGroupId;
    m.m_uCopyId = dedup.group.copyId;
    m.m_sVarnholdClientName = kClient;
    m.m_pMessageInstance = new MLMMessageInstance(kJobId);
    ASSERT_EQ(0, m.m_pMessageInstance->Init(2));
    m.m_pArchiveManager = new ArchiveManagerDS(static_cast<int>(kJobId));
    ASSERT_TRUE(m.CreateJobClient());
    m.m_chunkInfo.Init(Params(true));
    m.m_nVolumeId = volumeId;
}

std::vector<int> DedupMoverSite::PendingCodes() {
    std::vector<int> codes;
    for (const auto& p : site->PendingCauses(kJobId)) codes.push_back(p.code);
    return codes;
}

ChunkFiles DedupMoverSite::ReadChunkFiles() const {
    ChunkFiles out;
    for (const std::string& root : {temp->path("dmp1"), temp->path("dmp2")}) {
        std::error_code ec;
        if (!fs::exists(root, ec)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            // The folder is part of the key because containers in different chunks can share a
            // file name.
            const std::string key = entry.path().parent_path().filename().string() + "/" + name;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (name.find('.') != std::string::npos) continue;   // index files and their companions
            if (name.rfind("CHUNK_META_DATA_", 0) == 0) out.metadata[key] = bytes;
            if (name.rfind("SFILE_CONTAINER_", 0) == 0) out.containers[key] = bytes;
        }
    }
    return out;
}

std::vector<MetaTag> DedupMoverSite::MetaTags(const std::vector<char>& metadata) {
    std::vector<MetaTag> tags;
    // Copies the word out because a tag may start at an unaligned offset, then converts it from
    // network order. It checks no bounds: the loop condition below guarantees a whole header
    // first.
    auto field = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, metadata.data() + at, sizeof v);
        return ntohl(v);
    };
    // The chunk header is the first tag; its block is padded to the next tag.
    size_t pos = PIPE_LINE_TAG_HEADER_SIZE;
    while (pos + 8 <= metadata.size() && std::memcmp(metadata.data() + pos, "TAGHD01", 8) != 0) ++pos;
    // When no further tag was found, pos is already too near the end for a header and the result
    // is empty.
    while (pos + PIPE_LINE_TAG_HEADER_SIZE <= metadata.size()) {
        MetaTag t;
        t.offset = pos;
        t.bufType = field(pos + offsetof(_PIPE_LINE_TAG_HEADER, buf_type));
        t.afileId = field(pos + offsetof(_PIPE_LINE_TAG_HEADER, afile_id));
        const uint32_t stored = field(pos + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
        // A nonzero stored size decides how far the data reaches. With pos 65536, buf_size 30000
        // and stored_size 20000, the tag ends at 65536 + 96 + 20000 = 85632.
        const uint32_t size = stored != 0 ? stored : field(pos + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
        const size_t end = pos + PIPE_LINE_TAG_HEADER_SIZE + size;
        // A tag cut short by the end of the file is dropped, and the tags before it are kept.
        if (end > metadata.size()) break;
        t.bytes.assign(metadata.begin() + static_cast<long>(pos), metadata.begin() + static_cast<long>(end));
        tags.push_back(t);
        pos = end;
    }
    return tags;
}

int DedupMoverSite::WriteAll(RingMover& mover, const std::vector<std::pair<int, std::vector<char>>>& writes) {
    // The host carries each archive file's offset from one buffer to the next.
    std::map<int, unsigned long long>& offsets = m_afOffsets;
    for (const auto& w : writes) {
        bool chunkClosed = false;
        int flags = 0;
        // The call takes a mutable pointer, so it gets a copy and the caller's buffers can be
        // compared or sent again.
        std::vector<char> bytes = w.second;
        // An archive file not seen before starts at offset 0, the value the map creates for a new
        // key.
        const int rc = mover.WritePipeLineBuffer(0, w.first, bytes.data(), static_cast<int>(bytes.size()),
                                                 chunkClosed, offsets[w.first], flags, nullptr);
        // Only negative results stop the run; later buffers are then not sent.
        if (rc < 0) return rc;
    }
    return 0;
}

}  // namespace test
}  // namespace vh
