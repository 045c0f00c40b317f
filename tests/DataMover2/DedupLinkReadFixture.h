#pragma once
// Tests of the restore's link handlers: a deduplicated backup made through the mover,
// its links read back from the chunk metadata file, and a read-mode mover whose volume
// is mounted and whose reader state the tests may look at and set.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

class LinkReadMover : public DedupTestMover {
public:
    using DataMoverBase::GetMediaToRead;
    using DataMoverBase::m_bSeeking;
    using DataMoverSingleInstancer::m_bLinksSeen;
    using DataMoverSingleInstancer::m_bProcessingLink;
    using DataMoverSingleInstancer::m_bSeekInsideLink;
    using DataMoverSingleInstancer::m_bUsingPrimaryFile;
    using DataMoverSingleInstancer::m_bObjectInMemory;
    using DataMoverSingleInstancer::ReadProvenObject;
    using DataMoverSingleInstancer::m_CurPrimary;
    using DataMoverSingleInstancer::m_nLinkBytesExpected;
    using DataMoverSingleInstancer::m_nLinkBytesRead;
    using DataMoverSingleInstancer::m_nMetaReadIndex;
    using DataMoverSingleInstancer::m_nMetaReadValid;
    using DataMoverSingleInstancer::m_nReaderState;
    using DataMoverSingleInstancer::m_pPrimaryFile;
    using DataMoverSingleInstancer::m_strDataFile;
    using DataMoverSingleInstancer::m_ullLinkBytesExpected;
};

// One link as it stands in a chunk metadata file: its tag header and 208 data bytes in
// network order, and the record in host order.
struct StoredLink {
    _PIPE_LINE_TAG_HEADER tag;
    std::vector<char> data;          // network order, as the tag loop hands it over
    SILinkHdr link;                  // host order
};

class DedupLinkReadTest : public DedupMoverTest {
protected:
    static constexpr int kAf = 41;

    static std::string ReadFileBytes(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Backs `stream` up as archive file `afId` through a new write-mode mover.
    void Backup(const StreamBuilder& stream, int afId = kAf) {
        DedupTestMover mover;
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_EQ(0, CreateArchiveFile(mover, afId));
        for (const auto& buf : stream.Buffers(20000)) {
            bool chunkClosed = false;
            unsigned long long offset = 0;
            int flags = 0;
            ASSERT_EQ(0, mover.WritePipeLineBuffer(0, afId, buf.data(), static_cast<int>(buf.size()), chunkClosed,
                                                   offset, flags, nullptr));
        }
        ASSERT_EQ(0, mover.Close(afId, nullptr));
        ASSERT_EQ(0, mover.Destroy(nullptr));
    }

    // Every chunk metadata file of the library by chunk id.
    std::vector<std::pair<uint64_t, std::filesystem::path>> MetadataFiles() {
        namespace fs = std::filesystem;
        std::vector<std::pair<uint64_t, fs::path>> out;
        for (int mpId : dedup.disk.mountPathIds) {
            const fs::path root = site->MountPath(mpId).path;
            if (!fs::exists(root)) continue;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                if (e.is_regular_file() && name.rfind("CHUNK_META_DATA_", 0) == 0 && name.find('.') == std::string::npos)
                    out.emplace_back(std::stoull(name.substr(16)), e.path());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The links of chunk `chunkId`'s metadata file, in order.
    std::vector<StoredLink> LinksOfChunk(uint64_t chunkId) {
        std::vector<StoredLink> out;
        for (const auto& m : MetadataFiles()) {
            if (m.first != chunkId) continue;
            const std::string meta = ReadFileBytes(m.second);
            for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= meta.size(); ++pos) {
                StoredLink l;
                if (meta.compare(pos, 7, "TAGHD01") != 0 ||
                    ParseLinkUnit(meta.data() + pos, SI_LINK_UNIT_SIZE, &l.link) != 0)
                    continue;
                l.tag = HostHeader(meta.data() + pos);
                l.data.assign(meta.begin() + static_cast<std::ptrdiff_t>(pos + 96),
                              meta.begin() + static_cast<std::ptrdiff_t>(pos + SI_LINK_UNIT_SIZE));
                out.push_back(l);
                pos += SI_LINK_UNIT_SIZE - 1;
            }
        }
        return out;
    }

    // A backup of one file of one object (`size` pattern bytes of `seed` in `tags` tags);
    // the object's link in the chunk metadata file.
    StoredLink BackUpOneObject(StreamBuilder& s, size_t size, uint32_t seed, size_t tags = 1) {
        s.FileHeader().DedupObject(size, seed, tags);
        Backup(s);
        const auto metas = MetadataFiles();
        EXPECT_FALSE(metas.empty());
        const std::vector<StoredLink> links = metas.empty() ? std::vector<StoredLink>() : LinksOfChunk(metas.back().first);
        EXPECT_FALSE(links.empty());
        return links.empty() ? StoredLink() : links.front();
    }

    // The container file that a host-order primary record names.
    std::filesystem::path ContainerOf(const CPrimaryRecord& p) {
        for (const auto& m : MetadataFiles())
            if (m.first == p.ChunkId)
                return m.second.parent_path() /
                       SingleInstancer_FS::GetSFileContainerName(static_cast<uint32_t>(p.ObjectOffset >> 32));
        return {};
    }

    // A read-mode mover with the volume of `vol` mounted.
    void MountForRead(LinkReadMover& mover, uint32_t vol) {
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        ASSERT_EQ(0, mover.GetMediaToRead(static_cast<int>(vol)));
    }

    // A copy writer's mover with the volume of `l` mounted, connected to the store it
    // copies into (store `engineId`): that store's digest proves what it copies.
    void MountCopyWriter(LinkReadMover& mover, const StoredLink& l, uint32_t engineId) {
        MountForRead(mover, l.link.Primary.Vol);
        mover.m_uCurEngineId = engineId;
    }

    // What the tag loop does with an opened link: the object's tags read from where the
    // mover holds them (the proven object in memory, else the container reader), counted
    // as the loop counts them, up to and with its end tag. Returns the object's own tags
    // (without the framing) as read.
    std::vector<char> ReadLinkedObject(LinkReadMover& mover, size_t tagCount) {
        std::vector<char> out;
        auto source = [&](char* to, unsigned int n, bool meta) -> unsigned int {
            if (mover.m_bObjectInMemory) return static_cast<unsigned int>(mover.ReadProvenObject(to, static_cast<int>(n)));
            return meta ? mover.m_pPrimaryFile->ReadMetaData(to, n) : mover.m_pPrimaryFile->ReadData(to, n);
        };
        auto readTag = [&](_PIPE_LINE_TAG_HEADER& host, std::vector<char>& bytes) {
            bytes.assign(96, 0);
            const unsigned int h = source(bytes.data(), 96, true);
            if (h != 96) return false;
            mover.m_nLinkBytesRead += 96;
            host = HostHeader(bytes.data());
            const uint32_t len = host.stored_size != 0 ? host.stored_size : host.buf_size;
            if (len == 0) return true;
            bytes.resize(96 + len);
            const unsigned int d = source(bytes.data() + 96, len, false);
            if (d != len) return false;
            mover.m_nLinkBytesRead += static_cast<int32_t>(len);
            return true;
        };
        _PIPE_LINE_TAG_HEADER host;
        std::vector<char> bytes;
        EXPECT_TRUE(readTag(host, bytes));
        EXPECT_EQ(static_cast<uint32_t>(PL_DM_SI_START), host.buf_type);
        EXPECT_TRUE(mover.OnPlSiStart(nullptr));
        for (size_t i = 0; i < tagCount; ++i) {
            if (!readTag(host, bytes)) {
                ADD_FAILURE() << "tag " << i << " of the object could not be read";
                return out;
            }
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(readTag(host, bytes));
        EXPECT_EQ(static_cast<uint32_t>(PL_DM_SI_END), host.buf_type);
        return out;
    }
};

}  // namespace test
}  // namespace vh
