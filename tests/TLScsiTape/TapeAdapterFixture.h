#pragma once
// An adapter on a virtual tape drive of the test's own site, with the process clock
// standing still (every pause returns at once and moves the clock by its length), so
// that waits of minutes run in no time and can be measured on the clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/base/EvDebug.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/VirtualTapeFixture.h"
#include "tests/support/VirtualTapeScript.h"

namespace vh {
namespace test {

class TapeAdapterTest : public VirtualTapeTest {
protected:
    static constexpr long long kJobId = 4711;

    void SetUp() override {
        vh::clk::SetScale(0.0);
        vh::KoSleepClear();
        drive.Set("serial", "SNTAPECTL1");
    }
    void TearDown() override { vh::clk::Reset(); }

    // An adapter with a tape object (implementation type 0, 1 or 3).
    std::unique_ptr<TLUnixTapeImpl> Adapter(int type = 0) {
        auto a = std::make_unique<TLUnixTapeImpl>(drive.path(), type, kJobId);
        EXPECT_TRUE(a->IsValid());
        return a;
    }
    // An adapter of an implementation type that builds no tape object.
    std::unique_ptr<TLUnixTapeImpl> WithoutTape() {
        auto a = std::make_unique<TLUnixTapeImpl>(drive.path(), 2, kJobId);
        EXPECT_FALSE(a->IsValid());
        return a;
    }

    static unsigned long LastError(const TLBaseTapeImpl& a) {
        std::string text;
        return a.GetLastErrorCode(text);
    }
    static std::string LastErrorText(const TLBaseTapeImpl& a) {
        std::string text;
        a.GetLastErrorCode(text);
        return text;
    }

    vh::base::EvDebugCapture log;
};

}  // namespace test
}  // namespace vh
