/*
 * Pins down how error values behave. Builders for three classes, MM, errno and Win32, give a
 * negative code holding the class, and the tests and getters read class and number back. Plain
 * copies of an error share one trail of code locations, while Copy makes a separate one. Success
 * is the exception: it is no error and gathers no trail.
 */
#include "platform/util/KoError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(KoErrorTest, SuccessIsNotAnErrorAndHasNoDetail) {
    CKoError ok = CKoError::Success();
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(0, ok.GetErrorCode());
    EXPECT_EQ("Success", ok.AsString());
    // Pushing a location onto a success is allowed but records nothing, so callers need not test
    // for an error first.
    ok.Push(FX_CODE_LOCATION);
    EXPECT_TRUE(ok.GetTrail().empty());
    EXPECT_FALSE(FXErrorUtil::IsMM(ok));
    // IsNotMM asks for an error other than the given one, so a success answers false here too.
    EXPECT_FALSE(FXErrorUtil::IsNotMM(ok, 0x757a));
}

// One built error with what it must report: the class expected in the low 12 bits of its code, its
// number, and which one of the three class tests holds.
struct ClassCase {
    CKoError err;
    uint32_t cls;
    uint32_t number;
    bool mm, errNo, win32;
};

TEST(KoErrorTest, BuildersSetClassInLowBitsAndKeepTheNumber) {
    const ClassCase cases[] = {
        {FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 1204), 0xC02, 1204, true, false, false},
        {FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 68013), 0xC02, 68013, true, false, false},
        {FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT), 0xCCC, 2, false, true, false},
        {FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 1326, "User impersonation failure"), 0xCCC, 1326, false, true, false},
        {FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x306, "File not open"), 7, 774, false, false, true},
        {FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 995), 7, 995, false, false, true},
    };
    // The number must come back uncut: 68013 is above 65535, so 16 bits would not hold it. A
    // getter asked for a class the error does not have gives 0, not the number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_TRUE(c.err.IsError());
        EXPECT_LT(c.err.GetErrorCode(), 0);
        EXPECT_EQ(c.cls, static_cast<uint32_t>(c.err.GetErrorCode()) & 0xFFFu);
        EXPECT_EQ(c.number, c.err.GetNumber());
        EXPECT_EQ(c.mm, FXErrorUtil::IsMM(c.err));
        EXPECT_EQ(c.errNo, FXErrorUtil::IsErrNo(c.err));
        EXPECT_EQ(c.win32, FXErrorUtil::IsWin32(c.err));
        EXPECT_EQ(c.mm ? c.number : 0u, FXErrorUtil::GetMMError(c.err));
        EXPECT_EQ(c.errNo ? static_cast<int>(c.number) : 0, FXErrorUtil::GetErrNo(c.err));
        EXPECT_EQ(c.win32 ? c.number : 0u, FXErrorUtil::GetWin32Error(c.err));
    }
}

TEST(KoErrorTest, NumberTestsMatchClassAndNumber) {
    const CKoError mm = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 993);
    const CKoError en = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 993);
    EXPECT_TRUE(FXErrorUtil::IsMM(mm, 993));
    EXPECT_FALSE(FXErrorUtil::IsMM(mm, 1005));
    EXPECT_FALSE(FXErrorUtil::IsMM(en, 993));  // same number, other class
    EXPECT_TRUE(FXErrorUtil::IsErrNo(en, 993));
    EXPECT_FALSE(FXErrorUtil::IsWin32(en, 993));

    const CKoError partial = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 0x757a);
    EXPECT_FALSE(FXErrorUtil::IsNotMM(partial, 0x757a));
    EXPECT_TRUE(FXErrorUtil::IsNotMM(mm, 0x757a));
    // The number alone does not make it the MM error asked about: a Win32 error numbered 0x757a
    // still counts as something else.
    EXPECT_TRUE(FXErrorUtil::IsNotMM(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x757a), 0x757a));
}

TEST(KoErrorTest, CopiesShareTheDetailAndPushedLocations) {
    CKoError a = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 1204, "index [%s] damaged", "x.idx");
    CKoError b(a);
    CKoError c;
    c = a;
    EXPECT_EQ(a.GetErrorCode(), b.GetErrorCode());
    EXPECT_EQ(a.GetErrorCode(), c.GetErrorCode());
    // The trail starts with the place the error was built, so this push makes it two long. It is
    // made through b but must show in a and c, whether they were copied by constructor or by
    // assignment.
    b.Push(FXCodeLocation("caller.cpp", "Caller()", 42));
    ASSERT_EQ(2u, a.GetTrail().size());
    EXPECT_EQ(2u, c.GetTrail().size());
    EXPECT_STREQ("caller.cpp", a.GetTrail()[1].File());
    EXPECT_EQ(42, a.GetTrail()[1].Line());
    EXPECT_EQ("index [x.idx] damaged", c.GetText());

    // Copy takes the two locations along but cuts the tie: the third one lands in own only, and a
    // stays at two.
    CKoError own = a.Copy();
    own.Push(FXCodeLocation("other.cpp", "Other()", 7));
    EXPECT_EQ(3u, own.GetTrail().size());
    EXPECT_EQ(2u, a.GetTrail().size());
    EXPECT_EQ(a.GetErrorCode(), own.GetErrorCode());
}

TEST(KoErrorTest, AsStringNamesTextClassNumberAndTrail) {
    CKoError e = FXErrorUtil::ErrorWin32(FXCodeLocation("idx.h", "CIndexFile::GetSize()", 10), 0x306, "File not open");
    e.Push(FXCodeLocation("sifs.cpp", "Open()", 20));
    const std::string s = e.AsString();
    EXPECT_NE(std::string::npos, s.find("File not open")) << s;
    EXPECT_NE(std::string::npos, s.find("Win32 error 774")) << s;
    EXPECT_NE(std::string::npos, s.find("CIndexFile::GetSize() [idx.h:10]")) << s;
    // The trail reads from the place of origin outwards to the callers, in the order of the
    // pushes.
    EXPECT_LT(s.find("idx.h:10"), s.find("sifs.cpp:20")) << s;

    // Build paths are cut to the repository's own path.
    const std::string here = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 1).AsString();
    EXPECT_NE(std::string::npos, here.find("[tests/platform/util/KoErrorTest.cpp:")) << here;

    // An errno value without a text reads as the C library's text.
    const std::string en = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT).AsString();
    EXPECT_NE(std::string::npos, en.find("No such file or directory")) << en;
    EXPECT_NE(std::string::npos, en.find("errno error 2")) << en;
}

TEST(KoErrorTest, LongTextsAreKeptWhole) {
    // The formatted text is 3011 characters long, 11 of them the prefix, so a fixed buffer of a
    // smaller size would cut it.
    const std::string big(3000, 'x');
    const CKoError e = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 5, "Exception :%s", big.c_str());
    EXPECT_EQ("Exception :" + big, e.GetText());
}

TEST(KoErrorTest, CodeLocationMacroRecordsThisPlace) {
    // The macro must stay on the line right after this one, or the expected line number no longer
    // fits.
    const int line = __LINE__ + 1;
    const FXCodeLocation here = FX_CODE_LOCATION;
    EXPECT_EQ(line, here.Line());
    EXPECT_NE(nullptr, std::strstr(here.File(), "KoErrorTest.cpp"));
    EXPECT_NE(nullptr, std::strstr(here.Function(), "TestBody"));
}

}  // namespace
