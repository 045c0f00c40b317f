// The virtual drive's SCSI-2 reservation goes with its holder: the process that sent the
// RESERVE, known by its number and its start time, as a drive frees the reservation when
// its holder's connection is lost. A holder killed is gone even once another process has
// its number; a holder that runs keeps the drive, and the refusal names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "tests/support/VirtualTapeFixture.h"

using ::testing::HasSubstr;

namespace {

std::string HolderStateText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child that reserves the drive as `initiator`, says so on a pipe, and then waits
// until the pipe it reads from is closed (or exits at once when `stay` is false).
struct Reserver {
    pid_t pid = -1;
    int release = -1;  // closing it lets the child end
};

Reserver Reserve(const vh::test::VirtualTape& drive, const std::string& initiator, bool stay) {
    int ready[2], hold[2];
    Reserver r;
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return r;
    r.pid = ::fork();
    if (r.pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        char ok = 'n';
        try {
            auto tape = drive.Open(initiator);
            tape->ReserveDrive();
            ok = 'y';
        } catch (...) {
        }
        if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
        if (stay) {
            char c;
            while (::read(hold[0], &c, 1) > 0) {
            }
        }
        ::_exit(ok == 'y' ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char ok = 'n';
    if (::read(ready[0], &ok, 1) != 1 || ok != 'y') r.pid = -1;
    ::close(ready[0]);
    r.release = hold[1];
    return r;
}

void End(Reserver& r) {
    if (r.release >= 0) ::close(r.release);
    r.release = -1;
    if (r.pid > 0) {
        int status = 0;
        ::waitpid(r.pid, &status, 0);
    }
    r.pid = -1;
}

class VirtualTapeReservationHolderTest : public vh::test::VirtualTapeTest {};

// The holder is killed; its number then belongs to another process (here, the state is
// made to name a live process of another start time, as when the system gives the
// number out again). The drive is free for the next job: the reservation went with
// the process that made it.
TEST_F(VirtualTapeReservationHolderTest, AReservationWhoseHolderIsGoneIsFreeEvenWhenItsNumberIsTaken) {
    Reserver gone = Reserve(drive, "iqn.gone-reader", false);
    ASSERT_GT(gone.pid, 0);
    End(gone);
    Reserver other = Reserve(drive, "iqn.unrelated", false);  // a live process under the number
    ASSERT_GT(other.pid, 0) << "the drive kept the gone holder's reservation";
    End(other);
    // A sleeping child takes the number's place: its start time is its own.
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::close(1);
        ::close(2);
        ::pause();
        ::_exit(0);
    }
    struct Ender {
        pid_t pid;
        ~Ender() {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } endSleeper{sleeper};
    // Start times count clock ticks: the holder starts a few ticks after the sleeper, as
    // a process given a freed number always starts after the one that had it.
    ::usleep(50 * 1000);
    Reserver holder = Reserve(drive, "iqn.killed-job", true);
    const pid_t killed = holder.pid;
    ASSERT_GT(killed, 0);
    ::kill(killed, SIGKILL);
    End(holder);
    const std::string state = drive.folder() + "/" + vh::scsi::VirtualTapeDrive::kStateFile;
    std::string text = HolderStateText(state);
    const std::regex line("reserverpid " + std::to_string(killed));
    ASSERT_TRUE(std::regex_search(text, line)) << text;
    text = std::regex_replace(text, line, "reserverpid " + std::to_string(sleeper));
    std::ofstream(state, std::ios::binary | std::ios::trunc) << text;
    auto tape = drive.Open("iqn.next-job");
    EXPECT_NO_THROW(tape->rewind()) << "the reservation of a killed holder outlived it";
    EXPECT_NO_THROW(tape->ReserveDrive());
}

// The number of a killed holder that is now this very process's (the drive's caller):
// the holder is known by its start time too, so the drive does not take this process
// for the holder because it need not look up its own number.
TEST_F(VirtualTapeReservationHolderTest, AReservationWhoseHolderIsGoneIsFreeWhenItsNumberIsNowTheCallers) {
    Reserver holder = Reserve(drive, "iqn.killed-job", true);
    const pid_t killed = holder.pid;
    ASSERT_GT(killed, 0);
    ::kill(killed, SIGKILL);
    End(holder);
    const std::string state = drive.folder() + "/" + vh::scsi::VirtualTapeDrive::kStateFile;
    std::string text = HolderStateText(state);
    const std::regex line("reserverpid " + std::to_string(killed));
    ASSERT_TRUE(std::regex_search(text, line)) << text;
    text = std::regex_replace(text, line, "reserverpid " + std::to_string(::getpid()));
    std::ofstream(state, std::ios::binary | std::ios::trunc) << text;
    auto tape = drive.Open("iqn.next-job");
    EXPECT_NO_THROW(tape->rewind()) << "the reservation of a killed holder outlived it";
    EXPECT_NO_THROW(tape->ReserveDrive());
}

// A holder that runs keeps the drive; what another initiator is refused says who holds it.
TEST_F(VirtualTapeReservationHolderTest, ARefusalNamesTheLiveHolder) {
    Reserver holder = Reserve(drive, "iqn.reader-holds", true);
    const pid_t holding = holder.pid;
    ASSERT_GT(holding, 0);
    auto tape = drive.Open("iqn.job-waits");
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "REWIND" : "RESERVE");
        try {
            if (k == 0) tape->rewind();
            else tape->ReserveDrive();
            ADD_FAILURE() << "the drive was taken from its live holder";
        } catch (const TlTapeReservationConflict& e) {
            const std::string what = e.what();
            EXPECT_THAT(what, HasSubstr("iqn.reader-holds")) << what;
            EXPECT_THAT(what, HasSubstr("process " + std::to_string(holding))) << what;
        }
    }
    End(holder);
    EXPECT_NO_THROW(tape->rewind()) << "the reservation outlived its holder";
}

}  // namespace
