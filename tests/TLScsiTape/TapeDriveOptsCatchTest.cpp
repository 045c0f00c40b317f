// Reservation and encryption operations of the front end over an implementation that
// throws: each catches everything, records 101 with its own text (not a reservation or
// encryption number: the caller must not take a crash for a refusal), logs nothing at the
// exception level and gives front-end result 1.
#include <gmock/gmock.h>

#include <functional>

#include "tests/support/TapeDriveFixture.h"

using vh::test::DriveProbe;
using vh::test::ScriptedTapeImpl;

namespace {

// Two tables of lambdas put front-end calls over failing implementations: the first scripts the
// failure by operation name, the second uses a subclass whose overrides throw. Each pass builds
// its own drive, so an error left by one case cannot satisfy the next, and reads the recorded
// error back through DriveProbe. The second test refuses with false instead of throwing, to show
// that an ordinary refusal keeps its own number and text through the multi-step reserve and clear.
class TapeDriveOptsCatchTest : public vh::test::TapeDriveTest {};

TEST_F(TapeDriveOptsCatchTest, AnExceptionBecomes101WithTheOperationsText) {
    struct Case {
        const char* name;
        // The scripted operation can differ from the front-end name: both encryption calls fail at
        // SendSCSICommand, while the expected text is built from name.
        const char* implOp;
        std::function<int(TLScsiTapeDrive&)> call;
    };
    std::vector<std::string> keys;
    std::string holder;
    unsigned long type = 0;
    unsigned char key[32] = {1};
    const Case cases[] = {
        {"reserveDrive", "ReserveDrive", [](TLScsiTapeDrive& d) { return d.reserveDrive(); }},
        {"releaseDrive", "ReleaseDrive", [](TLScsiTapeDrive& d) { return d.releaseDrive(); }},
        {"IsSupportedDataEncrypt", "SendSCSICommand",
         [](TLScsiTapeDrive& d) {
             // Starts true so that a flag left untouched shows: the lambda then returns -1, which
             // fails the check for 1.
             bool supported = true;
             const int rc = d.IsSupportedDataEncrypt(supported);
             return supported ? -1 : rc;
         }},
        {"SetDataEncrypt", "SendSCSICommand", [&](TLScsiTapeDrive& d) { return d.SetDataEncrypt(32, key); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* impl = new ScriptedTapeImpl();
        impl->Script(c.implOp, {false, 0, true, -1});
        auto d = ScriptedDrive(impl);
        // Cleared once the drive exists, so lines logged while making it are not judged as the
        // call's.
        log.clear();
        EXPECT_EQ(c.call(*d), 1);
        EXPECT_EQ(DriveProbe::LastError(*d), 101);
        EXPECT_EQ(DriveProbe::LastErrorText(*d), std::string("TLScsiTapeDrive::") + c.name + "() caught the exception.");
        for (const auto& line : log.lines()) EXPECT_NE(line.level, -1) << line.text;
    }

    // The persistent-reservation primitives: the implementation's operations of the
    // base, which the scripted implementation does not give, throw for it here.
    struct Throwing : ScriptedTapeImpl {
        // The thrown texts differ from the expected error text, so a front end that passed on
        // what() would fail below.
        bool QueryPRReg(std::list<std::string>&) override { throw std::runtime_error("query keys"); }
        bool QueryPRRsrv(std::string&, unsigned long&) override { throw std::runtime_error("query holder"); }
        bool Register_PR(const std::string&, bool) override { throw std::runtime_error("register"); }
        bool Reserve_PR(const std::string&) override { throw std::runtime_error("reserve"); }
        bool Clear_PR(const std::string&, const std::string&, unsigned char) override {
            throw std::runtime_error("clear");
        }
    };
    // The lambdas fill keys, holder and type by reference, so those must outlive this table.
    const std::pair<const char*, std::function<int(TLScsiTapeDrive&)>> primitives[] = {
        {"PR_queryRegKey", [&](TLScsiTapeDrive& d) { return d.PR_queryRegKey(keys); }},
        {"PR_queryRsrv", [&](TLScsiTapeDrive& d) { return d.PR_queryRsrv(holder, type); }},
        {"PR_register", [](TLScsiTapeDrive& d) { return d.PR_register("TL010203", true); }},
        {"PR_reserve", [](TLScsiTapeDrive& d) { return d.PR_reserve("TL010203"); }},
        {"PR_clear", [](TLScsiTapeDrive& d) { return d.PR_clear("TL010203", "", TLScsiTapeDrive::PR_CLS_PREEMPT); }},
    };
    for (const auto& p : primitives) {
        SCOPED_TRACE(p.first);
        auto d = ScriptedDrive(new Throwing());
        log.clear();
        EXPECT_EQ(p.second(*d), 1);
        EXPECT_EQ(DriveProbe::LastError(*d), 101);
        EXPECT_EQ(DriveProbe::LastErrorText(*d), std::string("TLScsiTapeDrive::") + p.first + "() caught the exception.");
        for (const auto& line : log.lines()) EXPECT_NE(line.level, -1) << line.text;
    }
}

TEST_F(TapeDriveOptsCatchTest, TheSequencesReturnTheFailingStepsResult) {
    struct Refusing : ScriptedTapeImpl {
        bool Register_PR(const std::string&, bool) override {
            // The front end replaces this number but keeps the text: 764 goes in, 51002 with
            // "register refused" comes out.
            SetErrorCode(764, "register refused");
            return false;
        }
    };
    auto d = ScriptedDrive(new Refusing());
    std::string key;
    // The numbers become two digits each behind TL. The key is filled although the result is 1, so
    // a caller must go by the result, not by a non-empty key.
    EXPECT_EQ(d->doForcePR_Reserve(1, 2, 3, key), 1);
    EXPECT_EQ(key, "TL010203");  // made before the registration failed
    EXPECT_EQ(DriveProbe::LastError(*d), 51002);
    EXPECT_EQ(DriveProbe::LastErrorText(*d), "register refused");
    EXPECT_EQ(log.count("Could not register with the drive for reservation"), 1u);
    EXPECT_EQ(d->doForcePR_Clear(1, 2, 3), 1);
    // The log is not cleared in between. The count matches parts of lines, and the reserve's line
    // has no full stop, so this finds the clear's line alone; without the full stop it would find
    // both.
    EXPECT_EQ(log.count("Could not register with the drive for reservation."), 1u);
}

}  // namespace
