#pragma once
// Job event messages of the base library: EvEvent (an event with typed arguments, also
// the base of the job manager clients) and ArgumentInfo (an argument list that callers
// fill and hand over). Argument kinds and their bytes:
//    5  signed 32-bit integer, stored in little-endian byte order (littleEndianInt)
//    9  signed 64-bit integer, stored in little-endian byte order (littleEndianLongLong)
//    6  unsigned 32-bit integer, stored in the host's byte order, unconverted
//   11  text, stored with its terminating zero byte
// addArgument/AddArgument take the bytes as the caller has them (already converted for
// kinds 5 and 9); the operator<< forms do the conversion. Arguments can be read back
// (tests, the job manager stand-in).
//
// MajorEvent sends the event with its arguments to the process's event sink (installed
// by the job manager stand-in; by default the event is kept in a process-wide list that
// SentEvents() returns) and logs it through EvDebug; the arguments are then cleared.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Message type of a pending reason or event (the callers pass 100, 200, 300 or 500).
typedef int EvMessageType;

enum EvArgumentKind : int {
    EV_ARG_INT32 = 5,
    EV_ARG_UINT32 = 6,
    EV_ARG_INT64 = 9,
    EV_ARG_TEXT = 11,
};

struct EvArgument {
    int kind = 0;
    std::string bytes;  // exactly as added (see the table above)

    // Read-back helpers (tests, the job manager stand-in).
    int32_t asInt32() const;      // kind 5
    uint32_t asUInt32() const;    // kind 6
    int64_t asInt64() const;      // kind 9
    std::string asText() const;   // kind 11, without the terminating zero
    // "<kind>:<value>" for logs.
    std::string describe() const;
};

// Adds one argument of `kind` from `data` (4 bytes for 5 and 6, 8 for 9, a zero-ended
// text for 11; a null text adds an empty one). False for an unknown kind or null data.
bool EvAppendArgument(std::vector<EvArgument>& list, const void* data, int kind);

class ArgumentInfo {
public:
    ArgumentInfo() = default;
    virtual ~ArgumentInfo() = default;

    bool AddArgument(const void* data, int kind) { return EvAppendArgument(m_args, data, kind); }
    ArgumentInfo& operator<<(const char* text);
    ArgumentInfo& operator<<(const std::string& text) { return *this << text.c_str(); }
    ArgumentInfo& operator<<(int value);
    ArgumentInfo& operator<<(unsigned int value);
    ArgumentInfo& operator<<(long long value);
    ArgumentInfo& operator<<(long value) { return *this << static_cast<long long>(value); }
    ArgumentInfo& operator<<(unsigned long long value) { return *this << static_cast<long long>(value); }
    ArgumentInfo& operator<<(unsigned long value) { return *this << static_cast<long long>(value); }

    const std::vector<EvArgument>& arguments() const { return m_args; }
    size_t count() const { return m_args.size(); }
    void clear() { m_args.clear(); }

private:
    std::vector<EvArgument> m_args;
};

class EvEvent {
public:
    EvEvent() = default;
    virtual ~EvEvent() = default;

    bool addArgument(const void* data, int kind) { return EvAppendArgument(m_args, data, kind); }
    // Text: kind 11.
    EvEvent& operator<<(const char* text);
    EvEvent& operator<<(const std::string& text) { return *this << text.c_str(); }
    // Unsigned 32-bit: kind 6, host byte order.
    EvEvent& operator<<(unsigned int value);
    // Signed 32-bit: little-endian, kind 5.
    EvEvent& operator<<(int value);
    // Signed 64-bit: little-endian, kind 9.
    EvEvent& operator<<(long long value);
    EvEvent& operator<<(long value) { return *this << static_cast<long long>(value); }
    // Unsigned 64-bit values (ids) go as kind 9 with the same bits.
    EvEvent& operator<<(unsigned long long value) { return *this << static_cast<long long>(value); }
    EvEvent& operator<<(unsigned long value) { return *this << static_cast<long long>(value); }

    // Appends the arguments of `args` (nothing for null).
    void AppendArguments(const ArgumentInfo* args);
    void AppendArguments(const ArgumentInfo& args) { AppendArguments(&args); }

    // Sends a major event with id `eventId` for `jobId`; `flags` travels with it.
    // True when the sink accepted it.
    bool MajorEvent(int eventId, long long jobId, int flags = 0);

    const std::vector<EvArgument>& arguments() const { return m_args; }
    size_t argumentCount() const { return m_args.size(); }
    void clearArguments() { m_args.clear(); }

protected:
    std::vector<EvArgument> m_args;
};

namespace vh {
namespace base {

struct SentEvent {
    int eventId = 0;
    long long jobId = 0;
    int flags = 0;
    std::vector<EvArgument> arguments;
};

// Receives every event sent with MajorEvent; answers whether it was accepted. An empty
// function restores the default (keep the event in the process-wide list).
using EventSink = std::function<bool(const SentEvent&)>;
void SetEventSink(EventSink sink);
// Events kept by the default sink, oldest first.
std::vector<SentEvent> SentEvents();
void ClearSentEvents();

}  // namespace base
}  // namespace vh
