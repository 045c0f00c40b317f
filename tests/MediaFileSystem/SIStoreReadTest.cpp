// Reading a deduplicated chunk back through the store object: the chunk metadata file
// unit by unit through the buffered metadata reader, seeks of the metadata file and the
// non-deduplicated data file, data files of the reference-header layout opened at an
// object's offset, and how read failures are judged (chunk bad or not).
//
// Chunks are written by the store's own writer; data files of the older layout are laid
// down by hand (SILegacyLayout.h).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "tests/MediaFileSystem/SIChunkOpenFixture.h"
#include "tests/support/SFileFormatHelpers.h"
#include "tests/support/SILegacyLayout.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

using ::testing::HasSubstr;

// A store object for reading whose read statistics and last error a test may look at.
class SIReadStatsProbe : public SIReadProbe {
public:
    using SIReadProbe::SIReadProbe;
    bool ReadClockStarted() const { return m_bReadClockStarted; }
    long long BytesAsked() const { return m_llBytesRead; }
    long long LastMMError() const { return m_llLastMMError; }
};

class SIStoreRead : public SIChunkOpenTest {
protected:
    static constexpr int64_t kChunk = 21;

    void SetUp() override {
        SIChunkOpenTest::SetUp();
        vh::base::ResetTlAssertFailureCount();
    }

    // A store object of a reading mover (data mover mode 2), no chunk open.
    std::unique_ptr<SIReadStatsProbe> MakeStatsReader() {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(dedup.disk.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        std::unique_ptr<SIReadStatsProbe> store(new SIReadStatsProbe(&ctx, fsParams, true, 0));
        EXPECT_EQ(0, store->Init(MediaInitParams(*mount, msg.get(), volumeFolder, "vhclient", 2, 0), false));
        return store;
    }
    // The same with chunk `chunkId` open for reading.
    std::unique_ptr<SIReadStatsProbe> ReaderOf(int64_t chunkId) {
        std::unique_ptr<SIReadStatsProbe> store = MakeStatsReader();
        MediaFSArchiveFileId_t id = OpenRequest(chunkId);
        EXPECT_EQ(0, store->Open(&id, true));
        return store;
    }

    // Chunk kChunk as the writer leaves it: two files of three objects each, closed.
    WriterLedger WriteSixObjects() {
        WriterLedger ledger;
        std::unique_ptr<SIIndexProbe> writer = MakeWriter();
        EXPECT_EQ(0, CreateChunk(*writer, kChunk, false, ledger));
        for (int file = 0; file < 2; ++file) {
            EXPECT_EQ(0, WriteFileHeader(*writer, ledger, "file" + std::to_string(file)));
            for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(0, WriteObject(*writer, ledger, 700 + 900 * i, 10 * file + i));
        }
        EXPECT_EQ(0, Flush(*writer, ledger));
        EXPECT_EQ(0, Close(*writer));
        return ledger;
    }
    // A data file of the reference-header layout in the chunk folder, holding `blocks`.
    std::string LayDataFile(const std::string& name, const std::vector<std::string>& blocks, std::vector<uint64_t>* offsets,
                            const char* magic = "SFILHDR") {
        const std::string path = ChunkFolder(kChunk) + "/" + name;
        std::string bytes = LegacyDataFileBytes(blocks, offsets);
        bytes.replace(0, 8, SFileHeaderBytes(1, magic).substr(0, 8));
        WriteBytes(path, bytes);
        return path;
    }
    static std::string ReadDataFile(SIReadStatsProbe& store, size_t n) {
        std::string out(n, '\0');
        const long got = store.ReadFromDataFile(&out[0], static_cast<long>(n));
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    static size_t CallCount(vh::fs::FsOp op, const std::string& pathPart) {
        return vh::fs::CallLog::Snapshot(op, pathPart).size();
    }
};

// ---------------------------------------------------------------------------------------
// Nothing open.

TEST_F(SIStoreRead, ReadsWithNothingOpenFailWithoutCountingAsReads) {
    std::unique_ptr<SIReadStatsProbe> store = MakeStatsReader();
    char buffer[96];
    EXPECT_EQ(-1, store->ReadFromMetaData(buffer, sizeof buffer));
    EXPECT_STREQ("ReadFromMetaData Failed as the Meta Data file is Not Open Yet", store->GetErrorString());
    EXPECT_EQ(-1, store->ReadFromMedia(buffer, sizeof buffer));
    EXPECT_EQ(-1, store->ReadFromDataFile(buffer, sizeof buffer));
    EXPECT_STREQ("ReadFromDataFile Failed as the Meta Data file is Not Open Yet", store->GetErrorString());
    EXPECT_FALSE(store->ReadClockStarted());

    EXPECT_EQ(-1, store->ReadFromNonSIFile(buffer, sizeof buffer));
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
    EXPECT_EQ(-1, store->SetSeekOffset2(0, 0)) << "no metadata file to seek in";
}

// ---------------------------------------------------------------------------------------
// The metadata file.

TEST_F(SIStoreRead, MetadataFileReadsBackUnitByUnitAndEndsWithAShortReadThenZero) {
    const WriterLedger ledger = WriteSixObjects();
    const std::string meta = ReadBytes(MetaDataPath(kChunk));
    ASSERT_GT(meta.size(), 40u);
    std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
    vh::fs::CallLog::Clear();

    // Whole file in 96-byte units: the reader's buffer serves them, not one file read each.
    std::string got;
    long long asked = 0;
    size_t units = 0;
    for (;;) {
        char unit[96];
        const long n = store->ReadFromMetaData(unit, sizeof unit);
        asked += sizeof unit;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(unit, static_cast<size_t>(n));
        ++units;
    }
    EXPECT_EQ(meta, got);
    EXPECT_LE(CallCount(vh::fs::FsOp::Read, "CHUNK_META_DATA"), 3u) << units << " units read";
    EXPECT_EQ(asked, store->BytesAsked()) << "the bytes asked count, not those read";

    // 96 bytes asked with 40 left: 40, then 0.
    ASSERT_EQ(0, store->SetSeekOffset2(meta.size() - 40, 0));
    char unit[96];
    ASSERT_EQ(40, store->ReadFromMetaData(unit, sizeof unit));
    EXPECT_EQ(meta.substr(meta.size() - 40), std::string(unit, 40));
    EXPECT_EQ(0, store->ReadFromMetaData(unit, sizeof unit));
    EXPECT_EQ(asked + 192, store->BytesAsked());

    // Every file header and every link lies where the writer put it.
    for (const StoredFileHeader& h : ledger.headers) {
        ASSERT_EQ(0, store->SetSeekOffset2(h.metaOffset, 0));
        ASSERT_EQ(96, store->ReadFromMetaData(unit, sizeof unit));
        EXPECT_EQ(PL_FS_HDR, HostHeader(unit).buf_type) << "file header at " << h.metaOffset;
    }
    for (const StoredObject& o : ledger.objects) {
        const std::vector<char> link = Link(o);
        std::vector<char> read(link.size());
        ASSERT_EQ(0, store->SetSeekOffset2(o.linkOffset, 0));
        ASSERT_EQ(static_cast<long>(link.size()), store->ReadFromMetaData(read.data(), static_cast<long>(read.size())));
        EXPECT_EQ(link, read) << "link of object " << o.objectNumber;
    }
    // Closing the chunk reports the statistics and starts them afresh for the next one.
    EXPECT_TRUE(store->ReadClockStarted());
    EXPECT_EQ(0, store->Close());
    EXPECT_FALSE(store->ReadClockStarted());
}

TEST_F(SIStoreRead, SeeksPositionTheNonDedupFileOnlyWhenTheChunkHasOne) {
    WriteSixObjects();
    // Without the non-deduplicated data file only a zero offset into it is a position.
    {
        std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
        ASSERT_FALSE(store->NFileContainerExists());
        EXPECT_EQ(0, store->SetSeekOffset2(96, 0));
        EXPECT_EQ(0u, vh::base::TlAssertFailureCount());
        EXPECT_EQ(-1, store->SetSeekOffset2(96, 5));
        EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
        EXPECT_TRUE(LogContains("Cannot seek to offset [5] within nonsi data file"));
    }
    // With one, both files are positioned.
    const std::string nfile = SFileHeaderBytes(1, "NFILHDR") + std::string(StreamBuilder::PatternBytes(5000, 7).data(), 5000);
    WriteBytes(ChunkFolder(kChunk) + "/NFILE_CONTAINER", nfile);
    std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
    ASSERT_TRUE(store->NFileContainerExists());
    const std::string meta = ReadBytes(MetaDataPath(kChunk));
    ASSERT_EQ(0, store->SetSeekOffset2(200, 4000));
    char unit[96];
    ASSERT_EQ(96, store->ReadFromMetaData(unit, sizeof unit));
    EXPECT_EQ(meta.substr(200, 96), std::string(unit, 96));
    std::string data(2000, '\0');
    ASSERT_EQ(static_cast<long>(nfile.size() - 4000), store->ReadFromNonSIFile(&data[0], 2000));
    EXPECT_EQ(nfile.substr(4000), data.substr(0, nfile.size() - 4000));
    EXPECT_EQ(0, store->ReadFromNonSIFile(&data[0], 2000));
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount()) << "no further assertion";
}

// ---------------------------------------------------------------------------------------
// Data files of the reference-header layout.

TEST_F(SIStoreRead, SameDataFileInAnotherLetterCaseIsOpenedOnceAndSeekedTwice) {
    WriteSixObjects();
    std::vector<uint64_t> at;
    const std::string path = LayDataFile("DataFile_7", {"first object bytes", "second object"}, &at);
    std::string other = path;
    other.replace(other.size() - 10, 10, "DATAFILE_7");
    std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
    vh::fs::CallLog::Clear();

    ASSERT_EQ(0, store->OpenDataFile2(path.c_str(), at[0]));
    EXPECT_EQ("first object bytes", ReadDataFile(*store, 18));
    ASSERT_EQ(0, store->OpenDataFile2(other.c_str(), at[1]));
    EXPECT_EQ("second object", ReadDataFile(*store, 100)) << "the rest of the file";
    char past[1];
    EXPECT_EQ(0, store->ReadFromDataFile(past, sizeof past));

    EXPECT_EQ(1u, CallCount(vh::fs::FsOp::Open, "DataFile_7"));
    EXPECT_EQ(0u, CallCount(vh::fs::FsOp::Open, "DATAFILE_7"));
    const std::vector<vh::fs::FsCall> seeks = vh::fs::CallLog::Snapshot(vh::fs::FsOp::Seek, "DataFile_7");
    ASSERT_EQ(2u, seeks.size());
    EXPECT_EQ(static_cast<int64_t>(at[0]), seeks[0].offset);
    EXPECT_EQ(static_cast<int64_t>(at[1]), seeks[1].offset);
    EXPECT_EQ(path, store->GetDataFileName());
}

TEST_F(SIStoreRead, DataFileOpenRefusesWhatIsNoSignedDataBlock) {
    const WriterLedger ledger = WriteSixObjects();
    struct Case {
        const char* what;
        std::string bytes;    // the file; empty: no file at all
        uint64_t offset;
        int rc;
    };
    const std::string good = LegacyDataFileBytes({"payload"});
    const std::string tagAt128 = SFileHeaderBytes(1) + LegacyTagHeaderBytes(PL_DATA, 0);
    const std::vector<Case> cases = {
        {"a signed block", good, 128, 0},
        {"no such file", "", 128, -1},
        {"the non-deduplicated data file's magic", SFileHeaderBytes(1, "NFILHDR") + good.substr(128), 128, -1},
        {"a 10-byte file", SFileHeaderBytes(1).substr(0, 10), 0, -1},
        {"a pipeline tag header at the offset", tagAt128, 128, -1},
        {"an offset at the end of the file", good, good.size(), -1},
        {"an offset past the end of the file", good, good.size() + 4096, -1},
        {"an offset 4 bytes before the end", good, good.size() - 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = ChunkFolder(kChunk) + "/DATAFILE_CASE";
        ::unlink(path.c_str());
        if (!c.bytes.empty()) WriteBytes(path, c.bytes);
        std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
        EXPECT_EQ(c.rc, store->OpenDataFile2(path.c_str(), c.offset));
        if (c.rc == 0) {
            EXPECT_EQ("payload", ReadDataFile(*store, 7));
        } else if (c.bytes.empty()) {
            EXPECT_NE(0, store->LastMMError()) << "a failed open is recorded";
        } else {
            EXPECT_EQ(0, store->LastMMError()) << "a refused header is no media error";
        }
    }

    // A real container: each object begins with its start tag, not a data block.
    std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
    const StoredObject& o = ledger.objects[1];
    EXPECT_EQ(-1, store->OpenDataFile2(ContainerPath(kChunk, o.container).c_str(), o.offset));
    EXPECT_TRUE(LogContains("Cannot validate the signature in the data file."));
}

// A file object that another open took over no longer holds the file of the remembered
// name: asking for that name again must open it again, never read the other file.
TEST_F(SIStoreRead, AnotherFileInTheDataFileObjectIsNeverTakenForTheRememberedOne) {
    WriteSixObjects();
    std::vector<uint64_t> at;
    const std::string a = LayDataFile("DATA_A", {"AAAA one", "AAAA two"}, &at);
    // The same layout with other bytes: a stale reuse would pass every check.
    const std::string badMagic = LayDataFile("DATA_B", {"BBBB one", "BBBB two"}, nullptr, "NFILHDR");
    const std::string legacy = LayDataFile("DATA_C", {"CCCC one", "CCCC two"}, nullptr);
    struct Case {
        const char* what;
        std::function<void(SIReadStatsProbe&)> between;
    };
    const std::vector<Case> cases = {
        {"a data file with a bad header",
         [&](SIReadStatsProbe& s) { EXPECT_EQ(-1, s.OpenDataFile2(badMagic.c_str(), at[0])); }},
        {"a data file opened without its header check",
         [&](SIReadStatsProbe& s) {
             std::string name = legacy;
             EXPECT_EQ(0, s.OpenDataFile(&name[0]));
         }},
        {"a data file whose header cannot be read", [&](SIReadStatsProbe& s) {
             vh::fs::FsFault fault;
             fault.op = vh::fs::FsOp::Read;
             fault.pathPart = "DATA_C";
             vh::fs::InjectFault(fault);
             EXPECT_NE(0, s.OpenDataFile2(legacy.c_str(), at[0]));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
        vh::fs::CallLog::Clear();
        ASSERT_EQ(0, store->OpenDataFile2(a.c_str(), at[0]));
        EXPECT_EQ("AAAA one", ReadDataFile(*store, 8));
        c.between(*store);
        EXPECT_EQ("", store->GetDataFileName());
        ASSERT_EQ(0, store->OpenDataFile2(a.c_str(), at[1]));
        EXPECT_EQ("AAAA two", ReadDataFile(*store, 8));
        EXPECT_EQ(2u, CallCount(vh::fs::FsOp::Open, "DATA_A"));
        vh::fs::ResetAll();
    }
}

TEST_F(SIStoreRead, LegacyDataFileOpenReadsFromItsStart) {
    WriteSixObjects();
    const std::string path = LayDataFile("SFILE_LEGACY", {"xyz"}, nullptr);
    std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
    std::string name = path;
    ASSERT_EQ(0, store->OpenDataFile(&name[0]));
    EXPECT_EQ(LegacyDataFileBytes({"xyz"}), ReadDataFile(*store, 1000));
    EXPECT_EQ(O_RDONLY, vh::fs::CallLog::Snapshot(vh::fs::FsOp::Open, "SFILE_LEGACY").back().flags & O_ACCMODE);

    std::string missing = ChunkFolder(kChunk) + "/SFILE_MISSING";
    EXPECT_EQ(-1, store->OpenDataFile(&missing[0]));
    EXPECT_TRUE(LogContains("Cannot open file [" + missing + "]"));
}

// ---------------------------------------------------------------------------------------
// How failures are judged.

// A failed read is judged with the chunk metadata file's path, whichever file failed: the
// chunk is bad only when the mount path holding that file still works.
TEST_F(SIStoreRead, ReadFailuresAreJudgedByTheMetadataFilePath) {
    WriteSixObjects();
    std::vector<uint64_t> at;
    const std::string inVolume = LayDataFile("DATA_IN_VOLUME", {"0123456789"}, &at);
    const std::string outside = "data_outside";    // in the test's working folder
    WriteBytes(outside, LegacyDataFileBytes({"0123456789"}));
    WriteBytes(ChunkFolder(kChunk) + "/NFILE_CONTAINER", SFileHeaderBytes(1, "NFILHDR") + "abcdef");
    struct Case {
        const char* what;
        std::string dataFile;
        bool metaPathOutside;   // the metadata file's path names no mount path
        int rc;
    };
    const std::vector<Case> cases = {
        {"data file outside, metadata file on the mount path", outside, false, -1},
        {"data file on the mount path, metadata path outside", inVolume, true, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
        if (c.metaPathOutside) store->MetaDataPath() = "meta_outside";
        ASSERT_EQ(0, store->OpenDataFile2(c.dataFile.c_str(), 128));
        // Reads of the chunk's files fail; the judgement's own probe of the mount path
        // must still work.
        std::vector<int> faults;
        for (const std::string& part : {c.dataFile, std::string("NFILE_CONTAINER"), std::string("CHUNK_META_DATA")}) {
            vh::fs::FsFault fault;
            fault.op = vh::fs::FsOp::Read;
            fault.pathPart = part;
            fault.times = -1;
            faults.push_back(vh::fs::InjectFault(fault));
        }
        char buffer[10];
        EXPECT_EQ(c.rc, store->ReadFromDataFile(buffer, sizeof buffer));
        EXPECT_EQ(c.rc, store->ReadFromNonSIFile(buffer, sizeof buffer));
        EXPECT_EQ(c.rc, store->ReadFromMetaData(buffer, sizeof buffer));
        EXPECT_NE(0, store->LastMMError());
        for (int id : faults) vh::fs::RemoveFault(id);
    }
}

TEST_F(SIStoreRead, DataFileOpensRunUnderTheMountPathUser) {
    WriteSixObjects();
    std::vector<uint64_t> at;
    const std::string path = LayDataFile("DATA_USER", {"bytes"}, &at);
    struct Case {
        const char* what;
        vh::base::UserFault fault;
        int errnoAfter;
        bool beforeIdentity;   // the identity itself could not be taken
    };
    const std::vector<Case> cases = {
        {"the identity cannot be taken", vh::base::UserFault::kThrow, 0, true},
        {"the work under the identity throws", vh::base::UserFault::kNone, EACCES, false},
    };
    for (const Case& c : cases) {
        for (int second = 0; second < 2; ++second) {
            SCOPED_TRACE(std::string(c.what) + (second ? ", OpenDataFile2" : ", OpenDataFile"));
            std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
            vh::base::SetImpersonationFault(c.fault);
            vh::base::SetImpersonationFaultAfter(c.errnoAfter);
            std::string name = path;
            const int rc = second ? store->OpenDataFile2(name.c_str(), at[0]) : store->OpenDataFile(&name[0]);
            vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
            vh::base::SetImpersonationFaultAfter(0);
            if (c.beforeIdentity) {
                EXPECT_EQ(-2, rc) << "never the chunk's fault";
                EXPECT_EQ(751, store->LastMMError());
            } else {
                // Judged like any failure of the path (the stand-in's fault also reaches
                // the judgement's own probe, so either result may come back).
                EXPECT_TRUE(rc == -1 || rc == -2) << rc;
                EXPECT_NE(0, store->LastMMError());
                EXPECT_NE(751, store->LastMMError());
            }
            EXPECT_EQ("", store->GetDataFileName());
        }
    }
    // Without a fault the same opens succeed.
    std::unique_ptr<SIReadStatsProbe> store = ReaderOf(kChunk);
    const uint64_t before = vh::base::ImpersonationCount();
    std::string name = path;
    EXPECT_EQ(0, store->OpenDataFile(&name[0]));
    EXPECT_EQ(0, store->OpenDataFile2(path.c_str(), at[0]));
    EXPECT_EQ(before + 2, vh::base::ImpersonationCount());
}

}  // namespace
}  // namespace test
}  // namespace vh
