// The adapter's one exception-to-error map, seen through the operation frame: what the
// SCSI library throws from a real command under a drive fault, and every exception type
// the map names, becomes one number and the exception's own text, and the operation
// answers false; anything that is not the library's leaves the operation untouched.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeDrives.h"
#include "tests/support/TapeAdapterFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::TapeAdapter;
using vh::test::VirtualTape;

namespace {

// The SCSI operation code of REWIND. Faults are armed on this one command, so the other commands
// the drive gets still work.
constexpr uint8_t kRewind = 0x01;

template <class T>
bool IsA(const TlException& e) {
    // The pointer form of the cast gives null on a mismatch instead of throwing. It also accepts
    // types derived from T, so rows that need exactly the base type compare typeid instead.
    return dynamic_cast<const T*>(&e) != nullptr;
}

class TapeAdapterErrorMapTest : public vh::test::TapeAdapterTest {
protected:
    // Runs a rewind of the adapter's own tape object inside the frame; returns the
    // frame's answer and hands out the exception the library threw (copied).
    bool RewindThroughFrame(TapeAdapter& a, std::string& message, std::function<bool(const TlException&)> isType,
                            bool& typeSeen) {
        // The catch sits inside the body, so it sees the exception before the frame does. The bare
        // throw passes on the same object with its full type; throwing e would slice it to
        // TlException and the frame would store 790, the number of the base type. If nothing is
        // thrown, message and typeSeen keep the caller's values.
        return a.RunOperation("DoRewind", false, [&] {
            try {
                a.tape()->rewind();
            } catch (const TlException& e) {
                message = e.getMessage();
                typeSeen = isType(e);
                throw;
            }
        });
    }
};

// Each row: how the drive is made to fail, which library exception that must raise, and
// the number the map stores for it.
TEST_F(TapeAdapterErrorMapTest, LibraryExceptionsFromARealCommandBecomeOneNumberEach) {
    // The three numbers of FixedSense are sense key, additional sense code and its qualifier. A
    // type alone does not settle the number: a hardware error with sense 4/40/80 converts to the
    // unknown 47999, so 764 is kept, while 4/3B/00 converts to 843 and that is stored. A plain
    // tape exception has no such fallback and stores 47999.
    struct Row {
        const char* what;
        std::function<void(VirtualTape&)> arm;
        std::function<bool(const TlException&)> isType;
        unsigned long number;
    } rows[] = {
        {"hardware error whose sense converts to unknown sense: kept a hardware error",
         [](VirtualTape& d) { d.FailWithSense(kRewind, VirtualTape::FixedSense(4, 0x40, 0x80)); },
         IsA<TlTapeHardwareError>, 764},
        {"hardware error whose sense converts to a number: that number",
         [](VirtualTape& d) { d.FailWithSense(kRewind, VirtualTape::FixedSense(4, 0x3B, 0x00)); },
         IsA<TlTapeHardwareError>, 843},
        {"plain tape exception whose sense converts to unknown sense: 47999 kept",
         [](VirtualTape& d) { d.FailWithSense(kRewind, VirtualTape::FixedSense(0xB, 0x4B, 0x00)); },
         [](const TlException& e) { return typeid(e) == typeid(TlTapeException); }, 47999},
        {"plain tape exception whose sense converts to a number",
         [](VirtualTape& d) { d.FailWithSense(kRewind, VirtualTape::FixedSense(0xB, 0x29, 0x00)); },
         [](const TlException& e) { return typeid(e) == typeid(TlTapeException); }, 768},
        {"SCSI exception without a status (never delivered): its empty sense converted",
         [](VirtualTape& d) { d.Fail(kRewind, ScsiFaultKind::kTransportFailure); },
         [](const TlException& e) {
             // The cast is reached only after IsA has matched. Status -1 marks a command that
             // brought back no SCSI status, so the map has just the sense to go by.
             return IsA<TlScsiException>(e) && static_cast<const TlScsiException&>(e).getScsiStatus() == -1;
         },
         47999},
        {"SCSI exception with a status (CHECK CONDITION without sense): the status converted",
         [](VirtualTape& d) { d.FailWithSense(kRewind, {}); },
         [](const TlException& e) {
             return IsA<TlScsiException>(e) && static_cast<const TlScsiException&>(e).getScsiStatus() == 2;
         },
         790},
        {"busy drive", [](VirtualTape& d) { d.Fail(kRewind, ScsiFaultKind::kBusy); }, IsA<TlScsiBusy>, 761},
        {"reservation conflict", [](VirtualTape& d) { d.Fail(kRewind, ScsiFaultKind::kReservationConflict); },
         IsA<TlTapeReservationConflict>, 45002},
        {"medium error", [](VirtualTape& d) { d.FailWithSense(kRewind, VirtualTape::FixedSense(3, 0x11, 0x00)); },
         IsA<TlTapeMediumError>, 843},
        // Last: the cartridge stays out.
        {"no medium", [](VirtualTape& d) { d.Eject(); }, IsA<TlTapeNoMedia>, 770},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new adapter for each row starts without the last row's error, and the old one has
        // given back the drive's lock by then. The fault is armed only after construction, which
        // talks to the drive itself.
        auto a = Adapter();
        ASSERT_TRUE(a->IsValid());
        row.arm(drive);
        log.clear();
        std::string message;
        bool typeSeen = false;
        EXPECT_FALSE(RewindThroughFrame(*a, message, row.isType, typeSeen));
        // Checked apart from the number because numbers are shared: 843 comes from a medium error
        // and also from a hardware error whose sense converts to it.
        EXPECT_TRUE(typeSeen) << "the fault raised another exception than the row is about";
        std::string text;
        EXPECT_EQ(a->GetLastErrorCode(text), row.number);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(text, message) << "the exception's own text is stored";
        EXPECT_EQ(log.count("call TLUnixTapeImpl::DoRewind()."), 1u);
        // Drops a fault that is still armed, so the next row's adapter is built on a drive that
        // answers normally.
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), "");
    }
}

// Every clause of the map, in its order, with an exception of exactly its type: a
// derived type must never fall to its base's number (which a clause in the wrong order,
// or a missing one, would cause).
TEST_F(TapeAdapterErrorMapTest, EveryTypeTheMapNamesHasItsOwnNumber) {
    // The lambdas below hold these by reference, so they have to be declared before the rows and
    // live as long.
    const UXScsiSense none;
    const UXScsiSense unknownSense(VirtualTape::FixedSense(4, 0x40, 0x80));     // converts to 47999
    const UXScsiSense mediumSense(VirtualTape::FixedSense(3, 0x11, 0x00));      // converts to 843
    const UXScsiSense conflictSense(VirtualTape::FixedSense(6, 0x2A, 0x03));    // converts to 45002
    // Which source decides the number depends on the type. A SCSI exception with a real status
    // goes by the status: 0x08 gives 761 although its sense would convert to 843. With status -1
    // the sense decides, and an empty one gives 47999. A tape exception without sense gets 790
    // instead.
    struct Row {
        const char* what;
        std::function<void()> raise;
        unsigned long number;
    } rows[] = {
        {"end of tape", [] { throw TlTapeEOT("w", "m1"); }, 974},
        {"end of data", [] { throw TlTapeEOD("w", "m2"); }, 773},
        {"write protect", [] { throw TlTapeWriteProtect("w", "m3"); }, 766},
        {"no media", [] { throw TlTapeNoMedia("w", "m4"); }, 770},
        {"needs cleaning", [] { throw TlTapeNeedCleaning("w", "m5"); }, 793},
        {"invalid buffer length", [] { throw TlTapeInvalidBufferLength("w", "m6"); }, 103},
        {"invalid block size", [] { throw TlTapeInvalidBlockSize("w", "m7"); }, 763},
        {"unsupported block size", [] { throw TlTapeUnSupportedBlockSize("w", "m8"); }, 710},
        {"hardware error without sense", [] { throw TlTapeHardwareError("w", "m9"); }, 764},
        {"hardware error, sense to unknown", [&] { throw TlTapeHardwareError("w", "m9u", unknownSense); }, 764},
        {"hardware error, sense to a number", [&] { throw TlTapeHardwareError("w", "m9n", mediumSense); }, 843},
        {"medium error", [] { throw TlTapeMediumError("w", "m10"); }, 843},
        {"busy", [] { throw TlScsiBusy("w", "m11"); }, 761},
        {"cleaning media", [] { throw TlTapeCleaningMediaDetected("w", "m12"); }, 40032},
        {"media changed", [] { throw TlTapeMediaChanged("w", "m13"); }, 768},
        {"file mark", [] { throw TlTapeFileMarkDetected("w", "m14"); }, 786},
        {"no device", [] { throw TlScsiNoDevice("w", "m15"); }, 40012},
        {"invalid handle", [] { throw TlTapeInvalidHandle("w", "m16"); }, 40012},
        {"reservation conflict", [] { throw TlTapeReservationConflict("w", "m17"); }, 45002},
        {"incompatible medium", [] { throw TlTapeIncompatibleMedium("w", "m18"); }, 40067},
        {"tape exception without sense", [] { throw TlTapeException("w", "m19"); }, 790},
        {"tape exception, sense to unknown", [&] { throw TlTapeException("w", "m19u", unknownSense); }, 47999},
        {"tape exception, sense to a number", [&] { throw TlTapeException("w", "m19n", conflictSense); }, 45002},
        {"SCSI exception, status -1", [&] { throw TlScsiException("w", "m20", -1, mediumSense); }, 843},
        {"SCSI exception, status -1 and no sense", [&] { throw TlScsiException("w", "m20e", -1, none); }, 47999},
        {"SCSI exception, status BUSY", [&] { throw TlScsiException("w", "m20b", 0x08, mediumSense); }, 761},
        {"SCSI exception, status RESERVATION CONFLICT", [] { throw TlScsiException("w", "m20r", 0x18); }, 45002},
        {"base exception", [] { throw TlException("w", "m21", nullptr, 0, 5); }, 790},
    };
    // One adapter serves all rows, so an error left by the row before could pass for a new one
    // where the numbers agree, as with the two 40012 rows. Each row's own message text tells them
    // apart.
    auto a = Adapter();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string expectedText;
        try {
            row.raise();
        } catch (const TlException& e) {
            expectedText = e.getMessage();
        }
        EXPECT_FALSE(a->RunOperation("DoRewind", false, row.raise));
        std::string text;
        EXPECT_EQ(a->GetLastErrorCode(text), row.number);
        EXPECT_EQ(text, expectedText);
    }
}

TEST_F(TapeAdapterErrorMapTest, AGuardedOperationWithoutTapeObjectStoresNoDeviceAndSendsNothing) {
    auto a = Adapter(2);  // a type that builds no tape object
    ASSERT_FALSE(a->IsValid());
    drive.ClearLog();
    bool ran = false;
    // The true asks the frame to require a tape object. It refuses before the body runs, but the
    // operation's trace line is written all the same.
    EXPECT_FALSE(a->RunOperation("ReleaseDrive", true, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    std::string text;
    EXPECT_EQ(a->GetLastErrorCode(text), 40012u);
    EXPECT_EQ(text, "TlTape object has not been initialized yet.");
    EXPECT_TRUE(drive.CommandBlocks().empty());
    EXPECT_EQ(log.count("call TLUnixTapeImpl::ReleaseDrive()."), 1u);
}

TEST_F(TapeAdapterErrorMapTest, AnExceptionThatIsNotTheLibrarysLeavesTheOperation) {
    auto a = Adapter();
    // A known earlier error shows that the frame neither stores nor clears anything when a foreign
    // exception passes through; the caller has to catch it.
    a->SetErrorCode(773, "earlier");
    EXPECT_THROW(a->RunOperation("DoRead", false, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(a->RunOperation("DoRead", false, [] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(a->lastError(), 773u);
    EXPECT_EQ(a->lastErrorText(), "earlier");
}

TEST_F(TapeAdapterErrorMapTest, ASuccessAfterAFailureLeavesTheEarlierErrorReadable) {
    auto a = Adapter();
    drive.FailWithSense(kRewind, VirtualTape::FixedSense(3, 0x11, 0x00));
    EXPECT_FALSE(a->RunOperation("DoRewind", false, [&] { a->tape()->rewind(); }));
    const std::string failedText = a->lastErrorText();
    // The fault was spent on the first rewind, so this one succeeds. The frame does not clear the
    // stored error on success, so a caller may read the number only after an answer of false.
    EXPECT_TRUE(a->RunOperation("DoRewind", false, [&] { a->tape()->rewind(); }));
    EXPECT_EQ(a->lastError(), 843u);
    EXPECT_EQ(a->lastErrorText(), failedText);

    // A body that stores its own error and answers false fails the operation as well.
    EXPECT_FALSE(a->RunOperation("DoRead", false, [&] {
        // The frame keeps the number the body stored: 786 replaces the 843 and nothing overwrites
        // it.
        a->SetErrorCode(786, "own check");
        return false;
    }));
    EXPECT_EQ(a->lastError(), 786u);
}

}  // namespace
