// Lost and damaged deduplicated data, end to end through the movers: a restore that
// meets a lost container fails and marks the copy it held bad; the next backup of the
// same data stores it anew, because a bad primary is never a duplicate; the first backup
// then restores through that copy as its alternate primary, unless looking for
// alternates is switched off. A container cut short inside an object fails the read as
// damaged data and marks that object's copy bad.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

constexpr int kAltPrimaryHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kJprLinkedDataNotFound = 0x2800007D;

struct Restored {
    int rc = 0;                  // 0: read to the end
    int error = 0;
    std::vector<std::vector<char>> tags;   // header and data of each tag
};

// Reads the archive file the mover is open on, as a host does: a header per Read, its
// data by the next.
Restored ReadAltPrimaryBack(DataMoverSingleInstancer& mover) {
    Restored out;
    if (vh::test::ReadTagsBack(mover, out.tags) != 0) out.rc = -1;
    out.error = mover.getErrorCode();
    return out;
}

// The data of every tag as sent, signature tags left out (the backup consumes them).
std::vector<std::string> SentData(const StreamBuilder& s) {
    std::vector<std::string> out;
    for (const auto& t : s.Tags())
        if (t.header.buf_type != PL_FS_SIGNATURE) out.emplace_back(t.data.begin(), t.data.end());
    return out;
}

std::vector<std::string> RestoredData(const Restored& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tags) out.emplace_back(t.begin() + kAltPrimaryHdr, t.end());
    return out;
}

class DedupAltPrimary : public vh::test::DedupMoverTest {
protected:
    // A whole backup of `s` as archive file `af`; the chunks the archive manager holds.
    std::vector<int64_t> Backup(const StreamBuilder& s, int af) { return BackUpArchiveFile(af, s); }

    Restored Restore(int af) {
        DataMoverSingleInstancer mover(true, false);
        Restored r;
        r.rc = -1;
        EXPECT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        if (mover.Open(Job().OpenParams(static_cast<uint32_t>(af))) != 0) {
            r.error = mover.getErrorCode();
            mover.Destroy(nullptr);
            return r;
        }
        r = ReadAltPrimaryBack(mover);
        mover.Destroy(nullptr);
        return r;
    }

    fs::path ChunkFolder(int64_t chunkId) {
        const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
        for (const auto& e : fs::recursive_directory_iterator(temp->folder()))
            if (e.is_directory() && e.path().filename() == name) return e.path();
        ADD_FAILURE() << "no folder of chunk " << chunkId;
        return fs::path();
    }

    // The links of a chunk's metadata file (host order), in order.
    std::vector<SILinkHdr> Links(int64_t chunkId) {
        const std::vector<char> meta = vh::test::ReadWholeFile(
            (ChunkFolder(chunkId) / SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId)))
                .string());
        std::vector<SILinkHdr> out;
        for (size_t pos = 0; pos + SI_LINK_UNIT_SIZE <= meta.size(); ++pos) {
            SILinkHdr l;
            if (std::memcmp(meta.data() + pos, "TAGHD01", 7) == 0 &&
                ParseLinkUnit(meta.data() + pos, SI_LINK_UNIT_SIZE, &l) == 0) {
                out.push_back(l);
                pos += SI_LINK_UNIT_SIZE - 1;
            }
        }
        return out;
    }

    bool ChunkMarkedBad(int64_t chunkId) {
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId))
            if (m.kind == "chunk" && m.value == static_cast<uint64_t>(chunkId)) return true;
        return false;
    }

    bool PrimaryMarkedBad(uint64_t primaryId) {
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId))
            if (m.kind == "primary" && m.value == primaryId) return true;
        return false;
    }

    bool PendingReason(int code) {
        for (const auto& p : site->PendingCauses(kJobId))
            if (p.code == code) return true;
        return false;
    }

    static StreamBuilder Stream(int af) {
        StreamBuilder s(static_cast<uint32_t>(af));
        s.FileHeader(0, 0, "a").DedupObject(30000, 1, 2).Text("between").DedupObject(70000, 2, 3);
        s.FileHeader(0, 0, "b").DedupObject(5000, 3).Data(1000, 9);
        return s;
    }
};

TEST_F(DedupAltPrimary, ALostContainerIsMarkedBadStoredAgainAndRestoredThroughTheAlternate) {
    const StreamBuilder first = Stream(41);
    const std::vector<int64_t> chunks = Backup(first, 41);
    ASSERT_EQ(1u, chunks.size());
    {
        const Restored r = Restore(41);
        ASSERT_EQ(0, r.rc) << "error " << r.error;
        EXPECT_EQ(SentData(first), RestoredData(r)) << "links come back as their objects' tags";
    }

    // The container goes missing.
    const std::vector<SILinkHdr> links = Links(chunks[0]);
    ASSERT_EQ(3u, links.size());
    std::set<uint32_t> containers;
    for (const SILinkHdr& l : links) containers.insert(static_cast<uint32_t>(l.Primary.ObjectOffset >> 32));
    for (uint32_t c : containers)
        ASSERT_TRUE(fs::remove(ChunkFolder(chunks[0]) / SingleInstancer_FS::GetSFileContainerName(c)));

    {
        const Restored r = Restore(41);
        EXPECT_EQ(-1, r.rc);
        EXPECT_TRUE(PrimaryMarkedBad(links[0].Primary.Id)) << "the copy that could not be read is recorded bad";
        EXPECT_FALSE(ChunkMarkedBad(chunks[0])) << "the chunk itself is not";
        EXPECT_TRUE(PendingReason(kJprLinkedDataNotFound));
    }
    const size_t primariesBefore = vh::site::DedupPrimaries(*site, kEngineId).size();

    // The same data again: stored anew, not linked to the bad copies.
    const StreamBuilder second = Stream(42);
    const std::vector<int64_t> chunks2 = Backup(second, 42);
    ASSERT_EQ(1u, chunks2.size());
    ASSERT_NE(chunks[0], chunks2[0]);
    EXPECT_EQ(primariesBefore + 3, vh::site::DedupPrimaries(*site, kEngineId).size());
    for (const SILinkHdr& l : Links(chunks2[0])) EXPECT_EQ(static_cast<uint64_t>(chunks2[0]), l.Primary.ChunkId);

    // The first backup restores through the new copies.
    vh::test::ClearCapturedLog();
    {
        const Restored r = Restore(41);
        ASSERT_EQ(0, r.rc) << "error " << r.error;
        EXPECT_EQ(SentData(first), RestoredData(r));
        for (const auto& t : r.tags)
            EXPECT_EQ(41u, vh::test::HostHeader(t.data()).afile_id) << "the restored archive file's own id";
        EXPECT_EQ(3u, vh::test::LogCount("Got [1] alternate primary records."));
    }
    // The second backup reads its own copies.
    {
        const Restored r = Restore(42);
        ASSERT_EQ(0, r.rc) << "error " << r.error;
        EXPECT_EQ(SentData(second), RestoredData(r));
    }

    // Without looking for alternates the first backup cannot be restored.
    SetSetting("DV2LookForAltPrimary", 0);
    vh::test::ClearCapturedLog();
    {
        const Restored r = Restore(41);
        EXPECT_EQ(-1, r.rc);
        EXPECT_FALSE(vh::test::LogContains("Talking to SIDB engine to get alternate records"));
    }
}

// A chunk whose files cannot be opened at all is marked bad as a chunk, reported with the
// volume it was read from. Only that chunk's objects go bad: the next backup still
// deduplicates against the other chunks of the volume and stores anew only what the bad
// chunk held. Streams of one to three objects, the bad chunk written first or last.
TEST_F(DedupAltPrimary, AChunkThatCannotBeOpenedMarksOnlyItsOwnObjectsBad) {
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, uint32_t>> bad, good;  // objects: size, seed
        bool badFirst;
    };
    const Case cases[] = {
        {"three objects lost, two kept", {{30000, 1}, {7000, 2}, {12000, 3}}, {{20000, 4}, {9000, 5}}, true},
        {"one object lost, three kept", {{5000, 6}}, {{40000, 7}, {3000, 8}, {15000, 9}}, false},
    };
    int af = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = [](int id, const std::vector<std::pair<size_t, uint32_t>>& objects) {
            StreamBuilder s(static_cast<uint32_t>(id));
            s.FileHeader(0, 0, "f" + std::to_string(id));
            for (const auto& o : objects) s.DedupObject(o.first, o.second);
            return s;
        };
        const int badAf = ++af, goodAf = ++af, againAf = ++af;
        std::vector<int64_t> badChunks, goodChunks;
        if (c.badFirst) {
            badChunks = Backup(stream(badAf, c.bad), badAf);
            goodChunks = Backup(stream(goodAf, c.good), goodAf);
        } else {
            goodChunks = Backup(stream(goodAf, c.good), goodAf);
            badChunks = Backup(stream(badAf, c.bad), badAf);
        }
        ASSERT_EQ(1u, badChunks.size());
        ASSERT_EQ(1u, goodChunks.size());
        const std::vector<SILinkHdr> goodLinks = Links(goodChunks[0]);
        ASSERT_EQ(c.good.size(), goodLinks.size());
        ASSERT_EQ(goodLinks[0].Primary.Vol, Links(badChunks[0])[0].Primary.Vol) << "both chunks on one volume";

        // The bad chunk's metadata file is lost: the chunk itself cannot be opened.
        ASSERT_TRUE(fs::remove(ChunkFolder(badChunks[0]) /
                               SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(badChunks[0]))));
        EXPECT_EQ(-1, Restore(badAf).rc);
        EXPECT_TRUE(ChunkMarkedBad(badChunks[0]));

        // Everything again, in one backup.
        std::vector<std::pair<size_t, uint32_t>> all = c.bad;
        all.insert(all.end(), c.good.begin(), c.good.end());
        const size_t primariesBefore = vh::site::DedupPrimaries(*site, kEngineId).size();
        const std::vector<int64_t> again = Backup(stream(againAf, all), againAf);
        ASSERT_EQ(1u, again.size());
        EXPECT_EQ(primariesBefore + c.bad.size(), vh::site::DedupPrimaries(*site, kEngineId).size())
            << "only the lost chunk's objects are stored anew";
        const std::vector<SILinkHdr> links = Links(again[0]);
        ASSERT_EQ(all.size(), links.size());
        for (size_t i = 0; i < links.size(); ++i) {
            EXPECT_EQ(static_cast<uint64_t>(i < c.bad.size() ? again[0] : goodChunks[0]), links[i].Primary.ChunkId)
                << "object " << i;
        }
        const Restored r = Restore(againAf);
        ASSERT_EQ(0, r.rc) << "error " << r.error;
        EXPECT_EQ(SentData(stream(againAf, all)), RestoredData(r));
    }
}

TEST_F(DedupAltPrimary, AContainerCutInsideAnObjectFailsAsDamagedDataAndMarksThatObjectsCopyBad) {
    const StreamBuilder s = Stream(41);
    const std::vector<int64_t> chunks = Backup(s, 41);
    ASSERT_EQ(1u, chunks.size());
    const std::vector<SILinkHdr> links = Links(chunks[0]);
    ASSERT_EQ(3u, links.size());
    // Cut inside the second object's data.
    const SILinkHdr& l = links[1];
    const fs::path container =
        ChunkFolder(chunks[0]) / SingleInstancer_FS::GetSFileContainerName(static_cast<uint32_t>(l.Primary.ObjectOffset >> 32));
    const uint64_t cut = (l.Primary.ObjectOffset & 0xFFFFFFFFu) + 2 * kAltPrimaryHdr + 1000;
    ASSERT_GT(fs::file_size(container), cut);
    fs::resize_file(container, cut);

    const Restored r = Restore(41);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(0x4b4, r.error);
    EXPECT_TRUE(PendingReason(kJprLinkedDataNotFound));
    EXPECT_TRUE(PrimaryMarkedBad(l.Primary.Id));
    EXPECT_FALSE(ChunkMarkedBad(chunks[0]));
    EXPECT_TRUE(vh::test::LogContains("as bad in DB"));
    // The first object came back whole before the cut.
    ASSERT_GE(r.tags.size(), 3u);
    EXPECT_EQ(SentData(s)[1], std::string(r.tags[1].begin() + kAltPrimaryHdr, r.tags[1].end()));
}

}  // namespace
