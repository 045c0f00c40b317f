// The asynchronous message ring against a counting fake client: a message type whose
// Submit and Receive answer scripted codes and count the calls.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "include/SIDB/AsyncMsgQueue.h"
#include "platform/base/TlAssert.h"
#include "tests/support/SiteFixture.h"

namespace {

struct FakeClient {
    int submits = 0, receives = 0;
    std::deque<int> submitCodes, receiveCodes;   // empty: 0
    std::vector<unsigned> timeouts;              // of each Receive
    std::vector<const void*> sent;               // messages submitted, in order
    std::vector<const void*> received;           // messages received, in order
};

FakeClient* g_fake = nullptr;

int pop(std::deque<int>& q) {
    if (q.empty()) return 0;
    int v = q.front();
    q.pop_front();
    return v;
}

class FakeMsg : public CAsyncMsg {
public:
    int Submit(CSIDBClientApi*) override {
        ++g_fake->submits;
        int rc = pop(g_fake->submitCodes);
        if (rc == 0) g_fake->sent.push_back(this);
        return rc;
    }
    int Receive(CSIDBClientApi*, unsigned int timeoutSec) override {
        ++g_fake->receives;
        g_fake->timeouts.push_back(timeoutSec);
        int rc = pop(g_fake->receiveCodes);
        if (rc != kSIDBErrNotReady) {
            m_bReceived = true;
            g_fake->received.push_back(this);
        }
        return rc;
    }
};

// One step of a scenario.
enum Op {
    Alloc,        // AllocateMsg: want 1 for a message, 0 for null
    Submit,       // submits the message AllocateMsg gives; arg: the code the client answers
    SubmitOther,  // submits the slot after the tail (or a stray message on a ring of 0)
    Reply,        // queues the code of the next Receive
    Get,          // GetResponse with timeout arg
    MarkHead,     // sets the received flag of the head message
    Discard,      // DiscardAll
};

struct Step {
    Op op;
    int arg;
    int want;           // result (Alloc: 1 non-null, 0 null)
    unsigned pending;   // GetPendingCount after the step
    int timeout;        // Get: the timeout Receive saw; -1 no Receive; -2 not checked
};

struct Scenario {
    const char* name;
    unsigned capacity;
    std::vector<Step> steps;
    int submits, receives;   // client calls at the end
    unsigned head, tail;     // slots at the end
};

const int kNR = kSIDBErrNotReady, kNP = kSIDBErrNothingPending, kBad = kSIDBErrInvalidArgument;

const std::vector<Scenario> kScenarios = {
    {"capacity 2 is full after two submits until a reply is taken", 2,
     {{Alloc, 0, 1, 0, -2}, {Submit, 0, 0, 1, -2}, {Alloc, 0, 1, 1, -2}, {Submit, 0, 0, 2, -2},
      {Alloc, 0, 0, 2, -2}, {Get, 5, 0, 1, 5}, {Alloc, 0, 1, 1, -2}},
     2, 1, 1, 0},
    {"a poll passes 0 and a reply not in stays pending; a full ring waits an hour", 2,
     {{Submit, 0, 0, 1, -2}, {Reply, kNR, 0, 1, -2}, {Get, 0, kNR, 1, 0}, {Get, 0, 0, 0, 0},
      {Submit, 0, 0, 1, -2}, {Submit, 0, 0, 2, -2}, {Get, 0, 0, 1, 3600}},
     3, 3, 0, 1},
    {"an empty ring answers 53012", 2, {{Get, 0, kNP, 0, -1}}, 0, 0, 0, 0},
    {"a message already answered is released without Receive", 2,
     {{Submit, 0, 0, 1, -2}, {MarkHead, 0, 0, 1, -2}, {Get, 0, 0, 0, -1}}, 1, 0, 1, 1},
    {"after capacity submits and replies head and tail are back at 0", 3,
     {{Submit, 0, 0, 1, -2}, {Get, 1, 0, 0, 1}, {Submit, 0, 0, 1, -2}, {Get, 1, 0, 0, 1},
      {Submit, 0, 0, 1, -2}, {Get, 1, 0, 0, 1}},
     3, 3, 0, 0},
    {"capacity 0 is always full and never divides by zero", 0,
     {{Alloc, 0, 0, 0, -2}, {Get, 0, kNP, 0, -1}, {SubmitOther, 0, kBad, 0, -2}, {Discard, 0, 0, 0, -2}},
     0, 0, 0, 0},
    {"DiscardAll stops at the first error; the rest stays pending", 4,
     {{Submit, 0, 0, 1, -2}, {Submit, 0, 0, 2, -2}, {Submit, 0, 0, 3, -2}, {Reply, 0, 0, 3, -2},
      {Reply, 77, 0, 3, -2}, {Discard, 0, 77, 1, -2}},
     3, 2, 2, 3},
    {"a reply with an error releases its slot", 2,
     {{Submit, 0, 0, 1, -2}, {Reply, 61, 0, 1, -2}, {Get, 0, 61, 0, 0}}, 1, 1, 1, 1},
    {"a failed submit advances nothing and the same message is handed out", 2,
     {{Submit, 9, 9, 0, -2}, {Alloc, 0, 1, 0, -2}, {Submit, 0, 0, 1, -2}}, 2, 0, 0, 1},
    {"a message that is not at the tail is refused and not sent", 3,
     {{SubmitOther, 0, kBad, 0, -2}, {Submit, 0, 0, 1, -2}, {SubmitOther, 0, kBad, 1, -2}},
     1, 0, 0, 1},
    {"a full ring refuses a submit of its tail slot", 1,
     {{Submit, 0, 0, 1, -2}, {SubmitOther, 0, kBad, 1, -2}}, 1, 0, 0, 0},
};

class AsyncMsgQueueTableTest : public ::testing::Test {
protected:
    void SetUp() override { g_fake = &m_fake; }
    void TearDown() override { g_fake = nullptr; }
    FakeClient m_fake;
};

TEST_F(AsyncMsgQueueTableTest, Scenarios) {
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        m_fake = FakeClient();
        CAsyncMsgQueue<FakeMsg> ring;
        ASSERT_EQ(0, ring.Initialize(sc.capacity));
        FakeMsg stray;
        FakeMsg* base = ring.AllocateMsg();   // slot 0
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            int got = 0;
            switch (st.op) {
            case Alloc: got = ring.AllocateMsg() != nullptr ? 1 : 0; break;
            case Submit: {
                FakeMsg* m = ring.AllocateMsg();
                ASSERT_NE(nullptr, m);
                m_fake.submitCodes.push_back(st.arg);
                got = ring.Submit(m);
                break;
            }
            case SubmitOther: {
                // Not full: the slot after the tail; full: the tail slot itself, which
                // holds the oldest pending request; capacity 0 or 1: a stray message.
                FakeMsg* other = &stray;
                if (ring.IsFull() && base != nullptr) other = base + ring.GetTail();
                else if (sc.capacity > 1) other = base + (ring.GetTail() + 1) % sc.capacity;
                m_fake.submitCodes.push_back(0);
                got = ring.Submit(other);
                m_fake.submitCodes.clear();
                break;
            }
            case Reply: m_fake.receiveCodes.push_back(st.arg); break;
            case Get: {
                size_t before = m_fake.timeouts.size();
                FakeMsg* m = reinterpret_cast<FakeMsg*>(1);
                got = ring.GetResponse(m, st.arg);
                if (st.want == kNP) {
                    EXPECT_EQ(nullptr, m);
                } else {
                    EXPECT_NE(nullptr, m);
                }
                if (st.timeout == -1) {
                    EXPECT_EQ(before, m_fake.timeouts.size());
                }
                if (st.timeout >= 0) {
                    ASSERT_EQ(before + 1, m_fake.timeouts.size());
                    EXPECT_EQ(static_cast<unsigned>(st.timeout), m_fake.timeouts.back());
                }
                break;
            }
            case MarkHead: {
                FakeMsg* m = nullptr;
                m_fake.receiveCodes.push_back(kNR);
                ASSERT_EQ(kNR, ring.GetResponse(m, 0));
                --m_fake.receives;
                m_fake.timeouts.pop_back();
                m->m_bReceived = true;
                break;
            }
            case Discard: got = ring.DiscardAll(); break;
            }
            EXPECT_EQ(st.want, got);
            EXPECT_EQ(st.pending, ring.GetPendingCount());
            EXPECT_EQ(ring.GetPendingCount() == sc.capacity, ring.IsFull());
        }
        EXPECT_EQ(sc.submits, m_fake.submits);
        EXPECT_EQ(sc.receives, m_fake.receives);
        EXPECT_EQ(sc.head, ring.GetHead());
        EXPECT_EQ(sc.tail, ring.GetTail());
        // Answers are taken in the order the requests were sent.
        for (size_t k = 0; k < m_fake.received.size(); ++k) EXPECT_EQ(m_fake.sent[k], m_fake.received[k]);
    }
}

// A client that counts its destruction.
int g_deleted = 0;
class CountedClient : public CSIDBClientApi {
public:
    ~CountedClient() override { ++g_deleted; }
};

class AsyncMsgQueueOwnershipTest : public vh::test::SiteFixture {};

TEST_F(AsyncMsgQueueOwnershipTest, OwnedClientsAreDeletedOnceAndLentOnesNever) {
    g_deleted = 0;
    CountedClient lent;
    {
        CAsyncMsgQueue<CQueryAsyncMsg> ring;
        // No store on the site: the connect fails, and the owned client stays.
        EXPECT_EQ(kSIDBErrStoreNotFound, ring.Initialize(7, 0, 4));
        ASSERT_NE(nullptr, ring.GetApiPtr());
        EXPECT_EQ(0u, ring.GetCapacity());
        // Initialising again replaces the owned client (the sanitizer build sees a leak).
        EXPECT_EQ(kSIDBErrStoreNotFound, ring.Initialize(7, 9, 4));
        ring.SetApiPtr(&lent);
        EXPECT_EQ(&lent, ring.GetApiPtr());
        ring.SetApiPtr(&lent);
        EXPECT_EQ(0, ring.Initialize(2));
        EXPECT_EQ(0, ring.Initialize(3));
        EXPECT_EQ(3u, ring.GetCapacity());
    }
    // The lent client was never deleted by the ring; the owned ones were (the
    // sanitizer build reports any that leaked).
    EXPECT_EQ(0, g_deleted);
}

}  // namespace
