// Persistent reservations through the adapter: what each call puts into the PERSISTENT
// RESERVE OUT command (service action, keys, type) as the drive's command log shows it,
// what the two reads give back, and the conflict that every call must report as such.
#include <gmock/gmock.h>

#include <functional>
#include <list>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/site/Site.h"
#include "tests/TLScsiTape/TapeControlFixture.h"

using vh::site::ScsiFaultKind;

namespace {

// Runs the adapter's five reservation calls against the virtual drive and judges them by their
// result, their output values and the commands the drive logged. The first three tests build up
// real registrations and reservations, with a second initiator under this name supplying a foreign
// key where one is needed. The last two run the same table of five calls under a reservation
// conflict and without a tape object, where the caller's values must survive the failure.
const std::string kOther = "iqn.2026-01.test:other";

class TapePersistResTest : public vh::test::TapeControlTest {
protected:
    // The last PERSISTENT RESERVE OUT in the drive's log.
    vh::test::LoggedCommand LastOut() const {
        // Each match overwrites the one before, so the newest command wins. Resets and empty
        // blocks are skipped before the first byte is read, and without a match a
        // default-constructed entry comes back.
        vh::test::LoggedCommand last;
        for (const auto& c : drive.Commands())
            if (!c.reset && !c.cdb.empty() && c.cdb[0] == vh::scsi::kPersistentReserveOut) last = c;
        return last;
    }
};

// What one call must put on the wire: the service action in the low five bits of CDB byte 1, the
// key in bytes 0 to 7 of the parameter data and the service action key in bytes 8 to 15. Key texts
// are read as hex, so "77" is expected as 0x77.
struct OutCase {
    const char* name;
    std::function<bool(TLUnixTapeImpl&)> call;
    int serviceAction;
    uint64_t key;
    uint64_t serviceActionKey;
};

TEST_F(TapePersistResTest, EachCallSendsItsServiceActionKeysAndExclusiveAccess) {
    auto adapter = Adapter();
    // In this order every call is one the drive accepts.
    const OutCase cases[] = {
        {"register", [](TLUnixTapeImpl& a) { return a.Register_PR("ab12", false); }, 0, 0, 0xab12},
        {"register ignoring the key held",
         [](TLUnixTapeImpl& a) { return a.Register_PR("cd34", true); }, 6, 0, 0xcd34},
        {"reserve", [](TLUnixTapeImpl& a) { return a.Reserve_PR("cd34"); }, 1, 0xcd34, 0},
        {"release", [](TLUnixTapeImpl& a) { return a.Clear_PR("cd34", "", 2); }, 2, 0xcd34, 0},
        {"preempt the other holder",
         [](TLUnixTapeImpl& a) { return a.Clear_PR("cd34", "77", 4); }, 4, 0xcd34, 0x77},
        {"clear", [](TLUnixTapeImpl& a) { return a.Clear_PR("cd34", "", 3); }, 3, 0xcd34, 0},
    };
    // The cases depend on each other: reserve uses the key cd34 that the second case registered,
    // release gives up that reservation, and clear comes last because it removes the registrations
    // as well.
    for (const OutCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serviceAction == 4) {
            // Another initiator holds the reservation that the preempt takes over.
            auto other = drive.Open(kOther);
            // An initiator has to be registered before it can reserve, so 77 is registered first.
            // The reserve can succeed because the release case just before left the drive without
            // a holder.
            other->persistentReserveOut("", "77", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
            other->persistentReserveOut("77", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);
        }
        EXPECT_TRUE(c.call(*adapter));
        // The other initiator's commands were logged before the adapter's call, so the last one is
        // the adapter's.
        const auto out = LastOut();
        ASSERT_GE(out.cdb.size(), 10u);
        EXPECT_EQ(out.cdb[1] & 0x1F, c.serviceAction);
        EXPECT_EQ(out.cdb[2] & 0x0F, 3);  // Exclusive Access, whatever the action
        ASSERT_GE(out.dataOut.size(), 16u);
        EXPECT_EQ(vh::scsi::Get64(&out.dataOut[0]), c.key);
        EXPECT_EQ(vh::scsi::Get64(&out.dataOut[8]), c.serviceActionKey);
        EXPECT_TRUE(Logged("call TLUnixTapeImpl::"));
    }
}

TEST_F(TapePersistResTest, AnOperationCodeOutsideTheFrontEndsThreeGoesToTheDriveUnchanged) {
    auto adapter = Adapter();
    ASSERT_TRUE(adapter->Register_PR("ab12", true));
    // The result is not looked at, since only the command sent matters here. If the call sent
    // nothing, the last command would still be the registration with service action 6, and the
    // check would fail.
    adapter->Clear_PR("ab12", "", 7);
    EXPECT_EQ(LastOut().cdb[1] & 0x1F, 7);
}

TEST_F(TapePersistResTest, ReadingTheReservationGivesTheHoldersKeyAndType) {
    auto adapter = Adapter();
    std::string holder = "unchanged";
    unsigned long type = 99;
    // No reservation: true, and the caller's values stay.
    EXPECT_TRUE(adapter->QueryPRRsrv(holder, type));
    EXPECT_EQ(holder, "unchanged");
    EXPECT_EQ(type, 99u);

    ASSERT_TRUE(adapter->Register_PR("ab12", true));
    ASSERT_TRUE(adapter->Reserve_PR("ab12"));
    EXPECT_TRUE(adapter->QueryPRRsrv(holder, type));
    // The key comes back as sixteen hex digits with leading zeros, so it does not equal the text
    // "ab12" it was registered with.
    EXPECT_EQ(holder, "000000000000ab12");
    EXPECT_EQ(type, 3u);
}

TEST_F(TapePersistResTest, ReadingTheKeysAddsThemToTheCallersList) {
    auto adapter = Adapter();
    ASSERT_TRUE(adapter->Register_PR("ab12", true));
    auto other = drive.Open(kOther);
    other->persistentReserveOut("", "77", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    // The entry put in beforehand shows that the call appends and does not clear the list first.
    std::list<std::string> keys{"already here"};
    EXPECT_TRUE(adapter->QueryPRReg(keys));
    EXPECT_EQ(keys, (std::list<std::string>{"already here", "000000000000ab12", "0000000000000077"}));
}

// Gives calls with different parameters one signature, so that a loop can run them all and check
// every output afterwards. Each lambda uses the arguments its call needs and ignores the others.
struct CallCase {
    const char* name;
    std::function<bool(TLUnixTapeImpl&, std::string&, unsigned long&, std::list<std::string>&)> call;
};

const CallCase kFiveCalls[] = {
    {"QueryPRReg", [](TLUnixTapeImpl& a, std::string&, unsigned long&, std::list<std::string>& k) {
         return a.QueryPRReg(k);
     }},
    {"QueryPRRsrv", [](TLUnixTapeImpl& a, std::string& h, unsigned long& t, std::list<std::string>&) {
         return a.QueryPRRsrv(h, t);
     }},
    {"Register_PR", [](TLUnixTapeImpl& a, std::string&, unsigned long&, std::list<std::string>&) {
         return a.Register_PR("ab12", true);
     }},
    {"Reserve_PR", [](TLUnixTapeImpl& a, std::string&, unsigned long&, std::list<std::string>&) {
         return a.Reserve_PR("ab12");
     }},
    {"Clear_PR", [](TLUnixTapeImpl& a, std::string&, unsigned long&, std::list<std::string>&) {
         return a.Clear_PR("ab12", "", 2);
     }},
};

TEST_F(TapePersistResTest, AConflictIsReportedAsSuchByEveryCall) {
    auto adapter = Adapter();
    for (const CallCase& c : kFiveCalls) {
        SCOPED_TRACE(c.name);
        // The two reads go out as PERSISTENT RESERVE IN and the other three calls as PERSISTENT
        // RESERVE OUT. Failing both commands lets the loop treat all five alike.
        drive.Fail(vh::scsi::kPersistentReserveIn, ScsiFaultKind::kReservationConflict);
        drive.Fail(vh::scsi::kPersistentReserveOut, ScsiFaultKind::kReservationConflict);
        std::string holder = "unchanged";
        unsigned long type = 5;
        std::list<std::string> keys;
        EXPECT_FALSE(c.call(*adapter, holder, type, keys));
        EXPECT_EQ(LastError(*adapter), unsigned(MM_ERR_TAPE_RESERVATION_CONFLICT));
        EXPECT_EQ(holder, "unchanged");
        EXPECT_EQ(type, 5u);
        EXPECT_TRUE(keys.empty());
        // A call uses only one of the two commands, so the fault set for the other must be dropped
        // before the next round.
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder());
    }
}

TEST_F(TapePersistResTest, WithoutATapeObjectEveryCallFailsAndSendsNothing) {
    auto adapter = WithoutTape();
    // Cleared once the adapter exists, so that the check at the end sees only what the five calls
    // sent.
    drive.ClearLog();
    for (const CallCase& c : kFiveCalls) {
        SCOPED_TRACE(c.name);
        std::string holder = "unchanged";
        unsigned long type = 5;
        std::list<std::string> keys;
        EXPECT_FALSE(c.call(*adapter, holder, type, keys));
        EXPECT_EQ(LastError(*adapter), 40012u);
        EXPECT_EQ(LastErrorText(*adapter), "TlTape object has not been initialized yet.");
        EXPECT_EQ(holder, "unchanged");
    }
    // Checked once after the loop: a single command from any of the five calls would show here.
    EXPECT_TRUE(drive.CommandBlocks().empty());
}

}  // namespace
