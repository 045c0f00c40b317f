#pragma once
// The utility library's string: a text that converts to const char* ("" when empty), so
// that it can stand wherever a C string is expected.
#include <cstddef>
#include <cstring>
#include <string>

class CKoString {
public:
    CKoString() {}
    CKoString(const char* text) { *this += text; }  // NOLINT: converts like a C string
    CKoString(const std::string& text) : m_s(text) {}
    CKoString(const CKoString&) = default;
    CKoString& operator=(const CKoString&) = default;
    CKoString(CKoString&&) = default;
    CKoString& operator=(CKoString&&) = default;
    ~CKoString() {}

    CKoString& operator=(const char* text) {
        m_s.clear();
        return *this += text;
    }
    // Appends a C string; a null pointer appends nothing.
    CKoString& operator+=(const char* text) {
        if (text != nullptr) Append(text, std::strlen(text));
        return *this;
    }
    CKoString& operator+=(const CKoString& other) {
        m_s += other.m_s;
        return *this;
    }
    void Append(const char* text, size_t length) {
        if (text != nullptr) m_s.append(text, length);
    }

    const char* c_str() const { return m_s.empty() ? "" : m_s.c_str(); }
    operator const char*() const { return c_str(); }
    const std::string& Str() const { return m_s; }
    size_t Length() const { return m_s.size(); }
    bool IsEmpty() const { return m_s.empty(); }
    void Clear() { m_s.clear(); }

    friend bool operator==(const CKoString& a, const CKoString& b) { return a.m_s == b.m_s; }
    friend bool operator!=(const CKoString& a, const CKoString& b) { return a.m_s != b.m_s; }
    friend bool operator==(const CKoString& a, const char* b) { return a.m_s == (b != nullptr ? b : ""); }
    friend bool operator!=(const CKoString& a, const char* b) { return !(a == b); }
    friend bool operator==(const char* a, const CKoString& b) { return b == a; }
    friend bool operator!=(const char* a, const CKoString& b) { return !(b == a); }
    friend bool operator<(const CKoString& a, const CKoString& b) { return a.m_s < b.m_s; }

private:
    std::string m_s;
};
