// The container reader CSIFile over each of its layouts: containers never compacted and
// compacted (holes, a copy left by an interrupted compaction), the per-object data files
// of the oldest layout (block-size probe), the data files named by reference headers
// (names read from media that try to leave the chunk folder), the gluster retries, the
// status check of a container, and a reader that has opened one thing never taking it
// for another.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/CallLog.h"
#include "tests/MediaFileSystem/SIFileFixture.h"
#include "tests/support/SILegacyLayout.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

// Seek gives this when a logical offset falls into a range that a compaction cut out. It is told
// apart from -1 and -2 because the reader stays open and records no error for it, so the caller
// can go on to another object.
constexpr int kNoOffset = 0x306;

// True for the results of a failed open, seek or read.
bool Failed(int rc) { return rc == -1 || rc == -2 || rc == kNoOffset; }

// Lays out containers as bytes and counts opens through the call log. The base SetUp switches that
// log off and empties it, so a test has to enable it before the opens it wants to count, or the
// counts say nothing.
class SIFileReader : public SIFileTest {
protected:
    // Container `number` holding `objects`; their logical offsets.
    std::vector<uint64_t> LayContainer(unsigned int number, const std::vector<std::string>& objects) {
        std::vector<uint64_t> offsets;
        // ContainerBytes fills in the logical offset of each object while it builds the bytes.
        // Those offsets go on naming the objects after a compaction has moved their bytes.
        WriteBytes(Container(number), ContainerBytes(objects, &offsets));
        return offsets;
    }
    // Matches on a part of the path, so an empty part counts every recorded open, and a
    // container's name also counts its companions such as the ".compact2" copy.
    size_t OpenCount(const std::string& pathPart) {
        return vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, pathPart).size();
    }
    // Opens of the paths that end with `end` (not of companions named after them).
    size_t ExactOpenCount(const std::string& end) {
        size_t n = 0;
        for (const auto& c : vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, end)) {
            // The length is compared first because the subtraction is unsigned: for a path shorter
            // than `end` it would wrap to a huge position, and compare throws std::out_of_range
            // there.
            n += c.path.size() >= end.size() && c.path.compare(c.path.size() - end.size(), end.size(), end) == 0;
        }
        return n;
    }
};

// ---- containers

TEST_F(SIFileReader, NeverCompactedContainerReadsEachObjectAtItsOffset) {
    // The sizes follow from index and seed: with seed 1 they are 331, 1568, 2805, 4042, 5279 and
    // 1516 bytes, so offsets have no regular step that a wrong seek could hit by luck.
    const std::vector<std::string> objects = Objects(6, 1);
    const std::vector<uint64_t> offsets = LayContainer(1, objects);
    std::unique_ptr<CSIFile> reader = Reader();
    // Backwards, so that every seek leaves the buffered window behind.
    for (size_t i = objects.size(); i-- > 0;) {
        int rc = 0;
        EXPECT_EQ(objects[i], ReadObject(*reader, 1, offsets[i], objects[i].size(), &rc)) << "object " << i;
        EXPECT_EQ(0, rc);
    }
    EXPECT_TRUE(reader->GetCompactionMap().Empty());
    EXPECT_EQ(1u, reader->GetSFileNumber());
    EXPECT_EQ(2u, reader->GetSIVersion());

    // In the container layout the object's tags come from the container as well.
    ASSERT_EQ(0, reader->Seek(offsets[2]));
    // The loop ended on object 0, so the seek to object 2 is what decides which bytes come back
    // here. ReadMetaData reads from the container at that position, with no metadata file laid for
    // this test.
    std::string tags(40, '\0');
    ASSERT_EQ(40u, reader->ReadMetaData(&tags[0], 40));
    EXPECT_EQ(objects[2].substr(0, 40), tags);
}

TEST_F(SIFileReader, CompactedContainerReadsByTheOriginalOffsetAndAHoleGives0x306) {
    const std::vector<std::string> objects = Objects(8, 2);
    std::vector<uint64_t> offsets;
    const std::string original = ContainerBytes(objects, &offsets);
    CSFileCompactionMap map;
    // Objects 3 and 4 are neighbours, so what stays is two runs, objects 1 and 2 and objects 5 and
    // 6, with something cut before, between and behind them.
    std::vector<SSFileRange> drops = {SSFileRange(offsets[0], objects[0].size()),
                                      SSFileRange(offsets[3], objects[3].size()),
                                      SSFileRange(offsets[4], objects[4].size()),
                                      SSFileRange(offsets[7], objects[7].size())};
    int merged = -1;
    const std::string compacted = CompactContainer(original, map, drops, &merged);
    ASSERT_EQ(0, merged);
    ASSERT_LT(compacted.size(), original.size());
    WriteBytes(Container(1), compacted);

    std::unique_ptr<CSIFile> reader = Reader();
    // The order changes run at every step, so each lookup in the map has to start afresh and
    // cannot lean on the run found before.
    for (size_t i : {6u, 1u, 5u, 2u}) {
        int rc = 0;
        EXPECT_EQ(objects[i], ReadObject(*reader, 1, offsets[i], objects[i].size(), &rc)) << "object " << i;
        EXPECT_EQ(0, rc);
        // A run's later bytes map as well as its first.
        ASSERT_EQ(0, reader->Seek(offsets[i] + 17));
        std::string part(50, '\0');
        ASSERT_EQ(50u, reader->ReadData(&part[0], 50));
        EXPECT_EQ(objects[i].substr(17, 50), part);
    }
    EXPECT_FALSE(reader->GetCompactionMap().Empty());

    // Capturing starts only after the good reads, so the caption found at the end can come from
    // nothing but the refused seeks.
    vh::base::EvDebugCapture mapLog;
    // In front of the first run, between two runs, and cut from the tail.
    for (size_t i : {0u, 3u, 4u, 7u}) {
        SCOPED_TRACE(i);
        ClearCapturedLog();
        // Five bytes into the hole, not at its first byte: a lookup that only compared the starts
        // of ranges would miss this. The smallest object here is object 4 with 310 bytes, so the
        // offset stays inside the cut range.
        EXPECT_EQ(kNoOffset, reader->Seek(offsets[i] + 5));
        EXPECT_FALSE(reader->GetLastError().IsError()) << "a hole records no error";
        EXPECT_TRUE(LogContains("CSIFile::Seek: Invalid logical offset [" + std::to_string(offsets[i] + 5) + "]"));
        int rc = 0;
        EXPECT_EQ("", ReadObject(*reader, 1, offsets[i], objects[i].size(), &rc));
        EXPECT_EQ(kNoOffset, rc);
    }
    EXPECT_TRUE(mapLog.contains("Invalid logical offset")) << "the map is dumped under its caption";
}

TEST_F(SIFileReader, CopyLeftAloneByAnInterruptedCompactionIsRecoveredOnTheFirstFailedOpen) {
    const std::vector<std::string> objects = Objects(5, 3);
    std::vector<uint64_t> offsets;
    const std::string original = ContainerBytes(objects, &offsets);
    CSFileCompactionMap map;
    // Object 3 lies behind the cut, so its bytes sit further to the front in the copy. Reading it
    // at its original offset works only if the map inside the recovered file is loaded too.
    const std::string compacted = CompactContainer(original, map, {SSFileRange(offsets[2], objects[2].size())});
    // The compactor deleted the container (its commit point) and died before the rename.
    WriteBytes(Container(1) + ".compact2", compacted);
    vh::fs::CallLog::Enable(true);

    std::unique_ptr<CSIFile> reader = Reader();
    int rc = 0;
    EXPECT_EQ(objects[3], ReadObject(*reader, 1, offsets[3], objects[3].size(), &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(compacted, ReadBytes(Container(1)));
    EXPECT_FALSE(std::filesystem::exists(Container(1) + ".compact2"));
    // The copy's name starts with the container's name, so a plain count by path part would
    // include opens of the copy made during the repair. Only paths ending in the container's own
    // name count here.
    EXPECT_EQ(2u, ExactOpenCount("/SFILE_CONTAINER_001")) << "one failed open, one after the repair";
    EXPECT_EQ(kNoOffset, reader->Seek(offsets[2]));
}

TEST_F(SIFileReader, ContainerFailuresAreClassifiedForTheChunk) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: no container at all
        int expected;
        // Zero means that some error has to be recorded but its code is not compared.
        uint32_t mmError;
    };
    // The header announces version 2, for which a compaction map has to follow, and 128 bytes that
    // are no map stand in its place.
    std::string badMagic = SFileHeaderBytes(2) + std::string(128, 'x');
    const std::vector<Case> cases = {
        {"missing on a healthy mount path", "", -1, 0},
        {"compaction map with a wrong magic", badMagic, -1, 1204},
        {"version 2 without any map", SFileHeaderBytes(2), -1, 1204},
        {"container header of another kind", SFileHeaderBytes(1, "XFILHDR") + "data", -1, 1204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Container(4).c_str());
        if (!c.bytes.empty()) WriteBytes(Container(4), c.bytes);
        std::unique_ptr<CSIFile> reader = Reader();
        // Every case uses container number 4, which is why the old file is unlinked first: without
        // that, the bytes of one case would still be there for the next.
        EXPECT_EQ(c.expected, reader->OpenDataFile_4(0, 4, 0, false));
        EXPECT_TRUE(reader->GetLastError().IsError());
        if (c.mmError != 0) {
            EXPECT_TRUE(FXErrorUtil::IsMM(reader->GetLastError(), c.mmError));
        }
        // Number 0 means that no container is open. If a failed open left 4 here, the next open of
        // container 4 would take the short way for a container that is already open.
        EXPECT_EQ(0u, reader->GetSFileNumber());
        // The reader stays usable for the next open.
        LayContainer(5, Objects(1, 9));
        EXPECT_EQ(0, reader->OpenDataFile_4(0, 5, 0, false));
    }
}

TEST_F(SIFileReader, SameContainerAgainIsNeitherReopenedNorReloadedUntilAnotherChunk) {
    const std::vector<std::string> objects = Objects(3, 4);
    const std::vector<uint64_t> offsets = LayContainer(1, objects);
    vh::fs::CallLog::Enable(true);
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFile_4(0, 1, 0, false));
    ASSERT_EQ(0, reader->OpenDataFile_4(0, 1, 0, false));
    int rc = 0;
    EXPECT_EQ(objects[1], ReadObject(*reader, 1, offsets[1], objects[1].size(), &rc));
    // Three requests, one open: the second OpenDataFile_4 and the open inside ReadObject both find
    // container 1 open already. The chunk folder is part of the suffix because the container has
    // the same file name in every chunk.
    EXPECT_EQ(1u, ExactOpenCount("CHUNK_7/SFILE_CONTAINER_001"));

    // The same number in another chunk is another container.
    std::filesystem::create_directories(params.host.sPath + "/V_11/CHUNK_8");
    // Another seed gives other bytes and sizes, so a reader still holding container 1 of chunk 7
    // could not pass by returning that one's data.
    const std::vector<std::string> other = Objects(2, 5);
    std::vector<uint64_t> otherOffsets;
    WriteBytes(params.host.sPath + "/V_11/CHUNK_8/SFILE_CONTAINER_001", ContainerBytes(other, &otherOffsets));
    // Binding to chunk 8 has to drop the open container. The number alone does not identify it,
    // and the comparison that avoids a second open would otherwise match.
    ASSERT_EQ(0, reader->Init(&params, 8, kVol, false));
    EXPECT_EQ(other[1], ReadObject(*reader, 1, otherOffsets[1], other[1].size(), &rc));
    EXPECT_EQ(1u, ExactOpenCount("CHUNK_8/SFILE_CONTAINER_001"));
}

// A container left open by a failed map load, or a data file of another layout, must
// never be read as the container whose number the reader had open before.
TEST_F(SIFileReader, AReaderNeverReusesAStaleOpenForAnEarlierContainerNumber) {
    const std::vector<std::string> objects = Objects(3, 6);
    const std::vector<uint64_t> offsets = LayContainer(1, objects);
    // The file itself opens and only the load of its map fails, which leaves the reader with an
    // open file of container 2 at the moment it has to give up.
    WriteBytes(Container(2), SFileHeaderBytes(2) + std::string(200, 'Z'));
    // A reference header and its data file, and a per-object data file of the oldest layout.
    std::vector<uint64_t> blockOffsets;
    WriteBytes(chunk + "/legacy_data", LegacyDataFileBytes({std::string(4000, 'L')}, &blockOffsets));
    LegacyRefHeader ref;
    ref.dataFileName = "legacy_data";
    ref.dataOffset = blockOffsets[0];
    // The body starts at the block size, 32768, and the tag header takes 96 bytes, so the
    // reference header lies at 32768 + 96, the offset passed to OpenDataFile_1 below.
    const std::string meta = LegacyMetaDataBytes(32768, LegacyTagHeaderBytes(0x80, 0) + LegacyRefHeaderBytes(ref));
    WriteBytes(MetaData(), meta);
    // The file name is made from the same five values that OpenDataFile_5 gets below; if one
    // differs, the reader looks for another file.
    WriteBytes(chunk + "/" + SingleInstancer_FS::GetSIFileName(1, 2, 3, 0, true), LegacyDataFileBytes({"old"}));

    struct Case {
        const char* name;
        std::function<int(CSIFile&)> between;
    };
    const std::vector<Case> cases = {
        {"map load failed", [](CSIFile& r) { return r.OpenDataFile_4(0, 2, 0, false); }},
        {"reference header opened", [](CSIFile& r) { return r.OpenDataFile_1(32768 + 96); }},
        {"per-object data file opened", [](CSIFile& r) { return r.OpenDataFile_5(1, 2, 3, 0, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CSIFile> reader = Reader();
        int rc = 0;
        ASSERT_EQ(objects[0], ReadObject(*reader, 1, offsets[0], objects[0].size(), &rc));
        // The result is left unchecked because it does not matter: whether the open in between
        // fails or succeeds, the number of container 1 must be forgotten. Otherwise the next read
        // of container 1 would skip the open and take its bytes from the wrong file.
        c.between(*reader);
        EXPECT_EQ(0u, reader->GetSFileNumber());
        EXPECT_EQ(objects[2], ReadObject(*reader, 1, offsets[2], objects[2].size(), &rc));
        EXPECT_EQ(0, rc);
        // The version follows the layout opened last: 2 for a container, 1 for a data file named
        // by a reference header, 0 for a per-object data file. It has to return to 2 after the
        // cases that changed it.
        EXPECT_EQ(2u, reader->GetSIVersion());
    }
}

TEST_F(SIFileReader, ShortReadReturnsWhatIsLeftAndSaysSo) {
    const std::string object(1000, 'q');
    const std::vector<uint64_t> offsets = LayContainer(1, {object});
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFileAndSeek(0, 1, offsets[0], 0));
    std::string buf(4096, '\0');
    // Running into the end of the file is no failure: the count is the only sign in the result, so
    // a caller has to compare it with what it asked for.
    EXPECT_EQ(1000u, reader->ReadData(&buf[0], 4096));
    EXPECT_EQ(object, buf.substr(0, 1000));
    EXPECT_TRUE(LogContains("CSIFile::ReadData: Error: Read only [1000] bytes from metadata file. Wanted to read [4096]. "
                            "Hit EOF"));
}

TEST_F(SIFileReader, ReadsWithoutAnOpenFileFailWithoutTouchingAnything) {
    std::unique_ptr<CSIFile> reader = Reader();
    char buf[16];
    // The read functions return an unsigned count, so -1 arrives as 0xFFFFFFFF and -2 as
    // 0xFFFFFFFE. ReadObject in the fixture takes both of these top values for failures, not for
    // sizes.
    EXPECT_EQ(0xFFFFFFFFu, reader->ReadData(buf, sizeof buf));
    EXPECT_EQ(0xFFFFFFFFu, reader->ReadMetaData(buf, sizeof buf));
    EXPECT_TRUE(LogContains("Cannot read metadata as the metadata file is not open."));
    // This reader was not given a chunk by Init, and its open reports -2, where damage in the
    // chunk's own files gives -1 in the tests above.
    CSIFile unbound(&logDef);
    EXPECT_EQ(-2, unbound.OpenDataFile_4(0, 1, 0, false));
    EXPECT_EQ(0xFFFFFFFFu, unbound.ReadData(buf, sizeof buf));
}

// ---- binding

TEST_F(SIFileReader, InitForTheSameChunkKeepsItsFirstParametersAndNoneIsRefused) {
    CSIFile reader(&logDef);
    EXPECT_EQ(-1, reader.Init(nullptr, kChunk, kVol, false));
    EXPECT_EQ(~0u, reader.GetVolumeId());
    ASSERT_EQ(0, reader.Init(&params, kChunk, kVol, false));
    CFSInitParams other = params;
    other.host.sPath = site.path("elsewhere");
    // The chunk and volume are the same, so Init returns 0 and leaves the binding alone; the new
    // path is not taken over. Whoever changes the mount path of a bound reader cannot rely on a
    // second Init to apply it.
    EXPECT_EQ(0, reader.Init(&other, kChunk, kVol, false));
    EXPECT_EQ(chunk, reader.GetChunkDirName());
    EXPECT_EQ(MetaData(), reader.GetMetaDataFileName());
    EXPECT_EQ(kChunk, reader.GetChunkId());
    EXPECT_EQ(kVol, reader.GetVolumeId());
}

TEST_F(SIFileReader, DeInitThenInitForTheSameChunkMakesTheReaderUsableAgain) {
    const std::vector<std::string> objects = Objects(2, 11);
    const std::vector<uint64_t> offsets = LayContainer(1, objects);
    std::unique_ptr<CSIFile> reader = Reader();
    int rc = 0;
    ASSERT_EQ(objects[0], ReadObject(*reader, 1, offsets[0], objects[0].size(), &rc));
    EXPECT_EQ(0, reader->DeInit());
    EXPECT_EQ(-2, reader->Seek(offsets[1])) << "nothing open to seek in";
    // DeInit has to forget the chunk as well as close the files. If the chunk were still
    // remembered, this Init would take it for a repeated one, return 0 and leave the reader
    // without a binding.
    ASSERT_EQ(0, reader->Init(&params, kChunk, kVol, false));
    EXPECT_EQ(objects[1], ReadObject(*reader, 1, offsets[1], objects[1].size(), &rc));
    EXPECT_EQ(0, rc);
}

// A metadata file opened for one chunk is not read on for the next chunk the reader is
// bound to.
TEST_F(SIFileReader, BindingToAnotherChunkLeavesNoMetadataFileOfTheOldOne) {
    // Both chunks get the same data file name, the same block offset and a reference header at the
    // same position, 200. Only the fill byte differs, so a file left open from the old chunk shows
    // in the bytes and nowhere else.
    auto layReference = [&](const std::string& folder, unsigned long long chunkId, char fill) {
        std::filesystem::create_directories(folder);
        std::vector<uint64_t> blockOffsets;
        WriteBytes(folder + "/data", LegacyDataFileBytes({std::string(100, fill)}, &blockOffsets));
        LegacyRefHeader ref;
        ref.dataFileName = "data";
        ref.dataOffset = blockOffsets[0];
        WriteBytes(folder + "/CHUNK_META_DATA_" + std::to_string(chunkId),
                   std::string(200, '\0') + LegacyRefHeaderBytes(ref) + std::string(20, fill));
    };
    layReference(chunk, kChunk, 'a');
    layReference(params.host.sPath + "/V_11/CHUNK_8", 8, 'b');
    std::unique_ptr<CSIFile> reader = Reader();
    char buf[20];
    // OpenDataFile_1 takes the position of the reference header in the metadata file as it is,
    // without a block size. Afterwards the metadata position is right behind the header, where the
    // 20 fill bytes begin.
    ASSERT_EQ(0, reader->OpenDataFile_1(200));
    ASSERT_EQ(20u, reader->ReadMetaData(buf, 20));
    EXPECT_EQ(std::string(20, 'a'), std::string(buf, 20));
    ASSERT_EQ(0, reader->Init(&params, 8, kVol, false));
    ASSERT_EQ(0, reader->OpenDataFile_1(200));
    ASSERT_EQ(20u, reader->ReadMetaData(buf, 20));
    EXPECT_EQ(std::string(20, 'b'), std::string(buf, 20));
    ASSERT_EQ(20u, reader->ReadData(buf, 20));
    EXPECT_EQ(std::string(20, 'b'), std::string(buf, 20));
}

// ---- the oldest layout: one data file per object

TEST_F(SIFileReader, PerObjectDataFileFindsTheChunkBlockSizeFromTheFirstTagHeader) {
    const std::string body = LegacyTagHeaderBytes(0x80, 0) + "object tags here";
    // The block size is not passed to the reader; it has to find it by where the first tag header
    // lies. Here that is 65536, so object offset 96 leads to 65536 + 96 = 65632, the first byte of
    // the tag text.
    WriteBytes(MetaData(), LegacyMetaDataBytes(65536, body));
    const std::string dataFile = LegacyDataFileBytes({"payload"});
    WriteBytes(chunk + "/" + SingleInstancer_FS::GetSIFileName(4096, 512, 2, 96, true), dataFile);
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFile_5(4096, 512, 2, 96, true));
    EXPECT_EQ(0u, reader->GetSIVersion());
    char buf[16];
    ASSERT_EQ(16u, reader->ReadMetaData(buf, 16));
    EXPECT_EQ(body.substr(96, 16), std::string(buf, 16)) << "positioned at the block size + the object offset";
    ASSERT_EQ(16u, reader->ReadData(buf, 16));
    // This layout hands out the data file from byte 0, its header included, unlike the reference
    // layout, where reading starts behind the block's signature.
    EXPECT_EQ(dataFile.substr(0, 16), std::string(buf, 16)) << "the data file is read from its beginning";
}

TEST_F(SIFileReader, PerObjectDataFileWithoutATagHeaderInAnyBlockSizeIsTheChunksFault) {
    // The file is long enough that a look at 32768 or 65536 finds real bytes there. The probe
    // therefore fails for want of a tag header and not because the file ends.
    WriteBytes(MetaData(), std::string(600000, 'm'));
    WriteBytes(chunk + "/" + SingleInstancer_FS::GetSIFileName(1, 1, 1, 0, false), LegacyDataFileBytes({"x"}));
    std::unique_ptr<CSIFile> reader = Reader();
    EXPECT_EQ(-1, reader->OpenDataFile_5(1, 1, 1, 0, false));
    EXPECT_TRUE(LogContains("CSIFile::OpenDataFile_5: Cannot determine the chunk block size. Metadata [" + MetaData()));
    // A data file of another kind than a container has no map to load.
    WriteBytes(chunk + "/" + SingleInstancer_FS::GetSIFileName(1, 1, 1, 0, false), "not a container file at all");
    EXPECT_EQ(-1, reader->OpenDataFile_5(1, 1, 1, 0, false));
    EXPECT_TRUE(FXErrorUtil::IsMM(reader->GetLastError(), 1204));
}

// ---- the reference-header layout

class SIFileReference : public SIFileReader {
protected:
    // One block of 32768 bytes, then the 96 bytes of the first tag header.
    static constexpr uint64_t kRefAt = 32768 + 96;

    // A metadata file whose reference header at kRefAt names `name` (with `offset` in
    // it), followed by the object's tag bytes.
    void LayReference(const std::string& name, uint64_t offset, uint32_t isPrimary = 1) {
        LegacyRefHeader ref;
        ref.dataFileName = name;
        ref.dataOffset = offset;
        ref.isPrimary = isPrimary;
        WriteBytes(MetaData(), LegacyMetaDataBytes(32768, LegacyTagHeaderBytes(0x80, 0) + LegacyRefHeaderBytes(ref) +
                                                              "TAGS-OF-THE-OBJECT"));
    }
};

TEST_F(SIFileReference, ReadsTheTagsBehindTheHeaderAndTheDataBehindItsSignature) {
    std::vector<uint64_t> at;
    WriteBytes(chunk + "/SI_DATA_1", LegacyDataFileBytes({"first block", "second block"}, &at));
    // The second block is used so that a reader ignoring the offset and starting at the first one
    // would return other text. The offset points at the block's signature, which the reader checks
    // and steps over.
    LayReference("SI_DATA_1", at[1]);
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFile_1(kRefAt));
    EXPECT_EQ(1u, reader->GetSIVersion());
    char buf[18];
    ASSERT_EQ(18u, reader->ReadMetaData(buf, 18));
    EXPECT_EQ("TAGS-OF-THE-OBJECT", std::string(buf, 18));
    ASSERT_EQ(12u, reader->ReadData(buf, 12));
    EXPECT_EQ("second block", std::string(buf, 12));
}

TEST_F(SIFileReference, CompactedDataFileIsReadThroughItsMap) {
    std::vector<uint64_t> at;
    const std::string original = LegacyDataFileBytes({std::string(900, 'a'), std::string(700, 'b'), "third"}, &at);
    CSFileCompactionMap map;
    // The distance between two block offsets covers the signature and the data together, so the
    // whole first block goes. The reference header in the metadata keeps the original offset of
    // the third block, which now lies elsewhere in the file.
    const std::string compacted = CompactContainer(original, map, {SSFileRange(at[0], at[1] - at[0])});
    WriteBytes(chunk + "/SI_DATA_2", compacted);
    LayReference("SI_DATA_2", at[2]);
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFile_1(kRefAt));
    char buf[5];
    ASSERT_EQ(5u, reader->ReadData(buf, 5));
    EXPECT_EQ("third", std::string(buf, 5));

    LayReference("SI_DATA_2", at[0]);
    vh::base::EvDebugCapture mapLog;
    // The metadata file was rewritten, so a new reader is taken; the old one could answer from
    // what it had already read.
    reader = Reader();
    // OpenDataFile_1 turns a hole into -1, while a seek in a container passes 0x306 on to its
    // caller.
    EXPECT_EQ(-1, reader->OpenDataFile_1(kRefAt)) << "the object's data was cut out";
    EXPECT_TRUE(mapLog.contains("Invalid logical offset"));
}

TEST_F(SIFileReference, DataBlockWithoutItsSignatureIsRefusedAndNamed) {
    // The file header takes 128 bytes, so the block's signature is read at 128. The message
    // repeats only its first seven characters.
    WriteBytes(chunk + "/SI_DATA_3", SFileHeaderBytes(1) + DataBlockSignatureBytes("BADSIGNATURE") + "data");
    LayReference("SI_DATA_3", 128);
    std::unique_ptr<CSIFile> reader = Reader();
    EXPECT_EQ(-1, reader->OpenDataFile_1(kRefAt));
    EXPECT_TRUE(LogContains("Cannot validate the signature in the data file. Found [BADSIGN]."));
}

TEST_F(SIFileReference, HeaderOfARecordThatIsNoPrimaryIsAssertedButRead) {
    std::vector<uint64_t> at;
    WriteBytes(chunk + "/SI_DATA_4", LegacyDataFileBytes({"only"}, &at));
    LayReference("SI_DATA_4", at[0], 0);
    // The count is shared by the whole process, so it is set back first; otherwise assertions from
    // earlier tests would be included in the comparison below.
    vh::base::ResetTlAssertFailureCount();
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFile_1(kRefAt));
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    char buf[4];
    ASSERT_EQ(4u, reader->ReadData(buf, 4));
    EXPECT_EQ("only", std::string(buf, 4));
}

// The data file's name comes from media: only a plain file name of the chunk folder is
// opened; a name that leads elsewhere is damage, however real the file it names.
TEST_F(SIFileReference, NameFromMediaThatIsNoSingleFileNameOfTheChunkIsRefusedUnopened) {
    // A readable data file outside the chunk folder that a crafted name could reach.
    std::vector<uint64_t> at;
    // The file is complete and its offset valid, so an open of it would succeed. A refusal can
    // then only come from the check of the name.
    const std::string planted = LegacyDataFileBytes({"planted"}, &at);
    WriteBytes(params.host.sPath + "/V_11/outside", planted);
    // This one does lie in the chunk folder and names a single file, yet it is refused too,
    // because two dots in a row are not accepted anywhere in a name.
    WriteBytes(chunk + "/x..y", planted);
    std::filesystem::create_directories(chunk + "/sub");
    WriteBytes(chunk + "/sub/inner", planted);
    const std::vector<std::string> names = {
        "../outside", "sub/inner", "..", ".", "", "x..y", params.host.sPath + "/V_11/outside",
        std::string(128, 'n'),  // no terminating zero within its 128 bytes
    };
    vh::fs::CallLog::Enable(true);
    for (const std::string& name : names) {
        SCOPED_TRACE("name [" + name + "]");
        LayReference(name, at[0]);
        // Cleared after the metadata file was laid and before the reader is made, so the count
        // below holds the reader's opens only.
        vh::fs::CallLog::Clear();
        std::unique_ptr<CSIFile> reader = Reader();
        EXPECT_EQ(-1, reader->OpenDataFile_1(kRefAt));
        EXPECT_TRUE(FXErrorUtil::IsMM(reader->GetLastError(), 1204));
        EXPECT_EQ(1u, OpenCount("")) << "only the metadata file was opened";
        char buf[7];
        EXPECT_EQ(0xFFFFFFFFu, reader->ReadData(buf, 7));
    }
    // The longest name that fits: 127 characters and its zero.
    const std::string longest(127, 'k');
    WriteBytes(chunk + "/" + longest, planted);
    LayReference(longest, at[0]);
    std::unique_ptr<CSIFile> reader = Reader();
    EXPECT_EQ(0, reader->OpenDataFile_1(kRefAt));
}

// ---- gluster, status check

TEST_F(SIFileReader, GlusterOpenFailingWithEbadfIsTriedThreeTimesThenRepairedAndOnceMore) {
    // Nothing is made on the gluster path: its opens fail by the faults, then for real.
    params.host.sPath = "/qv/glus/vol1/mp";
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Open;
    fault.pathPart = "/SFILE_CONTAINER_001";
    fault.pathEnds = true;
    fault.times = 3;
    // EBADF is the open error that is tried again on a gluster path. With three faults every
    // regular attempt fails, and the open after the repair meets no fault but a path that does not
    // exist.
    fault.errNo = EBADF;
    const int id = vh::fs::InjectFault(fault);
    vh::fs::CallLog::Enable(true);
    vh::KoSleepClear();
    std::unique_ptr<CSIFile> reader = Reader();
    EXPECT_TRUE(Failed(reader->OpenDataFile_4(0, 1, 0, true)));
    EXPECT_EQ(3u, vh::fs::FaultHits(id));
    EXPECT_EQ(3u, vh::KoSleepCount());
    // The pause is 100 ms after each failed attempt, the third included: 3 x 100 = 300.
    EXPECT_EQ(300u, vh::KoSleepTotalMs());
    EXPECT_EQ(4u, ExactOpenCount("/SFILE_CONTAINER_001")) << "three attempts, then one after the repair";

    // Another error ends the attempts at once.
    fault.errNo = EACCES;
    vh::fs::ClearFaults();
    vh::fs::InjectFault(fault);
    vh::fs::CallLog::Clear();
    vh::KoSleepClear();
    EXPECT_TRUE(Failed(reader->OpenDataFile_4(0, 1, 0, true)));
    EXPECT_EQ(0u, vh::KoSleepCount());
    // Three faults were available but only two opens took place: one attempt, then one after the
    // repair. The repair and the last open happen whatever the error was; only the repeated
    // attempts depend on EBADF.
    EXPECT_EQ(2u, ExactOpenCount("/SFILE_CONTAINER_001"));
}

TEST_F(SIFileReader, GlusterReadFailingWithEioOrEinvalIsTriedThreeTimes) {
    const std::string bytes(3000, 'g');
    WriteBytes(site.path("readable"), bytes);
    struct Case {
        const char* name;
        bool gluster;
        int errNo;
        int failures;
        bool succeeds;
        uint64_t sleeps;
    };
    // Every failure that may be tried again costs one pause. Two EIO go fail, pause, fail, pause,
    // success, which makes 2 pauses and 200 ms; a third EIO uses up the attempts and the error is
    // returned after 300 ms. ENOSPC, or any path off gluster, ends at the first failure.
    const std::vector<Case> cases = {
        {"gluster, two EIO", true, EIO, 2, true, 2},       {"gluster, two EINVAL", true, EINVAL, 2, true, 2},
        {"gluster, three EIO", true, EIO, 3, false, 3},    {"gluster, ENOSPC", true, ENOSPC, 1, false, 0},
        {"plain path, one EIO", false, EIO, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::fs::ClearFaults();
        vh::KoSleepClear();
        CFSInitParams p = params;
        if (c.gluster) p.host.sPath = "/qv/glus/vol1/mp";
        CSIFile reader(&logDef);
        ASSERT_EQ(0, reader.Init(&p, kChunk, kVol, false));
        // The file read is an ordinary local one with plain parameters. Whether a read is tried
        // again depends on the mount path the CSIFile was bound to, not on the file handed in.
        CBufferedFileReader file(&params);
        ASSERT_FALSE(file.Open(site.path("readable").c_str(), O_RDONLY, 0).IsError());
        vh::fs::FsFault fault;
        fault.op = vh::fs::FsOp::Read;
        fault.pathPart = "readable";
        fault.times = c.failures;
        fault.errNo = c.errNo;
        vh::fs::InjectFault(fault);
        std::string buf(100, '\0');
        unsigned int got = 0;
        bool gluster = false;
        CKoError err = reader.ReadWithRetry(&file, &buf[0], 100, &got, gluster);
        // The flag is an output: it starts as false and ReadWithRetry sets it from the reader's
        // own path.
        EXPECT_EQ(c.gluster, gluster);
        EXPECT_EQ(c.succeeds, !err.IsError()) << err.AsString();
        if (c.succeeds) {
            EXPECT_EQ(100u, got);
            EXPECT_EQ(bytes.substr(0, 100), buf);
        }
        EXPECT_EQ(c.sleeps, vh::KoSleepCount());
        EXPECT_EQ(100 * c.sleeps, vh::KoSleepTotalMs());
    }
}

TEST_F(SIFileReader, EbadfOffGlusterIsNotRetried) {
    LayContainer(1, Objects(1, 7));
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Open;
    fault.pathPart = "SFILE_CONTAINER_001";
    fault.times = 1;
    fault.errNo = EBADF;
    // The single fault is spent on the first open. No pause may follow, since EBADF is only tried
    // again on gluster.
    vh::fs::InjectFault(fault);
    vh::KoSleepClear();
    std::unique_ptr<CSIFile> reader = Reader();
    // The repair finds nothing to do and the one more open succeeds.
    EXPECT_EQ(0, reader->OpenDataFile_4(0, 1, 0, false));
    EXPECT_EQ(0u, vh::KoSleepCount());
}

TEST_F(SIFileReader, StatusCheckRefusesATenByteContainerOnPlainStorageOnly) {
    struct Case {
        const char* name;
        size_t size;  // 0: no container
        int plain;
    };
    // The limit lies between 15 and 16 bytes. The sixteen bytes are no valid header and still
    // pass, so the check looks at the size and not at the content.
    const std::vector<Case> cases = {{"ten bytes", 10, -1}, {"fifteen bytes", 15, -1}, {"sixteen bytes", 16, 0},
                                     {"missing", 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On cloud storage every case gives 0, even the missing container. The mount path is set
        // again for each kind because UseCloud changes the parameters the next case would start
        // with.
        for (bool cloud : {false, true}) {
            if (cloud) UseCloud();
            else UseMountPath(site.path("lib1/TL_MAGNETIC"), CFSInitParams::FS_TYPE_PLAIN);
            ::unlink(Container(3).c_str());
            if (c.size != 0) WriteBytes(Container(3), std::string(c.size, 's'));
            // A new reader is needed for each mount path: a second Init for the same chunk would
            // keep the parameters of the first.
            std::unique_ptr<CSIFile> reader = Reader();
            EXPECT_EQ(cloud ? 0 : c.plain, reader->IsSFileValid(3)) << (cloud ? "cloud" : "plain");
        }
    }
    EXPECT_TRUE(LogContains("CSIFile::IsSFileValid: Sfile [" + site.path("lib1/TL_MAGNETIC") +
                            "/V_11/CHUNK_7/SFILE_CONTAINER_003] is empty, size=10"));
}

TEST_F(SIFileReader, CloudContainerIsReadAlike) {
    // This comes before the container is laid, because its path is built from the chunk folder
    // that UseCloud switches.
    UseCloud();
    const std::vector<std::string> objects = Objects(4, 8);
    const std::vector<uint64_t> offsets = LayContainer(2, objects);
    vh::fs::CallLog::Enable(true);
    std::unique_ptr<CSIFile> reader = Reader();
    int rc = 0;
    EXPECT_EQ(objects[3], ReadObject(*reader, 2, offsets[3], objects[3].size(), &rc));
    const auto opens = vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, "SFILE_CONTAINER_002");
    ASSERT_FALSE(opens.empty());
    // The first recorded open is the one checked: it has to carry the flag for direct reading from
    // the cloud.
    EXPECT_NE(0, opens[0].flags & FSOPEN_CLOUD_READ_DIRECT);
}

TEST_F(SIFileReader, StateDumpNamesFilesAndPositions) {
    const std::vector<std::string> objects = Objects(2, 10);
    const std::vector<uint64_t> offsets = LayContainer(1, objects);
    std::unique_ptr<CSIFile> reader = Reader();
    ASSERT_EQ(0, reader->OpenDataFileAndSeek(0, 1, offsets[1], 0));
    // The state goes to the log and is not returned, so the checks look for it there.
    reader->ToString();
    EXPECT_TRUE(LogContains("Metadata file [" + MetaData() + "]."));
    EXPECT_TRUE(LogContains("Data file [" + Container(1) + "]. Version [2], SFile Number [1], Last Seek Offset [" +
                            std::to_string(offsets[1]) + "]"));
    // The physical and the logical offset agree only because this container was never compacted
    // and so has no map to shift them.
    EXPECT_TRUE(LogContains("Current data file offset [" + std::to_string(offsets[1]) + "]"));
}

}  // namespace
}  // namespace test
}  // namespace vh
