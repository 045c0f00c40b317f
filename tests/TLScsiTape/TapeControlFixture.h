#pragma once
// The adapter's fixture with the process clock standing still: every pause returns at
// once and moves the clock by its length, so waits of minutes run in no time and are
// measured on the clock. The drive has a serial number, so each adapter holds the
// per-drive lock; a test keeps one adapter on the drive at a time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/TapeAdapterFixture.h"
#include "tests/support/VirtualTapeScript.h"

namespace vh {
namespace test {

class TapeControlTest : public TapeAdapterTest {
protected:
    void SetUp() override {
        TapeAdapterTest::SetUp();
        vh::clk::SetScale(0.0);
        vh::KoSleepClear();
        drive.Set("serial", "SNTAPECTL1");
    }

    // An adapter with a tape object (implementation type 0, 1 or 3).
    std::unique_ptr<TapeAdapter> Adapter(int type = kPassThrough) {
        auto a = TapeAdapterTest::Adapter(type);
        EXPECT_TRUE(a->IsValid());
        return a;
    }
    // An adapter of an implementation type that builds no tape object.
    std::unique_ptr<TapeAdapter> WithoutTape() {
        auto a = TapeAdapterTest::Adapter(2);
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
    bool Logged(const std::string& needle) const { return log.count(needle) > 0; }
};

}  // namespace test
}  // namespace vh
