// The buffered file reader: windows, seeks inside and outside the window, reads straight
// into the caller's memory, the end of the file, the buffer-size setting and the retry of
// a refused open.
#include "MediaFileSystem/SIFile.h"

#include "IndexFileTestUtil.h"
#include "tests/support/TempSite.h"

#include <sys/stat.h>

#include <functional>
#include <vector>

using namespace idxtest;
using vh::fs::FsFault;
using vh::fs::FsOp;
using vh::fs::FsFaultKind;

namespace {

uint8_t ReaderPatternByte(uint64_t offset) { return static_cast<uint8_t>((offset * 0x9E3779B97F4A7C15ull) >> 56); }

void MakePatternFile(const std::string& path, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = ReaderPatternByte(i);
    WriteBytes(path, bytes);
}

::testing::AssertionResult HoldsPattern(const std::vector<uint8_t>& got, uint64_t from, size_t n) {
    if (got.size() < n) return ::testing::AssertionFailure() << "only " << got.size() << " bytes";
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != ReaderPatternByte(from + i)) {
            return ::testing::AssertionFailure() << "byte " << i << " (file offset " << from + i << ") differs";
        }
    }
    return ::testing::AssertionSuccess();
}

class BufferedReaderTest : public ::testing::Test {
protected:
    FsFaultGuard faults;
    vh::test::TempSite site;
    CFSInitParams params = PlainParams();

    std::vector<uint8_t> ReadN(CBufferedFileReader& r, unsigned int n, unsigned int* got = nullptr) {
        std::vector<uint8_t> buf(n);
        unsigned int read = 0;
        CKoError err = r.Read(buf.data(), n, &read);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        buf.resize(read);
        if (got != nullptr) *got = read;
        return buf;
    }
    unsigned long long Tell(CBufferedFileReader& r) {
        unsigned long long pos = 0;
        r.Tell(pos);
        return pos;
    }
};

TEST_F(BufferedReaderTest, SeeksAndWindows) {
    MakePatternFile("f.bin", 300000);
    CBufferedFileReader r(&params);
    EXPECT_EQ(r.GetBufferSize(), 65536u);
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    EXPECT_EQ(Tell(r), 0u);
    ASSERT_OK(r.Seek(70000, 0, nullptr));
    EXPECT_EQ(Tell(r), 70000u);  // before any read
    EXPECT_TRUE(HoldsPattern(ReadN(r, 100), 70000, 100));
    EXPECT_EQ(Tell(r), 70100u);
    CKoFile::offset previous = -1;
    ASSERT_OK(r.Seek(static_cast<unsigned long long>(-5000), 1, &previous));
    EXPECT_EQ(previous, 70100);
    EXPECT_EQ(Tell(r), 65100u);
    EXPECT_TRUE(HoldsPattern(ReadN(r, 10), 65100, 10));
    ASSERT_OK(r.Seek(0, 2, &previous));
    EXPECT_EQ(Tell(r), 300000u);
    unsigned int got = 1;
    ReadN(r, 10, &got);
    EXPECT_EQ(got, 0u);
}

TEST_F(BufferedReaderTest, SeekInsideTheWindowReadsNothingFromTheFile) {
    MakePatternFile("f.bin", 100000);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 5000), 0, 5000));
    // Every read of the file fails from now on: the window must serve the seek.
    FsFault f;
    f.op = FsOp::Read;
    f.times = -1;
    vh::fs::InjectFault(f);
    ASSERT_OK(r.Seek(0, 0, nullptr));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 65536), 0, 65536));
}

TEST_F(BufferedReaderTest, LargeReadGoesStraightToTheCaller) {
    MakePatternFile("f.bin", 300000);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    unsigned int got = 0;
    EXPECT_TRUE(HoldsPattern(ReadN(r, 200000, &got), 0, 200000));
    EXPECT_EQ(got, 200000u);
    EXPECT_EQ(Tell(r), 200000u);
    EXPECT_TRUE(HoldsPattern(ReadN(r, 1000), 200000, 1000));
}

// After a read that went straight into the caller's memory the window stands for bytes
// the buffer does not hold: a seek into it must fetch them from the file.
TEST_F(BufferedReaderTest, SeekAfterDirectReadNeverReturnsStaleBytes) {
    MakePatternFile("f.bin", 400000);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 10), 0, 10));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 65526), 10, 65526));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 131072), 65536, 131072));  // straight to the caller
    EXPECT_EQ(Tell(r), 196608u);
    ASSERT_OK(r.Seek(150000, 0, nullptr));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 4096), 150000, 4096));
    ASSERT_OK(r.Seek(196000, 0, nullptr));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 4096), 196000, 4096));
}

TEST_F(BufferedReaderTest, EndOfFileIsNoError) {
    MakePatternFile("s.bin", 100);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Open("s.bin", O_RDONLY, 0));
    unsigned int got = 0;
    EXPECT_TRUE(HoldsPattern(ReadN(r, 10, &got), 0, 10));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 200, &got), 10, 90));
    EXPECT_EQ(got, 90u);
    ReadN(r, 50, &got);
    EXPECT_EQ(got, 0u);
    // The position stays at the end of the file, so relative seeks stay true.
    EXPECT_EQ(Tell(r), 100u);
    ASSERT_OK(r.Seek(static_cast<unsigned long long>(-10), 1, nullptr));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 50, &got), 90, 10));
    EXPECT_EQ(got, 10u);

    ASSERT_OK(r.Seek(1000, 0, nullptr));
    ReadN(r, 10, &got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Tell(r), 100u);  // clamped to the end by the fill
}

TEST_F(BufferedReaderTest, SequentialReadsAcrossManyWindows) {
    MakePatternFile("f.bin", 1000003);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Init(4096));
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    uint64_t at = 0;
    for (unsigned int n : {1u, 4095u, 4096u, 10000u, 3u, 8192u, 12289u}) {
        while (at < 1000003) {
            unsigned int got = 0;
            std::vector<uint8_t> b = ReadN(r, n, &got);
            ASSERT_TRUE(HoldsPattern(b, at, got));
            at += got;
            ASSERT_EQ(Tell(r), at);
            if (got < n) break;
        }
        ASSERT_OK(r.Seek(at / 3, 0, nullptr));
        at = at / 3;
    }
}

TEST_F(BufferedReaderTest, SettingOverridesTheCallersSize) {
    site.SetNumber("Varnhold", "nBufFileRdrReadSizeKB", 128);
    CBufferedFileReader r(&params);
    EXPECT_EQ(r.GetBufferSize(), 131072u);
    ASSERT_OK(r.Init(262144));
    EXPECT_EQ(r.GetBufferSize(), 131072u);
    site.SetNumber("Varnhold", "nBufFileRdrReadSizeKB", 0);
    ASSERT_OK(r.Init(262144));
    EXPECT_EQ(r.GetBufferSize(), 262144u);
    site.Remove("Varnhold", "nBufFileRdrReadSizeKB");
    ASSERT_OK(r.Init(8192));
    EXPECT_EQ(r.GetBufferSize(), 8192u);
}

TEST_F(BufferedReaderTest, MissingBufferFailsEveryRead) {
    MakePatternFile("f.bin", 100);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Init(0));
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    char b[10];
    unsigned int got = 7;
    CKoError err = r.Read(b, 10, &got);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOMEM)) << err.AsString();
    EXPECT_EQ(got, 0u);
}

TEST_F(BufferedReaderTest, FailedRefillIsTriedAgain) {
    MakePatternFile("f.bin", 100000);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
    FsFault f;
    f.op = FsOp::Read;
    f.errNo = EIO;
    vh::fs::InjectFault(f);
    char b[10];
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r.Read(b, 10, nullptr), EIO));
    EXPECT_TRUE(HoldsPattern(ReadN(r, 10), 0, 10));
}

// A read or a seek that fails leaves the reader where it stood, however far the file
// itself moved before the failure: the next read returns the bytes at that position.
TEST_F(BufferedReaderTest, AFailedReadOrSeekLeavesThePositionItHad) {
    struct Case {
        const char* name;
        unsigned int first;       // bytes read before the fault
        FsOp op;
        FsFaultKind kind;
        int64_t atByte;
        std::function<CKoError(CBufferedFileReader&)> failing;
    } const cases[] = {
        {"seek beyond the window fails", 5000, FsOp::Seek, FsFaultKind::Fail, -1,
         [](CBufferedFileReader& r) { return r.Seek(200000, 0, nullptr); }},
        {"refill fails part way", 65536, FsOp::Read, FsFaultKind::ErrorAt, 70000,
         [](CBufferedFileReader& r) {
             char b[100];
             return r.Read(b, sizeof b, nullptr);
         }},
        {"read into the caller fails part way", 65536, FsOp::Read, FsFaultKind::ErrorAt, 150000,
         [](CBufferedFileReader& r) {
             std::vector<char> b(131072);
             return r.Read(b.data(), static_cast<unsigned int>(b.size()), nullptr);
         }},
    };
    MakePatternFile("f.bin", 300000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBufferedFileReader r(&params);
        ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
        EXPECT_TRUE(HoldsPattern(ReadN(r, c.first), 0, c.first));
        FsFault f;
        f.op = c.op;
        f.kind = c.kind;
        f.atByte = c.atByte;
        f.errNo = EIO;
        vh::fs::InjectFault(f);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(c.failing(r), EIO));
        vh::fs::ClearFaults();
        EXPECT_EQ(Tell(r), c.first);
        EXPECT_TRUE(HoldsPattern(ReadN(r, 100000), c.first, 100000));
    }
}

// Storage that hands back fewer bytes than asked without being at the end (a network
// share, a cloud object): a short fill, then a short read straight into the caller's
// memory. The position stays the count of bytes handed out, however little the two
// reads brought together, and seeks from it land where they should.
TEST_F(BufferedReaderTest, ShortReadsKeepThePositionTrue) {
    struct Case {
        unsigned int buffer;
        unsigned int fill;     // bytes the first fill brings
        unsigned int direct;   // bytes the first read into the caller brings
    };
    const Case cases[] = {
        {65536, 1000, 500},   {65536, 1000, 1},      {65536, 65535, 0},  {65536, 20000, 45536},
        {65536, 20000, 45537}, {262144, 100, 100000}, {262144, 262000, 143}, {131072, 1, 131070},
    };
    MakePatternFile("f.bin", 2000000);
    for (const Case& c : cases) {
        SCOPED_TRACE("buffer " + std::to_string(c.buffer) + ", fill " + std::to_string(c.fill) + ", direct " +
                     std::to_string(c.direct));
        CBufferedFileReader r(&params);
        ASSERT_OK(r.Init(c.buffer));
        ASSERT_OK(r.Open("f.bin", O_RDONLY, 0));
        FsFault fill;
        fill.op = FsOp::Read;
        fill.kind = FsFaultKind::ShortAt;
        fill.atByte = c.fill;
        const int fillFault = vh::fs::InjectFault(fill);
        unsigned int got = 0;
        EXPECT_TRUE(HoldsPattern(ReadN(r, c.fill, &got), 0, c.fill));
        ASSERT_EQ(1u, vh::fs::FaultHits(fillFault)) << "the fill came back short";
        vh::fs::ClearFaults();
        EXPECT_EQ(Tell(r), c.fill);

        FsFault direct;
        direct.op = FsOp::Read;
        direct.kind = FsFaultKind::ShortAt;
        direct.atByte = static_cast<int64_t>(c.fill) + c.direct;
        const int directFault = vh::fs::InjectFault(direct);
        std::vector<uint8_t> buf(2 * c.buffer);
        got = 0;
        // The first read into the caller comes back short; the read goes on behind it.
        ASSERT_OK(r.Read(buf.data(), static_cast<unsigned int>(buf.size()), &got));
        ASSERT_EQ(1u, vh::fs::FaultHits(directFault));
        vh::fs::ClearFaults();
        buf.resize(got);
        EXPECT_TRUE(HoldsPattern(buf, c.fill, got));
        const unsigned long long at = c.fill + static_cast<unsigned long long>(got);
        EXPECT_EQ(Tell(r), at);

        EXPECT_TRUE(HoldsPattern(ReadN(r, 1000), at, 1000)) << "reading on";
        EXPECT_EQ(Tell(r), at + 1000);
        CKoFile::offset before = 0;
        ASSERT_OK(r.Seek(static_cast<unsigned long long>(-3000LL), 1, &before));
        EXPECT_EQ(static_cast<unsigned long long>(before), at + 1000);
        EXPECT_EQ(Tell(r), at - 2000);
        EXPECT_TRUE(HoldsPattern(ReadN(r, 500), at - 2000, 500)) << "a seek back from the position";
    }
}

// A refused open of a file its owner may not read is retried once after the owner's
// read bit is added; nothing else of the mode changes.
TEST_F(BufferedReaderTest, RefusedOpenAddsOnlyTheOwnersReadBit) {
    MakePatternFile("p.bin", 100);
    ASSERT_EQ(::chmod("p.bin", 0220), 0);
    FsFault f;
    f.op = FsOp::Open;
    f.pathPart = "p.bin";
    f.errNo = EACCES;  // as a non-root reader would be refused
    int id = vh::fs::InjectFault(f);
    CBufferedFileReader r(&params);
    ASSERT_OK(r.Open("p.bin", O_RDONLY, 0));
    EXPECT_EQ(vh::fs::FaultHits(id), 1u);
    struct stat st;
    ASSERT_EQ(::stat("p.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_TRUE(HoldsPattern(ReadN(r, 100), 0, 100));
}

TEST_F(BufferedReaderTest, RefusedOpenIsReturnedWhenTheOwnerCanRead) {
    MakePatternFile("p.bin", 100);
    ASSERT_EQ(::chmod("p.bin", 0640), 0);
    FsFault f;
    f.op = FsOp::Open;
    f.errNo = EACCES;
    vh::fs::InjectFault(f);
    CBufferedFileReader r(&params);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r.Open("p.bin", O_RDONLY, 0), EACCES));
    struct stat st;
    ASSERT_EQ(::stat("p.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // On another file-system type nothing is changed either.
    ASSERT_EQ(::chmod("p.bin", 0200), 0);
    CFSInitParams cloud = PlainParams();
    cloud.iType = CFSInitParams::FS_TYPE_CLOUD;
    vh::fs::InjectFault(f);
    CBufferedFileReader c(&cloud);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(c.Open("p.bin", O_RDONLY, 0), EACCES));
    ASSERT_EQ(::stat("p.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
}

// A held copy is what every later read and seek serves: bytes written over the file
// afterwards never come out, the copy ends at the limit (or the file's end), and the
// position the reader had stays. Rows: the limit, the position before the hold.
TEST_F(BufferedReaderTest, AHeldCopyIsServedWhateverIsWrittenToTheFileAfterwards) {
    const struct {
        unsigned long long limit;
        unsigned long long before;   // read this many bytes before the hold
        unsigned long long held;     // bytes the copy then has
    } cases[] = {
        {300000, 0, 300000},
        {300000, 70000, 300000},
        {100000, 5000, 100000},
        {500000, 131072, 300000},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " after " + std::to_string(c.before));
        MakePatternFile("h.bin", 300000);
        CBufferedFileReader r(&params);
        ASSERT_OK(r.Open("h.bin", O_RDONLY, 0));
        if (c.before != 0) {
            EXPECT_TRUE(HoldsPattern(ReadN(r, static_cast<unsigned int>(c.before)), 0, c.before));
        }
        ASSERT_OK(r.Hold(c.limit));
        ASSERT_NE(r.HeldBytes(), nullptr);
        EXPECT_EQ(r.HeldBytes()->size(), c.held);
        EXPECT_EQ(Tell(r), c.before);
        // Rewritten in place: the same file, other bytes.
        WriteBytes("h.bin", std::vector<uint8_t>(300000, 0xA5));
        const unsigned long long rest = c.held > c.before ? c.held - c.before : 0;
        unsigned int got = 0;
        std::vector<uint8_t> bytes = ReadN(r, 400000, &got);
        EXPECT_EQ(got, rest);
        EXPECT_TRUE(HoldsPattern(bytes, c.before, static_cast<size_t>(rest)));
        ASSERT_OK(r.Seek(0, 2, nullptr));
        EXPECT_EQ(Tell(r), c.held);
        if (c.held != 0) {
            ASSERT_OK(r.Seek(c.held / 2, 0, nullptr));
            EXPECT_TRUE(HoldsPattern(ReadN(r, 10), c.held / 2, 10));
        }
        // Opened again, the reader reads the file as it is now.
        ASSERT_OK(r.Open("h.bin", O_RDONLY, 0));
        EXPECT_EQ(r.HeldBytes(), nullptr);
        EXPECT_EQ(ReadN(r, 4), std::vector<uint8_t>(4, 0xA5));
    }
}

TEST_F(BufferedReaderTest, ReaderWithoutParametersOnlyCloses) {
    CBufferedFileReader r(nullptr);
    EXPECT_EQ(r.GetFileInterface(), nullptr);
    ASSERT_OK(r.Close());
}

}  // namespace
