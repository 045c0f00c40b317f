// Reservations checked against tgt on its disk LUN (its tape refuses them; the commands
// are the same for every device type): two SCSI targets with two initiator names are two
// iSCSI sessions, so two initiators to the device.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/TempSite.h"
#include "tests/support/TgtFixture.h"

namespace {

const char kFirst[] = "iqn.2026-01.varnhold.test:first";
const char kSecond[] = "iqn.2026-01.varnhold.test:second";

class TgtReservationTest : public ::testing::Test {
protected:
    void SetUp() override {
        target.reset(new vh::test::TgtTarget(site.path("tgt")));
        TGT_SKIP_UNLESS_AVAILABLE(*target);
        first = Open(kFirst);
        second = Open(kSecond);
    }

    std::unique_ptr<TlTapePT> Open(const char* initiator) {
        UXScsiTarget t(target->DiskPath());
        t.setInitiator(initiator);
        return std::unique_ptr<TlTapePT>(new TlTapePT(t, TlTapePT::kAnyDeviceType));
    }

    struct Keys {
        uint64_t generation = 0;
        std::list<std::string> keys;
        std::list<unsigned char> types;
    };
    // A media access of the disk (READ(10) of its first block) as a raw command: the
    // status the device answered.
    int ReadFirstBlock(TlTapePT& t) {
        uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        std::vector<uint8_t> block(512);
        unsigned char sense[64];
        return t.sendSCSI(cdb, sizeof cdb, block.data(), int(block.size()), false, true, sense, sizeof sense, 0);
    }
    Keys In(TlTapePT& t, bool readKeys) {
        Keys k;
        t.persistReserveIn(readKeys, k.generation, k.keys, k.types);
        return k;
    }

    vh::test::TempSite site;
    std::unique_ptr<vh::test::TgtTarget> target;
    std::unique_ptr<TlTapePT> first, second;
};

TEST_F(TgtReservationTest, TapeObjectRefusesADiskUnlessAskedForAnyDeviceType) {
    EXPECT_THROW(TlTapePT(UXScsiTarget(target->DiskPath())), TlScsiNoDevice);
}

TEST_F(TgtReservationTest, ReserveSixConflictsForTheOtherInitiatorUntilReleased) {
    EXPECT_EQ(first->ReserveDrive(), 1);
    EXPECT_EQ(first->ReserveDrive(), 1);  // the holder may reserve again
    EXPECT_THROW(second->ReserveDrive(), TlTapeReservationConflict);
    unsigned char sense[64];
    EXPECT_THROW(second->testUnitReady(sense, sizeof sense), TlTapeReservationConflict);
    first->ReleaseDrive();
    EXPECT_EQ(second->ReserveDrive(), 1);
    EXPECT_THROW(first->ReserveDrive(), TlTapeReservationConflict);
    second->ReleaseDrive();
    EXPECT_EQ(first->testUnitReady(sense, sizeof sense), 0);
}

TEST_F(TgtReservationTest, PersistentReservationPreemptedWithTheUnitAttention) {
    first->persistentReserveOut("", "a1", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    second->persistentReserveOut("", "b2b2b2b2b2b2b2b2", TlTapePT::PR_REGISTER_IGNORE,
                                 TlTapePT::PR_EXCLUSIVE_ACCESS);
    first->persistentReserveOut("a1", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);

    const Keys keys = In(*second, true);
    EXPECT_EQ(keys.keys, (std::list<std::string>{"00000000000000a1", "b2b2b2b2b2b2b2b2"}));
    const Keys holder = In(*second, false);
    EXPECT_EQ(holder.keys, std::list<std::string>{"00000000000000a1"});
    EXPECT_EQ(holder.types, std::list<unsigned char>{TlTapePT::PR_EXCLUSIVE_ACCESS});
    EXPECT_GT(holder.generation, 0u);
    // Exclusive access: the other registrant is shut out of media access.
    EXPECT_EQ(ReadFirstBlock(*first), vh::scsi::kStatusGood);
    EXPECT_EQ(ReadFirstBlock(*second), vh::scsi::kStatusReservationConflict);

    second->persistentReserveOut("b2b2b2b2b2b2b2b2", "a1", TlTapePT::PR_PREEMPT, TlTapePT::PR_EXCLUSIVE_ACCESS);
    EXPECT_EQ(In(*second, false).keys, std::list<std::string>{"b2b2b2b2b2b2b2b2"});
    EXPECT_EQ(In(*second, true).keys, std::list<std::string>{"b2b2b2b2b2b2b2b2"});
    EXPECT_GT(In(*second, true).generation, keys.generation);

    // The preempted initiator learns it once, from its next command's sense: UNIT
    // ATTENTION, RESERVATIONS PREEMPTED; after that it meets the new holder's conflict.
    unsigned char sense[64];
    EXPECT_EQ(first->testUnitReady(sense, sizeof sense), vh::scsi::kStatusCheckCondition);
    const UXScsiSense ua(std::vector<uint8_t>(sense, sense + sizeof sense));
    EXPECT_EQ(ua.key(), 6);
    EXPECT_EQ(ua.asc(), 0x2A);
    EXPECT_EQ(ua.ascq(), 0x03);
    EXPECT_EQ(first->testUnitReady(sense, sizeof sense), vh::scsi::kStatusGood);
    EXPECT_EQ(ReadFirstBlock(*first), vh::scsi::kStatusReservationConflict);
    EXPECT_EQ(ReadFirstBlock(*second), vh::scsi::kStatusGood);

    second->persistentReserveOut("b2b2b2b2b2b2b2b2", "", TlTapePT::PR_CLEAR, TlTapePT::PR_EXCLUSIVE_ACCESS);
    EXPECT_TRUE(In(*first, true).keys.empty());
    EXPECT_EQ(ReadFirstBlock(*first), vh::scsi::kStatusGood);
}

}  // namespace

namespace {

// A departure of tgt's tape LUN from a standard drive: its stream device answers neither
// RESERVE(6)/RELEASE(6) nor PERSISTENT RESERVE IN/OUT (only its disk LUN does, above).
// A job on it meets the refusal at its mount and is kept apart from others by the
// per-drive lock alone (TapeTgtReservationTest).
TEST_F(TgtReservationTest, TheTapeLunRefusesEveryReservation) {
    UXScsiTarget t(target->TapePath());
    t.setInitiator(kFirst);
    TlTapePT tape(t);
    // Each is refused as a command the device does not know: ILLEGAL REQUEST, INVALID
    // COMMAND OPERATION CODE.
    auto refusedAsUnknown = [](const std::function<void()>& command) {
        try {
            command();
        } catch (const TlTapeException& e) {
            const UXScsiSense& s = e.getSense();
            return s.key() == 5 && s.asc() == 0x20 && s.ascq() == 0x00;
        }
        return false;
    };
    EXPECT_TRUE(refusedAsUnknown([&] { tape.ReserveDrive(); })) << "RESERVE(6)";
    EXPECT_TRUE(refusedAsUnknown([&] { tape.ReleaseDrive(); })) << "RELEASE(6)";
    EXPECT_TRUE(refusedAsUnknown([&] { In(tape, true); })) << "PERSISTENT RESERVE IN";
    EXPECT_TRUE(refusedAsUnknown([&] {
        tape.persistentReserveOut("", "a1", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    })) << "PERSISTENT RESERVE OUT";
}

}  // namespace
