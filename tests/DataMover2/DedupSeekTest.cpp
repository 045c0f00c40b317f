// Positioning a restore of a deduplicated archive file: the chunk open that readies the
// deduplicating reader, seeks by physical offset (straight to an indexed file header
// through the chunk metadata index, else by reading forward tag by tag, into linked
// objects too), seeks by logical offset, and the chunk metadata index lookup in its
// three shapes (the 80-byte entries a backup writes, the 32-byte entries of older
// chunks, an index whose version cannot be read).
//
// Every test backs an archive file up through a deduplicating mover first, then
// restores it on a second mover as a host does: Init for reading, Open, Seek, and Read
// in pairs (the tag header, then its data).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/fs/CallLog.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::DedupTestMover;
using vh::test::LogContains;
using vh::test::StreamBuilder;

namespace {

constexpr int kSeekAf = 301;
constexpr size_t kSeekBlock = 65536;   // the library's volume block: the chunk header's length

// A restoring mover whose reader state tests may look at and set.
class SeekMover : public DedupTestMover {
public:
    using DataMoverBase::m_bSavedTagHeader;
    using DataMoverBase::m_nRestoreTypeIndex;
    using DataMoverBase::m_nSeekDiscardBytes;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bProcessingLink;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bSeekInsideLink;
    using DataMoverSingleInstancer::m_llLastSeekOffset;
    using DataMoverSingleInstancer::m_nReaderState;
    using DataMoverSingleInstancer::StopObjectPrefetch;
};

// One tag as the stream had it, with where it starts in the archive file.
struct Want {
    uint32_t type = 0;
    uint32_t bufSize = 0;
    std::vector<char> data;
    int64_t physical = 0;
    int64_t logical = 0;
    size_t builtIndex = 0;   // index in StreamBuilder::Tags()
};

// One tag as a restore returned it.
struct Got {
    uint32_t type = 0;
    uint32_t bufSize = 0;
    std::vector<char> data;
};

// The tags a restore gives back for `stream`: every tag but the signatures, which stand
// for nothing in the archive file and are not kept.
std::vector<Want> ExpectedTags(const StreamBuilder& stream) {
    std::vector<Want> out;
    int64_t physical = 0;
    int64_t logical = 0;
    for (size_t i = 0; i < stream.Tags().size(); ++i) {
        const vh::test::BuiltTag& t = stream.Tags()[i];
        if (t.header.buf_type == PL_FS_SIGNATURE) continue;
        Want w;
        w.builtIndex = i;
        w.type = t.header.buf_type;
        w.bufSize = t.header.buf_size;
        w.data = t.data;
        w.physical = physical;
        w.logical = logical;
        out.push_back(std::move(w));
        physical += static_cast<int64_t>(t.PhysicalSize());
        logical += static_cast<int64_t>(t.LogicalSize());
    }
    return out;
}

// Index in `want` of the tag built as Tags()[builtIndex].
size_t WantOf(const std::vector<Want>& want, size_t builtIndex) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i].builtIndex == builtIndex) return i;
    }
    ADD_FAILURE() << "no tag " << builtIndex;
    return 0;
}

// Indexes in `want` of the file headers.
std::vector<size_t> FileHeaders(const std::vector<Want>& want) {
    std::vector<size_t> out;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i].type == PL_FS_HDR) out.push_back(i);
    }
    return out;
}

// Empty when `got` are the tags of `want` from `first` on, else the first difference.
std::string Compare(const std::vector<Want>& want, size_t first, const std::vector<Got>& got) {
    for (size_t i = 0; i < got.size(); ++i) {
        const size_t w = first + i;
        if (w >= want.size()) return "more tags restored than the stream holds after tag " + std::to_string(first);
        const std::string at = "tag " + std::to_string(w) + ": ";
        if (got[i].type != want[w].type) {
            return at + "type " + std::to_string(got[i].type) + " restored, " + std::to_string(want[w].type) + " sent";
        }
        if (got[i].bufSize != want[w].bufSize) return at + "buffer size differs";
        if (got[i].data != want[w].data) return at + "data differs";
    }
    return "";
}

class DedupSeek : public vh::test::DedupMoverTest {
protected:
    void TearDown() override {
        vh::fs::CallLog::Enable(false);
        vh::fs::CallLog::Clear();
        DedupMoverTest::TearDown();
    }

    // Files of `objects` new objects each (three tags, 20 to 45 KB), every object
    // followed by a plain tag of `plainBytes`; `seed` keeps the objects of different
    // streams apart.
    static StreamBuilder Files(int files, int objects, size_t plainBytes, uint32_t seed = 1) {
        StreamBuilder s(kSeekAf);
        for (int f = 0; f < files; ++f) {
            s.FileHeader(0, 0, "file-" + std::to_string(f));
            for (int o = 0; o < objects; ++o) {
                const uint32_t objectSeed = seed * 10007u + static_cast<uint32_t>(f * 100 + o);
                s.DedupObject(20000 + (objectSeed * 7919u) % 25000, objectSeed, 3);
                s.Data(plainBytes, objectSeed + 5);
            }
        }
        return s;
    }

    // A backup of `stream` that fits one chunk: that chunk.
    int64_t BackupInOneChunk(const StreamBuilder& stream) {
        const std::vector<int64_t> chunks = BackUpArchiveFile(kSeekAf, stream);
        EXPECT_EQ(1u, chunks.size());
        return chunks.empty() ? 0 : chunks[0];
    }

    // The chunk read as one committed before its metadata file was recorded, so that the
    // reads of the file show in the call log: a recorded chunk's file is read once, whole,
    // as the chunk is opened, and every tag then comes from that copy.
    void ReadMetadataFileUnheld() { vh::test::ForgetChunkMetadataRecords(*site); }

    fs::path ChunkFolder(int64_t chunkId) {
        const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(chunkId));
        for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
            if (e.is_directory() && e.path().filename() == name) return e.path();
        }
        return fs::path();
    }
    fs::path MetadataPath(int64_t chunkId) {
        return ChunkFolder(chunkId) / SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId));
    }
    fs::path IndexPath(int64_t chunkId) { return fs::path(MetadataPath(chunkId).string() + ".idx"); }

    // The entries of the chunk metadata index a backup wrote (80-byte layout).
    std::vector<SChunkMetaDataIndexEntry> IndexEntries(int64_t chunkId) {
        std::vector<SChunkMetaDataIndexEntry> out;
        CFSInitParams params;
        CChunkMetaDataIndexFile idx(nullptr, &params);
        EXPECT_FALSE(idx.Open(IndexPath(chunkId).string(), 1).IsError());
        SChunkMetaDataIndexEntry e;
        int64_t pos = 0;
        CKoError err = idx.GetFirstEntry(&pos, &e);
        while (!err.IsError() && pos != -1) {
            if (e.Filler == 0) out.push_back(e);
            err = idx.GetNextEntry(&pos, &e);
        }
        idx.Close();
        return out;
    }

    // Replaces the chunk's index by one of version 2 (32-byte entries) with the same
    // entries, as older chunks have it.
    void RewriteIndexAsVersion2(int64_t chunkId) {
        const std::vector<SChunkMetaDataIndexEntry> entries = IndexEntries(chunkId);
        ASSERT_FALSE(entries.empty());
        fs::remove(IndexPath(chunkId));
        CFSInitParams params;
        CChunkMetaDataIndexFile90 idx(nullptr, &params);
        ASSERT_FALSE(idx.Create(IndexPath(chunkId).string(), CChunkMetaDataIndexFile90::Options(false, true, false))
                         .IsError());
        for (const SChunkMetaDataIndexEntry& e : entries) {
            SChunkMetaDataIndexEntry90 old;
            old.AFileOffset = e.AFileOffset;
            old.MetaOffset = e.MetaOffset;
            old.DataOffset = e.DataOffset;
            ASSERT_FALSE(idx.AddEntry(&old).IsError());
        }
        ASSERT_FALSE(idx.Close().IsError());
        ASSERT_EQ(2u, idx.GetVersion());
    }

    // Replaces the chunk's index by a file whose header names no index version.
    void RewriteIndexUnreadable(int64_t chunkId) {
        std::ofstream out(IndexPath(chunkId), std::ios::binary | std::ios::trunc);
        const std::string junk(IDX_HEADER_SIZE + 80, 'x');
        out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }

    // Offsets in the chunk metadata file of the links it holds, in order.
    std::vector<size_t> LinkOffsets(int64_t chunkId) {
        std::vector<size_t> out;
        const std::vector<char> bytes = vh::test::ReadWholeFile(MetadataPath(chunkId).string());
        size_t at = kSeekBlock;
        while (at + PIPE_LINE_TAG_HEADER_SIZE <= bytes.size()) {
            const _PIPE_LINE_TAG_HEADER h = vh::test::HostHeader(bytes.data() + at);
            if (h.buf_type == PL_DM_SI_LINK) out.push_back(at);
            at += PIPE_LINE_TAG_HEADER_SIZE + TagDataSize(h);
        }
        return out;
    }

    // Sets the logical-size word of the primary record of the link at `linkOffset`.
    void PatchLinkLogicalSize(int64_t chunkId, size_t linkOffset, uint32_t value) {
        std::fstream f(MetadataPath(chunkId), std::ios::binary | std::ios::in | std::ios::out);
        const size_t word = linkOffset + PIPE_LINE_TAG_HEADER_SIZE + offsetof(SILinkHdr, Primary) + 100;
        f.seekp(static_cast<std::streamoff>(word));
        char be[4];
        TlStoreBE32(be, value);
        f.write(be, 4);
        // Read as a chunk committed before its metadata file was recorded.
        vh::test::ForgetChunkMetadataRecords(*site);
    }

    // Sets the version text of the chunk's map trailer.
    void SetTrailerVersion(int64_t chunkId, const std::string& version) {
        const fs::path path =
            ChunkFolder(chunkId).parent_path() / SingleInstancer_FS::GetChunkMapTrailerName(static_cast<unsigned long long>(chunkId));
        std::vector<char> bytes = vh::test::ReadWholeFile(path.string());
        ASSERT_FALSE(bytes.empty()) << path;
        const std::string text(bytes.data(), strnlen(bytes.data(), bytes.size()));
        const std::string key = "MeridelVersion ";
        const size_t from = text.find(key);
        ASSERT_NE(std::string::npos, from);
        const size_t valueAt = from + key.size();
        const size_t end = text.find('\n', valueAt);
        ASSERT_NE(std::string::npos, end);
        const std::string changed = text.substr(0, valueAt) + version + text.substr(end);
        ASSERT_LE(changed.size(), text.size() + 16);
        std::vector<char> out(bytes);
        std::fill(out.begin(), out.begin() + static_cast<long>(std::max(changed.size(), text.size()) + 1), '0');
        std::memcpy(out.data(), changed.data(), changed.size());
        out[changed.size()] = '\0';
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(out.data(), static_cast<std::streamsize>(out.size()));
    }

    std::vector<int> PendingCodes() {
        std::vector<int> codes;
        for (const auto& p : site->PendingCauses(kJobId)) codes.push_back(p.code);
        return codes;
    }

    // A restoring mover with the archive file open.
    void Open(SeekMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kSeekAf))) << mover.getErrorString();
    }

    // One tag as a host reads it: its header, then its data. 1, 0 at the end, -1.
    static int ReadTag(SeekMover& mover, Got& out) {
        std::vector<char> buffer(PIPE_LINE_TAG_HEADER_SIZE + 65536);
        DMReadParams header;
        header.readTagHeader = true;
        header.physicalBytesToBeRead = PIPE_LINE_TAG_HEADER_SIZE;
        if (mover.Read(buffer.data(), header, false) != 0) return -1;
        if (header.physicalBytesRead == 0) return 0;
        if (header.physicalBytesRead != PIPE_LINE_TAG_HEADER_SIZE) return -1;
        const _PIPE_LINE_TAG_HEADER h = vh::test::HostHeader(buffer.data());
        out.type = h.buf_type;
        out.bufSize = h.buf_size;
        out.data.clear();
        const uint32_t size = TagDataSize(h);
        if (size == 0) return 1;
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = static_cast<int32_t>(size);
        data.logicalBytesToBeRead = (h.buf_type == PL_DATA || h.buf_type == PL_COUNTED_DATA_9D)
                                        ? static_cast<int32_t>(h.buf_size)
                                        : 0;
        if (mover.Read(buffer.data() + PIPE_LINE_TAG_HEADER_SIZE, data, false) != 0) return -1;
        if (data.physicalBytesRead != static_cast<int32_t>(size)) return -1;
        out.data.assign(buffer.data() + PIPE_LINE_TAG_HEADER_SIZE, buffer.data() + PIPE_LINE_TAG_HEADER_SIZE + size);
        return 1;
    }

    // Up to `count` tags (all to the end when 0).
    static std::vector<Got> ReadTags(SeekMover& mover, size_t count = 0) {
        std::vector<Got> out;
        for (;;) {
            if (count != 0 && out.size() == count) break;
            Got g;
            const int rc = ReadTag(mover, g);
            if (rc < 0) {
                ADD_FAILURE() << "read failed after " << out.size() << " tags: " << mover.getErrorString();
                break;
            }
            if (rc == 0) break;
            out.push_back(std::move(g));
        }
        return out;
    }

    // Reads tags while the archive file's physical offset is below `end`.
    static std::vector<Got> ReadUpTo(SeekMover& mover, int64_t end) {
        std::vector<Got> out;
        while (mover.GetCurrentArchiveFileOffset(false) < end) {
            Got g;
            const int rc = ReadTag(mover, g);
            if (rc <= 0) {
                ADD_FAILURE() << "read ended at " << mover.GetCurrentArchiveFileOffset(false) << " before " << end
                              << ": " << mover.getErrorString();
                break;
            }
            out.push_back(std::move(g));
        }
        return out;
    }

    // Metadata reads of 4 KB, so that reading forward over a few tags shows in the call
    // log (the reader's own buffer would otherwise hold a small chunk whole).
    void SmallReadBuffers() { SetSetting("nBufFileRdrReadSizeKB", 4); }

    static size_t MetadataReads(int64_t chunkId) {
        const std::string name = SingleInstancer_FS::GetChunkMetadataName(static_cast<unsigned long long>(chunkId));
        return vh::fs::CallLog::Snapshot(vh::fs::FsOp::Read, name).size();
    }
    static size_t AllReads() { return vh::fs::CallLog::Snapshot(vh::fs::FsOp::Read).size(); }
    static void StartCallLog() {
        vh::fs::CallLog::Clear();
        vh::fs::CallLog::Enable(true);
    }
};

// ---------------------------------------------------------------------------------
// Physical seeks in one chunk

// The chunk metadata index as a backup writes it (80-byte entries), as older chunks have
// it (32-byte entries, version 2) and unreadable: a file header it lists is found and
// entered without reading a single tag; an offset it does not list is not found; an
// unreadable index sends the seek reading forward, which still lands there.
TEST_F(DedupSeek, FileHeaderThroughEveryShapeOfTheIndex) {
    SmallReadBuffers();
    const StreamBuilder stream = Files(4, 2, 30000);
    const std::vector<Want> want = ExpectedTags(stream);
    const int64_t chunk = BackupInOneChunk(stream);
    ReadMetadataFileUnheld();
    ASSERT_FALSE(HasFailure());
    const size_t header = FileHeaders(want).at(2);
    const int64_t target = want[header].physical;
    unsigned long long indexed = 0;
    for (const SChunkMetaDataIndexEntry& e : IndexEntries(chunk)) {
        if (static_cast<int64_t>(e.AFileOffset) == target) indexed = e.MetaOffset;
    }
    ASSERT_NE(0u, indexed) << "the backup indexed the file header at " << target;

    struct Case {
        const char* what;
        std::function<void()> lay;
        int found;     // GetMetadataOffset of the file header
        int missing;   // ... of an offset that is no file header's
        bool reads;    // the seek reads tags
    };
    const std::vector<Case> cases = {
        {"index as written", [] {}, 0, 3, false},
        {"version 2 index", [&] { RewriteIndexAsVersion2(chunk); }, 0, 2, false},
        {"unreadable index", [&] { RewriteIndexUnreadable(chunk); }, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.lay();
        SeekMover mover;
        Open(mover);
        ASSERT_EQ(0, mover.Seek(0, false)) << mover.getErrorString();
        unsigned long long meta = 0;
        EXPECT_EQ(c.found, mover.GetMetadataOffset(static_cast<unsigned long long>(target), meta));
        if (c.found == 0) {
            EXPECT_EQ(indexed, meta);
        }
        EXPECT_EQ(c.missing, mover.GetMetadataOffset(static_cast<unsigned long long>(target + 96), meta));

        mover.StopObjectPrefetch();  // what is read ahead in the background is not the seek's
        StartCallLog();
        ASSERT_EQ(0, mover.Seek(target, false)) << mover.getErrorString();
        if (c.reads) {
            EXPECT_GT(MetadataReads(chunk), 0u);
        } else {
            EXPECT_EQ(0u, AllReads()) << "a direct seek reads no tag";
        }
        EXPECT_EQ(target, mover.GetCurrentArchiveFileOffset(false));
        EXPECT_EQ("", Compare(want, header, ReadTags(mover)));
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

// From one position: the current offset costs nothing; a listed file header is entered
// directly; any other offset is read forward to.
TEST_F(DedupSeek, WhatEachTargetCosts) {
    SmallReadBuffers();
    const StreamBuilder stream = Files(4, 2, 30000);
    const std::vector<Want> want = ExpectedTags(stream);
    const int64_t chunk = BackupInOneChunk(stream);
    ReadMetadataFileUnheld();
    ASSERT_FALSE(HasFailure());
    const size_t header = FileHeaders(want).at(3);

    struct Case {
        const char* what;
        size_t tag;        // tag of want to seek to
        bool logical;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"current physical offset", 3, false, false},
        {"current logical offset", 3, true, false},
        {"listed file header", header, false, false},
        {"tag after the file header", header + 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeekMover mover;
        Open(mover);
        ASSERT_EQ(0, mover.Seek(0, false)) << mover.getErrorString();
        ASSERT_EQ("", Compare(want, 0, ReadTags(mover, 3)));
        mover.StopObjectPrefetch();  // what is read ahead in the background is not the seek's
        StartCallLog();
        const int64_t target = c.logical ? want[c.tag].logical : want[c.tag].physical;
        ASSERT_EQ(0, mover.Seek(target, c.logical)) << mover.getErrorString();
        if (c.reads) {
            EXPECT_GT(MetadataReads(chunk), 0u);
        } else if (c.tag == 3) {
            EXPECT_EQ(0u, vh::fs::CallLog::Snapshot().size()) << "the seek touches no file";
        } else {
            EXPECT_EQ(0u, AllReads()) << "a direct seek reads no tag";
        }
        EXPECT_EQ(want[c.tag].physical, mover.GetCurrentArchiveFileOffset(false));
        EXPECT_EQ(target, mover.m_llLastSeekOffset);
        EXPECT_EQ("", Compare(want, c.tag, ReadTags(mover, 4)));
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

// Into an object: in its middle the object is opened and the next read continues inside
// it; at its first tag the seek stops in front of the link, whose object the next read
// opens; the tag after it is reached without opening the object.
TEST_F(DedupSeek, IntoALinkedObject) {
    const StreamBuilder stream = Files(2, 2, 500);
    const std::vector<Want> want = ExpectedTags(stream);
    BackupInOneChunk(stream);
    ASSERT_FALSE(HasFailure());
    const vh::test::BuiltObject& object = stream.Objects().at(2);
    ASSERT_EQ(3u, object.tagCount);

    struct Case {
        const char* what;
        size_t tag;
        bool insideObject;
    };
    const std::vector<Case> cases = {
        {"first tag of the object", WantOf(want, object.firstTag), false},
        {"middle tag of the object", WantOf(want, object.firstTag + 1), true},
        {"last tag of the object", WantOf(want, object.firstTag + 2), true},
        {"plain tag after the object", WantOf(want, object.signatureTag + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeekMover mover;
        Open(mover);
        ASSERT_EQ(0, mover.Seek(want[c.tag].physical, false)) << mover.getErrorString();
        EXPECT_EQ(c.insideObject, mover.m_bProcessingLink);
        EXPECT_EQ(c.insideObject, mover.m_bSeekInsideLink);
        const std::vector<Got> got = ReadTags(mover);
        EXPECT_EQ(want.size() - c.tag, got.size());
        EXPECT_EQ("", Compare(want, c.tag, got));
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

// ---------------------------------------------------------------------------------
// Logical seeks

// Links that record no logical size of their own stand for their data size: a logical
// seek past them lands where the stream had the offset. An offset inside a tag's data
// leaves that tag's header next and reports the bytes before the offset.
TEST_F(DedupSeek, LogicalSeekOverLinksWithoutLogicalSize) {
    const StreamBuilder stream = Files(1, 3, 500);
    const std::vector<Want> want = ExpectedTags(stream);
    const int64_t chunk = BackupInOneChunk(stream);
    ASSERT_FALSE(HasFailure());
    const std::vector<size_t> links = LinkOffsets(chunk);
    ASSERT_EQ(3u, links.size());
    for (size_t at : links) PatchLinkLogicalSize(chunk, at, 0);

    const vh::test::BuiltObject& last = stream.Objects().at(2);
    const size_t plainAfterSecond = WantOf(want, stream.Objects().at(1).signatureTag + 1);
    const size_t inLast = WantOf(want, last.firstTag + 1);
    struct Case {
        const char* what;
        size_t tag;
        int64_t into;   // bytes into the tag's data
    };
    const std::vector<Case> cases = {
        {"plain tag after two objects", plainAfterSecond, 0},
        {"inside that plain tag", plainAfterSecond, 100},
        {"inside a tag of the third object", inLast, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeekMover mover;
        Open(mover);
        ASSERT_EQ(0, mover.Seek(want[c.tag].logical + c.into, true)) << mover.getErrorString();
        EXPECT_EQ(c.into, mover.m_nSeekDiscardBytes);
        EXPECT_EQ(want[c.tag].physical, mover.GetCurrentArchiveFileOffset(false));
        EXPECT_EQ(want[c.tag].logical, mover.GetCurrentArchiveFileOffset(true));
        EXPECT_EQ("", Compare(want, c.tag, ReadTags(mover)));
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

// ---------------------------------------------------------------------------------
// Across chunks

// A partial restore of several files, forward and back across chunks, returns exactly
// those files.
TEST_F(DedupSeek, PartialRestoreOfSeveralFiles) {
    SetSetting("DMMBCHUNKSIZE", 1);
    const StreamBuilder stream = Files(10, 5, 2000);
    const std::vector<Want> want = ExpectedTags(stream);
    ASSERT_GE(BackUpArchiveFile(kSeekAf, stream).size(), 2u);
    const std::vector<size_t> headers = FileHeaders(want);
    const int64_t streamEnd =
        want.back().physical + static_cast<int64_t>(PIPE_LINE_TAG_HEADER_SIZE + want.back().data.size());

    SeekMover mover;
    Open(mover);
    for (size_t file : {1u, 4u, 8u, 9u, 2u}) {
        SCOPED_TRACE("file " + std::to_string(file));
        const size_t first = headers.at(file);
        const size_t next = file + 1 < headers.size() ? headers[file + 1] : want.size();
        const int64_t end = file + 1 < headers.size() ? want[next].physical : streamEnd;
        ASSERT_EQ(0, mover.Seek(want[first].physical, false)) << mover.getErrorString();
        const std::vector<Got> got = ReadUpTo(mover, end);
        EXPECT_EQ(next - first, got.size());
        EXPECT_EQ("", Compare(want, first, got));
    }
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

// A chunk whose map trailer names version 5.9.0 turns the direct seek off for the rest
// of the mover's life: a listed file header is then read forward to.
TEST_F(DedupSeek, ATrailerOf590MakesLaterSeeksScan) {
    SmallReadBuffers();
    const StreamBuilder stream = Files(4, 2, 30000);
    const std::vector<Want> want = ExpectedTags(stream);
    const int64_t chunk = BackupInOneChunk(stream);
    ReadMetadataFileUnheld();
    ASSERT_FALSE(HasFailure());
    SetTrailerVersion(chunk, "5.9.0");
    const size_t header = FileHeaders(want).at(2);

    SeekMover mover;
    Open(mover);
    ASSERT_EQ(0, mover.Seek(0, false)) << mover.getErrorString();
    EXPECT_FALSE(mover.m_bSIDirectSeek);
    EXPECT_TRUE(LogContains("Direct Seek using file names will not be used for chunk"));
    mover.StopObjectPrefetch();  // what is read ahead in the background is not the seek's
    StartCallLog();
    ASSERT_EQ(0, mover.Seek(want[header].physical, false)) << mover.getErrorString();
    EXPECT_GT(MetadataReads(chunk), 0u);
    EXPECT_EQ("", Compare(want, header, ReadTags(mover)));
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

// ---------------------------------------------------------------------------------
// Chunk open and failures

TEST_F(DedupSeek, IndexRestoreSwitchesReadlessOff) {
    const StreamBuilder stream = Files(1, 2, 500);
    const std::vector<Want> want = ExpectedTags(stream);
    BackupInOneChunk(stream);
    ASSERT_FALSE(HasFailure());
    SeekMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
    mover.SetRestoreTypeIndex();
    mover.m_bReadlessMode = true;
    mover.m_bNewReadless = true;
    ASSERT_EQ(0, mover.Open(Job().OpenParams(kSeekAf))) << mover.getErrorString();
    ASSERT_EQ(0, mover.Seek(0, false)) << mover.getErrorString();
    EXPECT_FALSE(mover.m_bReadlessMode);
    EXPECT_FALSE(mover.m_bNewReadless);
    for (const char* line : {"Disabling Readless mode for Index Restore", "Disabling Srcside-dedup for Index Restore",
                             "Disabling CacheDB for Index Restore"}) {
        EXPECT_TRUE(LogContains(line)) << line;
    }
    EXPECT_EQ("", Compare(want, 0, ReadTags(mover)));
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

// An offset that lies inside a tag cannot be reached by whole tags: the seek fails with
// its own error and pending reason, and the mover refuses the next call.
TEST_F(DedupSeek, ASeekThatMissesItsOffsetFails) {
    const StreamBuilder stream = Files(2, 2, 500);
    const std::vector<Want> want = ExpectedTags(stream);
    BackupInOneChunk(stream);
    ASSERT_FALSE(HasFailure());
    SeekMover mover;
    Open(mover);
    EXPECT_EQ(-1, mover.Seek(want[3].physical + 1, false));
    EXPECT_EQ(0x7549, mover.getErrorCode());
    EXPECT_THAT(mover.getErrorString(), ::testing::HasSubstr("Seek-Read failed offset="));
    EXPECT_THAT(PendingCodes(), ::testing::Contains(0x2800001f));
    EXPECT_EQ(-1, mover.Seek(want[3].physical, false));
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

}  // namespace
