#include "platform/base/EvEvent.h"

#include "platform/base/EvDebug.h"
#include "platform/base/TlByteOrder.h"

#include <cstring>
#include <mutex>

int32_t EvArgument::asInt32() const {
    if (bytes.size() != 4) return 0;
    return static_cast<int32_t>(TlLoadLE32(bytes.data()));
}

uint32_t EvArgument::asUInt32() const {
    if (bytes.size() != 4) return 0;
    uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

int64_t EvArgument::asInt64() const {
    if (bytes.size() != 8) return 0;
    return static_cast<int64_t>(TlLoadLE64(bytes.data()));
}

std::string EvArgument::asText() const {
    if (bytes.empty()) return std::string();
    return std::string(bytes.data(), bytes.size() - 1);
}

std::string EvArgument::describe() const {
    switch (kind) {
        case EV_ARG_INT32: return "5:" + std::to_string(asInt32());
        case EV_ARG_UINT32: return "6:" + std::to_string(asUInt32());
        case EV_ARG_INT64: return "9:" + std::to_string(asInt64());
        case EV_ARG_TEXT: return "11:" + asText();
        default: return std::to_string(kind) + ":?";
    }
}

bool EvAppendArgument(std::vector<EvArgument>& list, const void* data, int kind) {
    EvArgument a;
    a.kind = kind;
    switch (kind) {
        case EV_ARG_INT32:
        case EV_ARG_UINT32:
            if (data == nullptr) return false;
            a.bytes.assign(static_cast<const char*>(data), 4);
            break;
        case EV_ARG_INT64:
            if (data == nullptr) return false;
            a.bytes.assign(static_cast<const char*>(data), 8);
            break;
        case EV_ARG_TEXT: {
            const char* text = data != nullptr ? static_cast<const char*>(data) : "";
            a.bytes.assign(text, std::strlen(text) + 1);
            break;
        }
        default:
            return false;
    }
    list.push_back(std::move(a));
    return true;
}

ArgumentInfo& ArgumentInfo::operator<<(const char* text) {
    AddArgument(text, EV_ARG_TEXT);
    return *this;
}

ArgumentInfo& ArgumentInfo::operator<<(int value) {
    const int le = littleEndianInt(value);
    AddArgument(&le, EV_ARG_INT32);
    return *this;
}

ArgumentInfo& ArgumentInfo::operator<<(unsigned int value) {
    AddArgument(&value, EV_ARG_UINT32);
    return *this;
}

ArgumentInfo& ArgumentInfo::operator<<(long long value) {
    const long long le = littleEndianLongLong(value);
    AddArgument(&le, EV_ARG_INT64);
    return *this;
}

EvEvent& EvEvent::operator<<(const char* text) {
    addArgument(text, EV_ARG_TEXT);
    return *this;
}

EvEvent& EvEvent::operator<<(unsigned int value) {
    addArgument(&value, EV_ARG_UINT32);
    return *this;
}

EvEvent& EvEvent::operator<<(int value) {
    const int le = littleEndianInt(value);
    addArgument(&le, EV_ARG_INT32);
    return *this;
}

EvEvent& EvEvent::operator<<(long long value) {
    const long long le = littleEndianLongLong(value);
    addArgument(&le, EV_ARG_INT64);
    return *this;
}

void EvEvent::AppendArguments(const ArgumentInfo* args) {
    if (args == nullptr) return;
    for (const EvArgument& a : args->arguments()) m_args.push_back(a);
}

namespace {

struct SinkState {
    std::mutex mu;
    vh::base::EventSink sink;
    std::vector<vh::base::SentEvent> sent;
};

SinkState& sinkState() {
    static SinkState* s = new SinkState;  // never destroyed: events may be sent during exit
    return *s;
}

}  // namespace

bool EvEvent::MajorEvent(int eventId, long long jobId, int flags) {
    vh::base::SentEvent ev;
    ev.eventId = eventId;
    ev.jobId = jobId;
    ev.flags = flags;
    ev.arguments = m_args;
    m_args.clear();

    std::string text;
    for (const EvArgument& a : ev.arguments) text += " [" + a.describe() + "]";
    EvDebug log;
    log.debugLvl(1, jobId, "MajorEvent 0x%08x job %lld flags %d args%s", static_cast<unsigned>(eventId), jobId, flags,
                 text.c_str());

    SinkState& s = sinkState();
    vh::base::EventSink sink;
    {
        std::lock_guard<std::mutex> g(s.mu);
        sink = s.sink;
        if (!sink) {
            s.sent.push_back(std::move(ev));
            return true;
        }
    }
    return sink(ev);
}

namespace vh {
namespace base {

void SetEventSink(EventSink sink) {
    SinkState& s = sinkState();
    std::lock_guard<std::mutex> g(s.mu);
    s.sink = std::move(sink);
}

std::vector<SentEvent> SentEvents() {
    SinkState& s = sinkState();
    std::lock_guard<std::mutex> g(s.mu);
    return s.sent;
}

void ClearSentEvents() {
    SinkState& s = sinkState();
    std::lock_guard<std::mutex> g(s.mu);
    s.sent.clear();
}

}  // namespace base
}  // namespace vh
