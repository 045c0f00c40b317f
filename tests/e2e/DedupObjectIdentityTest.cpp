// Objects that are whole and well formed but are not the ones their links name. Two
// objects of one container swapped in place, or a container overwritten by another
// container of the same store whose objects have the same sizes, pass every check of
// form (framing, sizes, tag CRCs); only the links' signatures tell them apart. Both the
// restore of the backup that stored the objects (its own containers) and that of a later
// backup that reached them through links fail, naming the damaged container (relative to
// the site) and the chunk that holds it, never exit 0 with other bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestSize.h"

namespace fs = std::filesystem;
using vh::test::DedupRestored;
using vh::test::StreamBuilder;

namespace {

constexpr int kDamagedData = 0x4b4;
constexpr uint32_t kFirst = 201;   // stores every object
constexpr uint32_t kSecond = 202;  // links to them all

std::string ReadBytes(const fs::path& p, uint64_t at, uint64_t n) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    std::string s(static_cast<size_t>(n), '\0');
    f.read(&s[0], static_cast<std::streamsize>(n));
    return f.gcount() == static_cast<std::streamsize>(n) ? s : std::string();
}

void WriteBytes(const fs::path& p, uint64_t at, const std::string& bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << p;
}

// Runs the disaster-recovery reader's command line on the test's site; its exit status,
// its output in `log`.
int Drreader(const std::string& arguments, std::string& log) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command = "'" + tool + "' " + arguments + " > drreader.txt 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in("drreader.txt");
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DedupObjectIdentity : public vh::test::DedupMoverTest {
protected:
    // One mount path: the volume folder the disaster-recovery reader walks holds every
    // chunk.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPaths.resize(1);
        return spec;
    }

    // `drreader extract` of archive file `af` from the volume folder of the chunks.
    int Extract(uint32_t af, std::string& log) {
        int volume = 0;
        for (const vh::site::ChunkRecord& c : site->Chunks(dedup.group.copyId))
            if (c.phase == 2) volume = static_cast<int>(c.volumeId);
        std::remove("extracted.bin");
        return Drreader("extract --volume '" + VolumeFolder(volume) + "' --dedup --archive-file " + std::to_string(af) +
                            " --out extracted.bin",
                        log);
    }

    void SetUp() override {
        DedupMoverTest::SetUp();
        site->SetHostAttribute(kClient, 0x200);  // CRC on media: it does not tell objects apart
    }

    // `objects` objects of `size` bytes each in `tags` tags, a plain tag behind each.
    static StreamBuilder Stream(uint32_t af, size_t objects, size_t size, size_t tags) {
        StreamBuilder s(af);
        s.FileHeader(0, 0, "tree");
        for (size_t i = 0; i < objects; ++i) {
            s.DedupObject(size, static_cast<uint32_t>(i + 1), tags);
            s.Data(200, af * 1000 + static_cast<uint32_t>(i));
        }
        return s;
    }

    // A backup that must succeed, by a mover in cloud mode when `cloud`.
    void BackUp(uint32_t af, const StreamBuilder& s) {
        const vh::test::BackupOutcome out = TryBackUpArchiveFile(static_cast<int>(af), s, cloud);
        EXPECT_TRUE(out.Ok()) << out.Describe();
    }

    // The backup of kFirst, which stores every object; its objects by container in
    // `byContainer`, in container order.
    void BackUpFirst(int chunkMb, size_t objects, size_t size, size_t tags) {
        shape[0] = objects;
        shape[1] = size;
        shape[2] = tags;
        SetSetting("DMMBCHUNKSIZE", static_cast<uint64_t>(chunkMb));
        BackUp(kFirst, Stream(kFirst, objects, size, tags));
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
            if (p.committed) byContainer[ContainerOf(p.record)].push_back(p.record);
        for (auto& c : byContainer)
            std::sort(c.second.begin(), c.second.end(), [](const CPrimaryRecord& a, const CPrimaryRecord& b) {
                return a.ObjectOffset < b.ObjectOffset;
            });
    }

    // That backup, and the one of kSecond, which links to every object.
    void BackUpTwice(int chunkMb, size_t objects, size_t size, size_t tags) {
        BackUpFirst(chunkMb, objects, size, tags);
        BackUp(kSecond, Stream(kSecond, objects, size, tags));
        for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) {
            if (!p.committed) continue;
            EXPECT_EQ(kFirst, p.record.AFileId) << "the second backup only links";
        }
    }

    fs::path ContainerOf(const CPrimaryRecord& r) const {
        return vh::test::DedupChunkFolder(temp->folder(), r.ChunkId) /
               SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned>(r.ObjectOffset >> 32));
    }

    // Two containers of the same size (objects of one size and count), in backup order;
    // empty when there are none.
    std::vector<fs::path> SameSizeContainers() const {
        std::map<uintmax_t, std::vector<fs::path>> bySize;
        for (const auto& c : byContainer) bySize[fs::file_size(c.first)].push_back(c.first);
        for (const auto& s : bySize)
            if (s.second.size() >= 2) return {s.second[0], s.second[1]};
        return {};
    }

    std::string SiteRelative(const fs::path& p) const { return p.string().substr(temp->folder().size() + 1); }

    // The container of the stream's first object (the first a later backup links into
    // and a restore reads), in `byContainer`.
    std::map<fs::path, std::vector<CPrimaryRecord>>::const_iterator FirstContainer() const {
        return std::min_element(byContainer.begin(), byContainer.end(), [](const auto& a, const auto& b) {
            return std::make_pair(a.second.front().ChunkId, a.second.front().ObjectOffset) <
                   std::make_pair(b.second.front().ChunkId, b.second.front().ObjectOffset);
        });
    }

    // Objects `a` and `b` of `container` (of one size) swapped in place.
    static void SwapInPlace(const fs::path& container, const CPrimaryRecord& a, const CPrimaryRecord& b) {
        const uint64_t bytes = SIStoredObjectBytes(a);
        ASSERT_EQ(bytes, SIStoredObjectBytes(b));
        const std::string aBytes = ReadBytes(container, a.ObjectOffset & 0xFFFFFFFFull, bytes);
        const std::string bBytes = ReadBytes(container, b.ObjectOffset & 0xFFFFFFFFull, bytes);
        ASSERT_FALSE(aBytes.empty());
        ASSERT_NE(aBytes, bBytes);
        WriteBytes(container, a.ObjectOffset & 0xFFFFFFFFull, bBytes);
        WriteBytes(container, b.ObjectOffset & 0xFFFFFFFFull, aBytes);
    }

    // Both restores fail, naming `container` and chunk `chunkId`; every tag handed out
    // before the failure is the one the backup sent: no byte of a damaged object went out.
    void ExpectBothRestoresFail(const fs::path& container, uint64_t chunkId) {
        for (uint32_t af : {kFirst, kSecond}) {
            SCOPED_TRACE(af == kFirst ? "own containers" : "through links");
            const DedupRestored r =
                vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
            EXPECT_EQ(-1, r.rc) << "the restore reported success";
            ExpectHandedOutAsSent(af, r, false);
            EXPECT_EQ(kDamagedData, r.error) << r.text;
            EXPECT_NE(std::string::npos, r.text.find(SiteRelative(container) + " of chunk " + std::to_string(chunkId)))
                << r.text;
            EXPECT_EQ(std::string::npos, r.text.find(temp->folder())) << "names the file relative to the site: "
                                                                       << r.text;
            std::string log;
            EXPECT_EQ(1, Extract(af, log)) << log;
            EXPECT_NE(std::string::npos, log.find(SiteRelative(container) + " of chunk " + std::to_string(chunkId)))
                << log;
            EXPECT_FALSE(std::ifstream("extracted.bin").good()) << "drreader left the stream of a failed extract";
        }
    }

    // Every tag `r` holds is the tag the backup of `af` sent at its place, all of them when
    // `whole`. (Headers are compared by type: with CRC on media the write path keeps a CRC
    // word in each.)
    void ExpectHandedOutAsSent(uint32_t af, const DedupRestored& r, bool whole) {
        std::vector<vh::test::PipelineBuffer> buffers;
        for (auto& bytes : Stream(af, shape[0], shape[1], shape[2]).Buffers(256 * 1024))
            buffers.push_back({af, std::move(bytes)});
        const std::vector<std::vector<char>> sent = vh::test::SentDedupTags(buffers, af);
        if (whole) {
            ASSERT_EQ(sent.size(), r.tags.size());
        } else {
            ASSERT_LE(r.tags.size(), sent.size());
        }
        for (size_t i = 0; i < r.tags.size(); ++i) {
            ASSERT_EQ(std::string(sent[i].begin() + 32, sent[i].begin() + 36),
                      std::string(r.tags[i].begin() + 32, r.tags[i].begin() + 36))
                << "type of tag " << i << " of " << r.tags.size() << " handed out";
            ASSERT_TRUE(std::equal(sent[i].begin() + 96, sent[i].end(), r.tags[i].begin() + 96, r.tags[i].end()))
                << "tag " << i << " of " << r.tags.size() << " handed out holds other bytes than were backed up";
        }
    }

    size_t BadPrimaryMarks() {
        size_t n = 0;
        for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId)) n += m.kind == "primary" ? 1 : 0;
        return n;
    }

    // The physical offset of the stream's tag `builtIndex` in its archive file (the
    // signature tags stand for nothing there), and the index among the tags a restore
    // hands out.
    static int64_t OffsetOfTag(const StreamBuilder& s, size_t builtIndex, size_t& handedOut) {
        int64_t at = 0;
        handedOut = 0;
        for (size_t i = 0; i < builtIndex; ++i) {
            if (s.Tags()[i].header.buf_type == PL_FS_SIGNATURE) continue;
            at += static_cast<int64_t>(s.Tags()[i].PhysicalSize());
            ++handedOut;
        }
        return at;
    }

    // The tags `r` holds are the ones the backup of `af` sent from tag `first` on, all of
    // them.
    void ExpectSentFrom(uint32_t af, size_t first, const DedupRestored& r) {
        std::vector<vh::test::PipelineBuffer> buffers;
        for (auto& bytes : Stream(af, shape[0], shape[1], shape[2]).Buffers(256 * 1024))
            buffers.push_back({af, std::move(bytes)});
        const std::vector<std::vector<char>> sent = vh::test::SentDedupTags(buffers, af);
        ASSERT_EQ(sent.size() - first, r.tags.size());
        for (size_t i = 0; i < r.tags.size(); ++i)
            ASSERT_TRUE(std::equal(sent[first + i].begin() + 96, sent[first + i].end(), r.tags[i].begin() + 96,
                                   r.tags[i].end()))
                << "tag " << first + i << " holds other bytes than were backed up";
    }

    std::map<fs::path, std::vector<CPrimaryRecord>> byContainer;
    size_t shape[3] = {0, 0, 0};  // objects, bytes and tags of each object of the streams
    bool cloud = false;           // the store lies on cloud storage: movers in cloud mode
};

// ---------------------------------------------------------------------------------
// Objects in more tags than a reader takes whole (65,536): a backup writes them, so every
// read proves them as their bytes stream by, also those that take more than 2 MiB of
// data in 65,536 tags with their headers. A restore that seeks into one reads it again
// from its container and proves it there, and the check before a second backup links
// to them proves them too: no good copy is marked bad, none is stored anew.

struct ManyTagsCase {
    size_t tags;
    size_t bytes;  // of data: 2 MiB at most, as a link describes it
    size_t objects;
};

void PrintTo(const ManyTagsCase& c, std::ostream* os) { *os << c.tags << " tags, " << c.bytes << " bytes"; }

std::string ManyTagsName(const testing::TestParamInfo<ManyTagsCase>& info) {
    return std::to_string(info.param.tags) + "TagsOf" + std::to_string(info.param.bytes) + "Bytes" +
           std::to_string(info.param.objects) + "Objects";
}

class DedupManyTagObjects : public DedupObjectIdentity, public testing::WithParamInterface<ManyTagsCase> {};

// Slow (up to half a minute on a busy machine): every one of an object's 65,537 or more
// tags goes through the write path of two backups and the read path of the restores.
TEST_P(DedupManyTagObjects, RestoreAfterASeekAndAreLinkedByASecondBackup) {
    const ManyTagsCase c = GetParam();
    // A dedup block that holds such an object whole, with its tag headers.
    SetSetting("MaxAsyncDedupBufSize", 16u << 20);
    BackUpTwice(64, c.objects, c.bytes, c.tags);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(0u, BadPrimaryMarks()) << "the check before linking took a good copy for a damaged one";
    size_t stored = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) stored += p.committed ? 1 : 0;
    EXPECT_EQ(c.objects, stored) << "the second backup stored objects anew instead of linking to them";

    const StreamBuilder s = Stream(kFirst, c.objects, c.bytes, c.tags);
    for (uint32_t af : {kFirst, kSecond}) {
        // Into the middle of the first object (the rest of it, and the next ones read on
        // from there), and of the last one.
        std::vector<size_t> objects = {0};
        if (s.Objects().size() > 1) objects.push_back(s.Objects().size() - 1);
        for (size_t which : objects) {
            const vh::test::BuiltObject& o = s.Objects()[which];
            SCOPED_TRACE(std::string(af == kFirst ? "own containers" : "through links") + ", object " +
                         std::to_string(which));
            size_t first = 0;
            const int64_t offset = OffsetOfTag(s, o.firstTag + o.tagCount / 2, first);
            const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af), offset);
            EXPECT_EQ(0, r.rc) << r.text;
            ExpectSentFrom(af, first, r);
        }
    }
    EXPECT_EQ(0u, BadPrimaryMarks()) << "a restore marked a good copy bad";
}

INSTANTIATE_TEST_SUITE_P(Table, DedupManyTagObjects,
                         testing::Values(ManyTagsCase{0x10001, (2u << 20) - 100, 1}, ManyTagsCase{0x20000, 1u << 20, 1},
                                         ManyTagsCase{0x10001, 0x10001, 2}),
                         ManyTagsName);

// ---------------------------------------------------------------------------------
// A store recorded with another digest than the one its objects were signed with (the
// streams here are signed with SHA512): no read can prove them, so each fails with the
// number that says so, but none marks a good copy bad; once the record is put right,
// every read restores again.

struct RecordCase {
    const char* recorded;
    size_t tags;       // of each object: above 65,536 the objects are proven as they stream
    bool seek;         // into the middle of the first object
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.recorded << ", " << c.tags << " tags"; }

std::string RecordCaseName(const testing::TestParamInfo<RecordCase>& info) {
    std::string name = info.param.recorded;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + "_" + std::to_string(info.param.tags) + "Tags" + (info.param.seek ? "AfterASeek" : "");
}

class DedupWrongDigestRecord : public DedupObjectIdentity, public testing::WithParamInterface<RecordCase> {};

TEST_P(DedupWrongDigestRecord, FailsTheReadsButMarksNoGoodCopyBad) {
    const RecordCase c = GetParam();
    const size_t size = c.tags > 2 ? c.tags * 4 : 64 * 1024;
    // One object past the bound takes every path of two; under the sanitizers the second
    // only doubles the time.
    const size_t objects = c.tags > 2 ? vh::test::SizeFor<size_t>(2, 1) : 10;
    SetSetting("MaxAsyncDedupBufSize", 16u << 20);
    BackUpTwice(64, objects, size, c.tags);
    ASSERT_FALSE(HasFailure());
    vh::site::SetDedupStoreDigest(*site, kEngineId, c.recorded);
    const StreamBuilder s = Stream(kFirst, shape[0], shape[1], shape[2]);
    size_t first = 0;
    const int64_t offset = c.seek ? OffsetOfTag(s, s.Objects()[0].firstTag + c.tags / 2, first) : -1;
    for (uint32_t af : {kFirst, kSecond}) {
        SCOPED_TRACE(af == kFirst ? "own containers" : "through links");
        const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af), offset);
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ(30083, r.error) << r.text;
        EXPECT_NE(std::string::npos, r.text.find("its SHA512 digest does")) << r.text;
        EXPECT_NE(std::string::npos, r.text.find(std::string("recorded as signing with ") + c.recorded)) << r.text;
        const std::string meaning = MMS2BaseError::getErrorMeaning(r.error);
        EXPECT_NE(std::string::npos, meaning.find("digest")) << meaning;
        if (!c.seek) {
            std::string log;
            EXPECT_EQ(1, Extract(af, log)) << log;
        }
    }
    EXPECT_EQ(0u, BadPrimaryMarks()) << "a read under a wrong digest record marked a good copy bad";

    vh::site::SetDedupStoreDigest(*site, kEngineId, "SHA512");
    for (uint32_t af : {kFirst, kSecond}) {
        const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af), offset);
        EXPECT_EQ(0, r.rc) << r.text;
        ExpectSentFrom(af, first, r);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupWrongDigestRecord,
                         testing::Values(RecordCase{"SHA256", 2, false}, RecordCase{"SHA384", 2, false},
                                         RecordCase{"SHA3-512", 2, false}, RecordCase{"BLAKE2b512", 2, false},
                                         RecordCase{"SHA512-256", 2, true}, RecordCase{"SHA256", 0x10001, false},
                                         RecordCase{"SHA3-256", 0x10001, true}),
                         RecordCaseName);

// ---------------------------------------------------------------------------------
// A byte of an object's data changed under its tag's CRC: the CRC failure names the
// container that holds the object (relative to the site) and its chunk, as a failed
// signature does, through the backup's own containers, through links and in drreader.

struct CrcCase {
    size_t objects, size, tags;
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.objects << " objects of " << c.size << " bytes"; }

class DedupObjectCrcNamed : public DedupObjectIdentity, public testing::WithParamInterface<CrcCase> {};

TEST_P(DedupObjectCrcNamed, ByBothRestoresAndDrreader) {
    const CrcCase c = GetParam();
    // Past the bound of 65,536 tags one object takes every path of two; under the
    // sanitizers the second only doubles the time.
    const size_t objects = c.tags > 0x10000 ? vh::test::SizeFor<size_t>(c.objects, 1) : c.objects;
    SetSetting("MaxAsyncDedupBufSize", 16u << 20);
    BackUpTwice(64, objects, c.size, c.tags);
    ASSERT_FALSE(HasFailure());
    const auto victim = byContainer.begin();
    const CPrimaryRecord& object = victim->second.back();
    const uint64_t byte = (object.ObjectOffset & 0xFFFFFFFFull) + 2 * 96 + 1;
    const std::string was = ReadBytes(victim->first, byte, 1);
    ASSERT_EQ(1u, was.size());
    WriteBytes(victim->first, byte, std::string(1, static_cast<char>(was[0] ^ 0x40)));
    const std::string named = SiteRelative(victim->first) + " of chunk " + std::to_string(object.ChunkId);
    for (uint32_t af : {kFirst, kSecond}) {
        SCOPED_TRACE(af == kFirst ? "own containers" : "through links");
        const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ(30074, r.error) << r.text;
        EXPECT_NE(std::string::npos, r.text.find("CRC failure on the data")) << r.text;
        EXPECT_NE(std::string::npos, r.text.find(named)) << r.text;
        std::string log;
        EXPECT_EQ(1, Extract(af, log)) << log;
        EXPECT_NE(std::string::npos, log.find(named)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupObjectCrcNamed,
                         testing::Values(CrcCase{10, 64 * 1024, 2}, CrcCase{4, 1024 * 1024, 20},
                                         CrcCase{2, 0x10001 * 2, 0x10001}));

// ---------------------------------------------------------------------------------
// Two objects of one container swapped in place.

struct SwapCase {
    int chunkMb;
    size_t objects, size, tags;
    int which;  // 0 the first two objects of the container, 1 two in the middle, 2 the last two
};

std::string SwapCaseName(const testing::TestParamInfo<SwapCase>& info) {
    static const char* const kWhich[] = {"First", "Middle", "Last"};
    return std::to_string(info.param.chunkMb) + "MbChunks" + std::to_string(info.param.size / 1024) + "KiBObjects" +
           kWhich[info.param.which] + "Pair";
}

class DedupSwappedObjects : public DedupObjectIdentity, public testing::WithParamInterface<SwapCase> {};

TEST_P(DedupSwappedObjects, FailBothRestoresNamingTheContainer) {
    const SwapCase c = GetParam();
    BackUpTwice(c.chunkMb, c.objects, c.size, c.tags);
    ASSERT_FALSE(HasFailure());
    const auto most = std::max_element(byContainer.begin(), byContainer.end(), [](const auto& a, const auto& b) {
        return a.second.size() < b.second.size();
    });
    ASSERT_GE(most->second.size(), 3u) << "a container holds three objects or more";
    const std::vector<CPrimaryRecord>& objs = most->second;
    const size_t i = c.which == 0 ? 0 : c.which == 1 ? objs.size() / 2 - 1 : objs.size() - 2;
    const CPrimaryRecord& a = objs[i];
    const CPrimaryRecord& b = objs[i + 1];
    const uint64_t bytes = a.Size + 96ull * a.TagHdrs + 192;
    ASSERT_EQ(bytes, b.Size + 96ull * b.TagHdrs + 192);
    const std::string aBytes = ReadBytes(most->first, a.ObjectOffset & 0xFFFFFFFFull, bytes);
    const std::string bBytes = ReadBytes(most->first, b.ObjectOffset & 0xFFFFFFFFull, bytes);
    ASSERT_FALSE(aBytes.empty());
    ASSERT_NE(aBytes, bBytes);
    WriteBytes(most->first, a.ObjectOffset & 0xFFFFFFFFull, bBytes);
    WriteBytes(most->first, b.ObjectOffset & 0xFFFFFFFFull, aBytes);
    ASSERT_FALSE(HasFatalFailure());
    ExpectBothRestoresFail(most->first, a.ChunkId);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupSwappedObjects,
                         testing::Values(SwapCase{1, 40, 64 * 1024, 2, 0}, SwapCase{1, 40, 64 * 1024, 2, 1},
                                         SwapCase{1, 40, 64 * 1024, 2, 2}, SwapCase{4, 40, 64 * 1024, 3, 1},
                                         SwapCase{4, 8, 1024 * 1024, 20, 0}, SwapCase{4, 8, 1024 * 1024, 20, 2}),
                         SwapCaseName);

// ---------------------------------------------------------------------------------
// A container overwritten by another container of the store with objects of the same
// sizes: the framing and CRCs all hold.

class DedupReplacedContainer : public DedupObjectIdentity, public testing::WithParamInterface<int> {};

TEST_P(DedupReplacedContainer, FailsBothRestoresNamingTheContainer) {
    BackUpTwice(GetParam(), 40, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    // The later of two containers of the same size is copied over the earlier.
    const std::vector<fs::path> pair = SameSizeContainers();
    ASSERT_EQ(2u, pair.size()) << "two containers of the same size";
    const fs::path victim = pair[0];
    fs::copy_file(pair[1], victim, fs::copy_options::overwrite_existing);
    ExpectBothRestoresFail(victim, byContainer[victim].front().ChunkId);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupReplacedContainer, testing::Values(1, 2));

// ---------------------------------------------------------------------------------
// The check before a backup links to a held copy: a container cut short, cut in half or
// replaced by another container of the store. The copies it no longer holds whole, or
// holds other objects in place of, are marked bad and stored anew; the next backup then
// restores.

enum class Harm { CutBy200Bytes, CutInHalf, ReplacedByAnother };

std::string HarmName(const testing::TestParamInfo<std::tuple<Harm, int>>& info) {
    static const char* const kHarm[] = {"CutBy200Bytes", "CutInHalf", "ReplacedByAnother"};
    return std::string(kHarm[static_cast<int>(std::get<0>(info.param))]) + std::to_string(std::get<1>(info.param)) +
           "MbChunks";
}

class DedupHarmedHeldCopy : public DedupObjectIdentity,
                            public testing::WithParamInterface<std::tuple<Harm, int>> {};

TEST_P(DedupHarmedHeldCopy, TheNextBackupStoresTheObjectsAnewAndRestores) {
    const Harm harm = std::get<0>(GetParam());
    BackUpTwice(std::get<1>(GetParam()), 40, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    const std::vector<fs::path> pair = SameSizeContainers();
    ASSERT_EQ(2u, pair.size()) << "two containers of the same size";
    const fs::path victim = pair[0];
    const uintmax_t size = fs::file_size(victim);
    if (harm == Harm::CutBy200Bytes) fs::resize_file(victim, size - 200);
    if (harm == Harm::CutInHalf) fs::resize_file(victim, size / 2);
    if (harm == Harm::ReplacedByAnother) fs::copy_file(pair[1], victim, fs::copy_options::overwrite_existing);

    constexpr uint32_t kThird = 203;
    BackUpArchiveFile(static_cast<int>(kThird), Stream(kThird, 40, 64 * 1024, 2));
    ASSERT_FALSE(HasFailure());
    size_t anew = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
        if (p.committed && p.record.AFileId == kThird) ++anew;
    EXPECT_GE(anew, 1u) << "the harmed copies are stored anew";
    EXPECT_LE(anew, byContainer[victim].size()) << "only those of the harmed container";
    const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kThird));
    EXPECT_EQ(0, r.rc) << r.text;
    EXPECT_GT(r.tags.size(), 80u);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupHarmedHeldCopy,
                         testing::Combine(testing::Values(Harm::CutBy200Bytes, Harm::CutInHalf,
                                                          Harm::ReplacedByAnother),
                                          testing::Values(1, 2)),
                         HarmName);

// ---------------------------------------------------------------------------------
// drreader applies the restore's CRC rules to the chunk it reads: a tag whose CRC word
// was zeroed among tags that carry one fails, so damage under it cannot pass.

enum class CrcHarm { PlainTagPayload, FileHeaderPath };

class DedupDrCrcRules : public DedupObjectIdentity, public testing::WithParamInterface<CrcHarm> {};

TEST_P(DedupDrCrcRules, AZeroedCrcWordWithChangedBytesFailsTheExtract) {
    BackUpTwice(1, 20, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    std::string log;
    ASSERT_EQ(0, Extract(kFirst, log)) << log;
    // The first chunk of the first backup: its metadata file holds the file header and
    // the plain tags behind the first objects.
    int64_t first = -1;
    for (const vh::site::ChunkRecord& c : site->Chunks(dedup.group.copyId))
        if (c.phase == 2 && (first < 0 || c.id < first)) first = c.id;
    const fs::path meta = vh::test::DedupChunkFolder(temp->folder(), static_cast<uint64_t>(first)) /
                          ("CHUNK_META_DATA_" + std::to_string(first));
    std::string bytes;
    {
        std::ifstream in(meta, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::vector<char> payload = StreamBuilder::PatternBytes(200, kFirst * 1000);
    const size_t data = GetParam() == CrcHarm::PlainTagPayload
                            ? bytes.find(std::string(payload.begin(), payload.end()))
                            : bytes.find("tree");
    ASSERT_NE(std::string::npos, data);
    const size_t header = bytes.rfind(std::string("TAGHD01\0", 8), data);
    ASSERT_NE(std::string::npos, header);
    ASSERT_LT(data - header, 2048u);
    WriteBytes(meta, header + 84, std::string(4, '\0'));
    WriteBytes(meta, data + 1, std::string(1, static_cast<char>(bytes[data + 1] ^ 0x20)));
    ASSERT_FALSE(HasFatalFailure());
    // Read as a chunk committed before its metadata file was recorded, so that drreader
    // (which holds the chunk against the site's record) and the restore meet the damage.
    vh::test::ForgetChunkMetadataRecords(*site);
    EXPECT_EQ(1, Extract(kFirst, log)) << log;
    EXPECT_NE(std::string::npos, log.find("CRC")) << log;
    EXPECT_FALSE(std::ifstream("extracted.bin").good());
    EXPECT_EQ(-1, vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst)).rc)
        << "the restore's rule";
}

INSTANTIATE_TEST_SUITE_P(Table, DedupDrCrcRules, testing::Values(CrcHarm::PlainTagPayload, CrcHarm::FileHeaderPath));

// ---------------------------------------------------------------------------------
// A container cut short or gone: the failure names the container (relative to the site)
// and the chunk that holds it, not the chunk whose link led there.

enum class ContainerLoss { CutShort, Removed };

class DedupDamagedContainerNamed : public DedupObjectIdentity, public testing::WithParamInterface<ContainerLoss> {};

TEST_P(DedupDamagedContainerNamed, ByBothRestoresAndDrreader) {
    BackUpTwice(1, 40, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    const fs::path victim = byContainer.begin()->first;
    const uint64_t chunk = byContainer.begin()->second.front().ChunkId;
    if (GetParam() == ContainerLoss::CutShort) fs::resize_file(victim, fs::file_size(victim) - 200);
    if (GetParam() == ContainerLoss::Removed) fs::remove(victim);
    for (uint32_t af : {kFirst, kSecond}) {
        SCOPED_TRACE(af == kFirst ? "own containers" : "through links");
        const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
        EXPECT_EQ(-1, r.rc);
        EXPECT_NE(std::string::npos, r.text.find(SiteRelative(victim) + " of chunk " + std::to_string(chunk)))
            << r.text;
        std::string log;
        EXPECT_EQ(1, Extract(af, log)) << log;
        EXPECT_NE(std::string::npos, log.find(SiteRelative(victim) + " of chunk " + std::to_string(chunk))) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupDamagedContainerNamed, testing::Values(ContainerLoss::CutShort, ContainerLoss::Removed));

// An undamaged store restores both backups, checks and all.
TEST_F(DedupObjectIdentity, AnUndamagedStoreRestoresThroughOwnContainersAndLinks) {
    BackUpTwice(1, 40, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    for (uint32_t af : {kFirst, kSecond}) {
        const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
        EXPECT_EQ(0, r.rc) << r.text;
        EXPECT_GT(r.tags.size(), 80u);
        std::string log;
        EXPECT_EQ(0, Extract(af, log)) << log;
    }
}

// A store whose record keeps no digest cannot prove its objects: the restore refuses
// with a clear error rather than read them unchecked; one recorded as "none" reads them
// unchecked and says so in the log.
// The objects after the first of a chunk are read and proven ahead of the restore: each
// is handed out as it was backed up, through the archive file's own containers and
// through links into another backup's.
class DedupObjectsProvenAhead : public DedupObjectIdentity, public testing::WithParamInterface<SwapCase> {};

TEST_P(DedupObjectsProvenAhead, ComeBackAsSentWithMostObjectsReadAhead) {
    const SwapCase c = GetParam();
    BackUpTwice(c.chunkMb, c.objects, c.size, c.tags);
    ASSERT_FALSE(HasFailure());
    for (uint32_t af : {kFirst, kSecond}) {
        SCOPED_TRACE(af == kFirst ? "own containers" : "through links");
        DataMoverSingleInstancer mover(true, false);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        ASSERT_EQ(0, mover.Open(Job().OpenParams(af))) << mover.getErrorString();
        DedupRestored r;
        r.rc = vh::test::ReadTagsBack(mover, r.tags);
        const uint64_t ahead = mover.ObjectsProvenAheadForTest();
        mover.Destroy(nullptr);
        EXPECT_EQ(0, r.rc);
        ExpectHandedOutAsSent(af, r, true);
        // The first object of each chunk is read by the restore itself.
        EXPECT_GE(ahead + site->Chunks(dedup.group.copyId).size(), c.objects) << ahead << " objects read ahead";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupObjectsProvenAhead,
                         testing::Values(SwapCase{1, 40, 64 * 1024, 2, 0}, SwapCase{4, 40, 64 * 1024, 3, 0},
                                         SwapCase{4, 8, 1024 * 1024, 20, 0}, SwapCase{64, 30, 1024 * 1024, 17, 0},
                                         SwapCase{1, 200, 4 * 1024, 1, 0}),
                         SwapCaseName);

// ---------------------------------------------------------------------------------
// A backup links only to objects it has proven. The check before linking reads the first
// object of a container whole; the store's record of each container (what its writer left
// on disk, and the damage reads found since) says whether the container's other objects
// need the same proof before anything links to them.

constexpr uint32_t kAfter = 204;  // the backup after the harm
const char* const kEachObjectProven = "each object linked into it is read and proven first";

// The signatures (as the site writes them) of the committed primaries `af` stored.
std::set<std::string> StoredSignatures(vh::site::Site& site, uint32_t af) {
    std::set<std::string> out;
    for (const auto& p : vh::site::DedupPrimaries(site, vh::test::DedupMoverTest::kEngineId))
        if (p.committed && p.record.AFileId == af) out.insert(vh::site::DedupSignatureText(p.record.Signature));
    return out;
}

bool PrimaryBad(vh::site::Site& site, uint64_t id) {
    vh::site::DedupPrimary p;
    return vh::site::FindDedupPrimary(site, vh::test::DedupMoverTest::kEngineId, id, p) && p.bad;
}

// The container with the most objects, in `byContainer`.
const std::pair<const fs::path, std::vector<CPrimaryRecord>>& Fullest(
    const std::map<fs::path, std::vector<CPrimaryRecord>>& byContainer) {
    return *std::max_element(byContainer.begin(), byContainer.end(),
                             [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
}

// An untouched store: every container the first backup filled is recorded as it lies on
// disk, and the all-duplicate backup proves no object one by one.
TEST_F(DedupObjectIdentity, TheWriterRecordsEveryContainerAndAnUntouchedStoreIsLinkedWithoutProofPerObject) {
    vh::test::ClearCapturedLog();
    BackUpTwice(1, 40, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    const std::vector<SIDBContainerState> recorded = vh::site::DedupContainers(*site, kEngineId);
    for (const auto& c : byContainer) {
        const CPrimaryRecord& first = c.second.front();
        const auto it = std::find_if(recorded.begin(), recorded.end(), [&](const SIDBContainerState& r) {
            return r.ChunkId == first.ChunkId && r.Container == static_cast<uint32_t>(first.ObjectOffset >> 32);
        });
        ASSERT_NE(recorded.end(), it) << c.first;
        EXPECT_TRUE(it->Recorded);
        EXPECT_FALSE(it->Damaged);
        EXPECT_EQ(fs::file_size(c.first), it->Bytes) << c.first;
    }
    EXPECT_EQ(0u, vh::test::LogCount(kEachObjectProven));
}

// Objects of one container swapped in place (same framing, the container's first object
// untouched): the next backup of the same data stores them anew, marks the swapped
// copies bad and restores.
class DedupSwappedHeld : public DedupObjectIdentity {
protected:
    // Two backups of the same data, a pair of objects of the fullest container swapped
    // in place (`c.which`), the next backup: it stores those two anew (and only them),
    // marks the swapped copies bad, proves objects one by one in the changed container
    // only, or in every container it links into when `everyContainerProven`, and
    // restores.
    void SwapAPairAndBackUpAgain(const SwapCase& c, bool everyContainerProven) {
        BackUpTwice(c.chunkMb, c.objects, c.size, c.tags);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(0u, BadPrimaryMarks()) << "the all-duplicate backup took a good copy for a damaged one";
        const auto& most = Fullest(byContainer);
        ASSERT_GE(most.second.size(), 3u) << "a container holds three objects or more";
        const std::vector<CPrimaryRecord>& objs = most.second;
        // The second and third object, two in the middle, or the last two.
        const size_t i = c.which == 0 ? 1 : c.which == 1 ? objs.size() / 2 : objs.size() - 2;
        const CPrimaryRecord a = objs[i];
        const CPrimaryRecord b = objs[i + 1];
        SwapInPlace(most.first, a, b);
        ASSERT_FALSE(HasFatalFailure());

        vh::test::ClearCapturedLog();
        BackUp(kAfter, Stream(kAfter, c.objects, c.size, c.tags));
        ASSERT_FALSE(HasFailure());
        const std::set<std::string> anew = StoredSignatures(*site, kAfter);
        EXPECT_EQ(1u, anew.count(vh::site::DedupSignatureText(a.Signature))) << "object " << i << " stored anew";
        EXPECT_EQ(1u, anew.count(vh::site::DedupSignatureText(b.Signature))) << "object " << i + 1 << " stored anew";
        EXPECT_EQ(2u, anew.size()) << "only the swapped objects are stored anew";
        EXPECT_TRUE(PrimaryBad(*site, a.Id));
        EXPECT_TRUE(PrimaryBad(*site, b.Id));
        EXPECT_EQ(everyContainerProven ? byContainer.size() : 1u, vh::test::LogCount(kEachObjectProven))
            << "containers proven object by object";
        const DedupRestored r =
            vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kAfter), -1, cloud);
        EXPECT_EQ(0, r.rc) << r.text;
        ExpectHandedOutAsSent(kAfter, r, true);
    }
};

class DedupSwappedHeldObjects : public DedupSwappedHeld, public testing::WithParamInterface<SwapCase> {};

// On plain files only the container that changed is proven object by object.
TEST_P(DedupSwappedHeldObjects, AreStoredAnewByTheNextBackup) { SwapAPairAndBackUpAgain(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(Table, DedupSwappedHeldObjects,
                         testing::Values(SwapCase{1, 40, 64 * 1024, 2, 0}, SwapCase{1, 40, 64 * 1024, 2, 2},
                                         SwapCase{4, 40, 64 * 1024, 3, 1}, SwapCase{4, 9, 1024 * 1024, 17, 0},
                                         SwapCase{4, 9, 1024 * 1024, 17, 2}, SwapCase{1, 300, 3000, 1, 0},
                                         SwapCase{1, 300, 3000, 1, 1}),
                         SwapCaseName);

// Containers copied in place, as a copy of the whole site with `cp -a` leaves every one
// of them (the same bytes and modification time, another inode and change time): the
// next backup finds them changed since their writer recorded them and proves each of
// their objects once; a container all of whose objects pass has its record renewed, so
// the backups after it link to it without that proof again. Nothing is stored anew,
// nothing marked bad, and every backup restores. Rows: object shapes and chunk sizes,
// every container copied or only the fullest.
struct CopiedCase {
    int chunkMb;
    size_t objects, size, tags;
    bool everyContainer;
};

std::string CopiedCaseName(const testing::TestParamInfo<CopiedCase>& info) {
    const CopiedCase& c = info.param;
    return std::to_string(c.chunkMb) + "MbChunks" + std::to_string(c.objects) + "ObjectsOf" + std::to_string(c.size) +
           "Bytes" + (c.everyContainer ? "EveryContainer" : "FullestContainer");
}

void PrintTo(const CopiedCase& c, std::ostream* os) { *os << CopiedCaseName({c, 0}); }

class DedupCopiedContainers : public DedupObjectIdentity, public testing::WithParamInterface<CopiedCase> {
protected:
    // A copy of `p` with its modification time put in its place.
    static void CopyInPlace(const fs::path& p) {
        const fs::path copy = p.string() + ".copy";
        fs::copy_file(p, copy);
        fs::last_write_time(copy, fs::last_write_time(p));
        fs::rename(copy, p);
    }
};

TEST_P(DedupCopiedContainers, AreProvenOnceAndThenLinkedAsRecorded) {
    const CopiedCase c = GetParam();
    BackUpFirst(c.chunkMb, c.objects, c.size, c.tags);
    ASSERT_FALSE(HasFailure());
    std::vector<fs::path> copied;
    if (c.everyContainer) {
        for (const auto& k : byContainer) copied.push_back(k.first);
    } else {
        copied.push_back(Fullest(byContainer).first);
    }
    for (const fs::path& p : copied) CopyInPlace(p);

    constexpr uint32_t kThird = 203;
    vh::test::ClearCapturedLog();
    BackUp(kSecond, Stream(kSecond, c.objects, c.size, c.tags));
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(StoredSignatures(*site, kSecond).empty()) << "a copied container's objects were stored anew";
    const std::vector<SIDBContainerState> recorded = vh::site::DedupContainers(*site, kEngineId);
    for (const fs::path& p : copied) {
        const CPrimaryRecord& first = byContainer[p].front();
        const auto it = std::find_if(recorded.begin(), recorded.end(), [&](const SIDBContainerState& r) {
            return r.ChunkId == first.ChunkId && r.Container == static_cast<uint32_t>(first.ObjectOffset >> 32);
        });
        ASSERT_NE(recorded.end(), it) << p;
        struct stat st;
        ASSERT_EQ(0, ::stat(p.c_str(), &st));
        EXPECT_EQ(static_cast<uint64_t>(st.st_ino), it->Inode) << p << ": the record is the copy's";
        EXPECT_FALSE(it->Damaged) << p;
    }

    vh::test::ClearCapturedLog();
    BackUp(kThird, Stream(kThird, c.objects, c.size, c.tags));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(0u, vh::test::LogCount(kEachObjectProven)) << "a container proven whole is proven again";
    EXPECT_TRUE(StoredSignatures(*site, kThird).empty());
    EXPECT_EQ(0u, BadPrimaryMarks());
    for (uint32_t af : {kFirst, kSecond, kThird}) {
        const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
        EXPECT_EQ(0, r.rc) << r.text;
        ExpectHandedOutAsSent(af, r, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupCopiedContainers,
                         testing::Values(CopiedCase{1, 40, 64 * 1024, 2, true}, CopiedCase{1, 40, 64 * 1024, 2, false},
                                         CopiedCase{4, 9, 1024 * 1024, 17, true},
                                         CopiedCase{1, 300, 3000, 1, true}, CopiedCase{64, 30, 1024 * 1024, 17, false}),
                         CopiedCaseName);

// A held container overwritten by another container of the store whose objects lie at
// other offsets: the first object linked to fails its framing, and none of the
// container's other objects is linked to unproven: every one of them is marked bad and
// stored anew, and the backup restores.
struct OverwriteCase {
    int chunkMb;
    bool earlierOverLater;  // the earlier chunk's container copied over the later one's
};

std::string OverwriteCaseName(const testing::TestParamInfo<OverwriteCase>& info) {
    return std::to_string(info.param.chunkMb) + "MbChunks" +
           (info.param.earlierOverLater ? "EarlierOverLater" : "LaterOverEarlier");
}

void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << OverwriteCaseName({c, 0}); }

class DedupOverwrittenHeldContainer : public DedupObjectIdentity, public testing::WithParamInterface<OverwriteCase> {
protected:
    // Objects of many sizes (2 to 60 KiB, one or two tags), so that no two containers
    // frame their objects at the same offsets.
    static StreamBuilder Varied(uint32_t af) {
        StreamBuilder s(af);
        s.FileHeader(0, 0, "tree");
        for (uint32_t i = 0; i < 120; ++i) s.DedupObject(2048 + (i * 7919u) % 59000u, i + 1, 1 + i % 2);
        return s;
    }
};

TEST_P(DedupOverwrittenHeldContainer, HasNoObjectLinkedUnproven) {
    const OverwriteCase c = GetParam();
    SetSetting("DMMBCHUNKSIZE", static_cast<uint64_t>(c.chunkMb));
    BackUpArchiveFile(static_cast<int>(kFirst), Varied(kFirst));
    BackUpArchiveFile(static_cast<int>(kSecond), Varied(kSecond));
    ASSERT_FALSE(HasFailure());
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId))
        if (p.committed) byContainer[ContainerOf(p.record)].push_back(p.record);
    ASSERT_GE(byContainer.size(), 2u);
    auto earlier = byContainer.begin();
    auto later = std::next(earlier);
    ASSERT_NE(fs::file_size(earlier->first), fs::file_size(later->first));
    const fs::path victim = c.earlierOverLater ? later->first : earlier->first;
    fs::copy_file(c.earlierOverLater ? earlier->first : later->first, victim, fs::copy_options::overwrite_existing);

    vh::test::ClearCapturedLog();
    const uint32_t third = kAfter;
    BackUpArchiveFile(static_cast<int>(third), Varied(third));
    ASSERT_FALSE(HasFailure());
    for (const CPrimaryRecord& p : byContainer[victim])
        EXPECT_TRUE(PrimaryBad(*site, p.Id)) << "object " << p.Object << " of the overwritten container";
    EXPECT_EQ(byContainer[victim].size(), StoredSignatures(*site, third).size()) << "stored anew";
    EXPECT_EQ(1u, vh::test::LogCount(kEachObjectProven));
    const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(third));
    EXPECT_EQ(0, r.rc) << r.text;
    EXPECT_GT(r.tags.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupOverwrittenHeldContainer,
                         testing::Values(OverwriteCase{1, false}, OverwriteCase{1, true}, OverwriteCase{2, false}),
                         OverwriteCaseName);

// Every object of a container but the first replaced by the one after it (framing and
// sizes hold): the restore of the backup that stored them fails at the first of them.
// That damage is remembered for the container, not only for the object met: the next
// backup stores every damaged object anew and restores; and the backup that failed then
// restores through those fresh copies (its alternate primaries). Rows where the record of
// the container was taken again after the damage stand for damage below the file system
// (nothing about the file changed): only the read's finding tells.
struct DamageCase {
    int chunkMb;
    size_t objects, size, tags;
    bool recordRetaken;
};

std::string DamageCaseName(const testing::TestParamInfo<DamageCase>& info) {
    return std::to_string(info.param.chunkMb) + "MbChunks" + std::to_string(info.param.objects) + "Objects" +
           std::to_string(info.param.size) + "Bytes" + (info.param.recordRetaken ? "RecordRetaken" : "FileChanged");
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << DamageCaseName({c, 0}); }

class DedupDamageRemembered : public DedupObjectIdentity, public testing::WithParamInterface<DamageCase> {
protected:
    // The first backup, its fullest container damaged, the failed restore, the backup
    // after it. The damaged primaries in `damaged`.
    void DamageRestoreAndBackUpAgain() {
        const DamageCase c = GetParam();
        // A dedup block that holds an object of more than 65,536 tags whole.
        if (c.tags > 0x10000) SetSetting("MaxAsyncDedupBufSize", 16u << 20);
        BackUpFirst(c.chunkMb, c.objects, c.size, c.tags);
        ASSERT_FALSE(HasFailure());
        const auto& most = Fullest(byContainer);
        const std::vector<CPrimaryRecord>& objs = most.second;
        ASSERT_GE(objs.size(), 3u);
        const uint64_t bytes = SIStoredObjectBytes(objs[0]);
        std::vector<std::string> was;
        for (const CPrimaryRecord& o : objs) was.push_back(ReadBytes(most.first, o.ObjectOffset & 0xFFFFFFFFull, bytes));
        for (size_t k = 1; k < objs.size(); ++k) {
            WriteBytes(most.first, objs[k].ObjectOffset & 0xFFFFFFFFull, was[k + 1 < objs.size() ? k + 1 : 1]);
            damaged.push_back(objs[k]);
        }
        ASSERT_FALSE(HasFatalFailure());
        if (c.recordRetaken) {
            struct stat st;
            ASSERT_EQ(0, ::stat(most.first.c_str(), &st));
            site->db().Exec("UPDATE sidb_containers SET bytes = ?, inode = ?, mtime_ns = ?, ctime_ns = ? WHERE "
                            "engine_id = ? AND chunk_id = ? AND container = ?",
                            {static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
                             st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                             st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, kEngineId, objs[0].ChunkId,
                             static_cast<uint32_t>(objs[0].ObjectOffset >> 32)});
        }
        const DedupRestored failed = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
        ASSERT_EQ(-1, failed.rc) << "the damage is found";
        BackUpArchiveFile(static_cast<int>(kSecond), Stream(kSecond, c.objects, c.size, c.tags));
    }

    std::vector<CPrimaryRecord> damaged;
};

TEST_P(DedupDamageRemembered, TheNextBackupStoresEveryDamagedObjectAnewAndRestores) {
    DamageRestoreAndBackUpAgain();
    ASSERT_FALSE(HasFailure());
    const std::set<std::string> anew = StoredSignatures(*site, kSecond);
    for (const CPrimaryRecord& p : damaged) {
        EXPECT_EQ(1u, anew.count(vh::site::DedupSignatureText(p.Signature))) << "object " << p.Object;
        EXPECT_TRUE(PrimaryBad(*site, p.Id)) << "object " << p.Object;
    }
    const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kSecond));
    EXPECT_EQ(0, r.rc) << r.text;
    ExpectHandedOutAsSent(kSecond, r, true);
}

TEST_P(DedupDamageRemembered, TheFailedBackupRestoresThroughTheFreshCopies) {
    DamageRestoreAndBackUpAgain();
    ASSERT_FALSE(HasFailure());
    vh::test::ClearCapturedLog();
    const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
    EXPECT_EQ(0, r.rc) << r.text;
    ExpectHandedOutAsSent(kFirst, r, true);
    EXPECT_EQ(damaged.size(), vh::test::LogCount(", whose object failed its proof")) << "one alternate per damaged object";

    // Without looking for alternates it fails as before, and nothing of a damaged object
    // goes out.
    SetSetting("DV2LookForAltPrimary", 0);
    const DedupRestored off = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
    EXPECT_EQ(-1, off.rc);
    ExpectHandedOutAsSent(kFirst, off, false);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupDamageRemembered,
                         testing::Values(DamageCase{4, 9, 1024 * 1024, 17, false},
                                         DamageCase{4, 9, 1024 * 1024, 17, true},
                                         DamageCase{1, 200, 3000, 1, false}, DamageCase{1, 200, 3000, 1, true},
                                         DamageCase{1, 40, 64 * 1024, 2, true},
                                         // Objects past the bytes read whole.
                                         DamageCase{64, 3, 0x10800 * 29, 0x10800, false}),
                         DamageCaseName);

// ---------------------------------------------------------------------------------
// One byte of an object's data changed on disk (its tag's CRC then fails), and the next
// backup of the same data, which finds the change before it links, stores the object
// anew. The restore of the backup that stored it first reads that fresh copy (its
// alternate primary) in place of the damaged one, which it marks bad, and hands out
// every byte as it was backed up; both backups restore. Rows: the object whose byte is
// changed (the container's first, one in the middle, its last), where in its data (the
// first data byte, one in its middle tag, its last data byte), objects of one and of
// many tags, one and several objects per chunk.

enum class CrcDamageAt { FirstDataByte, MiddleTag, LastDataByte };

struct CrcDamageCase {
    int chunkMb;
    size_t objects, size, tags;
    int which;  // 0 the container's first object, 1 one in the middle, 2 its last
    CrcDamageAt at;
};

std::string CrcDamageCaseName(const testing::TestParamInfo<CrcDamageCase>& info) {
    static const char* const kWhich[] = {"First", "Middle", "Last"};
    static const char* const kAt[] = {"FirstDataByte", "MiddleTag", "LastDataByte"};
    const CrcDamageCase& c = info.param;
    return std::to_string(c.chunkMb) + "MbChunks" + std::to_string(c.size) + "BytesIn" + std::to_string(c.tags) +
           "Tags" + kWhich[c.which] + "Object" + kAt[static_cast<int>(c.at)];
}

void PrintTo(const CrcDamageCase& c, std::ostream* os) { *os << CrcDamageCaseName({c, 0}); }

class DedupCrcDamagedCopy : public DedupObjectIdentity, public testing::WithParamInterface<CrcDamageCase> {
protected:
    // The offset in its container of the byte `at` of the data of object `p`: its tags
    // are walked from the container's bytes.
    static uint64_t DataByte(const fs::path& container, const CPrimaryRecord& p, CrcDamageAt at) {
        const uint64_t start = p.ObjectOffset & 0xFFFFFFFFull;
        const std::string bytes = ReadBytes(container, start, SIStoredObjectBytes(p));
        std::vector<std::pair<uint64_t, uint64_t>> data;  // [from, to) of each tag's data
        for (uint64_t pos = kTagHdr; pos + kTagHdr < bytes.size();) {
            const uint64_t n = TagDataSizeNBO(bytes.data() + pos);
            if (n != 0) data.push_back({pos + kTagHdr, pos + kTagHdr + n});
            pos += kTagHdr + n;
        }
        if (data.empty()) return 0;
        if (at == CrcDamageAt::FirstDataByte) return start + data.front().first;
        if (at == CrcDamageAt::LastDataByte) return start + data.back().second - 1;
        const auto& mid = data[data.size() / 2];
        return start + (mid.first + mid.second) / 2;
    }
    static constexpr uint64_t kTagHdr = PIPE_LINE_TAG_HEADER_SIZE;
};

TEST_P(DedupCrcDamagedCopy, TheFirstBackupRestoresThroughTheCopyTheNextOneStored) {
    const CrcDamageCase c = GetParam();
    SetSetting("MaxAsyncDedupBufSize", 16u << 20);
    // Objects past 65,536 tags are read tag by tag: one of them takes every path of
    // more, and under the sanitizers one is run.
    const size_t objects = c.tags > 0x10000 ? vh::test::SizeFor<size_t>(c.objects, 1) : c.objects;
    BackUpFirst(c.chunkMb, objects, c.size, c.tags);
    ASSERT_FALSE(HasFailure());
    const auto& most = Fullest(byContainer);
    const std::vector<CPrimaryRecord>& objs = most.second;
    ASSERT_GE(objs.size(), c.which == 0 ? 1u : 3u);
    const CPrimaryRecord victim = objs[c.which == 0 ? 0 : c.which == 1 ? objs.size() / 2 : objs.size() - 1];
    const uint64_t byte = DataByte(most.first, victim, c.at);
    ASSERT_NE(0u, byte);
    const std::string was = ReadBytes(most.first, byte, 1);
    ASSERT_EQ(1u, was.size());
    WriteBytes(most.first, byte, std::string(1, static_cast<char>(was[0] ^ 0x10)));
    ASSERT_FALSE(HasFatalFailure());

    BackUp(kAfter, Stream(kAfter, objects, c.size, c.tags));
    ASSERT_FALSE(HasFailure());
    const std::set<std::string> anew = StoredSignatures(*site, kAfter);
    EXPECT_EQ(1u, anew.count(vh::site::DedupSignatureText(victim.Signature))) << "the damaged object stored anew";

    vh::test::ClearCapturedLog();
    const DedupRestored first = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
    EXPECT_EQ(0, first.rc) << first.text;
    ExpectHandedOutAsSent(kFirst, first, true);
    EXPECT_EQ(1u, vh::test::LogCount(", whose object failed its proof")) << "one alternate read";
    EXPECT_TRUE(PrimaryBad(*site, victim.Id)) << "the damaged copy is marked bad";
    const DedupRestored after = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kAfter));
    EXPECT_EQ(0, after.rc) << after.text;
    ExpectHandedOutAsSent(kAfter, after, true);
    // Read again, the damaged copy is passed over from the start.
    const DedupRestored again = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
    EXPECT_EQ(0, again.rc) << again.text;
    ExpectHandedOutAsSent(kFirst, again, true);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupCrcDamagedCopy,
                         testing::Values(CrcDamageCase{1, 40, 64 * 1024, 2, 0, CrcDamageAt::FirstDataByte},
                                         CrcDamageCase{1, 40, 64 * 1024, 2, 1, CrcDamageAt::LastDataByte},
                                         CrcDamageCase{1, 40, 64 * 1024, 2, 2, CrcDamageAt::MiddleTag},
                                         CrcDamageCase{1, 300, 3000, 1, 0, CrcDamageAt::LastDataByte},
                                         CrcDamageCase{1, 300, 3000, 1, 1, CrcDamageAt::FirstDataByte},
                                         CrcDamageCase{4, 9, 1024 * 1024, 17, 0, CrcDamageAt::MiddleTag},
                                         CrcDamageCase{4, 9, 1024 * 1024, 17, 2, CrcDamageAt::FirstDataByte},
                                         CrcDamageCase{4, 9, 1024 * 1024, 17, 1, CrcDamageAt::LastDataByte},
                                         CrcDamageCase{64, 30, 1024 * 1024, 17, 1, CrcDamageAt::MiddleTag},
                                         // Past the bytes an object is read whole in.
                                         CrcDamageCase{64, 2, 0x10800 * 29, 0x10800, 0, CrcDamageAt::FirstDataByte},
                                         CrcDamageCase{64, 1, 0x10800 * 29, 0x10800, 0, CrcDamageAt::MiddleTag},
                                         CrcDamageCase{64, 1, 0x18000 * 8, 0x18000, 0, CrcDamageAt::LastDataByte}),
                         CrcDamageCaseName);

// ---------------------------------------------------------------------------------
// The check before linking under a store recorded with another digest than the one its
// objects were signed with (the streams are signed with SHA512): the held copies cannot
// be proven, but neither they nor their containers are to blame. The backup fails with
// the number that names the store's record; no good copy is marked bad and no container
// damaged (copies that are not their objects still are), and once the record is put
// right a backup links to the same copies. Rows: the container the backup links into
// first as recorded (its first object's check meets the record), changed since (every
// object of it is to be proven), and with its first two objects swapped (they fail on
// their own; the third object's proof meets the record).

enum class HeldAs { Recorded, Changed, FirstPairSwapped };

using HeldRecordCase = std::tuple<const char*, HeldAs>;

std::string HeldRecordCaseName(const testing::TestParamInfo<HeldRecordCase>& info) {
    static const char* const kHeld[] = {"AsRecorded", "Changed", "FirstPairSwapped"};
    std::string name = std::get<0>(info.param);
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + "_" + kHeld[static_cast<int>(std::get<1>(info.param))];
}

class DedupWrongDigestRecordAtBackup : public DedupObjectIdentity,
                                       public testing::WithParamInterface<HeldRecordCase> {};

TEST_P(DedupWrongDigestRecordAtBackup, FailsTheBackupButMarksNoGoodCopyBad) {
    const char* const recorded = std::get<0>(GetParam());
    const HeldAs held = std::get<1>(GetParam());
    BackUpTwice(1, 40, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    const auto first = FirstContainer();
    const std::vector<CPrimaryRecord>& objs = first->second;
    ASSERT_GE(objs.size(), 3u);
    std::set<uint64_t> notTheirObjects;
    if (held == HeldAs::Changed)
        fs::last_write_time(first->first, fs::last_write_time(first->first) - std::chrono::hours(1));
    if (held == HeldAs::FirstPairSwapped) {
        SwapInPlace(first->first, objs[0], objs[1]);
        notTheirObjects = {objs[0].Id, objs[1].Id};
    }
    ASSERT_FALSE(HasFatalFailure());

    vh::site::SetDedupStoreDigest(*site, kEngineId, recorded);
    const vh::test::BackupOutcome failed = TryBackUpArchiveFile(static_cast<int>(kAfter), Stream(kAfter, 40, 64 * 1024, 2));
    EXPECT_FALSE(failed.Ok()) << "a backup that can prove no held copy reported success";
    EXPECT_EQ(30083, failed.errorCode) << failed.Describe();
    EXPECT_NE(std::string::npos, failed.errorText.find(std::string("recorded as signing with ") + recorded))
        << failed.errorText;
    EXPECT_NE(std::string::npos, failed.errorText.find("its SHA512 digest does")) << failed.errorText;
    // The copy whose proof met the record: the container's first object, or the first
    // one after the swapped pair.
    const CPrimaryRecord& met = objs[held == HeldAs::FirstPairSwapped ? 2 : 0];
    EXPECT_NE(std::string::npos, failed.errorText.find("of primary [" + std::to_string(met.Id) + "]"))
        << failed.errorText;
    std::set<uint64_t> bad;
    for (const auto& m : vh::site::DedupBadMarks(*site, kEngineId))
        if (m.kind == "primary") bad.insert(m.value);
    EXPECT_EQ(notTheirObjects, bad) << "only copies that are not their objects are marked bad";
    for (const SIDBContainerState& c : vh::site::DedupContainers(*site, kEngineId))
        EXPECT_EQ(!notTheirObjects.empty() && c.ChunkId == objs[0].ChunkId &&
                      c.Container == static_cast<uint32_t>(objs[0].ObjectOffset >> 32),
                  c.Damaged)
            << "container " << c.Container << " of chunk " << c.ChunkId;

    // The record put right: the next backup links to the same, still good copies; only
    // the swapped ones are stored again.
    vh::site::SetDedupStoreDigest(*site, kEngineId, "SHA512");
    constexpr uint32_t kRight = 205;
    const vh::test::BackupOutcome right =
        TryBackUpArchiveFile(static_cast<int>(kRight), Stream(kRight, 40, 64 * 1024, 2));
    ASSERT_TRUE(right.Ok()) << right.Describe();
    size_t linkedToFirst = 0;
    for (const auto& r : vh::site::DedupReferences(*site, kEngineId)) {
        if (r.afileId != kRight) continue;
        vh::site::DedupPrimary p;
        ASSERT_TRUE(vh::site::FindDedupPrimary(*site, kEngineId, r.primaryId, p));
        EXPECT_FALSE(p.bad) << "linked to a copy marked bad: primary " << r.primaryId;
        linkedToFirst += p.record.AFileId == kFirst ? 1 : 0;
    }
    EXPECT_EQ(40u - notTheirObjects.size(), linkedToFirst);
    const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kRight));
    EXPECT_EQ(0, r.rc) << r.text;
    ExpectHandedOutAsSent(kRight, r, true);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupWrongDigestRecordAtBackup,
                         testing::Combine(testing::Values("SHA256", "SHA384", "SHA3-512", "BLAKE2b512", "SHA512-256",
                                                          "SHA3-256"),
                                          testing::Values(HeldAs::Recorded, HeldAs::Changed,
                                                          HeldAs::FirstPairSwapped)),
                         HeldRecordCaseName);

// An object swapped in place, read through the fresh copy a later backup stored (its
// alternate primary), while the store is recorded with another digest than the one its
// objects were signed with: the alternate cannot be proven either, but it is not to
// blame. The read fails with the number that names the store's record and leaves the
// alternate unmarked; with the record put right it restores through it.
using AlternateCase = std::tuple<const char*, SwapCase>;

std::string AlternateCaseName(const testing::TestParamInfo<AlternateCase>& info) {
    std::string name = std::get<0>(info.param);
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + "_" + SwapCaseName({std::get<1>(info.param), info.index});
}

class DedupAlternateUnderWrongRecord : public DedupObjectIdentity,
                                       public testing::WithParamInterface<AlternateCase> {};

TEST_P(DedupAlternateUnderWrongRecord, FailsTheReadAndLeavesTheAlternateUnmarked) {
    const char* const recorded = std::get<0>(GetParam());
    const SwapCase c = std::get<1>(GetParam());
    BackUpFirst(c.chunkMb, c.objects, c.size, c.tags);
    ASSERT_FALSE(HasFailure());
    // The first two objects of the stream: the restore reads the first one first.
    const auto first = FirstContainer();
    ASSERT_GE(first->second.size(), 2u);
    SwapInPlace(first->first, first->second[0], first->second[1]);
    ASSERT_FALSE(HasFatalFailure());
    // The next backup stores the two anew: the alternates of the swapped copies.
    BackUp(kAfter, Stream(kAfter, c.objects, c.size, c.tags));
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(2u, StoredSignatures(*site, kAfter).size());

    vh::site::SetDedupStoreDigest(*site, kEngineId, recorded);
    const DedupRestored failed = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
    EXPECT_EQ(-1, failed.rc);
    EXPECT_EQ(30083, failed.error) << failed.text;
    EXPECT_NE(std::string::npos, failed.text.find(std::string("recorded as signing with ") + recorded)) << failed.text;
    ExpectHandedOutAsSent(kFirst, failed, false);
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) {
        if (p.record.AFileId != kAfter) continue;
        EXPECT_FALSE(p.bad) << "alternate primary " << p.record.Id << " marked bad";
    }

    vh::site::SetDedupStoreDigest(*site, kEngineId, "SHA512");
    const DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kFirst));
    EXPECT_EQ(0, r.rc) << r.text;
    ExpectHandedOutAsSent(kFirst, r, true);
}

INSTANTIATE_TEST_SUITE_P(Table, DedupAlternateUnderWrongRecord,
                         testing::Combine(testing::Values("SHA256", "SHA3-512", "BLAKE2b512"),
                                          testing::Values(SwapCase{1, 40, 64 * 1024, 2, 0},
                                                          SwapCase{4, 9, 1024 * 1024, 17, 0})),
                         AlternateCaseName);

// ---------------------------------------------------------------------------------
// Containers on data-server or cloud storage: this mover does not look at their files
// as plain files, so the store keeps no record of them to compare. Every object a backup
// links into one is read and proven first (once per container and job), and objects
// swapped in place there (same framing, the container's first object untouched) are
// stored anew, never linked; the backup restores.

enum class Storage { Cloud, DataServerIp, DataServerSan };

using RemoteCase = std::tuple<Storage, SwapCase>;

std::string RemoteCaseName(const testing::TestParamInfo<RemoteCase>& info) {
    static const char* const kStorage[] = {"Cloud", "DataServerIp", "DataServerSan"};
    return std::string(kStorage[static_cast<int>(std::get<0>(info.param))]) +
           SwapCaseName({std::get<1>(info.param), info.index});
}

class DedupSwappedOnRemoteStorage : public DedupSwappedHeld, public testing::WithParamInterface<RemoteCase> {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupSwappedHeld::DedupSpec();
        if (std::get<0>(GetParam()) == Storage::Cloud) spec.disk.mountPathType = 7;
        return spec;
    }
    void SetUp() override {
        DedupSwappedHeld::SetUp();
        if (HasFatalFailure()) return;
        cloud = std::get<0>(GetParam()) == Storage::Cloud;
        if (cloud) return;
        // The same folder reached as a data server's export.
        const int mountPath = dedup.disk.mountPathIds[0];
        const std::string kind = std::get<0>(GetParam()) == Storage::DataServerIp ? "IP" : "SAN";
        site->db().Exec("UPDATE mount_paths SET path = ? WHERE id = ?",
                        {kind + "|1|2|dshost|3|" + site->MountPath(mountPath).path, mountPath});
    }
};

// Every container the backup links into is proven object by object.
TEST_P(DedupSwappedOnRemoteStorage, AreStoredAnewByTheNextBackup) {
    SwapAPairAndBackUpAgain(std::get<1>(GetParam()), true);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DedupSwappedOnRemoteStorage,
    testing::Values(RemoteCase{Storage::Cloud, SwapCase{1, 40, 64 * 1024, 2, 0}},
                    RemoteCase{Storage::Cloud, SwapCase{4, 9, 1024 * 1024, 17, 1}},
                    RemoteCase{Storage::Cloud, SwapCase{1, 300, 3000, 1, 2}},
                    RemoteCase{Storage::DataServerIp, SwapCase{1, 40, 64 * 1024, 2, 0}},
                    RemoteCase{Storage::DataServerIp, SwapCase{4, 9, 1024 * 1024, 17, 2}},
                    RemoteCase{Storage::DataServerIp, SwapCase{1, 300, 3000, 1, 1}},
                    RemoteCase{Storage::DataServerSan, SwapCase{1, 40, 64 * 1024, 2, 0}}),
    RemoteCaseName);

TEST_F(DedupObjectIdentity, AStoreWithoutADigestSaysSo) {
    BackUpTwice(1, 10, 64 * 1024, 2);
    ASSERT_FALSE(HasFailure());
    site->db().Exec("DELETE FROM sidb_store_digests");
    DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kSecond));
    EXPECT_EQ(-1, r.rc);
    EXPECT_NE(std::string::npos, r.text.find("keeps no digest")) << r.text;
    // A number of its own, whose meaning is the digest's: not the media manager's "not
    // found", which would take a file of the volume for missing and the drive offline.
    EXPECT_NE(993, r.error);
    EXPECT_NE(std::string::npos, MMS2BaseError::getErrorMeaning(r.error).find("digest"))
        << r.error << ": " << MMS2BaseError::getErrorMeaning(r.error);

    vh::site::SetDedupStoreDigest(*site, kEngineId, "none");
    r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kSecond));
    EXPECT_EQ(0, r.rc) << r.text;

    vh::site::SetDedupStoreDigest(*site, kEngineId, "MD5");
    r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(kSecond));
    EXPECT_EQ(-1, r.rc);
    EXPECT_NE(std::string::npos, r.text.find("not a strong digest")) << r.text;
    EXPECT_FALSE(MMS2BaseError::getErrorMeaning(r.error).empty()) << r.error;
    EXPECT_EQ(std::string::npos, MMS2BaseError::getErrorMeaning(r.error).find(std::strerror(ENOENT)));
}

}  // namespace
