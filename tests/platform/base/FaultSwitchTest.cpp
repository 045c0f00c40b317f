// Test switches of the base library: bodies that cannot be made throw the C strings
// callers rely on; threads and pools that cannot start report it.
#include "platform/base/TlCriticalSection.h"
#include "platform/base/TlEvent.h"
#include "platform/base/TlFaults.h"
#include "platform/base/TlMonitor.h"
#include "platform/base/TlSemaphore.h"
#include "platform/base/TlThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using vh::base::BodyKind;

// Turns on the base library's fault switches and checks how each failure reaches the caller.
// Objects whose body cannot be made throw a plain C string, while threads and pools report through
// return values. The switches are shared by the process, so TearDown turns them off even when a
// failed ASSERT has ended a test early; one left on would break later tests.
struct FaultSwitchTest : ::testing::Test {
    void TearDown() override {
        for (BodyKind k : {BodyKind::kCriticalSection, BodyKind::kEvent, BodyKind::kMonitor, BodyKind::kSemaphore})
            vh::base::SetBodyFault(k, false);
        vh::base::SetThreadCreateFault(false);
        vh::base::SetThreadPoolInitFault(false);
    }
};

// Runs make and returns the C string it throws, or a fixed text if it throws none. An exception of
// another type is not caught and fails the test.
std::string thrownText(const std::function<void()>& make) {
    try {
        make();
    } catch (const char* text) {
        return text;
    }
    return "(nothing thrown)";
}

TEST_F(FaultSwitchTest, BodiesThatCannotBeMadeThrowTheirText) {
    struct Case {
        BodyKind kind;
        std::function<void()> make;
        const char* text;
    } cases[] = {
        {BodyKind::kCriticalSection, [] { TlCriticalSection x; }, "Not enough memory to initialize TlCriticalSection"},
        {BodyKind::kEvent, [] { TlEvent x(true); }, "Not enough memory to initialize TlEvent"},
        {BodyKind::kMonitor, [] { TlMonitor x; }, "Not enough memory to initialize TlMonitor"},
        {BodyKind::kSemaphore, [] { TlSemaphore x(0); }, "Not enough memory to initialize TlSemaphore"},
    };
    for (const Case& c : cases) {
        // Making the object with the switch still off first shows that the switch, and nothing
        // else, causes the throw.
        EXPECT_EQ(thrownText(c.make), "(nothing thrown)");
        vh::base::SetBodyFault(c.kind, true);
        EXPECT_EQ(thrownText(c.make), c.text);
        vh::base::SetBodyFault(c.kind, false);
    }
}

void* noop(void*) { return nullptr; }

TEST_F(FaultSwitchTest, ThreadAndPoolStartFailures) {
    vh::base::SetThreadCreateFault(true);
    TlThread t;
    // createThread gives 0 for success and a negative number for failure. After a failure the
    // thread id stays 0 and the same object can be started again.
    EXPECT_LT(t.createThread(noop, nullptr), 0);
    EXPECT_EQ(t.getThreadID(), 0u);
    vh::base::SetThreadCreateFault(false);
    ASSERT_EQ(t.createThread(noop, nullptr), 0);
    EXPECT_EQ(t.joinThread(), 0);

    vh::base::SetThreadPoolInitFault(true);
    TlThreadPool pool;
    // Here the meaning is the other way round: initThreadPool gives 0 for failure and nonzero for
    // success. A pool that failed refuses work, but can be initialised again.
    EXPECT_EQ(pool.initThreadPool("AioRdr", 120, 1, 2, 2), 0);
    EXPECT_FALSE(pool.QueueWork([] {}));
    vh::base::SetThreadPoolInitFault(false);
    EXPECT_NE(pool.initThreadPool("AioRdr", 120, 1, 2, 2), 0);
}

}  // namespace
