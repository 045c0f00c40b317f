/*
 * Packs an error's class and number into a negative code word and turns error values back into
 * text. The variadic builders format their text first and hand it to CKoError::Make, which starts
 * the shared detail record with the place the error arose. Account words the error without
 * locations, and AsString appends the trail to that. The record's mutex guards the trail alone;
 * number and text are read without it because they do not change once the record is shared.
 */
#include "platform/util/KoError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string vformat(const char* format, va_list ap) {
    if (format == nullptr) return std::string();
    char buf[1024];
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass for a long text needs this copy; each
    // return path must end it.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) {
        va_end(ap2);
        return std::string();
    }
    // n leaves out the terminating null: 1023 characters still fit in buf, while 1024 take the
    // second pass.
    if (static_cast<size_t>(n) < sizeof buf) {
        va_end(ap2);
        return std::string(buf, static_cast<size_t>(n));
    }
    // One byte more than the text, for the null vsnprintf writes; the resize below cuts it off
    // again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, ap2);
    va_end(ap2);
    out.resize(static_cast<size_t>(n));
    return out;
}

const char* className(uint32_t cls) {
    switch (cls) {
    case CKoError::ClassMM: return "media manager";
    case CKoError::ClassErrNo: return "errno";
    case CKoError::ClassWin32: return "Win32";
    default: return "unknown";
    }
}

// A source path as the repository names it: the build gives absolute paths, from which the
// source root (known from this file's own path) is cut, so texts shown to users carry no
// build paths.
std::string shortFile(const char* file) {
    // Worked out once, on the first call. With __FILE__ as "/src/platform/util/KoError.cpp" the
    // root is "/src/"; when __FILE__ is just the tail, the root stays empty and paths are returned
    // unchanged.
    static const std::string root = [] {
        const std::string self = __FILE__;
        const std::string tail = "platform/util/KoError.cpp";
        return self.size() > tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0
                   ? self.substr(0, self.size() - tail.size())
                   : std::string();
    }();
    std::string f = file;
    if (!root.empty() && f.compare(0, root.size(), root) == 0) return f.substr(root.size());
    return f;
}

}  // namespace

CKoError CKoError::Make(uint32_t cls, uint32_t number, const FXCodeLocation& location, std::string text) {
    CKoError e;
    // The top bit makes the value negative, so even number 0 counts as an error. Errno 2 gives
    // 0x80000000 | 0x2000 | 0xCCC = 0x80002CCC.
    e.m_nCode = static_cast<int32_t>(0x80000000u | ((number & 0x7FFFFu) << 12) | (cls & 0xFFFu));
    e.m_pPriv = std::make_shared<FXErrorPrivate>();
    e.m_pPriv->uNumber = number;
    e.m_pPriv->sText = std::move(text);
    e.m_pPriv->trail.push_back(location);
    return e;
}

uint32_t CKoError::GetNumber() const {
    if (!IsError()) return 0;
    if (m_pPriv) return m_pPriv->uNumber;
    // Reached by a moved-from error, which keeps its code word but loses its record. Only 19 bits
    // remain here: 0x80070005 comes back as 0x70005.
    return (static_cast<uint32_t>(m_nCode) >> 12) & 0x7FFFFu;
}

std::string CKoError::GetText() const {
    if (!m_pPriv) return std::string();
    return m_pPriv->sText;
}

std::vector<FXCodeLocation> CKoError::GetTrail() const {
    if (!m_pPriv) return {};
    std::lock_guard<std::mutex> g(m_pPriv->mu);
    return m_pPriv->trail;
}

std::string CKoError::AsString() const {
    if (!IsError()) return "Success";
    std::string out = Account();
    const std::vector<FXCodeLocation> trail = GetTrail();
    for (size_t i = 0; i < trail.size(); ++i) {
        out += i == 0 ? " at " : " <- ";
        out += trail[i].Function();
        out += " [";
        out += shortFile(trail[i].File());
        out += ":";
        out += std::to_string(trail[i].Line());
        out += "]";
    }
    return out;
}

std::string CKoError::Account() const {
    if (!IsError()) return "Success";
    const uint32_t cls = GetClass();
    const uint32_t number = GetNumber();
    std::string text = GetText();
    if (text.empty()) {
        if (cls == ClassErrNo) {
            char buf[256];
            // The returned pointer need not be buf, so the text is taken from the result.
            text = ::strerror_r(static_cast<int>(number), buf, sizeof buf);  // GNU form
        } else {
            text = "Error";
        }
    }
    char head[96];
    std::snprintf(head, sizeof head, " (%s error %u)", className(cls), number);
    return text + head;
}

CKoError& CKoError::Push(const FXCodeLocation& location) {
    if (!IsError()) return *this;
    if (!m_pPriv) {
        m_pPriv = std::make_shared<FXErrorPrivate>();
        m_pPriv->uNumber = GetNumber();
    }
    std::lock_guard<std::mutex> g(m_pPriv->mu);
    m_pPriv->trail.push_back(location);
    return *this;
}

// Built field by field because the record's mutex cannot be copied. Only the source is locked, as
// no other thread can see the new record yet.
CKoError CKoError::Copy() const {
    CKoError e;
    e.m_nCode = m_nCode;
    if (m_pPriv) {
        auto p = std::make_shared<FXErrorPrivate>();
        p->uNumber = m_pPriv->uNumber;
        p->sText = m_pPriv->sText;
        {
            std::lock_guard<std::mutex> g(m_pPriv->mu);
            p->trail = m_pPriv->trail;
        }
        e.m_pPriv = std::move(p);
    }
    return e;
}

CKoError FXErrorUtil::ErrorMM(const FXCodeLocation& location, uint32_t number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    return CKoError::Make(CKoError::ClassMM, number, location, std::move(text));
}

CKoError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    // A negative number survives the cast: IsErrNo compares it cast the same way and GetErrNo
    // casts it back.
    return CKoError::Make(CKoError::ClassErrNo, static_cast<uint32_t>(number), location, std::move(text));
}

CKoError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, uint32_t number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    // The layout is not that of an HRESULT: number 5 gives 0x80005007, not 0x80070005.
    return CKoError::Make(CKoError::ClassWin32, number, location, std::move(text));
}
