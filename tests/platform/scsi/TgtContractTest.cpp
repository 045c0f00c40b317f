// One table of tape operations, run through the same SCSI layer on two drives: the
// in-process virtual drive, and a tape served by tgt (a target daemon written by others)
// over iSCSI on the loopback address. Command blocks, residues and sense handling are so
// checked against an independent implementation. Where tgt answers otherwise than the
// stream standard, the case names the departure and the layer must cope with both forms.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/TempSite.h"
#include "tests/support/TgtFixture.h"
#include "tests/support/VirtualTapeFixture.h"

using Bytes = std::vector<uint8_t>;
using vh::test::TgtTarget;

namespace {

enum class ContractDrive { kVirtual, kTgt };

constexpr int k64K = 64 * 1024, k256K = 256 * 1024;
const char kSerial[] = "VHTGT1";
// The tape both drives give early warning on: tgt places it by the medium's size, the
// virtual drive where it is told.
constexpr int kTapeMb = 2;
constexpr int kVirtualEarlyWarning = 1536 * 1024;

Bytes Record(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

class TapeContractTest : public ::testing::TestWithParam<ContractDrive> {
protected:
    void SetUp() override {
        if (tgt()) {
            TgtTarget::Options o;
            o.tapeSizesMb = {kTapeMb};
            o.serialPrefix = "VHTGT";
            m_tgt.reset(new TgtTarget(site.path("tgt"), o));
            TGT_SKIP_UNLESS_AVAILABLE(*m_tgt);
            ASSERT_EQ(m_tgt->TapeSerial(0), kSerial);
        } else {
            m_virtual.reset(new vh::test::VirtualTape(site.path("drive0")));
            m_virtual->Set("serial", kSerial);
            m_virtual->Set("early_warning", kVirtualEarlyWarning);
        }
        tape = Open();
        // A fresh tgt tape reports nothing pending; the virtual drive may have a unit
        // attention for a new initiator. Either way the tape starts at its beginning.
        unsigned char sense[64];
        tape->testUnitReady(sense, sizeof sense);
        tape->rewind();
    }

    bool tgt() const { return GetParam() == ContractDrive::kTgt; }
    std::string Path() const { return tgt() ? m_tgt->TapePath(0) : m_virtual->path(); }
    std::unique_ptr<TlTapePT> Open() const { return std::unique_ptr<TlTapePT>(new TlTapePT(UXScsiTarget(Path()))); }

    void Write(const Bytes& b) { ASSERT_EQ(tape->write(b.data(), int(b.size())), int(b.size())); }
    // Reads one record into a buffer of `length` bytes; returns what came.
    Bytes Read(int length) {
        Bytes b(size_t(length), 0);
        const int n = tape->read(b.data(), length);
        b.resize(size_t(n));
        return b;
    }

    vh::test::TempSite site;
    std::unique_ptr<TgtTarget> m_tgt;
    std::unique_ptr<vh::test::VirtualTape> m_virtual;
    std::unique_ptr<TlTapePT> tape;
};

TEST_P(TapeContractTest, VariableRecordsReadBackWholeAndStopAtTheFileMark) {
    const Bytes a = Record(k64K, 1), b = Record(k256K, 2);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    Write(a);
    Write(b);
    tape->writeFileMark();
    tape->rewind();
    EXPECT_EQ(Read(k256K), a);
    EXPECT_FALSE(tape->isEOF());
    EXPECT_EQ(Read(k256K), b);
    // The next read meets the mark: nothing of it in the buffer, the mark passed (the
    // residue is the whole length: FILEMARK with the information field).
    EXPECT_TRUE(Read(k256K).empty());
    EXPECT_TRUE(tape->isEOF());
    EXPECT_FALSE(tape->isEOD());
    // Then end of data.
    EXPECT_TRUE(Read(k64K).empty());
    EXPECT_TRUE(tape->isEOD());
}

TEST_P(TapeContractTest, FixedBlocksReadBackAndEndOfDataIsReported) {
    const Bytes four = Record(4 * size_t(k64K), 3), one = Record(k64K, 4);
    ASSERT_EQ(tape->setBlockSize(k64K), 0);
    Write(four);  // 256 KiB in one command: four blocks
    Write(one);
    tape->writeFileMark();
    tape->rewind();
    EXPECT_EQ(Read(k256K), four);
    EXPECT_EQ(Read(k64K), one);
    EXPECT_TRUE(Read(k64K).empty());
    EXPECT_TRUE(tape->isEOF());
    // A one-block read at end of data. tgt departs: MEDIUM ERROR 31h/00h and no count,
    // where a stream device answers BLANK CHECK; the layer confirms end of data with a
    // SPACE and reports it the same way for both.
    EXPECT_TRUE(Read(k64K).empty());
    EXPECT_TRUE(tape->isEOD());
    // A read of several blocks there: with no count from tgt the layer cannot say how many
    // blocks came, so it reports the medium error (and end of data) rather than guess.
    if (tgt()) {
        Bytes buf(2 * size_t(k64K));
        EXPECT_THROW(tape->read(buf.data(), int(buf.size())), TlTapeMediumError);
        EXPECT_TRUE(tape->isEOD());
    } else {
        EXPECT_TRUE(Read(2 * k64K).empty());
        EXPECT_TRUE(tape->isEOD());
    }
}

TEST_P(TapeContractTest, ShorterRecordGivesItsLengthAndLongerOneIsRefused) {
    const Bytes small = Record(100, 5), large = Record(300, 6), next = Record(40, 7);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    const Bytes big = Record(3000, 8);
    Write(small);
    Write(big);
    Write(large);
    Write(next);
    tape->rewind();
    // ILI with a positive residue: the record's bytes, nothing thrown. tgt departs: of a
    // shorter record it moves (length asked - record length) bytes, not the record (the
    // 100-byte record read with 4096 comes whole, a 3000-byte one with 1096 bytes); the
    // layer sees the transport's count fall short of the record and reads it once more
    // with its exact length.
    EXPECT_EQ(Read(4096), small);
    EXPECT_EQ(Read(4096), big);
    // ILI with a negative residue: the record does not fit; it is passed.
    Bytes buf(50);
    EXPECT_THROW(tape->read(buf.data(), 50), TlTapeInvalidBufferLength);
    EXPECT_EQ(Read(200), next);
}

TEST_P(TapeContractTest, SpacingOverFileMarksAndBackOneForwardOne) {
    const Bytes a = Record(1000, 10), b = Record(2000, 11), c = Record(3000, 12);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    for (const Bytes* r : {&a, &b, &c}) {
        Write(*r);
        tape->writeFileMark();
    }
    tape->rewind();
    tape->spaceForward(2);
    // The block position after A, mark, B, mark. tgt departs: READ POSITION says the
    // block position is unknown; the layer says "unknown" (-1), never block 0.
    int position = 0;
    tape->readPosition(position);
    EXPECT_EQ(position, tgt() ? -1 : 4);
    EXPECT_EQ(Read(4096), c);
    // Back over C and the second mark, forward over that mark: in front of C again.
    // tgt departs: spacing backward it stops on the end-of-tape side of the mark (and
    // does not count a mark right behind the head), so there `back 1` alone is in front
    // of C and `back 1, forward 1` goes on past the third mark to end of data. Without a
    // block position from tgt the layer cannot tell the two apart.
    tape->spaceBackward(1);
    if (tgt()) {
        EXPECT_EQ(Read(4096), c);
    }
    tape->spaceForward(1);
    if (tgt()) {
        EXPECT_TRUE(Read(4096).empty());
        EXPECT_TRUE(tape->isEOD());
    } else {
        EXPECT_EQ(Read(4096), c);
    }
    tape->rewind();
    tape->spaceForward(1);
    EXPECT_EQ(Read(4096), b);
    // Backward past the beginning of tape. tgt departs: NO SENSE 00h/04h without the
    // EOM bit; both forms are beginning of tape to the layer, never a silent success.
    tape->rewind();
    EXPECT_THROW(tape->spaceBackward(1), TlTapeException);
    EXPECT_EQ(Read(4096), a);
}

TEST_P(TapeContractTest, SpacingIntoEndOfDataAndAppendingThere) {
    const Bytes a = Record(500, 20), b = Record(600, 21), d = Record(700, 22);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    Write(a);
    tape->writeFileMark();
    Write(b);
    tape->rewind();
    // tgt departs: NO SENSE 00h/05h where a stream device answers BLANK CHECK; both are
    // end of data.
    EXPECT_THROW(tape->spaceForward(5), TlTapeEOD);
    EXPECT_TRUE(tape->isEOD());
    tape->rewind();
    tape->spaceToEOD();
    Write(d);
    tape->rewind();
    tape->spaceForward(1);
    EXPECT_EQ(Read(4096), b);
    EXPECT_EQ(Read(4096), d);
}

TEST_P(TapeContractTest, FileMarksWithAndWithoutImmed) {
    const Bytes a = Record(800, 30);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    tape->setSyncWFM(false);  // IMMED set
    tape->writeFileMark();
    Write(a);
    tape->setSyncWFM(true);  // IMMED clear
    tape->writeFileMark();
    tape->rewind();
    EXPECT_TRUE(Read(4096).empty());
    EXPECT_TRUE(tape->isEOF());
    EXPECT_EQ(Read(4096), a);
    EXPECT_TRUE(Read(4096).empty());
    EXPECT_TRUE(tape->isEOF());
    EXPECT_TRUE(Read(4096).empty());
    EXPECT_TRUE(tape->isEOD());
}

TEST_P(TapeContractTest, ModeSelectSetsTheBlockSize) {
    ASSERT_EQ(tape->setBlockSize(k64K), 0);
    EXPECT_EQ(tape->getBlockSize(), k64K);
    // A second object asks the drive afresh.
    EXPECT_EQ(Open()->getBlockSize(), k64K);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    EXPECT_EQ(Open()->getBlockSize(), 0);
    EXPECT_THROW(tape->setBlockSize(16 * 1024 * 1024), TlTapeUnSupportedBlockSize);
}

// tgt departs: UNLOAD and LOAD keep the position and the medium stays ready; the layer
// rewinds before it unloads, so a medium loaded again starts at its beginning on both.
TEST_P(TapeContractTest, UnloadAndLoadComeBackAtTheBeginning) {
    const Bytes a = Record(900, 40), b = Record(900, 41);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    Write(a);
    Write(b);
    tape->writeFileMark();
    tape->unload();
    tape->load();
    EXPECT_EQ(Read(4096), a);
}

TEST_P(TapeContractTest, SerialNumberAndIdentity) {
    // tgt departs: the serial number is padded with leading blanks; the layer trims both
    // ends.
    EXPECT_EQ(tape->getSerialNumber(), kSerial);
    EXPECT_FALSE(tape->getVendor().empty());
    EXPECT_FALSE(tape->getModel().empty());
    int minimum = 0, maximum = 0;
    tape->readBlockLimits(minimum, maximum);
    EXPECT_GE(maximum, k256K);
    EXPECT_LE(minimum, 4);
}

TEST_P(TapeContractTest, EarlyWarningCompletesTheWriteAndReportsLogicalEnd) {
    const Bytes r = Record(k64K, 50);
    ASSERT_EQ(tape->setBlockSize(0), 0);
    // Well past both early-warning points; tgt has no physical end to meet.
    constexpr int kBound = 3 * kTapeMb * 16;
    int written = 0;
    while (written < kBound) {
        ASSERT_EQ(tape->write(r.data(), k64K), k64K) << "record " << written;
        ++written;
        if (tape->isLogicalEOT()) break;
    }
    ASSERT_TRUE(tape->isLogicalEOT()) << "no early warning after " << written << " records";
    EXPECT_GT(written, 8);
    // Past early warning the writes still complete, each one reporting it.
    ASSERT_EQ(tape->write(r.data(), k64K), k64K);
    EXPECT_TRUE(tape->isLogicalEOT());
    tape->setSyncWFM(true);
    tape->writeFileMark();
    tape->rewind();
    int read = 0;
    for (;;) {
        const Bytes got = Read(k64K);
        if (got.empty()) break;
        ASSERT_EQ(got, r);
        ++read;
    }
    EXPECT_TRUE(tape->isEOF());
    EXPECT_EQ(read, written + 1);
}

TEST_P(TapeContractTest, WormMediumIsReportedWhereTheDriveTellsIt) {
    int dataWorm = -1;
    EXPECT_FALSE(tape->isLTOWormCartridge(dataWorm)) << "a data medium is no WORM medium";
    EXPECT_EQ(dataWorm, 0);
    std::unique_ptr<TgtTarget> wormTarget;
    std::unique_ptr<TlTapePT> worm;
    if (tgt()) {
        TgtTarget::Options o;
        o.tapeSizesMb = {kTapeMb};
        o.tapeType = "WORM";
        wormTarget.reset(new TgtTarget(site.path("tgt-worm"), o));
        ASSERT_TRUE(wormTarget->ok()) << wormTarget->failure();
        worm.reset(new TlTapePT(UXScsiTarget(wormTarget->TapePath(0))));
    } else {
        m_virtual->Set("worm", 1);
        worm = Open();
    }
    const Bytes a = Record(600, 60), b = Record(600, 61);
    worm->rewind();
    worm->setBlockSize(0);
    ASSERT_EQ(worm->write(a.data(), 600), 600);
    worm->writeFileMark();
    worm->rewind();
    // The virtual drive reports the medium WORM in the medium configuration page, which is
    // what the tape layer above goes by (it writes on WORM media only at end of data).
    // tgt departs: its page has WORMM set for a data medium as for a WORM one (all its
    // mode pages are the same for both), so the library takes no WORM answer from it.
    int mediaWorm = -1;
    EXPECT_EQ(worm->isLTOWormCartridge(mediaWorm), !tgt());
    EXPECT_EQ(mediaWorm, tgt() ? 0 : 1);
    // tgt departs: it does not enforce WORM and takes an overwrite.
    if (tgt()) {
        EXPECT_EQ(worm->write(b.data(), 600), 600);
    } else {
        EXPECT_THROW(worm->write(b.data(), 600), TlTapeWriteProtect);
        worm->rewind();
        EXPECT_EQ(Bytes(a), [&] {
            Bytes got(4096);
            got.resize(size_t(worm->read(got.data(), 4096)));
            return got;
        }());
    }
}

TEST_P(TapeContractTest, FeaturesTheDriveLacksAreReportedUnsupported) {
    // tgt departs: it refuses LOG SENSE, SECURITY PROTOCOL IN/OUT, RESERVE/RELEASE,
    // PERSISTENT RESERVE and ERASE on its tape with ILLEGAL REQUEST 20h/00h.
    EXPECT_EQ(TlTapeAlert::areAlertsSupported(tape->getTarget()), !tgt());
    EXPECT_EQ(TlTapeAlert(tape->getTarget()).isSet(), false);
    EXPECT_EQ(tape->isEncryptionSupported(), !tgt());
    if (!tgt()) {
        EXPECT_EQ(tape->ReserveDrive(), 1);
        tape->ReleaseDrive();
        tape->erase(false);
        return;
    }
    auto refused = [](const std::function<void()>& f, const char* what) {
        SCOPED_TRACE(what);
        try {
            f();
            ADD_FAILURE() << "accepted";
        } catch (const TlTapeException& e) {
            EXPECT_EQ(e.getSense().key(), 5);
            EXPECT_EQ(e.getSense().asc(), 0x20);
            EXPECT_EQ(e.getSense().ascq(), 0x00);
        }
    };
    refused([&] { tape->ReserveDrive(); }, "RESERVE(6)");
    refused([&] { tape->ReleaseDrive(); }, "RELEASE(6)");
    refused(
        [&] {
            uint64_t generation = 0;
            std::list<std::string> keys;
            std::list<unsigned char> bytes;
            tape->persistReserveIn(true, generation, keys, bytes);
        },
        "PERSISTENT RESERVE IN");
    refused([&] { tape->persistentReserveOut("", "1", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS); },
            "PERSISTENT RESERVE OUT");
    refused([&] { tape->securityProtocolOut(vh::scsi::kSpSetDataEncryption, Bytes(52, 0)); },
            "SECURITY PROTOCOL OUT");
    refused([&] { tape->erase(false); }, "ERASE");
}

std::string DriveName(const ::testing::TestParamInfo<ContractDrive>& info) {
    return info.param == ContractDrive::kTgt ? "Tgt" : "Virtual";
}

INSTANTIATE_TEST_SUITE_P(BothDrives, TapeContractTest,
                         ::testing::Values(ContractDrive::kVirtual, ContractDrive::kTgt), DriveName);

}  // namespace
