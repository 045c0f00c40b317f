// Drive reservations through the front end on the virtual drive, with hosts in processes
// of their own (each its own initiator): the reservation key, the forced persistent
// reserve (reserve, preempt, or nothing when the key holds already), the fail-safe of two
// hosts whose numbers give the same key, wiping and releasing, the error numbers of the
// primitives, and SCSI-2 reserve and release.
#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/scsi/ScsiCdb.h"
#include "tests/TLScsiTape/TapeDriveOptsFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::Bytes;
using vh::test::LoggedCommand;

namespace {

const std::string kHostA = "iqn.2026-01.test:host-a";
const std::string kHostB = "iqn.2026-01.test:host-b";

Bytes KeyBytes(const std::string& key) { return Bytes(key.begin(), key.end()); }

std::string ReserveFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TapeDriveReserveTest : public vh::test::TapeDriveOptsTest {
protected:
    // Runs `body` in a child process whose commands go as `initiator`, and gives back the
    // text the body answered ("crashed" when the child died on the way).
    std::string AsHost(const std::string& initiator, const std::function<std::string()>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return "no pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("VARNHOLD_SCSI_INITIATOR", initiator.c_str(), 1);
            std::string answer;
            try {
                answer = body();
            } catch (...) {
                answer = "exception";
            }
            if (::write(fds[1], answer.data(), answer.size()) != ssize_t(answer.size())) ::_exit(3);
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string answer;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "crashed";
        return answer;
    }

    // The persistent-reservation commands of the drive's log (PERSISTENT RESERVE IN/OUT).
    std::vector<LoggedCommand> PrCommands() const {
        std::vector<LoggedCommand> out;
        for (const auto& c : drive.Commands())
            if (!c.cdb.empty() && (c.cdb[0] == 0x5E || c.cdb[0] == 0x5F)) out.push_back(c);
        return out;
    }
    static std::string Described(const std::vector<LoggedCommand>& cmds) {
        std::string s;
        for (const auto& c : cmds) {
            s += c.cdb[0] == 0x5E ? "IN " : "OUT ";
            s += std::to_string(c.cdb[1] & 0x1F);
            if (c.cdb[0] == 0x5F) s += "/type " + std::to_string(c.cdb[2] & 0x0F);
            s += ";";
        }
        return s;
    }
    std::string Image() const { return ReserveFileText(drive.folder() + "/medium.img"); }

    // A write of one record on a fresh drive object: "result error".
    static std::string WriteOnce(TLScsiTapeDrive& d, const std::string& data) {
        unsigned long put = 0;
        const int rc = d.write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), put);
        std::string text;
        return std::to_string(rc) + " " + std::to_string(d.getLastError(text));
    }
};

TEST_F(TapeDriveReserveTest, ReservationKeysFromThreeNumbers) {
    struct Row {
        int a, b, c;
        int result;
        std::string key;
    };
    const Row rows[] = {
        {1, 2, 3, 0, "TL010203"},
        {123, 4, 99, 0, "TL230499"},
        {100, 200, 300, 0, "TL000000"},
        {-100, 2, 3, 0, "TL000203"},
        // A negative remainder keeps its minus: the text grows to nine characters.
        {-1, 2, 3, 0, "TL-010203"},
        {5, -17, 3, 0, "TL05-1703"},
        {-7, -8, -9, 0, "TL-07-08-09"},
    };
    auto d = Drive(4);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.a) + "," + std::to_string(r.b) + "," + std::to_string(r.c));
        std::string key = "previous";
        EXPECT_EQ(d->makeReservationKey(r.a, r.b, r.c, key), r.result);
        EXPECT_EQ(key, r.key);
        EXPECT_EQ(LastError(*d), 0);
    }
}

// A key of nine characters is made, handed out and refused at its registration: the SCSI
// library never cuts it to eight (which could be another host's key), so no command
// reaches the drive and the sequences fail with the registration's 51002.
TEST_F(TapeDriveReserveTest, AKeyThatIsNotEightCharactersFailsAtItsRegistrationBeforeAnyCommand) {
    struct Row {
        int a, b, c;
        std::string key;
    };
    const Row rows[] = {{-1, 2, 3, "TL-010203"}, {1, -2, 3, "TL01-0203"}, {4, 5, -66, "TL0405-66"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        auto d = Drive();
        drive.ClearLog();
        log.clear();
        std::string key = "previous";
        EXPECT_EQ(d->doForcePR_Reserve(r.a, r.b, r.c, key), 1);
        EXPECT_EQ(LastError(*d), 51002);
        EXPECT_EQ(key, r.key);
        EXPECT_EQ(d->doForcePR_Clear(r.a, r.b, r.c), 1);
        EXPECT_EQ(LastError(*d), 51002);
        EXPECT_TRUE(PrCommands().empty()) << Described(PrCommands());
        // Once without the full stop (the reserve), once with it (the clear).
        EXPECT_EQ(log.count("Could not register with the drive for reservation"), 2u);
        EXPECT_EQ(log.count("Could not register with the drive for reservation."), 1u);
        EXPECT_EQ(log.count("Could not make Reservation Key for the drive for reservation."), 0u);
        EXPECT_EQ(Holder(), "");
    }
}

TEST_F(TapeDriveReserveTest, AForcedReserveOnAFreeDriveRegistersLooksAndReserves) {
    BeHost(kHostA);
    auto d = Drive();
    drive.ClearLog();
    log.clear();
    std::string key;
    ASSERT_EQ(d->doForcePR_Reserve(1, 2, 3, key), 0);
    EXPECT_EQ(key, "TL010203");

    const auto pr = PrCommands();
    EXPECT_EQ(Described(pr), "OUT 6/type 3;IN 1;OUT 1/type 3;");
    ASSERT_EQ(pr.size(), 3u);
    EXPECT_EQ(Bytes(pr[0].dataOut.begin(), pr[0].dataOut.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(pr[0].dataOut.begin() + 8, pr[0].dataOut.begin() + 16), KeyBytes("TL010203"));
    EXPECT_EQ(Bytes(pr[2].dataOut.begin(), pr[2].dataOut.begin() + 8), KeyBytes("TL010203"));
    EXPECT_EQ(Holder(), "TL010203");
    EXPECT_EQ(log.count("No reservation on the drive. Going to reserve"), 1u);
    EXPECT_EQ(log.count("Successfully completed PR reserve on the drive."), 1u);
    EXPECT_EQ(WriteOnce(*d, "host A's data"), "0 0");
}

TEST_F(TapeDriveReserveTest, AnotherHostsForcedReservePreemptsAndTheFirstHostCanNoLongerWrite) {
    BeHost(kHostA);
    {
        auto a = Drive();
        std::string key;
        ASSERT_EQ(a->doForcePR_Reserve(1, 2, 3, key), 0);
        ASSERT_EQ(WriteOnce(*a, "host A's data"), "0 0");
    }
    drive.ClearLog();
    const std::string b = AsHost(kHostB, [&] {
        auto d = Drive();
        log.clear();
        std::string key;
        const int rc = d->doForcePR_Reserve(4, 5, 6, key);
        return std::to_string(rc) + " " + key + " " +
               std::to_string(log.count("Valid reservation on the drive from another host. Going to pre-empt")) + " " +
               WriteOnce(*d, "host B's data");
    });
    EXPECT_EQ(b, "0 TL040506 1 0 0");
    const auto pr = PrCommands();
    EXPECT_EQ(Described(pr), "OUT 6/type 3;IN 1;OUT 4/type 3;");
    ASSERT_EQ(pr.size(), 3u);
    EXPECT_EQ(Bytes(pr[2].dataOut.begin(), pr[2].dataOut.begin() + 8), KeyBytes("TL040506"));
    EXPECT_EQ(Bytes(pr[2].dataOut.begin() + 8, pr[2].dataOut.begin() + 16), KeyBytes("TL010203"));
    EXPECT_EQ(Holder(), "TL040506");
    EXPECT_EQ(Registered(), std::list<std::string>{"TL040506"});

    // Host A: its status check meets the unit attention that tells of the preemption,
    // its write meets B's reservation.
    const std::string before = Image();
    auto a = Drive();
    a->checkStatus();
    EXPECT_EQ(WriteOnce(*a, "host A's late data"), "1 45002");
    EXPECT_EQ(Image(), before);
}

TEST_F(TapeDriveReserveTest, TheSameKeyAlreadyHoldingSendsNoReserve) {
    BeHost(kHostA);
    {
        auto d = Drive();
        std::string key;
        ASSERT_EQ(d->doForcePR_Reserve(1, 2, 3, key), 0);
    }
    auto d = Drive();
    drive.ClearLog();
    log.clear();
    std::string key;
    EXPECT_EQ(d->doForcePR_Reserve(1, 2, 3, key), 0);
    EXPECT_EQ(key, "TL010203");
    EXPECT_EQ(Described(PrCommands()), "OUT 6/type 3;IN 1;");
    // The line is the drive's text as it stands, nothing appended.
    const std::string already = "Reservation on the drive already exists from this host";
    const auto lines = log.matching(already);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - std::min(lines[0].text.size(), already.size())), already)
        << lines[0].text;
    EXPECT_EQ(Holder(), "TL010203");
    EXPECT_EQ(WriteOnce(*d, "still host A's drive"), "0 0");
}

// Two hosts whose numbers give the same key text: the second finds "its" key holding,
// sends no RESERVE and says so, and the drive, which knows the hosts apart,
// refuses its write: nothing of the second host reaches the tape.
TEST_F(TapeDriveReserveTest, TwoHostsWithTheSameKeyFailSafe) {
    BeHost(kHostA);
    {
        auto a = Drive();
        std::string key;
        ASSERT_EQ(a->doForcePR_Reserve(1, 2, 3, key), 0);
        ASSERT_EQ(WriteOnce(*a, "host A's data"), "0 0");
    }
    const std::string before = Image();
    drive.ClearLog();
    const std::string b = AsHost(kHostB, [&] {
        auto d = Drive();
        log.clear();
        std::string key;
        const int rc = d->doForcePR_Reserve(101, 102, 103, key);
        return std::to_string(rc) + " " + key + " " +
               std::to_string(log.count("Reservation on the drive already exists from this host")) +
               " " + WriteOnce(*d, "host B's data");
    });
    EXPECT_EQ(b, "0 TL010203 1 1 45002");
    EXPECT_EQ(Described(PrCommands()), "OUT 6/type 3;IN 1;");
    EXPECT_EQ(Image(), before);
    // Host A still holds the drive and writes on.
    auto a = Drive();
    EXPECT_EQ(WriteOnce(*a, "more of host A's data"), "0 0");
}

TEST_F(TapeDriveReserveTest, AFailedQueryDoesNotStopTheForcedReserve) {
    drive.FailWithSense(0x5E, vh::test::VirtualTape::FixedSense(5, 0x24, 0x00), 0, 1, 1);
    auto d = Drive();
    drive.ClearLog();
    std::string key;
    EXPECT_EQ(d->doForcePR_Reserve(1, 2, 3, key), 0);
    EXPECT_EQ(log.count("Failed to query current reservation on the drive..Will try to reserve anyways.."), 1u);
    EXPECT_EQ(Described(PrCommands()), "OUT 6/type 3;IN 1;OUT 1/type 3;");
    EXPECT_EQ(Holder(), "TL010203");
}

TEST_F(TapeDriveReserveTest, ClearingWipesEveryRegistrationAndReleasingGivesTheReservationBack) {
    drive.Open(kHostB)->persistentReserveOut("", "TL090909", TlTapePT::PR_REGISTER_IGNORE,
                                             TlTapePT::PR_EXCLUSIVE_ACCESS);
    BeHost(kHostA);
    auto d = Drive();
    std::string key;
    ASSERT_EQ(d->doForcePR_Reserve(1, 2, 3, key), 0);
    drive.ClearLog();
    EXPECT_EQ(d->doPR_Release(key), 0);
    EXPECT_EQ(log.count("Successfully released reservation for key TL010203 on the drive."), 1u);
    // The release takes this host's registration back with it (a registration with no
    // new key), so the drive's registrations do not grow by one per job; the other
    // host's stays.
    EXPECT_EQ(Described(PrCommands()), "OUT 2/type 3;OUT 6/type 3;");
    EXPECT_EQ(Holder(), "");
    EXPECT_EQ(Registered(), (std::list<std::string>{"TL090909"}));

    drive.ClearLog();
    EXPECT_EQ(d->doForcePR_Clear(1, 2, 3), 0);
    EXPECT_EQ(Described(PrCommands()), "OUT 6/type 3;OUT 3/type 3;");
    EXPECT_EQ(log.count("Successfully cleared reservation and registrations on the drive."), 1u);
    EXPECT_TRUE(Registered().empty());

    // Nothing registered any more: the release is refused and says for which key.
    EXPECT_EQ(d->doPR_Release(key), 1);
    EXPECT_EQ(LastError(*d), 45002);
    EXPECT_EQ(log.count("Failed to release reservation and registrations for key TL010203  on the drive."), 1u);
}

TEST_F(TapeDriveReserveTest, ErrorNumbersOfThePrimitives) {
    struct Case {
        const char* name;
        uint8_t opcode;
        int sub;
        bool conflict;  // a reservation conflict, else a refusal with sense data
        std::function<int(TLScsiTapeDrive&)> call;
        int error;
    };
    auto query = [](TLScsiTapeDrive& d) {
        std::string holder = "none";
        unsigned long type = 99;
        const int rc = d.PR_queryRsrv(holder, type);
        return holder == "none" && type == 99 ? rc : -1;  // a failed query fills in nothing
    };
    auto reg = [](TLScsiTapeDrive& d) { return d.PR_register("TL010203", true); };
    const Case cases[] = {
        {"query refused", 0x5E, 1, false, query, 51002},
        {"query in conflict", 0x5E, 1, true, query, 45002},
        {"registration refused", 0x5F, 6, false, reg, 51002},
        {"registration in conflict", 0x5F, 6, true, reg, 45002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        if (c.conflict) drive.Fail(c.opcode, ScsiFaultKind::kReservationConflict, 0, 1, c.sub);
        else drive.FailWithSense(c.opcode, vh::test::VirtualTape::FixedSense(4, 0x44, 0x00), 0, 1, c.sub);
        auto d = Drive();
        EXPECT_EQ(c.call(*d), 1);
        EXPECT_EQ(LastError(*d), c.error);
        EXPECT_FALSE(LastErrorText(*d).empty());
        EXPECT_EQ(LastErrorText(*d).find("TLScsiTapeDrive::"), std::string::npos);  // the implementation's text
    }

    // No usable drive: every operation gives 40012 with its own access text.
    auto none = Drive(4);
    std::vector<std::string> keys;
    std::string holder;
    unsigned long type = 0;
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"reserveDrive", [&] { return none->reserveDrive(); }},
        {"releaseDrive", [&] { return none->releaseDrive(); }},
        {"PR_queryRegKey", [&] { return none->PR_queryRegKey(keys); }},
        {"PR_queryRsrv", [&] { return none->PR_queryRsrv(holder, type); }},
        {"PR_register", [&] { return none->PR_register("TL010203", true); }},
        {"PR_reserve", [&] { return none->PR_reserve("TL010203"); }},
        {"PR_clear", [&] { return none->PR_clear("TL010203", "", TLScsiTapeDrive::PR_CLS_RELEASE); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second(), 1);
        EXPECT_EQ(LastError(*none), 40012);
        EXPECT_EQ(LastErrorText(*none), std::string("TLScsiTapeDrive::") + c.first + "(): can't access the device.");
    }
}

TEST_F(TapeDriveReserveTest, TheRegisteredKeysAreAddedToTheCallersList) {
    drive.Open(kHostB)->persistentReserveOut("", "TL090909", TlTapePT::PR_REGISTER_IGNORE,
                                             TlTapePT::PR_EXCLUSIVE_ACCESS);
    auto d = Drive();
    ASSERT_EQ(d->PR_register("TL010203", true), 0);
    std::vector<std::string> keys = {"already here"};
    EXPECT_EQ(d->PR_queryRegKey(keys), 0);
    EXPECT_EQ(keys, (std::vector<std::string>{"already here", "TL090909", "TL010203"}));
}

TEST_F(TapeDriveReserveTest, ScsiTwoReserveAndRelease) {
    // Host A reserves, twice on one object (one RESERVE), in a process that then ends
    // without a release: the drive frees a SCSI-2 reservation with its holder's
    // connection (the process, to the virtual drive).
    const std::string a = AsHost(kHostA, [&] {
        TLScsiTapeDrive* d = Drive().release();
        const int first = d->reserveDrive();
        const int second = d->reserveDrive();
        // The drive object sends as the job's own initiator on host A.
        return std::to_string(first) + " " + std::to_string(second) + " " +
               std::to_string(vh::test::CountCommands(drive, vh::scsi::kReserve6)) + "|" +
               vh::scsi::JobInitiator(kJob);
    });
    const std::string holderA = a.substr(a.find('|') + 1);
    EXPECT_EQ(a.substr(0, a.find('|')), "0 0 1");
    EXPECT_EQ(holderA.compare(0, std::string(kHostA).size() + 1, std::string(kHostA) + ":"), 0) << holderA;
    BeHost(kHostB);
    {
        auto b = Drive();
        EXPECT_EQ(b->reserveDrive(), 0) << "the ended process's reservation is gone";
    }

    // Host A holds the drive again, from a live process: host B meets A's reservation,
    // 45002 passes unchanged.
    ASSERT_NE(drive.Open(kHostA)->ReserveDrive(), 0);
    {
        auto b = Drive();
        EXPECT_EQ(b->reserveDrive(), 1);
        EXPECT_EQ(LastError(*b), 45002);
    }
    // Host A releases; RELEASE goes out also without a reservation.
    drive.Open(kHostA)->ReleaseDrive();
    {
        auto b = Drive();
        drive.ClearLog();
        EXPECT_EQ(b->releaseDrive(), 0);
        EXPECT_EQ(vh::test::CountCommands(drive, vh::scsi::kRelease6), 1u);
        // Reserved by this object: close gives it back.
        ASSERT_EQ(b->reserveDrive(), 0);
        drive.ClearLog();
        b->close();
        EXPECT_EQ(vh::test::CountCommands(drive, vh::scsi::kRelease6), 1u);
    }
    auto other = drive.Open(kHostA);
    EXPECT_NE(other->ReserveDrive(), 0);  // free again

    // Any other failure of the reserve is 46009, with the implementation's text.
    other->ReleaseDrive();
    drive.FailWithSense(vh::scsi::kReserve6, vh::test::VirtualTape::FixedSense(4, 0x44, 0x00), 0, 2);
    auto b = Drive();
    EXPECT_EQ(b->reserveDrive(), 1);
    EXPECT_EQ(LastError(*b), 46009);
    EXPECT_EQ(LastErrorText(*b).find("TLScsiTapeDrive::"), std::string::npos);
    // Not reserved: the next call sends RESERVE again.
    drive.ClearLog();
    EXPECT_EQ(b->reserveDrive(), 0);
    EXPECT_EQ(vh::test::CountCommands(drive, vh::scsi::kReserve6), 1u);
}

}  // namespace
