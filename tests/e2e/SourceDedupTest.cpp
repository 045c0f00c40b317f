// A client that deduplicates at its source, backed up and restored.
//
// An ordinary backup stores a set of objects. Then a client with its own view of the
// store backs up a stream that repeats some of them and brings new ones: before each
// object it asks the store's database itself. What the database holds the client does
// not send; it sends the database's answer (tag 0x142) or a finished link (tag 0x8D)
// instead. What is new it sends as data followed by the answer that the database
// inserted it. The restore of that archive file gives back every object's tags in its
// place, as if the client had sent them all, and the store holds the new objects once
// each, committed with their locations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/SourceDedupClient.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

constexpr int kSourceHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint32_t kStoredAf = 201;
constexpr uint32_t kSourceAf = 202;

size_t SizeOf(uint32_t seed) { return 9000 + (seed * 7919u) % 30000; }
size_t TagsOf(uint32_t seed) { return 1 + seed % 3; }

// One restored tag: header in host order and data.
struct Tag {
    _PIPE_LINE_TAG_HEADER header;
    std::vector<char> data;
};

class SourceDedupTest : public DedupMoverTest {
protected:
    // A stream of archive file `af` that references held object `seed` as the client
    // does: a finished link (0x8D) when `asLink`, else the database's answer (0x142)
    // alone; a plain tag after it. The client's answer in `a`.
    static StreamBuilder ReferenceStream(SourceDedupClient& client, uint32_t af, uint32_t seed, bool asLink,
                                         SourceAnswer& a) {
        StreamBuilder source(af);
        source.FileHeader(0, 0, "source");
        if (asLink) {
            a = client.Ask(SourceDedupClient::Run(SizeOf(seed), seed, TagsOf(seed)), af);
            SourceDedupClient::Link(source, a.primary, a.secondary);
        } else {
            a = client.Object(source, af, SizeOf(seed), seed, TagsOf(seed));
        }
        source.Data(200, 900);
        return source;
    }

    // Every tag of an archive file as a deduplicating reader returns it; empty and a
    // failure recorded when the restore fails.
    std::vector<Tag> Restore(uint32_t afId) {
        std::vector<Tag> out;
        DataMoverSingleInstancer mover(true, false);
        EXPECT_EQ(0, mover.Init(Params(false), nullptr));
        EXPECT_EQ(0, mover.Open(Job().OpenParams(afId))) << mover.getErrorString();
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + kSourceHdr);
        for (int guard = 0; guard < 100000; ++guard) {
            DMReadParams head;
            head.readTagHeader = true;
            head.physicalBytesToBeRead = kSourceHdr;
            if (mover.Read(buffer.data(), head, false) != 0 || head.physicalBytesRead < 0) {
                ADD_FAILURE() << "read of a tag header failed: " << mover.getErrorString();
                break;
            }
            if (head.physicalBytesRead == 0) break;
            Tag t;
            t.header = HostHeader(buffer.data());
            const int n = static_cast<int>(TagDataSize(t.header));
            if (n > 0) {
                DMReadParams data;
                data.readTagHeader = false;
                data.physicalBytesToBeRead = n;
                data.logicalBytesToBeRead = t.header.buf_type == PL_DATA ? static_cast<int>(t.header.buf_size) : 0;
                if (mover.Read(buffer.data() + kSourceHdr, data, false) != 0 || data.physicalBytesRead != n) {
                    ADD_FAILURE() << "read of tag data failed: " << mover.getErrorString();
                    break;
                }
                t.data.assign(buffer.begin() + kSourceHdr, buffer.begin() + kSourceHdr + n);
            }
            out.push_back(std::move(t));
        }
        mover.Destroy(nullptr);
        return out;
    }
};

TEST_F(SourceDedupTest, SourceDeduplicatedBackupRestoresAsIfEveryObjectWasSent) {
    // The store holds objects 1 to 8.
    StreamBuilder stored(kStoredAf);
    stored.FileHeader(0, 0, "stored");
    for (uint32_t seed = 1; seed <= 8; ++seed) stored.DedupObject(SizeOf(seed), seed, TagsOf(seed)).Data(300, seed);
    BackUpArchiveFile(static_cast<int>(kStoredAf), stored);
    ASSERT_EQ(8u, vh::site::DedupPrimaries(*site, kEngineId).size());

    // The client's stream: held objects as answers or links, new ones (20 to 23) as
    // data and an answer, a plain tag after each; `want` is what it stands for.
    SourceDedupClient client(kEngineId);
    StreamBuilder source(kSourceAf);
    StreamBuilder want(kSourceAf);
    source.FileHeader(0, 0, "source");
    want.FileHeader(0, 0, "source");
    const uint32_t seeds[] = {1, 20, 2, 7, 21, 3, 8, 22, 4, 23, 5, 6};
    size_t held = 0, sentAsLinks = 0;
    for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; ++i) {
        const uint32_t seed = seeds[i];
        const BuiltObject run = SourceDedupClient::Run(SizeOf(seed), seed, TagsOf(seed));
        if (seed == 7 || seed == 8) {
            // A held object the client links to itself.
            const SourceAnswer a = client.Ask(run, kSourceAf);
            ASSERT_EQ(0, a.rc);
            ASSERT_FALSE(a.inserted);
            SourceDedupClient::Link(source, a.primary, a.secondary);
            ++sentAsLinks;
        } else {
            const SourceAnswer a = client.Object(source, kSourceAf, SizeOf(seed), seed, TagsOf(seed));
            ASSERT_EQ(0, a.rc);
            EXPECT_EQ(seed >= 20, a.inserted) << "object " << seed;
            held += a.inserted ? 0 : 1;
        }
        StreamBuilder one;
        one.DedupObject(SizeOf(seed), seed, TagsOf(seed));
        for (size_t k = 0; k < run.tagCount; ++k) want.DedupData(one.Tags()[k].data);
        source.Data(200 + i, 900 + static_cast<uint32_t>(i));
        want.Data(200 + i, 900 + static_cast<uint32_t>(i));
    }
    source.FileHeader(0, 0, "end");
    want.FileHeader(0, 0, "end");
    EXPECT_EQ(6u, held);
    EXPECT_EQ(2u, sentAsLinks);
    EXPECT_LT(source.PhysicalSize(), want.PhysicalSize() / 2) << "the client sent most objects as references";

    BackUpArchiveFile(static_cast<int>(kSourceAf), source);
    ASSERT_FALSE(HasFailure());

    const std::vector<Tag> got = Restore(kSourceAf);
    ASSERT_EQ(want.Tags().size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("tag " + std::to_string(i));
        const BuiltTag& w = want.Tags()[i];
        EXPECT_EQ(w.header.buf_type, got[i].header.buf_type);
        EXPECT_EQ(w.header.buf_size, got[i].header.buf_size);
        EXPECT_EQ(kSourceAf, got[i].header.afile_id);
        EXPECT_TRUE(w.data == got[i].data);
    }

    // The new objects are stored once each and committed where their links point; the
    // archive file is as long as everything it stands for.
    const std::vector<vh::site::DedupPrimary> primaries = vh::site::DedupPrimaries(*site, kEngineId);
    ASSERT_EQ(12u, primaries.size());
    for (const vh::site::DedupPrimary& p : primaries) {
        EXPECT_TRUE(p.committed) << "primary " << p.record.Id;
        EXPECT_NE(0u, p.record.ObjectOffset);
    }
    int64_t physical = 0;
    for (const auto& c : site->ArchiveFileChunks(kSourceAf, dedup.group.copyId)) physical += c.physicalSize;
    EXPECT_EQ(static_cast<int64_t>(want.PhysicalSize()), physical);
}

// The container of held objects is gone from disk, and the client, which asked the
// database, links to one of them or answers that the database holds it: the mover has
// no bytes to store anew, so the backup fails instead of reporting success with a link
// to nothing, and the copy is marked bad, so that the client's next query takes the
// object as new.
TEST_F(SourceDedupTest, AClientReferenceToACopyWhoseContainerIsGoneFailsTheBackupAndMarksTheCopyBad) {
    StreamBuilder stored(kStoredAf);
    stored.FileHeader(0, 0, "stored");
    for (uint32_t seed = 1; seed <= 4; ++seed) stored.DedupObject(SizeOf(seed), seed, TagsOf(seed)).Data(300, seed);
    const std::vector<int64_t> chunks = BackUpArchiveFile(static_cast<int>(kStoredAf), stored);
    ASSERT_EQ(1u, chunks.size());
    SourceDedupClient client(kEngineId);
    const std::filesystem::path folder = DedupChunkFolder(temp->folder(), static_cast<uint64_t>(chunks[0]));
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("SFILE_CONTAINER_0", 0) == 0) std::filesystem::remove(e.path());

    const struct Case {
        const char* what;
        uint32_t af, seed;
        bool asLink;   // a finished link (0x8D); else the database's answer (0x142) alone
    } cases[] = {{"a link", kSourceAf, 3, true}, {"a held answer", kSourceAf + 1, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BuiltObject run = SourceDedupClient::Run(SizeOf(c.seed), c.seed, TagsOf(c.seed));
        SourceAnswer a;
        const StreamBuilder source = ReferenceStream(client, c.af, c.seed, c.asLink, a);
        ASSERT_EQ(0, a.rc);
        ASSERT_FALSE(a.inserted);

        RecordArchiveFiles({c.af});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = Job().CreateParams(c.af);
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        std::vector<PipelineBuffer> buffers;
        for (auto& bytes : source.Buffers(256 * 1024)) buffers.push_back({c.af, std::move(bytes)});
        const int sent = SendBuffers(mover, buffers);
        const int closed = sent == 0 ? mover.Close(static_cast<int>(c.af), nullptr) : sent;
        EXPECT_NE(0, closed) << "the backup reported success";
        EXPECT_THAT(std::string(mover.getErrorString()), testing::HasSubstr("is gone from disk"));
        mover.Destroy(nullptr);

        vh::site::DedupPrimary p;
        ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngineId, a.primary.Id, p));
        EXPECT_TRUE(p.bad);
        EXPECT_TRUE(client.Ask(run, c.af).inserted) << "the client's next query takes the object as new";
    }
}

// The store recorded with another digest than the one its objects were signed with
// (SHA512 here), and the client links to a held object or answers that the database
// holds it: the mover cannot prove the copy, but the copy is not to blame. The backup
// fails with the number that names the store's record and marks nothing bad; once the
// record is put right, the same reference backs up and restores.
TEST_F(SourceDedupTest, AClientReferenceUnderAWrongDigestRecordFailsTheBackupAndMarksNothingBad) {
    StreamBuilder stored(kStoredAf);
    stored.FileHeader(0, 0, "stored");
    for (uint32_t seed = 1; seed <= 4; ++seed) stored.DedupObject(SizeOf(seed), seed, TagsOf(seed)).Data(300, seed);
    BackUpArchiveFile(static_cast<int>(kStoredAf), stored);
    ASSERT_FALSE(HasFailure());
    SourceDedupClient client(kEngineId);

    const struct Case {
        const char* recorded;
        uint32_t af, seed;
        bool asLink;   // a finished link (0x8D); else the database's answer (0x142) alone
    } cases[] = {{"SHA256", kSourceAf, 3, true},
                 {"SHA3-512", kSourceAf + 2, 1, true},
                 {"SHA256", kSourceAf + 4, 4, false},
                 {"BLAKE2b512", kSourceAf + 6, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.asLink ? "a link" : "a held answer") + " under " + c.recorded);
        const BuiltObject run = SourceDedupClient::Run(SizeOf(c.seed), c.seed, TagsOf(c.seed));
        SourceAnswer a;
        const StreamBuilder source = ReferenceStream(client, c.af, c.seed, c.asLink, a);
        ASSERT_EQ(0, a.rc);
        ASSERT_FALSE(a.inserted);

        vh::site::SetDedupStoreDigest(*site, kEngineId, c.recorded);
        const BackupOutcome failed = TryBackUpArchiveFile(static_cast<int>(c.af), source);
        EXPECT_FALSE(failed.Ok()) << "the backup reported success";
        EXPECT_EQ(30083, failed.errorCode) << failed.Describe();
        EXPECT_THAT(failed.errorText, testing::HasSubstr(std::string("recorded as signing with ") + c.recorded));
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId))
            ADD_FAILURE() << "marked bad: " << m.kind << " " << m.value;

        vh::site::SetDedupStoreDigest(*site, kEngineId, "SHA512");
        SourceAnswer again;
        const BackupOutcome right = TryBackUpArchiveFile(
            static_cast<int>(c.af + 1), ReferenceStream(client, c.af + 1, c.seed, c.asLink, again));
        EXPECT_FALSE(again.inserted);
        EXPECT_EQ(a.primary.Id, again.primary.Id) << "the same copy";
        ASSERT_TRUE(right.Ok()) << right.Describe();
        const std::vector<Tag> got = Restore(c.af + 1);
        ASSERT_EQ(2 + run.tagCount, got.size()) << "the file header, the object's tags, the plain tag";
        StreamBuilder one;
        one.DedupObject(SizeOf(c.seed), c.seed, TagsOf(c.seed));
        for (size_t k = 0; k < run.tagCount; ++k) EXPECT_TRUE(one.Tags()[k].data == got[1 + k].data) << "tag " << k;
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
