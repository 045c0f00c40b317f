#pragma once
// Error values of the utility library.
//
// A CKoError is a 32-bit code word plus a shared detail record. The code word is 0 for
// success and negative for an error; its low 12 bits give the class of the number it
// carries:
//   0xC02  media-manager error numbers
//   0xCCC  errno values
//   0x007  Win32-style codes
// How the number itself sits in the code word is this stand-in's choice: bits 12..30
// hold its low 19 bits (the detail record keeps it whole). The detail record holds the
// number, an optional text and the code locations pushed as the error travels up; copies
// share it, so a location pushed on one copy shows in all of them (as the callers expect
// of an error passed up by value).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Where an error arose or passed through.
class FXCodeLocation {
public:
    FXCodeLocation(const char* file, const char* function, int line)
        : m_szFile(file), m_szFunction(function), m_nLine(line) {}
    ~FXCodeLocation() = default;

    const char* File() const { return m_szFile != nullptr ? m_szFile : ""; }
    const char* Function() const { return m_szFunction != nullptr ? m_szFunction : ""; }
    int Line() const { return m_nLine; }

private:
    const char* m_szFile;
    const char* m_szFunction;
    int m_nLine;
};

// The code location of the statement it stands in.
#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// The shared detail record of an error value.
struct FXErrorPrivate {
    uint32_t uNumber = 0;  // the number in its class (media-manager number, errno, Win32 code)
    std::string sText;     // may be empty
    mutable std::mutex mu; // guards the trail: copies on several threads may push
    std::vector<FXCodeLocation> trail;  // first: where the error arose
};

class CKoError {
public:
    enum : uint32_t { ClassMM = 0xC02, ClassErrNo = 0xCCC, ClassWin32 = 0x007 };

    CKoError() : m_nCode(0) {}
    CKoError(const CKoError& other) = default;
    CKoError& operator=(const CKoError& other) = default;
    CKoError(CKoError&&) = default;
    CKoError& operator=(CKoError&&) = default;
    ~CKoError() = default;

    static CKoError Success() { return CKoError(); }

    bool IsError() const { return m_nCode < 0; }
    int32_t GetErrorCode() const { return m_nCode; }
    // The class bits (0 for success).
    uint32_t GetClass() const { return static_cast<uint32_t>(m_nCode) & 0xFFFu; }
    // The number in its class: from the detail record when there is one, else from the
    // code word.
    uint32_t GetNumber() const;
    // The text given when the error was built ("" when none).
    std::string GetText() const;
    // The code locations pushed so far, the first being where the error arose.
    std::vector<FXCodeLocation> GetTrail() const;

    // A readable account: "Success" for success, else the text (or a default text for the
    // class), the class and number, and the code locations.
    std::string AsString() const;
    // The same without the code locations: the account a message for people carries
    // ("Success" for success, else the text, the class and the number).
    std::string Account() const;

    // Adds a code location to the trail. Success values carry no trail: nothing happens.
    CKoError& Push(const FXCodeLocation& location);

    // A copy with a detail record of its own.
    CKoError Copy() const;

    // Used by the builders of FXErrorUtil.
    static CKoError Make(uint32_t cls, uint32_t number, const FXCodeLocation& location, std::string text);

private:
    int32_t m_nCode;
    std::shared_ptr<FXErrorPrivate> m_pPriv;
};

// Builders and tests of error values by class.
class FXErrorUtil {
public:
    // The text arguments are printf formats (null: no text).
    static CKoError ErrorMM(const FXCodeLocation& location, uint32_t number, const char* format = nullptr, ...)
        __attribute__((format(printf, 3, 4)));
    static CKoError ErrorErrNo(const FXCodeLocation& location, int number, const char* format = nullptr, ...)
        __attribute__((format(printf, 3, 4)));
    static CKoError ErrorWin32(const FXCodeLocation& location, uint32_t number, const char* format = nullptr, ...)
        __attribute__((format(printf, 3, 4)));

    static bool IsMM(const CKoError& e) { return e.IsError() && e.GetClass() == CKoError::ClassMM; }
    static bool IsErrNo(const CKoError& e) { return e.IsError() && e.GetClass() == CKoError::ClassErrNo; }
    static bool IsWin32(const CKoError& e) { return e.IsError() && e.GetClass() == CKoError::ClassWin32; }
    static bool IsMM(const CKoError& e, uint32_t number) { return IsMM(e) && e.GetNumber() == number; }
    static bool IsErrNo(const CKoError& e, int number) {
        return IsErrNo(e) && e.GetNumber() == static_cast<uint32_t>(number);
    }
    static bool IsWin32(const CKoError& e, uint32_t number) { return IsWin32(e) && e.GetNumber() == number; }
    // An error that is not the media-manager error `number` (success is not an error).
    static bool IsNotMM(const CKoError& e, uint32_t number) { return e.IsError() && !IsMM(e, number); }

    // The number of an error of the class, 0 for a value of another class.
    static uint32_t GetMMError(const CKoError& e) { return IsMM(e) ? e.GetNumber() : 0; }
    static int GetErrNo(const CKoError& e) { return IsErrNo(e) ? static_cast<int>(e.GetNumber()) : 0; }
    static uint32_t GetWin32Error(const CKoError& e) { return IsWin32(e) ? e.GetNumber() : 0; }
};
