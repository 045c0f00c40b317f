// Job event messages: argument kinds, byte order and sending.
#include "platform/base/EvEvent.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds event messages and checks how each argument is stored and sent. Values streamed into an
// EvEvent become a kind number plus raw bytes, in the order given; MajorEvent hands them to a sink
// and clears them, so one object can send several events. The sink and the list of sent events are
// shared by the process, so the sending test clears the list first and removes its own sink at the
// end.
TEST(EvEventTest, ArgumentKindsAndBytes) {
    EvEvent ev;
    ev << "text" << 0x01020304u << -2 << static_cast<long long>(0x0102030405060708ll);
    const auto& a = ev.arguments();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].kind, 11);
    // The length 5 is given because a string made from the literal alone would stop at the zero
    // byte, which belongs to the stored argument.
    EXPECT_EQ(a[0].bytes, std::string("text\0", 5)) << "a text goes with its zero byte";
    EXPECT_EQ(a[0].asText(), "text");
    EXPECT_EQ(a[1].kind, 6);
    uint32_t host;
    std::memcpy(&host, a[1].bytes.data(), 4);
    EXPECT_EQ(host, 0x01020304u) << "unsigned: host order, unconverted";
    EXPECT_EQ(a[2].kind, 5);
    EXPECT_EQ(a[2].bytes, std::string("\xFE\xFF\xFF\xFF", 4)) << "signed 32-bit: little-endian";
    EXPECT_EQ(a[2].asInt32(), -2);
    EXPECT_EQ(a[3].kind, 9);
    EXPECT_EQ(a[3].bytes, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)) << "signed 64-bit: little-endian";
    EXPECT_EQ(a[3].asInt64(), 0x0102030405060708ll);
}

TEST(EvEventTest, SixtyFourBitIdsOfEveryTypeGoAsKindNine) {
    EvEvent ev;
    // On 64-bit Linux uint64_t and unsigned long long are different types, so both are tried. The
    // first value has the bits of a signed -2, which is what asInt64 returns.
    ev << static_cast<uint64_t>(0xFFFFFFFFFFFFFFFEull) << static_cast<int64_t>(-3) << 12345ull;
    ASSERT_EQ(ev.argumentCount(), 3u);
    for (const auto& a : ev.arguments()) EXPECT_EQ(a.kind, 9);
    EXPECT_EQ(ev.arguments()[0].asInt64(), -2);
    EXPECT_EQ(ev.arguments()[1].asInt64(), -3);
    EXPECT_EQ(ev.arguments()[2].asInt64(), 12345);
}

TEST(EvEventTest, AddArgumentTakesBytesAsGiven) {
    EvEvent ev;
    const int raw = 7;
    EXPECT_TRUE(ev.addArgument(&raw, 5));
    // A null pointer is taken as an empty text for kind 11 but refused for kind 9. Refused calls
    // add nothing, so two arguments remain.
    EXPECT_TRUE(ev.addArgument(nullptr, 11));
    EXPECT_FALSE(ev.addArgument(&raw, 4)) << "unknown kind";
    EXPECT_FALSE(ev.addArgument(nullptr, 9));
    ASSERT_EQ(ev.argumentCount(), 2u);
    EXPECT_EQ(ev.arguments()[1].asText(), "");
}

TEST(EvEventTest, ArgumentInfoAppendsInOrder) {
    ArgumentInfo args;
    args << "client A, client B" << 5;
    EvEvent ev;
    ev << 1u;
    // The arguments go in at the point of the call, between 1 and "after", and a null list adds
    // none: 1 + 2 + 0 + 1 = 4.
    ev.AppendArguments(&args);
    ev.AppendArguments(nullptr);
    ev << "after";
    ASSERT_EQ(ev.argumentCount(), 4u);
    EXPECT_EQ(ev.arguments()[0].describe(), "6:1");
    EXPECT_EQ(ev.arguments()[1].describe(), "11:client A, client B");
    EXPECT_EQ(ev.arguments()[2].describe(), "5:5");
    EXPECT_EQ(ev.arguments()[3].describe(), "11:after");
}

TEST(EvEventTest, MajorEventGoesToTheSinkWithItsArguments) {
    vh::base::ClearSentEvents();
    EvEvent ev;
    ev << "101, 102" << 0x20000165u;
    EXPECT_TRUE(ev.MajorEvent(0x20000167, 0, 0));
    EXPECT_EQ(ev.argumentCount(), 0u) << "sent arguments are cleared";
    auto sent = vh::base::SentEvents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].eventId, 0x20000167);
    ASSERT_EQ(sent[0].arguments.size(), 2u);
    EXPECT_EQ(sent[0].arguments[0].asText(), "101, 102");
    EXPECT_EQ(sent[0].arguments[1].asUInt32(), 0x20000165u);

    int seen = 0;
    // The sink's answer becomes MajorEvent's result, so job 9 succeeds and job 8 fails.
    vh::base::SetEventSink([&](const vh::base::SentEvent& e) {
        ++seen;
        return e.jobId == 9;
    });
    ev << "x";
    EXPECT_TRUE(ev.MajorEvent(0x40000449, 9, 0));
    EXPECT_FALSE(ev.MajorEvent(0x40000449, 8, 0));
    EXPECT_EQ(seen, 2);
    // The sink refers to the local variable seen, so it must be gone before the test returns. The
    // list still holds one event, as those taken by this sink were not added to it.
    vh::base::SetEventSink(vh::base::EventSink());
    EXPECT_EQ(vh::base::SentEvents().size(), 1u);
}

}  // namespace
