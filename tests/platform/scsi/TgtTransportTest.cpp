// The iSCSI transport against tgt: a command never waits past its time limit, a lost
// connection ends the command as a SCSI exception with no status, and the next command
// logs in afresh. And the tgt fixture itself: nothing of a daemon is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/scsi/IscsiTransport.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/TempSite.h"
#include "tests/support/TgtFixture.h"

using ::testing::HasSubstr;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Holds the daemon stopped (SIGSTOP) until destroyed, as a target that no longer
// answers.
class Frozen {
public:
    explicit Frozen(int pid) : m_pid(pid) { ::kill(m_pid, SIGSTOP); }
    ~Frozen() { ::kill(m_pid, SIGCONT); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

private:
    int m_pid;
};

class TgtTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        target.reset(new vh::test::TgtTarget(site.path("tgt")));
        TGT_SKIP_UNLESS_AVAILABLE(*target);
    }
    vh::test::TempSite site;
    std::unique_ptr<vh::test::TgtTarget> target;
};

TEST_F(TgtTransportTest, CommandsToATargetThatStopsAnsweringEndAtTheirTimeLimit) {
    TlTapePT tape{UXScsiTarget(target->TapePath())};
    tape.setCommandTimeout(300);
    {
        Frozen frozen(target->Pid());
        try {
            tape.rewind();
            ADD_FAILURE() << "a stopped target answered";
        } catch (const TlScsiException& e) {
            EXPECT_EQ(e.getScsiStatus(), -1);
            EXPECT_THAT(e.getMessage(), HasSubstr("timed out"));
        }
        // Logging in again meets the same silence, within the same limit.
        int position = 0;
        EXPECT_THROW(tape.readPosition(position), TlScsiException);
    }
    // The target answers again: a fresh session carries the command.
    tape.setCommandTimeout(0);
    tape.rewind();
    EXPECT_EQ(tape.getSerialNumber(), target->TapeSerial());
}

TEST_F(TgtTransportTest, LoginOfAnotherInitiatorEndsAtTheTimeLimit) {
    std::string error;
    auto transport = vh::scsi::IscsiTransport::Open(target->TapePath(), error);
    ASSERT_TRUE(transport) << error;
    const vh::scsi::Cdb tur = vh::scsi::TestUnitReady();
    vh::scsi::Command c;
    c.cdb = tur.data();
    c.cdbLength = tur.size();
    c.timeoutMs = 300;
    c.initiator = "iqn.2026-01.varnhold.test:late";
    Frozen frozen(target->Pid());
    const vh::scsi::Reply r = transport->Execute(c);
    EXPECT_EQ(r.delivery, vh::scsi::Delivery::kTimedOut);
    EXPECT_THAT(r.error, HasSubstr("timed out"));
}

TEST_F(TgtTransportTest, LostConnectionEndsAsAScsiExceptionWithoutStatus) {
    TlTapePT tape{UXScsiTarget(target->TapePath())};
    tape.rewind();
    target->Stop();
    try {
        tape.rewind();
        ADD_FAILURE() << "a command went through to a stopped daemon";
    } catch (const TlScsiException& e) {
        EXPECT_EQ(e.getScsiStatus(), -1);
    }
    // And every later one, without waiting for a daemon that is gone.
    EXPECT_THROW(tape.rewind(), TlScsiException);
    // A target object opened now does not open.
    EXPECT_THROW(TlTapePT{UXScsiTarget(target->TapePath())}, TlScsiNoDevice);
}

// A target that stops answering holds a command up to its time limit (minutes for some
// tape commands): once the answer is a few seconds late, the wait is told, once, naming
// the target and how long it is waited for at the most; an answer that comes at once is
// not told.
TEST_F(TgtTransportTest, AnAnswerLongInComingIsToldOnce) {
    std::vector<std::string> told;
    vh::scsi::SetSlowAnswerSink([&](const std::string& text) { told.push_back(text); }, 1000);
    TlTapePT tape{UXScsiTarget(target->TapePath())};
    const struct {
        const char* what;
        bool frozen;
        size_t tellings;
    } cases[] = {{"a target that answers", false, 0}, {"a target that stops answering", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        told.clear();
        tape.setCommandTimeout(c.frozen ? 3000 : 60000);
        std::unique_ptr<Frozen> frozen(c.frozen ? new Frozen(target->Pid()) : nullptr);
        try {
            tape.rewind();
        } catch (const TlScsiException&) {
            EXPECT_TRUE(c.frozen) << "a target that answers failed the command";
        }
        frozen.reset();
        ASSERT_EQ(c.tellings, told.size());
        if (c.tellings > 0) {
            EXPECT_THAT(told[0], HasSubstr(target->TapePath().substr(std::string("iscsi://").size(), 5)));
            EXPECT_THAT(told[0], HasSubstr("waits for"));
            EXPECT_THAT(told[0], HasSubstr("at the most"));
        }
    }
    vh::scsi::SetSlowAnswerSink(nullptr);
}

TEST_F(TgtTransportTest, TwoTargetsSideBySideAndNothingLeftOfThemAfterwards) {
    vh::test::TgtTarget other(site.path("tgt2"));
    ASSERT_TRUE(other.ok()) << other.failure();
    EXPECT_NE(other.Port(), target->Port());
    EXPECT_NE(other.ControlPort(), target->ControlPort());
    EXPECT_NE(other.Port(), 3260);
    TlTapePT a{UXScsiTarget(target->TapePath())}, b{UXScsiTarget(other.TapePath())};
    EXPECT_EQ(a.getSerialNumber(), b.getSerialNumber());

    std::vector<std::string> files = target->Images();
    for (const std::string& f : target->ControlFiles()) files.push_back(f);
    for (const std::string& f : files) EXPECT_TRUE(Exists(f)) << f;
    const int pid = target->Pid();
    target.reset();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    for (const std::string& f : files) EXPECT_FALSE(Exists(f)) << f;
    // The other daemon is still serving.
    EXPECT_EQ(b.getSerialNumber(), other.TapeSerial());
}

}  // namespace
