// The reference-header handlers of older deduplicated chunks, on data files laid out by
// hand: the start header opens the object's data file (by its name alone, or with the
// object's offset when it carries records), refuses what its tag does not carry and
// names that leave the chunk folder, and checks a primary's own header against the
// record being restored; the end header closes the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/DmLinkRead.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "tests/DataMover2/DedupLinkReadFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SILegacyLayout.h"

namespace vh {
namespace test {
namespace {

namespace fs = std::filesystem;

// The data of a reference header tag (what follows its 96-byte tag header), cut to
// `len` bytes; the primary record in host order, converted here.
std::string RefHdrData(const LegacyRefHeader& h, size_t len, const CPrimaryRecord* primary = nullptr) {
    std::string whole = LegacyRefHeaderBytes(h).substr(96);
    if (primary != nullptr) {
        CPrimaryRecord nbo = *primary;
        ConvertByteOrder(&nbo);
        std::memcpy(&whole[200], &nbo, sizeof nbo);
    }
    return whole.substr(0, len);
}

class DedupRefHdrRead : public DedupLinkReadTest {
protected:
    void SetUp() override {
        DedupLinkReadTest::SetUp();
        vol = static_cast<uint32_t>(dedup.disk.volumeIds[0]);
        MountForRead(mover, vol);
        chunkDir = fs::path(site->MountPath(dedup.disk.mountPathIds[0]).path) / "TL_MAGNETIC" /
                   SingleInstancer_FS::GetVolumeDirName(vol) / SingleInstancer_FS::GetChunkDirName(77);
        fs::create_directories(chunkDir);
        ASSERT_NE(nullptr, mover.m_pSIFS);
        mover.m_pSIFS->SetChunkDirName(chunkDir.string());
        // As a chunk open for reading makes them.
        ASSERT_TRUE(mover.m_pSIFS->InitFileInterfaceCache());
        dataFile = LegacyDataFileBytes({std::string(3000, 'a'), std::string(2000, 'b')}, &offsets);
        std::ofstream(chunkDir / "SFILE_77_1", std::ios::binary) << dataFile;
    }
    void TearDown() override {
        mover.Destroy(nullptr);
        DedupLinkReadTest::TearDown();
    }

    // The next bytes of the data file open through the media object.
    std::string ReadData(size_t n) {
        std::string out(n, '\0');
        const long got = mover.m_pSIFS->ReadFromDataFile(&out[0], static_cast<long>(n));
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    LinkReadMover mover;
    uint32_t vol = 0;
    fs::path chunkDir;
    std::string dataFile;
    std::vector<uint64_t> offsets;
};

// The header the legacy writer stores (192 data bytes, version 0) opens the file of its
// name in the current chunk folder, whatever folders the name carries; one with records
// and an offset (version 2) opens the file at the object; the end header closes it. The
// end header's name is taken from its own data only: one shorter than the name field,
// without a NUL, is read no further than its end.
TEST_F(DedupRefHdrRead, StartOpensTheDataFileAndEndClosesIt) {
    struct Case {
        const char* what;
        std::string name;
        uint32_t version, recordsWord;
        size_t len;
        uint64_t offset;
        std::string firstBytes;   // what the data file gives first
        size_t endLen;            // the end header's data: the name, NUL-padded to this size
    };
    const Case cases[] = {
        {"legacy writer's header", "V_1/CHUNK_9/SFILE_77_1", 0, 0, 192, 0, dataFile.substr(0, 40), 192},
        {"version 1 by name", "SFILE_77_1", 1, 0, 400, 0, dataFile.substr(0, 40), 192},
        {"version 2 at the object, a short end", "SFILE_77_1", 2, 1, 400, 0, dataFile.substr(0, 40), 10},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (c.version == 2) {
            c.offset = offsets[1];
            c.firstBytes = dataFile.substr(offsets[1] + kDataBlockSignatureSize, 40);
        }
        LegacyRefHeader h;
        h.dataFileName = c.name;
        h.version = c.version;
        h.dataOffset = c.offset;
        h.recordsWord = c.recordsWord;
        h.isPrimary = 1;
        std::string data = RefHdrData(h, c.len);
        mover.m_nReaderState = DataMoverSingleInstancer::eReadFromMetaData;
        ASSERT_TRUE(mover.OnPlRefHdrStart(&data[0], static_cast<uint32_t>(data.size())));
        EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromDataFile), mover.m_nReaderState);
        EXPECT_EQ((chunkDir / "SFILE_77_1").string(), mover.m_strDataFile);
        EXPECT_EQ(c.firstBytes, ReadData(c.firstBytes.size()));
        std::string end = c.name;
        end.resize(c.endLen, '\0');
        // What lies behind the tag's data in the buffer is no part of it.
        end.append(200, 'x');
        ASSERT_TRUE(mover.OnPlRefHdrEnd(&end[0], static_cast<uint32_t>(c.endLen)));
        EXPECT_EQ(c.name, mover.m_strDataFile);
        EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromMetaDataAfterObject), mover.m_nReaderState);
    }

    // Version 2 without records opens nothing; in a tag of 192 data bytes a records word
    // behind them is not there and counts as 0.
    for (const uint32_t recordsWord : {0u, 1u}) {
        SCOPED_TRACE(recordsWord);
        LegacyRefHeader none;
        none.dataFileName = "SFILE_77_1";
        none.version = 2;
        none.recordsWord = recordsWord;
        std::string data = RefHdrData(none, recordsWord == 0 ? 400 : 192);
        mover.m_nReaderState = DataMoverSingleInstancer::eReadFromMetaData;
        mover.m_strDataFile.clear();
        ASSERT_TRUE(mover.OnPlRefHdrStart(&data[0], static_cast<uint32_t>(data.size())));
        EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromMetaData), mover.m_nReaderState);
        EXPECT_EQ("", mover.m_strDataFile);
    }
}

// Refusals: a tag too short for the name and the version, a records word whose records
// the tag does not carry, names that leave the chunk folder, a file that is not there.
TEST_F(DedupRefHdrRead, StartRefusesWhatItsTagDoesNotCarryAndNamesOutsideTheChunk) {
    struct Case {
        const char* what;
        std::string name;
        uint32_t version, recordsWord;
        size_t len;
        int error;         // the mover's error afterwards (0: not set)
        const char* logged;
    };
    const Case cases[] = {
        {"too short for the version", "SFILE_77_1", 0, 0, 131, 1204, "too short"},
        {"records word with records cut", "SFILE_77_1", 2, 1, 399, 1204, "too short"},
        {"version 2 name up and out", "../CHUNK_1/SFILE_1", 2, 1, 400, 1204, "outside the chunk folder"},
        {"version 2 absolute name", "/etc/passwd", 2, 1, 400, 1204, "outside the chunk folder"},
        {"version 0 name ending in ..", "a/..", 0, 0, 192, 1204, "outside the chunk folder"},
        {"missing file", "SFILE_77_9", 0, 0, 192, 0, "Failed to open the datafile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LegacyRefHeader h;
        h.dataFileName = c.name;
        h.version = c.version;
        h.recordsWord = c.recordsWord;
        h.isPrimary = 1;
        std::string data = RefHdrData(h, c.len);
        mover.setErrorCode(0);
        mover.m_nReaderState = DataMoverSingleInstancer::eReadFromMetaData;
        ClearCapturedLog();
        EXPECT_FALSE(mover.OnPlRefHdrStart(&data[0], static_cast<uint32_t>(data.size())));
        EXPECT_EQ(static_cast<int32_t>(DataMoverSingleInstancer::eReadFromMetaData), mover.m_nReaderState);
        if (c.error != 0) {
            EXPECT_EQ(c.error, mover.getErrorCode());
        }
        EXPECT_TRUE(LogContains(c.logged));
    }
}

// Met at the start of a primary's data (a container reader in use), the header must be
// the primary's own: version 1, IsPrimary 1, the same size and signature as the record
// being restored.
TEST_F(DedupRefHdrRead, APrimarysOwnHeaderMustMatchTheRecordBeingRestored) {
    CPrimaryRecord cur;
    cur.Size = 4321;
    std::memset(cur.Signature, 0x5C, sizeof cur.Signature);
    struct Case {
        const char* what;
        uint32_t version, isPrimary;
        uint64_t size;
        unsigned char sig;
        bool ok;
    };
    const Case cases[] = {
        {"matching", 1, 1, 4321, 0x5C, true},
        {"IsPrimary 2", 1, 2, 4321, 0x5C, false},
        {"other size", 1, 1, 4320, 0x5C, false},
        {"other signature", 1, 1, 4321, 0x5D, false},
        {"version 2", 2, 1, 4321, 0x5C, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPrimaryRecord p = cur;
        p.Size = c.size;
        std::memset(p.Signature, c.sig, sizeof p.Signature);
        LegacyRefHeader h;
        h.dataFileName = "SFILE_77_1";
        h.version = c.version;
        h.recordsWord = 1;
        h.isPrimary = c.isPrimary;
        std::string data = RefHdrData(h, 400, &p);
        mover.m_CurPrimary = cur;
        mover.m_bUsingPrimaryFile = true;
        EXPECT_EQ(c.ok, mover.OnPlRefHdrStart(&data[0], 400));
        if (c.version == 1) {
            uint32_t isPrimaryHost = 0;
            std::memcpy(&isPrimaryHost, &data[196], 4);
            EXPECT_EQ(c.isPrimary, isPrimaryHost) << "converted in place";
        }
    }
    // A header cut before its records cannot be checked.
    LegacyRefHeader h;
    h.version = 1;
    std::string shortData = RefHdrData(h, 192);
    EXPECT_FALSE(mover.OnPlRefHdrStart(&shortData[0], 192));
    mover.m_bUsingPrimaryFile = false;
}

// The fields of a reference header's data as the parser reads them: as far as the tag
// reaches, no further.
TEST(ParseSIRefHdrData, ReadsFieldsOnlyAsFarAsTheDataReaches) {
    LegacyRefHeader h;
    h.dataFileName = std::string(130, 'n');   // cut to the field
    h.version = 2;
    h.dataOffset = 0x0102030405060708ull;
    h.recordsWord = 1;
    h.isPrimary = 3;
    const std::string whole = LegacyRefHeaderBytes(h).substr(96);
    struct Case {
        size_t len;
        int rc;
        uint64_t offset;
        uint32_t records;
        bool hasRecords;
    };
    const Case cases[] = {
        {0, SI_REFHDR_TOO_SHORT, 0, 0, false},   {131, SI_REFHDR_TOO_SHORT, 0, 0, false},
        {132, SI_REFHDR_OK, 0, 0, false},        {144, SI_REFHDR_OK, 0x0102030405060708ull, 0, false},
        {196, SI_REFHDR_RECORDS_CUT, 0x0102030405060708ull, 1, false},
        {400, SI_REFHDR_OK, 0x0102030405060708ull, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<char> data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.len));
        SIRefHdrFields f;
        EXPECT_EQ(c.rc, ParseSIRefHdrData(data.data(), static_cast<uint32_t>(c.len), f));
        if (c.rc == SI_REFHDR_TOO_SHORT) continue;
        EXPECT_EQ(128u, f.dataFileName.size());
        EXPECT_EQ(2u, f.version);
        EXPECT_EQ(c.offset, f.dataFileOffset);
        EXPECT_EQ(c.records, f.recordsWord);
        EXPECT_EQ(c.hasRecords, f.hasRecords);
    }
    EXPECT_TRUE(IsSIDataFileNameInsideFolder("SFILE_1"));
    EXPECT_TRUE(IsSIDataFileNameInsideFolder("a/..b/c"));
    EXPECT_FALSE(IsSIDataFileNameInsideFolder(""));
    EXPECT_FALSE(IsSIDataFileNameInsideFolder("a/../b"));
    EXPECT_FALSE(IsSIDataFileNameInsideFolder("..\\b"));
    EXPECT_FALSE(IsSIDataFileNameInsideFolder("\\b"));
}

}  // namespace
}  // namespace test
}  // namespace vh
