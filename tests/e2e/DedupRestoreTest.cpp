// A deduplicated backup restored in another process: a child process backs archive
// files up through a deduplicating mover, the way a backup job does; this process then
// restores each of them through a deduplicating mover of its own, the way a host does
// (one tag header per Read, its data by the next), and compares what came back with
// what was sent.
//
// Links never reach the host: every object comes back as its own tags, read from its
// container, in the place of its link, whichever archive file stored it first. The only
// differences a restore may make are the ones the read path owns: the archive-file id
// at offset 44, the chunk id at 8 with flag 0x40, flag 0x2 cleared and the archive-file
// id at 80 of unencrypted tags. With CRC on media the data of every tag still verifies
// against the CRC word the backup stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;

_PIPE_LINE_TAG_HEADER HostOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

struct Restored {
    int rc = 0;
    int error = 0;
    std::string text;
    std::vector<std::vector<char>> tags;
    std::set<int64_t> chunkIds;   // chunk ids the returned headers carry
};

class DedupRestore : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    // Objects of 20 to 60 KB in one to three tags, each followed by a plain tag, with a
    // file header now and then; equal seeds make equal objects, in any archive file.
    static StreamBuilder MakeStream(uint32_t afId, const std::vector<uint32_t>& seeds) {
        StreamBuilder s(afId);
        s.FileHeader(0, 0, "file-0");
        for (size_t i = 0; i < seeds.size(); ++i) {
            const uint32_t seed = seeds[i];
            s.DedupObject(20000 + (seed * 7919u) % 40000, seed, 1 + seed % 3);
            s.Data(100 + (i * 37) % 900, afId * 1000 + static_cast<uint32_t>(i));
            if (i % 10 == 9) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    // Backs the buffers up in a child process; the archive files must be recorded.
    void BackupInChild(const std::vector<PipelineBuffer>& buffers, const std::vector<uint32_t>& afIds) {
        RecordArchiveFiles(afIds);
        const vh::test::ChildResult child = vh::test::RunInChild([&](std::string& report) {
            DataMoverSingleInstancer mover(true, false);
            const DMInitParams params = Params(true);
            if (mover.Init(params, nullptr) != 0) {
                report = std::string("init: ") + mover.getErrorString();
                return 1;
            }
            for (uint32_t af : afIds) {
                DMArchiveFileInit init = Job().CreateParams(af);
                if (mover.Create(params, init, nullptr) != 0) {
                    report = std::string("create: ") + mover.getErrorString();
                    return 2;
                }
            }
            if (vh::test::SendBuffers(mover, buffers) != 0) {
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

    Restored Restore(uint32_t afId) {
        Restored out;
        DataMoverSingleInstancer mover(true, false);
        if (mover.Init(Params(false), nullptr) != 0 || mover.Open(Job().OpenParams(afId)) != 0) {
            out.rc = -1;
            out.text = mover.getErrorString();
            mover.Destroy(nullptr);
            return out;
        }
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + kHdr);
        for (int guard = 0; guard < 1000000; ++guard) {
            DMReadParams head;
            head.readTagHeader = true;
            head.physicalBytesToBeRead = kHdr;
            int rc = mover.Read(buffer.data(), head, false);
            if (rc != 0 || head.physicalBytesRead < 0) {
                out.rc = -1;
                break;
            }
            if (head.physicalBytesRead == 0) break;
            const _PIPE_LINE_TAG_HEADER h = HostOf(buffer.data());
            const int n = static_cast<int>(TagDataSize(h));
            if (n > 0) {
                DMReadParams data;
                data.readTagHeader = false;
                data.physicalBytesToBeRead = n;
                data.logicalBytesToBeRead =
                    (h.buf_type == PL_DATA || h.buf_type == PL_COUNTED_DATA_9D) ? static_cast<int>(h.buf_size) : 0;
                rc = mover.Read(buffer.data() + kHdr, data, false);
                if (rc != 0 || data.physicalBytesRead != n) {
                    out.rc = -1;
                    break;
                }
            }
            out.chunkIds.insert(static_cast<int64_t>(h.chunk_id));
            out.tags.emplace_back(buffer.begin(), buffer.begin() + kHdr + n);
        }
        out.error = mover.getErrorCode();
        const char* text = mover.getErrorString();
        out.text = text != nullptr ? text : "";
        mover.Destroy(nullptr);
        return out;
    }
};

// The tags of `afId` as the backup sent them (next_offset as in their pipeline buffer),
// without the signature tags, which the backup consumes.
std::vector<std::vector<char>> SentTags(const std::vector<PipelineBuffer>& buffers, uint32_t afId) {
    std::vector<std::vector<char>> out;
    for (const PipelineBuffer& b : buffers) {
        if (b.afileId != afId) continue;
        vh::test::WalkPipelineBuffer(b.bytes.data(), b.bytes.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* d) {
            if (h.buf_type != PL_FS_SIGNATURE && h.buf_type != PL_FS_SIGNATURE_2) {
                out.emplace_back(d - kHdr, d + TagDataSize(h));
            }
            return true;
        });
    }
    return out;
}

// The streams cut into pipeline buffers of about `bytes` that end only behind an
// object's signature tag (an object is never split between buffers), one buffer of
// each archive file in turn, each out of step with the others.
std::vector<PipelineBuffer> ObjectWiseInterleaved(const std::map<uint32_t, StreamBuilder>& streams, size_t bytes) {
    std::map<uint32_t, std::vector<PipelineBuffer>> per;
    for (const auto& entry : streams) {
        std::vector<std::vector<vh::test::BuiltTag>> groups(1);
        size_t size = 0;
        for (const auto& t : entry.second.Tags()) {
            groups.back().push_back(t);
            size += t.PhysicalSize();
            if (t.header.buf_type == PL_FS_SIGNATURE && size >= bytes + entry.first % 3 * 20000) {
                groups.emplace_back();
                size = 0;
            }
        }
        for (const auto& g : groups) {
            if (g.empty()) continue;
            PipelineBuffer b;
            b.afileId = entry.first;
            for (size_t k = 0; k < g.size(); ++k) {
                const uint32_t next = k + 1 < g.size() ? static_cast<uint32_t>(b.bytes.size() + g[k].PhysicalSize()) : 0;
                const std::vector<char> one = StreamBuilder::Serialize(g[k], next);
                b.bytes.insert(b.bytes.end(), one.begin(), one.end());
            }
            per[entry.first].push_back(std::move(b));
        }
    }
    std::vector<PipelineBuffer> out;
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

// Empty when `got` is the sent tag `wire` with only the read path's own changes (next_offset
// 0: a returned tag stands alone).
std::string Difference(const std::vector<char>& wire, const std::vector<char>& got, uint32_t afId) {
    if (wire.size() != got.size()) {
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(wire.size());
    }
    const _PIPE_LINE_TAG_HEADER want = HostOf(wire.data());
    const _PIPE_LINE_TAG_HEADER h = HostOf(got.data());
    if (h.buf_type >= PL_DM_SI_LINK && h.buf_type <= PL_DM_SI_END) return "a link or framing tag came back";
    if (h.afile_id != afId) return "afile_id " + std::to_string(h.afile_id);
    if ((h.flags & PL_TAG_FLAG_CHUNK_ID_SET) == 0 || h.chunk_id == 0) return "no chunk id";
    if (h.next_offset != 0) return "next_offset " + std::to_string(h.next_offset);
    if ((h.flags & ~PL_TAG_FLAG_CHUNK_ID_SET) != (want.flags & ~(PL_TAG_FLAG_CLEARED_ON_RESTORE | 0x40u))) {
        return "flags " + std::to_string(h.flags);
    }
    const bool afAt80 = (want.compenc >> 16) == 0;
    if (afAt80 && TlLoadBE32(got.data() + 80) != afId) return "archive-file id at 80";
    for (size_t b = 0; b < got.size(); ++b) {
        const bool stamped = (b >= 8 && b < 16) || (b >= 44 && b < 48) || (b >= 56 && b < 60) || (b >= 72 && b < 76) ||
                             (afAt80 && b >= 80 && b < 84);
        if (!stamped && wire[b] != got[b]) return "byte " + std::to_string(b) + " differs";
    }
    return "";
}

void ExpectSame(const std::vector<std::vector<char>>& sent, const Restored& got, uint32_t afId) {
    ASSERT_EQ(0, got.rc) << got.text;
    ASSERT_EQ(sent.size(), got.tags.size()) << "archive file " << afId;
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string d = Difference(sent[i], got.tags[i], afId);
        ASSERT_EQ("", d) << "archive file " << afId << " tag " << i;
    }
}

}  // namespace

TEST_F(DedupRestore, ArchiveFileSpanningChunksComesBackByteForByte) {
    // Repeats within the backup are links to objects stored earlier in it.
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 60; ++i) seeds.push_back(i);
    seeds.insert(seeds.begin() + 40, {3, 5, 3});
    const uint32_t af = 131;
    std::map<uint32_t, StreamBuilder> streams;
    streams.emplace(af, MakeStream(af, seeds));
    const std::vector<PipelineBuffer> buffers = vh::test::RoundRobinBuffers(streams, 256 * 1024);
    BackupInChild(buffers, {af});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(af, dedup.group.copyId).size(), 2u) << "1 MB chunks";

    const Restored r = Restore(af);
    ExpectSame(SentTags(buffers, af), r, af);
    EXPECT_GE(r.chunkIds.size(), 2u);
}

// The archive files share chunks: those keep no chunk metadata index, and each restore
// passes over the other archive files' tags.
TEST_F(DedupRestore, FourMultiplexedArchiveFilesWithDelayedDatabaseReplies) {
    vh::site::DedupLatency latency;
    latency.fixedMs = 1;
    latency.jitterMs = 30;
    latency.seed = 31;
    vh::site::SetDedupLatency(*site, kEngineId, latency);
    // Every archive file shares some objects with the others, so that restores read
    // objects stored by another archive file.
    std::map<uint32_t, StreamBuilder> streams;
    const std::vector<uint32_t> afs = {141, 142, 143, 144};
    for (uint32_t af : afs) {
        std::vector<uint32_t> seeds;
        for (uint32_t i = 0; i < 18; ++i) seeds.push_back(i % 3 == 0 ? 500 + i : af * 100 + i);
        streams.emplace(af, MakeStream(af, seeds));
    }
    const std::vector<PipelineBuffer> buffers = ObjectWiseInterleaved(streams, 64 * 1024);
    BackupInChild(buffers, afs);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t af : afs) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        ExpectSame(SentTags(buffers, af), Restore(af), af);
    }
}

TEST_F(DedupRestore, CrcOfEveryRestoredTagStillVerifies) {
    site->SetHostAttribute(kClient, 0x200);   // CRC on media
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 20; ++i) seeds.push_back(i % 5 == 0 ? 1 : i);
    const uint32_t af = 151;
    std::map<uint32_t, StreamBuilder> streams;
    streams.emplace(af, MakeStream(af, seeds));
    const std::vector<PipelineBuffer> buffers = vh::test::RoundRobinBuffers(streams, 256 * 1024);
    BackupInChild(buffers, {af});
    ASSERT_FALSE(HasFatalFailure());

    const Restored r = Restore(af);
    ASSERT_EQ(0, r.rc) << r.text;
    size_t checked = 0;
    for (size_t i = 0; i < r.tags.size(); ++i) {
        if (r.tags[i].size() == static_cast<size_t>(kHdr)) continue;
        // The read path wrote the archive-file id at 80, beside the CRC word.
        EXPECT_EQ(af, TlLoadBE32(r.tags[i].data() + 80)) << "tag " << i;
        EXPECT_NE(0u, StoredTagCrc32(r.tags[i].data())) << "tag " << i;
        EXPECT_EQ(0, CalcAndCheckCrc32(r.tags[i].data(), nullptr, true)) << "tag " << i;
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}
